#pragma once
// scanner::path_at: paths of any length for the system calls that take one. The
// kernel refuses a path of PATH_MAX (4096) bytes or more with ENAMETOOLONG, yet a
// walk that opens each directory relative to its parent reaches files far deeper
// than that. Such a path is turned into a descriptor of its directory, opened a
// stretch of whole components at a time, plus the final name, and the call is made
// relative to that descriptor, as the walk did.
//
//   auto at = scanner::path_at::resolve(path);
//   if (!at) ... at.error() is the errno of opening a directory on the way
//   ::fstatat(at->dirfd(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
//
// Shorter paths cost nothing extra: they are used as they are, relative to the
// working directory. The directories on the way resolve as the kernel resolves them
// in one call (symbolic links in them are followed), so a long path means what the
// same path would mean if the kernel took it whole.
//
// Threads: every function is safe to call from any thread.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "utils/unique_fd.hpp"

namespace scanner::path_at {

// Paths this long or longer are split; the kernel's own limit.
inline constexpr std::size_t KERNEL_PATH_MAX = 4096;

struct PathAt {
    utils::UniqueFd dir;  // not valid: `name` is relative to the working directory
    std::string name;     // the final name, or the whole path when it is short

    int dirfd() const;
};

// The directory descriptor and name for `path`. Fails with the errno of a directory
// that cannot be opened on the way; EINVAL for a path holding a 00 byte.
std::expected<PathAt, int> resolve(std::string_view path);

// open(2) of `path` with `flags` (O_CLOEXEC is added); the error is the errno.
std::expected<utils::UniqueFd, int> open(std::string_view path, int flags);

// Whether the file at `path` (never followed when it is a symbolic link itself) lies
// in one of `roots`: it is a root, or one of the directories above it is. Compares
// device and inode numbers while climbing "..", so the path's length does not
// matter; a link as the file's own name is never inside. For the paths that are too
// long to be canonicalised.
bool lies_within(std::string_view path, std::span<const std::filesystem::path> roots);

}  // namespace scanner::path_at
