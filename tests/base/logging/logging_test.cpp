/*
 * Checks the logger from its filter rules to the bytes it writes. Most tests replace the outputs
 * with a string through capture_for_tests() and compare whole lines, while the init test installs
 * the real logger and reads back both the log file and standard error. Filter, capture target and
 * installed logger are process-wide, so tests put the first two back, and everything that needs
 * the third lives in one test. The open_log_file() tests plant links, FIFOs and files of other
 * users under the log's name and then check where the written bytes ended up.
 */
#include "base/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal.hpp"

namespace {

using logging::Level;

// Restores the default filter and stops capturing when a test ends.
class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override { logging::capture_for_tests(&captured_); }
    void TearDown() override {
        // The logger holds a pointer to captured_, so it has to let go here, before the fixture
        // and its string are destroyed.
        logging::capture_for_tests(nullptr);
        logging::set_filter("info");
    }
    std::string captured_;
};

struct Check {
    Level level;
    std::string target;
    bool enabled;
};

TEST_F(LoggingTest, FilterMatchesPathsAtModuleBoundariesLongestFirst) {
    struct Case {
        std::string filter;
        std::vector<Check> checks;
    };
    // With "warn,scanner=debug", "scanner::config" matches because "::" follows the prefix, while
    // "scannerx" falls to the bare warn. The longest match wins whatever the order, so under
    // "a::b=trace,a=error" the target "a::bc" gets error. Without a bare level, unmatched targets
    // are off even for errors. For a repeated target or bare level the last one counts. Case,
    // spaces around the parts and a trailing comma do not matter.
    const std::vector<Case> cases = {
        {"info",
         {{Level::Error, "any", true}, {Level::Info, "a::b", true}, {Level::Debug, "any", false}}},
        {"warn,scanner=debug",
         {{Level::Debug, "scanner", true},
          {Level::Debug, "scanner::config", true},
          {Level::Debug, "scannerx", false},
          {Level::Debug, "scan", false},
          {Level::Trace, "scanner", false},
          {Level::Warn, "other", true},
          {Level::Info, "other", false}}},
        {"scan=trace",
         {{Level::Trace, "scan", true},
          {Level::Trace, "scan::a", true},
          {Level::Error, "scanner::x", false},
          {Level::Error, "other", false}}},
        {"a::b=trace,a=error",
         {{Level::Trace, "a::b", true},
          {Level::Trace, "a::b::c", true},
          {Level::Warn, "a::bc", false},
          {Level::Error, "a::c", true}}},
        {"info,a=off,a::b=trace",
         {{Level::Error, "a", false},
          {Level::Error, "a::c", false},
          {Level::Trace, "a::b::c", true},
          {Level::Info, "b", true}}},
        {"a=debug,a=error", {{Level::Debug, "a", false}, {Level::Error, "a", true}}},
        {"debug,warn", {{Level::Info, "x", false}, {Level::Warn, "x", true}}},
        {"OFF", {{Level::Error, "x", false}}},
        {" Info , php_vm::parser = TRACE ,",
         {{Level::Trace, "php_vm::parser", true}, {Level::Debug, "php_vm", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        // set_filter() keeps the old filter when given an invalid one, so without this stop the
        // checks would run against the filter of the row before.
        ASSERT_TRUE(logging::is_valid_filter(c.filter));
        logging::set_filter(c.filter);
        for (const Check& k : c.checks) {
            SCOPED_TRACE(k.target + " at level " + std::to_string(static_cast<int>(k.level)));
            EXPECT_EQ(logging::enabled(k.level, k.target), k.enabled);
        }
    }
}

// One bad part spoils the whole text. The list covers blank input, a word that is neither a level
// nor a pair, a missing side of "=", a second "=", a path with a single or dangling colon,
// brackets and a wrong separator.
TEST_F(LoggingTest, InvalidFiltersAreRejectedWhole) {
    for (const std::string bad :
         {"", "   ", ",", "verbose", "scanner", "=info", "a=", "a=loud", "a=b=c", "a:b=info",
          "a::=info", "::a=info", "[span]=info", "info,a=nope", "warn;info"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(logging::is_valid_filter(bad));
    }
    // A rejected filter leaves the current one in force.
    logging::set_filter("error");
    // The "debug" part is valid by itself. If it were applied alone, warnings would pass below,
    // but "error" has to stay in force.
    logging::set_filter("debug,a=loud");
    EXPECT_FALSE(logging::enabled(Level::Warn, "x"));
    EXPECT_TRUE(logging::enabled(Level::Error, "x"));
}

TEST(LoggingSettings, EnvironmentFilterOrProgramDefault) {
    struct Case {
        const char* env;
        std::string fallback;
        std::string want;
    };
    // A null environment value means the variable is unset. An empty or invalid value is handled
    // the same way, so the program's own default replaces it as a whole.
    const std::vector<Case> cases = {
        {nullptr, "info", "info"},
        {nullptr, "warn", "warn"},
        {"debug", "warn", "debug"},
        {"scanner=trace", "info", "scanner=trace"},
        {"", "info", "info"},
        {"loud", "warn", "warn"},
        {"info,=debug", "info", "info"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        EXPECT_EQ(logging::select_filter(c.env, c.fallback), c.want);
    }
}

TEST(LoggingSettings, ColourOnlyOnATerminalAndNoColorTurnsItOffWhenNonEmpty) {
    struct Case {
        const char* no_color;
        bool on_terminal;
        bool coloured;
    };
    // Any non-empty text turns colour off, even "0". The exception is a value that is not valid
    // UTF-8, which counts as unset. Without a terminal there is no colour in any row.
    const Case cases[] = {
        {nullptr, true, true}, {"", true, true},    {"\xff", true, true}, {"1", true, false},
        {"0", true, false},    {nullptr, false, false}, {"", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.no_color ? c.no_color : "(unset)") << " terminal=" << c.on_terminal);
        EXPECT_EQ(logging::colour_enabled(c.no_color, c.on_terminal), c.coloured);
    }
}

TEST_F(LoggingTest, CaptureLinesCarryLevelTargetAndMessage) {
    // The target "noisy::child" falls under noisy=error, so its error passes while the warning
    // from "noisy" is dropped.
    logging::set_filter("info,noisy=error");
    logging::info("signatures::loader", "Loaded {} signatures", 3);
    logging::debug("signatures::loader", "hidden");
    logging::warn("noisy", "hidden too");
    logging::error("noisy::child", "[CIS] failed: {}", "timeout");
    logging::warn("a", "w");
    // Captured lines carry no timestamp, padding or colour, so they can be compared as exact text.
    EXPECT_EQ(captured_,
              "INFO signatures::loader: Loaded 3 signatures\n"
              "ERROR noisy::child: [CIS] failed: timeout\n"
              "WARN a: w\n");
}

// An argument that counts how often it is formatted. The counter is static because the logging
// calls receive temporaries, and atomic so that formatting on several threads would still count
// correctly.
struct Counted {
    static inline std::atomic<int> formats{0};
};

}  // namespace

// A specialization must be declared in a namespace that encloses the template. The unnamed
// namespace does not enclose fmt, so it is closed above and opened again below.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
    auto format(const Counted&, format_context& ctx) const {
        ++Counted::formats;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

namespace {

TEST_F(LoggingTest, DisabledEventsAreNotFormatted) {
    logging::set_filter("warn");
    // The counter is static and would keep its value if the test were run again in the same
    // process.
    Counted::formats = 0;
    logging::info("t", "{}", Counted{});
    logging::trace("t", "{} {}", Counted{}, Counted{});
    // The trace call alone has two arguments, so a logger that formatted first and filtered later
    // would have counted three by now.
    EXPECT_EQ(Counted::formats, 0);
    logging::warn("t", "{}", Counted{});
    EXPECT_EQ(Counted::formats, 1);
    EXPECT_EQ(captured_, "WARN t: counted\n");
}

TEST_F(LoggingTest, ConcurrentEventsAreCapturedWhole) {
    constexpr int THREADS = 4;
    constexpr int EVENTS = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < EVENTS; ++i) {
                logging::info("worker", "thread {} event {}", t, i);
                // The filter is swapped while other threads are logging. Both texts let "worker"
                // pass at info, so no event may be lost to the change.
                logging::set_filter(i % 2 ? "info" : "info,other=off");
            }
        });
    }
    for (auto& th : threads) th.join();
    // The threads are joined and the capture is ended before the string is read, so nothing can
    // still be appending to it.
    logging::capture_for_tests(nullptr);
    std::istringstream lines(captured_);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        ASSERT_TRUE(line.starts_with("INFO worker: thread ")) << line;
    }
    // Four threads with 200 events each must give 800 lines. Merged lines would lower the count
    // and torn ones would break the prefix check.
    EXPECT_EQ(count, THREADS * EVENTS);
}

TEST_F(LoggingTest, DeferredEventsAreWrittenLaterInTheirOrder) {
    logging::set_filter("info,quiet=warn");
    logging::DeferredEvents events;
    std::thread helper([&] {
        // From here on this thread's events go into the queue instead of the output. The main
        // thread is not affected, which is why "meanwhile" is written first below.
        logging::DeferOnThisThread defer(events);
        logging::info("a", "first {}", 1);
        logging::info("quiet", "filtered out where it happened");
        logging::warn("quiet", "second");
        {
            logging::DeferredEvents inner;
            // The nested guard takes over for its scope and then gives way to the outer one, so
            // "third" lands in the outer queue again. It is declared after its queue and so is
            // destroyed before it. The inner queue is never emitted, hence "kept apart" appears
            // nowhere.
            logging::DeferOnThisThread nested(inner);
            logging::info("a", "kept apart");
        }
        logging::error("b::c", "third");
    });
    helper.join();
    logging::info("main", "meanwhile");
    EXPECT_EQ(captured_, "INFO main: meanwhile\n");

    logging::set_filter("off");  // the filter was applied when the events happened
    // Queued events are written without being filtered again: all three come out although the
    // filter is now off, and "quiet" lost its info event when it happened.
    events.emit_all();
    EXPECT_EQ(captured_,
              "INFO main: meanwhile\n"
              "INFO a: first 1\n"
              "WARN quiet: second\n"
              "ERROR b::c: third\n");
}

// "2026-12-15T05:31:50.123456Z": UTC, microseconds.
bool is_timestamp(std::string_view s) {
    // A 'd' stands for any digit and other characters stand for themselves, 27 in all. Only the
    // shape is checked, so a month of 99 would pass.
    constexpr std::string_view SHAPE = "dddd-dd-ddTdd:dd:dd.ddddddZ";
    if (s.size() != SHAPE.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (SHAPE[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != SHAPE[i]) return false;
    }
    return true;
}

TEST(SupportLogCapture, FiltersCountsAndFindsWholeMessages) {
    {
        // The capture installs its own filter and puts back info when the scope ends, which the
        // two checks after the block rely on.
        const support::LogCapture log("capture_test=debug");
        logging::debug("capture_test", "aaa");
        logging::trace("capture_test", "hidden");
        logging::info("other", "hidden too");
        logging::info("capture_test", "aaa b");
        EXPECT_EQ(log.lines(), "DEBUG capture_test: aaa\nINFO capture_test: aaa b\n");
        EXPECT_TRUE(log.contains("aaa b"));
        EXPECT_FALSE(log.contains("hidden"));
        // Each of the two lines holds "aaa", where "aa" starts at the first and at the second
        // letter: two lines times two gives four.
        EXPECT_EQ(log.count("aa"), 4u) << "overlapping occurrences count";
        EXPECT_TRUE(log.has_message("aaa b"));
        EXPECT_TRUE(log.has_message("aaa")) << "the first line ends right after it";
        // has_message() wants the text to run up to the end of a line. "aaa " is followed by "b"
        // in the second line, so it is only part of a message.
        EXPECT_FALSE(log.has_message("aaa "));
    }
    EXPECT_TRUE(logging::enabled(Level::Info, "capture_test"));
    EXPECT_FALSE(logging::enabled(Level::Debug, "capture_test")) << "the filter is back to info";
}

using support::read_file;

// init() installs once per process, so the whole life of the installed logger is one
// test: a failed open installs nothing, a good one writes both outputs, a second
// install is refused.
TEST(LoggingInit, LogFileAndStandardErrorThenNoSecondInstall) {
    namespace fs = std::filesystem;
    const support::TempDir tmp;
    const fs::path& dir = tmp.path();

    const std::string missing = (dir / "no" / "such.log").string();
    // init() returns the error text on failure and an empty optional on success. Failed calls must
    // leave nothing installed, or the good call further down would be refused.
    const auto failed = logging::init({.default_filter = "info", .log_file = missing});
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(*failed, "Failed to open log file \"" + missing + "\": No such file or directory");

    // A link planted where the log goes would make us append to whatever it names.
    const fs::path victim = dir / "victim";
    std::ofstream(victim) << "keep\n";
    const fs::path planted = dir / "planted.log";
    fs::create_symlink(victim, planted);
    const auto refused = logging::init({.default_filter = "info", .log_file = planted.string()});
    ASSERT_TRUE(refused.has_value());
    // This is the system's text for ELOOP: the link itself is refused, not followed, and the file
    // behind it keeps its content.
    EXPECT_EQ(*refused, "Failed to open log file \"" + planted.string() + "\": Too many levels of symbolic links");
    EXPECT_EQ(read_file(victim), "keep\n");

    // Nor may the open wait for a reader of a FIFO planted there, or write into a
    // directory or device.
    const fs::path fifo = dir / "fifo.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const fs::path reader_fifo = dir / "read-fifo.log";
    ASSERT_EQ(::mkfifo(reader_fifo.c_str(), 0644), 0);
    // Opening the read end with O_NONBLOCK returns at once although nobody is writing. With a
    // reader present an open for writing would succeed, so this FIFO can only be turned away by
    // its file type.
    const int reader = ::open(reader_fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    for (const fs::path& odd : {fifo, reader_fifo, fs::path("/dev/null")}) {
        const auto not_regular = logging::init({.default_filter = "info", .log_file = odd.string()});
        ASSERT_TRUE(not_regular.has_value()) << odd;
        EXPECT_EQ(*not_regular, "Failed to open log file \"" + odd.string() + "\": not a regular file");
    }
    ::close(reader);

    const fs::path log_path = dir / "purivox.log";
    // The old line must still be there afterwards, which shows that an existing log is appended to
    // and not truncated.
    std::ofstream(log_path) << "earlier run\n";
    // Installed while standard error is a terminal, the logger colours its lines there.
    std::optional<std::string> ok;
    {
        // The terminal lasts only for the init() call. The coloured line checked below is written
        // after it is gone, so the choice about colour is made once, at installation.
        const support::StderrOnTerminal terminal;
        ASSERT_TRUE(terminal.ok());
        ok = logging::init({.default_filter = "info",
                            .log_file = log_path.string(),
                            .env_filter = "warn,logging_test=debug",
                            .no_color = std::nullopt});
    }
    ASSERT_FALSE(ok.has_value()) << *ok;
    EXPECT_TRUE(logging::enabled(Level::Debug, "logging_test::x"));
    EXPECT_FALSE(logging::enabled(Level::Info, "other"));

    // Standard error is redirected after installation, so the text arrives here only if the logger
    // writes to whatever the stream's descriptor points to at that moment.
    testing::internal::CaptureStderr();
    logging::debug("logging_test", "to {} outputs", 2);
    logging::info("other", "filtered out");
    // A line feed and an escape sequence in a message stay inside its one line.
    logging::warn("logging_test", "path {}: done", "/var/www/x.php\n2026-01-01T00:00:00.000000Z  INFO forged\x1b[2J");
    const std::string err_both = testing::internal::GetCapturedStderr();

    const std::string file_both = read_file(log_path);
    ASSERT_TRUE(file_both.starts_with("earlier run\n")) << file_both;
    // "earlier run\n" is 12 bytes, so the new line starts at offset 12. With its line feed at
    // offset p, the length p - 11 takes in that line feed too.
    const std::string line = file_both.substr(12, file_both.find('\n', 12) - 11);
    const std::string forged_line = file_both.substr(12 + line.size());
    // Skips the 27 characters of the timestamp. The level is padded to five characters after one
    // space, so WARN has two spaces before it and DEBUG has one.
    EXPECT_EQ(forged_line.substr(27),
              "  WARN logging_test: path /var/www/x.php\\n2026-01-01T00:00:00.000000Z  INFO forged\\u{1b}[2J: done\n")
        << file_both;
    // The search starts at the target because colour codes surround the level on this output.
    EXPECT_NE(err_both.find("logging_test: path /var/www/x.php\\n2026-01-01T00:00:00.000000Z  INFO forged\\u{1b}[2J: "
                            "done\n"),
              std::string::npos)
        << err_both;
    const std::string err = err_both.substr(0, err_both.find('\n') + 1);
    // Guards the substr() calls below, which throw when the start lies past the end of the string.
    ASSERT_GT(line.size(), 28u);
    EXPECT_TRUE(is_timestamp(line.substr(0, 27))) << line;
    EXPECT_EQ(line.substr(27), " DEBUG logging_test: to 2 outputs\n");
    std::tm tm{};
    ASSERT_NE(::strptime(line.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr);
    // timegm() reads the fields as UTC. The 300 seconds allow for a slow run but are far less than
    // a time zone offset, so a local time away from UTC would fail.
    EXPECT_LT(std::abs(std::difftime(::timegm(&tm), std::time(nullptr))), 300.0)
        << "timestamp is not UTC";

    // The first 28 characters, timestamp and space, must equal those in the file, so one event
    // carries one time to both outputs. Only the level is wrapped in colour codes.
    EXPECT_EQ(err, line.substr(0, 28) + "\033[34mDEBUG\033[m logging_test: to 2 outputs\n");

    const fs::path created = dir / "new.log";
    // A second install has to be refused before its log file is opened; otherwise an empty new.log
    // would be left behind.
    EXPECT_EQ(logging::init({.default_filter = "info", .log_file = created.string()}),
              std::string(logging::ALREADY_INSTALLED));
    EXPECT_FALSE(fs::exists(created));
}

// What open_log_file() finds under the name it is given.
enum class Planted {
    Nothing,
    OwnFile,          // a regular file of the running user with one link
    OtherUsersFile,   // a regular file of uid 65534 (root only)
    Symlink,          // to a victim file
    DanglingSymlink,  // to a name that does not exist yet
    HardLink,         // a second name of a root-only 0600 file
    Fifo,             // nobody reads it
    FifoWithReader,
};

struct PlantedCase {
    Planted planted;
    const char* name;
    // With the operator's own name: the end of the refusal, empty when accepted.
    std::string refusal;
};

// The uid in the third refusal is 0 because the tests using this table skip unless they run as
// root. The hard link count is two: the victim's own name and the planted one. A dangling link is
// refused like any other, so its target does not come into being.
const PlantedCase PLANTED_CASES[] = {
    {Planted::Nothing, "nothing", ""},
    {Planted::OwnFile, "own file", ""},
    {Planted::OtherUsersFile, "another user's file",
     ": it belongs to uid 65534, not to the user running this program (uid 0)"},
    {Planted::Symlink, "symlink", ": Too many levels of symbolic links"},
    {Planted::DanglingSymlink, "dangling symlink", ": Too many levels of symbolic links"},
    {Planted::HardLink, "hard link", ": it has 2 hard links"},
    {Planted::Fifo, "FIFO", ": not a regular file"},
    {Planted::FifoWithReader, "FIFO with a reader", ": not a regular file"},
};

// Plants `what` at dir/name; the victim and the hard link's target are "victim".
void plant(const std::filesystem::path& dir, const std::string& name, Planted what) {
    namespace fs = std::filesystem;
    const fs::path at = dir / name;
    const fs::path victim = dir / "victim";
    support::write_file(victim, "victim\n");
    // The mode is set explicitly so that the victim is private whatever the umask was when it was
    // written.
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    switch (what) {
        case Planted::Nothing: break;
        case Planted::OwnFile: support::write_file(at, "earlier\n"); break;
        case Planted::OtherUsersFile:
            support::write_file(at, "tenant\n");
            ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
            break;
        case Planted::Symlink: fs::create_symlink(victim, at); break;
        // The target is left missing on purpose: an open that followed the link would create it,
        // and after_writing() looks for that.
        case Planted::DanglingSymlink: fs::create_symlink(dir / "not-yet", at); break;
        case Planted::HardLink: fs::create_hard_link(victim, at); break;
        // Both FIFO cases plant the same thing. The reader is opened by the test itself, since its
        // descriptor has to stay open during the call under test.
        case Planted::Fifo:
        case Planted::FifoWithReader: ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); break;
    }
}

// Writes through what open_log_file() gave and returns what the planted things hold
// afterwards, so that a test sees where the bytes went.
std::string after_writing(const std::filesystem::path& dir, const std::string& name, logging::OpenedLogFile& opened) {
    EXPECT_EQ(::write(opened.fd.get(), "LOG\n", 4), 4);
    opened.fd.reset();
    std::string seen = "victim=" + read_file(dir / "victim");
    if (std::filesystem::exists(dir / "not-yet")) seen += " not-yet exists";
    struct stat st {};
    // lstat() looks at the name itself, so a link is not followed. Only a regular file is read
    // back, because reading a FIFO that has no writer would block.
    if (::lstat((dir / name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) seen += " name=" + read_file(dir / name);
    return seen;
}

// Gives the report after_writing() must return when nothing planted was touched. The hard link
// shows the victim's text under its own name too, while links, FIFOs and a free name add no name
// part.
std::string planted_content(Planted what) {
    switch (what) {
        case Planted::OwnFile: return "victim=victim\n name=earlier\n";
        case Planted::OtherUsersFile: return "victim=victim\n name=tenant\n";
        case Planted::HardLink: return "victim=victim\n name=victim\n";
        default: return "victim=victim\n";
    }
}

// The operator's own name: created private, appended to when it is their plain
// file, refused otherwise, and whatever was planted never receives a byte.
TEST(LogFileOpen, ANameTheOperatorChoseIsCreatedPrivateOrRefusedWhenPlanted) {
    if (::geteuid() != 0) GTEST_SKIP() << "planting another user's file needs root";
    for (const PlantedCase& c : PLANTED_CASES) {
        SCOPED_TRACE(c.name);
        const support::TempDir tmp;
        plant(tmp.path(), "run.log", c.planted);
        int reader = -1;
        if (c.planted == Planted::FifoWithReader) reader = ::open((tmp.path() / "run.log").c_str(), O_RDONLY | O_NONBLOCK);
        // With the umask at zero the file gets exactly the mode the open asked for, so the 0600
        // check below cannot pass by the umask's help. The old mask is put back right after the
        // call.
        const mode_t old_mask = ::umask(0);
        auto opened = logging::open_log_file((tmp.path() / "run.log").string(), logging::LogFileName::Chosen);
        ::umask(old_mask);
        // The reader must stay open until open_log_file() has returned, or the case would turn
        // into the plain FIFO one.
        if (reader >= 0) ::close(reader);
        if (!c.refusal.empty()) {
            ASSERT_FALSE(opened.has_value());
            EXPECT_EQ(opened.error(), "Failed to open log file \"" + (tmp.path() / "run.log").string() + "\"" + c.refusal);
            EXPECT_EQ(read_file(tmp.path() / "victim"), "victim\n");
            continue;
        }
        ASSERT_TRUE(opened.has_value()) << opened.error();
        // A name the operator chose is either used or refused; it is not swapped for another.
        EXPECT_FALSE(opened->fresh_name);
        EXPECT_EQ(opened->path, (tmp.path() / "run.log").string());
        struct stat st {};
        ASSERT_EQ(::fstat(opened->fd.get(), &st), 0);
        if (c.planted == Planted::Nothing) {
            EXPECT_EQ(st.st_mode & 07777, 0600u) << "a fresh log is private whatever the umask";
        }
        // The log must not leak into programs started later, so the descriptor closes on exec. It
        // must also be in blocking mode, whatever flags were used while opening.
        EXPECT_EQ(::fcntl(opened->fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        EXPECT_EQ(::fcntl(opened->fd.get(), F_GETFL) & O_NONBLOCK, 0);
        // The operator's own file keeps "earlier" and gets LOG after it, while a newly created
        // file holds LOG alone.
        const std::string expected = c.planted == Planted::OwnFile ? "victim=victim\n name=earlier\nLOG\n"
                                                                    : "victim=victim\n name=LOG\n";
        EXPECT_EQ(after_writing(tmp.path(), "run.log", *opened), expected);
    }
}

// The default name anyone can predict: nothing there is ever written to, whatever it
// is, and the log goes to a fresh private name beside it.
TEST(LogFileOpen, APredictableNameThatIsTakenGetsAFreshPrivateName) {
    if (::geteuid() != 0) GTEST_SKIP() << "planting another user's file needs root";
    const std::string name = "SKANVOR-MENDRA_05-03-2026_07_08_09.log";
    for (const PlantedCase& c : PLANTED_CASES) {
        SCOPED_TRACE(c.name);
        const support::TempDir tmp;
        plant(tmp.path(), name, c.planted);
        int reader = -1;
        if (c.planted == Planted::FifoWithReader) reader = ::open((tmp.path() / name).c_str(), O_RDONLY | O_NONBLOCK);
        const mode_t old_mask = ::umask(0);
        // Unlike a chosen name, a predictable one is not appended to even when the running user's
        // own plain file is there, so the seven planted cases all end with a fresh name.
        auto opened = logging::open_log_file((tmp.path() / name).string(), logging::LogFileName::Predictable);
        ::umask(old_mask);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        if (reader >= 0) ::close(reader);
        struct stat st {};
        ASSERT_EQ(::fstat(opened->fd.get(), &st), 0);
        // These hold for the first name and for the substitute: private mode, a single link and
        // the running user as owner show that the file was newly made.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        const std::string log_path = opened->path;
        if (c.planted == Planted::Nothing) {
            EXPECT_FALSE(opened->fresh_name);
            EXPECT_EQ(log_path, (tmp.path() / name).string());
            EXPECT_EQ(after_writing(tmp.path(), name, *opened), "victim=victim\n name=LOG\n");
            continue;
        }
        EXPECT_TRUE(opened->fresh_name);
        const std::string fresh = std::filesystem::path(log_path).filename().string();
        EXPECT_EQ(std::filesystem::path(log_path).parent_path(), tmp.path());
        EXPECT_TRUE(fresh.starts_with("SKANVOR-MENDRA_05-03-2026_07_08_09.")) << fresh;
        EXPECT_TRUE(fresh.ends_with(".log")) << fresh;
        // The substitute puts a dot and twelve more characters between the stem and ".log", which
        // makes it 13 characters longer than the original name.
        EXPECT_EQ(fresh.size(), name.size() + 13) << fresh;
        // The bytes went through the opened descriptor, yet the planted things must read as
        // before. The next check finds them under the fresh name.
        EXPECT_EQ(after_writing(tmp.path(), name, *opened), planted_content(c.planted));
        EXPECT_EQ(read_file(log_path), "LOG\n");
    }
}

TEST(LogFileOpen, NamesWithoutAFileOrADirectory) {
    const support::TempDir tmp;
    const std::string dir = tmp.path().string();
    // A trailing slash, "." and ".." name a directory and not a file in it, and the empty path is
    // reported in the same way. The error quotes the path exactly as given.
    for (const std::string& path : {dir + "/", dir + "/.", dir + "/..", std::string()}) {
        SCOPED_TRACE(path);
        const auto opened = logging::open_log_file(path, logging::LogFileName::Chosen);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), "Failed to open log file " + (path.empty() ? std::string("\"\"") : "\"" + path + "\"") +
                                      ": Is a directory");
    }
    support::write_file(tmp.path() / "file", "x");
    // A regular file stands where a directory is needed. A fresh name beside run.log would lie
    // under the same file, so the failure is reported even for a predictable name.
    const auto under_a_file = logging::open_log_file(dir + "/file/run.log", logging::LogFileName::Predictable);
    ASSERT_FALSE(under_a_file.has_value());
    EXPECT_EQ(under_a_file.error(), "Failed to open log file \"" + dir + "/file/run.log\": Not a directory");
}

TEST(LoggingOneLine, ControlCharactersAreEscapedAndOtherTextIsKept) {
    struct Case {
        std::string message;
        std::string written;
    };
    const Case cases[] = {
        {"plain \"quoted\" text\twith a tab, \xc3\xa9 and \xff", "plain \"quoted\" text\twith a tab, \xc3\xa9 and \xff"},
        {"a\n2026-01-01T00:00:00.000000Z ERROR purivo: forged", "a\\n2026-01-01T00:00:00.000000Z ERROR purivo: forged"},
        {"cr\rnul" + std::string(1, '\0') + "del\x7f", "cr\\rnul\\0del\\u{7f}"},
        {"\x1b]0;title\x07\x1b[2J", "\\u{1b}]0;title\\u{7}\\u{1b}[2J"},
        {"nel\xc2\x85" "csi\xc2\x9b ls\xe2\x80\xa8ps\xe2\x80\xa9 dash\xe2\x80\x94", "nel\\u{85}csi\\u{9b} ls\\u{2028}ps\\u{2029} dash\xe2\x80\x94"},
        {"cut \xc2", "cut \xc2"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(logging::one_line(c.message), c.written) << c.message;
}

}  // namespace
