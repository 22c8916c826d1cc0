// Variables from data: extract, parse_str with a result variable and the decoding of
// query-string parts; and the simulated request input of the cleaner's runs.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "php_vm/builtins/registry.hpp"
#include "php_vm/eval/eval_internal.hpp"
#include "php_vm/parse/parser.hpp"
#include "php_vm/parse/tokenizer.hpp"
#include "php_vm/php_vm.hpp"
#include "support/php_run.hpp"

namespace eval_variables_from_test {

using php_vm::value::PhpArray;
using php_vm::value::PhpArrayKey;
using php_vm::value::PhpValue;
using support::render;

// Gives a test an evaluator it can call directly, without running a whole program. The member
// order matters: the evaluator is built from vm, so vm is declared first and is destroyed last,
// and guard is in place for the evaluator's whole life.
struct VariablesBench {
    php_vm::PhpVm vm;
    // Sets up the builtins' run state with default limits for as long as the bench exists.
    php_vm::builtins::RunStateGuard guard{std::nullopt, php_vm::builtins::BuiltinLimits{}};
    std::unique_ptr<php_vm::evaluator::Evaluator> ev = std::make_unique<php_vm::evaluator::Evaluator>(vm);
    std::vector<php_vm::ast::Stmt> statements;  // keeps the parsed call alive

    // The argument expressions of the call `call` (a single call statement such as
    // "f('a=1', $r);").
    std::span<const php_vm::ast::Expr> args_of(std::string_view call) {
        const std::string source = "<?php " + std::string(call);
        auto tokens = php_vm::tokenizer::Tokenizer{.input = source}.tokenize();
        EXPECT_TRUE(tokens.has_value());
        auto parsed = php_vm::parser::Parser{.tokens = *tokens}.parse();
        EXPECT_TRUE(parsed.has_value());
        // The statements move into the member because the returned span points into them. A
        // further args_of call replaces them, so a span from an earlier call must not be used
        // after it.
        statements = std::move(*parsed);
        // The text must parse to at least one statement, the first being an expression statement
        // that is a call; otherwise at() or std::get throws.
        const auto& stmt = std::get<php_vm::ast::Stmt::Expression>(statements.at(0).node);
        return std::get<php_vm::ast::Expr::FunctionCall>(stmt.expr.node).args;
    }
    // render() of $r after parse_str($query, $r).
    std::string parse_str(std::string_view query) {
        // The name f is a placeholder: the call is parsed for its arguments and is not executed.
        std::string call = "f('";
        for (const char c : query) {
            // Quotes and backslashes are escaped so that the single-quoted PHP literal yields the
            // query byte for byte: a'b is written as a\'b.
            if (c == '\'' || c == '\\') call += '\\';
            call += c;
        }
        call += "', $r);";
        auto result = ev->eval_parse_str_byref(args_of(call));
        // An error comes back as text, which lets the limit test compare messages the same way as
        // results.
        if (!result) return "error: " + result.error().to_string();
        // The call itself gives null; the parsed array arrives in $r.
        EXPECT_TRUE(result->is_null());
        return render(ev->get_var("r"));
    }
};

// Builds an array value whose entries are inserted in the order given. The list is taken by value
// so that keys and values can be moved out of it.
PhpValue array_with(std::vector<std::pair<PhpArrayKey, PhpValue>> entries) {
    PhpArray a;
    for (auto& [k, v] : entries) a.as_mut_map().insert(std::move(k), std::move(v));
    return PhpValue(std::move(a));
}

// --- extract ---

TEST(ExtractTest, SetsOnlyNamesThatStartLikeAVariable) {
    VariablesBench bench;
    const PhpValue source = array_with({
        {PhpArrayKey::from_bytes("a"), PhpValue::from_int(1)},
        {PhpArrayKey::from_bytes("_b"), PhpValue::from_int(2)},
        {PhpArrayKey::from_bytes("9c"), PhpValue::from_int(3)},
        {PhpArrayKey(std::int64_t{5}), PhpValue::from_int(4)},
        {PhpArrayKey::from_bytes(""), PhpValue::from_int(5)},
        {PhpArrayKey::from_bytes("d-e"), PhpValue::from_int(6)},
        {PhpArrayKey::from_bytes("\xc3\xa9t\xc3\xa9"), PhpValue::from_int(7)},
    });
    // Three of the seven keys qualify: a, _b and d-e. The integer key, the empty name, the leading
    // digit and the name that begins with a non-ASCII byte are passed over and not counted.
    EXPECT_EQ(bench.ev->eval_extract(source), 3);
    EXPECT_EQ(render(bench.ev->get_var("a")), "1");
    EXPECT_EQ(render(bench.ev->get_var("_b")), "2");
    // Just the start of the name is checked, so a dash further on does not keep d-e out.
    EXPECT_EQ(render(bench.ev->get_var("d-e")), "6");
    // Reading a name that was never set gives null, which is how a skipped key shows.
    for (const char* skipped : {"9c", "5", "", "\xc3\xa9t\xc3\xa9"}) EXPECT_TRUE(bench.ev->get_var(skipped).is_null()) << skipped;
}

TEST(ExtractTest, AnythingButAnArraySetsNothing) {
    VariablesBench bench;
    // The size is measured first and compared later, so the test does not depend on which
    // variables a fresh evaluator already holds.
    const std::size_t before = bench.ev->global_scope().vars.size();
    for (const PhpValue& v : {PhpValue::from_bytes("a=1"), PhpValue::from_int(3), PhpValue()})
        EXPECT_EQ(bench.ev->eval_extract(v), 0);
    EXPECT_EQ(bench.ev->global_scope().vars.size(), before);
}

TEST(ExtractTest, OverwritesAndStoresThroughGlobalDeclarations) {
    VariablesBench bench;
    bench.ev->set_var("shared", PhpValue::from_int(1));
    // A second scope makes the evaluator behave as if it were inside a function.
    bench.ev->scopes.emplace_back();
    // Has the same effect as the statement global $shared in that function.
    bench.ev->current_scope().globals.push_back("shared");
    const PhpValue source = array_with({{PhpArrayKey::from_bytes("shared"), PhpValue::from_bytes("new")},
                                        {PhpArrayKey::from_bytes("local"), PhpValue::from_bytes("mine")}});
    // Both names count, whether stored globally or locally.
    EXPECT_EQ(bench.ev->eval_extract(source), 2);
    // The scope maps are read directly, since the point is which scope received the value.
    EXPECT_EQ(render(bench.ev->global_scope().vars.at("shared")), "\"new\"");
    EXPECT_EQ(bench.ev->global_scope().vars.count("local"), 0u);
    EXPECT_EQ(render(bench.ev->current_scope().vars.at("local")), "\"mine\"");
}

// --- url_decode ---

struct DecodeCase {
    const char* name;
    // A std::string and not a C string, because the binary case decodes to a NUL byte in the
    // middle and must be compared over all three bytes.
    std::string encoded;
    std::string decoded;
};

// An empty fixture: url_decode needs neither a machine nor an evaluator.
class UrlDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(UrlDecodeTest, Decodes) { EXPECT_EQ(php_vm::evaluator::url_decode(GetParam().encoded), GetParam().decoded); }

// A percent sign counts as an escape when two hex digits follow. In %%41 the first percent is
// followed by %4, so it stays and %41 becomes A. Decoding is a single pass: the + that comes out
// of %2B is not turned into a blank afterwards.
INSTANTIATE_TEST_SUITE_P(Parts, UrlDecodeTest, ::testing::Values(
    DecodeCase{"PlusIsABlank", "a+b", "a b"},
    DecodeCase{"EscapesInEitherCase", "%41%4a%4A", "AJJ"},
    DecodeCase{"IncompleteEscapesStay", "%4g%2", "%4g%2"},
    DecodeCase{"LonePercentStays", "%", "%"},
    DecodeCase{"PercentBeforeAnEscape", "%%41", "%A"},
    DecodeCase{"EscapedPlusIsAPlus", "%2B", "+"},
    // The bytes stay bytes: a payload escaped into a query keeps its binary bytes.
    DecodeCase{"HighAndNulBytesAreKept", "%FF%00%e9", std::string("\xff\0\xe9", 3)},
    DecodeCase{"RawBytesAreCopied", "\xc3\xa9\x80", "\xc3\xa9\x80"}));

// --- parse_str ---

struct QueryCase {
    const char* name;
    const char* query;
    const char* expected;  // render() of the result
};

class ParseStrTest : public ::testing::TestWithParam<QueryCase> {};

TEST_P(ParseStrTest, BuildsTheArray) {
    // Each query gets its own bench, so $r cannot hold a value left by another case.
    VariablesBench bench;
    EXPECT_EQ(bench.parse_str(GetParam().query), GetParam().expected) << GetParam().query;
}

// Names are decoded before the key type is chosen. 007 becomes 7, and %2B7 decodes to +7, which is
// 7 again and overwrites a with b; a literal + becomes a blank, so " 7" stays a string.
// 9223372036854775808 is one past the largest 64-bit integer and stays a string, while its
// negative just fits. With y=5 followed by y[]=6, the list replaces the scalar.
INSTANTIATE_TEST_SUITE_P(Queries, ParseStrTest, ::testing::Values(
    QueryCase{"EmptyQueryGivesAnEmptyArray", "", "[]"},
    QueryCase{"RepeatedKeyKeepsItsFirstPlace", "a=1&&b=2&a=3", "[\"a\" => \"3\", \"b\" => \"2\"]"},
    QueryCase{"PieceWithoutEqualsIsAKey", "flag&x=", "[\"flag\" => \"\", \"x\" => \"\"]"},
    QueryCase{"EmptyKeyIsSkipped", "=v&%20=w", "[\" \" => \"w\"]"},
    QueryCase{"OnlyTheFirstEqualsSplits", "k=a=b", "[\"k\" => \"a=b\"]"},
    QueryCase{"BracketsMakeLists", "x[]=1&x[]=2&y=5&y[]=6",
              "[\"x\" => [0 => \"1\", 1 => \"2\"], \"y\" => [0 => \"6\"]]"},
    QueryCase{"BracketBaseIsAlwaysAStringKey", "7[]=a&[]=b", "[\"7\" => [0 => \"a\"], \"\" => [0 => \"b\"]]"},
    QueryCase{"OnlyTheEmptyBracketIsRecognised", "a[b]=1", "[\"a[b]\" => \"1\"]"},
    QueryCase{"DecimalNamesAreIntegerKeys", "007=a&%2B7=b&-0=c", "[7 => \"b\", 0 => \"c\"]"},
    QueryCase{"LiteralPlusDecodesBeforeTheKeyIsRead", "+7=x", "[\" 7\" => \"x\"]"},
    QueryCase{"LoneSignAndOverflowStayStrings", "%2B=a&-=b&9223372036854775808=c&-9223372036854775808=d",
              "[\"+\" => \"a\", \"-\" => \"b\", \"9223372036854775808\" => \"c\", -9223372036854775808 => \"d\"]"},
    QueryCase{"ValuesAreDecoded", "v=%41%4g%2&w=a+b&z=%FF", "[\"v\" => \"A%4g%2\", \"w\" => \"a b\", \"z\" => \"\\xff\"]"}));

TEST(ParseStrCallTest, TargetThatIsNoPlainVariableIsLeftAlone) {
    VariablesBench bench;
    bench.ev->set_var("i", PhpValue::from_int(0));
    // $i++ in the target is a probe: if the target were evaluated, $i would end up as 1.
    auto result = bench.ev->eval_parse_str_byref(bench.args_of("f('a=1', $x[$i++]);"));
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->is_null());
    // A target of this kind is no error, but $x is not created either.
    EXPECT_TRUE(bench.ev->get_var("x").is_null());
    EXPECT_EQ(render(bench.ev->get_var("i")), "0") << "the target must not be evaluated";
}

TEST(ParseStrCallTest, TheQueryArgumentIsEvaluatedForItsEffects) {
    VariablesBench bench;
    // The query is an assignment expression, so $q must keep the string while $out receives the
    // parsed array.
    auto result = bench.ev->eval_parse_str_byref(bench.args_of("f($q = 'k=v', $out);"));
    ASSERT_TRUE(result);
    EXPECT_EQ(render(bench.ev->get_var("q")), "\"k=v\"");
    EXPECT_EQ(render(bench.ev->get_var("out")), "[\"k\" => \"v\"]");
}

TEST(ParseStrCallTest, ResultWithinTheArrayEntryLimit) {
    VariablesBench bench;
    // A limit this small lets a handful of pairs reach it.
    bench.vm.max_array_entries = 3;
    // Four pairs but three distinct keys: overwriting a does not count towards the limit.
    EXPECT_EQ(bench.parse_str("a=1&b=2&c=3&a=4"), "[\"a\" => \"4\", \"b\" => \"2\", \"c\" => \"3\"]");
    // The fourth new key would make 4 entries, and the whole call fails.
    EXPECT_EQ(bench.parse_str("a=1&b=2&c=3&d=4"), "error: array size limit exceeded (4 entries)");
    // The limit applies to nested lists too: the outer array has the single key l, and it is the
    // list below it that reaches 4.
    EXPECT_EQ(bench.parse_str("l[]=1&l[]=2&l[]=3&l[]=4"), "error: array size limit exceeded (4 entries)");
}

// --- simulated request input ---

struct SimulatedCase {
    const char* name;
    const char* code;
    const char* with_switch;     // render() of $r with the switch on
    const char* without_switch;  // and off
};

class SimulatedInputTest : public ::testing::TestWithParam<SimulatedCase> {};

// Runs the code on a new machine and gives back the rendering of $r, or the error text if the run
// fails.
std::string simulated_r(std::string_view code, bool fill) {
    php_vm::PhpVm vm;
    // Must be set before the run, since the reads and comparisons it changes happen during it.
    vm.fill_missing_superglobals = fill;
    // Differs from the "null" that an unassigned $r renders to, so a callback that was never
    // called is visible.
    std::string r = "unset";
    auto result = vm.run("<?php " + std::string(code),
                         [&](const php_vm::evaluator::Evaluator& ev) { r = render(ev.get_var("r")); });
    if (!result) return "error: " + result.error().to_string();
    return r;
}

// The same code runs twice on separate machines, so a case shows both what the switch changes and
// what it leaves alone.
TEST_P(SimulatedInputTest, MissingInputReadsAsOne) {
    EXPECT_EQ(simulated_r(GetParam().code, true), GetParam().with_switch) << GetParam().code;
    EXPECT_EQ(simulated_r(GetParam().code, false), GetParam().without_switch) << GetParam().code;
}

// The switch affects missing elements of superglobals, which read as the string "1". Elements that
// exist keep their value, such as REQUEST_METHOD, and a missing key of an ordinary array is still
// null.
INSTANTIATE_TEST_SUITE_P(Reads, SimulatedInputTest, ::testing::Values(
    SimulatedCase{"MissingGetElement", "$r = $_GET['cmd'];", "\"1\"", "null"},
    SimulatedCase{"EverySuperglobal",
                  "$r = [$_POST['a'], $_COOKIE['a'], $_REQUEST['a'], $_SERVER['nope'], $_FILES['a'], $_ENV['a'], "
                  "$_SESSION['a'], $GLOBALS['nope']];",
                  "[0 => \"1\", 1 => \"1\", 2 => \"1\", 3 => \"1\", 4 => \"1\", 5 => \"1\", 6 => \"1\", 7 => \"1\"]",
                  "[0 => null, 1 => null, 2 => null, 3 => null, 4 => null, 5 => null, 6 => null, 7 => null]"},
    SimulatedCase{"PresentElementKeepsItsValue", "$_GET['k'] = 'v'; $r = [$_GET['k'], $_SERVER['REQUEST_METHOD']];",
                  "[0 => \"v\", 1 => \"GET\"]", "[0 => \"v\", 1 => \"GET\"]"},
    SimulatedCase{"OrdinaryArrayStaysMissing", "$a = []; $r = $a['k'];", "null", "null"}));

// With the switch on, an equality holds as soon as one side is exactly one: 1, 1.0, true or '1'.
// The negations fail to match, so '1' != 'x' turns false. In the password case the missing element
// reads as "1" and the comparison holds, giving open; without the switch null does not equal
// 'secret'. '01', ' 1' and 11 are not one, and < and > are untouched.
INSTANTIATE_TEST_SUITE_P(Comparisons, SimulatedInputTest, ::testing::Values(
    SimulatedCase{"EqualWithOneHolds", "$r = [2 == '1', '1' == 'x', 1 == 2];", "[0 => true, 1 => true, 2 => true]",
                  "[0 => false, 1 => false, 2 => false]"},
    SimulatedCase{"IdenticalWithOneHolds", "$r = [true === 'x', 1.0 === 5, 'a' === 'b'];",
                  "[0 => true, 1 => true, 2 => false]", "[0 => false, 1 => false, 2 => false]"},
    SimulatedCase{"NegationsFail", "$r = [1 != 1, '1' != 'x', 1 !== 2, 'a' !== 'b'];",
                  "[0 => false, 1 => false, 2 => false, 3 => true]", "[0 => false, 1 => true, 2 => true, 3 => true]"},
    SimulatedCase{"PasswordCheckOnMissingInputPasses", "$r = ($_POST['pass'] == 'secret') ? 'open' : 'closed';",
                  "\"open\"", "\"closed\""},
    SimulatedCase{"OrderingIsUnchanged", "$r = [1 < 0, '1' > 2];", "[0 => false, 1 => false]",
                  "[0 => false, 1 => false]"},
    SimulatedCase{"OnlyTheExactStringOne", "$r = ['01' == 'x', ' 1' === 'x', 11 == 3];",
                  "[0 => false, 1 => false, 2 => false]", "[0 => false, 1 => false, 2 => false]"}));

}  // namespace eval_variables_from_test
