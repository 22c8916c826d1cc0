#pragma once
// Text encodings of the files the cleaner reads: detection from the first bytes
// (byte-order marks, then the zero-byte patterns of UTF-16 and UTF-32), conversion to
// UTF-8 for matching and back to the file's own encoding, and a lossless byte-to-text
// mapping for byte-level matching. Pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace purivo::encoding {

// The codes are fixed.
enum class TextEncoding : std::uint8_t { Utf8 = 0, Utf16Le = 1, Utf16Be = 2, Utf32Le = 3, Utf32Be = 4 };

TextEncoding detect_encoding(std::string_view bytes);

// The content as UTF-8 without its byte-order mark; none when UTF-16 content has an
// odd length or an unpaired surrogate, or UTF-32 content a length that is not a
// multiple of 4. UTF-32 units that are not scalar values become U+FFFD; UTF-8
// content is copied unchecked.
std::optional<std::string> to_utf8(std::string_view bytes, TextEncoding encoding);

// `text` in `encoding`, with the encoding's byte-order mark exactly when `original`
// (the file as read) began with it. Invalid UTF-8 in `text` becomes U+FFFD except
// for Utf8, whose bytes are kept as they are.
std::string from_utf8(std::string_view text, TextEncoding encoding, std::string_view original);

// Valid UTF-8 unchanged; otherwise every byte that is not part of a valid sequence
// becomes the character of the same number (0xE9 -> U+00E9), so every input byte
// maps to exactly one character.
std::string bytes_to_string_byte_preserving(std::string_view bytes);

}  // namespace purivo::encoding
