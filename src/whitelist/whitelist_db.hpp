#pragma once
// The whitelist database: a read-only file of SHA-1 digests of contents known to be
// clean, loaded once per scanner and then only looked up.
//
//   auto wl = whitelist::OptionalWhitelist::load_if_exists(dir / whitelist::WHITELIST_FILE_NAME);
//   if (wl.db && wl.db->contains(sha1_hex)) ...
//
// File layout (integers little-endian): a 1024-byte header of 256 u32 bucket lengths,
// then the buckets back to back. Bucket i holds 20-byte digests whose first byte is i,
// sorted ascending by unsigned byte comparison. Trailing bytes past the last bucket
// are ignored, as are the bytes of a bucket past its last whole record.
//
// A loaded WhitelistDb is immutable: any number of threads may call contains() at
// once without locks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "whitelist/error.hpp"

namespace whitelist {

inline constexpr std::string_view WHITELIST_FILE_NAME = "SKANVOR-WHITELIST.db";
// On-disk constants of the database format; fixed.
inline constexpr std::size_t WHITELIST_BUCKETS = 256;
inline constexpr std::size_t WHITELIST_HEADER_BYTES = WHITELIST_BUCKETS * 4;
inline constexpr std::size_t WHITELIST_RECORD_BYTES = 20;

struct WhitelistDb {
    // Bucket i: the records whose first byte is i, as stored in the file.
    std::array<std::string, WHITELIST_BUCKETS> buckets;
    // Records the file is taken to hold, from its size: (size - 1024) / 20, or 0 for a
    // file shorter than the header. Only for messages.
    std::uint64_t count = 0;

    // Reads the whole database. The error's outermost text names the failed step:
    // "Failed to open whitelist database: \"path\"", "Failed to read whitelist header"
    // or "Failed to read whitelist chunk 7". A header that promises more bytes than
    // the file holds fails at the first bucket that cannot be filled, before any
    // memory is reserved for it.
    static std::expected<WhitelistDb, Error> load(const std::filesystem::path& path);

    // Whether the digest, given as hex text of either case, is a record. Anything that
    // is not the hex of exactly 20 bytes is simply not found.
    bool contains(std::string_view hex_digest) const;
};

// The form the scanner keeps: no database when the file was missing or unreadable.
struct OptionalWhitelist {
    std::optional<WhitelistDb> db;

    // Never fails: a load failure is logged at debug level and leaves `db` empty. It
    // does not test for the file first; a missing file takes the failure path.
    static OptionalWhitelist load_if_exists(const std::filesystem::path& path);
};

}  // namespace whitelist
