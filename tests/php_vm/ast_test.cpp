/*
 * Builds syntax trees by hand and checks the text debug() renders for them, the independence of
 * copies from their source, and the handling of trees about 100,000 levels deep. The tests measure
 * equality by that text: a copy test keeps the text of a tree, changes or destroys the source, and
 * renders the copies again. Small helpers wrap literals, variables and lists so that a tree can be
 * stated as one expression. The deep cases pair a builder with a function that assembles the
 * expected text by repetition, and a parameterized test copies, renders and releases each tree on
 * a small-stack thread.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "php_vm/ast.hpp"
#include "utils/thread.hpp"

namespace php_vm_ast_test {

using namespace php_vm::ast;

// Initializer lists copy their elements, so trees are put into lists by moving.
template <class T>
std::vector<T> list_of(T first) {
    std::vector<T> items;
    items.push_back(std::move(first));
    return items;
}
// Both arguments must be of the same type T. Callers mixing node types therefore name it, as in
// list_of<Expr>(...), or wrap one side, as in Expr{Expr::Null{}}; otherwise deduction fails or
// yields a vector of the node type instead of Expr or Stmt.
template <class T>
std::vector<T> list_of(T first, T second) {
    std::vector<T> items = list_of(std::move(first));
    items.push_back(std::move(second));
    return items;
}

Expr var(std::string name) { return Expr::Variable{std::move(name)}; }
Expr integer(std::int64_t v) { return Expr::IntLiteral{v}; }
// The iterator pair copies by length, so zero bytes and bytes above 127 survive. A caller with an
// embedded zero has to pass a std::string with an explicit size, because a bare literal would be
// cut at the zero when it becomes a string_view.
Expr str(std::string_view s) { return Expr::StringLiteral{Bytes(s.begin(), s.end())}; }
Expr floating(double v) { return Expr::FloatLiteral{v}; }
AssignTarget target_var(std::string name) { return AssignTarget::Variable{std::move(name)}; }

Expr sample_closure() {
    std::vector<FuncParam> params;
    params.push_back(FuncParam{"x", Expr::Null{}, true});
    // The parameters and the body go behind share(), while the captured names are stored as plain
    // pairs in the node.
    return Expr::Closure{share(std::move(params)), share(list_of<Stmt>(Stmt::Return{var("x")})),
                         {{"y", false}, {"z", true}}};
}

Stmt sample_class() {
    Stmt::ClassDef def{"C", "B", {}, {}, {}};
    def.properties.push_back(ClassProperty{"p", std::nullopt, true, Visibility::Protected});
    // share<FuncParam> names its element type because an empty brace list gives the compiler
    // nothing to deduce it from.
    def.methods.push_back(ClassMethod{"m", share<FuncParam>({}), share(list_of<Stmt>(Stmt::Return{})), false,
                                      Visibility::Private});
    def.constants.push_back(ClassConstant{"K", integer(1)});
    return def;
}

TEST(AstDebug, RendersTreesInStructuralForm) {
    struct Row {
        std::string actual;
        const char* expected;
    };
    // Parts that take several steps are put together here and moved into the table below. Each one
    // feeds exactly one row, since nothing can be relied on in it after the move.
    std::vector<FuncParam> decl_params;
    decl_params.push_back(FuncParam{"a", std::nullopt, false});
    std::vector<ArrayElement> elements;
    elements.push_back(ArrayElement{str("k"), integer(1)});
    elements.push_back(ArrayElement{std::nullopt, integer(2)});
    // An empty optional is a skipped slot. It has to keep its place, so the three entries render
    // as Some, None, Some.
    std::vector<std::optional<AssignTarget>> pattern;
    pattern.emplace_back(target_var("a"));
    pattern.emplace_back();
    pattern.emplace_back(AssignTarget::ArrayPush{box(target_var("b"))});
    std::vector<SwitchCase> cases;
    cases.push_back(SwitchCase{integer(1), list_of<Stmt>(Stmt::Break{})});
    // A case without a value renders as value: None, and the jump's operand shows as
    // Some(IntLiteral(2)), where the bare Break above gives None.
    cases.push_back(SwitchCase{std::nullopt, list_of<Stmt>(Stmt::Continue{integer(2)})});
    std::vector<CatchClause> catches;
    // The clause leaves other_types at its default, yet the expected text must still list it, as
    // other_types: [].
    catches.push_back(CatchClause{"E", "e", {}});
    std::vector<std::pair<Expr, std::vector<Stmt>>> elseifs;
    // Each pair is a condition with its body and renders like a tuple: (False, [Noop]).
    elseifs.emplace_back(Expr::False{}, list_of<Stmt>(Stmt::Noop{}));

    // Every tree is rendered while the table is initialized and dies with its row's initializer,
    // so the loop at the end compares finished strings only.
    const Row rows[] = {
        {debug(Expr::BinaryOp{box(var("a")), BinOp::Concat, box(str("b"))}),
         R"(BinaryOp { left: Variable("a"), op: Concat, right: StringLiteral([98]) })"},
        {debug(integer(std::numeric_limits<std::int64_t>::min())), "IntLiteral(-9223372036854775808)"},
        {debug(str(std::string("\0\xff" "a", 3))), "StringLiteral([0, 255, 97])"},
        {debug(str("")), "StringLiteral([])"},
        {debug(var("a\"b\n")), R"(Variable("a\"b\n"))"},
        {debug(Expr::This{}), "This"},
        {debug(Expr::Ternary{box(var("c")), std::nullopt, box(integer(1))}),
         R"(Ternary { condition: Variable("c"), then_expr: None, else_expr: IntLiteral(1) })"},
        {debug(Expr::Ternary{box(var("c")), box(Expr::True{}), box(Expr::Globals{})}),
         R"(Ternary { condition: Variable("c"), then_expr: Some(True), else_expr: Globals })"},
        {debug(Expr::Die{}), "Die(None)"},
        {debug(Expr::Die{box(integer(1))}), "Die(Some(IntLiteral(1)))"},
        {debug(Expr::FunctionCall{box(str("f")), list_of(var("x"), Expr{Expr::Null{}})}),
         R"(FunctionCall { name: StringLiteral([102]), args: [Variable("x"), Null] })"},
        {debug(Expr::ListExpr{std::move(pattern)}),
         R"(ListExpr([Some(Variable("a")), None, Some(ArrayPush(Variable("b")))]))"},
        {debug(sample_closure()),
         R"(Closure { params: [FuncParam { name: "x", default: Some(Null), by_reference: true }], )"
         R"(body: [Return(Some(Variable("x")))], use_vars: [("y", false), ("z", true)] })"},
        {debug(Expr::Cast{CastType::Int, box(var("x"))}), R"(Cast(Int, Variable("x")))"},
        {debug(Expr::UnaryOp{UnaryOp::BitwiseNot, box(integer(1))}),
         "UnaryOp { op: BitwiseNot, operand: IntLiteral(1) }"},
        {debug(Expr::ArrayLiteral{std::move(elements)}),
         "ArrayLiteral([ArrayElement { key: Some(StringLiteral([107])), value: IntLiteral(1) }, "
         "ArrayElement { key: None, value: IntLiteral(2) }])"},
        {debug(Expr::Assign{box(AssignTarget::ArrayAccess{
                                box(AssignTarget::ArrayAccess{box(target_var("a")), integer(1)}), integer(2)}),
                            box(Expr::Null{})}),
         R"(Assign { target: ArrayAccess(ArrayAccess(Variable("a"), IntLiteral(1)), IntLiteral(2)), value: Null })"},
        {debug(Expr::CompoundAssign{box(AssignTarget::ObjectProperty{box(target_var("o")), "p"}),
                                    CompoundOp::ShiftLeft, box(integer(1))}),
         R"(CompoundAssign { target: ObjectProperty(Variable("o"), "p"), op: ShiftLeft, value: IntLiteral(1) })"},
        {debug(Expr::StaticMethodCall{"C", "m", {}}), R"(StaticMethodCall { class_name: "C", method: "m", args: [] })"},
        {debug(Expr::PostIncDec{"i", false}), R"(PostIncDec { var: "i", is_increment: false })"},

        {debug(Stmt::If{Expr::True{}, list_of<Stmt>(Stmt::Echo{list_of(integer(1))}), std::move(elseifs),
                        list_of<Stmt>(Stmt::InlineHtml{Bytes{'<', 0, 0xff}})}),
         "If { condition: True, then_body: [Echo([IntLiteral(1)])], elseif_clauses: [(False, [Noop])], "
         "else_body: Some([InlineHtml([60, 0, 255])]) }"},
        {debug(Stmt::ForEach{var("a"), "k", "v", {}}),
         R"(ForEach { iterable: Variable("a"), key_var: Some("k"), value_var: "v", body: [] })"},
        {debug(Stmt::Switch{var("x"), std::move(cases)}),
         R"(Switch { expr: Variable("x"), cases: [SwitchCase { value: Some(IntLiteral(1)), body: [Break(None)] }, )"
         "SwitchCase { value: None, body: [Continue(Some(IntLiteral(2)))] }] }"},
        {debug(sample_class()),
         R"(ClassDef { name: "C", parent: Some("B"), properties: [ClassProperty { name: "p", default: None, )"
         R"(is_static: true, visibility: Protected }], methods: [ClassMethod { name: "m", params: [], )"
         R"(body: [Return(None)], is_static: false, visibility: Private }], )"
         R"(constants: [ClassConstant { name: "K", value: IntLiteral(1) }] })"},
        {debug(Stmt::TryCatch{list_of<Stmt>(Stmt::Throw{Expr::New{"E", {}}}), std::move(catches), std::vector<Stmt>{}}),
         R"(TryCatch { try_body: [Throw(New { class_name: "E", args: [] })], )"
         R"(catches: [CatchClause { type_name: Some("E"), var_name: "e", body: [], other_types: [] }], finally_body: Some([]) })"},
        {debug(Stmt::For{{}, list_of<Expr>(Expr::True{}), {}, {}}),
         "For { init: [], condition: [True], update: [], body: [] }"},
        {debug(Stmt::FunctionDecl{"f", share(std::move(decl_params)), share<Stmt>({})}),
         R"(FunctionDecl { name: "f", params: [FuncParam { name: "a", default: None, by_reference: false }], )"
         "body: [] }"},
        {debug(Stmt::Assign{AssignTarget::StaticProperty{"C", "p"}, Expr::Null{}}),
         R"(Assign { target: StaticProperty("C", "p"), value: Null })"},
        {debug(Stmt::StaticVar{"v", integer(0)}), R"(StaticVar("v", Some(IntLiteral(0))))"},
        {debug(Stmt::Global{{"a", "b"}}), R"(Global(["a", "b"]))"},
        {debug(list_of<Stmt>(Stmt::Label{"l"}, Stmt::Goto{"l"})), R"([Label("l"), Goto("l")])"},
        {debug(std::vector<Stmt>{}), "[]"},
        {debug(FuncParam{"a", integer(1), true}),
         R"(FuncParam { name: "a", default: Some(IntLiteral(1)), by_reference: true })"},
        {std::string(debug(BinOp::KeywordOr)), "KeywordOr"},
        {std::string(debug(BinOp::Pow)), "Pow"},
        {std::string(debug(php_vm::ast::CompoundOp::Pow)), "Pow"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.actual, row.expected);
}

TEST(AstDebug, FloatsInShortestRoundTripForm) {
    struct Row {
        double value;
        const char* expected;
    };
    // The rows bracket the switch of notation. 9999999999999998.0 is the largest double below 1e16
    // and is written in full, while 1e16 takes an exponent; at the small end 0.0001 stays plain
    // and 1e-5 does not. Whole numbers in plain form keep a trailing .0, and 0.1 + 0.2 needs all
    // 17 digits to read back as the same double.
    const Row rows[] = {
        {1.0, "FloatLiteral(1.0)"},
        {1.5, "FloatLiteral(1.5)"},
        {-0.0, "FloatLiteral(-0.0)"},
        {0.1 + 0.2, "FloatLiteral(0.30000000000000004)"},
        {1e15, "FloatLiteral(1000000000000000.0)"},
        {9999999999999998.0, "FloatLiteral(9999999999999998.0)"},
        {1e16, "FloatLiteral(1e16)"},
        {-1.5e300, "FloatLiteral(-1.5e300)"},
        {0.0001, "FloatLiteral(0.0001)"},
        {1e-5, "FloatLiteral(1e-5)"},
        {1.2345e-7, "FloatLiteral(1.2345e-7)"},
        {std::numeric_limits<double>::infinity(), "FloatLiteral(inf)"},
        {-std::numeric_limits<double>::infinity(), "FloatLiteral(-inf)"},
        {std::nan(""), "FloatLiteral(NaN)"},
    };
    // Text is compared because numbers would not do: -0.0 equals 0.0, and NaN is unequal even to
    // itself.
    for (const auto& row : rows) EXPECT_EQ(debug(floating(row.value)), row.expected) << row.value;
}

TEST(AstCopy, CopyOfClosureOutlivesAndIgnoresItsSource) {
    std::vector<Stmt> body;
    // The three bytes are a zero, 0xC3 and an opening parenthesis. 0xC3 starts a two-byte UTF-8
    // sequence that the parenthesis does not complete, so the literal is not valid text and must
    // be carried as raw bytes.
    body.push_back(Stmt::FunctionDecl{"inner", share<FuncParam>({}),
                                      share(list_of<Stmt>(Stmt::Echo{list_of(str(std::string("\0\xc3(", 3)))}))});
    body.push_back(Stmt::Return{var("x")});
    auto source = std::make_unique<Expr>(Expr::Closure{share<FuncParam>({}), share(std::move(body)), {{"y", true}}});
    const std::string text = debug(*source);

    Expr copy = *source;
    // This reference points into the source tree, so it may be used only until source.reset()
    // below.
    auto& from = std::get<Expr::Closure>(source->node);
    // The code itself is immutable and shared, not copied per copy.
    EXPECT_EQ(std::get<Expr::Closure>(copy.node).body, from.body);

    // The source is pointed at a new body; the old one is not edited, since the copy holds the
    // same body and would change with it. The appended capture must not reach the copy either,
    // because each copy has its own use_vars.
    from.body = share(list_of<Stmt>(Stmt::Noop{}));
    from.use_vars.emplace_back("w", false);
    EXPECT_NE(debug(*source), text);
    EXPECT_EQ(debug(copy), text);
    // With the source gone, the copy alone keeps the old body alive. A copy that merely borrowed
    // it would now read freed memory.
    source.reset();
    EXPECT_EQ(debug(copy), text);
}

TEST(AstCopy, DeepCopyIsIndependentOfItsSource) {
    // if ($a . "b") { echo [1 => $x], $y[] = 2; } else { list(, [$p, ], ) = $q; }
    std::vector<ArrayElement> elements;
    elements.push_back(ArrayElement{integer(1), var("x")});
    // The inner pattern is finished first because it is moved into the outer one. Both end in an
    // empty slot, and the outer one also starts with one.
    std::vector<std::optional<AssignTarget>> inner;
    inner.emplace_back(target_var("p"));
    inner.emplace_back();
    std::vector<std::optional<AssignTarget>> outer;
    outer.emplace_back();
    outer.emplace_back(AssignTarget::List{std::move(inner)});
    outer.emplace_back();
    Stmt source = Stmt::If{
        Expr::BinaryOp{box(var("a")), BinOp::Concat, box(str("b"))},
        list_of<Stmt>(Stmt::Echo{list_of<Expr>(
            Expr::ArrayLiteral{std::move(elements)},
            Expr::Assign{box(AssignTarget::ArrayPush{box(target_var("y"))}), box(integer(2))})}),
        {},
        list_of<Stmt>(Stmt::Assign{AssignTarget::List{std::move(outer)}, var("q")}),
    };
    const std::string text = debug(source);
    // Checks the premise of the comparisons below: the text shows the empty slots, trailing ones
    // included, so a copy that dropped one would differ.
    EXPECT_NE(text.find(R"(List([None, Some(List([Some(Variable("p")), None])), None]))"), std::string::npos) << text;

    Stmt copy = source;
    // Assigning to an existing statement takes a different path from the copy construction above,
    // so both are checked.
    Stmt assigned;
    assigned = source;
    EXPECT_EQ(debug(copy), text);
    EXPECT_EQ(debug(assigned), text);

    // Change the source deep down: its copies keep the old tree.
    auto& cond = std::get<Stmt::If>(source.node).condition;
    // This goes through the boxed left operand to a leaf. If a copy shared that box, it would now
    // render "changed" too.
    std::get<Expr::Variable>(std::get<Expr::BinaryOp>(cond.node).left->node).name = "changed";
    std::get<Stmt::If>(source.node).then_body.clear();
    EXPECT_NE(debug(source), text);
    EXPECT_EQ(debug(copy), text);
    EXPECT_EQ(debug(assigned), text);
}

TEST(AstCopy, AssignmentFromOwnSubtree) {
    struct Case {
        const char* name;
        std::function<void(Expr&)> assign;
    };
    // In the first two rows the new value lives inside the tree being replaced, so the assignment
    // must secure it before the old node is released. With f($a) + 1 as the whole, e must end up
    // as f($a).
    const Case cases[] = {
        {"copy", [](Expr& e) { e = *std::get<Expr::BinaryOp>(e.node).left; }},
        {"move", [](Expr& e) { e = std::move(*std::get<Expr::BinaryOp>(e.node).left); }},
        {"self", [](Expr& e) {
             // The second name gives a self-assignment without a literal e = e, which compilers
             // may warn about. The tree must come through unchanged.
             Expr& same = e;
             e = same;
         }},
    };
    const std::string inner = R"(FunctionCall { name: StringLiteral([102]), args: [Variable("a")] })";
    for (const auto& c : cases) {
        Expr e = Expr::BinaryOp{box(Expr::FunctionCall{box(str("f")), list_of(var("a"))}), BinOp::Add, box(integer(1))};
        const std::string whole = debug(e);
        c.assign(e);
        EXPECT_EQ(debug(e), std::string(c.name) == "self" ? whole : inner) << c.name;
    }
}

// Runs `fn` on a thread whose stack is far too small for a recursion as deep as the
// trees below, so that any walk recursing per level crashes the test.
void on_small_stack(std::function<void()> fn) {
    auto handle = utils::spawn_thread("ast-deep", 1 << 20, std::move(fn));
    // ASSERT_TRUE returns from the current function on failure, so this helper has to return void,
    // and a failure here does not by itself stop the calling test.
    ASSERT_TRUE(handle.has_value());
    auto joined = handle->join();
    ASSERT_TRUE(joined.has_value()) << joined.error();
}

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    // The final size is known up front, so texts of several megabytes are built without regrowing.
    // With n equal to 0 the result is empty.
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// Shared by the builders and the expected texts. A stack of 1 MiB divided by 100,000 levels leaves
// about ten bytes a level, less than a call frame needs; a much smaller value would let a
// recursive walk pass unnoticed.
constexpr std::size_t DEEP = 100'000;

// build and expected describe the same tree separately, so a change to one needs the matching
// change in the other. The test calls build on the small stack but expected on its own thread.
struct DeepCase {
    const char* name;
    std::function<Stmt()> build;
    std::function<std::string()> expected;
};

// The table holds functions, not trees, so nothing deep exists until a test asks for it. Each case
// sends the nesting through a different kind of link.
const DeepCase DEEP_CASES[] = {
    {"ConcatChain",
     [] {
         Expr e = var("a");
         // The loop starts at 1 because the variable is the first level, which leaves DEEP - 1
         // operators. With three levels the tree is (a . b) . b: two openings, Variable("a"), then
         // two tails. The new node is complete before e is overwritten, so moving e into it is
         // fine.
         for (std::size_t i = 1; i < DEEP; ++i) e = Expr::BinaryOp{box(std::move(e)), BinOp::Concat, box(var("b"))};
         return Stmt{Stmt::Expression{std::move(e)}};
     },
     [] {
         return "Expression(" + repeat("BinaryOp { left: ", DEEP - 1) + R"(Variable("a"))" +
                repeat(R"(, op: Concat, right: Variable("b") })", DEEP - 1) + ")";
     }},
    {"NestedStatements",
     [] {
         Stmt s = Stmt::Noop{};
         // Here the depth runs through statement lists instead of boxed expressions.
         for (std::size_t i = 0; i < DEEP; ++i) s = Stmt::While{Expr::True{}, list_of(std::move(s))};
         return s;
     },
     [] { return repeat("While { condition: True, body: [", DEEP) + "Noop" + repeat("] }", DEEP); }},
    {"ClosuresInClosureBodies",
     [] {
         Expr e = Expr::Null{};
         // Each level hangs on a shared body, so dropping the last handle to the outer one sets
         // off the release of the next, and so on down.
         for (std::size_t i = 0; i < DEEP; ++i)
             e = Expr::Closure{share<FuncParam>({}), share(list_of<Stmt>(Stmt::Expression{std::move(e)})), {}};
         return Stmt{Stmt::Expression{std::move(e)}};
     },
     [] {
         return "Expression(" + repeat("Closure { params: [], body: [Expression(", DEEP) + "Null" +
                repeat(")], use_vars: [] }", DEEP) + ")";
     }},
    {"CallsInArgumentLists",
     [] {
         Expr e = Expr::Null{};
         for (std::size_t i = 0; i < DEEP; ++i) e = Expr::FunctionCall{box(str("f")), list_of(std::move(e))};
         return Stmt{Stmt::Expression{std::move(e)}};
     },
     [] {
         return "Expression(" + repeat("FunctionCall { name: StringLiteral([102]), args: [", DEEP) + "Null" +
                repeat("] }", DEEP) + ")";
     }},
    {"NestedAssignmentTarget",
     [] {
         AssignTarget t = target_var("a");
         // Targets are a node type apart from expressions and need their own guard against
         // recursion. The index follows the nested target, so each level's closing text comes
         // after the whole inner tree.
         for (std::size_t i = 0; i < DEEP; ++i) t = AssignTarget::ArrayAccess{box(std::move(t)), integer(0)};
         return Stmt{Stmt::Assign{std::move(t), Expr::Null{}}};
     },
     [] {
         return "Assign { target: " + repeat("ArrayAccess(", DEEP) + R"(Variable("a"))" +
                repeat(", IntLiteral(0))", DEEP) + ", value: Null }";
     }},
    {"SwitchCaseBodies",
     [] {
         Stmt s = Stmt::Noop{};
         for (std::size_t i = 0; i < DEEP; ++i) {
             // Each level passes through two lists, the cases and then the body of the single
             // case.
             std::vector<SwitchCase> cases;
             cases.push_back(SwitchCase{std::nullopt, list_of(std::move(s))});
             s = Stmt::Switch{Expr::Null{}, std::move(cases)};
         }
         return s;
     },
     [] {
         return repeat("Switch { expr: Null, cases: [SwitchCase { value: None, body: [", DEEP) + "Noop" +
                repeat("] }] }", DEEP);
     }},
    {"TernaryThenBranches",
     [] {
         Expr e = Expr::Null{};
         // The nesting sits in the optional middle branch, so a walk has to come back to every
         // level for else_expr once the inner tree is done.
         for (std::size_t i = 0; i < DEEP; ++i)
             e = Expr::Ternary{box(Expr::True{}), box(std::move(e)), box(Expr::False{})};
         return Stmt{Stmt::Expression{std::move(e)}};
     },
     [] {
         return "Expression(" + repeat("Ternary { condition: True, then_expr: Some(", DEEP) + "Null" +
                repeat("), else_expr: False }", DEEP) + ")";
     }},
    {"NestedListPatterns",
     [] {
         AssignTarget t = target_var("a");
         for (std::size_t i = 0; i < DEEP; ++i) {
             // The nested pattern takes the second slot, behind an empty one, so each level mixes
             // None and Some.
             std::vector<std::optional<AssignTarget>> targets;
             targets.emplace_back();
             targets.emplace_back(std::move(t));
             t = AssignTarget::List{std::move(targets)};
         }
         return Stmt{Stmt::Assign{std::move(t), Expr::Null{}}};
     },
     [] {
         return "Assign { target: " + repeat("List([None, Some(", DEEP) + R"(Variable("a"))" + repeat(")])", DEEP) +
                ", value: Null }";
     }},
};

// The case's name, not its bytes, in test listings.
void PrintTo(const DeepCase& c, std::ostream* os) { *os << c.name; }

// Carries only the parameter type that TEST_P needs.
class AstDeep : public testing::TestWithParam<DeepCase> {};

TEST_P(AstDeep, CopiedRenderedAndReleasedWithoutRecursion) {
    const DeepCase& c = GetParam();
    const std::string expected = c.expected();
    on_small_stack([&] {
        // Held by pointer so that the source can be destroyed at a chosen moment, on the small
        // stack and before the copy is read.
        auto source = std::make_unique<Stmt>(c.build());
        Stmt copy = *source;
        source.reset();
        // Compared whole, but not printed whole: the texts are megabytes long.
        EXPECT_TRUE(debug(copy) == expected);
        // Replacing the value releases the deep tree while still on the small stack. For closures
        // this is the first real release of the chain, since the copy shared its outermost body
        // with the source.
        copy = Stmt::Noop{};
    });
}

// The case names become part of the test names, so each must be unique, non-empty and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(Trees, AstDeep, testing::ValuesIn(DEEP_CASES),
                         [](const testing::TestParamInfo<DeepCase>& param) { return std::string(param.param.name); });

}  // namespace php_vm_ast_test
