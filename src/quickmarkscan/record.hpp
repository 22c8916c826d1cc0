#pragma once
// quickmarkscan::record: one cached judgement and its byte form in the store.
//
// Value layout (integers little-endian):
//   0   8  timestamp, Unix seconds of the judgement
//   8   1  verdict byte (0..14)
//   9  32  SHA-256 of the content, raw
//  41  10  signature, first at most 10 bytes of its text, zero-padded
//  51   n  snippet (any bytes)
// Records written here append an identity trailer after the snippet, so that a
// record found under a shared key can be recognised as another file's:
//  51+n      8  path_hash of the raw path bytes
//  59+n      8  inode, full 64 bits
//  67+n      4  n, the snippet length
//  71+n      8  IDENTITY_MAGIC
// A value whose last 8 bytes are not the magic, or whose stored n does not match
// its size, is the plain form: everything from offset 51 is the snippet and the
// record has no identity.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quickmarkscan/error.hpp"
#include "quickmarkscan/verdict.hpp"

namespace quickmarkscan::record {

inline constexpr std::size_t HEADER_LEN = 51;
inline constexpr std::size_t SIGNATURE_LEN = 10;
inline constexpr std::size_t IDENTITY_TRAILER_LEN = 28;
// A NUL and bytes above 0x7F: no snippet text of the plain form ends like this.
inline constexpr std::string_view IDENTITY_MAGIC{"\xFFQMKID\x00\x01", 8};
// Signature field of verdicts that came from the cloud-only stage.
inline constexpr std::string_view CLOUD_MARKER{"\x01" "cloud.rx", 9};

using Sha256 = std::array<std::uint8_t, 32>;

// Which file a record was made for.
struct RecordIdentity {
    std::uint64_t path_hash = 0;
    std::uint64_t inode = 0;
    bool operator==(const RecordIdentity&) const = default;
};

struct QuickmarkScanRecord {
    std::uint64_t timestamp = 0;
    verdict::Verdict verdict = verdict::Verdict::NEW_FILE;
    Sha256 sha256{};
    std::array<std::uint8_t, SIGNATURE_LEN> signature{};
    std::string snippet;
    // Absent for records of the plain form; such records are trusted as they are.
    std::optional<RecordIdentity> identity;

    // Fails (InvalidData) with "Record too short: {} bytes, minimum 51" or
    // "Invalid verdict byte: {}".
    static std::expected<QuickmarkScanRecord, Error> deserialize(std::string_view bytes);
    // The header, the snippet and, when there is an identity, its trailer.
    std::string serialize() const;
    // The bytes serialize() gives for this record with `identity` in place of its
    // own, appended to `out`.
    void serialize_into(std::string& out, const std::optional<RecordIdentity>& identity) const;

    // The first at most 10 bytes of `text`, zero-padded.
    static std::array<std::uint8_t, SIGNATURE_LEN> signature_field(std::string_view text);

    // The bytes before the first zero byte; empty when they are not valid UTF-8.
    std::string signature_str() const;
    // The snippet with invalid UTF-8 replaced by U+FFFD.
    std::string snippet_str() const;

    bool operator==(const QuickmarkScanRecord&) const = default;
};

}  // namespace quickmarkscan::record
