// The conversions where the golden file cannot reach: cached strings, closures, the
// float readers at the ends of the float range, float forms hundreds of digits long,
// and numbers in texts far longer than any snippet, with the work they charge a run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "php_vm/conversions.hpp"
#include "php_vm/php_vm.hpp"
#include "php_vm/run_work.hpp"
#include "php_vm/value.hpp"
#include "support/metered_run.hpp"

namespace conversions_test {

using php_vm::value::float_to_php_string;
using php_vm::value::Number;
using php_vm::value::parse_leading_float;
using php_vm::value::parse_leading_int;
using php_vm::value::parse_numeric_string;
using php_vm::value::PhpArray;
using php_vm::value::PhpClosure;
using php_vm::value::PhpString;
using php_vm::value::PhpValue;

// Each value is converted twice and the two results are compared by storage, not by text, so a
// fresh string with the same bytes would fail here.
TEST(Conversions, StringFormsOfSmallValuesAreSharedCachedStrings) {
    const PhpValue values[] = {PhpValue::null(),       PhpValue::from_bool(false), PhpValue::from_bool(true),
                               PhpValue::from_int(0),  PhpValue::from_int(7),      PhpValue::from_int(9),
                               PhpValue(PhpArray()),   PhpValue(PhpClosure())};
    for (const auto& v : values) {
        const PhpString first = v.to_php_string();
        EXPECT_TRUE(first.shares_storage_with(v.to_php_string())) << first.debug();
    }
    // Sharing also crosses kinds: null gives the very string that PhpString::empty() hands out,
    // and true gives the same "1" as the integer 1.
    EXPECT_TRUE(PhpValue::null().to_php_string().shares_storage_with(PhpString::empty()));
    EXPECT_TRUE(PhpValue::from_bool(true).to_php_string().shares_storage_with(PhpValue::from_int(1).to_php_string()));
    EXPECT_EQ(PhpValue(PhpClosure()).to_php_string(), "Closure");
    EXPECT_EQ(PhpValue(PhpArray()).to_php_string(), "Array");
    // From two digits on, only the text is checked. The smallest integer has no positive
    // counterpart in 64 bits, so a formatter that negates first and then prints digits would
    // overflow on it.
    EXPECT_EQ(PhpValue::from_int(10).to_php_string(), "10");
    EXPECT_EQ(PhpValue::from_int(std::numeric_limits<std::int64_t>::min()).to_php_string(), "-9223372036854775808");

    // A string converts to itself, not to a copy.
    const PhpValue s(PhpString::from_latin1("bytes"));
    EXPECT_TRUE(s.to_php_string().shares_storage_with(s.string()));
}

TEST(Conversions, ClosuresAreTrueOneAndNeverEqual) {
    // The braces matter: written with parentheses, PhpValue c(PhpClosure()) would declare a
    // function instead of a variable.
    const PhpValue c{PhpClosure()};
    EXPECT_TRUE(c.to_bool());
    EXPECT_EQ(c.to_int(), 1);
    EXPECT_EQ(c.to_float(), 1.0);
    // The cast and the numeric reading differ. A closure casts to 1, yet it has no numeric value,
    // and addition counts it as 0: the sum below is 0 + 1 = 1, not 2.
    EXPECT_EQ(c.as_numeric(), std::nullopt);
    EXPECT_EQ(c.add(PhpValue::from_int(1)).int_value(), 1);
    // Both operands are the same object, so a shortcut that answers true for identical operands
    // would break this. Against a boolean the closure counts by its truth instead, whichever side
    // it stands on.
    EXPECT_FALSE(c.eq_loose(c));
    EXPECT_FALSE(c.eq_loose(PhpValue::null()));
    EXPECT_TRUE(c.eq_loose(PhpValue::from_bool(true)));
    EXPECT_TRUE(PhpValue::from_bool(true).eq_loose(c));
}

TEST(Conversions, FloatReadersAtTheEndsOfTheRange) {
    struct Row {
        const char* text;
        double value;
    };
    // 401 digits. The row below keeps only a pointer into this string, so it has to be a named
    // variable that outlives the table.
    const std::string four_hundred_digits = "1" + std::string(400, '0');
    // The limit applies to the final value, not to the exponent as written: 1000e306 is 1e309 and
    // overflows, while 0.001e311 is 1e308 and fits. Likewise 0.0001e-320 is 1e-324, less than half
    // the smallest double, and rounds to zero. The exponents of twenty nines do not fit a 64-bit
    // integer either, so they must not wrap around while being read.
    const Row rows[] = {
        {"1e308", 1e308},
        {"1000e306", INFINITY},
        {"0.001e311", 1e308},
        {"-1e400", -INFINITY},
        {"1e99999999999999999999", INFINITY},
        {four_hundred_digits.c_str(), INFINITY},
        {"5e-324", 5e-324},
        {"0.0001e-320", 0.0},
        {"-1e-400", -0.0},
        {"1e-99999999999999999999", 0.0},
        {"0e999", 0.0},
        {"  +.5e1x", 5.0},
    };
    for (const auto& r : rows) {
        const double got = parse_leading_float(r.text);
        EXPECT_EQ(got, r.value) << r.text;
        // 0.0 and -0.0 compare equal, so only the sign bit shows that -1e-400 keeps its minus sign
        // when it shrinks to zero.
        EXPECT_EQ(std::signbit(got), std::signbit(r.value)) << r.text;
    }
    // A float form that overflows is still numeric and gives infinity. A text of digits alone is
    // held to the 64-bit integer range and has no numeric value beyond it.
    EXPECT_EQ(parse_numeric_string("1e400"), Number{INFINITY});
    EXPECT_EQ(parse_numeric_string(four_hundred_digits), std::nullopt);  // no '.', 'e' or 'E'
}

TEST(Conversions, FloatFormsWithoutExponent) {
    // The digits are the shortest ones that identify the double, padded with zeros, not its exact
    // binary value.
    EXPECT_EQ(float_to_php_string(1e300), "1" + std::string(300, '0'));
    EXPECT_EQ(float_to_php_string(-1e100), "-1" + std::string(100, '0'));
    EXPECT_EQ(float_to_php_string(5e-324), "0." + std::string(323, '0') + "5");
    // 17 digits and 292 zeros make 309 digits, as a value near 1.8e308 needs.
    EXPECT_EQ(float_to_php_string(std::numeric_limits<double>::max()),
              "17976931348623157" + std::string(292, '0'));
    EXPECT_EQ(float_to_php_string(-1.5e-10), "-0.00000000015");
}

// The readers take long texts in pieces: whatever the length of the white space or the
// leading zeros, and wherever a piece ends (inside the digits, between an exponent's
// 'e' and its sign), a number reads as it does in a short text.
TEST(Conversions, NumbersInLongTextsReadAsInShortOnes) {
    // One text shape, with n as the length of its padding, and what the three readers make of it.
    // The two leading readers accept trailing bytes that are no part of the number; the numeric
    // reader needs the whole text to fit.
    struct Form {
        std::string (*make)(std::size_t n);
        std::int64_t leading_int;
        double leading_float;
        std::optional<Number> numeric;
    };
    // The readers disagree on purpose in several rows. Hexadecimal 0xfF is 255 to the integer and
    // numeric readers, but the float reader stops at the x and gives 0. A minus after 0x counts
    // only for the numeric reader. An exponent without digits leaves the integer 1, but a float of
    // 0.
    const Form forms[] = {
        {[](std::size_t n) { return std::string(n, ' ') + "42" + std::string(n, '\n'); }, 42, 42.0,
         Number{std::int64_t{42}}},
        {[](std::size_t n) { return "-" + std::string(n, '0') + "42"; }, -42, -42.0, Number{std::int64_t{-42}}},
        {[](std::size_t n) { return std::string(n, '0') + "1e-5"; }, 1, 1e-5, Number{1e-5}},
        {[](std::size_t n) { return std::string(n, '0') + ".5E+1"; }, 0, 5.0, Number{5.0}},
        {[](std::size_t n) { return "0x" + std::string(n, '0') + "fF"; }, 255, 0.0, Number{std::int64_t{255}}},
        {[](std::size_t n) { return "0x-" + std::string(n, '0') + "1"; }, 0, 0.0, Number{std::int64_t{-1}}},
        {[](std::size_t n) { return "7" + std::string(n, ' ') + "x"; }, 7, 7.0, std::nullopt},
        {[](std::size_t n) { return "x" + std::string(n, ' '); }, 0, 0.0, std::nullopt},
        {[](std::size_t n) { return std::string(n, '0') + "1e"; }, 1, 0.0, std::nullopt},
    };
    // The lengths sit on and beside powers of two, so that a cut there falls at different places
    // in the number. With 16382 zeros before "1e-5", the 'e' is byte 16384 and the '-' is the
    // first byte after it.
    for (const std::size_t n : {0, 1, 4095, 4096, 16382, 16383, 16384, 16385, 65535, 65536, 200'000}) {
        for (const auto& form : forms) {
            const std::string text = form.make(n);
            // Failure messages show only the first 24 bytes and the length, since the texts run
            // past 200,000 bytes.
            const std::string what = text.substr(0, 24) + "... (" + std::to_string(text.size()) + " bytes)";
            EXPECT_EQ(parse_leading_int(text), form.leading_int) << what;
            EXPECT_EQ(parse_leading_float(text), form.leading_float) << what;
            EXPECT_EQ(parse_numeric_string(text), form.numeric) << what;
        }
    }
    // The 64-bit bounds hold whatever the leading zeros.
    EXPECT_EQ(parse_numeric_string(std::string(20'000, '0') + "9223372036854775807"),
              Number{std::numeric_limits<std::int64_t>::max()});
    // The range is lopsided: these digits are one too many without a sign, but with a minus they
    // are exactly the smallest integer.
    EXPECT_EQ(parse_numeric_string(std::string(20'000, '0') + "9223372036854775808"), std::nullopt);
    EXPECT_EQ(parse_numeric_string("-" + std::string(20'000, '0') + "9223372036854775808"),
              Number{std::numeric_limits<std::int64_t>::min()});
    // This is 2 to the 63rd power, which must be refused, not wrapped to a negative number.
    EXPECT_EQ(parse_numeric_string("0x" + std::string(20'000, '0') + "8000000000000000"), std::nullopt);
}

// PHP 7's own numeric strings, which increments and sort comparisons read: white space
// only before the number (vertical tab included), no hexadecimal form, and integers
// that do not fit 64 bits read as floats.
TEST(Conversions, Php7NumericStrings) {
    using php_vm::value::php7_number_prefix;
    using php_vm::value::php7_numeric_string;
    // The first result needs the number to end the text, the second takes whatever number the text
    // begins with. Where the first has a value, the second has the same one.
    struct Row {
        std::string text;
        std::optional<Number> numeric;
        std::optional<Number> prefix;
    };
    // A prefix ends before anything that cannot complete it, so "1e" gives the integer 1 and
    // "0x1A" gives 0.
    const Row rows[] = {
        {"12", Number{std::int64_t{12}}, Number{std::int64_t{12}}},
        {" \t\n\v\f\r-7", Number{std::int64_t{-7}}, Number{std::int64_t{-7}}},
        {"+5", Number{std::int64_t{5}}, Number{std::int64_t{5}}},
        {"12 ", std::nullopt, Number{std::int64_t{12}}},
        {"12abc", std::nullopt, Number{std::int64_t{12}}},
        {"1.5", Number{1.5}, Number{1.5}},
        {".5", Number{0.5}, Number{0.5}},
        {"1.", Number{1.0}, Number{1.0}},
        {"1e3", Number{1000.0}, Number{1000.0}},
        {"1e", std::nullopt, Number{std::int64_t{1}}},
        {"0x1A", std::nullopt, Number{std::int64_t{0}}},
        {"9223372036854775807", Number{std::numeric_limits<std::int64_t>::max()},
         Number{std::numeric_limits<std::int64_t>::max()}},
        {"-9223372036854775808", Number{std::numeric_limits<std::int64_t>::min()},
         Number{std::numeric_limits<std::int64_t>::min()}},
        {"9223372036854775808", Number{9223372036854775808.0}, Number{9223372036854775808.0}},
        {"abc", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"  ", std::nullopt, std::nullopt},
        {".", std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(php7_numeric_string(row.text), row.numeric) << row.text;
        EXPECT_EQ(php7_number_prefix(row.text), row.prefix) << row.text;
    }
}

namespace run_work = php_vm::run_work;

using support::units_charged;

TEST(Conversions, LongNumericTextsChargeTheBytesTheyRead) {
    constexpr std::uint64_t MIB = 1 << 20;
    constexpr double INF = std::numeric_limits<double>::infinity();
    const PhpValue digits(PhpString::from_latin1(std::string(MIB, '7')));
    // Built separately from the first text, so that comparing the two cannot be settled by shared
    // storage.
    const PhpValue digits_copy(PhpString::from_latin1(std::string(MIB, '7')));
    // A reader that went on past the x would charge for about a megabyte, far over the 4096
    // allowed for this word.
    const PhpValue word(PhpString::from_latin1("x" + std::string(MIB, '7')));
    const PhpValue one = PhpValue::from_int(1);
    // The lower bound catches bytes read without being charged, the upper one a text read or
    // charged too many times over.
    struct Row {
        const char* what;
        std::function<void()> work;
        std::uint64_t at_least;
        std::uint64_t at_most;
    };
    // An integer cast of a number far out of range gives 0, not the nearest bound, while the float
    // readings give infinity. Addition reads a single long text, yet its lower bound is two
    // megabytes, so that text is charged about twice.
    const Row rows[] = {
        {"to_int", [&] { EXPECT_EQ(digits.to_int(), 0); }, MIB, 4 * MIB},
        {"to_float", [&] { EXPECT_EQ(digits.to_float(), INF); }, MIB, 8 * MIB},
        {"as_numeric", [&] { EXPECT_EQ(digits.as_numeric(), std::nullopt); }, MIB, 8 * MIB},
        {"addition", [&] { EXPECT_EQ(digits.add(one).float_value(), INF); }, 2 * MIB, 16 * MIB},
        {"loose equality", [&] { EXPECT_TRUE(digits.eq_loose(digits_copy)); }, 2 * MIB, 8 * MIB},
        {"order", [&] { EXPECT_FALSE(digits.less_than(digits_copy)); }, 2 * MIB, 8 * MIB},
        // Reading stops at the first byte that cannot be part of a number, and so does
        // the charge.
        {"addition to a word", [&] { EXPECT_EQ(word.add(one).int_value(), 1); }, 0, 4096},
    };
    for (const auto& row : rows) {
        const std::uint64_t units = units_charged(row.work);
        // The count may fall short of the lower bound by up to one step's worth of units; the
        // upper bound has no such slack.
        EXPECT_GE(units + run_work::UNITS_PER_STEP, row.at_least) << row.what;
        EXPECT_LE(units, row.at_most) << row.what;
    }
}

}  // namespace conversions_test
