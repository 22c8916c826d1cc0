#pragma once
// resident::lifecycle: the daemon's event loop and its working state. It secures the
// job and report directories, queues the job files already present, then polls the
// two job directories, hands each job to its processor (upload jobs first) and ends
// on a shutdown request, after an idle time or for a restart under memory pressure.
//
// Every three hours and once more at shutdown it posts the usage report.
//
//   auto flag = std::make_shared<std::atomic<bool>>(false);
//   auto done = resident::lifecycle::run_resident_mode_with_reporter(
//       std::move(config), std::move(context), std::move(reporter), flag, processors);
//
// A directory is listed when its watch saw a job file arrive, when the last reading
// left job files for later (the queue's bounds), and at a long safety interval;
// never merely because time passed. What one reading takes in is bounded (see
// config::QueueLimits), oldest files first.
//
// The loop runs on one thread, one job at a time; the shutdown flag and the shares
// of the scan context are the only state shared with other threads. The memory and
// idle rules are pure functions below, so that they can be checked without a clock
// or a heap.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/proc_stats.hpp"
#include "resident/config.hpp"
#include "resident/context.hpp"
#include "resident/job.hpp"
#include "resident/notify.hpp"
#include "resident/resident.hpp"
#include "resident/stats_reporter.hpp"
#include "resident/systemd.hpp"
#include "utils/error.hpp"
#include "whitelist/ignore_lists.hpp"

namespace resident::lifecycle {

// Creates `path` (and missing parents), refuses a symbolic link in its place, sets
// exactly `mode` (set-id and sticky bits included) and checks that this process
// owns it.
std::expected<void, utils::Error> secure_create_dir(const std::filesystem::path& path, std::uint32_t mode);

// Resident set size in kB from /proc/self/statm (pages taken as 4 KiB); 0 when it
// cannot be read.
std::uint64_t read_vmrss_kb();
std::uint64_t read_vmrss_kb(const std::filesystem::path& statm);
// The second number of a statm text times 4, 0 when there is none.
std::uint64_t parse_statm_rss_kb(std::string_view bytes);

// Whether `dir` holds a name ending in ".upload_job"; false when it cannot be listed.
bool upload_dir_has_jobs(const std::filesystem::path& dir);

// A directory of the daemon's own, on the job directories' file system, that holds
// what is moved out of them: open as `fd` (-1: none).
struct AsideDir {
    int fd = -1;
    std::filesystem::path path;
};

// The daemon's directories beside the job directories, mode 0700: taken upload jobs,
// and entries moved aside that could not be renamed beside themselves.
inline constexpr std::string_view CLAIMED_DIR = ".claimed";
inline constexpr std::string_view MOVED_ASIDE_DIR = ".moved-aside";

// Renames a job file that cannot be used to "<name>.bad". When that fails (a
// directory in the way, or the entry itself a non-empty directory) the entry goes
// to a fresh unpredictable name in `aside`, and failing that it is removed. False
// when it is still where it was.
bool quarantine_bad_job(const std::filesystem::path& path, const AsideDir& aside = {});

// The resident-memory exit threshold in kB for an effective memory in kB: 80 % of
// it, at most 800 MiB. None when the effective memory is unknown (0): with nothing
// to compare against, memory never ends the daemon.
std::optional<std::uint64_t> vmrss_exit_threshold_kb(std::uint64_t effective_kb);
// Half the exit threshold, rounded down.
std::uint64_t half_threshold_kb(std::uint64_t exit_kb);

using RssReader = std::function<std::uint64_t()>;

// The stay-alive rule for an empty queue: with fewer than 5 jobs since the last
// report the daemon leaves after `stay_alive` idle seconds; with more it waits at
// least 30 s and then leaves on the idle time or when RSS reaches the half
// threshold. `stay_alive` 0 never leaves. RSS is read only when needed.
bool stay_alive_expired(std::uint64_t stay_alive, std::uint64_t idle_secs, std::uint64_t jobs,
                        std::optional<std::uint64_t> exit_kb, const RssReader& rss_kb);

enum class SessionCapAction : std::uint8_t { None, Reset, Exit };
// The session rule for an empty queue: once `files_session` reaches `cap` (0: no
// cap) the daemon leaves when RSS is at least the half threshold, else the count
// starts again.
SessionCapAction session_cap_action(std::uint64_t files_session, std::uint64_t cap,
                                    std::optional<std::uint64_t> exit_kb, const RssReader& rss_kb);

// The memory rule: RSS above the exit threshold.
bool memory_pressure_exit(std::optional<std::uint64_t> exit_kb, const RssReader& rss_kb);

// How often the same job file may be started without completing, over daemon
// starts, before it is moved aside.
inline constexpr std::uint32_t MAX_JOB_FAILURES = 3;

// Starts of job files that have not completed, kept in a file of the daemon's own so
// that they survive the end of the process: a start is recorded before the job runs
// and cleared when it completes, so a job during which the daemon fails, crashes or
// is killed counts as well. A job file is known by its path and inode, so a new file
// under an old name starts at 0.
class JobFailures {
public:
    explicit JobFailures(std::filesystem::path store);
    // The unfinished starts recorded so far for the job file at `path`.
    std::uint32_t count(const std::filesystem::path& path) const;
    // Records one more start and returns the new count.
    std::uint32_t record(const std::filesystem::path& path);
    // Takes back the last recorded start: a job that gave way and will run again.
    void take_back(const std::filesystem::path& path);
    void clear(const std::filesystem::path& path);

private:
    struct Entry {
        std::string path;
        std::uint64_t inode = 0;
        std::uint32_t failures = 0;
    };
    std::vector<Entry>::iterator find(const std::string& path, std::uint64_t inode);
    void save();

    std::filesystem::path store_;
    std::vector<Entry> entries_;
};

// The name of the failure-count file in the resident directory.
inline constexpr std::string_view JOB_FAILURES_FILE = ".job-failures";

// What the loop calls for each job, with the settings, the scan context and the
// statistics of the run. The notify processor gets the interrupt check (true: stop
// early, the job is queued again); the upload processor gets the ignore-path list,
// refreshed just before, the scan's interrupt check (always false) and the step to
// take right before it signals the waiting process (or would, when it does not:
// the loop removes the job file there), and returns the verdict in its debug form.
// Both checks tell the loop's watchdog that the job is still moving.
struct JobProcessors {
    using NotifyFn = std::function<std::expected<notify::NotifyJobResult, ResidentError>(
        const job::Job&, const config::ResidentConfig&, ResidentScanContext&, ResidentStats&,
        const std::function<bool()>& interrupted)>;
    using UploadFn = std::function<std::expected<std::string, ResidentError>(
        const job::Job&, const config::ResidentConfig&, ResidentScanContext&, ResidentStats&,
        const whitelist::IgnorePathList& ignore_paths, const std::function<bool()>& interrupted,
        const std::function<void()>& before_signal)>;
    // Told of an upload job the loop gives up on (unusable, unfinished for too long,
    // or started too often), with the waiting PID and the file as read, to answer
    // its waiter; empty: nobody is answered.
    using GivenUpFn = std::function<void(std::uint32_t pid, const job::FileIdentity& file,
                                         const std::filesystem::path& shown)>;
    NotifyFn notify;
    UploadFn upload;
    GivenUpFn upload_given_up;
};

// The clock, sleep, memory readers and heap trim of the loop; tests replace them.
struct LoopHooks {
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::chrono::milliseconds)> sleep;  // empty: the thread sleeps
    RssReader vmrss_kb = [] { return read_vmrss_kb(); };
    std::function<std::uint64_t()> effective_memory_kb = [] { return config::effective_memory_kb(); };
    std::function<void()> trim;  // empty: malloc_trim
    // Its window is how long a job file may look unfinished, over several polls,
    // before it is moved aside.
    job::ParseTiming parse_timing;
    std::function<proc_stats::ProcStats()> proc_stats = [] { return proc_stats::ProcStats::collect(); };
    // The agent's ignore-path list; empty: its standard place.
    std::filesystem::path ignore_paths_file;
    // Called right before a job file is removed.
    std::function<void(const std::filesystem::path&)> removing_job_file;
    // Called with a queued upload job right before it is taken from its directory.
    std::function<void(const job::Job&)> before_claim;
    // Called right before a job directory is listed.
    std::function<void(const std::filesystem::path&)> listing;
    // Called after each reading of a job directory, with the queue as it left it.
    std::function<void(const job::JobQueue&)> queued;
    // The watchdog thread's clock and tick.
    systemd::WatchdogHooks watchdog;
};

// The daemon's whole run on the calling thread: success after an orderly end
// (shutdown flag, stay-alive, session cap, memory pressure), else the error of the
// start-up or of a job processor. Without a reporter no usage report is sent, but
// the counters are kept all the same. A shutdown flag given is the loop's flag.
std::expected<void, ResidentError> run_resident_mode_with_reporter(
    config::ResidentConfig config, ResidentScanContext context,
    std::optional<stats_reporter::StatsReporter> stats_reporter, std::shared_ptr<std::atomic<bool>> shutdown_flag,
    JobProcessors processors, LoopHooks hooks = {});

}  // namespace resident::lifecycle
