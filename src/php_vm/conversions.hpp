#pragma once
// php_vm::value conversions: the number readers over raw bytes, the float-to-string
// form and the per-thread cached strings that the conversions and operators of
// PhpValue (declared in value.hpp, defined in conversions.cpp) are built on.
//
//   parse_leading_int("  -42abc") == -42
//   parse_numeric_string("1e5")   -> the float 100000.0
//   PhpValue::from_int(9).to_php_string()   // the cached "9", no allocation
//
// Whitespace, wherever numbers are read: space, tab, line feed, form feed and carriage
// return; vertical tab is not. None of these functions fails. The cached strings are
// per thread; everything else is a pure function.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "php_vm/value.hpp"

namespace php_vm::value {

// The leading integer of the bytes: whitespace skipped, an optional sign, then "0x"
// and hexadecimal digits (wrapping) or decimal digits (0 when beyond 64 bits); 0 when
// there are no digits.
std::int64_t parse_leading_int(std::string_view bytes) noexcept;

// The leading float of the bytes: whitespace skipped, then the longest run of sign,
// digits, one '.' and one exponent; 0.0 when that run is not a complete number ("1e").
double parse_leading_float(std::string_view bytes) noexcept;

// The number the whole text spells, whitespace around it allowed: a decimal integer
// that fits 64 bits, a decimal float holding '.', 'e' or 'E', or "0x" and hexadecimal
// digits that fit 64 bits. Nothing otherwise.
std::optional<Number> parse_numeric_string(std::string_view bytes) noexcept;

// PHP 7's own reading of a numeric string, which the increment operators and the
// sorts' comparisons follow (they decode payloads exactly as PHP 7.4 does): white
// space before the number may include vertical tab, none may follow it, and there is
// no hexadecimal form. A decimal integer that fits 64 bits is an integer, any other
// decimal number (a '.', an exponent, or too many digits) a float.
//   php7_numeric_string(" 12")  -> 12      php7_numeric_string("12 ") -> nothing
//   php7_numeric_string("0x1A") -> nothing
std::optional<Number> php7_numeric_string(std::string_view bytes) noexcept;
// The number at the start of the bytes, as PHP 7 reads one out of a string for a
// comparison with a number or for an integer argument: white space skipped, the
// longest decimal number read, the rest ignored; nothing when no number starts there
// (a comparison then reads the integer 0).
//   php7_number_prefix("12abc") -> 12     php7_number_prefix("abc") -> nothing
std::optional<Number> php7_number_prefix(std::string_view bytes) noexcept;

// The string form of a float: "INF", "-INF", "NAN", integer digits for an integral
// value below 1e15 in magnitude, otherwise the shortest digits that read back as the
// same float, written positionally (never an exponent).
std::string float_to_php_string(double x);

// Strings the conversions hand out instead of allocating, made on first use on each
// thread. References stay valid until the thread ends; copy a handle to keep one.
struct CachedStrings {
    PhpString empty;
    PhpString digits[10];  // "0" to "9"; digits[1] is the "1" of true
    PhpString array;       // "Array"
    PhpString closure;     // "Closure"
};
const CachedStrings& cached_strings();

}  // namespace php_vm::value
