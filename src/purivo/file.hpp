#pragma once
// purivo::file: the cleaner's only way of changing a customer's file. A target is a
// regular file or a user's crontab (`FileHandle`).
//
// A regular file is opened once, through its parent directory reached by walking the
// path one component at a time without following symbolic links, and checked against
// the device, inode and owner that `collect_stat` recorded (the identity the owner
// rule was decided on). From then on everything goes through those two descriptors:
// the content is read, backed up and hashed, and a change is made relative to the
// directory, so a link or a directory swapped in by the file's owner never redirects
// anything.
//
// A mode is raised only for the one operation that needs a right the running user
// lacks (root normally lacks none; a user of `--username` may): the file's read or
// write right around the open that needs it, the directory's write and search right
// around the creation, rename or removal of a name in it. It is put back through the
// same descriptor as soon as that operation returns, so a process killed at any
// other point leaves every mode as it found it.
//
// New content never overwrites the file in place: it is written into a new file
// beside it with the original's owner, group, mode, extended attributes and the inode
// flags that can be carried over (nodump, noatime and their kind), synced, and renamed
// over the name only while that name still holds the file exactly as it was read and
// no other process holds it open for writing (a read lease, where the file system and
// the running user's rights allow one). A crash or a full disk at any step leaves
// either the original or the cleaned file, never a cut one. A file with more than one
// hard link is never rewritten (its other names would keep the old content); a
// condemned one is still removed by its listed name, or emptied, whatever other names
// it has.
//
// The new file is unnamed (O_TMPFILE) until the rename where the file system allows;
// otherwise, or for the moment between naming and rename, it has a dot-name with a
// random part and the last extension ".purivox-tmp", mode 0600 and the running user
// as owner until its last moment, and a mark that only a privileged process can set.
// A later run that changes a file in the same directory removes such a file that a
// killed run left when it carries the mark and has no other name, and names in the
// log the lookalikes it cannot prove are its own.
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
    HardLinked,        // a rewrite would leave the content at other names, outside the list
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
    // As `unchanged_since`, but a name linked or unlinked elsewhere (which moves the
    // link count and with it the change time) is no change: size and modification
    // time still have to agree, and the change time too while the count is the same.
    bool unchanged_apart_from_links(const Snapshot& earlier) const;
};

// Whether a change may go on while the file has names besides the listed one.
enum class OtherNames : std::uint8_t {
    Refused,  // a rewrite: its new content would reach the listed name alone
    Allowed,  // a removal: it takes the listed name alone, or empties every name
};

// What a removal did.
enum class Removal : std::uint8_t {
    Unlinked,   // the listed name is gone
    Truncated,  // the file is empty and keeps its name (`--soft`, or an unlink refused)
};

struct Removed {
    Removal how = Removal::Unlinked;
    // The file through its descriptor once the change was made: for an unlink,
    // `nlink` counts the names left elsewhere; for a truncation, the empty file with
    // its new modification time. All zero for a crontab.
    Snapshot after;
};

using RemoveResult = std::expected<Removed, ChangeError>;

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
    // A dry run: no mode is raised, not even for one operation; what needs a right
    // the running user lacks fails instead.
    bool keep_modes = false;
    bool black = false;
    bool white = false;
    bool vulnerable = false;
};

// The steps of replacing a file's content, in order, for the test seam.
enum class ReplaceStep : std::uint8_t {
    TempCreated,        // the new file exists, empty, 0600, unnamed where the file system allows
    TempPartlyWritten,  // the first chunk of a content larger than one chunk is written
    TempWritten,        // all content is written
    TempSynced,         // the content is on disk; owner, mode and attributes are not yet the file's
    BeforeRename,       // the new file has the file's owner, mode and attributes and is on disk;
                        // the file is leased and the name was checked to still hold it as read
    Renamed,            // the new file holds the name; the lease is still held and the
                        // directory is not yet synced
};

// The two ends of a mode raised for one operation, for the test seam.
enum class ModeStep : std::uint8_t {
    Raised,    // a right the running user lacked was added; the operation comes next
    Restored,  // the operation returned and the mode found is back
};

// Test seam: called at named points so that a test can swap files or directories,
// append to a file, or end the process there.
struct FileHooks {
    // Once the walk holds the leaf's directory, before the leaf is opened.
    std::function<void()> before_leaf_change;
    std::function<void(ReplaceStep)> at_replace_step;
    std::function<void(ModeStep)> at_mode_step;
    // As on a file system without O_TMPFILE: the new content's file has its temporary
    // name from the start.
    bool without_unnamed_temp = false;
};

struct RegularFile;

// A mode raised for one operation: the right the running user lacked, added to an
// inode through its descriptor; the mode found is put back through the same
// descriptor by `restore` or when the guard ends. Empty when nothing was raised.
class ModeRaise {
public:
    ModeRaise() = default;
    ModeRaise(ModeRaise&& other) noexcept;
    ModeRaise& operator=(ModeRaise&&) = delete;
    ModeRaise(const ModeRaise&) = delete;
    ~ModeRaise() { restore(); }

    bool raised() const { return file_ != nullptr; }
    void restore();

private:
    friend struct RegularFile;
    RegularFile* file_ = nullptr;
    bool dir_ = false;
    Snapshot before_;  // the inode just before the raise; its mode is put back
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

    // Raises, until the guard ends, the file's owner bit for `access` (R_OK or W_OK),
    // or the directory's owner write and search bits, when the running user lacks
    // that access and a raise can give it; otherwise, or once `state.keep_modes` is
    // set, nothing. The file must be open.
    ModeRaise raise_file_access(int access);
    ModeRaise raise_dir_access();

    // A fresh read descriptor of the opened file, at offset 0 (the read right raised
    // for the open alone where the running user lacks it).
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
    // Empties the file through a descriptor; every name of it sees the empty file.
    RemoveResult truncate();
    // Unlinks the listed name relative to the directory the walk reached; other
    // names of the file are left, and logged.
    RemoveResult unlink();

    ChangeResult write_content(std::string_view bytes);
    // `soft` truncates instead of unlinking; `force_remove` unlinks whatever `soft`
    // says and never falls back. A failed unlink otherwise falls back to truncation.
    RemoveResult remove(bool soft, bool force_remove);
    // Once opened: whether the name the walk reached still holds the opened file.
    // Before: whether the no-follow walk finds an entry there that is not a symbolic
    // link (a walk that stops short of the name for any reason but a missing
    // component counts as an entry, so that it is reported rather than passed over).
    bool exists() const;

    // Success while the name still holds the opened file as last seen (read, or
    // opened) and, unless `other_names` allows them, the file has no other name;
    // checked before every change.
    ChangeResult check_unchanged(OtherNames other_names = OtherNames::Refused);

private:
    friend class ModeRaise;
    std::expected<void, utils::Error> ensure_open();
    ModeRaise raise_access(bool dir, int access, std::uint32_t bits);
};

// The larger of a read cap and this is the cap of a crontab read.
inline constexpr std::uint64_t CRONTAB_MIN_READ_CAP = 4u << 20;

// A user's crontab, reached only through the crontab command. The bytes a read gave
// are kept: they are what is cleaned and what a backup copies, and they are installed
// back untouched but for the cleaned lines. Before anything is installed or the
// crontab is removed it is read again, and a crontab that no longer holds exactly
// those bytes is left as it is (`ChangedMeanwhile`).
struct CrontabFile {
    std::filesystem::path path;
    FileState state;
    std::string username;
    // The crontab as last read or installed; none before the first read.
    std::optional<std::string> seen;
    // The cap of every read of this crontab: set by the cleaning read.
    std::uint64_t read_cap = CRONTAB_MIN_READ_CAP;

    // The crontab's bytes (cap raised to `CRONTAB_MIN_READ_CAP`). A crontab over the
    // cap is an error; any other failure is logged and reads as empty.
    std::expected<std::string, utils::Error> read(std::uint64_t cap);
    // The bytes last read or installed, read now when there are none yet; every
    // failure is an error.
    std::expected<std::string_view, utils::Error> content();
    // Success while the crontab holds `seen` (or nothing was read yet).
    ChangeResult check_unchanged();
    ChangeResult write_content(std::string_view bytes);
    ChangeResult remove();
    bool exists() const;
};

struct FileHandle {
    std::variant<RegularFile, CrontabFile> target;

    // Never fails: a crontab spool path with an acceptable user name gives a crontab
    // target, anything else a regular file.
    static FileHandle create(std::filesystem::path path);

    const std::filesystem::path& path() const;
    FileState& state();
    const FileState& state() const;
    bool is_crontab() const { return std::holds_alternative<CrontabFile>(target); }

    // For crontabs the stat and open operations do nothing.
    std::expected<void, utils::Error> collect_stat();
    std::expected<void, utils::Error> open();
    // Two targets with one key are one file: for a crontab, its user.
    std::expected<std::string, utils::Error> identity_key();
    std::expected<void, utils::Error> collect_dir_stat();

    std::expected<std::string, utils::Error> read(std::uint64_t cap);
    ChangeResult write_content(std::string_view bytes);
    // A crontab is cleared (reported as unlinked); `soft` and `force_remove` concern
    // regular files only.
    RemoveResult remove(bool soft, bool force_remove);
    bool exists() const;
};

}  // namespace purivo::file
