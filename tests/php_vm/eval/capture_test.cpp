// Dynamic code: what eval, assert and create_function record and run, the eval depth
// limit, and the two passes that harvest what a run left in its globals.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "php_vm/builtins/registry.hpp"
#include "php_vm/eval/eval_internal.hpp"
#include "php_vm/parse/parser.hpp"
#include "php_vm/parse/tokenizer.hpp"
#include "php_vm/php_vm.hpp"
#include "php_vm/run_deadline.hpp"
#include "support/env_var.hpp"
#include "support/php_run.hpp"
#include "utils/text.hpp"

namespace eval_capture_test {

using php_vm::value::PhpArray;
using php_vm::value::PhpArrayKey;
using php_vm::value::PhpString;
using php_vm::value::PhpValue;
using support::render;
using support::run_php;
using Strings = std::vector<std::string>;

// One evaluator over its own run, for the entry points a script cannot reach alone
// (create_function without the call resolver, the harvesting passes).
struct CaptureBench {
    // The evaluator is built from this vm, so the vm has to be declared first; destruction runs
    // the other way round, and the evaluator goes before the vm it was given.
    php_vm::PhpVm vm;
    // The library's per-thread state (the script text the lexer hands it) ends with
    // the bench.
    php_vm::builtins::RunStateGuard guard{std::nullopt, php_vm::builtins::BuiltinLimits{}};
    // Held by pointer so that a test can replace it after changing a limit on the vm, as the
    // memory limit test does.
    std::unique_ptr<php_vm::evaluator::Evaluator> ev = std::make_unique<php_vm::evaluator::Evaluator>(vm);

    // Runs `code` (after "<?php ") in the evaluator; the run's result.
    php_vm::evaluator::Result<PhpValue> run(std::string_view code) {
        const std::string source = "<?php " + std::string(code);
        auto tokens = php_vm::tokenizer::Tokenizer{.input = source}.tokenize();
        if (!tokens) return std::unexpected(tokens.error());
        auto statements = php_vm::parser::Parser{.tokens = *tokens}.parse();
        if (!statements) return std::unexpected(statements.error());
        return ev->execute_statements(*statements);
    }
    // Hands back the error as it is, for a test that expects creation to fail; create() would
    // report the same error as a test failure.
    php_vm::evaluator::Result<PhpValue> try_create(std::string_view params, std::string_view body) {
        const std::vector<PhpValue> args = {PhpValue::from_bytes(params), PhpValue::from_bytes(body)};
        return ev->eval_create_function(args);
    }
    // The lambda's name, or null; an error that ended the run fails the test.
    PhpValue create(std::string_view params, std::string_view body) {
        auto made = try_create(params, body);
        // The streamed text is evaluated only when the check fails, so error() is never asked of a
        // result that holds a value.
        EXPECT_TRUE(made.has_value()) << made.error().debug();
        return made ? std::move(*made) : PhpValue();
    }
    // The evaluator owns the function, so the pointer must not outlive ev. A name that is no
    // string, such as the null of a failed creation, and a name not in the table both give
    // nullptr.
    const php_vm::evaluator::UserFunction* function(const PhpValue& name) const {
        if (!name.is_string()) return nullptr;
        const auto it = ev->functions.find(std::string(name.string().bytes()));
        return it == ev->functions.end() ? nullptr : it->second.get();
    }
};

// The leading NUL byte is part of the name: lambda_name(1) is 9 bytes long. It is built as a
// one-character string because a literal starting with a NUL would convert to an empty string.
std::string lambda_name(int n) { return std::string(1, '\0') + "lambda_" + std::to_string(n); }

// --- eval and assert ---

struct CaptureCase {
    const char* name;
    const char* code;
    Strings recorded;      // the eval strings, in order
    const char* output;
    const char* r;         // render() of $r afterwards
};

class EvalCaptureTest : public ::testing::TestWithParam<CaptureCase> {};

// A failed run stops the test at once, while the checks after it are independent, so one run can
// report wrong records, wrong output and a wrong $r together. The suite is instantiated twice, for
// eval and for assert.
TEST_P(EvalCaptureTest, RecordsAndRunsTheCode) {
    const CaptureCase& c = GetParam();
    const auto run = run_php(c.code);
    ASSERT_TRUE(run.result) << run.error_text();
    EXPECT_EQ(run.eval_strings, c.recorded);
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(render(run.global("r")), c.r);
}

// Outer code is recorded before it runs, which is why the nested case lists the outer string ahead
// of "return 9;". Where $r is never assigned it renders as null. The binary case gives its length,
// 7, because the NUL in the middle would otherwise cut the expected string short.
INSTANTIATE_TEST_SUITE_P(Eval, EvalCaptureTest, ::testing::Values(
    CaptureCase{"LiteralCodeRuns", "eval('echo \"x\";');", {"echo \"x\";"}, "x", "null"},
    CaptureCase{"EmptyCodeIsRecordedAndGivesNull", "$r = eval('');", {""}, "", "null"},
    CaptureCase{"ReturnGivesTheValue", "$r = eval('return 2 + 3;');", {"return 2 + 3;"}, "", "5"},
    CaptureCase{"CodeSharesTheCallersVariables", "$a = 1; eval('$a = $a + 1; $b = 7;'); $r = [$a, $b];",
                {"$a = $a + 1; $b = 7;"}, "", "[0 => 2, 1 => 7]"},
    CaptureCase{"CodeWithItsOwnOpenTagIsLexedAsItIs", "<?php $r = eval('<?php return 4;');", {"<?php return 4;"}, "", "4"},
    // Text outside the tags is not code (and reaches the output only inside a buffer).
    CaptureCase{"CloseTagLeavesCodeForText", "<?php eval('?>$r = 9;<?php echo 1;');", {"?>$r = 9;<?php echo 1;"}, "1",
                "null"},
    CaptureCase{"EvaluatedCodeMayEvalAgain", "$r = eval('return eval(\"return 9;\");');",
                {"return eval(\"return 9;\");", "return 9;"}, "", "9"},
    // The value of the code's last statement, as for the script itself.
    CaptureCase{"NonStringIsConvertedToCode", "$r = eval(42);", {"42"}, "", "42"},
    CaptureCase{"BinaryBytesAreRecordedUnchanged", "eval(\"/*\\xff\\x00\\x80*/\");", {std::string("/*\xff\0\x80*/", 7)}, "",
                "null"},
    CaptureCase{"DroppedStatementDoesNotStopTheOthers", "eval('$a = 1; ) ) ; $b = 2;'); $r = [$a, $b];",
                {"$a = 1; ) ) ; $b = 2;"}, "", "[0 => 1, 1 => 2]"},
    CaptureCase{"ErrorsOfTheCodeStayInside", "$r = eval('$a = 1; throw 5; $a = 2;'); $r = [$r, $a, 'after'];",
                {"$a = 1; throw 5; $a = 2;"}, "", "[0 => null, 1 => 1, 2 => \"after\"]"}));

TEST(EvalCodeTest, FunctionsDeclaredInEvalOutliveTheLayer) {
    const auto run = run_php("eval('function made_in_eval($a) { return $a; }'); $r = 1;");
    ASSERT_TRUE(run.result) << run.error_text();
    // The function is declared one eval deep, yet it is still in the run's function table once
    // that eval and the script have ended.
    EXPECT_EQ(run.functions, Strings{"made_in_eval"});
}

// The argument is evaluated first and its value becomes the code. 1 == 1 is true, which converts
// to "1", and running "1" gives 1; 1 == 2 is false, which converts to the empty string, so an
// empty record is made and the result is null.
INSTANTIATE_TEST_SUITE_P(Assert, EvalCaptureTest, ::testing::Values(
    CaptureCase{"StringIsRunAsCode", "assert('$r = 5;');", {"$r = 5;"}, "", "5"},
    CaptureCase{"HoldingComparisonRunsTheCodeOne", "$r = assert(1 == 1);", {"1"}, "", "1"},
    CaptureCase{"FailingComparisonRunsNothing", "$r = assert(1 == 2);", {""}, "", "null"}));

TEST(EvalCodeTest, BlankBeforeTheOpenTagGetsThePrefix) {
    const auto run = run_php("<?php eval(' <?php $x = 1;');");
    ASSERT_TRUE(run.result) << run.error_text();
    // The record is the text exactly as the script passed it, leading blank included, and shows no
    // added prefix.
    EXPECT_EQ(run.eval_strings, Strings{" <?php $x = 1;"});
}

TEST(EvalCodeTest, ArgumentErrorIsReturnedAndNothingIsRecorded) {
    // The argument runs out of steps: there is no code to record.
    std::string code = "eval('a'";
    // Forty concatenations against a limit of twelve steps, so the limit is hit while the argument
    // is still being built and eval never receives a string.
    for (int i = 0; i < 40; ++i) code += " . 'a'";
    const auto run = run_php(code + ");", {.steps = 12});
    EXPECT_EQ(run.error_text(), "instruction limit exceeded (12)");
    EXPECT_TRUE(run.eval_strings.empty());
}

// --- the layered samples of tests/fixtures/php_layers (gen_layers.php) ---

struct LayeredExpectation {
    // Filled in the order of the lines in expected.txt, which therefore has to be the order in
    // which the run records its layers.
    Strings eval;
    Strings lambda;
    std::string output;
};

// Found by going up two levels from the golden directory that the build defines, so the two
// directories must keep their places relative to each other.
std::string layers_dir() { return std::string(MALVEX_PHP_VM_GOLDEN_DIR) + "/../../fixtures/php_layers"; }

// A line holds a sample's file name, a kind and a text, split at the first two tabs; further tabs
// stay in the text, but a text cannot span lines. "a.php<TAB>eval<TAB>echo 1;" adds "echo 1;" to
// the eval list of a.php. A file that cannot be opened gives an empty map, which the caller's size
// check catches.
std::map<std::string, LayeredExpectation> read_layer_expectations() {
    std::map<std::string, LayeredExpectation> samples;
    std::ifstream in(layers_dir() + "/expected.txt");
    std::string line;
    while (std::getline(in, line)) {
        const auto tab1 = line.find('\t');
        // When there is no tab at all, npos + 1 wraps to 0 and the search starts over, finds
        // nothing again, and the line is skipped below.
        const auto tab2 = line.find('\t', tab1 + 1);
        if (tab1 == std::string::npos || tab2 == std::string::npos) continue;
        // This creates the entry before the kind is looked at, so a sample is counted and run even
        // if none of its lines has a known kind.
        auto& sample = samples[line.substr(0, tab1)];
        const std::string kind = line.substr(tab1 + 1, tab2 - tab1 - 1);
        const std::string text = line.substr(tab2 + 1);
        if (kind == "eval") sample.eval.push_back(text);
        if (kind == "lambda") sample.lambda.push_back(text);
        // Assigned rather than appended: with several output lines for one sample the last one
        // stands.
        if (kind == "output") sample.output = text;
    }
    return samples;
}

// Needs the call resolver and the library (the decoders, call_user_func, fwrite).
TEST(LayeredSamplesTest, EverySampleGivesUpItsLayers) {
    const auto samples = read_layer_expectations();
    // Without the exact count a missing or shortened expectation file would leave the loop with
    // little or nothing to check, and the test would pass. Adding a sample means changing this
    // number.
    ASSERT_EQ(samples.size(), 13u) << "expected.txt under " << layers_dir();
    for (const auto& [name, expected] : samples) {
        // Opened in binary mode so that the script's bytes reach the run without newline
        // translation.
        std::ifstream in(layers_dir() + "/" + name, std::ios::binary);
        ASSERT_TRUE(in) << name;
        std::stringstream source;
        source << in.rdbuf();
        const auto run = run_php(source.str());
        // Not an ASSERT, so one broken sample does not hide the state of those after it; the name
        // in each message tells them apart.
        EXPECT_TRUE(run.result) << name << ": " << run.error_text();
        EXPECT_EQ(run.eval_strings, expected.eval) << name;
        EXPECT_EQ(run.lambda_bodies, expected.lambda) << name;
        EXPECT_EQ(run.output, expected.output) << name;
    }
}

// --- eval depth ---

TEST(EvalDepthTest, LayersUpToTheLimitAllRun) {
    // The code evals itself while $n is below 10. Layer one sets $n to 1, layer ten sets it to 10
    // and stops of its own accord, so depth 10 is reached but never exceeded.
    const auto run = run_php("$n = 0; $c = '$n++; if ($n < 10) eval($c);'; eval($c); $r = $n;", {.eval_depth = 10});
    ASSERT_TRUE(run.result) << run.error_text();
    EXPECT_EQ(render(run.global("r")), "10");
    EXPECT_EQ(run.eval_strings.size(), 10u);
}

TEST(EvalDepthTest, TheLayerPastTheLimitIsRecordedButNotRun) {
    // Eleven layers under a limit of ten: the eleventh is recorded, refused, and its
    // error ends only the tenth layer; the outer layers and the script go on.
    const auto run = run_php(
        "$n = 0; $c = '$n++; $v = eval($c); $after[] = $n;'; eval($c); $r = 'done';",
        {.eval_depth = 10});
    ASSERT_TRUE(run.result) << run.error_text();
    // Parentheses, not braces: this is eleven copies of one string. The count exceeds the limit by
    // one because recording comes before the depth check.
    EXPECT_EQ(run.eval_strings, Strings(11, "$n++; $v = eval($c); $after[] = $n;"));
    EXPECT_EQ(render(run.global("n")), "10");
    EXPECT_EQ(render(run.global("r")), "\"done\"");
    // The tenth layer stopped at its eval; layers one to nine each appended after it.
    EXPECT_EQ(render(run.global("after")), "[0 => 10, 1 => 10, 2 => 10, 3 => 10, 4 => 10, 5 => 10, 6 => 10, 7 => 10, 8 => 10]");
}

// With a limit of zero the very first eval is refused. There is no outer eval to absorb the error,
// so it ends the script, in contrast to the test above; the string is recorded all the same, and
// $x stays null because the code never ran.
TEST(EvalDepthTest, AtTheTopTheDepthErrorEndsTheRun) {
    const auto run = run_php("eval('$x = 1;'); $r = 1;", {.eval_depth = 0});
    EXPECT_EQ(run.error_text(), "eval depth limit exceeded (0)");
    EXPECT_EQ(run.eval_strings, Strings{"$x = 1;"});
    EXPECT_TRUE(run.global("x").is_null());
}

TEST(EvalDepthTest, DepthIsBackToZeroAfterEveryWayOut) {
    // Four ways to leave an eval: running to the end, a throw, a third layer refused under the
    // limit of two, and an endless loop stopped by the step limit. A depth left above zero would
    // eat into the allowance of later evals on the same vm.
    for (const char* code : {"eval('1;');", "eval('throw 1;');", "eval('eval(\"eval(1);\");');", "eval('while (1) {}');"}) {
        php_vm::PhpVm vm;
        // Bounds the "while (1) {}" case, which would otherwise never return.
        vm.set_instruction_limit(5000);
        vm.set_eval_depth_limit(2);
        (void)vm.run(std::string("<?php ") + code);
        EXPECT_EQ(vm.eval_depth, 0u) << code;
    }
}

// A thrown error ends just the eval it happens in, but running out of steps must pass through eval
// and stop the whole script. The null $r shows that the statement after the eval was not reached.
TEST(EvalLimitsTest, RunningOutOfStepsInsideEvalEndsTheRun) {
    const auto run = run_php("eval('while (true) {}'); $r = 'after';", {.steps = 2000});
    EXPECT_EQ(run.error_text(), "instruction limit exceeded (2000)");
    EXPECT_TRUE(run.global("r").is_null());
}

// $s starts as one blank and doubles twenty times, giving 1,048,576 bytes. A round then records
// the 9-byte outer code and the megabyte, so the 8 MiB limit is reached long before the sixty
// rounds are over.
TEST(EvalLimitsTest, RecordedCodeCountsAgainstTheMemoryLimit) {
    // Each outer eval records the megabyte again through the inner one; the run must
    // end at its memory limit rather than hold a hundred copies.
    const auto run = run_php(
        "$s = ' '; for ($i = 0; $i < 20; $i++) { $s .= $s; } "
        "for ($j = 0; $j < 60; $j++) { eval('eval($s);'); } $r = 'finished';",
        {.memory_bytes = 8 * 1024 * 1024});
    EXPECT_EQ(run.error_text(), "memory limit exceeded (8388608 bytes)");
    EXPECT_TRUE(run.global("r").is_null());
    // A round makes two records, so fewer than thirty means the run ended within its first fifteen
    // rounds.
    EXPECT_LT(run.eval_strings.size(), 30u);
}

// --- code evaluated again ---

// A run that evals the same code several times must go exactly as one whose codes
// differ only by trailing blanks (each parsed on its own): same steps, same limit
// errors at the same point, same records and effects.
struct RepeatedEvalCase {
    // Becomes part of the test's name through the generator at the instantiation, so it must be
    // unique and made of letters, digits or underscores.
    const char* name;
    const char* code;  // no quote or backslash: it sits in a '...' literal
    support::PhpRunLimits limits;
    // Empty when the run is to finish normally; otherwise the full text, with the limit's number
    // in it.
    const char* error;  // how the run ends
    const char* n;      // render() of $n afterwards
};

// Builds a script that evals six strings in turn. With distinct set, copy i gets i trailing
// blanks, from 0 to 5, so no two are equal as strings while they mean the same; without it all six
// are identical. The loop variable $c is visible to the code, which lets a case eval itself again.
// The last call shows whether a function declared by the code can be used afterwards.
std::string repeated_eval_script(std::string_view code, bool distinct) {
    std::string list;
    for (int i = 0; i < 6; ++i) list += "'" + std::string(code) + std::string(distinct ? i : 0, ' ') + "', ";
    return "$n = 0; $r = []; foreach ([" + list + "] as $c) { $r[] = eval($c); } $done = twice_made();";
}

class RepeatedEvalTest : public ::testing::TestWithParam<RepeatedEvalCase> {};

// Both scripts run under the same limits and are compared with each other as well as with the
// expected values, so a shortcut for repeated code may not change what a script can observe or
// what it is charged.
TEST_P(RepeatedEvalTest, SameCodeRunsAsIfParsedAgain) {
    const RepeatedEvalCase& c = GetParam();
    const auto same = run_php(repeated_eval_script(c.code, false), c.limits);
    const auto distinct = run_php(repeated_eval_script(c.code, true), c.limits);
    EXPECT_EQ(same.error_text(), c.error);
    EXPECT_EQ(render(same.global("n")), c.n);
    EXPECT_EQ(same.error_text(), distinct.error_text());
    // Equal step counts matter as much as equal results: if repeated code were charged less, a
    // script would hit its step limit at a different point.
    EXPECT_EQ(same.steps, distinct.steps);
    EXPECT_EQ(same.output, distinct.output);
    // Compared by rendered value, so a variable that a case never sets is null on both sides;
    // "depth" is filled by the nesting case alone.
    for (const char* name : {"n", "r", "done", "depth"})
        EXPECT_EQ(render(same.global(name)), render(distinct.global(name))) << name;
    Strings trimmed = distinct.eval_strings;
    // Takes off the blanks that made the codes distinct. For a string of blanks alone the search
    // gives npos, npos + 1 is 0, and the whole string is erased.
    for (auto& code : trimmed) code.erase(code.find_last_not_of(' ') + 1);
    Strings same_trimmed = same.eval_strings;
    for (auto& code : same_trimmed) code.erase(code.find_last_not_of(' ') + 1);
    EXPECT_EQ(same_trimmed, trimmed);
    // Two empty lists would also compare equal, so this makes sure that something was recorded.
    EXPECT_FALSE(same.eval_strings.empty());
}

// Six evals that add one each give 6. Under 80 steps, 15 is three whole codes of four increments
// plus three of the fourth. Under the memory limit the second eval has already raised $n to 2 when
// its append fails. With a depth limit of 4, each of the six codes runs four layers before the
// fifth is refused, which makes 24.
INSTANTIATE_TEST_SUITE_P(Eval, RepeatedEvalTest, ::testing::Values(
    RepeatedEvalCase{"Completes", "$n++; return $n * 2;", {}, "", "6"},
    RepeatedEvalCase{"DropsWhatDoesNotParse", "$n++; if ($n) {", {}, "", "6"},
    RepeatedEvalCase{"Throws", "$n++; throw new Exception(\"no\"); $n = 100;", {}, "", "6"},
    RepeatedEvalCase{"DeclaresAFunction", "function twice_made() { return 7; } $n++;", {}, "", "6"},
    RepeatedEvalCase{"Echoes", "echo $n++, \"-\";", {}, "", "6"},
    RepeatedEvalCase{"RunsOutOfSteps", "$n++; $n++; $n++; $n++;", {.steps = 80}, "instruction limit exceeded (80)", "15"},
    // The second append needs the grown string beside the old one and the new piece.
    RepeatedEvalCase{"RunsOutOfMemory", "$n++; $s .= str_repeat(\"m\", 100000);", {.memory_bytes = 350'000}, "memory limit exceeded (350000 bytes)", "2"},
    RepeatedEvalCase{"NestsToTheDepthLimit", "$n++; $depth[] = $n; eval($c);", {.eval_depth = 4}, "", "24"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// --- the debug trace ---

class EvalTraceTest : public ::testing::Test {
protected:
    // A member, so the variable is set when the fixture is built, before the test body starts its
    // run.
    const support::EnvVar debug_{"VM_DEBUG", "1"};
};

TEST_F(EvalTraceTest, QuotesTheCodeWithControlBytesEscaped) {
    ::testing::internal::CaptureStderr();
    (void)run_php("eval(\"echo 1;\\n\\x1b[2J\\xff//\");");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The bytes PHP makes of its own escapes in the script above: 7 for "echo 1;", then newline,
    // escape, three for "[2J", one high byte and two slashes, 15 in all.
    const std::string code = "echo 1;\n\x1b[2J\xff//";
    EXPECT_NE(err.find("DBG eval_capture: 15 bytes: " + utils::quoted(code) + "\n"), std::string::npos) << err;
    // A raw escape byte could drive the terminal the trace is shown on, so a script must not be
    // able to put one there.
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << "a raw escape byte reached standard error";
}

TEST_F(EvalTraceTest, ShowsTheFirstTwoHundredCharacters) {
    ::testing::internal::CaptureStderr();
    (void)run_php("$c = '/*' . '" + std::string(150, 'a') + std::string(100, 'b') + "*/'; eval($c);");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // 2 + 150 + 48 is 200 characters, so the cut falls among the b's. The byte count in the trace
    // is still that of the whole code: 2 + 150 + 100 + 2 = 254.
    const std::string shown = "/*" + std::string(150, 'a') + std::string(48, 'b');
    EXPECT_NE(err.find("DBG eval_capture: 254 bytes: \"" + shown + "\"\n"), std::string::npos) << err;
}

// --- create_function ---

TEST(CreateFunctionTest, NamesCountUpFromOneAndTheBodyIsRecorded) {
    CaptureBench bench;
    const std::string body = "return $a . $b . 'long enough';";
    const PhpValue first = bench.create("$a, $b", body);
    const PhpValue second = bench.create("", "return 1;");
    EXPECT_EQ(render(first), render(PhpValue::from_bytes(lambda_name(1))));
    EXPECT_EQ(render(second), render(PhpValue::from_bytes(lambda_name(2))));
    EXPECT_EQ(bench.ev->lambda_counter, 2u);
    // Only a body of 20 bytes or more is worth recording.
    EXPECT_EQ(bench.vm.lambda_bodies, Strings{body});
    ASSERT_NE(bench.function(first), nullptr);
    // The body is parsed when the function is created, so its single return statement is already
    // there before any call.
    EXPECT_EQ(bench.function(first)->body->size(), 1u);
    EXPECT_TRUE(bench.vm.output.empty()) << "an ordinary body must not run at creation";
}

TEST(CreateFunctionTest, BodyOfTwentyBytesIsRecordedAndNineteenIsNot) {
    CaptureBench bench;
    // "return 1234567890;" is 18 bytes and the blank makes 19. The trailing blank counts towards
    // the minimum, so the length is taken before any trimming, and the recorded text keeps it.
    const std::string nineteen = "return 1234567890;" + std::string(1, ' ');
    const std::string twenty = "return 12345678901;" + std::string(1, ' ');
    ASSERT_EQ(nineteen.size(), 19u);
    ASSERT_EQ(twenty.size(), 20u);
    (void)bench.create("", nineteen);
    (void)bench.create("", twenty);
    EXPECT_EQ(bench.vm.lambda_bodies, Strings{twenty});
}

TEST(CreateFunctionTest, BodyBytesAreRecordedUnchanged) {
    CaptureBench bench;
    // The explicit length carries the string past the NUL in its middle; built from the literal
    // alone it would end there.
    const std::string body("return \"\xff\xfe\0\x80 binary payload\";", 30);
    (void)bench.create("", body);
    EXPECT_EQ(bench.vm.lambda_bodies, Strings{body});
}

// Too few arguments give null rather than an error. The evaluator is called directly because the
// bench's helpers always pass two arguments. The counter stays at 0, so the next lambda would
// still be number 1.
TEST(CreateFunctionTest, FewerThanTwoArgumentsCreateNothing) {
    CaptureBench bench;
    const std::vector<PhpValue> one = {PhpValue::from_bytes("$a")};
    const auto made = bench.ev->eval_create_function(one);
    ASSERT_TRUE(made.has_value());
    EXPECT_TRUE(made->is_null());
    EXPECT_TRUE(bench.ev->functions.empty());
    EXPECT_EQ(bench.ev->lambda_counter, 0u);
}

TEST(CreateFunctionTest, BodyThatCannotBeLexedInTimeCreatesNothing) {
    CaptureBench bench;
    // Already past when creation starts, so lexing the body fails at once. The body is long enough
    // to be recorded, and its absence shows that recording waits for the lexing to succeed.
    bench.vm.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    const auto made = bench.try_create("", "return 'a body long enough to be recorded';");
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind, php_vm::value::VmError::Kind::Timeout);
    EXPECT_TRUE(bench.vm.lambda_bodies.empty());
    EXPECT_TRUE(bench.ev->functions.empty());
}

struct ParamCase {
    const char* name;
    const char* text;
    // Order matters, since the whole list is compared with the function's parameters.
    std::vector<std::pair<std::string, bool>> params;  // name, by reference
};

class LambdaParamsTest : public ::testing::TestWithParam<ParamCase> {};

TEST_P(LambdaParamsTest, ParameterTextGivesTheseParameters) {
    CaptureBench bench;
    const PhpValue made = bench.create(GetParam().text, "return 1;");
    const auto* f = bench.function(made);
    ASSERT_NE(f, nullptr);
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& p : *f->params) {
        // A default in the text is never turned into a default value; it stays as part of the
        // name.
        EXPECT_FALSE(p.default_value.has_value()) << p.name;
        got.emplace_back(p.name, p.by_reference);
    }
    EXPECT_EQ(got, GetParam().params);
}

INSTANTIATE_TEST_SUITE_P(Texts, LambdaParamsTest, ::testing::Values(
    ParamCase{"NoneWhenEmpty", "", {}},
    ParamCase{"FirstByReference", "&$a, $b", {{"a", true}, {"b", false}}},
    ParamCase{"EveryLeadingAmpersandAndDollarGoes", " &&$$x ,$y", {{"x", true}, {"y", false}}},
    ParamCase{"DefaultStaysInTheName", "$a = 5", {{"a = 5", false}}},
    ParamCase{"EmptyPiecesAreSkipped", "$a,, ,$b,", {{"a", false}, {"b", false}}},
    ParamCase{"CommentsAreRemoved", "$a /* , $hidden */, $b", {{"a", false}, {"b", false}}},
    ParamCase{"UnclosedCommentRemovesTheRest", "$a, /* $b, $c", {{"a", false}}},
    // The lexer's name for the same variable in the body.
    ParamCase{"NonAsciiNameAsTheLexerSpellsIt", "$\xc3\xa9", {{"_xc3_xa9", false}}}));

// A body that opens with a brace closes the function before it has any statements, so what follows
// is code of the surrounding script and runs when the function is created. A lambda is still made,
// with no statements and without the parameter that was passed.
TEST(CreateFunctionInjectionTest, ClosingBraceFirstRunsTheRestAtOnce) {
    CaptureBench bench;
    // "echo 1;" is 7 bytes: too short to record, but it runs at creation.
    const PhpValue made = bench.create("$ignored", "}echo 1;//");
    EXPECT_EQ(bench.vm.output, "1");
    EXPECT_TRUE(bench.vm.lambda_bodies.empty());
    const auto* f = bench.function(made);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->params->empty());
    EXPECT_TRUE(f->body->empty());
}

// In "return 1;}" the semicolon and brace are the ninth and tenth bytes, early enough to count as
// the function's end. What follows, less the trailing comment, is 16 bytes and is recorded, so the
// twenty-byte minimum of ordinary bodies does not apply to injected code.
TEST(CreateFunctionInjectionTest, EarlySemicolonBraceRecordsTheInjectedCodeAndRunsIt) {
    CaptureBench bench;
    const PhpValue made = bench.create("$a, $b", "return 1;}eval('echo 2;');//");
    EXPECT_EQ(render(made), render(PhpValue::from_bytes(lambda_name(1))));
    EXPECT_EQ(bench.vm.lambda_bodies, Strings{"eval('echo 2;');"});
    // The injected code's own eval is recorded like any other, in eval_results, apart from the
    // lambda body that contained it.
    EXPECT_EQ(bench.vm.eval_results, Strings{"echo 2;"});
    EXPECT_EQ(bench.vm.output, "2");
    const auto* f = bench.function(made);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->params->empty()) << "injected definitions take no parameters";
    EXPECT_TRUE(f->body->empty());
}

// Counting starts at one and after trimming. Inside: the three blanks go, the comment takes 2 + 14
// + 2 = 18 bytes, and ";}" sits at 19 and 20. Outside: one more c pushes it to 20 and 21, so the
// body is treated as ordinary and recorded whole.
TEST(CreateFunctionInjectionTest, TheWindowIsTheFirstTwentyBytesOfTheTrimmedBody) {
    // ";}" at bytes 19 and 20 is inside the window; at 20 and 21 it is not.
    const std::string inside = " \n\t/*" + std::string(14, 'c') + "*/;}echo 'inside-marker';";
    const std::string outside = "/*" + std::string(15, 'c') + "*/;}echo 'outside-marker';";
    {
        CaptureBench bench;
        (void)bench.create("", inside);
        EXPECT_EQ(bench.vm.output, "inside-marker");
        EXPECT_EQ(bench.vm.lambda_bodies, Strings{"echo 'inside-marker';"});
    }
    {
        CaptureBench bench;
        const PhpValue made = bench.create("", outside);
        EXPECT_TRUE(bench.vm.output.empty()) << "an ordinary body runs only when called";
        EXPECT_EQ(bench.vm.lambda_bodies, Strings{outside});
        EXPECT_NE(bench.function(made), nullptr);
    }
}

// After the closing brace the leftover semicolons and blanks are dropped, then the trailing
// comment and the blanks before it, which leaves the bare statement. $x is set in the evaluator's
// current scope although the lambda was never called.
TEST(CreateFunctionInjectionTest, RecordedFormDropsSemicolonsBlanksAndTheTrailingComment) {
    CaptureBench bench;
    (void)bench.create("", "};;  $x = 'abcdefgh';  // ");
    EXPECT_EQ(bench.vm.lambda_bodies, Strings{"$x = 'abcdefgh';"});
    EXPECT_EQ(render(bench.ev->get_var("x")), "\"abcdefgh\"");
}

// The throw ends the injected code after its first assignment, so $y stays 1, but the error does
// not come out of the creation, and the caller still gets a working name.
TEST(CreateFunctionInjectionTest, ErrorsOfInjectedCodeAreDropped) {
    CaptureBench bench;
    const PhpValue made = bench.create("", "}$y = 1; throw 5; $y = 2;//");
    EXPECT_NE(bench.function(made), nullptr);
    EXPECT_EQ(render(bench.ev->get_var("y")), "1");
}

TEST(CreateFunctionTest, LambdaBodiesStopAtTheirBound) {
    CaptureBench bench;
    // Every body is at least 23 bytes, so length rules none of them out. The last one kept is
    // number 99, the hundredth: the earliest bodies stay and later ones are dropped, while lambdas
    // go on being made and counted up to 105.
    for (int i = 0; i < 105; ++i) (void)bench.create("", "return 'body number " + std::to_string(i) + "';");
    EXPECT_EQ(bench.vm.lambda_bodies.size(), php_vm::PhpVm::MAX_LAMBDA_BODIES);
    EXPECT_EQ(bench.vm.lambda_bodies.back(), "return 'body number 99';");
    EXPECT_EQ(bench.ev->lambda_counter, 105u);
}

TEST(CreateFunctionTest, BodyThatWouldPassTheMemoryLimitIsNotKept) {
    CaptureBench bench;
    // Room for the body argument, which the run holds, but not for a copy of it.
    bench.vm.memory_limit = 300 * 1024;
    // Made anew after the limit is set, so that the evaluator under test starts out with it. The
    // body is a little over 200 KiB: one copy fits into 300 KiB, two do not.
    bench.ev = std::make_unique<php_vm::evaluator::Evaluator>(bench.vm);
    const std::string body = "/*" + std::string(200 * 1024, 'm') + "*/ return 1;";
    const PhpValue made = bench.create("", body);
    EXPECT_TRUE(bench.vm.lambda_bodies.empty());
    EXPECT_NE(bench.function(made), nullptr) << "the function itself is still made";
}

// --- harvesting passes ---

std::string payload(std::size_t size, std::string_view marker, std::size_t non_printable = 0) {
    std::string s(marker);
    s.append(non_printable, '\x01');
    // Pads with x up to size, so payload(200, "eval(", 50) is 5 + 50 + 145 bytes. The test keeps
    // the unsigned subtraction from wrapping when the marker and the non-printable bytes are
    // already longer than size.
    if (s.size() < size) s.append(size - s.size(), 'x');
    return s;
}

struct SignificantCase {
    const char* name;
    std::string value;
    bool taken;
};

class SignificantStringTest : public ::testing::TestWithParam<SignificantCase> {};

TEST_P(SignificantStringTest, TakesOnlyLongPrintableCode) {
    CaptureBench bench;
    bench.ev->set_var("payload", PhpValue::from_bytes(GetParam().value));
    bench.ev->extract_significant_strings();
    EXPECT_EQ(bench.vm.eval_results, GetParam().taken ? Strings{GetParam().value} : Strings{});
}

// The bounds are inclusive: 200 bytes are enough, and 50 non-printable bytes in 200 are still
// allowed while 51 are not. The cases with high bytes, tabs and deletes are also exactly 200 bytes
// long, so only the kind of byte decides them. "functions" fails because the marker is "function"
// followed by a blank.
INSTANTIATE_TEST_SUITE_P(Strings, SignificantStringTest, ::testing::Values(
    SignificantCase{"TwoHundredBytesWithEval", payload(200, "eval("), true},
    SignificantCase{"OneHundredNinetyNineBytes", payload(199, "eval("), false},
    SignificantCase{"AQuarterNonPrintable", payload(200, "eval(", 50), true},
    SignificantCase{"MoreThanAQuarterNonPrintable", payload(200, "eval(", 51), false},
    SignificantCase{"HighBytesAreNonPrintable", "<?php" + std::string(51, '\xc3') + std::string(144, 'x'), false},
    SignificantCase{"TabsNewlinesAndDeleteArePrintable", "<?php" + std::string(100, '\t') + std::string(95, '\x7f'), true},
    SignificantCase{"MarkerFoundAnywhere", std::string(300, ' ') + "setcookie", true},
    SignificantCase{"FunctionMarkerNeedsItsBlank", payload(250, "functions"), false},
    SignificantCase{"MarkersAreCaseSensitive", payload(250, "EVAL(BASE64_DECODE"), false},
    SignificantCase{"NoMarker", std::string(400, 'z'), false}));

// The 900-byte string is longest but holds no marker, the number is no string, and the 800-byte
// one lies in an inner scope, so 500 bytes wins over 300. A single string is taken, not all that
// qualify.
TEST(SignificantStringTest, KeepsTheLongestCandidateOfTheGlobalScopeOnly) {
    CaptureBench bench;
    bench.ev->set_var("shorter", PhpValue::from_bytes(payload(300, "gzinflate")));
    bench.ev->set_var("longer", PhpValue::from_bytes(payload(500, "$_POST")));
    bench.ev->set_var("not_code", PhpValue::from_bytes(std::string(900, 'q')));
    bench.ev->set_var("number", PhpValue::from_int(5));
    // Opens an inner scope, so the next variable is set there and not among the globals.
    bench.ev->scopes.emplace_back();
    bench.ev->set_var("local", PhpValue::from_bytes(payload(800, "eval(")));
    bench.ev->extract_significant_strings();
    EXPECT_EQ(bench.vm.eval_results, Strings{payload(500, "$_POST")});
}

// The pass is a last resort for a run that showed nothing else: an earlier eval record, an earlier
// lambda body or more than 50 bytes of output each rule it out. The boundary is checked from both
// sides, 51 bytes here and 50 at the end.
TEST(SignificantStringTest, NothingIsTakenAfterCapturesOrOutput) {
    const std::string code = payload(300, "eval(");
    for (int variant = 0; variant < 4; ++variant) {
        CaptureBench bench;
        bench.ev->set_var("payload", PhpValue::from_bytes(code));
        if (variant == 0) bench.vm.eval_results.push_back("earlier");
        if (variant == 1) bench.vm.lambda_bodies.push_back("earlier");
        if (variant == 2) bench.vm.output = std::string(51, 'o');
        // Text still held in an open output buffer does not count.
        if (variant == 3) bench.vm.output_buffers.push_back(std::string(500, 'o'));
        bench.ev->extract_significant_strings();
        // Searched for rather than compared, because in the first variant the list already holds
        // "earlier".
        const bool taken = std::find(bench.vm.eval_results.begin(), bench.vm.eval_results.end(), code) !=
                           bench.vm.eval_results.end();
        EXPECT_EQ(taken, variant == 3) << variant;
    }
    CaptureBench fifty;
    fifty.ev->set_var("payload", PhpValue::from_bytes(code));
    fifty.vm.output = std::string(50, 'o');
    fifty.ev->extract_significant_strings();
    EXPECT_EQ(fifty.vm.eval_results, Strings{code});
}

// Takes the items by value and moves them in; pushing gives them the keys 0, 1, 2 and so on, in
// order.
PhpValue array_of(std::vector<PhpValue> items) {
    PhpArray a;
    for (auto& v : items) a.as_mut_map().push(std::move(v));
    return PhpValue(std::move(a));
}

// A table needs an underscore at both ends of its name and something between them, which "__"
// lacks. Empty strings are left out, and an array with nothing else, such as _empty_, gives no
// table at all. Other values are converted as PHP converts them to strings: 3 becomes "3", a
// nested array "Array".
TEST(GlobalsTablesTest, ListsTheStringsOfUnderscoredGlobalArrays) {
    CaptureBench bench;
    auto& ev = *bench.ev;
    ev.set_var("_x_", array_of({PhpValue::from_bytes("a"), PhpValue::from_bytes(""), PhpValue::from_int(3),
                                array_of({PhpValue::from_int(1)})}));
    ev.set_var("_bin_", array_of({PhpValue::from_bytes(std::string("\xff\x00z", 3))}));
    ev.set_var("__", array_of({PhpValue::from_bytes("two bytes")}));
    ev.set_var("_y", array_of({PhpValue::from_bytes("no trailing underscore")}));
    ev.set_var("y_", array_of({PhpValue::from_bytes("no leading underscore")}));
    ev.set_var("_empty_", array_of({PhpValue::from_bytes("")}));
    ev.set_var("_str_", PhpValue::from_bytes("not an array"));
    ev.extract_globals_tables();
    const std::map<std::string, Strings> expected = {
        {"_bin_", {std::string("\xff\x00z", 3)}},
        {"_x_", {"a", "3", "Array"}},
    };
    // The whole map is compared, so a table listed by mistake fails the test just as a missing one
    // does.
    EXPECT_EQ(bench.vm.globals_tables, expected);
}

// The new list takes the place of the old one as a whole; nothing of "old" and "entries" is kept
// or appended to.
TEST(GlobalsTablesTest, ALaterTableReplacesTheEarlierEntry) {
    CaptureBench bench;
    bench.vm.globals_tables["_t_"] = {"old", "entries"};
    bench.ev->set_var("_t_", array_of({PhpValue::from_bytes("new")}));
    bench.ev->extract_globals_tables();
    EXPECT_EQ(bench.vm.globals_tables["_t_"], Strings{"new"});
}

// The owner of a run that it has given up on waits for nothing the run would leave:
// neither pass reads the globals, however much they hold.
TEST(HarvestTest, ACancelledRunLeavesItsGlobalsUnread) {
    CaptureBench bench;
    auto deadline = std::make_shared<php_vm::RunDeadline>();
    // The vm gets read-only access to the same object, while the test keeps the handle that can
    // cancel it.
    bench.vm.set_deadline(std::shared_ptr<const php_vm::RunDeadline>(deadline));
    bench.ev->set_var("payload", PhpValue::from_bytes(payload(300, "eval(")));
    bench.ev->set_var("_t_", array_of({PhpValue::from_bytes("entry")}));
    // Cancelled after the globals are set, so both passes have something they would otherwise
    // take: a 300-byte string with a marker and a table with one entry.
    deadline->cancel();
    bench.ev->extract_significant_strings();
    bench.ev->extract_globals_tables();
    EXPECT_EQ(bench.vm.eval_results, Strings{});
    EXPECT_TRUE(bench.vm.globals_tables.empty());
}

}  // namespace eval_capture_test
