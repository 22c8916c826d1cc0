// The library's math, number conversion and type family against PHP's own answers.
// golden/math_cases.txt lists the calls; golden/gen_math.php, run with php-cli (PHP 8),
// wrote golden/math.txt. The sandbox plays PHP 7.4 with rules of its own, so every
// call where it answers otherwise on purpose is a row of the deviations table below,
// with our answer and the reason. Any other difference is a bug.
#include <gtest/gtest.h>

#include <string>

#include "php_vm/builtins/families.hpp"
#include "support/php_library_golden.hpp"

namespace math_golden {

// PHP 8 throws (TypeError, ValueError, ArgumentCountError, DivisionByZeroError) where
// PHP 7.4 warned and returned a value; the rows that say "PHP 8 throws" keep the
// library's answer for that case.
constexpr support::LibraryDeviation DEVIATIONS[] = {
    // Math
    {"abs('abc')", "i0", "PHP 8 throws; a non-numeric string is the number 0"},
    {"abs(PHP_INT_MIN)", "i-9223372036854775808", "integers wrap: the most negative integer is its own absolute value"},
    {"floor('x')", "d0.0", "PHP 8 throws; a non-numeric string is the number 0"},
    {"round(1.005, 2)", "d1.0", "the value is scaled and rounded as it is, without PHP's pre-rounding"},
    {"pow(3, 40)", "i-6289078614652622815", "an integer power wraps on overflow instead of turning into a float"},
    {"pow(2, 63)", "i-9223372036854775808", "an integer power wraps on overflow instead of turning into a float"},
    {"pow('2', 3)", "d8.0", "only two integers give an integer power; a numeric string gives a float"},
    {"intdiv(1, 0)", "F", "PHP throws; a zero divisor gives false"},
    {"intdiv(PHP_INT_MIN, -1)", "F", "PHP throws; the one quotient beyond 64 bits gives false"},
    {"log(1000, 10)", "d2.9999999999999996",
     "a logarithm to a base is the quotient of natural logarithms; PHP uses log10 and log2 for those bases"},
    {"log(8, 1)", "dINF", "a logarithm to a base is the quotient of natural logarithms, so base 1 divides by 0"},
    {"max([2, 2.0])", "d2.0", "candidates compare as floats and a later equal one wins"},
    {"max(7)", "i7", "PHP 8 throws; a single value that is not an array is the answer"},
    {"max([])", "U", "PHP 8 throws; an empty array is not handled"},
    {"mt_rand(10, 1)", "i5", "PHP 8 throws; there is no randomness: the midpoint, whichever bound is larger"},
    {"mt_rand(5)", "i1073741826", "PHP 8 throws; a missing upper bound is 2147483647"},
    // Number conversion
    {"intval('1e3')", "i1", "the integer conversion reads the leading integer digits only"},
    {"intval('12abc', 36)", "i0", "bases other than 16, 8 and 2 read the whole text as a decimal number"},
    {"intval('1e3', 0)", "i1000", "bases other than 16, 8 and 2 read the whole text as a decimal number"},
    {"intval('0x1A', 0)", "i0", "bases other than 16, 8 and 2 read the whole text as a decimal number"},
    {"intval('-0x1A', 16)", "i0", "a 0x prefix is removed only at the very start, before any sign"},
    {"intval(12, 16)", "i18", "a base applies to the string form of any value, not only to strings"},
    {"intval('ffffffffffffffff', 16)", "i0", "a value beyond 64 bits gives 0"},
    {"intval(1e20)", "i9223372036854775807", "a float beyond the 64-bit range saturates"},
    {"strval(1e25)", R"(s"10000000000000000000000000")", "the string conversion of a float has no exponent"},
    {"strval(-0.0)", R"(s"0")", "the string conversion of the float -0 is 0"},
    {"hexdec('0xff')", "i0", "only digits of the base are accepted: a 0x prefix makes the answer 0"},
    {"hexdec('fg')", "i0", "only digits of the base are accepted: any other character makes the answer 0"},
    {"hexdec('-1')", "i-1", "a leading sign is read"},
    {"hexdec('ffffffffffffffff')", "i0", "a value beyond 64 bits gives 0 rather than a float"},
    {"bindec('0b101')", "i0", "only digits of the base are accepted: a 0b prefix makes the answer 0"},
    {"bindec('102')", "i0", "only digits of the base are accepted: any other character makes the answer 0"},
    {"bindec('1111111111111111111111111111111111111111111111111111111111111111')", "i0",
     "a value beyond 64 bits gives 0 rather than a float"},
    // Type and character tests
    {"is_real(1.5)", "T", "PHP 8 removed is_real; 7.4 has it as is_float"},
    {"is_numeric('0x1A')", "T", "the numeric test of the value model reads hexadecimal text"},
    {"is_numeric('1234567890123456789012345')", "F",
     "the numeric test accepts an integer text only when it fits 64 bits (no point or exponent, no float)"},
    {"is_numeric(true)", "T", "a boolean counts as numeric"},
    {"ctype_digit(5)", "T", "an integer is tested by its string form, not as a character code"},
};

TEST(LibraryMathGolden, AgreesWithPhpWhereTheRulesDoNotDiffer) {
    const auto cases = support::read_library_cases(std::string(MALVEX_PHP_VM_GOLDEN_DIR) + "/math_cases.txt",
                                                   std::string(MALVEX_PHP_VM_GOLDEN_DIR) + "/math.txt");
    ASSERT_FALSE(cases.empty());
    support::check_library_cases(cases, DEVIATIONS, [](const std::string& name, php_vm::builtins::Args args) {
        return php_vm::builtins::call_in<php_vm::builtins::MATH_FUNCTIONS>(name, args);
    });
}

}  // namespace math_golden
