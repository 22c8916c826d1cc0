/*
 * Runs the start-up steps of the program through tables of cases: reading I/O pacing from the
 * merged configuration, picking the default log filter from the raw arguments, and turning the
 * memory option into a limit on an allocator. A table case builds its own inputs, makes one call,
 * and then compares both the state the call left behind and the log it wrote. The log capture is
 * created before the call under test, since the log is part of the expected result.
 */
#include "malvex/app.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/diagnostic_allocator.hpp"
#include "malvex/cli.hpp"
#include "scanner/config.hpp"
#include "support/log_capture.hpp"

namespace {

using scanner::config::ScanConfig;
using scanner::io_pacer::IoPacingMode;

// The configuration starts with the command line's values, and the reader may replace each of them
// on its own. A finite threshold is clamped to 10 through 100, so 5 becomes 10 and 250 becomes
// 100, while "inf" is dropped rather than clamped and leaves 50. Only an unusable mode is logged;
// an unusable threshold is passed over silently.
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
        // An absent mode leaves the key out of the map, while an empty one is stored as a present
        // key. The two differ: the first is silent, the second warns.
        if (c.mode) values["io_pacing"] = *c.mode;
        if (c.threshold) values["io_pacing_threshold"] = *c.threshold;
        std::vector<std::string> sections;
        const app::ConfigReader read = [&](std::string_view section,
                                           std::string_view key) -> std::optional<std::string> {
            // The lookup below ignores the section, so a request for the wrong one would still get
            // an answer. Recording the name lets the loop after the call catch that.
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
        // The message quotes the mode as configured. Dereferencing it is valid because both cases
        // that warn set a mode; a new warning case must do the same.
        if (c.warns) {
            EXPECT_TRUE(log.has_message("MALWARE_SCAN_INTENSITY.io_pacing=\"" + *c.mode +
                                        "\" is not a valid mode (auto|off); keeping the CLI/default value"))
                << log.lines();
        } else {
            EXPECT_EQ(log.lines(), "");
        }
    }
}

// The match is on the whole argument, so "--resident=1", "--residentx" and "-resident" do not
// count.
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

// A budget below what the program needs to start is refused with a message that
// names the value given and the smallest budget accepted; one that is set is logged
// with where it came from. The allocator is one of the test's own, charged with what
// the program would hold already.
TEST(MemoryBudget, TooSmallABudgetNamesTheSmallestAcceptedOne) {
    // Units are binary, which puts "1048575" one byte below 1M and makes "1024K" equal to it.
    constexpr std::uint64_t K = 1ULL << 10;
    constexpr std::uint64_t M = 1ULL << 20;
    struct Case {
        std::optional<std::string> memory;  // none: --memory not given
        // The smallest accepted budget depends on this amount: with 3K held it is 1M, and with
        // 3.5M held it is 4M, so 2M is refused there although it passes the 1M minimum of the
        // other cases.
        std::uint64_t held;                 // heap the program holds already
        std::optional<std::string> refusal;
        std::uint64_t limit;  // the budget's limit afterwards
    };
    const std::string smallest_1m = "the smallest accepted budget is 1M (what the program needs to start)";
    const std::vector<Case> cases = {
        {"0", 3 * K, "Cannot set memory limit to 0: " + smallest_1m, diagnostic_allocator::UNLIMITED},
        {"1", 3 * K, "Cannot set memory limit to 1: " + smallest_1m, diagnostic_allocator::UNLIMITED},
        {"1K", 3 * K, "Cannot set memory limit to 1K: " + smallest_1m, diagnostic_allocator::UNLIMITED},
        {"300K", 3 * K, "Cannot set memory limit to 300K: " + smallest_1m, diagnostic_allocator::UNLIMITED},
        {"1048575", 3 * K, "Cannot set memory limit to 1048575: " + smallest_1m, diagnostic_allocator::UNLIMITED},
        {"1M", 3 * K, std::nullopt, M},
        {"1024K", 3 * K, std::nullopt, M},
        {"2M", 3 * M + 512 * K,
         "Cannot set memory limit to 2M: the smallest accepted budget is 4M (what the program needs to start)",
         diagnostic_allocator::UNLIMITED},
        {"4M", 3 * M + 512 * K, std::nullopt, 4 * M},
        {std::nullopt, 3 * K, std::nullopt, 1ULL << 30},
        // Not a size: the configuration refuses it with its own message.
        {"lots", 3 * K, std::nullopt, diagnostic_allocator::UNLIMITED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.memory.value_or("<not given>"));
        diagnostic_allocator::DiagnosticAllocator budget;
        // The charge has to come before the budget is set, because the refusal is worked out from
        // what is already held.
        ASSERT_TRUE(budget.try_charge(c.held));
        cli::Cli cli;
        cli.memory = c.memory.value_or("1G");
        // The text is filled in even when the option is not given, so this flag alone tells a
        // default 1G from a typed one.
        cli.memory_given = c.memory.has_value();
        support::LogCapture log("malvex=info");
        const auto set = app::set_memory_budget(cli, budget);
        EXPECT_EQ(budget.limit(), c.limit);
        if (c.refusal) {
            ASSERT_FALSE(set.has_value());
            EXPECT_EQ(set.error(), *c.refusal);
            // The search is for the capitalised success line; a refusal must not also report a
            // limit as set.
            EXPECT_FALSE(log.contains("Memory limit")) << log.lines();
        } else {
            EXPECT_TRUE(set.has_value()) << set.error();
        }
    }
}

// The default and an explicit 1G both give 1024MB, so only the source in brackets tells them
// apart.
TEST(MemoryBudget, TheLogNamesWhereTheBudgetCameFrom) {
    struct Case {
        std::optional<std::string> memory;
        std::string line;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "Memory limit: 1024MB (source: default)"},
        {"1G", "Memory limit: 1024MB (source: CLI --memory)"},
        {"512M", "Memory limit: 512MB (source: CLI --memory)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        diagnostic_allocator::DiagnosticAllocator budget;
        cli::Cli cli;
        cli.memory = c.memory.value_or("1G");
        cli.memory_given = c.memory.has_value();
        support::LogCapture log("malvex=info");
        ASSERT_TRUE(app::set_memory_budget(cli, budget).has_value());
        EXPECT_EQ(log.count(c.line), 1u) << log.lines();
        // Counting the shared prefix as well rules out a second budget line with another size or
        // source.
        EXPECT_EQ(log.count("Memory limit"), 1u) << log.lines();
    }
}

}  // namespace
