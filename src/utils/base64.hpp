#pragma once
// RFC 4648 base64 with the standard alphabet ('+', '/'), in two decoding modes:
//  - strict: padding required and canonical, unused bits of the last character zero,
//    nothing outside the alphabet (no white space);
//  - lenient: padding may be missing or short (never too long), non-zero unused bits
//    accepted.
// In both, '=' may only end the text, and a last group of a single character (six
// bits, not a byte) is an error.
// Encoding always writes '=' padding.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace utils::base64 {

std::string encode(std::string_view bytes);

// None when the text is not valid under the mode's rules.
std::optional<std::string> decode_strict(std::string_view text);
// The error text says why, for callers that log it: "Invalid symbol 45, offset 2."
// (byte value and offset of the first byte outside the alphabet, or of the first
// '=' when data follows it), "Invalid input length." or "Invalid padding.".
std::expected<std::string, std::string> decode_lenient(std::string_view text);

}  // namespace utils::base64
