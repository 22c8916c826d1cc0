// Operator precedence and associativity against PHP itself:
// tests/php_vm/golden/parser_precedence.txt holds, for each expression of
// gen_parser_precedence.php, the fully parenthesised grouping we expect and whether
// PHP evaluates the two alike. Here each expression is parsed and our tree, written
// back as PHP with a parenthesis around every operation, must be that grouping.

#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/hex_bytes.hpp"
#include "php_vm/parse/parser_test_support.hpp"

namespace parser_golden_test {

using php_vm::ast::AssignTarget;
using php_vm::ast::BinOp;
using php_vm::ast::Expr;

// Gives the PHP spelling of an operator. && and "and", like || and "or", stay apart because they
// bind differently, and that difference is part of what the golden rows check.
std::string_view bin_op_text(BinOp op) {
    switch (op) {
        case BinOp::Add: return "+";
        case BinOp::Sub: return "-";
        case BinOp::Mul: return "*";
        case BinOp::Div: return "/";
        case BinOp::Mod: return "%";
        case BinOp::Concat: return ".";
        case BinOp::BitAnd: return "&";
        case BinOp::BitOr: return "|";
        case BinOp::BitXor: return "^";
        case BinOp::ShiftLeft: return "<<";
        case BinOp::ShiftRight: return ">>";
        case BinOp::Equal: return "==";
        case BinOp::NotEqual: return "!=";
        case BinOp::Identical: return "===";
        case BinOp::NotIdentical: return "!==";
        case BinOp::Less: return "<";
        case BinOp::Greater: return ">";
        case BinOp::LessEq: return "<=";
        case BinOp::GreaterEq: return ">=";
        case BinOp::LogicalAnd: return "&&";
        case BinOp::LogicalOr: return "||";
        case BinOp::LogicalXor: return "xor";
        case BinOp::KeywordAnd: return "and";
        case BinOp::KeywordOr: return "or";
        case BinOp::Pow: return "**";
    }
    // Reached for a value outside the list; the question mark then makes the grouping comparison
    // fail visibly.
    return "?";
}

std::string_view compound_text(php_vm::ast::CompoundOp op) {
    using C = php_vm::ast::CompoundOp;
    switch (op) {
        case C::Add: return "+=";
        case C::Pow: return "**=";
        case C::Concat: return ".=";
        // Other compound operators come out as "?=", which matches no real grouping, so a golden
        // row that uses one needs its case added here.
        default: return "?=";
    }
}

std::string render(const Expr& e);

std::string render_target(const AssignTarget& t) {
    if (const auto* v = std::get_if<AssignTarget::Variable>(&t.node)) return "$" + v->name;
    // A target other than a plain variable is written as debug text. That is not PHP, so it shows
    // up as a mismatch and not as a wrong match.
    return "<target " + php_vm::ast::debug(t) + ">";
}

// PHP source for the tree, every operation in parentheses (the operand kinds the
// golden cases use).
std::string render(const Expr& e) {
    // Picks the branch by node type at compile time and recurses into the operands. Leaves are
    // written bare and each operation adds one pair of parentheses, so the tree for $a + $b * $c
    // becomes ($a + ($b * $c)). A node type with no branch ends as debug text in angle brackets.
    return std::visit(
        [&]<class T>(const T& n) -> std::string {
            if constexpr (std::is_same_v<T, Expr::IntLiteral>) return std::to_string(n.value);
            else if constexpr (std::is_same_v<T, Expr::Variable>) return "$" + n.name;
            else if constexpr (std::is_same_v<T, Expr::ConstantRef>) return n.name;
            else if constexpr (std::is_same_v<T, Expr::BinaryOp>)
                return "(" + render(*n.left) + " " + std::string(bin_op_text(n.op)) + " " + render(*n.right) + ")";
            else if constexpr (std::is_same_v<T, Expr::UnaryOp>) {
                using U = php_vm::ast::UnaryOp;
                // The plus sign is the answer for whatever is not one of the three operators
                // tested.
                const char* op = n.op == U::Negate ? "-" : n.op == U::Not ? "!" : n.op == U::BitwiseNot ? "~" : "+";
                return "(" + std::string(op) + render(*n.operand) + ")";
            } else if constexpr (std::is_same_v<T, Expr::Cast>) {
                using C = php_vm::ast::CastType;
                const char* type = n.type == C::Int ? "int" : n.type == C::String ? "string" : "?";
                return "((" + std::string(type) + ")" + render(*n.expr) + ")";
            } else if constexpr (std::is_same_v<T, Expr::Ternary>) {
                // The short form ?: has no middle expression, so this must be checked before the
                // next line dereferences it.
                if (!n.then_expr) return "(" + render(*n.condition) + " ?: " + render(*n.else_expr) + ")";
                // The middle operand takes two dereferences, one for the optional and one for the
                // pointer inside it.
                return "(" + render(*n.condition) + " ? " + render(**n.then_expr) + " : " + render(*n.else_expr) + ")";
            } else if constexpr (std::is_same_v<T, Expr::NullCoalesce>)
                return "(" + render(*n.left) + " ?? " + render(*n.right) + ")";
            else if constexpr (std::is_same_v<T, Expr::Instanceof>)
                return "(" + render(*n.expr) + " instanceof " + n.class_name + ")";
            else if constexpr (std::is_same_v<T, Expr::Assign>)
                return "(" + render_target(*n.target) + " = " + render(*n.value) + ")";
            else if constexpr (std::is_same_v<T, Expr::CompoundAssign>)
                return "(" + render_target(*n.target) + " " + std::string(compound_text(n.op)) + " " + render(*n.value) +
                       ")";
            else return "<" + php_vm::ast::debug(e) + ">";
        },
        e.node);
}

// The expression of `source`, parsed as the value of an assignment as the generator
// evaluates it: `$r = (source);`.
std::string grouping_of(const std::string& source) {
    // The parentheses keep the keyword operators inside the value. Without them, $r = $a and $b
    // would group as ($r = $a) and $b, and the statement would no longer be a plain assignment.
    const auto statements = parser_test_support::parse("$r = (" + source + ");");
    // Unexpected shapes are returned as text, so the failed comparison prints what was parsed.
    if (statements.size() != 1) return "statements: " + php_vm::ast::debug(statements);
    const auto* assign = std::get_if<php_vm::ast::Stmt::Assign>(&statements[0].node);
    if (assign == nullptr) return "not an assignment: " + php_vm::ast::debug(statements[0]);
    // Just the value is written out; the assignment to $r is scaffolding and is not part of the
    // golden grouping.
    return render(assign->value);
}

// An expression whose grouping is meant to differ from PHP's, with the explanation that is printed
// if that stops being true.
struct Deviation {
    std::string_view source;
    std::string_view reason;
};

// Where we group unlike the PHP 8 that made the golden file, on purpose.
constexpr Deviation DEVIATIONS[] = {
    {"$a . $b - $c", "PHP 7 precedence: . is level with + and -; PHP 8 binds + and - tighter"},
    {"$a . $b + $c", "PHP 7 precedence: . is level with + and -; PHP 8 binds + and - tighter"},
    {"$a . $b << 1", "PHP 7 precedence: . binds tighter than shifts; PHP 8 puts it below them"},
    {"$t && $x = 5 or 0",
     "an assignment inside a binary operand takes a full expression, keyword operators included, as its value"},
};

TEST(ParserGolden, GroupingsMatchWhatPhpEvaluates) {
    std::ifstream in(std::string(MALVEX_PHP_VM_GOLDEN_DIR) + "/parser_precedence.txt");
    ASSERT_TRUE(in);
    std::size_t rows = 0;
    std::size_t deviations_seen = 0;
    std::string line;
    while (std::getline(in, line)) {
        // A row is three blank-separated fields. The two expressions are in hex because their own
        // blanks would otherwise split them.
        std::istringstream fields(line);
        std::string source_hex, grouping_hex, verdict;
        fields >> source_hex >> grouping_hex >> verdict;
        const std::string source = support::bytes_from_hex(source_hex);
        const std::string grouping = support::bytes_from_hex(grouping_hex);
        ++rows;
        // This holds for the deviations too, as the file stores our grouping and not PHP's. For $a
        // . $b - $c that is (($a . $b) - $c).
        EXPECT_EQ(grouping_of(source), grouping) << source;
        // The match is on the exact source text, so the spelling and spacing in DEVIATIONS must
        // equal the golden row's.
        const auto* deviation = std::find_if(std::begin(DEVIATIONS), std::end(DEVIATIONS),
                                             [&](const Deviation& d) { return d.source == source; });
        if (deviation != std::end(DEVIATIONS)) {
            ++deviations_seen;
            // A listed deviation has to be a real one: if PHP evaluates both forms alike, the
            // entry is out of date and the test says so.
            EXPECT_EQ(verdict, "differs") << source << " no longer differs from PHP: " << deviation->reason;
        } else {
            // A "differs" verdict on an unlisted expression means that the parser departs from PHP
            // without a recorded reason.
            EXPECT_EQ(verdict, "same") << source << ": PHP groups it otherwise";
        }
    }
    // An empty file would pass the loop without a single check.
    EXPECT_GT(rows, 0U);
    // Counts the matched rows against the table, so a deviation whose golden row was removed or
    // respelled is noticed.
    EXPECT_EQ(deviations_seen, std::size(DEVIATIONS)) << "a deviation has no golden row";
}

}  // namespace parser_golden_test
