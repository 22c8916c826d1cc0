// The array functions the evaluator runs itself: the by-reference sorts, the user
// sorts, array_map, array_filter and array_walk.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "php_vm/eval/eval_internal.hpp"
#include "php_vm/parse/parser.hpp"
#include "php_vm/parse/tokenizer.hpp"
#include "php_vm/php_vm.hpp"
#include "support/php_run.hpp"

namespace eval_array_callbacks_test {

using php_vm::evaluator::Evaluator;
using php_vm::value::PhpValue;
using support::render;

// A script whose last statement is a call: the statements before it run in `ev`, the
// call's argument expressions are kept for the test to hand over.
struct CallbacksScript {
    std::vector<php_vm::ast::Stmt> statements;

    CallbacksScript(Evaluator& ev, std::string_view code) {
        const std::string source = "<?php " + std::string(code);
        auto tokens = php_vm::tokenizer::Tokenizer{.input = source}.tokenize();
        EXPECT_TRUE(tokens);
        auto parsed = php_vm::parser::Parser{.tokens = *tokens}.parse();
        EXPECT_TRUE(parsed);
        statements = std::move(*parsed);
        EXPECT_FALSE(statements.empty());
        EXPECT_TRUE(ev.exec_stmts(std::span(statements).first(statements.size() - 1)));
    }

    std::span<const php_vm::ast::Expr> call_args() const {
        const auto* expr = std::get_if<php_vm::ast::Stmt::Expression>(&statements.back().node);
        EXPECT_TRUE(expr);
        const auto* call = std::get_if<php_vm::ast::Expr::FunctionCall>(&expr->expr.node);
        EXPECT_TRUE(call);
        return call->args;
    }

    // The evaluated arguments of the call.
    std::vector<PhpValue> call_values(Evaluator& ev) const {
        std::vector<PhpValue> values;
        for (const auto& arg : call_args()) values.push_back(*ev.eval_expr(arg));
        return values;
    }
};

struct SortRow {
    const char* setup;
    const char* call;  // sort($a) and the like; the name picks the operation
    const char* expected;  // render() of $a afterwards
};

class ByReferenceSort : public ::testing::TestWithParam<SortRow> {};

TEST_P(ByReferenceSort, StoresTheSortedArray) {
    php_vm::PhpVm vm;
    Evaluator ev(vm);
    const std::string code = std::string(GetParam().setup) + GetParam().call + ";";
    CallbacksScript script(ev, code);
    const std::string call = GetParam().call;
    const std::string name = call.substr(0, call.find('('));
    const bool assoc = name == "asort" || name == "arsort" || name == "ksort" || name == "krsort";
    auto r = assoc ? ev.eval_assoc_sort_byref(name, script.call_args()) : ev.eval_sort_byref(name, script.call_args());
    ASSERT_TRUE(r);
    EXPECT_EQ(render(*r), "true");
    EXPECT_EQ(render(ev.get_var("a")), GetParam().expected) << code;
}

INSTANTIATE_TEST_SUITE_P(Cases, ByReferenceSort, ::testing::Values(
    // SORT_REGULAR: numbers and numeric strings as numbers, other strings as bytes.
    SortRow{"$a = [10, 9, 2];", "sort($a)", "[0 => 2, 1 => 9, 2 => 10]"},
    SortRow{"$a = [10, 9, 2];", "rsort($a)", "[0 => 10, 1 => 9, 2 => 2]"},
    SortRow{"$a = ['10', '9', '1e1', '2.5'];", "sort($a)", "[0 => \"2.5\", 1 => \"9\", 2 => \"10\", 3 => \"1e1\"]"},
    SortRow{"$a = ['x' => 'b', 'y' => 'a'];", "sort($a)", "[0 => \"a\", 1 => \"b\"]"},
    SortRow{"$a = ['x' => 'b', 'y' => 'a'];", "asort($a)", "[\"y\" => \"a\", \"x\" => \"b\"]"},
    SortRow{"$a = ['x' => 'b', 'y' => 'a'];", "arsort($a)", "[\"x\" => \"b\", \"y\" => \"a\"]"},
    // PHP 7 compares an integer with a non-numeric string as numbers: 'a' is 0.
    SortRow{"$a = ['b' => 1, 10 => 2, 9 => 3, 'a' => 4];", "ksort($a)",
            "[\"a\" => 4, \"b\" => 1, 9 => 3, 10 => 2]"},
    SortRow{"$a = ['b' => 1, 10 => 2, 9 => 3, 'a' => 4];", "krsort($a)",
            "[10 => 2, 9 => 3, \"b\" => 1, \"a\" => 4]"},
    SortRow{"$a = [1, 'a', 0];", "sort($a)", "[0 => 0, 1 => \"a\", 2 => 1]"},
    // The flags: SORT_STRING compares the string forms, SORT_NUMERIC the numbers.
    SortRow{"$a = [10, 9, 2];", "sort($a, SORT_STRING)", "[0 => 10, 1 => 2, 2 => 9]"},
    SortRow{"$a = ['1e1', '0x1A', '9'];", "rsort($a, SORT_NUMERIC)", "[0 => \"1e1\", 1 => \"9\", 2 => \"0x1A\"]"},
    SortRow{"$a = [10 => 'x', 9 => 'y', 'a' => 'z'];", "ksort($a, SORT_STRING)",
            "[10 => \"x\", 9 => \"y\", \"a\" => \"z\"]"},
    SortRow{"$a = ['B', 'a', 'C'];", "sort($a, SORT_STRING | 8)", "[0 => \"a\", 1 => \"B\", 2 => \"C\"]"},
    SortRow{"$a = ['k' => 'z', 'j' => 'y', 5 => 'x'];", "shuffle($a)", "[0 => \"z\", 1 => \"y\", 2 => \"x\"]"},
    // Not stable, as in PHP 7.4: of three entries, the first two equal ones may swap.
    SortRow{"$a = ['x' => 2, 'y' => 1, 'z' => 1];", "asort($a)", "[\"z\" => 1, \"y\" => 1, \"x\" => 2]"},
    SortRow{"$a = ['p' => '1', 'q' => 1, 'r' => '0', 's' => true];", "asort($a)",
            "[\"r\" => \"0\", \"p\" => \"1\", \"q\" => 1, \"s\" => true]"},
    // Arrays by size first, then entry by entry; null below everything but false.
    SortRow{"$a = [[1, 2], [3], null, [0, 5]];", "sort($a)",
            "[0 => null, 1 => [0 => 3], 2 => [0 => 0, 1 => 5], 3 => [0 => 1, 1 => 2]]"},
    // Bytes compare unsigned, a prefix first.
    SortRow{"$a = [\"\\xff\", 'ab', 'a', \"\\x01\"];", "sort($a)",
            "[0 => \"\\x01\", 1 => \"a\", 2 => \"ab\", 3 => \"\\xff\"]"},
    // Nothing to sort: the variable stays as it was.
    SortRow{"$a = 'text';", "sort($a)", "\"text\""},
    SortRow{"$a = [3, 1]; $b = 'a';", "sort($$b)", "[0 => 3, 1 => 1]"},
    SortRow{"$a = ['k' => [3, 1]];", "sort($a['k'])", "[\"k\" => [0 => 3, 1 => 1]]"},
    SortRow{"$a = [];", "ksort($a)", "[]"}));

// More than 16 entries take the partitioning path: every order of 40 distinct values
// tried here comes out sorted, and so do many equal ones.
TEST(ArrayCallbacksTest, LongerArraysSortLikeShortOnes) {
    for (const char* setup : {"$a = range(40, 1);", "$a = []; for ($i = 0; $i < 40; $i++) $a[] = ($i * 17) % 40;",
                              "$a = array_merge(range(1, 20), range(1, 20));",
                              "$a = []; for ($i = 0; $i < 1500; $i++) $a[] = ($i * 7919) % 1500;"}) {
        const auto run = support::run_php(std::string(setup) +
                                          " $b = $a; sort($a); $ok = true;"
                                          "for ($i = 1; $i < count($a); $i++) if ($a[$i - 1] > $a[$i]) $ok = false;"
                                          "rsort($b); $ok2 = $b[0] >= $b[count($b) - 1];");
        ASSERT_TRUE(run.result.has_value()) << setup << ": " << run.error_text();
        EXPECT_EQ(render(run.global("ok")), "true") << setup;
        EXPECT_EQ(render(run.global("ok2")), "true") << setup;
    }
}

TEST(ArrayCallbacksTest, MixedKeysSortWithoutFault) {
    // Integer and string keys compare in a cycle (10 < "5x" < 9 < 10): any stable
    // order will do, but every entry must survive.
    php_vm::PhpVm vm;
    Evaluator ev(vm);
    std::string setup = "$a = [";
    for (int i = 0; i < 200; ++i) setup += std::to_string(i) + " => 1, '" + std::to_string(i) + "x' => 2, ";
    setup += "];";
    CallbacksScript script(ev, setup + "ksort($a);");
    ASSERT_TRUE(ev.eval_assoc_sort_byref("ksort", script.call_args()));
    EXPECT_EQ(ev.get_var("a").array().size(), 400u);
}

// A sort of long strings counts the bytes it compares as steps of the run: one that
// the step limit cuts short ends the run and leaves the array as it was.
TEST(ArrayCallbacksTest, ASortCutShortByTheStepLimitLeavesTheArrayAsItWas) {
    // 1000 strings of 100 KB that differ in their last byte: some 9,000 comparisons of
    // 100 KB each, near a million steps' worth.
    const std::string setup =
        "$p = str_repeat('s', 100000); $hi = $p . 'b'; $lo = $p . 'a'; $a = [];"
        "for ($i = 0; $i < 1000; $i++) { $a['k' . $i] = $i % 2 ? $lo : $hi; }";
    for (const char* sort : {"sort", "rsort", "asort", "arsort"}) {
        const auto whole = support::run_php(setup + " " + sort + "($a);");
        ASSERT_TRUE(whole.result.has_value()) << sort << ": " << whole.error_text();
        EXPECT_GT(whole.steps, 500'000U) << sort;

        const auto cut = support::run_php(setup + " " + sort + "($a);", {.steps = 200'000});
        EXPECT_EQ(cut.error_text(), "instruction limit exceeded (200000)") << sort;
        const PhpValue a = cut.global("a");
        ASSERT_TRUE(a.is_array()) << sort;
        ASSERT_EQ(a.array().size(), 1000U) << sort;
        const auto& first_key = a.array().map().entry_at(0).first;
        EXPECT_TRUE(first_key.is_str() && first_key.as_str() == "k0") << sort;
        EXPECT_EQ(a.array().map().entry_at(0).second.string().bytes().back(), 'b') << sort;
        EXPECT_EQ(a.array().map().entry_at(1).second.string().bytes().back(), 'a') << sort;
    }
}

TEST(ArrayCallbacksTest, UserSortsReorderTheVariableAndCountSteps) {
    php_vm::PhpVm vm;
    Evaluator ev(vm);
    CallbacksScript script(ev, "function cmp($x, $y) { return $x - $y; } $a = ['p' => 3, 'q' => 1, 'r' => 2];"
                               "usort($a, 'cmp');");
    const auto before = vm.instruction_count;
    auto r = ev.eval_usort_byref("usort", script.call_args());
    ASSERT_TRUE(r);
    EXPECT_EQ(render(*r), "true");
    EXPECT_EQ(render(ev.get_var("a")), "[0 => 1, 1 => 2, 2 => 3]");
    // Three comparisons for three values, each a step beside the callback's own.
    EXPECT_GE(vm.instruction_count - before, 6u);

    const std::vector<PhpValue> not_array{PhpValue::from_bytes("abc"), PhpValue::from_bytes("cmp")};
    EXPECT_EQ(render(*ev.eval_usort("usort", not_array)), "false");
}

TEST(ArrayCallbacksTest, UserSortsKeepOrPassKeys) {
    const std::string cmp = "function cmp($x, $y) { return strcmp($x, $y); } ";
    EXPECT_EQ(support::php_global_after(cmp + "$r = ['x' => 'b', 'y' => 'a', 'z' => 'c']; uasort($r, 'cmp');"),
              "[\"y\" => \"a\", \"x\" => \"b\", \"z\" => \"c\"]");
    EXPECT_EQ(support::php_global_after(cmp + "$r = ['b' => 1, 'c' => 2, 'a' => 3]; uksort($r, 'cmp');"),
              "[\"a\" => 3, \"b\" => 1, \"c\" => 2]");
    EXPECT_EQ(support::php_global_after("$r = [3, 1, 2]; usort($r, function ($x, $y) { return $y - $x; });"),
              "[0 => 3, 1 => 2, 2 => 1]");
    // Array callbacks reach the method.
    EXPECT_EQ(support::php_global_after("class S { static function by($x, $y) { return $x - $y; }"
                                        "  function rev($x, $y) { return $y - $x; } }"
                                        "$r = [2, 3, 1]; usort($r, ['S', 'by']); $o = new S(); $q = $r;"
                                        "usort($q, [$o, 'rev']); $r = [$r, $q];"),
              "[0 => [0 => 1, 1 => 2, 2 => 3], 1 => [0 => 3, 1 => 2, 2 => 1]]");
    // A value that is no variable is sorted for the callback's sake and dropped.
    EXPECT_EQ(support::php_global_after("$n = 0; function c($x, $y) { global $n; $n++; return $x - $y; }"
                                        "$r = [usort([3, 1, 2], 'c'), $n];"),
              "[0 => true, 1 => 3]");
}

TEST(ArrayCallbacksTest, UserSortCallsThePairsInPhpsOrder) {
    EXPECT_EQ(support::php_global_after("$log = ''; function cmp($x, $y) { global $log; $log .= $x . $y . ','; "
                                        "return $x > $y; } $a = [3, 1, 2]; usort($a, 'cmp'); $r = $log . json_encode($a);"),
              "\"31,21,32,[1,2,3]\"");
}

// A user sort stopped by the run's limits or by its callback's error leaves the
// variable as it was.
TEST(ArrayCallbacksTest, AUserSortCutShortLeavesTheArrayAsItWas) {
    const auto cut = support::run_php("function cmp($x, $y) { return $x - $y; } $a = [];"
                                      "for ($i = 2000; $i > 0; $i--) { $a[] = $i; } usort($a, 'cmp');",
                                      {.steps = 50'000});
    EXPECT_EQ(cut.error_text(), "instruction limit exceeded (50000)");
    const PhpValue a = cut.global("a");
    ASSERT_TRUE(a.is_array());
    ASSERT_EQ(a.array().size(), 2000U);
    EXPECT_EQ(render(a.array().map().entry_at(0).second), "2000");

    EXPECT_EQ(support::php_global_after("function cmp($x, $y) { throw 'no'; } $r = [2, 1];"
                                        "try { usort($r, 'cmp'); } catch (Exception $e) { }"),
              "[0 => 2, 1 => 1]");
}

// render() of what `operation` gives for the evaluated arguments of the script's last
// call, or "error: " and the error's text.
std::string callbacks_result_of(std::string_view code,
                                php_vm::evaluator::Result<PhpValue> (Evaluator::*operation)(std::span<const PhpValue>)) {
    php_vm::PhpVm vm;
    Evaluator ev(vm);
    CallbacksScript script(ev, code);
    auto r = (ev.*operation)(script.call_values(ev));
    return r ? render(*r) : "error: " + r.error().to_string();
}

std::string array_map_of(std::string_view code) { return callbacks_result_of(code, &Evaluator::eval_array_map); }
std::string array_filter_of(std::string_view code) { return callbacks_result_of(code, &Evaluator::eval_array_filter); }

TEST(ArrayCallbacksTest, ArrayMapWithoutACallback) {
    EXPECT_EQ(array_map_of("array_map(null, 'text');"), "\"text\"");
    EXPECT_EQ(array_map_of("array_map(null, ['k' => 1]);"), "[\"k\" => 1]");
    EXPECT_EQ(array_map_of("array_map('f', 'text');"), "null");
    EXPECT_EQ(array_map_of("array_map(null, [1, 2], ['a']);"), "[0 => [0 => 1, 1 => \"a\"], 1 => [0 => 2, 1 => null]]");
    EXPECT_EQ(array_map_of("array_map(null, 'x', 5);"), "[]");
    EXPECT_EQ(array_map_of("array_map(null, ['x' => 1], 'skip', ['y' => 2]);"), "[0 => [0 => 1, 1 => null, 2 => 2]]");
    // An undefined name answers null for every element, under the element's key.
    EXPECT_EQ(array_map_of("array_map('no_such_fn', ['k' => 1, 3 => 2]);"), "[\"k\" => null, 3 => null]");
    EXPECT_EQ(array_map_of("array_map('no_such_fn', ['x' => 1], ['y' => 2]);"), "[0 => null]");
}

TEST(ArrayCallbacksTest, ArrayMapCallsTheCallback) {
    EXPECT_EQ(support::php_global_after("$r = array_map('strtoupper', ['k' => 'a']);"), "[\"k\" => \"A\"]");
    EXPECT_EQ(support::php_global_after("$r = array_map(function ($v) { return $v * 2; }, [1, 2]);"),
              "[0 => 2, 1 => 4]");
}

TEST(ArrayCallbacksTest, ArrayFilterWithoutACallbackKeepsTrueValues) {
    EXPECT_EQ(array_filter_of("array_filter([0, '0', '', null, 'a', 0.0, [], [0], -1, '0.0']);"),
              "[4 => \"a\", 7 => [0 => 0], 8 => -1, 9 => \"0.0\"]");
    EXPECT_EQ(array_filter_of("array_filter('abc');"), "null");
    EXPECT_EQ(array_filter_of("array_filter();"), "null");
    // An undefined callback answers null: nothing is kept.
    EXPECT_EQ(array_filter_of("array_filter([1, 2], 'no_such_fn');"), "[]");
}

TEST(ArrayCallbacksTest, ArrayFilterPassesValuesWhateverTheMode) {
    EXPECT_EQ(support::php_global_after(
                  "$r = array_filter(['a' => 1, 'b' => 2], function ($v) { return $v == 2; }, ARRAY_FILTER_USE_KEY);"),
              "[\"b\" => 2]");
}

TEST(ArrayCallbacksTest, ArrayWalkWithAClosureWritesTheFirstParameterBack) {
    php_vm::PhpVm vm;
    Evaluator ev(vm);
    // Neither parameter is by reference, yet the first one's final value is kept; the
    // key and the extra argument arrive as the second and third.
    CallbacksScript script(ev,
                           "$a = ['x' => 1, 5 => 2]; $f = function ($v, $k, $e) { $v = $v * 2 . $k . $e; };"
                           "array_walk($a, $f, '!');");
    auto r = ev.eval_array_walk_byref(script.call_args());
    ASSERT_TRUE(r);
    EXPECT_EQ(render(*r), "true");
    EXPECT_EQ(render(ev.get_var("a")), "[\"x\" => \"2x!\", 5 => \"45!\"]");
    EXPECT_EQ(ev.scopes.size(), 1u);
    EXPECT_EQ(ev.call_depth, 0u);
    EXPECT_TRUE(ev.call_args_stack.empty());
}

TEST(ArrayCallbacksTest, ArrayWalkWithAScriptFunctionKeepsGoingAfterItsErrors) {
    php_vm::PhpVm vm;
    Evaluator ev(vm);
    // The first parameter's value counts even when the body then throws; a missing
    // argument takes its default.
    CallbacksScript script(ev,
                           "function twice($v, $k, $sep = '-') { $v = $v . $sep . $v; throw 1; }"
                           "$a = [1, 2]; array_walk($a, 'TWICE');");
    // Function declarations are hoisted by exec_stmts in the setup.
    ASSERT_TRUE(ev.functions.contains("twice"));
    ASSERT_TRUE(ev.eval_array_walk_byref(script.call_args()));
    EXPECT_EQ(render(ev.get_var("a")), "[0 => \"1-1\", 1 => \"2-2\"]");
}

TEST(ArrayCallbacksTest, ArrayWalkEndsOnTheStepLimit) {
    php_vm::PhpVm vm;
    Evaluator ev(vm);
    CallbacksScript script(ev, "$a = [1, 2]; array_walk($a, function ($v) { while (true) {} });");
    vm.set_instruction_limit(vm.instruction_count + 500);
    auto r = ev.eval_array_walk_byref(script.call_args());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, php_vm::value::VmError::Kind::InstructionLimit);
    EXPECT_EQ(ev.scopes.size(), 1u);
    EXPECT_EQ(ev.call_depth, 0u);
    EXPECT_EQ(render(ev.get_var("a")), "[0 => 1, 1 => 2]");
}

struct WalkRow {
    const char* code;      // ends with the array_walk call
    const char* variable;  // the variable to look at afterwards
    const char* expected;
};

class ArrayWalkTarget : public ::testing::TestWithParam<WalkRow> {};

TEST_P(ArrayWalkTarget, StoresWhereTheFirstArgumentNames) {
    php_vm::PhpVm vm;
    Evaluator ev(vm);
    const std::string code = std::string("$f = function ($v) { $v = $v + 1; };") + GetParam().code;
    CallbacksScript script(ev, code);
    ASSERT_TRUE(ev.eval_array_walk_byref(script.call_args()));
    EXPECT_EQ(render(ev.get_var(GetParam().variable)), GetParam().expected) << code;
}

INSTANTIATE_TEST_SUITE_P(Cases, ArrayWalkTarget, ::testing::Values(
    WalkRow{"$a = [1]; array_walk($a, $f);", "a", "[0 => 2]"},
    WalkRow{"$a = [1]; $n = 'a'; array_walk($$n, $f);", "a", "[0 => 2]"},
    WalkRow{"$a = ['k' => [1], 'j' => 0]; array_walk($a['k'], $f);", "a", "[\"k\" => [0 => 2], \"j\" => 0]"},
    WalkRow{"$a = [1]; array_walk($_GLOBALS['a'], $f);", "a", "[0 => 2]"},
    // An element of $GLOBALS is walked, but nothing is stored.
    WalkRow{"$a = [1]; array_walk($GLOBALS['a'], $f);", "a", "[0 => 1]"},
    // A library name or an unknown one is called for its effects only.
    WalkRow{"$a = ['x']; array_walk($a, 'strtoupper');", "a", "[0 => \"x\"]"},
    // Kinds that are no callback walk nothing.
    WalkRow{"$a = [1]; array_walk($a, 5);", "a", "[0 => 1]"},
    WalkRow{"$a = [1]; array_walk($a, [1]);", "a", "[0 => 1]"},
    WalkRow{"$a = 'text'; array_walk($a, $f);", "a", "\"text\""}));

TEST(ArrayCallbacksTest, ArrayWalkMethodCallbackGetsTwoArguments) {
    EXPECT_EQ(support::php_global_after("class W { function m($v, $k, $e = 'none') { global $log; $log .= $k . $e . ','; } }"
                                        "$log = ''; $w = new W; $a = [5, 6]; array_walk($a, [$w, 'm'], 'extra'); $r = $log;"),
              "\"0none,1none,\"");
}

}  // namespace eval_array_callbacks_test
