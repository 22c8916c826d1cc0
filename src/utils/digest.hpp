#pragma once
// The digests: one-shot over bytes, and streaming over a file or a byte source.
// All functions are thread-safe; none keeps state between calls.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "utils/unique_fd.hpp"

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

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha1Digest = std::array<std::uint8_t, 20>;

struct Sha256Stream {
    Sha256Digest digest{};
    std::uint64_t bytes_read = 0;
};

struct Sha256Sha1Stream {
    std::string sha256_hex;  // 64 lower-case hex characters
    std::string sha1_hex;    // 40 lower-case hex characters
    std::uint64_t bytes_read = 0;
};

// A byte source for the streaming digests: fills the span, returns how many bytes
// it wrote (0 at the end of input) or the read error.
using ByteSource = std::function<std::expected<std::size_t, std::error_code>(std::span<char>)>;

// SHA-256 of at most `limit` bytes. Pass UINT64_MAX for no limit, or the expected
// size plus one to detect a file that grew. Reads interrupted by a signal are retried.
std::expected<Sha256Stream, std::error_code> stream_sha256(UniqueFd file, std::uint64_t limit);
std::expected<Sha256Stream, std::error_code> stream_sha256(const ByteSource& source,
                                                           std::uint64_t limit);

// SHA-256 and SHA-1 of the whole file in one pass. The file is closed on return.
std::expected<Sha256Sha1Stream, std::error_code> stream_sha256_sha1(UniqueFd file);

std::string sha1_hex(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// SHA-1 hex of the bytes 0x21..0x7F of the content, in order: white space, control
// bytes and non-ASCII bytes do not change it.
std::string sha1_normalized(std::string_view bytes);

}  // namespace utils
