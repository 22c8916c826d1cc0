#pragma once
// On-disk constants of the zip format. These values are fixed by the format; never
// renumber them.

#include <cstdint>

namespace archive::zip::format {

inline constexpr std::uint32_t LOCAL_HEADER_SIGNATURE = 0x04034b50;      // "PK\3\4"
inline constexpr std::uint32_t CENTRAL_HEADER_SIGNATURE = 0x02014b50;    // "PK\1\2"
inline constexpr std::uint32_t EOCD_SIGNATURE = 0x06054b50;              // "PK\5\6"
inline constexpr std::uint32_t ZIP64_EOCD_SIGNATURE = 0x06064b50;        // "PK\6\6"
inline constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;     // "PK\6\7"
inline constexpr std::uint32_t DATA_DESCRIPTOR_SIGNATURE = 0x08074b50;   // "PK\7\8"

inline constexpr std::uint64_t LOCAL_HEADER_SIZE = 30;
inline constexpr std::uint64_t CENTRAL_HEADER_SIZE = 46;
inline constexpr std::uint64_t EOCD_SIZE = 22;
inline constexpr std::uint64_t ZIP64_EOCD_MIN_SIZE = 56;
inline constexpr std::uint64_t ZIP64_LOCATOR_SIZE = 20;
// The EOCD record ends the file, followed only by a comment of at most 65535 bytes.
inline constexpr std::uint64_t EOCD_SEARCH_SPAN = EOCD_SIZE + 0xffff;

inline constexpr std::uint16_t ZIP64_EXTRA_ID = 0x0001;
inline constexpr std::uint32_t ZIP64_MARK32 = 0xffffffff;
inline constexpr std::uint16_t ZIP64_MARK16 = 0xffff;

// General-purpose flag bits.
inline constexpr std::uint16_t FLAG_ENCRYPTED = 1u << 0;
inline constexpr std::uint16_t FLAG_LZMA_EOS = 1u << 1;
inline constexpr std::uint16_t FLAG_DATA_DESCRIPTOR = 1u << 3;
inline constexpr std::uint16_t FLAG_UTF8 = 1u << 11;

// Compression methods.
inline constexpr std::uint16_t METHOD_STORED = 0;
inline constexpr std::uint16_t METHOD_DEFLATE = 8;
inline constexpr std::uint16_t METHOD_DEFLATE64 = 9;
inline constexpr std::uint16_t METHOD_BZIP2 = 12;
inline constexpr std::uint16_t METHOD_LZMA = 14;
inline constexpr std::uint16_t METHOD_ZSTD = 93;
inline constexpr std::uint16_t METHOD_XZ = 95;
inline constexpr std::uint16_t METHOD_AES = 99;

// The LZMA member header: 2-byte encoder version, 2-byte properties size, properties.
inline constexpr std::uint64_t LZMA_HEADER_SIZE = 4;
inline constexpr std::uint16_t LZMA_PROPS_SIZE = 5;

}  // namespace archive::zip::format
