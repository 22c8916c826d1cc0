#pragma once
// The block-at-a-time UTF-8 scan behind utils::is_valid_utf8 and
// utils::decode_utf8_lossy (text.hpp), for the callers that run on every scanned file
// and want the valid prefix or a reused output buffer. Pure and thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

namespace utils {

// The length of the longest prefix of `bytes` that is well-formed UTF-8: where the
// first invalid sequence starts, or the size. ASCII is skipped a block at a time
// (SSE2 where the target has it); characters are checked, not decoded.
std::size_t valid_utf8_prefix(std::string_view bytes);
// The same with eight-byte words only: what runs where SSE2 is missing, kept callable
// so that the tests check it on every target.
std::size_t valid_utf8_prefix_portable(std::string_view bytes);

// decode_utf8_lossy into `out`, whose capacity is reused. Returns false, leaving
// `out` alone, when the bytes are valid UTF-8 already: the caller then uses them as
// they are, with no copy. `bytes` must not view `out`.
bool decode_utf8_lossy_into(std::string_view bytes, std::string& out);

}  // namespace utils
