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
// block on a FIFO and reads at most the size limit it is given (MAX_JOB_FILE_BYTES
// unless told): a larger file is rejected from its metadata, unread. The queue hands
// out upload jobs round-robin by the owner of their file. Everything here belongs to
// the daemon thread.

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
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

#include "resident/config.hpp"
#include "resident/resident.hpp"

namespace resident::job {

inline constexpr std::uint64_t MAX_JOB_FILE_BYTES = config::QueueLimits{}.max_job_file_bytes;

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

// What a job file was when it was read, from the descriptor it was read through:
// who may be answered is decided on this, never on a later look at the name, which
// a tenant may have pointed at another file meanwhile.
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    uid_t uid = 0;
    std::chrono::system_clock::time_point mtime;
    std::chrono::system_clock::time_point ctime;

    static FileIdentity of(const struct stat& st);
    bool same_file(const struct stat& st) const { return st.st_dev == dev && st.st_ino == ino; }
    // When the file was written or put in place at the latest: its owner can set
    // the modification time to anything, not the change time.
    std::chrono::system_clock::time_point written() const { return std::min(mtime, ctime); }
};

// A failed reading of a job file: the JobParse error, whether the file looked like
// one its writer has not finished (empty, or its JSON cut short), and what was
// read when the file could be opened.
struct ParseFailure {
    ResidentError error;
    bool unfinished = false;
    std::optional<FileIdentity> file;
};

struct Job {
    std::filesystem::path path;
    std::vector<std::string> files;       // path bytes, in file order
    std::vector<std::string> dest_paths;  // empty, or one per entry of `files`
    JobType kind = JobType::Upload;
    // The file as read; absent only for a job made up in memory.
    std::optional<FileIdentity> file;
    // Where the daemon moved the file when it took the job (empty: not taken, or a
    // notify job, whose directory is the daemon's own). `path` keeps the name it was
    // found under, which says who waits.
    std::filesystem::path claimed;

    // The file the job is now: the claimed one when taken, else `path`.
    const std::filesystem::path& current_path() const { return claimed.empty() ? path : claimed; }
    // Whether `path` still names the file that was read (true when that is unknown).
    bool still_named() const;

    // From the descriptor the text was read through: who wrote the file, and its
    // size. The queue orders and charges by these.
    std::uint32_t owner_uid = 0;
    std::uint64_t file_bytes = 0;

    // What the job holds in memory, for the queue's budget.
    std::uint64_t held_bytes() const;

    // A JobParse error on failure; retries a file that looks half-written until
    // the timing's window has passed.
    static std::expected<Job, ResidentError> parse(const std::filesystem::path& path, JobType kind,
                                                   const ParseTiming& timing = {});
    // One reading, without waiting: for a caller that comes back to an unfinished
    // file later itself rather than holding everything else up.
    static std::expected<Job, ParseFailure> parse_once(const std::filesystem::path& path, JobType kind,
                                                       std::uint64_t max_bytes = MAX_JOB_FILE_BYTES);

    // The waiting process: the stem of an upload job's name as a 32-bit decimal.
    std::optional<std::uint32_t> upload_pid() const;
    // The stem of a notify job's name, when it is UTF-8.
    std::optional<std::string> notify_uuid() const;
};

// Takes a queued upload job: renames its file from the upload directory to a fresh
// unpredictable name in `claim_dir` (a directory only the daemon can write, open as
// `claim_dir_fd`, on the same file system) and reads the job again from there,
// through the descriptor whose metadata say who owns it. Once taken, the name is
// free for the waiter's next job, and nothing a tenant does to the name changes
// this one. When the name no longer holds the file that was queued (the waiter
// wrote a newer job, or the file was swapped), the job is what was taken, read
// anew. None when nothing is left under the name.
struct ClaimFailure {
    ResidentError error;
    // What was taken, when a file was moved but could not be read as a job.
    std::filesystem::path claimed;
    std::optional<FileIdentity> file;
};
std::expected<std::optional<Job>, ClaimFailure> claim(const Job& queued, int claim_dir_fd,
                                                      const std::filesystem::path& claim_dir);

// The name a claimed file was found under, from its name in the claim directory;
// none for a name claim() did not make.
std::optional<std::string> claimed_original_name(std::string_view claimed_name);

// A fresh name no one can predict: 32 hex digits from the kernel's random source.
std::string unpredictable_name();

// Job files of `kind` directly in `dir`, in ascending name order; nothing on error.
std::vector<std::filesystem::path> find_jobs(const std::filesystem::path& dir, JobType kind);

// A job file as a listing found it, for the order and the budget of the read-ahead.
// From lstat of the name: good for ordering, never for trusting.
struct JobCandidate {
    std::filesystem::path path;
    std::int64_t mtime_ns = 0;
    std::uint32_t owner_uid = 0;
    std::uint64_t size = 0;
};

// Job files of `kind` directly in `dir`, oldest modification first (then by name);
// names that vanish while listed are left out; nothing on error.
std::vector<JobCandidate> find_jobs_oldest_first(const std::filesystem::path& dir, JobType kind);

// Pending jobs in arrival order; upload jobs are handed out first, one owner's after
// another's.
class JobQueue {
public:
    void push(Job job);
    // Upload jobs go first: the oldest one of the next owner (by user ID, after the
    // owner served last, wrapping round); else the oldest job. The rest keep their
    // order.
    std::optional<Job> pop_next();
    // What the queued jobs of `kind` hold, by Job::held_bytes.
    std::uint64_t held_bytes(JobType kind) const { return held_bytes_[static_cast<std::size_t>(kind)]; }
    bool holds(const std::filesystem::path& path) const;
    std::size_t uploads_of(std::uint32_t owner_uid) const;
    std::size_t len() const { return jobs_.size(); }
    bool empty() const { return jobs_.empty(); }
    std::size_t upload_count() const;
    std::size_t notify_count() const;
    bool has_upload_jobs() const { return upload_count() > 0; }
    bool has_notify_jobs() const { return notify_count() > 0; }

private:
    std::deque<Job> jobs_;
    std::uint64_t held_bytes_[2] = {0, 0};
    std::optional<std::uint32_t> last_owner_;
};

}  // namespace resident::job
