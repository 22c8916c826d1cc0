// Both programs colour their log lines only for a person at a terminal: standard
// error piped into another program (or a file, a journal) gets plain text, and a
// non-empty NO_COLOR turns colour off even on a terminal.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal.hpp"

namespace log_colour_e2e {

namespace fs = std::filesystem;

// The environment of a test run with NO_COLOR as the case wants it.
std::vector<std::string> environment(const fs::path& dir, const std::optional<std::string>& no_color) {
    std::vector<std::string> env = support::scanner_environment(dir);
    std::erase_if(env, [](const std::string& e) { return e.starts_with("NO_COLOR="); });
    if (no_color) env.push_back("NO_COLOR=" + *no_color);
    return env;
}

TEST(LogColour, OnlyOnATerminalAndNotWithNoColor) {
    const auto malvex = support::malvex_binary();
    const auto purivox = support::purivox_binary();
    if (!malvex || !purivox) GTEST_SKIP() << "no built programs (MALVEX_TEST_BIN_DIR)";
    const support::TempDir dir;

    // Each program logs an error and ends without doing any work.
    const std::vector<std::vector<std::string>> programs = {
        {malvex->string(), "--memory", "not-a-size", "--path", dir.path().string()},
        {purivox->string(), "--log", (dir.path() / "cleaner.log").string(), "--progress",
         (dir.path() / "progress.json").string(), "--nobackup", "--list", (dir.path() / "missing.txt").string()},
    };
    struct Case {
        support::StderrKind kind;
        std::optional<std::string> no_color;
        bool coloured;
    };
    const Case cases[] = {
        {support::StderrKind::Pipe, std::nullopt, false},
        {support::StderrKind::Pipe, "", false},
        {support::StderrKind::Terminal, std::nullopt, true},
        {support::StderrKind::Terminal, "", true},
        {support::StderrKind::Terminal, "1", false},
    };
    for (const auto& argv : programs) {
        for (const Case& c : cases) {
            const bool terminal = c.kind == support::StderrKind::Terminal;
            SCOPED_TRACE(::testing::Message() << fs::path(argv.front()).filename().string()
                                              << (terminal ? " on a terminal" : " on a pipe") << ", NO_COLOR "
                                              << (c.no_color ? "=\"" + *c.no_color + "\"" : "unset"));
            const support::StderrRun run = support::run_with_stderr(argv, environment(dir.path(), c.no_color), c.kind);
            ASSERT_TRUE(run.exit_status.has_value()) << run.err;
            EXPECT_NE(*run.exit_status, 0) << run.err;
            ASSERT_NE(run.err.find("ERROR"), std::string::npos) << run.err;
            EXPECT_EQ(run.err.find('\033') != std::string::npos, c.coloured) << run.err;
        }
    }
}

}  // namespace log_colour_e2e
