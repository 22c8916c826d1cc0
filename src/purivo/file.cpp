#include "purivo/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "logging.hpp"
#include "purivo/crontab.hpp"
#include "utils/hex.hpp"
#include "utils/text.hpp"
#include "utils/utils.hpp"

namespace purivo::file {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOG_TARGET = "purivo::file";
constexpr int CHANGE_FLAGS = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
constexpr std::size_t READ_CHUNK = 64 * 1024;

IoError system_error(int err) { return IoError{utils::errno_code(err), {}}; }
IoError refusal(std::string detail) { return IoError{utils::errno_code(EINVAL), std::move(detail)}; }

std::string q(const fs::path& path) { return utils::quoted_path(path); }

utils::Error op_error(std::string cause, std::string_view operation, const fs::path& path) {
    return utils::Error(std::move(cause)).context(fmt::format("{}: {}", operation, q(path)));
}
utils::Error op_error(const IoError& cause, std::string_view operation, const fs::path& path) {
    return op_error(cause.to_string(), operation, path);
}
utils::Error op_errno(int err, std::string_view operation, const fs::path& path) {
    return op_error(utils::os_error_text(err), operation, path);
}

// The parent to elevate or restore: none for a bare relative name or a parent that
// is not there.
std::optional<fs::path> existing_parent(const fs::path& path) {
    fs::path parent = path.parent_path();
    if (parent.empty()) return std::nullopt;
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0) return std::nullopt;
    return parent;
}

// Opens the leaf for a change through the walk and checks that it is the regular
// file whose identity was recorded: a file swapped in under the same name since the
// owner rule was decided (a hard link to another user's file, say) is left alone.
std::expected<utils::UniqueFd, utils::Error> open_for_change(const RegularFile& file, std::string_view operation) {
    auto parent = open_parent_no_follow(file.path);
    if (!parent) return std::unexpected(op_error(parent.error(), operation, file.path));
    if (file.hooks.before_leaf_change) file.hooks.before_leaf_change();
    utils::UniqueFd fd(::openat(parent->fd(), parent->leaf.c_str(), CHANGE_FLAGS));
    if (!fd) return std::unexpected(op_errno(errno, operation, file.path));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(op_errno(errno, operation, file.path));
    if (!S_ISREG(st.st_mode)) return std::unexpected(op_error("not a regular file", operation, file.path));
    const FileState& s = file.state;
    if (s.mode != 0 && (st.st_dev != s.dev || st.st_ino != s.ino || st.st_uid != s.uid))
        return std::unexpected(op_error("not the file that was examined (device, inode or owner differ)", operation,
                                        file.path));
    return fd;
}

// Puts the backup copy's content back into the open file after a failed write.
std::expected<void, std::error_code> restore_content(int fd, const fs::path& copy) {
    utils::UniqueFd source(::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!source) return std::unexpected(utils::errno_code(errno));
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(utils::errno_code(errno));
    return copy_content(source.get(), fd);
}

}  // namespace

std::string IoError::to_string() const { return detail.empty() ? utils::os_error_text(code) : detail; }

int ParentDir::fd() const { return owned.valid() ? owned.get() : AT_FDCWD; }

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

std::expected<void, IoError> chmod_no_follow(const fs::path& path, std::uint32_t mode) {
    auto fd = open_leaf_no_follow(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (!fd) return std::unexpected(std::move(fd.error()));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(system_error(errno));
    if (S_ISLNK(st.st_mode)) return std::unexpected(refusal("refusing to chmod a symlink leaf"));
    // An O_PATH descriptor cannot be fchmod-ed; its /proc entry names the same inode.
    const std::string proc = fmt::format("/proc/self/fd/{}", fd->get());
    if (::chmod(proc.c_str(), static_cast<mode_t>(mode & 07777)) != 0) return std::unexpected(system_error(errno));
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

std::expected<bool, utils::Error> RegularFile::is_elf(const fs::path& path) {
    // O_NONBLOCK: a FIFO planted under a listed name must not stall the run.
    utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::unexpected(op_errno(errno, "Failed to open for ELF probe", path));
    char head[4] = {};
    ssize_t n = 0;
    do {
        n = ::read(fd.get(), head, sizeof head);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(utils::Error(utils::os_error_text(errno)));
    return n == 4 && std::string_view(head, 4) == "\x7f" "ELF";
}

std::expected<void, utils::Error> RegularFile::collect_stat() {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(op_errno(errno, "Failed to stat", path));
    state.mtime = st.st_mtim.tv_sec;
    state.size = static_cast<std::uint64_t>(st.st_size);
    state.mode = st.st_mode;
    state.uid = st.st_uid;
    state.gid = st.st_gid;
    state.dev = st.st_dev;
    state.ino = st.st_ino;
    return {};
}

std::expected<void, utils::Error> RegularFile::collect_dir_stat() {
    const auto parent = existing_parent(path);
    if (!parent) return {};
    struct stat st {};
    if (::stat(parent->c_str(), &st) != 0) return std::unexpected(op_errno(errno, "Failed to stat parent dir", *parent));
    state.dir_mode = st.st_mode;
    return {};
}

std::expected<void, utils::Error> RegularFile::elevate_permissions() {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(utils::Error(utils::os_error_text(errno)));
    if ((st.st_mode & 0600) == 0600) return {};
    if (auto changed = chmod_no_follow(path, st.st_mode | 0600); !changed)
        return std::unexpected(op_error(changed.error(), "Failed to elevate permissions", path));
    state.file_elevated = true;
    return {};
}

std::expected<void, utils::Error> RegularFile::elevate_dir_permissions() {
    const auto parent = existing_parent(path);
    if (!parent) return {};
    struct stat st {};
    if (::lstat(parent->c_str(), &st) != 0) return std::unexpected(utils::Error(utils::os_error_text(errno)));
    if ((st.st_mode & 0700) == 0700) return {};
    if (auto changed = chmod_no_follow(*parent, st.st_mode | 0700); !changed)
        return std::unexpected(op_error(changed.error(), "Failed to elevate dir permissions", *parent));
    state.dir_elevated = true;
    return {};
}

std::expected<void, utils::Error> RegularFile::restore_permissions() {
    if (!state.file_elevated || state.mode == 0) return {};
    if (auto changed = chmod_no_follow(path, state.mode); !changed)
        return std::unexpected(op_error(changed.error(), "Failed to restore permissions", path));
    return {};
}

std::expected<void, utils::Error> RegularFile::restore_dir_permissions() {
    const fs::path parent = path.parent_path();
    if (!state.dir_elevated || state.dir_mode == 0 || parent.empty()) return {};
    if (auto changed = chmod_no_follow(parent, state.dir_mode); !changed)
        return std::unexpected(op_error(changed.error(), "Failed to restore dir permissions", parent));
    return {};
}

std::expected<std::string, utils::Error> RegularFile::read(std::uint64_t cap) const {
    utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::unexpected(op_errno(errno, "Failed to read", path));
    const bool unlimited = cap == std::numeric_limits<std::uint64_t>::max();
    std::string content;
    std::string buffer(READ_CHUNK, '\0');
    while (unlimited || content.size() <= cap) {
        std::size_t want = buffer.size();
        if (!unlimited) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, cap + 1 - content.size()));
        const ssize_t n = ::read(fd.get(), buffer.data(), want);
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

std::expected<void, utils::Error> RegularFile::compute_hash() {
    utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::unexpected(op_errno(errno, "Failed to read for hashing", path));
    auto digest = utils::stream_sha256(std::move(fd), std::numeric_limits<std::uint64_t>::max());
    if (!digest) return std::unexpected(op_error(utils::os_error_text(digest.error()), "Failed to read for hashing", path));
    state.hash = utils::hex::encode(digest->digest);
    return {};
}

std::expected<void, utils::Error> RegularFile::rewrite(std::string_view bytes,
                                                       const std::optional<fs::path>& restore_from) {
    auto fd = open_for_change(*this, "Failed to open for rewrite (NOFOLLOW)");
    if (!fd) return std::unexpected(std::move(fd.error()));
    if (::ftruncate(fd->get(), 0) != 0) return std::unexpected(op_errno(errno, "ftruncate failed", path));
    if (auto written = utils::write_all(fd->get(), bytes); !written) {
        utils::Error failure = op_error(utils::os_error_text(written.error()), "Failed to write", path);
        if (!restore_from) {
            logging::error(LOG_TARGET, "Write to {} failed after truncation and there is no backup to restore", q(path));
        } else if (auto restored = restore_content(fd->get(), *restore_from); !restored) {
            logging::error(LOG_TARGET, "Failed to restore {} from its backup {}: {}", q(path), q(*restore_from),
                           utils::os_error_text(restored.error()));
        } else {
            logging::warn(LOG_TARGET, "Restored {} from its backup after a failed write", q(path));
        }
        if (state.mode != 0) (void)::fchmod(fd->get(), static_cast<mode_t>(state.mode & 07777));
        return std::unexpected(std::move(failure));
    }
    if (state.mode != 0) (void)::fchmod(fd->get(), static_cast<mode_t>(state.mode & 07777));
    return {};
}

std::expected<void, utils::Error> RegularFile::truncate() {
    auto fd = open_for_change(*this, "Failed to truncate (NOFOLLOW)");
    if (!fd) return std::unexpected(std::move(fd.error()));
    if (::ftruncate(fd->get(), 0) != 0) return std::unexpected(op_errno(errno, "ftruncate failed", path));
    return {};
}

std::expected<void, utils::Error> RegularFile::unlink() {
    auto parent = open_parent_no_follow(path);
    if (!parent) return std::unexpected(op_error(parent.error(), "Failed to remove", path));
    if (hooks.before_leaf_change) hooks.before_leaf_change();
    if (::unlinkat(parent->fd(), parent->leaf.c_str(), 0) != 0)
        return std::unexpected(op_errno(errno, "Failed to remove", path));
    return {};
}

std::expected<void, utils::Error> RegularFile::write_content(std::string_view bytes,
                                                             const std::optional<fs::path>& restore_from) {
    if (auto raised = elevate_dir_permissions(); !raised)
        logging::debug(LOG_TARGET, "Failed to elevate dir permissions for {}: {} (continuing)", q(path),
                       raised.error().to_string());
    const auto attempt = [&]() -> std::expected<void, utils::Error> {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return std::unexpected(utils::Error(utils::os_error_text(errno)));
        if ((st.st_mode & 0600) != 0600) {
            if (auto changed = chmod_no_follow(path, st.st_mode | 0600); !changed)
                return std::unexpected(op_error(changed.error(), "Failed to elevate permissions", path));
            state.file_elevated = true;
        }
        return rewrite(bytes, restore_from);
    };
    if (auto written = attempt(); !written) {
        if (state.file_elevated && state.mode != 0) (void)chmod_no_follow(path, state.mode);
        if (state.dir_elevated && state.dir_mode != 0 && !path.parent_path().empty())
            (void)chmod_no_follow(path.parent_path(), state.dir_mode);
        return written;
    }
    // The content is in place: a mode that cannot be put back is worth a warning, but
    // the write itself succeeded and must be reported so.
    if (auto restored = restore_permissions(); !restored)
        logging::warn(LOG_TARGET, "Content of {} written, but its mode was not restored: {}", q(path),
                      restored.error().to_string());
    if (auto restored = restore_dir_permissions(); !restored)
        logging::warn(LOG_TARGET, "Content of {} written, but its directory's mode was not restored: {}", q(path),
                      restored.error().to_string());
    return {};
}

std::expected<void, utils::Error> RegularFile::remove(bool soft, bool force_remove) {
    if (auto raised = elevate_dir_permissions(); !raised)
        logging::debug(LOG_TARGET, "Failed to elevate dir permissions for {}: {} (continuing)", q(path),
                       raised.error().to_string());
    {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            logging::debug(LOG_TARGET, "Failed to elevate file permissions for {}: {} (continuing)", q(path),
                           utils::os_error_text(errno));
        } else if ((st.st_mode & 0600) != 0600) {
            if (auto changed = chmod_no_follow(path, st.st_mode | 0600); changed)
                state.file_elevated = true;
            else
                logging::debug(LOG_TARGET, "Failed to elevate file permissions for {}: {} (continuing)", q(path),
                               changed.error().to_string());
        }
    }
    const auto restore_file = [this] { (void)restore_permissions(); };
    const auto restore_dir = [this] { (void)restore_dir_permissions(); };

    if (soft && !force_remove) {
        auto truncated = truncate();
        restore_file();
        restore_dir();
        return truncated;
    }
    auto removed = unlink();
    if (removed) {
        restore_dir();
        return removed;
    }
    if (force_remove) {
        restore_file();
        restore_dir();
        return removed;
    }
    logging::debug(LOG_TARGET, "Remove failed for {}: {}, trying truncate fallback", q(path),
                   removed.error().to_string());
    auto truncated = truncate();
    restore_file();
    restore_dir();
    return truncated;
}

bool RegularFile::exists() const {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

FileHandle FileHandle::create(fs::path path) {
    if (is_crontab_path(path)) {
        if (auto user = crontab::username_from_path(path))
            return FileHandle{CrontabFile{std::move(path), {}, std::move(*user)}};
        logging::debug(LOG_TARGET, "crontab path {} has non-POSIX username, treating as regular file", q(path));
    }
    return FileHandle{RegularFile{std::move(path), {}, {}}};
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

// The stat, elevation and restore steps concern regular files only.
template <std::expected<void, utils::Error> (RegularFile::*step)()>
std::expected<void, utils::Error> regular_only(std::variant<RegularFile, CrontabFile>& target) {
    if (auto* file = std::get_if<RegularFile>(&target)) return (file->*step)();
    return {};
}

}  // namespace

std::expected<void, utils::Error> FileHandle::collect_stat() { return regular_only<&RegularFile::collect_stat>(target); }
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

std::expected<void, utils::Error> FileHandle::write_content(std::string_view bytes,
                                                            const std::optional<fs::path>& restore_from) {
    if (auto* file = std::get_if<RegularFile>(&target)) return file->write_content(bytes, restore_from);
    const auto& cron = std::get<CrontabFile>(target);
    auto code = crontab::write_crontab(cron.username, utils::decode_utf8_lossy(bytes));
    if (!code) return std::unexpected(std::move(code.error()));
    if (*code != 0) return std::unexpected(utils::Error(fmt::format("crontab command exited with code {}", *code)));
    return {};
}

std::expected<void, utils::Error> FileHandle::remove(bool soft, bool force_remove) {
    if (auto* file = std::get_if<RegularFile>(&target)) return file->remove(soft, force_remove);
    return crontab::clear_crontab(std::get<CrontabFile>(target).username);
}

bool FileHandle::exists() const {
    if (const auto* file = std::get_if<RegularFile>(&target)) return file->exists();
    return crontab::crontab_exists(std::get<CrontabFile>(target).username);
}

}  // namespace purivo::file
