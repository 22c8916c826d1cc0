// The scanner program: prepares the process, parses the command line and runs one
// mode: the resident daemon, the content-view dump or a one-shot scan (app.hpp).
#include <cstdio>
#include <string>
#include <vector>

#include "base/allocator_runtime.hpp"
#include "malvex/app.hpp"
#include "malvex/cli.hpp"
#include "base/diagnostic_allocator.hpp"
#include "base/environment.hpp"
#include "cloud/hash_verdicts.hpp"
#include "deobfuscator/helpers/safe_exec.hpp"
#include "base/logging.hpp"
#include "resident/program.hpp"
#include "scanner/detached.hpp"
#include "utils/error.hpp"
#include "utils/process_start.hpp"

namespace {

// The daemon answers with the statuses of the scanner program.
static_assert(resident::program::STATUS_CLEAN == app::STATUS_CLEAN);
static_assert(resident::program::STATUS_FAILED == app::STATUS_FAILED);

// Closes the hash-verdict reporter on every way out of main.
struct HashVerdictsCloser {
    HashVerdictsCloser() = default;
    HashVerdictsCloser(const HashVerdictsCloser&) = delete;
    HashVerdictsCloser& operator=(const HashVerdictsCloser&) = delete;
    ~HashVerdictsCloser() { hash_verdicts::close(); }
};

}  // namespace

int main(int argc, char** argv) {
    // Once, before any configuration is built: nothing reads the environment later.
    environment::install(environment::Snapshot::capture());
    // A reader of standard output that goes away must not end the scan before its
    // reports and its status.
    utils::process_start::ignore_broken_pipes();
    allocator_runtime::configure_mallopt();
    // Before anything can exhaust the memory budget: its report takes a backtrace
    // and must not have to load the unwinder then.
    diagnostic_allocator::warm_up_unwinder();
    // A detached scan that ends on the memory budget must still leave its done marker.
    diagnostic_allocator::ALLOCATOR.set_oom_exit_hook(&scanner::detached::write_done_marker_signal_safe);
    // The sandbox's library finds its decoders through this, before any run.
    deobfuscator::helpers::safe_exec::install_into_library();

    const std::vector<std::string> args(argv, argv + argc);
    logging::Settings log_settings;
    log_settings.default_filter = std::string(app::default_log_filter(app::raw_resident_flag(args)));
    if (auto failed = logging::init(log_settings)) utils::fatal(*failed);
    // Before any sandbox run: its first digest must not make the library read a file.
    if (!utils::process_start::load_crypto_configuration()) {
        logging::warn(app::TARGET, "OpenSSL could not be initialised; digests may fail");
    }

    auto parsed = cli::parse_cli(args, cli::process_env);
    if (!parsed) {
        const cmdline::ParseError& outcome = parsed.error();
        std::FILE* out = outcome.stream() == cmdline::Stream::Stdout ? stdout : stderr;
        std::fwrite(outcome.text.data(), 1, outcome.text.size(), out);
        std::fflush(out);
        return outcome.exit_status();
    }

    const HashVerdictsCloser closer;
    cli::Cli cli = std::move(*parsed);
    if (cli.resident) return app::run_resident(cli);
    if (cli.content_views) {
        const std::string file = *cli.content_views;
        return app::run_content_views(cli, file);
    }
    return app::run_one_shot(cli);
}
