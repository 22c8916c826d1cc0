#pragma once
// purivo::backup: the copies of cleaning targets taken before they change, in a
// private directory that mirrors each file's absolute path, and the zip archive of
// them written beside that directory at the end of a run.
//
//   auto backups = BackupManager::create("backup_1700000000");
//   rewrite_backed_up(&*backups, target, new_bytes);   // no copy, no change
//   backups->create_zip();                             // "backup_1700000000.zip"
//
// The manager belongs to the cleaner's single worker thread.

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "purivo/file.hpp"
#include "utils/error.hpp"

namespace purivo::backup {

struct BackupManager {
    std::filesystem::path backup_dir;
    std::vector<std::filesystem::path> backed_up;  // in the order made; each under backup_dir

    // Creates the directory (and missing parents) and restricts it to 0770. A
    // directory that is a symbolic link is refused.
    static std::expected<BackupManager, utils::Error> create(std::filesystem::path dir);

    // Copies a regular file, opened through the no-follow walk, to the mirror of its
    // absolute path (a relative path is taken from the working directory); the copy
    // keeps the permission bits except setuid and setgid. Returns the copy's path.
    std::expected<std::filesystem::path, utils::Error> add_file(const std::filesystem::path& path);
    // Copies a user's crontab, read through the crontab command, to the mirror of its
    // spool path (mode 0600).
    std::expected<std::filesystem::path, utils::Error> add_crontab(const std::filesystem::path& spool_path,
                                                                   std::string_view username);
    // The copy of any target.
    std::expected<std::filesystem::path, utils::Error> add_target(const file::FileHandle& target);

    // The archive: `backup_dir` with the extension "zip".
    std::filesystem::path zip_path() const;
    std::expected<std::filesystem::path, utils::Error> create_zip() const;
};

// Replaces a target's content after backing it up; `backups` null means backups are
// off. A target whose copy could not be made is left unchanged, and a regular file
// whose new content cannot be written in full gets the copy's content back.
std::expected<void, utils::Error> rewrite_backed_up(BackupManager* backups, file::FileHandle& target,
                                                    std::string_view bytes);
// Deletes (or truncates, see `FileHandle::remove`) a target after backing it up; a
// target whose copy could not be made is left as it is.
std::expected<void, utils::Error> remove_backed_up(BackupManager* backups, file::FileHandle& target, bool soft,
                                                   bool force_remove);

}  // namespace purivo::backup
