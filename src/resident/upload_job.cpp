#include "resident/upload_job.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "resident/cis_router.hpp"
#include "utils/error.hpp"
#include "utils/text.hpp"
#include "utils/utils.hpp"

namespace resident::upload {

namespace {

constexpr std::string_view TARGET = "resident::upload";

int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}

int send_through_pidfd(int pidfd, int signo) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0U));
}

std::string_view signal_name(int signo) {
    return signo == SIGUSR1 ? "SIGUSR1" : "SIGUSR2";
}

SignalTarget refused(std::string text, SignalTarget target = {}) {
    target.refusal = std::move(text);
    target.pidfd.reset();
    return target;
}

void before_signal(const UploadLoop& loop) {
    if (loop.before_signal) loop.before_signal();
}

// Whether the waiter gave up on this job: its name (freed when the job was taken,
// or left in place when it could not be) holds another file of the same owner,
// which is the job the waiter now waits for and which is answered on its own.
bool waiter_moved_on(const job::Job& job) {
    if (!job.file) return false;
    struct stat st {};
    if (::lstat(job.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (job.file->same_file(st) || st.st_uid != job.file->uid) return false;
    logging::info(TARGET, "Not answering job {}: its name holds a newer job, which gets its own verdict",
                  utils::quoted_path(job.path));
    return true;
}

// The signal to send for a job whose scan was never needed.
std::expected<UploadVerdict, ResidentError> answer_without_scan(const job::Job& job, const SignalTarget& target,
                                                                std::uint32_t pid, const UploadLoop& loop) {
    before_signal(loop);
    if (target.accepted() && !waiter_moved_on(job)) {
        if (auto sent = signal_upload_result(target, pid, UploadVerdict::Clean); !sent) {
            return std::unexpected(sent.error());
        }
    }
    return UploadVerdict::Clean;
}

bool is_this_process(std::uint32_t pid) {
    if (pid == static_cast<std::uint32_t>(::getpid())) return true;
    struct stat st {};
    return ::lstat(fmt::format("/proc/self/task/{}", pid).c_str(), &st) == 0;
}

// What a file that is not a regular file is, for the warning.
const char* file_kind(mode_t mode) {
    return S_ISLNK(mode)    ? "a symbolic link"
           : S_ISDIR(mode)  ? "a directory"
           : S_ISFIFO(mode) ? "a FIFO"
           : S_ISSOCK(mode) ? "a socket"
                            : "a device";
}

// The permission bits of `bit`'s kind (S_IRUSR or S_IXUSR) that apply to the owner:
// the file owner's, else the group's, else the others'; root has them all.
bool owner_has(const OwnerIdentity& owner, uid_t file_uid, gid_t file_gid, mode_t file_mode, mode_t bit) {
    if (owner.uid == 0) return true;
    if (file_uid == owner.uid) return (file_mode & bit) != 0;
    for (const gid_t g : owner.groups) {
        if (g == file_gid) return (file_mode & (bit >> 3)) != 0;
    }
    return (file_mode & (bit >> 6)) != 0;
}

// The access ACL of an open file: none when it has none; an error when it has one
// that could not be read.
std::expected<std::optional<std::string>, int> access_acl(int fd) {
    constexpr const char* NAME = "system.posix_acl_access";
    for (int attempt = 0; attempt < 3; ++attempt) {
        const ssize_t size = ::fgetxattr(fd, NAME, nullptr, 0);
        if (size < 0) {
            if (errno == ENODATA || errno == ENOTSUP) return std::nullopt;
            return std::unexpected(errno);
        }
        std::string text(static_cast<std::size_t>(size), '\0');
        const ssize_t got = ::fgetxattr(fd, NAME, text.data(), text.size());
        if (got >= 0) {
            text.resize(static_cast<std::size_t>(got));
            return text;
        }
        // Grown since the size was asked: ask again.
        if (errno != ERANGE) return std::unexpected(errno);
    }
    return std::unexpected(ERANGE);
}

// What the kernel decides for the owner on an open file: by its access ACL when it
// has one (deny entries included), else by its permission bits. An ACL that cannot
// be read or understood permits nothing.
bool owner_may(const OwnerIdentity& owner, int fd, uid_t uid, gid_t gid, mode_t mode, mode_t bit) {
    if (owner.uid == 0) return true;
    // As in the kernel: the file's owner goes by its own bits, and an ACL whose mask
    // grants nothing (group bits 0) is not looked at.
    if (uid != owner.uid && (mode & S_IRWXG) != 0) {
        const auto acl = access_acl(fd);
        if (!acl) return false;
        if (*acl) return acl_permits(owner, uid, gid, **acl, bit).value_or(false);
    }
    return owner_has(owner, uid, gid, mode, bit);
}

OwnerOpenError os_refusal(int error) {
    return OwnerOpenError{OwnerOpenError::Kind::Os, 0, utils::errno_code(error)};
}

// Why `name` in `dir` could not be opened as a directory on the way or, when `last`,
// as the file itself.
OwnerOpenError lookup_refusal(int dir, const std::string& name, int error, bool last) {
    struct stat st {};
    if ((error == ELOOP || error == ENOTDIR) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
        if (last) return OwnerOpenError{OwnerOpenError::Kind::NotRegular, st.st_mode, {}};
        return OwnerOpenError{OwnerOpenError::Kind::LinkOnPath, 0, {}};
    }
    return os_refusal(error);
}

// Why a file with this mode (read without following a link) is not opened; none
// for a regular file. Whether the owner may read it is decided on the open file.
std::optional<OwnerOpenError> file_refusal(mode_t mode) {
    if (!S_ISREG(mode)) return OwnerOpenError{OwnerOpenError::Kind::NotRegular, mode, {}};
    return std::nullopt;
}

UploadVerdict verdict_of(const scanner::result::ScanResult& result, bool files_left_unscanned) {
    if (!result.php_malware.empty() || !result.js_malware.empty()) return UploadVerdict::Malware;
    if (!result.cloud_hash.empty()) return UploadVerdict::Malware;
    if (!result.suspicious.empty()) return UploadVerdict::Suspicious;
    // Files the cloud router got no verdict for are not known to be clean.
    if (result.cis_errors > 0) return UploadVerdict::Error;
    if (files_left_unscanned) return UploadVerdict::Error;
    return UploadVerdict::Clean;
}

}  // namespace

std::string_view debug_name(UploadVerdict verdict) {
    switch (verdict) {
        case UploadVerdict::Clean: return "Clean";
        case UploadVerdict::Suspicious: return "Suspicious";
        case UploadVerdict::Malware: return "Malware";
        case UploadVerdict::Error: return "Error";
    }
    return "Error";
}

int verdict_signal(UploadVerdict verdict) {
    return verdict == UploadVerdict::Malware ? SIGUSR1 : SIGUSR2;
}

std::optional<std::uint32_t> parse_status_uid(std::string_view status) {
    while (!status.empty()) {
        const auto end = status.find('\n');
        std::string_view line = status.substr(0, end);
        status = end == std::string_view::npos ? std::string_view{} : status.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.starts_with("Uid:")) continue;
        line.remove_prefix(4);
        const auto first = line.find_first_not_of(" \t\n\v\f\r");
        if (first == std::string_view::npos) return std::nullopt;
        line.remove_prefix(first);
        std::string_view field = line.substr(0, line.find_first_of(" \t\n\v\f\r"));
        if (field.starts_with('+')) field.remove_prefix(1);
        std::uint32_t uid = 0;
        const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), uid);
        if (field.empty() || ec != std::errc{} || ptr != field.data() + field.size()) return std::nullopt;
        return uid;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> parse_stat_start_ticks(std::string_view stat) {
    // The command name in parentheses may hold anything, blanks and ")" included.
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    // Fields from the state (3) on; the start time is field 22.
    for (int field = 3;; ++field) {
        const auto first = rest.find_first_not_of(" \n");
        if (first == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(first);
        const auto end = std::min(rest.find_first_of(" \n"), rest.size());
        if (field == 22) {
            const std::string_view value = rest.substr(0, end);
            std::uint64_t ticks = 0;
            const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), ticks);
            if (value.empty() || ec != std::errc{} || ptr != value.data() + value.size()) return std::nullopt;
            return ticks;
        }
        rest.remove_prefix(end);
    }
}

namespace {

// When a process that started `ticks` after boot started, by the wall clock.
std::optional<std::chrono::system_clock::time_point> wall_clock_start(std::uint64_t ticks) {
    const long hz = ::sysconf(_SC_CLK_TCK);
    struct timespec real {}, boot {};
    if (hz <= 0 || ::clock_gettime(CLOCK_REALTIME, &real) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) {
        return std::nullopt;
    }
    using namespace std::chrono;
    const auto since_epoch = seconds(real.tv_sec) + nanoseconds(real.tv_nsec);
    const auto since_boot = seconds(boot.tv_sec) + nanoseconds(boot.tv_nsec);
    const auto started = nanoseconds(static_cast<std::int64_t>(ticks / static_cast<std::uint64_t>(hz)) * 1000000000LL +
                                     static_cast<std::int64_t>(ticks % static_cast<std::uint64_t>(hz)) * 1000000000LL / hz);
    return system_clock::time_point(duration_cast<system_clock::duration>(since_epoch - since_boot + started));
}

std::expected<std::string, int> read_in(int dir, const char* name) {
    const utils::UniqueFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (got == 0) break;
        text.append(buf, static_cast<std::size_t>(got));
        if (text.size() > (1U << 20)) break;
    }
    return text;
}

}  // namespace

SignalTarget validate_signal_target(std::uint32_t pid, const std::optional<job::FileIdentity>& file,
                                    const std::filesystem::path& proc_dir) {
    if (pid == 0) return refused("PID 0 is not a valid signal target");
    // The daemon does not handle the verdict signals: a job naming it, or one of its
    // threads, would end it.
    if (is_this_process(pid)) return refused(fmt::format("PID {} is this daemon", pid));
    if (!file) return refused("the job file's metadata are unknown");
    SignalTarget target;
    target.job_mtime = file->mtime;
    target.job_owner = file->uid;

    // The pidfd is taken before the owner is read, so the process that is checked is
    // the one that will be signalled, however long the scan takes.
    if (pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
        return refused(fmt::format("PID {} is out of range", pid), std::move(target));
    }
    target.pidfd.reset(open_pidfd(static_cast<pid_t>(pid)));
    const int pidfd_error = target.pidfd ? 0 : errno;
    // Kernels before 5.3 have no pidfds: there the signal goes to the PID.
    if (!target.pidfd && pidfd_error != ENOSYS) {
        return refused(fmt::format("could not open PID {}: {}", pid, utils::os_error_text(pidfd_error)),
                       std::move(target));
    }

    const std::filesystem::path process_dir = proc_dir / std::to_string(pid);
    const utils::UniqueFd dir(::open(process_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto status = dir ? read_in(dir.get(), "status") : std::expected<std::string, int>(std::unexpected(errno));
    const std::filesystem::path status_path = process_dir / "status";
    if (!status) {
        return refused(fmt::format("could not read {}: {}", utils::quoted_path(status_path),
                                   utils::os_error_text(status.error())),
                       std::move(target));
    }
    const auto uid = parse_status_uid(*status);
    if (!uid) return refused(fmt::format("could not parse Uid from {}", utils::quoted_path(status_path)), std::move(target));
    if (*uid != file->uid) {
        return refused(fmt::format("UID mismatch: job file owned by {} but PID {} owned by {}", file->uid, pid, *uid),
                       std::move(target));
    }
    // A process that started after the job was written never asked: its PID was
    // freed by the waiter and given to it.
    const std::filesystem::path stat_path = process_dir / "stat";
    const auto stat = read_in(dir.get(), "stat");
    if (!stat) {
        return refused(fmt::format("could not read {}: {}", utils::quoted_path(stat_path), utils::os_error_text(stat.error())),
                       std::move(target));
    }
    const auto ticks = parse_stat_start_ticks(*stat);
    const auto started = ticks ? wall_clock_start(*ticks) : std::nullopt;
    if (!started) {
        return refused(fmt::format("could not parse the start time from {}", utils::quoted_path(stat_path)),
                       std::move(target));
    }
    if (*started > file->written() + START_TIME_SLACK) {
        return refused(fmt::format("PID {} started after its job file was written", pid), std::move(target));
    }
    // A process that ended between the pidfd and the reads may have handed its PID,
    // and so its files, to another process.
    if (target.pidfd && send_through_pidfd(target.pidfd.get(), 0) != 0 && errno == ESRCH) {
        return refused(fmt::format("PID {} exited during the owner check", pid), std::move(target));
    }
    return target;
}

void answer_given_up(std::uint32_t pid, const job::FileIdentity& file, const std::filesystem::path& shown,
                     const std::filesystem::path& proc_dir) {
    if (file.uid == 0) {
        logging::warn(TARGET, "Not answering PID {} for the given-up job {}: the file is root's", pid,
                      utils::quoted_path(shown));
        return;
    }
    const SignalTarget target = validate_signal_target(pid, file, proc_dir);
    if (!target.accepted()) {
        logging::warn(TARGET, "Refusing to signal PID {} for job {}: {}", pid, utils::quoted_path(shown), *target.refusal);
        return;
    }
    if (auto sent = signal_upload_result(target, pid, UploadVerdict::Error); !sent) {
        logging::warn(TARGET, "Given-up job {}: {}", utils::quoted_path(shown), sent.error());
        return;
    }
    logging::info(TARGET, "Upload job given up: pid={}, verdict=Error", pid);
}

std::expected<void, ResidentError> signal_upload_result(const SignalTarget& target, std::uint32_t pid,
                                                        UploadVerdict verdict) {
    const int signo = verdict_signal(verdict);
    logging::debug(TARGET, "Sending {} to PID {}", signal_name(signo), pid);
    const int sent = target.pidfd ? send_through_pidfd(target.pidfd.get(), signo)
                                  : ::kill(static_cast<pid_t>(pid), signo);
    if (sent == 0) {
        logging::debug(TARGET, "Signal sent successfully");
        return {};
    }
    const int error = errno;
    if (error == ESRCH) {
        logging::warn(TARGET, "Process {} not found, signal not sent", pid);
        return {};
    }
    if (error == EPERM) {
        logging::warn(TARGET, "Permission denied sending signal to PID {}", pid);
        return {};
    }
    return std::unexpected(ResidentError::signal(pid, utils::errno_code(error)));
}

std::uint64_t upload_latency_ms(std::optional<std::chrono::system_clock::time_point> job_mtime,
                                std::chrono::steady_clock::time_point start, std::chrono::system_clock::time_point now,
                                std::chrono::steady_clock::time_point steady_now) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    if (job_mtime && *job_mtime <= now) {
        return static_cast<std::uint64_t>(duration_cast<milliseconds>(now - *job_mtime).count());
    }
    const auto since_start = duration_cast<milliseconds>(steady_now - start).count();
    return since_start < 0 ? 0 : static_cast<std::uint64_t>(since_start);
}

OwnerIdentity OwnerIdentity::of(uid_t uid) {
    OwnerIdentity owner;
    owner.uid = uid;
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1U << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr) return owner;
    int count = 16;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    while (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
        if (count <= static_cast<int>(groups.size())) count = static_cast<int>(groups.size()) * 2;
        groups.resize(static_cast<std::size_t>(count));
    }
    groups.resize(static_cast<std::size_t>(count));
    owner.groups.push_back(entry.pw_gid);
    for (const gid_t g : groups) {
        if (g != entry.pw_gid) owner.groups.push_back(g);
    }
    return owner;
}

std::optional<bool> acl_permits(const OwnerIdentity& owner, uid_t file_uid, gid_t file_gid, std::string_view acl,
                                mode_t bit) {
    struct Entry {
        std::uint16_t tag = 0;
        std::uint16_t perm = 0;
        std::uint32_t id = 0;
    };
    constexpr std::uint16_t USER_OBJ = 0x01, USER = 0x02, GROUP_OBJ = 0x04, GROUP = 0x08, MASK = 0x10, OTHER = 0x20;
    const auto le16 = [&](std::size_t at) {
        return static_cast<std::uint16_t>(static_cast<unsigned char>(acl[at]) | static_cast<unsigned char>(acl[at + 1]) << 8);
    };
    const auto le32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(le16(at)) | static_cast<std::uint32_t>(le16(at + 2)) << 16;
    };
    if (acl.size() < 4 || (acl.size() - 4) % 8 != 0 || le32(0) != 2) return std::nullopt;
    std::vector<Entry> entries;
    for (std::size_t at = 4; at < acl.size(); at += 8) entries.push_back({le16(at), le16(at + 2), le32(at + 4)});
    // The ACL's permission bits: 4 read, 2 write, 1 search.
    const std::uint16_t want = (bit & S_IRUSR) != 0 ? 4 : 1;
    const auto in_groups = [&](gid_t g) { return std::find(owner.groups.begin(), owner.groups.end(), g) != owner.groups.end(); };
    // A named user's or a group's entry counts only as far as the mask lets it.
    const auto masked = [&](std::size_t i) {
        for (std::size_t j = i + 1; j < entries.size(); ++j) {
            if (entries[j].tag == MASK) return (entries[i].perm & entries[j].perm & want) == want;
        }
        return (entries[i].perm & want) == want;
    };
    bool group_matched = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        switch (e.tag) {
            case USER_OBJ:
                if (file_uid == owner.uid) return (e.perm & want) == want;
                break;
            case USER:
                if (e.id == owner.uid) return masked(i);
                break;
            case GROUP_OBJ:
            case GROUP:
                if (in_groups(e.tag == GROUP_OBJ ? file_gid : static_cast<gid_t>(e.id))) {
                    group_matched = true;
                    if ((e.perm & want) == want) return masked(i);
                }
                break;
            case MASK: break;
            case OTHER:
                if (group_matched) return false;
                return (e.perm & want) == want;
            default: return std::nullopt;
        }
    }
    return false;
}

bool owner_may_read(const OwnerIdentity& owner, uid_t file_uid, gid_t file_gid, mode_t file_mode) {
    return owner_has(owner, file_uid, file_gid, file_mode, S_IRUSR);
}

std::string OwnerOpenError::to_string() const {
    switch (kind) {
        case Kind::NotPermitted: return "not readable by the owner";
        case Kind::LinkOnPath: return "a symbolic link on its path, which is not followed";
        case Kind::NotRegular: return fmt::format("{}, not a regular file", file_kind(mode));
        case Kind::Os: return utils::os_error_text(os);
    }
    return utils::os_error_text(os);
}

std::expected<scanner::finder::FileEntry, OwnerOpenError> open_for_owner(std::string_view path,
                                                                         const OwnerIdentity& owner,
                                                                         const OwnerOpenHooks& hooks) {
    if (path.empty() || path.find('\0') != std::string_view::npos) return std::unexpected(os_refusal(ENOENT));
    std::string absolute;
    if (!path.starts_with('/')) {
        // Relative to the daemon's working directory, whose own directories are
        // checked like the rest.
        std::error_code ec;
        absolute = std::filesystem::current_path(ec).native();
        if (ec) return std::unexpected(os_refusal(ec.value()));
        absolute += '/';
    }
    absolute += path;
    // "a.php/" and "a.php/." can only name a directory.
    if (absolute.ends_with('/') || absolute.ends_with("/.")) {
        return std::unexpected(OwnerOpenError{OwnerOpenError::Kind::NotRegular, S_IFDIR, {}});
    }

    std::vector<std::string> names;
    for (std::size_t at = 0; at < absolute.size();) {
        const std::size_t end = std::min(absolute.find('/', at), absolute.size());
        const std::string_view name = std::string_view(absolute).substr(at, end - at);
        if (!name.empty() && name != ".") names.emplace_back(name);
        at = end + 1;
    }
    if (names.empty()) return std::unexpected(OwnerOpenError{OwnerOpenError::Kind::NotRegular, S_IFDIR, {}});

    // Directories are opened for reading (root may), so that their ACLs can be read
    // through the descriptor.
    utils::UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(os_refusal(errno));
    std::string walked;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        // Search permission on every directory on the way, judged on the directory
        // as opened, so that one swapped in is judged as what is actually walked.
        struct stat dir_st {};
        if (::fstat(dir.get(), &dir_st) != 0) return std::unexpected(os_refusal(errno));
        if (!owner_may(owner, dir.get(), dir_st.st_uid, dir_st.st_gid, dir_st.st_mode, S_IXUSR)) {
            return std::unexpected(OwnerOpenError{OwnerOpenError::Kind::NotPermitted, 0, {}});
        }
        walked += '/';
        walked += name;
        if (hooks.before_lookup) hooks.before_lookup(walked);
        if (i + 1 < names.size()) {
            utils::UniqueFd next(
                ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (!next) return std::unexpected(lookup_refusal(dir.get(), name, errno, false));
            dir = std::move(next);
            continue;
        }
        // Looked at before the open, so that no FIFO or device is ever opened.
        struct stat st {};
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return std::unexpected(os_refusal(errno));
        }
        if (auto refusal = file_refusal(st.st_mode)) {
            return std::unexpected(*refusal);
        }
        utils::UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd) return std::unexpected(lookup_refusal(dir.get(), name, errno, true));
        // Decided again on what was opened: the name may have changed since.
        struct statx stx {};
        if (::statx(fd.get(), "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) {
            return std::unexpected(os_refusal(errno));
        }
        if (auto refusal = file_refusal(stx.stx_mode)) {
            return std::unexpected(*refusal);
        }
        if (!owner_may(owner, fd.get(), stx.stx_uid, stx.stx_gid, stx.stx_mode, S_IRUSR)) {
            return std::unexpected(OwnerOpenError{OwnerOpenError::Kind::NotPermitted, 0, {}});
        }
        // A regular file never blocks; its readers expect a blocking descriptor.
        const int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(os_refusal(errno));
        auto entry = scanner::finder::FileEntry::from_metadata(std::string(path), stx, false);
        if (!entry) return std::unexpected(os_refusal(entry.error().value()));
        entry->handle = std::make_shared<utils::UniqueFd>(std::move(fd));
        return std::move(*entry);
    }
    return std::unexpected(os_refusal(ENOENT));
}

std::expected<UploadVerdict, ResidentError> process_upload_job(const job::Job& job, const JobScanner& scan,
                                                               ResidentStats& stats, const UploadSettings& settings,
                                                               const whitelist::IgnorePathList& ignore_paths,
                                                               ResidentScanContext* routing, const UploadLoop& loop) {
    const auto start = std::chrono::steady_clock::now();
    const auto pid = job.upload_pid();
    if (!pid) {
        return std::unexpected(ResidentError::job_parse(job.path, "Could not extract PID from upload job filename"));
    }

    const SignalTarget target = validate_signal_target(*pid, job.file, settings.proc_dir);
    if (!target.accepted()) {
        logging::warn(TARGET, "Refusing to signal PID {} for job {}: {}", *pid, utils::quoted_path(job.path),
                      *target.refusal);
    }
    if (job.files.empty()) {
        logging::debug(TARGET, "Upload job has no files, signaling clean");
        return answer_without_scan(job, target, *pid, loop);
    }

    std::vector<scanner::result::ScanError> unscanned;
    std::vector<scanner::finder::FileEntry> batch;
    std::optional<uid_t> owner_uid;
    if (job.file) owner_uid = job.file->uid;
    std::optional<OwnerIdentity> owner;
    if (owner_uid) owner = OwnerIdentity::of(*owner_uid);
    for (std::size_t i = 0; i < job.files.size(); ++i) {
        const std::string& file = job.files[i];
        if (i >= settings.max_files) {
            unscanned.push_back(
                {file, fmt::format("not scanned: the upload job lists more than {} files", settings.max_files)});
            continue;
        }
        if (i < job.dest_paths.size() && ignore_paths.is_ignored(job.dest_paths[i])) {
            logging::debug(TARGET, "Skipping {}: destination {} is on the malware ignore list", utils::quoted(file),
                           utils::quoted(job.dest_paths[i]));
            continue;
        }
        // The job file may come from any user while the scan runs as root: a file is
        // opened only along a path its owner could walk, and scanned through that
        // descriptor, never by its name again. What is not a regular file has no
        // verdict of its own to give.
        std::expected<scanner::finder::FileEntry, OwnerOpenError> opened =
            std::unexpected(OwnerOpenError{OwnerOpenError::Kind::NotPermitted, 0, {}});
        if (owner) opened = open_for_owner(file, *owner, settings.hooks.open);
        if (!opened) {
            if (opened.error().kind == OwnerOpenError::Kind::NotPermitted) {
                const std::string who = owner_uid ? fmt::format("uid {}", *owner_uid) : "unknown";
                unscanned.push_back(
                    {file, fmt::format("not scanned: not readable by the owner of the upload job ({})", who)});
            } else {
                unscanned.push_back({file, "not scanned: " + opened.error().to_string()});
            }
            continue;
        }
        batch.push_back(std::move(*opened));
    }
    if (!unscanned.empty()) {
        logging::warn(TARGET, "Upload job {}: {} of {} listed files not scanned (first: {}: {})",
                      utils::quoted_path(job.path), unscanned.size(), job.files.size(),
                      utils::quoted(unscanned[0].path), unscanned[0].message);
    }
    if (batch.empty() && unscanned.empty()) {
        logging::debug(TARGET, "No files left to scan after the ignore list, signaling clean");
        return answer_without_scan(job, target, *pid, loop);
    }

    UploadVerdict verdict = UploadVerdict::Error;
    scanner::JobScanResult scanned = scanner::result::ScanResult{};
    const std::function<bool()> never = loop.interrupted ? loop.interrupted : [] { return false; };
    if (settings.hooks.before_scan) settings.hooks.before_scan();
    if (!batch.empty()) {
        const auto router = routing ? routing->router_for(cis_route::JobKind::Upload) : nullptr;
        scanner::JobFiles files{.entries = std::move(batch)};
        if (router) {
            scanned = router->scan_job_interruptible(files, cis_route::JobKind::Upload, never);
        } else {
            // The job's one cloud-only identity and budget.
            scanned = scan.scan(std::move(files), never, false, UPLOAD_SIZE_CAP,
                                std::make_shared<scanner::CloudOnlyJobShare>());
        }
    }
    if (!scanned) {
        logging::error(TARGET, "Scan error for upload job: {}", scanned.error().to_string());
    } else {
        scanner::result::ScanResult& result = *scanned;
        result.sanitize_admin_tools_detections(settings.detect_admin_tools);
        stats.files_upload += result.scanned_files;
        notify::count_scan_result(result, stats);
        verdict = verdict_of(result, !unscanned.empty());
    }
    const std::uint64_t latency = upload_latency_ms(target.job_mtime, start);
    stats.record_upload_job(latency);
    before_signal(loop);
    if (target.accepted() && !waiter_moved_on(job)) {
        if (auto sent = signal_upload_result(target, *pid, verdict); !sent) return std::unexpected(sent.error());
    }
    logging::info(TARGET, "Upload job processed: pid={}, verdict={}, latency={}ms", *pid, debug_name(verdict), latency);
    return verdict;
}

}  // namespace resident::upload
