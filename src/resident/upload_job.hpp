#pragma once
// resident::upload: upload jobs. A process that waits for a verdict on files being
// uploaded names itself in the job file's name (its PID); the daemon scans the files
// at once, without pre-emption, and answers with SIGUSR1 for malware and SIGUSR2 for
// every other verdict (a failed scan too: the waiting peers know only these two).
//
//   auto verdict = resident::upload::process_upload_job(job, scan, stats, settings, ignore_paths);
//
// The job directory is writable by everybody while the daemon runs as root, so a
// job is trusted only as far as its file's owner:
// - files routed to the CIS service are read under the same owner rule, through the
//   same descriptors;
// - the waiting process must belong to the job file's owner, as read through the
//   descriptor the job was read through, and must have been running when the file
//   was written; it is pinned by a pidfd when that is checked, so the signal cannot
//   reach a process that took over its PID during the scan;
// - a job the loop took from the upload directory is not answered when its name
//   holds a newer job of the same owner by then: the waiter gave up on it and waits
//   for the newer one's verdict;
// - a listed file is scanned only when the job file's owner could read it, and only
//   the first `max_files` listed files are; the others are the job's errors (a
//   warning names them) and make its verdict Error when nothing was found. Each file
//   is opened once, by a walk that follows no link and checks, for the owner, search
//   permission on every directory and read permission on the file; the scan reads
//   that descriptor, so a name swapped afterwards changes nothing;
// - a listed name that is not a regular file (a link, FIFO, directory or device, or
//   nothing at all) is such an error as well;
// - the daemon never signals itself: a job naming its PID or a thread of it is
//   refused.
// Everything here runs on the daemon thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "resident/job.hpp"
#include "resident/job_scanner.hpp"
#include "resident/notify_job.hpp"
#include "resident/resident.hpp"
#include "utils/unique_fd.hpp"
#include "whitelist/ignore_lists.hpp"

namespace resident::upload {

enum class UploadVerdict : std::uint8_t { Clean = 0, Suspicious = 1, Malware = 2, Error = 3 };
// "Clean", "Suspicious", "Malware", "Error".
std::string_view debug_name(UploadVerdict verdict);
// SIGUSR1 for Malware, SIGUSR2 for the others.
int verdict_signal(UploadVerdict verdict);

// The size cap of an upload job's scan: larger files are scanned on their first
// this many bytes.
inline constexpr std::uint64_t UPLOAD_SIZE_CAP = 1048576;

// The outcome of the owner check of an upload job.
struct SignalTarget {
    std::optional<std::string> refusal;  // absent: the process may be signalled
    std::optional<std::chrono::system_clock::time_point> job_mtime;
    std::optional<uid_t> job_owner;  // the job file's owner, when its metadata could be read
    // The accepted process. Invalid when refused, or on a kernel without pidfds,
    // where the signal goes to the PID.
    utils::UniqueFd pidfd;

    bool accepted() const { return !refusal.has_value(); }
};

// Checks that `pid` is a process of the job file's owner that was already running
// when the file was written, reading "<proc_dir>/<pid>/status" and ".../stat" while
// the process is pinned by a pidfd; the first failing check gives the refusal text.
// `file` is the job file as it was read (absent: nothing is accepted).
SignalTarget validate_signal_target(std::uint32_t pid, const std::optional<job::FileIdentity>& file,
                                    const std::filesystem::path& proc_dir = "/proc");

// How much later than its job file's time a process may seem to have started: file
// times come from a clock that ticks coarsely, start times in clock ticks.
inline constexpr std::chrono::milliseconds START_TIME_SLACK{100};

// The start time of a process in clock ticks since boot: field 22 of a stat text.
std::optional<std::uint64_t> parse_stat_start_ticks(std::string_view stat);

// The real user ID of a status text's "Uid:" line.
std::optional<std::uint32_t> parse_status_uid(std::string_view status);

// Sends the verdict's signal to the accepted target. A process that is gone, or that
// may not be signalled, is a warning and success; any other failure is
// ResidentError::Signal.
std::expected<void, ResidentError> signal_upload_result(const SignalTarget& target, std::uint32_t pid,
                                                        UploadVerdict verdict);

// Answers the waiter of an upload job the daemon gave up on (it could not be read
// as a job, stayed unfinished, or ended the daemon three times) with the Error
// verdict, after the same owner and start-time checks as a verdict; a job file
// owned by root is not answered, since a tenant can bring one of root's files in
// under any name. Logs what it did.
void answer_given_up(std::uint32_t pid, const job::FileIdentity& file, const std::filesystem::path& shown,
                     const std::filesystem::path& proc_dir = "/proc");

// Milliseconds from the job file's modification time to `now`, or from `start` when
// that time is unknown or in the future.
std::uint64_t upload_latency_ms(std::optional<std::chrono::system_clock::time_point> job_mtime,
                                std::chrono::steady_clock::time_point start,
                                std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
                                std::chrono::steady_clock::time_point steady_now = std::chrono::steady_clock::now());

// Who the job file's owner is for permission checks: the user and all its groups.
struct OwnerIdentity {
    uid_t uid = 0;
    std::vector<gid_t> groups;  // primary group first; empty for a user the system does not know

    // The user's groups from the user database.
    static OwnerIdentity of(uid_t uid);
};

// Whether the owner could open a file with these metadata for reading, by its
// permission bits (owner, else group, else others); root always can.
bool owner_may_read(const OwnerIdentity& owner, uid_t file_uid, gid_t file_gid, mode_t file_mode);

// Whether a file's access ACL (the "system.posix_acl_access" attribute as the
// kernel stores it) gives the owner `bit` (S_IRUSR: read, S_IXUSR: search), as the
// kernel decides it: the file's owner by its own entry, a named user by its entry
// within the mask, the groups by any matching entry that grants it (a matching
// group that grants nothing denies), else the others' entry. None for a text that
// is no ACL. Root is not special here.
std::optional<bool> acl_permits(const OwnerIdentity& owner, uid_t file_uid, gid_t file_gid, std::string_view acl,
                                mode_t bit);

// Why a listed file was not opened for its job's owner.
struct OwnerOpenError {
    enum class Kind : std::uint8_t {
        NotPermitted,  // a directory on the path the owner may not search, or a file it may not read
        LinkOnPath,    // a directory on the path is a symbolic link
        NotRegular,    // the file is not a regular file (a link as its own name included); `mode`
        Os,            // anything else, a missing name included; `os`
    };
    Kind kind = Kind::Os;
    mode_t mode = 0;
    std::error_code os;

    // "a FIFO, not a regular file", "No such file or directory (os error 2)".
    std::string to_string() const;
};

struct OwnerOpenHooks {
    // Told of the path walked so far, up to the name about to be looked up (after the
    // directory holding it was checked); a test swaps names here.
    std::function<void(std::string_view)> before_lookup;
};

// Opens `path` read-only as a file `owner` could read: from "/" (a relative path is
// taken from the working directory), one name at a time, never following a symbolic
// link, with search permission for the owner on every directory and read permission
// on the file, judged as the kernel would judge the owner on what was actually opened
// (by its access ACL where it has one, else by permission bits). Nothing but a
// regular file is ever opened. The entry's handle is the opened file (blocking), its
// metadata read from that descriptor.
std::expected<scanner::finder::FileEntry, OwnerOpenError> open_for_owner(std::string_view path,
                                                                         const OwnerIdentity& owner,
                                                                         const OwnerOpenHooks& hooks = {});

// The seams tests use to change the files of a job while it is processed.
struct UploadHooks {
    OwnerOpenHooks open;               // for every listed file's open
    std::function<void()> before_scan;  // after every listed file was opened, before the scan
};

// What the event loop hands an upload job. The scan's interrupt check always answers
// false (an upload is never interrupted), but each call shows that the loop is
// alive. `before_signal` runs right before the waiting process is signalled, and
// also when it is not signalled: the loop removes the taken job file there, so that
// nothing of the job is left once the process has its answer.
struct UploadLoop {
    std::function<bool()> interrupted;
    std::function<void()> before_signal;
};

struct UploadSettings {
    std::uint64_t max_files = 500;  // listed files scanned per job
    bool detect_admin_tools = false;
    std::filesystem::path proc_dir = "/proc";
    UploadHooks hooks;
};

// With a context, the routing decision may send the job to the CIS router kept
// there; the owner rule then applies to what the router reads as well.
std::expected<UploadVerdict, ResidentError> process_upload_job(const job::Job& job, const JobScanner& scan,
                                                               ResidentStats& stats, const UploadSettings& settings,
                                                               const whitelist::IgnorePathList& ignore_paths,
                                                               ResidentScanContext* routing = nullptr,
                                                               const UploadLoop& loop = {});

}  // namespace resident::upload
