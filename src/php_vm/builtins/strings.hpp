#pragma once
// The byte helpers the library's string, formatting and encoding families share.
//
//   bytes_replace("aaa", "aa", "b")   -> "ba"; none when the result would pass the
//                                        string-length limit
//   bytes_split("a,b,,c", ",")        -> views "a" "b" "" "c" into the input
//   trim_ascii(" \tx\f")              -> "x"
//
// Everything works on bytes: a character is one byte and case mapping touches only
// A-Z and a-z. Every builder checks the run's limits (vm_builtin_limits()) before it
// allocates, and answers the not-handled marker where a result would pass them.
//
// Work: every loop whose work grows with its input charges the run's work meter
// (run_work.hpp) as it goes, a window of bytes, a match or an entry at a time, and
// ends once the meter has stopped; the arm then answers the not-handled marker (a
// helper below says where it answers otherwise), and the evaluator ends the run at
// its next step. Outside a run nothing is charged and nothing stops.
//
// Thread-safe as the library is: the only state read is the calling thread's.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "php_vm/builtins/registry.hpp"
#include "php_vm/byte_set.hpp"
#include "php_vm/run_work.hpp"

namespace php_vm::builtins {

// --- Charging the run's work ---

// The bytes a loop walks between two charges: a few microseconds of work, so that a
// charge costs nothing beside it and the meter hears of the work long before its
// next reading of the clock.
inline constexpr std::size_t WORK_WINDOW = 4096;

// Runs body(begin, end) over [0, size) one window at a time, charging each window's
// bytes before it runs; a body that answers a bool ends the walk early with false.
// False when the run stopped before the walk's end.
template <class Body>
bool for_each_window(std::size_t size, Body&& body) {
    for (std::size_t begin = 0; begin < size; begin += WORK_WINDOW) {
        const std::size_t end = std::min(size, begin + WORK_WINDOW);
        if (!run_work::charge(end - begin)) return false;
        if constexpr (std::is_same_v<std::invoke_result_t<Body&, std::size_t, std::size_t>, bool>) {
            if (!body(begin, end)) return true;
        } else {
            body(begin, end);
        }
    }
    return true;
}

// Charges a walk along a subject by the positions it passes, for loops that move by
// uneven steps: at(pos) charges the bytes since the last charge once the walk has
// gone a window further, and at its start, so that a stopped run is seen before any
// work. REQUIRES: the positions never go back.
class WalkCharge {
public:
    // False once the run has stopped.
    bool at(std::size_t pos) noexcept {
        if (pos < next_) [[likely]]
            return true;
        const bool more = run_work::charge(pos - charged_);
        charged_ = pos;
        next_ = pos + WORK_WINDOW;
        return more;
    }

private:
    std::size_t charged_ = 0;
    std::size_t next_ = 0;
};

// A search for one needle in one haystack, a window at a time, each window's bytes
// charged as it is scanned: linear like find_bytes, and a long haystack without a
// match meets the meter on its way. With `caseless` both sides compare with A-Z
// lowered; the haystack is folded a window at a time into the search's own buffer,
// never copied whole. Holds views of both: they must outlive the search.
class ChargedSearch {
public:
    ChargedSearch(std::string_view haystack, std::string_view needle, bool caseless = false);

    // The first occurrence at or after `from`, as find_bytes answers (npos when there
    // is none, `from` for an empty needle); none once the run has stopped.
    std::optional<std::size_t> find(std::size_t from);
    // The last occurrence of a non-empty needle, as rfind_bytes answers; none once the
    // run has stopped.
    std::optional<std::size_t> rfind();

private:
    std::string_view haystack_;
    std::string folded_needle_;  // the needle lowered, when caseless
    std::string_view needle_;
    std::string reversed_needle_;  // made by the first rfind
    bool caseless_;
    // The folded part of the haystack: [window_begin_, window_begin_ + window_.size()).
    std::string window_;
    std::size_t window_begin_ = 0;
    // The window of rfind, reversed.
    std::string reversed_window_;
};

// The bytes of a character list (trim's, strspn's mask, strtok's tokens) as a set,
// built a window at a time; none once the run has stopped.
std::optional<ByteSet> charged_byte_set(std::string_view list);

// -1, 0 or 1 as `a` sorts before, with or after `b` byte by byte (A-Z lowered when
// `caseless`), compared a window at a time; none once the run has stopped.
std::optional<int> charged_compare(std::string_view a, std::string_view b, bool caseless = false);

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
// The search and the copy are charged a window at a time: once the run has stopped
// the rest is copied unreplaced. None when the result would be longer than the
// string-length limit.
std::optional<std::string> bytes_replace(std::string_view haystack, std::string_view needle,
                                         std::string_view replacement);

// str_replace (`caseless` false) and str_ireplace as PHP computes them, over any mix
// of strings and arrays: each search of a search array replaced in turn, by the
// replacement at its position in a replacement array or by the one replacement
// string; an array subject gives an array of the replaced strings under its own keys
// (arrays and objects in it kept as they are). `count`, when given, gets the number of
// replacements over all searches and subjects. Once the run has stopped, a subject's
// searches still to make are left undone (caseless: not handled); not handled when a
// string would pass `max_len` bytes (the string-length limit without one), or the run
// has not the memory for it.
BuiltinResult str_replace_values(const value::PhpValue& search, const value::PhpValue& replace,
                                 const value::PhpValue& subject, bool caseless, std::int64_t* count = nullptr,
                                 std::optional<std::uint64_t> max_len = std::nullopt);

// The pieces of `bytes` between the occurrences of a non-empty separator, as views
// into `bytes`: n occurrences give n + 1 pieces. None when there would be more than
// `max_pieces`, or once the run has stopped.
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

}  // namespace php_vm::builtins
