#include "base/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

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
        ASSERT_TRUE(logging::is_valid_filter(c.filter));
        logging::set_filter(c.filter);
        for (const Check& k : c.checks) {
            SCOPED_TRACE(k.target + " at level " + std::to_string(static_cast<int>(k.level)));
            EXPECT_EQ(logging::enabled(k.level, k.target), k.enabled);
        }
    }
}

TEST_F(LoggingTest, InvalidFiltersAreRejectedWhole) {
    for (const std::string bad :
         {"", "   ", ",", "verbose", "scanner", "=info", "a=", "a=loud", "a=b=c", "a:b=info",
          "a::=info", "::a=info", "[span]=info", "info,a=nope", "warn;info"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(logging::is_valid_filter(bad));
    }
    // A rejected filter leaves the current one in force.
    logging::set_filter("error");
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
    logging::set_filter("info,noisy=error");
    logging::info("signatures::loader", "Loaded {} signatures", 3);
    logging::debug("signatures::loader", "hidden");
    logging::warn("noisy", "hidden too");
    logging::error("noisy::child", "[CIS] failed: {}", "timeout");
    logging::warn("a", "w");
    EXPECT_EQ(captured_,
              "INFO signatures::loader: Loaded 3 signatures\n"
              "ERROR noisy::child: [CIS] failed: timeout\n"
              "WARN a: w\n");
}

struct Counted {
    static inline std::atomic<int> formats{0};
};

}  // namespace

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
    Counted::formats = 0;
    logging::info("t", "{}", Counted{});
    logging::trace("t", "{} {}", Counted{}, Counted{});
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
                logging::set_filter(i % 2 ? "info" : "info,other=off");
            }
        });
    }
    for (auto& th : threads) th.join();
    logging::capture_for_tests(nullptr);
    std::istringstream lines(captured_);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        ASSERT_TRUE(line.starts_with("INFO worker: thread ")) << line;
    }
    EXPECT_EQ(count, THREADS * EVENTS);
}

TEST_F(LoggingTest, DeferredEventsAreWrittenLaterInTheirOrder) {
    logging::set_filter("info,quiet=warn");
    logging::DeferredEvents events;
    std::thread helper([&] {
        logging::DeferOnThisThread defer(events);
        logging::info("a", "first {}", 1);
        logging::info("quiet", "filtered out where it happened");
        logging::warn("quiet", "second");
        {
            logging::DeferredEvents inner;
            logging::DeferOnThisThread nested(inner);
            logging::info("a", "kept apart");
        }
        logging::error("b::c", "third");
    });
    helper.join();
    logging::info("main", "meanwhile");
    EXPECT_EQ(captured_, "INFO main: meanwhile\n");

    logging::set_filter("off");  // the filter was applied when the events happened
    events.emit_all();
    EXPECT_EQ(captured_,
              "INFO main: meanwhile\n"
              "INFO a: first 1\n"
              "WARN quiet: second\n"
              "ERROR b::c: third\n");
}

// "2026-12-15T05:31:50.123456Z": UTC, microseconds.
bool is_timestamp(std::string_view s) {
    constexpr std::string_view SHAPE = "dddd-dd-ddTdd:dd:dd.ddddddZ";
    if (s.size() != SHAPE.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (SHAPE[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != SHAPE[i]) return false;
    }
    return true;
}

TEST(SupportLogCapture, FiltersCountsAndFindsWholeMessages) {
    {
        const support::LogCapture log("capture_test=debug");
        logging::debug("capture_test", "aaa");
        logging::trace("capture_test", "hidden");
        logging::info("other", "hidden too");
        logging::info("capture_test", "aaa b");
        EXPECT_EQ(log.lines(), "DEBUG capture_test: aaa\nINFO capture_test: aaa b\n");
        EXPECT_TRUE(log.contains("aaa b"));
        EXPECT_FALSE(log.contains("hidden"));
        EXPECT_EQ(log.count("aa"), 4u) << "overlapping occurrences count";
        EXPECT_TRUE(log.has_message("aaa b"));
        EXPECT_TRUE(log.has_message("aaa")) << "the first line ends right after it";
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
    EXPECT_EQ(*refused, "Failed to open log file \"" + planted.string() + "\": Too many levels of symbolic links");
    EXPECT_EQ(read_file(victim), "keep\n");

    // Nor may the open wait for a reader of a FIFO planted there, or write into a
    // directory or device.
    const fs::path fifo = dir / "fifo.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const fs::path reader_fifo = dir / "read-fifo.log";
    ASSERT_EQ(::mkfifo(reader_fifo.c_str(), 0644), 0);
    const int reader = ::open(reader_fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    for (const fs::path& odd : {fifo, reader_fifo, fs::path("/dev/null")}) {
        const auto not_regular = logging::init({.default_filter = "info", .log_file = odd.string()});
        ASSERT_TRUE(not_regular.has_value()) << odd;
        EXPECT_EQ(*not_regular, "Failed to open log file \"" + odd.string() + "\": not a regular file");
    }
    ::close(reader);

    const fs::path log_path = dir / "purivox.log";
    std::ofstream(log_path) << "earlier run\n";
    ::setenv("MALVEX_LOG", "warn,logging_test=debug", 1);
    ::unsetenv("NO_COLOR");
    // Installed while standard error is a terminal, the logger colours its lines there.
    std::optional<std::string> ok;
    {
        const support::StderrOnTerminal terminal;
        ASSERT_TRUE(terminal.ok());
        ok = logging::init({.default_filter = "info", .log_file = log_path.string()});
    }
    ::unsetenv("MALVEX_LOG");
    ASSERT_FALSE(ok.has_value()) << *ok;
    EXPECT_TRUE(logging::enabled(Level::Debug, "logging_test::x"));
    EXPECT_FALSE(logging::enabled(Level::Info, "other"));

    testing::internal::CaptureStderr();
    logging::debug("logging_test", "to {} outputs", 2);
    logging::info("other", "filtered out");
    const std::string err = testing::internal::GetCapturedStderr();

    const std::string file = read_file(log_path);
    ASSERT_TRUE(file.starts_with("earlier run\n")) << file;
    const std::string line = file.substr(12);
    ASSERT_GT(line.size(), 28u);
    EXPECT_TRUE(is_timestamp(line.substr(0, 27))) << line;
    EXPECT_EQ(line.substr(27), " DEBUG logging_test: to 2 outputs\n");
    std::tm tm{};
    ASSERT_NE(::strptime(line.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr);
    EXPECT_LT(std::abs(std::difftime(::timegm(&tm), std::time(nullptr))), 300.0)
        << "timestamp is not UTC";

    EXPECT_EQ(err, line.substr(0, 28) + "\033[34mDEBUG\033[m logging_test: to 2 outputs\n");

    const fs::path created = dir / "new.log";
    EXPECT_EQ(logging::init({.default_filter = "info", .log_file = created.string()}),
              std::string(logging::ALREADY_INSTALLED));
    EXPECT_FALSE(fs::exists(created));
}

}  // namespace
