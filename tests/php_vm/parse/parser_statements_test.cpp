// The statement grammars: simple statements, control flow, and the declarations of
// functions, closures and classes, with the forms hostile code relies on.

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "php_vm/parse/parser_test_support.hpp"

namespace parser_statements_test {

using parser_test_support::lex;
using parser_test_support::parse_debug;
using php_vm::parser::Parser;

// Checks the statement parser row by row against tables that pair PHP source with the exact text
// expected for it. The tree tests hand their tables to one helper, which compares the debug print
// of the whole parse. The later tests mostly build a Parser over lexed tokens instead, because
// they need an error, a counter or a deadline that the helper does not expose. Many rows are
// broken on purpose: a statement that fails is missing from the tree, and the ones after it must
// still be there.
struct StatementCase {
    std::string_view source;
    // Compared character for character, so field order and spacing count. String values print as
    // lists of byte values, 'a' as [97], while names print as quoted text. ErrorsOfTheGrammars
    // stores the expected error message here instead of a tree.
    std::string_view tree;
};

// EXPECT rather than ASSERT lets the rows after a mismatch still run. Failures all report the line
// inside this helper, so the streamed source is what tells one row from another.
void expect_statement_trees(std::span<const StatementCase> cases) {
    for (const auto& c : cases) EXPECT_EQ(parse_debug(c.source), c.tree) << c.source;
}

// Two outcomes are easy to confuse. A statement that fails to parse leaves nothing behind: `goto
// 1; $after;` yields only the second statement, and `unset $a; unset($a; $after;` loses both
// unsets. One that is accepted without being modelled leaves a Noop: `namespace A\B;`, use and
// const lines, a stray `endif;`, and a stray `else { $a; }`, whose body goes with it. `else if
// ($a)` with no if before it is read as an If of its own.
TEST(ParserSimpleStatements, Trees) {
    // Where one statement has to hold several, the tree wraps them in a DoWhile whose condition is
    // False, so the body is not repeated. `static $a = 1, $b;` needs the wrapper for its two
    // StaticVar nodes, while `static $a;` stands alone; blocks and braced namespaces use it too.
    // `static::f()` must reach the expression grammar although it starts with the same word. In
    // the global list `${$c . 'd'}` is not a constant name and is left out, giving a, b and e. A
    // close tag ends a statement as a semicolon does, and the text after it becomes InlineHtml,
    // leading space included.
    const StatementCase cases[] = {
        {R"(echo 1, 'a', $b;)",
         R"([Echo([IntLiteral(1), StringLiteral([97]), Variable("b")])])"},
        {R"(goto end; end:)",
         R"([Goto("end"), Label("end")])"},
        {R"(goto 1; $after;)",
         R"([Expression(Variable("after"))])"},
        {R"(break; continue 2; return; return $a ?> x)",
         R"([Break(None), Continue(Some(IntLiteral(2))), Return(None), Return(Some(Variable("a"))), InlineHtml([32, 120])])"},
        {R"({ break })",
         R"([DoWhile { body: [Break(None)], condition: False }])"},
        {R"(throw new E();)",
         R"([Throw(New { class_name: "E", args: [] })])"},
        {R"(global $a, ${'b'}, ${$c . 'd'}, $e;)",
         R"([Global(["a", "b", "e"])])"},
        {R"(global 1; $after;)",
         R"([Expression(Variable("after"))])"},
        {R"(static $a = 1, $b;)",
         R"([DoWhile { body: [StaticVar("a", Some(IntLiteral(1))), StaticVar("b", None)], condition: False }])"},
        {R"(static $a;)",
         R"([StaticVar("a", None)])"},
        {R"(static::f(); $after;)",
         R"([Expression(StaticMethodCall { class_name: "static", method: "f", args: [] }), Expression(Variable("after"))])"},
        {R"(unset($a, $b[1]);)",
         R"([Unset([Variable("a"), ArrayAccess(Variable("b"), IntLiteral(1))])])"},
        {R"(unset $a; unset($a; $after;)",
         R"([Expression(Variable("after"))])"},
        {R"(namespace A\B; $x;)",
         R"([Noop, Expression(Variable("x"))])"},
        {R"(namespace A { $x; })",
         R"([DoWhile { body: [Expression(Variable("x"))], condition: False }])"},
        {R"(use A\B; $x;)",
         R"([Noop, Expression(Variable("x"))])"},
        {R"(use A\B ?> html <?php $x;)",
         R"([Noop, InlineHtml([32, 104, 116, 109, 108, 32]), Expression(Variable("x"))])"},
        {R"(use A\B)",
         R"([Noop])"},
        {R"(include 'a.php'; require_once('b');)",
         R"([Include(StringLiteral([97, 46, 112, 104, 112])), Include(StringLiteral([98]))])"},
        {R"(const A = 1; $x;)",
         R"([Noop, Expression(Variable("x"))])"},
        {R"(endif; endwhile;)",
         R"([Noop, Noop])"},
        {R"(else { $a; } $b;)",
         R"([Noop, Expression(Variable("b"))])"},
        {R"(else if ($a) { $b; })",
         R"([If { condition: Variable("a"), then_body: [Expression(Variable("b"))], elseif_clauses: [], else_body: None }])"},
        {R"(elseif ($a) { $b; } $c;)",
         R"([Noop, Expression(Variable("c"))])"},
        {R"(catch (E $e) { $a; } $b;)",
         R"([Noop, Expression(Variable("b"))])"},
        // A skip type: return types in every form the declarations accept.
        {R"(function f(): ?A\B|static { } $x;)",
         R"([FunctionDecl { name: "f", params: [], body: [] }, Expression(Variable("x"))])"},
        // A colon followed by no type is left to the body, which then fails.
        {R"(function f(): 1; $x;)", R"([Expression(Variable("x"))])"},
    };
    expect_statement_trees(cases);
}

// The three spellings of if, with colons, braces or single statements, must give the same tree,
// with `elseif` and `else if` both adding to elseif_clauses. Mixing them fails: a colon if
// followed by `elseif ($b) {` is dropped, and the `endif;` left over becomes a Noop. An else goes
// to the nearest if. Input that ends before `endif;` or a switch's closing brace still yields the
// statement, and a broken statement in a loop body costs only itself, so `f(1; g();` keeps the
// call of g.
TEST(ParserControlFlow, Trees) {
    // do needs braces, so in `do $a; while ($b);` the do is dropped and the rest reads as a While
    // over an empty statement. Each for clause is a list, empty when nothing is written. A foreach
    // into `$$v` has no plain name to store, so the value goes to `__foreach_tmp__` and the body
    // starts by assigning it on; the `&` of `&$v` is read but not recorded. `case 1;` counts as
    // `case 1:`, and its empty body is the fall-through into case 2. `catch (E)` gets the variable
    // name `e`, and a lone backslash gives no type name.
    const StatementCase cases[] = {
        {R"(if ($a): $x; elseif ($b): $y; else if ($c): $z; else: $w; endif; $after;)",
         R"([If { condition: Variable("a"), then_body: [Expression(Variable("x"))], elseif_clauses: [(Variable("b"), [Expression(Variable("y"))]), (Variable("c"), [Expression(Variable("z"))])], else_body: Some([Expression(Variable("w"))]) }, Expression(Variable("after"))])"},
        {R"(if ($a) { $x; } elseif ($b) { $y; } else if ($c) { $z; } else { $w; } $after;)",
         R"([If { condition: Variable("a"), then_body: [Expression(Variable("x"))], elseif_clauses: [(Variable("b"), [Expression(Variable("y"))]), (Variable("c"), [Expression(Variable("z"))])], else_body: Some([Expression(Variable("w"))]) }, Expression(Variable("after"))])"},
        {R"(if ($a) $x; elseif ($b) $y; else if ($c) $z; else $w; $after;)",
         R"([If { condition: Variable("a"), then_body: [Expression(Variable("x"))], elseif_clauses: [(Variable("b"), [Expression(Variable("y"))]), (Variable("c"), [Expression(Variable("z"))])], else_body: Some([Expression(Variable("w"))]) }, Expression(Variable("after"))])"},
        {R"(if ($a): $x;)",
         R"([If { condition: Variable("a"), then_body: [Expression(Variable("x"))], elseif_clauses: [], else_body: None }])"},
        {R"(if ($a): $x; elseif ($b) { $y; } endif; $after;)",
         R"([Noop, Expression(Variable("after"))])"},
        {R"(if ($a) if ($b) $x; else $y;)",
         R"([If { condition: Variable("a"), then_body: [If { condition: Variable("b"), then_body: [Expression(Variable("x"))], elseif_clauses: [], else_body: Some([Expression(Variable("y"))]) }], elseif_clauses: [], else_body: None }])"},
        {R"(while ($a): f(1; g(); endwhile; $after;)",
         R"([While { condition: Variable("a"), body: [Expression(FunctionCall { name: StringLiteral([103]), args: [] })] }, Expression(Variable("after"))])"},
        {R"(while ($a): } g(); endwhile;)",
         R"([While { condition: Variable("a"), body: [Expression(FunctionCall { name: StringLiteral([103]), args: [] })] }])"},
        {R"(while ($a) $b;)",
         R"([While { condition: Variable("a"), body: [Expression(Variable("b"))] }])"},
        {R"(do $a; while ($b); $after;)",
         R"([While { condition: Variable("b"), body: [Noop] }, Expression(Variable("after"))])"},
        {R"(do { $a; } while ($b) $after;)",
         R"([DoWhile { body: [Expression(Variable("a"))], condition: Variable("b") }, Expression(Variable("after"))])"},
        {R"(for (;;) {})",
         R"([For { init: [], condition: [], update: [], body: [] }])"},
        {R"(for ($i = 0, $j = 1; $i < 3, $j; $i++, $j += 2) $x;)",
         R"([For { init: [Expression(Assign { target: Variable("i"), value: IntLiteral(0) }), Expression(Assign { target: Variable("j"), value: IntLiteral(1) })], condition: [BinaryOp { left: Variable("i"), op: Less, right: IntLiteral(3) }, Variable("j")], update: [Expression(PostIncDec { var: "i", is_increment: true }), Expression(CompoundAssign { target: Variable("j"), op: Add, value: IntLiteral(2) })], body: [Expression(Variable("x"))] }])"},
        {R"(for ($i = 0,; ;) {})",
         R"([Noop])"},
        {R"(for ($i = 0; $i < 3; $i++): $x; endfor; $after;)",
         R"([For { init: [Expression(Assign { target: Variable("i"), value: IntLiteral(0) })], condition: [BinaryOp { left: Variable("i"), op: Less, right: IntLiteral(3) }], update: [Expression(PostIncDec { var: "i", is_increment: true })], body: [Expression(Variable("x"))] }, Expression(Variable("after"))])"},
        {R"(foreach ($a as $k => &$v) { $x; })",
         R"([ForEach { iterable: Variable("a"), key_var: Some("k"), value_var: "v", body: [Expression(Variable("x"))] }])"},
        {R"(foreach ($a as list($x)) {} $after;)",
         R"([Expression(Variable("after"))])"},
        {R"(foreach ($a as $o->p) {} $after;)",
         R"([Expression(Variable("after"))])"},
        {R"(foreach ($a as $$v) { $x; })",
         R"([ForEach { iterable: Variable("a"), key_var: None, value_var: "__foreach_tmp__", body: [Assign { target: VariableVariable(Variable("v")), value: Variable("__foreach_tmp__") }, Expression(Variable("x"))] }])"},
        {R"(foreach ($a as $v): $x; endforeach; $after;)",
         R"([ForEach { iterable: Variable("a"), key_var: None, value_var: "v", body: [Expression(Variable("x"))] }, Expression(Variable("after"))])"},
        {R"(switch ($a) { case 1; case 2: $x; default: $y; })",
         R"([Switch { expr: Variable("a"), cases: [SwitchCase { value: Some(IntLiteral(1)), body: [] }, SwitchCase { value: Some(IntLiteral(2)), body: [Expression(Variable("x"))] }, SwitchCase { value: None, body: [Expression(Variable("y"))] }] }])"},
        {R"(switch ($a) { $x; case 1: } $after;)",
         R"([Expression(Variable("after"))])"},
        {R"(switch ($a): case 1: $x; break; endswitch; $after;)",
         R"([Switch { expr: Variable("a"), cases: [SwitchCase { value: Some(IntLiteral(1)), body: [Expression(Variable("x")), Break(None)] }] }, Expression(Variable("after"))])"},
        {R"(switch ($a) { case 1: $x;)",
         R"([Switch { expr: Variable("a"), cases: [SwitchCase { value: Some(IntLiteral(1)), body: [Expression(Variable("x"))] }] }])"},
        {R"(try { $a; } catch (E) {} finally { $c; })",
         R"([TryCatch { try_body: [Expression(Variable("a"))], catches: [CatchClause { type_name: Some("E"), var_name: "e", body: [], other_types: [] }], finally_body: Some([Expression(Variable("c"))]) }])"},
        {R"(try { $a; })",
         R"([TryCatch { try_body: [Expression(Variable("a"))], catches: [], finally_body: None }])"},
        {R"(try { } catch (\ $e) {})",
         R"([TryCatch { try_body: [], catches: [CatchClause { type_name: None, var_name: "e", body: [], other_types: [] }], finally_body: None }])"},
    };
    expect_statement_trees(cases);
}

// Parameter and return types are read so that parsing can go on past them, but they do not reach
// the tree, nor do the `&` before a function's name, the dots of a variadic parameter or the
// interfaces a class implements. A body may be missing from a plain function, as in `function
// f();`, and from an abstract method, but the same form in a method without `abstract` loses the
// whole class. An unclosed class is lost too, unlike an unclosed switch or colon if.
TEST(ParserDeclarations, Trees) {
    // A closure at the start of a statement ends with its brace, so the `;` behind it is read
    // separately as a Noop; in `$f = function () use () { };` that semicolon ends the assignment
    // and no Noop appears. create_function stays an ordinary FunctionCall with its arguments as
    // given, whether literals, variables or none, and a trailing comma adds no argument. The
    // parent class name keeps its leading backslash, and the debug text doubles each one: `\B\C`
    // prints as "\\B\\C".
    const StatementCase cases[] = {
        {R"(function &f($a, &$b = 1, ...$rest) { })",
         R"([FunctionDecl { name: "f", params: [FuncParam { name: "a", default: None, by_reference: false }, FuncParam { name: "b", default: Some(IntLiteral(1)), by_reference: true }, FuncParam { name: "rest", default: None, by_reference: false }], body: [] }])"},
        {R"(function f(?int $a, A\B|null $b, static|array $c): ?string { })",
         R"([FunctionDecl { name: "f", params: [FuncParam { name: "a", default: None, by_reference: false }, FuncParam { name: "b", default: None, by_reference: false }, FuncParam { name: "c", default: None, by_reference: false }], body: [] }])"},
        {R"(function f(&...$a) {} $after;)",
         R"([Expression(Variable("after"))])"},
        {R"(function f();)",
         R"([FunctionDecl { name: "f", params: [], body: [] }])"},
        {R"(function ($x) use (&$y, $z) { };)",
         R"([Expression(Closure { params: [FuncParam { name: "x", default: None, by_reference: false }], body: [], use_vars: [("y", true), ("z", false)] }), Noop])"},
        {R"(static function () { };)",
         R"([Expression(Closure { params: [], body: [], use_vars: [] }), Noop])"},
        {R"(function list() {} $after;)",
         R"([Expression(Variable("after"))])"},
        {R"(function f() $x;)",
         R"([])"},
        {R"($g = create_function('$a', 'return $a;');)",
         R"([Assign { target: Variable("g"), value: FunctionCall { name: StringLiteral([99, 114, 101, 97, 116, 101, 95, 102, 117, 110, 99, 116, 105, 111, 110]), args: [StringLiteral([36, 97]), StringLiteral([114, 101, 116, 117, 114, 110, 32, 36, 97, 59])] } }])"},
        {R"($g = create_function($args, $code,);)",
         R"([Assign { target: Variable("g"), value: FunctionCall { name: StringLiteral([99, 114, 101, 97, 116, 101, 95, 102, 117, 110, 99, 116, 105, 111, 110]), args: [Variable("args"), Variable("code")] } }])"},
        {R"($g = create_function();)",
         R"([Assign { target: Variable("g"), value: FunctionCall { name: StringLiteral([99, 114, 101, 97, 116, 101, 95, 102, 117, 110, 99, 116, 105, 111, 110]), args: [] } }])"},
        {R"(abstract class A extends \B\C implements I, J { abstract protected function f(); })",
         R"([ClassDef { name: "A", parent: Some("\\B\\C"), properties: [], methods: [ClassMethod { name: "f", params: [], body: [], is_static: false, visibility: Protected }], constants: [] }])"},
        {R"(class A { function f(); } $after;)",
         R"([Expression(Variable("after"))])"},
        {R"(class A { public static $n = 1, $m; const X = 2, Y = 3; var $v = 'x'; private static function g() {} })",
         R"([ClassDef { name: "A", parent: None, properties: [ClassProperty { name: "n", default: Some(IntLiteral(1)), is_static: true, visibility: Public }, ClassProperty { name: "m", default: None, is_static: false, visibility: Public }, ClassProperty { name: "v", default: Some(StringLiteral([120])), is_static: false, visibility: Public }], methods: [ClassMethod { name: "g", params: [], body: [], is_static: true, visibility: Private }], constants: [ClassConstant { name: "X", value: IntLiteral(2) }] }])"},
        {R"(class A { use T { f as g; } })",
         R"([ClassDef { name: "A", parent: None, properties: [], methods: [], constants: [] }])"},
        {R"(interface I extends A, B { public function f(); })",
         R"([Noop])"},
        {R"(trait T { function f() {} })",
         R"([Noop])"},
        {R"(class { } $after;)",
         R"([Expression(Variable("after"))])"},
        {R"(class A { function f() {})",
         R"([])"},
        {R"(class A { public function f(): ?self { return $this; } })",
         R"([ClassDef { name: "A", parent: None, properties: [], methods: [ClassMethod { name: "f", params: [], body: [Return(Some(This))], is_static: false, visibility: Public }], constants: [] }])"},
        {R"($f = function () use () { };)",
         R"([Assign { target: Variable("f"), value: Closure { params: [], body: [], use_vars: [] } }])"},
    };
    expect_statement_trees(cases);
}

// Forms whose meaning a deobfuscator needs intact: every class a catch names, both
// variable-variable loop targets, typed properties, trailing commas, and a use
// statement that ends with its PHP block.
TEST(ParserDeclarations, FormsKeptWhole) {
    // A catch stores its first class in type_name and the others in other_types, without a leading
    // backslash: `A|\B|C` gives A, then B and C. With two variable-variable targets the loop fills
    // two temporaries, and the body begins with the key's assignment, then the value's, then the
    // written statements; a target with a plain name needs no temporary. Methods may be named by
    // keywords, where `exit` is stored as `die`, and `Foo` keeps its capital. A type before a
    // property is skipped, as is the one in `public Foo function f() {}`.
    const StatementCase cases[] = {
        {R"(try { } catch (\A\B | C\D $ex) { $b; })",
         R"([TryCatch { try_body: [], catches: [CatchClause { type_name: Some("A\\B"), var_name: "ex", body: [Expression(Variable("b"))], other_types: ["C\\D"] }], finally_body: None }])"},
        {R"(try { } catch (A|\B|C $e) { })",
         R"([TryCatch { try_body: [], catches: [CatchClause { type_name: Some("A"), var_name: "e", body: [], other_types: ["B", "C"] }], finally_body: None }])"},
        {R"(foreach ($a as $$k => $$v) { $x; })",
         R"([ForEach { iterable: Variable("a"), key_var: Some("__foreach_key_tmp__"), value_var: "__foreach_tmp__", body: [Assign { target: VariableVariable(Variable("k")), value: Variable("__foreach_key_tmp__") }, Assign { target: VariableVariable(Variable("v")), value: Variable("__foreach_tmp__") }, Expression(Variable("x"))] }])"},
        {R"(foreach ($a as $k => $$v) { })",
         R"([ForEach { iterable: Variable("a"), key_var: Some("k"), value_var: "__foreach_tmp__", body: [Assign { target: VariableVariable(Variable("v")), value: Variable("__foreach_tmp__") }] }])"},
        {R"(foreach ($a as $$k => $v) { })",
         R"([ForEach { iterable: Variable("a"), key_var: Some("__foreach_key_tmp__"), value_var: "v", body: [Assign { target: VariableVariable(Variable("k")), value: Variable("__foreach_key_tmp__") }] }])"},
        {R"(class A { function list() {} function print() {} function new() {} function include_once() {} function exit() {} function and() {} function Foo() {} })",
         R"([ClassDef { name: "A", parent: None, properties: [], methods: [ClassMethod { name: "list", params: [], body: [], is_static: false, visibility: Public }, ClassMethod { name: "print", params: [], body: [], is_static: false, visibility: Public }, ClassMethod { name: "new", params: [], body: [], is_static: false, visibility: Public }, ClassMethod { name: "include_once", params: [], body: [], is_static: false, visibility: Public }, ClassMethod { name: "die", params: [], body: [], is_static: false, visibility: Public }, ClassMethod { name: "and", params: [], body: [], is_static: false, visibility: Public }, ClassMethod { name: "Foo", params: [], body: [], is_static: false, visibility: Public }], constants: [] }])"},
        {R"(class A { public int $n = 1; private static ?\A\B $x; protected int|string $u; var $w; })",
         R"([ClassDef { name: "A", parent: None, properties: [ClassProperty { name: "n", default: Some(IntLiteral(1)), is_static: false, visibility: Public }, ClassProperty { name: "x", default: None, is_static: true, visibility: Private }, ClassProperty { name: "u", default: None, is_static: false, visibility: Protected }, ClassProperty { name: "w", default: None, is_static: false, visibility: Public }], methods: [], constants: [] }])"},
        {R"(class A { public Foo function f() {} })",
         R"([ClassDef { name: "A", parent: None, properties: [], methods: [ClassMethod { name: "f", params: [], body: [], is_static: false, visibility: Public }], constants: [] }])"},
        {R"(function f($a, $b,) { return $a; })",
         R"([FunctionDecl { name: "f", params: [FuncParam { name: "a", default: None, by_reference: false }, FuncParam { name: "b", default: None, by_reference: false }], body: [Return(Some(Variable("a")))] }])"},
        {R"($f = function ($a,) use ($b,) { };)",
         R"([Assign { target: Variable("f"), value: Closure { params: [FuncParam { name: "a", default: None, by_reference: false }], body: [], use_vars: [("b", false)] } }])"},
        {R"(class A { function f($a,) {} })",
         R"([ClassDef { name: "A", parent: None, properties: [], methods: [ClassMethod { name: "f", params: [FuncParam { name: "a", default: None, by_reference: false }], body: [], is_static: false, visibility: Public }], constants: [] }])"},
        {R"(use A\B ?> <p>x</p> <?php echo 1;)",
         R"([Noop, InlineHtml([32, 60, 112, 62, 120, 60, 47, 112, 62, 32]), Echo([IntLiteral(1)])])"},
    };
    expect_statement_trees(cases);
}

// A method named by a keyword is stored under the name a call of it carries.
TEST(ParserDeclarations, KeywordMethodNamesMatchTheirCalls) {
    // A keyword's stored name can differ from its spelling in the source, as `exit` becomes `die`,
    // so the names of a declared method and of its call could drift apart. Code that looks a
    // method up by name would then miss it.
    for (const std::string_view keyword : {"list", "print", "new", "include_once", "exit", "die", "echo", "foreach",
                                           "static", "class", "function", "require_once", "unset", "empty"}) {
        const std::string code = "class A { function " + std::string(keyword) + "() {} } $o->" +
                                 std::string(keyword) + "();";
        const auto statements = parser_test_support::parse(code);
        ASSERT_EQ(statements.size(), 2U) << code;
        const auto& cls = std::get<php_vm::ast::Stmt::ClassDef>(statements[0].node);
        ASSERT_EQ(cls.methods.size(), 1U) << code;
        const auto& call = std::get<php_vm::ast::Stmt::Expression>(statements[1].node).expr;
        // The two names are compared with each other and not with the keyword, so `exit` passes as
        // long as both sides say `die`.
        EXPECT_EQ(std::get<php_vm::ast::Expr::MethodCall>(call.node).method, cls.methods[0].name) << code;
    }
}

// parse() recovers from a bad statement and still succeeds, so its result would not carry these
// messages. parse_statement() hands back the error of the first statement instead.
TEST(ParserStatements, ErrorsOfTheGrammars) {
    // In `expected X, got Y` the found token is printed with its content, as in Variable("a").
    // Which message appears shows how far the parser got. In `foreach ($a as $o->p)` the target
    // `$o` is taken as complete, so the complaint is about the missing parenthesis, while
    // `list($b)` is refused as a target at once. In `class A { function f() {}` the closing brace
    // belongs to the method, and the class runs into Eof. An error inside an expression, such as
    // the closure's `use $a`, also surfaces as the statement's error.
    const StatementCase cases[] = {
        {"goto 1;", "expected label after 'goto'"},
        {"global 1;", "expected variable name after 'global'"},
        {"static 1;", "expected variable after 'static'"},
        {"unset $a;", "expected OpenParen, got Variable(\"a\")"},
        {"unset($a $b);", "expected CloseParen, got Variable(\"b\")"},
        {"if ($a): elseif ($b) { }", "expected Colon, got OpenBrace"},
        {"do $a; while (1);", "expected OpenBrace, got Variable(\"a\")"},
        {"foreach ($a as list($b)) {}", "expected variable after 'as'"},
        {"foreach ($a as $o->p) {}", "expected CloseParen, got ObjectOp"},
        {"switch ($a) { $b; }", "expected 'case' or 'default' in switch"},
        {"for ($i = 0 $i) {}", "expected Semicolon, got Variable(\"i\")"},
        {"function 1() {}", "expected function name"},
        {"function f(1) {}", "expected parameter name"},
        {"function f(&...$a) {}", "expected parameter name"},
        {"class {}", "expected class/interface/trait name"},
        {"class A;", "expected OpenBrace, got Semicolon"},
        {"class A { const X; }", "expected Assign, got Semicolon"},
        {"class A { function f() {}", "expected CloseBrace, got Eof"},
        {"$f = function () use $a {};", "expected OpenParen, got Variable(\"a\")"},
    };
    for (const auto& c : cases) {
        const auto tokens = lex(c.source);
        Parser parser{.tokens = tokens};
        const auto stmt = parser.parse_statement();
        ASSERT_FALSE(stmt) << c.source;
        EXPECT_EQ(stmt.error().message, c.tree) << c.source;
    }
}

// The parser counts what it drops, wherever the list is that drops it.
TEST(ParserStatements, DroppedStatementsAreCounted) {
    // The count belongs to the parser as a whole, not to one list: `function f() { ); ); }` has
    // its two bad statements inside a body and still reports 2. The rows cover the top level, a
    // block, a colon body, a case body and a function body, since a list that recovered without
    // counting would show up as a number too small.
    const struct {
        std::string_view source;
        std::size_t dropped;
    } cases[] = {
        {"$a; $b;", 0}, {") $a; )", 2}, {"{ ) }", 1}, {"while (1): ) ; endwhile;", 1},
        {"switch (1) { case 1: ) ; }", 1}, {"function f() { ); ); }", 2},
    };
    for (const auto& c : cases) {
        const auto tokens = lex(c.source);
        Parser parser{.tokens = tokens};
        // Dropping does not make parse() fail, so success alone says nothing about how much was
        // lost.
        ASSERT_TRUE(parser.parse()) << c.source;
        EXPECT_EQ(parser.dropped_statements, c.dropped) << c.source;
    }
}

// A deadline that passes inside any statement ends the parse with Timeout, never with
// the statements read so far.
TEST(ParserStatements, DeadlineInsideEveryStatementKind) {
    // One second before now, so the deadline has passed before the first token is read and the
    // result does not depend on how fast the machine is.
    const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    std::string many, names;
    // many becomes 100 statements, and names 100 entries that end in a comma, which is why the
    // global row closes its list with `$a;`. The length gives the parser many steps at which to
    // look at the clock.
    for (int i = 0; i < 100; ++i) {
        many += "$a; ";
        names += "$a, ";
    }
    // The rows put their length into bodies, a name list and the top level; the echo row is one
    // short echo followed by 99 plain statements. The last row has 200 semicolons and no member in
    // a class body, so the deadline has to be noticed even where there is nothing to store.
    const std::string bodies[] = {
        "if (1) {" + many + "}",          "if (1): " + many + "endif;",      "while (1): " + many + "endwhile;",
        "for (;;) {" + many + "}",        "foreach ($a as $v): " + many,     "switch (1) { case 1: " + many + "}",
        "try {" + many + "} finally {}",  "function f() {" + many + "}",     "class A { function f() {" + many + "} }",
        "$f = function () {" + many + "};", "namespace A {" + many + "}",   "else {" + many + "}",
        "echo " + many,                   "global " + names + "$a;",
        "class A { " + std::string(200, ';') + "}",
    };
    for (const auto& code : bodies) {
        const auto tokens = lex(code);
        Parser parser{.tokens = tokens, .deadline = past};
        const auto result = parser.parse();
        // Recovery must not apply here: a Timeout handled like a syntax error would turn into
        // dropped statements and a successful parse, and the caller would take a partial tree for
        // the whole script.
        ASSERT_FALSE(result) << code;
        EXPECT_EQ(result.error().kind, php_vm::value::VmError::Kind::Timeout) << code;
    }
}

}  // namespace parser_statements_test
