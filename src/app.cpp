#include "app.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "allocator_runtime.hpp"
#include "cli.hpp"
#include "diagnostic_allocator.hpp"
#include "logging.hpp"
#include "pcre2_utils/pcre2_utils.hpp"
#include "scanner/config.hpp"
#include "scanner/content_views.hpp"
#include "scanner/detached.hpp"
#include "scanner/io_pacer.hpp"
#include "scanner/result.hpp"
#include "scanner/scanner.hpp"
#include "shm_progress.hpp"
#include "utils/text.hpp"
#include "utils/thread.hpp"
#include "utils/utils.hpp"

namespace app {

namespace {

using scanner::config::ScanConfig;
using scanner::detached::DetachedMode;
using scanner::result::ScanResult;

constexpr std::string_view TARGET = "malvex";
constexpr std::string_view PACING_SECTION = "MALWARE_SCAN_INTENSITY";
// The scan's own recursion (the PHP sandbox among it) is sized for this stack.
constexpr std::size_t SCANNER_STACK_BYTES = 8ULL << 20;
// Used when --memory does not parse; the configuration then refuses the text anyway.
constexpr std::uint64_t FALLBACK_MEMORY_LIMIT = 1ULL << 30;
// The panic's payload is never printed: it may hold file content.
constexpr std::string_view OPAQUE_PAYLOAD = "Any { .. }";

// Either what the scan found or the outermost message of why there is nothing.
using Outcome = std::expected<ScanResult, std::string>;

// A decimal floating-point text as the configuration writes it: an optional sign,
// digits with an optional fraction and exponent, or inf/nan; nothing else.
std::optional<double> parse_f64(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;
    }
    double value = 0.0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
    return value;
}

void set_memory_budget(std::string_view text) {
    const std::uint64_t limit = utils::parse_size(text).value_or(FALLBACK_MEMORY_LIMIT);
    if (limit == diagnostic_allocator::UNLIMITED) return;
    auto& budget = diagnostic_allocator::ALLOCATOR;
    if (budget.set_limit(limit)) {
        logging::info(TARGET, "Memory limit: {}MB (source: CLI --memory)", limit >> 20);
    } else {
        logging::warn(TARGET, "Cannot set memory limit to {}MB — already allocated {}MB", limit >> 20,
                      budget.allocated() >> 20);
    }
}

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
    if (!failure) failure = scanner->scan_list_failure_text();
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

// Reports, then completion or summary, then the status.
std::uint8_t finish(const ScanResult& result, const cli::Cli& cli, std::optional<DetachedMode>& detached,
                    bool failed) {
    const auto reports = write_reports(result, cli);
    if (detached) {
        if (auto done = detached->complete(); !done) {
            logging::error(TARGET, "Failed to complete detached scan: {}", done.error().outermost());
        }
        detached.reset();
    } else if (!cli.json_stdout) {
        result.print_summary();
    }
    if (!reports) logging::error(TARGET, "Failed to write reports: {}", reports.error().outermost());
    return exit_status(result, failed || !reports);
}

// The scan path a report shows when the configuration could not be built.
std::string requested_scan_path(const cli::Cli& cli) {
    if (cli.listing) return "/";
    return utils::decode_utf8_lossy(cli.scan_target().value_or(""));
}

}  // namespace

bool raw_resident_flag(std::span<const std::string> args) {
    for (const std::string& arg : args) {
        if (arg == "--resident") return true;
    }
    return false;
}

std::string_view default_log_filter(bool resident) { return resident ? "warn" : "info"; }

std::uint8_t run_resident(const cli::Cli& /*cli*/) {
    logging::error(TARGET, "Resident mode is not available yet");
    return STATUS_FAILED;
}

std::uint8_t run_content_views(cli::Cli& cli, const std::string& file) {
    auto content = utils::read_file(file);
    if (!content) {
        logging::error(TARGET, "Cannot read {}: {}", file, utils::os_error_text(content.error()));
        return STATUS_FAILED;
    }

    // The dumped file is the only scan target: a --path or --listing given as well
    // would otherwise become the scanner's root in its place.
    cli.path.reset();
    cli.listing.reset();
    cli.file = file;
    auto config = ScanConfig::from_cli(cli);
    if (!config) {
        logging::error(TARGET, "Invalid configuration: {}", config.error().to_string());
        return STATUS_FAILED;
    }
    config->signature_db.reset();
    config->max_file_size = UINT64_MAX;
    config->deobfuscate = true;
    config->hyperscan_enabled = false;
    config->mode = 2;

    auto dump_scanner = scanner::Scanner::new_for_content_views(std::move(*config));
    if (!dump_scanner) {
        logging::error(TARGET, "Failed to initialize scanner: {}", dump_scanner.error().to_string());
        return STATUS_FAILED;
    }

    std::string extension;
    if (auto ext = utils::final_extension(file); ext && utils::is_valid_utf8(*ext)) extension = *ext;

    // The capture is per thread: install, scan and take it back on this one.
    scanner::content_views::begin_for(file, *content);
    const auto scanned = (*dump_scanner)->scan_content(*content, file, extension);
    auto views = scanner::content_views::take();
    if (!scanned) {
        logging::error(TARGET, "Failed to prepare content views for {}: {}", file, scanned.error().to_string());
        return STATUS_FAILED;
    }
    if (!views) utils::fatal("begin_for() installed a capture on this thread");

    const std::string json = views->to_json() + "\n";
    std::fwrite(json.data(), 1, json.size(), stdout);
    std::fflush(stdout);
    return STATUS_CLEAN;
}

void read_vdxp_io_pacing(ScanConfig& config, const ConfigReader& read) {
    if (auto mode = read(PACING_SECTION, "io_pacing")) {
        if (auto parsed = scanner::io_pacer::parse_io_pacing_mode(*mode)) {
            config.io_pacing = *parsed;
        } else {
            logging::warn(TARGET,
                          "MALWARE_SCAN_INTENSITY.io_pacing={} is not a valid mode (auto|off); keeping the "
                          "CLI/default value",
                          utils::quoted(*mode));
        }
    }
    if (auto text = read(PACING_SECTION, "io_pacing_threshold")) {
        if (auto value = parse_f64(utils::trim_unicode_whitespace(*text)); value && std::isfinite(*value)) {
            config.io_pacing_threshold = scanner::io_pacer::sanitize_threshold(*value);
        }
    }
}

std::expected<void, utils::Error> write_reports(const ScanResult& result, const cli::Cli& cli) {
    if (!cli.json_report || !cli.json_stdout) return result.write_reports(cli);

    // Both JSON targets: the file first on its own, so that its failure is known,
    // then the standard-output copy and the CSV report whatever became of the file.
    cli::Cli file_only = cli;
    file_only.json_stdout = false;
    file_only.csv_report.reset();
    auto file = result.write_reports(file_only);
    if (!file) {
        logging::warn(TARGET, "Failed to write JSON report to {}: {}", utils::quoted(*cli.json_report),
                      file.error().outermost());
    }
    cli::Cli rest = cli;
    rest.json_report.reset();
    if (auto written = result.write_reports(rest); !written) return written;
    return file;
}

std::uint8_t exit_status(const ScanResult& result, bool failed) {
    if (failed) return STATUS_FAILED;
    if (!result.php_malware.empty() || !result.js_malware.empty() || !result.cloud_hash.empty()) {
        return STATUS_MALWARE;
    }
    if (!result.suspicious.empty()) return STATUS_SUSPICIOUS;
    return STATUS_CLEAN;
}

std::uint8_t run_one_shot(cli::Cli& cli) {
    // Taken as given, an empty value included.
    std::optional<std::string> detached_base;
    if (const char* base = std::getenv("MALVEX_DETACHED_BASEDIR")) detached_base = base;

    std::optional<DetachedMode> detached;
    if (cli.detached) {
        auto mode = DetachedMode::create(*cli.detached, detached_base, std::nullopt, cli.json_report, cli.csv_report);
        if (!mode) {
            logging::error(TARGET, "Failed to initialize detached mode: {}", mode.error().outermost());
            return STATUS_FAILED;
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
    set_memory_budget(cli.memory);

    auto config = ScanConfig::from_cli(cli);
    if (!config) {
        const std::string& why = config.error().outermost();
        logging::error(TARGET, "Configuration error: {}", why);
        if (!detached) return STATUS_FAILED;
        // The agent waits for the done marker: a detached run that cannot even start
        // still ends with its error report and the marker.
        return finish(ScanResult::error_result(requested_scan_path(cli), "", why), cli, detached, true);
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

    const bool detect_admin_tools = config->detect_admin_tools;
    const std::string scan_path_text = utils::decode_utf8_lossy(config->path.string());

    auto trimmer = allocator_runtime::MallocTrimmer::for_detached();
    Outcome outcome = run_scanner_thread(std::move(*config));
    std::move(trimmer).stop();

    const bool failed = !outcome.has_value();
    ScanResult result;
    if (failed) {
        logging::error(TARGET, "Scanner failed: {}", outcome.error());
        result = ScanResult::error_result(scan_path_text, "", outcome.error());
    } else {
        result = std::move(*outcome);
        result.sanitize_admin_tools_detections(detect_admin_tools);
    }
    return finish(result, cli, detached, failed);
}

}  // namespace app
