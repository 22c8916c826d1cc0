// The one-shot scan: its set-up, the scan on the "scanner" thread, the reports and
// the exit status.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/allocator_runtime.hpp"
#include "base/diagnostic_allocator.hpp"
#include "base/logging.hpp"
#include "malvex/app.hpp"
#include "malvex/cli.hpp"
#include "malvex/scan_config.hpp"
#include "pcre2_utils/pcre2_utils.hpp"
#include "progress/shm_progress.hpp"
#include "report/report.hpp"
#include "scanner/config.hpp"
#include "scanner/pipeline/file_budget.hpp"
#include "scanner/result.hpp"
#include "scanner/detached.hpp"
#include "scanner/scanner.hpp"
#include "utils/stop.hpp"
#include "utils/text.hpp"
#include "utils/thread.hpp"
#include "utils/utils.hpp"

namespace app {

namespace {

using scanner::config::ScanConfig;
using scanner::detached::DetachedMode;
using scanner::result::ScanResult;

// The scan's own recursion (the PHP sandbox among it) is sized for this stack.
constexpr std::size_t SCANNER_STACK_BYTES = 8ULL << 20;
// The panic's payload is never printed: it may hold file content.
constexpr std::string_view OPAQUE_PAYLOAD = "Any { .. }";

// Either what the scan found or the outermost message of why there is nothing.
using Outcome = std::expected<ScanResult, std::string>;

}  // namespace

std::uint64_t smallest_memory_budget(std::uint64_t allocated) {
    constexpr std::uint64_t MIB = 1ULL << 20;
    const std::uint64_t held = allocated / MIB + (allocated % MIB != 0 ? 1 : 0);
    return std::max(MIN_MEMORY_BUDGET, held * MIB);
}

std::expected<void, std::string> set_memory_budget(const cli::Cli& cli,
                                                   diagnostic_allocator::DiagnosticAllocator& budget) {
    const auto limit = utils::parse_size(cli.memory);
    if (!limit || *limit == diagnostic_allocator::UNLIMITED) return {};
    const std::uint64_t smallest = smallest_memory_budget(budget.allocated());
    if (*limit < smallest || !budget.set_limit(*limit)) {
        // Read again: a refused set_limit means the program holds more by now.
        return std::unexpected(
            fmt::format("Cannot set memory limit to {}: the smallest accepted budget is {}M (what the program needs "
                        "to start)",
                        cli.memory, std::max(smallest, smallest_memory_budget(budget.allocated())) >> 20));
    }
    logging::info(TARGET, "Memory limit: {}MB (source: {})", *limit >> 20, memory_budget_source(cli));
    return {};
}

namespace {

Outcome scanner_thread_body(ScanConfig config) {
    auto built = scanner::Scanner::create(std::move(config));
    if (!built) {
        logging::error(TARGET, "Failed to initialize scanner: {}", built.error().outermost());
        return std::unexpected(built.error().outermost());
    }
    std::unique_ptr<scanner::Scanner> scanner = std::move(*built);
    // Loading the engines leaves much freed memory behind; give it back before the
    // long scan.
    allocator_runtime::glibc_malloc_trim();
    ScanResult result = scanner->scan();
    std::optional<std::string> failure = scanner->engines_load_failure();
    if (!failure) failure = scanner->scan_list_failure();
    scanner.reset();
    if (failure) return std::unexpected(std::move(*failure));
    return result;
}

Outcome run_scanner_thread(ScanConfig config) {
    std::optional<Outcome> returned;
    auto handle = utils::spawn_thread("scanner", SCANNER_STACK_BYTES, [&returned, &config] {
        returned = scanner_thread_body(std::move(config));
    });
    if (!handle) {
        const std::string text = utils::os_error_text(handle.error());
        logging::error(TARGET, "Failed to spawn scanner thread: {}", text);
        return std::unexpected("Failed to spawn scanner thread: " + text);
    }
    if (auto joined = handle->join(); !joined || !returned) {
        logging::error(TARGET, "Scanner thread panicked: {}", OPAQUE_PAYLOAD);
        return std::unexpected(std::string("Scanner thread panicked"));
    }
    return std::move(*returned);
}

// How a run ends besides its result.
struct Ending {
    bool failed = false;
    bool summary = true;  // print the summary (never in detached mode or with --json-stdout)
    int stop_signal = 0;  // the signal that interrupted the scan, 0: none
};

// Reports, then completion or summary, then the status.
std::uint8_t finish(const ScanResult& result, const cli::Cli& cli, std::optional<DetachedMode>& detached,
                    Ending ending) {
    const auto reports = write_reports(result, cli);
    if (detached) {
        if (auto done = detached->complete(); !done) {
            logging::error(TARGET, "Failed to complete detached scan: {}", done.error().outermost());
        }
        detached.reset();
    } else if (!cli.json_stdout && ending.summary) {
        result.print_summary();
    }
    if (!reports) logging::error(TARGET, "Failed to write reports: {}", reports.error().outermost());
    if (ending.stop_signal != 0) return static_cast<std::uint8_t>(128 + ending.stop_signal);
    return exit_status(result, ending.failed || !reports);
}

// Where the command line sends the reports.
report::ReportTargets report_targets(const cli::Cli& cli) {
    return report::ReportTargets{.json_report = cli.json_report,
                                 .json_stdout = cli.json_stdout,
                                 .csv_report = cli.csv_report,
                                 .encode_b64_filenames = cli.encode_b64_filenames,
                                 .version = std::string(cli::VERSION)};
}

// The scan path a report shows when the configuration could not be built.
std::string requested_scan_path(const cli::Cli& cli) {
    if (cli.listing) return "/";
    return utils::decode_utf8_lossy(cli.scan_target().value_or(""));
}

}  // namespace

std::string_view memory_budget_source(const cli::Cli& cli) { return cli.memory_given ? "CLI --memory" : "default"; }

std::expected<void, utils::Error> write_reports(const ScanResult& result, const cli::Cli& cli) {
    auto outcome = report::write_all_reports(result, report_targets(cli));
    if (outcome.other) return std::unexpected(utils::Error(outcome.other->to_string()));
    if (outcome.json_file) {
        if (cli.json_stdout) {
            logging::warn(TARGET, "Failed to write JSON report to {}: {}", utils::quoted(*cli.json_report),
                          outcome.json_file->os.message());
        }
        return std::unexpected(utils::Error(outcome.json_file->to_string()));
    }
    return {};
}

std::uint8_t exit_status(const ScanResult& result, bool failed) {
    if (failed) return STATUS_FAILED;
    if (result.has_malware()) return STATUS_MALWARE;
    if (!result.suspicious.empty()) return STATUS_SUSPICIOUS;
    return STATUS_CLEAN;
}

std::uint8_t run_one_shot(cli::Cli& cli) {
    // Before any thread of this run starts, so that every thread sees the handlers.
    if (auto installed = utils::stop::install_signal_handlers(); !installed) {
        logging::warn(TARGET, "Failed to set signal handler: {}. Graceful shutdown may not work.",
                      installed.error().message());
    }

    std::optional<DetachedMode> detached;
    if (cli.detached) {
        auto mode =
            DetachedMode::create(*cli.detached, cli.detached_basedir, std::nullopt, cli.json_report, cli.csv_report);
        if (!mode) {
            const std::string why = mode.error().outermost();
            logging::error(TARGET, "Failed to initialize detached mode: {}", why);
            // No work directory and no marker, but report paths the caller gave still
            // get the error.
            return finish(ScanResult::error_result(requested_scan_path(cli), "", why), cli, detached,
                          Ending{.failed = true, .summary = false});
        }
        cli.json_report = mode->json_report;
        cli.csv_report = mode->csv_report;
        mode->install_crash_handlers();
        detached = std::move(*mode);
    }

    std::shared_ptr<scanner::config::SharedShmProgress> progress;
    if (cli.shared_mem_progress) {
        auto shm = shm_progress::ShmProgress::create(*cli.shared_mem_progress, cli.create_shared_mem);
        if (shm) {
            logging::info(TARGET, "Shared memory progress initialized: key={}", *cli.shared_mem_progress);
            progress = std::make_shared<scanner::config::SharedShmProgress>(std::move(*shm));
        } else {
            logging::warn(TARGET, "Failed to initialize shared memory progress: {}", shm.error());
        }
    }

    // Before any thread of this run starts.
    const auto budget = set_memory_budget(cli, diagnostic_allocator::ALLOCATOR);
    auto config = budget ? scan_config::from_cli(cli) : std::unexpected(utils::Error(budget.error()));
    if (!config) {
        const std::string& why = config.error().outermost();
        logging::error(TARGET, "Configuration error: {}", why);
        // A run that cannot even start still leaves its error report wherever the
        // caller looks for one, and a detached run its done marker, for which the
        // agent waits.
        return finish(ScanResult::error_result(requested_scan_path(cli), "", why), cli, detached,
                      Ending{.failed = true, .summary = false});
    }
    if (progress) config = std::move(*config).with_shm_progress(progress);
    read_vdxp_io_pacing(*config, cli::read_vdxp_config);

    // Paths are quoted so that control characters in them never reach the terminal.
    if (config->listing) {
        logging::info(TARGET, "Malvex v{} - Scanning files from listing {}", cli::VERSION,
                      utils::quoted(config->listing->string()));
    } else {
        logging::info(TARGET, "Malvex v{} - Scanning {}", cli::VERSION, utils::quoted(config->path.string()));
    }
    logging::info(TARGET, "{}", pcre2_utils::version_line(pcre2_utils::pcre2_version_info()));
    if (const auto largest = scanner::file_budget::largest_scannable(config->memory_limit);
        config->max_file_size > largest) {
        logging::warn(TARGET,
                      "--size {} is more than the {}MB memory budget allows: files above {} bytes are reported as "
                      "errors and not scanned (raise --memory to scan them)",
                      config->max_file_size, config->memory_limit >> 20, largest);
    }

    const bool detect_admin_tools = config->detect_admin_tools;
    const std::string scan_path_text = utils::decode_utf8_lossy(config->path.string());

    auto trimmer =
        allocator_runtime::MallocTrimmer::for_detached(allocator_runtime::parse_trim_interval_ms(cli.trim_interval));
    Outcome outcome = run_scanner_thread(std::move(*config));
    std::move(trimmer).stop();

    Ending ending{.failed = !outcome.has_value()};
    ScanResult result;
    if (ending.failed) {
        logging::error(TARGET, "Scanner failed: {}", outcome.error());
        result = ScanResult::error_result(scan_path_text, "", outcome.error());
    } else {
        result = std::move(*outcome);
        result.sanitize_admin_tools_detections(detect_admin_tools);
        if (result.interrupted) {
            ending.stop_signal = utils::stop::signal_number();
            const std::string why =
                ending.stop_signal != 0
                    ? fmt::format("Scan interrupted by {}", utils::stop::signal_name(ending.stop_signal))
                    : std::string("Scan interrupted");
            logging::warn(TARGET, "{}", why);
            // First, so that it is the entry the reports keep for the scan path.
            result.errors.insert(result.errors.begin(), {result.scan_path, why});
            if (ending.stop_signal == 0) ending.failed = true;
        }
    }
    return finish(result, cli, detached, ending);
}

}  // namespace app
