#pragma once
// scanner::root_escape: the scan-root escape test of the prescan. A file lies within
// the scan when its canonical path (every symbolic link resolved) has one of the
// canonical roots as a leading run of whole components.
//
//   if (!scanner::root_escape::lies_within(entry.path, entry.dev, entry.inode, roots)) skip...
//
// Canonicalising every file costs one readlink per path component, each walking the
// path from the top again. Instead each thread keeps the canonical forms of the
// directories it has seen, and a file is checked with one open of its would-be
// canonical path that refuses every symbolic link on the way (openat2 with
// RESOLVE_NO_SYMLINKS). The open succeeding proves that this path is the file's real
// location right now, whatever happened to the directory since it was cached, and
// its device and inode must be the ones discovery found, which the later opens of
// the file check again. Anything else (a link as the final name, a swapped or
// vanished directory, another file, an entry without identity, relative or overlong
// paths, a kernel without openat2) is answered by canonicalising the whole path, so
// the answers are always those of that full test.
//
// A file whose would-be canonical path lies within a root is opened for reading by
// that one open (open_within), so that the prescan reads the content through the
// very descriptor that passed the test instead of walking the path again. The
// open is non-blocking: a FIFO or device swapped in for the file is opened
// without waiting and only refused by the reader, which never reads anything but
// a regular file. Files outside are opened with O_PATH only, never for reading.
//
// Threads: safe from any thread; the directory cache is per thread and holds only
// strings (no descriptor stays open between calls).

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "utils/unique_fd.hpp"

namespace scanner::root_escape {

// Whether the file at `path` lies within one of `roots` (canonical paths). `dev` and
// `inode` are the file's identity as discovered; 0 when unknown, which leaves only
// the full test.
bool lies_within(std::string_view path, std::uint64_t dev, std::uint64_t inode,
                 std::span<const std::filesystem::path> roots);

struct Within {
    bool inside = false;
    // When the test itself proved the answer: the file, opened read-only with
    // O_NONBLOCK (a regular file ignores it), on the entry's device with the entry's
    // inode; `st` is its fstat. Not checked to be a regular file. Not valid when the
    // full test answered (or the file could not be opened for reading): the caller
    // opens the path itself then.
    utils::UniqueFd file;
    struct stat st {};
};

// What lies_within answers, and the file opened for reading when it lies within.
Within open_within(std::string_view path, std::uint64_t dev, std::uint64_t inode,
                   std::span<const std::filesystem::path> roots);

// The full test alone: canonicalise the whole path (or, for paths too long for the
// kernel, climb from the file). What lies_within answers in every case.
bool lies_within_by_canonical(std::string_view path, std::span<const std::filesystem::path> roots);

// Whole path components of `root` lead `path`.
bool under_root(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace scanner::root_escape
