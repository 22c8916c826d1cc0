#pragma once
// Text helpers over byte strings. File contents and paths are bytes that may or may
// not be UTF-8; every place that needs text out of bytes goes through these, so the
// replacement of invalid sequences (U+FFFD) and the Unicode classes are decided once.
// All functions are pure and thread-safe.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace utils {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD
// (the same substitution rule as the WHATWG/Unicode "maximal subpart" practice).
std::string decode_utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of a code point; values that are not scalar values
// (surrogates, above U+10FFFF) append U+FFFD.
void append_utf8(std::string& out, char32_t cp);

// Decodes one code point of valid UTF-8 at `pos`, advancing `pos`. On an invalid
// sequence returns U+FFFD and advances by the length of the maximal invalid subpart
// (at least one byte). At or past the end returns U+FFFD and leaves `pos` alone.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t cp);

// The largest length not above `limit` that does not end inside a UTF-8 character
// (a continuation byte never starts the rest). `text.size()` when it fits.
std::size_t floor_char_boundary(std::string_view text, std::size_t limit);

// Removes leading and trailing White_Space characters. The result views `text`.
// Bytes that are not valid UTF-8 are never white space, so they stop the trim.
std::string_view trim_unicode_whitespace(std::string_view text);
std::string_view trim_start_unicode_whitespace(std::string_view text);
std::string_view trim_end_unicode_whitespace(std::string_view text);

// Full Unicode lower-case mapping of UTF-8 text (multi-character mappings and the
// final-sigma rule included). Invalid sequences are kept as they are. The tables
// come from scripts/gen_unicode_case.py.
std::string to_lowercase_unicode(std::string_view text);

// ASCII-only case mapping of bytes.
std::string to_ascii_lowercase(std::string_view bytes);

// Byte classes and case mapping of the ASCII range; every other byte is in no class
// and maps to itself. Inline: the per-file scan stages call them on every byte.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr unsigned char ascii_lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_alnum(char c) { return is_ascii_digit(c) || is_ascii_alpha(c); }
constexpr bool is_ascii_hex_digit(char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether `text` starts with `lower_prefix` in any ASCII case; `lower_prefix` must
// already be lower case.
constexpr bool starts_with_ascii_ci(std::string_view text, std::string_view lower_prefix) {
    if (text.size() < lower_prefix.size()) return false;
    for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
        if (ascii_lower(text[i]) != lower_prefix[i]) return false;
    }
    return true;
}

// `text` with every occurrence of `from` replaced by `to`, scanned from the left, so
// occurrences do not overlap and replaced text is not searched again. An empty
// `from` leaves the text as it is.
std::string replace_literal(std::string_view text, std::string_view from, std::string_view to);
// The same on `text` itself; no copy is made when `from` does not occur.
void replace_literal_in_place(std::string& text, std::string_view from, std::string_view to);

// Whether `needle` occurs in `text` (an empty needle always does).
inline bool contains(std::string_view text, std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
}
inline bool contains(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

// At most `limit` bytes of `text`, cut before a UTF-8 character rather than inside
// it, with "..." added when anything was cut: for text from outside that goes into
// a log line.
std::string shortened(std::string_view text, std::size_t limit);

// The quoted debug form of a path or string: between double quotes, with '"' and
// '\' escaped by a backslash, control characters as \n, \r, \t, \0 or \u{..}, and
// invalid UTF-8 shown as \x.. escapes (upper-case hex, one per byte). Other
// characters that would not show (format characters, non-ASCII spaces, unassigned
// and private-use code points) and combining marks (Grapheme_Extend) are also
// written as \u{..} (lower-case hex); the single quote is left alone. Used by every
// message that shows a path.
std::string quoted(std::string_view bytes);

}  // namespace utils
