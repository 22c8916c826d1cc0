// The control-flow statements: if / elseif / else, while, do-while, for, foreach,
// switch and try / catch / finally, with their alternative-syntax bodies.

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "php_vm/parse/parser.hpp"

namespace php_vm::parser {

using ast::Expr;
using ast::Stmt;
using tokenizer::Token;
using K = tokenizer::TokenKind;
using value::VmError;

namespace {

// An else or elseif ends the branch before it and must stay unread, as the loop in
// parse_if_alternative decides by that token what comes next.
constexpr std::array IF_BODY_END{K::Else, K::ElseIf, K::EndIf};
constexpr std::array ELSE_BODY_END{K::EndIf};
constexpr std::array WHILE_BODY_END{K::EndWhile};
constexpr std::array FOR_BODY_END{K::EndFor};
constexpr std::array FOREACH_BODY_END{K::EndForEach};
// Serves both the brace and the colon form of switch, hence both closing tokens.
constexpr std::array CASE_BODY_END{K::Case, K::Default, K::EndSwitch, K::CloseBrace};

// The names a variable-variable foreach target is bound through, one per target so
// that a key and a value both written as $$name keep their own values.
constexpr std::string_view FOREACH_VALUE_TEMPORARY = "__foreach_tmp__";
constexpr std::string_view FOREACH_KEY_TEMPORARY = "__foreach_key_tmp__";

}  // namespace

// Reads statements up to a terminator and leaves that token for the caller. The end of the input
// also ends the list, without an error, so callers can't assume that a terminator follows. A
// statement that fails to parse is dropped and counted, and reading goes on after it.
Result<std::vector<Stmt>> Parser::parse_statements_until(std::span<const K> terminators) {
    std::vector<Stmt> statements;
    while (true) {
        const K kind = peek().kind;
        if (kind == K::Eof) return statements;
        for (const K t : terminators)
            if (kind == t) return statements;
        const std::size_t start = pos;
        auto stmt = parse_statement();
        if (stmt) {
            statements.push_back(std::move(*stmt));
            continue;
        }
        // A hard stop must not be treated as one bad statement: it ends the whole list and is
        // passed on as a timeout.
        if (is_hard_stop(stmt.error())) return std::unexpected(VmError::timeout());
        ++dropped_statements;
        if (!timed_out) skip_to_statement_end(false);
        // If neither the failed parse nor the skip moved, one token is passed by force; otherwise
        // the same token would fail again without end.
        if (pos == start && pos < tokens.size()) advance();
    }
}

// body := '{' statements '}' | statement
Result<std::vector<Stmt>> Parser::parse_body() {
    // Unlike in a statement list, a lone statement that fails is not dropped here: its error goes
    // up, and the whole if or loop around it fails.
    if (peek().kind == K::OpenBrace) return parse_block_inner(false);
    auto stmt = parse_statement();
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<Stmt> body;
    body.push_back(std::move(*stmt));
    return body;
}

// body | ':' statements [end keyword [';']]; the end keyword is the one terminator.
Result<std::vector<Stmt>> Parser::parse_loop_body(std::span<const K, 1> end) {
    // The colon decides the form. Without it the body is a block or one statement, and no end
    // keyword is looked for.
    if (!eat(K::Colon)) return parse_body();
    auto body = parse_statements_until(end);
    if (!body) return body;
    // Optional, because the list may have ended at the end of the input instead. The result of the
    // semicolon check is not used either.
    eat(end[0]);
    expect_semicolon();
    return body;
}

namespace {

// '(' expr ')'
Result<Expr> parenthesised_condition(Parser& p) {
    if (auto ok = p.expect(K::OpenParen); !ok) return std::unexpected(ok.error());
    auto condition = p.parse_expression();
    if (!condition) return condition;
    if (auto ok = p.expect(K::CloseParen); !ok) return std::unexpected(ok.error());
    return condition;
}

}  // namespace

// if '(' expr ')' body (elseif '(' expr ')' body | else if ...)* [else body], or the
// same with ':' bodies closed by endif. An else if joins the elseif list.
Result<Stmt> Parser::parse_if() {
    // The caller has seen the if token, so it is passed without a test; the other statement
    // parsers here start the same way.
    advance();
    auto condition = parenthesised_condition(*this);
    if (!condition) return std::unexpected(condition.error());
    // The form is known only after the condition, which is therefore handed over already parsed.
    if (eat(K::Colon)) return parse_if_alternative(std::move(*condition));
    auto then_body = parse_body();
    if (!then_body) return std::unexpected(then_body.error());
    Stmt::If result{std::move(*condition), std::move(*then_body), {}, std::nullopt};
    // In "if (a) if (b) x; else y;" the inner if is parsed as the body and its own run of this
    // loop takes the else, so the else belongs to the nearest if.
    while (true) {
        // Looks at two tokens before reading either, so that a plain else is still there for the
        // test below.
        const bool else_if = peek().kind == K::Else && peek_next().kind == K::If;
        if (peek().kind == K::ElseIf || else_if) {
            advance();
            // "else if" is two tokens and "elseif" one; both end up as the same kind of clause.
            if (else_if) advance();
            auto c = parenthesised_condition(*this);
            if (!c) return std::unexpected(c.error());
            auto body = parse_body();
            if (!body) return std::unexpected(body.error());
            result.elseif_clauses.emplace_back(std::move(*c), std::move(*body));
            continue;
        }
        if (eat(K::Else)) {
            auto body = parse_body();
            if (!body) return std::unexpected(body.error());
            result.else_body = std::move(*body);
        }
        // Reached with or without an else. After an else nothing more is looked for, so a further
        // elseif is not part of this statement.
        return result;
    }
}

// Called with the condition parsed and the colon after it already read.
Result<Stmt> Parser::parse_if_alternative(Expr condition) {
    auto then_body = parse_statements_until(IF_BODY_END);
    if (!then_body) return std::unexpected(then_body.error());
    Stmt::If result{std::move(condition), std::move(*then_body), {}, std::nullopt};
    while (true) {
        const bool else_if = peek().kind == K::Else && peek_next().kind == K::If;
        if (peek().kind == K::ElseIf || else_if) {
            advance();
            if (else_if) advance();
            auto c = parenthesised_condition(*this);
            if (!c) return std::unexpected(c.error());
            // The colon is required after an elseif condition but optional after else, where there
            // is no condition to tell apart from the body.
            if (auto ok = expect(K::Colon); !ok) return std::unexpected(ok.error());
            auto body = parse_statements_until(IF_BODY_END);
            if (!body) return std::unexpected(body.error());
            result.elseif_clauses.emplace_back(std::move(*c), std::move(*body));
            continue;
        }
        if (eat(K::Else)) {
            eat(K::Colon);
            // Only endif closes this list: once the else has begun, no other branch can follow.
            auto body = parse_statements_until(ELSE_BODY_END);
            if (!body) return std::unexpected(body.error());
            result.else_body = std::move(*body);
        }
        break;
    }
    // The last body may have stopped at the end of the input, so endif is taken if present and not
    // demanded.
    eat(K::EndIf);
    expect_semicolon();
    return result;
}

// while '(' expr ')' (body | ':' statements [endwhile [';']])
Result<Stmt> Parser::parse_while() {
    advance();
    auto condition = parenthesised_condition(*this);
    if (!condition) return std::unexpected(condition.error());
    // WHILE_BODY_END matters only for the colon form; parse_loop_body ignores it otherwise.
    auto body = parse_loop_body(WHILE_BODY_END);
    if (!body) return std::unexpected(body.error());
    return Stmt::While{std::move(*condition), std::move(*body)};
}

// do '{' statements '}' while '(' expr ')' [';']
Result<Stmt> Parser::parse_do_while() {
    advance();
    // The body is read as a block, not through parse_body, so a single statement without braces
    // has no path of its own here.
    auto body = parse_block_inner(false);
    if (!body) return std::unexpected(body.error());
    if (auto ok = expect(K::While); !ok) return std::unexpected(ok.error());
    auto condition = parenthesised_condition(*this);
    if (!condition) return std::unexpected(condition.error());
    expect_semicolon();
    return Stmt::DoWhile{std::move(*body), std::move(*condition)};
}

// Wraps the expression as a statement, since init and update are run for their effects; the
// conditions of parse_for stay bare expressions because their values are needed.
Result<Stmt> Parser::parse_for_inner_stmt() {
    auto e = parse_expression();
    if (!e) return std::unexpected(e.error());
    return Stmt::Expression{std::move(*e)};
}

// for '(' [inner (',' inner)*] ';' [expr (',' expr)*] ';' [inner (',' inner)*] ')' body
Result<Stmt> Parser::parse_for() {
    advance();
    if (auto ok = expect(K::OpenParen); !ok) return std::unexpected(ok.error());
    // The end token is used only to spot an empty list and is left for the expect that follows. In
    // "for ($i = 0, $j = 9; $i < $j; $i++, $j--)" init gets two statements, the condition one
    // expression and update two statements; "for (;;)" leaves all three empty.
    const auto inner_list = [&](K end) -> Result<std::vector<Stmt>> {
        std::vector<Stmt> list;
        if (peek().kind == end) return list;
        do {
            auto s = parse_for_inner_stmt();
            if (!s) return std::unexpected(s.error());
            list.push_back(std::move(*s));
        } while (eat(K::Comma));
        return list;
    };
    auto init = inner_list(K::Semicolon);
    if (!init) return std::unexpected(init.error());
    if (auto ok = expect(K::Semicolon); !ok) return std::unexpected(ok.error());
    std::vector<Expr> condition;
    if (peek().kind != K::Semicolon) {
        do {
            auto e = parse_expression();
            if (!e) return std::unexpected(e.error());
            condition.push_back(std::move(*e));
        } while (eat(K::Comma));
    }
    if (auto ok = expect(K::Semicolon); !ok) return std::unexpected(ok.error());
    auto update = inner_list(K::CloseParen);
    if (!update) return std::unexpected(update.error());
    if (auto ok = expect(K::CloseParen); !ok) return std::unexpected(ok.error());
    auto body = parse_loop_body(FOR_BODY_END);
    if (!body) return std::unexpected(body.error());
    return Stmt::For{std::move(*init), std::move(condition), std::move(*update), std::move(*body)};
}

// Returns the name that the loop binds on each pass. A plain $v is returned as it is. For $$name
// the loop binds the temporary instead, and an assignment from it to the real target goes into
// prefix, which parse_foreach puts in front of the body.
Result<std::string> Parser::parse_foreach_var(std::vector<Stmt>& prefix, std::string_view temporary) {
    if (peek().kind == K::Variable) {
        std::string name = peek().text;
        advance();
        return name;
    }
    // Other kinds of target, such as a property or list(), are a parse error here.
    if (peek().kind != K::VariableVariable)
        return std::unexpected(VmError::parse_error("expected variable after 'as'"));
    auto target_expr = parse_primary();
    if (!target_expr) return std::unexpected(target_expr.error());
    if (auto target = expr_to_assign_target(*target_expr))
        prefix.emplace_back(Stmt::Assign{std::move(*target), Expr(Expr::Variable{std::string(temporary)})});
    return std::string(temporary);
}

// foreach '(' expr as ['&'] target ['=>' ['&'] target] ')' (body | ':' statements
// [endforeach [';']])
Result<Stmt> Parser::parse_foreach() {
    advance();
    if (auto ok = expect(K::OpenParen); !ok) return std::unexpected(ok.error());
    auto iterable = parse_expression();
    if (!iterable) return std::unexpected(iterable.error());
    if (auto ok = expect(K::As); !ok) return std::unexpected(ok.error());
    std::vector<Stmt> prefix;
    eat(K::Amp);
    // Until an arrow is seen the first target counts as the value, so it starts out with the
    // value's temporary.
    auto first = parse_foreach_var(prefix, FOREACH_VALUE_TEMPORARY);
    if (!first) return std::unexpected(first.error());
    std::optional<std::string> key_var;
    std::string value_var;
    if (eat(K::Arrow)) {
        // The first target was the key: a variable-variable key gets a temporary of
        // its own, so that the value's does not overwrite it.
        if (*first == FOREACH_VALUE_TEMPORARY) {
            *first = FOREACH_KEY_TEMPORARY;
            // Only one target has been parsed so far, so the last assignment is the key's; its
            // source is switched to the new temporary. For "$$k => $$v" prefix ends up as $$k =
            // $__foreach_key_tmp__, then $$v = $__foreach_tmp__.
            if (!prefix.empty()) std::get<Stmt::Assign>(prefix.back().node).value = Expr::Variable{*first};
        }
        eat(K::Amp);
        auto value = parse_foreach_var(prefix, FOREACH_VALUE_TEMPORARY);
        if (!value) return std::unexpected(value.error());
        key_var = std::move(*first);
        value_var = std::move(*value);
    } else {
        value_var = std::move(*first);
    }
    if (auto ok = expect(K::CloseParen); !ok) return std::unexpected(ok.error());
    auto body = parse_loop_body(FOREACH_BODY_END);
    if (!body) return std::unexpected(body.error());
    // The assignments must come first in the body, so that on each pass the real targets are
    // filled before the loop's own statements use them.
    if (!prefix.empty()) {
        prefix.reserve(prefix.size() + body->size());
        for (auto& s : *body) prefix.push_back(std::move(s));
        *body = std::move(prefix);
    }
    return Stmt::ForEach{std::move(*iterable), std::move(key_var), std::move(value_var), std::move(*body)};
}

// switch '(' expr ')' ('{' clause* ['}'] | ':' clause* [endswitch [';']]);
// clause := (case expr | default) [';' | ':'] statements
Result<Stmt> Parser::parse_switch() {
    advance();
    auto subject = parenthesised_condition(*this);
    if (!subject) return std::unexpected(subject.error());
    const bool alternative = eat(K::Colon);
    if (!alternative) {
        if (auto ok = expect(K::OpenBrace); !ok) return std::unexpected(ok.error());
    }
    std::vector<ast::SwitchCase> cases;
    // Each round reads one clause. CASE_BODY_END stops a body just where a round can start or the
    // switch ends, so the error below can arise only before the first clause.
    while (true) {
        const K kind = peek().kind;
        if (kind == K::EndSwitch || kind == K::CloseBrace || kind == K::Eof) break;
        // Stays empty for default, which is how a default clause is told from a case.
        std::optional<Expr> value;
        if (kind == K::Default) {
            advance();
        } else if (kind == K::Case) {
            advance();
            auto e = parse_expression();
            if (!e) return std::unexpected(e.error());
            value = std::move(*e);
        } else {
            return std::unexpected(VmError::parse_error("expected 'case' or 'default' in switch"));
        }
        // The separator may be ";", ":" or a closing tag, and its absence is not an error.
        if (const K sep = peek().kind; sep == K::Semicolon || sep == K::CloseTag || sep == K::Colon) advance();
        // In "case 1: case 2: f();" the first clause gets an empty body and the second gets the
        // call. Clauses are kept in source order, on which falling through depends.
        auto body = parse_statements_until(CASE_BODY_END);
        if (!body) return std::unexpected(body.error());
        cases.push_back(ast::SwitchCase{std::move(value), std::move(*body)});
    }
    if (alternative) {
        eat(K::EndSwitch);
        expect_semicolon();
    } else {
        eat(K::CloseBrace);
    }
    return Stmt::Switch{std::move(*subject), std::move(cases)};
}

// try '{' statements '}' (catch '(' [types] [$var] ')' '{' statements '}')*
// [finally '{' statements '}']; types := name ('|' name)*
Result<Stmt> Parser::parse_try_catch() {
    advance();
    auto try_body = parse_block_inner(false);
    if (!try_body) return std::unexpected(try_body.error());
    std::vector<ast::CatchClause> catches;
    // No catch at all is accepted, and so is a try with neither catch nor finally.
    while (eat(K::Catch)) {
        if (auto ok = expect(K::OpenParen); !ok) return std::unexpected(ok.error());
        ast::CatchClause clause;
        // A leading backslash names the same class as none: class names are global.
        const auto class_name = [&]() -> std::optional<std::string> {
            eat(K::Backslash);
            if (peek().kind != K::Identifier) return std::nullopt;
            return read_qualified_name();
        };
        // The type is optional: "catch ($e)" leaves type_name as the clause was created with it.
        if (auto first = class_name()) {
            clause.type_name = std::move(*first);
            while (eat(K::Pipe)) {
                // A "|" with no name after it adds nothing and is no error.
                if (auto other = class_name()) clause.other_types.push_back(std::move(*other));
            }
        }
        if (peek().kind == K::Variable) {
            clause.var_name = peek().text;
            advance();
        } else {
            // A catch without a variable still gets a name, "e", so that var_name is set in both
            // cases.
            clause.var_name = std::string("e");
        }
        if (auto ok = expect(K::CloseParen); !ok) return std::unexpected(ok.error());
        auto body = parse_block_inner(false);
        if (!body) return std::unexpected(body.error());
        clause.body = std::move(*body);
        catches.push_back(std::move(clause));
    }
    // Empty means that no finally was written; an empty finally block is a present but empty list.
    std::optional<std::vector<Stmt>> finally_body;
    if (eat(K::Finally)) {
        auto body = parse_block_inner(false);
        if (!body) return std::unexpected(body.error());
        finally_body = std::move(*body);
    }
    return Stmt::TryCatch{std::move(*try_body), std::move(catches), std::move(finally_body)};
}

}  // namespace php_vm::parser
