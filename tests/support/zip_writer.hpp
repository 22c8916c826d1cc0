#pragma once
// Zip archives built in memory for the reader's tests, including broken ones: every
// header field a test may want to lie about can be overridden per member.
//
//   std::string zip = support::build_zip({{.name = "a.php", .content = "<?php",
//                                          .method = support::ZIP_DEFLATE}});
//
// Deflate64 is not written here (no encoder exists in Debian); its samples are
// committed archives made with 7-Zip, see tests/archive/fixtures/.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

inline constexpr std::uint16_t ZIP_STORED = 0;
inline constexpr std::uint16_t ZIP_DEFLATE = 8;
inline constexpr std::uint16_t ZIP_DEFLATE64 = 9;
inline constexpr std::uint16_t ZIP_BZIP2 = 12;
inline constexpr std::uint16_t ZIP_LZMA = 14;
inline constexpr std::uint16_t ZIP_ZSTD = 93;
inline constexpr std::uint16_t ZIP_XZ = 95;
inline constexpr std::uint16_t ZIP_AES = 99;

struct ZipMember {
    std::string name;
    std::string content;
    std::uint16_t method = ZIP_STORED;
    // The member's data as written, instead of `content` compressed with `method`
    // (for methods we cannot write, and for streams built elsewhere).
    std::optional<std::string> raw_data;
    // Header values; by default the true ones. The CRC default is of `content`.
    std::optional<std::uint64_t> declared_size;
    std::optional<std::uint64_t> declared_compressed_size;
    std::optional<std::uint32_t> declared_crc;
    std::uint16_t flags = 0;       // or'ed in (bit 0 encrypted, bit 11 UTF-8, ...)
    bool data_descriptor = false;  // bit 3: zero sizes locally, a descriptor after the data
    bool zip64 = false;            // sizes and offset escaped into ZIP64 extra fields
    std::uint16_t disk = 0;        // the member's starting disk number
};

struct ZipOptions {
    bool zip64_end = false;  // ZIP64 end record and locator, escaped classic end record
    std::uint16_t end_disk = 0;  // "number of this disk" in the end record
    std::string comment;
};

std::string build_zip(const std::vector<ZipMember>& members, const ZipOptions& options = {});

// The bytes a member of `method` stores for `content` (stored, deflate, bzip2, LZMA
// with its zip header and end marker, zstd, xz). Fails the test for other methods.
std::string compress_for_zip(std::uint16_t method, std::string_view content);

// Raw deflate of `block` repeated `times` times, compressed as a stream so the whole
// content never exists in memory (zip bombs, benchmarks).
std::string deflate_repeated(std::string_view block, std::uint64_t times);
std::uint32_t crc32_repeated(std::string_view block, std::uint64_t times);

}  // namespace support
