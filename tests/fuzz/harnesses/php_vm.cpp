#include <chrono>
#include <string>

#include "fuzz/harness.hpp"
#include "php_vm/ast.hpp"
#include "php_vm/builtins/registry.hpp"
#include "php_vm/parse/parser.hpp"
#include "php_vm/parse/tokenizer.hpp"

namespace fuzz {

namespace {

using php_vm::tokenizer::TokenKind;
using php_vm::tokenizer::Tokenizer;

// The lexer never fails without a deadline, ends with one Eof and never emits a tag.
void require_whole_stream(std::string_view code) {
    Tokenizer lexer{.input = code};
    auto tokens = lexer.tokenize();
    require(tokens.has_value(), "lexing without a deadline succeeds");
    require(!tokens->empty() && tokens->back().kind == TokenKind::Eof, "the tokens end with Eof");
    for (std::size_t i = 0; i + 1 < tokens->size(); ++i) {
        const TokenKind kind = (*tokens)[i].kind;
        require(kind != TokenKind::Eof && kind != TokenKind::OpenTag && kind != TokenKind::CloseTag,
                "one Eof and no tag tokens");
        (void)(*tokens)[i].debug();
    }
}

}  // namespace

int php_lexer(const std::uint8_t* data, std::size_t size) {
    const std::string_view code = as_text(data, size);
    php_vm::builtins::set_vm_deadline(std::nullopt);
    require_whole_stream(code);
    const auto kept = php_vm::builtins::vm_file_source();
    require(kept != nullptr, "the lexer keeps the script text");
    // As a code string run by a script, and as UTF-16.
    require_whole_stream("<?php " + std::string(code));
    require_whole_stream("\xFF\xFE" + std::string(code));
    require(php_vm::builtins::vm_file_source() == kept, "later texts do not replace the script");
    php_vm::builtins::set_vm_deadline(std::nullopt);

    // A deadline already passed: a timeout, never a partial stream. Only a text with
    // nothing to read (empty, or a byte-order mark alone) finishes before the clock is
    // first read.
    Tokenizer lexer{.input = code};
    auto late = lexer.tokenize_with_deadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
    if (late.has_value()) {
        require(late->size() == 1, "a passed deadline gives a timeout or nothing at all");
    } else {
        require(late.error() == php_vm::value::VmError::timeout(), "a passed deadline is a timeout");
    }
    php_vm::builtins::set_vm_deadline(std::nullopt);
    return 0;
}

// The parser never fails without a deadline and leaves its nesting counters at zero;
// with a deadline already passed it either finishes (fewer than 64 checks) or ends
// with Timeout, never with part of the script.
int php_parser(const std::uint8_t* data, std::size_t size) {
    const std::string code = "<?php " + std::string(as_text(data, size));
    auto tokens = Tokenizer{.input = code}.tokenize();
    require(tokens.has_value(), "lexing without a deadline succeeds");
    php_vm::parser::Parser parser{.tokens = *tokens};
    auto statements = parser.parse();
    require(statements.has_value(), "parsing without a deadline succeeds");
    require(parser.depth == 0 && parser.statement_depth == 0, "the nesting counters are back at zero");
    require(parser.pos <= tokens->size(), "the cursor stays within the tokens");
    (void)php_vm::ast::debug(*statements);
    const auto copy = *statements;
    require(php_vm::ast::debug(copy) == php_vm::ast::debug(*statements), "a copy renders like its source");

    php_vm::parser::Parser late{.tokens = *tokens, .deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1)};
    auto timed = late.parse();
    if (timed.has_value()) {
        require(!late.timed_out && late.steps < 64, "a passed deadline ends the parse with Timeout");
        require(php_vm::ast::debug(*timed) == php_vm::ast::debug(*statements), "a parse that finishes is complete");
    } else {
        require(timed.error() == php_vm::value::VmError::timeout(), "a passed deadline is a timeout");
    }
    php_vm::builtins::set_vm_deadline(std::nullopt);
    return 0;
}

}  // namespace fuzz
