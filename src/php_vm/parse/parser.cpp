// The parser's core: token access, the deadline, the statement loop with its recovery,
// the statement dispatcher, braced blocks and the expression statement.

#include "php_vm/parse/parser.hpp"

#include <cstdio>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "utils/stack.hpp"

namespace php_vm::parser {

using ast::Expr;
using ast::Stmt;
using tokenizer::Token;
using K = tokenizer::TokenKind;
using value::VmError;

namespace {

// peek and peek_next return references, so the Eof they report past the input needs an object that
// outlives the call.
const Token EOF_TOKEN{K::Eof};

// Raises a nesting counter for one scope; `entered` is false when the limit was hit,
// and then the counter is left as it was.
struct DepthGuard {
    std::uint32_t& counter;
    bool entered;
    // The test comes before the increment, so the counter tops out at the limit: with 512, a count
    // of 511 enters and becomes 512, while 512 is refused and stays. `entered` then keeps the
    // destructor from taking back a step that was not made.
    DepthGuard(std::uint32_t& c, std::uint32_t limit) : counter(c), entered(c < limit) {
        if (entered) ++counter;
    }
    ~DepthGuard() {
        if (entered) --counter;
    }
    // A copy would run the destructor a second time and lower the counter twice for one entry.
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};

}  // namespace

VmError expected_token_error(K expected, const Token& got) {
    // The expected kind is wrapped in a bare Token so that both sides are printed by the same
    // debug().
    return VmError::parse_error(fmt::format("expected {}, got {}", Token(expected).debug(), got.debug()));
}

bool is_hard_stop(const VmError& error) {
    return error.kind == VmError::Kind::Timeout || error.kind == VmError::Kind::InstructionLimit;
}

// --- token access -------------------------------------------------------------------

const Token& Parser::peek() const {
    // After a timeout the input looks exhausted to the rules that read through peek, so their
    // loops run out as they would at the real end.
    if (timed_out || pos >= tokens.size()) return EOF_TOKEN;
    return tokens[pos];
}

const Token& Parser::peek_next() const {
    if (timed_out || pos + 1 >= tokens.size()) return EOF_TOKEN;
    return tokens[pos + 1];
}

void Parser::advance() {
    // Stopping at tokens.size() keeps the invariant on pos. The cursor still moves when timed_out
    // is set, although peek goes on reading Eof.
    if (pos < tokens.size()) ++pos;
}

bool Parser::eat(K kind) {
    if (peek().kind != kind) return false;
    advance();
    return true;
}

Result<void> Parser::expect(K kind) {
    // After a timeout peek reads Eof while pos may stand on a real token. eat(Eof) would succeed
    // as well, but it would step over that token; returning here leaves the cursor alone.
    if (timed_out && kind == K::Eof) return {};
    if (eat(kind)) return {};
    return std::unexpected(expected_token_error(kind, peek()));
}

void Parser::expect_semicolon() {
    if (timed_out) return;
    // With another token current nothing is consumed and no error is raised; that token simply
    // starts whatever is read next.
    if (peek().kind == K::Semicolon || peek().kind == K::CloseTag) advance();
}

Result<void> Parser::check_deadline() {
    if (!deadline) return {};
    ++steps;
    // Calls 1 to 63 do not look at the clock, call 64 does. The counter wraps at 2^32, a multiple
    // of 64, so the spacing survives the wrap.
    if (steps % 64 == 0 && std::chrono::steady_clock::now() > *deadline) timed_out = true;
    // Tested on each call, not just the 64th, so a timeout already noted fails at once.
    if (timed_out) return std::unexpected(VmError::timeout());
    return {};
}

// --- statement loop -----------------------------------------------------------------

// statements := statement* Eof; a statement that fails is dropped and parsing resumes
// after it. A deadline noticed anywhere ends the parse with Timeout: a partial list
// would hand the evaluator a script with its tail cut off.
Result<std::vector<Stmt>> Parser::parse() {
    std::vector<Stmt> statements;
    while (true) {
        // This must come before the Eof test: a timeout makes peek read Eof, and in the other
        // order a cut-off list would be returned as a complete one.
        if (timed_out) return std::unexpected(VmError::timeout());
        if (peek().kind == K::Eof) return statements;
        if (auto ok = parse_list_item(statements, true, false); !ok) return std::unexpected(ok.error());
    }
}

Result<void> Parser::parse_list_item(std::vector<Stmt>& out, bool top_level, bool brace_aware) {
    if (auto ok = check_deadline(); !ok) return ok;
    // Serves the top-level trace and the progress test at the end. A statement that fails on a '}'
    // at top level shows why that test is needed: the skip stops at the '}' without consuming it,
    // and the caller would retry the same token forever.
    const std::size_t start = pos;
    auto stmt = parse_statement();
    if (stmt) {
        out.push_back(std::move(*stmt));
        return {};
    }
    // InstructionLimit is turned into Timeout too, so this is the one kind of error the list loops
    // receive.
    if (is_hard_stop(stmt.error())) return std::unexpected(VmError::timeout());
    ++dropped_statements;
    // Traced before the skip, because inside a block the reported position is pos, which the skip
    // changes.
    trace_error(top_level, stmt.error(), top_level ? start : pos);
    if (!timed_out) skip_to_statement_end(brace_aware);
    // Every failed statement moves the cursor on.
    if (pos == start && pos < tokens.size()) advance();
    return {};
}

void Parser::skip_to_statement_end(bool brace_aware) {
    int level = 0;
    while (true) {
        const K kind = peek().kind;
        if (kind == K::Eof) return;
        if (kind == K::OpenBrace && brace_aware) {
            // Take "foo { a; b; } c; d". Brace-aware, the '{' raises level to 1, both inner
            // semicolons are passed, '}' brings it back to 0 and the skip ends after "c;".
            // Otherwise the '{' is an ordinary token and the skip ends after "a;".
            ++level;
        } else if (kind == K::CloseBrace) {
            // The '}' stays current so that the enclosing block can close on it.
            if (!brace_aware || level <= 0) return;
            --level;
        } else if (kind == K::Semicolon || kind == K::CloseTag) {
            advance();
            if (!brace_aware || level <= 0) return;
            continue;
        }
        advance();
    }
}

void Parser::trace_error(bool top_level, const VmError& error, std::size_t at) const {
    if (!trace_errors) return;
    const std::string token = at < tokens.size() ? tokens[at].debug() : std::string("EOF");
    if (top_level)
        fmt::print(stderr, "DBG parse_error at pos {}: {} token={}\n", at, error.debug(), token);
    else
        fmt::print(stderr, "DBG block_parse_error: {} token={}\n", error.debug(), token);
}

// block := '{' statement* '}'; an unclosed block ends at the end of input.
Result<std::vector<Stmt>> Parser::parse_block_inner(bool brace_aware) {
    // With timed_out set this gives an ordinary parse error, not a hard stop. The parse still ends
    // with Timeout, since the list loops test the flag before they accept an end.
    if (timed_out || peek().kind != K::OpenBrace)
        return std::unexpected(expected_token_error(K::OpenBrace, peek()));
    advance();
    std::vector<Stmt> statements;
    while (true) {
        const K kind = peek().kind;
        if (kind == K::CloseBrace || kind == K::Eof) {
            // Eof is the reading both for the real end and for a timeout; only the real end may
            // close the block.
            if (timed_out) return std::unexpected(VmError::timeout());
            eat(K::CloseBrace);
            return statements;
        }
        if (auto ok = parse_list_item(statements, false, brace_aware); !ok) return std::unexpected(ok.error());
    }
}

// --- statement dispatch -------------------------------------------------------------

// statement := visibility* (label | keyword statement | block | ';' | expression statement)
Result<Stmt> Parser::parse_statement() {
    if (timed_out) return std::unexpected(VmError::timeout());
    // The guard sits outside the lambda, so the level is held until the whole statement, nested
    // ones included, has been read. A refusal is a plain parse error and costs one statement, not
    // the parse.
    const DepthGuard guard(statement_depth, MAX_STATEMENT_DEPTH);
    if (!guard.entered) return std::unexpected(VmError::parse_error("maximum statement nesting exceeded"));
    return utils::stack::grow([&]() -> Result<Stmt> {
        while (true) {
            // Inside the loop, so a long run of modifiers meets the deadline as well. The
            // modifiers leave no trace in the tree; `static` is dropped only directly after a
            // visibility word and otherwise goes on to the switch.
            if (auto ok = check_deadline(); !ok) return std::unexpected(ok.error());
            const K kind = peek().kind;
            if (kind != K::Public && kind != K::Private && kind != K::Protected) break;
            advance();
            eat(K::Static);
        }
        switch (peek().kind) {
            case K::OpenBrace: {
                auto body = parse_block_inner(false);
                if (!body) return std::unexpected(body.error());
                if (body->empty()) return Stmt(Stmt::Noop{});
                // A bare block has to fit into one Stmt, so it becomes do { ... } while (false),
                // whose body runs once.
                return Stmt(Stmt::DoWhile{std::move(*body), Expr(Expr::False{})});
            }
            case K::Semicolon:
            case K::CloseTag:
                advance();
                return Stmt(Stmt::Noop{});
            case K::Identifier:
                // One token of lookahead tells "name:" from an expression such as "Foo::bar()",
                // where a DoubleColon follows.
                if (peek_next().kind == K::Colon) return parse_label();
                return parse_expression_or_assign_stmt();
            case K::Abstract:
            case K::Final:
                if (peek_next().kind == K::Class) return parse_class_like();
                return parse_expression_or_assign_stmt();
            case K::Class:
            case K::Interface:
            case K::Trait: return parse_class_like();
            case K::Function: return parse_function_or_closure();
            case K::If: return parse_if();
            case K::While: return parse_while();
            case K::Do: return parse_do_while();
            case K::For: return parse_for();
            case K::ForEach: return parse_foreach();
            case K::Switch: return parse_switch();
            case K::Try: return parse_try_catch();
            default: return parse_keyword_statement();
        }
    });
}

// --- expression statement -----------------------------------------------------------

std::optional<std::size_t> Parser::matching_bracket(std::size_t at) const {
    if (timed_out) return std::nullopt;
    int level = 0;
    // Looks at indexes at to at + 100, which bounds the cost of a lookahead repeated for nested
    // lists. For "[a, [b]] =" the level goes 1, 2, 1, 0 and the result is at + 6. Parentheses and
    // braces are not counted.
    for (std::size_t i = at; i < tokens.size() && i <= at + 100; ++i) {
        const K kind = tokens[i].kind;
        if (kind == K::Eof) return std::nullopt;
        if (kind == K::OpenBracket) ++level;
        if (kind == K::CloseBracket && --level == 0) return i;
    }
    return std::nullopt;
}

// expression statement := '[' list ']' '=' expr | expr [';']
Result<Stmt> Parser::parse_expression_or_assign_stmt() {
    if (timed_out) return std::unexpected(VmError::timeout());
    if (peek().kind == K::OpenBracket) {
        const auto close = matching_bracket(pos);
        // The token after the matching bracket decides: "[a, b] = x" is destructuring, "[a, b][0]"
        // an expression. A list whose close lies beyond the lookahead is also read as an
        // expression.
        if (close && *close + 1 < tokens.size() && tokens[*close + 1].kind == K::Assign)
            return parse_destructuring_assign();
    }
    auto expr = parse_expression();
    if (!expr) return std::unexpected(expr.error());
    expect_semicolon();
    // An assignment that is the whole statement is unpacked into the statement form, its operands
    // moved out of the expression node.
    if (auto* assign = std::get_if<Expr::Assign>(&expr->node))
        return Stmt(Stmt::Assign{std::move(*assign->target), std::move(*assign->value)});
    if (auto* compound = std::get_if<Expr::CompoundAssign>(&expr->node))
        return Stmt(Stmt::CompoundAssign{std::move(*compound->target), compound->op, std::move(*compound->value)});
    return Stmt(Stmt::Expression{std::move(*expr)});
}

// [a, , [b, c]] = expr: a comma at an element's start is an empty slot; a trailing
// comma adds none.
Result<Stmt> Parser::parse_destructuring_assign() {
    advance();  // '['
    ListTargets slots;
    while (true) {
        const K kind = peek().kind;
        if (kind == K::Comma) {
            // For "[, a]" this gives two slots, the first empty. The comma after an element is
            // eaten at the end of the loop and never gets here, so "[a, ]" has one slot.
            slots.emplace_back();
            advance();
            if (timed_out) return std::unexpected(VmError::timeout());
            continue;
        }
        if (kind == K::CloseBracket) break;
        bool nested_list = false;
        if (kind == K::OpenBracket) {
            const auto close = matching_bracket(pos);
            // The bracket is a nested list only if it makes up the whole element. In "[[a][0], b]"
            // another '[' follows the inner close, so that element is read as an expression.
            nested_list = close && *close + 1 < tokens.size() &&
                          (tokens[*close + 1].kind == K::CloseBracket || tokens[*close + 1].kind == K::Comma);
        }
        if (nested_list) {
            auto nested = parse_short_list_targets();
            if (!nested) return std::unexpected(nested.error());
            slots.emplace_back(ast::AssignTarget::List{std::move(*nested)});
        } else {
            if (auto ok = check_deadline(); !ok) return std::unexpected(ok.error());
            auto element = parse_expression();
            if (!element) return std::unexpected(element.error());
            // An element that cannot be assigned to leaves its slot empty.
            auto target = expr_to_assign_target(*element);
            if (target)
                slots.emplace_back(std::move(*target));
            else
                slots.emplace_back();
        }
        if (timed_out)
            return std::unexpected(expected_token_error(K::CloseBracket, Token(K::Eof)));
        if (!eat(K::Comma)) break;
    }
    // The lookahead matched brackets only, so the list can still be malformed: "[a b] = c" leaves
    // the loop at b and fails here.
    if (auto ok = expect(K::CloseBracket); !ok) return std::unexpected(ok.error());
    if (auto ok = expect(K::Assign); !ok) return std::unexpected(ok.error());
    if (auto ok = check_deadline(); !ok) return std::unexpected(ok.error());
    auto value = parse_logical_expr(1);
    if (!value) return std::unexpected(value.error());
    expect_semicolon();
    return Stmt(Stmt::Assign{ast::AssignTarget::List{std::move(slots)}, std::move(*value)});
}

}  // namespace php_vm::parser
