// Expression evaluation: operators, variables and constants, the composite
// expressions, and the rules where the sandbox answers otherwise than PHP on purpose.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/env_var.hpp"
#include "support/php_run.hpp"

namespace eval_expressions_test {

using support::render;
using support::run_php;

// Runs short scripts through the sandbox and compares the rendered text of the globals they leave
// with literal expectations. The table rows all go through one parameterised test, which looks at
// $r alone, so a row that checks several effects gathers them in an array. The separate tests
// after the tables cover what one rendered value cannot show: a closure's captured table, step
// counts, error text, output and the trace on stderr. Where the sandbox differs from PHP, the rows
// fix the sandbox's answer.
struct ExprCase {
    const char* code;
    // The rendering keeps types apart: 1 is an integer, "1" in quotes a string and float(1) a
    // float, so a result of the right value but the wrong type fails its row.
    const char* expected;  // render() of $r
};

class ExpressionTest : public ::testing::TestWithParam<ExprCase> {};

TEST_P(ExpressionTest, Evaluates) {
    // The script is streamed after the comparison because the generated test names carry only an
    // index; a failure then shows which row it was.
    EXPECT_EQ(support::php_global_after(GetParam().code), GetParam().expected) << GetParam().code;
}

// The rows that assign $c inside the right operand prove short-circuiting: array elements are
// evaluated from left to right, so the null in the second place means that the assignment never
// ran.
INSTANTIATE_TEST_SUITE_P(Logical, ExpressionTest, ::testing::Values(
    // The sandbox's && and || give the deciding operand, not a bool.
    ExprCase{"$r = 'a' && 'b';", "\"b\""},
    ExprCase{"$r = 0 || 'x';", "\"x\""},
    ExprCase{"$r = ['' && ($c = 1), $c];", "[0 => \"\", 1 => null]"},
    ExprCase{"$r = [1 or ($c = 1), $c];", "[0 => 1, 1 => null]"},
    ExprCase{"$r = ('a' xor 'b');", "false"},
    ExprCase{"$r = (0 xor 'b');", "true"},
    // xor binds more loosely than =.
    ExprCase{"$r = 'a' xor 'b';", "\"a\""}));

// Arrays are never identical here, not even one variable to itself. The $n row makes a NaN, since
// 1e308 * 10 overflows to infinity and infinity minus infinity is NaN, which differs from itself.
// An undefined variable reads as null.
INSTANTIATE_TEST_SUITE_P(Identity, ExpressionTest, ::testing::Values(
    ExprCase{"$r = [1] === [1];", "false"},
    ExprCase{"$a = [1]; $r = $a === $a;", "false"},
    ExprCase{"$r = 1 === 1.0;", "false"},
    ExprCase{"$n = 1e308 * 10 - 1e308 * 10; $r = $n === $n;", "false"},
    ExprCase{"$r = 0.0 === -0.0;", "true"},
    ExprCase{"$r = 'ab' !== 'ab';", "false"},
    ExprCase{"$r = null === $undefined;", "true"}));

// Shift counts are taken modulo 64: 64 shifts by 0, 65 by 1, and -1 by 63, which sets only the
// sign bit. On two strings & works on their numeric values and gives the integer 0, while ^ works
// on bytes: 0x61 ^ 0x62 is 0x03. ~ also keeps a string a string, 0x41 becoming 0xbe.
INSTANTIATE_TEST_SUITE_P(BitsAndShifts, ExpressionTest, ::testing::Values(
    ExprCase{"$r = 'a' & 'b';", "0"},
    ExprCase{"$r = 'a' ^ 'b';", "\"\\x03\""},
    ExprCase{"$r = 1 << 64;", "1"},
    ExprCase{"$r = 1 << 65;", "2"},
    ExprCase{"$r = 1 << -1;", "-9223372036854775808"},
    ExprCase{"$r = -8 >> 1;", "-4"},
    ExprCase{"$r = ~'A';", "\"\\xbe\""},
    ExprCase{"$r = ~5;", "-6"}));

// Integer negation and addition wrap around instead of turning into floats, but ** does go to
// float once the result no longer fits, as 2 ** 63 shows. A unary sign cuts '1.5' down to an
// integer. Division and modulo by zero give false without ending the run. PHP_INT_MIN % -1 has its
// own row because the plain C++ operation is undefined for that pair.
INSTANTIATE_TEST_SUITE_P(Arithmetic, ExpressionTest, ::testing::Values(
    ExprCase{"$r = -PHP_INT_MIN;", "-9223372036854775808"},
    ExprCase{"$r = PHP_INT_MAX + 1;", "-9223372036854775808"},
    ExprCase{"$r = +'1.5';", "1"},
    ExprCase{"$r = -'1.5';", "-1"},
    ExprCase{"$r = [1 / 0, 1 % 0];", "[0 => false, 1 => false]"},
    ExprCase{"$r = PHP_INT_MIN % -1;", "0"},
    ExprCase{"$r = 7 / 2;", "float(3.5)"},
    ExprCase{"$r = 2 ** 10;", "1024"},
    ExprCase{"$r = 2 ** 63;", "float(9223372036854776000)"},
    ExprCase{"$r = 2 ** -1;", "float(0.5)"},
    ExprCase{"$x = 3; $x **= 2; $r = $x;", "9"}));

// Two traces of the text step: in 'Zz' the z becomes a and carries, Z becomes A and carries again,
// and a new A goes in front, giving "AAa"; in 'a-z' the carry from z meets the '-' and is lost,
// giving "a-a". In the nested array row, $a[0][1]-- on a missing element yields null and also
// creates the element, which is why the final array has two entries.
INSTANTIATE_TEST_SUITE_P(IncrementsAndCasts, ExpressionTest, ::testing::Values(
    // Strings that are no number step on as text: the last letter or digit, with a
    // carry to the left, and a new first byte of the carry's kind.
    ExprCase{"$a = 'a'; $a++; $r = $a;", "\"b\""},
    ExprCase{"$r = []; foreach (['z', 'Az', 'zz', 'A9', 'Zz', 'a9', '9z', 'a-z', 'a-', '-', 'x ', '0x1A'] as $s) {"
             " $s++; $r[] = $s; }",
             "[0 => \"aa\", 1 => \"Ba\", 2 => \"aaa\", 3 => \"B0\", 4 => \"AAa\", 5 => \"b0\", 6 => \"10a\", "
             "7 => \"a-a\", 8 => \"a-\", 9 => \"-\", 10 => \"x \", 11 => \"0x1B\"]"},
    // Numeric strings count as numbers (leading white space only); '' becomes '1'.
    ExprCase{"$r = []; foreach (['5', ' 5', '5 ', '1.5', '1e2', '-3', '', '9'] as $s) { $s++; $r[] = $s; }",
             "[0 => 6, 1 => 6, 2 => \"5 \", 3 => float(2.5), 4 => float(101), 5 => -2, 6 => \"1\", 7 => 10]"},
    // A decrement leaves text that is no number alone; '' becomes -1.
    ExprCase{"$r = []; foreach (['b', 'a', '5', '1.5', '', 'z9'] as $s) { $s--; $r[] = $s; }",
             "[0 => \"b\", 1 => \"a\", 2 => 4, 3 => float(0.5), 4 => -1, 5 => \"z9\"]"},
    // null becomes 1 on ++ and stays null on --; booleans and arrays stay as they are.
    ExprCase{"$u--; $v++; $r = [$u, $v];", "[0 => null, 1 => 1]"},
    ExprCase{"$a = true; $a++; $b = false; $b--; $c = [1]; $c++; $r = [$a, $b, $c];",
             "[0 => true, 1 => false, 2 => [0 => 1]]"},
    ExprCase{"$a = 5; $r = [$a++, $a, ++$a, --$a, $a--];", "[0 => 5, 1 => 6, 2 => 7, 3 => 6, 4 => 6]"},
    ExprCase{"$a = '1.5'; $a++; $r = $a;", "float(2.5)"},
    ExprCase{"$a = ['k' => 'y']; $a['k']++; $a['k']++; $r = $a;", "[\"k\" => \"aa\"]"},
    ExprCase{"$n = 'v'; $v = 1; $$n++; $r = $v;", "2"},
    // An element counts in place.
    ExprCase{"$c = []; foreach (['a', 'b', 'a'] as $k) { $c[$k]++; } $c['b']--; $r = $c;", "[\"a\" => 2, \"b\" => 0]"},
    ExprCase{"$a = [[5]]; $r = [$a[0][0]++, ++$a[0][0], $a[0][1]--, $a];",
             "[0 => 5, 1 => 7, 2 => null, 3 => [0 => [0 => 7, 1 => null]]]"},
    ExprCase{"$x = 1; $GLOBALS['x']++; ++$GLOBALS['y']; $r = [$x, $y];", "[0 => 2, 1 => 1]"},
    ExprCase{"$r = (array) null;", "[0 => null]"},
    ExprCase{"$r = (array) 's';", "[0 => \"s\"]"},
    ExprCase{"$r = (array) [1];", "[0 => 1]"},
    ExprCase{"$r = [(int) '12abc', (float) '1e3', (string) 1.0, (bool) '0', (bool) '0.0'];",
             "[0 => 12, 1 => float(1000), 2 => \"1\", 3 => false, 4 => true]"}));

// Constant names are case-sensitive, and an undefined one evaluates to its own name as a string,
// so x gives "x" beside X's 1. define may replace a predefined constant and still answers true.
INSTANTIATE_TEST_SUITE_P(VariablesAndConstants, ExpressionTest, ::testing::Values(
    ExprCase{"$name = 'x'; $x = 5; $r = $$name;", "5"},
    ExprCase{"$r = ${'a' . 'b'};", "null"},
    ExprCase{"define('X', 1); $r = [X, x, defined('X'), defined('x')];",
             "[0 => 1, 1 => \"x\", 2 => true, 3 => false]"},
    ExprCase{"$r = define('PHP_OS', 'Win'); $r = [$r, PHP_OS, defined('E_ALL')];",
             "[0 => true, 1 => \"Win\", 2 => true]"},
    ExprCase{"$x = 'g'; $r = $GLOBALS['x'];", "\"g\""},
    ExprCase{"$x = 1; $r = isset($GLOBALS['x']);", "true"}));

INSTANTIATE_TEST_SUITE_P(Composite, ExpressionTest, ::testing::Values(
    // The short form gives the condition's value without evaluating it again.
    ExprCase{"$c = 0; $v = ($c += 1) ?: 'no'; $r = [$v, $c];", "[0 => 1, 1 => 1]"},
    ExprCase{"$r = [false ?? 1, 0 ?? 1, '' ?? 1, null ?? 1, $u ?? 2, $a['k'] ?? 3];",
             "[0 => false, 1 => 0, 2 => \"\", 3 => 1, 4 => 2, 5 => 3]"},
    ExprCase{"$r = ['a' ?? ($c = 1), $c];", "[0 => \"a\", 1 => null]"},
    ExprCase{"$n = null; $a = [1]; $r = [isset($u), isset($n), isset($a[1]), isset($a[0]), isset(UNDEFINED_C)];",
             "[0 => false, 1 => false, 2 => false, 3 => true, 4 => true]"},
    // isset stops at the first operand that is not set.
    ExprCase{"$v = isset($u, $x[$c = 1]); $r = [$v, $c];", "[0 => false, 1 => null]"},
    ExprCase{"$z = '0'; $r = [empty($u), empty($z), empty([]), empty('a')];",
             "[0 => true, 1 => true, 2 => true, 3 => false]"},
    ExprCase{"$r = [5 => 'a', 'b'];", "[5 => \"a\", 6 => \"b\"]"},
    ExprCase{"$r = [-5 => 'a', 'b'];", "[-5 => \"a\", 0 => \"b\"]"},
    ExprCase{"$r = ['10' => 'a', '010' => 'b', 1.9 => 'c', true => 'd', null => 'e'];",
             "[10 => \"a\", \"010\" => \"b\", 1 => \"d\", \"\" => \"e\"]"},
    ExprCase{"$r = [1 => 'a', 2 => 'x', 1 => 'b'];", "[1 => \"b\", 2 => \"x\"]"},
    ExprCase{"$r = [PHP_INT_MAX => 'a', 'dropped', 'k' => 'v'];",
             "[9223372036854775807 => \"a\", \"k\" => \"v\"]"},
    ExprCase{"$s = 'abc'; $r = [$s[0], $s[-1], $s[3], $s[-4], $s['1']];",
             "[0 => \"a\", 1 => \"c\", 2 => \"\", 3 => \"\", 4 => \"b\"]"},
    ExprCase{"$x = 5; $r = [$x[0], $u['a']['b']];", "[0 => null, 1 => null]"},
    // The right-hand side runs before the element's index.
    ExprCase{"$i = 0; $a[$i++] = $i; $r = $a;", "[0 => 0]"},
    // A compound assignment evaluates the target's index twice.
    ExprCase{"$i = 0; $a = [10, 20, 30]; $a[$i++] += 5; $r = [$a, $i];",
             "[0 => [0 => 10, 1 => 15, 2 => 30], 1 => 2]"},
    ExprCase{"$r = @(1 / 0);", "false"},
    ExprCase{"$r = $this;", "null"},
    ExprCase{"try { throw 1; } catch (MyEx $e) { $r = [$e instanceof myex, $e instanceof Exception, 5 instanceof MyEx]; }",
             "[0 => true, 1 => false, 2 => false]"},
    ExprCase{"$x = 1; $f = function () use (&$x) { return $x; }; $x = 2; $r = $f;", "Closure"},
    ExprCase{"$r = print 'p';", "1"},
    ExprCase{"$r = strlen('abc');", "3"}));

// Each operator has a variable of its own, so one wrong result cannot disturb another. The <<= row
// relies on the modulo-64 count: 65 shifts by 1 and gives 2. **= is covered by the Arithmetic
// rows.
TEST(ExpressionsTest, CompoundAssignmentsOfEveryOperator) {
    const auto run = run_php(
        "$a = 'x'; $a .= 5; $b = 7; $b += 1; $c = 7; $c -= 8; $d = 3; $d *= 4; $e = 7; $e /= 2; $f = 7; $f %= 4;"
        "$g = 6; $g &= 3; $h = 6; $h |= 3; $i = 'a'; $i ^= 'b'; $j = 1; $j <<= 65; $k = -8; $k >>= 1;");
    ASSERT_TRUE(run.result.has_value()) << run.error_text();
    const char* expected[][2] = {{"a", "\"x5\""}, {"b", "8"},          {"c", "-1"}, {"d", "12"},
                                 {"e", "float(3.5)"}, {"f", "3"},      {"g", "2"},  {"h", "7"},
                                 {"i", "\"\\x03\""}, {"j", "2"},       {"k", "-4"}};
    for (const auto& [name, value] : expected) EXPECT_EQ(render(run.global(name)), value) << name;
}

TEST(ExpressionsTest, ClosuresCaptureByValueWhenMade) {
    // $x is listed twice, once by reference and once by value, and is changed after the closure is
    // made.
    const auto run = run_php("$x = 1; $y = 'y'; $f = function ($p) use (&$x, $y, $x) { return $p; }; $x = 2;");
    ASSERT_TRUE(run.result.has_value()) << run.error_text();
    const auto f = run.global("f");
    ASSERT_TRUE(f.is_closure());
    const auto& captured = f.closure().captured;
    // Three names in the use list make two entries, since both forms of $x share one key.
    ASSERT_EQ(captured.size(), 2u);
    // The table holds the value from the moment of creation, even for the by-reference capture: 1,
    // not the later 2.
    EXPECT_EQ(render(captured.at("x")), "1");
    EXPECT_EQ(render(captured.at("y")), "\"y\"");
    ASSERT_NE(f.closure().params, nullptr);
    EXPECT_EQ(f.closure().params->size(), 1u);
}

// An operator on long operands does work of the operands' size in one step: that work
// counts as steps of the run, beside the steps of the script's own evaluation.
TEST(ExpressionsTest, OperatorsOnLongOperandsCountTheirWorkAsSteps) {
    // The strings are equal, so a comparison cannot stop at an early difference and has to go
    // through the whole 1 MiB.
    const std::string setup =
        "$x = str_repeat('7', 1048576); $y = str_repeat('7', 1048576); $a = array_fill(0, 16, $x); "
        "$b = array_fill(0, 16, $y);";
    // The baseline runs the same setup with a trivial last statement, so that subtracting its
    // steps leaves roughly the operator's own cost.
    const auto base = run_php(setup + " $r = 1;");
    ASSERT_TRUE(base.result.has_value()) << base.error_text();
    struct Row {
        const char* expr;
        std::uint64_t at_least;  // steps beyond the setup's, about a step per KiB
    };
    // 1 MiB is 1024 KiB, hence 1024 for one pass over an operand's length. The arrays compare 16
    // such pairs, and . and * are charged for both operands, 2048.
    const Row rows[] = {
        {"$x == $y", 1024},   {"$x != $y", 1024},     {"$x === $y", 1024}, {"$x < $y", 1024},
        {"$x >= $y", 1024},   {"$a == $b", 16 * 1024}, {"$x . $y", 2048},   {"$x ^ $y", 1024},
        {"~$x", 1024},        {"$x + 1", 1024},       {"(int)$x", 1024},   {"$x * $y", 2048},
    };
    for (const auto& row : rows) {
        const auto run = run_php(setup + " $r = " + row.expr + ";");
        ASSERT_TRUE(run.result.has_value()) << row.expr << ": " << run.error_text();
        EXPECT_GE(run.steps - base.steps, row.at_least) << row.expr;
    }
}

// The work of one operator may take the run past its step limit: the operator then
// answers no value and the run ends on the limit, even when it is the last step.
TEST(ExpressionsTest, AnOperatorCutShortByTheStepLimitEndsTheRun) {
    const std::string setup = "$d = str_repeat('7', 1048576); $e = str_repeat('7', 1048576); $r = 1;";
    const auto base = run_php(setup);
    ASSERT_TRUE(base.result.has_value()) << base.error_text();
    // A margin of 100 covers evaluating the last statement but not the 1024 or so steps that work
    // on 1 MiB costs, so the limit falls inside the operator.
    const support::PhpRunLimits limits{.steps = base.steps + 100};
    const std::string limit_error = "instruction limit exceeded (" + std::to_string(limits.steps) + ")";
    for (const char* last : {"$r = $d + 1;", "$r = $d == $e;", "$r = $d < $e;", "$r = (int)$d;", "$r = -$d;",
                             "$r += $d;"}) {
        const auto run = run_php(setup + " " + last, limits);
        EXPECT_EQ(run.error_text(), limit_error) << last;
        // $r was set to 1 by the setup; finding it unchanged shows that the assignment did not run
        // with a result from the interrupted operator.
        EXPECT_EQ(render(run.global("r")), "1") << last;
    }
}

TEST(ExpressionsTest, ExitWritesItsMessageAndStatusDigits) {
    EXPECT_EQ(run_php("exit(3);").output, "3");
    // die does not stop the script here: the echo after it still runs, which adds the '!'.
    EXPECT_EQ(run_php("die('bye'); echo '!';").output, "bye!");
}

TEST(ExpressionsTest, TracesReadsOfGlobalsElements) {
    const support::EnvVar trace("VM_TRACE_GLOBALS", "1");
    ::testing::internal::CaptureStderr();
    // str_pad_me is an undefined constant and so becomes that text. The 50-byte string is there to
    // be traced by length, $g to show that a copy of $GLOBALS is traced too, and $k to put an
    // escape byte into a key.
    const auto run = run_php("$x = str_pad_me; $s = '" + std::string(50, 'y') +
                             "'; $n = 5; $a = $GLOBALS['x']; $b = $GLOBALS['s']; $g = $GLOBALS; $c = $g['n']; "
                             "$k = \"n\\x1b[2J\"; $d = $GLOBALS[$k];");
    // The capture is ended before the first ASSERT, which would leave the test early on failure
    // with stderr still redirected.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ(render(run.global("c")), "5");
    EXPECT_NE(err.find("TRACE: $GLOBALS['x'] => \"str_pad_me\"\n"), std::string::npos) << err;
    EXPECT_NE(err.find("TRACE: $GLOBALS['s'] => str(50b)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("TRACE: $g['n'] => Int(5)\n"), std::string::npos) << err;
    // Control bytes of the script's text never reach the terminal raw.
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
}

TEST(ExpressionsTest, NoTraceWithoutTheVariable) {
    // The variable is explicitly made absent, so the result does not depend on the environment the
    // tests are started from.
    const support::EnvVar trace("VM_TRACE_GLOBALS", std::nullopt);
    ::testing::internal::CaptureStderr();
    (void)run_php("$x = 1; $a = $GLOBALS['x'];");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace eval_expressions_test
