// The cleaner program: parses its command line, builds the configuration, installs
// logging, optionally becomes another user and runs the cleaning on a worker thread
// with a large stack. Messages before logging exists go straight to standard error.
#include <sys/prctl.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/environment.hpp"
#include "base/logging.hpp"
#include "deobfuscator/helpers/safe_exec.hpp"
#include "purivo/cli.hpp"
#include "purivo/config.hpp"
#include "purivo/purivo.hpp"
#include "utils/error.hpp"
#include "utils/process_start.hpp"
#include "utils/text.hpp"
#include "utils/thread.hpp"

namespace {

constexpr std::string_view LOG_TARGET = "purivox";

void print_line(std::FILE* out, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
}

}  // namespace

int main(int argc, char** argv) {
    // Once, before any configuration is built: nothing reads the environment later.
    environment::install(environment::Snapshot::capture());
    // A reader of standard output that goes away must not end the cleaning midway.
    utils::process_start::ignore_broken_pipes();
    // The sandbox's library finds its decoders through this, before any run.
    deobfuscator::helpers::safe_exec::install_into_library();
    const std::vector<std::string> args(argv, argv + argc);
    auto parsed = purivo::cli::parse(args);
    if (!parsed) {
        const cmdline::ParseError& outcome = parsed.error();
        std::FILE* out = outcome.stream() == cmdline::Stream::Stdout ? stdout : stderr;
        std::fwrite(outcome.text.data(), 1, outcome.text.size(), out);
        std::fflush(out);
        return outcome.exit_status();
    }

    if (parsed->decode) {
        auto decoded = purivo::decode_option_output(*parsed->decode);
        if (!decoded) {
            print_line(stderr, "Warning: cannot read " + utils::quoted(*parsed->decode) + ": " + decoded.error());
            return 1;
        }
        std::fwrite(decoded->data(), 1, decoded->size(), stdout);
        std::fflush(stdout);
        return 0;
    }

    auto config = purivo::config::PurivoConfig::from_cli(std::move(*parsed));
    if (!config) {
        print_line(stderr, "Configuration error: " + config.error().to_string());
        return 1;
    }

    logging::Settings log_settings;
    log_settings.default_filter = "info";
    log_settings.log_file = config->log_path;
    // The default name is known to anyone who can tell the time: whatever a tenant
    // planted there is left alone and the log goes to a fresh private name beside
    // it, so the planting neither receives the log nor stops the run. A name the
    // operator chose is the file they will read: anything there that is not their
    // own plain file stops the run instead of sending the log elsewhere.
    log_settings.log_file_name =
        config->log_path_is_default ? logging::LogFileName::Predictable : logging::LogFileName::Chosen;
    if (auto failed = logging::init(log_settings)) {
        if (*failed == logging::ALREADY_INSTALLED) utils::fatal(*failed);
        print_line(stderr, *failed);
        return 1;
    }
    // Before the worker peels any file in the sandbox: its first digest must not make
    // the library read a file.
    if (!utils::process_start::load_crypto_configuration()) {
        logging::warn(LOG_TARGET, "OpenSSL could not be initialised; digests may fail");
    }

    if (config->username) {
        // Read while the process still has the starting user's rights.
        if (!config->token) config->token = purivo::read_cloud_token(config->environment.cloud_token);
        if (auto switched = purivo::switch_user(*config->username); !switched) {
            print_line(stderr, switched.error());
            return 1;
        }
        // The process keeps writing to the log root opened (root's file, mode 0600,
        // close-on-exec, so no program run from here inherits it). The user it now
        // runs as must not reach that descriptor through ptrace or /proc/PID/fd,
        // which a dumpable process allows; the kernel leaves it dumpable after
        // setuid when fs.suid_dumpable is 1.
        if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
            print_line(stderr, "Failed to make the process non-dumpable after switching users");
            return 1;
        }
    }

    const bool dry_run = config->test;
    std::optional<std::expected<purivo::PurivoResult, utils::Error>> outcome;
    auto worker = utils::spawn_thread(
        purivo::WORKER_THREAD_NAME, purivo::WORKER_STACK_BYTES,
        [&outcome, cfg = std::move(*config)]() mutable {
            auto cleaner = purivo::Purivo::create(std::move(cfg));
            if (!cleaner) {
                outcome = std::unexpected(std::move(cleaner.error()));
                return;
            }
            outcome = cleaner->run();
        });
    if (!worker) utils::fatal("Failed to spawn worker thread");

    if (auto joined = worker->join(); !joined) {
        logging::error(LOG_TARGET, "Worker thread panicked: {}", joined.error());
        return 1;
    }
    if (!outcome || !*outcome) {
        logging::error(LOG_TARGET, "Cleanup failed: {}",
                       outcome ? outcome->error().to_string() : std::string("no result"));
        return 1;
    }
    logging::info(LOG_TARGET, "{}", purivo::completion_line(**outcome, dry_run));
    return 0;
}
