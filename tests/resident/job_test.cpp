/*
 * Tests how job files are read and how the resulting jobs are queued. The parsing tests write a
 * file into a temporary directory, parse it and check the paths, or the error and whether the
 * reader waited for a writer to finish. A simulated clock stands in for real sleeping, so the
 * retry window is tested without delay. The remaining tests cover the facts taken from a file's
 * name, the directory listings and the queue's order and accounting.
 */
#include "resident/job.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "utils/base64.hpp"

namespace resident_job_test {

namespace fs = std::filesystem;
using resident::job::Job;
using resident::job::JobQueue;
using resident::job::JobType;
using resident::job::ParseTiming;

// Job files carry paths as base64, which lets bytes that JSON text cannot hold, such as 0xff, pass
// through unchanged.
std::string b64(std::string_view text) {
    return utils::base64::encode(text);
}

// A clock that moves only when the reader sleeps; `at_ms` runs once the simulated
// time reaches its mark, as a writer finishing the file would.
struct SimulatedWriter {
    std::chrono::steady_clock::time_point now{};
    std::chrono::milliseconds elapsed{0};
    std::chrono::milliseconds at_ms{0};
    std::function<void()> action;
    int sleeps = 0;

    ParseTiming timing() {
        // Both callbacks capture this, so the SimulatedWriter must outlive the parse that uses
        // them.
        ParseTiming t;
        t.now = [this] { return now; };
        t.sleep = [this](std::chrono::milliseconds d) {
            ++sleeps;
            now += d;
            elapsed += d;
            // The action is taken out of the member before it runs, so it fires once however many
            // sleeps follow. With at_ms at 50 it runs in the first sleep that brings the total to
            // 50 ms or more.
            if (action && elapsed >= at_ms) std::exchange(action, nullptr)();
        };
        return t;
    }
};

TEST(ResidentJobTest, ParsesBothJsonForms) {
    const support::TempDir dir;
    struct Case {
        std::string name;
        std::string text;
        std::vector<std::string> files;
        std::vector<std::string> dests;
    };
    // Destinations pair with files by index. A file that does not decode takes its destination
    // with it: "/tmp/a" keeps "/dest" while the bad entry and "x" both go. Surplus destinations
    // are cut off, but one empty or undecodable destination discards them all, since the files
    // themselves are still worth scanning. Unknown members are ignored, and an empty files list is
    // a valid job.
    const std::vector<Case> cases = {
        {"object, files only", R"({"files":[")" + b64("/tmp/a") + R"("]})", {"/tmp/a"}, {}},
        {"object with dest paths and unknown member",
         R"({"other":1,"files":[")" + b64("/tmp/a") + R"("],"dest_paths":[")" + b64("/dest") + R"("]})", {"/tmp/a"},
         {"/dest"}},
        {"array form", R"([[")" + b64("/a") + R"(",")" + b64("/b") + R"("],[")" + b64("/x") + R"(",")" + b64("/y") +
                           R"("]])",
         {"/a", "/b"}, {"/x", "/y"}},
        {"array form without dests", R"([[")" + b64("/a") + R"("]])", {"/a"}, {}},
        {"undecodable file skips its pair",
         R"({"files":[")" + b64("/tmp/a") + R"(","not base64!"],"dest_paths":[")" + b64("/dest") + R"(",")" + b64("x") +
             R"("]})",
         {"/tmp/a"}, {"/dest"}},
        {"fewer dests than files", R"({"files":[")" + b64("/a") + R"("],"dest_paths":[]})", {"/a"}, {}},
        {"more dests than files",
         R"({"files":[")" + b64("/a") + R"("],"dest_paths":[")" + b64("/x") + R"(",")" + b64("/y") + R"("]})", {"/a"}, {}},
        {"empty dest makes all dests unusable",
         R"({"files":[")" + b64("/a") + R"(",")" + b64("/b") + R"("],"dest_paths":[")" + b64("/x") + R"(",""]})",
         {"/a", "/b"}, {}},
        {"unpadded dest does not decode", R"({"files":[")" + b64("/a") + R"("],"dest_paths":["L2Rlc3Q"]})", {"/a"}, {}},
        {"raw path bytes kept", R"({"files":[")" + b64("/t/\xff\n") + R"("]})", {"/t/\xff\n"}, {}},
        {"empty files is a job", R"(  {"files":[]}  )", {}, {}},
    };
    for (const auto& c : cases) {
        const fs::path path = dir.path() / "1.notify_job";
        support::write_file(path, c.text);
        const auto job = Job::parse(path, JobType::Notify);
        ASSERT_TRUE(job.has_value()) << c.name << ": " << job.error().to_string();
        EXPECT_EQ(job->files, c.files) << c.name;
        EXPECT_EQ(job->dest_paths, c.dests) << c.name;
        EXPECT_EQ(job->kind, JobType::Notify);
        EXPECT_EQ(job->path, path);
    }
}

// None of these texts can become valid by more bytes being appended, so waiting for the writer
// would be pointless and the error must come at once.
TEST(ResidentJobTest, FinalFailuresAreNotRetried) {
    const support::TempDir dir;
    struct Case {
        std::string name;
        std::string text;
        std::string message_start;
    };
    // The NUL case passes its length because a string built from a plain literal would stop at the
    // NUL: 12 bytes for the first object, 1 for the NUL and 18 for the second make 31. Invalid
    // UTF-8 counts as a failed read, not as bad JSON, so its message starts differently.
    const std::vector<Case> cases = {
        {"missing files", R"({"dest_paths":[]})", "Invalid JSON: "},
        {"files twice", R"({"files":[],"files":[]})", "Invalid JSON: "},
        {"files of the wrong type", R"({"files":"abc"})", "Invalid JSON: "},
        {"text after the value", R"({"files":[]} x)", "Invalid JSON: "},
        {"a NUL byte after the value", std::string("{\"files\":[]}\0{\"files\":[\"L2E=\"]}", 31), "Invalid JSON: "},
        {"not JSON at all", "hello", "Invalid JSON: "},
        {"a number beyond the reader's range", R"({"files":[],"n":1e999})", "Invalid JSON: "},
        {"array too long", R"([[],[],[]])", "Invalid JSON: "},
        {"invalid UTF-8", "{\"files\":[\"\xff\"]}", "Failed to read file: "},
    };
    for (const auto& c : cases) {
        const fs::path path = dir.path() / "7.upload_job";
        support::write_file(path, c.text);
        SimulatedWriter clock;
        const auto job = Job::parse(path, JobType::Upload, clock.timing());
        ASSERT_FALSE(job.has_value()) << c.name;
        EXPECT_EQ(job.error().kind, resident::ResidentError::Kind::JobParse) << c.name;
        EXPECT_TRUE(job.error().text.starts_with(c.message_start)) << c.name << ": " << job.error().text;
        EXPECT_EQ(job.error().to_string(), "Failed to parse job file " + path.string() + ": " + job.error().text);
        // No sleep means the reader judged the text final on its first attempt.
        EXPECT_EQ(clock.sleeps, 0) << c.name;
    }
}

TEST(ResidentJobTest, HalfWrittenFilesAreRetriedWithinTheWindow) {
    const support::TempDir dir;
    const std::string full = R"({"files":[")" + b64("/tmp/a") + R"("]})";
    struct Case {
        std::string name;
        std::string first;
        int finished_after_ms;  // < 0: never finished
        bool parsed;
        std::string message;
    };
    // A writer that finishes after 50 ms is still waited for, one that needs 300 ms is not. Empty
    // and cut-off texts both count as unfinished, but once the wait is over the error tells them
    // apart.
    const std::vector<Case> cases = {
        {"empty, finished after 50 ms", "", 50, true, ""},
        {"cut inside a string", R"({"files":["L3Rt)", 50, true, ""},
        {"cut inside an array", R"({"files":[)", 50, true, ""},
        {"cut before a value", R"({"files":)", 50, true, ""},
        {"empty for 300 ms", "", 300, false, "Empty file (writer not finished)"},
        {"cut short for good", R"({"files":[)", -1, false, "Invalid JSON: "},
    };
    for (const auto& c : cases) {
        const fs::path path = dir.path() / "abc.notify_job";
        support::write_file(path, c.first);
        SimulatedWriter clock;
        // A negative value leaves the action empty, so the file stays cut short however long the
        // reader sleeps.
        if (c.finished_after_ms >= 0) {
            clock.at_ms = std::chrono::milliseconds(c.finished_after_ms);
            clock.action = [&] { support::write_file(path, full); };
        }
        const auto job = Job::parse(path, JobType::Notify, clock.timing());
        EXPECT_EQ(job.has_value(), c.parsed) << c.name;
        if (job) {
            EXPECT_EQ(job->files, std::vector<std::string>{"/tmp/a"}) << c.name;
        } else {
            EXPECT_TRUE(job.error().text.starts_with(c.message)) << c.name << ": " << job.error().text;
            // The failure may be reported only after at least 200 ms of simulated waiting; giving
            // up sooner would lose jobs from slow writers.
            EXPECT_GE(clock.elapsed, std::chrono::milliseconds(200)) << c.name;
        }
    }
}

TEST(ResidentJobTest, UnsafeOrOversizeFilesAreRejectedUntouched) {
    const support::TempDir dir;
    const support::LogCapture log("warn");
    // Oversize: rejected without reading or emptying it, since the name may be a
    // planted link to someone else's file.
    const fs::path big = dir.path() / "5.upload_job";
    // 5 MiB is 5242880 bytes, above the default limit of 4 MiB, or 4194304 bytes.
    const std::string five_mib(5 * 1024 * 1024, ' ');
    support::write_file(big, five_mib);
    const fs::path other = dir.path() / "other";
    // A hard link is a second name for the same file, so truncating it through the job name would
    // show up as a changed size under the other name.
    ASSERT_EQ(::link(big.c_str(), other.c_str()), 0);
    auto job = Job::parse(big, JobType::Upload);
    ASSERT_FALSE(job.has_value());
    EXPECT_EQ(job.error().text, "file size 5242880 exceeds 4194304-byte limit");
    EXPECT_EQ(fs::file_size(other), five_mib.size());
    EXPECT_TRUE(log.contains("Rejecting job file")) << log.lines();

    // A symbolic link: the open refuses it; the target stays as it was.
    const fs::path target = dir.path() / "target";
    support::write_file(target, R"({"files":[]})");
    const fs::path link = dir.path() / "1.upload_job";
    fs::create_symlink(target, link);
    job = Job::parse(link, JobType::Upload);
    ASSERT_FALSE(job.has_value());
    // The target holds a valid job, so only refusing to follow the link can make this fail.
    EXPECT_TRUE(job.error().text.starts_with("Failed to read file: ")) << job.error().text;

    // A FIFO must neither block the reader nor pass as a job.
    const fs::path fifo = dir.path() / "2.upload_job";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A blocking open of a FIFO for reading waits for a writer and none exists here, so a mistake
    // would hang the test instead of failing it.
    job = Job::parse(fifo, JobType::Upload);
    ASSERT_FALSE(job.has_value());
    EXPECT_EQ(job.error().text, "job file is not a regular file");

    // A directory under a job name.
    fs::create_directory(dir.path() / "3.upload_job");
    EXPECT_FALSE(Job::parse(dir.path() / "3.upload_job", JobType::Upload).has_value());
    // Gone.
    EXPECT_FALSE(Job::parse(dir.path() / "4.upload_job", JobType::Upload).has_value());
}

TEST(ResidentJobTest, NamesGivePidAndUuid) {
    struct Case {
        std::string name;
        JobType kind;
        std::optional<std::uint32_t> pid;
        std::optional<std::string> uuid;
    };
    // The pid must fit 32 unsigned bits: 4294967295 is accepted and 4294967296 is not. A leading
    // plus sign is allowed, a minus sign or a space is not. For notify jobs the stem is taken as
    // text, so "12" is a uuid and not a pid, and a stem that is not valid UTF-8 gives none.
    const std::vector<Case> cases = {
        {"4242.upload_job", JobType::Upload, 4242u, std::nullopt},
        {"+17.upload_job", JobType::Upload, 17u, std::nullopt},
        {"4294967295.upload_job", JobType::Upload, 4294967295u, std::nullopt},
        {"4294967296.upload_job", JobType::Upload, std::nullopt, std::nullopt},
        {"-1.upload_job", JobType::Upload, std::nullopt, std::nullopt},
        {"abc.upload_job", JobType::Upload, std::nullopt, std::nullopt},
        {" 5.upload_job", JobType::Upload, std::nullopt, std::nullopt},
        {"0b1c-uuid.notify_job", JobType::Notify, std::nullopt, "0b1c-uuid"},
        {"12.notify_job", JobType::Notify, std::nullopt, "12"},
        {"\xff.notify_job", JobType::Notify, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Job job;
        // No file is created: both accessors work from the path and the kind alone, and each
        // answers only for its own kind.
        job.path = fs::path("/jobs") / c.name;
        job.kind = c.kind;
        EXPECT_EQ(job.upload_pid(), c.pid) << c.name;
        EXPECT_EQ(job.notify_uuid(), c.uuid) << c.name;
    }
}

TEST(ResidentJobTest, FindJobsMatchesTheSuffixInNameOrder) {
    const support::TempDir dir;
    // The suffix has to end the name exactly, in lower case and with its dot. A bare ".upload_job"
    // therefore matches, while "upload_job", "e.UPLOAD_JOB" and a name with ".bad" appended do
    // not. The files are created out of order so that the sorting shows.
    for (const char* name : {"b.upload_job", "a.upload_job", ".upload_job", "c.upload_job.bad", "d.notify_job",
                             "e.UPLOAD_JOB", "upload_job"}) {
        support::write_file(dir.path() / name, "");
    }
    const auto found = resident::job::find_jobs(dir.path(), JobType::Upload);
    const std::vector<fs::path> expected = {dir.path() / ".upload_job", dir.path() / "a.upload_job",
                                            dir.path() / "b.upload_job"};
    EXPECT_EQ(found, expected);
    EXPECT_EQ(resident::job::find_jobs(dir.path(), JobType::Notify), std::vector<fs::path>{dir.path() / "d.notify_job"});
    // A directory that does not exist gives an empty list, not an error.
    EXPECT_TRUE(resident::job::find_jobs(dir.path() / "missing", JobType::Upload).empty());
}

TEST(ResidentJobTest, QueueHandsOutUploadsFirst) {
    const auto make = [](std::string name, JobType kind) {
        Job job;
        job.path = name;
        job.kind = kind;
        return job;
    };
    JobQueue queue;
    // Popping an empty queue returns nothing, which is also what ends the drain loops below.
    EXPECT_FALSE(queue.pop_next().has_value());
    queue.push(make("A", JobType::Notify));
    queue.push(make("B", JobType::Upload));
    queue.push(make("C", JobType::Notify));
    queue.push(make("D", JobType::Upload));
    EXPECT_EQ(queue.upload_count(), 2u);
    EXPECT_EQ(queue.notify_count(), 2u);
    EXPECT_TRUE(queue.has_upload_jobs());
    std::vector<std::string> order;
    while (auto job = queue.pop_next()) order.push_back(job->path.string());
    // Both uploads leave before the notify jobs, although A arrived first; within a kind, arrival
    // order holds. The jobs share one default owner, so taking turns between owners changes
    // nothing here.
    EXPECT_EQ(order, (std::vector<std::string>{"B", "D", "A", "C"}));
    EXPECT_FALSE(queue.has_notify_jobs());
}

TEST(ResidentJobTest, QueueTakesUploadsRoundRobinByOwner) {
    // Leaves the kind at its default, which has to be Upload for these cases to work; the loop
    // below changes it for notify jobs.
    const auto upload = [](std::string name, std::uint32_t owner) {
        Job job;
        job.path = name;
        job.owner_uid = owner;
        return job;
    };
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::uint32_t>> pushed;  // name, owner (notify: owner 0, name "n..")
        std::vector<std::string> order;
    };
    // Turns go by ascending owner, not by arrival. In the second case owner 1000 gives a1, the
    // next higher owner 1500 gives c1 although b1 was pushed earlier, 2000 gives b1, and the turn
    // wraps back to 1000 for a2 and a3. In the third, owner 1 starts even though b1 came first.
    // The notify job waits for all uploads, whatever its owner.
    const Case cases[] = {
        {"one owner keeps arrival order", {{"a1", 7}, {"a2", 7}, {"a3", 7}}, {"a1", "a2", "a3"}},
        {"a backlog does not hold back a later owner",
         {{"a1", 1000}, {"a2", 1000}, {"a3", 1000}, {"b1", 2000}, {"c1", 1500}},
         {"a1", "c1", "b1", "a2", "a3"}},
        {"turns wrap round to the lowest owner",
         {{"b1", 2}, {"b2", 2}, {"a1", 1}, {"a2", 1}, {"n1", 0}},
         {"a1", "b1", "a2", "b2", "n1"}},
    };
    for (const auto& c : cases) {
        JobQueue queue;
        for (const auto& [name, owner] : c.pushed) {
            Job job = upload(name, owner);
            if (name.starts_with("n")) job.kind = JobType::Notify;
            queue.push(std::move(job));
        }
        std::vector<std::string> order;
        while (auto job = queue.pop_next()) order.push_back(job->path.string());
        EXPECT_EQ(order, c.order) << c.name;
    }
}

TEST(ResidentJobTest, QueueChargesWhatItsJobsHoldByKind) {
    JobQueue queue;
    Job small;
    small.path = "/in/1.upload_job";
    small.owner_uid = 5;
    small.files = {"/a"};
    Job big = small;
    big.path = "/in/2.upload_job";
    big.files.assign(100, std::string(200, 'x'));
    // 100 paths of 200 characters are 20000 bytes of text alone; the job's own overhead comes on
    // top, so the total must be greater.
    EXPECT_GT(big.held_bytes(), 100u * 200u);
    EXPECT_LT(small.held_bytes(), 1024u);
    Job notify = big;
    notify.path = "/in/n.notify_job";
    notify.kind = JobType::Notify;
    queue.push(small);
    queue.push(big);
    queue.push(notify);
    // Each kind has its own total, so a backlog of notify jobs does not count against uploads.
    EXPECT_EQ(queue.held_bytes(JobType::Upload), small.held_bytes() + big.held_bytes());
    EXPECT_EQ(queue.held_bytes(JobType::Notify), notify.held_bytes());
    EXPECT_TRUE(queue.holds("/in/2.upload_job"));
    // The notify job was copied from an upload and has owner 5 too, but only uploads are counted,
    // so the answer is 2 and not 3.
    EXPECT_EQ(queue.uploads_of(5), 2u);
    EXPECT_EQ(queue.uploads_of(6), 0u);
    while (queue.pop_next()) {
    }
    // Each pop must give back exactly what its push charged; any difference would remain here and
    // grow in a queue that runs for long.
    EXPECT_EQ(queue.held_bytes(JobType::Upload), 0u);
    EXPECT_EQ(queue.held_bytes(JobType::Notify), 0u);
    EXPECT_FALSE(queue.holds("/in/2.upload_job"));
}

TEST(ResidentJobTest, AJobFileAboveTheGivenLimitIsRejectedFromItsSize) {
    const support::TempDir dir;
    // A gigabyte, sparse: reading it whole would show in the test's time and memory.
    const fs::path huge = dir.path() / "9.upload_job";
    support::write_file(huge, R"({"files":[]})");
    fs::resize_file(huge, 1ULL << 30);
    // The third argument replaces the default size limit for this one read.
    auto job = Job::parse_once(huge, JobType::Upload, 1024);
    ASSERT_FALSE(job.has_value());
    // Too large is a final verdict: marking it unfinished would make a caller wait and try the
    // same file again.
    EXPECT_FALSE(job.error().unfinished);
    EXPECT_EQ(job.error().error.text, "file size 1073741824 exceeds 1024-byte limit");
    EXPECT_EQ(fs::file_size(huge), 1ULL << 30);
    // At the limit it is read, and the job carries what its descriptor says.
    const fs::path fits = dir.path() / "8.upload_job";
    support::write_file(fits, R"({"files":["L2E="]})");
    // Giving a file to another user needs the privilege to do so, so without it the test stops
    // here.
    ASSERT_EQ(::chown(fits.c_str(), 65534, 65534), 0);
    // The limit is the file's exact size, which shows that the bound is inclusive.
    auto ok = Job::parse_once(fits, JobType::Upload, fs::file_size(fits));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->owner_uid, 65534u);
    EXPECT_EQ(ok->file_bytes, fs::file_size(fits));
}

TEST(ResidentJobTest, CandidatesComeOldestFirst) {
    const support::TempDir dir;
    // Files 2 and 4 share a time on purpose, to fix how ties are ordered, and the notify job is
    // the oldest of all, to show that the kind is filtered regardless of age.
    const struct {
        const char* name;
        std::time_t mtime;
    } files[] = {{"1.upload_job", 300}, {"2.upload_job", 100}, {"3.upload_job", 200}, {"4.upload_job", 100},
                 {"x.notify_job", 50}};
    for (const auto& f : files) {
        const fs::path path = dir.path() / f.name;
        support::write_file(path, "{}");
        // The pair is access time and modification time. Setting whole seconds makes the tie
        // exact, which times left by the writes would not be.
        const struct timespec times[2] = {{f.mtime, 0}, {f.mtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    std::vector<std::string> order;
    for (const auto& c : resident::job::find_jobs_oldest_first(dir.path(), JobType::Upload)) {
        order.push_back(c.path.filename().string());
        // Each file holds "{}", so the size reported with a candidate is 2 bytes.
        EXPECT_EQ(c.size, 2u);
    }
    // Time 100 covers files 2 and 4, which then go by name, followed by 200 for file 3 and 300 for
    // file 1.
    EXPECT_EQ(order, (std::vector<std::string>{"2.upload_job", "4.upload_job", "3.upload_job", "1.upload_job"}));
}

}  // namespace resident_job_test
