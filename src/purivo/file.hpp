#pragma once
// purivo::file: the cleaner's only way of changing a customer's file. A target is a
// regular file or a user's crontab (`FileHandle`). Content and permission changes go
// through descriptors reached by walking the path one component at a time without
// following symbolic links, and deletions unlink relative to the directory that walk
// reached, so a link or a directory swapped in by the file's owner never redirects a
// change. Before a regular file is truncated, the opened leaf is checked against the
// device, inode and owner recorded by `collect_stat`. Permissions that the file or its
// directory lack are added for the edit and the recorded modes put back afterwards.
// Reads, hashing, the ELF probe and the stat snapshot follow links: they change nothing.
//
// Not thread-safe: a handle belongs to the cleaner's single worker thread. Every
// descriptor is opened with O_CLOEXEC and closed before the call returns.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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

// True when a component of the path is "..".
bool has_parent_component(const std::filesystem::path& path);
// A per-user spool file: "/var/spool/cron/crontabs/{name}" or "/var/spool/cron/{name}"
// ({name} not "crontabs", ".", ".." and without "/").
bool is_crontab_path(const std::filesystem::path& path);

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
    // The identity the owner rule was decided on; a leaf with another one is never
    // truncated. Meaningful when `mode` is recorded.
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint32_t dir_mode = 0;  // 0 = not recorded
    bool file_elevated = false;
    bool dir_elevated = false;
    bool black = false;
    bool white = false;
    bool vulnerable = false;
};

// Test seam: runs once the walk holds the leaf's directory, just before the leaf is
// opened for a change or unlinked, so that a test can swap files or directories there.
struct FileHooks {
    std::function<void()> before_leaf_change;
};

struct RegularFile {
    std::filesystem::path path;
    FileState state;
    FileHooks hooks;

    static std::expected<bool, utils::Error> is_elf(const std::filesystem::path& path);

    std::expected<void, utils::Error> collect_stat();
    std::expected<void, utils::Error> collect_dir_stat();
    std::expected<void, utils::Error> elevate_permissions();
    std::expected<void, utils::Error> elevate_dir_permissions();
    std::expected<void, utils::Error> restore_permissions();
    std::expected<void, utils::Error> restore_dir_permissions();

    std::expected<std::string, utils::Error> read(std::uint64_t cap) const;
    std::expected<void, utils::Error> compute_hash();
    // Replaces the content. `restore_from` is the backup copy of the file: when the
    // content cannot be written in full after the truncation, the file gets the
    // copy's content back. The leaf must be a regular file and, once `collect_stat`
    // has recorded it, the same device, inode and owner; truncation checks the same.
    std::expected<void, utils::Error> rewrite(std::string_view bytes,
                                              const std::optional<std::filesystem::path>& restore_from);
    std::expected<void, utils::Error> truncate();
    // Unlinks the leaf relative to the directory reached by the walk.
    std::expected<void, utils::Error> unlink();

    std::expected<void, utils::Error> write_content(std::string_view bytes,
                                                    const std::optional<std::filesystem::path>& restore_from);
    std::expected<void, utils::Error> remove(bool soft, bool force_remove);
    bool exists() const;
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

    // For crontabs the stat, elevation and restore operations do nothing.
    std::expected<void, utils::Error> collect_stat();
    std::expected<void, utils::Error> collect_dir_stat();
    std::expected<void, utils::Error> elevate_permissions();
    std::expected<void, utils::Error> elevate_dir_permissions();
    std::expected<void, utils::Error> restore_permissions();
    std::expected<void, utils::Error> restore_dir_permissions();

    std::expected<std::string, utils::Error> read(std::uint64_t cap);
    std::expected<void, utils::Error> write_content(
        std::string_view bytes, const std::optional<std::filesystem::path>& restore_from = std::nullopt);
    std::expected<void, utils::Error> remove(bool soft, bool force_remove);
    bool exists() const;
};

}  // namespace purivo::file
