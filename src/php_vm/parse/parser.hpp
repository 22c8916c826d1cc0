#pragma once
// php_vm::parser: the recursive-descent parser of the sandbox. It turns the lexer's
// tokens into the statement list of the syntax tree:
//
//   auto tokens = php_vm::tokenizer::Tokenizer{.input = code}.tokenize_with_deadline(deadline);
//   if (!tokens) return tokens.error();
//   php_vm::parser::Parser parser{.tokens = *tokens, .deadline = deadline};
//   auto statements = parser.parse();   // the statements, or Timeout
//
// The input is hostile and often broken, so the parser never fails on it: a statement
// it cannot parse is dropped (traced on standard error with trace_errors) and
// parsing resumes after it; most punctuation is optional. Its only error is Timeout:
// once the deadline is found passed, the whole parse ends with it.
//
// Nesting is bounded: every full expression passes one guard that counts its depth
// (MAX_PARSE_DEPTH) and moves to a fresh stack segment when the thread's stack runs
// low (utils::stack); statements count their own nesting (MAX_STATEMENT_DEPTH). The
// rules that would call themselves directly (prefix operator chains, ** chains,
// nested conditionals and ??, $$$..., new new ...) are read in loops instead.
//
// Layout: parser.cpp holds the token access, the statement loop, recovery, the
// dispatcher and the expression statement; statements.cpp the other simple
// statements; control_flow.cpp the conditionals, loops, switch and try;
// declarations.cpp functions, closures, create_function calls and classes;
// expressions.cpp the operator levels and assignment targets; primary.cpp the
// operands; postfix.cpp the access chains.
//
// Threads: a Parser serves one parse on one thread. It borrows `tokens`, which must
// outlive it; the statements it returns own everything they hold.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "php_vm/ast.hpp"
#include "php_vm/parse/tokenizer.hpp"
#include "php_vm/value.hpp"

namespace php_vm::parser {

// Full expressions nested deeper than this fail with "maximum parse depth exceeded".
inline constexpr std::uint32_t MAX_PARSE_DEPTH = 256;
// Statements nested deeper than this (blocks in blocks, bodies in bodies) fail with
// "maximum statement nesting exceeded": each level costs stack even when segments
// are added, so the bound keeps a file of braces from costing gigabytes of them.
inline constexpr std::uint32_t MAX_STATEMENT_DEPTH = 512;
// The most a syntax tree takes per token it was parsed from: a run of the shortest
// statements ("1;1;1;...", '"$a";"$a";...') comes to about 150 bytes a token, real
// code to about 60. What a run charges for the code it parses while it runs.
inline constexpr std::size_t TREE_BYTES_PER_TOKEN = 160;

template <class T>
using Result = std::expected<T, value::VmError>;
using ListTargets = std::vector<std::optional<ast::AssignTarget>>;

// Built by the caller, no constructor: `Parser{.tokens = tokens, .deadline = d}`.
struct Parser {
    std::span<const tokenizer::Token> tokens;  // the lexer's output, borrowed
    std::size_t pos = 0;                       // the current token; never past tokens.size()
    tokenizer::Deadline deadline;              // none: no time limit
    bool trace_errors = false;                 // trace dropped statements (DebugTraces::parse_errors)
    std::uint32_t steps = 0;                   // deadline checks made so far (wrapping)
    std::uint32_t depth = 0;                   // nesting of the assignment level
    std::uint32_t statement_depth = 0;         // nesting of parse_statement
    bool timed_out = false;                    // sticky: once set, every token reads Eof
    // Statements that failed and were skipped, for tests and corpus runs.
    std::size_t dropped_statements = 0;

    // The whole token sequence as statements, or Timeout. The only entry point used
    // outside the parser.
    Result<std::vector<ast::Stmt>> parse();

    // Token access, shared by every grammar rule.
    const tokenizer::Token& peek() const;       // Eof past the end or once timed out
    const tokenizer::Token& peek_next() const;  // the token after the current one
    void advance();
    bool eat(tokenizer::TokenKind kind);
    // Consumes a token of `kind` or fails with "expected {:?}, got {:?}". Once timed
    // out, expecting Eof succeeds.
    Result<void> expect(tokenizer::TokenKind kind);
    // The optional statement terminator: a Semicolon or CloseTag is consumed.
    void expect_semicolon();
    // Reads the clock on every 64th call; Timeout once the deadline has passed.
    Result<void> check_deadline();

    // Statements.
    Result<ast::Stmt> parse_statement();
    Result<std::vector<ast::Stmt>> parse_block_inner(bool brace_aware);
    void skip_to_statement_end(bool brace_aware);
    Result<ast::Stmt> parse_expression_or_assign_stmt();

    // Simple statements, each entered at its keyword.
    Result<ast::Stmt> parse_echo();
    Result<ast::Stmt> parse_goto();
    Result<ast::Stmt> parse_label();
    Result<ast::Stmt> parse_break();
    Result<ast::Stmt> parse_continue();
    Result<ast::Stmt> parse_return();
    Result<ast::Stmt> parse_throw();
    Result<ast::Stmt> parse_global();
    Result<ast::Stmt> parse_static();
    Result<ast::Stmt> parse_unset();
    Result<ast::Stmt> parse_namespace();
    Result<ast::Stmt> parse_use_statement();
    // Type names in declarations are read and dropped; neither ever fails.
    void skip_type_name();
    void skip_return_type_hint();

    // Control flow, each entered at its keyword.
    Result<ast::Stmt> parse_if();
    Result<ast::Stmt> parse_while();
    Result<ast::Stmt> parse_do_while();
    Result<ast::Stmt> parse_for();
    Result<ast::Stmt> parse_foreach();
    Result<ast::Stmt> parse_switch();
    Result<ast::Stmt> parse_try_catch();
    // The statements of an alternative-syntax or case body, up to one of `terminators`
    // (left current) or the end of input; failed statements are skipped.
    Result<std::vector<ast::Stmt>> parse_statements_until(std::span<const tokenizer::TokenKind> terminators);

    // Declarations.
    Result<ast::Stmt> parse_function_or_closure();
    // After the OpenParen; leaves the CloseParen current.
    Result<std::vector<ast::FuncParam>> parse_func_params();
    Result<ast::Stmt> parse_class_like();

    // Operator levels, lowest precedence first.
    Result<ast::Expr> parse_expression();
    Result<ast::Expr> parse_logical_expr(std::uint8_t min_prec);
    Result<ast::Expr> parse_assignment_expr();
    Result<ast::Expr> parse_ternary();
    Result<ast::Expr> parse_null_coalesce();
    Result<ast::Expr> parse_binop(std::uint8_t min_prec);
    Result<ast::Expr> parse_unary();

    // The assignment target an expression denotes; "invalid assignment target: {:?}"
    // when it denotes none. Consumes no token; the target holds copies.
    static Result<ast::AssignTarget> expr_to_assign_target(const ast::Expr& expr);
    // A bracketed destructuring list at the current OpenBracket: [$a, , [$b, $c]].
    Result<ListTargets> parse_short_list_targets();

    // Operands.
    Result<ast::Expr> parse_primary();
    Result<ast::Expr> parse_named_call_or_constant();
    Result<ast::Expr> parse_paren_expr();
    Result<ast::Expr> parse_array_literal_keyword();
    // After the opening token; leaves the `close` token current.
    Result<std::vector<ast::ArrayElement>> parse_array_elements(tokenizer::TokenKind close);
    // After the OpenParen of a call; leaves the CloseParen current.
    Result<std::vector<ast::Expr>> parse_call_args();
    Result<ast::Expr> parse_eval();
    Result<ast::Expr> parse_assert();
    // At the OpenParen after `function` and an optional `&`.
    Result<ast::Expr> parse_closure_expr();
    Result<ast::Expr> parse_create_function_call();

    // Access chains.
    Result<ast::Expr> parse_postfix();
    Result<ast::Expr> apply_postfix_access(ast::Expr base);

private:
    Result<ast::Stmt> parse_keyword_statement();
    Result<ast::Stmt> parse_level_statement(bool is_break);
    Result<ast::Stmt> parse_include();
    Result<ast::Stmt> parse_const();
    Result<ast::Stmt> parse_end_keyword();
    Result<ast::Stmt> parse_inline_html();
    Result<ast::Stmt> parse_stray_clause();
    // A body of a control-flow statement: braced, or one statement.
    Result<std::vector<ast::Stmt>> parse_body();
    // A loop body: as parse_body, or ':' statements up to the loop's end keyword.
    Result<std::vector<ast::Stmt>> parse_loop_body(std::span<const tokenizer::TokenKind, 1> end);
    // The alternative-syntax clauses of an if after its first body's colon.
    Result<ast::Stmt> parse_if_alternative(ast::Expr condition);
    Result<ast::Stmt> parse_for_inner_stmt();
    // One foreach target; a variable-variable is bound through `temporary`, which
    // `prefix` then copies into it.
    Result<std::string> parse_foreach_var(std::vector<ast::Stmt>& prefix, std::string_view temporary);
    // The parts of a class member.
    Result<void> parse_class_member(ast::Stmt::ClassDef& cls, bool class_is_abstract);
    // A qualified name: Identifier ('\\' Identifier)*, with its backslashes.
    std::string read_qualified_name();
    Result<ast::Stmt> parse_destructuring_assign();
    // The index of the CloseBracket matching the OpenBracket at `at`, looking at that
    // bracket and at most the 100 tokens after it.
    std::optional<std::size_t> matching_bracket(std::size_t at) const;
    Result<ast::Expr> parse_assignment_level();
    // The slow paths of the ternary, coalescing and access levels, past what their fast
    // paths read.
    Result<ast::Expr> parse_ternary_arms(ast::Expr first);
    Result<ast::Expr> parse_coalesce_rest(ast::Expr first);
    Result<ast::Expr> parse_postfix_chain(ast::Expr expr);
    // Whether a token of `kind` after `expr` goes on with its access chain.
    static bool continues_postfix(tokenizer::TokenKind kind, const ast::Expr& expr);
    // After the value of `target_expr op= ...` has been read: the assignment node.
    static ast::Expr make_assignment(tokenizer::TokenKind op, const ast::Expr& target_expr,
                                     ast::AssignTarget target, ast::Expr value);
    // The prefix operators, casts and ** chains of the unary level; `first`, when given,
    // is the operand before a '**' already read.
    Result<ast::Expr> parse_unary_frames(std::optional<ast::Expr> first);
    Result<ast::Expr> parse_prefix_increment();
    // The class name after instanceof.
    std::string read_instanceof_class();
    ast::Expr apply_instanceof(ast::Expr expr);
    Result<ast::Expr> parse_variable_variable();
    Result<ast::Expr> parse_new();
    // After the variable that starts the class reference of `new $c...`.
    Result<ast::Expr> parse_new_class_reference(ast::Expr base);
    Result<ast::Expr> parse_define();
    Result<ast::Expr> parse_list();
    Result<ast::Expr> parse_isset();
    Result<ast::Expr> parse_die();
    Result<ast::Expr> parse_one_arg_call(bool is_assert);
    // At an OpenParen: '(' args ')'.
    Result<std::vector<ast::Expr>> parse_parenthesized_args();
    Result<ast::Expr> parse_bracket_offset(ast::Expr base);
    // One statement of a list into `out`; one that fails is traced, skipped and
    // dropped. Fails only with Timeout.
    Result<void> parse_list_item(std::vector<ast::Stmt>& out, bool top_level, bool brace_aware);
    Result<ast::Expr> parse_object_member(ast::Expr object, bool& keep_going);
    Result<ast::Expr> parse_static_member(ast::Expr base, bool& keep_going);
    // The VM_DEBUG line of a dropped statement: `at` is where it started (top level)
    // or where it stopped (in a block).
    void trace_error(bool top_level, const value::VmError& error, std::size_t at) const;
};

// "expected {:?}, got {:?}" for the token a rule requires and the one it found.
value::VmError expected_token_error(tokenizer::TokenKind expected, const tokenizer::Token& got);
// Timeout and InstructionLimit end a parse; every other error drops one statement.
bool is_hard_stop(const value::VmError& error);

// The CompoundOp of an assignment token, nullopt for Assign and non-assignment tokens.
std::optional<ast::CompoundOp> compound_op_of(tokenizer::TokenKind kind);
// Assign, the eleven compound tokens, PowerAssign or NullCoalesceAssign.
bool is_assignment_token(tokenizer::TokenKind kind);

}  // namespace php_vm::parser
