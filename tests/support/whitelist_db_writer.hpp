#pragma once
// Writer for the whitelist database file, so tests can make what the loader reads
// (the programs never write one).
//
//   support::write_whitelist_db(dir / "SKANVOR-WHITELIST.db",
//                               support::make_whitelist_db({sha1_hex_a, sha1_hex_b}));
//
// Pure apart from write_whitelist_db, whose failures are GoogleTest failures.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// The 1024-byte header: 256 little-endian u32 bucket lengths.
std::string whitelist_header(const std::array<std::uint32_t, 256>& lengths);

// A complete database holding the given SHA-1 digests (40 hex characters each, any
// case; duplicates kept once), bucketed by first byte and sorted, followed by
// `trailing` bytes that the loader must ignore. An invalid digest text is a test
// failure and is left out.
std::string make_whitelist_db(const std::vector<std::string>& sha1_hex, std::string_view trailing = {});

// Writes database bytes (well-formed or not) to the file, replacing it.
void write_whitelist_db(const std::filesystem::path& path, std::string_view bytes);

}  // namespace support
