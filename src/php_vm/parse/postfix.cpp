// The access chains after an operand: post-increments, calls on an expression, array
// and string offsets, property and method access, static access and static calls.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "php_vm/parse/parser.hpp"

namespace php_vm::parser {

using ast::box;
using ast::Expr;
using tokenizer::Token;
using K = tokenizer::TokenKind;
using value::VmError;

namespace {

// The member name a keyword token stands for after "->"; empty for the keywords that
// end the chain there.
std::string_view keyword_member_name(K kind) {
    // These words are tokens of their own kind, so the name comes from this table and not from the
    // token's text. The views point at string literals and stay valid; callers copy them into a
    // std::string.
    switch (kind) {
        case K::If: return "if";
        case K::Else: return "else";
        case K::ElseIf: return "elseif";
        case K::While: return "while";
        case K::For: return "for";
        case K::ForEach: return "foreach";
        case K::As: return "as";
        case K::Do: return "do";
        case K::Return: return "return";
        case K::Function: return "function";
        case K::Echo: return "echo";
        case K::Print: return "print";
        case K::List: return "list";
        case K::Switch: return "switch";
        case K::Case: return "case";
        case K::Default: return "default";
        case K::Break: return "break";
        case K::Continue: return "continue";
        case K::Goto: return "goto";
        case K::Global: return "global";
        case K::Static: return "static";
        case K::Isset: return "isset";
        case K::Unset: return "unset";
        case K::Empty: return "empty";
        case K::Die: return "die";
        case K::New: return "new";
        case K::Class: return "class";
        case K::Interface: return "interface";
        case K::Trait: return "trait";
        case K::Abstract: return "abstract";
        case K::Try: return "try";
        case K::Catch: return "catch";
        case K::Finally: return "finally";
        case K::Throw: return "throw";
        case K::Final: return "final";
        case K::Namespace: return "namespace";
        case K::Use: return "use";
        case K::Instanceof: return "instanceof";
        case K::Include: return "include";
        case K::IncludeOnce: return "include_once";
        case K::Require: return "require";
        case K::RequireOnce: return "require_once";
        default: return {};
    }
}

// Decides whether a '(' after the expression is a call on its value. FunctionCall and ArrayAccess
// are in the list so that f()() and $a[0]() chain. For a kind left out, such as ConstantRef, the
// '(' stays current and the chain ends.
bool callable_base(const Expr& e) {
    return std::visit(
        []<class T>(const T&) {
            return std::is_same_v<T, Expr::StringLiteral> || std::is_same_v<T, Expr::Variable> ||
                   std::is_same_v<T, Expr::VariableVariable> || std::is_same_v<T, Expr::ArrayAccess> ||
                   std::is_same_v<T, Expr::FunctionCall> || std::is_same_v<T, Expr::BinaryOp> ||
                   std::is_same_v<T, Expr::MethodCall> || std::is_same_v<T, Expr::PropertyAccess> ||
                   std::is_same_v<T, Expr::PropertyAccessDynamic> || std::is_same_v<T, Expr::StaticAccess> ||
                   std::is_same_v<T, Expr::Closure>;
        },
        e.node);
}

// Decides whether a '{' is an offset, as in $s{0}, or belongs to whatever follows the expression.
// Compared with callable_base it adds Globals and leaves out BinaryOp and Closure. Widening it
// would make the chain take braces that now stay current for the caller.
bool brace_offset_base(const Expr& e) {
    return std::visit(
        []<class T>(const T&) {
            return std::is_same_v<T, Expr::StringLiteral> || std::is_same_v<T, Expr::Variable> ||
                   std::is_same_v<T, Expr::VariableVariable> || std::is_same_v<T, Expr::Globals> ||
                   std::is_same_v<T, Expr::ArrayAccess> || std::is_same_v<T, Expr::FunctionCall> ||
                   std::is_same_v<T, Expr::MethodCall> || std::is_same_v<T, Expr::PropertyAccess> ||
                   std::is_same_v<T, Expr::PropertyAccessDynamic> || std::is_same_v<T, Expr::StaticAccess>;
        },
        e.node);
}

}  // namespace

// postfix := primary ('++' | '--' | '(' args ')' | '[' [expr] ']' | '{' expr '}'
//                    | '->' member | '::' member)*
Result<Expr> Parser::parse_postfix() {
    // Errors from the operand pass straight through, because the chain is entered only when there
    // is a value.
    Result<Expr> primary = parse_primary();
    // Most operands end where they start: handed on as they are.
    if (primary && continues_postfix(peek().kind, *primary)) primary = parse_postfix_chain(std::move(*primary));
    return primary;
}

// Has to agree with the branches of parse_postfix_chain. A token accepted there but not here would
// be read as a later link yet ignored directly after the operand.
bool Parser::continues_postfix(K kind, const Expr& expr) {
    switch (kind) {
        case K::Increment:
        case K::Decrement:
        case K::OpenBracket:
        case K::ObjectOp:
        case K::DoubleColon: return true;
        case K::OpenParen: return callable_base(expr);
        case K::OpenBrace: return brace_offset_base(expr);
        default: return false;
    }
}

// Each round makes the expression read so far the base of a new node, so chains nest to the left:
// $a[0]->b becomes a PropertyAccess of b on an ArrayAccess of $a. The loop ends at the first token
// that does not continue the chain and leaves it current.
Result<Expr> Parser::parse_postfix_chain(Expr expr) {
    while (true) {
        const K kind = peek().kind;
        if (kind == K::Increment || kind == K::Decrement) {
            advance();
            const bool inc = kind == K::Increment;
            // A plain variable is stored by name, so $i++ gives PostIncDec with i and true. Other
            // operands are kept whole: $a[0]-- gives PostIncDecExpr around the ArrayAccess, with
            // false.
            if (auto* v = std::get_if<Expr::Variable>(&expr.node))
                expr = Expr::PostIncDec{std::move(v->name), inc};
            else
                expr = Expr::PostIncDecExpr{box(std::move(expr)), inc};
        } else if (kind == K::OpenParen && callable_base(expr)) {
            // The arguments are read while expr is still intact; it is moved into the box only
            // once they have succeeded.
            auto args = parse_parenthesized_args();
            if (!args) return std::unexpected(args.error());
            // The new node is complete before it is assigned, so expr can be moved into the box
            // and overwritten in the same statement.
            expr = Expr::FunctionCall{box(std::move(expr)), std::move(*args)};
        } else if (kind == K::OpenBracket) {
            auto access = parse_bracket_offset(std::move(expr));
            if (!access) return access;
            expr = std::move(*access);
        } else if (kind == K::OpenBrace && brace_offset_base(expr)) {
            advance();
            if (timed_out) return std::unexpected(VmError::timeout());
            auto e = parse_expression();
            if (!e) return e;
            if (auto ok = expect(K::CloseBrace); !ok) return std::unexpected(ok.error());
            // The same node as for a bracket offset, so $s{0} and $s[0] give equal trees.
            expr = Expr::ArrayAccess{box(std::move(expr)), box(std::move(*e))};
        } else if (kind == K::ObjectOp) {
            // Cleared when no member follows the '->'. The object then comes back unchanged with
            // the arrow already consumed, and the chain has to stop: in "$o->[0]" the loop would
            // otherwise take the '[' as an offset of $o.
            bool keep_going = true;
            auto next = parse_object_member(std::move(expr), keep_going);
            if (!next) return next;
            expr = std::move(*next);
            if (!keep_going) return expr;
        } else if (kind == K::DoubleColon) {
            bool keep_going = true;
            auto next = parse_static_member(std::move(expr), keep_going);
            if (!next) return next;
            expr = std::move(*next);
            if (!keep_going) return expr;
        } else {
            return expr;
        }
    }
}

// '[' [expr] ']': an empty index is Null, the form of $a[] = x.
Result<Expr> Parser::parse_bracket_offset(Expr base) {
    advance();  // '['
    if (timed_out) return std::unexpected(VmError::timeout());
    // Left as constructed when the ']' follows at once, which is how $a[] is told from $a[0].
    Expr index;
    if (!eat(K::CloseBracket)) {
        auto e = parse_expression();
        if (!e) return e;
        // The base was handed over by value, so a missing ']' loses the whole access and not just
        // the index.
        if (auto ok = expect(K::CloseBracket); !ok) return std::unexpected(ok.error());
        index = std::move(*e);
    }
    return Expr::ArrayAccess{box(std::move(base)), box(std::move(index))};
}

// '->' (name | keyword | $name | '{' expr '}') ['(' args ')']
Result<Expr> Parser::parse_object_member(Expr object, bool& keep_going) {
    advance();  // '->'
    const Token& t = peek();
    std::string name;
    if (t.kind == K::Variable && peek_next().kind != K::OpenParen) {
        // $o->$p names the property by the value of $p.
        Expr property = Expr::Variable{t.text};
        advance();
        return Expr::PropertyAccessDynamic{box(std::move(object)), box(std::move(property))};
    }
    if (t.kind == K::Identifier || t.kind == K::Variable) {
        name = t.text;
    } else if (const auto keyword = keyword_member_name(t.kind); !keyword.empty()) {
        // Lets a reserved word serve as a member: $o->list() becomes a MethodCall named "list".
        name = keyword;
    } else if (t.kind == K::OpenBrace) {
        advance();
        if (timed_out) return std::unexpected(VmError::timeout());
        auto member = parse_expression();
        if (!member) return member;
        if (auto ok = expect(K::CloseBrace); !ok) return std::unexpected(ok.error());
        // A method named by an expression is not modelled: the call is dropped.
        if (peek().kind == K::OpenParen) return Expr::Null{};
        return Expr::PropertyAccessDynamic{box(std::move(object)), box(std::move(*member))};
    } else {
        // The token after the arrow is not consumed here; whoever called for the expression sees
        // it next.
        keep_going = false;
        return object;
    }
    advance();
    // A '(' directly after the name is used up here as a method call, so a PropertyAccess built on
    // this line is never followed by one.
    if (peek().kind != K::OpenParen) return Expr::PropertyAccess{box(std::move(object)), std::move(name)};
    auto args = parse_parenthesized_args();
    if (!args) return std::unexpected(args.error());
    return Expr::MethodCall{box(std::move(object)), std::move(name), std::move(*args)};
}

// '::' ('class' | $name | name) ['(' args ')']
Result<Expr> Parser::parse_static_member(Expr base, bool& keep_going) {
    // Known only for a bare name, which arrives as ConstantRef, and for $this, which counts as
    // "self". The name is copied, not moved, because base is returned whole when no member follows
    // the '::'.
    std::optional<std::string> class_name;
    if (const auto* c = std::get_if<Expr::ConstantRef>(&base.node))
        class_name = c->name;
    else if (std::holds_alternative<Expr::This>(base.node))
        class_name = "self";
    advance();  // '::'
    const Token& t = peek();
    std::string member;
    if (t.kind == K::Class) {
        member = "class";
    } else if (t.kind == K::Variable) {
        // The '$' keeps a static property apart from a constant of the same name: Foo::$x has the
        // member "$x", Foo::x has "x". Without a class name the member is not used.
        member = class_name ? "$" + t.text : t.text;
    } else if (t.kind == K::Identifier) {
        member = t.text;
    } else {
        keep_going = false;
        return base;
    }
    advance();
    // Being optional, it tells an absent argument list from an empty one: Foo::m() holds an empty
    // vector and becomes a StaticMethodCall, Foo::M holds nothing and becomes a StaticAccess.
    std::optional<std::vector<Expr>> args;
    if (peek().kind == K::OpenParen) {
        // Read even when the class is not a name, so that the cursor gets past the parentheses
        // before the result is discarded.
        auto read = parse_parenthesized_args();
        if (!read) return std::unexpected(read.error());
        args = std::move(*read);
    }
    // A class given by an expression ($obj::m(), 'Foo'::X) is read and dropped.
    if (!class_name) return Expr::Null{};
    if (args) return Expr::StaticMethodCall{std::move(*class_name), std::move(member), std::move(*args)};
    return Expr::StaticAccess{std::move(*class_name), std::move(member)};
}

// The access chain after ++$v / --$v: offsets and property names only.
Result<Expr> Parser::apply_postfix_access(Expr base) {
    // Separate from parse_postfix_chain because fewer tokens continue it: a '(' , '{', '::' or a
    // second increment ends the loop and stays current.
    while (true) {
        const K kind = peek().kind;
        if (kind == K::OpenBracket) {
            auto access = parse_bracket_offset(std::move(base));
            if (!access) return access;
            base = std::move(*access);
        } else if (kind == K::ObjectOp) {
            advance();
            const K member = peek().kind;
            // The arrow has been consumed by now; the base is returned as it stands and the
            // unexpected token is left for the caller.
            if (member != K::Identifier && member != K::Variable) return base;
            // The kind and the text are both taken before advance, since peek afterwards describes
            // the next token.
            std::string name = peek().text;
            advance();
            if (member == K::Variable)
                base = Expr::PropertyAccessDynamic{box(std::move(base)), box(Expr::Variable{std::move(name)})};
            else
                base = Expr::PropertyAccess{box(std::move(base)), std::move(name)};
        } else {
            return base;
        }
    }
}

// new_variable := variable ('[' expr ']' | '{' expr '}' | '->' member)*: the variable
// whose value names the class after 'new'. Calls end it: their arguments are the
// constructor's.
Result<Expr> Parser::parse_new_class_reference(Expr base) {
    // In "new $c['k']($x)" the offset is taken into the class reference, then the '(' matches no
    // branch and is left current for the constructor's arguments.
    while (true) {
        const K kind = peek().kind;
        if (kind == K::OpenBracket) {
            auto access = parse_bracket_offset(std::move(base));
            if (!access) return access;
            base = std::move(*access);
        } else if (kind == K::OpenBrace) {
            advance();
            if (timed_out) return std::unexpected(VmError::timeout());
            auto index = parse_expression();
            if (!index) return index;
            if (auto ok = expect(K::CloseBrace); !ok) return std::unexpected(ok.error());
            base = Expr::ArrayAccess{box(std::move(base)), box(std::move(*index))};
        } else if (kind == K::ObjectOp) {
            advance();
            const Token& t = peek();
            // No check for a following '(' is needed, unlike in parse_object_member: in "new
            // $o->$p(1)" the parentheses belong to the constructor, so $p is still a property
            // named by its value.
            if (t.kind == K::Variable) {
                Expr property = Expr::Variable{t.text};
                advance();
                base = Expr::PropertyAccessDynamic{box(std::move(base)), box(std::move(property))};
            } else if (t.kind == K::OpenBrace) {
                advance();
                if (timed_out) return std::unexpected(VmError::timeout());
                auto property = parse_expression();
                if (!property) return property;
                if (auto ok = expect(K::CloseBrace); !ok) return std::unexpected(ok.error());
                base = Expr::PropertyAccessDynamic{box(std::move(base)), box(std::move(*property))};
            } else {
                // Identifier text and keyword names meet in one string. A token that is neither
                // gives an empty name, and the reference ends with the '->' consumed and that
                // token current.
                std::string name = t.kind == K::Identifier ? t.text : std::string(keyword_member_name(t.kind));
                if (name.empty()) return base;
                advance();
                base = Expr::PropertyAccess{box(std::move(base)), std::move(name)};
            }
        } else {
            return base;
        }
    }
}

}  // namespace php_vm::parser
