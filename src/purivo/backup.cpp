#include "purivo/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <ctime>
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

// Writes a copy with `fill`, syncs it and its directory, and removes it again when
// any of that fails.
template <typename Fill>
std::expected<fs::path, utils::Error> write_copy(const BackupManager& manager, const std::vector<std::string>& parts,
                                                 std::uint32_t mode, const fs::path& source, Fill&& fill) {
    auto level = open_mirror_parent(manager.dir_fd->get(), manager.backup_dir, parts);
    if (!level) return std::unexpected(std::move(level.error()));
    fs::path destination = manager.backup_dir;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) destination /= parts[i];
    auto created = create_free(level->get(), parts.back(), "", 0600);
    if (!created)
        return std::unexpected(
            os_failure(created.error(), fmt::format("Failed to create backup dest: {}", q(destination / parts.back()))));
    destination /= created->name;
    const auto discard = [&](utils::Error error) -> std::expected<fs::path, utils::Error> {
        (void)::unlinkat(level->get(), created->name.c_str(), 0);
        return std::unexpected(std::move(error));
    };
    if (::fchmod(created->fd.get(), static_cast<mode_t>(mode)) != 0)
        return discard(os_failure(errno, fmt::format("Failed to set backup mode: {}", q(destination))));
    std::error_code failed = fill(created->fd.get());
    if (!failed && ::fsync(created->fd.get()) != 0) failed = utils::errno_code(errno);
    if (!failed && ::fsync(level->get()) != 0) failed = utils::errno_code(errno);
    if (failed)
        return discard(utils::Error(utils::os_error_text(failed))
                           .context(fmt::format("Failed to backup {} to {}", q(source), q(destination))));
    logging::debug(LOG_TARGET, "Backed up {} \u2192 {}", q(source), q(destination));
    return destination;
}

// The archive's timestamp in MS-DOS form; 1980-01-01 00:00 when the clock is outside
// what that form can hold.
struct DosTime {
    std::uint16_t time = 0;
    std::uint16_t date = (1 << 5) | 1;
};
DosTime dos_now() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    DosTime out;
    if (::gmtime_r(&now, &utc) == nullptr) return out;
    const int year = utc.tm_year + 1900;
    if (year < 1980 || year > 2107) return out;
    out.time = static_cast<std::uint16_t>((utc.tm_hour << 11) | (utc.tm_min << 5) | (utc.tm_sec / 2));
    out.date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((utc.tm_mon + 1) << 5) | utc.tm_mday);
    return out;
}

struct ZipDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

std::expected<void, utils::Error> add_entries(zip_t* zip, const BackupManager& manager) {
    const DosTime stamp = dos_now();
    for (const fs::path& copy : manager.backed_up) {
        const fs::path relative = copy.lexically_relative(manager.backup_dir);
        if (relative.empty() || *relative.begin() == "..") continue;
        const std::string name = utils::decode_utf8_lossy(relative.generic_string());
        const auto add_failed = [&](std::string why) {
            return std::unexpected(utils::Error(std::move(why)).context(fmt::format("Failed to add to ZIP: {}", name)));
        };
        // Through the directory held open: the tree below it is ours alone.
        const std::string held = proc_fd_path(manager.dir_fd->get()) + "/" + relative.string();
        struct stat st {};
        if (::stat(held.c_str(), &st) != 0)
            return std::unexpected(os_failure(errno, fmt::format("Failed to read for ZIP: {}", q(copy))));
        if (static_cast<std::uint64_t>(st.st_size) > ZIP_ENTRY_MAX)
            return add_failed(fmt::format("{} bytes do not fit an entry without ZIP64", st.st_size));
        // A file source is read when the archive is finished, one entry at a time,
        // rather than holding every copy in memory until then.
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
        if (zip_set_file_compression(zip, entry, ZIP_CM_DEFLATE, 0) != 0 ||
            zip_file_set_external_attributes(zip, entry, 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(S_IFREG | 0644) << 16) != 0 ||
            zip_file_set_dostime(zip, entry, stamp.time, stamp.date, 0) != 0)
            return add_failed(zip_strerror(zip));
    }
    return {};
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
    if (::fchmod(level.get(), 0770) != 0)
        return std::unexpected(
            os_failure(errno, fmt::format("Failed to restrict backup directory permissions: {}", q(dir))));
    logging::info(LOG_TARGET, "Backup directory: {}", q(dir));
    BackupManager out{std::move(dir), {}, {}, {}};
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
    // A setuid or setgid copy would be a second way to run the file with its owner's
    // rights, in a directory nobody watches.
    const auto mode = static_cast<std::uint32_t>(st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID));
    auto copy = write_copy(*this, *parts, mode, source.path, [&](int out) -> std::error_code {
        auto copied = file::copy_content(from->get(), out);
        return copied ? std::error_code() : copied.error();
    });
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
    const int parent = parent_fd->get();
    // The name is taken exclusively first, with the archive's mode: the writer then
    // renames its temporary file over this one, keeping the mode.
    auto reserved = create_free(parent, stem, ".zip", 0600);
    if (!reserved) return std::unexpected(os_failure(reserved.error(), fmt::format("Failed to create ZIP: {}", q(first_choice))));
    const fs::path archive = first_choice.parent_path() / reserved->name;
    const auto remove_archive = [&](utils::Error error) -> std::expected<fs::path, utils::Error> {
        (void)::unlinkat(parent, reserved->name.c_str(), 0);
        return std::unexpected(std::move(error));
    };
    if (::fchmod(reserved->fd.get(), 0600) != 0)
        return remove_archive(os_failure(errno, fmt::format("Failed to restrict ZIP permissions: {}", q(archive))));
    reserved->fd.reset();

    const std::string held = proc_fd_path(parent) + "/" + reserved->name;
    int open_error = 0;
    std::unique_ptr<zip_t, ZipDiscard> zip(zip_open(held.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &open_error));
    if (!zip) {
        zip_error_t error;
        zip_error_init_with_code(&error, open_error);
        std::string why = zip_error_strerror(&error);
        zip_error_fini(&error);
        return remove_archive(utils::Error(std::move(why)).context(fmt::format("Failed to create ZIP: {}", q(archive))));
    }
    if (auto added = add_entries(zip.get(), *this); !added) return remove_archive(std::move(added.error()));
    if (zip_close(zip.get()) != 0)
        return remove_archive(
            utils::Error(zip_strerror(zip.get())).context(fmt::format("Failed to finish ZIP: {}", q(archive))));
    (void)zip.release();
    utils::UniqueFd fd(::openat(parent, reserved->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::fchmod(fd.get(), 0600) != 0)
        return std::unexpected(os_failure(errno, fmt::format("Failed to restrict ZIP permissions: {}", q(archive))));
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
