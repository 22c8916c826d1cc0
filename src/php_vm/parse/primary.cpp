// The operands of the expression parser: literals, variables, names and calls by
// name, array literals, parenthesised expressions and the keyword constructs with
// nodes of their own; with the argument and array element lists.

#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "php_vm/parse/parser.hpp"
#include "utils/text.hpp"

namespace php_vm::parser {

using ast::box;
using ast::Expr;
using tokenizer::Token;
using K = tokenizer::TokenKind;
using value::VmError;

namespace {

// Widens token text to the byte container that string nodes hold, byte for byte, so embedded zeros
// and bytes that are not valid UTF-8 come through unchanged.
ast::Bytes to_bytes(const std::string& s) { return ast::Bytes(s.begin(), s.end()); }

}  // namespace

// Chooses the node by the kind of the current token alone, with one token of lookahead where a
// keyword has two uses. Most keyword methods are entered with their keyword still current and
// consume it themselves; parse_closure_expr is the exception and starts after 'function' and an
// optional '&'.
Result<Expr> Parser::parse_primary() {
    const Token& t = peek();
    switch (t.kind) {
        case K::IntLiteral: {
            // The value is copied out before advance() and t is not read afterwards, so the node
            // does not depend on what the reference shows once the parser has moved on. The other
            // literal and name cases keep the same order.
            const auto v = t.int_value;
            advance();
            return Expr::IntLiteral{v};
        }
        case K::FloatLiteral: {
            const auto v = t.float_value;
            advance();
            return Expr::FloatLiteral{v};
        }
        case K::StringLiteral: {
            auto bytes = to_bytes(t.text);
            advance();
            return Expr::StringLiteral{std::move(bytes)};
        }
        case K::Identifier: {
            // Compared in place: a name may be megabytes long.
            const auto is_word = [&t](std::string_view lower) {
                // The size test turns a prefix match into a whole-word match: "nullable" starts
                // with "null" but stays an ordinary name.
                return t.text.size() == lower.size() && utils::starts_with_ascii_ci(t.text, lower);
            };
            if (is_word("true") || is_word("false") || is_word("null")) {
                // Both answers are taken before advance(), because is_word reads the token through
                // t.
                const bool is_true = is_word("true");
                const bool is_false = is_word("false");
                advance();
                if (is_true) return Expr::True{};
                if (is_false) return Expr::False{};
                return Expr::Null{};
            }
            // Goes to a method that insists on '(', so the bare word array is a parse error and
            // never a constant.
            if (is_word("array")) return parse_array_literal_keyword();
            return parse_named_call_or_constant();
        }
        case K::Variable: {
            std::string name = t.text;
            advance();
            if (name == "this") return Expr::This{};
            if (name == "GLOBALS") return Expr::Globals{};
            return Expr::Variable{std::move(name)};
        }
        case K::VariableVariable: return parse_variable_variable();
        case K::Function:
            // Only an anonymous function is an operand. 'function' followed by a name leaves the
            // switch with nothing consumed and is reported as an unexpected token. The '&' is
            // eaten without being recorded in this method.
            if (peek_next().kind == K::Amp || peek_next().kind == K::OpenParen) {
                advance();
                eat(K::Amp);
                return parse_closure_expr();
            }
            break;
        case K::Eval:
            // Without a parenthesis the keyword is treated as a plain name and becomes a constant
            // reference, spelled as written here and not as in the token. The same holds for
            // assert and create_function below.
            if (peek_next().kind == K::OpenParen) return parse_eval();
            advance();
            return Expr::ConstantRef{"eval"};
        case K::Assert:
            if (peek_next().kind == K::OpenParen) return parse_assert();
            advance();
            return Expr::ConstantRef{"assert"};
        case K::CreateFunction:
            if (peek_next().kind == K::OpenParen) return parse_create_function_call();
            advance();
            return Expr::ConstantRef{"create_function"};
        case K::Define: return parse_define();
        case K::List: return parse_list();
        case K::Isset: return parse_isset();
        case K::Empty: {
            advance();
            // Takes exactly one expression: a comma after it fails at the closing parenthesis.
            if (auto ok = expect(K::OpenParen); !ok) return std::unexpected(ok.error());
            auto inner = parse_expression();
            if (!inner) return inner;
            if (auto ok = expect(K::CloseParen); !ok) return std::unexpected(ok.error());
            return Expr::EmptyCheck{box(std::move(*inner))};
        }
        case K::Die: return parse_die();
        case K::New: return parse_new();
        case K::Static:
            // static::X, static::$p, static::m(): the class the call was made on.
            if (peek_next().kind != K::DoubleColon) break;
            // Only the keyword is consumed; the '::' stays current for the caller to read.
            advance();
            return Expr::ConstantRef{"static"};
        case K::Include:
        case K::IncludeOnce:
        case K::Require:
        case K::RequireOnce: {
            // Inside a larger expression the path is read and dropped: nothing is included.
            advance();
            // The value is dropped but a syntax error is not: a path that fails to parse fails the
            // whole operand.
            auto path = parse_expression();
            if (!path) return path;
            return Expr::Null{};
        }
        case K::Backslash:
            advance();
            // The leading backslash is not kept, so \strlen($a) gives the same node as strlen($a).
            // The name skips the word tests above, so \true becomes a ConstantRef and not True.
            if (peek().kind == K::Identifier) return parse_named_call_or_constant();
            return std::unexpected(VmError::parse_error("expected identifier after '\\'"));
        case K::OpenParen: return parse_paren_expr();
        case K::OpenBracket: {
            advance();
            auto elements = parse_array_elements(K::CloseBracket);
            if (!elements) return std::unexpected(elements.error());
            if (auto ok = expect(K::CloseBracket); !ok) return std::unexpected(ok.error());
            return Expr::ArrayLiteral{std::move(*elements)};
        }
        case K::Eof: return std::unexpected(VmError::parse_error("unexpected end of input"));
        default: break;
    }
    // Paths that break out of the switch have consumed nothing, so t is still the offending token
    // when the message is built.
    return std::unexpected(VmError::parse_error(fmt::format("unexpected token: {}", t.debug())));
}

// name ['(' args ')']: a constant, a call by name, or defined(x).
Result<Expr> Parser::parse_named_call_or_constant() {
    std::string name = peek().text;
    advance();
    if (peek().kind != K::OpenParen) return Expr::ConstantRef{std::move(name)};
    auto args = parse_parenthesized_args();
    if (!args) return std::unexpected(args.error());
    // Only the one-argument form gets the special node, which keeps the argument and drops the
    // name. With another number of arguments, defined stays an ordinary call.
    if (args->size() == 1 && utils::to_ascii_lowercase(name) == "defined") return Expr::DefinedCall{box(std::move(args->front()))};
    // The callee is stored as an expression, here a string literal with the name in its source
    // spelling: Foo(1) becomes a call of "Foo" with one argument.
    return Expr::FunctionCall{box(Expr::StringLiteral{to_bytes(name)}), std::move(*args)};
}

// '(' expression ')': no node of its own.
Result<Expr> Parser::parse_paren_expr() {
    advance();
    auto inner = parse_expression();
    if (!inner) return inner;
    if (auto ok = expect(K::CloseParen); !ok) return std::unexpected(ok.error());
    // The grouping leaves no trace, so ($a) is the same Variable node as $a; parse_new, for one,
    // cannot tell them apart.
    return inner;
}

// 'array' '(' elements ')'
Result<Expr> Parser::parse_array_literal_keyword() {
    advance();
    if (auto ok = expect(K::OpenParen); !ok) return std::unexpected(ok.error());
    auto elements = parse_array_elements(K::CloseParen);
    if (!elements) return std::unexpected(elements.error());
    if (auto ok = expect(K::CloseParen); !ok) return std::unexpected(ok.error());
    return Expr::ArrayLiteral{std::move(*elements)};
}

// elements := (expr ['=>' expr] ',')* [expr ['=>' expr]]
Result<std::vector<ast::ArrayElement>> Parser::parse_array_elements(K close) {
    if (timed_out) return std::unexpected(VmError::timeout());
    std::vector<ast::ArrayElement> elements;
    // Testing for the closer at the top of each turn covers both the empty list and a trailing
    // comma. The closer is left unread, as the caller expects it next.
    while (peek().kind != close) {
        auto first = parse_expression();
        if (!first) return std::unexpected(first.error());
        // Whether the first expression is a key or a value is known only here: ['a' => 1, 2] gives
        // the pair 'a', 1 and then an element with no key and the value 2.
        if (eat(K::Arrow)) {
            if (timed_out) return std::unexpected(VmError::timeout());
            auto value = parse_expression();
            if (!value) return std::unexpected(value.error());
            elements.push_back({std::move(*first), std::move(*value)});
        } else {
            elements.push_back({std::nullopt, std::move(*first)});
        }
        // A missing comma ends the list without an error; in [1 2] the caller then finds 2 where
        // it expects the bracket and reports that.
        if (!eat(K::Comma)) break;
        if (timed_out) return std::unexpected(VmError::timeout());
    }
    return elements;
}

// args := ['...'] expr (',' ['...'] expr)* [','], a trailing comma allowed.
Result<std::vector<Expr>> Parser::parse_call_args() {
    std::vector<Expr> args;
    while (peek().kind != K::CloseParen) {
        // The spread mark is consumed but not recorded: f(...$a) yields the same argument list as
        // f($a).
        eat(K::Ellipsis);
        if (timed_out) return std::unexpected(VmError::timeout());
        auto arg = parse_expression();
        if (!arg) return std::unexpected(arg.error());
        args.push_back(std::move(*arg));
        if (!eat(K::Comma)) break;
    }
    return args;
}

// Shared body of eval and assert, entered with the keyword current. The flag selects the node and
// decides whether a comma may follow the first expression.
Result<Expr> Parser::parse_one_arg_call(bool is_assert) {
    advance();
    if (auto ok = expect(K::OpenParen); !ok) return std::unexpected(ok.error());
    auto code = parse_expression();
    if (!code) return code;
    // assert's description: read so that the call parses, not kept (it only words a
    // failure); a trailing comma is allowed as in any call.
    if (is_assert && eat(K::Comma) && peek().kind != K::CloseParen) {
        auto description = parse_expression();
        if (!description) return description;
        eat(K::Comma);
    }
    if (auto ok = expect(K::CloseParen); !ok) return std::unexpected(ok.error());
    if (is_assert) return Expr::Assert{box(std::move(*code))};
    return Expr::Eval{box(std::move(*code))};
}

// 'eval' '(' expr ')'
Result<Expr> Parser::parse_eval() { return parse_one_arg_call(false); }

// 'assert' '(' expr [',' expr] [','] ')'
Result<Expr> Parser::parse_assert() { return parse_one_arg_call(true); }

// $$...$name, ${expr}. The lexer reads "$$" as one VariableVariable token and "${" as
// another (its brace left as the next token), so a run of them counts two dollar signs
// per token, one for the token before a brace, and one for a Variable's own: $$$a is
// the tokens $$ and $a, three dollars, two lookups around the variable a. The run is
// read in a loop and the lookups nest outward.
Result<Expr> Parser::parse_variable_variable() {
    std::size_t dollars = 0;
    while (peek().kind == K::VariableVariable) {
        advance();
        // Looks at the token after the one just consumed. By the lexer's rule, $$${'a'} is "$$"
        // then "${" and then the brace: 2 + 1 = 3 dollars.
        dollars += peek().kind == K::OpenBrace ? 1 : 2;
        // This loop calls no other parsing method, so it has to watch the deadline itself on a
        // long run of dollars.
        if (auto ok = check_deadline(); !ok) return std::unexpected(ok.error());
    }
    Expr name;
    // When the name is an expression, each dollar is a lookup: ${'a'} is one level around the
    // literal 'a'.
    std::size_t levels = dollars;
    const Token& t = peek();
    if (t.kind == K::Variable || t.kind == K::Identifier) {
        // The last dollar names the variable itself.
        if (t.kind == K::Variable) ++dollars;
        // Cannot wrap below zero: the method is entered on a VariableVariable token, and a last
        // one not followed by a brace has added 2. For $$$a the count is 2 + 1 = 3, so levels is
        // 2.
        levels = dollars - 1;
        name = Expr::Variable{t.text};
        advance();
    } else if (t.kind == K::OpenBrace) {
        advance();
        auto inner = parse_expression();
        if (!inner) return inner;
        if (auto ok = expect(K::CloseBrace); !ok) return std::unexpected(ok.error());
        name = std::move(*inner);
    } else {
        // Any other operand supplies the name as its value, so all the dollars counted remain
        // lookups.
        auto inner = parse_primary();
        if (!inner) return inner;
        name = std::move(*inner);
    }
    for (std::size_t i = 0; i < levels; ++i) name = Expr::VariableVariable{box(std::move(name))};
    return name;
}

// 'new' (class-name | 'static') ['(' args ')'], 'new' new_variable ['(' args ')'], or
// 'new' primary ['(' args ')'] for any other operand, which is read and dropped. A run
// of new keywords is read in a loop.
Result<Expr> Parser::parse_new() {
    std::size_t dropped = 0;  // the outer new keywords, whose class is another new
    // Looking two tokens ahead leaves the last 'new' for the advance() after the loop. A loop in
    // place of recursion keeps the stack flat however long the run is.
    while (peek().kind == K::New && peek_next().kind == K::New) {
        advance();
        ++dropped;
        if (auto ok = check_deadline(); !ok) return std::unexpected(ok.error());
    }
    advance();  // the innermost 'new'
    const auto read_args = [this]() -> Result<std::vector<Expr>> {
        // Missing parentheses count as an empty list, so new A and new A() give equal nodes.
        if (peek().kind != K::OpenParen) return std::vector<Expr>{};
        return parse_parenthesized_args();
    };
    Expr result;
    const K kind = peek().kind;
    if (kind == K::Identifier || kind == K::Backslash || kind == K::Static) {
        std::string class_name;
        if (kind == K::Static) {
            advance();
            class_name = "static";
        } else {
            // A leading backslash stays in the class name, unlike in parse_primary: new \A\B
            // yields "\A\B".
            if (eat(K::Backslash)) class_name.push_back('\\');
            if (peek().kind == K::Identifier) {
                class_name += peek().text;
                advance();
            }
            while (eat(K::Backslash)) {
                if (peek().kind != K::Identifier) continue;
                class_name.push_back('\\');
                class_name += peek().text;
                advance();
            }
        }
        auto args = read_args();
        if (!args) return std::unexpected(args.error());
        result = Expr::New{std::move(class_name), std::move(*args)};
    } else {
        auto class_expr = parse_primary();
        if (!class_expr) return class_expr;
        // node refers into class_expr, which is moved from and reassigned below; the kind is
        // therefore settled into a bool first, and node must not be used after that.
        const auto& node = class_expr->node;
        const bool variable = std::holds_alternative<Expr::Variable>(node) ||
                              std::holds_alternative<Expr::VariableVariable>(node) ||
                              std::holds_alternative<Expr::This>(node) || std::holds_alternative<Expr::Globals>(node);
        if (variable) {
            // Has to come before read_args, since the constructor arguments follow the complete
            // class reference.
            class_expr = parse_new_class_reference(std::move(*class_expr));
            if (!class_expr) return class_expr;
        }
        // Read even when the operand is dropped, so that its argument list is consumed and errors
        // in it still surface; result then keeps its default value.
        auto args = read_args();
        if (!args) return std::unexpected(args.error());
        if (variable) result = Expr::NewDynamic{box(std::move(*class_expr)), std::move(*args)};
    }
    // Each outer 'new' may have its own argument list, read from the inside out. In new new
    // A(1)(2), (1) goes to A, (2) to the outer 'new', and the whole becomes Null.
    for (std::size_t i = 0; i < dropped; ++i) {
        auto args = read_args();
        if (!args) return std::unexpected(args.error());
        result = Expr::Null{};
    }
    return result;
}

// 'define' '(' expr ',' expr [',' expr] ')'; the third argument is dropped.
Result<Expr> Parser::parse_define() {
    advance();
    if (auto ok = expect(K::OpenParen); !ok) return std::unexpected(ok.error());
    auto name = parse_expression();
    if (!name) return name;
    if (auto ok = expect(K::Comma); !ok) return std::unexpected(ok.error());
    auto value = parse_expression();
    if (!value) return value;
    // An error in the third argument is discarded with its value; after that only the closing
    // parenthesis decides whether the call parses.
    if (eat(K::Comma)) (void)parse_expression();
    if (auto ok = expect(K::CloseParen); !ok) return std::unexpected(ok.error());
    return Expr::DefineCall{box(std::move(*name)), box(std::move(*value))};
}

// 'list' '(' (slot? ',')* slot? ')'
Result<Expr> Parser::parse_list() {
    advance();
    if (auto ok = expect(K::OpenParen); !ok) return std::unexpected(ok.error());
    ListTargets slots;
    while (true) {
        // Adds an empty slot without consuming the comma, which the eat() at the end of the turn
        // takes. list(, $b) gives an empty slot and then $b, while list($a,) gives one slot, as
        // the closer is met next.
        if (peek().kind == K::Comma) {
            slots.emplace_back();
        } else if (peek().kind == K::CloseParen) {
            break;
        } else {
            auto element = parse_expression();
            if (!element) return element;
            // An expression that cannot be assigned to still takes up a slot, because the position
            // of a slot is what pairs the later ones with their elements.
            if (auto target = expr_to_assign_target(*element))
                slots.emplace_back(std::move(*target));
            else
                slots.emplace_back();
        }
        if (!eat(K::Comma)) break;
    }
    if (auto ok = expect(K::CloseParen); !ok) return std::unexpected(ok.error());
    return Expr::ListExpr{std::move(slots)};
}

// 'isset' '(' expr (',' expr)* ')'
Result<Expr> Parser::parse_isset() {
    advance();
    if (auto ok = expect(K::OpenParen); !ok) return std::unexpected(ok.error());
    std::vector<Expr> exprs;
    // At least one expression is required, and a comma must be followed by another, so neither
    // isset() nor a trailing comma has a path of its own.
    do {
        auto e = parse_expression();
        if (!e) return e;
        exprs.push_back(std::move(*e));
    } while (eat(K::Comma));
    if (auto ok = expect(K::CloseParen); !ok) return std::unexpected(ok.error());
    return Expr::Isset{std::move(exprs)};
}

// ('exit' | 'die') ['(' [expr] ')']
Result<Expr> Parser::parse_die() {
    advance();
    // Bare die and die() both yield a node without a status; the parenthesis must be eaten first
    // for the second test to see the closer.
    if (!eat(K::OpenParen)) return Expr::Die{std::nullopt};
    if (eat(K::CloseParen)) return Expr::Die{std::nullopt};
    auto status = parse_expression();
    if (!status) return status;
    if (auto ok = expect(K::CloseParen); !ok) return std::unexpected(ok.error());
    return Expr::Die{box(std::move(*status))};
}

// Entered with '(' current, which the callers here have checked and this method does not; on
// success the matching ')' has been consumed too. parse_call_args stops in front of it, so a
// malformed list is reported by the expect() below.
Result<std::vector<Expr>> Parser::parse_parenthesized_args() {
    advance();  // '('
    auto args = parse_call_args();
    if (!args) return args;
    if (auto ok = expect(K::CloseParen); !ok) return std::unexpected(ok.error());
    return args;
}

}  // namespace php_vm::parser
