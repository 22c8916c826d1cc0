// Call resolution and the functions the evaluator answers itself: by-reference array
// functions, preg_match with its match variable, introspection, output buffers, eval
// by name, the capture of written data and the trace of unanswered calls.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "php_vm/builtins/regex_engine.hpp"
#include "php_vm/eval/evaluator.hpp"
#include "php_vm/php_vm.hpp"
#include "php_vm/run_work.hpp"
#include "support/env_var.hpp"
#include "support/php_run.hpp"

namespace eval_calls_test {

using support::render;
using support::run_php;

// The name only labels the test; the code and the expected text work as a pair, so a case that
// checks several results puts them all into $r.
struct CallCase {
    const char* name;
    const char* code;
    const char* expected;  // render() of $r
};

class CallsTest : public ::testing::TestWithParam<CallCase> {};

TEST_P(CallsTest, GivesTheExpectedValue) {
    EXPECT_EQ(support::php_global_after(GetParam().code), GetParam().expected) << GetParam().code;
}

// GoogleTest makes this text part of the test's name, so a case's name must be unique within its
// group and hold only letters and digits.
std::string calls_case_name(const ::testing::TestParamInfo<CallCase>& info) { return info.param.name; }

// Names are matched without regard to case, and a name the evaluator answers itself wins over a
// user function, as compact shows. A failed lookup must not be remembered for good: late_fn gives
// null at first and 2 once eval has declared it. Nested calls must not share argument storage:
// substr gives 'bcd', which str_replace then turns into 'X' inside 'zbcdz', giving "zXz". The last
// two cases guard lookups against very long names and against thousands of different ones.
INSTANTIATE_TEST_SUITE_P(Resolution, CallsTest, ::testing::Values(
    CallCase{"NameInCapitalsReachesTheLibrary", "$f = 'STRLEN'; $r = $f('abcd');", "4"},
    CallCase{"ArrayByNameListsItsArguments", "$f = 'array'; $r = [$f(1, 'b'), $f()];",
             "[0 => [0 => 1, 1 => \"b\"], 1 => []]"},
    CallCase{"UnansweredNameIsNull", "$r = no_such_function_here(1, 2);", "null"},
    CallCase{"HandledNameBeatsAUserFunction",
             "function compact($n) { return 'user'; } $a = 1; $r = compact('a');", "[\"a\" => 1]"},
    CallCase{"DefineAndDefinedByName",
             "$d = 'define'; $q = 'defined'; $d('K', 5); $r = [$q('K'), $q('k'), K];",
             "[0 => true, 1 => false, 2 => 5]"},
    CallCase{"AssertOfANonStringIsTrue", "$f = 'assert'; $r = $f(0);", "true"},
    CallCase{"NameUnansweredFirstIsFoundOnceDeclared",
             "$a = late_fn(1); eval('function late_fn($x) { return $x + 1; }'); $r = [$a, late_fn(1)];",
             "[0 => null, 1 => 2]"},
    CallCase{"NameUnansweredFirstIsFoundOnceDeclaredInABlock",
             "$a = late2(); if ($a === null) { function late2() { return 3; } } $r = [$a, late2()];",
             "[0 => null, 1 => 3]"},
    CallCase{"UnansweredCallStillEvaluatesItsArguments", "$n = 0; no_such_fn($n = 5); $r = $n;", "5"},
    CallCase{"NestedCallsKeepTheirOwnArguments",
             "function two($a, $b) { return $a . '-' . $b; } "
             "$r = [str_replace(substr('abcdef', 1, 3), strtoupper('x'), 'zbcdz'), two(strrev('ab'), two(1, 2)), "
             "implode(',', [strlen('abc'), max(1, 5, 3)]), no_fn(1, 2, 3), strlen('four')];",
             "[0 => \"zXz\", 1 => \"ba-1-2\", 2 => \"3,5\", 3 => null, 4 => 4]"},
    CallCase{"SpellingsOfOneNameAnswerAlike", "$f = 'StrLen'; $g = 'strlen'; $r = [$f('ab'), $g('abc'), STRLEN('a')];",
             "[0 => 2, 1 => 3, 2 => 1]"},
    CallCase{"HandledNameThroughAStringInCapitals", "$a = [3, 1, 2]; $f = 'SORT'; $f($a); $r = $a;",
             "[0 => 1, 1 => 2, 2 => 3]"},
    CallCase{"LongNamesAreResolvedOnEveryCall",
             "eval('function ' . str_repeat('a', 100) . '() { return 9; }'); $f = str_repeat('A', 100); "
             "$r = [$f(), $f(), strlen($f)];",
             "[0 => 9, 1 => 9, 2 => 100]"},
    CallCase{"ManyBuiltNamesLeaveTheRestResolved",
             "for ($i = 0; $i < 5000; $i++) { $f = 'nofn' . $i; $f(); } $g = 'StrLen'; $r = [$g('abcd'), strlen('ab')];",
             "[0 => 4, 1 => 2]"}),
    calls_case_name);

// array_push numbers from the count of entries and not from the largest key: with one entry the
// new key is 1, which follows key 5 but overwrites an existing key 1, so the count returned stays
// 1. A negative splice length stops that far before the end: offset 1 and length -1 on four
// entries take out 2 and 3. Extreme offsets and lengths are clamped, so the smallest integer for
// both removes nothing. Only a plain variable is changed here; an element as the target is left
// alone.
INSTANTIATE_TEST_SUITE_P(ByReference, CallsTest, ::testing::Values(
    CallCase{"PushAfterTheOnlyKeyFive", "$a = [5 => 'x']; $n = array_push($a, 1); $r = [$n, $a];",
             "[0 => 2, 1 => [5 => \"x\", 1 => 1]]"},
    CallCase{"PushReplacesTheOnlyKeyOne", "$a = [1 => 'x']; $n = array_push($a, 1); $r = [$n, $a];",
             "[0 => 1, 1 => [1 => 1]]"},
    CallCase{"PushOfSeveralValues", "$a = []; array_push($a, 'a', 'b'); $r = $a;", "[0 => \"a\", 1 => \"b\"]"},
    CallCase{"PopTakesTheLastElement", "$a = ['k' => 1, 7 => 2]; $v = array_pop($a); $r = [$v, $a];",
             "[0 => 2, 1 => [\"k\" => 1]]"},
    CallCase{"PopOfAnEmptyArray", "$a = []; $r = [array_pop($a), $a];", "[0 => null, 1 => []]"},
    CallCase{"ShiftRenumbersIntegerKeys", "$a = [3 => 'a', 'k' => 'b', 9 => 'c']; $v = array_shift($a); $r = [$v, $a];",
             "[0 => \"a\", 1 => [\"k\" => \"b\", 0 => \"c\"]]"},
    CallCase{"UnshiftPutsValuesFirst", "$a = [5 => 'a', 'k' => 'b']; $n = array_unshift($a, 'x', 'y'); $r = [$n, $a];",
             "[0 => 4, 1 => [0 => \"x\", 1 => \"y\", 2 => \"a\", \"k\" => \"b\"]]"},
    CallCase{"SpliceNegativeOffset", "$a = [1, 2, 3]; $x = array_splice($a, -1); $r = [$x, $a];",
             "[0 => [0 => 3], 1 => [0 => 1, 1 => 2]]"},
    CallCase{"SpliceWithNegativeLengthAndReplacement",
             "$a = [1, 2, 3, 4]; $x = array_splice($a, 1, -1, 'x'); $r = [$x, $a];",
             "[0 => [0 => 2, 1 => 3], 1 => [0 => 1, 1 => \"x\", 2 => 4]]"},
    CallCase{"SpliceDropsStringKeys", "$a = ['a' => 1, 'b' => 2]; array_splice($a, 5); $r = $a;",
             "[0 => 1, 1 => 2]"},
    CallCase{"SpliceWithHugeCountsStaysInRange",
             "$a = [1, 2, 3]; $x = array_splice($a, 1, PHP_INT_MAX); $y = [1, 2, 3]; "
             "$z = array_splice($y, -9223372036854775807 - 1, -9223372036854775807 - 1); $r = [$x, $a, $z, $y];",
             "[0 => [0 => 2, 1 => 3], 1 => [0 => 1], 2 => [], 3 => [0 => 1, 1 => 2, 2 => 3]]"},
    CallCase{"SpliceOfANonArrayVariable", "$a = 'abc'; $r = [array_splice($a, 1), $a];", "[0 => [], 1 => \"abc\"]"},
    CallCase{"PushOntoAnElementIsNotTheEvaluators", "$a = ['x' => [1]]; array_push($a['x'], 2); $r = $a;",
             "[\"x\" => [0 => 1]]"},
    CallCase{"ParseStrIntoTheScope", "parse_str('a=1&&b&c[]=2&a=x'); $r = [$a, $b, isset($c)];",
             "[0 => \"x\", 1 => \"\", 2 => false]"}),
    calls_case_name);

// An invalid pattern and a failed search both give 0 and an empty array, so an old value of $m
// never survives. A group that took no part is kept as an empty string, also at the end of the
// list. The pattern 'a' with the flag i and the pattern 'ai' are run side by side because a lookup
// that joined pattern and flags into one text would confuse them. preg_match_all gives one list
// per group, each as long as the number of matches.
INSTANTIATE_TEST_SUITE_P(PregMatch, CallsTest, ::testing::Values(
    CallCase{"GroupThatTookNoPartIsEmpty", "$n = preg_match('/(a)(b)?/', 'a', $m); $r = [$n, $m];",
             "[0 => 1, 1 => [0 => \"a\", 1 => \"a\", 2 => \"\"]]"},
    CallCase{"InvalidPatternGivesZeroAndEmptyArray", "$m = 'old'; $n = preg_match('/(/', 'a', $m); $r = [$n, $m];",
             "[0 => 0, 1 => []]"},
    CallCase{"NoMatchEmptiesTheVariable", "$m = 'old'; $n = preg_match('/z/', 'a', $m); $r = [$n, $m];",
             "[0 => 0, 1 => []]"},
    CallCase{"ElementAsThirdArgumentStoresNothing", "$m = ['k' => 0]; $n = preg_match('/a/', 'a', $m['k']); $r = [$n, $m];",
             "[0 => 1, 1 => [\"k\" => 0]]"},
    CallCase{"CaselessModifierAndDotAll", "preg_match('/A.B/i', \"a\\nb\", $m); $r = $m;", "[0 => \"a\\x0ab\"]"},
    CallCase{"NamedGroupInPhpSpelling", "$n = preg_match('/(?<word>[a-z]+)/', '12 ab', $m); $r = [$n, $m];",
             "[0 => 1, 1 => [0 => \"ab\", 1 => \"ab\"]]"},
    CallCase{"BinarySubjectKeepsItsBytes", "preg_match('/(.)\\x00(.)/', \"\\xff\\x00\\xfe\", $m); $r = $m;",
             "[0 => \"\\xff\\x00\\xfe\", 1 => \"\\xff\", 2 => \"\\xfe\"]"},
    CallCase{"FlagsAreNotPartOfThePattern",
             "$r = [preg_match('/a/i', 'A', $m), preg_match('/ai/', 'A', $m), preg_match('/ai/', 'ai', $m)];",
             "[0 => 1, 1 => 0, 2 => 1]"},
    CallCase{"AllCollectsEveryMatchPerGroup", "$n = preg_match_all('/(\\d)(x)?/', '1x2', $m); $r = [$n, $m];",
             "[0 => 2, 1 => [0 => [0 => \"1x\", 1 => \"2\"], 1 => [0 => \"1\", 1 => \"2\"], 2 => [0 => \"x\", 1 => \"\"]]]"},
    CallCase{"AllWithoutAMatch", "$n = preg_match_all('/z/', 'abc', $m); $r = [$n, $m];",
             "[0 => 0, 1 => [0 => []]]"}),
    calls_case_name);

// Function and class names are compared without regard to case. At global scope there are no
// arguments, so an index out of range and a missing index both give false. compact leaves out $b
// because it is null, 'c' because it is unset, and 5 because it names no variable.
INSTANTIATE_TEST_SUITE_P(Introspection, CallsTest, ::testing::Values(
    CallCase{"FunctionExistsOfHandledAndLibraryNames",
             "$r = [function_exists('EVAL'), function_exists('strrev'), function_exists('nothing_defines_this'), "
             "is_callable('call_user_func')];",
             "[0 => true, 1 => true, 2 => false, 3 => true]"},
    CallCase{"FunctionExistsOfADeclaredFunction", "function My_Fn() {} $r = function_exists('my_fn');", "true"},
    CallCase{"IsCallableOfAClosureIsFalse", "$c = function () {}; $r = is_callable($c);", "false"},
    CallCase{"ClassAndMemberQueries",
             "class Foo { public $p = 1; } $o = new Foo(); "
             "$r = [class_exists('FOO'), class_exists('Bar'), property_exists('foo', 'p'), property_exists('Foo', 'q'), "
             "method_exists('Bar', 'm')];",
             "[0 => true, 1 => false, 2 => true, 3 => false, 4 => false]"},
    CallCase{"ArgumentsAtGlobalScope", "$r = [func_get_args(), func_num_args(), func_get_arg(7), func_get_arg()];",
             "[0 => [], 1 => 0, 2 => false, 3 => false]"},
    CallCase{"CompactSkipsNullAndUnset", "$a = 1; $b = null; $r = compact('a', ['b', 'c'], 5);", "[\"a\" => 1]"},
    CallCase{"GetDefinedVarsOfTheScope", "$x = 1; $v = get_defined_vars(); $r = [$v['x'], isset($v['_SERVER'])];",
             "[0 => 1, 1 => true]"}),
    calls_case_name);

// Each name the evaluator answers itself exists for the script, whether or not the
// library has it too.
TEST(CallsIntrospectionTest, FunctionExistsReportsEveryNameTheEvaluatorAnswers) {
    // Going through the evaluator's own list means that a name added there is tested here without
    // a new case.
    for (const std::string_view name : php_vm::evaluator::resolver_names()) {
        const std::string code = "$r = function_exists('" + std::string(name) + "');";
        EXPECT_EQ(support::php_global_after(code), "true") << name;
    }
}

// With no buffer open, the reading calls give an empty string and the ending calls still give
// true. In the nested case the inner flush appends 'b' to the outer buffer, which already holds
// 'a', so cleaning the outer one returns "ab".
INSTANTIATE_TEST_SUITE_P(OutputBuffers, CallsTest, ::testing::Values(
    CallCase{"GetCleanWithoutABuffer", "$r = [ob_get_clean(), ob_get_contents(), ob_end_clean(), ob_end_flush()];",
             "[0 => \"\", 1 => \"\", 2 => true, 3 => true]"},
    CallCase{"BufferHoldsEchoUntilCleaned", "ob_start(); echo 'x'; $a = ob_get_contents(); $b = ob_get_clean(); $r = [$a, $b];",
             "[0 => \"x\", 1 => \"x\"]"},
    CallCase{"NestedBuffersFlushOutward",
             "ob_start(); echo 'a'; ob_start(); echo 'b'; ob_end_flush(); $r = ob_get_clean();", "\"ab\""}),
    calls_case_name);

// $seen is read while the buffer is open, which shows that 'x' was held there; the flush then
// moves it to the main output ahead of the unbuffered 'y'.
TEST(CallsOutputTest, FlushWritesToTheMainOutputOnlyAtTheEnd) {
    const auto run = run_php("ob_start(); echo 'x'; $seen = ob_get_contents(); ob_end_flush(); echo 'y';");
    ASSERT_TRUE(run.result.has_value()) << run.error_text();
    EXPECT_EQ(render(run.global("seen")), "\"x\"");
    EXPECT_EQ(run.output, "xy");
    // Ending a buffer must also remove it: one left on the stack would have swallowed the 'y'.
    EXPECT_TRUE(run.output_buffers.empty());
}

// The three writes sit around the threshold: 19 bytes are not recorded, exactly 20 are, and
// file_put_contents passes 26. The last fwrite has no data argument and must neither record
// anything nor fail the run.
TEST(CallsCaptureTest, WrittenDataOfTwentyBytesOrMoreIsCaptured) {
    const std::string twenty(20, 'p');
    const auto run = run_php("$h = fopen('/tmp/x', 'w'); $a = fwrite($h, '" + std::string(19, 'q') + "'); $b = fputs($h, '" +
                             twenty + "'); $c = file_put_contents('/tmp/y', 'data: " + twenty + "'); fwrite($h);");
    ASSERT_TRUE(run.result.has_value()) << run.error_text();
    // The order is that of the writes, and the recorded text is the whole data, with its "data: "
    // prefix.
    EXPECT_EQ(run.eval_strings, (std::vector<std::string>{twenty, "data: " + twenty}));
    // The library's substitute still answers the writes.
    EXPECT_FALSE(run.global("a").is_null());
    EXPECT_FALSE(run.global("b").is_null());
    EXPECT_FALSE(run.global("c").is_null());
}

// Twelve pairs make 24 bytes, enough to pass the threshold of 20; the pair holds a zero byte and a
// byte that is not valid UTF-8, so both kinds must survive the recording.
TEST(CallsCaptureTest, WrittenBinaryDataKeepsItsBytes) {
    const auto run = run_php("$h = fopen('/tmp/x', 'w'); fwrite($h, str_repeat(\"\\xff\\x00\", 12));");
    ASSERT_TRUE(run.result.has_value()) << run.error_text();
    std::string expected;
    // The length 2 is needed: without it the string would end at the zero byte and hold only the
    // first byte of the pair.
    for (int i = 0; i < 12; ++i) expected += std::string("\xff\0", 2);
    EXPECT_EQ(run.eval_strings, std::vector<std::string>{expected});
}

// Two ways of meeting the limit are told apart: preg_match_all stops collecting and carries on,
// while array_push and array_unshift fail the run.
TEST(CallsLimitsTest, ArrayBuildersStayWithinTheRunsEntryLimit) {
    const support::PhpRunLimits limits{.array_entries = 3};
    // There are five matches, but with a limit of three both the returned count and the list for
    // group 0 stop at 3, so the two stay in agreement.
    EXPECT_EQ(support::php_global_after("$n = preg_match_all('/a/', 'aaaaa', $m); $r = [$n, count($m[0])];", "r", limits),
              "[0 => 3, 1 => 3]");
    EXPECT_EQ(support::php_global_after("$a = [1, 2, 3]; array_push($a, 4);", "a", limits),
              "error: " + php_vm::value::VmError::array_size_limit(3).to_string());
    // Two entries and two more would make four. The error names the limit, 3, and not the size
    // that was asked for.
    EXPECT_EQ(support::php_global_after("$a = [1, 2]; array_unshift($a, 0, 0);", "a", limits),
              "error: " + php_vm::value::VmError::array_size_limit(3).to_string());
    // Replacing in place takes no new entry.
    EXPECT_EQ(support::php_global_after("$a = [1, 2, 3]; array_splice($a, 0, 1, 'x'); $r = $a;", "r", limits),
              "[0 => \"x\", 1 => 2, 2 => 3]");
}

// The names and lists these calls work through may be as long as the run's limits:
// their work counts as steps of the run.
TEST(CallsLimitsTest, CallsOnLongNamesAndListsCountTheirWorkAsSteps) {
    namespace run_work = php_vm::run_work;
    // $x is a name of 1024 * 1024 bytes. $n holds the 8000 names v0 to v7999, made by joining the
    // numbers with ',v' and splitting again, and $e gives each of them the value 1.
    const std::string setup =
        "$x = str_repeat(str_repeat('f', 1024), 1024);"
        "$n = explode(',', 'v' . implode(',v', range(0, 7999))); $e = array_fill_keys($n, 1);";
    // The set-up alone, measured once. Its steps are subtracted below so that only the work of the
    // tested call is compared.
    const auto base = run_php(setup + " $r = 1;");
    ASSERT_TRUE(base.result.has_value()) << base.error_text();
    // An entry's work for each of the 8000, less what the meter may not have counted
    // yet when the run ends.
    constexpr std::uint64_t ENTRIES_STEPS =
        (8000 * run_work::ENTRY - run_work::UNITS_PER_CHECK) / run_work::UNITS_PER_STEP;
    struct Row {
        const char* call;
        std::uint64_t at_least;  // steps beyond the setup's
    };
    // The bound of 1024 is one step for each 1024 bytes of the name in $x. The calls that take a
    // list are bounded by its number of entries instead.
    const Row rows[] = {
        {"function_exists($x)", 1024}, {"class_exists($x)", 1024}, {"call_user_func($x)", 1024},
        {"array_map($x, [1])", 1024},  {"compact($n)", ENTRIES_STEPS}, {"extract($e)", ENTRIES_STEPS},
    };
    for (const auto& row : rows) {
        const auto run = run_php(setup + " $r = " + row.call + ";");
        ASSERT_TRUE(run.result.has_value()) << row.call << ": " << run.error_text();
        // A lower bound and not an exact count, since the call has steps of its own beyond the
        // work on its name or list.
        EXPECT_GE(run.steps - base.steps, row.at_least) << row.call;
    }
}

// $x is set inside the evaluated code and read as a global afterwards, so the code shared the
// caller's variables; its return value, 5 + 1, becomes the value of the call.
TEST(CallsEvalTest, EvalThroughAVariableRunsInTheCallersScope) {
    const auto run = run_php("$f = 'EVAL'; $r = $f('$x = 5; return $x + 1;');");
    ASSERT_TRUE(run.result.has_value()) << run.error_text();
    EXPECT_EQ(render(run.global("x")), "5");
    EXPECT_EQ(render(run.global("r")), "6");
    EXPECT_EQ(run.eval_strings, std::vector<std::string>{"$x = 5; return $x + 1;"});
}

// Evaluated code may begin with an open tag or not, and the record keeps it exactly as it was
// passed. A string given to assert is run and recorded like one given to eval.
TEST(CallsEvalTest, CodeWithAnOpenTagRunsUnchanged) {
    const auto run = run_php("<?php $f = 'eval'; $f('<?php $x = 2;'); $a = 'assert'; $a('$y = 3;');");
    ASSERT_TRUE(run.result.has_value()) << run.error_text();
    EXPECT_EQ(render(run.global("x")), "2");
    EXPECT_EQ(render(run.global("y")), "3");
    EXPECT_EQ(run.eval_strings, (std::vector<std::string>{"<?php $x = 2;", "$y = 3;"}));
}

// The first string does not parse and the second throws. Neither may end the outer script, so $t
// is still set, and both are recorded although they failed.
TEST(CallsEvalTest, CodeThatFailsIsRecordedAndGivesNull) {
    const auto run = run_php("$f = 'eval'; $r = $f('$x = ;'); $s = $f('throw new Exception(\"e\");'); $t = 1;");
    ASSERT_TRUE(run.result.has_value()) << run.error_text();
    EXPECT_EQ(render(run.global("r")), "null");
    EXPECT_EQ(render(run.global("t")), "1");
    EXPECT_EQ(run.eval_strings.size(), 2U);
    EXPECT_EQ(run.eval_strings[0], "$x = ;");
}

// With a depth of 0 the first eval already fails the run. Its code must be in the record all the
// same, which holds only if it is recorded before the depth is checked; $x is null because the
// code never ran.
TEST(CallsEvalTest, DepthLimitFailsAfterTheCodeWasRecorded) {
    const auto run = run_php("$f = 'eval'; $f('$x = 1;');", {.eval_depth = 0});
    EXPECT_EQ(run.error_text(), php_vm::value::VmError::max_eval_depth(0).to_string());
    EXPECT_EQ(run.eval_strings, std::vector<std::string>{"$x = 1;"});
    EXPECT_EQ(render(run.global("x")), "null");

    // At the limit the code runs; one layer past it fails inside the outer layer, whose
    // errors are dropped.
    const auto nested = run_php("$f = 'eval'; $f('$x = 1; $f(\\'$y = 2;\\');');", {.eval_depth = 1});
    // The run succeeds here, unlike the one above, because the limit was hit inside evaluated code
    // and not in the script itself.
    ASSERT_TRUE(nested.result.has_value()) << nested.error_text();
    EXPECT_EQ(render(nested.global("x")), "1");
    EXPECT_EQ(render(nested.global("y")), "null");
    // The outer code is recorded before the inner. Its text is what PHP made of the literal, so
    // the escaped quotes around '$y = 2;' appear as plain ones.
    EXPECT_EQ(nested.eval_strings, (std::vector<std::string>{"$x = 1; $f('$y = 2;');", "$y = 2;"}));
}

// Errors inside eval are dropped, but a used-up step limit must still stop the script: if the run
// could go on after the call, $after would be set.
TEST(CallsEvalTest, AnExhaustedRunFailsAtItsNextStep) {
    const auto run = run_php("$f = 'eval'; $f('while (true) {}'); $after = 1;", {.steps = 5000});
    EXPECT_EQ(run.error_text(), "instruction limit exceeded (5000)");
    EXPECT_EQ(render(run.global("after")), "null");
}

TEST(CallsDebugTest, UnansweredCallIsTracedWithItsArguments) {
    // Even an empty value switches the trace on; what counts is that the variable is set.
    const support::EnvVar debug("VM_DEBUG", "");
    ::testing::internal::CaptureStderr();
    const auto run = run_php("nothing_answers_me('" + std::string(100, 'a') + "', 'b', 'c');");
    // Taken before the ASSERT below, which can leave the test early: a capture still in place
    // would make the next CaptureStderr fail.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(run.result.has_value()) << run.error_text();
    // args=3 counts all the arguments, but only the first two are printed. A string longer than 60
    // bytes is cut there and followed by its full length, here 100.
    EXPECT_EQ(err, "DBG unresolved_fn: \"nothing_answers_me\" args=3 [\"" + std::string(60, 'a') + "...(100b)\", \"b\"]\n");
}

TEST(CallsDebugTest, TraceEscapesControlBytesOfScriptText) {
    const support::EnvVar debug("VM_DEBUG", "1");
    ::testing::internal::CaptureStderr();
    // The function name holds an escape byte and a newline, the argument a bell and a carriage
    // return, so the name and the arguments both have to be escaped.
    const auto run = run_php("$f = \"bad\\x1b[2J\\nname\"; $f(\"\\x07\\r\");");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(run.result.has_value()) << run.error_text();
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
    EXPECT_EQ(err.find('\x07'), std::string::npos) << err;
    EXPECT_EQ(err.find('\r'), std::string::npos) << err;
    // One line, whatever the script's text holds.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    // Only the text before the first control byte is compared, which leaves the spelling of the
    // escapes open.
    EXPECT_TRUE(err.starts_with("DBG unresolved_fn: \"bad")) << err;
}

// Sets the variable to no value at all, so the result does not depend on the environment the tests
// are started from.
TEST(CallsDebugTest, NoTraceWithoutTheVariable) {
    const support::EnvVar debug("VM_DEBUG", std::nullopt);
    ::testing::internal::CaptureStderr();
    (void)run_php("nothing_answers_me(1);");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The cleaner's simulated input: a hash of the stand-in "1" is "1".
TEST(CallsSimulateInputTest, HashOfOneIsOneOnlyWithTheSwitch) {
    // Three hashes of "1", one of them given as an integer, stand beside two controls: a hash of
    // another text and a function that is no hash. The controls must come out the same with the
    // switch on and off.
    const std::string code = "<?php $r = [md5('1'), sha1(1), crc32('1'), md5('2'), strrev('1')];";
    for (const bool on : {false, true}) {
        // Each pass gets a new machine, so nothing from the run without the switch can carry over
        // into the run with it.
        php_vm::PhpVm vm;
        // Set before run(), as the script's hash calls depend on it.
        vm.fill_missing_superglobals = on;
        std::string r;
        // The value is rendered to text inside the callback, where the evaluator is at hand, so
        // that it can be compared after run() has returned.
        const auto result = vm.run(code, [&](const php_vm::evaluator::Evaluator& ev) {
            r = render(php_vm::evaluator::variable(ev, "r"));
        });
        ASSERT_TRUE(result.has_value());
        // Without the switch crc32 gives the checksum as a signed 32-bit number: 2212294583 -
        // 4294967296 = -2082672713.
        if (on)
            EXPECT_EQ(r, "[0 => \"1\", 1 => \"1\", 2 => \"1\", 3 => \"c81e728d9d4c2f636f067f89cc14862c\", 4 => \"1\"]");
        else
            EXPECT_EQ(r, "[0 => \"c4ca4238a0b923820dcc509a6f75849b\", 1 => \"356a192b7913b04c54574d18c28d46e6395428ab\", "
                         "2 => -2082672713, 3 => \"c81e728d9d4c2f636f067f89cc14862c\", 4 => \"1\"]");
    }
    EXPECT_TRUE(php_vm::evaluator::is_hash_function("hash_hmac"));
    // The name has to be in lower case already; a caller that holds a name as the script spelled
    // it must convert it first.
    EXPECT_FALSE(php_vm::evaluator::is_hash_function("MD5"));
}

// A cached expression is found by its pattern together with its flags. The same request returns
// the same object, and changing one flag gives another, since an expression compiled under other
// flags would match differently.
TEST(CallsRegexCacheTest, CompiledExpressionsAreSharedAndBounded) {
    php_vm::PhpVm vm;
    const auto first = vm.get_regex("a+", true, true, false);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(vm.get_regex("a+", true, true, false), first);
    EXPECT_NE(vm.get_regex("a+", false, true, false), first);
    EXPECT_NE(vm.get_regex("a+", true, true, true), first);
    EXPECT_EQ(vm.get_regex("(", false, false, false), nullptr);
    // The three are a+ under its three sets of flags. The pattern that failed to compile gave null
    // and takes no place.
    EXPECT_EQ(vm.regex_cache.size(), 3U);
    // With the three above this makes 43 different expressions. If the bound were raised to 43 or
    // more, the loop would no longer reach it and would prove nothing about eviction.
    for (int i = 0; i < 40; ++i) {
        ASSERT_NE(vm.get_regex("p" + std::to_string(i), false, false, false), nullptr);
        // Checked after each insertion, so the cache may not exceed its bound even for a moment
        // between two requests.
        EXPECT_LE(vm.regex_cache.size(), php_vm::builtins::REGEX_CACHE_ENTRIES);
    }
}

// These need user functions, closures and calls by name, built beside this file.
TEST(CallsAfterMergeTest, UserFunctionsAndCallbacks) {
    // The call passes two arguments to a function that declares one. func_num_args counts both,
    // which gives "ba" followed by 2, while func_get_args outside any function is empty.
    EXPECT_EQ(support::php_global_after("function my_rev($s) { return strrev($s) . func_num_args(); } "
                                        "$f = 'MY_REV'; $r = [$f('ab', 1), func_get_args()];"),
              "[0 => \"ba2\", 1 => []]");
    EXPECT_EQ(support::php_global_after("$c = function ($a) { return $a * 2; }; $r = [$c(4), call_user_func($c, 5)];"),
              "[0 => 8, 1 => 10]");
    // f(1) has no argument at index 1, so func_get_arg gives false there.
    EXPECT_EQ(support::php_global_after("function f() { return func_get_arg(1); } $r = [f(1, 2), f(1), "
                                        "call_user_func_array('strtoupper', ['ab'])];"),
              "[0 => 2, 1 => false, 2 => \"AB\"]");
    // The handler is registered under another spelling of its name and is still found. It gets
    // level, message, file and line, and what it returns becomes the value of trigger_error.
    EXPECT_EQ(support::php_global_after("function h($l, $m, $f, $n) { return [$l, $m, $f, $n]; } "
                                        "set_error_handler('H'); $r = trigger_error('m');"),
              "[0 => 256, 1 => \"m\", 2 => \"/tmp/file.php\", 3 => 0]");
    // A binary payload through a callback comes out as a direct call gives it.
    EXPECT_EQ(support::php_global_after("$z = gzdeflate(\"\\xff\\x00\\x80\"); "
                                        "$r = call_user_func('gzinflate', $z) === gzinflate($z);"),
              "true");
}

}  // namespace eval_calls_test
