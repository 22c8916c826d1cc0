#pragma once
// The library's math, number-conversion and type arms that other arms reuse, and the
// two whole-text number readers they share.
//
//   parse_whole_int("-ff", 16)    -> -255; none for "0xff", "", "+-1" or an overflow
//   parse_decimal_float("1e3")    -> 1000.0; none for "1e", "abc" or "1.5x"
//
// Integers follow the value model: signed 64-bit, wrapping where the rules say so
// (pow), never undefined behaviour. Deterministic: rand answers the midpoint.
// Threads: pure functions.

#include <cstdint>
#include <optional>
#include <string_view>

#include "php_vm/builtins/registry.hpp"

namespace php_vm::builtins {

// The whole text as a signed 64-bit integer in `base` (2 to 36): an optional single
// '+' or '-', then one or more digits of the base (letters in either case) and
// nothing else. None for any other character, no digit, or a value beyond 64 bits.
std::optional<std::int64_t> parse_whole_int(std::string_view text, int base) noexcept;

// The whole text as a float: an optional sign, digits with an optional point (at least
// one digit), an optional exponent; or inf, infinity or nan in any case. A magnitude
// beyond the float range is an infinity, one below it zero. None otherwise.
std::optional<double> parse_decimal_float(std::string_view text) noexcept;

BuiltinResult builtin_abs(Args args);
BuiltinResult builtin_pow(Args args);
BuiltinResult builtin_round(Args args);
BuiltinResult builtin_intval(Args args);
BuiltinResult builtin_max(Args args);
BuiltinResult builtin_min(Args args);
BuiltinResult builtin_gettype(Args args);

}  // namespace php_vm::builtins
