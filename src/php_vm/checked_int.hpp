#pragma once
// php_vm::checked_int: the integer arithmetic of the sandbox, free of undefined
// behaviour whatever a script computes. Every operator and library function that does
// integer arithmetic on script data goes through these, so that the one place that
// decides "wrap", "saturate" or "no result" is here.
//
//   wrapping_*    two's-complement results (PHP_INT_MAX + 1 is PHP_INT_MIN)
//   checked_*     std::nullopt where the exact result does not fit
//   saturating_*  clamped to the 64-bit bounds
//
// All functions are pure; threads may call them freely.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <variant>

namespace php_vm::checked_int {

inline constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();

constexpr std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    (void)__builtin_add_overflow(a, b, &r);
    return r;
}
constexpr std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    (void)__builtin_sub_overflow(a, b, &r);
    return r;
}
constexpr std::int64_t wrapping_mul(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    (void)__builtin_mul_overflow(a, b, &r);
    return r;
}
// -PHP_INT_MIN is PHP_INT_MIN.
constexpr std::int64_t wrapping_neg(std::int64_t a) { return wrapping_sub(0, a); }
// abs(PHP_INT_MIN) is PHP_INT_MIN.
constexpr std::int64_t wrapping_abs(std::int64_t a) { return a < 0 ? wrapping_neg(a) : a; }
constexpr std::int64_t wrapping_increment(std::int64_t a) { return wrapping_add(a, 1); }
constexpr std::int64_t wrapping_decrement(std::int64_t a) { return wrapping_sub(a, 1); }

constexpr std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}
constexpr std::optional<std::int64_t> checked_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
    return r;
}
constexpr std::optional<std::int64_t> checked_mul(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

constexpr std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? I64_MAX : I64_MIN;
    return r;
}
constexpr std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? I64_MAX : I64_MIN;
    return r;
}

// Remainder of truncating division, with the sign of the dividend; no result for a
// zero divisor. PHP_INT_MIN % -1 is 0 (the hardware instruction traps on it).
constexpr std::optional<std::int64_t> remainder(std::int64_t a, std::int64_t b) {
    if (b == 0) return std::nullopt;
    if (b == -1) return 0;
    return a % b;
}

// The quotient of PHP's `/` on two integers: the integer when the division is exact,
// otherwise the float quotient; no result for a zero divisor. PHP_INT_MIN / -1, the
// one exact quotient beyond 64 bits, is the float 2^63.
using Quotient = std::variant<std::int64_t, double>;
constexpr std::optional<Quotient> divide(std::int64_t a, std::int64_t b) {
    if (b == 0) return std::nullopt;
    if (b == -1) {
        if (a == I64_MIN) return Quotient{9223372036854775808.0};
        return Quotient{-a};
    }
    if (a % b == 0) return Quotient{a / b};
    return Quotient{static_cast<double>(a) / static_cast<double>(b)};
}

// intdiv(): truncated toward zero; no result for a zero divisor or for PHP_INT_MIN / -1.
constexpr std::optional<std::int64_t> intdiv(std::int64_t a, std::int64_t b) {
    if (b == 0 || (a == I64_MIN && b == -1)) return std::nullopt;
    return a / b;
}

// The sandbox's << and >> operators: the count is taken modulo 64 (a count of 65
// shifts by 1, -1 by 63); bits shifted out are lost; >> keeps the sign.
constexpr std::int64_t shift_left_masked(std::int64_t a, std::int64_t count) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) << (static_cast<std::uint64_t>(count) & 63U));
}
constexpr std::int64_t shift_right_masked(std::int64_t a, std::int64_t count) {
    return a >> (static_cast<std::uint64_t>(count) & 63U);
}

// PHP's own shift, for the library functions that follow it: no result for a negative
// count (PHP raises an error there); a count of 64 or more shifts every bit out (0, or
// -1 for a negative value shifted right).
constexpr std::optional<std::int64_t> shift_left(std::int64_t a, std::int64_t count) {
    if (count < 0) return std::nullopt;
    if (count >= 64) return 0;
    return shift_left_masked(a, count);
}
constexpr std::optional<std::int64_t> shift_right(std::int64_t a, std::int64_t count) {
    if (count < 0) return std::nullopt;
    if (count >= 64) return a < 0 ? -1 : 0;
    return a >> count;
}

// A float as an integer: truncated toward zero, saturated at the 64-bit bounds
// (infinities included), NaN 0.
constexpr std::int64_t float_to_int_saturating(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 9223372036854775808.0) return I64_MAX;
    if (x < -9223372036854775808.0) return I64_MIN;
    return static_cast<std::int64_t>(x);
}

// The end of a piece of `start` and `length` bytes within `size` bytes: min(size,
// start + length), with no wrap-around however large `length` is. REQUIRES: start and
// length not negative.
constexpr std::int64_t piece_end(std::int64_t start, std::int64_t length, std::int64_t size) {
    const std::int64_t end = saturating_add(start, length);
    return end < size ? end : size;
}

// The next integer key of an array whose largest integer key is `largest` (absent:
// none): the largest key, but at least -1, plus one. There is none after PHP_INT_MAX.
constexpr std::optional<std::int64_t> next_array_key(std::optional<std::int64_t> largest) {
    if (!largest || *largest < 0) return 0;
    return checked_add(*largest, 1);
}

}  // namespace php_vm::checked_int
