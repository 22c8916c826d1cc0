// The resident mode of the scanner program: the daemon's settings, the scan
// configuration of its jobs and its heap budget, from the command line and the
// agent's merged configuration, handed to the daemon's assembly (resident::program).
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/environment.hpp"
#include "base/logging.hpp"
#include "malvex/app.hpp"
#include "malvex/cli.hpp"
#include "malvex/scan_config.hpp"
#include "resident/cis_route.hpp"
#include "resident/config.hpp"
#include "resident/program.hpp"
#include "scanner/config.hpp"
#include "utils/text.hpp"
#include "utils/utils.hpp"

namespace app {

using scanner::config::ScanConfig;

// Fills the daemon settings in layers, where a later step wins: the command line, the agent's
// value for detect_admin_tools, two values from the environment, the RAM-aware defaults and last
// the signature path. The `with_*` calls consume the object and give it back, hence the move and
// reassign. Nothing here fails; a bad value falls back or is passed over.
resident::config::ResidentConfig resident_config_from_cli(const cli::Cli& cli, const ConfigReader& read) {
    auto config = resident::config::ResidentConfig{}.with_resident_dir(cli.resident_dir);
    config.stay_alive = cli.resident_stay_alive;
    config.max_files = cli.resident_max_files;
    config = std::move(config).with_sensor_socket(cli.resident_sensor_socket);
    config.scan_archive = cli.scan_archive;
    config.encode_b64_filenames = cli.encode_b64_filenames;
    config.report_detections = cli.resident_report_detections;
    // Size text that does not parse gives 20971520 bytes, which is 20 MiB (20 * 1024 * 1024),
    // instead of an error.
    config.archive_max_size = utils::parse_size(cli.archive_max_size).value_or(20971520);
    config.archive_max_files = cli.max_num_files_in_archive;
    config.archive_max_folders = cli.archive_max_folders_count;
    config.detect_admin_tools = cli.detect_admin_tools;
    // The agent's value wins over the command line, but just for the words true and false in any
    // ASCII case. The text is not trimmed, so "TRUE" counts and " true" leaves the command-line
    // value in place.
    if (const auto merged = read("MALWARE_SCANNING", "detect_admin_tools")) {
        const std::string value = utils::to_ascii_lowercase(*merged);
        if (value == "true") config.detect_admin_tools = true;
        if (value == "false") config.detect_admin_tools = false;
    }
    config.version = std::string(cli::VERSION);
    const environment::Snapshot& env = environment::process();
    config.cis_routing_env = resident::cis_route::routing_env(env);
    config.cis_dict_path = resident::cis_route::dict_path_env(env);
    // Works on the settings as filled so far. An assignment moved from above to below this call
    // would be hidden from it and could overwrite what it chose.
    config = std::move(config).apply_ram_aware_defaults();
    // --avdb wins when both options are given; with neither, the settings keep the path they
    // already have.
    if (cli.avdb) {
        config = std::move(config).with_avdb(*cli.avdb);
    } else if (cli.signatures) {
        config = std::move(config).with_avdb(*cli.signatures);
    }
    return config;
}

// Lays the agent's values over a scan configuration already built from the command line, so it
// must run after from_cli_for_resident and before the configuration is moved into the daemon. The
// three settings are independent: a bad value in one does not stop the others.
void apply_resident_overrides(ScanConfig& config, const cli::Cli& cli, const ConfigReader& read) {
    if (const auto merged = read("MALWARE_SCANNING", "hyperscan")) {
        const std::string value = utils::to_ascii_lowercase(utils::trim_unicode_whitespace(*merged));
        // A blank value counts as not set.
        if (!value.empty()) {
            // Four words switch Hyperscan off; other text switches it on. "OFF" was lower-cased
            // and is off, while "2" or "yes" is on.
            const bool on = !(value == "0" || value == "no" || value == "off" || value == "false");
            const std::string hs_shown = cli.hyperscan_db ? fmt::format("Some({})", utils::quoted(*cli.hyperscan_db)) : "None";
            if (on) {
                config.hyperscan_enabled = true;
            } else if (cli.hyperscan_db && cli.cloud_only_daemon) {
                // This branch just logs: hyperscan_enabled keeps the value it came in with. It
                // must be tested before the plain --hs case below, which would switch the engine
                // off.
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
            // Zero stands for no limit and becomes the largest 64-bit value; stored as it is, it
            // would read as a limit of zero bytes.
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
    // The deadline starts at 4 seconds, --cloudscan-timeout replaces that, and an agent value from
    // 1 to 60 replaces both. With --cloudscan-timeout=90, an agent value of 10 gives 10, while an
    // agent value of 0 logs a warning and leaves 90, as the range is checked for the agent's value
    // alone.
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
    // from_cli_with_path leaves this field unset when the option is missing; from here on the
    // daemon's configuration has a value.
    config.cloudscan_timeout_secs = deadline;
    logging::info(TARGET, "CAS request deadline: {} s (source: {})", deadline, source);
}

resident::program::ResidentBudget resident_memory_budget(const cli::Cli& cli, const ConfigReader& read) {
    // The agent gives a bare number of megabytes, so the unit is appended before parsing: "512" is
    // read as "512M". Text that does not parse falls through to the command line.
    if (const auto merged = read("MALWARE_SCAN_INTENSITY", "resident_ram")) {
        if (const auto bytes = utils::parse_size(*merged + "M")) return {*bytes, "MALWARE_SCAN_INTENSITY.resident_ram"};
    }
    // Unreadable --memory text gives 1 << 30 bytes, which is 1 GiB. The source name travels with
    // the number.
    return {utils::parse_size(cli.memory).value_or(1ULL << 30), std::string(memory_budget_source(cli))};
}

std::uint8_t run_resident(const cli::Cli& cli) {
    logging::info(TARGET, "Malvex v{} - Starting resident mode daemon", cli::VERSION);
    // The helpers take the reader as a parameter, so this is the one place that ties them to the
    // agent's real configuration.
    const ConfigReader read = [](std::string_view section, std::string_view key) {
        return cli::read_vdxp_config(section, key);
    };
    resident::config::ResidentConfig settings = resident_config_from_cli(cli, read);
    auto config = scan_config::from_cli_for_resident(cli);
    // A malformed size on the command line ends the start here, before the daemon is assembled.
    if (!config) {
        logging::error(TARGET, "Configuration error: {}", config.error().outermost());
        return STATUS_FAILED;
    }
    apply_resident_overrides(*config, cli, read);
    const resident::program::ResidentBudget budget = resident_memory_budget(cli, read);
    return resident::program::run_resident(std::move(settings), std::move(*config), budget);
}

}  // namespace app
