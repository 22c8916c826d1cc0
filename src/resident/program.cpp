#include "resident/program.hpp"

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/allocator_runtime.hpp"
#include "base/diagnostic_allocator.hpp"
#include "base/logging.hpp"
#include "malvex/cli.hpp"
#include "resident/config.hpp"
#include "resident/context.hpp"
#include "resident/lifecycle.hpp"
#include "resident/notify_job.hpp"
#include "resident/stats_reporter.hpp"
#include "resident/upload_job.hpp"
#include "scanner/config.hpp"
#include "scanner/scanner.hpp"
#include "utils/stop.hpp"
#include "utils/text.hpp"
#include "utils/thread.hpp"
#include "utils/utils.hpp"
#include "whitelist/ignore_lists.hpp"

namespace resident::program {

namespace {

using scanner::config::ScanConfig;

constexpr std::string_view TARGET = "malvex";
// The scan's own recursion (the PHP sandbox among it) is sized for this stack.
constexpr std::size_t SCANNER_STACK_BYTES = 8ULL << 20;
// The panic's payload is never printed: it may hold file content.
constexpr std::string_view OPAQUE_PAYLOAD = "Any { .. }";

}  // namespace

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

}  // namespace resident::program
