#pragma once
// quickmarkscan::key: the store key of a file, made from its path and inode.
//
// The key is the decimal text of a 31-bit hash of the path followed by the decimal
// text of (inode mod 10^9), read back as one number. Different files can share a
// key (hash 12 with inode 3, hash 1 with inode 23), so records also carry the
// file's identity (path_hash and the full inode) to tell such files apart.
// Pure functions, thread-safe.

#include <cstdint>
#include <string_view>

namespace quickmarkscan::key {

// `path` is the raw path bytes; invalid UTF-8 is replaced by U+FFFD before hashing.
std::int64_t compute_key(std::string_view path, std::uint64_t inode);

// 64-bit FNV-1a of the raw path bytes: the path part of a record's identity. Raw
// bytes, not the decoded text, so two paths that decode alike still differ.
std::uint64_t path_hash(std::string_view path);

}  // namespace quickmarkscan::key
