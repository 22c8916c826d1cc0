/*
 * Pins the 64-bit integer helpers at the edges where plain C++ signed arithmetic overflows or is
 * undefined. The helpers come in families that differ in what they do with a result that does not
 * fit: wrap around, return no value, clamp to the nearest bound, or switch to a float. Each test
 * feeds one family boundary values next to a few ordinary ones. The tests share no state and can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>

#include "php_vm/checked_int.hpp"

namespace checked_int_test {

namespace ci = php_vm::checked_int;
using ci::I64_MAX;
using ci::I64_MIN;
using OptInt = std::optional<std::int64_t>;

TEST(CheckedInt, WrappingArithmetic) {
    EXPECT_EQ(ci::wrapping_add(I64_MAX, 1), I64_MIN);
    EXPECT_EQ(ci::wrapping_sub(I64_MIN, 1), I64_MAX);
    // Wrapping keeps the low 64 bits: twice the maximum is 2^64 - 2, which reads as -2. Negating
    // the minimum gives 2^63, which reads as the minimum again.
    EXPECT_EQ(ci::wrapping_mul(I64_MAX, 2), -2);
    EXPECT_EQ(ci::wrapping_mul(I64_MIN, -1), I64_MIN);
    EXPECT_EQ(ci::wrapping_neg(I64_MIN), I64_MIN);
    EXPECT_EQ(ci::wrapping_neg(5), -5);
    EXPECT_EQ(ci::wrapping_abs(I64_MIN), I64_MIN);
    EXPECT_EQ(ci::wrapping_abs(-7), 7);
    EXPECT_EQ(ci::wrapping_increment(I64_MAX), I64_MIN);
    EXPECT_EQ(ci::wrapping_decrement(I64_MIN), I64_MAX);
}

TEST(CheckedInt, CheckedAndSaturatingArithmetic) {
    EXPECT_EQ(ci::checked_add(I64_MAX, 1), std::nullopt);
    EXPECT_EQ(ci::checked_add(I64_MAX, -1), I64_MAX - 1);
    EXPECT_EQ(ci::checked_sub(I64_MIN, 1), std::nullopt);
    EXPECT_EQ(ci::checked_mul(I64_MIN, -1), std::nullopt);
    EXPECT_EQ(ci::checked_mul(-3, 4), -12);
    EXPECT_EQ(ci::saturating_add(I64_MAX, 5), I64_MAX);
    EXPECT_EQ(ci::saturating_add(I64_MIN, -5), I64_MIN);
    EXPECT_EQ(ci::saturating_sub(I64_MIN, 1), I64_MIN);
    // Subtracting a negative number overflows upwards, so the clamp is the maximum here.
    EXPECT_EQ(ci::saturating_sub(I64_MAX, -1), I64_MAX);
    EXPECT_EQ(ci::saturating_sub(3, 5), -2);
}

TEST(CheckedInt, DivisionAndRemainder) {
    struct Row {
        std::int64_t a, b;
        OptInt remainder, intdiv;
    };
    // Quotients truncate toward zero and the remainder takes the sign of the dividend: -7 = 2 * -3
    // - 1. For the minimum by -1 the quotient 2^63 does not fit, yet the remainder is a plain 0,
    // which the C++ operator would leave undefined.
    const Row rows[] = {
        {-7, 2, -1, -3},
        {7, -2, 1, -3},
        {10, 0, std::nullopt, std::nullopt},
        {I64_MIN, -1, 0, std::nullopt},
        {I64_MIN, 1, 0, I64_MIN},
        {I64_MAX, -1, 0, -I64_MAX},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(ci::remainder(r.a, r.b), r.remainder) << r.a << " % " << r.b;
        EXPECT_EQ(ci::intdiv(r.a, r.b), r.intdiv) << "intdiv(" << r.a << ", " << r.b << ")";
    }

    using Q = ci::Quotient;
    // An exact quotient stays an integer and an inexact one becomes a float. So does 2^63, which
    // is exact but one past the integer range.
    EXPECT_EQ(ci::divide(6, 3), Q{std::int64_t{2}});
    EXPECT_EQ(ci::divide(7, 2), Q{3.5});
    EXPECT_EQ(ci::divide(I64_MIN, -1), Q{9223372036854775808.0});
    EXPECT_EQ(ci::divide(I64_MAX, -1), Q{-I64_MAX});
    EXPECT_EQ(ci::divide(1, 0), std::nullopt);
}

TEST(CheckedInt, Shifts) {
    // The sandbox's operators take the count modulo 64.
    EXPECT_EQ(ci::shift_left_masked(1, 64), 1);
    EXPECT_EQ(ci::shift_left_masked(1, 65), 2);
    // -1 modulo 64 is 63, so the single bit lands on the sign bit.
    EXPECT_EQ(ci::shift_left_masked(1, -1), I64_MIN);
    EXPECT_EQ(ci::shift_left_masked(-1, 63), I64_MIN);
    EXPECT_EQ(ci::shift_right_masked(-8, 1), -4);
    EXPECT_EQ(ci::shift_right_masked(-8, 64), -8);
    EXPECT_EQ(ci::shift_right_masked(I64_MIN, 63), -1);

    // PHP's own: a negative count has no result, 64 and more shift everything out.
    EXPECT_EQ(ci::shift_left(1, -1), std::nullopt);
    EXPECT_EQ(ci::shift_right(1, -1), std::nullopt);
    EXPECT_EQ(ci::shift_left(1, 64), 0);
    // Bits 62 and 63 are set, and the top one counts as -2^63.
    EXPECT_EQ(ci::shift_left(3, 62), I64_MIN + (std::int64_t{1} << 62));
    // Right shifts fill with the sign bit, so a negative number ends at -1 and a positive one at
    // 0. They also round down: -5 by one place is -3, where intdiv would give -2.
    EXPECT_EQ(ci::shift_right(-5, 64), -1);
    EXPECT_EQ(ci::shift_right(5, 1000), 0);
    EXPECT_EQ(ci::shift_right(-5, 1), -3);
}

TEST(CheckedInt, FloatToIntSaturates) {
    struct Row {
        double x;
        std::int64_t expected;
    };
    // Fractions are cut toward zero and NaN becomes 0. The float 2^63 is one above the integer
    // maximum, so it must clamp; the float just below it is 2^63 - 1024 and converts exactly.
    const Row rows[] = {
        {1.9, 1},
        {-1.9, -1},
        {std::nan(""), 0},
        {INFINITY, I64_MAX},
        {-INFINITY, I64_MIN},
        {1e300, I64_MAX},
        {-1e300, I64_MIN},
        {9223372036854775808.0, I64_MAX},
        {-9223372036854775808.0, I64_MIN},
        {9223372036854774784.0, 9223372036854774784},  // the largest float below 2^63
        {-0.0, 0},
    };
    for (const auto& r : rows) EXPECT_EQ(ci::float_to_int_saturating(r.x), r.expected) << r.x;
}

TEST(CheckedInt, PieceEndAndNextArrayKey) {
    // The end is start plus length, capped at the total: 8 + 3 stops at 10. With the maximum as
    // length a plain sum would overflow before the cap.
    EXPECT_EQ(ci::piece_end(2, 3, 10), 5);
    EXPECT_EQ(ci::piece_end(8, 3, 10), 10);
    EXPECT_EQ(ci::piece_end(5, I64_MAX, 10), 10);
    EXPECT_EQ(ci::piece_end(0, 0, 0), 0);

    // No key yet, or a negative one, leads to 0; otherwise the next key is one higher. After the
    // maximum there is none, and the result is empty rather than wrapped.
    EXPECT_EQ(ci::next_array_key(std::nullopt), 0);
    EXPECT_EQ(ci::next_array_key(-5), 0);
    EXPECT_EQ(ci::next_array_key(-1), 0);
    EXPECT_EQ(ci::next_array_key(41), 42);
    EXPECT_EQ(ci::next_array_key(I64_MAX), std::nullopt);
}

}  // namespace checked_int_test
