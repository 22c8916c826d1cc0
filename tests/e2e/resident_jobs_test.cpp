// The resident daemon's jobs through the real program: upload verdicts delivered as
// signals to a waiting process, notify reports with the sensor nudge, and an upload
// that pre-empts a long notify job.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/fake_agent.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/signature_db_writer.hpp"
#include "support/temp_dir.hpp"
#include "utils/base64.hpp"

namespace resident_jobs_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An upper limit shared by the waits for something that must happen. The waits of 1s further down
// are the opposite kind: they expect silence, so a longer time there would slow a passing run.
constexpr std::chrono::seconds JOBS_PATIENCE{90};
// Serves as the name of the notify job, the stem of its report file and the scan_id inside the
// report. Tests can share it because each one has its own fixture and so its own directory.
constexpr std::string_view NOTIFY_UUID = "5d1f6a2e-93b4-4c1a-8e7f-0a2b3c4d5e6f";

// GoogleTest builds a new fixture for each test, so no jobs, reports or signatures carry over. The
// daemon is started in the test bodies rather than in SetUp, because its arguments differ and some
// tests must have a sensor socket in place first.
class ResidentJobs : public ::testing::Test {
protected:
    void SetUp() override {
        auto bin = support::malvex_binary();
        // A skip in SetUp also keeps the test body from running, so the bodies can rely on bin_
        // being set.
        if (!bin) GTEST_SKIP() << "no malvex binary (MALVEX_TEST_BIN_DIR)";
        bin_ = *bin;
        support::DatabaseSpec spec;
        // The raw strings keep the regex backslashes: this pattern matches the literal text
        // eval($_POST, the one below shell_exec(. Which list a pattern is in matters to the notify
        // test, which expects one file under php_malware and another under sus.
        spec.lists[support::db_line::FLEX] = {R"(eval\(\$_POST)"};
        spec.lists[support::db_line::SUS] = {R"(shell_exec\()"};
        support::write_database_file(dir_.path() / "sigs.db", spec);
        fs::create_directories(dir_.path() / "hs");
        fs::create_directories(site());
    }

    fs::path resident_dir() const { return dir_.path() / "resident"; }
    fs::path upload_dir() const { return resident_dir() / "in/upload-jobs"; }
    fs::path notify_dir() const { return resident_dir() / "in/notify-jobs"; }
    fs::path out_dir() const { return resident_dir() / "out"; }
    fs::path sensor_path() const { return dir_.path() / "sensor.sock"; }
    fs::path site() const { return dir_.path() / "site"; }

    std::string site_file(const std::string& name, std::string_view content) const {
        support::write_file(site() / name, content);
        return (site() / name).string();
    }

    // Returns once the log shows that the event loop is starting, so tests drop their jobs into a
    // running daemon. The check is an EXPECT because ASSERT macros need a function that returns
    // void; after a failure here the test still goes on with the child it got.
    support::ChildProcess start(std::vector<std::string> extra_args = {}) const {
        std::vector<std::string> argv = {bin_.string(),
                                         "--resident",
                                         "--resident-dir",
                                         resident_dir().string(),
                                         "--resident-stay-alive",
                                         "0",
                                         "--resident-sensor-socket",
                                         sensor_path().string(),
                                         "--avdb",
                                         (dir_.path() / "sigs.db").string(),
                                         "--hs",
                                         (dir_.path() / "hs").string()};
        // Appended after the fixed arguments, so a test adds options to the common command line
        // without repeating it.
        argv.insert(argv.end(), extra_args.begin(), extra_args.end());
        // Every endpoint is a local port where nothing listens.
        const auto env = support::scanner_environment(
            dir_.path(), {"MALVEX_LOG=info,resident=debug", "MEMORY_LIMIT_MB_OVERRIDE=4096",
                          "RESIDENT_STATS_API_URL=http://127.0.0.1:9/api/send-message",
                          "CLOUDSCAN_URL=http://127.0.0.1:9/api/hashes/check",
                          "HASH_VERDICTS_API_URL=http://127.0.0.1:9/api/verdicts"});
        const fs::path out = dir_.path() / "run";
        fs::create_directories(out);
        auto child = support::ChildProcess::start(argv, env, out);
        EXPECT_TRUE(support::wait_until(
            [&] { return child.err().find("Starting resident mode event loop") != std::string::npos; }, JOBS_PATIENCE))
            << child.err();
        return child;
    }

    // One look at the log, without waiting. It suits lines that must already be there because a
    // later one has been seen; anything else needs wait_for_log.
    static bool logged(const support::ChildProcess& child, const std::string& text) {
        return child.err().find(text) != std::string::npos;
    }
    // Searches the log from its beginning, so a line written before the call counts too. That is
    // why the texts mostly carry a PID or UUID: without one, an earlier job's line could satisfy
    // the wait.
    static bool wait_for_log(const support::ChildProcess& child, const std::string& text) {
        return support::wait_until([&] { return logged(child, text); }, JOBS_PATIENCE);
    }

    // Exit status 0 after SIGTERM shows that the daemon handled the signal and ended by itself,
    // and also that it was still alive at the end of the test. A failed ASSERT leaves only this
    // function, not the calling test.
    static void stop(support::ChildProcess& child) {
        ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
        const auto end = child.wait(JOBS_PATIENCE);
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(end->exit_status, 0) << child.err();
    }

    // The daemon and the waiters are locals of the test body, so they are destroyed before this
    // member and its directory.
    support::TempDir dir_;
    fs::path bin_;
};

TEST_F(ResidentJobs, UploadVerdictsArriveAsSignals) {
    const std::string bad = site_file("shell.php", support::samples::PHP_MALWARE);
    const std::string good = site_file("index.php", support::samples::CLEAN_PHP);
    auto daemon = start();
    // SIGUSR2 does not mean clean alone: a job that is given up as Error sends it as well. The
    // verdict is therefore checked in the log besides the signal.
    struct Case {
        std::vector<std::string> files;
        int signal;
        const char* verdict;
    };
    // One bad file decides the verdict for the whole job. It stands second, so a scan that stopped
    // after the first, clean file would give SIGUSR2 and fail the case.
    const Case cases[] = {{{good, bad}, SIGUSR1, "Malware"}, {{good}, SIGUSR2, "Clean"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verdict);
        // The waiter must exist before the job is written, since the job carries its PID and the
        // verdict comes as a signal to that PID.
        auto waiter = support::VerdictWaiter::start();
        const fs::path job = support::write_upload_job(upload_dir(), waiter.pid(), c.files);
        EXPECT_EQ(waiter.wait(JOBS_PATIENCE), c.signal) << daemon.err();
        EXPECT_TRUE(
            wait_for_log(daemon, fmt::format("Upload job processed: pid={}, verdict={}", waiter.pid(), c.verdict)))
            << daemon.err();
        EXPECT_TRUE(support::wait_until([&] { return !fs::exists(job); }, JOBS_PATIENCE));
    }
    stop(daemon);
}

TEST_F(ResidentJobs, AJobForAnotherUsersProcessIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
    const std::string good = site_file("index.php", support::samples::CLEAN_PHP);
    auto daemon = start();
    auto waiter = support::VerdictWaiter::start(65534, 30s);
    // The job file belongs to root, who runs the test, while the waiting process belongs to 65534.
    // This difference is what the daemon must notice before it signals.
    support::write_upload_job(upload_dir(), waiter.pid(), {good});
    // The reason ends the refusal's line: waiting for it, not for the line's start,
    // keeps a read that catches the line half written from failing the test.
    EXPECT_TRUE(wait_for_log(daemon, fmt::format("UID mismatch: job file owned by 0 but PID {} owned by 65534\n",
                                                 waiter.pid())))
        << daemon.err();
    // No wait is needed: this text starts the same log line whose end has just been seen.
    EXPECT_TRUE(logged(daemon, fmt::format("Refusing to signal PID {} for job", waiter.pid()))) << daemon.err();
    // Only the signal is refused. The job itself is still worked off and logged as processed.
    EXPECT_TRUE(wait_for_log(daemon, fmt::format("Upload job processed: pid={}", waiter.pid()))) << daemon.err();
    // Comes after the processed line, so the second of silence is measured once the daemon is
    // through with the job and not while it may still be scanning.
    EXPECT_EQ(waiter.wait(1s), std::nullopt);
    stop(daemon);
}

// Puts a job file of `owner` in place under `name` in one rename, its modification
// time `age` in the past.
void place_job(const fs::path& dir, const std::string& name, std::string_view text, uid_t owner,
               std::chrono::seconds age = std::chrono::seconds(0)) {
    // The temporary file is in the target directory because rename is atomic only within one file
    // system. Its name also ends differently: 123.upload_job is first written as
    // .123.upload_job.tmp.
    const fs::path temp = dir / ("." + name + ".tmp");
    support::write_file(temp, text);
    // Owner and time must be set before the rename, since the daemon may read the job as soon as
    // it appears under its final name.
    ASSERT_EQ(::chown(temp.c_str(), owner, owner), 0);
    if (age.count() > 0) {
        struct timespec times[2] = {};
        // Leaves the access time as it is; only the modification time is moved back. With an age
        // of 60s and a clock at 1000, the file is dated 940.
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = ::time(nullptr) - static_cast<time_t>(age.count());
        ASSERT_EQ(::utimensat(AT_FDCWD, temp.c_str(), times, 0), 0);
    }
    ASSERT_EQ(::rename(temp.c_str(), (dir / name).c_str()), 0);
}

// A job the daemon gives up on still answers its waiter, with Error; a job written
// before its PID's process started answers nobody.
TEST_F(ResidentJobs, AGivenUpUploadAnswersErrorAndALaterProcessNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
    const std::string good = site_file("index.php", support::samples::CLEAN_PHP);
    auto daemon = start();
    {
        auto waiter = support::VerdictWaiter::start(65534, 60s);
        // File and process have the same owner here, so the ownership check does not stand in the
        // way and the unreadable text alone makes the daemon give up.
        place_job(upload_dir(), fmt::format("{}.upload_job", waiter.pid()), "not json", 65534);
        // The signal is the same as for Clean, so only the log line below proves that the verdict
        // was Error.
        EXPECT_EQ(waiter.wait(JOBS_PATIENCE), SIGUSR2) << daemon.err();
        EXPECT_TRUE(wait_for_log(daemon, fmt::format("Upload job given up: pid={}, verdict=Error", waiter.pid())))
            << daemon.err();
    }
    {
        auto waiter = support::VerdictWaiter::start(std::nullopt, 60s);
        // The job is dated 60 seconds back but the waiter has just started, so the file cannot
        // have been meant for this process: its PID must count as reused. The job text is valid,
        // which leaves the age as the reason for the silence.
        place_job(upload_dir(), fmt::format("{}.upload_job", waiter.pid()), support::job_file_text({good}), 0, 60s);
        EXPECT_TRUE(wait_for_log(daemon, fmt::format("Upload job processed: pid={}", waiter.pid()))) << daemon.err();
        EXPECT_TRUE(logged(daemon, fmt::format("PID {} started after its job file was written", waiter.pid())))
            << daemon.err();
        EXPECT_EQ(waiter.wait(1s), std::nullopt);
    }
    stop(daemon);
}

TEST_F(ResidentJobs, ANotifyJobLeavesItsReportAndNudgesTheAgent) {
    // Listens before the daemon starts, so the nudge that follows the report finds a socket to
    // connect to.
    support::SensorListener sensor(sensor_path());
    const std::string bad = site_file("shell.php", support::samples::PHP_MALWARE);
    const std::string sus = site_file("tool.php", support::samples::PHP_SUSPICIOUS);
    const std::string good = site_file("index.php", support::samples::CLEAN_PHP);
    auto daemon = start({"--resident-report-detections", "--with-suspicious", "--encode-b64-filenames"});
    const fs::path job = support::write_notify_job(notify_dir(), std::string(NOTIFY_UUID), {bad, sus, good});
    const fs::path report = out_dir() / (std::string(NOTIFY_UUID) + ".report");
    // An ASSERT, because everything below reads the report and would only add misleading failures
    // without it.
    ASSERT_TRUE(support::wait_until([&] { return fs::exists(report); }, JOBS_PATIENCE)) << daemon.err();
    ASSERT_TRUE(sensor.wait_for(1, JOBS_PATIENCE)) << daemon.err();
    EXPECT_EQ(sensor.messages().at(0), "{\"method\": \"NOOP\"}\n");
    EXPECT_TRUE(support::wait_until([&] { return !fs::exists(job); }, JOBS_PATIENCE));

    const std::string text = support::read_file(report);
    const auto j = support::Json::parse(text);
    ASSERT_TRUE(j.valid()) << text;
    // Compares the full set of keys and their order, so adding, renaming or moving a key in the
    // report fails here. js_malware is expected although the job holds only .php files.
    EXPECT_EQ(j.keys(), (std::vector<std::string>{"summary", "php_malware", "js_malware", "sus", "extended-suspicious",
                                                  "cloudhash"}));
    EXPECT_EQ(j["summary"].keys(), (std::vector<std::string>{"scan_id", "scan_time", "report_time", "total_files",
                                                             "sk_version", "db_version", "errors"}));
    EXPECT_EQ(j["summary"]["scan_id"], std::string(NOTIFY_UUID));
    EXPECT_EQ(j["summary"]["total_files"], 3);
    ASSERT_EQ(j["php_malware"].size(), 1u);
    const auto entry = j["php_malware"][0];
    EXPECT_EQ(entry.keys(), (std::vector<std::string>{"fn", "sigid", "sn", "pos", "sz", "ct", "mt", "et", "sha256"}));
    // The path is encoded because of --encode-b64-filenames; without that option the report has
    // the plain path, as the hostile file test expects.
    EXPECT_EQ(entry["fn"], utils::base64::encode(bad));
    EXPECT_EQ(entry["sz"], support::samples::PHP_MALWARE.size());
    // A SHA-256 digest is 32 bytes, hence 64 hex digits.
    EXPECT_EQ(entry["sha256"].str().size(), 64u);
    ASSERT_EQ(j["sus"].size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(report.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds. What remains must be read and
    // write for the owner and nothing for group or others, as the report lists paths and findings.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(wait_for_log(daemon, fmt::format("Notify job {}: 3 files scanned, 1 malware, report written to",
                                                 NOTIFY_UUID)))
        << daemon.err();
    stop(daemon);
}

// A tenant's file that builds its memory from library results, in a notify job of a
// daemon that deobfuscates: the run ends on its own memory limit, the shell beside it
// is reported, and the daemon goes on.
TEST_F(ResidentJobs, AHostileFileInANotifyJobNeverEndsTheDaemon) {
    const std::string hostile = site_file("hog.php", "<?php eval(base64_decode(\"JGEgPSBhcnJheV9maWxsKDAsIDk5OTksIHN0cl9yZXBlYXQoIkEiLCAyMDAwMDAwKSk7ICRiID0gYXJyYXlfbWFwKCJzdHJyZXYiLCAkYSk7IGVjaG8gY291bnQoJGIpOw==\"));\n");
    const std::string bad = site_file("shell.php", support::samples::PHP_MALWARE);
    auto daemon = start({"-y", "--memory", "256M", "--resident-report-detections"});
    const fs::path job = support::write_notify_job(notify_dir(), std::string(NOTIFY_UUID), {hostile, bad});
    const fs::path report = out_dir() / (std::string(NOTIFY_UUID) + ".report");
    ASSERT_TRUE(support::wait_until([&] { return fs::exists(report); }, JOBS_PATIENCE)) << daemon.err();
    EXPECT_TRUE(support::wait_until([&] { return !fs::exists(job); }, JOBS_PATIENCE));
    const auto j = support::Json::parse(support::read_file(report));
    ASSERT_TRUE(j.valid());
    // Exactly one entry: the shell is reported even though the file before it hit the limit, and
    // the hostile file adds no entry of its own.
    ASSERT_EQ(j["php_malware"].size(), 1u) << support::read_file(report);
    EXPECT_EQ(j["php_malware"][0]["fn"], bad);
    EXPECT_TRUE(logged(daemon, "reason=memory_limit")) << daemon.err();
    stop(daemon);
}

TEST_F(ResidentJobs, AnUploadPreemptsALongNotifyJobWhichGoesOnToItsEnd) {
    // Enough files that the notify scan is still running when the upload arrives;
    // the malware comes last, so the report shows that the job ran to its end.
    const std::string filler(1024, 'x');
    std::vector<std::string> files;
    // Each file is 9 + 1024 = 1033 bytes, so the job has about 10 MB to scan. On a much faster
    // scanner the count may have to grow, or the upload would arrive after the scan's end.
    for (int i = 0; i < 10000; ++i) files.push_back(site_file(fmt::format("f{}.php", i), "<?php // " + filler));
    files.push_back(site_file("shell.php", support::samples::PHP_MALWARE));
    const std::string good = site_file("upload.php", support::samples::CLEAN_PHP);
    // The job lists 10001 files, so the limit is set well above that.
    auto daemon = start({"--resident-max-files", "20000"});
    support::write_notify_job(notify_dir(), std::string(NOTIFY_UUID), files);
    // The heap line comes just before the scan starts.
    ASSERT_TRUE(wait_for_log(daemon, "Heap: ")) << daemon.err();
    auto waiter = support::VerdictWaiter::start();
    support::write_upload_job(upload_dir(), waiter.pid(), {good});
    EXPECT_EQ(waiter.wait(JOBS_PATIENCE), SIGUSR2) << daemon.err();
    const fs::path report = out_dir() / (std::string(NOTIFY_UUID) + ".report");
    // The job's closing line is logged after its report is in place, so the log is
    // read once that line is there, not once the report is.
    const std::string finished_line =
        fmt::format("Notify job {}: {} files scanned, 1 malware, report written to", NOTIFY_UUID, files.size());
    ASSERT_TRUE(wait_for_log(daemon, finished_line)) << daemon.err();
    ASSERT_TRUE(fs::exists(report)) << daemon.err();
    // One copy of the log for all three searches, so that the positions found can be compared with
    // each other.
    const std::string err = daemon.err();
    const auto preempted = err.find(fmt::format("Notify job {} preempted mid-batch after", NOTIFY_UUID));
    ASSERT_NE(preempted, std::string::npos) << err;
    const auto upload = err.find(fmt::format("Upload job processed: pid={}", waiter.pid()));
    const auto finished = err.find(finished_line);
    ASSERT_NE(upload, std::string::npos) << err;
    // Must be checked before the comparisons: npos is the largest size_t, so a missing closing
    // line would let the last EXPECT_LT pass.
    ASSERT_NE(finished, std::string::npos) << err;
    // Position in the log stands for order in time: the notify job steps aside, the upload gets
    // its verdict, then the notify job finishes.
    EXPECT_LT(preempted, upload);
    EXPECT_LT(upload, finished);
    const auto j = support::Json::parse(support::read_file(report));
    // All 10001 files count, those scanned before the interruption as well as those after it.
    EXPECT_EQ(j["summary"]["total_files"], files.size());
    stop(daemon);
}

TEST_F(ResidentJobs, AProcessSubmittingUploadsBackToBackGetsEveryVerdict) {
    const std::string good = site_file("index.php", support::samples::CLEAN_PHP);
    auto daemon = start();
    constexpr int JOBS = 200;
    // A single process submits all the jobs, so the daemon meets the same PID again and again. A
    // verdict that got lost between two jobs would leave the count below 200.
    auto uploader = support::BackToBackUploader::start(upload_dir(), {good}, JOBS);
    EXPECT_EQ(uploader.wait(JOBS_PATIENCE), JOBS) << daemon.err();
    stop(daemon);
}

TEST_F(ResidentJobs, ASensorThatNeverAcceptsHoldsUpNeitherUploadsNorShutdown) {
    // Set up before the daemon starts, so that its first attempt to connect already meets this
    // socket.
    const support::StalledSensor sensor(sensor_path());
    const std::string bad = site_file("shell.php", support::samples::PHP_MALWARE);
    const std::string good = site_file("index.php", support::samples::CLEAN_PHP);
    auto daemon = start();
    const auto report_of = [&](std::string_view uuid) { return out_dir() / (std::string(uuid) + ".report"); };

    // The report is written just before the agent is nudged: from here the daemon
    // is trying to connect.
    support::write_notify_job(notify_dir(), std::string(NOTIFY_UUID), {bad});
    ASSERT_TRUE(support::wait_until([&] { return fs::exists(report_of(NOTIFY_UUID)); }, JOBS_PATIENCE)) << daemon.err();
    auto waiter = support::VerdictWaiter::start();
    support::write_upload_job(upload_dir(), waiter.pid(), {good});
    // A connect that waited for the listener would hold the verdict for as long as the
    // listener lives; the patience only leaves a loaded machine room.
    EXPECT_EQ(waiter.wait(JOBS_PATIENCE), SIGUSR2) << daemon.err();
    EXPECT_TRUE(wait_for_log(daemon, "Failed to notify sensor socket: ")) << daemon.err();

    // Needs its own UUID: the first report is still there, and waiting for the same name would
    // succeed at once.
    constexpr std::string_view SECOND = "0d9c4b1a-2e3f-4a5b-8c6d-7e8f9a0b1c2d";
    support::write_notify_job(notify_dir(), std::string(SECOND), {bad});
    ASSERT_TRUE(support::wait_until([&] { return fs::exists(report_of(SECOND)); }, JOBS_PATIENCE)) << daemon.err();
    // Sent as soon as the report exists, without waiting for the log to show a failed nudge, so
    // that the shutdown request can fall into the attempt to connect.
    ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
    const auto end = daemon.wait(JOBS_PATIENCE);
    ASSERT_TRUE(end.has_value()) << daemon.err();
    EXPECT_EQ(end->exit_status, 0) << daemon.err();
}

}  // namespace resident_jobs_e2e_test
