/*
 * Tests a scan progress reporter with clocks and a console that the test controls. Reporters get
 * their time, terminal check and console output through the hooks of a Fixture, so time moves only
 * through advance and each console write becomes one string. The tests drive them with
 * update_list, flush_list_complete, update_scan and display_progress, then compare the console
 * text and the JSON progress file with expected values. They also cover rate limits, rounding, the
 * escaping of file names, and which files the reporter may replace or remove.
 */
#include "progress/progress.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/json.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

using support::read_file;

// Clocks that move only when told to, and a console that is a string.
struct Fixture {
    std::chrono::steady_clock::time_point mono{std::chrono::hours(1000)};
    // 1700000000.25 seconds after the epoch.
    std::chrono::system_clock::time_point wall{std::chrono::milliseconds(1700000000250)};
    bool terminal = true;
    // Counts calls of the terminal hook, so that a test can tell whether the reporter asked at
    // all.
    int terminal_checks = 0;
    // One entry for each write, so its size is the number of times the reporter printed.
    std::vector<std::string> console;

    // The hooks capture this, so the fixture must outlive the reporter and stay at the same
    // address. Declaring it before the reporter gives the right order of destruction.
    progress::Hooks hooks() {
        progress::Hooks h;
        h.monotonic_now = [this] { return mono; };
        h.system_now = [this] { return wall; };
        h.is_terminal = [this] {
            ++terminal_checks;
            return terminal;
        };
        // The view is copied into a string, so the bytes can still be examined after the call has
        // returned.
        h.write_console = [this](std::string_view bytes) { console.emplace_back(bytes); };
        return h;
    }
    // Moves both clocks by the same amount, so elapsed time and the timestamps in the file agree.
    // The cast is needed where system_clock is coarser than steady_clock, as that conversion is
    // not implicit.
    void advance(std::chrono::steady_clock::duration d) {
        mono += d;
        wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    }
};

TEST(ProgressTest, TimeLeftTexts) {
    // Zero units at the end are left out, but a zero between two others stays: 3600 gives "1 h"
    // and 3605 gives "1 h 0 m 5 s". Hours are the largest unit, so 90000 / 3600 is shown as "25
    // h".
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0 s"},        {59, "59 s"},         {60, "1 m"},          {120, "2 m"},
        {125, "2 m 5 s"},  {3599, "59 m 59 s"},  {3600, "1 h"},        {3660, "1 h 1 m"},
        {3605, "1 h 0 m 5 s"}, {7322, "2 h 2 m 2 s"}, {90000, "25 h"},
    };
    for (const auto& [eta, text] : cases) {
        SCOPED_TRACE(eta);
        EXPECT_EQ(progress::format_time_left(eta), text);
    }
}

TEST(ProgressTest, ConsoleNameShortensAndEscapes) {
    const std::string sixty(60, 'a');
    const std::string prefix_4(4, 'p');
    // 61 bytes where byte 4 (61 - 57) is inside the two-byte "é": the tail starts after it.
    const std::string accent = std::string(3, 'x') + "\xC3\xA9" + std::string(56, 'y');
    // 61 bytes whose cut point would fall inside the escape of ESC.
    const std::string esc_at_cut = std::string(1, 'z') + "\x1B" + std::string(59, 'w');
    struct Case {
        std::string name;
        std::string input;
        std::string expected;
    };
    // A shortened name is "..." plus at most 57 bytes of the tail, 60 in all. Lengths are counted
    // in bytes after escaping. The C1 text is split into two strings because the hex escape would
    // otherwise take in the digits "31".
    const std::vector<Case> cases = {
        {"60 bytes whole", sixty, sixty},
        {"61 bytes", prefix_4 + std::string(57, 'b'), "..." + std::string(57, 'b')},
        {"tail starts at next character", accent, "..." + std::string(56, 'y')},
        {"empty", "", ""},
        {"ESC sequence", "a\x1B[2Jb.php", "a\\u{1b}[2Jb.php"},
        {"CR overwrites the line", "x\rfake", "x\\rfake"},
        {"LF, TAB, NUL", std::string("n\nt\tz\0e", 7), "n\\nt\\tz\\0e"},
        {"other C0 and DEL", "\x01\x07\x1F\x7F", "\\u{1}\\u{7}\\u{1f}\\u{7f}"},
        {"C1 CSI", "a\xC2\x9B" "31mb", "a\\u{9b}31mb"},
        {"printable non-ASCII stays", "\xC2\xA0\xE2\x82\xAC\\\"", "\xC2\xA0\xE2\x82\xAC\\\""},
        {"escape never split by the cut", esc_at_cut, "..." + std::string(57, 'w')},
        {"escapes count toward the length", std::string(20, '\x1B'),
         "..." + [] {
             std::string s;
             // Twenty escapes of 6 bytes make 120, too many for the limit. Nine of them take 54 of
             // the 57 bytes and a tenth would need 60, so the result is 3 + 54 = 57 bytes long.
             for (int i = 0; i < 9; ++i) s += "\\u{1b}";
             return s;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = progress::console_name(c.input);
        EXPECT_EQ(got, c.expected);
        EXPECT_LE(got.size(), 60u);
    }
}

TEST(ProgressTest, ConsoleEnabledOnlyOnTerminalWhenNotSuppressed) {
    struct Case {
        bool suppress;
        bool terminal;
        bool enabled;
        int checks;
    };
    // With the console suppressed the terminal hook must not be called, hence 0 checks. Otherwise
    // it is called exactly once, even after console_enabled has been read.
    for (const Case c : {Case{false, true, true, 1}, Case{false, false, false, 1},
                         Case{true, true, false, 0}}) {
        SCOPED_TRACE(::testing::Message() << "suppress=" << c.suppress << " tty=" << c.terminal);
        Fixture f;
        f.terminal = c.terminal;
        auto p = progress::Progress::create(0, c.suppress, f.hooks());
        EXPECT_EQ(p->console_enabled(), c.enabled);
        EXPECT_EQ(f.terminal_checks, c.checks);
    }
}

TEST(ProgressTest, DisplayLineFormat) {
    struct Case {
        std::string name;
        std::uint64_t total;
        std::string file;
        std::chrono::milliseconds elapsed;
        std::uint64_t done;
        std::uint64_t critical;
        std::uint64_t other;
        std::string line;
    };
    // In the first row 50 files in 10 s give 5.00 files/s, and the remaining 150 take 30 s. In the
    // third, 9997 files at 1.00 files/s give 9997 s, or 2 h 46 m 37 s, while 3 of 10000 still
    // rounds to 0.0%. A total of zero must print 0.0% rather than divide by it.
    const std::vector<Case> cases = {
        {"mid-scan", 200, "/srv/www/index.php", 10s, 50, 2, 1,
         " 25.0% [/srv/www/index.php] 50 of 200. [Avg: 5.00 files/s Left: 30 s] [Mlw:2|1]"},
        {"nothing to scan", 0, "", 0ms, 0, 0, 0,
         "  0.0% [] 0 of 0. [Avg: 0.00 files/s Left: 0 s] [Mlw:0|0]"},
        {"hours left", 10000, "a", 3s, 3, 0, 7,
         "  0.0% [a] 3 of 10000. [Avg: 1.00 files/s Left: 2 h 46 m 37 s] [Mlw:0|7]"},
        {"complete", 7, "b", 2s, 7, 0, 0,
         "100.0% [b] 7 of 7. [Avg: 3.50 files/s Left: 0 s] [Mlw:0|0]"},
        {"control characters escaped", 1, "evil\x1B]0;owned\x07\r.php", 1s, 1, 1, 0,
         "100.0% [evil\\u{1b}]0;owned\\u{7}\\r.php] 1 of 1. [Avg: 1.00 files/s Left: 0 s] [Mlw:1|0]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto p = progress::Progress::create(0, false, f.hooks());
        p->update_list(0, c.file);  // remembers the name without printing
        p->total_files = c.total;
        p->critical_detections = c.critical;
        p->other_detections = c.other;
        // The timer restarts just before the clock moves, so the elapsed time is exactly the one
        // given in the case.
        p->reset_timer();
        f.advance(c.elapsed);
        p->display_progress(c.done);
        // A single entry also shows that update_list printed nothing.
        ASSERT_EQ(f.console.size(), 1u);
        EXPECT_EQ(f.console[0], "\r" + c.line);
    }
}

TEST(ProgressTest, OverlongLineIsCutAt160Bytes) {
    Fixture f;
    auto p = progress::Progress::create(std::numeric_limits<std::uint64_t>::max(), false, f.hooks());
    p->update_list(0, std::string(200, 'n'));
    p->critical_detections = std::numeric_limits<std::uint64_t>::max();
    // One nanosecond for half of the 64-bit range gives a rate far beyond what an integer can
    // hold, so formatting has to cope with extreme numbers as well as a long name.
    f.advance(1ns);
    p->display_progress(std::numeric_limits<std::uint64_t>::max() / 2);
    ASSERT_EQ(f.console.size(), 1u);
    // The leading carriage return is not part of the line and comes on top of the limit.
    EXPECT_EQ(f.console[0].size(), 1 + progress::Progress::MAX_LINE_BYTES);
    EXPECT_EQ(f.console[0].substr(0, 12), "\r 50.0% [...");
}

TEST(ProgressTest, ShorterLineBlanksThePreviousOne) {
    Fixture f;
    auto p = progress::Progress::create(10, false, f.hooks());
    p->update_list(0, "/a/rather/long/path/name.php");
    p->display_progress(1);
    p->update_list(0, "/b");
    p->display_progress(2);
    p->update_list(0, "/c/longer/again.php");
    p->display_progress(3);
    ASSERT_EQ(f.console.size(), 3u);
    // Leaves out the carriage return, which takes up no column on the screen.
    const std::size_t first_len = f.console[0].size() - 1;
    // The clock has not moved, so the speed and the time left are shown as zero instead of being
    // divided by zero elapsed time.
    const std::string second_line = " 20.0% [/b] 2 of 10. [Avg: 0.00 files/s Left: 0 s] [Mlw:0|0]";
    // A shorter line would leave the end of the old one visible. The reporter therefore returns to
    // the first column, overwrites the old length with spaces, returns again and then prints as
    // usual.
    EXPECT_EQ(f.console[1], "\r" + std::string(first_len, ' ') + "\r\r" + second_line);
    EXPECT_EQ(f.console[2].substr(0, 7), "\r 30.0%");  // longer than before: no blanking
    EXPECT_EQ(f.console[2].find("\r", 1), std::string::npos);
}

TEST(ProgressTest, UpdateScanRateLimitsFileAndConsole) {
    support::TempDir dir;
    Fixture f;
    const auto file = dir.path() / "progress.json";
    auto p = progress::Progress::create(0, false, f.hooks());
    p->set_progress_file(file);
    p->total_files = 100;

    const auto file_current = [&] {
        return support::Json::parse(read_file(file))["current_file"];
    };
    // A write on the listing stage moments before must not hold back the first
    // update after reset_timer.
    p->update_list(1, "/listed");
    ASSERT_EQ(file_current(), "/listed");
    // Only 10 ms pass, far less than the one-second file limit, so the first step below can write
    // only if reset_timer also resets that limit.
    f.advance(10ms);
    p->reset_timer();

    struct Step {
        std::chrono::milliseconds advance;
        std::string path;
        std::string file_shows;
        std::size_t console_lines;
    };
    // The calls fall at 0, 50, 100, 999, 1000, 1010 and 1110 ms. The file is due a full second
    // after its last write, at 1000 ms. The console is due 100 ms after its last line: it prints
    // at 0, 100 and 999, and next at 1110, which is 111 ms later.
    const std::vector<Step> steps = {
        {0ms, "/1", "/1", 1},      // first call after reset_timer: both
        {50ms, "/2", "/1", 1},     // neither due
        {50ms, "/3", "/1", 2},     // console due at 100 ms
        {899ms, "/4", "/1", 3},    // 999 ms: file not yet due
        {1ms, "/5", "/5", 3},      // one whole second; console 1 ms after the last
        {10ms, "/6", "/5", 3},
        {100ms, "/7", "/5", 4},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.path);
        f.advance(s.advance);
        p->update_scan(s.path);
        EXPECT_EQ(file_current(), s.file_shows);
        EXPECT_EQ(f.console.size(), s.console_lines);
    }
    // Calls that wrote nothing still count, and the name in memory moves on to "/7" while the file
    // shows "/5".
    EXPECT_EQ(p->processed.load(), steps.size());
    EXPECT_EQ(p->current_file(), "/7");
}

TEST(ProgressTest, ScanFileExactText) {
    support::TempDir dir;
    Fixture f;
    const auto file = dir.path() / "progress.json";
    auto p = progress::Progress::create(0, true, f.hooks());
    p->set_progress_file(file);
    p->total_files = 10;
    p->reset_timer();
    // All four calls count, but only the first writes, since no time passes. The file therefore
    // shows 1 of 10 files done and 9 left.
    for (int i = 0; i < 4; ++i) p->update_scan("/first");
    EXPECT_EQ(read_file(file),
              R"({"current_file":"/first","files_left":9,"files_total":10,"progress":10.0,)"
              R"("scan_speed":0.0,"stage":"scan","started":1700000000.25,"time_elapsed":0,)"
              R"("time_left":0,"updated":1700000000.25})");
    f.advance(2s);
    // The fifth file after 2 s: 5 / 2 = 2.5 files/s is stored as 2.0, and the 5 files left at that
    // speed take 2.5 s, stored as 3. The quotes and the newline in the name must be escaped in the
    // JSON.
    p->update_scan("/dir/\"q\"\n");
    EXPECT_EQ(read_file(file),
              R"({"current_file":"/dir/\"q\"\n","files_left":5,"files_total":10,"progress":50.0,)"
              R"("scan_speed":2.0,"stage":"scan","started":1700000000.25,"time_elapsed":2,)"
              R"("time_left":3,"updated":1700000002.25})");
}

TEST(ProgressTest, ScanFileValues) {
    struct Case {
        std::string name;
        std::uint64_t total;
        std::uint64_t calls;  // update_scan calls; the last one writes
        std::chrono::milliseconds elapsed;
        double progress;
        std::uint64_t files_left;
        double scan_speed;
        std::uint64_t time_elapsed;
        std::uint64_t time_left;
    };
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // One file in 1.5 s is 0.67 files/s and is floored to 0.0, and with no speed the time left is
    // 0. Five files counted out of 2 give 250% but 0 left, not a wrapped unsigned number. In the
    // last row about 2^64 files at 1 file/s would exceed the signed 64-bit maximum, so the time
    // left stops there.
    const std::vector<Case> cases = {
        {"nothing to scan", 0, 1, 5s, 0.0, 0, 0.0, 5, 0},
        {"within the first second", 100, 30, 1000ms, 30.0, 70, 0.0, 1, 0},
        {"speed floored, halves round away", 3, 1, 1500ms, 33.3, 2, 0.0, 2, 0},
        {"over-counted", 2, 5, 2s, 250.0, 0, 2.0, 2, 0},
        {"rounded progress", 3000, 2000, 4s, 66.7, 1000, 500.0, 4, 2},
        {"time left capped", max, 2, 2s, 0.0, max - 2, 1.0, 2,
         static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir dir;
        Fixture f;
        const auto file = dir.path() / "p.json";
        auto p = progress::Progress::create(c.total, true, f.hooks());
        p->set_progress_file(file);
        p->reset_timer();
        // The first call writes at once; the others in the same instant are not due.
        for (std::uint64_t i = 1; i < c.calls; ++i) p->update_scan("/x");
        // Every case with more than one call advances by at least a second, so the last call is
        // due to write and its values reach the file.
        f.advance(c.elapsed);
        p->update_scan("/last");
        const auto j = support::Json::parse(read_file(file));
        EXPECT_EQ(j["progress"], c.progress);
        EXPECT_EQ(j["files_left"], c.files_left);
        EXPECT_EQ(j["files_total"], c.total);
        EXPECT_EQ(j["scan_speed"], c.scan_speed);
        EXPECT_EQ(j["time_elapsed"], c.time_elapsed);
        EXPECT_EQ(j["time_left"], c.time_left);
        EXPECT_EQ(j["current_file"], "/last");
    }
}

TEST(ProgressTest, ListFileAndFlush) {
    support::TempDir dir;
    Fixture f;
    const auto file = dir.path() / "progress.json";
    auto p = progress::Progress::create(0, true, f.hooks());
    p->set_progress_file(file);

    // No time has passed since creation, so the list speed is 0.0 although 1024 files are already
    // known.
    p->update_list(1024, "/w/a");
    EXPECT_EQ(read_file(file),
              R"({"current_file":"/w/a","files_left":0,"files_total":1024,"list_speed":0.0,)"
              R"("progress":0.0,"stage":"list","started":1700000000.25,"time_elapsed":0,)"
              R"("time_left":0,"updated":1700000000.25})");

    f.advance(500ms);
    p->update_list(2048, "/w/b");  // within the second: not written
    EXPECT_NE(read_file(file).find("\"/w/a\""), std::string::npos);

    p->flush_list_complete(2500, "/w/c");  // always written
    auto j = support::Json::parse(read_file(file));
    EXPECT_EQ(j["current_file"], "/w/c");
    EXPECT_EQ(j["files_total"], 2500);
    EXPECT_EQ(j["time_elapsed"], 1);  // 0.5 s rounds away from zero

    // If the flush counted as a write for the rate limit, only 600 ms would have passed and the
    // next update would be held back.
    f.advance(600ms);  // 1.1 s after the last rate-limited write; the flush does not count
    p->update_list(3001, "/w/d");
    j = support::Json::parse(read_file(file));
    EXPECT_EQ(j["current_file"], "/w/d");
    // 3001 files in 1.1 s are about 2728.2 per second, stored as a whole number.
    EXPECT_EQ(j["list_speed"], 2728.0);
    EXPECT_EQ(j["time_elapsed"], 1);
    EXPECT_EQ(j["stage"], "list");
    EXPECT_TRUE(f.console.empty());
}

TEST(ProgressTest, WithoutFileOrConsoleOnlyCounts) {
    Fixture f;
    auto p = progress::Progress::create(5, true, f.hooks());
    // 0xFF can never occur in valid UTF-8, so the name has to be repaired before it is stored; the
    // last check of the name shows the replacement.
    p->update_scan(std::string("/bad\xFF" "name"));
    p->update_scan("/two");
    EXPECT_EQ(p->processed.load(), 2u);
    EXPECT_EQ(p->current_file(), "/two");
    p->update_scan(std::string("/bad\xFF" "name"));
    EXPECT_EQ(p->current_file(), "/bad\xEF\xBF\xBDname");  // U+FFFD
    EXPECT_TRUE(f.console.empty());
}

TEST(ProgressTest, UnwritableProgressFileIsIgnored) {
    Fixture f;
    auto p = progress::Progress::create(1, true, f.hooks());
    // The parent directory does not exist, so no write can succeed. The calls must still return
    // normally, count the file and not create the directory.
    p->set_progress_file("/nonexistent-dir-for-progress-test/p.json");
    p->update_list(1, "/a");
    p->flush_list_complete(1, "/a");
    p->update_scan("/a");
    EXPECT_EQ(p->processed.load(), 1u);
    EXPECT_FALSE(std::filesystem::exists("/nonexistent-dir-for-progress-test"));
}

TEST(ProgressTest, RemovesOnlyTheFileItWroteLast) {
    support::TempDir dir;
    Fixture f;
    struct Case {
        std::string name;
        bool write = true;         // the reporter writes its file
        bool replaced = false;     // someone else puts a file there afterwards
        bool removed = true;
    };
    const std::vector<Case> cases = {
        {"own file", true, false, true},
        {"replaced meanwhile", true, true, false},
        // Never written: whatever was there before is not this reporter's.
        {"earlier file", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir.path() / (c.name + ".json");
        // Every case starts with a file already at the path, so the file being there says nothing
        // about who wrote it.
        support::write_file(file, "earlier");
        auto p = progress::Progress::create(0, true, f.hooks());
        p->set_progress_file(file);
        // A flush is not rate limited, so this is sure to write.
        if (c.write) p->flush_list_complete(1, "/w/a");
        if (c.replaced) {
            const auto other = dir.path() / "other";
            support::write_file(other, "someone else's");
            // The rename puts a different file at the same path. The reporter did write to that
            // path, so it must notice that the file there is no longer its own.
            std::filesystem::rename(other, file);
        }
        p->remove_progress_file();
        EXPECT_EQ(std::filesystem::exists(file), !c.removed);
        if (!c.write) {
            // Also shows that naming the progress file neither writes nor truncates it.
            EXPECT_EQ(read_file(file), "earlier");
        }
        if (c.replaced) {
            EXPECT_EQ(read_file(file), "someone else's");
        }
    }
}

TEST(ProgressTest, NeverReplacesAFifoOrADirectory) {
    support::TempDir dir;
    Fixture f;
    const auto fifo = dir.path() / "progress.fifo";
    // Opening a FIFO for writing normally blocks until a reader appears, so a reporter that simply
    // opened this path could hang the scan.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto directory = dir.path() / "progress.dir";
    std::filesystem::create_directory(directory);
    for (const auto& node : {fifo, directory}) {
        SCOPED_TRACE(node.string());
        // symlink_status does not follow links, so a node that had been replaced by a symbolic
        // link would show up as a different type.
        const auto type = std::filesystem::symlink_status(node).type();
        support::LogCapture log("progress=warn");
        auto p = progress::Progress::create(0, true, f.hooks());
        p->set_progress_file(node);
        p->flush_list_complete(1, "/w/a");
        // The second attempt is there for the warning count below, which must stay at one for each
        // reporter.
        p->flush_list_complete(2, "/w/b");
        p->remove_progress_file();
        EXPECT_EQ(std::filesystem::symlink_status(node).type(), type);
        // One warning, however often the reporter tries.
        EXPECT_EQ(log.count("is not a regular file; no progress is written to it"), 1u) << log.lines();
    }
    // Nothing was left beside them either.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 2);
}

}  // namespace
