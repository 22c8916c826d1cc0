/*
 * Exercises the life of a detached scan: `create` prepares a work directory with a pid file,
 * `complete` leaves a done marker and notifies a Unix socket, and crash handlers leave the same
 * marker when the process dies. The handlers and the recorded marker path belong to the whole
 * process, so tests that install them do so in a child process and judge it by its exit status,
 * its stderr and the files it leaves. Later tests cover the marker functions on their own and the
 * reading of resident memory from a status file.
 */
#include "scanner/detached.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace detached = scanner::detached;
namespace fs = std::filesystem;
using detached::DetachedMode;
using ::testing::ExitedWithCode;
using ::testing::KilledBySignal;

// Uses `lstat`, so a symlink reports its own mode and not that of its target. The mask drops the
// file type and keeps the permission, setuid, setgid and sticky bits. A failed lookup gives 0,
// which matches none of the expected modes.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Sets the umask for a scope, so file modes can be checked exactly.
class ScopedUmask {
public:
    // `umask` sets the new mask and returns the previous one in a single call. The mask is
    // process-wide, so it also affects other threads while this object lives.
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    // A copy would restore the old mask a second time, possibly after someone else had changed it.
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t old_;
};

// A bound, listening Unix stream socket; closing it leaves its file behind.
int listen_unix(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = path.string();
    if (p.size() >= sizeof addr.sun_path) return -1;
    // The address was zeroed and the path is shorter than the field, so the copied bytes are still
    // followed by a terminating NUL.
    std::memcpy(addr.sun_path, p.data(), p.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Gives each test its own temporary directory and a base path inside it. The base is not created
// here, so a test can tell whether `create` made it.
class DetachedModeTest : public ::testing::Test {
protected:
    DetachedMode make(std::string_view id, std::optional<std::string> socket = std::nullopt,
                      std::optional<std::string> json = std::nullopt, std::optional<std::string> csv = std::nullopt) {
        auto mode = DetachedMode::create(id, base_.string(), std::move(socket), std::move(json), std::move(csv));
        // A fatal assertion cannot be used in a function that returns a value, so a failure is
        // recorded and the test goes on with a default-constructed mode.
        if (!mode) ADD_FAILURE() << mode.error().to_string();
        return mode ? *std::move(mode) : DetachedMode{};
    }

    support::TempDir dir_;
    // Initialised from `dir_`, which must therefore stay declared before it.
    fs::path base_ = dir_.path() / "run";
};

TEST_F(DetachedModeTest, RefusesBadScanIdsAndCreatesNothing) {
    const std::string separators = "Invalid scan_id: must not contain path separators or traversal sequences";
    struct Case {
        std::string id;
        std::string error;
    };
    // ".." is refused anywhere in the id, not just as a whole component. The last id is built with
    // an explicit length because a plain literal would end at the NUL and become the valid id "a".
    const std::vector<Case> cases = {
        {"", "Invalid scan_id: must not be empty"},
        // The base directory itself, which is no scan's own.
        {".", separators},
        {"..", separators},
        {"scan..1", separators},
        {"a/b", separators},
        {"/abs", separators},
        {"a\\b", separators},
        {std::string("a\0b", 3), separators},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto mode = DetachedMode::create(c.id, base_.string());
        ASSERT_FALSE(mode.has_value());
        EXPECT_EQ(mode.error().to_string(), c.error);
    }
    // The id is checked before anything is created, so not even the base directory may appear.
    EXPECT_FALSE(fs::exists(base_));
}

TEST_F(DetachedModeTest, CreatesPrivateWorkDirWritesPidAndReusesTheDir) {
    // With a mask such as 077, directories wrongly created as 0777 would still show 0700. Clearing
    // the mask makes the modes below those that `create` asked for.
    const ScopedUmask no_mask(0);
    support::LogCapture log("scanner::detached=debug");
    // Two levels are missing here, so the mode check also covers the parents that `create` has to
    // make.
    const fs::path nested = base_ / "deeper";
    auto mode = DetachedMode::create("scan-1", nested.string());
    ASSERT_TRUE(mode.has_value()) << mode.error().to_string();

    const fs::path workdir = nested / "scan-1";
    EXPECT_EQ(mode->workdir, workdir.string());
    EXPECT_EQ(mode->scan_id, "scan-1");
    EXPECT_EQ(mode->pid_file, (workdir / "pid").string());
    EXPECT_EQ(mode->done_file, (workdir / "done").string());
    EXPECT_EQ(mode->sensor_socket, detached::DEFAULT_SENSOR_SOCKET);
    for (const auto& d : {base_, nested, workdir}) {
        SCOPED_TRACE(d.string());
        EXPECT_TRUE(fs::is_directory(d));
        EXPECT_EQ(mode_of(d), 0700u);
    }
    EXPECT_EQ(support::read_file(workdir / "pid"), std::to_string(::getpid()));
    EXPECT_EQ(mode_of(workdir / "pid"), 0644u);
    EXPECT_FALSE(fs::exists(workdir / "done"));
    EXPECT_TRUE(log.has_message("DEBUG scanner::detached: Saved PID " + std::to_string(::getpid()) + " to \"" +
                                (workdir / "pid").string() + "\""))
        << log.lines();
    EXPECT_TRUE(log.has_message("INFO scanner::detached: Detached mode initialized: scan_id=scan-1, workdir=\"" +
                                workdir.string() + "\""))
        << log.lines();

    // A second scan with the same id reuses the directory and rewrites the pid.
    support::write_file(workdir / "pid", "999999999999");
    support::write_file(workdir / "keep", "x");
    auto again = DetachedMode::create("scan-1", nested.string());
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    // The planted number has more digits than a real pid, so a rewrite without truncation would
    // leave some of them behind.
    EXPECT_EQ(support::read_file(workdir / "pid"), std::to_string(::getpid()));
    EXPECT_EQ(support::read_file(workdir / "keep"), "x");
}

TEST_F(DetachedModeTest, AReusedIdStartsWithoutTheEarlierScansMarkerAndReports) {
    const fs::path workdir = base_ / "scan-1";
    const fs::path given = dir_.path() / "given.json";
    // The second round passes a report path outside the work directory. The old report.json inside
    // it must go all the same, while the file that the caller named stays.
    for (const bool given_json : {false, true}) {
        SCOPED_TRACE(given_json);
        fs::create_directories(workdir);
        for (const char* name : {"done", "report.json", "report.csv", "keep"}) {
            support::write_file(workdir / name, "old");
        }
        support::write_file(given, "the caller's");
        const DetachedMode mode =
            make("scan-1", std::nullopt, given_json ? std::optional<std::string>(given.string()) : std::nullopt);
        EXPECT_FALSE(fs::exists(workdir / "done"));
        EXPECT_FALSE(fs::exists(workdir / "report.json"));
        EXPECT_FALSE(fs::exists(workdir / "report.csv"));
        EXPECT_EQ(support::read_file(workdir / "keep"), "old");
        // A report path of the command line is the caller's file.
        EXPECT_EQ(support::read_file(given), "the caller's");
    }

    // A marker that cannot be removed (a directory in its place) refuses the scan:
    // the agent would take the new scan for ended.
    fs::create_directories(workdir / "done");
    auto blocked = DetachedMode::create("scan-1", base_.string());
    ASSERT_FALSE(blocked.has_value());
    // The system's reason follows the last colon, so only the part before it is compared.
    EXPECT_TRUE(blocked.error().to_string().starts_with("Failed to remove a file of an earlier scan: \"" +
                                                        (workdir / "done").string() + "\": "))
        << blocked.error().to_string();
}

TEST_F(DetachedModeTest, ReportPathsDefaultToTheWorkDir) {
    struct Case {
        const char* name;
        std::optional<std::string> json;
        std::optional<std::string> csv;
    };
    // Each report path falls back on its own, so giving one does not change the other. A given
    // path is kept as written, and a relative one is not joined to the work directory.
    const std::vector<Case> cases = {
        {"defaults", std::nullopt, std::nullopt},
        {"given", "/srv/out/r.json", "relative/r.csv"},
        {"json only", "/srv/out/r.json", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DetachedMode mode = make("reports", "/run/agent.sock", c.json, c.csv);
        const fs::path workdir = base_ / "reports";
        EXPECT_EQ(mode.json_report, c.json.value_or((workdir / "report.json").string()));
        EXPECT_EQ(mode.csv_report, c.csv.value_or((workdir / "report.csv").string()));
        EXPECT_EQ(mode.sensor_socket, "/run/agent.sock");
    }
}

TEST_F(DetachedModeTest, CreationFailuresNameThePath) {
    // The base directory is a regular file.
    support::write_file(base_.string() + "-file", "");
    auto blocked = DetachedMode::create("s", base_.string() + "-file");
    ASSERT_FALSE(blocked.has_value());
    // The outermost message names the work directory that was wanted, although the obstacle is its
    // parent. The operating system's error, ENOTDIR, is kept as the cause.
    EXPECT_EQ(blocked.error().outermost(),
              "Failed to create work directory: \"" + base_.string() + "-file/s\"");
    EXPECT_EQ(blocked.error().cause(), "Not a directory (os error 20)");

    // A symlink planted as "pid" is refused, not followed.
    const fs::path workdir = base_ / "s";
    fs::create_directories(workdir);
    const fs::path target = dir_.path() / "elsewhere";
    support::write_file(target, "untouched");
    fs::create_symlink(target, workdir / "pid");
    auto refused = DetachedMode::create("s", base_.string());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().outermost(), "Failed to write PID file: \"" + (workdir / "pid").string() + "\"");
    // Following the link would have replaced this text with the pid.
    EXPECT_EQ(support::read_file(target), "untouched");
}

TEST_F(DetachedModeTest, CompleteWithoutSocketCreatesMarker) {
    const DetachedMode mode = make("no-socket", (dir_.path() / "absent.sock").string());
    // Capturing starts after `make`, so the messages checked below come from `complete`.
    support::LogCapture log("scanner::detached=debug");
    ASSERT_TRUE(mode.complete().has_value());
    EXPECT_TRUE(fs::is_regular_file(mode.done_file));
    // The marker carries no content; its existence is the signal.
    EXPECT_EQ(fs::file_size(mode.done_file), 0u);
    EXPECT_TRUE(log.has_message("INFO scanner::detached: Scan complete, created done marker: \"" + mode.done_file +
                                "\""))
        << log.lines();
    EXPECT_TRUE(log.has_message("DEBUG scanner::detached: Socket file \"" + mode.sensor_socket +
                                "\" does not exist, skipping notification"))
        << log.lines();
    EXPECT_FALSE(log.contains("ERROR"));
}

TEST_F(DetachedModeTest, CompleteWithDeadSocketLogsAndSucceeds) {
    const fs::path sock = dir_.path() / "dead.sock";
    // Closing the listener leaves a socket file that nobody serves. The existence check then
    // passes and it is the connection that fails, a different path from that of a missing socket.
    const int fd = listen_unix(sock);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_TRUE(fs::exists(sock));

    const DetachedMode mode = make("dead", sock.string());
    support::LogCapture log("scanner::detached=debug");
    // A failed notification is logged but does not fail the call, because the marker is already
    // there to tell that the scan ended.
    ASSERT_TRUE(mode.complete().has_value());
    EXPECT_TRUE(fs::exists(mode.done_file));
    EXPECT_TRUE(log.has_message("ERROR scanner::detached: Failed to send completion notification: "
                                "Failed to connect to socket: \"" + sock.string() + "\""))
        << log.lines();
}

TEST_F(DetachedModeTest, CompleteSendsTheMessageToTheListener) {
    struct Case {
        std::string id;
        std::string message;
    };
    // The second id holds a quote and a tab, which must arrive escaped inside the JSON string. The
    // message ends with a newline.
    const std::vector<Case> cases = {
        {"abc", "{\"method\":\"MALWARE_SCAN_COMPLETE\",\"scan_id\":\"abc\"}\n"},
        {"q\"t\tx", "{\"method\":\"MALWARE_SCAN_COMPLETE\",\"scan_id\":\"q\\\"t\\tx\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const fs::path sock = dir_.path() / "agent.sock";
        // `bind` fails if the file of the previous round is still there.
        fs::remove(sock);
        // Listening starts before the thread does, so a connection made before the thread reaches
        // `accept` waits in the backlog.
        const int listener = listen_unix(sock);
        ASSERT_GE(listener, 0);
        std::string received;
        std::thread agent([&] {
            const int conn = ::accept(listener, nullptr, nullptr);
            if (conn < 0) return;
            char buf[512];
            // Reads until end of file, so the thread finishes only once the sender has closed its
            // side.
            for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
            ::close(conn);
        });

        const DetachedMode mode = make(c.id, sock.string());
        support::LogCapture log("scanner::detached=info");
        // Kept in a variable and checked after the join. A fatal assertion here would leave the
        // test with the thread still joinable, and destroying it would terminate the process.
        const bool ok = mode.complete().has_value();
        // Must come before `received` is read: the thread writes it without a lock, and the join
        // is what orders the two accesses.
        agent.join();
        ::close(listener);
        EXPECT_TRUE(ok);
        EXPECT_EQ(received, c.message);
        EXPECT_TRUE(log.has_message("INFO scanner::detached: Sent completion notification to \"" + sock.string() +
                                    "\": scan_id=" + c.id))
            << log.lines();
    }
}

TEST_F(DetachedModeTest, PlantedDoneSymlinkIsNotFollowed) {
    const DetachedMode mode = make("planted", (dir_.path() / "absent.sock").string());
    const fs::path target = dir_.path() / "victim";
    support::write_file(target, "precious");
    // Planted after `make`, because `create` removes a "done" entry left in the work directory.
    fs::create_symlink(target, mode.done_file);

    auto done = mode.complete();
    // A marker that cannot be created is an error for the caller, unlike a notification that
    // cannot be sent.
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().outermost(), "Failed to create done file: \"" + mode.done_file + "\"");
    EXPECT_EQ(support::read_file(target), "precious");

    // The crash path refuses it the same way.
    EXPECT_EXIT(
        {
            mode.install_crash_handlers();
            detached::write_done_marker_signal_safe();
            std::_Exit(support::read_file(target) == "precious" ? 0 : 1);
        },
        ExitedWithCode(0), "");
}

// Crash paths run in child processes: the handlers and the marker path are process-wide.
class CrashPath : public DetachedModeTest {
protected:
    // The mode is built in the test process and the child inherits it. Handlers are installed in
    // the child alone, so the test process keeps its own signal handling.
    void SetUp() override { mode_ = make("crash", (dir_.path() / "absent.sock").string()); }
    DetachedMode mode_;
};

TEST_F(CrashPath, FatalSignalsLeaveTheMarkerAndKillBySignal) {
    struct Case {
        int signo;
        const char* line;
    };
    // Each text is a pattern for the child's stderr: the line about the marker must be followed
    // directly by the one with the resident memory.
    const Case cases[] = {
        {SIGSEGV, "malvex: caught SIGSEGV during detached scan - created done marker\nmalvex: VmRSS:"},
        {SIGBUS, "malvex: caught SIGBUS during detached scan - created done marker\nmalvex: VmRSS:"},
        {SIGABRT, "malvex: caught SIGABRT during detached scan - created done marker\nmalvex: VmRSS:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signo);
        // Clears the marker of the previous signal, so each signal has to create its own.
        fs::remove(mode_.done_file);
        // The child must die by the original signal even though a handler ran, so whoever waits
        // for it still sees the true cause. Reaching the exit with 0 fails the case.
        EXPECT_EXIT(
            {
                mode_.install_crash_handlers();
                std::raise(c.signo);
                std::_Exit(0);
            },
            KilledBySignal(c.signo), c.line);
        // The parent can check this because the marker is a file on disk, which outlives the
        // child.
        EXPECT_TRUE(fs::exists(mode_.done_file));
    }
}

TEST_F(CrashPath, SecondFatalSignalExitsWith128PlusSigno) {
    // SIGSEGV is 11 on Linux, so the re-entered handler exits with 128 + 11 = 139. An exit with 0
    // would mean that the second call returned as well.
    EXPECT_EXIT(
        {
            mode_.install_crash_handlers();
            // Blocked, so the first pass's re-raise stays pending and the handler
            // returns here; the second pass is the re-entry.
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGSEGV);
            pthread_sigmask(SIG_BLOCK, &set, nullptr);
            detached::crash_signal_handler(SIGSEGV);
            detached::crash_signal_handler(SIGSEGV);
            std::_Exit(0);
        },
        ExitedWithCode(139), "caught SIGSEGV");
}

TEST_F(CrashPath, UncaughtExceptionLeavesTheMarker) {
    // The expected text fixes the order: the terminate handler reports and leaves the marker
    // first, then the library's usual message appears, and then the abort reaches the SIGABRT
    // handler. The exception escapes a thread, which ends the whole process, so the join never
    // returns.
    EXPECT_EXIT(
        {
            mode_.install_crash_handlers();
            std::thread([] { throw std::runtime_error("boom"); }).join();
            std::_Exit(0);
        },
        KilledBySignal(SIGABRT),
        "malvex: panic in detached scan - created done marker\n"
        "terminate called after throwing an instance of 'std::runtime_error'\n"
        "  what\\(\\):  boom\n"
        "malvex: caught SIGABRT during detached scan - created done marker");
    EXPECT_TRUE(fs::exists(mode_.done_file));
}

TEST_F(CrashPath, CaughtExceptionInAThreadLeavesNoMarker) {
    EXPECT_EXIT(
        {
            mode_.install_crash_handlers();
            bool caught = false;
            std::thread([&] {
                // Catching inside the thread keeps the terminate handler from running, so throwing
                // alone must not mark the scan as ended.
                try {
                    throw std::runtime_error("recoverable");
                } catch (const std::exception&) {
                    caught = true;
                }
            }).join();
            std::_Exit(caught && !fs::exists(mode_.done_file) ? 0 : 1);
        },
        ExitedWithCode(0), "");
    EXPECT_FALSE(fs::exists(mode_.done_file));
}

TEST_F(CrashPath, DonePathLimitIs4095Bytes) {
    DetachedMode fits = mode_;
    // The slash plus 4094 letters makes 4095 bytes, which with the terminating NUL exactly fills a
    // buffer of 4096.
    fits.done_file = "/" + std::string(detached::DONE_MARKER_PATH_MAX - 1, 'd');
    EXPECT_EXIT(
        {
            fits.install_crash_handlers();
            std::_Exit(0);
        },
        ExitedWithCode(0), "");

    DetachedMode too_long = mode_;
    // One byte more than the limit. Installing must end the process with the message below and not
    // go on without a usable marker path.
    too_long.done_file = "/" + std::string(detached::DONE_MARKER_PATH_MAX, 'd');
    EXPECT_DEATH(too_long.install_crash_handlers(),
                 "detached done-file path too long for crash-handler buffer \\(4096 >= 4096 bytes\\): \"/ddd.*\" — "
                 "refusing to start with a disabled OOM done-marker pipeline \\(would regress QTK-49061\\)");
}

// Drives the marker functions directly, with no work directory or `DetachedMode` around them.
// `marker_` is built from `dir_`, so their order matters.
class DoneMarker : public ::testing::Test {
protected:
    support::TempDir dir_;
    std::string marker_ = (dir_.path() / "scan.done").string();
};

// Without installed crash handling, or without a path, nothing is written. Each
// case runs in a fresh child process: both settings are process-wide.
TEST_F(DoneMarker, NothingWithoutInstallOrPath) {
    struct Case {
        const char* name;
        bool install;
        bool record_path;
    };
    const Case cases[] = {
        {"neither", false, false},
        {"path only", false, true},
        {"installed only", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The exit code tells the outcomes apart: 0 for no marker, 1 for a marker that should not
        // exist and 2 for a path that was refused during set-up.
        EXPECT_EXIT(
            {
                if (c.install) detached::install_crash_handling();
                if (c.record_path && !detached::set_done_marker_path(marker_)) std::_Exit(2);
                detached::write_done_marker_signal_safe();
                std::_Exit(fs::exists(marker_) ? 1 : 0);
            },
            ExitedWithCode(0), "");
    }
}

TEST_F(DoneMarker, CreatesOrTruncatesTheMarkerWithMode0644) {
    // Assertions that fail in the child would not be counted by the parent, so each step that can
    // fail has its own exit code from 2 to 6. The mask is cleared around the write so that the
    // mode is exactly 0644, and text is put into the marker to prove that a second write empties
    // it.
    EXPECT_EXIT(
        {
            detached::install_crash_handling();
            // An empty path clears a recorded one.
            if (!detached::set_done_marker_path(marker_)) std::_Exit(2);
            if (!detached::set_done_marker_path("")) std::_Exit(2);
            detached::write_done_marker_signal_safe();
            if (fs::exists(marker_)) std::_Exit(3);

            if (!detached::set_done_marker_path(marker_)) std::_Exit(2);
            const mode_t old_mask = ::umask(0);
            detached::write_done_marker_signal_safe();
            ::umask(old_mask);
            struct stat st {};
            if (::stat(marker_.c_str(), &st) != 0) std::_Exit(4);
            if ((st.st_mode & 07777) != 0644 || st.st_size != 0) std::_Exit(5);

            std::ofstream(marker_) << "left over";
            detached::write_done_marker_signal_safe();
            if (::stat(marker_.c_str(), &st) != 0 || st.st_size != 0) std::_Exit(6);
            std::_Exit(0);
        },
        ExitedWithCode(0), "");
}

TEST(DoneMarkerPath, RefusesPathsOpenCannotName) {
    EXPECT_FALSE(detached::set_done_marker_path(std::string(4096, 'a')));
    // The explicit length of 8 keeps the embedded NUL. A system call would stop there and name
    // "/tmp/a" instead.
    EXPECT_FALSE(detached::set_done_marker_path(std::string("/tmp/a\0b", 8)));
    EXPECT_TRUE(detached::set_done_marker_path(std::string(4095, 'a')));
    // Also clears the long path accepted on the line before, since this test runs in the test
    // process itself and the setting would outlive it.
    EXPECT_TRUE(detached::set_done_marker_path(""));
}

TEST_F(DoneMarker, ErrorsAreIgnored) {
    EXPECT_EXIT(
        {
            detached::install_crash_handling();
            if (!detached::set_done_marker_path((dir_.path() / "missing" / "scan.done").string())) {
                std::_Exit(2);
            }
            detached::write_done_marker_signal_safe();
            std::_Exit(0);
        },
        ExitedWithCode(0), "");
}

TEST(ResidentMemory, ReadsVmRssFromTheStatusFile) {
    support::TempDir dir;
    struct Case {
        const char* name;
        std::string status;
        std::optional<std::uint64_t> kb;
    };
    // A value counts when the line starts with "VmRSS:" and holds a number followed by "kB". The
    // first such line is final: if it lacks the unit, a valid one further down is not used.
    const std::vector<Case> cases = {
        {"usual", "Name:\tmalvex\nVmPeak:\t  200000 kB\nVmRSS:\t  123456 kB\nVmData:\t 1 kB\n", 123456},
        {"plus sign, no final newline", "VmRSS: +42 kB", 42},
        {"crlf line", "VmRSS:\t7 kB\r\n", 7},
        {"first VmRSS line decides", "VmRSS:\t12\nVmRSS:\t34 kB\n", std::nullopt},
        {"no unit", "VmRSS:\t123456\n", std::nullopt},
        {"not a number", "VmRSS:\tmany kB\n", std::nullopt},
        {"no VmRSS line", "Name:\tmalvex\nVmHWM:\t5 kB\n", std::nullopt},
        {"indented key", " VmRSS:\t5 kB\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir.path() / "status";
        support::write_file(file, c.status);
        EXPECT_EQ(detached::current_rss_kb(file.string()), c.kb);
    }
    // A file that cannot be read gives no value, the same result as one that cannot be parsed.
    EXPECT_EQ(detached::current_rss_kb((dir.path() / "missing").string()), std::nullopt);
    // Without an argument the function reads the status of the running process, whose resident
    // memory cannot be zero.
    const auto own = detached::current_rss_kb();
    ASSERT_TRUE(own.has_value());
    EXPECT_GT(*own, 0u);
}

TEST(ResidentMemory, LogRssPrintsWholeMegabytes) {
    support::TempDir dir;
    const fs::path file = dir.path() / "status";
    support::write_file(file, "VmRSS:\t  123456 kB\n");
    support::LogCapture log("scanner::detached=info");
    detached::log_rss("after engines", file.string());
    // 123456 / 1024 is about 120.6, so the 120 shows that the value is cut off and not rounded.
    EXPECT_TRUE(log.has_message("INFO scanner::detached: [RSS] after engines — 120 MB")) << log.lines();

    // Drops the first message, so the empty log below proves that an unknown value prints nothing.
    log.clear();
    detached::log_rss("unknown", (dir.path() / "missing").string());
    EXPECT_EQ(log.lines(), "");
}

}  // namespace
