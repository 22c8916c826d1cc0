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

#include "logging.hpp"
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

std::string q(const fs::path& path) { return utils::quoted_path(path); }

utils::Error os_failure(int err, std::string context) {
    return utils::Error(utils::os_error_text(err)).context(std::move(context));
}

// Where the copy of `path` goes: the mirror of its absolute path under the backup
// directory. Relative paths are made absolute first, so that "a.php" and "/a.php"
// never share a copy.
std::expected<fs::path, utils::Error> mirror_of(const fs::path& backup_dir, const fs::path& path) {
    if (file::has_parent_component(path))
        return std::unexpected(utils::Error(fmt::format("Path traversal detected in backup: {}", q(path))));
    std::error_code ec;
    fs::path absolute = path.is_absolute() ? path : fs::current_path(ec) / path;
    if (ec) return std::unexpected(os_failure(ec.value(), fmt::format("Failed to resolve backup source: {}", q(path))));
    // No ".." is left, so the lexical form only drops "." and repeated separators.
    return backup_dir / absolute.lexically_normal().relative_path();
}

std::expected<void, utils::Error> make_parent(const fs::path& destination) {
    const fs::path parent = destination.parent_path();
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(os_failure(ec.value(), fmt::format("Failed to create backup parent dir: {}", q(parent))));
    return {};
}

std::expected<utils::UniqueFd, utils::Error> create_destination(const fs::path& destination, std::uint32_t mode) {
    utils::UniqueFd out(
        ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out) return std::unexpected(os_failure(errno, fmt::format("Failed to create backup dest: {}", q(destination))));
    if (::fchmod(out.get(), static_cast<mode_t>(mode)) != 0)
        return std::unexpected(os_failure(errno, fmt::format("Failed to set backup mode: {}", q(destination))));
    return out;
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

}  // namespace

std::expected<BackupManager, utils::Error> BackupManager::create(fs::path dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(os_failure(ec.value(), fmt::format("Failed to create backup directory: {}", q(dir))));
    // Opened without following a link: copies of customers' files must land in the
    // directory the operator named, not wherever a planted link points.
    utils::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        struct stat st {};
        if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return std::unexpected(utils::Error(fmt::format("Backup directory is a symbolic link: {}", q(dir))));
        return std::unexpected(
            os_failure(err, fmt::format("Failed to restrict backup directory permissions: {}", q(dir))));
    }
    if (::fchmod(fd.get(), 0770) != 0)
        return std::unexpected(
            os_failure(errno, fmt::format("Failed to restrict backup directory permissions: {}", q(dir))));
    logging::info(LOG_TARGET, "Backup directory: {}", q(dir));
    return BackupManager{std::move(dir), {}};
}

std::expected<fs::path, utils::Error> BackupManager::add_file(const fs::path& path) {
    auto destination = mirror_of(backup_dir, path);
    if (!destination) return std::unexpected(std::move(destination.error()));
    if (auto made = make_parent(*destination); !made) return std::unexpected(std::move(made.error()));

    auto source = file::open_leaf_no_follow(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (!source)
        return std::unexpected(utils::Error(source.error().to_string())
                                   .context(fmt::format("Failed to open backup source (NOFOLLOW): {}", q(path))));
    struct stat st {};
    if (::fstat(source->get(), &st) != 0)
        return std::unexpected(os_failure(errno, fmt::format("Failed to stat backup source: {}", q(path))));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(utils::Error(fmt::format("Refusing to back up non-regular file: {}", q(path))));

    // A setuid or setgid copy would be a second way to run the file with its owner's
    // rights, in a directory nobody watches.
    auto out = create_destination(*destination, st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID));
    if (!out) return std::unexpected(std::move(out.error()));
    if (auto copied = file::copy_content(source->get(), out->get()); !copied)
        return std::unexpected(utils::Error(utils::os_error_text(copied.error()))
                                   .context(fmt::format("Failed to backup {} to {}", q(path), q(*destination))));
    logging::debug(LOG_TARGET, "Backed up {} \u2192 {}", q(path), q(*destination));
    backed_up.push_back(*destination);
    return std::move(*destination);
}

std::expected<fs::path, utils::Error> BackupManager::add_crontab(const fs::path& spool_path,
                                                                 std::string_view username) {
    auto destination = mirror_of(backup_dir, spool_path);
    if (!destination) return std::unexpected(std::move(destination.error()));
    if (auto made = make_parent(*destination); !made) return std::unexpected(std::move(made.error()));
    auto content = crontab::read_crontab(username, file::CRONTAB_MIN_READ_CAP);
    if (!content)
        return std::unexpected(utils::Error(crontab::to_string(content.error()))
                                   .context(fmt::format("Failed to backup {} to {}", q(spool_path), q(*destination))));
    auto out = create_destination(*destination, 0600);
    if (!out) return std::unexpected(std::move(out.error()));
    if (auto written = utils::write_all(out->get(), *content); !written)
        return std::unexpected(utils::Error(utils::os_error_text(written.error()))
                                   .context(fmt::format("Failed to backup {} to {}", q(spool_path), q(*destination))));
    logging::debug(LOG_TARGET, "Backed up {} \u2192 {}", q(spool_path), q(*destination));
    backed_up.push_back(*destination);
    return std::move(*destination);
}

std::expected<fs::path, utils::Error> BackupManager::add_target(const file::FileHandle& target) {
    if (const auto* cron = std::get_if<file::CrontabFile>(&target.target))
        return add_crontab(cron->path, cron->username);
    return add_file(target.path());
}

fs::path BackupManager::zip_path() const {
    fs::path dir = backup_dir;
    while (dir.has_relative_path() && !dir.has_filename()) dir = dir.parent_path();
    return dir.replace_extension("zip");
}

std::expected<fs::path, utils::Error> BackupManager::create_zip() const {
    const fs::path archive = zip_path();
    {
        utils::UniqueFd fd(::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) return std::unexpected(os_failure(errno, fmt::format("Failed to create ZIP: {}", q(archive))));
        if (::fchmod(fd.get(), 0600) != 0)
            return std::unexpected(os_failure(errno, fmt::format("Failed to restrict ZIP permissions: {}", q(archive))));
    }
    int open_error = 0;
    std::unique_ptr<zip_t, ZipDiscard> zip(zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &open_error));
    if (!zip) {
        zip_error_t error;
        zip_error_init_with_code(&error, open_error);
        std::string why = zip_error_strerror(&error);
        zip_error_fini(&error);
        return std::unexpected(utils::Error(std::move(why)).context(fmt::format("Failed to create ZIP: {}", q(archive))));
    }
    const DosTime stamp = dos_now();
    for (const fs::path& copy : backed_up) {
        const fs::path relative = copy.lexically_relative(backup_dir);
        if (relative.empty() || *relative.begin() == "..") continue;
        const std::string name = utils::decode_utf8_lossy(relative.generic_string());
        const auto add_failed = [&](std::string why) {
            return std::unexpected(utils::Error(std::move(why)).context(fmt::format("Failed to add to ZIP: {}", name)));
        };
        struct stat st {};
        if (::stat(copy.c_str(), &st) != 0)
            return std::unexpected(os_failure(errno, fmt::format("Failed to read for ZIP: {}", q(copy))));
        if (static_cast<std::uint64_t>(st.st_size) > ZIP_ENTRY_MAX)
            return add_failed(fmt::format("{} bytes do not fit an entry without ZIP64", st.st_size));
        // A file source is read when the archive is finished, one entry at a time,
        // rather than holding every copy in memory until then.
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* source = zip_source_file_create(copy.c_str(), 0, -1, &error);
        if (source == nullptr) {
            std::string why = zip_error_strerror(&error);
            zip_error_fini(&error);
            return std::unexpected(utils::Error(std::move(why)).context(fmt::format("Failed to read for ZIP: {}", q(copy))));
        }
        zip_error_fini(&error);
        const zip_int64_t index = zip_file_add(zip.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0) {
            zip_source_free(source);
            return add_failed(zip_strerror(zip.get()));
        }
        const auto entry = static_cast<zip_uint64_t>(index);
        if (zip_set_file_compression(zip.get(), entry, ZIP_CM_DEFLATE, 0) != 0 ||
            zip_file_set_external_attributes(zip.get(), entry, 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(S_IFREG | 0644) << 16) != 0 ||
            zip_file_set_dostime(zip.get(), entry, stamp.time, stamp.date, 0) != 0)
            return add_failed(zip_strerror(zip.get()));
    }
    if (zip_close(zip.get()) != 0)
        return std::unexpected(
            utils::Error(zip_strerror(zip.get())).context(fmt::format("Failed to finish ZIP: {}", q(archive))));
    (void)zip.release();
    // The writer renames a temporary file over the archive, made with the mode of the
    // file it replaces: that is why the archive exists with 0600 before it is opened.
    utils::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::fchmod(fd.get(), 0600) != 0)
        return std::unexpected(os_failure(errno, fmt::format("Failed to restrict ZIP permissions: {}", q(archive))));
    logging::info(LOG_TARGET, "Created backup archive: {}", q(archive));
    return archive;
}

std::expected<void, utils::Error> rewrite_backed_up(BackupManager* backups, file::FileHandle& target,
                                                    std::string_view bytes) {
    std::optional<fs::path> copy;
    if (backups != nullptr) {
        auto made = backups->add_target(target);
        if (!made)
            return std::unexpected(std::move(made.error())
                                       .context(fmt::format("Backup failed, file left unchanged: {}", q(target.path()))));
        if (!target.is_crontab()) copy = std::move(*made);
    }
    return target.write_content(bytes, copy);
}

std::expected<void, utils::Error> remove_backed_up(BackupManager* backups, file::FileHandle& target, bool soft,
                                                   bool force_remove) {
    // A crontab is always copied first: the probe cannot tell a failing command from
    // a missing crontab, and the copy's read does ("no crontab for" gives an empty copy).
    if (backups != nullptr && (target.is_crontab() || target.exists())) {
        if (auto made = backups->add_target(target); !made)
            return std::unexpected(std::move(made.error())
                                       .context(fmt::format("Backup failed, file left unchanged: {}", q(target.path()))));
    }
    return target.remove(soft, force_remove);
}

}  // namespace purivo::backup
