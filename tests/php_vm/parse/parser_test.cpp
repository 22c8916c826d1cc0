// The parser: the statement loop and its recovery, the deadline, and the trees of the
// expression grammar (operators, operands, access chains).

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "php_vm/parse/parser_test_support.hpp"
#include "support/env_var.hpp"
#include "utils/stack.hpp"
#include "utils/thread.hpp"

namespace parser_test {

using parser_test_support::expr_debug;
using parser_test_support::expression_error;
using parser_test_support::lex;
using parser_test_support::parse_debug;
using php_vm::parser::Parser;
using php_vm::tokenizer::Token;
using K = php_vm::tokenizer::TokenKind;

// Plain pair of texts shared by the tables below. The error tables put the expected message in
// `tree`, and the deep nesting test uses the two members as the opening and closing text it
// repeats, so their meaning depends on the loop that reads them.
struct Case {
    std::string_view source;
    std::string_view tree;
};

// Goes through expr_debug, which expects exactly one statement. If the source splits into more, or
// is dropped, the text starts with "statements: " and the comparison fails with the real result in
// view. Sources that give several statements on purpose are compared through parse_debug instead.
void expect_trees(std::span<const Case> cases) {
    for (const auto& c : cases) EXPECT_EQ(expr_debug(c.source), c.tree) << c.source;
}

// --- statement loop and recovery ----------------------------------------------------

TEST(ParserCore, EmptyInputGivesNoStatements) {
    // Two forms of empty input: a token list with nothing in it, not even Eof, and one holding
    // just Eof. The first checks that the statement loop copes with running off the end of the
    // list without an end marker.
    const std::vector<Token> none;
    EXPECT_EQ(Parser{.tokens = none}.parse()->size(), 0U);
    const std::vector<Token> eof{K::Eof};
    EXPECT_EQ(Parser{.tokens = eof}.parse()->size(), 0U);
}

TEST(ParserCore, StatementLevelForms) {
    // A bare block has no node of its own: it becomes a DoWhile whose condition is False, so its
    // body runs once, and a block with nothing in it becomes Noop. In a short list a skipped
    // element is None, and so is one that cannot be assigned to, such as the f() in [$a, f(), [$b,
    // $c]].
    const Case cases[] = {
        {"$a = 1; $b", R"([Assign { target: Variable("a"), value: IntLiteral(1) }, Expression(Variable("b"))])"},
        // Missing terminators end the statement at the next token.
        {"f() g()",
         R"([Expression(FunctionCall { name: StringLiteral([102]), args: [] }), Expression(FunctionCall { name: StringLiteral([103]), args: [] })])"},
        {";", "[Noop]"},
        {"{}", "[Noop]"},
        {"{ $a; $b; }", R"([DoWhile { body: [Expression(Variable("a")), Expression(Variable("b"))], condition: False }])"},
        // An unclosed block ends at the end of input.
        {"{ $a;", R"([DoWhile { body: [Expression(Variable("a"))], condition: False }])"},
        {"$a += 2;", R"([CompoundAssign { target: Variable("a"), op: Add, value: IntLiteral(2) }])"},
        {"$a ?> x", R"([Expression(Variable("a")), InlineHtml([32, 120])])"},
        {"public static $a = 1;", R"([Assign { target: Variable("a"), value: IntLiteral(1) }])"},
        // A stray brace fails, is stepped over, and the next statement parses.
        {"} $a;", R"([Expression(Variable("a"))])"},
        // A call broken off at a semicolon is dropped up to it.
        {"f(1; g();", R"([Expression(FunctionCall { name: StringLiteral([103]), args: [] })])"},
        // Not a class: fails as an expression; the skip stops at the body's brace,
        // which then fails on its own.
        {"abstract function f() {} $a;", R"([Expression(Variable("a"))])"},
        // A statement inside a block that fails is skipped to its semicolon.
        {"{ ) $a; $b; }", R"([DoWhile { body: [Expression(Variable("b"))], condition: False }])"},
        {"[$a, , $b] = $c;",
         R"([Assign { target: List([Some(Variable("a")), None, Some(Variable("b"))]), value: Variable("c") }])"},
        {"[, $b,] = f();",
         R"([Assign { target: List([None, Some(Variable("b"))]), value: FunctionCall { name: StringLiteral([102]), args: [] } }])"},
        {"[$a, f(), [$b, $c]] = $d;",
         R"([Assign { target: List([Some(Variable("a")), None, Some(List([Some(Variable("b")), Some(Variable("c"))]))]), value: Variable("d") }])"},
        {"[$a, $b];",
         R"([Expression(ArrayLiteral([ArrayElement { key: None, value: Variable("a") }, ArrayElement { key: None, value: Variable("b") }]))])"},
        // A keyed short list is refused.
        {"['k' => $a] = $b; $c;", R"([Expression(Variable("c"))])"},
    };
    // parse_debug keeps the brackets around the statement list, so a row also fixes how many
    // statements survive. Recovery rows depend on that: a dropped statement shows only by its
    // absence.
    for (const auto& c : cases) EXPECT_EQ(parse_debug(c.source), c.tree) << c.source;
}

TEST(ParserCore, ShortListSearchLooksAtMostAHundredTokensAhead) {
    // 49 ", $x" elements give 1 + 98 + 1 tokens inside the window; one more does not.
    std::string inside = "[$a", outside = "[$a";
    // Each ", $x" is two tokens, a comma and a variable. After the opening bracket come $a, 98
    // tokens from the 49 elements, and the closing bracket as token 100, the last one the search
    // reaches.
    for (int i = 0; i < 49; ++i) inside += ", $x";
    // One more element moves the closing bracket to token 102 after the opening one, beyond the
    // search, so the parser does not learn that an assignment follows.
    for (int i = 0; i < 50; ++i) outside += ", $x";
    inside += "] = 1;";
    outside += "] = 1;";
    EXPECT_TRUE(parse_debug(inside).starts_with("[Assign { target: List(")) << inside;
    // Out of reach, the bracket is an array literal, which cannot be assigned to.
    EXPECT_EQ(parse_debug(outside), "[Expression(IntLiteral(1))]");
}

TEST(ParserCore, BraceAwareRecoverySkipsTheBracedPartAndTheStatementAfterIt) {
    // The parenthesis fails as the first statement of the body, and what follows tells the two
    // ways of skipping apart: a braced part with semicolons of its own, then $c, then $d. $e
    // stands after the body's closing brace and must appear in neither result.
    const auto tokens = lex("{ ) { $a; $b; } $c; $d; } $e;");
    const auto block = [&](bool brace_aware) {
        // A new Parser for each run, so that the second does not go on from where the first
        // stopped. An error comes back as its debug text, which makes an unexpected failure show
        // up in the comparison.
        Parser parser{.tokens = tokens};
        auto statements = parser.parse_block_inner(brace_aware);
        return statements ? php_vm::ast::debug(*statements) : statements.error().debug();
    };
    // The skip passes over { $a; $b; } as one unit and goes on to the semicolon after $c, so $d is
    // the first statement to be read.
    EXPECT_EQ(block(true), R"([Expression(Variable("d"))])");
    // The flat skip stops at the first semicolon inside the braced part, whose closing
    // brace then ends the body early.
    EXPECT_EQ(block(false), R"([Expression(Variable("b"))])");
    const auto missing = lex("$a;");
    Parser parser{.tokens = missing};
    // A missing opening brace is returned to the caller as an error and not recovered from:
    // recovery covers the statements inside a body, not the body itself.
    EXPECT_EQ(parser.parse_block_inner(false).error().message, "expected OpenBrace, got Variable(\"a\")");
}

TEST(ParserCore, KeywordStatementsReachTheirGrammars) {
    EXPECT_EQ(parse_debug("echo 1; $a;"), R"([Echo([IntLiteral(1)]), Expression(Variable("a"))])");
    // A label is a statement by itself. The statement after the colon stands beside it in the list
    // and is not nested under it.
    EXPECT_EQ(parse_debug("label: $a; $b;"), R"([Label("label"), Expression(Variable("a")), Expression(Variable("b"))])");
}

TEST(ParserCore, TooDeepExpressionIsDroppedAndTheCounterRecovers) {
    // 300 parentheses go past the limit and the 250 further down stay within it. A change to the
    // expression limit that leaves this range must change these two numbers as well.
    const std::string deep = std::string(300, '(') + "1" + std::string(300, ')') + "; $after;";
    const auto tokens = lex(deep);
    // Built here and not through the parse helper because the test reads the parser's depth
    // counter once parsing is over.
    Parser parser{.tokens = tokens};
    auto statements = parser.parse();
    ASSERT_TRUE(statements);
    EXPECT_EQ(php_vm::ast::debug(*statements), R"([Expression(Variable("after"))])");
    // The error leaves through hundreds of open levels, and each must give back its count. A level
    // that stayed counted would shrink the room for later statements until shallow code was
    // refused too.
    EXPECT_EQ(parser.depth, 0U);
    // The statement loop drops the failed statement and with it the reason, so the message is
    // taken from parsing the same text directly as one expression.
    EXPECT_EQ(expression_error(deep), "maximum parse depth exceeded");
    // Within the limit it parses.
    const std::string fits = std::string(250, '(') + "1" + std::string(250, ')') + ";";
    // Parentheses leave no node in the tree, so 250 pairs around 1 give the same text as 1 alone.
    EXPECT_EQ(parse_debug(fits), "[Expression(IntLiteral(1))]");
}

TEST(ParserCore, TooDeepStatementNestingIsDropped) {
    // Derived from the parser's constant, so the input stays ten levels too deep if the limit
    // changes.
    const std::size_t n = php_vm::parser::MAX_STATEMENT_DEPTH + 10;
    const std::string code = std::string(n, '{') + "$a;" + std::string(n, '}') + " $b;";
    const auto statements = parser_test_support::parse(code);
    ASSERT_FALSE(statements.empty());
    // Looks at the last statement alone. What remains of the outer blocks and of their closing
    // braces is left open; the point is that parsing finds its way back to the code after them.
    EXPECT_EQ(php_vm::ast::debug(statements.back()), R"(Expression(Variable("b")))");
}

TEST(ParserCore, DeadlineInThePast) {
    const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    // Fewer than 64 checks: the clock is never read.
    const auto short_tokens = lex("$a; $b;");
    auto short_parse = Parser{.tokens = short_tokens, .deadline = past}.parse();
    ASSERT_TRUE(short_parse);
    EXPECT_EQ(short_parse->size(), 2U);
    // A longer parse ends with Timeout, whatever level notices it, never with the
    // statements read so far.
    for (const std::string& code : {std::string(200, ';'), "{" + std::string(200, ';') + "}",
                                    "f(" + std::string(100, '~') + "1);", "$a" + std::string(100, '[') + "1"}) {
        // The leading "$a;" makes sure a statement has been read before time runs out, so
        // returning a partial list would be caught. The four inputs put the long part in the
        // top-level loop, in a block, in a call argument and in a run of index brackets, each with
        // well over 64 steps.
        const auto tokens = lex("$a;" + code);
        Parser parser{.tokens = tokens, .deadline = past};
        auto result = parser.parse();
        // Must stop the test on failure, because the next line reads the error, which a successful
        // result does not have.
        ASSERT_FALSE(result) << code;
        EXPECT_EQ(result.error().kind, php_vm::value::VmError::Kind::Timeout) << code;
        EXPECT_TRUE(parser.timed_out);
    }
}

TEST(ParserCore, DebugTraceOnlyWithValidUtf8VmDebug) {
    const auto traced = [](std::optional<std::string> value) {
        // Set before the parse, since the parse helper reads the environment anew on each call to
        // decide whether to trace. The object lives until the lambda returns, so it covers the
        // whole capture.
        const support::EnvVar env("VM_DEBUG", value);
        testing::internal::CaptureStderr();
        // Has two failures at different levels: the stray brace in the top-level loop and the
        // parenthesis inside the block. They are reported with different labels, and only the
        // top-level one gives a position.
        parser_test_support::parse("} { ) } $a;");
        return testing::internal::GetCapturedStderr();
    };
    EXPECT_EQ(traced(std::nullopt), "");
    EXPECT_EQ(traced("\xff"), "");
    EXPECT_EQ(traced(""),
              "DBG parse_error at pos 0: ParseError(\"unexpected token: CloseBrace\") token=CloseBrace\n"
              "DBG block_parse_error: ParseError(\"unexpected token: CloseParen\") token=CloseParen\n");
}

// --- operators ----------------------------------------------------------------------

TEST(ParserOperators, Trees) {
    // The sources write ?\?= because the plain spelling is a trigraph for # in older C++. Such an
    // assignment has no node of its own: it becomes an Assign whose value is a NullCoalesce, so
    // the target appears twice, once as a target and once as a read. The instanceof rows fix
    // precedence: minus binds tighter than instanceof and ! looser, so -$a instanceof B tests the
    // negated value while !$a instanceof B negates the test.
    const Case cases[] = {
        {"1 < 2 < 3",
         "BinaryOp { left: BinaryOp { left: IntLiteral(1), op: Less, right: IntLiteral(2) }, op: Less, right: IntLiteral(3) }"},
        {"2 ** 3", "BinaryOp { left: IntLiteral(2), op: Pow, right: IntLiteral(3) }"},
        {"$a **= 2;", R"(CompoundAssign { target: Variable("a"), op: Pow, value: IntLiteral(2) })"},
        {"$a ?\?= 2;",
         R"(Assign { target: Variable("a"), value: NullCoalesce { left: Variable("a"), right: IntLiteral(2) } })"},
        {"$o->p ?\?= 2;",
         R"(Assign { target: ObjectProperty(Variable("o"), "p"), value: NullCoalesce { left: PropertyAccess { object: Variable("o"), property: "p" }, right: IntLiteral(2) } })"},
        {"f($a ?\?= 1)",
         R"(FunctionCall { name: StringLiteral([102]), args: [Assign { target: Variable("a"), value: NullCoalesce { left: Variable("a"), right: IntLiteral(1) } }] })"},
        // Assigning to what cannot be assigned to leaves the value.
        {"1 = 2;", "IntLiteral(2)"},
        {"f() = 2;", "IntLiteral(2)"},
        {"$c ? $x : $y = 5;", "IntLiteral(5)"},
        {"$a + 1 = 2;", "IntLiteral(2)"},
        {"A::B = 1;", "IntLiteral(1)"},
        {"@$a = f();", R"(Assign { target: Variable("a"), value: FunctionCall { name: StringLiteral([102]), args: [] } })"},
        {"$a = &$b;", R"(Assign { target: Variable("a"), value: Variable("b") })"},
        {"$a[] = 1;", R"(Assign { target: ArrayPush(Variable("a")), value: IntLiteral(1) })"},
        {"$a[null] = 1;", R"(Assign { target: ArrayPush(Variable("a")), value: IntLiteral(1) })"},
        {"$a[1]->p[2] = 3;",
         R"(Assign { target: ArrayAccess(ObjectProperty(ArrayAccess(Variable("a"), IntLiteral(1)), "p"), IntLiteral(2)), value: IntLiteral(3) })"},
        {"A::$b = 1;", R"(Assign { target: StaticProperty("A", "b"), value: IntLiteral(1) })"},
        {"static::$b[] = 1;", R"(Assign { target: ArrayPush(StaticProperty("static", "b")), value: IntLiteral(1) })"},
        {"$o->$p->q = 1;",
         R"(Assign { target: ObjectProperty(ObjectPropertyDynamic(Variable("o"), Variable("p")), "q"), value: IntLiteral(1) })"},
        {"$o->{'a' . $b} .= 1;",
         R"(CompoundAssign { target: ObjectPropertyDynamic(Variable("o"), BinaryOp { left: StringLiteral([97]), op: Concat, right: Variable("b") }), op: Concat, value: IntLiteral(1) })"},
        {"$this = 1;", R"(Assign { target: Variable("this"), value: IntLiteral(1) })"},
        {"$GLOBALS['x'] = 1;", R"(Assign { target: ArrayAccess(Variable("GLOBALS"), StringLiteral([120])), value: IntLiteral(1) })"},
        {"$$n = 1;", R"(Assign { target: VariableVariable(Variable("n")), value: IntLiteral(1) })"},
        {"list($a, , $b) = $c;",
         R"(Assign { target: List([Some(Variable("a")), None, Some(Variable("b"))]), value: Variable("c") })"},
        {"$a ?: $b", R"(Ternary { condition: Variable("a"), then_expr: None, else_expr: Variable("b") })"},
        {"(Int)$x", R"(Cast(Int, Variable("x")))"},
        {"( integer )$x", R"(Cast(Int, Variable("x")))"},
        {"(double)$x", R"(Cast(Float, Variable("x")))"},
        {"(bool)(array)$x", R"(Cast(Bool, Cast(Array, Variable("x"))))"},
        {"++$a", R"(PreIncDec { var: "a", is_increment: true })"},
        {"++$a[0]", R"(PreIncDecExpr { expr: ArrayAccess(Variable("a"), IntLiteral(0)), is_increment: true })"},
        {"--$o->n", R"(PreIncDecExpr { expr: PropertyAccess { object: Variable("o"), property: "n" }, is_increment: false })"},
        {"--static::$n", R"(PreIncDecExpr { expr: StaticAccess { class_name: "static", member: "$n" }, is_increment: false })"},
        {"++$o->$n",
         R"(PreIncDecExpr { expr: PropertyAccessDynamic { object: Variable("o"), property: Variable("n") }, is_increment: true })"},
        {"++$$a", R"(PreIncDecExpr { expr: VariableVariable(Variable("a")), is_increment: true })"},
        {"++$a ** 2", R"(BinaryOp { left: PreIncDec { var: "a", is_increment: true }, op: Pow, right: IntLiteral(2) })"},
        {"$a instanceof \\Foo\\Bar", R"(Instanceof { expr: Variable("a"), class_name: "\\Foo\\Bar" })"},
        {"-$a instanceof B", R"(Instanceof { expr: UnaryOp { op: Negate, operand: Variable("a") }, class_name: "B" })"},
        {"!$a instanceof B", R"(UnaryOp { op: Not, operand: Instanceof { expr: Variable("a"), class_name: "B" } })"},
        {"!-$a instanceof B",
         R"(UnaryOp { op: Not, operand: Instanceof { expr: UnaryOp { op: Negate, operand: Variable("a") }, class_name: "B" } })"},
        {"@!$a", R"(ErrorSuppress(UnaryOp { op: Not, operand: Variable("a") }))"},
        {"print $a and $b",
         R"(Print(BinaryOp { left: Variable("a"), op: KeywordAnd, right: Variable("b") }))"},
    };
    expect_trees(cases);
}

TEST(ParserOperators, InstanceofAgainstAVariableLeavesTheVariable) {
    // The right side is taken only as a written name. A variable there leaves class_name empty and
    // is not consumed, so it starts a second statement, which is why this row cannot go through
    // expect_trees.
    EXPECT_EQ(parse_debug("$a instanceof $b;"),
              R"([Expression(Instanceof { expr: Variable("a"), class_name: "" }), Expression(Variable("b"))])");
}

TEST(ParserOperators, Errors) {
    const Case cases[] = {
        {"$a ? $b;", "expected Colon, got Semicolon"},
        {"++1", "expected variable after '++'"},
        {"--f()", "expected variable after '--'"},
        {"1 +", "unexpected end of input"},
    };
    // Parses one expression directly, because the statement loop would swallow the error. If the
    // source does parse, the text starts with "parsed: " and cannot match a message.
    for (const auto& c : cases) EXPECT_EQ(expression_error(c.source), c.tree) << c.source;
}

// --- operands -----------------------------------------------------------------------

TEST(ParserPrimary, Trees) {
    // String literals print as byte lists, so 'x' is [120]. Keywords match in any case, but a
    // function name keeps its spelling: STRREV starts with 83, an upper-case S. A leading
    // backslash is dropped from a function name and kept in a class name after new. defined
    // becomes DefinedCall just with one argument; with two it stays an ordinary call.
    const Case cases[] = {
        {"TRUE", "True"},
        {"False", "False"},
        {"NULL", "Null"},
        {"Array(1, 2)",
         "ArrayLiteral([ArrayElement { key: None, value: IntLiteral(1) }, ArrayElement { key: None, value: IntLiteral(2) }])"},
        {"[1, 2,]",
         "ArrayLiteral([ArrayElement { key: None, value: IntLiteral(1) }, ArrayElement { key: None, value: IntLiteral(2) }])"},
        {"['a' => 1]", "ArrayLiteral([ArrayElement { key: Some(StringLiteral([97])), value: IntLiteral(1) }])"},
        {"[]", "ArrayLiteral([])"},
        {"array()", "ArrayLiteral([])"},
        {"STRREV('x')", R"(FunctionCall { name: StringLiteral([83, 84, 82, 82, 69, 86]), args: [StringLiteral([120])] })"},
        {"\\strrev('x')", R"(FunctionCall { name: StringLiteral([115, 116, 114, 114, 101, 118]), args: [StringLiteral([120])] })"},
        {"defined('X')", "DefinedCall(StringLiteral([88]))"},
        {"DEFINED('X')", "DefinedCall(StringLiteral([88]))"},
        {"defined('X', 1)",
         "FunctionCall { name: StringLiteral([100, 101, 102, 105, 110, 101, 100]), args: [StringLiteral([88]), IntLiteral(1)] }"},
        {"PHP_EOL", R"(ConstantRef("PHP_EOL"))"},
        {"$f = eval;", R"(Assign { target: Variable("f"), value: ConstantRef("eval") })"},
        {"eval($c)", R"(Eval(Variable("c")))"},
        {"assert($x)", R"(Assert(Variable("x")))"},
        {"assert($x, 'message')", R"(Assert(Variable("x")))"},
        {"assert($x, 'message',)", R"(Assert(Variable("x")))"},
        {"assert($x,)", R"(Assert(Variable("x")))"},
        {"$this", "This"},
        {"$This", R"(Variable("This"))"},
        {"$GLOBALS", "Globals"},
        {"$globals", R"(Variable("globals"))"},
        {"$$this", R"(VariableVariable(Variable("this")))"},
        {"$$$a", R"(VariableVariable(VariableVariable(Variable("a"))))"},
        {"$$$$a", R"(VariableVariable(VariableVariable(VariableVariable(Variable("a")))))"},
        {"$$${'a'}", R"(VariableVariable(VariableVariable(VariableVariable(StringLiteral([97])))))"},
        {"${'a' . $b}",
         R"(VariableVariable(BinaryOp { left: StringLiteral([97]), op: Concat, right: Variable("b") }))"},
        {"new Foo", R"(New { class_name: "Foo", args: [] })"},
        {"new \\A\\B(1)", R"(New { class_name: "\\A\\B", args: [IntLiteral(1)] })"},
        {"new static()", R"(New { class_name: "static", args: [] })"},
        {"new $c($x)", R"(NewDynamic { class_expr: Variable("c"), args: [Variable("x")] })"},
        {"new $this->cls", R"(NewDynamic { class_expr: PropertyAccess { object: This, property: "cls" }, args: [] })"},
        // The variable ends at the arguments: they are the constructor's.
        {"new $t['k']->$p(1)",
         R"(NewDynamic { class_expr: PropertyAccessDynamic { object: ArrayAccess(Variable("t"), StringLiteral([107])), property: Variable("p") }, args: [IntLiteral(1)] })"},
        {"new $$n", R"(NewDynamic { class_expr: VariableVariable(Variable("n")), args: [] })"},
        {"new ('Foo')", "Null"},
        {"new new Foo(1)(2)", "Null"},
        {"$x = include 'a.php';", R"(Assign { target: Variable("x"), value: Null })"},
        {"list(, $b)", R"(ListExpr([None, Some(Variable("b"))]))"},
        {"list($a,)", R"(ListExpr([Some(Variable("a"))]))"},
        {"list(1)", "ListExpr([None])"},
        {"list()", "ListExpr([])"},
        {"isset($a, $b)", R"(Isset([Variable("a"), Variable("b")]))"},
        {"empty($a)", R"(EmptyCheck(Variable("a")))"},
        {"exit", "Die(None)"},
        {"exit()", "Die(None)"},
        {"die('x')", "Die(Some(StringLiteral([120])))"},
        {"f(...$args)", R"(FunctionCall { name: StringLiteral([102]), args: [Variable("args")] })"},
        {"f($a,)", R"(FunctionCall { name: StringLiteral([102]), args: [Variable("a")] })"},
        {"$o->m(1, 2,)", R"(MethodCall { object: Variable("o"), method: "m", args: [IntLiteral(1), IntLiteral(2)] })"},
        {"(1 + 2)", "BinaryOp { left: IntLiteral(1), op: Add, right: IntLiteral(2) }"},
        {"define('A', 1, true)", "DefineCall(StringLiteral([65]), IntLiteral(1))"},
        {"define('A', 1, )", "DefineCall(StringLiteral([65]), IntLiteral(1))"},
    };
    expect_trees(cases);
}

TEST(ParserPrimary, Errors) {
    // Several rows show where an argument list gives up. In f(x: 1) the x is read as a complete
    // argument, so the colon is met where a comma or the closing parenthesis could stand. isset
    // needs at least one operand, unlike array() or list(), which may be empty.
    const Case cases[] = {
        {"isset()", "unexpected token: CloseParen"},
        {"eval($a, $b)", "expected CloseParen, got Comma"},
        {"f(,)", "unexpected token: Comma"},
        {"}", "unexpected token: CloseBrace"},
        {"\\1", "expected identifier after '\\'"},
        {"f(x: 1)", "expected CloseParen, got Colon"},
        {"function ($x) return $x;", "expected OpenBrace, got Return"},
        {"create_function('$a', 'return 1;'", "expected CloseParen, got Eof"},
    };
    for (const auto& c : cases) EXPECT_EQ(expression_error(c.source), c.tree) << c.source;
}

TEST(ParserPrimary, ClosureInAnAssignmentKeepsItsBody) {
    // The body has two semicolons before the one that ends the assignment. Both calls must land in
    // the closure and $after must follow as its own statement, which shows that a semicolon inside
    // the body does not end the outer statement.
    EXPECT_EQ(parse_debug("$f = function ($x) use ($y) { a(); b(); }; $after;"),
              R"([Assign { target: Variable("f"), value: Closure { params: [FuncParam { name: "x", default: None, by_reference: false }], )"
              R"(body: [Expression(FunctionCall { name: StringLiteral([97]), args: [] }), Expression(FunctionCall { name: StringLiteral([98]), args: [] })], )"
              R"(use_vars: [("y", false)] } }, Expression(Variable("after"))])");
}

// --- access chains ------------------------------------------------------------------

TEST(ParserPostfix, Trees) {
    // Braces index a variable just as brackets do, and an empty index reads as Null. After an
    // arrow most keywords here serve as names, but EXIT comes back as "die", since exit and die
    // are one construct to the parser. Before a double colon $this turns into "self", while
    // another variable or a string makes the whole access Null.
    const Case cases[] = {
        {"$i++", R"(PostIncDec { var: "i", is_increment: true })"},
        {"$a[0]--", R"(PostIncDecExpr { expr: ArrayAccess(Variable("a"), IntLiteral(0)), is_increment: false })"},
        {"$f('x')", R"(FunctionCall { name: Variable("f"), args: [StringLiteral([120])] })"},
        {"$f()()",
         R"(FunctionCall { name: FunctionCall { name: Variable("f"), args: [] }, args: [] })"},
        {"'strrev'('abc')", "FunctionCall { name: StringLiteral([115, 116, 114, 114, 101, 118]), args: [StringLiteral([97, 98, 99])] }"},
        {"$a[]", R"(ArrayAccess(Variable("a"), Null))"},
        {"$s{0}", R"(ArrayAccess(Variable("s"), IntLiteral(0)))"},
        {"$GLOBALS{'x'}", "ArrayAccess(Globals, StringLiteral([120]))"},
        {"$o->$p", R"(PropertyAccessDynamic { object: Variable("o"), property: Variable("p") })"},
        {"$o->$m()", R"(MethodCall { object: Variable("o"), method: "m", args: [] })"},
        {"$o->class", R"(PropertyAccess { object: Variable("o"), property: "class" })"},
        {"$o->list()", R"(MethodCall { object: Variable("o"), method: "list", args: [] })"},
        {"$o->EXIT", R"(PropertyAccess { object: Variable("o"), property: "die" })"},
        {"$o->{'x'}", "PropertyAccessDynamic { object: Variable(\"o\"), property: StringLiteral([120]) }"},
        {"$a->b[0]->c()",
         R"(MethodCall { object: ArrayAccess(PropertyAccess { object: Variable("a"), property: "b" }, IntLiteral(0)), method: "c", args: [] })"},
        {"Foo::bar(1)", R"(StaticMethodCall { class_name: "Foo", method: "bar", args: [IntLiteral(1)] })"},
        {"Foo::BAR", R"(StaticAccess { class_name: "Foo", member: "BAR" })"},
        {"Foo::$x", R"(StaticAccess { class_name: "Foo", member: "$x" })"},
        {"Foo::class", R"(StaticAccess { class_name: "Foo", member: "class" })"},
        {"$this::X", R"(StaticAccess { class_name: "self", member: "X" })"},
        {"static::X", R"(StaticAccess { class_name: "static", member: "X" })"},
        {"$obj::m()", "Null"},
        {"'Foo'::X", "Null"},
    };
    expect_trees(cases);
}

TEST(ParserPostfix, ChainsThatEndBeforeTheNextToken) {
    // Where a chain cannot go on, the statement ends and the rest is parsed as new statements. In
    // the row with {0}, the parenthesised operand takes no brace index, so the braces become a
    // block, and the semicolon after them a Noop.
    const Case cases[] = {
        {"1(2);", "[Expression(IntLiteral(1)), Expression(IntLiteral(2))]"},
        {"(object)$x;", R"([Expression(ConstantRef("object")), Expression(Variable("x"))])"},
        {"($a . $b){0};",
         R"([Expression(BinaryOp { left: Variable("a"), op: Concat, right: Variable("b") }), DoWhile { body: [Expression(IntLiteral(0))], condition: False }, Noop])"},
        {"$o->{'m'}();", "[Expression(Null)]"},
        // The ? then starts a conditional, which fails.
        {"$a?->b; $c;", R"([Expression(Variable("c"))])"},
        {"$o->eval($c);", R"([Expression(Variable("o")), Expression(Eval(Variable("c")))])"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_debug(c.source), c.tree) << c.source;
}

// --- deep input ---------------------------------------------------------------------

TEST(ParserDeepInput, LongChainsParseWithoutRecursion) {
    constexpr std::size_t N = 100'000;
    // Counts by searching the debug text, so the chain is not just parsed: its tree of up to N
    // levels is also printed and destroyed, and each of these steps has to survive the depth. A
    // chain cut short or dropped gives a lower count.
    const auto count_nodes = [](const std::string& code, std::string_view node) {
        const std::string text = parse_debug(code);
        std::size_t count = 0;
        for (std::size_t at = text.find(node); at != std::string::npos; at = text.find(node, at + 1)) ++count;
        return count;
    };
    std::string minus;
    // The space keeps the signs apart. Without it two of them would be read as one decrement
    // operator.
    for (std::size_t i = 0; i < N; ++i) minus += "- ";
    EXPECT_EQ(count_nodes(minus + "1;", "op: Negate"), N);
    EXPECT_EQ(count_nodes(std::string(N, '!') + "$a;", "op: Not"), N);
    EXPECT_EQ(count_nodes(std::string(N, '@') + "$a;", "ErrorSuppress"), N);
    // The last dollar sign belongs to the variable $a itself and each one before it adds a
    // wrapper, so $$$a has two wrappers and N signs give N - 1.
    EXPECT_EQ(count_nodes(std::string(N, '$') + "a;", "VariableVariable"), N - 1);
    std::string casts, news, ternary, coalesce, power, concat, index;
    // Each string ends where an operand is still due or, for the indexes, needs one in front. The
    // expectations below add that operand, so N repeats make N operators.
    for (std::size_t i = 0; i < N; ++i) {
        casts += "(int)";
        news += "new ";
        ternary += "$a ? 1 : ";
        coalesce += "$a ?? ";
        power += "2 ** ";
        concat += "$a . ";
        index += "[0]";
    }
    EXPECT_EQ(count_nodes(casts + "$a;", "Cast(Int"), N);
    // Nested new has no tree and gives a single Null, so there are no nodes to count. What matters
    // is that N of them are consumed as one statement.
    EXPECT_EQ(parse_debug(news + "Foo;"), "[Expression(Null)]");
    EXPECT_EQ(count_nodes(ternary + "2;", "Ternary"), N);
    EXPECT_EQ(count_nodes(coalesce + "2;", "NullCoalesce"), N);
    EXPECT_EQ(count_nodes(power + "2;", "op: Pow"), N);
    EXPECT_EQ(count_nodes(concat + "$a;", "op: Concat"), N);
    // As an assignment target the chain must also be turned from a read into a target, so this
    // covers that conversion at full depth as well as the parse.
    EXPECT_EQ(count_nodes("$a" + index + " = 1;", "ArrayAccess"), N);
}

TEST(ParserDeepInput, DeepNestingFailsCleanly) {
    constexpr std::size_t N = 100'000;
    // Here the pair holds the opening and closing text of one kind of nesting. print has nothing
    // to close, so its second text is empty.
    const Case cases[] = {
        {"(", ")"}, {"f(", ")"}, {"[", "]"}, {"$a[", "]"}, {"${", "}"}, {"$a ? ", " : 1"}, {"print ", ""},
    };
    for (const auto& c : cases) {
        std::string code;
        for (std::size_t i = 0; i < N; ++i) code += c.source;
        code += "1";
        for (std::size_t i = 0; i < N; ++i) code += c.tree;
        // The semicolon after the nesting gives recovery a place to stop, and $after shows that
        // parsing went on from there. What the failed part leaves in front of it is not checked.
        const auto statements = parser_test_support::parse(code + "; $after;");
        ASSERT_FALSE(statements.empty()) << c.source;
        EXPECT_EQ(php_vm::ast::debug(statements.back()), R"(Expression(Variable("after")))") << c.source;
    }
    // Blocks nest through statements, not expressions, so they need a run of their own. The one
    // semicolon here ends $after: a skip that ran through the braces to the next semicolon would
    // take $after with it.
    const auto blocks = parser_test_support::parse(std::string(N, '{') + std::string(N, '}') + " $after;");
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(php_vm::ast::debug(blocks.back()), R"(Expression(Variable("after")))");
}

// Deep nesting within the limits on a thread with a small stack: the parser moves to
// fresh stack segments instead of overflowing.
TEST(ParserDeepInput, SmallThreadStackGrowsOnDemand) {
    // Written by the thread through references, so both locals must outlive it, and they are read
    // after the join.
    std::string result;
    std::size_t segments_kept = 0;
    auto thread = utils::spawn_thread("parser-test", 128 * 1024, [&] {
        // Six levels below each limit leaves room for levels the parser counts besides the written
        // ones. The input goes near both limits in turn, first with parentheses and then with
        // blocks, which stay open because a block may end at the end of input.
        const std::size_t depth = php_vm::parser::MAX_PARSE_DEPTH - 6;
        const std::string code = std::string(depth, '(') + "1" + std::string(depth, ')') + "; " +
                                 std::string(php_vm::parser::MAX_STATEMENT_DEPTH - 6, '{') + "$b;";
        // The full text nests as deeply as the blocks do, so just the first 40 characters are
        // kept: enough to see that the expression was accepted and that a block follows it.
        result = parse_debug(code).substr(0, 40);
        // Read on the parsing thread before it ends. A count of zero would mean the 128 KiB stack
        // was enough, and then the test would not have exercised the growth.
        segments_kept = utils::stack::cached_segments();
    });
    ASSERT_TRUE(thread);
    // Has to come before the checks below, since the join is what makes the thread's writes to the
    // two locals visible here.
    ASSERT_TRUE(thread->join());
    EXPECT_EQ(result, "[Expression(IntLiteral(1)), DoWhile { bo");
    EXPECT_GE(segments_kept, 1U) << "the parse never needed a segment: the test proves nothing";
}

}  // namespace parser_test
