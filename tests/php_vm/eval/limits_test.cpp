// The limits of a run, each at its value and one past it, and the deep data and
// deep code that must never cost the process its stack.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "php_vm/eval/eval_internal.hpp"
#include "php_vm/parse/parser.hpp"
#include "php_vm/parse/tokenizer.hpp"
#include "php_vm/php_vm.hpp"
#include "support/php_run.hpp"
#include "utils/thread.hpp"

namespace eval_limits_test {

using php_vm::value::VmError;
using support::PhpRunLimits;
using support::render;
using support::run_php;

std::string repeat_joined(std::string_view piece, std::string_view glue, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += glue;
        out += piece;
    }
    return out;
}

TEST(LimitsTest, StepLimitAtItsValueAndOnePast) {
    // A list step, a statement step and one evaluation.
    EXPECT_TRUE(run_php("1;", {.steps = 3}).result.has_value());
    const auto past = run_php("1;", {.steps = 2});
    EXPECT_EQ(past.error_text(), "instruction limit exceeded (2)");
    const auto loop = run_php("while (true) { $i++; }", {.steps = 5000});
    ASSERT_FALSE(loop.result.has_value());
    EXPECT_EQ(loop.result.error(), VmError::instruction_limit(5000));
    // The limit is not hidden by @ or try.
    EXPECT_EQ(run_php("try { $x = @(1 + 2 + 3); } catch (E $e) {}", {.steps = 6}).error_text(),
              "instruction limit exceeded (6)");
}

TEST(LimitsTest, GotoJumpsAtTheLimitAndOnePast) {
    // The label costs two steps once; every jump lands on the goto again, two steps
    // each: jump n is taken at step 2 + 2n.
    const auto at = run_php("a: goto a;", {.steps = 2'000'003});
    ASSERT_FALSE(at.result.has_value());
    EXPECT_EQ(at.result.error(), VmError::instruction_limit(2'000'003));
    const auto past = run_php("a: goto a;", {.steps = 2'000'004});
    ASSERT_FALSE(past.result.has_value());
    EXPECT_EQ(past.result.error(), VmError::instruction_limit(1'000'000));
}

TEST(LimitsTest, ExpressionDepthAtTheLimitAndOnePast) {
    // A chain of n terms nests n evaluations below the statement.
    const auto at = run_php("$r = " + repeat_joined("1", " + ", 4096) + ";");
    ASSERT_TRUE(at.result.has_value()) << at.error_text();
    EXPECT_EQ(render(at.global("r")), "4096");
    const auto past = run_php("$r = " + repeat_joined("1", " + ", 4097) + ";");
    EXPECT_EQ(past.error_text(), "parse error: expression evaluation depth exceeded");
    // @ hides it like other recoverable errors, and the depth is restored after it.
    const auto hidden = run_php("$r = @(" + repeat_joined("1", " + ", 5000) + "); $s = 1 + 1;");
    ASSERT_TRUE(hidden.result.has_value()) << hidden.error_text();
    EXPECT_EQ(render(hidden.global("r")), "null");
    EXPECT_EQ(render(hidden.global("s")), "2");
}

TEST(LimitsTest, ArrayLiteralAtTheEntryLimitAndOnePast) {
    const PhpRunLimits limits{.array_entries = 3};
    EXPECT_TRUE(run_php("$r = [1, 2, 3];", limits).result.has_value());
    EXPECT_EQ(run_php("$r = [1, 2, 3, 4];", limits).error_text(), "array size limit exceeded (4 entries)");
    // The test comes before every element, even one whose key is already there.
    EXPECT_EQ(run_php("$r = [1, 2, 3, 0 => 9];", limits).error_text(), "array size limit exceeded (4 entries)");
}

TEST(LimitsTest, ElementWritesAtTheEntryLimit) {
    const PhpRunLimits limits{.array_entries = 3};
    const auto replace = run_php("$r = [1, 2, 3]; $r[0] = 'x'; $r['1'] = 'y';", limits);
    ASSERT_TRUE(replace.result.has_value()) << replace.error_text();
    EXPECT_EQ(render(replace.global("r")), "[0 => \"x\", 1 => \"y\", 2 => 3]");
    EXPECT_EQ(run_php("$r = [1, 2, 3]; $r['k'] = 4;", limits).error_text(), "array size limit exceeded (4 entries)");
    EXPECT_EQ(run_php("$r = [1, 2, 3]; $r[] = 4;", limits).error_text(), "array size limit exceeded (4 entries)");
    // Arrays inside arrays keep the limit too.
    EXPECT_EQ(run_php("$r['in'] = [1, 2, 3]; $r['in'][] = 4;", limits).error_text(),
              "array size limit exceeded (4 entries)");
    EXPECT_EQ(run_php("for ($i = 0; $i < 4; $i++) { $r['in'][$i]['x'] = 1; }", limits).error_text(),
              "array size limit exceeded (4 entries)");
    EXPECT_EQ(run_php("$r = 1; $r[0] = 1;", {.array_entries = 0}).error_text(),
              "array size limit exceeded (1 entries)");
    const auto grown = run_php("for ($i = 0; $i < 3; $i++) { $r[] = $i; $n['a'][] = $i; }", limits);
    EXPECT_TRUE(grown.result.has_value()) << grown.error_text();
}

TEST(LimitsTest, StringsAtTheSizeLimit) {
    const PhpRunLimits limits{.string_bytes = 10};
    // A chain is cut at the limit and its later operands are not evaluated.
    const auto chain = run_php("$r = 'abcdef' . 'ghijkl' . ($c = 'x');", limits);
    ASSERT_TRUE(chain.result.has_value());
    EXPECT_EQ(render(chain.global("r")), "\"abcdefghij\"");
    EXPECT_EQ(render(chain.global("c")), "null");
    EXPECT_EQ(render(run_php("$r = 'abcde' . 'fghij';", limits).global("r")), "\"abcdefghij\"");

    // An append that would pass the limit leaves the variable as it was, for a plain
    // variable and for an element alike.
    const auto append = run_php(
        "$s = 'abcdefgh'; $t = ($s .= 'xy'); $u = ($s .= 'z'); $a['k'] = 'abcdefghij'; $v = ($a['k'] .= 'z');", limits);
    ASSERT_TRUE(append.result.has_value()) << append.error_text();
    EXPECT_EQ(render(append.global("s")), "\"abcdefghxy\"");
    EXPECT_EQ(render(append.global("u")), "\"abcdefghxy\"");
    EXPECT_EQ(render(append.global("v")), "\"abcdefghij\"");
    EXPECT_EQ(render(append.global("a")), "[\"k\" => \"abcdefghij\"]");

    EXPECT_EQ(run_php("echo 'abcdef'; echo 'ghijkl'; echo 'm';", limits).output, "abcdefghij");
}

TEST(LimitsTest, MemoryHeldByTheRun) {
    // 2^18 bytes per string; a megabyte of limit holds three of them, not five.
    const std::string make = "$s = 'x'; for ($i = 0; $i < 18; $i++) { $s .= $s; } ";
    const PhpRunLimits limits{.string_bytes = 1 << 19, .memory_bytes = 1 << 20};
    EXPECT_TRUE(run_php(make + "for ($i = 0; $i < 2; $i++) { $a[] = $s . $i; }", limits).result.has_value());
    const auto past = run_php(make + "for ($i = 0; $i < 5; $i++) { $a[] = $s . $i; }", limits);
    EXPECT_EQ(past.error_text(), "memory limit exceeded (1048576 bytes)");
    // Copies of one string share its bytes: they are held once.
    const auto shared = run_php(make + "for ($i = 0; $i < 200; $i++) { $a[] = $s; $b = $s; }", limits);
    EXPECT_TRUE(shared.result.has_value()) << shared.error_text();
    // What a run has given up is no longer held.
    const auto dropped = run_php(make + "for ($i = 0; $i < 50; $i++) { $t = $s . $i; }", limits);
    EXPECT_TRUE(dropped.result.has_value()) << dropped.error_text();
    // Neither @ nor try hides it.
    EXPECT_EQ(run_php(make + "try { for ($i = 0; $i < 9; $i++) { $a[] = @($s . $i); } } catch (E $e) {}", limits)
                  .error_text(),
              "memory limit exceeded (1048576 bytes)");
}

// Code that runs inside a call or on the way out of the script keeps its own errors
// to itself, but not the end of the run's steps: with nothing after it to take the
// next step, the run still ends with the step-limit error.
TEST(LimitsTest, ALimitReachedInCodeRunOnTheWayOutEndsTheRun) {
    struct Case {
        const char* name;
        std::string code;
    };
    const std::string loop = "while (true) {}";
    const std::vector<Case> cases = {
        {"code injected into create_function", "create_function('', '}" + loop + "//');"},
        {"eval called by name", "$f = 'eval'; $f('" + loop + "');"},
        {"a destructor after the statements", "class D { function __destruct() { " + loop + " } } $d = new D;"},
        {"a shutdown function", "function f() { " + loop + " } register_shutdown_function('f');"},
        {"a default of an array_walk callback",
         "function slow() { " + loop + " } function cb($v, $k, $x = slow()) {} $a = [1]; array_walk($a, 'cb');"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_php(c.code, {.steps = 5000}).error_text(), "instruction limit exceeded (5000)");
    }
}

TEST(LimitsTest, DeadlineIsReadOnEvery1024thStep) {
    // A deadline found passed after parsing ends the run before it starts.
    const auto early = run_php("$r = 1;", {.timeout = std::chrono::seconds(-1)});
    EXPECT_EQ(early.error_text(), "wall-clock timeout exceeded");
    EXPECT_EQ(early.steps, 0u);

    auto tokens = php_vm::tokenizer::Tokenizer{.input = "<?php while (true) { $i++; }"}.tokenize();
    ASSERT_TRUE(tokens.has_value());
    auto statements = php_vm::parser::Parser{.tokens = *tokens}.parse();
    ASSERT_TRUE(statements.has_value());
    php_vm::PhpVm vm;
    vm.set_deadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
    php_vm::evaluator::Evaluator ev(vm);
    const auto result = ev.execute_statements(*statements);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), VmError::timeout());
    EXPECT_EQ(vm.instruction_count, 1024u);
    // A try block does not catch it.
    const auto in_try = run_php("try { while (true) {} } catch (E $e) { $c = 1; }",
                                {.timeout = std::chrono::milliseconds(50)});
    EXPECT_EQ(in_try.error_text(), "wall-clock timeout exceeded");
    EXPECT_EQ(render(in_try.global("c")), "null");
}

TEST(LimitsTest, DeepValuesAreBuiltCopiedAndDroppedWithoutRecursion) {
    const auto run = run_php("$a = []; for ($i = 0; $i < 100000; $i++) { $a = [$a]; } $b = $a; $b[0] = 1; $r = $i;");
    ASSERT_TRUE(run.result.has_value()) << run.error_text();
    EXPECT_EQ(render(run.global("r")), "100000");
}

TEST(LimitsTest, LongElementChainsAreReadAndWrittenWithoutRecursion) {
    std::string path;
    for (int i = 0; i < 20000; ++i) path += "[0]";
    const std::string code = "$a" + path + " .= 'x'; $a" + path + " .= 'y'; $r = $a[0][0][0];";
    // On a small stack, a walk that recursed per element would overflow it.
    std::string rendered;
    auto thread = utils::spawn_thread("php-vm-test", 256 * 1024, [&] {
        const auto run = run_php(code);
        rendered = run.result ? render(run.global("r")).substr(0, 12) : run.error_text();
    });
    ASSERT_TRUE(thread.has_value());
    ASSERT_TRUE(thread->join().has_value());
    EXPECT_EQ(rendered, "[0 => [0 => ");
}

TEST(LimitsTest, LongConcatenationChainIsOneLoop) {
    const auto run = run_php("$r = " + repeat_joined("'a'", " . ", 100000) + ";");
    ASSERT_TRUE(run.result.has_value()) << run.error_text();
    EXPECT_EQ(run.global("r").string().size(), 100000u);

    // Operands keep their order however long the chain, literals and values mixed.
    std::string code = "$x = 'x'; $r = ";
    std::string expected;
    for (int i = 0; i < 40; ++i) {
        if (i) code += " . ";
        code += i % 3 == 0 ? "$x" : i % 3 == 1 ? "'" + std::to_string(i) + "'" : std::to_string(i);
        expected += i % 3 == 0 ? "x" : std::to_string(i);
    }
    const auto mixed = run_php(code + ";");
    ASSERT_TRUE(mixed.result.has_value()) << mixed.error_text();
    EXPECT_EQ(mixed.global("r").string().bytes(), expected);
}

TEST(LimitsTest, AStringLiteralCostsWhatAnyOtherLiteralCosts) {
    // The fewest steps that let the code finish.
    const auto steps_needed = [](const std::string& code) {
        for (std::uint64_t steps = 1; steps < 100; ++steps)
            if (run_php(code, {.steps = steps}).result.has_value()) return steps;
        return std::uint64_t{0};
    };
    EXPECT_EQ(steps_needed("$r = 'a' . 'b' . 'c';"), steps_needed("$r = 1 . 2 . 3;"));
    // A name written in the call costs what reading it from a variable costs.
    EXPECT_EQ(steps_needed("$f = 'strlen'; $r = strlen('abc');"), steps_needed("$f = 'strlen'; $r = $f('abc');"));
    EXPECT_NE(steps_needed("$r = 'a' . 'b' . 'c';"), 0U);
}

TEST(LimitsTest, DeepCodeRunsOnASmallThreadStack) {
    std::string code;
    for (int i = 0; i < 400; ++i) code += "if (true) { ";
    code += "$r = (((((((((((1 + 2)))))))))));";
    for (int i = 0; i < 400; ++i) code += " }";
    std::string rendered;
    auto thread = utils::spawn_thread("php-vm-test", 128 * 1024, [&] {
        const auto run = run_php(code);
        rendered = run.result ? render(run.global("r")) : run.error_text();
    });
    ASSERT_TRUE(thread.has_value());
    ASSERT_TRUE(thread->join().has_value());
    EXPECT_EQ(rendered, "3");
}

}  // namespace eval_limits_test
