#pragma once
// views::normalize: text forms of file content in which disguised PHP reads like
// plain PHP, so that one signature matches a script whatever encoding tricks it
// uses, plus two cheap content tests that tell the per-file pipeline which forms to
// build.
//
//   normalize_like_php            the normalised view of a file's text
//   normalize_deobfuscated_content the lighter form for deobfuscator output
//   normalize_php_content_bytes   blank squeezing on raw bytes (the cleaner)
//   strip_multibyte_utf8          raw bytes folded to one byte per character
//   is_likely_php, is_likely_html which views and signature families to run
//
// The single steps are public because other code runs them on their own.
//
// "Text" parameters are expected to be valid UTF-8 (pass anything else through
// utils::decode_utf8_lossy first); "bytes" parameters take any bytes. A decoded
// byte value (percent code, backslash escape, chr call) is written as the character
// U+0000 + value in UTF-8, so values from 0x80 take two bytes: "%E9" gives C3 A9.
// The blank-squeezing passes only drop or write ASCII bytes, so valid UTF-8 stays
// valid through them.
//
// Nothing here fails or keeps state; every function is pure (the _into forms write
// only to what they are given) and may run on any number of threads at once. Patterns come from the calling thread's cache in
// pcre2_utils::quick; a pattern that cannot be used, or a match that fails part-way,
// leaves the text unchanged from that point on.

#include <cstdint>
#include <string>
#include <string_view>

#include "views/entities.hpp"
#include "views/view_buffers.hpp"
#include "utils/utils.hpp"

namespace views::normalize {

// The normalised view: filler characters, chr calls, backslash escapes, percent
// codes, blank and "@" squeezing, HTML entities, string concatenation, look-alike
// letters in titles, spaced PHP open tags, no-break spaces, white-space collapse,
// and Unicode white space trimmed from both ends.
std::string normalize_like_php(std::string_view text);

// normalize_like_php written to `out`, its steps written to buffers.first and
// buffers.second; none of them may hold `text`. With buffers kept from file to file
// a view allocates nothing once they have grown.
void normalize_like_php_into(std::string_view text, std::string& out, ViewBuffers& buffers);

// The same decoding steps without concatenation, titles, open tags or trimming; chr
// arguments with "^" are read up to the "^" only.
std::string normalize_regex_based(std::string_view text);

// Deobfuscator output (any bytes, decoded lossily) through normalize_regex_based,
// quoted-literal joining, and $GLOBALS['x'] forms rewritten to $x.
std::string normalize_deobfuscated_content(std::string_view bytes);

// collapse_and_normalize, also dropping blanks at the very start of the input, after
// ">" and before "<".
std::string normalize_html_whitespace(std::string_view bytes);

// Drops "@" and every space byte whose nearest non-space neighbour in the input is
// glue (see collapse_and_normalize); runs of spaces keep their length, tabs and line
// ends stay.
std::string normalize_php_content_bytes(std::string_view bytes);
void normalize_php_content_bytes_into(std::string_view bytes, std::string& out);  // `out` must not hold `bytes`

// Every multi-byte UTF-8 character becomes its transliterated byte, or "?" when it
// has none. An invalid sequence becomes one "?" and the scan resumes at its first
// byte that does not continue it, so the ASCII after a broken lead byte survives.
// Borrowed when no byte is 0xC0 or above; otherwise the view lives as long as its
// CowBytes.
utils::CowBytes strip_multibyte_utf8(std::string_view bytes);

// chr(65), CHR ( 0x41 ), chr(0101), chr(65^1): the argument's value as a quoted
// character; "'?'" for a value outside 1..255.
std::string decode_chr_calls(std::string_view text);

// A PHP integer literal after trimming Unicode white space: "0x.." hexadecimal,
// "0.." octal, else decimal, with an optional sign. 0 when it does not read.
std::int64_t parse_php_int(std::string_view text);

// The exclusive or of the "^"-separated pieces, each read by parse_php_int.
std::int64_t compute_xor_expression(std::string_view text);

// \xHH (one or two hex digits) and \OOO (two or three octal digits) decoded; "?"
// for an octal value above 255.
std::string decode_escape_sequences(std::string_view text);

// %HH decoded, twice, so one level of double encoding is undone.
std::string url_decode_content(std::string_view text);

// Look-alike letters glued to ASCII word bytes inside <title> text mapped to ASCII.
std::string homoglyph_normalize_titles(std::string_view text);

// One pass that drops "@" and squeezes each ASCII white-space run to one space, or
// to nothing when it touches a glue byte: after one of # % & ( , . ; < = > ? ^ _ { }
// or before one of ! # $ % & ( ) , . ; < = > ? ^ _ { }.
std::string collapse_and_normalize(std::string_view bytes);

// 'ev'.'al' and 'a' + "b" joined into one literal, repeated until nothing changes.
std::string remove_string_concat(std::string_view text);

// remove_string_concat on `text` itself; `spare` holds the passes' work.
void join_concatenations(std::string& text, std::string& spare);

// Every run of ASCII white space becomes one space.
std::string collapse_whitespace_fast(std::string_view bytes);

// Looks only at the first 1024 bytes: an opening "<?" that is not an XML
// declaration, or (with "$" or "(" present) eval( or one of a fixed list of PHP
// names. Never allocates.
bool is_likely_php(std::string_view content);

// Looks only at the first 2048 bytes for "<" followed by a common HTML tag name or
// "!doctype" (ASCII case ignored). Never allocates.
bool is_likely_html(std::string_view content);

// The cleaner's text helpers.
// The code point of the one character `bytes` holds when the whole of it is valid,
// non-empty UTF-8; NO_CODE_POINT (outside Unicode) otherwise.
inline constexpr std::uint32_t NO_CODE_POINT = 0x110000;
std::uint32_t decode_utf8_char(std::string_view bytes);
// PhpTokenizer::normalize of the bytes as text, invalid UTF-8 replaced.
std::string strip_php_whitespace(std::string_view bytes);
// normalize_php_content_bytes under the name the cleaner's decode option uses.
std::string normalize_php_content(std::string_view bytes);

}  // namespace views::normalize
