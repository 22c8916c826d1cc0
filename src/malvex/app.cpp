#include "malvex/app.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/allocator_runtime.hpp"
#include "malvex/cli.hpp"
#include "base/diagnostic_allocator.hpp"
#include "base/logging.hpp"
#include "pcre2_utils/pcre2_utils.hpp"
#include "report/report.hpp"
#include "resident/config.hpp"
#include "resident/context.hpp"
#include "resident/lifecycle.hpp"
#include "resident/notify_job.hpp"
#include "resident/stats_reporter.hpp"
#include "resident/upload_job.hpp"
#include "scanner/config.hpp"
#include "scanner/engines.hpp"
#include "scanner/pipeline/file_budget.hpp"
#include "views/content_views_dump.hpp"
#include "scanner/run/detached.hpp"
#include "scanner/run/io_pacer.hpp"
#include "scanner/result.hpp"
#include "scanner/scanner.hpp"
#include "progress/shm_progress.hpp"
#include "utils/stop.hpp"
#include "utils/text.hpp"
#include "utils/thread.hpp"
#include "utils/unique_fd.hpp"
#include "utils/utils.hpp"
#include "whitelist/ignore_lists.hpp"

namespace app {

namespace {

using scanner::config::ScanConfig;
using scanner::detached::DetachedMode;
using scanner::result::ScanResult;

constexpr std::string_view TARGET = "malvex";
constexpr std::string_view PACING_SECTION = "MALWARE_SCAN_INTENSITY";
// The scan's own recursion (the PHP sandbox among it) is sized for this stack.
constexpr std::size_t SCANNER_STACK_BYTES = 8ULL << 20;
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

// A budget that cannot be set is a configuration error: the scan never runs without
// the limit it was given. A text that does not parse sets nothing; the configuration
// refuses it with its own message.
std::expected<void, std::string> set_memory_budget(std::string_view text) {
    const auto limit = utils::parse_size(text);
    if (!limit || *limit == diagnostic_allocator::UNLIMITED) return {};
    auto& budget = diagnostic_allocator::ALLOCATOR;
    if (!budget.set_limit(*limit)) {
        return std::unexpected(fmt::format("Cannot set memory limit to {}MB — already allocated {}MB", *limit >> 20,
                                           budget.allocated() >> 20));
    }
    logging::info(TARGET, "Memory limit: {}MB (source: CLI --memory)", *limit >> 20);
    return {};
}

// The file of the content-view dump: a regular file, opened without blocking (a FIFO
// would hold the dump forever), and at most `limit` bytes of it, so that a device or
// a huge sparse file cannot fill the memory.
std::expected<std::string, std::string> read_dump_file(const std::string& file, std::uint64_t limit) {
    const utils::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return std::unexpected(utils::os_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(utils::os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    std::string content;
    char buffer[64 * 1024];
    while (content.size() < limit) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, limit - content.size()));
        const ssize_t n = ::read(fd.get(), buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(utils::os_error_text(errno));
        if (n == 0) return content;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    char probe = 0;
    ssize_t more = 0;
    do {
        more = ::read(fd.get(), &probe, 1);
    } while (more < 0 && errno == EINTR);
    if (more > 0) {
        logging::warn(TARGET, "{} is larger than the size limit: the views show its first {} bytes (--size)",
                      utils::quoted(file), limit);
    }
    return content;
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
                                 .encode_b64_filenames = cli.encode_b64_filenames};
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

std::string resident_panic_payload(const std::expected<void, std::string>& joined) {
    // A thread that ended without an exception but left no result has no message.
    return joined ? std::string(OPAQUE_PAYLOAD) : utils::quoted(joined.error());
}

resident::config::ResidentConfig resident_config_from_cli(const cli::Cli& cli, const ConfigReader& read) {
    auto config = resident::config::ResidentConfig{}.with_resident_dir(cli.resident_dir);
    config.stay_alive = cli.resident_stay_alive;
    config.max_files = cli.resident_max_files;
    config = std::move(config).with_sensor_socket(cli.resident_sensor_socket);
    config.scan_archive = cli.scan_archive;
    config.encode_b64_filenames = cli.encode_b64_filenames;
    config.report_detections = cli.resident_report_detections;
    config.archive_max_size = utils::parse_size(cli.archive_max_size).value_or(20971520);
    config.archive_max_files = cli.max_num_files_in_archive;
    config.archive_max_folders = cli.archive_max_folders_count;
    config.detect_admin_tools = cli.detect_admin_tools;
    if (const auto merged = read("MALWARE_SCANNING", "detect_admin_tools")) {
        const std::string value = utils::to_ascii_lowercase(*merged);
        if (value == "true") config.detect_admin_tools = true;
        if (value == "false") config.detect_admin_tools = false;
    }
    config = std::move(config).apply_ram_aware_defaults();
    if (cli.avdb) {
        config = std::move(config).with_avdb(*cli.avdb);
    } else if (cli.signatures) {
        config = std::move(config).with_avdb(*cli.signatures);
    }
    return config;
}

void apply_resident_overrides(ScanConfig& config, const cli::Cli& cli, const ConfigReader& read) {
    if (const auto merged = read("MALWARE_SCANNING", "hyperscan")) {
        const std::string value = utils::to_ascii_lowercase(utils::trim_unicode_whitespace(*merged));
        if (!value.empty()) {
            const bool on = !(value == "0" || value == "no" || value == "off" || value == "false");
            const std::string hs_shown = cli.hyperscan_db ? fmt::format("Some({})", utils::quoted(*cli.hyperscan_db)) : "None";
            if (on) {
                config.hyperscan_enabled = true;
            } else if (cli.hyperscan_db && cli.cloud_only_daemon) {
                logging::info(TARGET,
                              "MALWARE_SCANNING.hyperscan=false ignored: --hs={} was given explicitly by the cloud-only "
                              "daemon pool (QTK-52291)",
                              hs_shown);
            } else if (cli.hyperscan_db) {
                logging::warn(TARGET,
                              "--hs={} ignored: MALWARE_SCANNING.hyperscan=false and this process was not launched by "
                              "the cloud-only daemon pool (no --cloud-only-daemon). Hyperscan-only detections "
                              "(SMW-ESUS-*, crontab) will NOT be reported.",
                              hs_shown);
                config.hyperscan_enabled = false;
            } else {
                logging::info(TARGET, "Hyperscan disabled by MALWARE_SCANNING.hyperscan=false (agent-config, QTK-44105)");
                config.hyperscan_enabled = false;
            }
        }
    }
    if (const auto merged = read("MALWARE_SCANNING", "max_cloudscan_size_to_scan")) {
        if (const auto size = utils::parse_size(*merged)) {
            const std::uint64_t value = *size == 0 ? std::numeric_limits<std::uint64_t>::max() : *size;
            if (value != config.cloudscan_max_size) {
                logging::info(TARGET,
                              "CloudScan max file size: {} bytes (source: MALWARE_SCANNING.max_cloudscan_size_to_scan; "
                              "was {} bytes from CLI/default)",
                              value, config.cloudscan_max_size);
                config.cloudscan_max_size = value;
            }
        }
    }
    std::uint64_t deadline = 4;
    std::string_view source = "resident default";
    if (cli.cloudscan_timeout) {
        deadline = *cli.cloudscan_timeout;
        source = "--cloudscan-timeout";
    }
    if (const auto merged = read("MALWARE_SCANNING", "resident_cloudscan_timeout")) {
        const auto value = utils::parse_u64_decimal(utils::trim_unicode_whitespace(*merged));
        if (value && *value >= 1 && *value <= 60) {
            deadline = *value;
            source = "MALWARE_SCANNING.resident_cloudscan_timeout";
        } else {
            logging::warn(TARGET,
                          "MALWARE_SCANNING.resident_cloudscan_timeout={} is not a valid deadline (integer seconds, "
                          "1..=60); keeping the CLI/default value",
                          utils::quoted(*merged));
        }
    }
    config.cloudscan_timeout_secs = deadline;
    logging::info(TARGET, "CAS request deadline: {} s (source: {})", deadline, source);
}

ResidentBudget resident_memory_budget(const cli::Cli& cli, const ConfigReader& read) {
    if (const auto merged = read("MALWARE_SCAN_INTENSITY", "resident_ram")) {
        if (const auto bytes = utils::parse_size(*merged + "M")) return {*bytes, "MALWARE_SCAN_INTENSITY.resident_ram"};
    }
    return {utils::parse_size(cli.memory).value_or(1ULL << 30), "CLI --memory"};
}

namespace {

// The heap budget, judged against what the scanner left in use after loading.
void set_resident_memory_budget(const ResidentBudget& budget) {
    auto& allocator = diagnostic_allocator::ALLOCATOR;
    const std::uint64_t usage = allocator.allocated();
    if (budget.bytes <= usage) {
        logging::warn(TARGET, "Memory limit {}MB (source: {}) is below current heap usage {}MB \u2014 not enforcing",
                      budget.bytes >> 20, budget.source, usage >> 20);
        return;
    }
    // A refusal means the heap grew past the budget meanwhile: keep the old limit.
    if (allocator.set_limit(budget.bytes)) {
        logging::info(TARGET, "Memory limit: {}MB (source: {}, heap after init: {}MB)", budget.bytes >> 20,
                      budget.source, allocator.allocated() >> 20);
    }
}

// The job processors over the daemon's one scanner.
resident::lifecycle::JobProcessors resident_job_processors(std::shared_ptr<const scanner::Scanner> scanner,
                                                           const resident::config::ResidentConfig& settings) {
    auto scan = resident::notify::JobScanner::from_config(std::move(scanner), settings);
    resident::lifecycle::JobProcessors processors;
    // The settings are the ones captured here; the context carries the router cache,
    // and the loop hands over the ignore-path list it refreshed for this job.
    processors.notify = [scan, settings](const resident::job::Job& job, const resident::config::ResidentConfig&,
                                         resident::ResidentScanContext& context, resident::ResidentStats& stats,
                                         const std::function<bool()>& interrupted) {
        return resident::notify::process_notify_job(job, settings, scan, stats, interrupted, &context);
    };
    resident::upload::UploadSettings upload;
    upload.max_files = settings.max_files;
    upload.detect_admin_tools = settings.detect_admin_tools;
    processors.upload = [scan, upload](const resident::job::Job& job, const resident::config::ResidentConfig&,
                                       resident::ResidentScanContext& context, resident::ResidentStats& stats,
                                       const whitelist::IgnorePathList& ignore_paths,
                                       const std::function<bool()>& interrupted,
                                       const std::function<void()>& before_signal)
        -> std::expected<std::string, resident::ResidentError> {
        const resident::upload::UploadLoop loop{interrupted, before_signal};
        auto verdict = resident::upload::process_upload_job(job, scan, stats, upload, ignore_paths, &context, loop);
        if (!verdict) return std::unexpected(verdict.error());
        return std::string(resident::upload::debug_name(*verdict));
    };
    return processors;
}

}  // namespace

std::uint8_t run_resident(const cli::Cli& cli) {
    logging::info(TARGET, "Malvex v{} - Starting resident mode daemon", MALVEX_VERSION);
    const ConfigReader read = [](std::string_view section, std::string_view key) {
        return cli::read_vdxp_config(section, key);
    };
    resident::config::ResidentConfig settings = resident_config_from_cli(cli, read);
    auto config = ScanConfig::from_cli_for_resident(cli);
    if (!config) {
        logging::error(TARGET, "Configuration error: {}", config.error().outermost());
        return STATUS_FAILED;
    }
    apply_resident_overrides(*config, cli, read);
    // The jobs' files are judged against the budget the daemon enforces.
    const ResidentBudget budget = resident_memory_budget(cli, read);
    config->memory_limit = budget.bytes;
    resident::ContextCloudSettings cloud{config->cloud_instant_scan_url, config->cloud_token};

    std::optional<std::expected<std::unique_ptr<scanner::Scanner>, utils::Error>> built;
    {
        auto init = utils::spawn_thread("resident-scanner-init", SCANNER_STACK_BYTES, [&built, &config] {
            built = scanner::Scanner::create(std::move(*config));
        });
        if (!init) {
            logging::error(TARGET, "Failed to spawn scanner init thread: {}", utils::os_error_text(init.error()));
            return STATUS_FAILED;
        }
        if (auto joined = init->join(); !joined || !built) {
            logging::error(TARGET, "Scanner init thread panicked: {}", resident_panic_payload(joined));
            return STATUS_FAILED;
        }
    }
    allocator_runtime::glibc_malloc_trim();
    if (!*built) {
        logging::error(TARGET, "Failed to initialize scanner: {}", built->error().outermost());
        return STATUS_FAILED;
    }
    std::shared_ptr<scanner::Scanner> scanner = std::move(**built);
    built.reset();
    set_resident_memory_budget(budget);

    std::optional<resident::stats_reporter::StatsReporter> reporter;
    if (auto made = resident::stats_reporter::StatsReporter::create(MALVEX_VERSION, scanner->db_version(),
                                                                    std::chrono::steady_clock::now())) {
        reporter.emplace(std::move(*made));
        logging::info(TARGET, "Resident stats reporter ready (3-hour interval)");
    } else {
        logging::warn(TARGET, "Resident stats reporter disabled: HTTP client init failed: {}", made.error().to_string());
    }

    auto shutdown = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> teardown{false};
    std::optional<utils::JoinHandle> signals;
    if (auto installed = utils::stop::install_signal_handlers(); !installed) {
        logging::warn(TARGET, "Failed to set signal handler: {}. Graceful shutdown may not work.",
                      utils::os_error_text(installed.error()));
    } else {
        // The handler only records the signal; this thread turns it into the flag.
        auto spawned = utils::spawn_thread("resident-signals", 256 * 1024, [shutdown, &teardown] {
            while (!teardown.load()) {
                if (utils::stop::wait_for(std::chrono::milliseconds(200))) {
                    logging::info(TARGET, "Received shutdown signal");
                    shutdown->store(true);
                    return;
                }
            }
        });
        if (spawned) {
            signals = std::move(*spawned);
        } else {
            logging::warn(TARGET, "Failed to set signal handler: {}. Graceful shutdown may not work.",
                          utils::os_error_text(spawned.error()));
        }
    }
    if (settings.scan_archive) {
        logging::info(TARGET, "Archive scanning enabled: max_size={}B, max_files={}, max_folders={}",
                      settings.archive_max_size, settings.archive_max_files, settings.archive_max_folders);
    }
    auto trimmer = allocator_runtime::MallocTrimmer::for_resident();

    auto processors = resident_job_processors(scanner, settings);
    auto context = resident::ResidentScanContext::create(settings, std::move(cloud), scanner);
    // The exit summary reads the routing counters after the context has gone with
    // the daemon thread.
    const auto cis_stats = context.cis_stats;
    std::optional<std::expected<void, resident::ResidentError>> outcome;
    std::uint8_t status = STATUS_FAILED;
    auto daemon = utils::spawn_thread("resident-daemon", SCANNER_STACK_BYTES, [&] {
        outcome = resident::lifecycle::run_resident_mode_with_reporter(std::move(settings), std::move(context),
                                                                       std::move(reporter), shutdown,
                                                                       std::move(processors));
    });
    if (!daemon) {
        logging::error(TARGET, "Failed to spawn resident daemon thread: {}", utils::os_error_text(daemon.error()));
    } else if (auto joined = daemon->join(); !joined || !outcome) {
        logging::error(TARGET, "Resident daemon thread panicked: {}", resident_panic_payload(joined));
    } else {
        logging::info(TARGET, "Resident engines loaded during this run: {}", scanner->engines_were_loaded());
        cis_stats->log_summary();
        if (*outcome) {
            logging::info(TARGET, "Resident mode shutdown complete");
            status = STATUS_CLEAN;
        } else {
            logging::error(TARGET, "Resident mode error: {}", outcome->error());
        }
    }
    std::move(trimmer).stop();
    teardown.store(true);
    if (signals) (void)signals->join();
    scanner.reset();
    return status;
}

std::uint8_t run_content_views(cli::Cli& cli, const std::string& file) {
    const auto limit = utils::parse_size(cli.max_size);
    if (!limit) {
        logging::error(TARGET, "Invalid configuration: Invalid max size format: {}", limit.error());
        return STATUS_FAILED;
    }
    auto content = read_dump_file(file, *limit);
    if (!content) {
        logging::error(TARGET, "Cannot read {}: {}", file, content.error());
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

    // Taken as given, an empty value included.
    std::optional<std::string> detached_base;
    if (const char* base = std::getenv("MALVEX_DETACHED_BASEDIR")) detached_base = base;

    std::optional<DetachedMode> detached;
    if (cli.detached) {
        auto mode = DetachedMode::create(*cli.detached, detached_base, std::nullopt, cli.json_report, cli.csv_report);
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
    const auto budget = set_memory_budget(cli.memory);
    auto config = budget ? ScanConfig::from_cli(cli) : std::unexpected(utils::Error(budget.error()));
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

    auto trimmer = allocator_runtime::MallocTrimmer::for_detached();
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
