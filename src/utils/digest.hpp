#pragma once
// One-shot digests over bytes. The streaming forms are in utils/utils.hpp.

#include <array>
#include <cstdint>
#include <string_view>

struct evp_md_st;  // OpenSSL's EVP_MD

namespace utils {

// CRC-32 with zlib's polynomial and bit order (as PHP's crc32()).
std::uint32_t crc32(std::string_view bytes);

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
std::array<std::uint8_t, 20> sha1(std::string_view bytes);
std::array<std::uint8_t, 16> md5(std::string_view bytes);

// OpenSSL's implementations of the three digests, looked up once for the process.
// The legacy handles (EVP_sha256() and the like) make every EVP_DigestInit_ex look
// the implementation up again under a process-wide write lock, which the scan's
// threads then queue on. Never null: when the lookup fails the legacy handle is
// given instead.
const evp_md_st* sha256_md();
const evp_md_st* sha1_md();
const evp_md_st* md5_md();

}  // namespace utils
