#pragma once
// purivo::backup: the copies of cleaning targets taken before they change, in a
// private directory that mirrors each file's absolute path, and the zip archive of
// them written beside that directory at the end of a run.
//
//   auto backups = BackupManager::create("backup_1700000000");
//   rewrite_backed_up(&*backups, target, new_bytes);   // no copy, no change
//   backups->create_zip();                             // "backup_1700000000.zip"
//
// The backup tree often lies in a directory the site's owner can write to, and the
// cleaner runs as root: every level of it is made with mkdirat relative to the level
// above and opened without following links, and a level that is a link or is not
// owned by the running user is refused. Copies are created exclusively, synced, and
// never replace an earlier copy or archive (a reused directory keeps an earlier run's
// backups; a new copy or archive takes the next free numbered name).
//
// The manager belongs to the cleaner's single worker thread.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "purivo/file.hpp"
#include "utils/error.hpp"
#include "utils/unique_fd.hpp"

namespace purivo::backup {

struct BackupManager {
    std::filesystem::path backup_dir;
    std::vector<std::filesystem::path> backed_up;  // in the order made; each under backup_dir
    // The directory and the one that holds it, opened once: every copy and the archive
    // are made relative to them, whatever their paths name later.
    std::shared_ptr<const utils::UniqueFd> dir_fd;
    std::shared_ptr<const utils::UniqueFd> parent_fd;

    // Creates the directory (and missing parents) and restricts it to 0770. A level
    // that is a symbolic link, or a backup directory (or a level made for it) that is
    // not owned by the running user, is refused before anything else happens.
    static std::expected<BackupManager, utils::Error> create(std::filesystem::path dir);

    // Copies a regular file, through its opened descriptor, to the mirror of its
    // absolute path (a relative path is taken from the working directory); the copy
    // keeps the permission bits except setuid and setgid. Returns the copy's path. A
    // copy that cannot be finished is removed.
    std::expected<std::filesystem::path, utils::Error> add_file(file::RegularFile& source);
    // Writes a user's crontab, as `bytes`, to the mirror of its spool path (mode 0600).
    std::expected<std::filesystem::path, utils::Error> add_crontab(const std::filesystem::path& spool_path,
                                                                   std::string_view bytes);
    // The copy of any target; for a crontab, the bytes its cleaning read gave (read
    // now when it was not read).
    std::expected<std::filesystem::path, utils::Error> add_target(file::FileHandle& target);

    // The archive's first choice of name: `backup_dir` with the extension "zip".
    std::filesystem::path zip_path() const;
    // Writes the archive under the first free name (`zip_path`, then "{stem}.1.zip",
    // ...); an archive that cannot be finished is removed.
    std::expected<std::filesystem::path, utils::Error> create_zip() const;
};

// Replaces a target's content after backing it up; `backups` null means backups are
// off. A target whose copy could not be made is left unchanged (`BackupFailed`).
file::ChangeResult rewrite_backed_up(BackupManager* backups, file::FileHandle& target, std::string_view bytes);
// Deletes (or truncates, see `FileHandle::remove`) a target after backing it up; a
// target whose copy could not be made is left as it is.
file::RemoveResult remove_backed_up(BackupManager* backups, file::FileHandle& target, bool soft, bool force_remove);

}  // namespace purivo::backup
