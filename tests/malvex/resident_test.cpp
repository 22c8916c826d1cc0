/*
 * Checks how the resident scanner's settings are built from three inputs: a hand-filled cli::Cli,
 * a merged configuration and environment variables. Each test hands these to an app function and
 * compares the returned or modified settings, and where a choice was made also the logged message
 * or the reported source. The environment is read during the call, so a test that changes a
 * variable calls the function again to see the effect. Table rows cover precedence between the
 * sources and the fallback for unusable values.
 */
#include "malvex/app.hpp"

#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/allocator_runtime.hpp"
#include "malvex/cli.hpp"
#include "resident/config.hpp"
#include "resident/program.hpp"
#include "scanner/config.hpp"
#include "support/env_var.hpp"
#include "support/log_capture.hpp"

namespace malvex_resident_test {

using scanner::config::ScanConfig;

// A merged configuration of "SECTION.key" entries.
app::ConfigReader merged(std::map<std::string, std::string> entries) {
    // The lambda owns the map, so the reader stays usable after the caller's entries are gone. A
    // missing key gives nullopt, which keeps "not configured" apart from a key that is present
    // with unusable text.
    return [entries = std::move(entries)](std::string_view section, std::string_view key) -> std::optional<std::string> {
        const auto it = entries.find(std::string(section) + "." + std::string(key));
        if (it == entries.end()) return std::nullopt;
        return it->second;
    };
}

TEST(ResidentModeTest, SettingsFromTheCommandLine) {
    // Fixes the memory size the settings see, so the result does not depend on the machine running
    // the test. With 8192 the stay-alive of 42 passes unchanged; the 1024 set further down
    // triggers the lowering.
    support::EnvVar memory("MEMORY_LIMIT_MB_OVERRIDE", "8192");
    cli::Cli cli;
    cli.resident_dir = "/r";
    cli.resident_stay_alive = 42;
    cli.resident_max_files = 7;
    cli.resident_sensor_socket = "/s.sock";
    cli.scan_archive = true;
    // Text that does not parse as a size is no error here: the setting falls back to 20971520,
    // which is 20 * 1024 * 1024.
    cli.archive_max_size = "not a size";
    cli.max_num_files_in_archive = 3;
    cli.archive_max_folders_count = 4;
    cli.signatures = "/sigs.db";
    auto config = app::resident_config_from_cli(cli, merged({}));
    EXPECT_EQ(config.resident_dir, "/r");
    EXPECT_EQ(config.stay_alive, 42u);
    EXPECT_EQ(config.max_files, 7u);
    EXPECT_EQ(config.sensor_socket, "/s.sock");
    EXPECT_TRUE(config.scan_archive);
    EXPECT_EQ(config.archive_max_size, 20971520u);
    EXPECT_EQ(config.archive_max_files, 3u);
    EXPECT_EQ(config.archive_max_folders, 4u);
    EXPECT_FALSE(config.encode_b64_filenames);
    EXPECT_EQ(config.avdb, std::filesystem::path("/sigs.db"));
    // cli.signatures is still set from above, so this shows that avdb wins when both are given.
    cli.avdb = "/avdb";
    EXPECT_EQ(app::resident_config_from_cli(cli, merged({})).avdb, std::filesystem::path("/avdb"));

    // Small hosts: an explicit 300 s is lowered like the default.
    memory.set("1024");
    cli.resident_stay_alive = 300;
    config = app::resident_config_from_cli(cli, merged({}));
    EXPECT_EQ(config.stay_alive, 180u);
    // Stay-alive and session cap are separate settings: the first drops to 180 while the cap is
    // 300.
    EXPECT_EQ(config.session_cap, 300u);
}

// What the daemon reads once at start for its reports and its jobs' routing.
TEST(ResidentModeTest, VersionAndRoutingOverrideAreTakenAtStart) {
    support::EnvVar routing("MALVEX_RESIDENT_CIS", "notify");
    const auto config = app::resident_config_from_cli(cli::Cli{}, merged({}));
    EXPECT_EQ(config.version, cli::VERSION);
    EXPECT_EQ(config.cis_routing_env, "notify");
    // The byte 0xff can't occur in valid UTF-8. Such a value is treated like an unset variable and
    // does not fail the start.
    routing.set("\xff");
    EXPECT_EQ(app::resident_config_from_cli(cli::Cli{}, merged({})).cis_routing_env, std::nullopt);
    routing.set(std::nullopt);
    EXPECT_EQ(app::resident_config_from_cli(cli::Cli{}, merged({})).cis_routing_env, std::nullopt);

    support::EnvVar dict("CLOUD_ONLY_DICT_PATH", "/opt/dict.dump");
    EXPECT_EQ(app::resident_config_from_cli(cli::Cli{}, merged({})).cis_dict_path, "/opt/dict.dump");
    dict.set(std::nullopt);
    EXPECT_EQ(app::resident_config_from_cli(cli::Cli{}, merged({})).cis_dict_path, std::nullopt);

    // A leading plus sign is accepted, so "+42" gives 42, while text that is no number falls back
    // to the default interval.
    support::EnvVar trim("MALVEX_TRIM_INTERVAL_MS", "+42");
    EXPECT_EQ(app::resident_config_from_cli(cli::Cli{}, merged({})).trim_interval_ms, 42u);
    trim.set("soon");
    EXPECT_EQ(app::resident_config_from_cli(cli::Cli{}, merged({})).trim_interval_ms,
              allocator_runtime::DEFAULT_TRIM_INTERVAL_MS);
}

// A merged true or false, in any of the letter cases tried, beats the switch in both directions:
// "False" turns off a switch that was given. Unrecognised text leaves the decision to the switch,
// which is why "yes" appears twice with opposite results.
TEST(ResidentModeTest, DetectAdminToolsFromTheMergedConfiguration) {
    const struct {
        std::optional<std::string> merged_value;
        bool cli_switch;
        bool expected;
    } cases[] = {
        {std::nullopt, true, true}, {"TRUE", false, true}, {"False", true, false}, {"yes", true, true},
        {"yes", false, false},      {"", true, true},
    };
    for (const auto& c : cases) {
        cli::Cli cli;
        cli.detect_admin_tools = c.cli_switch;
        std::map<std::string, std::string> entries;
        // The entry is added only when the row has a value, so the absent row really tests a
        // missing key.
        if (c.merged_value) entries["MALWARE_SCANNING.detect_admin_tools"] = *c.merged_value;
        EXPECT_EQ(app::resident_config_from_cli(cli, merged(entries)).detect_admin_tools, c.expected)
            << c.merged_value.value_or("<absent>");
    }
}

// The setting has three states, and nullopt means the configuration made no choice. Unlike
// detect_admin_tools, text such as "maybe" counts as on. A configured false normally beats an
// explicit --hs, but with cloud_only_daemon set the --hs wins and the setting stays unset.
TEST(ResidentModeTest, HyperscanSwitch) {
    struct Case {
        std::string name;
        std::optional<std::string> value;
        bool hs_given, cloud_only_daemon;
        std::optional<bool> expected;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"absent", std::nullopt, false, false, std::nullopt, ""},
        {"empty leaves it unset", " ", false, false, std::nullopt, ""},
        {"OFF", "OFF", false, false, false, "Hyperscan disabled by MALWARE_SCANNING.hyperscan=false"},
        {"No", "No", false, false, false, "Hyperscan disabled"},
        {"0", "0", false, false, false, "Hyperscan disabled"},
        {"yes", "yes", false, false, true, ""},
        {"any text is on", "maybe", false, false, true, ""},
        {"cloud-only pool keeps --hs", "false", true, true, std::nullopt,
         "MALWARE_SCANNING.hyperscan=false ignored: --hs=Some(\"/hs\") was given explicitly"},
        {"--hs without the pool loses", "false", true, false, false, "--hs=Some(\"/hs\") ignored"},
    };
    for (const auto& c : cases) {
        cli::Cli cli;
        if (c.hs_given) cli.hyperscan_db = "/hs";
        cli.cloud_only_daemon = c.cloud_only_daemon;
        std::map<std::string, std::string> entries;
        if (c.value) entries["MALWARE_SCANNING.hyperscan"] = *c.value;
        ScanConfig config;
        // The capture has to exist before the overrides are applied, since the messages are logged
        // during that call.
        const support::LogCapture log("info");
        app::apply_resident_overrides(config, cli, merged(entries));
        EXPECT_EQ(config.hyperscan_enabled, c.expected) << c.name;
        // A row without a message leaves the log unchecked; it does not assert silence.
        if (!c.message.empty()) {
            EXPECT_TRUE(log.contains(c.message)) << c.name << log.lines();
        }
    }
}

TEST(ResidentModeTest, CloudscanSizeAndDeadline) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> entries;
        std::optional<std::uint64_t> cli_timeout;
        std::uint64_t size;
        std::uint64_t deadline;
        std::string source;
        bool warns;
    };
    // 650 * 1024 is 665600 bytes, the same default that scan_config_test.cpp expects for
    // cloudscan_max_size.
    constexpr std::uint64_t DEFAULT_SIZE = 650 * 1024;
    const std::string SIZE = "MALWARE_SCANNING.max_cloudscan_size_to_scan";
    const std::string TIMEOUT = "MALWARE_SCANNING.resident_cloudscan_timeout";
    // The configured timeout beats the command line: "+7" wins over 9. A size of 0 means no limit
    // and is stored as the largest 64-bit value, so a plain "larger than" comparison needs no
    // special case.
    const std::vector<Case> cases = {
        {"defaults", {}, std::nullopt, DEFAULT_SIZE, 4, "resident default", false},
        {"cli timeout", {}, 9, DEFAULT_SIZE, 9, "--cloudscan-timeout", false},
        {"size 0 is no limit", {{SIZE, "0"}}, std::nullopt, std::numeric_limits<std::uint64_t>::max(), 4,
         "resident default", false},
        {"size 2M", {{SIZE, "2M"}}, std::nullopt, 2097152, 4, "resident default", false},
        {"bad size ignored", {{SIZE, "lots"}}, std::nullopt, DEFAULT_SIZE, 4, "resident default", false},
        {"+7 accepted", {{TIMEOUT, "+7"}}, 9, DEFAULT_SIZE, 7, "MALWARE_SCANNING.resident_cloudscan_timeout", false},
        {"60 with blanks", {{TIMEOUT, " 60 "}}, std::nullopt, DEFAULT_SIZE, 60,
         "MALWARE_SCANNING.resident_cloudscan_timeout", false},
    };
    std::vector<Case> all = cases;
    // The upper bound is 60: that value passes above, 61 is refused here. A refused deadline falls
    // back to the command line's 9, not straight to the resident default of 4.
    for (const char* bad : {"0", "61", "-3", "abc", ""}) {
        all.push_back({std::string("rejected ") + bad, {{TIMEOUT, bad}}, 9, DEFAULT_SIZE, 9, "--cloudscan-timeout", true});
    }
    for (const auto& c : all) {
        cli::Cli cli;
        cli.cloudscan_timeout = c.cli_timeout;
        ScanConfig config;
        const support::LogCapture log("info");
        app::apply_resident_overrides(config, cli, merged(c.entries));
        EXPECT_EQ(config.cloudscan_max_size, c.size) << c.name;
        EXPECT_EQ(config.cloudscan_timeout_secs, c.deadline) << c.name;
        EXPECT_TRUE(log.contains(fmt::format("CAS request deadline: {} s (source: {})", c.deadline, c.source)))
            << c.name << log.lines();
        // Comparing with the flag checks both directions: rejected values must warn, and accepted
        // ones must not.
        EXPECT_EQ(log.contains("is not a valid deadline"), c.warns) << c.name << log.lines();
    }
}

// A usable resident_ram comes first, then a given --memory, then the default. resident_ram is a
// bare count of MiB: "2048" becomes 2048 << 20 bytes, while "2G" is passed over. Zero is a real
// value and gives a budget of 0. An unreadable --memory yields 1 GiB but still names the command
// line as its source.
TEST(ResidentModeTest, MemoryBudgetSources) {
    const struct {
        std::optional<std::string> resident_ram;
        std::optional<std::string> memory;  // none: --memory not given, its default
        std::uint64_t bytes;
        std::string source;
    } cases[] = {
        {"2048", "1G", 2048ULL << 20, "MALWARE_SCAN_INTENSITY.resident_ram"},
        {"2G", "512M", 512ULL << 20, "CLI --memory"},
        {"0", "1G", 0, "MALWARE_SCAN_INTENSITY.resident_ram"},
        {std::nullopt, "bad", 1ULL << 30, "CLI --memory"},
        {std::nullopt, "2G", 2ULL << 30, "CLI --memory"},
        {std::nullopt, std::nullopt, 1ULL << 30, "default"},
        {"2G", std::nullopt, 1ULL << 30, "default"},
    };
    for (const auto& c : cases) {
        cli::Cli cli;
        cli.memory = c.memory.value_or("1G");
        // cli.memory holds "1G" even when the option was not given, so only this flag separates an
        // explicit value from the default.
        cli.memory_given = c.memory.has_value();
        std::map<std::string, std::string> entries;
        if (c.resident_ram) entries["MALWARE_SCAN_INTENSITY.resident_ram"] = *c.resident_ram;
        const auto budget = app::resident_memory_budget(cli, merged(entries));
        EXPECT_EQ(budget.bytes, c.bytes) << c.resident_ram.value_or("<absent>");
        EXPECT_EQ(budget.source, c.source);
    }
}

}  // namespace malvex_resident_test
