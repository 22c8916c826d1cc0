#pragma once
// scanner::walk: the directory walk of discovery. It visits a scan root depth-first
// and hands every regular file, with its metadata, to a callback; directories,
// symbolic links (unless followed), FIFOs, sockets and devices go no further and are
// never opened.
//
//   filters::glob::GlobSet excludes = ...;
//   scanner::walk::WalkOptions opts{.prune_entries = &excludes};
//   auto counts = scanner::walk::walk_regular_files("/srv/www", opts,
//       [&](std::string_view path, const struct stat& st) { ... });
//
// The walk works relative to open directory descriptors (openat/fstatat on the names
// read with getdents64), so an entry costs one metadata call, and a directory is
// opened with O_NOFOLLOW unless links are followed. Paths are raw bytes: the root as
// given, then "/" and each name; never decoded, and never bounded by the kernel's
// path length (scanner/path_at.hpp opens the deep ones). Entries come in the order
// the directory lists them. A directory is listed a bounded piece at a time, the walk
// keeps one name per directory on its way down and, past a byte bound, one piece only
// where it is, so neither a huge directory nor a deep chain of them costs memory in
// proportion to its size.
//
// Following links, the walk enters every directory (device and inode) once: links
// that meet again, loop back or lead to "/" cost one visit each, not one per path.
// Directories met through a link wait until the rest of the tree is walked, so a
// directory inside the tree is reported under its own path and a link to it adds
// nothing.
//
// Threads: one walk runs on the calling thread (callbacks included), with
// read_ahead_threads helpers making its metadata calls early, and opening and listing
// the subdirectories it comes to next; separate walks may run at once.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace filters::glob {
class GlobSet;
}

namespace scanner::walk {

// Descriptors kept open for the directories on the current descent path. Deeper
// directories close the shallowest ones; those are reopened when the walk climbs
// back (through ".." when that is provably the same directory, else by name from
// the nearest open ancestor, checked by device and inode).
inline constexpr std::size_t DEFAULT_MAX_OPEN_DIRS = 128;
inline constexpr std::size_t DEFAULT_READ_AHEAD_BYTES = std::size_t{64} << 20;
inline constexpr std::size_t DEFAULT_LISTING_BYTES = std::size_t{16} << 20;

struct WalkOptions {
    // Follow symbolic links to files and directories below the root. A root that
    // is a link to a directory is walked either way; a root link to anything else
    // is followed only with this set.
    bool follow_symlinks = false;
    // Entries (the root included) whose path matches are skipped; a matching
    // directory is not descended into. Null or empty: nothing is pruned.
    const filters::glob::GlobSet* prune_entries = nullptr;
    // Directories below the root whose path matches are not descended into.
    const filters::glob::GlobSet* prune_dirs = nullptr;
    // At least 1; tests shrink it to exercise the reopening.
    std::size_t max_open_dirs = DEFAULT_MAX_OPEN_DIRS;
    // Told about every failure that left something unread: a scan root that cannot
    // be read or is neither a regular file nor a directory (nor, without
    // follow_symlinks, a link to a directory), a directory that cannot be opened,
    // listed or reopened, an entry whose metadata cannot be read. `message` names
    // the path and the reason. Null: those are logged at debug level like the rest.
    std::function<void(std::string_view path, std::string_view message)> on_error;
    // Asked before each entry; true ends the walk there. Empty: never.
    std::function<bool()> interrupted;
    // Threads that read the metadata of listed entries ahead of the walk, beside the
    // calling thread; 0: none. They also open and list subdirectories before the walk
    // enters them, holding up to 64 descriptors beyond max_open_dirs for that. They
    // change neither what the walk reports nor its order: the walk still decides about
    // every entry itself, in its own order, on what the same calls answered.
    std::size_t read_ahead_threads = 0;
    // The most the readers' work may hold in memory: the directories they listed and
    // their per-entry slots. Beyond it the walk goes on as it does without readers.
    std::size_t read_ahead_bytes = DEFAULT_READ_AHEAD_BYTES;
    // The most the listings of the directories on the walk's way down may hold. Beyond
    // it a directory the walk descends from lets go of the rest of its listed piece and
    // reads it again on the way back.
    std::size_t listing_bytes = DEFAULT_LISTING_BYTES;
};

struct WalkCounts {
    std::uint64_t files = 0;   // regular files handed to the callback
    std::uint64_t dirs = 0;    // directories whose entries were read, the root included
    // entries or directories that could not be read, links leading nowhere, and
    // directory loops of a walk that does not follow links (a bind mount)
    std::uint64_t errors = 0;
};

// Called once per regular file, with the path and its metadata (of the link target
// when the file was reached through a followed link). The path view lives until
// the callback returns.
using FileCallback = std::function<void(std::string_view path, const struct stat& st)>;

// Walks `root`. Failures never stop the walk: an unreadable directory or entry, a
// dangling followed link or a directory loop is counted in `errors` and skipped;
// what left something unread goes to `on_error`, the rest (an entry that vanished
// or became a link meanwhile, a link leading nowhere) is logged at debug level. A
// root that cannot be walked at all gives a walk with one error and nothing else. A
// directory entered once already is skipped without an error.
WalkCounts walk_regular_files(std::string_view root, const WalkOptions& options,
                              const FileCallback& callback);

}  // namespace scanner::walk
