/*
 * Drives the state tracker through sequences of states, files and substates and checks what it
 * prints on standard error and writes to disk. Ending a state writes its file list; finalize
 * writes a text and a JSON summary of the ended states. Most timing checks use a clock moved by
 * hand, so durations can be compared exactly. Other tests cover which output paths are accepted
 * and the process-wide functions behind an environment switch. Standard error captures cannot
 * overlap, so each CaptureStderr needs its GetCapturedStderr before the next one starts.
 */
#include "base/state_tracker.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/env_var.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/state_trace.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

using support::read_file;

// A final newline adds no empty element, so "a\nb\n" gives two lines, while blank lines in the
// middle are kept. The line counts asserted below depend on this.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Uses lstat, so a symbolic link reports its own mode and not that of its target. The mask drops
// the file type bits. A failed lookup returns 0, which cannot pass for an expected mode such as
// 0755.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A clock that moves only when told to.
struct ManualClock {
    // Shared, so that the callback given to the tracker and this object see the same time. It
    // starts at the clock's epoch; the tests look only at differences.
    std::shared_ptr<std::chrono::steady_clock::time_point> now =
        std::make_shared<std::chrono::steady_clock::time_point>();
    // Can be const because it changes the pointed-to time and not the pointer. The cast to clock
    // ticks truncates, which loses nothing for the steps used here, such as 0.125 s.
    void advance(double seconds) const {
        *now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds));
    }
    // The lambda holds its own copy of the shared pointer, so the time stays valid for as long as
    // the tracker keeps the callback.
    state_tracker::Clock hook() const {
        return [now = now] { return *now; };
    }
};

// Reverses escape_path so the tests can prove that no information is lost. A backslash at the very
// end has nothing to escape and is copied as it is.
std::string unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        // Advancing here consumes the escaped character too. Without that, the second backslash of
        // an escaped pair would start a new escape, and an escaped backslash followed by t would
        // turn into a tab.
        switch (s[++i]) {
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'n': out += '\n'; break;
            default: out += s[i];
        }
    }
    return out;
}

// The state runs from 1.0 to 1.875. The first file is open from 1.5 until the second starts at
// 1.75, giving 0.25, and end_state closes the second after 0.125. The half second before any file
// counts for the state but for no file.
TEST(StateTracker, EndedStateIsAnnouncedAndItsFilesListedOneRowEach) {
    support::TempDir tmp;
    const fs::path out = tmp.path() / "trace";
    ManualClock clock;
    CaptureStderr();
    // Offsets are counted from this call, which is why the state begins at 1.000s after the first
    // advance.
    auto t = state_tracker::StateTracker::create(out, clock.hook());
    clock.advance(1);
    t.start_state("engine build");
    clock.advance(0.5);
    // Holds a real tab and line break as well as a backslash followed by the letter t, which must
    // remain distinguishable once escaped.
    const std::string odd = "/www/a\tb\r\nc\\t.php";
    t.start_file("/www/index.php");
    // Substates belong to the file that is open at the time of the call, so all three land on the
    // index.php row.
    t.record_substate("pcre", 0.25);
    t.record_substate("pcre", 0.125);  // replaces, no adding up
    t.record_substate("hs", 0.5);
    clock.advance(0.25);
    t.start_file(odd);
    clock.advance(0.125);
    t.end_state();
    EXPECT_EQ(GetCapturedStderr(),
              "[STATE] 1.000s: Starting 'engine build'\n"
              "[STATE] 1.875s: Ended 'engine build' (duration: 0.875s, files: 2)\n");

    const auto lines = split_lines(read_file(out / "state_engine_build_files.txt"));
    // Four header lines, the last of them blank, and then one row per file.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "# State: engine build");
    EXPECT_EQ(lines[1], "# Duration: 0.875s");
    EXPECT_EQ(lines[2], "# Files: 2");
    EXPECT_EQ(lines[3], "");
    EXPECT_TRUE(lines[4].starts_with("0.250000\t/www/index.php\t")) << lines[4];
    // The JSON is the last column, so the text after the last tab is exactly that column. Tabs
    // inside a path are escaped and cannot shift it.
    EXPECT_EQ(support::Json::parse(lines[4].substr(lines[4].rfind('\t') + 1)),
              support::Json::parse(R"({"pcre": 0.125, "hs": 0.5})"));
    EXPECT_EQ(lines[5], "0.125000\t/www/a\\tb\\r\\nc\\\\t.php\t{}");
    // The path starts at offset 9 because "0.125000" takes eight characters and the tab one more;
    // it ends before the last tab.
    const auto path_column = lines[5].substr(9, lines[5].rfind('\t') - 9);
    EXPECT_EQ(unescape(path_column), odd);

    ASSERT_EQ(t.states.count("engine build"), 1u);
    const auto& s = t.states.at("engine build");
    EXPECT_DOUBLE_EQ(s.duration, 0.875);
    EXPECT_DOUBLE_EQ(s.start_offset, 1.0);
    EXPECT_DOUBLE_EQ(s.end_offset, 1.875);
    EXPECT_EQ(s.files_count, 2u);
    EXPECT_EQ(s.files.at(0).substates, (std::map<std::string, double>{{"hs", 0.5}, {"pcre", 0.125}}));
}

TEST(StateTracker, EscapedPathsStayOnOneRowAndReadBack) {
    // Tab, carriage return, newline and backslash are the characters that change. The "lit" case
    // has a backslash and an n, not a newline, so its backslash must be doubled. The explicit
    // length 9 in the last case keeps the embedded NUL, which passes through unchanged like the
    // non-UTF-8 byte.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/plain/path.php", "/plain/path.php"},
        {"a\tb", "a\\tb"},
        {"a\r\nb", "a\\r\\nb"},
        {"back\\slash", "back\\\\slash"},
        {"lit\\n", "lit\\\\n"},
        {std::string("nul\0byte\xff", 9), std::string("nul\0byte\xff", 9)},
    };
    for (const auto& [raw, escaped] : cases) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(state_tracker::escape_path(raw), escaped);
        EXPECT_EQ(unescape(escaped), raw);
    }
}

// The names run against the alphabet so that start order differs from sorted order. zeta takes 2
// of 4 seconds, or 50%, and alpha 1 of 4, or 25%; the last second belongs to no state, so the
// shares do not add up to 100%.
TEST(StateTracker, FinalizeWritesSummariesInStartOrder) {
    support::TempDir tmp;
    ManualClock clock;
    CaptureStderr();
    auto t = state_tracker::StateTracker::create(tmp.path(), clock.hook());
    t.start_state("zeta");
    t.start_file("/x");
    clock.advance(2);
    // Starting a state ends the one still running, so zeta closes at 2.0 together with its open
    // file.
    t.start_state("alpha");
    clock.advance(1);
    t.end_state();
    clock.advance(1);
    t.finalize();
    const std::string err = GetCapturedStderr();

    const std::string text =
        "=== MALVEX STATE TIMING SUMMARY ===\n"
        "Total duration: 4.000s\n"
        "\n"
        "State                            Duration  Percent      Files\n"
        "------------------------------------------------------------\n"
        "zeta                                2.000s    50.0%          1\n"
        "alpha                               1.000s    25.0%          0\n";
    EXPECT_EQ(read_file(tmp.path() / "state_summary.txt"), text);
    // The same table goes to standard error after a blank line, followed by the output directory.
    EXPECT_TRUE(err.ends_with("\n" + text + "\nState trace written to: " + tmp.path().string() + "\n")) << err;

    const std::string json_text = read_file(tmp.path() / "state_summary.json");
    // Parsing alone would not notice a change in layout, so the indentation, the "4.0" form and
    // the missing final newline are checked on the raw text.
    EXPECT_TRUE(json_text.starts_with("{\n  \"total_duration\": 4.0,\n  \"states\": {")) << json_text;
    EXPECT_NE(json_text.back(), '\n');
    const auto json = support::Json::parse(json_text);
    const auto zeta = json["states"]["zeta"];
    // The vector comparison pins the order of the keys as well as their names.
    EXPECT_EQ(zeta.keys(),
              (std::vector<std::string>{"duration", "percentage", "files_count", "start_offset", "end_offset"}));
    EXPECT_EQ(zeta, support::Json::parse(
                        R"({"duration":2.0,"percentage":50.0,"files_count":1,"start_offset":0.0,"end_offset":2.0})"));
    EXPECT_EQ(json["states"]["alpha"]["start_offset"], 2.0);
    EXPECT_EQ(json["states"].size(), 2u);

    // The ended states stay recorded: a second finalize reports them again.
    CaptureStderr();
    t.finalize();
    EXPECT_NE(GetCapturedStderr().find("zeta "), std::string::npos);
}

TEST(StateTracker, FinalizeWithoutStatesWritesEmptySummaries) {
    support::TempDir tmp;
    ManualClock clock;
    CaptureStderr();
    auto t = state_tracker::StateTracker::create(tmp.path(), clock.hook());
    t.end_state();
    EXPECT_EQ(GetCapturedStderr(), "");  // no current state: no output

    CaptureStderr();
    t.finalize();
    // The text is not needed, but the call has to be made to give standard error back.
    GetCapturedStderr();
    EXPECT_EQ(read_file(tmp.path() / "state_summary.json"), "{\n  \"total_duration\": 0.0,\n  \"states\": {}\n}");
    const auto lines = split_lines(read_file(tmp.path() / "state_summary.txt"));
    // Title, total, blank line, column heads and the rule of 60 dashes; no rows follow.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[4], std::string(60, '-'));
}

TEST(StateTracker, RepeatedStateNameKeepsTheLaterOneAndSanitisesTheFileName) {
    support::TempDir tmp;
    ManualClock clock;
    CaptureStderr();
    auto t = state_tracker::StateTracker::create(tmp.path(), clock.hook());
    // The blank and the slash both become underscores in the file name, while the header and the
    // JSON keep the name as given. Both runs of the state therefore write to the same file.
    t.start_state("file discovery/walk");
    t.start_file("/a");
    clock.advance(1);
    t.start_state("file discovery/walk");
    clock.advance(3);
    // Ends the second run, which is still open, at 4 s. It began at 1 s, so the recorded duration
    // is 3 s, and the file of the first run does not carry over.
    t.finalize();
    GetCapturedStderr();

    const auto lines = split_lines(read_file(tmp.path() / "state_file_discovery_walk_files.txt"));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "# State: file discovery/walk");
    EXPECT_EQ(lines[2], "# Files: 0");  // the later list overwrote the earlier one
    const auto json = support::Json::parse(read_file(tmp.path() / "state_summary.json"));
    ASSERT_EQ(json["states"].size(), 1u);
    EXPECT_EQ(json["states"]["file discovery/walk"]["duration"], 3.0);
    EXPECT_EQ(json["states"]["file discovery/walk"]["files_count"], 0);
}

// A file may be started before any state. end_state without a current state must leave it pending,
// so that the next state to end lists it. The empty path means nothing is written to disk, and the
// clock never moves, hence 0.000s.
TEST(StateTracker, FileOutsideAStateSurvivesEndState) {
    ManualClock clock;
    CaptureStderr();
    auto t = state_tracker::StateTracker::create("", clock.hook());
    t.start_file("/early");
    t.end_state();
    t.start_state("s");
    t.end_state();
    const std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("(duration: 0.000s, files: 1)"), std::string::npos) << err;
    EXPECT_EQ(t.states.at("s").files.at(0).path, "/early");
}

TEST(StateTracker, OutputDirectoryIsCheckedOrCreated) {
    support::TempDir tmp;
    const fs::path real = tmp.path() / "real";
    fs::create_directory(real);
    fs::create_directory_symlink(real, tmp.path() / "link");
    std::ofstream(tmp.path() / "plain") << "x";

    struct Case {
        std::string label;
        fs::path dir;
        std::string message;  // on standard error at creation
        bool usable;
    };
    // An empty path is refused without a message, unlike the symbolic link and the regular file.
    // The link points to a directory that would be accepted under its own name, so it is refused
    // for being a link.
    const std::vector<Case> cases = {
        {"symlink to a directory", tmp.path() / "link",
         "[STATE] refusing to use symlinked output path: " + (tmp.path() / "link").string() + "\n", false},
        {"regular file", tmp.path() / "plain",
         "[STATE] output path exists and is not a directory: " + (tmp.path() / "plain").string() + "\n", false},
        {"empty path", "", "", false},
        {"existing directory", real, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CaptureStderr();
        auto t = state_tracker::StateTracker::create(c.dir);
        EXPECT_EQ(GetCapturedStderr(), c.message);
        EXPECT_EQ(t.output_dir.has_value(), c.usable);
        CaptureStderr();
        t.start_state("s");
        t.finalize();
        const std::string err = GetCapturedStderr();
        // The closing note about nothing being written must appear exactly when the path was
        // refused; the timing table is printed in either case.
        EXPECT_EQ(err.ends_with("State trace not written to disk (output path rejected).\n"), !c.usable) << err;
        EXPECT_NE(err.find("=== MALVEX STATE TIMING SUMMARY ==="), std::string::npos);
    }
    EXPECT_TRUE(fs::exists(real / "state_summary.json"));
    // The accepted case filled this directory. It has to be emptied so that the final check can
    // show that a run through the link adds nothing.
    fs::remove(real / "state_summary.json");
    fs::remove(real / "state_summary.txt");
    fs::remove(real / "state_s_files.txt");
    CaptureStderr();
    state_tracker::StateTracker::create(tmp.path() / "link").finalize();
    GetCapturedStderr();
    EXPECT_TRUE(fs::is_empty(real));  // nothing written through the link
}

TEST(StateTracker, MissingDirectoriesAreCreatedWithMode0755WhateverTheUmask) {
    // A directory requested with mode 0777 would end up as 0700, 0777 and 0755 under these masks,
    // so 0755 in all three rounds shows that the mode does not depend on the mask.
    for (const mode_t mask : {mode_t{077}, mode_t{0}, mode_t{022}}) {
        SCOPED_TRACE(mask);
        support::TempDir tmp;
        ::chmod(tmp.path().c_str(), 0700);
        const fs::path out = tmp.path() / "a" / "b" / "trace";
        // The mask applies to the whole process, so it is changed just for the tracker calls and
        // put back before the assertion that can leave the test early.
        const mode_t old = ::umask(mask);
        CaptureStderr();
        auto t = state_tracker::StateTracker::create(out);
        t.start_state("s");
        t.end_state();
        GetCapturedStderr();
        ::umask(old);
        ASSERT_TRUE(t.output_dir.has_value());
        EXPECT_EQ(mode_of(tmp.path() / "a"), 0755u);
        EXPECT_EQ(mode_of(tmp.path() / "a" / "b"), 0755u);
        EXPECT_EQ(mode_of(out), 0755u);
        EXPECT_EQ(mode_of(tmp.path()), 0700u);  // existing parents keep their mode
        // The file list is on disk although finalize was not called; end_state writes it.
        EXPECT_TRUE(fs::exists(out / "state_s_files.txt"));
    }
}

// Two of the three output names are already links to an existing file. Its content must survive,
// and the refused files must not keep the JSON summary from being written.
TEST(StateTracker, SymlinkInPlaceOfAnOutputFileIsNotFollowed) {
    support::TempDir tmp;
    const fs::path victim = tmp.path() / "victim";
    std::ofstream(victim) << "keep";
    const fs::path out = tmp.path() / "out";
    fs::create_directory(out);
    fs::create_symlink(victim, out / "state_s_files.txt");
    fs::create_symlink(victim, out / "state_summary.txt");
    CaptureStderr();
    auto t = state_tracker::StateTracker::create(out);
    t.start_state("s");
    t.finalize();
    GetCapturedStderr();
    EXPECT_EQ(read_file(victim), "keep");
    EXPECT_TRUE(fs::exists(out / "state_summary.json"));
}

// The process-wide tracker exists once per process, so all of its checks live here.
// Its settings come from the environment as Settings::from_env reads it.
TEST(StateTrackerGlobal, TracesOnlyWhenTheSwitchIsExactlyOne) {
    support::TempDir tmp;
    const fs::path out = tmp.path() / "global";
    // The output path is set before the first from_env call and stays the same, so only the switch
    // varies between the rounds.
    const support::EnvVar output("MALVEX_STATE_OUTPUT", out.string());
    support::EnvVar trace("MALVEX_STATE_TRACE", std::nullopt);
    const support::StateTrace settings(state_tracker::Settings::from_env());
    // Goes through the process-wide functions in a normal order. While tracing is off, each of
    // them must be silent and do nothing.
    const auto run_all = [] {
        state_tracker::start_state("gated state");
        state_tracker::start_file("/f");
        state_tracker::record_substate("step", 0.5);
        state_tracker::end_file();
        state_tracker::end_state();
        state_tracker::finalize();
    };
    // These are near misses: "01" would pass a numeric comparison and "1 " a trimmed one, so only
    // an exact text match rejects them all.
    for (const std::optional<std::string>& value :
         {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"true"},
          std::optional<std::string>{"01"}, std::optional<std::string>{"1 "}}) {
        SCOPED_TRACE(value.value_or("(unset)"));
        trace.set(value);
        // Changing the variable is not enough here; the settings must be read again and installed
        // before the next run.
        settings.set(state_tracker::Settings::from_env());
        CaptureStderr();
        run_all();
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_FALSE(fs::exists(out));  // no tracker was created
    }

    // The enabled run has to come last, because it creates the output directory whose absence the
    // rounds above check.
    trace.set("1");
    settings.set(state_tracker::Settings::from_env());
    CaptureStderr();
    run_all();
    const std::string err = GetCapturedStderr();
    // This tracker uses the real clock, so the match begins after the digits of the time.
    EXPECT_NE(err.find("s: Starting 'gated state'\n"), std::string::npos) << err;
    EXPECT_NE(err.find("s: Ended 'gated state' (duration: "), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("State trace written to: " + out.string() + "\n")) << err;
    const auto lines = split_lines(read_file(out / "state_gated_state_files.txt"));
    // Four header lines plus one row for "/f". Its duration is unpredictable, so only the end of
    // the row is compared.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(lines[4].ends_with("\t/f\t{\"step\":0.5}")) << lines[4];
    EXPECT_TRUE(fs::exists(out / "state_summary.json"));
}

}  // namespace
