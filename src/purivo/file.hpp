#pragma once
// purivo::file: the cleaner's only way of changing a customer's file. A target is a
// regular file or a user's crontab (`FileHandle`).
//
// A regular file is opened once, through its parent directory reached by walking the
// path one component at a time without following symbolic links, and checked against
// the device, inode and owner that `collect_stat` recorded (the identity the owner
// rule was decided on). From then on everything goes through those two descriptors:
// modes are raised and put back, the content is read, backed up and hashed, and a
// change is made relative to the directory, so a link or a directory swapped in by
// the file's owner never redirects anything.
//
// New content never overwrites the file in place: it is written into a new file
// beside it with the original's owner, group, mode and extended attributes, synced,
// and renamed over the name only while that name still holds the file exactly as it
// was read. A crash or a full disk at any step leaves either the original or the
// cleaned file, never a cut one. A file with more than one hard link is never changed.
//
//   RegularFile file{path, {}, {}};
//   file.collect_stat();             // the record the owner rule looks at
//   file.open();                     // the descriptors, checked against the record
//   auto bytes = file.read(cap);
//   file.write_content(cleaned);     // atomic replace, or a `ChangeError`
//
// Not thread-safe: a handle belongs to the cleaner's single worker thread. Every
// descriptor is opened with O_CLOEXEC; a handle's own descriptors live as long as it.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "utils/error.hpp"
#include "utils/unique_fd.hpp"

namespace purivo::file {

// A failure of the walk or of a no-follow change: the system error, or one of the
// walk's own refusals ("unsupported path component (.. or prefix)", "empty path",
// "path contains NUL byte", "refusing to chmod a symlink leaf"), which carry EINVAL.
struct IoError {
    std::error_code code;
    std::string detail;  // empty for a plain system error

    std::string to_string() const;
};

// The walk up to the last component: the directory that holds it, opened with
// O_PATH | O_DIRECTORY (or the working directory for a one-component relative path),
// and the last component's name.
struct ParentDir {
    utils::UniqueFd owned;  // invalid when the parent is the working directory
    std::string leaf;

    int fd() const;
};

std::expected<ParentDir, IoError> open_parent_no_follow(const std::filesystem::path& path);
// `flags` are the open flags of the last component; the caller adds O_NOFOLLOW.
std::expected<utils::UniqueFd, IoError> open_leaf_no_follow(const std::filesystem::path& path, int flags);
std::expected<void, IoError> chmod_no_follow(const std::filesystem::path& path, std::uint32_t mode);

// Copies everything left to read from `from` to the end of what was written to `to`.
std::expected<void, std::error_code> copy_content(int from, int to);
// Opens again the file an O_PATH descriptor names (the same inode, whatever the name
// holds by now) with `flags`.
std::expected<utils::UniqueFd, std::error_code> reopen(int fd, int flags);
// Sets the permission bits of the inode a descriptor names, O_PATH ones included.
std::expected<void, std::error_code> chmod_fd(int fd, std::uint32_t mode);

// True when a component of the path is "..".
bool has_parent_component(const std::filesystem::path& path);
// A per-user spool file: "/var/spool/cron/crontabs/{name}" or "/var/spool/cron/{name}"
// ({name} not "crontabs", ".", ".." and without "/").
bool is_crontab_path(const std::filesystem::path& path);

// Why a change was not made. Only `Failed` is a fault of the change itself; the
// others are refusals that leave the file as it was, and the caller reports each.
enum class ChangeFailure : std::uint8_t {
    Failed,
    HardLinked,        // other names of the file may lie outside the list
    ChangedMeanwhile,  // the name no longer holds the file as it was read
    BackupFailed,      // no copy could be made, so nothing was changed
};

struct ChangeError {
    ChangeFailure kind = ChangeFailure::Failed;
    utils::Error error;

    std::string to_string() const { return error.to_string(); }
};

using ChangeResult = std::expected<void, ChangeError>;

// What a name or descriptor showed of a file; two snapshots that agree on every field
// but the mode's permission bits name the same, unchanged file.
struct Snapshot {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint64_t size = 0;
    std::uint64_t nlink = 0;
    std::uint32_t mode = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    struct timespec mtime {};
    struct timespec ctime {};

    static Snapshot of(const struct stat& st);
    bool same_file(const Snapshot& other) const { return dev == other.dev && ino == other.ino; }
    bool unchanged_since(const Snapshot& earlier) const;
};

// What the last component of a path shows of itself (a symbolic link as a link),
// reached by the no-follow walk: nothing on the way is followed or opened.
std::expected<Snapshot, IoError> stat_leaf_no_follow(const std::filesystem::path& path);

struct FileState {
    std::string hash;  // lower-case hex SHA-256; empty until read or hashed
    std::vector<std::string> vulnerability_ids;
    std::optional<std::string> verdict;
    std::optional<std::string> clean_hash;
    std::optional<std::string> patch_hash;
    std::int64_t mtime = 0;
    std::uint64_t size = 0;
    std::uint32_t mode = 0;  // full mode word before any change; 0 = not recorded
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    // The identity the owner rule was decided on; the file opened must have it.
    // Meaningful when `mode` is recorded.
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint32_t dir_mode = 0;  // 0 = not recorded
    bool file_elevated = false;
    bool dir_elevated = false;
    bool black = false;
    bool white = false;
    bool vulnerable = false;
};

// The steps of replacing a file's content, in order, for the test seam.
enum class ReplaceStep : std::uint8_t {
    TempCreated,        // the new file exists, empty and unnamed where the file system allows
    TempPartlyWritten,  // the first chunk of a content larger than one chunk is written
    TempWritten,        // all content, owner, mode and attributes are set
    TempSynced,         // the new file is on disk
    BeforeRename,       // the name was checked to still hold the file as read
    Renamed,            // the new file holds the name; the directory is not yet synced
};

// Test seam: called at named points so that a test can swap files or directories,
// append to a file, or end the process there.
struct FileHooks {
    // Once the walk holds the leaf's directory, before the leaf is opened.
    std::function<void()> before_leaf_change;
    std::function<void(ReplaceStep)> at_replace_step;
};

// A regular file held open: the directory that holds it and the file itself.
struct OpenedFile {
    utils::UniqueFd dir;   // O_PATH | O_DIRECTORY
    std::string leaf;      // the file's name in `dir`
    utils::UniqueFd file;  // O_PATH | O_NOFOLLOW
    Snapshot dir_seen;     // the directory when opened
    Snapshot opened;       // the file when opened, before any mode was raised
    Snapshot expected;     // what the name must still hold when the file is changed
    // The new content's file once a rewrite has put it under the name: what a report
    // says of the file after the change comes from its descriptor, never from the name.
    std::optional<Snapshot> replaced;
};

struct RegularFile {
    std::filesystem::path path;
    FileState state;
    FileHooks hooks;
    // Shared so that a handle stays copyable; set by `open`.
    std::shared_ptr<OpenedFile> opened;

    // What the name shows of itself, through the no-follow walk; a symbolic link is
    // refused, never followed.
    std::expected<void, utils::Error> collect_stat();
    // Walks to the file and opens it without following links. Once `collect_stat`
    // has recorded it, the file must be the regular file recorded: same device, inode
    // and owner. Every operation below opens the file first if it is not yet open.
    std::expected<void, utils::Error> open();
    // The directory and name the walk reached, as text: two spellings of one path
    // ("/x/b.php", "/x/./b.php", "b.php" from /x) give the same key.
    std::expected<std::string, utils::Error> identity_key();

    std::expected<void, utils::Error> collect_dir_stat();
    std::expected<void, utils::Error> elevate_permissions();
    std::expected<void, utils::Error> elevate_dir_permissions();
    std::expected<void, utils::Error> restore_permissions();
    std::expected<void, utils::Error> restore_dir_permissions();

    // A fresh read descriptor of the opened file, at offset 0.
    std::expected<utils::UniqueFd, utils::Error> open_for_reading();
    std::expected<std::string, utils::Error> read(std::uint64_t cap);
    // Sets `hash` from the opened file's content; a file of more than `cap` bytes is
    // not hashed past the cap and leaves `hash` empty.
    std::expected<void, utils::Error> compute_hash(std::uint64_t cap);
    std::expected<bool, utils::Error> is_elf();

    // The opened file as its descriptor shows it now, and the SHA-256 of its content
    // read through that descriptor within `cap` bytes. None before `open`, when the
    // read fails, or when the file holds more than `cap` bytes. They never open
    // anything by name: whatever the name holds by now plays no part.
    std::optional<Snapshot> held_status() const;
    std::optional<std::string> held_digest(std::uint64_t cap) const;

    // Replaces the content atomically (see the file comment).
    ChangeResult rewrite(std::string_view bytes);
    ChangeResult truncate();
    // Unlinks the name relative to the directory the walk reached.
    ChangeResult unlink();

    ChangeResult write_content(std::string_view bytes);
    ChangeResult remove(bool soft, bool force_remove);
    // Once opened: whether the name the walk reached still holds the opened file.
    // Before: whether the no-follow walk finds an entry there that is not a symbolic
    // link (a walk that stops short of the name for any reason but a missing
    // component counts as an entry, so that it is reported rather than passed over).
    bool exists() const;

    // Success while the name still holds the opened file as last seen (read, or
    // opened and raised) and the file has no other name; checked before every change.
    ChangeResult check_unchanged();

private:
    std::expected<void, utils::Error> ensure_open();
};

struct CrontabFile {
    std::filesystem::path path;
    FileState state;
    std::string username;
};

// The larger of a read cap and this is the cap of a crontab read.
inline constexpr std::uint64_t CRONTAB_MIN_READ_CAP = 4u << 20;

struct FileHandle {
    std::variant<RegularFile, CrontabFile> target;

    // Never fails: a crontab spool path with an acceptable user name gives a crontab
    // target, anything else a regular file.
    static FileHandle create(std::filesystem::path path);

    const std::filesystem::path& path() const;
    FileState& state();
    const FileState& state() const;
    bool is_crontab() const { return std::holds_alternative<CrontabFile>(target); }

    // For crontabs the stat, open, elevation and restore operations do nothing.
    std::expected<void, utils::Error> collect_stat();
    std::expected<void, utils::Error> open();
    // Two targets with one key are one file: for a crontab, its user.
    std::expected<std::string, utils::Error> identity_key();
    std::expected<void, utils::Error> collect_dir_stat();
    std::expected<void, utils::Error> elevate_permissions();
    std::expected<void, utils::Error> elevate_dir_permissions();
    std::expected<void, utils::Error> restore_permissions();
    std::expected<void, utils::Error> restore_dir_permissions();

    std::expected<std::string, utils::Error> read(std::uint64_t cap);
    ChangeResult write_content(std::string_view bytes);
    ChangeResult remove(bool soft, bool force_remove);
    bool exists() const;
};

}  // namespace purivo::file
