// Assignment targets and array writes: keys, the arrays a write creates on the way,
// string offsets, lists, the globals table and static properties.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "php_vm/eval/evaluator.hpp"
#include "support/php_run.hpp"

namespace eval_assign_test {

using php_vm::evaluator::php_value_to_array_key;
using php_vm::value::PhpArrayKey;
using php_vm::value::PhpValue;
using support::render;
using support::run_php;

// The script runs without an open tag and only its global $r is compared, so a case that checks
// several values gathers them in one array.
struct WriteCase {
    const char* code;
    const char* expected;  // render() of $r
};

class ArrayWriteTest : public ::testing::TestWithParam<WriteCase> {};

// The cases have no names of their own, so the script is printed with a failure to tell which one
// it was.
TEST_P(ArrayWriteTest, Stores) {
    EXPECT_EQ(support::php_global_after(GetParam().code), GetParam().expected) << GetParam().code;
}

// An append takes the largest integer key plus one: 6 after 5 and 'k', but 0 after -5. Text
// becomes an integer key only when it is a plain decimal that fits 64 bits, with blanks around it
// ignored: ' 7 ' gives 7, while '07', '+7' and '-0' stay strings. 1.9 and true both give key 1, so
// the 5 overwrites the 4 where it stands.
INSTANTIATE_TEST_SUITE_P(Keys, ArrayWriteTest, ::testing::Values(
    WriteCase{"$r = [5 => 'a', 'k' => 'b']; $r[] = 'c';", "[5 => \"a\", \"k\" => \"b\", 6 => \"c\"]"},
    WriteCase{"$r = [-5 => 'a']; $r[] = 'b';", "[-5 => \"a\", 0 => \"b\"]"},
    WriteCase{"$r = [0, 1, 2]; unset($r); $r = [0, 1]; $r[] = 2;", "[0 => 0, 1 => 1, 2 => 2]"},
    WriteCase{"$r[' 7 '] = 1; $r['07'] = 2; $r['+7'] = 3; $r[1.9] = 4; $r[true] = 5; $k = null; $r[$k] = 6;",
              "[7 => 1, \"07\" => 2, \"+7\" => 3, 1 => 5, \"\" => 6]"},
    WriteCase{"$r['-0'] = 1; $r['-3'] = 2; $r['9223372036854775808'] = 3;",
              "[\"-0\" => 1, -3 => 2, \"9223372036854775808\" => 3]"},
    WriteCase{"$r[[1]] = 1; $r[1e30] = 2;", "[\"Array\" => 1, 9223372036854775807 => 2]"}));

// A write replaces one byte with the first byte of the value, or with a zero byte when the value
// is empty; an offset outside the string changes nothing. In the last case only the final index,
// 2, is applied to the string. The index before it is not evaluated, so $c stays unset and the .=
// adds nothing to "abQ".
INSTANTIATE_TEST_SUITE_P(StringOffsets, ArrayWriteTest, ::testing::Values(
    WriteCase{"$r = 'abc'; $r[1] = 'XYZ';", "\"aXc\""},
    WriteCase{"$r = 'abc'; $r[-1] = 'z';", "\"abz\""},
    WriteCase{"$r = 'abc'; $r[5] = 'q'; $r[-9] = 'q';", "\"abc\""},
    WriteCase{"$r = 'abc'; $r[0] = '';", "\"\\x00bc\""},
    WriteCase{"$r = 'abc'; $r[] = 'v';", "[0 => \"v\"]"},
    WriteCase{"$s = 'abc'; $t = $s; $t[0] = 'X'; $r = [$s, $t];", "[0 => \"abc\", 1 => \"Xbc\"]"},
    WriteCase{"$r = 'abc'; $r[$c = 1][2] = 'Q'; $r .= $c;", "\"abQ\""}));

// Each [] on a path makes a new entry, so the second $r[][] opens key 1 with an array of its own
// and does not add to key 0. Writing through $b must leave $a as it was, for nested paths too.
INSTANTIATE_TEST_SUITE_P(Creation, ArrayWriteTest, ::testing::Values(
    WriteCase{"$r = 5; $r['a'] = 1;", "[\"a\" => 1]"},
    WriteCase{"$r['a']['b'] = 1;", "[\"a\" => [\"b\" => 1]]"},
    WriteCase{"$r[][] = 1; $r[][] = 2;", "[0 => [0 => 1], 1 => [0 => 2]]"},
    // A scalar in the middle of a path is replaced only when a further key follows it.
    WriteCase{"$r = ['x' => 5]; $r['x']['y'] = 1;", "[\"x\" => 5]"},
    WriteCase{"$r = ['x' => 5]; $r['x']['y']['z'] = 1;", "[\"x\" => [\"y\" => [\"z\" => 1]]]"},
    WriteCase{"$a = [1]; $b = $a; $b[0] = 2; $b['n']['m'] = 3; $r = [$a, $b];",
              "[0 => [0 => 1], 1 => [0 => 2, \"n\" => [\"m\" => 3]]]"},
    // PHP refuses an append after the largest integer key; nothing wraps around.
    WriteCase{"$r = [PHP_INT_MAX => 1]; $r[] = 2;", "[9223372036854775807 => 1]"},
    WriteCase{"$r['x'] = [PHP_INT_MAX => 1]; $r['x'][] = 2; $r['x'][]['y'] = 3;",
              "[\"x\" => [9223372036854775807 => 1]]"}));

// A list takes elements by position, whatever their keys: the gap uses up 'q', so $c gets 3. A
// position that is missing gives null, but a right side that is no array leaves the targets as
// they were. A property read on a non-object gives null, and a write to one is dropped.
INSTANTIATE_TEST_SUITE_P(Targets, ArrayWriteTest, ::testing::Values(
    WriteCase{"[$a, , $c] = ['p' => 1, 'q' => 2, 's' => 3]; $r = [$a, $c];", "[0 => 1, 1 => 3]"},
    WriteCase{"list($a, $b) = [1]; $r = [$a, $b];", "[0 => 1, 1 => null]"},
    WriteCase{"$a = 'kept'; list($a) = 'str'; $r = $a;", "\"kept\""},
    WriteCase{"[[$a, $b], $c] = [[1, 2], 3]; $r = [$a, $b, $c];", "[0 => 1, 1 => 2, 2 => 3]"},
    WriteCase{"$n = 'v'; $$n = 4; ${'w'} = 5; $r = [$v, $w];", "[0 => 4, 1 => 5]"},
    // An element of $GLOBALS is a global variable named by the index's text.
    WriteCase{"$GLOBALS['g'] = 1; $GLOBALS[5] = 2; $r = [$g, $GLOBALS['5']];", "[0 => 1, 1 => 2]"},
    WriteCase{"$h = $GLOBALS; $h['z'] = 'via alias'; $r = $z;", "\"via alias\""},
    WriteCase{"$n = 'GLOBALS'; ${$n}['y'] = 3; $r = $y;", "3"},
    WriteCase{"$a = [1]; $r = [$a->p, $u->p];", "[0 => null, 1 => null]"},
    WriteCase{"$a = [1]; $a->p = 5; $r = $a;", "[0 => 1]"}));

// The script declares no class A, so the first .= and the first append start from nothing; two
// calls of add() then leave "xx" and two entries under 'k'.
TEST(AssignTest, StaticPropertiesAreTheClassesOwnStorage) {
    // Written in one function scope, read in another and in the global scope; no
    // variable of any scope is made for them.
    const auto run = run_php("function add() { A::$p .= 'x'; A::$q['k'][] = 1; } add(); add();"
                             "function read() { return [A::$p, A::$q]; } $r = [read(), A::$p];");
    ASSERT_TRUE(run.result.has_value()) << run.error_text();
    EXPECT_EQ(render(run.global("r")), "[0 => [0 => \"xx\", 1 => [\"k\" => [0 => 1, 1 => 1]]], 1 => \"xx\"]");
    EXPECT_EQ(run.globals.count("A::$p"), 0u);
}

// Calls the conversion directly, so that values are tested which a script could only reach through
// a longer path, such as NaN.
TEST(AssignTest, KeyConversion) {
    struct KeyCase {
        PhpValue value;
        const char* expected;
    };
    // Floats lose their fraction towards zero, NaN gives 0 and a value out of range stops at the
    // nearest limit. Tab and newline are trimmed around a number but a vertical tab is not. The
    // smallest 64-bit integer still converts, while one past the largest stays text.
    const KeyCase cases[] = {
        {PhpValue(), "s:"},
        {PhpValue::from_bool(true), "i:1"},
        {PhpValue::from_int(-3), "i:-3"},
        {PhpValue::from_float(-1.9), "i:-1"},
        {PhpValue::from_float(std::numeric_limits<double>::quiet_NaN()), "i:0"},
        {PhpValue::from_float(-1e300), "i:-9223372036854775808"},
        {PhpValue::from_bytes("12"), "i:12"},
        {PhpValue::from_bytes("\t12\n"), "i:12"},
        {PhpValue::from_bytes("\v12"), "s:\v12"},
        {PhpValue::from_bytes("012"), "s:012"},
        {PhpValue::from_bytes("+5"), "s:+5"},
        {PhpValue::from_bytes("-"), "s:-"},
        {PhpValue::from_bytes("1e3"), "s:1e3"},
        {PhpValue::from_bytes("-9223372036854775808"), "i:-9223372036854775808"},
        {PhpValue::from_bytes("9223372036854775808"), "s:9223372036854775808"},
        {PhpValue::from_bytes(""), "s:"},
    };
    for (const auto& c : cases) {
        const PhpArrayKey key = php_value_to_array_key(c.value);
        // The prefix keeps the integer key 12 and the string key "12" apart, which would otherwise
        // print alike.
        const std::string got =
            key.is_int() ? "i:" + std::to_string(key.as_int()) : "s:" + std::string(key.as_str().bytes());
        EXPECT_EQ(got, c.expected) << render(c.value);
    }
}

}  // namespace eval_assign_test
