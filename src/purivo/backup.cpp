#include "purivo/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "purivo/crontab.hpp"
#include "utils/text.hpp"
#include "utils/unique_fd.hpp"
#include "utils/utils.hpp"

namespace purivo::backup {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOG_TARGET = "purivo::backup";
// Without the large-file extension an entry holds at most this many bytes.
constexpr std::uint64_t ZIP_ENTRY_MAX = 0xFFFFFFFFu;
// Numbered names tried for a copy or an archive whose plain name is taken.
constexpr int FREE_NAME_TRIES = 1000;

std::string q(const fs::path& path) { return utils::quoted_path(path); }
std::string proc_fd_path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

utils::Error os_failure(int err, std::string context) {
    return utils::Error(utils::os_error_text(err)).context(std::move(context));
}

// The non-empty components of a path other than ".".
std::vector<std::string> components_of(const fs::path& path) {
    std::vector<std::string> out;
    for (const fs::path& part : path.relative_path()) {
        if (part.empty() || part == ".") continue;
        out.push_back(part.string());
    }
    return out;
}

// The components of the mirror of `path` under the backup directory. Relative paths
// are made absolute first, so that "a.php" and "/a.php" never share a copy.
std::expected<std::vector<std::string>, utils::Error> mirror_of(const fs::path& path) {
    if (file::has_parent_component(path))
        return std::unexpected(utils::Error(fmt::format("Path traversal detected in backup: {}", q(path))));
    std::error_code ec;
    const fs::path absolute = path.is_absolute() ? path : fs::current_path(ec) / path;
    if (ec) return std::unexpected(os_failure(ec.value(), fmt::format("Failed to resolve backup source: {}", q(path))));
    auto parts = components_of(absolute.lexically_normal());
    if (parts.empty()) return std::unexpected(utils::Error(fmt::format("Nothing to back up at {}", q(path))));
    return parts;
}

enum class LevelCheck { Existing, Ours };

// One level of the backup tree: made with mkdirat unless it exists, opened without
// following a link, and (unless it is a pre-existing level above the backup
// directory) owned by the running user.
std::expected<utils::UniqueFd, utils::Error> open_level(int parent, const std::string& name, const fs::path& shown,
                                                        int flags, LevelCheck check) {
    bool made = false;
    if (name != "..") {
        if (::mkdirat(parent, name.c_str(), 0777) == 0)
            made = true;
        else if (errno != EEXIST)
            return std::unexpected(os_failure(errno, fmt::format("Failed to create backup directory: {}", q(shown))));
    }
    utils::UniqueFd fd(::openat(parent, name.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        struct stat st {};
        if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return std::unexpected(utils::Error(fmt::format("Backup directory is a symbolic link: {}", q(shown))));
        return std::unexpected(os_failure(err, fmt::format("Failed to open backup directory: {}", q(shown))));
    }
    if (made || check == LevelCheck::Ours) {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0)
            return std::unexpected(os_failure(errno, fmt::format("Failed to open backup directory: {}", q(shown))));
        if (st.st_uid != ::geteuid())
            return std::unexpected(utils::Error(fmt::format(
                "Backup directory {} is owned by uid {}, not by the running user (uid {}): refusing it", q(shown),
                st.st_uid, ::geteuid())));
    }
    return fd;
}

// `name`, then "{name}.1", "{name}.2", ...; or with `extension`, "{stem}.1{extension}".
std::string numbered(std::string_view stem, std::string_view extension, int attempt) {
    if (attempt == 0) return fmt::format("{}{}", stem, extension);
    return fmt::format("{}.{}{}", stem, attempt, extension);
}

// A file created exclusively in `dir` under the first free numbered name: never an
// earlier copy or archive, never a link planted under the name.
struct Created {
    utils::UniqueFd fd;
    std::string name;
};
std::expected<Created, int> create_free(int dir, std::string_view stem, std::string_view extension,
                                        std::uint32_t mode) {
    for (int attempt = 0; attempt < FREE_NAME_TRIES; ++attempt) {
        std::string name = numbered(stem, extension, attempt);
        utils::UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd) return Created{std::move(fd), std::move(name)};
        if (errno != EEXIST) return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
}

// The directory levels of a mirror below the backup directory, opened in turn.
std::expected<utils::UniqueFd, utils::Error> open_mirror_parent(int root, const fs::path& backup_dir,
                                                                const std::vector<std::string>& parts) {
    utils::UniqueFd level(::dup(root));
    if (!level) return std::unexpected(os_failure(errno, fmt::format("Failed to open backup directory: {}", q(backup_dir))));
    fs::path shown = backup_dir;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        shown /= parts[i];
        auto next = open_level(level.get(), parts[i], shown, O_RDONLY, LevelCheck::Ours);
        if (!next)
            return std::unexpected(
                std::move(next.error()).context(fmt::format("Failed to create backup parent dir: {}", q(shown))));
        level = std::move(*next);
    }
    return level;
}

// What a copy of a regular file keeps of the original besides its mode.
struct Original {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    struct timespec mtime {};
};

// Writes a copy with `fill`, gives it `mode` (and the original's owner, group and
// mtime), syncs it and its directory, and removes it again when any of that fails.
template <typename Fill>
std::expected<fs::path, utils::Error> write_copy(const BackupManager& manager, const std::vector<std::string>& parts,
                                                 std::uint32_t mode, const fs::path& source, Fill&& fill,
                                                 const std::optional<Original>& original = std::nullopt) {
    auto level = open_mirror_parent(manager.dir_fd->get(), manager.backup_dir, parts);
    if (!level) return std::unexpected(std::move(level.error()));
    fs::path destination = manager.backup_dir;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) destination /= parts[i];
    auto created = create_free(level->get(), parts.back(), "", 0600);
    if (!created)
        return std::unexpected(
            os_failure(created.error(), fmt::format("Failed to create backup dest: {}", q(destination / parts.back()))));
    destination /= created->name;
    const int out = created->fd.get();
    const auto discard = [&](utils::Error error) -> std::expected<fs::path, utils::Error> {
        (void)::unlinkat(level->get(), created->name.c_str(), 0);
        return std::unexpected(std::move(error));
    };
    // The content first, then the owner (a change of owner clears set-id bits), the
    // mode, and the time last: every write moves it.
    if (std::error_code failed = fill(out))
        return discard(utils::Error(utils::os_error_text(failed))
                           .context(fmt::format("Failed to backup {} to {}", q(source), q(destination))));
    if (original) {
        const std::string failed_owner = fmt::format("Failed to set backup owner: {}", q(destination));
        struct stat st {};
        if (::fstat(out, &st) != 0) return discard(os_failure(errno, failed_owner));
        if ((st.st_uid != original->uid || st.st_gid != original->gid) &&
            ::fchown(out, original->uid, original->gid) != 0)
            return discard(os_failure(errno, failed_owner));
    }
    if (::fchmod(out, static_cast<mode_t>(mode & 07777)) != 0)
        return discard(os_failure(errno, fmt::format("Failed to set backup mode: {}", q(destination))));
    if (original) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, original->mtime};
        if (::futimens(out, times) != 0)
            return discard(os_failure(errno, fmt::format("Failed to set backup time: {}", q(destination))));
    }
    std::error_code failed;
    if (::fsync(out) != 0) failed = utils::errno_code(errno);
    if (!failed && ::fsync(level->get()) != 0) failed = utils::errno_code(errno);
    if (failed)
        return discard(utils::Error(utils::os_error_text(failed))
                           .context(fmt::format("Failed to backup {} to {}", q(source), q(destination))));
    logging::debug(LOG_TARGET, "Backed up {} \u2192 {}", q(source), q(destination));
    return destination;
}

// An entry's time in MS-DOS form (UTC); 1980-01-01 00:00 for a time outside what
// that form can hold.
struct DosTime {
    std::uint16_t time = 0;
    std::uint16_t date = (1 << 5) | 1;
};
DosTime dos_time(std::time_t when) {
    std::tm utc{};
    DosTime out;
    if (::gmtime_r(&when, &utc) == nullptr) return out;
    const int year = utc.tm_year + 1900;
    if (year < 1980 || year > 2107) return out;
    out.time = static_cast<std::uint16_t>((utc.tm_hour << 11) | (utc.tm_min << 5) | (utc.tm_sec / 2));
    out.date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((utc.tm_mon + 1) << 5) | utc.tm_mday);
    return out;
}

// Extra fields every Unix unzip reads (the layouts are fixed by Info-ZIP).
constexpr zip_uint16_t EXTRA_TIMESTAMP = 0x5455;  // "UT": flags, then the mtime
constexpr zip_uint16_t EXTRA_UNIX_OWNER = 0x7875;  // "ux": version 1, uid and gid sizes and values

void put_le32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// The mtime as the field's signed 32-bit seconds; none for a time it cannot hold.
std::optional<std::string> timestamp_field(std::int64_t mtime) {
    if (mtime < std::numeric_limits<std::int32_t>::min() || mtime > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    std::string out(1, '\x01');  // only the mtime follows, in the local and the central header alike
    put_le32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(mtime)));
    return out;
}

std::string owner_field(std::uint32_t uid, std::uint32_t gid) {
    std::string out = {'\x01', '\x04'};
    put_le32(out, uid);
    out.push_back('\x04');
    put_le32(out, gid);
    return out;
}

// The metadata of a copy, reached from the backup directory held open without
// following a link at any level.
std::expected<struct stat, int> stat_copy(int root, const fs::path& relative) {
    const std::vector<std::string> parts = components_of(relative);
    if (parts.empty()) return std::unexpected(ENOENT);
    utils::UniqueFd level;
    int at = root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        utils::UniqueFd next(::openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return std::unexpected(errno);
        level = std::move(next);
        at = level.get();
    }
    struct stat st {};
    if (::fstatat(at, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
    return st;
}

struct ZipDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

std::expected<void, utils::Error> add_entries(zip_t* zip, const BackupManager& manager) {
    for (const fs::path& copy : manager.backed_up) {
        const fs::path relative = copy.lexically_relative(manager.backup_dir);
        if (relative.empty() || *relative.begin() == "..") continue;
        const std::string name = utils::decode_utf8_lossy(relative.generic_string());
        const auto add_failed = [&](std::string why) {
            return std::unexpected(
                utils::Error(std::move(why)).context(fmt::format("Failed to add to ZIP: {}", utils::quoted(name))));
        };
        // Every entry records what its copy holds of the original: mode, owner, group, mtime.
        auto st = stat_copy(manager.dir_fd->get(), relative);
        if (!st) return std::unexpected(os_failure(st.error(), fmt::format("Failed to read for ZIP: {}", q(copy))));
        if (static_cast<std::uint64_t>(st->st_size) > ZIP_ENTRY_MAX)
            return add_failed(fmt::format("{} bytes do not fit an entry without ZIP64", st->st_size));
        // A file source is read when the archive is finished, one entry at a time,
        // rather than holding every copy in memory until then. The zip writer works
        // by name: through the directory held open, in a tree no one else can enter.
        const std::string held = proc_fd_path(manager.dir_fd->get()) + "/" + relative.string();
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* source = zip_source_file_create(held.c_str(), 0, -1, &error);
        if (source == nullptr) {
            std::string why = zip_error_strerror(&error);
            zip_error_fini(&error);
            return std::unexpected(utils::Error(std::move(why)).context(fmt::format("Failed to read for ZIP: {}", q(copy))));
        }
        zip_error_fini(&error);
        const zip_int64_t index = zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0) {
            zip_source_free(source);
            return add_failed(zip_strerror(zip));
        }
        const auto entry = static_cast<zip_uint64_t>(index);
        const DosTime stamp = dos_time(st->st_mtim.tv_sec);
        const std::string owner = owner_field(st->st_uid, st->st_gid);
        const std::optional<std::string> timestamp = timestamp_field(st->st_mtim.tv_sec);
        constexpr zip_flags_t BOTH_HEADERS = ZIP_FL_LOCAL | ZIP_FL_CENTRAL;
        if (zip_set_file_compression(zip, entry, ZIP_CM_DEFLATE, 0) != 0 ||
            zip_file_set_external_attributes(zip, entry, 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(st->st_mode & (S_IFMT | 07777)) << 16) != 0 ||
            zip_file_set_dostime(zip, entry, stamp.time, stamp.date, 0) != 0 ||
            zip_file_extra_field_set(zip, entry, EXTRA_UNIX_OWNER, ZIP_EXTRA_FIELD_NEW,
                                     reinterpret_cast<const zip_uint8_t*>(owner.data()),
                                     static_cast<zip_uint16_t>(owner.size()), BOTH_HEADERS) != 0 ||
            (timestamp && zip_file_extra_field_set(zip, entry, EXTRA_TIMESTAMP, ZIP_EXTRA_FIELD_NEW,
                                                   reinterpret_cast<const zip_uint8_t*>(timestamp->data()),
                                                   static_cast<zip_uint16_t>(timestamp->size()), BOTH_HEADERS) != 0))
            return add_failed(zip_strerror(zip));
    }
    return {};
}

// Whether anyone but the running user may add, remove or rename names in a
// directory: another owner, or a group or other write bit (sticky or not). Under a
// POSIX ACL the group bits are its mask, which bounds every named user and group.
bool writable_by_others(int dir) {
    struct stat st {};
    if (::fstat(dir, &st) != 0) return true;
    return st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Gives `from`/`name` the first free numbered name in `to`: a rename that never
// replaces, or where the file system lacks that, a hard link (which never replaces
// either) and an unlink. Whatever already holds a name, a link or a FIFO or an
// earlier archive, is neither replaced nor followed.
std::expected<std::string, int> place_archive(int from, const std::string& name, int to, std::string_view stem,
                                              const BackupHooks& hooks) {
    for (int attempt = 0; attempt < FREE_NAME_TRIES; ++attempt) {
        std::string target = numbered(stem, ".zip", attempt);
        if (hooks.at_archive_step) hooks.at_archive_step(ArchiveStep::Placing, target);
        if (::renameat2(from, name.c_str(), to, target.c_str(), RENAME_NOREPLACE) == 0) return target;
        int err = errno;
        if (err == EINVAL || err == ENOSYS) {
            if (::linkat(from, name.c_str(), to, target.c_str(), 0) == 0) {
                (void)::unlinkat(from, name.c_str(), 0);
                return target;
            }
            err = errno;
        }
        if (err != EEXIST) return std::unexpected(err);
    }
    return std::unexpected(EEXIST);
}

file::ChangeError backup_failed(utils::Error error, const fs::path& path) {
    return file::ChangeError{file::ChangeFailure::BackupFailed,
                             std::move(error).context(fmt::format("Backup failed, file left unchanged: {}", q(path)))};
}

}  // namespace

std::expected<BackupManager, utils::Error> BackupManager::create(fs::path dir) {
    const std::vector<std::string> parts = components_of(dir);
    if (parts.empty())
        return std::unexpected(utils::Error("not a directory of its own")
                                   .context(fmt::format("Failed to create backup directory: {}", q(dir))));
    utils::UniqueFd level(::open(dir.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!level) return std::unexpected(os_failure(errno, fmt::format("Failed to create backup directory: {}", q(dir))));
    utils::UniqueFd parent;
    fs::path shown = dir.is_absolute() ? fs::path("/") : fs::path();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        shown /= parts[i];
        // Levels above the backup directory that exist already belong to whoever set
        // the machine up; only links there are refused.
        auto next = open_level(level.get(), parts[i], last ? dir : shown, last ? O_RDONLY : O_PATH,
                               last ? LevelCheck::Ours : LevelCheck::Existing);
        if (!next) return std::unexpected(std::move(next.error()));
        parent = std::move(level);
        level = std::move(*next);
    }
    // Nobody but the running user may enter: the copies keep their set-id bits and
    // hold every tenant's files. A group inherited from a set-group-id parent (a
    // tenant's group, the web server's) is replaced by the running user's own.
    struct stat st {};
    if (::fstat(level.get(), &st) != 0 ||
        (st.st_gid != ::getegid() && ::fchown(level.get(), static_cast<uid_t>(-1), ::getegid()) != 0) ||
        ::fchmod(level.get(), 0700) != 0)
        return std::unexpected(
            os_failure(errno, fmt::format("Failed to restrict backup directory permissions: {}", q(dir))));
    logging::info(LOG_TARGET, "Backup directory: {}", q(dir));
    BackupManager out{std::move(dir), {}, {}, {}, {}};
    out.dir_fd = std::make_shared<const utils::UniqueFd>(std::move(level));
    out.parent_fd = std::make_shared<const utils::UniqueFd>(std::move(parent));
    return out;
}

std::expected<fs::path, utils::Error> BackupManager::add_file(file::RegularFile& source) {
    auto parts = mirror_of(source.path);
    if (!parts) return std::unexpected(std::move(parts.error()));
    auto from = source.open_for_reading();
    if (!from)
        return std::unexpected(std::move(from.error())
                                   .context(fmt::format("Failed to open backup source (NOFOLLOW): {}", q(source.path))));
    struct stat st {};
    if (::fstat(from->get(), &st) != 0)
        return std::unexpected(os_failure(errno, fmt::format("Failed to stat backup source: {}", q(source.path))));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(utils::Error(fmt::format("Refusing to back up non-regular file: {}", q(source.path))));
    // The mode as recorded before the file layer raised it for the change (or, where
    // nothing was recorded, as the file was when it was opened), set-id bits included:
    // the copy lies where only the running user can reach it.
    const std::uint32_t recorded = source.state.mode != 0 ? source.state.mode : source.opened->opened.mode;
    const Original original{static_cast<std::uint32_t>(st.st_uid), static_cast<std::uint32_t>(st.st_gid), st.st_mtim};
    auto copy = write_copy(
        *this, *parts, recorded & 07777, source.path,
        [&](int out) -> std::error_code {
            auto copied = file::copy_content(from->get(), out);
            return copied ? std::error_code() : copied.error();
        },
        original);
    if (!copy) return std::unexpected(std::move(copy.error()));
    backed_up.push_back(*copy);
    return std::move(*copy);
}

std::expected<fs::path, utils::Error> BackupManager::add_crontab(const fs::path& spool_path, std::string_view bytes) {
    auto parts = mirror_of(spool_path);
    if (!parts) return std::unexpected(std::move(parts.error()));
    auto copy = write_copy(*this, *parts, 0600, spool_path, [&](int out) -> std::error_code {
        auto written = utils::write_all(out, bytes);
        return written ? std::error_code() : written.error();
    });
    if (!copy) return std::unexpected(std::move(copy.error()));
    backed_up.push_back(*copy);
    return std::move(*copy);
}

std::expected<fs::path, utils::Error> BackupManager::add_target(file::FileHandle& target) {
    if (auto* cron = std::get_if<file::CrontabFile>(&target.target)) {
        // The bytes that were read for cleaning, not a second read: the copy must be
        // what the change replaces.
        auto bytes = cron->content();
        if (!bytes)
            return std::unexpected(std::move(bytes.error())
                                       .context(fmt::format("Failed to backup {} to the backup directory", q(cron->path))));
        return add_crontab(cron->path, *bytes);
    }
    return add_file(std::get<file::RegularFile>(target.target));
}

fs::path BackupManager::zip_path() const {
    fs::path dir = backup_dir;
    while (dir.has_relative_path() && !dir.has_filename()) dir = dir.parent_path();
    return dir.replace_extension("zip");
}

std::expected<fs::path, utils::Error> BackupManager::create_zip() const {
    const fs::path first_choice = zip_path();
    const std::string stem = first_choice.stem().string();
    const fs::path beside = first_choice.parent_path().empty() ? fs::path(".") : first_choice.parent_path();
    const int dir = dir_fd->get();
    const auto step = [&](ArchiveStep at, std::string_view name) {
        if (hooks.at_archive_step) hooks.at_archive_step(at, name);
    };

    // The zip writer creates, chmods and renames by name: it does so only inside the
    // backup directory, which no one but the running user can enter.
    std::string name;
    for (int attempt = 0; attempt < FREE_NAME_TRIES && name.empty(); ++attempt) {
        std::string candidate = utils::random_file_name(".purivox-archive-", 16) + ".zip";
        struct stat st {};
        if (::fstatat(dir, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
            name = std::move(candidate);
    }
    const fs::path inside = backup_dir / name;
    if (name.empty())
        return std::unexpected(os_failure(EEXIST, fmt::format("Failed to create ZIP: {}", q(backup_dir))));
    const auto discard = [&](utils::Error error) -> std::expected<fs::path, utils::Error> {
        (void)::unlinkat(dir, name.c_str(), 0);
        return std::unexpected(std::move(error));
    };
    step(ArchiveStep::Writing, name);

    const std::string held = proc_fd_path(dir) + "/" + name;
    int open_error = 0;
    std::unique_ptr<zip_t, ZipDiscard> zip(zip_open(held.c_str(), ZIP_CREATE | ZIP_EXCL, &open_error));
    if (!zip) {
        zip_error_t error;
        zip_error_init_with_code(&error, open_error);
        std::string why = zip_error_strerror(&error);
        zip_error_fini(&error);
        return discard(utils::Error(std::move(why)).context(fmt::format("Failed to create ZIP: {}", q(inside))));
    }
    if (auto added = add_entries(zip.get(), *this); !added) return discard(std::move(added.error()));
    if (zip_close(zip.get()) != 0)
        return discard(
            utils::Error(zip_strerror(zip.get())).context(fmt::format("Failed to finish ZIP: {}", q(inside))));
    (void)zip.release();
    step(ArchiveStep::Written, name);

    utils::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0)
        return discard(os_failure(errno, fmt::format("Failed to finish ZIP: {}", q(inside))));
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid())
        return discard(utils::Error("not the file the zip writer made")
                           .context(fmt::format("Failed to finish ZIP: {}", q(inside))));
    if (::fchmod(fd.get(), 0600) != 0)
        return discard(os_failure(errno, fmt::format("Failed to restrict ZIP permissions: {}", q(inside))));
    if (::fsync(fd.get()) != 0) return discard(os_failure(errno, fmt::format("Failed to finish ZIP: {}", q(inside))));
    fd.reset();
    step(ArchiveStep::Synced, name);

    // Beside the backup directory only where nobody else can add, swap or remove a
    // name: elsewhere another user could replace the archive with one of its own.
    const bool beside_is_safe = !writable_by_others(parent_fd->get());
    std::expected<std::string, int> placed = std::unexpected(EACCES);
    if (!beside_is_safe) {
        logging::warn(LOG_TARGET, "Backup archive kept in the backup directory {}: {} can be written by other users",
                      q(backup_dir), q(beside));
    } else {
        placed = place_archive(dir, name, parent_fd->get(), stem, hooks);
        if (!placed && placed.error() != EEXIST)
            // Another file system (the backup directory is a mount point), say.
            logging::warn(LOG_TARGET, "Backup archive kept in the backup directory {}: it cannot be moved into {}: {}",
                          q(backup_dir), q(beside), utils::os_error_text(utils::errno_code(placed.error())));
    }
    int to = parent_fd->get();
    fs::path placed_in = first_choice.parent_path();
    if (!placed && (!beside_is_safe || placed.error() != EEXIST)) {
        to = dir;
        placed_in = backup_dir;
        placed = place_archive(dir, name, dir, stem, hooks);
    }
    if (!placed)
        return discard(os_failure(placed.error(),
                                  fmt::format("Failed to create ZIP: {}", q(placed_in / first_choice.filename()))));
    const fs::path archive = placed_in / *placed;

    // The archive is whole on disk; a directory that cannot be synced only risks its name on a crash.
    auto synced_dir = file::reopen(to, O_RDONLY | O_DIRECTORY);
    if (!synced_dir || ::fsync(synced_dir->get()) != 0)
        logging::warn(LOG_TARGET, "Backup archive {} written, but its directory could not be synced: {}", q(archive),
                      utils::os_error_text(synced_dir ? utils::errno_code(errno) : synced_dir.error()));
    step(ArchiveStep::Placed, *placed);
    logging::info(LOG_TARGET, "Created backup archive: {}", q(archive));
    return archive;
}

file::ChangeResult rewrite_backed_up(BackupManager* backups, file::FileHandle& target, std::string_view bytes) {
    auto* regular = std::get_if<file::RegularFile>(&target.target);
    // A file that would be refused anyway is not copied first.
    if (regular != nullptr) {
        if (auto checked = regular->check_unchanged(); !checked) return checked;
    }
    if (auto* cron = std::get_if<file::CrontabFile>(&target.target)) {
        if (auto checked = cron->check_unchanged(); !checked) return checked;
    }
    if (backups != nullptr) {
        if (auto made = backups->add_target(target); !made)
            return std::unexpected(backup_failed(std::move(made.error()), target.path()));
    }
    return target.write_content(bytes);
}

file::RemoveResult remove_backed_up(BackupManager* backups, file::FileHandle& target, bool soft, bool force_remove) {
    auto* regular = std::get_if<file::RegularFile>(&target.target);
    if (regular != nullptr) {
        if (auto checked = regular->check_unchanged(file::OtherNames::Allowed); !checked)
            return std::unexpected(std::move(checked.error()));
    }
    if (auto* cron = std::get_if<file::CrontabFile>(&target.target)) {
        if (auto checked = cron->check_unchanged(); !checked) return std::unexpected(std::move(checked.error()));
    }
    // A crontab is always copied first: the probe cannot tell a failing command from
    // a missing crontab, and the copy's read does ("no crontab for" gives an empty copy).
    if (backups != nullptr && (target.is_crontab() || target.exists())) {
        if (auto made = backups->add_target(target); !made)
            return std::unexpected(backup_failed(std::move(made.error()), target.path()));
    }
    return target.remove(soft, force_remove);
}

}  // namespace purivo::backup
