// The scanner program. The command line, help and version work, and a one-shot run
// goes as far as it can without the scanner itself: detached mode, the scan
// configuration and the reports. The scan stage reports itself unavailable, so the
// reports say that the scan failed and the exit status is 3.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "allocator_runtime.hpp"
#include "cli.hpp"
#include "diagnostic_allocator.hpp"
#include "logging.hpp"
#include "scanner/config.hpp"
#include "scanner/detached.hpp"
#include "scanner/result.hpp"

namespace {

constexpr std::string_view LOG_TARGET = "malvex";
constexpr std::string_view SCAN_UNAVAILABLE = "scanning is not available yet";

int run_one_shot(cli::Cli cli) {
    // The base directory is taken as given, an empty value included.
    std::optional<std::string> detached_base;
    if (const char* base = std::getenv("MALVEX_DETACHED_BASEDIR")) detached_base = base;

    std::optional<scanner::detached::DetachedMode> detached;
    if (cli.detached) {
        auto mode = scanner::detached::DetachedMode::create(*cli.detached, detached_base, std::nullopt,
                                                            cli.json_report, cli.csv_report);
        if (!mode) {
            logging::error(LOG_TARGET, "Failed to initialize detached mode: {}", mode.error().outermost());
            return 3;
        }
        cli.json_report = mode->json_report;
        cli.csv_report = mode->csv_report;
        mode->install_crash_handlers();
        detached = std::move(*mode);
    }

    auto config = scanner::config::ScanConfig::from_cli(cli);
    if (!config) {
        logging::error(LOG_TARGET, "Configuration error: {}", config.error().outermost());
        return 3;
    }
    const std::string scan_path = config->path.string();

    logging::error(LOG_TARGET, "Scanner failed: {}", SCAN_UNAVAILABLE);
    const auto result = scanner::result::ScanResult::error_result(scan_path, "", std::string(SCAN_UNAVAILABLE));

    const auto reports = result.write_reports(cli);
    if (detached) {
        if (auto done = detached->complete(); !done) {
            logging::error(LOG_TARGET, "Failed to complete detached scan: {}", done.error().outermost());
        }
    } else if (!cli.json_stdout) {
        result.print_summary();
    }
    if (!reports) logging::error(LOG_TARGET, "Failed to write reports: {}", reports.error().outermost());
    return 3;
}

}  // namespace

int main(int argc, char** argv) {
    allocator_runtime::configure_mallopt();
    // Before anything can exhaust the memory budget: its report takes a backtrace
    // and must not have to load the unwinder then.
    diagnostic_allocator::warm_up_unwinder();

    const std::vector<std::string> args(argv, argv + argc);
    auto parsed = cli::parse_cli(args, cli::process_env);
    if (!parsed) {
        const cmdline::ParseError& outcome = parsed.error();
        std::FILE* out = outcome.stream() == cmdline::Stream::Stdout ? stdout : stderr;
        std::fwrite(outcome.text.data(), 1, outcome.text.size(), out);
        std::fflush(out);
        return outcome.exit_status();
    }
    return run_one_shot(std::move(*parsed));
}
