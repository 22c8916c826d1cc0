/*
 * Runs the resident daemon's loop inside the test process against a scratch directory, and checks
 * its helper functions directly. Most tests plant job files, set fields and callbacks of
 * DaemonHarness, and call run(), which turns them into job processors and loop hooks and blocks
 * until the loop ends. Time is the harness's own clock, moved by the loop's sleeps and by tests,
 * so hours pass at once. Idle exit is off by default, so a test normally ends a run through
 * `stop_after` or the shared `shutdown` flag. The later tests add real waiter processes, forked
 * daemon starts and small file systems.
 */
#include "resident/lifecycle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "resident/report_file.hpp"
#include "resident/upload_job.hpp"
#include "support/env_var.hpp"
#include "support/fake_agent.hpp"
#include "support/fake_http_server.hpp"
#include "support/files.hpp"
#include "support/forked.hpp"
#include "support/json.hpp"
#include "support/log_capture.hpp"
#include "support/notify_listener.hpp"
#include "support/scanner_kit.hpp"
#include "support/signature_db_writer.hpp"
#include "support/temp_dir.hpp"
#include "support/watchdog_ticks.hpp"
#include "utils/base64.hpp"
#include "utils/text.hpp"

namespace resident_lifecycle_test {

namespace fs = std::filesystem;
// Owner for job files and waiter processes that must differ from root. Giving a file away takes
// root rights, so the tests that use this constant skip themselves under another user.
constexpr uid_t NOBODY = 65534;
using namespace resident::lifecycle;
using resident::ResidentError;
using resident::ResidentScanContext;
using resident::ResidentStats;
using resident::config::ResidentConfig;
using resident::job::Job;
using resident::job::JobType;
using resident::notify::NotifyJobResult;

// Uses lstat, so a symbolic link reports its own mode and not that of its target. The mask 07777
// drops the file type but keeps the sticky bit, so results compare directly with values such as
// 01777. A failed lstat is recorded as a test failure and the zeroed struct then gives 0.
std::uint32_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Builds the JSON of a job file with each path in base64: job_text({"/a"}) gives
// {"files":["L2E="]}. Base64 text holds no quotes or backslashes, so it needs no JSON escaping,
// whatever bytes a path has.
std::string job_text(std::initializer_list<std::string_view> files) {
    std::string text = R"({"files":[)";
    bool first = true;
    for (const auto f : files) {
        if (!first) text += ",";
        first = false;
        text += "\"" + utils::base64::encode(f) + "\"";
    }
    return text + "]}";
}

TEST(ResidentLifecycleTest, SecureCreateDir) {
    const support::TempDir dir;
    // With mask 022 a plain mkdir asked for 01777 could give write access to the owner alone.
    // Finding exactly 01777 below therefore shows that the mode is set regardless of the mask. The
    // mask belongs to the whole process, hence the restore afterwards.
    const auto old_mask = ::umask(022);
    // Created with its parents and exactly the mode asked for, sticky bit included.
    ASSERT_TRUE(secure_create_dir(dir.path() / "a/b", 01777).has_value());
    EXPECT_EQ(mode_of(dir.path() / "a/b"), 01777u);
    // An existing directory with another mode is brought to the mode.
    fs::create_directory(dir.path() / "up");
    ::chmod((dir.path() / "up").c_str(), 0755);
    ASSERT_TRUE(secure_create_dir(dir.path() / "up", 01777).has_value());
    EXPECT_EQ(mode_of(dir.path() / "up"), 01777u);
    ::umask(old_mask);

    // A symbolic link in its place is refused, and its target keeps its mode.
    fs::create_directory(dir.path() / "elsewhere");
    ::chmod((dir.path() / "elsewhere").c_str(), 0750);
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "out");
    // Asks for 0700 while the link's target has 0750, so a chmod that went through the link would
    // show up in the mode check below.
    auto made = secure_create_dir(dir.path() / "out", 0700);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().to_string(), (dir.path() / "out").string() + " is a symlink, refusing to proceed");
    EXPECT_EQ(mode_of(dir.path() / "elsewhere"), 0750u);

    // A file in the way.
    support::write_file(dir.path() / "file", "");
    EXPECT_FALSE(secure_create_dir(dir.path() / "file", 0700).has_value());

    // Someone else's directory.
    if (::geteuid() == 0) {
        // Runs as root alone, because chown to another user needs it. That is also why the message
        // can name 0 as the expected owner.
        fs::create_directory(dir.path() / "foreign");
        ASSERT_EQ(::chown((dir.path() / "foreign").c_str(), 65534, 65534), 0);
        made = secure_create_dir(dir.path() / "foreign", 0700);
        ASSERT_FALSE(made.has_value());
        EXPECT_EQ(made.error().to_string(), (dir.path() / "foreign").string() + " owned by uid 65534, expected 0");
    }
}

TEST(ResidentLifecycleTest, StatmAndUploadDir) {
    // The result is the second number in the text times 4 KB: 678 * 4 = 2712. Words that are no
    // number are passed over, so "x 5 y 6 z" counts 6 and gives 24, and a line break separates
    // numbers like a blank, so 9 gives 36. With fewer than two numbers the result is 0.
    const struct {
        std::string text;
        std::uint64_t kb;
    } cases[] = {
        {"12345 678 90 1 0 2 0\n", 2712}, {"1 2", 8}, {"1", 0}, {"", 0}, {"x 5 y 6 z", 24}, {"  7\n9\n", 36},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_statm_rss_kb(c.text), c.kb) << c.text;
    EXPECT_GT(read_vmrss_kb(), 0u);
    const support::TempDir dir;
    EXPECT_EQ(read_vmrss_kb(dir.path() / "missing"), 0u);

    // A directory that does not exist counts as having no jobs and is no error. The ".bad" name
    // must not count either, or a file already set aside would go on looking like work to do.
    EXPECT_FALSE(upload_dir_has_jobs(dir.path() / "missing"));
    support::write_file(dir.path() / "1.upload_job.bad", "");
    EXPECT_FALSE(upload_dir_has_jobs(dir.path()));
    support::write_file(dir.path() / "1.upload_job", "");
    EXPECT_TRUE(upload_dir_has_jobs(dir.path()));
}

// Quarantine has to act on the directory entry and not on what it points to. Renaming a link
// leaves the target's name and content alone, which the unchanged "keep me" proves.
TEST(ResidentLifecycleTest, QuarantineRenamesTheEntryItself) {
    const support::TempDir dir;
    const support::LogCapture log("warn");
    const fs::path target = dir.path() / "precious";
    support::write_file(target, "keep me");
    fs::create_symlink(target, dir.path() / "1.upload_job");
    quarantine_bad_job(dir.path() / "1.upload_job");
    EXPECT_TRUE(fs::is_symlink(dir.path() / "1.upload_job.bad"));
    // symlink_status looks at the entry itself. A plain exists() on the path would follow a link
    // and answer for its target instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "1.upload_job")));
    EXPECT_EQ(support::read_file(target), "keep me");
    EXPECT_TRUE(log.contains("Quarantined malformed job file")) << log.lines();

    // The rename cannot replace a directory: the file is removed instead.
    support::write_file(dir.path() / "2.upload_job", "x");
    // A file cannot be renamed onto a directory, so this one under the ".bad" name forces the
    // second way out. The job file must still disappear, or the loop would meet it again.
    fs::create_directories(dir.path() / "2.upload_job.bad/inner");
    quarantine_bad_job(dir.path() / "2.upload_job");
    EXPECT_FALSE(fs::exists(dir.path() / "2.upload_job"));
    EXPECT_TRUE(log.contains("falling back to remove")) << log.lines();
}

TEST(ResidentLifecycleTest, MemoryThresholds) {
    // The threshold is 80 percent of the memory, held to at most 819200 KB (800 MB). So 1000000
    // gives 800000, while 1048576 would give 838860 and is cut to 819200. Zero means that the
    // memory is unknown and yields no threshold at all, which switches off the rules that depend
    // on one.
    const struct {
        std::uint64_t effective_kb;
        std::optional<std::uint64_t> exit_kb;
    } cases[] = {
        {0, std::nullopt},
        {1000000, 800000},
        {1048576, 819200},
        {1000, 800},
        {4194304, 819200},
        {UINT64_MAX, 819200},  // no overflow into a tiny threshold
    };
    for (const auto& c : cases) EXPECT_EQ(vmrss_exit_threshold_kb(c.effective_kb), c.exit_kb) << c.effective_kb;
    EXPECT_EQ(half_threshold_kb(819200), 409600u);
    // The expected value is what a product held at UINT64_MAX gives once divided by 100. It is far
    // below a true half, but it did not wrap round on the way.
    EXPECT_EQ(half_threshold_kb(UINT64_MAX), UINT64_MAX / 100);
}

TEST(ResidentLifecycleTest, LoopRulesAsDecisions) {
    int reads = 0;
    // Makes a reader that returns a fixed figure and adds to the shared `reads` counter whenever a
    // rule calls it. The counter is captured by reference, so the last checks of this test can
    // tell whether memory was looked at.
    const auto rss = [&reads](std::uint64_t value) {
        return RssReader([&reads, value] {
            ++reads;
            return value;
        });
    };
    const std::optional<std::uint64_t> known = 800000;  // half: 400000
    const std::optional<std::uint64_t> unknown;

    struct StayCase {
        std::string name;
        std::uint64_t stay_alive, idle, jobs;
        std::optional<std::uint64_t> exit_kb;
        std::uint64_t rss;
        bool leave;
    };
    // With fewer than 5 jobs, reaching the stay-alive time is enough to leave. From 5 jobs on, at
    // least 30 idle seconds are needed first, and then either the stay-alive time or memory at
    // half the exit threshold. With a half of 400000, an RSS of 400000 leaves and 399999 stays. A
    // stay-alive of 0 turns the rule off, however long the loop idles.
    const std::vector<StayCase> stay = {
        {"never with 0", 0, 100000, 0, known, 900000, false},
        {"few jobs: before the time", 10, 9, 4, known, 0, false},
        {"few jobs: at the time", 10, 10, 4, known, 0, true},
        {"busy: under 30 s even past the time", 10, 29, 5, known, 900000, false},
        {"busy: 30 s and past the time", 10, 30, 5, known, 0, true},
        {"busy: memory at half", 300, 30, 5, known, 400000, true},
        {"busy: memory below half", 300, 30, 5, known, 399999, false},
        {"busy: unknown memory never counts", 300, 30, 5, unknown, UINT64_MAX, false},
        {"busy: unknown memory, idle time still ends it", 300, 300, 5, unknown, 0, true},
    };
    for (const auto& c : stay) {
        EXPECT_EQ(stay_alive_expired(c.stay_alive, c.idle, c.jobs, c.exit_kb, rss(c.rss)), c.leave) << c.name;
    }

    struct SessionCase {
        std::string name;
        std::uint64_t files, cap;
        std::optional<std::uint64_t> exit_kb;
        std::uint64_t rss;
        SessionCapAction action;
    };
    // Nothing happens until the file count reaches the cap, and a cap of 0 never counts as
    // reached. At the cap, memory at or above half the threshold means Exit, and anything less
    // means Reset. Unknown memory is treated as no pressure, so it resets even at UINT64_MAX.
    const std::vector<SessionCase> session = {
        {"cap 0 disabled", 100000, 0, known, 900000, SessionCapAction::None},
        {"below the cap", 499, 500, known, 900000, SessionCapAction::None},
        {"cap under pressure", 500, 500, known, 400000, SessionCapAction::Exit},
        {"cap without pressure", 500, 500, known, 399999, SessionCapAction::Reset},
        {"cap with unknown memory", 500, 500, unknown, UINT64_MAX, SessionCapAction::Reset},
    };
    for (const auto& c : session) {
        EXPECT_EQ(session_cap_action(c.files, c.cap, c.exit_kb, rss(c.rss)), c.action) << c.name;
    }

    // Here the figure must be above the full threshold: 800001 leaves and 800000 stays. The
    // half-threshold rules above differ in that equality already counts.
    EXPECT_TRUE(memory_pressure_exit(known, rss(800001)));
    EXPECT_FALSE(memory_pressure_exit(known, rss(800000)));
    EXPECT_FALSE(memory_pressure_exit(unknown, rss(UINT64_MAX)));

    // The cases above have used the readers, so the counter starts afresh. Ten idle seconds of 300
    // and one file of 500 both settle the answer before memory matters, so neither call may read
    // it.
    reads = 0;
    EXPECT_FALSE(stay_alive_expired(300, 10, 0, known, rss(900000)));
    EXPECT_FALSE(session_cap_action(1, 500, known, rss(900000)) == SessionCapAction::Exit);
    EXPECT_EQ(reads, 0) << "RSS is read only where a rule needs it";
}

TEST(ResidentLifecycleTest, JobFailuresPersistPerFile) {
    const support::TempDir dir;
    const fs::path store = dir.path() / "failures";
    const fs::path job = dir.path() / "a.notify_job";
    const fs::path other = dir.path() / "b.notify_job";
    support::write_file(job, "x");
    support::write_file(other, "y");
    {
        // This object lives in its own block so that the next one cannot share its memory. The
        // counts it finds must have come from the store on disk.
        JobFailures failures(store);
        EXPECT_EQ(failures.count(job), 0u);
        EXPECT_EQ(failures.record(job), 1u);
        EXPECT_EQ(failures.record(job), 2u);
        EXPECT_EQ(failures.record(other), 1u);
    }
    // A later start sees the counts; unreadable lines in the store are skipped.
    support::write_file(store, support::read_file(store) + "garbage\n7 1 !!!\n");
    JobFailures again(store);
    EXPECT_EQ(again.count(job), 2u);
    EXPECT_EQ(again.count(other), 1u);
    again.clear(other);
    // A fresh object reads the store again, which shows that clear() reaches the disk and not just
    // the counts held by `again`.
    EXPECT_EQ(JobFailures(store).count(other), 0u);

    // A new file under the same name is another job (made while the old one still
    // exists, so that it cannot get the old inode).
    support::write_file(dir.path() / "replacement", "new");
    fs::rename(dir.path() / "replacement", job);
    EXPECT_EQ(again.count(job), 0u);
    EXPECT_EQ(again.record(job), 1u);
    // This is the last entry: the other job was cleared above, and the count of the replaced file
    // has not stayed behind under the same path.
    again.clear(job);
    EXPECT_FALSE(fs::exists(store)) << "an empty store leaves no file";
}

// A daemon run against a scratch resident directory, with a simulated clock, fake
// memory figures and recording job processors.
struct DaemonHarness {
    // Must stay ahead of `config`, whose initializer calls dir.path(): members are initialized in
    // the order of their declaration. Destruction runs the other way, so the scratch directory
    // outlasts everything declared below it.
    support::TempDir dir;
    ResidentConfig config = ResidentConfig{}.with_resident_dir(dir.path() / "resident");
    // Shared with the loop and set by note() or by a test's callbacks to end run(). It is not
    // reset by run(), so a harness that has been stopped needs store(false) before it can work
    // through jobs again.
    std::shared_ptr<std::atomic<bool>> shutdown = std::make_shared<std::atomic<bool>>(false);
    // Starts at the clock's epoch, so time_since_epoch() reads as the simulated time since the
    // harness was made. It carries over from one run() to the next.
    std::chrono::steady_clock::time_point now{};
    // The default figures keep the memory rules quiet: the exit threshold for this much memory is
    // 819200 KB and RSS is 1000 KB. Setting this field to 0 makes the memory unknown.
    std::uint64_t effective_kb = 8388608;
    std::uint64_t rss_kb = 1000;
    std::vector<std::string> processed;  // "upload:<name>" or "notify:<name>"
    // Stands in for the scan of a notify job; when empty, the job counts as clean. The second
    // argument tells whether the loop wants the job to give way. An error returned here is handed
    // to the loop unchanged.
    std::function<std::expected<NotifyJobResult, ResidentError>(const Job&, const std::function<bool()>&)> on_notify;
    std::function<std::expected<std::string, ResidentError>(const Job&)> on_upload;
    // What each upload job saw of the ignore-path list: whether `probe` was ignored.
    fs::path ignore_paths_file;
    fs::path probe = "/srv/www/probe.php";
    std::vector<bool> probe_ignored;
    // Moved into the loop by run(), so it serves a single run. A test that wants reports from a
    // later run has to set it again.
    std::optional<resident::stats_reporter::StatsReporter> reporter;
    // Points to a context that lives no longer than the run. Once run() has returned it may be
    // compared with null but not followed.
    ResidentScanContext* seen_context = nullptr;
    std::function<void()> on_idle;  // called for every idle pause
    // Compared with the length of `processed`, which also counts failed and interrupted jobs and
    // is not cleared between runs. A later run on the same harness therefore needs a limit above
    // the entries already there.
    std::size_t stop_after = 0;     // jobs; 0: never
    std::uint64_t upload_latency_ms = 1;
    // Replaces the recording upload processor (jobs are still noted).
    JobProcessors::UploadFn upload_processor;
    std::chrono::milliseconds real_pause{0};  // slept for real at each idle pause
    std::function<void(const fs::path&)> removing_job_file;
    // Called when a job has been read but its file has not yet been taken. A test can swap the
    // file in that gap.
    std::function<void(const Job&)> before_claim;
    bool answer_given_up = false;  // with the daemon's own answer to given-up uploads
    std::function<void(const fs::path&)> listing;
    // Hands the test a view of the queue while the loop runs, so peaks such as the bytes held can
    // be recorded. After run() returns there is no queue left to ask.
    std::function<void(const resident::job::JobQueue&)> queued;
    resident::systemd::WatchdogHooks watchdog;

    // A stay-alive of 0 never expires, so simulated pauses alone cannot end a run. A test of the
    // idle exit sets its own value.
    DaemonHarness() { config.stay_alive = 0; }

    fs::path upload_dir() const { return config.upload_dir(); }
    fs::path notify_dir() const { return config.notify_dir(); }
    // Lets a test plant files before the daemon starts. The modes do not matter here, since
    // start-up brings the directories to the ones it needs.
    void make_dirs() const {
        fs::create_directories(upload_dir());
        fs::create_directories(notify_dir());
    }

    // How many entries of the daemon's directory `sub` (CLAIMED_DIR or MOVED_ASIDE_DIR)
    // came from a file named `name`.
    std::size_t held(std::string_view sub, const std::string& name) const {
        std::size_t count = 0;
        std::error_code ec;
        // The overload with an error code gives an empty range when the directory does not exist,
        // so a daemon that has not taken anything yet counts as 0 and nothing is thrown.
        for (const auto& entry : fs::directory_iterator(config.input_dir() / sub, ec)) {
            const std::string entry_name = entry.path().filename().string();
            // The daemon puts a prefix and a dash before the original name. Including the dash in
            // the comparison keeps "1.upload_job" from also matching an entry made from
            // "11.upload_job".
            if (entry_name.ends_with("-" + name)) ++count;
        }
        return count;
    }

    // Called at the end of a processor, so the job that reaches `stop_after` is still answered and
    // cleaned up by the loop before it sees the flag.
    void note(const Job& job, std::string_view kind) {
        processed.push_back(std::string(kind) + ":" + job.path.filename().string());
        if (stop_after != 0 && processed.size() >= stop_after) shutdown->store(true);
    }

    // One call stands for one start of the daemon. Processors and hooks are built anew and capture
    // `this`, while `processed`, `now`, `shutdown` and the files on disk carry over, which is how
    // tests play several starts in a row.
    std::expected<void, ResidentError> run() {
        JobProcessors processors;
        processors.notify = [this](const Job& job, const ResidentConfig&, ResidentScanContext& context,
                                   ResidentStats& stats, const std::function<bool()>& interrupted)
            -> std::expected<NotifyJobResult, ResidentError> {
            seen_context = &context;
            auto out = on_notify ? on_notify(job, interrupted)
                                 : std::expected<NotifyJobResult, ResidentError>(NotifyJobResult{NotifyJobResult::Clean{1}});
            // An interrupted run is unfinished work and stays out of the job count, though it is
            // noted under its own word. A failed run holds no result, so `out` is tested before it
            // is read; it is noted as "notify" like a completed one.
            if (out && !out->interrupted()) ++stats.notify_jobs;
            note(job, out && out->interrupted() ? "interrupted" : "notify");
            return out;
        };
        processors.upload = [this](const Job& job, const ResidentConfig& settings, ResidentScanContext& context,
                                   ResidentStats& stats, const whitelist::IgnorePathList& ignore,
                                   const std::function<bool()>& interrupted,
                                   const std::function<void()>& before_signal)
            -> std::expected<std::string, ResidentError> {
            if (upload_processor) {
                auto out = upload_processor(job, settings, context, stats, ignore, interrupted, before_signal);
                note(job, "upload");
                return out;
            }
            seen_context = &context;
            // Asked before `on_upload` runs, so a list that the callback changes cannot affect the
            // answer for the same job, only for later ones.
            probe_ignored.push_back(ignore.is_ignored(probe));
            auto out = on_upload ? on_upload(job) : std::expected<std::string, ResidentError>("Clean");
            // Only a job that was answered counts in the statistics. A failed one still goes
            // through note() and so counts towards `stop_after`.
            if (out) {
                stats.record_upload_job(upload_latency_ms);
                ++stats.files_upload;
            }
            note(job, "upload");
            return out;
        };
        if (answer_given_up) {
            processors.upload_given_up = [](std::uint32_t pid, const resident::job::FileIdentity& file,
                                            const fs::path& shown) { resident::upload::answer_given_up(pid, file, shown); };
        }
        LoopHooks hooks;
        hooks.before_claim = before_claim;
        hooks.now = [this] { return now; };
        hooks.sleep = [this](std::chrono::milliseconds d) {
            // The clock moves first, so `on_idle` already sees the time after the pause. The real
            // sleep is for tests that wait for another process, which simulated time does not help
            // along.
            now += d;
            if (real_pause.count() > 0) std::this_thread::sleep_for(real_pause);
            if (on_idle) on_idle();
        };
        hooks.vmrss_kb = [this] { return rss_kb; };
        hooks.effective_memory_kb = [this] { return effective_kb; };
        hooks.trim = [] {};
        hooks.parse_timing.now = [this] { return now; };
        // Waiting for a half-written job file moves the same clock but does not call `on_idle`.
        // Such waits therefore show up in measured times and not in a test's count of idle pauses.
        hooks.parse_timing.sleep = [this](std::chrono::milliseconds d) { now += d; };
        // Without a list of its own, a test gets a path in its scratch directory where no file was
        // made, so the outcome does not depend on a list installed on the machine.
        hooks.ignore_paths_file = ignore_paths_file.empty() ? dir.path() / "no-ignore-paths" : ignore_paths_file;
        hooks.removing_job_file = removing_job_file;
        hooks.listing = listing;
        hooks.queued = queued;
        hooks.watchdog = watchdog;
        auto context = ResidentScanContext::create(config, {}, nullptr);
        return run_resident_mode_with_reporter(config, std::move(context), std::move(reporter), shutdown,
                                               std::move(processors), std::move(hooks));
    }
};

TEST(ResidentLifecycleTest, StartUpSecuresDirectoriesAndLoadsExistingJobs) {
    DaemonHarness daemon;
    daemon.make_dirs();
    ::chmod(daemon.upload_dir().c_str(), 0755);
    support::write_file(daemon.upload_dir() / "10.upload_job", job_text({"/tmp/a"}));
    support::write_file(daemon.notify_dir() / "n1.notify_job", job_text({"/tmp/b", "/tmp/c"}));
    support::write_file(daemon.notify_dir() / "broken.notify_job", "{");
    // Long enough for the cut-short file to stay so past the parse window.
    int idle = 0;
    daemon.on_idle = [&] {
        if (++idle == 3) daemon.shutdown->store(true);
    };
    const support::LogCapture log("resident=debug");
    ASSERT_TRUE(daemon.run().has_value()) << log.lines();

    EXPECT_EQ(mode_of(daemon.config.resident_dir), 0755u);
    EXPECT_EQ(mode_of(daemon.config.input_dir()), 0755u);
    // This directory was set to 0755 above and must come out as 01777: every user may add a job
    // file, and the sticky bit keeps users from removing or renaming the files of others. The
    // notify and output directories are closed to other users.
    EXPECT_EQ(mode_of(daemon.upload_dir()), 01777u);
    EXPECT_EQ(mode_of(daemon.notify_dir()), 0700u);
    EXPECT_EQ(mode_of(daemon.config.output_dir()), 0700u);
    // The cut-short file is not among the two loaded jobs. It goes aside later, once it has stayed
    // unfinished past its window.
    EXPECT_TRUE(log.has_message("Loaded 2 existing jobs (1 upload, 1 notify)")) << log.lines();
    EXPECT_TRUE(fs::exists(daemon.notify_dir() / "broken.notify_job.bad"));
    EXPECT_EQ(daemon.processed, (std::vector<std::string>{"upload:10.upload_job", "notify:n1.notify_job"}));
    EXPECT_FALSE(fs::exists(daemon.upload_dir() / "10.upload_job"));
    EXPECT_FALSE(fs::exists(daemon.notify_dir() / "n1.notify_job"));
    EXPECT_TRUE(log.contains("Shutting down resident mode daemon")) << log.lines();
}

TEST(ResidentLifecycleTest, SystemdHearsReadyAfterTheExistingJobsAndStoppingAtTheEnd) {
    const support::NotifyListener listener;
    const support::EnvVar notify("NOTIFY_SOCKET", listener.name);
    const support::EnvVar fds("LISTEN_FDS", std::nullopt);
    // Interval 0: no watchdog thread, so every datagram below comes from the loop itself.
    const support::EnvVar usec("WATCHDOG_USEC", "0");
    DaemonHarness daemon;
    daemon.make_dirs();
    support::write_file(daemon.notify_dir() / "n1.notify_job", job_text({"/tmp/b"}));
    daemon.stop_after = 1;
    const support::LogCapture log("resident=debug");
    ASSERT_TRUE(daemon.run().has_value()) << log.lines();

    // Collects until 100 ms pass without a datagram. The run is over by then, so this takes in
    // what is already waiting on the socket.
    std::vector<std::string> heard;
    while (auto message = listener.next(std::chrono::milliseconds(100))) heard.push_back(*message);
    ASSERT_GE(heard.size(), 2U);
    EXPECT_EQ(heard.front(), "MAINPID=" + std::to_string(::getpid()) + "\nREADY=1");
    EXPECT_EQ(heard.back(), "STOPPING=1");
    // Between the first and the last message there may be any number of watchdog pings, including
    // none, but nothing else: a second READY or an early STOPPING would fail here.
    for (std::size_t i = 1; i + 1 < heard.size(); ++i) EXPECT_EQ(heard[i], "WATCHDOG=1");
    const auto& lines = log.lines();
    const auto loaded = lines.find("Loaded 1 existing jobs (0 upload, 1 notify)");
    ASSERT_NE(loaded, std::string::npos) << lines;
    // Positions in the captured text stand for order in time. READY must follow the loading of the
    // existing jobs, and STOPPING must follow the shutdown message.
    EXPECT_LT(loaded, lines.find("sd_notify: MAINPID=")) << lines;
    EXPECT_LT(lines.find("Shutting down resident mode daemon"), lines.find("sd_notify: STOPPING=1")) << lines;

    // A daemon that cannot secure its directories tells systemd nothing.
    DaemonHarness broken;
    fs::create_directories(broken.config.resident_dir);
    // A plain file where the input directory belongs makes start-up fail. The listener was emptied
    // above, so a datagram arriving now could only come from this run.
    support::write_file(broken.config.input_dir(), "");
    ASSERT_FALSE(broken.run().has_value());
    EXPECT_EQ(listener.next(std::chrono::milliseconds(50)), std::nullopt);
}

TEST(ResidentLifecycleTest, EmptyStartAndSymlinkedOutput) {
    {
        DaemonHarness daemon;
        // The flag is already set before the start. Start-up still runs in full and reports its
        // empty count, and the loop then ends as a normal shutdown and not as an error.
        daemon.shutdown->store(true);
        const support::LogCapture log("info");
        ASSERT_TRUE(daemon.run().has_value());
        EXPECT_TRUE(log.has_message("Loaded 0 existing jobs (0 upload, 0 notify)")) << log.lines();
    }
    DaemonHarness daemon;
    fs::create_directories(daemon.config.resident_dir);
    fs::create_directory(daemon.dir.path() / "elsewhere");
    // The target is an ordinary directory, so it is the link itself that start-up refuses. The
    // error has to name the output path as configured and not the place it leads to.
    fs::create_directory_symlink(daemon.dir.path() / "elsewhere", daemon.config.output_dir());
    const auto done = daemon.run();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().kind, ResidentError::Kind::Init);
    const std::string out = daemon.config.output_dir().string();
    EXPECT_EQ(done.error().to_string(), "Initialization failed: Failed to secure directory \"" + out + "\": " + out +
                                            " is a symlink, refusing to proceed");
}

TEST(ResidentLifecycleTest, UploadsGoFirstAndPreemptNotifyJobs) {
    DaemonHarness daemon;
    daemon.make_dirs();
    support::write_file(daemon.notify_dir() / "old.notify_job", job_text({"/a"}));
    support::write_file(daemon.upload_dir() / "1.upload_job", job_text({"/a"}));
    support::write_file(daemon.upload_dir() / "2.upload_job", job_text({"/a"}));
    bool planted = false;
    // The first notify run sees an upload job arrive and stops; the second finishes.
    daemon.on_notify = [&](const Job&, const std::function<bool()>& interrupted) -> std::expected<NotifyJobResult, ResidentError> {
        // The first check must say false, which shows that both earlier uploads were finished
        // before the notify job began. After the third file is written the same function has to
        // turn true, although the loop itself is not running at that moment.
        if (!planted) {
            EXPECT_FALSE(interrupted());
            support::write_file(daemon.upload_dir() / "3.upload_job", job_text({"/a"}));
            planted = true;
        }
        if (interrupted()) return NotifyJobResult{NotifyJobResult::Interrupted{}};
        return NotifyJobResult{NotifyJobResult::Clean{1}};
    };
    // Five entries are expected: three uploads, the interrupted notify run and its second run. The
    // interrupted run counts here too.
    daemon.stop_after = 5;
    ASSERT_TRUE(daemon.run().has_value());
    EXPECT_EQ(daemon.processed, (std::vector<std::string>{"upload:1.upload_job", "upload:2.upload_job",
                                                          "interrupted:old.notify_job", "upload:3.upload_job",
                                                          "notify:old.notify_job"}));
    EXPECT_FALSE(fs::exists(daemon.notify_dir() / "old.notify_job"));
}

TEST(ResidentLifecycleTest, UnusableJobsAreMovedAsideAndTheLoopGoesOn) {
    DaemonHarness daemon;
    daemon.make_dirs();
    support::write_file(daemon.upload_dir() / "abc.upload_job", job_text({"/a"}));
    // The upload processor's answer to a name that is no PID.
    daemon.on_upload = [](const Job& job) -> std::expected<std::string, ResidentError> {
        // A job_parse error costs the daemon this one job, and the loop goes on. The scanner error
        // in the test of failing starts ends the whole run instead.
        if (!job.upload_pid()) {
            return std::unexpected(ResidentError::job_parse(job.path, "Could not extract PID from upload job filename"));
        }
        return "Clean";
    };
    int idle = 0;
    daemon.on_idle = [&] {
        // Written while the daemon runs: a bad one, then a good one.
        if (++idle == 1) support::write_file(daemon.upload_dir() / "7.upload_job", "not json");
        if (idle == 2) support::write_file(daemon.upload_dir() / "8.upload_job", job_text({"/b"}));
    };
    daemon.stop_after = 2;
    ASSERT_TRUE(daemon.run().has_value());
    // "7.upload_job" is absent because its text never became a job: it fails at reading and gets
    // its ".bad" name in place. "abc.upload_job" parsed well, was taken and failed in the
    // processor.
    EXPECT_EQ(daemon.processed, (std::vector<std::string>{"upload:abc.upload_job", "upload:8.upload_job"}));
    // A job that could not be used once taken is moved aside from where it was taken.
    EXPECT_EQ(daemon.held(MOVED_ASIDE_DIR, "abc.upload_job"), 1u);
    EXPECT_TRUE(fs::exists(daemon.upload_dir() / "7.upload_job.bad"));
}

TEST(ResidentLifecycleTest, AFailingJobEndsAtMostThreeStarts) {
    DaemonHarness daemon;
    daemon.make_dirs();
    const fs::path job = daemon.notify_dir() / "poison.notify_job";
    support::write_file(job, job_text({"/a"}));
    daemon.on_notify = [](const Job&, const std::function<bool()>&) -> std::expected<NotifyJobResult, ResidentError> {
        return std::unexpected(ResidentError::scanner("engine fell over"));
    };
    // Each pass is one start of the daemon on the same directories. The failure count has to come
    // from the store in the resident directory, since nothing else of the loop outlives run(). The
    // first two starts leave the job in place and the third moves it aside.
    for (int start = 1; start <= 3; ++start) {
        const support::LogCapture log("error");
        const auto done = daemon.run();
        ASSERT_FALSE(done.has_value()) << start;
        EXPECT_EQ(done.error().to_string(), "Scanner error: engine fell over");
        EXPECT_EQ(fs::exists(job), start < 3) << start;
        EXPECT_EQ(log.contains("moving it aside"), start == 3) << log.lines();
    }
    EXPECT_TRUE(fs::exists(daemon.notify_dir() / "poison.notify_job.bad"));
    // The fourth start finds nothing to fail on.
    daemon.shutdown->store(true);
    EXPECT_TRUE(daemon.run().has_value());

    // A new file under the old name starts counting again, and success forgets.
    support::write_file(job, job_text({"/a"}));
    daemon.shutdown->store(false);
    EXPECT_FALSE(daemon.run().has_value());
    daemon.on_notify = nullptr;
    // The four failed runs have left four entries in `processed`, so the limit is set one above
    // them. A plain 1 would be right only for a new harness.
    daemon.stop_after = daemon.processed.size() + 1;
    EXPECT_TRUE(daemon.run().has_value());
    EXPECT_FALSE(fs::exists(job));
    EXPECT_FALSE(fs::exists(daemon.config.resident_dir / JOB_FAILURES_FILE));
}

TEST(ResidentLifecycleTest, IdleAndMemoryExits) {
    support::LogCapture log("info");
    {
        // Stay-alive with few jobs: about ten seconds after start-up.
        DaemonHarness daemon;
        daemon.config.stay_alive = 10;
        const auto start = daemon.now;
        ASSERT_TRUE(daemon.run().has_value());
        // These are simulated seconds, added up from the loop's own pauses. The bound of 11 shows
        // that the pauses are short enough for the loop to notice the time soon after it has
        // passed.
        EXPECT_GE(daemon.now - start, std::chrono::seconds(10));
        EXPECT_LT(daemon.now - start, std::chrono::seconds(11));
        EXPECT_TRUE(log.contains("Stay-alive timeout reached (jobs_processed=0, notify_files_session=0)")) << log.lines();
    }
    // 25 jobs with RSS above the threshold: a restart when memory is known, none
    // when it is not.
    for (const bool known : {true, false}) {
        log.clear();
        DaemonHarness daemon;
        daemon.make_dirs();
        daemon.effective_kb = known ? 1048576 : 0;
        daemon.rss_kb = 900000;
        for (int i = 0; i < 25; ++i) {
            support::write_file(daemon.upload_dir() / (std::to_string(100 + i) + ".upload_job"), job_text({"/a"}));
        }
        int idle = 0;
        daemon.on_idle = [&] {
            if (++idle == 50) daemon.shutdown->store(true);
        };
        ASSERT_TRUE(daemon.run().has_value());
        EXPECT_EQ(daemon.processed.size(), 25u);
        // Both figures are whole megabytes, rounded down: 900000 / 1024 gives 878 and 819200 /
        // 1024 gives 800. With memory unknown the same RSS must not end the run.
        EXPECT_EQ(log.contains("Memory pressure exit: VmRSS=878 MB > threshold=800 MB"), known) << log.lines();
        // With a known threshold the loop leaves right after the jobs, before its first idle
        // pause. Otherwise it idles until the callback stops it at the 50th.
        EXPECT_EQ(idle, known ? 0 : 50);
    }
}

TEST(ResidentLifecycleTest, SessionCapResetsWithoutPressure) {
    DaemonHarness daemon;
    daemon.make_dirs();
    // Two files are enough to reach the cap. The first job has exactly two and meets it at an RSS
    // of 100 KB, far from pressure, so the session count goes back to 0 and the daemon stays.
    daemon.config.session_cap = 2;
    daemon.effective_kb = 1048576;  // threshold 838860, half 419430
    daemon.rss_kb = 100;
    support::write_file(daemon.notify_dir() / "a.notify_job", job_text({"/a", "/b"}));
    int idle = 0;
    daemon.on_idle = [&] {
        ++idle;
        if (idle == 1) {
            // The count was reset, so the cap is far again; now memory grows.
            daemon.rss_kb = 500000;
            // An RSS of 500000 KB lies above half the exit threshold (409600) and below the
            // threshold itself (819200). So the plain memory rule stays quiet, and only the
            // session cap can end the run.
            support::write_file(daemon.notify_dir() / "b.notify_job", job_text({"/a", "/b", "/c"}));
        }
        if (idle == 20) daemon.shutdown->store(true);
    };
    const support::LogCapture log("info");
    ASSERT_TRUE(daemon.run().has_value());
    EXPECT_EQ(daemon.processed.size(), 2u);
    // The figure 3/2 proves the reset: the second job's three files were counted from 0. Without
    // it the count would have been 5. It also shows that the files named in the job count, not the
    // number in the processor's answer.
    EXPECT_TRUE(log.contains("Session notify-file limit reached (3/2) under memory pressure")) << log.lines();
}

TEST(ResidentLifecycleTest, UploadJobsGetTheContextAndTheIgnorePathsOfTheirTime) {
    DaemonHarness daemon;
    daemon.make_dirs();
    daemon.ignore_paths_file = daemon.dir.path() / "ignore-paths.txt";
    support::write_file(daemon.upload_dir() / "1.upload_job", job_text({"/a"}));
    daemon.on_upload = [&](const Job& job) -> std::expected<std::string, ResidentError> {
        // The agent adds the path while the first job runs; the next job sees it.
        if (job.path.filename() == "1.upload_job") {
            // The list holds one path per line in base64. It is written while the first job is
            // being handled, after that job's own check was noted, so a list read once at start-up
            // would give false for both jobs.
            support::write_file(daemon.ignore_paths_file, utils::base64::encode(daemon.probe.string()) + "\n");
            support::write_file(daemon.upload_dir() / "2.upload_job", job_text({"/a"}));
        }
        return "Clean";
    };
    daemon.stop_after = 2;
    ASSERT_TRUE(daemon.run().has_value());
    EXPECT_EQ(daemon.processed, (std::vector<std::string>{"upload:1.upload_job", "upload:2.upload_job"}));
    EXPECT_EQ(daemon.probe_ignored, (std::vector<bool>{false, true}));
    ASSERT_NE(daemon.seen_context, nullptr);
}

TEST(ResidentLifecycleTest, UsageReportEveryThreeHoursAndAtShutdown) {
    support::FakeHttpServer server([](const support::FakeHttpRequest&) { return support::FakeHttpAnswer{.body = "ok"}; });
    DaemonHarness daemon;
    daemon.make_dirs();
    daemon.upload_latency_ms = 1500;
    // The reporter gets the simulated time as its starting point. With the real clock, the three
    // hours added below would not match its idea of the elapsed time.
    auto reporter = resident::stats_reporter::StatsReporter::create("9.9.9", "db-42", daemon.now,
                                                                    {.endpoint = server.url() + "/api/send-message"});
    ASSERT_TRUE(reporter.has_value());
    daemon.reporter.emplace(std::move(*reporter));
    support::write_file(daemon.upload_dir() / "5.upload_job", job_text({"/a"}));
    int idle = 0;
    daemon.on_idle = [&] {
        ++idle;
        // Three hours pass in one idle pause; the report is then due at the next pass.
        if (idle == 1) daemon.now += std::chrono::hours(3);
        if (idle == 3) daemon.shutdown->store(true);
    };
    const support::LogCapture log("info");
    ASSERT_TRUE(daemon.run().has_value()) << log.lines();

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u) << log.lines();
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/api/send-message");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
    const auto periodic = support::Json::parse(requests[0].body)["payload"];
    const auto final_report = support::Json::parse(requests[1].body)["payload"];
    ASSERT_TRUE(periodic.valid() && final_report.valid()) << requests[0].body << requests[1].body;
    // The periodic report holds the upload job; the final one only what followed it.
    EXPECT_EQ(periodic["files_upload"], 1);
    EXPECT_EQ(periodic["upload_job_latency_p50_ms"], 1500);
    EXPECT_EQ(periodic["upload_job_latency_avg"], 1.5);
    EXPECT_EQ(periodic["running_time"], 10800);
    EXPECT_EQ(periodic["period"], 10800);
    // Sending a report starts a new period and sets the counters back, while the running time goes
    // on from the start of the daemon. The few short pauses since the first report round down to a
    // period of 0.
    EXPECT_EQ(final_report["files_upload"], 0);
    EXPECT_EQ(final_report["upload_job_latency_p50_ms"], 0);
    EXPECT_EQ(final_report["running_time"], 10800);
    EXPECT_EQ(final_report["period"], 0);
    EXPECT_TRUE(log.has_message("Final statistics: 0 upload jobs, 0 notify jobs, 0 files scanned, 0 malware detected, "
                                "notify_files_session=0/500, VmRSS=0 MB"))
        << log.lines();
}

// The same three hours pass as in the test above, but with nobody to report to. The counters must
// not be cleared then, or the job would vanish from the final statistics.
TEST(ResidentLifecycleTest, WithoutReporterTheCountersStay) {
    DaemonHarness daemon;
    daemon.make_dirs();
    support::write_file(daemon.upload_dir() / "5.upload_job", job_text({"/a"}));
    int idle = 0;
    daemon.on_idle = [&] {
        if (++idle == 1) daemon.now += std::chrono::hours(3);
        if (idle == 3) daemon.shutdown->store(true);
    };
    const support::LogCapture log("info");
    ASSERT_TRUE(daemon.run().has_value());
    EXPECT_TRUE(log.contains("Final statistics: 1 upload jobs")) << log.lines();
}

TEST(ResidentLifecycleTest, AProcessSubmittingUploadsBackToBackGetsEveryVerdict) {
    support::ScannerKit kit;
    const std::shared_ptr<const scanner::Scanner> scanner = kit.scanner();
    ASSERT_NE(scanner, nullptr);
    const auto file = kit.write_file("index.php", support::samples::CLEAN_PHP);
    resident::JobScanner scan;
    scan.scanner = scanner;
    DaemonHarness daemon;
    daemon.make_dirs();
    daemon.upload_processor = [&scan](const Job& job, const ResidentConfig&, ResidentScanContext&, ResidentStats& stats,
                                      const whitelist::IgnorePathList& ignore, const std::function<bool()>& interrupted,
                                      const std::function<void()>& before_signal)
        -> std::expected<std::string, ResidentError> {
        // `before_signal` has to be handed on, since it lets the loop finish with the job file
        // before the waiter hears anything. If the signal came first, the process could write its
        // next job under the same PID name, and the late removal would delete that one.
        const resident::upload::UploadLoop loop{interrupted, before_signal};
        auto verdict = resident::upload::process_upload_job(job, scan, stats, {}, ignore, nullptr, loop);
        if (!verdict) return std::unexpected(verdict.error());
        return std::string(resident::upload::debug_name(*verdict));
    };
    // Each removal comes a few milliseconds late: time enough for a process that got
    // its signal first to write its next job under the same name.
    daemon.removing_job_file = [](const fs::path&) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
    // The uploader is a real process and needs real time to write its next job. Without this pause
    // the loop would spin through simulated pauses at full speed.
    daemon.real_pause = std::chrono::milliseconds(1);
    constexpr int JOBS = 200;
    auto uploader = support::BackToBackUploader::start(daemon.upload_dir(), {file.string()}, JOBS);
    daemon.stop_after = JOBS;
    // A lost job leaves the uploader waiting until its patience runs out.
    daemon.on_idle = [&] {
        // Normally `stop_after` ends the run. This second way out covers a lost job, where the
        // daemon would never reach its count and the test would hang instead of failing at the
        // checks below.
        if (uploader.finished()) daemon.shutdown->store(true);
    };
    ASSERT_TRUE(daemon.run().has_value());
    EXPECT_EQ(uploader.wait(std::chrono::seconds(30)), JOBS);
    EXPECT_EQ(daemon.processed.size(), static_cast<std::size_t>(JOBS));
}

TEST(ResidentLifecycleTest, AStuckLoopStopsPingingTheWatchdog) {
    const support::NotifyListener listener;
    const support::EnvVar notify("NOTIFY_SOCKET", listener.name);
    const support::EnvVar fds("LISTEN_FDS", std::nullopt);
    const support::EnvVar usec("WATCHDOG_USEC", "200000");  // a ping due every 100 ms, one each tick
    DaemonHarness daemon;
    daemon.make_dirs();
    support::write_file(daemon.notify_dir() / "n1.notify_job", job_text({"/a"}));
    // The hooks let the test release the watchdog's ticks one by one, so the checks do not depend
    // on how fast the machine is.
    support::WatchdogTicks ticks(daemon.shutdown);
    daemon.watchdog = ticks.hooks();
    // Takes what has already arrived and does not wait, so the result of one phase cannot pick up
    // datagrams of the next.
    const auto drain = [&listener] {
        std::vector<std::string> got;
        while (auto message = listener.next(std::chrono::milliseconds(0))) got.push_back(*message);
        return got;
    };
    std::vector<std::string> while_stuck;
    bool stuck_done = false;
    daemon.on_notify = [&](const Job&, const std::function<bool()>&) -> std::expected<NotifyJobResult, ResidentError> {
        // Stuck where nothing reports progress, as in a connect that never returns:
        // the first tick may still see the loop's last move, the next ones see none.
        EXPECT_TRUE(ticks.step());
        (void)drain();
        for (int tick = 0; tick < 5; ++tick) EXPECT_TRUE(ticks.step());
        while_stuck = drain();
        stuck_done = true;
        return NotifyJobResult{NotifyJobResult::Clean{1}};
    };
    std::vector<std::string> moving;
    daemon.on_idle = [&] {
        // The loop may pause before the job has run. Those pauses must not use up a tick, or the
        // count of pings after the job would be off.
        if (!stuck_done) return;
        // Moving again, the loop is reported alive again.
        EXPECT_TRUE(ticks.step());
        moving = drain();
        daemon.shutdown->store(true);
    };
    const support::LogCapture log("resident=warn");
    ASSERT_TRUE(daemon.run().has_value());
    // The streamed text is evaluated only when the check fails, so front() is never called on an
    // empty vector.
    EXPECT_TRUE(while_stuck.empty()) << while_stuck.size() << " datagrams, first " << while_stuck.front();
    EXPECT_TRUE(log.contains("no progress of the event loop in the last")) << log.lines();
    EXPECT_EQ(moving, std::vector<std::string>{"WATCHDOG=1"});
    const std::vector<std::string> after = drain();
    EXPECT_NE(std::find(after.begin(), after.end(), "STOPPING=1"), after.end());
}

TEST(ResidentLifecycleTest, AJobThatEndsTheProcessIsMovedAsideAfterThreeStarts) {
    for (const JobType kind : {JobType::Notify, JobType::Upload}) {
        const std::string word = kind == JobType::Notify ? "notify" : "upload";
        SCOPED_TRACE(word);
        DaemonHarness daemon;
        daemon.make_dirs();
        const fs::path dir = kind == JobType::Notify ? daemon.notify_dir() : daemon.upload_dir();
        const fs::path poison = dir / ("1." + word + "_job");
        const fs::path behind = dir / ("2." + word + "_job");
        support::write_file(poison, job_text({"/a"}));
        support::write_file(behind, job_text({"/b"}));
        // The process ends during the job, as on running out of memory; the test's
        // own process only notes a fourth start.
        const pid_t test_process = ::getpid();
        // The process number tells a forked start from the test itself. _exit ends the child at
        // once, without destructors or exit handlers, so nothing can be saved after the job has
        // begun. The count of starts must therefore be on disk before the processor is called.
        const auto end_on_poison = [&poison, test_process](const Job& job) {
            if (job.path != poison) return;
            if (::getpid() != test_process) ::_exit(7);
            ADD_FAILURE() << "the job was started a fourth time";
        };
        daemon.on_notify = [&](const Job& job, const std::function<bool()>&)
            -> std::expected<NotifyJobResult, ResidentError> {
            end_on_poison(job);
            return NotifyJobResult{NotifyJobResult::Clean{1}};
        };
        daemon.on_upload = [&](const Job& job) -> std::expected<std::string, ResidentError> {
            end_on_poison(job);
            return "Clean";
        };
        for (int start = 1; start <= 3; ++start) {
            // What the child changes in the harness, such as `processed` and `now`, is gone with
            // the child. Only the files in the scratch directory reach the next start.
            const int status = support::run_in_child([&] { (void)daemon.run(); });
            ASSERT_TRUE(WIFEXITED(status)) << start;
            EXPECT_EQ(WEXITSTATUS(status), 7) << start;
            // A taken upload job waits in the daemon's own directory.
            EXPECT_TRUE(kind == JobType::Notify ? fs::exists(poison) : daemon.held(CLAIMED_DIR, "1.upload_job") == 1)
                << start;
            // The second job must still be waiting after each of the three starts, which shows
            // that the bad one came first every time and kept the daemon from getting further.
            EXPECT_TRUE(fs::exists(behind)) << start;
        }
        // The fourth start runs in the test process. It sets the bad job aside without calling a
        // processor, so the one entry noted is the job behind it.
        daemon.stop_after = 1;
        const support::LogCapture log("error");
        ASSERT_TRUE(daemon.run().has_value());
        EXPECT_EQ(daemon.processed, (std::vector<std::string>{word + ":" + behind.filename().string()}));
        if (kind == JobType::Notify) {
            EXPECT_TRUE(fs::exists(poison.string() + ".bad"));
        } else {
            EXPECT_EQ(daemon.held(CLAIMED_DIR, "1.upload_job"), 0u);
            EXPECT_EQ(daemon.held(MOVED_ASIDE_DIR, "1.upload_job"), 1u);
        }
        EXPECT_FALSE(fs::exists(behind));
        EXPECT_TRUE(log.contains("was started 3 times without completing; moving it aside")) << log.lines();
    }
}

TEST(ResidentLifecycleTest, AnInterruptedJobIsNoFailedStart) {
    DaemonHarness daemon;
    daemon.make_dirs();
    const fs::path job = daemon.notify_dir() / "long.notify_job";
    support::write_file(job, job_text({"/a"}));
    int runs = 0;
    // Five pre-emptions, then it completes: giving way never counts against it.
    daemon.on_notify = [&](const Job&, const std::function<bool()>&) -> std::expected<NotifyJobResult, ResidentError> {
        if (++runs <= 5) return NotifyJobResult{NotifyJobResult::Interrupted{}};
        return NotifyJobResult{NotifyJobResult::Clean{1}};
    };
    // Five interrupted runs and the completed one make six. Three failed starts would already have
    // moved the file aside, so getting this far shows that giving way is not counted as one.
    daemon.stop_after = 6;
    ASSERT_TRUE(daemon.run().has_value());
    EXPECT_EQ(daemon.processed.back(), "notify:long.notify_job");
    EXPECT_FALSE(fs::exists(job));
    EXPECT_FALSE(fs::exists(job.string() + ".bad"));
    EXPECT_FALSE(fs::exists(daemon.config.resident_dir / JOB_FAILURES_FILE));
}

TEST(ResidentLifecycleTest, HalfWrittenJobFilesWaitForALaterPollInsteadOfHoldingUpOthers) {
    DaemonHarness daemon;
    daemon.make_dirs();
    // A hundred files their writers have not finished (empty, or cut short), listed
    // before a finished job.
    for (int i = 0; i < 100; ++i) {
        // Even numbers are empty and odd ones stop in the middle of a base64 string. Both are what
        // a reader sees while a writer is still at work, and neither may be taken for a broken
        // file at once.
        const std::string_view unfinished = i % 2 == 0 ? "" : R"({"files":["L2)";
        support::write_file(daemon.upload_dir() / fmt::format("1{:03}.upload_job", i), unfinished);
    }
    support::write_file(daemon.upload_dir() / "5.upload_job", job_text({"/a"}));
    const auto start = daemon.now;
    std::optional<std::chrono::steady_clock::duration> answered_after;
    daemon.on_upload = [&](const Job& job) -> std::expected<std::string, ResidentError> {
        if (job.path.filename() == "5.upload_job") answered_after = daemon.now - start;
        return "Clean";
    };
    int idle = 0;
    daemon.on_idle = [&] {
        // One writer finishes a little later.
        if (++idle == 1) support::write_file(daemon.upload_dir() / "1001.upload_job", job_text({"/b"}));
        if (idle == 5) daemon.shutdown->store(true);
    };
    const support::LogCapture log("resident=debug");
    ASSERT_TRUE(daemon.run().has_value());
    ASSERT_TRUE(answered_after.has_value()) << log.lines();
    // Both sleep hooks move `now`, so a wait for even one of the hundred unfinished files would
    // make this figure larger than zero.
    EXPECT_EQ(*answered_after, std::chrono::steady_clock::duration::zero()) << "no reader waited for a writer";
    EXPECT_EQ(daemon.processed, (std::vector<std::string>{"upload:5.upload_job", "upload:1001.upload_job"}));
    EXPECT_TRUE(log.contains("Job file \"" + (daemon.upload_dir() / "1000.upload_job").string() +
                             "\" looks unfinished; reading it again later"))
        << log.lines();
    // Unfinished for longer than the window: moved aside like any unusable file.
    for (int i = 0; i < 100; ++i) {
        // Number 1 is "1001.upload_job", whose writer finished in time. It was answered as a job
        // and has no ".bad" file.
        if (i == 1) continue;
        const auto name = daemon.upload_dir() / fmt::format("1{:03}.upload_job", i);
        EXPECT_TRUE(fs::exists(name.string() + ".bad")) << name;
    }
}

// The daemon's own upload processor over a small scanner, for tests that follow a
// job from its file to its waiter's signal.
struct RealUploads {
    // The kit gets a single signature, which matches an eval of $_POST. That is enough to tell the
    // two sample files apart: one scans as clean and the other as malware.
    support::ScannerKit kit{[] {
        support::ScannerKitSpec spec;
        spec.signatures.lists[support::db_line::FLEX] = {R"(eval\(\$_POST)"};
        return spec;
    }()};
    resident::JobScanner scan;
    resident::upload::UploadSettings settings;
    fs::path clean;
    fs::path malware;

    RealUploads() {
        scan.scanner = kit.scanner();
        clean = kit.write_file("index.php", support::samples::CLEAN_PHP);
        malware = kit.write_file("shell.php", support::samples::PHP_MALWARE);
        // Other users' jobs may name the kit's files too.
        ::chmod(kit.dir().c_str(), 0755);
        ::chmod(kit.root().c_str(), 0755);
    }

    // The processor reads `scan` and `settings` through `this` for each job, so a test may still
    // change `settings` after calling install(), as the hooks before a scan do. This object must
    // therefore exist for as long as the daemon runs.
    void install(DaemonHarness& daemon) {
        daemon.upload_processor = [this](const Job& job, const ResidentConfig&, ResidentScanContext&,
                                         ResidentStats& stats, const whitelist::IgnorePathList& ignore,
                                         const std::function<bool()>& interrupted,
                                         const std::function<void()>& before_signal)
            -> std::expected<std::string, ResidentError> {
            const resident::upload::UploadLoop loop{interrupted, before_signal};
            auto verdict = resident::upload::process_upload_job(job, scan, stats, settings, ignore, nullptr, loop);
            if (!verdict) return std::unexpected(verdict.error());
            return std::string(resident::upload::debug_name(*verdict));
        };
        daemon.answer_given_up = true;
    }
};

// Replaces `path` with a file of `owner` holding `text`, as a tenant renames a file
// over a name.
void replace_with(const fs::path& path, std::string_view text, uid_t owner) {
    const fs::path temp = path.parent_path() / ".replacement";
    support::write_file(temp, text);
    ASSERT_EQ(::chown(temp.c_str(), owner, owner), 0);
    ASSERT_EQ(::rename(temp.c_str(), path.c_str()), 0);
}

// Sets the modification time back by `ago` from the real clock and leaves the access time alone
// through UTIME_OMIT. It works on the entry itself, not on the target of a link.
void set_mtime(const fs::path& path, std::chrono::seconds ago) {
    struct timespec times[2] = {};
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = ::time(nullptr) - static_cast<time_t>(ago.count());
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Between the reading of an upload job and its answer, its name may get the
// waiter's next job or a file of someone else, and its PID another process: the
// signal that is sent is always the verdict of the file that was scanned, to the
// process that asked for it.
TEST(ResidentLifecycleTest, AnUploadIsAnsweredOnlyWithItsOwnVerdictToTheProcessThatAsked) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
    enum class Swap : std::uint8_t { NextJobWhileScanning, NextJobBeforeTaken, RootFileBeforeTaken, LaterProcess };
    struct Case {
        const char* name;
        Swap swap;
        uid_t owner;                 // of the job file and its waiter
        std::optional<int> signal;   // what the waiter gets
    };
    const Case cases[] = {
        // The waiter gave up on its clean upload and wrote a web shell's job: the
        // shell's verdict is what it gets.
        {"next job written while the old one is scanned", Swap::NextJobWhileScanning, 0, SIGUSR1},
        {"next job written before the old one is taken", Swap::NextJobBeforeTaken, 0, SIGUSR1},
        // A tenant's job naming a root process, its file replaced by one of root's.
        {"job replaced by a root-owned file", Swap::RootFileBeforeTaken, NOBODY, std::nullopt},
        // The job was written a minute before a process that never asked got its PID.
        {"PID taken by a process started after the job", Swap::LaterProcess, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonHarness daemon;
        daemon.make_dirs();
        RealUploads uploads;
        uploads.install(daemon);
        // In this one case the job file belongs to an ordinary user while the waiter it names runs
        // as root. A user's job must not be able to send a signal to a process of somebody else.
        const uid_t waiter_uid = c.swap == Swap::RootFileBeforeTaken ? 0 : c.owner;
        auto waiter = support::VerdictWaiter::start(waiter_uid == 0 ? std::nullopt : std::optional<uid_t>(waiter_uid));
        // The job's name carries the PID that is to be answered. Whoever can write this name
        // chooses the process, which is why the daemon has to compare the file's owner and age
        // with that process.
        const fs::path name = daemon.upload_dir() / fmt::format("{}.upload_job", waiter.pid());
        replace_with(name, job_text({uploads.clean.string()}), c.owner);
        if (c.swap == Swap::LaterProcess) set_mtime(name, std::chrono::seconds(60));
        bool swapped = false;
        // Runs before each job is taken, but the exchange lets the swap happen once. Without it
        // the successor would be replaced again when its own turn came.
        daemon.before_claim = [&](const Job&) {
            if (std::exchange(swapped, true)) return;
            if (c.swap == Swap::NextJobBeforeTaken) replace_with(name, job_text({uploads.malware.string()}), c.owner);
            if (c.swap == Swap::RootFileBeforeTaken) replace_with(name, "root's own settings\n", 0);
        };
        bool wrote_next = false;
        // By now the first job has been taken and its name is free, so this plants a second job
        // and does not disturb the one being scanned. The flag keeps the second scan from planting
        // a third.
        uploads.settings.hooks.before_scan = [&] {
            if (c.swap != Swap::NextJobWhileScanning || std::exchange(wrote_next, true)) return;
            replace_with(name, job_text({uploads.malware.string()}), c.owner);
        };
        int idle = 0;
        daemon.on_idle = [&] {
            if (++idle == 5) daemon.shutdown->store(true);
        };
        const support::LogCapture log("resident=info");
        ASSERT_TRUE(daemon.run().has_value()) << log.lines();
        // The daemon has ended: whatever it sent has been sent.
        EXPECT_EQ(waiter.wait(std::chrono::seconds(c.signal ? 20 : 1)), c.signal) << log.lines();
        EXPECT_FALSE(fs::exists(name)) << "every job under the name was taken";
        // The clean verdict of the first job is held back, because its waiter has meanwhile asked
        // about another file. The second job then brings the Malware verdict, and that is the one
        // signal the waiter gets.
        if (c.swap == Swap::NextJobWhileScanning) {
            EXPECT_TRUE(log.contains("its name holds a newer job")) << log.lines();
            EXPECT_TRUE(log.contains(fmt::format("pid={}, verdict=Malware", waiter.pid()))) << log.lines();
        }
        if (c.swap == Swap::LaterProcess) {
            EXPECT_TRUE(log.contains(fmt::format("PID {} started after its job file was written", waiter.pid())))
                << log.lines();
        }
    }
}

// With the upload directory on a file system of its own a job cannot be taken and
// stays under its name; a waiter that wrote its next job there meanwhile still gets
// that job's verdict, and the next job is not removed with the old one.
TEST(ResidentLifecycleTest, AJobThatCannotBeTakenNeverAnswersForItsSuccessor) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
    DaemonHarness daemon;
    daemon.make_dirs();
    RealUploads uploads;
    uploads.install(daemon);
    auto waiter = support::VerdictWaiter::start();
    // The checks on the run are gathered into a text and compared outside. An empty result means
    // that no such file system could be mounted, and the test is then skipped, not failed.
    const auto text = support::in_small_tmpfs(daemon.upload_dir(), "1m", [&] {
        const fs::path name = daemon.upload_dir() / fmt::format("{}.upload_job", waiter.pid());
        support::write_file(name, job_text({uploads.clean.string()}));
        bool wrote_next = false;
        uploads.settings.hooks.before_scan = [&] {
            if (std::exchange(wrote_next, true)) return;
            const fs::path temp = daemon.upload_dir() / ".replacement";
            support::write_file(temp, job_text({uploads.malware.string()}));
            fs::rename(temp, name);
        };
        int idle = 0;
        daemon.on_idle = [&] {
            if (++idle == 5) daemon.shutdown->store(true);
        };
        const support::LogCapture log("resident=info");
        if (!daemon.run().has_value()) return std::string("run failed");
        return fmt::format("moved on={} malware={} left={}", log.count("its name holds a newer job"),
                           log.count(fmt::format("pid={}, verdict=Malware", waiter.pid())), fs::exists(name));
    });
    if (!text) GTEST_SKIP() << "no private tmpfs mount on this machine";
    // One job was passed over for its successor, one Malware verdict was logged, and nothing is
    // left under the name. So the successor was kept until it had been scanned and was removed
    // only after that.
    EXPECT_EQ(*text, "moved on=1 malware=1 left=false");
    EXPECT_EQ(waiter.wait(std::chrono::seconds(20)), SIGUSR1);
}

// An upload job the daemon gives up on still answers its waiter, once, with the
// Error verdict.
TEST(ResidentLifecycleTest, AGivenUpUploadAnswersItsWaiterErrorOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
    struct Case {
        const char* name;
        std::string text;
    };
    constexpr std::uint64_t SIZE_LIMIT = 256;
    // Four ways for a job to fail before any scan. The last is valid JSON of 18 bytes plus 256
    // blanks, so 274 bytes against a limit of 256: it is refused for its size and not for its
    // text.
    const Case cases[] = {{"unusable text", "not json"},
                          {"unfinished", ""},
                          {"cut short", R"({"files":["L2)"},
                          {"above the size limit", job_text({"/a"}) + std::string(SIZE_LIMIT, ' ')}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonHarness daemon;
        daemon.make_dirs();
        daemon.config.queue_limits.max_job_file_bytes = SIZE_LIMIT;
        RealUploads uploads;
        uploads.install(daemon);
        auto waiter = support::VerdictWaiter::start(NOBODY);
        replace_with(daemon.upload_dir() / fmt::format("{}.upload_job", waiter.pid()), c.text, NOBODY);
        int idle = 0;
        daemon.on_idle = [&] {
            if (++idle == 10) daemon.shutdown->store(true);
        };
        const support::LogCapture log("resident=info");
        ASSERT_TRUE(daemon.run().has_value()) << log.lines();
        EXPECT_EQ(waiter.wait(std::chrono::seconds(20)), SIGUSR2) << log.lines();
        // The file is met at several polls before the run ends, so the count shows that giving up
        // and answering happen together and once.
        EXPECT_EQ(log.count(fmt::format("Upload job given up: pid={}, verdict=Error", waiter.pid())), 1u) << log.lines();
    }
}

TEST(ResidentLifecycleTest, AnUploadStartedThreeTimesAnswersItsWaiterError) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
    DaemonHarness daemon;
    daemon.make_dirs();
    daemon.answer_given_up = true;
    auto waiter = support::VerdictWaiter::start(NOBODY);
    const std::string name = fmt::format("{}.upload_job", waiter.pid());
    replace_with(daemon.upload_dir() / name, job_text({"/a"}), NOBODY);
    const pid_t test_process = ::getpid();
    daemon.on_upload = [&](const Job&) -> std::expected<std::string, ResidentError> {
        // The waiter has to outlive three daemon processes that die without answering it. Only the
        // start in the test process, which gives the job up, may send the signal.
        if (::getpid() != test_process) ::_exit(7);
        ADD_FAILURE() << "the job was started a fourth time";
        return "Clean";
    };
    for (int start = 1; start <= 3; ++start) {
        const int status = support::run_in_child([&] { (void)daemon.run(); });
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << start;
    }
    int idle = 0;
    daemon.on_idle = [&] {
        if (++idle == 5) daemon.shutdown->store(true);
    };
    const support::LogCapture log("resident=info");
    ASSERT_TRUE(daemon.run().has_value()) << log.lines();
    EXPECT_EQ(waiter.wait(std::chrono::seconds(20)), SIGUSR2) << log.lines();
    EXPECT_EQ(log.count(fmt::format("Upload job given up: pid={}, verdict=Error", waiter.pid())), 1u) << log.lines();
    EXPECT_EQ(daemon.held(MOVED_ASIDE_DIR, name), 1u);
}

// Directories planted under a PID's job name and its ".bad" name must not keep that
// PID's uploads out, nor cost a log line at every poll.
TEST(ResidentLifecycleTest, PlantedDirectoriesAreMovedAsideOnceAndThePidIsAnsweredAgain) {
    DaemonHarness daemon;
    daemon.make_dirs();
    auto waiter = support::VerdictWaiter::start();
    const fs::path name = daemon.upload_dir() / fmt::format("{}.upload_job", waiter.pid());
    // Both names hold directories with something inside. The first cannot be renamed onto the
    // second, because that one is not empty, and cannot simply be removed as a file. What remains
    // is to move it into the daemon's own directory, which frees the name.
    fs::create_directories(name / "x");
    fs::create_directories(name.string() + ".bad/x");
    int idle = 0;
    daemon.on_idle = [&] {
        // The waiter's upload, after many polls of the planted pair.
        if (++idle == 20) support::write_upload_job(daemon.upload_dir(), waiter.pid(), {"/a"});
        if (idle == 40) daemon.shutdown->store(true);
    };
    const support::LogCapture log("resident=warn");
    ASSERT_TRUE(daemon.run().has_value()) << log.lines();
    EXPECT_EQ(daemon.processed, (std::vector<std::string>{"upload:" + name.filename().string()}));
    EXPECT_EQ(daemon.held(MOVED_ASIDE_DIR, name.filename().string()), 1u);
    // Twenty pauses go by with the pair in place before the upload comes. A count of 1 shows that
    // the entry was dealt with at the first meeting and not again at each poll.
    EXPECT_EQ(log.count("upload job " + utils::quoted(name.string()) + ": Failed to parse"), 1u) << log.lines();
    EXPECT_EQ(log.count("Quarantined malformed job file " + utils::quoted(name.string())), 1u) << log.lines();
}

// With the upload directory on a file system of its own, nothing can be moved out
// of it: a planted pair is reported once, not at every poll, and uploads under
// other names are still answered.
TEST(ResidentLifecycleTest, AnEntryThatCannotBeMovedAsideIsReportedOnce) {
    DaemonHarness daemon;
    daemon.make_dirs();
    const auto text = support::in_small_tmpfs(daemon.upload_dir(), "1m", [&] {
        const fs::path name = daemon.upload_dir() / "4242.upload_job";
        // The daemon's directory for entries moved aside lies outside this mount, and a rename
        // cannot cross file systems. So the way out that works in the test above fails here too,
        // and the loop has to remember the entry and pass over it.
        fs::create_directories(name / "x");
        fs::create_directories(name.string() + ".bad/x");
        int idle = 0;
        daemon.on_idle = [&] {
            if (++idle == 10) support::write_file(daemon.upload_dir() / "7.upload_job", job_text({"/a"}));
            if (idle == 30) daemon.shutdown->store(true);
        };
        const support::LogCapture log("resident=warn");
        if (!daemon.run().has_value()) return std::string("run failed");
        return fmt::format("{} {} {}", log.count("cannot be moved aside; it is passed over from now on"),
                           log.count("upload job " + utils::quoted(name.string()) + ": Failed to parse"),
                           daemon.processed.size() == 1 ? "answered" : "lost");
    });
    if (!text) GTEST_SKIP() << "no private tmpfs mount on this machine";
    EXPECT_EQ(*text, "1 1 answered");
}

// A full output disk: the report of a notify job that found malware cannot be
// stored. The job keeps its file and runs again, at growing intervals, without ever
// counting as a failed start; an upload that arrives meanwhile is answered; once
// there is room the report is written and the job is done.
TEST(ResidentLifecycleTest, AFullDiskKeepsTheNotifyJobUntilItsReportFits) {
    DaemonHarness daemon;
    const fs::path mount = daemon.config.resident_dir;
    const auto text = support::in_small_tmpfs(mount, "256k", [&] {
        // The directories are made inside the callback because the mount covers the whole resident
        // directory. Anything created there earlier would be hidden beneath it.
        daemon.make_dirs();
        fs::create_directories(daemon.config.output_dir());
        const fs::path job = daemon.notify_dir() / "n1.notify_job";
        support::write_file(job, job_text({"/srv/www/shell.php"}));
        // One block to free for the upload's job file, then the disk filled to the last block.
        support::write_file(mount / "filler-small", std::string(4096, 's'));
        {
            const std::string block(4096, 'f');
            std::FILE* filler = std::fopen((mount / "filler").c_str(), "w");
            if (filler == nullptr) return std::string("no filler");
            // Flushing after each block brings the "no space" error out at once. Without it,
            // blocks could sit in the stream's buffer and the loop would not know that the disk is
            // full.
            while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
            }
            std::fclose(filler);
        }
        // A report of several blocks.
        scanner::result::ScanResult found;
        scanner::detection::Detection d;
        d.path = "/srv/www/shell.php";
        d.signature_name = "php.shell";
        // Sixty findings make the report larger than the one block that is freed for the upload's
        // job file. The report cannot slip into that gap and has to wait for the large filler to
        // go.
        for (int i = 0; i < 60; ++i) found.add_detection(d);
        std::vector<long> attempts;  // whole simulated seconds
        daemon.on_notify = [&](const Job& j,
                               const std::function<bool()>&) -> std::expected<NotifyJobResult, ResidentError> {
            attempts.push_back(std::chrono::duration_cast<std::chrono::seconds>(daemon.now.time_since_epoch()).count());
            const auto report = resident::report::ResidentReport::from_scan_result(found, "n1", false, "test");
            const fs::path path = daemon.config.output_dir() / "n1.report";
            // The failed write is returned as it is. From this error the loop must recognise that
            // the job itself was sound and only its report could not be stored.
            if (auto written = report.write_atomic(path); !written) return std::unexpected(written.error());
            EXPECT_EQ(j.path, job);
            return NotifyJobResult{NotifyJobResult::MalwareFound{1, path}};
        };
        int idle = 0;
        daemon.on_idle = [&] {
            if (++idle == 1) {
                fs::remove(mount / "filler-small");
                support::write_file(daemon.upload_dir() / "4242.upload_job", job_text({"/tmp/phpA"}));
            }
            // Room again after the fourth refusal.
            if (attempts.size() == 4 && fs::exists(mount / "filler")) fs::remove(mount / "filler");
            // A limit for the case that the job never succeeds: the run then ends after 600
            // simulated seconds and the comparison below shows how far it came.
            if (daemon.now.time_since_epoch() > std::chrono::seconds(600)) daemon.shutdown->store(true);
        };
        daemon.stop_after = 6;
        const support::LogCapture log("warn");
        const auto done = daemon.run();
        std::string seen;
        for (const auto& p : daemon.processed) seen += p + " ";
        std::string times;
        for (const long t : attempts) times += fmt::format("{} ", t);
        const fs::path report = daemon.config.output_dir() / "n1.report";
        return fmt::format("run={}\nprocessed={}\nattempts={}\nreport={}\njob={} bad={} failures={}\nwarned={}",
                           done ? "ok" : done.error().to_string(), seen, times,
                           fs::exists(report) && support::Json::parse(support::read_file(report)).valid(),
                           fs::exists(job), fs::exists(job.string() + ".bad"),
                           JobFailures(mount / JOB_FAILURES_FILE).count(job),
                           log.contains("Notify job \"" + job.string() + "\": report not stored (") &&
                               log.contains("No space left on device") && log.contains("runs again in 5s"));
    });
    if (!text) GTEST_SKIP() << "no private tmpfs mount on this machine";
    // The waits double: 5, 10, 20 and 40 seconds lead to attempts at 0, 5, 15, 35 and 75. The
    // upload is answered between the first two. The filler goes after the fourth refusal, so the
    // fifth attempt stores the report, and with the upload that makes the six entries of
    // `stop_after`.
    EXPECT_EQ(*text, "run=ok\n"
                     "processed=notify:n1.notify_job upload:4242.upload_job notify:n1.notify_job notify:n1.notify_job "
                     "notify:n1.notify_job notify:n1.notify_job \n"
                     "attempts=0 5 15 35 75 \n"
                     "report=true\n"
                     "job=false bad=false failures=0\n"
                     "warned=true");
}

// Writes `name` owned by `owner` (the daemon orders and charges uploads by it).
void write_owned(const fs::path& path, std::string_view text, uid_t owner) {
    support::write_file(path, text);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
}

// Makes a job of realistic size. Each path has 42 characters and 56 in base64, so 300 files come
// to 17711 bytes of text: three such jobs stay below 64 KB and four do not.
std::string job_with_files(int count) {
    std::string text = R"({"files":[)";
    for (int i = 0; i < count; ++i) {
        if (i > 0) text += ",";
        text += "\"" + utils::base64::encode(fmt::format("/srv/www/site{:04}/uploads/image-{:06}.php", i, i)) + "\"";
    }
    return text + "]}";
}

TEST(ResidentLifecycleTest, AnotherOwnersUploadIsTakenWithinOneJobOfABacklog) {
    struct Case {
        std::string name;
        int owners;
        int heavy_jobs;
        int files_per_job;
    };
    const Case cases[] = {
        {"two owners, one with many jobs", 2, 30, 20},
        {"four owners, one with many large jobs", 4, 12, 300},
    };
    constexpr uid_t HEAVY = 60000;
    for (const auto& c : cases) {
        DaemonHarness daemon;
        daemon.make_dirs();
        auto& limits = daemon.config.queue_limits;
        limits.max_queued_bytes = 64 * 1024;
        limits.max_jobs_per_poll = 8;
        const std::string heavy_text = job_with_files(c.files_per_job);
        // These names begin with 1 and those of the other owners with 2. Taking jobs by name would
        // therefore leave the late uploads to the very end, and the test would notice.
        for (int i = 0; i < c.heavy_jobs; ++i) {
            write_owned(daemon.upload_dir() / fmt::format("1{:04}.upload_job", i), heavy_text, HEAVY);
        }
        std::vector<uid_t> taken;
        daemon.on_upload = [&](const Job& job) -> std::expected<std::string, ResidentError> {
            taken.push_back(job.owner_uid);
            // While the backlog's first job runs, every other owner writes one upload.
            if (taken.size() == 1) {
                for (int o = 1; o < c.owners; ++o) {
                    write_owned(daemon.upload_dir() / fmt::format("2{:04}.upload_job", o), job_text({"/a"}),
                                HEAVY + static_cast<uid_t>(o));
                }
            }
            return "Clean";
        };
        std::uint64_t most_held = 0;
        std::size_t most_heavy_queued = 0;
        daemon.queued = [&](const resident::job::JobQueue& queue) {
            most_held = std::max(most_held, queue.held_bytes(JobType::Upload));
            most_heavy_queued = std::max(most_heavy_queued, queue.uploads_of(HEAVY));
        };
        // One job comes from each other owner besides the backlog: 30 + 2 - 1 = 31 in the first
        // case and 12 + 4 - 1 = 15 in the second.
        daemon.stop_after = static_cast<std::size_t>(c.heavy_jobs + c.owners - 1);
        const support::LogCapture log("resident=info");
        ASSERT_TRUE(daemon.run().has_value()) << c.name << log.lines();
        ASSERT_EQ(taken.size(), daemon.stop_after) << c.name;
        // No job of the backlog is taken between their arrival and their turn.
        for (int o = 1; o < c.owners; ++o) {
            // With four owners, places 1 to 3 must go to users 60001, 60002 and 60003. Place 0 is
            // the backlog job that was already running when they wrote their files.
            EXPECT_EQ(taken[static_cast<std::size_t>(o)], HEAVY + static_cast<uid_t>(o)) << c.name;
        }
        EXPECT_LE(most_held, limits.max_queued_bytes) << c.name;
        EXPECT_LE(most_heavy_queued, limits.max_queued_per_owner) << c.name;
    }
}

TEST(ResidentLifecycleTest, TheQueueBudgetHoldsWhateverWaitsAtStartUp) {
    // Large jobs of many owners, all present before the daemon starts: the queue
    // takes what its budget allows and the rest waits on disk for its turn.
    DaemonHarness daemon;
    daemon.make_dirs();
    daemon.config.queue_limits.max_queued_bytes = 64 * 1024;
    constexpr int OWNERS = 8;
    const std::string large = job_with_files(300);
    for (int o = 0; o < OWNERS; ++o) {
        write_owned(daemon.upload_dir() / fmt::format("3{:04}.upload_job", o), large, 61000 + static_cast<uid_t>(o));
    }
    std::uint64_t most_held = 0;
    daemon.queued = [&](const resident::job::JobQueue& queue) {
        most_held = std::max(most_held, queue.held_bytes(JobType::Upload));
    };
    daemon.stop_after = OWNERS;
    const support::LogCapture log("resident=info");
    ASSERT_TRUE(daemon.run().has_value()) << log.lines();
    EXPECT_EQ(daemon.processed.size(), static_cast<std::size_t>(OWNERS));
    // Guards the next check: if the hook were never called or nothing were held, a peak of 0 would
    // satisfy the budget without proving it.
    EXPECT_GT(most_held, 0u);
    EXPECT_LE(most_held, daemon.config.queue_limits.max_queued_bytes);
    // Eight jobs of 17711 bytes are far above 64 KB, so start-up cannot have loaded them all. That
    // all eight are processed nevertheless shows that those left on disk are picked up as room
    // appears.
    EXPECT_FALSE(log.has_message(fmt::format("Loaded {} existing jobs ({} upload, 0 notify)", OWNERS, OWNERS)))
        << log.lines();
}

TEST(ResidentLifecycleTest, AnOversizedJobFileIsMovedAsideUnread) {
    DaemonHarness daemon;
    daemon.make_dirs();
    daemon.config.queue_limits.max_job_file_bytes = 256;
    // Valid, but above the limit: padded with blanks.
    const std::string big = job_text({"/a"}) + std::string(1000, ' ');
    support::write_file(daemon.upload_dir() / "100.upload_job", big);
    support::write_file(daemon.upload_dir() / "101.upload_job", job_text({"/b"}));
    daemon.stop_after = 1;
    const support::LogCapture log("resident=warn");
    ASSERT_TRUE(daemon.run().has_value());
    EXPECT_EQ(daemon.processed, (std::vector<std::string>{"upload:101.upload_job"}));
    const fs::path aside = daemon.upload_dir() / "100.upload_job.bad";
    ASSERT_TRUE(fs::exists(aside)) << log.lines();
    // The size is still the full 1018 bytes, 18 of JSON and 1000 blanks. The limit decides whether
    // a file is read and must not cut it short.
    EXPECT_EQ(fs::file_size(aside), big.size()) << "left as it was";
    EXPECT_TRUE(log.contains(fmt::format("size {} exceeds 256-byte limit", big.size()))) << log.lines();
}

TEST(ResidentLifecycleTest, AnIdleLoopListsAJobDirectoryOnlyWhenAJobArrivesOrRarely) {
    DaemonHarness daemon;
    daemon.make_dirs();
    for (int i = 0; i < 2000; ++i) support::write_file(daemon.upload_dir() / fmt::format("junk-{}", i), "");
    std::map<fs::path, int> listings;
    daemon.listing = [&](const fs::path& dir) { ++listings[dir]; };
    struct Step {
        int at_pass;
        std::function<void()> action;
    };
    // Only the first step brings a job. The plain junk file and the name ending in ".tmp" must not
    // cause a listing, even though they change the directory. The jump of 61 seconds takes the
    // clock past the safety interval, where a listing is due without any event.
    const std::vector<Step> steps = {
        {20, [&] { support::write_file(daemon.upload_dir() / "1.upload_job", job_text({"/a"})); }},
        {40, [&] { support::write_file(daemon.upload_dir() / "junk-late", ""); }},
        {50, [&] { support::write_file(daemon.upload_dir() / "half.upload_job.tmp", ""); }},
        {60, [&] { daemon.now += std::chrono::seconds(61); }},
        {80, [&] { daemon.shutdown->store(true); }},
    };
    int pass = 0;
    daemon.on_idle = [&] {
        ++pass;
        for (const auto& step : steps) {
            if (step.at_pass == pass) step.action();
        }
    };
    ASSERT_TRUE(daemon.run().has_value());
    EXPECT_EQ(daemon.processed, (std::vector<std::string>{"upload:1.upload_job"}));
    // At start-up, for the job, and once at the safety interval.
    EXPECT_EQ(listings[daemon.upload_dir()], 3);
    // The upload directory has one listing more than this one, the one for its job. An arrival in
    // one directory must not make the loop list the other.
    EXPECT_EQ(listings[daemon.notify_dir()], 2);
}

TEST(ResidentLifecycleTest, AJobWhoseEventWasLostToAnOverflowIsStillTakenAtOnce) {
    std::uint64_t queue_limit = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_limit;
    // The test has to create more files than the limit, so it skips when the limit is unknown or
    // so high that this would take too long.
    if (queue_limit == 0 || queue_limit > 100000) GTEST_SKIP() << "inotify queue limit " << queue_limit;
    DaemonHarness daemon;
    daemon.make_dirs();
    int listings = 0;
    daemon.listing = [&](const fs::path& dir) { listings += dir == daemon.upload_dir() ? 1 : 0; };
    int pass = 0;
    std::optional<int> taken_at;
    daemon.on_upload = [&](const Job&) -> std::expected<std::string, ResidentError> {
        taken_at = pass;
        return "Clean";
    };
    daemon.on_idle = [&] {
        if (++pass == 3) {
            // More events than the queue holds, then the job, whose event is lost.
            for (std::uint64_t i = 0; i <= queue_limit; ++i) {
                support::write_file(daemon.upload_dir() / fmt::format("junk-{}", i), "");
            }
            support::write_file(daemon.upload_dir() / "7.upload_job", job_text({"/a"}));
        }
        if (pass == 10) daemon.shutdown->store(true);
    };
    ASSERT_TRUE(daemon.run().has_value());
    EXPECT_EQ(taken_at, 3) << "at the next pass, not at the safety listing";
    // One listing at start-up and one for the overflow. The thousands of junk files must not cost
    // a listing each.
    EXPECT_EQ(listings, 2);
}

}  // namespace resident_lifecycle_test
