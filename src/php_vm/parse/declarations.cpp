// The declarations: named functions, closures and their parameter lists, calls of
// create_function, and class, interface and trait declarations with their members.

#include <algorithm>
#include <string>
#include <string_view>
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

// Relies on the order of TokenKind: the keywords must stand in one run from If to KeywordXor. A
// keyword added outside that run would not be taken as a method name by parse_class_member.
bool is_keyword(K kind) { return kind >= K::If && kind <= K::KeywordXor; }

// Whether a name is `var` in any case; compared in place, as a name may be long.
bool is_var_keyword(std::string_view name) { return name.size() == 3 && utils::starts_with_ascii_ci(name, "var"); }

// The name a method written as a keyword is called by: the keyword as PHP spells it
// (`exit` and `die` are one token, which calls name "die").
std::string keyword_method_name(K kind) {
    switch (kind) {
        case K::IncludeOnce: return "include_once";
        case K::RequireOnce: return "require_once";
        case K::CreateFunction: return "create_function";
        case K::KeywordAnd: return "and";
        case K::KeywordOr: return "or";
        case K::KeywordXor: return "xor";
        // Works for the kinds whose token name is the keyword apart from letter case; a kind for
        // which that doesn't hold needs a case above.
        default: return utils::to_ascii_lowercase(tokenizer::token_kind_name(kind));
    }
}

}  // namespace

// Returns an empty string and reads nothing if no identifier is at hand. A leading backslash is
// not accepted, so callers eat it first. A backslash at the very end is read but left out of the
// name.
std::string Parser::read_qualified_name() {
    std::string name;
    if (peek().kind != K::Identifier) return name;
    name = peek().text;
    advance();
    while (eat(K::Backslash)) {
        if (peek().kind != K::Identifier) break;
        name += '\\';
        name += peek().text;
        advance();
    }
    return name;
}

// function ['&'] name '(' params ')' [': type'] ('{' body '}' | ';'), or a closure
// statement when the parameter list follows the keyword.
Result<Stmt> Parser::parse_function_or_closure() {
    advance();
    eat(K::Amp);
    // The "&" has been passed by now, so "function &(...)" is taken as a closure too.
    // parse_closure_expr starts at the parenthesis, which must still be unread.
    if (peek().kind == K::OpenParen) {
        auto closure = parse_closure_expr();
        if (!closure) return std::unexpected(closure.error());
        return Stmt::Expression{std::move(*closure)};
    }
    if (peek().kind != K::Identifier) return std::unexpected(VmError::parse_error("expected function name"));
    std::string name = peek().text;
    advance();
    if (!eat(K::OpenParen)) return std::unexpected(expected_token_error(K::OpenParen, peek()));
    auto params = parse_func_params();
    if (!params) return std::unexpected(params.error());
    if (!eat(K::CloseParen)) return std::unexpected(expected_token_error(K::CloseParen, peek()));
    skip_return_type_hint();
    std::vector<Stmt> body;
    // A semicolon in place of the block gives a function with an empty body.
    if (!eat(K::Semicolon)) {
        auto block = parse_block_inner(true);
        if (!block) return std::unexpected(block.error());
        body = std::move(*block);
    }
    return Stmt::FunctionDecl{std::move(name), ast::share(std::move(*params)), ast::share(std::move(body))};
}

// param := ['?'] [type ('|' type)*] ['...'] ['&'] $name ['=' expr]; a trailing comma
// is allowed.
Result<std::vector<ast::FuncParam>> Parser::parse_func_params() {
    // Stops at the closing parenthesis without reading it; each caller checks for it. Testing it
    // at the top of the loop is what allows both an empty list and a trailing comma.
    std::vector<ast::FuncParam> params;
    while (peek().kind != K::CloseParen) {
        eat(K::Question);
        skip_type_name();
        // Type names are stepped over and not stored. In "int|\A\B|static $x" the first name goes
        // in the call above and the other two in this loop.
        while (eat(K::Pipe)) {
            if (eat(K::Backslash) || peek().kind == K::Identifier)
                (void)read_qualified_name();
            else
                eat(K::Static);
        }
        eat(K::Ellipsis);
        ast::FuncParam param;
        param.by_reference = eat(K::Amp);
        if (peek().kind != K::Variable) return std::unexpected(VmError::parse_error("expected parameter name"));
        param.name = peek().text;
        advance();
        if (eat(K::Assign)) {
            // The deadline is tested before each default value, so a very long parameter list can
            // be stopped between two of them.
            if (auto ok = check_deadline(); !ok) return std::unexpected(ok.error());
            auto value = parse_logical_expr(1);
            if (!value) return std::unexpected(value.error());
            param.default_value = std::move(*value);
        }
        params.push_back(std::move(param));
        if (!eat(K::Comma)) break;
    }
    return params;
}

// '(' params ')' [use '(' ['&'] $v (',' ['&'] $v)* [','] ')'] [': type'] '{' body '}'
Result<Expr> Parser::parse_closure_expr() {
    // Expects the function keyword, and an "&" after it, to have been read already.
    if (!eat(K::OpenParen)) return std::unexpected(expected_token_error(K::OpenParen, peek()));
    auto params = parse_func_params();
    if (!params) return std::unexpected(params.error());
    if (!eat(K::CloseParen)) return std::unexpected(expected_token_error(K::CloseParen, peek()));
    // Name and whether it is captured by reference: "use ($a, &$b)" gives false for the first and
    // true for the second.
    std::vector<std::pair<std::string, bool>> use_vars;
    if (eat(K::Use)) {
        if (!eat(K::OpenParen)) return std::unexpected(expected_token_error(K::OpenParen, peek()));
        while (true) {
            const bool by_reference = eat(K::Amp);
            // Ends the list on an empty "use ()" or after a trailing comma. Other stray tokens end
            // it too and then fail at the check for the closing parenthesis.
            if (peek().kind != K::Variable) break;
            use_vars.emplace_back(peek().text, by_reference);
            advance();
            if (!eat(K::Comma)) break;
        }
        if (!eat(K::CloseParen)) return std::unexpected(expected_token_error(K::CloseParen, peek()));
    }
    skip_return_type_hint();
    auto body = parse_block_inner(false);
    if (!body) return std::unexpected(body.error());
    return Expr::Closure{ast::share(std::move(*params)), ast::share(std::move(*body)), std::move(use_vars)};
}

// create_function '(' [arg (',' arg)* [',']] ')': an ordinary call, whose code strings
// the evaluator compiles when it runs.
Result<Expr> Parser::parse_create_function_call() {
    advance();
    if (!eat(K::OpenParen)) return std::unexpected(expected_token_error(K::OpenParen, peek()));
    std::vector<Expr> args;
    // The same shape as parse_func_params: the closing parenthesis is tested first, so no
    // arguments and a trailing comma both pass.
    while (peek().kind != K::CloseParen) {
        if (auto ok = check_deadline(); !ok) return std::unexpected(ok.error());
        auto arg = parse_logical_expr(1);
        if (!arg) return std::unexpected(arg.error());
        args.push_back(std::move(*arg));
        if (!eat(K::Comma)) break;
    }
    if (!eat(K::CloseParen)) return std::unexpected(expected_token_error(K::CloseParen, peek()));
    return Expr::FunctionCall{ast::box(Expr::StringLiteral{{'c', 'r', 'e', 'a', 't', 'e', '_', 'f', 'u', 'n', 'c',
                                                             't', 'i', 'o', 'n'}}),
                              std::move(args)};
}

// [abstract] [final] (class | interface | trait) name [extends names] [implements
// names] '{' members '}'; interfaces and traits are read and dropped.
Result<Stmt> Parser::parse_class_like() {
    // Kept for the members: parse_class_member lets the methods of an abstract class end in a
    // semicolon.
    const bool is_abstract = eat(K::Abstract);
    eat(K::Final);
    // Remembered before the token is passed, as it decides only after the name and the extends and
    // implements lists whether a class is built at all.
    const K kind = peek().kind;
    advance();
    if (peek().kind != K::Identifier)
        return std::unexpected(VmError::parse_error("expected class/interface/trait name"));
    Stmt::ClassDef cls;
    cls.name = peek().text;
    advance();
    if (eat(K::Extends)) {
        std::string parent;
        // The parent keeps its leading backslash, which read_qualified_name would not take; so the
        // name is put together here. "extends \A\B" is stored as "\A\B".
        if (eat(K::Backslash)) parent = std::string("\\");
        while (peek().kind == K::Identifier) {
            parent += peek().text;
            advance();
            if (!eat(K::Backslash)) break;
            parent += '\\';
        }
        cls.parent = std::move(parent);
        // Further names, as an interface may have, are read to get past them; only the first is
        // kept as the parent.
        while (eat(K::Comma)) {
            eat(K::Backslash);
            (void)read_qualified_name();
        }
    }
    if (eat(K::Implements)) {
        // The backslash has to go before the identifier test, or "implements \A" would be left
        // unread. The one inside the loop serves the names after a comma.
        eat(K::Backslash);
        if (peek().kind == K::Identifier) {
            do {
                eat(K::Backslash);
                (void)read_qualified_name();
            } while (eat(K::Comma));
        }
    }
    // The body is still parsed, since that is how its closing brace is found; a failure in it
    // fails the declaration.
    if (kind != K::Class) {
        auto body = parse_block_inner(false);
        if (!body) return std::unexpected(body.error());
        return Stmt(Stmt::Noop{});
    }
    if (!eat(K::OpenBrace)) return std::unexpected(expected_token_error(K::OpenBrace, peek()));
    while (true) {
        if (eat(K::CloseBrace)) return cls;
        // Unlike a statement list, a class body that runs into the end of the input is an error,
        // and the members read so far are lost.
        if (peek().kind == K::Eof) return std::unexpected(expected_token_error(K::CloseBrace, peek()));
        // One test per member, so a class with a great many short members can still be stopped.
        if (auto ok = check_deadline(); !ok) return std::unexpected(ok.error());
        if (auto ok = parse_class_member(cls, is_abstract); !ok) return std::unexpected(ok.error());
    }
}

// Reads one member into cls, or passes over something it does not store. It returns success in the
// second case too, so the loop in parse_class_like goes on with the next member.
Result<void> Parser::parse_class_member(Stmt::ClassDef& cls, bool class_is_abstract) {
    bool is_static = false;
    // Starts from the class's own flag, so the word abstract is not needed on a method of an
    // abstract class for it to have no body.
    bool is_abstract = class_is_abstract;
    auto visibility = ast::Visibility::Public;
    // Modifiers may come in any order. Without a visibility word the member is public, and of
    // several the last one counts.
    while (true) {
        const K kind = peek().kind;
        if (kind == K::Final) {
        } else if (kind == K::Static) {
            is_static = true;
        } else if (kind == K::Abstract) {
            is_abstract = true;
        } else if (kind == K::Public) {
            visibility = ast::Visibility::Public;
        } else if (kind == K::Protected) {
            visibility = ast::Visibility::Protected;
        } else if (kind == K::Private) {
            visibility = ast::Visibility::Private;
        } else {
            break;
        }
        advance();
    }
    // The type of a typed property: the property keeps the modifiers before it. What
    // is not a type before a variable is skipped, as any unknown token would be.
    if (const K kind = peek().kind; kind == K::Question || kind == K::Backslash ||
                                    (kind == K::Identifier && !is_var_keyword(peek().text))) {
        // Looks ahead in the token list without moving pos, and reads as the end of the input past
        // its last token.
        const auto kind_at = [&](std::size_t i) { return i < tokens.size() ? tokens[i].kind : K::Eof; };
        std::size_t at = pos;
        if (kind_at(at) == K::Question) ++at;
        // For "?A\B|C $x" the scan passes "?", "A", "\B" as two tokens, "|" and "C", six in all,
        // and stops at $x, which marks a typed property.
        while (true) {
            if (kind_at(at) == K::Backslash) ++at;
            if (kind_at(at) != K::Identifier) break;
            ++at;
            while (kind_at(at) == K::Backslash && kind_at(at + 1) == K::Identifier) at += 2;
            if (kind_at(at) != K::Pipe) break;
            ++at;
        }
        // Returns with pos unmoved; the deadline check in parse_class_like is what ends the loop
        // then.
        if (timed_out) return {};
        const bool typed_property = kind_at(at) == K::Variable;
        // Goes to the variable, or past what was scanned if none follows, and by at least one
        // token, so that the member loop makes progress.
        pos = std::max(at, pos + 1);
        // The modifiers read before the skipped tokens are dropped with them.
        if (!typed_property) return {};
    }
    const Token& t = peek();
    if (t.kind == K::Function) {
        advance();
        eat(K::Amp);
        ast::ClassMethod method;
        // PHP allows keywords as method names, so the name need not be an identifier token. A
        // token that is neither gets its debug text as the name instead of an error.
        const Token& name = peek();
        if (name.kind == K::Identifier)
            method.name = name.text;
        else if (is_keyword(name.kind))
            method.name = keyword_method_name(name.kind);
        else
            method.name = name.debug();
        advance();
        if (!eat(K::OpenParen)) return std::unexpected(expected_token_error(K::OpenParen, peek()));
        auto params = parse_func_params();
        if (!params) return std::unexpected(params.error());
        if (!eat(K::CloseParen)) return std::unexpected(expected_token_error(K::CloseParen, peek()));
        if (eat(K::Colon)) {
            eat(K::Question);
            (void)read_qualified_name();
            eat(K::Static);
        }
        std::vector<Stmt> body;
        // The semicolon is tried only if the method or its class is abstract; otherwise a block is
        // required. The body is then an empty list, as in parse_function_or_closure.
        if (!(is_abstract && eat(K::Semicolon))) {
            auto block = parse_block_inner(true);
            if (!block) return std::unexpected(block.error());
            body = std::move(*block);
        }
        method.params = ast::share(std::move(*params));
        method.body = ast::share(std::move(body));
        method.is_static = is_static;
        method.visibility = visibility;
        cls.methods.push_back(std::move(method));
        return {};
    }
    if (t.kind == K::Variable) {
        // The type was passed above without being stored, so typed and untyped properties come out
        // alike, with an empty default if there is no "=".
        ast::ClassProperty property{t.text, std::nullopt, is_static, visibility};
        advance();
        if (eat(K::Assign)) {
            if (auto ok = check_deadline(); !ok) return std::unexpected(ok.error());
            auto value = parse_logical_expr(1);
            if (!value) return std::unexpected(value.error());
            property.default_value = std::move(*value);
        }
        // A closing tag ends the member just as a semicolon does, and neither is demanded.
        if (peek().kind == K::Semicolon || peek().kind == K::CloseTag) advance();
        cls.properties.push_back(std::move(property));
        return {};
    }
    if (t.kind == K::Const) {
        advance();
        // A name that is not an identifier token is stored as "UNKNOWN", and the token is passed
        // all the same, so that "=" comes next.
        ast::ClassConstant constant{peek().kind == K::Identifier ? peek().text : std::string("UNKNOWN"), Expr()};
        advance();
        if (!eat(K::Assign)) return std::unexpected(expected_token_error(K::Assign, peek()));
        if (auto ok = check_deadline(); !ok) return std::unexpected(ok.error());
        auto value = parse_logical_expr(1);
        if (!value) return std::unexpected(value.error());
        constant.value = std::move(*value);
        if (peek().kind == K::Semicolon || peek().kind == K::CloseTag) advance();
        cls.constants.push_back(std::move(constant));
        return {};
    }
    // The type scan above leaves var out on purpose: as an identifier before a variable it would
    // otherwise be read as the type of the property.
    if (t.kind == K::Identifier && is_var_keyword(t.text)) {
        advance();
        if (peek().kind != K::Variable) {
            advance();
            return {};
        }
        // A var property is public and not static, whatever modifiers were read before it.
        ast::ClassProperty property{peek().text, std::nullopt, false, ast::Visibility::Public};
        advance();
        if (eat(K::Assign)) {
            auto value = parse_expression();
            if (!value) return std::unexpected(value.error());
            property.default_value = std::move(*value);
        }
        expect_semicolon();
        cls.properties.push_back(std::move(property));
        return {};
    }
    // The use of a trait is passed over, names and adaptation block alike, which fits with
    // parse_class_like dropping trait declarations. The tests for the end of the input keep the
    // scans from running on in a cut-off source.
    if (t.kind == K::Use) {
        advance();
        while (peek().kind != K::OpenBrace && peek().kind != K::Semicolon && peek().kind != K::Eof) advance();
        if (eat(K::OpenBrace)) {
            while (peek().kind != K::CloseBrace && peek().kind != K::Eof) advance();
            eat(K::CloseBrace);
        }
        eat(K::Semicolon);
        return {};
    }
    // An unknown token costs just itself: it is passed, and the members after it are still read.
    advance();
    return {};
}

}  // namespace php_vm::parser
