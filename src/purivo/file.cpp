#include "purivo/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "purivo/crontab.hpp"
#include "utils/digest.hpp"
#include "utils/hex.hpp"
#include "utils/text.hpp"
#include "utils/utils.hpp"

namespace purivo::file {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOG_TARGET = "purivo::file";
constexpr std::size_t READ_CHUNK = 64 * 1024;
// New content goes out in pieces of this size, so that a crash can land mid-write.
constexpr std::size_t WRITE_CHUNK = 1u << 20;
constexpr std::string_view TEMP_SUFFIX = ".purivox-tmp";
// 64 random bits per name: a clash means a broken random source, not bad luck.
constexpr int TEMP_NAME_TRIES = 8;
constexpr std::size_t TOKEN_BYTES = 8;
constexpr std::size_t NAME_MAX_BYTES = 255;
// Carried by the new content's file until the rename, holding the file's temporary
// name. Only a privileged process can set (or read) the trusted namespace, so no
// tenant can make a file carry it.
constexpr const char* TEMP_MARK = "trusted.purivox.temp";
// A look for leftovers reads at most this many names of a directory and names at most
// the second number of lookalikes in the log.
constexpr std::size_t SWEEP_ENTRY_LIMIT = 1u << 16;
constexpr std::size_t SWEEP_NAMED_LIMIT = 16;
// The inode flags a new content takes over from the file: the owner's choices about
// backups, access times, syncing, compression and copy-on-write. Not append-only or
// immutable (a file that has them is not replaced at all), and not the flags the
// file system keeps itself (extents, inline data, encryption, verity).
constexpr int COPIED_INODE_FLAGS = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                                   FS_NOATIME_FL | FS_NOCOMP_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL |
                                   FS_NOCOW_FL | FS_DAX_FL;
constexpr int UNREPLACEABLE_FLAGS = FS_IMMUTABLE_FL | FS_APPEND_FL;
// The signal the kernel sends this process when a lease it holds is broken. Its
// default action is to ignore it: a writer's open during the replace neither ends nor
// interrupts the run (the break is seen through F_GETLEASE).
constexpr int LEASE_BREAK_SIGNAL = SIGURG;

IoError system_error(int err) { return IoError{utils::errno_code(err), {}}; }
IoError refusal(std::string detail) { return IoError{utils::errno_code(EINVAL), std::move(detail)}; }

std::string q(const fs::path& path) { return utils::quoted_path(path); }
std::string proc_fd_path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

utils::Error op_error(std::string cause, std::string_view operation, const fs::path& path) {
    return utils::Error(std::move(cause)).context(fmt::format("{}: {}", operation, q(path)));
}
utils::Error op_error(const IoError& cause, std::string_view operation, const fs::path& path) {
    return op_error(cause.to_string(), operation, path);
}
utils::Error op_errno(int err, std::string_view operation, const fs::path& path) {
    return op_error(utils::os_error_text(err), operation, path);
}
utils::Error op_code(const std::error_code& code, std::string_view operation, const fs::path& path) {
    return op_error(utils::os_error_text(code), operation, path);
}

std::unexpected<ChangeError> change_failed(utils::Error error) {
    return std::unexpected(ChangeError{ChangeFailure::Failed, std::move(error)});
}
std::unexpected<ChangeError> change_refused(ChangeFailure kind, std::string why, const fs::path& path) {
    return std::unexpected(ChangeError{kind, utils::Error(std::move(why)).context(fmt::format("Left unchanged: {}", q(path)))});
}

std::expected<Snapshot, std::error_code> fstat_snapshot(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(utils::errno_code(errno));
    return Snapshot::of(st);
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Whether the running user (its effective ids and capabilities) has `access` to the
// inode a descriptor names; the kernel decides, ACLs included.
bool has_access(int fd, int access) {
    return ::faccessat(AT_FDCWD, proc_fd_path(fd).c_str(), access, AT_EACCESS) == 0;
}

// Random bytes of a temporary name: no one can plant the name before it is made.
std::expected<std::string, std::error_code> random_token() {
    char bytes[TOKEN_BYTES];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(utils::errno_code(errno));
        got += static_cast<std::size_t>(n);
    }
    return utils::hex::encode_bytes(std::string_view(bytes, sizeof bytes));
}

// A name beside the file that no web server serves as code: a dot-name whose last
// extension is ours, with a random part. Long names are cut to fit the file
// system's limit.
std::string temp_name(std::string_view leaf, std::string_view token) {
    const std::string suffix = fmt::format(".{}{}", token, TEMP_SUFFIX);
    std::string name = "." + std::string(leaf);
    if (name.size() + suffix.size() > NAME_MAX_BYTES) name.resize(NAME_MAX_BYTES - suffix.size());
    return name + suffix;
}

// The form of every temporary name this program has used (the older fixed and
// numbered ones too); a name of this form is only removed when its file proves to be
// one of ours.
bool has_temp_form(std::string_view name) {
    return name.size() > TEMP_SUFFIX.size() + 1 && name.starts_with('.') && name.ends_with(TEMP_SUFFIX);
}

// The new content's file until it holds the name. Unnamed (O_TMPFILE) where the file
// system allows, so that a process killed before the rename leaves nothing behind;
// otherwise, or once linked for the rename, a temporary name that the destructor
// removes unless the rename took it. It carries the mark (its own name) while it may
// be left behind, and a lock while this process works on it.
struct TempFile {
    int dir = -1;
    fs::path shown_dir;  // the directory in messages
    utils::UniqueFd fd;
    std::string name;     // empty while unnamed
    std::string planned;  // the name it takes, which the mark holds
    bool marked = false;

    TempFile() = default;
    TempFile(TempFile&& other) noexcept
        : dir(other.dir),
          shown_dir(std::move(other.shown_dir)),
          fd(std::move(other.fd)),
          name(std::exchange(other.name, {})),
          planned(std::move(other.planned)),
          marked(other.marked) {}
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    ~TempFile() { discard(); }

    void discard() {
        if (name.empty()) return;
        if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
            const int err = errno;
            logging::warn(LOG_TARGET, "Could not remove the temporary file {}: {}", q(shown_dir / name),
                          utils::os_error_text(err));
        }
        name.clear();
    }

    static std::expected<TempFile, std::error_code> create(int dir, fs::path shown_dir, std::string_view leaf,
                                                           bool unnamed) {
        TempFile out;
        out.dir = dir;
        out.shown_dir = std::move(shown_dir);
        if (unnamed) out.fd.reset(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        for (int attempt = 0; attempt < TEMP_NAME_TRIES; ++attempt) {
            auto token = random_token();
            if (!token) return std::unexpected(token.error());
            out.planned = temp_name(leaf, *token);
            if (out.fd) break;
            out.fd.reset(
                ::openat(dir, out.planned.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (out.fd) {
                out.name = out.planned;
                break;
            }
            if (errno != EEXIST) return std::unexpected(utils::errno_code(errno));
        }
        if (!out.fd) return std::unexpected(utils::errno_code(EEXIST));
        // Nothing else holds the new file yet: the lock is had at once, and tells a
        // run that looks for leftovers that this one is in use.
        (void)::flock(out.fd.get(), LOCK_EX | LOCK_NB);
        out.mark();
        return out;
    }

    void mark() {
        marked = ::fsetxattr(fd.get(), TEMP_MARK, planned.data(), planned.size(), 0) == 0;
        if (!marked) {
            const int err = errno;
            logging::debug(LOG_TARGET, "The new content's file in {} carries no mark ({}); if left behind, it is "
                           "named in a later run's log, not removed", q(shown_dir), utils::os_error_text(err));
        }
    }

    // Gives an unnamed file its temporary name, which a rename can then move.
    std::expected<void, std::error_code> link(std::string_view leaf) {
        if (!name.empty()) return {};
        const std::string self = proc_fd_path(fd.get());
        for (int attempt = 0; attempt < TEMP_NAME_TRIES; ++attempt) {
            if (attempt > 0) {
                auto token = random_token();
                if (!token) return std::unexpected(token.error());
                planned = temp_name(leaf, *token);
                mark();
            }
            if (::linkat(AT_FDCWD, self.c_str(), dir, planned.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                name = planned;
                return {};
            }
            if (errno != EEXIST) return std::unexpected(utils::errno_code(errno));
        }
        return std::unexpected(utils::errno_code(EEXIST));
    }

    // True while the temporary name holds this file, not one swapped in for it.
    std::expected<bool, std::error_code> holds_its_name() const {
        struct stat named {};
        if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return false;
            return std::unexpected(utils::errno_code(errno));
        }
        auto self = fstat_snapshot(fd.get());
        if (!self) return std::unexpected(self.error());
        return self->same_file(Snapshot::of(named));
    }

    std::expected<void, std::error_code> rename_over(std::string_view leaf) {
        if (::renameat(dir, name.c_str(), dir, std::string(leaf).c_str()) != 0)
            return std::unexpected(utils::errno_code(errno));
        name.clear();
        return {};
    }

    // Once the file holds the name, it is no longer anything a later run may remove.
    void unmark(const fs::path& shown) {
        if (!marked) return;
        if (::fremovexattr(fd.get(), TEMP_MARK) != 0 && errno != ENODATA) {
            const int err = errno;
            logging::warn(LOG_TARGET, "Content of {} replaced, but it still carries the temporary file's mark: {}",
                          q(shown), utils::os_error_text(err));
        }
        marked = false;
    }
};

std::expected<std::vector<std::string>, std::error_code> xattr_names(int fd) {
    std::vector<std::string> out;
    for (;;) {
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP)) return out;
        if (size < 0) return std::unexpected(utils::errno_code(errno));
        std::string list(static_cast<std::size_t>(size), '\0');
        const ssize_t got = size == 0 ? 0 : ::flistxattr(fd, list.data(), list.size());
        if (got < 0 && errno == ERANGE) continue;
        if (got < 0) return std::unexpected(utils::errno_code(errno));
        list.resize(static_cast<std::size_t>(got));
        for (std::size_t at = 0; at < list.size();) {
            const std::size_t end = list.find('\0', at);
            const std::size_t stop = end == std::string::npos ? list.size() : end;
            if (stop > at) out.emplace_back(list.substr(at, stop - at));
            at = stop + 1;
        }
        return out;
    }
}

std::expected<std::string, std::error_code> xattr_value(int fd, const std::string& name) {
    for (;;) {
        const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
        if (size < 0) return std::unexpected(utils::errno_code(errno));
        std::string value(static_cast<std::size_t>(size), '\0');
        const ssize_t got = size == 0 ? 0 : ::fgetxattr(fd, name.c_str(), value.data(), value.size());
        if (got < 0 && errno == ERANGE) continue;
        if (got < 0) return std::unexpected(utils::errno_code(errno));
        value.resize(static_cast<std::size_t>(got));
        return value;
    }
}

// The extended attributes of `from` (its ACL among them) on `to`, and no others: a
// default ACL of the directory must not give the new file rights the old one lacked.
// The temporary file's mark is neither copied nor removed.
std::expected<void, std::error_code> copy_xattrs(int from, int to) {
    auto wanted = xattr_names(from);
    if (!wanted) return std::unexpected(wanted.error());
    std::erase(*wanted, std::string(TEMP_MARK));
    auto present = xattr_names(to);
    if (!present) return std::unexpected(present.error());
    for (const std::string& name : *present) {
        if (name == TEMP_MARK || std::ranges::find(*wanted, name) != wanted->end()) continue;
        if (::fremovexattr(to, name.c_str()) != 0 && errno != ENODATA) return std::unexpected(utils::errno_code(errno));
    }
    for (const std::string& name : *wanted) {
        auto value = xattr_value(from, name);
        if (!value && value.error().value() == ENODATA) continue;  // removed meanwhile
        if (!value) return std::unexpected(value.error());
        if (::fsetxattr(to, name.c_str(), value->data(), value->size(), 0) != 0)
            return std::unexpected(utils::errno_code(errno));
    }
    return {};
}

// The inode flags (chattr) of a readable descriptor; 0 where the file system has none.
int inode_flags(int fd) {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return 0;
    return flags;
}

// Gives `to` the flags of `from_flags` that a new content takes over. A flag the file
// system refuses is named in the log and the replace goes on: the clean matters more.
void copy_inode_flags(int from_flags, int to, const fs::path& shown) {
    const int wanted = from_flags & COPIED_INODE_FLAGS;
    if (wanted == 0) return;
    int flags = 0;
    if (::ioctl(to, FS_IOC_GETFLAGS, &flags) != 0) flags = 0;
    if ((flags & wanted) == wanted) return;
    int set = flags | wanted;
    if (::ioctl(to, FS_IOC_SETFLAGS, &set) == 0) return;
    // One at a time, to keep those that can be kept.
    int lost = 0;
    for (unsigned bit = 1; bit != 0; bit <<= 1) {
        if ((static_cast<unsigned>(wanted) & bit) == 0) continue;
        int one = flags | static_cast<int>(bit);
        if (::ioctl(to, FS_IOC_SETFLAGS, &one) == 0)
            flags = one;
        else
            lost |= static_cast<int>(bit);
    }
    if (lost != 0)
        logging::warn(LOG_TARGET, "The new content of {} lacks inode flags 0x{:x} of the file: {}", q(shown), lost,
                      "the file system refused them");
}

// A read lease on the file being replaced, from before the last check until after the
// rename. It cannot be had while any process holds the file open for writing, and an
// open for writing while it is held breaks it (the opener waits until it is released).
class ReadLease {
public:
    enum class Taken : std::uint8_t { Held, OpenForWriting, Unavailable };

    ReadLease() = default;
    ReadLease(const ReadLease&) = delete;
    ReadLease& operator=(const ReadLease&) = delete;
    ~ReadLease() { release(); }

    // `fd` is a read descriptor of the file that outlives the lease.
    Taken take(int fd, std::error_code& why) {
        if (::fcntl(fd, F_SETSIG, LEASE_BREAK_SIGNAL) != 0) {
            why = utils::errno_code(errno);
            return Taken::Unavailable;
        }
        if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
            const int err = errno;
            if (err == EAGAIN) return Taken::OpenForWriting;
            why = utils::errno_code(err);
            return Taken::Unavailable;
        }
        fd_ = fd;
        return Taken::Held;
    }
    bool held() const { return fd_ >= 0; }
    // True once a process opened (or truncated) the file for writing since the lease
    // was taken: the lease is then being broken, or was taken away.
    bool broken() const { return held() && ::fcntl(fd_, F_GETLEASE) != F_RDLCK; }
    void release() {
        if (held()) (void)::fcntl(fd_, F_SETLEASE, F_UNLCK);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// The directories this process has looked in for leftovers. A run is one process: a
// forked child starts with none.
bool first_look_in(const Snapshot& dir) {
    static std::mutex lock;
    static pid_t owner = 0;
    static std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    const std::lock_guard<std::mutex> hold(lock);
    if (owner != ::getpid()) {
        owner = ::getpid();
        seen.clear();
    }
    return seen.emplace(dir.dev, dir.ino).second;
}

enum class Leftover : std::uint8_t { Ours, InUse, Gone, Unproven };

// Whether the file under a temporary-looking name is one of ours that a killed run
// left: a regular file with no other name that carries our mark for this very name
// and that no running process holds locked.
Leftover examine_leftover(int dir, const std::string& name) {
    utils::UniqueFd held(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!held) return errno == ENOENT ? Leftover::Gone : Leftover::Unproven;
    auto seen = fstat_snapshot(held.get());
    if (!seen || !S_ISREG(seen->mode) || seen->nlink != 1) return Leftover::Unproven;
    // The inode checked, opened again: no device or FIFO is ever opened here.
    auto file = reopen(held.get(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!file) return Leftover::Unproven;
    auto mark = xattr_value(file->get(), TEMP_MARK);
    if (!mark || *mark != name) return Leftover::Unproven;
    if (::flock(file->get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? Leftover::InUse : Leftover::Unproven;
    return Leftover::Ours;
}

// Removes the temporary files that killed runs left in a directory and names the
// lookalikes it cannot prove are ours. `readable` is the directory opened for
// reading; names are looked at and removed relative to `dir`.
void remove_leftovers(int dir, int readable, const fs::path& shown_dir) {
    std::vector<std::string> candidates;
    {
        const int copy = ::fcntl(readable, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return;
        const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(copy), &::closedir);
        if (!listing) {
            ::close(copy);
            return;
        }
        std::size_t read = 0;
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(listing.get());
            if (entry == nullptr) {
                if (errno != 0)
                    logging::debug(LOG_TARGET, "Stopped looking for leftovers in {}: {}", q(shown_dir),
                                   utils::os_error_text(errno));
                break;
            }
            if (++read > SWEEP_ENTRY_LIMIT) {
                logging::debug(LOG_TARGET, "Looked for leftovers among the first {} names of {} only",
                               SWEEP_ENTRY_LIMIT, q(shown_dir));
                break;
            }
            if (has_temp_form(entry->d_name)) candidates.emplace_back(entry->d_name);
        }
    }
    std::size_t unproven = 0;
    for (const std::string& name : candidates) {
        switch (examine_leftover(dir, name)) {
            case Leftover::Ours:
                if (::unlinkat(dir, name.c_str(), 0) == 0) {
                    logging::info(LOG_TARGET, "Removed {}, a temporary file that an earlier run left",
                                  q(shown_dir / name));
                } else {
                    const int err = errno;
                    logging::warn(LOG_TARGET, "Could not remove {}, a temporary file that an earlier run left: {}",
                                  q(shown_dir / name), utils::os_error_text(err));
                }
                break;
            case Leftover::InUse:
                logging::debug(LOG_TARGET, "{} is in use by another run", q(shown_dir / name));
                break;
            case Leftover::Gone:
                break;
            case Leftover::Unproven:
                if (++unproven <= SWEEP_NAMED_LIMIT)
                    logging::warn(LOG_TARGET,
                                  "Left {} as it is: named like a temporary file of the cleaner's, but not "
                                  "shown to be one",
                                  q(shown_dir / name));
                break;
        }
    }
    if (unproven > SWEEP_NAMED_LIMIT)
        logging::warn(LOG_TARGET, "Left {} more names like the cleaner's temporary files in {} as they are",
                      unproven - SWEEP_NAMED_LIMIT, q(shown_dir));
}

}  // namespace

std::string IoError::to_string() const { return detail.empty() ? utils::os_error_text(code) : detail; }

int ParentDir::fd() const { return owned.valid() ? owned.get() : AT_FDCWD; }

Snapshot Snapshot::of(const struct stat& st) {
    Snapshot out;
    out.dev = st.st_dev;
    out.ino = st.st_ino;
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.nlink = st.st_nlink;
    out.mode = st.st_mode;
    out.uid = st.st_uid;
    out.gid = st.st_gid;
    out.mtime = st.st_mtim;
    out.ctime = st.st_ctim;
    return out;
}

bool Snapshot::unchanged_since(const Snapshot& earlier) const {
    return same_file(earlier) && size == earlier.size && nlink == earlier.nlink && same_time(mtime, earlier.mtime) &&
           same_time(ctime, earlier.ctime);
}

bool Snapshot::unchanged_apart_from_links(const Snapshot& earlier) const {
    return same_file(earlier) && size == earlier.size && same_time(mtime, earlier.mtime) &&
           (nlink != earlier.nlink || same_time(ctime, earlier.ctime));
}

std::expected<ParentDir, IoError> open_parent_no_follow(const fs::path& path) {
    const std::string& text = path.native();
    std::vector<std::string_view> parts;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::unexpected(refusal("unsupported path component (.. or prefix)"));
        parts.push_back(part);
    }
    if (parts.empty()) return std::unexpected(refusal("empty path"));
    if (text.find('\0') != std::string::npos) return std::unexpected(refusal("path contains NUL byte"));

    ParentDir dir;
    if (text.starts_with('/')) {
        dir.owned.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir.owned) return std::unexpected(system_error(errno));
    }
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string name(parts[i]);
        utils::UniqueFd next(::openat(dir.fd(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return std::unexpected(system_error(errno));
        dir.owned = std::move(next);
    }
    dir.leaf = std::string(parts.back());
    return dir;
}

std::expected<utils::UniqueFd, IoError> open_leaf_no_follow(const fs::path& path, int flags) {
    auto parent = open_parent_no_follow(path);
    if (!parent) return std::unexpected(std::move(parent.error()));
    utils::UniqueFd fd(::openat(parent->fd(), parent->leaf.c_str(), flags));
    if (!fd) return std::unexpected(system_error(errno));
    return fd;
}

std::expected<Snapshot, IoError> stat_leaf_no_follow(const fs::path& path) {
    auto parent = open_parent_no_follow(path);
    if (!parent) return std::unexpected(std::move(parent.error()));
    struct stat st {};
    if (::fstatat(parent->fd(), parent->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(system_error(errno));
    return Snapshot::of(st);
}

std::expected<void, IoError> chmod_no_follow(const fs::path& path, std::uint32_t mode) {
    auto fd = open_leaf_no_follow(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (!fd) return std::unexpected(std::move(fd.error()));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(system_error(errno));
    if (S_ISLNK(st.st_mode)) return std::unexpected(refusal("refusing to chmod a symlink leaf"));
    if (auto changed = chmod_fd(fd->get(), mode); !changed) return std::unexpected(IoError{changed.error(), {}});
    return {};
}

std::expected<void, std::error_code> copy_content(int from, int to) {
    std::string buffer(READ_CHUNK, '\0');
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(utils::errno_code(errno));
        if (n == 0) return {};
        if (auto written = utils::write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            !written)
            return std::unexpected(written.error());
    }
}

std::expected<utils::UniqueFd, std::error_code> reopen(int fd, int flags) {
    // The /proc entry is a link to the open file itself, not a path looked up again.
    utils::UniqueFd out(::open(proc_fd_path(fd).c_str(), flags | O_CLOEXEC));
    if (!out) return std::unexpected(utils::errno_code(errno));
    return out;
}

std::expected<void, std::error_code> chmod_fd(int fd, std::uint32_t mode) {
    // An O_PATH descriptor cannot be fchmod-ed; its /proc entry names the same inode.
    if (::chmod(proc_fd_path(fd).c_str(), static_cast<mode_t>(mode & 07777)) != 0)
        return std::unexpected(utils::errno_code(errno));
    return {};
}

bool has_parent_component(const fs::path& path) {
    return std::ranges::any_of(path, [](const fs::path& part) { return part.native() == ".."; });
}

bool is_crontab_path(const fs::path& path) {
    const std::string text = utils::decode_utf8_lossy(path.native());
    const auto plain_name = [](std::string_view rest) {
        return !rest.empty() && rest.find('/') == std::string_view::npos && rest != "." && rest != "..";
    };
    constexpr std::string_view CRONTABS = "/var/spool/cron/crontabs/";
    constexpr std::string_view SPOOL = "/var/spool/cron/";
    if (text.starts_with(CRONTABS) && plain_name(std::string_view(text).substr(CRONTABS.size()))) return true;
    if (!text.starts_with(SPOOL)) return false;
    const std::string_view rest = std::string_view(text).substr(SPOOL.size());
    return plain_name(rest) && rest != "crontabs";
}

namespace {

std::expected<bool, utils::Error> probe_elf(int fd) {
    char head[4] = {};
    ssize_t n = 0;
    do {
        n = ::read(fd, head, sizeof head);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(utils::Error(utils::os_error_text(errno)));
    return n == 4 && std::string_view(head, 4) == "\x7f" "ELF";
}

// The digest of what `fd` reads from its start, none past `cap` bytes.
std::optional<std::string> digest_within(utils::UniqueFd fd, std::uint64_t cap) {
    const std::uint64_t limit = cap == std::numeric_limits<std::uint64_t>::max() ? cap : cap + 1;
    auto digest = utils::stream_sha256(std::move(fd), limit);
    if (!digest || digest->bytes_read > cap) return std::nullopt;
    return utils::hex::encode(digest->digest);
}

}  // namespace

std::expected<bool, utils::Error> RegularFile::is_elf() {
    auto fd = open_for_reading();
    if (!fd) return std::unexpected(op_error(fd.error().to_string(), "Failed to open for ELF probe", path));
    return probe_elf(fd->get());
}

std::expected<void, utils::Error> RegularFile::collect_stat() {
    constexpr std::string_view OPERATION = "Failed to stat";
    // The owner rule and the report look at what the name itself is: a link swapped
    // in would otherwise lend them another file's owner and times.
    auto seen = stat_leaf_no_follow(path);
    if (!seen) return std::unexpected(op_error(seen.error(), OPERATION, path));
    if (S_ISLNK(seen->mode)) return std::unexpected(op_error("a symbolic link", OPERATION, path));
    state.mtime = seen->mtime.tv_sec;
    state.size = seen->size;
    state.mode = seen->mode;
    state.uid = seen->uid;
    state.gid = seen->gid;
    state.dev = seen->dev;
    state.ino = seen->ino;
    return {};
}

std::expected<void, utils::Error> RegularFile::open() {
    constexpr std::string_view OPERATION = "Failed to open without following links";
    auto parent = open_parent_no_follow(path);
    if (!parent) return std::unexpected(op_error(parent.error(), OPERATION, path));
    auto held = std::make_shared<OpenedFile>();
    held->dir = std::move(parent->owned);
    // The working directory as a descriptor of its own: it is synced and its mode is
    // changed and restored like any other parent.
    if (!held->dir) held->dir.reset(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!held->dir) return std::unexpected(op_errno(errno, OPERATION, path));
    held->leaf = std::move(parent->leaf);
    if (hooks.before_leaf_change) hooks.before_leaf_change();
    held->file.reset(::openat(held->dir.get(), held->leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!held->file) return std::unexpected(op_errno(errno, OPERATION, path));
    auto seen = fstat_snapshot(held->file.get());
    if (!seen) return std::unexpected(op_code(seen.error(), OPERATION, path));
    if (!S_ISREG(seen->mode)) return std::unexpected(op_error("not a regular file", OPERATION, path));
    if (state.mode != 0 && (seen->dev != state.dev || seen->ino != state.ino || seen->uid != state.uid))
        return std::unexpected(
            op_error("not the file that was examined (device, inode or owner differ)", OPERATION, path));
    auto dir_seen = fstat_snapshot(held->dir.get());
    if (!dir_seen) return std::unexpected(op_code(dir_seen.error(), OPERATION, path));
    held->dir_seen = *dir_seen;
    held->opened = *seen;
    held->expected = *seen;
    opened = std::move(held);
    return {};
}

std::expected<void, utils::Error> RegularFile::ensure_open() {
    if (opened) return {};
    return open();
}

std::expected<std::string, utils::Error> RegularFile::identity_key() {
    if (auto ready = ensure_open(); !ready) return std::unexpected(std::move(ready.error()));
    return fmt::format("{}:{}/{}", opened->dir_seen.dev, opened->dir_seen.ino, opened->leaf);
}

std::expected<void, utils::Error> RegularFile::collect_dir_stat() {
    if (auto ready = ensure_open(); !ready) return std::unexpected(std::move(ready.error()));
    state.dir_mode = opened->dir_seen.mode;
    return {};
}

ModeRaise::ModeRaise(ModeRaise&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), dir_(other.dir_), before_(other.before_) {}

void ModeRaise::restore() {
    if (file_ == nullptr) return;
    RegularFile& file = *std::exchange(file_, nullptr);
    OpenedFile& held = *file.opened;
    const int fd = dir_ ? held.dir.get() : held.file.get();
    if (auto back = chmod_fd(fd, before_.mode); !back) {
        logging::warn(LOG_TARGET, "The mode of {} could not be put back to {:o}: {}",
                      q(dir_ ? file.path.parent_path() : file.path), before_.mode & 07777,
                      utils::os_error_text(back.error()));
    } else if (!dir_ && before_.unchanged_since(held.expected)) {
        // Our own raise and restore moved the file's change time; a file that showed
        // what was expected before them and the same content after is unchanged.
        if (auto now = fstat_snapshot(fd); now && now->same_file(before_) && now->size == before_.size &&
                                           now->nlink == before_.nlink && same_time(now->mtime, before_.mtime))
            held.expected.ctime = now->ctime;
    }
    if (file.hooks.at_mode_step) file.hooks.at_mode_step(ModeStep::Restored);
}

ModeRaise RegularFile::raise_access(bool dir, int access, std::uint32_t bits) {
    ModeRaise out;
    if (state.keep_modes || !opened) return out;
    const int fd = dir ? opened->dir.get() : opened->file.get();
    if (has_access(fd, access)) return out;
    auto before = fstat_snapshot(fd);
    // Bits that are there already do not give the access: the user is not the owner.
    if (!before || (before->mode & bits) == bits) return out;
    if (auto raised = chmod_fd(fd, before->mode | bits); !raised) {
        logging::debug(LOG_TARGET, "Could not raise the mode of {} for the change: {} (continuing)",
                       q(dir ? path.parent_path() : path), utils::os_error_text(raised.error()));
        return out;
    }
    out.file_ = this;
    out.dir_ = dir;
    out.before_ = *before;
    if (hooks.at_mode_step) hooks.at_mode_step(ModeStep::Raised);
    return out;
}

ModeRaise RegularFile::raise_file_access(int access) {
    return raise_access(false, access, (access & R_OK ? 0400u : 0u) | (access & W_OK ? 0200u : 0u));
}

ModeRaise RegularFile::raise_dir_access() { return raise_access(true, W_OK | X_OK, 0300); }

std::expected<utils::UniqueFd, utils::Error> RegularFile::open_for_reading() {
    if (auto ready = ensure_open(); !ready) return std::unexpected(std::move(ready.error()));
    ModeRaise access = raise_file_access(R_OK);
    auto fd = reopen(opened->file.get(), O_RDONLY | O_NONBLOCK);
    access.restore();
    if (!fd) return std::unexpected(utils::Error(utils::os_error_text(fd.error())));
    return std::move(*fd);
}

std::expected<std::string, utils::Error> RegularFile::read(std::uint64_t cap) {
    auto fd = open_for_reading();
    if (!fd) return std::unexpected(op_error(fd.error().to_string(), "Failed to read", path));
    // Whatever happens to the file from here on, before a change, is a change.
    auto before = fstat_snapshot(fd->get());
    if (!before) return std::unexpected(op_code(before.error(), "Failed to read", path));
    opened->expected = *before;
    const bool unlimited = cap == std::numeric_limits<std::uint64_t>::max();
    std::string content;
    std::string buffer(READ_CHUNK, '\0');
    while (unlimited || content.size() <= cap) {
        std::size_t want = buffer.size();
        if (!unlimited) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, cap + 1 - content.size()));
        const ssize_t n = ::read(fd->get(), buffer.data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(op_errno(errno, "Failed to read", path));
        if (n == 0) break;
        content.append(buffer.data(), static_cast<std::size_t>(n));
    }
    if (!unlimited && content.size() > cap)
        return std::unexpected(utils::Error(fmt::format("File grew past size cap during cleanup ({}+ bytes > {} max): {}",
                                                        content.size(), cap, q(path))));
    return content;
}

std::expected<void, utils::Error> RegularFile::compute_hash(std::uint64_t cap) {
    constexpr std::string_view OPERATION = "Failed to read for hashing";
    auto fd = open_for_reading();
    if (!fd) return std::unexpected(op_error(fd.error().to_string(), OPERATION, path));
    auto digest = digest_within(std::move(*fd), cap);
    if (!digest) return std::unexpected(op_error(fmt::format("unreadable, or larger than {} bytes", cap), OPERATION, path));
    state.hash = std::move(*digest);
    return {};
}

std::optional<Snapshot> RegularFile::held_status() const {
    if (!opened) return std::nullopt;
    auto now = fstat_snapshot(opened->file.get());
    if (!now) return std::nullopt;
    return *now;
}

std::optional<std::string> RegularFile::held_digest(std::uint64_t cap) const {
    if (!opened) return std::nullopt;
    auto fd = reopen(opened->file.get(), O_RDONLY | O_NONBLOCK);
    if (!fd) return std::nullopt;
    return digest_within(std::move(*fd), cap);
}

ChangeResult RegularFile::check_unchanged(OtherNames other_names) {
    constexpr std::string_view OPERATION = "Failed to check the file before changing it";
    if (auto ready = ensure_open(); !ready) return change_failed(utils::Error(ready.error().to_string()));
    const bool links_refused = other_names == OtherNames::Refused;
    if (links_refused && opened->expected.nlink > 1)
        return change_refused(ChangeFailure::HardLinked,
                              fmt::format("the file has {} hard links", opened->expected.nlink), path);
    struct stat st {};
    if (::fstatat(opened->dir.get(), opened->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return change_refused(ChangeFailure::ChangedMeanwhile, "changed during cleaning (removed)", path);
        return change_failed(op_errno(errno, OPERATION, path));
    }
    const Snapshot now = Snapshot::of(st);
    if (!links_refused) {
        if (!now.unchanged_apart_from_links(opened->expected))
            return change_refused(ChangeFailure::ChangedMeanwhile, "changed during cleaning", path);
        return {};
    }
    if (!now.unchanged_since(opened->expected)) {
        if (now.same_file(opened->expected) && now.nlink > 1 && now.nlink != opened->expected.nlink)
            return change_refused(ChangeFailure::HardLinked, fmt::format("the file has {} hard links", now.nlink), path);
        return change_refused(ChangeFailure::ChangedMeanwhile, "changed during cleaning", path);
    }
    return {};
}

ChangeResult RegularFile::rewrite(std::string_view bytes) {
    constexpr std::string_view OPERATION = "Failed to write";
    if (auto ready = ensure_open(); !ready) return change_failed(std::move(ready.error()));
    if (auto checked = check_unchanged(); !checked) return checked;
    const OpenedFile& held = *opened;
    const fs::path shown_dir = path.parent_path();
    const auto step = [this](ReplaceStep s) {
        if (hooks.at_replace_step) hooks.at_replace_step(s);
    };

    // The file itself, readable: its inode flags, its attributes and its lease.
    ModeRaise read_access = raise_file_access(R_OK);
    auto source = reopen(held.file.get(), O_RDONLY | O_NONBLOCK);
    read_access.restore();
    if (!source && source.error().value() == EWOULDBLOCK)
        return change_refused(ChangeFailure::ChangedMeanwhile,
                              "changed during cleaning (another process holds a lease on it)", path);
    if (!source) return change_failed(op_code(source.error(), "Failed to read the file's attributes", path));
    // Neither an append-only or immutable file nor one in such a directory can be
    // renamed over, and no temporary name could be removed from such a directory.
    const int flags = inode_flags(source->get());
    if ((flags & UNREPLACEABLE_FLAGS) != 0)
        return change_failed(op_error("the file is immutable or append-only (chattr +i or +a)", OPERATION, path));
    auto dir = reopen(held.dir.get(), O_RDONLY | O_DIRECTORY);
    if (dir) {
        if ((inode_flags(dir->get()) & UNREPLACEABLE_FLAGS) != 0)
            return change_failed(
                op_error("its directory is immutable or append-only (chattr +i or +a)", OPERATION, path));
        if (first_look_in(held.dir_seen)) remove_leftovers(held.dir.get(), dir->get(), shown_dir);
    } else {
        logging::debug(LOG_TARGET, "Directory of {} not readable ({}): not looked at for leftovers", q(path),
                       utils::os_error_text(dir.error()));
    }

    // The directory's write right, where it has to be raised, while the new file is
    // made; a named one (no O_TMPFILE) keeps it until it is renamed or removed.
    ModeRaise create_access = raise_dir_access();
    auto temp = TempFile::create(held.dir.get(), shown_dir, held.leaf, !hooks.without_unnamed_temp);
    if (!temp || temp->name.empty()) create_access.restore();
    if (!temp) return change_failed(op_code(temp.error(), "Failed to create the new content's file", path));
    // Before any content: copy-on-write and compression choices only hold for data
    // written after them.
    copy_inode_flags(flags, temp->fd.get(), path);
    step(ReplaceStep::TempCreated);

    for (std::size_t at = 0; at < bytes.size(); at += WRITE_CHUNK) {
        if (auto written = utils::write_all(temp->fd.get(), bytes.substr(at, WRITE_CHUNK)); !written)
            return change_failed(op_code(written.error(), OPERATION, path));
        if (at == 0 && bytes.size() > WRITE_CHUNK) step(ReplaceStep::TempPartlyWritten);
    }
    step(ReplaceStep::TempWritten);
    if (::fsync(temp->fd.get()) != 0) return change_failed(op_errno(errno, OPERATION, path));
    step(ReplaceStep::TempSynced);

    // Until now the new file was the running user's, mode 0600: a run killed before
    // this leaves nothing another user can read. Owner first: a change of owner clears
    // the set-id bits the mode then puts back.
    const Snapshot& original = held.opened;
    auto made = fstat_snapshot(temp->fd.get());
    if (!made) return change_failed(op_code(made.error(), OPERATION, path));
    if ((made->uid != original.uid || made->gid != original.gid) &&
        ::fchown(temp->fd.get(), original.uid, original.gid) != 0)
        return change_failed(op_errno(errno, "Failed to give the new content the file's owner", path));
    if (auto copied = copy_xattrs(source->get(), temp->fd.get()); !copied)
        return change_failed(op_code(copied.error(), "Failed to copy the file's extended attributes", path));
    const std::uint32_t mode = state.mode != 0 ? state.mode : original.mode;
    if (::fchmod(temp->fd.get(), static_cast<mode_t>(mode & 07777)) != 0)
        return change_failed(op_errno(errno, "Failed to give the new content the file's mode", path));
    if (::fsync(temp->fd.get()) != 0) return change_failed(op_errno(errno, OPERATION, path));

    // A process that holds the file open for writing would go on writing into the
    // replaced content, and what it writes would be lost.
    ReadLease lease;
    std::error_code no_lease;
    switch (lease.take(source->get(), no_lease)) {
        case ReadLease::Taken::Held:
            break;
        case ReadLease::Taken::OpenForWriting:
            return change_refused(ChangeFailure::ChangedMeanwhile,
                                  "changed during cleaning (open for writing by another process)", path);
        case ReadLease::Taken::Unavailable:
            // Where the file system has no leases, or the running user may not lease a
            // file it does not own, only the checks of the name and the inode remain.
            logging::debug(LOG_TARGET, "No lease on {} ({}): a process holding it open for writing cannot be seen",
                           q(path), utils::os_error_text(no_lease));
            break;
    }
    if (auto checked = check_unchanged(); !checked) return checked;
    step(ReplaceStep::BeforeRename);
    {
        ModeRaise access = raise_dir_access();
        // Ends before the raise does: a name left by a failed rename is removed while
        // the directory may still be written.
        TempFile named = std::move(*temp);
        if (auto linked = named.link(held.leaf); !linked)
            return change_failed(op_code(linked.error(), "Failed to name the new content's file", path));
        auto own_name = named.holds_its_name();
        if (!own_name) return change_failed(op_code(own_name.error(), "Failed to name the new content's file", path));
        if (!*own_name) {
            // Whatever holds the name now is not ours to rename or remove.
            named.name.clear();
            return change_failed(
                op_error("the new content's file was moved away from its temporary name", OPERATION, path));
        }
        if (lease.broken())
            return change_refused(ChangeFailure::ChangedMeanwhile,
                                  "changed during cleaning (opened for writing by another process)", path);
        if (auto renamed = named.rename_over(held.leaf); !renamed)
            return change_failed(op_code(renamed.error(), "Failed to rename the new content over the file", path));
        named.unmark(path);
        if (auto now = fstat_snapshot(named.fd.get())) opened->replaced = *now;
    }
    step(ReplaceStep::Renamed);
    // An opener that came during the rename itself waits for the lease and then holds
    // the replaced content: it cannot be undone, but it is not kept quiet either.
    if (lease.broken())
        logging::warn(LOG_TARGET,
                      "Content of {} replaced while a process opened it for writing: what that process writes goes "
                      "to the replaced content, not to the file",
                      q(path));
    lease.release();

    // The content is in place; a directory that cannot be synced only risks the
    // rename itself on a crash, never a cut file.
    if (!dir || ::fsync(dir->get()) != 0)
        logging::warn(LOG_TARGET, "Content of {} replaced, but its directory could not be synced: {}", q(path),
                      utils::os_error_text(dir ? utils::errno_code(errno) : dir.error()));
    return {};
}

RemoveResult RegularFile::truncate() {
    constexpr std::string_view OPERATION = "Failed to truncate (NOFOLLOW)";
    if (auto checked = check_unchanged(OtherNames::Allowed); !checked)
        return std::unexpected(std::move(checked.error()));
    ModeRaise access = raise_file_access(W_OK);
    auto fd = reopen(opened->file.get(), O_WRONLY | O_NONBLOCK);
    access.restore();
    if (!fd) return change_failed(op_code(fd.error(), OPERATION, path));
    if (::ftruncate(fd->get(), 0) != 0) return change_failed(op_errno(errno, "ftruncate failed", path));
    return Removed{Removal::Truncated, fstat_snapshot(fd->get()).value_or(Snapshot{})};
}

RemoveResult RegularFile::unlink() {
    if (auto checked = check_unchanged(OtherNames::Allowed); !checked)
        return std::unexpected(std::move(checked.error()));
    {
        ModeRaise access = raise_dir_access();
        if (::unlinkat(opened->dir.get(), opened->leaf.c_str(), 0) != 0)
            return change_failed(op_errno(errno, "Failed to remove", path));
    }
    return Removed{Removal::Unlinked, fstat_snapshot(opened->file.get()).value_or(Snapshot{})};
}

ChangeResult RegularFile::write_content(std::string_view bytes) { return rewrite(bytes); }

RemoveResult RegularFile::remove(bool soft, bool force_remove) {
    // Names of the file outside the list are never looked for: they are only counted.
    const auto other_names = [this](RemoveResult done) {
        if (!done) return done;
        const std::uint64_t links = done->after.nlink;
        if (done->how == Removal::Unlinked && links > 0)
            logging::warn(LOG_TARGET,
                          "Removed {}, but the file has {} other hard link(s), outside the list, that still hold it",
                          q(path), links);
        if (done->how == Removal::Truncated && links > 1)
            logging::warn(LOG_TARGET, "Emptied {}, and with it the file's {} other hard link(s), outside the list",
                          q(path), links - 1);
        return done;
    };
    if (soft && !force_remove) return other_names(truncate());
    auto removed = unlink();
    if (removed || force_remove || removed.error().kind != ChangeFailure::Failed)
        return other_names(std::move(removed));
    logging::debug(LOG_TARGET, "Remove failed for {}: {}, trying truncate fallback", q(path),
                   removed.error().to_string());
    auto truncated = truncate();
    if (truncated)
        logging::warn(LOG_TARGET, "Could not remove {} ({}); emptied it instead, and its name stays", q(path),
                      removed.error().error.root_message());
    return other_names(std::move(truncated));
}

bool RegularFile::exists() const {
    if (opened) {
        struct stat st {};
        if (::fstatat(opened->dir.get(), opened->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        return Snapshot::of(st).same_file(opened->opened);
    }
    auto seen = stat_leaf_no_follow(path);
    if (!seen) return seen.error().code != std::errc::no_such_file_or_directory;
    return !S_ISLNK(seen->mode);
}

FileHandle FileHandle::create(fs::path path) {
    if (is_crontab_path(path)) {
        if (auto user = crontab::username_from_path(path))
            return FileHandle{CrontabFile{std::move(path), {}, std::move(*user)}};
        logging::debug(LOG_TARGET, "crontab path {} has non-POSIX username, treating as regular file", q(path));
    }
    return FileHandle{RegularFile{std::move(path), {}, {}, {}}};
}

const fs::path& FileHandle::path() const {
    return std::visit([](const auto& t) -> const fs::path& { return t.path; }, target);
}
FileState& FileHandle::state() {
    return std::visit([](auto& t) -> FileState& { return t.state; }, target);
}
const FileState& FileHandle::state() const {
    return std::visit([](const auto& t) -> const FileState& { return t.state; }, target);
}

namespace {

// The stat and open steps concern regular files only.
template <std::expected<void, utils::Error> (RegularFile::*step)()>
std::expected<void, utils::Error> regular_only(std::variant<RegularFile, CrontabFile>& target) {
    if (auto* file = std::get_if<RegularFile>(&target)) return (file->*step)();
    return {};
}

std::unexpected<ChangeError> crontab_failed(utils::Error error) {
    return std::unexpected(ChangeError{ChangeFailure::Failed, std::move(error)});
}

}  // namespace

std::expected<void, utils::Error> FileHandle::collect_stat() { return regular_only<&RegularFile::collect_stat>(target); }
std::expected<void, utils::Error> FileHandle::open() { return regular_only<&RegularFile::open>(target); }
std::expected<void, utils::Error> FileHandle::collect_dir_stat() {
    return regular_only<&RegularFile::collect_dir_stat>(target);
}

std::expected<std::string, utils::Error> FileHandle::identity_key() {
    if (auto* file = std::get_if<RegularFile>(&target)) return file->identity_key();
    // Both spool spellings of a user's crontab are one crontab.
    return "crontab:" + std::get<CrontabFile>(target).username;
}

std::expected<std::string, utils::Error> FileHandle::read(std::uint64_t cap) {
    if (auto* file = std::get_if<RegularFile>(&target)) return file->read(cap);
    return std::get<CrontabFile>(target).read(cap);
}

ChangeResult FileHandle::write_content(std::string_view bytes) {
    if (auto* file = std::get_if<RegularFile>(&target)) return file->write_content(bytes);
    return std::get<CrontabFile>(target).write_content(bytes);
}

RemoveResult FileHandle::remove(bool soft, bool force_remove) {
    if (auto* file = std::get_if<RegularFile>(&target)) return file->remove(soft, force_remove);
    if (auto cleared = std::get<CrontabFile>(target).remove(); !cleared) return std::unexpected(std::move(cleared.error()));
    return Removed{};
}

bool FileHandle::exists() const {
    if (const auto* file = std::get_if<RegularFile>(&target)) return file->exists();
    return std::get<CrontabFile>(target).exists();
}

std::expected<std::string, utils::Error> CrontabFile::read(std::uint64_t cap) {
    read_cap = std::max(cap, CRONTAB_MIN_READ_CAP);
    auto content = crontab::read_crontab(username, read_cap);
    if (content) {
        seen = *content;
        return std::move(*content);
    }
    const std::string why = crontab::to_string(content.error());
    if (std::holds_alternative<crontab::CrontabOversize>(content.error())) {
        logging::warn(LOG_TARGET, "crontab read for {} rejected: {}", username, why);
        return std::unexpected(utils::Error(why));
    }
    logging::warn(LOG_TARGET, "crontab read failed for {}: {} (treating as empty)", username, why);
    return std::string();
}

std::expected<std::string_view, utils::Error> CrontabFile::content() {
    if (!seen) {
        auto content = crontab::read_crontab(username, read_cap);
        if (!content)
            return std::unexpected(utils::Error(crontab::to_string(content.error()))
                                       .context(fmt::format("Failed to read crontab {}", q(path))));
        seen = std::move(*content);
    }
    return std::string_view(*seen);
}

ChangeResult CrontabFile::check_unchanged() {
    if (!seen) return {};
    // The command offers no install that is conditional on the old content: reading
    // it again right before the change is the closest check there is.
    auto now = crontab::read_crontab(username, read_cap);
    if (!now && std::holds_alternative<crontab::CrontabOversize>(now.error()))
        return change_refused(ChangeFailure::ChangedMeanwhile, "changed during cleaning (grew past the read cap)", path);
    if (!now)
        return crontab_failed(utils::Error(crontab::to_string(now.error()))
                                  .context(fmt::format("Failed to check crontab {} before changing it", q(path))));
    if (*now != *seen) return change_refused(ChangeFailure::ChangedMeanwhile, "changed during cleaning", path);
    return {};
}

ChangeResult CrontabFile::write_content(std::string_view bytes) {
    if (auto checked = check_unchanged(); !checked) return checked;
    // Its own bytes: cron reads bytes, and every one the signatures left is kept.
    auto code = crontab::write_crontab(username, bytes);
    if (!code) return crontab_failed(std::move(code.error()));
    if (*code != 0) return crontab_failed(utils::Error(fmt::format("crontab command exited with code {}", *code)));
    seen = std::string(bytes);
    return {};
}

ChangeResult CrontabFile::remove() {
    if (auto checked = check_unchanged(); !checked) return checked;
    if (auto cleared = crontab::clear_crontab(username); !cleared) return crontab_failed(std::move(cleared.error()));
    seen = std::string();
    return {};
}

bool CrontabFile::exists() const { return crontab::crontab_exists(username); }

}  // namespace purivo::file
