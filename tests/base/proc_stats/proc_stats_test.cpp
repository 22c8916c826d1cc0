/*
 * Feeds hand-written text in the format of /proc/self/stat, io and status to the proc_stats
 * parsers and compares the counters they fill in. The early tests call a single parser with
 * strings; the later ones run the whole collection, first on a temporary directory that imitates
 * /proc/self and then on the live one. The tests share a fixture that redirects log output into a
 * string, so a table can demand an exact warning or none. A loop that compares this string has to
 * clear it before each parse.
 */
#include "base/proc_stats.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/logging.hpp"

namespace {

namespace fs = std::filesystem;
using proc_stats::ProcStats;

// Serves both as the largest value a status line may hold and as the ceiling at which mem_peak
// stops growing.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Everything after the command name of a real stat line; utime 250, stime 30.
constexpr std::string_view STAT_TAIL =
    " S 1 1234 1234 0 -1 4194560 500 0 0 0 250 30 0 0 20 0 4 0 100 1000 200 18446744073709551615";

class ProcStatsTest : public ::testing::Test {
protected:
    void SetUp() override { logging::capture_for_tests(&log_); }
    // The logger was handed the address of log_, so it has to be detached before the fixture
    // object and its string are destroyed.
    void TearDown() override { logging::capture_for_tests(nullptr); }
    std::string log_;
};

TEST_F(ProcStatsTest, StatLineGivesCpuTimesCountedAfterTheLastParenthesis) {
    struct Case {
        std::string label;
        std::string text;
        // Divisor that turns ticks into seconds: 250 ticks at 1000 per second give 0.25. Zero and
        // negative values, as from a failed query, must act like 100, so 250 still gives 2.5.
        long clock_ticks;
        std::uint64_t utime, stime;
        double cpu_user, cpu_system;
        std::string log;
    };
    const std::string tail(STAT_TAIL);
    // After the last parenthesis the state letter is field 1, utime is field 12 and stime field
    // 13, so 13 fields are the minimum. Too few fields logs a warning with the count; a missing
    // parenthesis or a bad number is silent. One bad value zeroes both: with utime 250 and stime
    // -3 neither is kept.
    const std::vector<Case> cases = {
        {"plain", "1234 (malvex)" + tail, 100, 250, 30, 2.5, 0.3, ""},
        {"name with spaces and parentheses", "1234 (a) b (c) d e f g h i j k l)" + tail, 100, 250, 30, 2.5, 0.3, ""},
        {"tick query failed", "1 (x)" + tail, 0, 250, 30, 2.5, 0.3, ""},
        {"tick query negative", "1 (x)" + tail, -1, 250, 30, 2.5, 0.3, ""},
        {"1000 ticks", "1 (x)" + tail, 1000, 250, 30, 0.25, 0.03, ""},
        {"exactly 13 fields", "1 (x) S 1 2 3 4 5 6 7 8 9 10 +7 8\n", 100, 7, 8, 0.07, 0.08, ""},
        {"12 fields", "1 (x) S 1 2 3 4 5 6 7 8 9 10 11", 100, 0, 0, 0, 0,
         "WARN proc_stats: /proc/self/stat has too few fields: 12\n"},
        {"nothing after the name", "1 (x)", 100, 0, 0, 0, 0,
         "WARN proc_stats: /proc/self/stat has too few fields: 0\n"},
        {"no closing parenthesis", "1 (x S 1 2 3 4 5 6 7 8 9 10 250 30 0", 100, 0, 0, 0, 0, ""},
        {"utime not a number", "1 (x) S 1 2 3 4 5 6 7 8 9 10 25x 30", 100, 0, 0, 0, 0, ""},
        {"stime negative", "1 (x) S 1 2 3 4 5 6 7 8 9 10 250 -3", 100, 0, 0, 0, 0, ""},
        {"utime overflows", "1 (x) S 1 2 3 4 5 6 7 8 9 10 18446744073709551616 3", 100, 0, 0, 0, 0, ""},
        {"empty", "", 100, 0, 0, 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The string outlives the iteration, so a warning from the previous case would otherwise
        // show up in the next comparison.
        log_.clear();
        ProcStats stats;
        stats.utime = 99;  // stale values do not survive a failed parse
        stats.cpu_user = 9.9;
        proc_stats::parse_stat(c.text, c.clock_ticks, stats);
        EXPECT_EQ(stats.utime, c.utime);
        EXPECT_EQ(stats.stime, c.stime);
        EXPECT_DOUBLE_EQ(stats.cpu_user, c.cpu_user);
        EXPECT_DOUBLE_EQ(stats.cpu_system, c.cpu_system);
        EXPECT_EQ(log_, c.log);
    }
}

// Covers the tolerated variations: CRLF endings, blanks around key and value, a leading plus sign
// and a last line without a newline. Lines with no colon or an unknown key are ignored.
TEST_F(ProcStatsTest, IoLinesSetTheSevenCounters) {
    const std::string text =
        "rchar: 6976\n"
        "wchar: 12\r\n"
        " syscr :  +10 \n"
        "syscw: 3\n"
        "read_bytes: 4096\n"
        "read_bytes: not a number\n"
        "write_bytes: 8192\n"
        "cancelled_write_bytes: 5\n"
        "no colon here 77\n"
        "unknown: 9\n"
        "rchar: 7000";
    ProcStats stats;
    proc_stats::parse_io(text, stats);
    // Comparing whole objects also proves that parse_io leaves the fields not set here at their
    // defaults.
    ProcStats want;
    want.rchar = 7000;  // a later line overrides
    want.wchar = 12;
    want.syscr = 10;
    want.syscw = 3;
    want.read_bytes = 4096;  // the unparsable line is skipped
    want.write_bytes = 8192;
    want.cancelled_write_bytes = 5;
    EXPECT_EQ(stats, want);
}

// Zero is the result for a missing key as well as for an unusable value, so a caller cannot tell
// these apart from a real 0.
TEST_F(ProcStatsTest, StatusKbTakesTheFirstMatchingLineThatParses) {
    struct Case {
        std::string label;
        std::string text;
        // Includes the colon, which keeps "VmRSS:" from matching a line that starts with
        // "VmRSSx:". It must stand at the very start of the line.
        std::string key;
        std::uint64_t want;
    };
    // An unusable line does not end the search; the next line with the same key is tried. A run
    // such as "9kBkB" still yields 9, but in "9 kB kB" the blank between the units leaves
    // something that is not a number, giving 0.
    const std::vector<Case> cases = {
        {"tab, spaces, kB", "Name:\tmalvex\nVmHWM:\t   12345 kB\nVmRSS:\t 100 kB\n", "VmHWM:", 12345},
        {"letter instead of colon", "VmRSSx: 5 kB\nVmRSS: 7 kB\n", "VmRSS:", 7},
        {"value not a number", "VmRSS: abc kB\nVmRSS: 9 kB\n", "VmRSS:", 9},
        {"first parsing line wins", "VmRSS: 1 kB\nVmRSS: 2 kB\n", "VmRSS:", 1},
        {"repeated kB", "VmRSS: 9kBkB", "VmRSS:", 9},
        {"kB apart", "VmRSS: 9 kB kB", "VmRSS:", 0},
        {"no unit, CRLF", "VmRSS: +12\r\n", "VmRSS:", 12},
        {"empty value", "VmRSS:\nVmRSS:  kB", "VmRSS:", 0},
        {"lone sign", "VmRSS: + kB", "VmRSS:", 0},
        {"two numbers", "VmRSS: 1 2 kB", "VmRSS:", 0},
        {"largest value", "VmRSS: 18446744073709551615 kB", "VmRSS:", U64_MAX},
        {"overflow", "VmRSS: 18446744073709551616 kB", "VmRSS:", 0},
        {"indented key", "  VmRSS: 5 kB", "VmRSS:", 0},
        {"no such line", "VmHWM: 5 kB", "VmRSS:", 0},
        {"empty text", "", "VmRSS:", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(proc_stats::parse_status_kb(c.text, c.key), c.want);
    }

    ProcStats stats;
    proc_stats::parse_status("VmHWM:\t  2048 kB\nVmRSS:\t  1024 kB\n", stats);
    EXPECT_EQ(stats.vmhwm, 2048u);
    EXPECT_EQ(stats.vmrss, 1024u);
    // The peak in bytes comes from VmHWM, not VmRSS: 2048 kB become 2097152 bytes.
    EXPECT_EQ(stats.mem_peak, 2048u * 1024u);
    proc_stats::parse_status("VmHWM: 18446744073709551615 kB\n", stats);
    EXPECT_EQ(stats.mem_peak, U64_MAX);  // saturates instead of wrapping
}

TEST_F(ProcStatsTest, UnreadableFilesZeroOnlyTheirFields) {
    struct Case {
        std::string label;
        // Each flag decides whether that file is created in the temporary directory.
        bool stat, io, status;
        std::string log;
    };
    // The warnings name the /proc/self path even though the files are looked up in the directory
    // passed in.
    const std::string io_warning = "WARN proc_stats: Cannot read /proc/self/io — I/O stats will be zero\n";
    const std::string status_warning =
        "WARN proc_stats: Cannot read /proc/self/status — mem_peak will be zero\n";
    // The last case also fixes the order of the warnings, io before status. A missing stat file
    // gives no warning at all.
    const std::vector<Case> cases = {
        {"all present", true, true, true, ""},
        {"io missing", true, false, true, io_warning},
        {"status missing", true, true, false, status_warning},
        {"stat missing (silent)", false, true, true, ""},
        {"nothing there", false, false, false, io_warning + status_warning},
    };
    // collect_from takes no tick rate, so the expected seconds must be computed from this
    // machine's own rate, with the same fallback to 100.
    const long ticks = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The process id keeps test processes running at the same time apart, and the removal
        // clears what an aborted run with the same id left behind.
        const fs::path dir = fs::temp_directory_path() / ("proc_stats_test." + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directory(dir);
        // Each temporary stream is destroyed at the end of its statement, which flushes and closes
        // the file before collect_from reads it.
        if (c.stat) std::ofstream(dir / "stat") << "7 (w (x) y)" << STAT_TAIL << "\n";
        if (c.io) std::ofstream(dir / "io") << "rchar: 11\nwrite_bytes: 22\n";
        if (c.status) std::ofstream(dir / "status") << "VmHWM:\t 30 kB\nVmRSS:\t 20 kB\n";
        log_.clear();
        const ProcStats stats = ProcStats::collect_from(dir);
        fs::remove_all(dir);

        // Starts from defaults and fills in just the groups whose file exists, so a missing file
        // must not disturb the others.
        ProcStats want;
        if (c.stat) {
            want.utime = 250;
            want.stime = 30;
            want.cpu_user = 250.0 / static_cast<double>(ticks);
            want.cpu_system = 30.0 / static_cast<double>(ticks);
        }
        if (c.io) {
            want.rchar = 11;
            want.write_bytes = 22;
        }
        if (c.status) {
            want.vmhwm = 30;
            want.vmrss = 20;
            want.mem_peak = 30 * 1024;
        }
        EXPECT_EQ(stats, want);
        EXPECT_EQ(log_, c.log);
    }
}

// Live values vary, so this checks only that they are positive and consistent with each other. It
// needs a Linux /proc whose io file the process may read.
TEST_F(ProcStatsTest, RealProcParsesWithoutWarnings) {
    const ProcStats stats = ProcStats::collect();
    EXPECT_EQ(log_, "");
    EXPECT_GT(stats.vmhwm, 0u);
    EXPECT_GT(stats.vmrss, 0u);
    EXPECT_EQ(stats.mem_peak, stats.vmhwm * 1024);
    EXPECT_GT(stats.rchar, 0u);  // the sample itself read /proc/self/stat first
}

}  // namespace
