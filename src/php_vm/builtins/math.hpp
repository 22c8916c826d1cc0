#pragma once
// The library's math, number conversion and type functions (math.cpp), and the two
// whole-text number readers they share.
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

#include "php_vm/builtins/function.hpp"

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

BuiltinResult builtin_ceil(Args args);
BuiltinResult builtin_floor(Args args);
BuiltinResult builtin_sqrt(Args args);
BuiltinResult builtin_fmod(Args args);
BuiltinResult builtin_intdiv(Args args);
BuiltinResult builtin_log(Args args);
// The midpoint of the bounds (0 and 2147483647 unless given).
BuiltinResult builtin_rand(Args args);
BuiltinResult builtin_floatval(Args args);
BuiltinResult builtin_strval(Args args);
BuiltinResult builtin_hexdec(Args args);
BuiltinResult builtin_octdec(Args args);
BuiltinResult builtin_bindec(Args args);
BuiltinResult builtin_dechex(Args args);
BuiltinResult builtin_decoct(Args args);
BuiltinResult builtin_decbin(Args args);
BuiltinResult builtin_is_string(Args args);
BuiltinResult builtin_is_array(Args args);
BuiltinResult builtin_is_int(Args args);
BuiltinResult builtin_is_float(Args args);
BuiltinResult builtin_is_bool(Args args);
BuiltinResult builtin_is_null(Args args);
BuiltinResult builtin_is_object(Args args);
// False: the fake host opens nothing.
BuiltinResult builtin_is_resource(Args args);
BuiltinResult builtin_is_numeric(Args args);
BuiltinResult builtin_ctype_alnum(Args args);
BuiltinResult builtin_ctype_alpha(Args args);
BuiltinResult builtin_ctype_digit(Args args);

inline constexpr BuiltinFunction MATH_FUNCTIONS[] = {
    {"abs", builtin_abs},
    {"ceil", builtin_ceil},
    {"floor", builtin_floor},
    {"round", builtin_round},
    {"sqrt", builtin_sqrt},
    {"pow", builtin_pow},
    {"fmod", builtin_fmod},
    {"intdiv", builtin_intdiv},
    {"log", builtin_log},
    {"max", builtin_max},
    {"min", builtin_min},
    {"rand", builtin_rand},
    {"mt_rand", builtin_rand},
    {"intval", builtin_intval},
    {"floatval", builtin_floatval},
    {"strval", builtin_strval},
    {"hexdec", builtin_hexdec},
    {"octdec", builtin_octdec},
    {"bindec", builtin_bindec},
    {"dechex", builtin_dechex},
    {"decoct", builtin_decoct},
    {"decbin", builtin_decbin},
    {"is_string", builtin_is_string},
    {"is_array", builtin_is_array},
    {"is_int", builtin_is_int},
    {"is_integer", builtin_is_int},
    {"is_long", builtin_is_int},
    {"is_float", builtin_is_float},
    {"is_double", builtin_is_float},
    {"is_real", builtin_is_float},
    {"is_bool", builtin_is_bool},
    {"is_null", builtin_is_null},
    {"is_object", builtin_is_object},
    {"is_resource", builtin_is_resource},
    {"is_numeric", builtin_is_numeric},
    {"ctype_alnum", builtin_ctype_alnum},
    {"ctype_alpha", builtin_ctype_alpha},
    {"ctype_digit", builtin_ctype_digit},
    {"gettype", builtin_gettype},
};

}  // namespace php_vm::builtins
