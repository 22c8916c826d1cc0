#include "malvex/app.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scanner/config.hpp"
#include "support/log_capture.hpp"

namespace {

using scanner::config::ScanConfig;
using scanner::io_pacer::IoPacingMode;

TEST(ReadVdxpIoPacing, MergedConfigurationWinsAndBadValuesAreIgnored) {
    struct Case {
        std::string name;
        std::optional<std::string> mode;       // io_pacing; absent: no such key
        std::optional<std::string> threshold;  // io_pacing_threshold
        IoPacingMode expected_mode;
        double expected_threshold;
        bool warns;
    };
    // The command line's values: pacing on at 50 %.
    const std::vector<Case> cases = {
        {"nothing set", std::nullopt, std::nullopt, IoPacingMode::Auto, 50.0, false},
        {"mode in any case, trimmed", " Off ", std::nullopt, IoPacingMode::Off, 50.0, false},
        {"unknown mode keeps the command line's", "slow", std::nullopt, IoPacingMode::Auto, 50.0, true},
        {"empty mode is not a mode", "", std::nullopt, IoPacingMode::Auto, 50.0, true},
        {"threshold replaces", std::nullopt, " 42.5 ", IoPacingMode::Auto, 42.5, false},
        {"threshold with a plus sign", std::nullopt, "+60", IoPacingMode::Auto, 60.0, false},
        {"low threshold clamped", std::nullopt, "5", IoPacingMode::Auto, 10.0, false},
        {"high threshold clamped", std::nullopt, "250", IoPacingMode::Auto, 100.0, false},
        {"infinite threshold ignored", std::nullopt, "inf", IoPacingMode::Auto, 50.0, false},
        {"not a number ignored", std::nullopt, "nan", IoPacingMode::Auto, 50.0, false},
        {"text threshold ignored", std::nullopt, "abc", IoPacingMode::Auto, 50.0, false},
        {"trailing text ignored", std::nullopt, "50%", IoPacingMode::Auto, 50.0, false},
        {"both", "off", "90", IoPacingMode::Off, 90.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanConfig config;
        config.io_pacing = IoPacingMode::Auto;
        config.io_pacing_threshold = 50.0;
        std::map<std::string, std::string> values;
        if (c.mode) values["io_pacing"] = *c.mode;
        if (c.threshold) values["io_pacing_threshold"] = *c.threshold;
        std::vector<std::string> sections;
        const app::ConfigReader read = [&](std::string_view section,
                                           std::string_view key) -> std::optional<std::string> {
            sections.emplace_back(section);
            auto found = values.find(std::string(key));
            if (found == values.end()) return std::nullopt;
            return found->second;
        };

        support::LogCapture log("trace");
        app::read_vdxp_io_pacing(config, read);
        EXPECT_EQ(config.io_pacing, c.expected_mode);
        EXPECT_DOUBLE_EQ(config.io_pacing_threshold, c.expected_threshold);
        for (const std::string& s : sections) EXPECT_EQ(s, "MALWARE_SCAN_INTENSITY");
        if (c.warns) {
            EXPECT_TRUE(log.has_message("MALWARE_SCAN_INTENSITY.io_pacing=\"" + *c.mode +
                                        "\" is not a valid mode (auto|off); keeping the CLI/default value"))
                << log.lines();
        } else {
            EXPECT_EQ(log.lines(), "");
        }
    }
}

TEST(ProgramEntry, DefaultLogFilterFollowsOnlyAnExactResidentArgument) {
    using Args = std::vector<std::string>;
    EXPECT_FALSE(app::raw_resident_flag(Args{"malvex", "--path", "/srv"}));
    EXPECT_FALSE(app::raw_resident_flag(Args{"malvex", "--resident=1", "--residentx", "-resident"}));
    EXPECT_TRUE(app::raw_resident_flag(Args{"malvex", "--quiet", "--resident"}));
    // Not parsed: a value that happens to read "--resident" counts too.
    EXPECT_TRUE(app::raw_resident_flag(Args{"malvex", "--path", "--resident"}));
    EXPECT_EQ(app::default_log_filter(false), "info");
    EXPECT_EQ(app::default_log_filter(true), "warn");
}

}  // namespace
