// The math, number conversion and type family beyond what php-cli can tell us: calls
// without their arguments, the deterministic rand, kinds the case file cannot spell
// (objects, closures), rounding at extreme precisions, and the two whole-text number
// readers the family shares.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "builtins_test_support.hpp"
#include "php_vm/builtins/families.hpp"
#include "php_vm/builtins/math.hpp"

namespace math_tests {

namespace b = php_vm::builtins;
using builtins_test_support::f;
using builtins_test_support::i;
using builtins_test_support::list;
using builtins_test_support::null;
using builtins_test_support::render;
using builtins_test_support::s;
using php_vm::value::PhpClosure;
using php_vm::value::PhpObject;
using php_vm::value::PhpValue;

// Lookup is confined to MATH_FUNCTIONS, so a name that table does not serve comes back as an empty
// result. An empty result means "not handled" and is distinct from a PHP false, which is a value;
// the tests below rely on that difference.
b::BuiltinResult math(std::string_view name, const std::vector<PhpValue>& args) { return b::call_in<b::MATH_FUNCTIONS>(name, args); }

// Each name is called with every argument count below its minimum, which must decline, and then
// with the minimum itself, which must answer. For pow that is 0 and 1 arguments declined, then
// pow(2, 2) handled.
TEST(MathFamily, CallsWithoutTheirArgumentsAreNotHandled) {
    struct Case {
        std::string_view name;
        // The smallest argument count that gets an answer. With 0, as for rand, the inner loop
        // does not run and just the bare call is checked.
        std::size_t minimum;
    };
    const Case cases[] = {
        {"abs", 1},      {"ceil", 1},        {"floor", 1},       {"round", 1},       {"sqrt", 1},
        {"pow", 2},      {"fmod", 2},        {"intdiv", 2},      {"log", 1},         {"max", 1},
        {"min", 1},      {"intval", 1},      {"floatval", 1},    {"strval", 1},      {"hexdec", 1},
        {"octdec", 1},   {"bindec", 1},      {"dechex", 1},      {"decoct", 1},      {"decbin", 1},
        {"is_string", 1}, {"is_array", 1},   {"is_int", 1},      {"is_integer", 1},  {"is_long", 1},
        {"is_float", 1}, {"is_double", 1},   {"is_real", 1},     {"is_bool", 1},     {"is_null", 1},
        {"is_object", 1}, {"is_resource", 1}, {"is_numeric", 1}, {"ctype_alnum", 1}, {"ctype_alpha", 1},
        {"ctype_digit", 1}, {"gettype", 1},  {"rand", 0},        {"mt_rand", 0},
    };
    for (const auto& c : cases) {
        std::vector<PhpValue> args;
        for (std::size_t n = 0; n < c.minimum; ++n) {
            EXPECT_FALSE(math(c.name, args)) << c.name << " with " << n << " arguments";
            // The argument is added after the check, so on pass n the list holds exactly n values.
            // The filler 2 also keeps intdiv away from a zero divisor.
            args.push_back(i(2));
        }
        // This asks whether there is an answer, not whether the answer is true: is_string(2)
        // yields PHP false and still passes.
        EXPECT_TRUE(math(c.name, args)) << c.name << " with " << c.minimum << " arguments";
    }
    // These two decline even with plausible arguments, so more arguments would not help: the
    // family does not serve them.
    EXPECT_FALSE(math("srand", {i(1)}));
    EXPECT_FALSE(math("base_convert", {s("ff"), i(16), i(10)}));
}

// The answer is (low + high) / 2 with halves cut toward zero, and the order of the bounds does not
// matter. For 1 and 10, 11 / 2 gives 5; for -3 and 0, -3 / 2 gives -1. The sum has to be formed
// without 64-bit overflow, which the MIN and MAX rows check: MIN and MAX add up to -1 and give 0.
TEST(MathFamily, RandAnswersTheMidpointOfItsRange) {
    struct Case {
        std::vector<PhpValue> args;
        std::int64_t expected;
    };
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
    // A missing upper bound counts as 2147483647: no arguments give 2147483647 / 2 = 1073741823,
    // and a lone 5 gives 2147483652 / 2 = 1073741826. Bounds are converted to integers first, so
    // "4" and 8.9 become 4 and 8, with midpoint 6.
    const Case cases[] = {
        {{}, 1073741823},
        {{i(1), i(10)}, 5},
        {{i(10), i(1)}, 5},
        {{i(-3), i(0)}, -1},
        {{i(-3), i(-4)}, -3},
        {{i(-7), i(4)}, -1},
        {{i(MAX), i(MAX)}, MAX},
        {{i(MAX), i(MAX - 1)}, MAX - 1},
        {{i(MIN), i(MIN)}, MIN},
        {{i(MIN), i(MIN + 1)}, MIN + 1},
        {{i(MIN), i(MAX)}, 0},
        {{i(MIN + 1), i(MIN + 2)}, MIN + 2},
        {{s("4"), f(8.9)}, 6},
        {{i(5)}, 1073741826},
    };
    for (const auto& c : cases) {
        for (const std::string_view name : {"rand", "mt_rand"}) {
            std::string shown;
            for (const auto& a : c.args) shown += render(a) + " ";
            EXPECT_EQ(render(math(name, c.args)), std::to_string(c.expected)) << name << " " << shown;
        }
    }
}

// An object and a closure both convert to the number 1, and to a text that is their class name or
// "Closure". They differ in is_object, which is false for a closure although gettype calls both
// "object".
TEST(MathFamily, KindsTheCaseFileCannotSpell) {
    const PhpValue object(PhpObject{.class_name = "Foo", .properties = {}});
    const PhpValue closure(PhpClosure{});
    struct Case {
        std::string_view name;
        PhpValue arg;
        std::string_view expected;
    };
    // The expected texts are in the form render gives, which keeps the types apart: 1 is an
    // integer, 1f a float and "1" in quotes a string. This is how abs, floatval and dechex of the
    // same object can be told from each other.
    const Case cases[] = {
        {"gettype", object, "\"object\""},
        {"gettype", closure, "\"object\""},
        {"is_object", object, "true"},
        {"is_object", closure, "false"},
        {"is_resource", object, "false"},
        {"is_numeric", object, "false"},
        {"abs", object, "1"},
        {"intval", closure, "1"},
        {"floatval", object, "1f"},
        {"strval", object, "\"Foo\""},
        {"strval", closure, "\"Closure\""},
        {"ctype_alpha", object, "true"},
        {"ctype_alpha", closure, "true"},
        {"max", object, "object(Foo)"},
        {"dechex", object, "\"1\""},
    };
    for (const auto& c : cases) EXPECT_EQ(render(math(c.name, {c.arg})), c.expected) << c.name;
    // A single list argument supplies the candidates itself, and the winner comes back
    // unconverted.
    EXPECT_EQ(render(math("min", {list({object, i(0)})})), "0");
    // The three elements compare equal, so these two lines fix the tie rule: max answers with the
    // last of them, the integer 5, and min with the first, the string "5".
    EXPECT_EQ(render(math("max", {list({s("5"), f(5.0), i(5)})})), "5");
    EXPECT_EQ(render(math("min", {list({s("5"), f(5.0), i(5)})})), "\"5\"");
}

// The result is a float even for integer input. Halves round away from zero: 1.0625 at precision 3
// becomes 1062.5, then 1063, then 1.063.
TEST(MathFamily, RoundingAtExtremePrecisions) {
    struct Case {
        PhpValue value;
        PhpValue precision;
        double expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Not only the factor can overflow: 1e300 at precision 10 has the finite factor 1e10, but the
    // product 1e310 is beyond a double, and the value must still come back unchanged. For the
    // 32-bit cut, 4294967297 is 2^32 + 1, so its low bits leave precision 1 and 1.25 gives 1.3.
    const Case cases[] = {
        // Factors that do not overflow follow round(v * 10^p) / 10^p.
        {f(1.0625), i(3), 1.063},
        {f(1234.5), i(-1), 1230.0},
        {f(0.125), i(2), 0.13},
        {f(1.5), i(308), 1.5},
        {f(1e-300), i(2), 0.0},
        // A precision whose factor overflows leaves the value as it is ...
        {f(1.5), i(309), 1.5},
        {f(-2.25), i(2'147'483'647), -2.25},
        {f(1e300), i(10), 1e300},
        {i(0), i(400), 0.0},
        // ... and one whose factor underflows rounds every finite value to 0.
        {i(5), i(-400), 0.0},
        {f(-1e308), i(-2'147'483'648), 0.0},
        // The precision is the integer conversion cut to its low 32 bits.
        {f(1.25), i(4'294'967'297), 1.3},
        {f(1.25), s("1"), 1.3},
        {f(inf), i(2), inf},
        {f(-inf), i(-500), -inf},
    };
    for (const auto& c : cases) {
        const auto r = math("round", {c.value, c.precision});
        // An assertion rather than an expectation, because the next line dereferences the result
        // and reads it as a float.
        ASSERT_TRUE(r && r->is_float()) << render(c.value) << " " << render(c.precision);
        // The comparison is exact, with no tolerance. Since -0.0 equals 0.0, the sign of a zero
        // result is not checked here.
        EXPECT_EQ(r->float_value(), c.expected) << render(c.value) << " " << render(c.precision);
    }
    // NaN is unequal to itself, so it cannot be a row of the table above.
    const auto nan = math("round", {f(std::nan("")), i(1'000'000)});
    ASSERT_TRUE(nan && nan->is_float());
    EXPECT_TRUE(std::isnan(nan->float_value()));
}

TEST(MathFamily, TextConversionsTrimWhatTheyShould) {
    struct Case {
        std::string_view name;
        std::vector<PhpValue> args;
        std::string_view expected;
    };
    // Prefix removal depends on letter case and order: "0x0x1f" gives 31 but "0X0x1f" gives 0.
    // Overflow also differs by function: 21 octal sevens are 63 set bits, the largest integer,
    // while octdec of a value past that gives 0, and intval of "inf" gives the largest integer.
    // decbin shows negatives in 64-bit two's complement, so -2 is 63 ones and a zero.
    const Case cases[] = {
        // intval with a base trims Unicode white space; hexdec only ASCII white space,
        // and not the vertical tab.
        {"intval", {s("\xc2\xa0\xe2\x80\x83 ff\t"), i(16)}, "255"},
        {"intval", {s("\x0b 17 \x0b"), i(8)}, "15"},
        {"intval", {s("0x0x1f"), i(16)}, "31"},
        {"intval", {s("0X0x1f"), i(16)}, "0"},
        {"intval", {s("0b0B11"), i(2)}, "3"},
        {"intval", {s("000"), i(8)}, "0"},
        {"intval", {s("\xff" "12"), i(16)}, "0"},
        {"intval", {s(" -1.9e1 "), i(0)}, "-19"},
        {"intval", {s("inf"), i(3)}, "9223372036854775807"},
        {"intval", {s("-INFINITY"), i(3)}, "-9223372036854775808"},
        {"intval", {s("nan"), i(3)}, "0"},
        {"intval", {s("12"), null()}, "12"},
        {"intval", {s("12"), f(10.7)}, "12"},
        {"intval", {s("12"), list({})}, "12"},
        {"hexdec", {s(" \t\n\r\x0c" "ff \n")}, "255"},
        {"hexdec", {s("\x0b" "ff")}, "0"},
        {"hexdec", {s("\xc2\xa0" "ff")}, "0"},
        {"hexdec", {s("+ff")}, "255"},
        {"hexdec", {s("+-ff")}, "0"},
        {"hexdec", {s("-8000000000000000")}, "-9223372036854775808"},
        {"octdec", {s("1777777777777777777777")}, "0"},
        {"octdec", {s("777777777777777777777")}, "9223372036854775807"},
        {"bindec", {s("")}, "0"},
        {"decbin", {s("-2")}, "\"1111111111111111111111111111111111111111111111111111111111111110\""},
        {"ctype_digit", {i(-5)}, "false"},
        {"ctype_digit", {f(1.5)}, "false"},
        {"ctype_alnum", {s("ab\xc3\xa9")}, "false"},
        {"ctype_alpha", {null()}, "false"},
        {"is_numeric", {s(" 1e5 ")}, "true"},
        {"is_numeric", {s("1e")}, "false"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += render(a) + " ";
        EXPECT_EQ(render(math(c.name, c.args)), c.expected) << c.name << " " << shown;
    }
}

// Integer powers wrap modulo 2^64. MIN squared is 2^126, which leaves 0; MAX squared leaves 1, so
// the odd power 63 leaves MAX again.
TEST(MathFamily, IntegerArithmeticWrapsWithoutUndefinedBehaviour) {
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::string_view name;
        std::vector<PhpValue> args;
        std::string expected;
    };
    // Exponent 63 still gives an integer, while 64 and negative exponents give floats. abs of MIN
    // wraps back to MIN, but intdiv answers false for MIN / -1, whose quotient does not fit, just
    // as for a zero divisor. A float too large for an integer is clamped, so dechex(1e30) shows
    // the digits of MAX.
    const Case cases[] = {
        {"pow", {i(MIN), i(2)}, "0"},
        {"pow", {i(MAX), i(63)}, std::to_string(MAX)},
        {"pow", {i(-1), i(63)}, "-1"},
        {"pow", {i(7), i(0)}, "1"},
        {"pow", {i(2), i(64)}, "1.8446744073709552e+19f"},
        {"pow", {i(2), i(-2)}, "0.25f"},
        {"pow", {i(MIN), i(-1)}, "-1.0842021724855044e-19f"},
        {"abs", {s("-9223372036854775808")}, std::to_string(MIN)},
        {"abs", {f(-9.3e18)}, "9.3e+18f"},
        {"abs", {s("-1e30")}, "1e+30f"},
        {"intdiv", {i(MIN), i(1)}, std::to_string(MIN)},
        {"intdiv", {i(MIN), i(-1)}, "false"},
        {"intdiv", {s("x"), i(0)}, "false"},
        {"fmod", {f(-0.0), i(1)}, "-0f"},
        {"dechex", {f(1e30)}, "\"7fffffffffffffff\""},
        {"dechex", {f(-1e30)}, "\"8000000000000000\""},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += render(a) + " ";
        EXPECT_EQ(render(math(c.name, c.args)), c.expected) << c.name << " " << shown;
    }
}

// The reader takes one optional sign and then digits of the base up to the end of the text. White
// space and base prefixes make it fail, so a caller that accepts them has to remove them first.
TEST(MathFamily, WholeTextIntegerReader) {
    struct Case {
        std::string_view text;
        int base;
        // Empty means the text is not a number or does not fit, which keeps failure apart from a
        // real 0 such as "+0". The range is lopsided: hexadecimal 8000000000000000 fits with a
        // minus sign and not without.
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {"ff", 16, 255},
        {"FF", 16, 255},
        {"-ff", 16, -255},
        {"+0", 10, 0},
        {"7fffffffffffffff", 16, std::numeric_limits<std::int64_t>::max()},
        {"-8000000000000000", 16, std::numeric_limits<std::int64_t>::min()},
        {"8000000000000000", 16, std::nullopt},
        {"9223372036854775807", 10, std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", 10, std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", 10, std::nullopt},
        {"-9223372036854775809", 10, std::nullopt},
        {"99999999999999999999999", 10, std::nullopt},
        {"", 10, std::nullopt},
        {"-", 10, std::nullopt},
        {"+-1", 10, std::nullopt},
        {"--1", 10, std::nullopt},
        {"0x1", 16, std::nullopt},
        {"1 ", 10, std::nullopt},
        {" 1", 10, std::nullopt},
        {"8", 8, std::nullopt},
        {"12", 2, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(b::parse_whole_int(c.text, c.base), c.expected) << c.text << " " << c.base;
}

// Unlike the integer reader, this one does not fail on size: too large gives infinity and too
// small gives 0. It fails on form, such as an exponent without digits or text left over.
TEST(MathFamily, WholeTextFloatReader) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string_view text;
        std::optional<double> expected;
    };
    // Size has to be judged from digits and exponent together. The long literals reach both
    // extremes without an exponent, leading zeros in an exponent do not make it large, and an
    // exponent too long for a 64-bit integer still has to give infinity.
    const Case cases[] = {
        {"1.5", 1.5},
        {"-0.25", -0.25},
        {"+2", 2.0},
        {".5", 0.5},
        {"5.", 5.0},
        {"1e3", 1000.0},
        {"1E+3", 1000.0},
        {"2.5e-7", 2.5e-7},
        {"1e400", inf},
        {"-1e400", -inf},
        {"1e-400", 0.0},
        {"0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001",
         0.0},
        {"1000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000",
         inf},
        {"1e-00000000000000000000000000400", 0.0},
        {"1e99999999999999999999999", inf},
        {"0.01e999999999999999999", inf},
        {"inf", inf},
        {"-Infinity", -inf},
        {"", std::nullopt},
        {".", std::nullopt},
        {"-", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {"e5", std::nullopt},
        {"1.5x", std::nullopt},
        {"0x10", std::nullopt},
        {"1..5", std::nullopt},
        {"--1", std::nullopt},
        {" 1", std::nullopt},
        {"infinit", std::nullopt},
        {"nan(1)", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(b::parse_decimal_float(c.text), c.expected) << c.text;
    // A sign and mixed case are accepted for NaN. It stands apart from the table because NaN does
    // not compare equal to itself.
    const auto nan = b::parse_decimal_float("-NaN");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
}

}  // namespace math_tests
