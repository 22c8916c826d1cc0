#pragma once
// The byte helpers the library's string, formatting and encoding arms share, and the
// functions to which several arms hand their whole argument list.
//
//   bytes_replace("aaa", "aa", "b")   -> "ba"; none when the result would pass the
//                                        string-length limit
//   bytes_split("a,b,,c", ",")        -> views "a" "b" "" "c" into the input
//   trim_ascii(" \tx\f")              -> "x"
//
// Everything works on bytes: a character is one byte and case mapping touches only
// A-Z and a-z. Every builder checks the run's limits (vm_builtin_limits()) before it
// allocates, and answers the not-handled marker where a result would pass them.
// Thread-safe as the library is: the only state read is the calling thread's.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "php_vm/builtins.hpp"

namespace php_vm::builtins {

// Whether the thread's run has a deadline that has passed.
bool deadline_passed();

// Values the arms answer with.
inline constexpr std::string_view LOWER_HEX = "0123456789abcdef";
inline value::PhpValue string_result(std::string bytes) { return value::PhpValue(value::PhpString(std::move(bytes))); }
inline value::PhpValue false_value() { return value::PhpValue::from_bool(false); }
inline value::PhpValue key_value(const value::PhpArrayKey& key) {
    return key.is_int() ? value::PhpValue::from_int(key.as_int()) : value::PhpValue(key.as_str());
}

// The slice without its leading and trailing space, tab, line feed, form feed and
// carriage return; a view into `bytes`.
std::string_view trim_ascii(std::string_view bytes) noexcept;

// Makes room in `out` for `extra` more bytes, growing the buffer geometrically but
// never past `limit` bytes; false, with nothing allocated, when the thread's run has not
// the memory for the grown buffer beside the old (the run then ends, and the builder
// answers as it does at its limit). REQUIRES: out.size() + extra <= limit.
[[nodiscard]] bool reserve_within(std::string& out, std::size_t extra, std::uint64_t limit);

// Asked before a builder makes its result: whether the thread's run has the memory for
// `count` new strings of `total_bytes` bytes together, and for an array of `entries`
// entries. A refusal ends the run; the builder then answers the not-handled marker.
bool memory_for_strings(std::size_t total_bytes, std::size_t count = 1);
bool memory_for_array(std::size_t entries);

// The first occurrence of `needle` in `haystack` at or after `from`, in linear time;
// npos when there is none. An empty needle is found at `from`.
std::size_t find_bytes(std::string_view haystack, std::string_view needle, std::size_t from = 0) noexcept;
// The last occurrence of a non-empty needle, in linear time; npos when there is none.
std::size_t rfind_bytes(std::string_view haystack, std::string_view needle);
// A copy with A-Z lowered.
std::string ascii_lower(std::string_view bytes);

// Every non-overlapping occurrence of `needle`, leftmost first, replaced by
// `replacement`. An empty needle, or one longer than the haystack, copies the haystack.
// The clock is read at most once per 4096 positions: once the deadline has passed the
// rest is copied unreplaced. None when the result would be longer than the
// string-length limit.
std::optional<std::string> bytes_replace(std::string_view haystack, std::string_view needle,
                                         std::string_view replacement);

// The pieces of `bytes` between the occurrences of a non-empty separator, as views
// into `bytes`: n occurrences give n + 1 pieces. None when there would be more than
// `max_pieces`.
std::optional<std::vector<std::string_view>> bytes_split(
    std::string_view bytes, std::string_view separator,
    std::size_t max_pieces = std::numeric_limits<std::size_t>::max());

// The piece `substr` selects from a string of `length` bytes, as (start, end) with
// start <= end <= length.
struct ByteRange {
    std::size_t start;
    std::size_t end;
};
ByteRange substr_range(std::size_t length, std::int64_t start, std::optional<std::int64_t> piece_length) noexcept;

// `x` in fixed-point notation with exactly `decimals` digits after the point (none
// and no point for 0): the exact binary value rounded to nearest, an exact tie to the
// even digit, never an exponent. "inf", "-inf" and "NaN" for the special values.
std::string format_fixed(double x, int decimals);

// The value of a hexadecimal digit (0-9, a-f, A-F), or -1.
int hex_digit_value(char c) noexcept;

// Percent decoding: "%" and two hexadecimal digits give that byte, "+" a space.
std::string url_decode_bytes(std::string_view bytes);

// Case, trimming, padding and slicing.
BuiltinResult builtin_strlen(Args args);
BuiltinResult builtin_substr(Args args);
BuiltinResult builtin_str_pad(Args args);
BuiltinResult builtin_chr(Args args);
BuiltinResult builtin_ord(Args args);
BuiltinResult builtin_str_repeat(Args args);

// Search, comparison and replacement.
BuiltinResult builtin_strpos(Args args);
BuiltinResult builtin_stripos(Args args);
BuiltinResult builtin_strrpos(Args args);
BuiltinResult builtin_strripos(Args args);
BuiltinResult builtin_strtr(Args args);
BuiltinResult builtin_substr_count(Args args);
BuiltinResult builtin_str_replace(Args args);
BuiltinResult builtin_str_ireplace(Args args);
BuiltinResult builtin_substr_replace(Args args);
BuiltinResult builtin_addcslashes(Args args);
BuiltinResult builtin_strip_tags(Args args);

// Splitting, joining and formatting.
BuiltinResult builtin_explode(Args args);
BuiltinResult builtin_str_split(Args args);
BuiltinResult builtin_sprintf(Args args);
BuiltinResult builtin_str_word_count(Args args);
BuiltinResult builtin_str_getcsv(Args args);
BuiltinResult builtin_number_format(Args args);

// Encoding and escaping.
BuiltinResult builtin_str_rot13(Args args);
BuiltinResult builtin_parse_str(Args args);
BuiltinResult builtin_parse_url(Args args);
BuiltinResult builtin_base_convert(Args args);
BuiltinResult builtin_http_build_query(Args args);
BuiltinResult builtin_quoted_printable_encode(Args args);
BuiltinResult builtin_quoted_printable_decode(Args args);
BuiltinResult builtin_convert_uuencode(Args args);
BuiltinResult builtin_convert_uudecode(Args args);
BuiltinResult builtin_filter_var(Args args);

}  // namespace php_vm::builtins
