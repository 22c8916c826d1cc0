// The resident daemon as a program: start-up in a scratch resident directory, the
// shutdown signals, a start-up that refuses an unsafe directory, and the usage
// report posted at shutdown.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/notify_listener.hpp"
#include "support/temp_dir.hpp"

namespace resident_e2e_test {

namespace fs = std::filesystem;

// Upper bound on each wait for the daemon to start, move a job aside or exit; running into it
// fails the test.
constexpr std::chrono::seconds RESIDENT_PATIENCE{60};

// GoogleTest builds a new fixture for each test, so dir_ is shared by the runs within one test but
// not between tests. State that a run must find at start-up has to be in place before start() is
// called.
class ResidentDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        auto bin = support::malvex_binary();
        // A skip in SetUp also keeps the test body from running, so start() can rely on bin_ being
        // set.
        if (!bin) GTEST_SKIP() << "no malvex binary (MALVEX_TEST_BIN_DIR)";
        bin_ = *bin;
        fs::create_directories(dir_.path() / "hs");
    }

    // Only the path: nothing is created here. A test that wants something inside it creates the
    // directories first, and otherwise the daemon starts with the directory absent.
    fs::path resident_dir() const { return dir_.path() / "resident"; }

    // Each run writes its output into a folder of its own, so that no run reads
    // the lines of the one before.
    support::ChildProcess start(const std::string& run, const std::vector<std::string>& extra_env = {}) const {
        const std::vector<std::string> argv = {bin_.string(),        "--resident",         "--resident-dir",
                                               resident_dir().string(), "--resident-stay-alive", "0",
                                               "--hs",               (dir_.path() / "hs").string()};
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "NO_COLOR=1", "MALVEX_LOG=info",
                                        "MALVEX_FLAGS_PATH=" + (dir_.path() / "flags.json").string(),
                                        "MEMORY_LIMIT_MB_OVERRIDE=4096"};
        // Copied only when set, so an unset variable stays unset for the daemon instead of
        // becoming an empty string.
        for (const char* name : {"TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
        }
        // Unless the run has a listener of its own, its usage report goes to a local
        // port where nothing listens, never to the built-in endpoint.
        const bool own_stats_url = std::any_of(extra_env.begin(), extra_env.end(), [](const std::string& entry) {
            // The equals sign is part of the prefix, so a variable whose name merely begins the
            // same way does not count.
            return entry.starts_with("RESIDENT_STATS_API_URL=");
        });
        // Added only when the caller brings no URL, because with two entries of one name in an
        // environment it is not defined which one a program reads.
        if (!own_stats_url) env.push_back("RESIDENT_STATS_API_URL=http://127.0.0.1:9/api/send-message");
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        // The run name must differ between runs of one test; the signal test uses the signal
        // number, so SIGTERM writes to runs/15 on Linux.
        const fs::path out = dir_.path() / "runs" / run;
        fs::create_directories(out);
        return support::ChildProcess::start(argv, env, out);
    }

    // Holds all the paths handed to the daemon: hs, flags.json, the run output and the resident
    // directory.
    support::TempDir dir_;
    fs::path bin_;
};

// The three runs share one resident directory, so the second and third also show that the daemon
// starts on what an earlier run left behind.
TEST_F(ResidentDaemon, ShutdownSignalsEndAnOrderlyRun) {
    for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
        fs::create_directories(resident_dir() / "in/notify-jobs");
        // The JSON stops after the colon, so it cannot parse however often it is read. It is
        // written before the start, so the daemon meets it from its first look at the folder.
        support::write_file(resident_dir() / "in/notify-jobs/broken.notify_job", "{\"files\":");
        auto child = start(std::to_string(signo));
        ASSERT_TRUE(support::wait_until(
            [&] { return child.err().find("Starting resident mode event loop") != std::string::npos; },
            RESIDENT_PATIENCE))
            << child.err();
        // The unfinished job is read again at later polls, and moved aside once it
        // has stayed so for the parse window.
        ASSERT_TRUE(support::wait_until(
            [&] { return fs::exists(resident_dir() / "in/notify-jobs/broken.notify_job.bad"); }, RESIDENT_PATIENCE))
            << child.err();
        // The default action of all three signals is to kill the process, which would give no exit
        // status of 0. The signal is sent only after the event loop has been reported, so the
        // start-up is over by then.
        ASSERT_EQ(::kill(child.pid(), signo), 0);
        const auto end = child.wait(RESIDENT_PATIENCE);
        ASSERT_TRUE(end.has_value()) << signo;
        EXPECT_EQ(end->exit_status, 0) << signo << child.err();
        // Read again after the exit, since the shutdown lines were not there during the earlier
        // waits.
        const std::string err = child.err();
        EXPECT_NE(err.find("Received shutdown signal"), std::string::npos) << err;
        EXPECT_NE(err.find("Resident mode shutdown complete"), std::string::npos) << err;
        // The broken file lay in the folder at start-up and still counts as no job.
        EXPECT_NE(err.find("Loaded 0 existing jobs (0 upload, 0 notify)"), std::string::npos) << err;
        // The unreadable job was moved aside, not left to trip the next start.
        EXPECT_TRUE(fs::exists(resident_dir() / "in/notify-jobs/broken.notify_job.bad"));
        struct stat st {};
        ASSERT_EQ(::stat((resident_dir() / "in/upload-jobs").c_str(), &st), 0);
        // The mask keeps the sticky bit along with the permissions. 01777 lets every user add a
        // job, while the sticky bit stops users from removing each other's files. A usual umask of
        // 022 applied to the mode would leave 01755 and fail here.
        EXPECT_EQ(st.st_mode & 07777, 01777u);
        // Otherwise the next signal's wait for the .bad file would be met at once by this run's
        // copy.
        fs::remove(resident_dir() / "in/notify-jobs/broken.notify_job.bad");
    }
}

TEST_F(ResidentDaemon, TellsTheServiceManagerItIsReadyAliveAndStopping) {
    // Created before the daemon, so the socket is there for its first message.
    const support::NotifyListener listener;
    // The watchdog time is in microseconds: 400000 is 0.4 seconds, far below the ten seconds
    // allowed for a ping.
    auto child = start("systemd", {"NOTIFY_SOCKET=" + listener.name, "WATCHDOG_USEC=400000"});
    const auto ready = listener.next(RESIDENT_PATIENCE);
    ASSERT_TRUE(ready.has_value()) << child.err();
    // Both assignments must come in one message, in this order, and the process started here must
    // itself be the main one.
    EXPECT_EQ(*ready, "MAINPID=" + std::to_string(child.pid()) + "\nREADY=1");
    const auto ping = listener.next(std::chrono::seconds(10));
    EXPECT_EQ(ping, "WATCHDOG=1") << child.err();
    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    std::string last;
    // Pings may be queued before the signal or sent before the daemon reacts, so they are passed
    // over until STOPPING=1. Ten seconds of silence also ends the loop, and the check after it
    // then fails on the last message seen.
    while (auto message = listener.next(std::chrono::seconds(10))) {
        last = *message;
        if (last == "STOPPING=1") break;
        EXPECT_EQ(last, "WATCHDOG=1");
    }
    EXPECT_EQ(last, "STOPPING=1") << child.err();
    const auto end = child.wait(RESIDENT_PATIENCE);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->exit_status, 0) << child.err();
}

TEST_F(ResidentDaemon, ASymlinkedOutputDirectoryStopsTheStart) {
    fs::create_directories(resident_dir());
    fs::create_directory(dir_.path() / "elsewhere");
    // The link points to an existing directory, so the refusal is due to the link itself and not
    // to a missing target.
    fs::create_directory_symlink(dir_.path() / "elsewhere", resident_dir() / "out");
    auto child = start("symlinked");
    // No signal is sent: the daemon has to give up by itself.
    const auto end = child.wait(RESIDENT_PATIENCE);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->exit_status, 3);
    const std::string err = child.err();
    EXPECT_NE(err.find("Resident mode error: Initialization failed: Failed to secure directory"), std::string::npos)
        << err;
    EXPECT_NE(err.find("is a symlink, refusing to proceed"), std::string::npos) << err;
}

TEST_F(ResidentDaemon, UsageReportIsPostedAtShutdownWithSortedMembers) {
    support::FakeHttpServer stats_server(
        [](const support::FakeHttpRequest&) { return support::FakeHttpAnswer{.body = R"({"ok":true})"}; });
    // Giving the URL here makes start() leave out its own default.
    auto child = start("stats", {"RESIDENT_STATS_API_URL=" + stats_server.url() + "/api/send-message",
                                 "INVOCATION_ID=e2e-invocation"});
    ASSERT_TRUE(support::wait_until(
        [&] { return child.err().find("Starting resident mode event loop") != std::string::npos; }, RESIDENT_PATIENCE))
        << child.err();
    // With none sent so far, the single request found after the exit must belong to the shutdown.
    EXPECT_EQ(stats_server.request_count(), 0u) << "no report before the interval or the shutdown";
    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    const auto end = child.wait(RESIDENT_PATIENCE);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->exit_status, 0) << child.err();
    const std::string err = child.err();
    EXPECT_NE(err.find("Resident stats reporter ready (3-hour interval)"), std::string::npos) << err;
    EXPECT_NE(err.find("StatsReporter: invocation_id = e2e-invocation (QTK-53335)"), std::string::npos) << err;
    // The 11 bytes are the length of the fake server's answer, {"ok":true}; a change to that body
    // changes this number.
    EXPECT_NE(err.find("StatsReporter: sent stats (status=200 OK, response_bytes=11)"), std::string::npos) << err;
    EXPECT_NE(err.find("[cis-route] batches=0 files=0"), std::string::npos) << err;

    const auto requests = stats_server.requests();
    ASSERT_EQ(requests.size(), 1u) << err;
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/send-message");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    const auto body = support::Json::parse(requests[0].body);
    ASSERT_TRUE(body.valid()) << requests[0].body;
    // Writing the parsed body out again must give the same bytes, so extra white space in the
    // report would show.
    EXPECT_EQ(body.dump(), requests[0].body) << "compact";
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(body.keys(), (std::vector<std::string>{"method", "payload", "server_id"}));
    EXPECT_EQ(body["method"], "SKANVOR_RESIDENT_STATS");
    const auto payload = body["payload"];
    const auto keys = payload.keys();
    // Adding or removing a payload member means changing this number.
    EXPECT_EQ(keys.size(), 26u);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << requests[0].body;
    EXPECT_EQ(payload["invocation_id"], "e2e-invocation");
    EXPECT_EQ(payload["skanvor_version"], MALVEX_VERSION);
    EXPECT_EQ(payload["files_upload"], 0);
    // The run ends long before the 3-hour interval, so its first report covers the whole running
    // time.
    EXPECT_EQ(payload["period"].integer(), payload["running_time"].integer());
    EXPECT_GT(payload["vmrss"].integer(), 0);
}

}  // namespace resident_e2e_test
