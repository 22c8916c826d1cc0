#pragma once
// resident::job: the job files that the host agent writes into the daemon's two
// job directories, the reader that turns one into a Job while the agent may still
// be writing it, the search for job files and the queue with its upload-first rule.
//
//   auto job = resident::job::Job::parse(dir / "4242.upload_job", JobType::Upload);
//   if (job) queue.push(std::move(*job));
//
// The directories are writable by others (the upload one by everybody): the reader
// only ever reads, never follows a symbolic link in the last component, does not
// block on a FIFO and reads at most MAX_JOB_FILE_BYTES. Everything here belongs to
// the daemon thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resident/resident.hpp"

namespace resident::job {

inline constexpr std::uint64_t MAX_JOB_FILE_BYTES = 4194304;

enum class JobType : std::uint8_t { Upload = 0, Notify = 1 };
// "Upload", "Notify".
std::string_view to_string(JobType type);
// "upload_job", "notify_job".
std::string_view extension(JobType type);

// How long and how the reader waits for a job file that is still being written;
// tests replace the clock and the sleep.
struct ParseTiming {
    std::chrono::milliseconds window{200};
    std::chrono::milliseconds pause{5};
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::chrono::milliseconds)> sleep;  // empty: the thread sleeps
};

// A failed reading of a job file: the JobParse error, and whether the file looked
// like one its writer has not finished (empty, or its JSON cut short).
struct ParseFailure {
    ResidentError error;
    bool unfinished = false;
};

struct Job {
    std::filesystem::path path;
    std::vector<std::string> files;       // path bytes, in file order
    std::vector<std::string> dest_paths;  // empty, or one per entry of `files`
    JobType kind = JobType::Upload;

    // A JobParse error on failure; retries a file that looks half-written until
    // the timing's window has passed.
    static std::expected<Job, ResidentError> parse(const std::filesystem::path& path, JobType kind,
                                                   const ParseTiming& timing = {});
    // One reading, without waiting: for a caller that comes back to an unfinished
    // file later itself rather than holding everything else up.
    static std::expected<Job, ParseFailure> parse_once(const std::filesystem::path& path, JobType kind);

    // The waiting process: the stem of an upload job's name as a 32-bit decimal.
    std::optional<std::uint32_t> upload_pid() const;
    // The stem of a notify job's name, when it is UTF-8.
    std::optional<std::string> notify_uuid() const;
};

// Job files of `kind` directly in `dir`, in ascending name order; nothing on error.
std::vector<std::filesystem::path> find_jobs(const std::filesystem::path& dir, JobType kind);

// Pending jobs in arrival order; upload jobs are handed out first.
class JobQueue {
public:
    void push(Job job) { jobs_.push_back(std::move(job)); }
    // The first upload job, else the oldest job; the rest keep their order.
    std::optional<Job> pop_next();
    std::size_t len() const { return jobs_.size(); }
    bool empty() const { return jobs_.empty(); }
    std::size_t upload_count() const;
    std::size_t notify_count() const;
    bool has_upload_jobs() const { return upload_count() > 0; }
    bool has_notify_jobs() const { return notify_count() > 0; }

private:
    std::deque<Job> jobs_;
};

}  // namespace resident::job
