#pragma once
// One-shot digests over bytes. The streaming forms are in utils/utils.hpp.

#include <array>
#include <cstdint>
#include <string_view>

namespace utils {

// CRC-32 with zlib's polynomial and bit order (as PHP's crc32()).
std::uint32_t crc32(std::string_view bytes);

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
std::array<std::uint8_t, 20> sha1(std::string_view bytes);
std::array<std::uint8_t, 16> md5(std::string_view bytes);

}  // namespace utils
