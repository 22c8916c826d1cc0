#pragma once
// Lexes and parses PHP source for the parser's tests.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "php_vm/ast.hpp"
#include "php_vm/debug_traces.hpp"
#include "php_vm/parse/parser.hpp"
#include "php_vm/parse/tokenizer.hpp"

namespace parser_test_support {

// The tokens of `code`, which the tests write without an open tag.
inline std::vector<php_vm::tokenizer::Token> lex(std::string_view code) {
    const std::string source = "<?php " + std::string(code);
    auto tokens = php_vm::tokenizer::Tokenizer{.input = source}.tokenize();
    EXPECT_TRUE(tokens.has_value()) << code;
    return tokens ? std::move(*tokens) : std::vector<php_vm::tokenizer::Token>{php_vm::tokenizer::TokenKind::Eof};
}

inline std::vector<php_vm::ast::Stmt> parse(std::string_view code) {
    const auto tokens = lex(code);
    // Traced as a run would trace it, so that VM_DEBUG shows the dropped statements.
    php_vm::parser::Parser parser{.tokens = tokens, .trace_errors = php_vm::DebugTraces::from_environment().parse_errors};
    auto statements = parser.parse();
    EXPECT_TRUE(statements.has_value()) << code;
    return statements ? std::move(*statements) : std::vector<php_vm::ast::Stmt>{};
}

// The debug text of the statements of `code`.
inline std::string parse_debug(std::string_view code) { return php_vm::ast::debug(parse(code)); }

// The one expression that `code` parses to, as debug text; for an assignment statement
// the debug text of the statement.
inline std::string expr_debug(std::string_view code) {
    const auto statements = parse(code);
    if (statements.size() != 1) return "statements: " + php_vm::ast::debug(statements);
    if (const auto* e = std::get_if<php_vm::ast::Stmt::Expression>(&statements[0].node))
        return php_vm::ast::debug(e->expr);
    return php_vm::ast::debug(statements[0]);
}

// The message of the error of parsing `code` as one expression ("Timeout" for that).
inline std::string expression_error(std::string_view code) {
    const auto tokens = lex(code);
    php_vm::parser::Parser parser{.tokens = tokens};
    auto e = parser.parse_expression();
    if (e) return "parsed: " + php_vm::ast::debug(*e);
    if (e.error().kind == php_vm::value::VmError::Kind::Timeout) return "Timeout";
    return e.error().message;
}

}  // namespace parser_test_support
