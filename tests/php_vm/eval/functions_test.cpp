// User functions, closures, calls by name and callbacks, through the evaluator's own
// entry points: the functions and closures are declared by running a script, then
// called directly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "php_vm/builtins/registry.hpp"
#include "php_vm/eval/eval_internal.hpp"
#include "php_vm/parse/parser.hpp"
#include "php_vm/parse/tokenizer.hpp"
#include "php_vm/php_vm.hpp"
#include "support/env_var.hpp"
#include "support/php_run.hpp"
#include "utils/thread.hpp"

namespace eval_functions_test {

using php_vm::evaluator::Evaluator;
using php_vm::evaluator::MAX_CALL_DEPTH;
using php_vm::value::PhpArray;
using php_vm::value::PhpValue;
using php_vm::value::VmError;
using support::render;

PhpValue str(std::string_view bytes) { return PhpValue::from_bytes(bytes); }

php_vm::PhpVm functions_vm_with_memory(std::size_t bytes) {
    php_vm::PhpVm vm;
    vm.set_memory_limit(bytes);
    return vm;
}

// One run: a PhpVm and its evaluator, with the script's declarations in place.
struct FunctionsSandbox {
    // The evaluator takes its memory measurement interval from the limit it starts with.
    explicit FunctionsSandbox(std::size_t memory_limit = php_vm::PhpVm::DEFAULT_MEMORY_LIMIT)
        : vm(functions_vm_with_memory(memory_limit)) {}

    php_vm::PhpVm vm;
    Evaluator ev{vm};

    // Runs `code` at global scope; its functions are declared by hoisting.
    void declare(std::string code) {
        code = "<?php " + code;
        auto tokens = php_vm::tokenizer::Tokenizer{.input = code}.tokenize();
        ASSERT_TRUE(tokens.has_value());
        auto statements = php_vm::parser::Parser{.tokens = *tokens}.parse();
        ASSERT_TRUE(statements.has_value());
        const auto outcome = ev.exec_stmts(*statements);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    }

    std::string call(std::string_view name, std::vector<PhpValue> args = {}) {
        const auto r = ev.call_function_by_name(name, std::move(args));
        return r ? render(*r) : "error: " + r.error().to_string();
    }

    std::string callback(const PhpValue& cb, std::vector<PhpValue> args = {}) {
        const auto r = ev.call_callback_value(cb, std::move(args));
        return r ? render(*r) : "error: " + r.error().to_string();
    }

    // Nothing of a call stays behind once it has returned, whatever its outcome.
    void expect_balanced() const {
        EXPECT_EQ(ev.call_depth, 0u);
        EXPECT_TRUE(ev.call_args_stack.empty());
        EXPECT_EQ(ev.scopes.size(), 1u);
        EXPECT_TRUE(ev.this_stack.empty());
        EXPECT_FALSE(ev.current_class.has_value());
    }
};

TEST(FunctionsTest, ParametersDefaultsAndMissingOrSurplusArguments) {
    FunctionsSandbox s;
    s.declare("function two($a, $b = 'd') { return $a . '|' . $b; }"
              "function bare($a, $b) { return [$a, $b]; }"
              "function from_caller($a = $v) { return $a; }"
              "function same($x, $x) { return $x; }");
    struct Row {
        const char* name;
        std::vector<PhpValue> args;
        const char* expected;
    };
    const std::vector<Row> rows = {
        {"two", {str("x"), str("y")}, "\"x|y\""},
        {"two", {str("x")}, "\"x|d\""},
        {"two", {}, "\"|d\""},
        // Missing parameters without defaults are null, never an error.
        {"bare", {PhpValue::from_int(1)}, "[0 => 1, 1 => null]"},
        // Surplus arguments are bound to nothing.
        {"bare", {PhpValue::from_int(1), PhpValue::from_int(2), PhpValue::from_int(3)}, "[0 => 1, 1 => 2]"},
        // The later of two parameters of one name wins.
        {"same", {PhpValue::from_int(1), PhpValue::from_int(2)}, "2"},
    };
    for (const auto& row : rows) EXPECT_EQ(s.call(row.name, row.args), row.expected) << row.name;

    // A default is evaluated in the caller's scope.
    s.ev.set_var("v", PhpValue::from_int(7));
    EXPECT_EQ(s.call("from_caller"), "7");
    EXPECT_EQ(s.call("from_caller", {PhpValue::from_int(1)}), "1");
    s.expect_balanced();
}

TEST(FunctionsTest, TheValueOfABodyAndItsWritesToParametersAndGlobals) {
    FunctionsSandbox s;
    s.declare("$g = 1; $p = 'kept';"
              "function last_statement() { $a = 1; $a + 41; }"
              "function empty_return() { 5; return; }"
              "function writes(&$p) { $p = 'changed'; global $g; $g = 2; $local = 3; return $p; }"
              "function stray_break() { break; }");
    EXPECT_EQ(s.call("last_statement"), "42");
    EXPECT_EQ(s.call("empty_return"), "null");
    EXPECT_EQ(s.call("stray_break"), "null");
    // Nothing is written back to the caller's variables; `global` reaches the global scope.
    EXPECT_EQ(s.call("writes", {s.ev.get_var("p")}), "\"changed\"");
    EXPECT_EQ(render(s.ev.get_var("p")), "\"kept\"");
    EXPECT_EQ(render(s.ev.get_var("g")), "2");
    EXPECT_EQ(render(s.ev.get_var("local")), "null");
    s.expect_balanced();
}

TEST(FunctionsTest, StaticVariablesStartAfreshOnEveryCall) {
    FunctionsSandbox s;
    s.declare("function counter() { static $k = 0; $k++; return $k; }");
    EXPECT_EQ(s.call("counter"), "1");
    EXPECT_EQ(s.call("counter"), "1");
}

TEST(FunctionsTest, CallDepthAtItsLimitAndOnePast) {
    FunctionsSandbox s;
    s.declare("function leaf() { return 'ran'; }");
    s.ev.call_depth = MAX_CALL_DEPTH - 1;
    EXPECT_EQ(s.call("leaf"), "\"ran\"");
    EXPECT_EQ(s.ev.call_depth, MAX_CALL_DEPTH - 1);

    s.ev.call_depth = MAX_CALL_DEPTH;
    const auto steps = s.vm.instruction_count;
    const auto past = s.ev.call_function_by_name("leaf", {});
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error(), VmError::runtime_error("maximum call depth exceeded"));
    // The step was charged; nothing else changed.
    EXPECT_EQ(s.vm.instruction_count, steps + 1);
    EXPECT_EQ(s.ev.call_depth, MAX_CALL_DEPTH);
    EXPECT_TRUE(s.ev.call_args_stack.empty());
    EXPECT_EQ(s.ev.scopes.size(), 1u);
}

TEST(FunctionsTest, ErrorsAndLimitsPropagateOutOfACallWithTheStateRestored) {
    FunctionsSandbox s(1 << 20);
    s.declare("function thrower($x) { throw 'boom ' . $x; }"
              "function spin() { while (true) { $i++; } }"
              "function default_costs($a = 1 + 2 + 3) { return $a; }"
              "function grow() { $s = 'x'; for ($i = 0; $i < 18; $i++) { $s .= $s; }"
              "  for ($i = 0; $i < 9; $i++) { $keep[] = $s . $i; } }");
    EXPECT_EQ(s.call("thrower", {str("it")}), "error: runtime error: boom it");
    s.expect_balanced();
    // A thrown value reaches the caller of a callback unchanged.
    EXPECT_EQ(s.callback(str("THROWER"), {str("cb")}), "error: runtime error: boom cb");
    s.expect_balanced();

    s.vm.max_instructions = s.vm.instruction_count + 5000;
    EXPECT_EQ(s.call("spin"), "error: " + VmError::instruction_limit(s.vm.max_instructions).to_string());
    s.expect_balanced();

    // A failing default leaves depth, argument stack and scopes as they were.
    s.vm.max_instructions = s.vm.instruction_count + 2;
    EXPECT_EQ(s.call("default_costs"), "error: " + VmError::instruction_limit(s.vm.max_instructions).to_string());
    s.expect_balanced();

    s.vm.max_instructions = php_vm::PhpVm::DEFAULT_INSTRUCTION_LIMIT * 10;
    s.vm.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    EXPECT_EQ(s.call("spin"), "error: " + VmError::timeout().to_string());
    s.expect_balanced();

    // Last: a run out of memory stays so, and every later call fails the same way.
    s.vm.deadline.reset();
    s.vm.max_string_bytes = 1 << 19;
    EXPECT_EQ(s.call("grow"), "error: " + VmError::memory_limit(1 << 20).to_string());
    s.expect_balanced();
    EXPECT_EQ(s.call("thrower", {str("later")}), "error: " + VmError::memory_limit(1 << 20).to_string());
    s.expect_balanced();
}

TEST(FunctionsTest, AClosureSeesItsCapturedValuesOnEveryCall) {
    FunctionsSandbox s;
    s.declare("$n = 1;"
              "$inc = function () use ($n) { $n++; return $n; };"
              "$shadow = function ($n) use ($n) { return $n; };"
              "$n = 10;");
    const PhpValue inc = s.ev.get_var("inc");
    ASSERT_TRUE(inc.is_closure());
    EXPECT_EQ(s.callback(inc), "2");
    EXPECT_EQ(s.callback(inc), "2");
    EXPECT_EQ(render(s.ev.get_var("n")), "10");
    // A parameter hides the captured variable of its name.
    EXPECT_EQ(s.callback(s.ev.get_var("shadow"), {str("arg")}), "\"arg\"");

    // call_closure consumes the table it is given.
    php_vm::evaluator::VarMap captured;
    captured.emplace("n", PhpValue::from_int(5));
    const auto& c = inc.closure();
    const auto r = s.ev.call_closure(c.params, c.body, std::move(captured), {});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(render(*r), "6");
    s.expect_balanced();
}

// A variable captured by reference is the enclosing scope's own variable while that
// scope runs: the closure's writes are seen there, and later changes there are seen by
// the closure, whichever way the closure is called.
TEST(FunctionsTest, ACaptureByReferenceIsTheEnclosingVariable) {
    struct Row {
        const char* code;
        const char* expected;  // render() of $r
    };
    const Row rows[] = {
        {"$s = ''; $f = function ($c) use (&$s) { $s .= $c; }; $f('a'); $f('b'); $r = $s;", "\"ab\""},
        {"$k = 1; $f = function () use (&$k, $k2) { return $k; }; $k = 7; $r = $f();", "7"},
        {"$fact = function ($n) use (&$fact) { return $n < 2 ? 1 : $n * $fact($n - 1); }; $r = $fact(5);", "120"},
        // Through the library's callbacks.
        {"$o = ''; $a = [104, 105]; array_walk($a, function ($v) use (&$o) { $o .= chr($v); }); $r = $o;", "\"hi\""},
        {"$n = 0; array_map(function ($v) use (&$n) { $n += $v; }, [1, 2, 3]);"
         "array_filter([4], function ($v) use (&$n) { $n += $v; return true; }); $r = $n;",
         "10"},
        {"$m = ''; preg_replace_callback('/./', function ($x) use (&$m) { $m .= strtoupper($x[0]); return ''; }, 'ab');"
         "call_user_func(function ($x) use (&$m) { $m .= $x; }, '!'); $r = $m;",
         "\"AB!\""},
        // Closures in closures, and inside a function's scope.
        {"$t = 0; $f = function () use (&$t) { $g = function () use (&$t) { $t += 10; }; $g(); $t++; }; $f(); $f(); $r = $t;",
         "22"},
        {"function collect() { $acc = []; $add = function ($x) use (&$acc) { $acc[] = $x; }; $add(1); $add(2); return $acc; }"
         "$r = collect();",
         "[0 => 1, 1 => 2]"},
        {"function g() { global $gv; $f = function () use (&$gv) { $gv = 'global'; }; $f(); } g(); $r = $gv;", "\"global\""},
        // Capturing makes the variable; unset in the closure ends the reference.
        {"$f = function () use (&$made) { $made = 'yes'; }; $f(); $r = $made;", "\"yes\""},
        {"$x = 1; $f = function () use (&$x) { unset($x); $x = 2; }; $f(); $r = $x;", "1"},
        // A parameter of the same name is the call's own.
        {"$p = 'outer'; $f = function ($p) use (&$p) { $p = 'param'; }; $f('a'); $r = $p;", "\"outer\""},
        // Once the scope that made it has ended, the closure has the value it captured.
        {"function make() { $n = 10; return function () use (&$n) { return ++$n; }; } $f = make(); $r = $f();", "11"},
    };
    for (const auto& row : rows) EXPECT_EQ(support::php_global_after(row.code), row.expected) << row.code;
}

TEST(FunctionsTest, CallsByNameInAnyCase) {
    FunctionsSandbox s;
    s.declare("function MixedCase($a) { return 'user ' . $a; }"
              "function strrev($a) { return 'mine'; }");
    struct Row {
        const char* name;
        std::vector<PhpValue> args;
        const char* expected;
    };
    const std::vector<Row> rows = {
        {"mixedcase", {str("a")}, "\"user a\""},
        {"MIXEDCASE", {str("b")}, "\"user b\""},
        // The library under the lower-case name.
        {"STRTOUPPER", {str("abc")}, "\"ABC\""},
        {"StrLen", {str("abcd")}, "4"},
        // A script function comes before the library.
        {"StrRev", {str("abc")}, "\"mine\""},
        {"array", {PhpValue::from_int(1), str("x")}, "[0 => 1, 1 => \"x\"]"},
        {"ARRAY", {}, "[]"},
        // A name is never taken apart.
        {"mixedcase::x", {}, "null"},
        {"no_such_function_anywhere", {str("x")}, "null"},
        // eval and assert need an argument to capture.
        {"eval", {}, "null"},
        {"assert", {PhpValue::from_int(1)}, "true"},
        {"assert", {PhpValue()}, "true"},
    };
    for (const auto& row : rows) EXPECT_EQ(s.call(row.name, row.args), row.expected) << row.name;
    EXPECT_TRUE(s.vm.eval_results.empty());
    s.expect_balanced();
}

TEST(FunctionsTest, CallbackNamesWithBytesFrom0x80FindTheirDeclarations) {
    FunctionsSandbox s;
    s.declare("function \xe9t\xc3\xa9($a) { return 'accent ' . $a; }"
              "function _xff() { return 'spelled'; }");
    EXPECT_EQ(s.callback(str("\xe9T\xc3\xa9"), {str("x")}), "\"accent x\"");
    PhpArray pair;
    pair.as_mut_map().push(PhpValue());
    pair.as_mut_map().push(str("\xe9t\xc3\xa9"));
    EXPECT_EQ(s.callback(PhpValue(pair), {str("y")}), "\"accent y\"");
    // The front end's spelling of such a name is the same name.
    EXPECT_EQ(s.callback(str("\xff")), "\"spelled\"");
    EXPECT_EQ(s.callback(str("\xfe")), "null");
}

TEST(FunctionsTest, ANameNothingAnswersPrintsNothingEvenWhenDebugging) {
    const support::EnvVar debug("VM_DEBUG", "1");
    FunctionsSandbox s;
    testing::internal::CaptureStderr();
    EXPECT_EQ(s.call("no_such_function_anywhere", {str("x")}), "null");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
}

TEST(FunctionsTest, EvalAndAssertByNameRecordAndRunTheCode) {
    FunctionsSandbox s;
    EXPECT_EQ(s.call("eval", {str("$x = 5; return $x + 1;")}), "6");
    EXPECT_EQ(render(s.ev.get_var("x")), "5");
    EXPECT_EQ(s.call("Assert", {str("$y = 'a';")}), "\"a\"");
    EXPECT_EQ(render(s.ev.get_var("y")), "\"a\"");
    // An open tag is kept as it is; code that does not parse, or fails, gives null.
    EXPECT_EQ(s.call("eval", {str("<?php return 'tagged';")}), "\"tagged\"");
    EXPECT_EQ(s.call("eval", {str("'unterminated")}), "null");
    EXPECT_EQ(s.call("eval", {str("throw 'inner';")}), "null");
    EXPECT_EQ(s.call("eval", {str("")}), "null");
    EXPECT_EQ(s.vm.eval_results,
              (std::vector<std::string>{"$x = 5; return $x + 1;", "$y = 'a';", "<?php return 'tagged';",
                                        "'unterminated", "throw 'inner';", ""}));
    EXPECT_EQ(s.vm.eval_depth, 0u);

    // The code is recorded before the depth test fails the call.
    s.vm.eval_depth = s.vm.max_eval_depth;
    const auto deep = s.ev.call_function_by_name("eval", {str("$z = 1;")});
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error(), VmError::max_eval_depth(s.vm.max_eval_depth));
    EXPECT_EQ(s.vm.eval_results.back(), "$z = 1;");
    EXPECT_EQ(s.vm.eval_depth, s.vm.max_eval_depth);
    EXPECT_EQ(render(s.ev.get_var("z")), "null");

    // Steps used by failed code stay counted, and code that runs out of them ends the
    // run with the step-limit error.
    s.vm.eval_depth = 0;
    s.vm.max_instructions = s.vm.instruction_count + 100;
    const auto exhausted = s.ev.call_function_by_name("eval", {str("while (true) {}")});
    ASSERT_FALSE(exhausted.has_value());
    EXPECT_EQ(exhausted.error(), VmError::instruction_limit(s.vm.max_instructions));
    EXPECT_GT(s.vm.instruction_count, s.vm.max_instructions);
    s.expect_balanced();
}

TEST(FunctionsTest, EvalByNameRunsInTheCallersScope) {
    FunctionsSandbox s;
    s.ev.scopes.emplace_back();
    s.ev.set_var("local", str("in function"));
    EXPECT_EQ(s.call("eval", {str("return $local;")}), "\"in function\"");
    EXPECT_EQ(s.call("eval", {str("$made = 1;")}), "1");
    EXPECT_EQ(render(s.ev.get_var("made")), "1");
    s.ev.scopes.pop_back();
    EXPECT_EQ(render(s.ev.get_var("made")), "null");
}

TEST(FunctionsTest, NamesThatNeedTheInterpretersTables) {
    FunctionsSandbox s;
    s.declare("$a = 1; $b = null; $d = 'four';");
    PhpArray names;
    names.as_mut_map().push(str("b"));
    names.as_mut_map().push(str("c"));
    names.as_mut_map().push(str("d"));
    EXPECT_EQ(s.call("compact", {str("a"), PhpValue(names), PhpValue::from_int(3)}),
              "[\"a\" => 1, \"d\" => \"four\"]");

    EXPECT_EQ(s.call("Register_Shutdown_Function", {str("Later"), PhpValue::from_int(1), str("x")}), "null");
    ASSERT_EQ(s.ev.shutdown_functions.size(), 1u);
    EXPECT_EQ(s.ev.shutdown_functions[0].first, "Later");
    ASSERT_EQ(s.ev.shutdown_functions[0].second.size(), 2u);
    EXPECT_EQ(render(s.ev.shutdown_functions[0].second[1]), "\"x\"");
}

TEST(FunctionsTest, ArgumentsAndResultsKeepTheirBytes) {
    FunctionsSandbox s;
    s.declare("function pass_through($a) { return $a; }");
    std::string binary;
    for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
    binary += "\xc3\x28\xff\xfe";

    const auto through_user = s.ev.call_function_by_name("pass_through", {str(binary)});
    ASSERT_TRUE(through_user.has_value() && through_user->is_string());
    EXPECT_EQ(through_user->string().bytes(), binary);

    std::string reversed(binary.rbegin(), binary.rend());
    const auto library = s.ev.call_callback_value(str("STRREV"), {str(binary)});
    ASSERT_TRUE(library.has_value() && library->is_string());
    EXPECT_EQ(library->string().bytes(), reversed);

    // A compressed payload through the callback path is the direct call's, byte for byte.
    const php_vm::builtins::BuiltinRegistry registry;
    const std::vector<PhpValue> raw{str(binary)};
    const auto deflated = registry.call("gzdeflate", raw);
    ASSERT_TRUE(deflated.has_value() && deflated->is_string());
    const std::vector<PhpValue> packed{*deflated};
    const auto direct = registry.call("gzinflate", packed);
    const auto by_name = s.ev.call_callback_value(str("gzinflate"), {*deflated});
    ASSERT_TRUE(direct.has_value() && by_name.has_value() && by_name->is_string());
    EXPECT_EQ(by_name->string().bytes(), direct->string().bytes());
    EXPECT_EQ(by_name->string().bytes(), binary);

    // The code eval records and the value it gives keep their bytes too.
    const std::string_view code("'\xff\x00\x80';", 6);
    const auto evaluated = s.ev.call_function_by_name("eval", {str(code)});
    ASSERT_TRUE(evaluated.has_value() && evaluated->is_string());
    EXPECT_EQ(evaluated->string().bytes(), std::string_view("\xff\x00\x80", 3));
    EXPECT_EQ(s.vm.eval_results.back(), code);
}

TEST(FunctionsTest, ArrayCallbacksWithoutAClass) {
    FunctionsSandbox s;
    s.declare("function target_fn($a) { return 'fn ' . $a; }");
    struct Row {
        PhpValue target;
        const char* method;
        const char* expected;
    };
    const std::vector<Row> rows = {
        // Any target but an object or a string: the method is a function's name.
        {PhpValue::from_int(3), "TARGET_FN", "\"fn x\""},
        {PhpValue(), "strtoupper", "\"X\""},
        {PhpValue(PhpArray()), "target_fn", "\"fn x\""},
        // No such class: the joined name reaches nothing.
        {str("NoClass"), "target_fn", "null"},
    };
    for (const auto& row : rows) {
        const auto steps = s.vm.instruction_count;
        const auto r = s.ev.call_array_callback(row.target, row.method, {str("x")});
        ASSERT_TRUE(r.has_value()) << row.method;
        EXPECT_EQ(render(*r), row.expected) << row.method;
        EXPECT_GT(s.vm.instruction_count, steps);
    }

    // call_callback_value: an array with elements 0 and 1 is a method callback; one
    // without them is called by its text, "Array", which names the array builder.
    PhpArray pair;
    pair.as_mut_map().push(PhpValue::from_int(0));
    pair.as_mut_map().push(str("Target_Fn"));
    EXPECT_EQ(s.callback(PhpValue(pair), {str("y")}), "\"fn y\"");
    PhpArray lone;
    lone.as_mut_map().insert(php_vm::value::PhpArrayKey(std::int64_t{1}), str("target_fn"));
    EXPECT_EQ(s.callback(PhpValue(lone), {str("y")}), "[0 => \"y\"]");
    s.expect_balanced();
}

TEST(FunctionsTest, AStepIsChargedOnlyByTheCallItself) {
    FunctionsSandbox s;
    s.declare("function nothing() {}");
    auto steps = s.vm.instruction_count;
    EXPECT_EQ(s.call("nothing"), "null");
    EXPECT_EQ(s.vm.instruction_count, steps + 1);
    // The library by name charges none.
    steps = s.vm.instruction_count;
    EXPECT_EQ(s.call("strlen", {str("ab")}), "2");
    EXPECT_EQ(s.vm.instruction_count, steps);
}

// The tests below need the other halves of the evaluator: calls in the script
// (resolution), classes and argument introspection.

TEST(FunctionsTest, RecursionAtAndPastTheCallDepthLimit) {
    // 256 nested calls run; the 257th fails, and the failure passes through every level.
    const auto at = support::run_php("function f($n) { return $n > 1 ? f($n - 1) + 1 : 1; } $r = f(256);");
    ASSERT_TRUE(at.result.has_value()) << at.error_text();
    EXPECT_EQ(render(at.global("r")), "256");
    const auto past = support::run_php("function f($n) { return $n > 1 ? f($n - 1) + 1 : 1; } $r = f(257);");
    EXPECT_EQ(past.error_text(), VmError::runtime_error("maximum call depth exceeded").to_string());
    // A script catches it and goes on.
    const auto caught =
        support::run_php("function g() { return g(); } try { g(); } catch (Exception $e) { } $r = 'after';");
    EXPECT_EQ(render(caught.global("r")), "\"after\"");
}

TEST(FunctionsTest, DeepRecursionOnASmallThreadStack) {
    // Every level nests statements and expressions: on a small stack the calls go on
    // on fresh segments instead of overflowing.
    std::string body = "$x = 1;";
    for (int i = 0; i < 40; ++i) body = "if (true) { " + body + " }";
    const std::string code = "function f($n) { " + body +
                             " if ($n <= 0) return 0; return (((((f($n - 1) + 1))))); }"
                             "$r = f(250);";
    std::string rendered;
    auto thread = utils::spawn_thread("php-vm-test", 128 * 1024, [&] {
        const auto run = support::run_php(code);
        rendered = run.result ? render(run.global("r")) : run.error_text();
    });
    ASSERT_TRUE(thread.has_value());
    ASSERT_TRUE(thread->join().has_value());
    EXPECT_EQ(rendered, "250");
}

TEST(FunctionsTest, SurplusArgumentsAreSeenByIntrospection) {
    const auto run = support::run_php(
        "function one($a) { return [func_num_args(), func_get_arg(2), func_get_args()]; } $r = one(1, 2, 3);"
        "function byref(&$p) { $p = 5; } $v = 1; byref($v);");
    ASSERT_TRUE(run.result.has_value()) << run.error_text();
    EXPECT_EQ(render(run.global("r")), "[0 => 3, 1 => 3, 2 => [0 => 1, 1 => 2, 2 => 3]]");
    EXPECT_EQ(render(run.global("v")), "1");
}

TEST(FunctionsTest, CallUserFuncReachesFunctionsClosuresAndTheLibrary) {
    const auto run = support::run_php(
        "function Decode($s) { return strrev($s); }"
        "$r1 = call_user_func('DECODE', 'cba');"
        "$r2 = call_user_func('STRREV', 'zyx');"
        "$k = 1; $c = function () use ($k) { return ++$k; }; $r3 = [call_user_func($c), call_user_func($c)];"
        "$r4 = call_user_func_array('decode', ['fed']);"
        "$n = 0; function cmp($a, $b) { global $n; $n++; return $a - $b; } $l = [3, 1, 2]; usort($l, 'cmp');"
        "function fails() { throw 'cb failed'; } try { call_user_func('fails'); } catch (Exception $e) {"
        "  $r5 = 'caught'; }");
    ASSERT_TRUE(run.result.has_value()) << run.error_text();
    EXPECT_EQ(render(run.global("r1")), "\"abc\"");
    EXPECT_EQ(render(run.global("r2")), "\"xyz\"");
    EXPECT_EQ(render(run.global("r3")), "[0 => 2, 1 => 2]");
    EXPECT_EQ(render(run.global("r4")), "\"def\"");
    // usort reaches the script's callback, and sorts the array with it.
    EXPECT_EQ(render(run.global("n")), "3");
    EXPECT_EQ(render(run.global("l")), "[0 => 1, 1 => 2, 2 => 3]");
    EXPECT_EQ(render(run.global("r5")), "\"caught\"");
}

TEST(FunctionsTest, MethodCallbacksOnObjectsAndClasses) {
    FunctionsSandbox s;
    s.declare("class Base { public $p = 'base'; function who($a) { return $this->p . ' ' . $a; }"
              "  static function st($a) { return 'static ' . $a; }"
              "  function fails() { throw 'method failed'; } }"
              "class Child extends Base { public $p = 'child'; }"
              "$o = new Child();");
    const PhpValue object = s.ev.get_var("o");
    ASSERT_TRUE(object.is_object());
    // The method is found in the parent; $this is a copy of the object.
    const auto r = s.ev.call_array_callback(object, "WHO", {str("x")});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(render(*r), "\"child x\"");
    s.expect_balanced();

    const auto st = s.ev.call_array_callback(str("child"), "st", {str("y")});
    ASSERT_TRUE(st.has_value()) << st.error().to_string();
    EXPECT_EQ(render(*st), "\"static y\"");
    EXPECT_EQ(render(*s.ev.call_array_callback(str("Child"), "missing", {})), "null");

    // this_stack and current_class are restored after a failing method.
    s.ev.current_class = "Outer";
    const auto failed = s.ev.call_array_callback(object, "fails", {});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), VmError::runtime_error("method failed"));
    EXPECT_EQ(s.ev.current_class, std::optional<std::string>("Outer"));
    EXPECT_TRUE(s.ev.this_stack.empty());
}

}  // namespace eval_functions_test
