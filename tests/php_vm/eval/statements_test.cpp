// Statement execution: loops and their exits, switch, goto, try, declarations, and
// what a program's run gives back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "php_vm/eval/eval_internal.hpp"
#include "php_vm/parse/parser.hpp"
#include "php_vm/parse/tokenizer.hpp"
#include "php_vm/php_vm.hpp"
#include "support/php_run.hpp"

namespace eval_statements_test {

using support::render;
using support::run_php;

// One PHP snippet paired with the text its global $r must render to once the snippet has run.
struct FlowCase {
    const char* name;
    // The snippets carry no opening tag, and they report by writing to $r.
    const char* code;
    const char* expected;  // render() of $r
};

// The fixture holds no state. The five suites Loops, Switch, Goto, TryCatch and Statements all
// feed the single test body below.
class ControlFlowTest : public ::testing::TestWithParam<FlowCase> {};

TEST_P(ControlFlowTest, LeavesTheExpectedTrace) {
    // The comparison is on rendered text, so the type shows as well as the value: a string comes
    // back in quotes and an integer bare. "4" therefore demands the integer, while "\"00\""
    // demands a string.
    EXPECT_EQ(support::php_global_after(GetParam().code), GetParam().expected) << GetParam().code;
}

// The traces tell one exit from another. With break 2, $i = 0 and $j = 0 append 00 and $j = 1 ends
// both loops. With continue 2, each outer round appends $i and 0 and then skips the 'x', giving 00
// and 10. In the two-condition for loop $c stays null because its $c++ is not evaluated. The
// snapshot case makes two rounds although $a grows to four elements.
INSTANTIATE_TEST_SUITE_P(Loops, ControlFlowTest, ::testing::Values(
    FlowCase{"BreakTwoLeavesBothLoops",
             "$r = ''; for ($i = 0; $i < 3; $i++) { for ($j = 0; $j < 3; $j++) { if ($j == 1) break 2; $r .= $i . $j; } }",
             "\"00\""},
    FlowCase{"BreakZeroBreaksOneLevel",
             "$r = ''; for ($i = 0; $i < 3; $i++) { for ($j = 0; $j < 3; $j++) { break 0; } $r .= $i; }", "\"012\""},
    FlowCase{"ContinueTwoGoesOnWithTheOuterLoop",
             "$r = ''; for ($i = 0; $i < 2; $i++) { for ($j = 0; $j < 3; $j++) { if ($j == 1) continue 2; $r .= $i . $j; } $r .= 'x'; }",
             "\"0010\""},
    FlowCase{"WhileReturnsFromTheProgram", "$r = 0; while (true) { $r++; if ($r == 4) break; }", "4"},
    FlowCase{"DoWhileRunsTheBodyOnce", "$r = 0; do { $r++; } while (false);", "1"},
    FlowCase{"ForEvaluatesOnlyItsLastCondition", "$r = 0; for ($i = 0; $c++, $i < 3; $i++) { $r++; } $r = [$r, $c];",
             "[0 => 3, 1 => null]"},
    FlowCase{"ForEachOverKeysAndValues", "$r = ''; foreach (['a' => 1, 5 => 'x'] as $k => $v) { $r .= $k . '=' . $v . ';'; }",
             "\"a=1;5=x;\""},
    FlowCase{"ForEachIteratesASnapshot", "$a = [1, 2]; $n = 0; foreach ($a as $v) { $a[] = $v; $n++; } $r = [$n, $a];",
             "[0 => 2, 1 => [0 => 1, 1 => 2, 2 => 1, 3 => 2]]"},
    FlowCase{"ForEachOverScalarsRunsNothing",
             "$r = 0; foreach ('abc' as $v) { $r++; } foreach (5 as $v) { $r++; } foreach (null as $v) { $r++; }", "0"},
    FlowCase{"StaticInALoopIsResetEveryTime", "for ($i = 0; $i < 3; $i++) { static $n = 0; $n++; } $r = $n;", "1"}));

// A match, or the default when nothing matches, sets the starting body, and the bodies after it
// run until an exit. For '1', case 0 fails and case 1 matches, so a, d and f are appended. In the
// state machine the first pass appends a, its break leaves just the switch and the dot follows.
// The second pass appends b, and break 2 leaves the while before another dot, giving a.b.
INSTANTIATE_TEST_SUITE_P(Switch, ControlFlowTest, ::testing::Values(
    FlowCase{"NoMatchNoDefaultRunsNothing", "$r = 'none'; switch (3) { case 1: $r = 'one'; }", "\"none\""},
    FlowCase{"DefaultFirstIsUsedOnlyWithoutLaterMatch",
             "$r = ''; switch (2) { default: $r .= 'd'; break; case 2: $r .= 'two'; }", "\"two\""},
    FlowCase{"DefaultFirstWithoutMatch", "$r = ''; switch (9) { default: $r .= 'd'; case 2: $r .= 'two'; }",
             "\"dtwo\""},
    FlowCase{"FallThroughRunsEveryFollowingBody",
             "$r = ''; switch ('1') { case 0: $r .= 'z'; case 1: $r .= 'a'; default: $r .= 'd'; case 5: $r .= 'f'; }",
             "\"adf\""},
    // Cases compare loosely, the PHP 7 way: 'abc' == 0.
    FlowCase{"LooseComparisonOfCases", "$r = ''; switch ('abc') { case 0: $r = 'zero'; break; case 'abc': $r = 'abc'; }",
             "\"zero\""},
    // A switch is one loop level for break, as in PHP: the exit of a flattened state machine.
    FlowCase{"BreakTwoInASwitchLeavesTheLoop",
             "$r = ''; $s = 0; while (true) { switch ($s) { case 0: $r .= 'a'; $s = 1; break; case 1: $r .= 'b'; break 2; } $r .= '.'; }",
             "\"a.b\""},
    FlowCase{"ContinueInASwitchGoesOnWithTheLoop",
             "$r = ''; for ($i = 0; $i < 3; $i++) { switch ($i) { case 1: continue; } $r .= $i; }", "\"02\""},
    FlowCase{"ContinueTwoInASwitchGoesOnWithTheLoop",
             "$r = ''; for ($i = 0; $i < 3; $i++) { switch ($i) { case 1: continue 2; } $r .= $i; }", "\"02\""}));

// A goto that its own block cannot resolve is handed outwards: if, for, foreach and do-while
// bodies pass it on to the list that holds the label. The while loop is the exception. There $r++
// runs before each dropped goto, so the condition ends the loop at 3 and the x after the label
// makes 3x.
INSTANTIATE_TEST_SUITE_P(Goto, ControlFlowTest, ::testing::Values(
    FlowCase{"ForwardSkipsStatements", "$r = 1; goto done; $r = 2; done: $r .= 'x';", "\"1x\""},
    FlowCase{"LabelsAreCaseInsensitive", "$r = 1; goto END; $r = 2; end:", "1"},
    FlowCase{"TheLaterOfTwoLabelsIsTheTarget", "$r = ''; goto a; a: $r .= '1'; a: $r .= '2';", "\"2\""},
    FlowCase{"BackwardMakesALoop", "$r = 0; top: $r++; if ($r < 5) goto top;", "5"},
    FlowCase{"OutOfAnIfBlock", "$r = 'a'; if (true) { goto out; } $r = 'b'; out: $r .= '!';", "\"a!\""},
    FlowCase{"OutOfAForBody", "$r = 0; for ($i = 0; $i < 10; $i++) { $r = $i; if ($i == 2) goto out; } out:", "2"},
    FlowCase{"OutOfAForEachBody", "$r = ''; foreach ([1, 2, 3] as $v) { $r .= $v; goto out; } out: $r .= '!';",
             "\"1!\""},
    FlowCase{"OutOfADoWhileBody", "$r = 0; do { $r++; goto out; } while (true); out:", "1"},
    // A while loop drops a goto its body cannot resolve and goes on.
    FlowCase{"OutOfAWhileBodyIsIgnored", "$r = 0; while ($r < 3) { $r++; goto out; } out: $r .= 'x';", "\"3x\""}));

// The message of a caught value is its text behind "runtime error: ", and the code is 0 even for
// throw 5. In the finally case the first try appends t and f, and the second goes from its throw
// to c and then F. A return or an error raised inside finally is discarded, so the statement after
// the try still runs.
INSTANTIATE_TEST_SUITE_P(TryCatch, ControlFlowTest, ::testing::Values(
    FlowCase{"ThrownStringIsCaught", "try { throw 'boom'; } catch (Exception $e) { $r = $e->message; }",
             "\"runtime error: boom\""},
    // The first clause catches, whatever class it names; the caught object has that class.
    FlowCase{"FirstClauseCatchesAnything",
             "try { throw 'x'; } catch (Other $e) { $r = $e; } catch (Exception $f) { $r = 'second'; }",
             "Object(Other){\"code\" => 0, \"message\" => \"runtime error: x\"}"},
    FlowCase{"AClauseWithoutTypeMakesAnException", "try { throw 5; } catch (\\Throwable $e) { $r = $e->code; }", "0"},
    // `new` of an undeclared class is null: throwing it carries the empty text.
    FlowCase{"ThrowOfNewUndeclaredClass", "try { throw new Nope('m'); } catch (Exception $e) { $r = $e->message; }",
             "\"runtime error: \""},
    FlowCase{"FinallyRunsAfterSuccessAndAfterCatch",
             "$r = ''; try { $r .= 't'; } finally { $r .= 'f'; } try { throw 1; } catch (E $e) { $r .= 'c'; } finally { $r .= 'F'; }",
             "\"tfcF\""},
    FlowCase{"ReturnInFinallyChangesNothing", "try { $r = 1; } finally { return 5; } $r = 2;", "2"},
    FlowCase{"ErrorsInFinallyAreDropped", "try { $r = 1; } finally { throw 'lost'; } $r .= 'after';", "\"1after\""}));

// The include path is evaluated for its effects, which is why $a holds 'x.php' afterwards although
// no such file is supplied. The exit case is the counterpart of ExitAfterCapturedCodeHaltsTheRun
// below: with no captured code, execution continues past exit.
INSTANTIATE_TEST_SUITE_P(Statements, ControlFlowTest, ::testing::Values(
    FlowCase{"IncludeRunsItsPathOnly", "include ($a = 'x.php'); require 'y.php'; $r = $a;", "\"x.php\""},
    // Elements are not unset; plain variables are.
    FlowCase{"UnsetRemovesVariablesNotElements", "$a = [1, 2]; $b = 1; unset($a[0], $b); $r = [$a, $b];",
             "[0 => [0 => 1, 1 => 2], 1 => null]"},
    FlowCase{"EchoAndPrint", "echo 'a', 1; $r = print 'b';", "1"},
    FlowCase{"ExitWithoutCapturedCodeGoesOn", "exit('bye'); $r = 'after';", "\"after\""},
    FlowCase{"ElseIfChain", "$x = 2; if ($x == 1) { $r = 1; } elseif ($x == 2) { $r = 2; } else { $r = 3; }", "2"}));

TEST(StatementsTest, ProgramResultIsItsReturnOrLastValue) {
    // The return ends the program at once, so the later assignment does not replace the 5.
    EXPECT_EQ(render(*run_php("return 5; $x = 1;").result), "5");
    EXPECT_EQ(render(*run_php("$a = 1; 7;").result), "7");
    // The second break stands outside any loop; it is no error, and the program's value is null.
    EXPECT_EQ(render(*run_php("for (;;) { break; } break;").result), "null");
    // A goto that nothing resolves ends the program with null.
    const auto into_block = run_php("$r = 1; goto inside; $r = 2; if (false) { inside: $r = 3; }");
    // The run itself succeeds and its value is PHP's null, so an absent result and a null result
    // must be told apart.
    ASSERT_TRUE(into_block.result.has_value());
    EXPECT_EQ(render(*into_block.result), "null");
    // $r is still 1, which shows that neither the statement after the goto nor the labelled one
    // ran: a label inside a block is not found from outside it.
    EXPECT_EQ(render(into_block.global("r")), "1");
}

TEST(StatementsTest, ThrowOutsideTryEndsTheRunWithItsText) {
    // With no catch clause the error is held while finally runs, setting $f, and then goes on
    // outwards, so $r = 2 is not reached.
    const auto run = run_php("$r = 1; try { throw 'inner'; } finally { $f = 1; } $r = 2;");
    EXPECT_EQ(run.error_text(), "runtime error: inner");
    EXPECT_EQ(render(run.global("r")), "1");
    EXPECT_EQ(render(run.global("f")), "1");
}

// The step limit reached inside a finally block ends the run: it is not dropped like
// the block's other errors, whichever way the try ended.
TEST(StatementsTest, StepLimitInsideFinallyEndsTheRun) {
    // The three snippets cover a try that succeeds, one whose error is caught and one whose error
    // is still pending when finally starts.
    for (const char* code : {"try { $r = 1; } finally { while (true) {} } $r = 2;",
                             "try { throw 'e'; } catch (E $e) { $r = 1; } finally { while (true) {} } $r = 2;",
                             "try { throw 'e'; } finally { while (true) {} } $r = 2;"}) {
        SCOPED_TRACE(code);
        // The budget is ample for the try itself, so it is the endless loop in finally that uses
        // it up.
        const auto run = run_php(code, {.steps = 1000});
        EXPECT_NE(run.error_text().find("instruction limit exceeded"), std::string::npos);
        // Compared with 2 for inequality because the earlier value varies: $r is 1 in the first
        // two snippets and was not assigned in the third.
        EXPECT_NE(render(run.global("r")), "2");
    }
}

TEST(StatementsTest, StepsOfStatementListsAndLoops) {
    // Each statement run from a list is two steps.
    EXPECT_EQ(run_php("a: b: c:").steps, 6u);
    // $i = 0: 3 steps. The while: 2 for itself, 1 + 10 loop steps, 60 for the labels,
    // 11 conditions of 3 evaluations each.
    EXPECT_EQ(run_php("$i = 0; while ($i++ < 10) { a: b: c: }").steps, 3u + 2 + 11 + 60 + 33);
}

TEST(StatementsTest, DeclarationsAreHoistedWhenTheirListRuns) {
    // The false branch keeps g from being declared, since its list never runs, while the true
    // branch declares h and K.
    const auto run = run_php("function f() {} if (false) { function g() {} } if (true) { function h() {} class K {} } "
                             "class C extends B {} function F() {}");
    ASSERT_TRUE(run.result.has_value());
    // Function names are kept in lower case, so F is the same function as f and adds no entry.
    EXPECT_EQ(run.functions, (std::vector<std::string>{"f", "h"}));
    // C is declared although its parent B is not.
    EXPECT_EQ(run.classes, (std::vector<std::string>{"c", "k"}));
}

// Runs `code` in a function scope pushed on `ev`, then pops it.
php_vm::evaluator::StmtOutcome statements_test_in_function(php_vm::evaluator::Evaluator& ev, std::string code) {
    // Without the opening tag the tokenizer would take the text as inline HTML and not as code.
    code = "<?php " + code;
    auto tokens = php_vm::tokenizer::Tokenizer{.input = code}.tokenize();
    EXPECT_TRUE(tokens.has_value());
    auto statements = php_vm::parser::Parser{.tokens = *tokens}.parse();
    EXPECT_TRUE(statements.has_value());
    // The new scope goes on after parsing and stays on for the run, so plain assignments in the
    // code land in it and not in the global scope.
    ev.scopes.emplace_back();
    auto outcome = ev.exec_stmts(*statements);
    // Popping the scope drops its locals. A test can then read just what the code stored through a
    // global declaration.
    ev.scopes.pop_back();
    return outcome;
}

TEST(StatementsTest, GlobalAndUnsetInAFunctionScope) {
    php_vm::PhpVm vm;
    php_vm::evaluator::Evaluator ev(vm);
    ev.set_var("a", php_vm::value::PhpValue::from_int(1));
    // $a++ raises the global from 1 to 2. Unsetting $a inside the function removes neither the
    // global nor the declaration, so $n = $a still copies the 2 out.
    ASSERT_TRUE(statements_test_in_function(ev, "$_GET = 5; $l = $_GET; global $a, $n; $a++; unset($a); $n = $a;"));
    EXPECT_EQ(render(ev.get_var("a")), "2");
    EXPECT_EQ(render(ev.get_var("n")), "2");
    // The assignment to $_GET inside the function does not reach the global array, which stays
    // empty.
    EXPECT_EQ(render(ev.get_var("_GET")), "[]");
    // $l was a local, so nothing of that name is left once the scope is gone.
    EXPECT_EQ(render(ev.get_var("l")), "null");
    // A static variable starts afresh in every new scope.
    ASSERT_TRUE(statements_test_in_function(ev, "static $s = 1; $s++; global $t; $t = $s;"));
    ASSERT_TRUE(statements_test_in_function(ev, "static $s = 1; $s++; global $u; $u = $s;"));
    // Each call starts at 1 and increments once. Had the static survived the first call, the
    // second would have given 3.
    EXPECT_EQ(render(ev.get_var("u")), "2");
}

TEST(StatementsTest, InlineHtmlOutsideABufferIsDiscarded) {
    // The text between the closing and the second opening tag leaves no trace, so the two echoes
    // join up as ab.
    const auto run = run_php("<?php echo 'a'; ?>html<?php echo 'b';");
    EXPECT_EQ(run.output, "ab");
}

TEST(StatementsTest, ShutdownFunctionsRunOnceAfterTheScriptInTheirOrder) {
    // Arguments kept; one registered while they run waits; an error is dropped; the
    // statements' error still ends the run afterwards.
    const auto run = run_php(
        "function a($x) { echo 'a', $x; register_shutdown_function('late'); }"
        "function b() { throw 'dropped'; } function c() { echo 'c'; } function late() { echo 'late'; }"
        "register_shutdown_function('A', 1); register_shutdown_function('b'); register_shutdown_function('c');"
        "echo 'main'; throw 'main failed';");
    // After main, the name 'A' finds function a in spite of its case and prints a1, b's error does
    // not stop c, and late, registered while a runs, is not called.
    EXPECT_EQ(run.output, "maina1c");
    EXPECT_NE(run.error_text().find("main failed"), std::string::npos);

    // A shutdown function that runs out of steps stops the rest.
    const auto spin = run_php("function s() { while (true) {} } function t() { echo 't'; }"
                              "register_shutdown_function('s'); register_shutdown_function('t');",
                              {.steps = 5000});
    // s uses up the steps before t gets its turn, so t's echo is missing.
    EXPECT_EQ(spin.output, "");
}

TEST(StatementsTest, ExitAfterCapturedCodeHaltsTheRun) {
    php_vm::PhpVm vm;
    // A captured piece of eval code is recorded up front, which is the condition under which exit
    // halts the run.
    vm.push_eval_result("echo 1;");
    // Starts as true so that the test also fails if the callback is never called.
    bool after = true;
    const auto result = vm.run("<?php echo 'x'; exit('bye'); $after = 1; echo 'no';",
                               [&](const php_vm::evaluator::Evaluator& ev) {
                                   // The variable map is asked directly, because reading an absent
                                   // variable gives null and would not show whether the assignment
                                   // ran.
                                   after = ev.global_scope().vars.contains("after");
                                   EXPECT_TRUE(ev.halted);
                               });
    // Halting through exit counts as a normal end and not as an error.
    ASSERT_TRUE(result.has_value());
    // exit prints its string argument before it halts, and the echo behind it is not reached.
    EXPECT_EQ(vm.output, "xbye");
    EXPECT_FALSE(after);
}

}  // namespace eval_statements_test
