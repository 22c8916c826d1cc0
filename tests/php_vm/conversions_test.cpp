// The conversions where the golden file cannot reach: cached strings, closures, the
// float readers at the ends of the float range and float forms hundreds of digits long.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "php_vm/conversions.hpp"
#include "php_vm/value.hpp"

namespace conversions_test {

using php_vm::value::float_to_php_string;
using php_vm::value::Number;
using php_vm::value::parse_leading_float;
using php_vm::value::parse_numeric_string;
using php_vm::value::PhpArray;
using php_vm::value::PhpClosure;
using php_vm::value::PhpString;
using php_vm::value::PhpValue;

TEST(Conversions, StringFormsOfSmallValuesAreSharedCachedStrings) {
    const PhpValue values[] = {PhpValue::null(),       PhpValue::from_bool(false), PhpValue::from_bool(true),
                               PhpValue::from_int(0),  PhpValue::from_int(7),      PhpValue::from_int(9),
                               PhpValue(PhpArray()),   PhpValue(PhpClosure())};
    for (const auto& v : values) {
        const PhpString first = v.to_php_string();
        EXPECT_TRUE(first.shares_storage_with(v.to_php_string())) << first.debug();
    }
    EXPECT_TRUE(PhpValue::null().to_php_string().shares_storage_with(PhpString::empty()));
    EXPECT_TRUE(PhpValue::from_bool(true).to_php_string().shares_storage_with(PhpValue::from_int(1).to_php_string()));
    EXPECT_EQ(PhpValue(PhpClosure()).to_php_string(), "Closure");
    EXPECT_EQ(PhpValue(PhpArray()).to_php_string(), "Array");
    EXPECT_EQ(PhpValue::from_int(10).to_php_string(), "10");
    EXPECT_EQ(PhpValue::from_int(std::numeric_limits<std::int64_t>::min()).to_php_string(), "-9223372036854775808");

    // A string converts to itself, not to a copy.
    const PhpValue s(PhpString::from_latin1("bytes"));
    EXPECT_TRUE(s.to_php_string().shares_storage_with(s.string()));
}

TEST(Conversions, ClosuresAreTrueOneAndNeverEqual) {
    const PhpValue c{PhpClosure()};
    EXPECT_TRUE(c.to_bool());
    EXPECT_EQ(c.to_int(), 1);
    EXPECT_EQ(c.to_float(), 1.0);
    EXPECT_EQ(c.as_numeric(), std::nullopt);
    EXPECT_EQ(c.add(PhpValue::from_int(1)).int_value(), 1);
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
    const std::string four_hundred_digits = "1" + std::string(400, '0');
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
        EXPECT_EQ(std::signbit(got), std::signbit(r.value)) << r.text;
    }
    EXPECT_EQ(parse_numeric_string("1e400"), Number{INFINITY});
    EXPECT_EQ(parse_numeric_string(four_hundred_digits), std::nullopt);  // no '.', 'e' or 'E'
}

TEST(Conversions, FloatFormsWithoutExponent) {
    EXPECT_EQ(float_to_php_string(1e300), "1" + std::string(300, '0'));
    EXPECT_EQ(float_to_php_string(-1e100), "-1" + std::string(100, '0'));
    EXPECT_EQ(float_to_php_string(5e-324), "0." + std::string(323, '0') + "5");
    EXPECT_EQ(float_to_php_string(std::numeric_limits<double>::max()),
              "17976931348623157" + std::string(292, '0'));
    EXPECT_EQ(float_to_php_string(-1.5e-10), "-0.00000000015");
}

}  // namespace conversions_test
