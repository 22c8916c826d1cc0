// The simple statements: echo, goto and labels, break, continue, return, throw, global,
// static, unset, namespace, use, the include family, const, the end keywords of the
// alternative syntax, inline HTML and the clauses met outside their statement; and the
// skipping of type names in declarations.

#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "php_vm/parse/parser.hpp"
#include "utils/text.hpp"

namespace php_vm::parser {

using ast::Expr;
using ast::Stmt;
using tokenizer::Token;
using K = tokenizer::TokenKind;
using value::VmError;

namespace {

Stmt block_of(std::vector<Stmt> statements) { return Stmt::DoWhile{std::move(statements), Expr(Expr::False{})}; }

}  // namespace

// The statements that start with a keyword of their own; every other token starts an
// expression statement.
Result<Stmt> Parser::parse_keyword_statement() {
    switch (peek().kind) {
        case K::Echo: return parse_echo();
        case K::Return: return parse_return();
        case K::Break: return parse_break();
        case K::Continue: return parse_continue();
        case K::Goto: return parse_goto();
        case K::Global: return parse_global();
        case K::Static: return parse_static();
        case K::Unset: return parse_unset();
        case K::Throw: return parse_throw();
        case K::Namespace: return parse_namespace();
        case K::Use: return parse_use_statement();
        case K::Include:
        case K::IncludeOnce:
        case K::Require:
        case K::RequireOnce: return parse_include();
        case K::Const: return parse_const();
        case K::EndIf:
        case K::EndWhile:
        case K::EndFor:
        case K::EndForEach:
        case K::EndSwitch: return parse_end_keyword();
        case K::Else:
        case K::ElseIf:
        case K::Catch: return parse_stray_clause();
        case K::InlineHtml: return parse_inline_html();
        default: return parse_expression_or_assign_stmt();
    }
}

// echo expr (',' expr)* [';']
Result<Stmt> Parser::parse_echo() {
    advance();
    std::vector<Expr> exprs;
    auto first = parse_expression();
    if (!first) return std::unexpected(first.error());
    exprs.push_back(std::move(*first));
    while (!timed_out && peek().kind == K::Comma) {
        advance();
        auto next = parse_expression();
        if (!next) return std::unexpected(next.error());
        exprs.push_back(std::move(*next));
    }
    expect_semicolon();
    return Stmt::Echo{std::move(exprs)};
}

// goto label [';']
Result<Stmt> Parser::parse_goto() {
    advance();
    if (peek().kind != K::Identifier) return std::unexpected(VmError::parse_error("expected label after 'goto'"));
    std::string label = peek().text;
    advance();
    expect_semicolon();
    return Stmt::Goto{std::move(label)};
}

// label ':'
Result<Stmt> Parser::parse_label() {
    std::string name = peek().text;
    advance();
    advance();
    return Stmt::Label{std::move(name)};
}

Result<Stmt> Parser::parse_break() { return parse_level_statement(true); }
Result<Stmt> Parser::parse_continue() { return parse_level_statement(false); }

// ('break' | 'continue') [level] [';']
Result<Stmt> Parser::parse_level_statement(bool is_break) {
    advance();
    std::optional<Expr> level;
    const K kind = peek().kind;
    if (kind != K::CloseBrace && kind != K::Semicolon && kind != K::Eof) {
        auto e = parse_expression();
        if (!e) return std::unexpected(e.error());
        level = std::move(*e);
    }
    expect_semicolon();
    if (is_break) return Stmt::Break{std::move(level)};
    return Stmt::Continue{std::move(level)};
}

// return [expr] [';']
Result<Stmt> Parser::parse_return() {
    advance();
    std::optional<Expr> value;
    const K kind = peek().kind;
    if (kind != K::CloseBrace && kind != K::Semicolon && kind != K::Eof) {
        auto e = parse_expression();
        if (!e) return std::unexpected(e.error());
        value = std::move(*e);
    }
    expect_semicolon();
    return Stmt::Return{std::move(value)};
}

// throw expr [';']
Result<Stmt> Parser::parse_throw() {
    advance();
    auto e = parse_expression();
    if (!e) return std::unexpected(e.error());
    expect_semicolon();
    return Stmt::Throw{std::move(*e)};
}

// global item (',' item)* [';']; an item is $name, ${'name'}, or another dynamic name,
// which is read and contributes nothing.
Result<Stmt> Parser::parse_global() {
    advance();
    if (timed_out) return std::unexpected(VmError::timeout());
    std::vector<std::string> names;
    while (true) {
        if (auto ok = check_deadline(); !ok) return std::unexpected(ok.error());
        const Token& t = peek();
        if (t.kind == K::Variable) {
            names.push_back(t.text);
            advance();
        } else if (t.kind == K::VariableVariable && peek_next().kind == K::OpenBrace) {
            advance();
            advance();
            if (peek().kind == K::StringLiteral) {
                std::string name = utils::decode_utf8_lossy(peek().text);
                advance();
                if (eat(K::CloseBrace)) names.push_back(std::move(name));
            } else {
                if (check_deadline()) (void)parse_expression();
                eat(K::CloseBrace);
            }
        } else if (t.kind == K::VariableVariable) {
            (void)parse_primary();
        } else {
            return std::unexpected(VmError::parse_error("expected variable name after 'global'"));
        }
        if (timed_out) break;
        if (eat(K::Comma)) continue;
        expect_semicolon();
        break;
    }
    return Stmt::Global{std::move(names)};
}

// static $a [= expr] (',' $b [= expr])* [';'], a static function or closure, or an
// expression statement that starts with static::.
Result<Stmt> Parser::parse_static() {
    if (peek_next().kind == K::DoubleColon) return parse_expression_or_assign_stmt();
    advance();
    if (peek().kind == K::Function) return parse_function_or_closure();
    std::vector<Stmt> vars;
    while (true) {
        if (peek().kind != K::Variable) return std::unexpected(VmError::parse_error("expected variable after 'static'"));
        std::string name = peek().text;
        advance();
        std::optional<Expr> init;
        if (eat(K::Assign)) {
            auto e = parse_expression();
            if (!e) return std::unexpected(e.error());
            init = std::move(*e);
        }
        vars.emplace_back(Stmt::StaticVar{std::move(name), std::move(init)});
        if (timed_out) break;
        if (eat(K::Comma)) continue;
        expect_semicolon();
        break;
    }
    if (vars.size() == 1) return std::move(vars.front());
    return block_of(std::move(vars));
}

// unset '(' expr (',' expr)* ')' [';']
Result<Stmt> Parser::parse_unset() {
    advance();
    if (timed_out || peek().kind != K::OpenParen)
        return std::unexpected(expected_token_error(K::OpenParen, peek()));
    advance();
    std::vector<Expr> exprs;
    auto first = parse_expression();
    if (!first) return std::unexpected(first.error());
    exprs.push_back(std::move(*first));
    while (true) {
        if (timed_out) return std::unexpected(expected_token_error(K::CloseParen, peek()));
        if (eat(K::Comma)) {
            auto next = parse_expression();
            if (!next) return std::unexpected(next.error());
            exprs.push_back(std::move(*next));
            continue;
        }
        if (eat(K::CloseParen)) break;
        return std::unexpected(expected_token_error(K::CloseParen, peek()));
    }
    expect_semicolon();
    return Stmt::Unset{std::move(exprs)};
}

// namespace [name] ('{' statements '}' | ';'); the name is dropped: all names stay
// global.
Result<Stmt> Parser::parse_namespace() {
    advance();
    if (timed_out) return Stmt(Stmt::Noop{});
    while (eat(K::Identifier)) {
        if (!eat(K::Backslash)) break;
    }
    if (peek().kind == K::OpenBrace) {
        auto body = parse_block_inner(false);
        if (!body) return std::unexpected(body.error());
        return block_of(std::move(*body));
    }
    expect_semicolon();
    return Stmt(Stmt::Noop{});
}

// use ... ';': imports are dropped. Without its semicolon the statement ends where the
// PHP code does, so the markup and code after a close tag are still read.
Result<Stmt> Parser::parse_use_statement() {
    advance();
    while (true) {
        const K kind = peek().kind;
        if (kind == K::Eof || kind == K::InlineHtml) break;
        advance();
        if (kind == K::Semicolon || kind == K::CloseTag) break;
    }
    return Stmt(Stmt::Noop{});
}

// (include | include_once | require | require_once) expr [';']
Result<Stmt> Parser::parse_include() {
    advance();
    auto path = parse_expression();
    if (!path) return std::unexpected(path.error());
    expect_semicolon();
    return Stmt::Include{std::move(*path)};
}

// const NAME = expr [';']: top-level constants are not recorded.
Result<Stmt> Parser::parse_const() {
    advance();
    eat(K::Identifier);
    if (eat(K::Assign)) {
        auto value = parse_expression();
        if (!value) return std::unexpected(value.error());
    }
    expect_semicolon();
    return Stmt(Stmt::Noop{});
}

Result<Stmt> Parser::parse_end_keyword() {
    advance();
    expect_semicolon();
    return Stmt(Stmt::Noop{});
}

Result<Stmt> Parser::parse_inline_html() {
    ast::Bytes html(peek().text.begin(), peek().text.end());
    advance();
    return Stmt::InlineHtml{std::move(html)};
}

// An else, elseif or catch that no statement took: read and dropped, errors included,
// except that a detached `else if` is a working if statement.
Result<Stmt> Parser::parse_stray_clause() {
    const K kind = peek().kind;
    advance();
    const auto drop_body = [&] {
        if (timed_out || peek().kind == K::Eof || peek().kind == K::Semicolon) return;
        if (peek().kind == K::OpenBrace)
            (void)parse_block_inner(false);
        else
            (void)parse_statement();
    };
    if (kind == K::Else) {
        if (timed_out) return Stmt(Stmt::Noop{});
        if (peek().kind == K::If) return parse_if();
        drop_body();
    } else if (kind == K::ElseIf) {
        if (eat(K::OpenParen)) {
            (void)parse_expression();
            eat(K::CloseParen);
        }
        drop_body();
    } else {
        if (eat(K::OpenParen)) {
            while (!timed_out && peek().kind != K::CloseParen && peek().kind != K::Eof) advance();
            eat(K::CloseParen);
        }
        if (peek().kind == K::OpenBrace) (void)parse_block_inner(false);
    }
    return Stmt(Stmt::Noop{});
}

// type := 'static' | ['\\'] Identifier ('\\' Identifier)*
void Parser::skip_type_name() {
    if (timed_out) return;
    if (eat(K::Static)) return;
    if (peek().kind != K::Identifier && peek().kind != K::Backslash) return;
    eat(K::Backslash);
    while (eat(K::Identifier)) {
        if (!eat(K::Backslash)) break;
    }
}

// ':' ['?'] type ('|' type)*, only when a type follows the colon.
void Parser::skip_return_type_hint() {
    if (peek().kind != K::Colon) return;
    const K next = peek_next().kind;
    if (next != K::Question && next != K::Backslash && next != K::Identifier && next != K::Static) return;
    advance();
    eat(K::Question);
    do {
        skip_type_name();
    } while (eat(K::Pipe));
}

}  // namespace php_vm::parser
