#include "purivo/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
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
constexpr int TEMP_NAME_TRIES = 100;
constexpr std::size_t NAME_MAX_BYTES = 255;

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

// A name beside the file that no web server serves as code: a dot-name whose last
// extension is ours. Long names are cut to fit the file system's limit.
std::string temp_name(std::string_view leaf, int attempt) {
    const std::string suffix =
        attempt == 0 ? std::string(TEMP_SUFFIX) : fmt::format(".{}{}", attempt, TEMP_SUFFIX);
    std::string name = "." + std::string(leaf);
    if (name.size() + suffix.size() > NAME_MAX_BYTES) name.resize(NAME_MAX_BYTES - suffix.size());
    return name + suffix;
}

// The new content's file until it holds the name. Unnamed (O_TMPFILE) where the file
// system allows, so that a process killed before the rename leaves nothing behind;
// otherwise, or once linked for the rename, a temporary name that the destructor
// removes unless the rename took it.
struct TempFile {
    int dir = -1;
    utils::UniqueFd fd;
    std::string name;  // empty while unnamed

    TempFile() = default;
    TempFile(TempFile&& other) noexcept
        : dir(other.dir), fd(std::move(other.fd)), name(std::exchange(other.name, {})) {}
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    ~TempFile() {
        if (!name.empty()) (void)::unlinkat(dir, name.c_str(), 0);
    }

    static std::expected<TempFile, std::error_code> create(int dir, std::string_view leaf) {
        TempFile out;
        out.dir = dir;
        out.fd.reset(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        if (out.fd) return out;
        for (int attempt = 0; attempt < TEMP_NAME_TRIES; ++attempt) {
            std::string name = temp_name(leaf, attempt);
            out.fd.reset(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (out.fd) {
                out.name = std::move(name);
                return out;
            }
            if (errno != EEXIST) return std::unexpected(utils::errno_code(errno));
        }
        return std::unexpected(utils::errno_code(EEXIST));
    }

    // Gives an unnamed file a temporary name, which a rename can then move.
    std::expected<void, std::error_code> link(std::string_view leaf) {
        if (!name.empty()) return {};
        const std::string self = proc_fd_path(fd.get());
        for (int attempt = 0; attempt < TEMP_NAME_TRIES; ++attempt) {
            std::string candidate = temp_name(leaf, attempt);
            if (::linkat(AT_FDCWD, self.c_str(), dir, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                name = std::move(candidate);
                return {};
            }
            if (errno != EEXIST) return std::unexpected(utils::errno_code(errno));
        }
        return std::unexpected(utils::errno_code(EEXIST));
    }

    std::expected<void, std::error_code> rename_over(std::string_view leaf) {
        if (::renameat(dir, name.c_str(), dir, std::string(leaf).c_str()) != 0)
            return std::unexpected(utils::errno_code(errno));
        name.clear();
        return {};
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
std::expected<void, std::error_code> copy_xattrs(int from, int to) {
    auto wanted = xattr_names(from);
    if (!wanted) return std::unexpected(wanted.error());
    auto present = xattr_names(to);
    if (!present) return std::unexpected(present.error());
    for (const std::string& name : *present) {
        if (std::ranges::find(*wanted, name) != wanted->end()) continue;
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
    const auto same_time = [](const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return same_file(earlier) && size == earlier.size && nlink == earlier.nlink && same_time(mtime, earlier.mtime) &&
           same_time(ctime, earlier.ctime);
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

std::expected<void, utils::Error> RegularFile::elevate_permissions() {
    if (auto ready = ensure_open(); !ready) return std::unexpected(std::move(ready.error()));
    auto now = fstat_snapshot(opened->file.get());
    if (!now) return std::unexpected(utils::Error(utils::os_error_text(now.error())));
    if ((now->mode & 0600) == 0600) return {};
    if (auto changed = chmod_fd(opened->file.get(), now->mode | 0600); !changed)
        return std::unexpected(op_code(changed.error(), "Failed to elevate permissions", path));
    state.file_elevated = true;
    // Our own mode change is not a change of the file; anything else seen since stays one.
    if (auto raised = fstat_snapshot(opened->file.get()); raised && raised->size == opened->expected.size &&
                                                            raised->mtime.tv_sec == opened->expected.mtime.tv_sec &&
                                                            raised->mtime.tv_nsec == opened->expected.mtime.tv_nsec) {
        opened->expected.ctime = raised->ctime;
        opened->expected.mode = raised->mode;
    }
    return {};
}

std::expected<void, utils::Error> RegularFile::elevate_dir_permissions() {
    if (auto ready = ensure_open(); !ready) return std::unexpected(std::move(ready.error()));
    auto now = fstat_snapshot(opened->dir.get());
    if (!now) return std::unexpected(utils::Error(utils::os_error_text(now.error())));
    if ((now->mode & 0700) == 0700) return {};
    if (auto changed = chmod_fd(opened->dir.get(), now->mode | 0700); !changed)
        return std::unexpected(op_code(changed.error(), "Failed to elevate dir permissions", path.parent_path()));
    state.dir_elevated = true;
    return {};
}

// The restores put back the modes recorded before any change, or, where nothing was
// recorded, the modes seen when the file was opened.
std::expected<void, utils::Error> RegularFile::restore_permissions() {
    if (!state.file_elevated || !opened) return {};
    const std::uint32_t mode = state.mode != 0 ? state.mode : opened->opened.mode;
    if (auto changed = chmod_fd(opened->file.get(), mode); !changed)
        return std::unexpected(op_code(changed.error(), "Failed to restore permissions", path));
    return {};
}

std::expected<void, utils::Error> RegularFile::restore_dir_permissions() {
    if (!state.dir_elevated || !opened) return {};
    const std::uint32_t mode = state.dir_mode != 0 ? state.dir_mode : opened->dir_seen.mode;
    if (auto changed = chmod_fd(opened->dir.get(), mode); !changed)
        return std::unexpected(op_code(changed.error(), "Failed to restore dir permissions", path.parent_path()));
    return {};
}

std::expected<utils::UniqueFd, utils::Error> RegularFile::open_for_reading() {
    if (auto ready = ensure_open(); !ready) return std::unexpected(std::move(ready.error()));
    auto fd = reopen(opened->file.get(), O_RDONLY | O_NONBLOCK);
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

ChangeResult RegularFile::check_unchanged() {
    constexpr std::string_view OPERATION = "Failed to check the file before changing it";
    if (auto ready = ensure_open(); !ready) return change_failed(utils::Error(ready.error().to_string()));
    if (opened->expected.nlink > 1)
        return change_refused(ChangeFailure::HardLinked,
                              fmt::format("the file has {} hard links", opened->expected.nlink), path);
    struct stat st {};
    if (::fstatat(opened->dir.get(), opened->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return change_refused(ChangeFailure::ChangedMeanwhile, "changed during cleaning (removed)", path);
        return change_failed(op_errno(errno, OPERATION, path));
    }
    const Snapshot now = Snapshot::of(st);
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
    const auto step = [this](ReplaceStep s) {
        if (hooks.at_replace_step) hooks.at_replace_step(s);
    };
    auto temp = TempFile::create(held.dir.get(), held.leaf);
    if (!temp) return change_failed(op_code(temp.error(), "Failed to create the new content's file", path));
    step(ReplaceStep::TempCreated);

    for (std::size_t at = 0; at < bytes.size(); at += WRITE_CHUNK) {
        if (auto written = utils::write_all(temp->fd.get(), bytes.substr(at, WRITE_CHUNK)); !written)
            return change_failed(op_code(written.error(), OPERATION, path));
        if (at == 0 && bytes.size() > WRITE_CHUNK) step(ReplaceStep::TempPartlyWritten);
    }

    // Owner first: a change of owner clears the set-id bits the mode then puts back.
    const Snapshot& original = held.opened;
    auto made = fstat_snapshot(temp->fd.get());
    if (!made) return change_failed(op_code(made.error(), OPERATION, path));
    if ((made->uid != original.uid || made->gid != original.gid) &&
        ::fchown(temp->fd.get(), original.uid, original.gid) != 0)
        return change_failed(op_errno(errno, "Failed to give the new content the file's owner", path));
    auto source = reopen(held.file.get(), O_RDONLY | O_NONBLOCK);
    if (!source) return change_failed(op_code(source.error(), "Failed to read the file's attributes", path));
    if (auto copied = copy_xattrs(source->get(), temp->fd.get()); !copied)
        return change_failed(op_code(copied.error(), "Failed to copy the file's extended attributes", path));
    const std::uint32_t mode = state.mode != 0 ? state.mode : original.mode;
    if (::fchmod(temp->fd.get(), static_cast<mode_t>(mode & 07777)) != 0)
        return change_failed(op_errno(errno, "Failed to give the new content the file's mode", path));
    step(ReplaceStep::TempWritten);

    if (::fsync(temp->fd.get()) != 0) return change_failed(op_errno(errno, OPERATION, path));
    step(ReplaceStep::TempSynced);

    if (auto checked = check_unchanged(); !checked) return checked;
    step(ReplaceStep::BeforeRename);
    if (auto linked = temp->link(held.leaf); !linked)
        return change_failed(op_code(linked.error(), "Failed to name the new content's file", path));
    if (auto renamed = temp->rename_over(held.leaf); !renamed)
        return change_failed(op_code(renamed.error(), "Failed to rename the new content over the file", path));
    step(ReplaceStep::Renamed);
    if (auto now = fstat_snapshot(temp->fd.get())) opened->replaced = *now;

    // The content is in place; a directory that cannot be synced only risks the
    // rename itself on a crash, never a cut file.
    auto dir = reopen(held.dir.get(), O_RDONLY | O_DIRECTORY);
    if (!dir || ::fsync(dir->get()) != 0)
        logging::warn(LOG_TARGET, "Content of {} replaced, but its directory could not be synced: {}", q(path),
                      utils::os_error_text(dir ? utils::errno_code(errno) : dir.error()));
    return {};
}

ChangeResult RegularFile::truncate() {
    constexpr std::string_view OPERATION = "Failed to truncate (NOFOLLOW)";
    if (auto checked = check_unchanged(); !checked) return checked;
    auto fd = reopen(opened->file.get(), O_WRONLY | O_NONBLOCK);
    if (!fd) return change_failed(op_code(fd.error(), OPERATION, path));
    if (::ftruncate(fd->get(), 0) != 0) return change_failed(op_errno(errno, "ftruncate failed", path));
    return {};
}

ChangeResult RegularFile::unlink() {
    if (auto checked = check_unchanged(); !checked) return checked;
    if (::unlinkat(opened->dir.get(), opened->leaf.c_str(), 0) != 0)
        return change_failed(op_errno(errno, "Failed to remove", path));
    return {};
}

ChangeResult RegularFile::write_content(std::string_view bytes) {
    // Write permission on the directory is what a replace needs; the file's own mode
    // is given to the new content and the old inode is never written.
    if (auto raised = elevate_dir_permissions(); !raised)
        logging::debug(LOG_TARGET, "Failed to elevate dir permissions for {}: {} (continuing)", q(path),
                       raised.error().to_string());
    auto written = rewrite(bytes);
    if (auto restored = restore_dir_permissions(); !restored && written)
        logging::warn(LOG_TARGET, "Content of {} written, but its directory's mode was not restored: {}", q(path),
                      restored.error().to_string());
    return written;
}

ChangeResult RegularFile::remove(bool soft, bool force_remove) {
    if (auto raised = elevate_dir_permissions(); !raised)
        logging::debug(LOG_TARGET, "Failed to elevate dir permissions for {}: {} (continuing)", q(path),
                       raised.error().to_string());
    if (auto raised = elevate_permissions(); !raised)
        logging::debug(LOG_TARGET, "Failed to elevate file permissions for {}: {} (continuing)", q(path),
                       raised.error().to_string());
    const auto restore_both = [this] {
        (void)restore_permissions();
        (void)restore_dir_permissions();
    };

    if (soft && !force_remove) {
        auto truncated = truncate();
        restore_both();
        return truncated;
    }
    auto removed = unlink();
    if (removed) {
        (void)restore_dir_permissions();
        return removed;
    }
    if (force_remove || removed.error().kind != ChangeFailure::Failed) {
        restore_both();
        return removed;
    }
    logging::debug(LOG_TARGET, "Remove failed for {}: {}, trying truncate fallback", q(path),
                   removed.error().to_string());
    auto truncated = truncate();
    restore_both();
    return truncated;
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

// The stat, open, elevation and restore steps concern regular files only.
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
std::expected<void, utils::Error> FileHandle::elevate_permissions() {
    return regular_only<&RegularFile::elevate_permissions>(target);
}
std::expected<void, utils::Error> FileHandle::elevate_dir_permissions() {
    return regular_only<&RegularFile::elevate_dir_permissions>(target);
}
std::expected<void, utils::Error> FileHandle::restore_permissions() {
    return regular_only<&RegularFile::restore_permissions>(target);
}
std::expected<void, utils::Error> FileHandle::restore_dir_permissions() {
    return regular_only<&RegularFile::restore_dir_permissions>(target);
}

std::expected<std::string, utils::Error> FileHandle::identity_key() {
    if (auto* file = std::get_if<RegularFile>(&target)) return file->identity_key();
    // Both spool spellings of a user's crontab are one crontab.
    return "crontab:" + std::get<CrontabFile>(target).username;
}

std::expected<std::string, utils::Error> FileHandle::read(std::uint64_t cap) {
    if (auto* file = std::get_if<RegularFile>(&target)) return file->read(cap);
    const auto& cron = std::get<CrontabFile>(target);
    auto content = crontab::read_crontab(cron.username, std::max(cap, CRONTAB_MIN_READ_CAP));
    if (content) return std::move(*content);
    const std::string why = crontab::to_string(content.error());
    if (std::holds_alternative<crontab::CrontabOversize>(content.error())) {
        logging::warn(LOG_TARGET, "crontab read for {} rejected: {}", cron.username, why);
        return std::unexpected(utils::Error(why));
    }
    logging::warn(LOG_TARGET, "crontab read failed for {}: {} (treating as empty)", cron.username, why);
    return std::string();
}

ChangeResult FileHandle::write_content(std::string_view bytes) {
    if (auto* file = std::get_if<RegularFile>(&target)) return file->write_content(bytes);
    const auto& cron = std::get<CrontabFile>(target);
    auto code = crontab::write_crontab(cron.username, utils::decode_utf8_lossy(bytes));
    if (!code) return crontab_failed(std::move(code.error()));
    if (*code != 0) return crontab_failed(utils::Error(fmt::format("crontab command exited with code {}", *code)));
    return {};
}

ChangeResult FileHandle::remove(bool soft, bool force_remove) {
    if (auto* file = std::get_if<RegularFile>(&target)) return file->remove(soft, force_remove);
    if (auto cleared = crontab::clear_crontab(std::get<CrontabFile>(target).username); !cleared)
        return crontab_failed(std::move(cleared.error()));
    return {};
}

bool FileHandle::exists() const {
    if (const auto* file = std::get_if<RegularFile>(&target)) return file->exists();
    return crontab::crontab_exists(std::get<CrontabFile>(target).username);
}

}  // namespace purivo::file
