// The operator levels of the expression parser, from the keyword logical operators
// down to the prefix operators, and the conversion of expressions into assignment
// targets.

#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "php_vm/parse/parser.hpp"
#include "utils/stack.hpp"
#include "utils/text.hpp"

namespace php_vm::parser {

using ast::AssignTarget;
using ast::BinOp;
using ast::box;
using ast::Expr;
using tokenizer::Token;
using K = tokenizer::TokenKind;
using value::VmError;

namespace {

struct BinaryOperator {
    std::uint8_t prec;
    BinOp op;
};

// Precedence climbing table of the binary-operator level; ** is read by the unary
// level, where it binds tighter than the prefix operators on its left.
std::optional<BinaryOperator> binary_operator(K kind) {
    switch (kind) {
        case K::Star: return BinaryOperator{13, BinOp::Mul};
        case K::Slash: return BinaryOperator{13, BinOp::Div};
        case K::Percent: return BinaryOperator{13, BinOp::Mod};
        // PHP 7 keeps . level with + and -.
        case K::Plus: return BinaryOperator{12, BinOp::Add};
        case K::Minus: return BinaryOperator{12, BinOp::Sub};
        case K::Dot: return BinaryOperator{12, BinOp::Concat};
        case K::ShiftLeft: return BinaryOperator{11, BinOp::ShiftLeft};
        case K::ShiftRight: return BinaryOperator{11, BinOp::ShiftRight};
        case K::Lt: return BinaryOperator{10, BinOp::Less};
        case K::Gt: return BinaryOperator{10, BinOp::Greater};
        case K::LtEq: return BinaryOperator{10, BinOp::LessEq};
        case K::GtEq: return BinaryOperator{10, BinOp::GreaterEq};
        case K::Eq: return BinaryOperator{9, BinOp::Equal};
        case K::NotEq: return BinaryOperator{9, BinOp::NotEqual};
        case K::Identical: return BinaryOperator{9, BinOp::Identical};
        case K::NotIdentical: return BinaryOperator{9, BinOp::NotIdentical};
        case K::Amp: return BinaryOperator{8, BinOp::BitAnd};
        case K::Caret: return BinaryOperator{7, BinOp::BitXor};
        case K::Pipe: return BinaryOperator{6, BinOp::BitOr};
        case K::DoubleAmp: return BinaryOperator{5, BinOp::LogicalAnd};
        case K::DoublePipe: return BinaryOperator{4, BinOp::LogicalOr};
        default: return std::nullopt;
    }
}

std::optional<BinaryOperator> keyword_operator(K kind) {
    switch (kind) {
        case K::KeywordOr: return BinaryOperator{1, BinOp::KeywordOr};
        case K::KeywordXor: return BinaryOperator{2, BinOp::LogicalXor};
        case K::KeywordAnd: return BinaryOperator{3, BinOp::KeywordAnd};
        default: return std::nullopt;
    }
}

VmError expected_error(K expected, const Token& got) {
    return VmError::parse_error(fmt::format("expected {}, got {}", Token(expected).debug(), got.debug()));
}

// The tokens that make parse_unary read a prefix (or a cast, after '(') before the
// operand; every other token starts an operand of its own.
bool starts_unary_prefix(K kind) {
    switch (kind) {
        case K::Amp:
        case K::Plus:
        case K::Minus:
        case K::Exclaim:
        case K::Tilde:
        case K::At:
        case K::Print:
        case K::Increment:
        case K::Decrement:
        case K::OpenParen: return true;
        default: return false;
    }
}

std::optional<ast::CastType> cast_type(std::string_view name) {
    const std::string lower = utils::to_ascii_lowercase(name);
    if (lower == "int" || lower == "integer") return ast::CastType::Int;
    if (lower == "float" || lower == "double") return ast::CastType::Float;
    if (lower == "string") return ast::CastType::String;
    if (lower == "bool" || lower == "boolean") return ast::CastType::Bool;
    if (lower == "array") return ast::CastType::Array;
    return std::nullopt;
}

}  // namespace

std::optional<ast::CompoundOp> compound_op_of(K kind) {
    using ast::CompoundOp;
    switch (kind) {
        case K::PlusAssign: return CompoundOp::Add;
        case K::MinusAssign: return CompoundOp::Sub;
        case K::StarAssign: return CompoundOp::Mul;
        case K::SlashAssign: return CompoundOp::Div;
        case K::DotAssign: return CompoundOp::Concat;
        case K::AmpAssign: return CompoundOp::BitAnd;
        case K::PipeAssign: return CompoundOp::BitOr;
        case K::CaretAssign: return CompoundOp::BitXor;
        case K::PercentAssign: return CompoundOp::Mod;
        case K::ShiftLeftAssign: return CompoundOp::ShiftLeft;
        case K::ShiftRightAssign: return CompoundOp::ShiftRight;
        case K::PowerAssign: return CompoundOp::Pow;
        default: return std::nullopt;
    }
}

bool is_assignment_token(K kind) {
    return kind == K::Assign || kind == K::NullCoalesceAssign || compound_op_of(kind).has_value();
}

Expr Parser::make_assignment(K op, const Expr& target_expr, AssignTarget target, Expr value) {
    if (op == K::Assign) return Expr::Assign{box(std::move(target)), box(std::move(value))};
    // $t ??= $v stores $t ?? $v into $t.
    if (op == K::NullCoalesceAssign)
        return Expr::Assign{box(std::move(target)), box(Expr::NullCoalesce{box(target_expr), box(std::move(value))})};
    return Expr::CompoundAssign{box(std::move(target)), *compound_op_of(op), box(std::move(value))};
}

// expression := logical(1)
Result<Expr> Parser::parse_expression() {
    if (timed_out) return std::unexpected(VmError::timeout());
    if (auto ok = check_deadline(); !ok) return std::unexpected(ok.error());
    return parse_logical_expr(1);
}

// logical(min) := assignment (('or' | 'xor' | 'and') logical(prec + 1))*
//
// The operator levels return one result object on every path, built in the caller's
// place: an operand is not moved again at each level it passes on its way up.
Result<Expr> Parser::parse_logical_expr(std::uint8_t min_prec) {
    Result<Expr> left = parse_assignment_expr();
    while (left) {
        const auto op = keyword_operator(peek().kind);
        if (!op || op->prec < min_prec) break;
        advance();
        auto right = parse_logical_expr(static_cast<std::uint8_t>(op->prec + 1));
        if (!right) {
            left = std::move(right);
            break;
        }
        *left = Expr::BinaryOp{box(std::move(*left)), op->op, box(std::move(*right))};
    }
    return left;
}

// assignment := ternary [assign-op assignment]; the guard of every full expression.
Result<Expr> Parser::parse_assignment_expr() {
    if (depth >= MAX_PARSE_DEPTH) return std::unexpected(VmError::parse_error("maximum parse depth exceeded"));
    struct Nesting {
        std::uint32_t& depth;
        explicit Nesting(std::uint32_t& d) : depth(d) { ++depth; }
        ~Nesting() { --depth; }
        Nesting(const Nesting&) = delete;
        Nesting& operator=(const Nesting&) = delete;
    };
    const Nesting nesting(depth);
    return utils::stack::grow([this] { return parse_assignment_level(); });
}

Result<Expr> Parser::parse_assignment_level() {
    Result<Expr> result = parse_ternary();
    if (!result || timed_out) return result;
    const K op = peek().kind;
    if (!is_assignment_token(op)) return result;
    auto target = expr_to_assign_target(*result);
    advance();
    auto value = parse_assignment_expr();
    if (!value || !target) {
        // Assigning to what cannot be assigned to leaves the value alone.
        result = std::move(value);
    } else {
        result = make_assignment(op, *result, std::move(*target), std::move(*value));
    }
    return result;
}

// ternary := coalesce ['?' [expression] ':' ternary]; read as a loop because the else
// parts nest to the right without bound: a ? b : c ? d : e is a ? b : (c ? d : e).
Result<Expr> Parser::parse_ternary() {
    Result<Expr> condition = parse_null_coalesce();
    // Most operands have no '?': handed on as they are, without arms to fold.
    if (condition && peek().kind == K::Question) condition = parse_ternary_arms(std::move(*condition));
    return condition;
}

// At the '?' after the first condition.
Result<Expr> Parser::parse_ternary_arms(Expr first) {
    Result<Expr> condition(std::move(first));
    struct Arm {
        Expr condition;
        std::optional<Expr> then_expr;
    };
    std::vector<Arm> arms;
    Expr last;
    while (true) {
        if (!condition) return condition;
        if (peek().kind != K::Question) {
            last = std::move(*condition);
            break;
        }
        advance();
        if (eat(K::Colon)) {
            arms.push_back({std::move(*condition), std::nullopt});
            condition = parse_null_coalesce();
            continue;
        }
        auto then_expr = parse_expression();
        if (!then_expr) return then_expr;
        if (timed_out || peek().kind != K::Colon) return std::unexpected(expected_error(K::Colon, peek()));
        advance();
        arms.push_back({std::move(*condition), std::move(*then_expr)});
        condition = parse_null_coalesce();
    }
    while (!arms.empty()) {
        Arm arm = std::move(arms.back());
        arms.pop_back();
        std::optional<ast::Box<Expr>> then_box;
        if (arm.then_expr) then_box = box(std::move(*arm.then_expr));
        last = Expr::Ternary{box(std::move(arm.condition)), std::move(then_box), box(std::move(last))};
    }
    return last;
}

// coalesce := binop(0) ['??' coalesce], grouping to the right.
Result<Expr> Parser::parse_null_coalesce() {
    Result<Expr> first = parse_binop(0);
    // Most operands have no '??': handed on as they are, without a list to fold.
    if (first && peek().kind == K::DoubleQuestion) first = parse_coalesce_rest(std::move(*first));
    return first;
}

// At the first '??'.
Result<Expr> Parser::parse_coalesce_rest(Expr first) {
    advance();
    std::vector<Expr> operands;
    operands.push_back(std::move(first));
    while (true) {
        auto operand = parse_binop(0);
        if (!operand) return operand;
        operands.push_back(std::move(*operand));
        if (!eat(K::DoubleQuestion)) break;
    }
    Expr result = std::move(operands.back());
    operands.pop_back();
    while (!operands.empty()) {
        result = Expr::NullCoalesce{box(std::move(operands.back())), box(std::move(result))};
        operands.pop_back();
    }
    return result;
}

std::string Parser::read_instanceof_class() {
    std::string name;
    if (eat(K::Backslash)) name.push_back('\\');
    while (peek().kind == K::Identifier) {
        name += peek().text;
        advance();
        if (!eat(K::Backslash)) break;
        name.push_back('\\');
    }
    return name;
}

Expr Parser::apply_instanceof(Expr expr) {
    while (eat(K::Instanceof)) expr = Expr::Instanceof{box(std::move(expr)), read_instanceof_class()};
    return expr;
}

// binop(min) := unary (op binop(prec + 1) | 'instanceof' class)*, left-associative.
Result<Expr> Parser::parse_binop(std::uint8_t min_prec) {
    Result<Expr> left = parse_unary();
    if (left && timed_out) left = std::unexpected(VmError::timeout());
    while (left) {
        if (auto ok = check_deadline(); !ok) {
            left = std::unexpected(ok.error());
            break;
        }
        if (peek().kind == K::Instanceof) {
            advance();
            *left = Expr::Instanceof{box(std::move(*left)), read_instanceof_class()};
        } else {
            const auto op = binary_operator(peek().kind);
            if (!op || op->prec < min_prec) break;
            advance();
            auto right = parse_binop(static_cast<std::uint8_t>(op->prec + 1));
            if (!right) {
                left = std::move(right);
                break;
            }
            // $x && $y = f() assigns inside the right operand.
            if (const K assign = peek().kind; is_assignment_token(assign)) {
                if (auto target = expr_to_assign_target(*right)) {
                    advance();
                    auto value = parse_expression();
                    if (!value) {
                        left = std::move(value);
                        break;
                    }
                    right = make_assignment(assign, *right, std::move(*target), std::move(*value));
                }
            }
            *left = Expr::BinaryOp{box(std::move(*left)), op->op, box(std::move(*right))};
        }
        if (timed_out) left = std::unexpected(VmError::timeout());
    }
    return left;
}

// unary := ('+' | '-' | '!' | '~' | '@' | cast | '&') unary | 'print' logical(1)
//        | ('++' | '--') variable | postfix ['**' unary]
//
// ** groups to the right and binds tighter than every prefix operator on its left
// (-2 ** 2 is -(2 ** 2)); instanceof binds tighter than ! but looser than the other
// prefix operators (!$a instanceof B is !($a instanceof B), -$a instanceof B is
// (-$a) instanceof B). Prefix chains and ** chains are read in a loop, one frame per
// ** operand, and folded from the right, so that their length costs no stack.
Result<Expr> Parser::parse_unary() {
    // Most operands have neither a prefix operator nor a '**' after them: handed on as
    // they are, without frames to fold. A '(' may open a cast, so it takes the full path.
    if (starts_unary_prefix(peek().kind)) return parse_unary_frames(std::nullopt);
    Result<Expr> operand = parse_postfix();
    if (operand && !std::holds_alternative<Expr::Print>(operand->node) && peek().kind == K::Power) {
        advance();
        operand = parse_unary_frames(std::move(*operand));
    }
    return operand;
}

// The prefix operators, casts and ** chains; `first`, when given, is the operand
// before a '**' already read.
Result<Expr> Parser::parse_unary_frames(std::optional<Expr> first) {
    struct Prefix {
        enum class Kind : std::uint8_t { Unary, Suppress, Cast } kind;
        ast::UnaryOp unary_op = ast::UnaryOp::Plus;
        ast::CastType cast = ast::CastType::Int;
    };
    struct Frame {
        std::vector<Prefix> prefixes;
        Expr operand;
    };
    std::vector<Frame> frames;
    if (first) frames.push_back(Frame{{}, std::move(*first)});
    while (true) {
        Frame frame;
        std::optional<Expr> operand;
        while (!operand) {
            if (timed_out) {
                auto postfix = parse_postfix();
                if (!postfix) return postfix;
                operand = std::move(*postfix);
                break;
            }
            while (eat(K::Amp)) {
            }
            const Token& t = peek();
            switch (t.kind) {
                case K::Plus:
                case K::Minus:
                case K::Exclaim:
                case K::Tilde: {
                    const auto op = t.kind == K::Plus    ? ast::UnaryOp::Plus
                                    : t.kind == K::Minus ? ast::UnaryOp::Negate
                                    : t.kind == K::Tilde ? ast::UnaryOp::BitwiseNot
                                                         : ast::UnaryOp::Not;
                    frame.prefixes.push_back({Prefix::Kind::Unary, op});
                    advance();
                    if (auto ok = check_deadline(); !ok) return std::unexpected(ok.error());
                    continue;
                }
                case K::At:
                    frame.prefixes.push_back({Prefix::Kind::Suppress});
                    advance();
                    if (auto ok = check_deadline(); !ok) return std::unexpected(ok.error());
                    continue;
                case K::Print: {
                    advance();
                    if (auto ok = check_deadline(); !ok) return std::unexpected(ok.error());
                    auto printed = parse_logical_expr(1);
                    if (!printed) return printed;
                    operand = Expr::Print{box(std::move(*printed))};
                    continue;
                }
                case K::Increment:
                case K::Decrement: {
                    auto inc = parse_prefix_increment();
                    if (!inc) return inc;
                    operand = std::move(*inc);
                    continue;
                }
                case K::OpenParen:
                    if (peek_next().kind == K::Identifier && pos + 2 < tokens.size() &&
                        tokens[pos + 2].kind == K::CloseParen) {
                        if (const auto type = cast_type(peek_next().text)) {
                            frame.prefixes.push_back({Prefix::Kind::Cast, ast::UnaryOp::Plus, *type});
                            advance();
                            advance();
                            advance();
                            if (auto ok = check_deadline(); !ok) return std::unexpected(ok.error());
                            continue;
                        }
                    }
                    [[fallthrough]];
                default: {
                    auto postfix = parse_postfix();
                    if (!postfix) return postfix;
                    operand = std::move(*postfix);
                    continue;
                }
            }
        }
        frame.operand = std::move(*operand);
        const bool is_print = std::holds_alternative<Expr::Print>(frame.operand.node);
        frames.push_back(std::move(frame));
        if (is_print || !eat(K::Power)) break;
    }
    // Fold: each frame's prefixes apply to (its operand ** what follows).
    Expr value = std::move(frames.back().operand);
    for (std::size_t i = frames.size(); i-- > 0;) {
        Frame& frame = frames[i];
        if (i + 1 < frames.size()) value = Expr::BinaryOp{box(std::move(frame.operand)), BinOp::Pow, box(std::move(value))};
        for (std::size_t j = frame.prefixes.size(); j-- > 0;) {
            const Prefix& p = frame.prefixes[j];
            switch (p.kind) {
                case Prefix::Kind::Unary:
                    // The innermost ! takes the instanceof tests that follow first.
                    if (p.unary_op == ast::UnaryOp::Not) value = apply_instanceof(std::move(value));
                    value = Expr::UnaryOp{p.unary_op, box(std::move(value))};
                    break;
                case Prefix::Kind::Suppress: value = Expr::ErrorSuppress{box(std::move(value))}; break;
                case Prefix::Kind::Cast: value = Expr::Cast{p.cast, box(std::move(value))}; break;
            }
        }
    }
    return value;
}

// ('++' | '--') (variable [access chain] | variable variable | class '::' member [access chain])
Result<Expr> Parser::parse_prefix_increment() {
    const bool is_increment = peek().kind == K::Increment;
    advance();
    const Token& t = peek();
    if (t.kind == K::Variable) {
        std::string name = t.text;
        advance();
        if (peek().kind == K::OpenBracket || peek().kind == K::ObjectOp) {
            auto chain = apply_postfix_access(Expr::Variable{std::move(name)});
            if (!chain) return chain;
            return Expr::PreIncDecExpr{box(std::move(*chain)), is_increment};
        }
        return Expr::PreIncDec{std::move(name), is_increment};
    }
    if (t.kind == K::VariableVariable) {
        auto operand = parse_primary();
        if (!operand) return operand;
        return Expr::PreIncDecExpr{box(std::move(*operand)), is_increment};
    }
    if ((t.kind == K::Identifier || t.kind == K::Static) && peek_next().kind == K::DoubleColon) {
        // ++C::$n: a static property, with its access chain.
        auto operand = parse_postfix();
        if (!operand) return operand;
        return Expr::PreIncDecExpr{box(std::move(*operand)), is_increment};
    }
    return std::unexpected(
        VmError::parse_error(is_increment ? "expected variable after '++'" : "expected variable after '--'"));
}

// The conversion walks base chains ($a[1][2]->p) in a loop: a chain may be as long as
// the script makes it.
Result<AssignTarget> Parser::expr_to_assign_target(const Expr& expr) {
    struct Step {
        enum class Kind : std::uint8_t { Index, Push, Property, DynamicProperty } kind;
        const Expr* index = nullptr;  // the index, or the expression naming a dynamic property
        const std::string* property = nullptr;
    };
    std::vector<Step> steps;
    const Expr* at = &expr;
    std::optional<AssignTarget> root;
    while (!root) {
        if (const auto* v = std::get_if<Expr::Variable>(&at->node)) {
            root = AssignTarget::Variable{v->name};
        } else if (std::holds_alternative<Expr::This>(at->node)) {
            root = AssignTarget::Variable{"this"};
        } else if (std::holds_alternative<Expr::Globals>(at->node)) {
            root = AssignTarget::Variable{"GLOBALS"};
        } else if (const auto* vv = std::get_if<Expr::VariableVariable>(&at->node)) {
            root = AssignTarget::VariableVariable{box(*vv->name)};
        } else if (const auto* access = std::get_if<Expr::ArrayAccess>(&at->node)) {
            if (std::holds_alternative<Expr::Null>(access->index->node))
                steps.push_back({Step::Kind::Push});
            else
                steps.push_back({Step::Kind::Index, access->index.get()});
            at = access->base.get();
        } else if (const auto* prop = std::get_if<Expr::PropertyAccess>(&at->node)) {
            steps.push_back({Step::Kind::Property, nullptr, &prop->property});
            at = prop->object.get();
        } else if (const auto* dyn = std::get_if<Expr::PropertyAccessDynamic>(&at->node)) {
            steps.push_back({Step::Kind::DynamicProperty, dyn->property.get()});
            at = dyn->object.get();
        } else if (const auto* st = std::get_if<Expr::StaticAccess>(&at->node); st && st->member.starts_with('$')) {
            root = AssignTarget::StaticProperty{st->class_name, st->member.substr(1)};
        } else if (const auto* list = std::get_if<Expr::ListExpr>(&at->node)) {
            root = AssignTarget::List{list->targets};
        } else if (const auto* suppress = std::get_if<Expr::ErrorSuppress>(&at->node)) {
            at = suppress->expr.get();
        } else {
            return std::unexpected(VmError::parse_error(fmt::format("invalid assignment target: {}", ast::debug(expr))));
        }
    }
    AssignTarget target = std::move(*root);
    for (std::size_t i = steps.size(); i-- > 0;) {
        switch (steps[i].kind) {
            case Step::Kind::Index: target = AssignTarget::ArrayAccess{box(std::move(target)), *steps[i].index}; break;
            case Step::Kind::Push: target = AssignTarget::ArrayPush{box(std::move(target))}; break;
            case Step::Kind::Property:
                target = AssignTarget::ObjectProperty{box(std::move(target)), *steps[i].property};
                break;
            case Step::Kind::DynamicProperty:
                target = AssignTarget::ObjectPropertyDynamic{box(std::move(target)), box(*steps[i].index)};
                break;
        }
    }
    return target;
}

// short list := '[' ((list | expr) [','] | ',')* ']'
Result<ListTargets> Parser::parse_short_list_targets() {
    advance();  // '['
    ListTargets targets;
    while (true) {
        if (timed_out) return std::unexpected(VmError::timeout());
        const K kind = peek().kind;
        if (kind == K::Comma) {
            targets.emplace_back();
            advance();
            continue;
        }
        if (kind == K::CloseBracket) break;
        bool done = false;
        if (kind == K::OpenBracket) {
            const auto close = matching_bracket(pos);
            if (close && *close + 1 < tokens.size() &&
                (tokens[*close + 1].kind == K::CloseBracket || tokens[*close + 1].kind == K::Comma)) {
                // Bounded: a nested list must close within the 100 tokens looked at.
                auto nested = parse_short_list_targets();
                if (!nested) return nested;
                targets.emplace_back(AssignTarget::List{std::move(*nested)});
                done = true;
            }
        }
        if (!done) {
            if (auto ok = check_deadline(); !ok) return std::unexpected(ok.error());
            auto element = parse_logical_expr(1);
            if (!element) return std::unexpected(element.error());
            if (auto target = expr_to_assign_target(*element))
                targets.emplace_back(std::move(*target));
            else
                targets.emplace_back();
        }
        if (timed_out) return std::unexpected(expected_error(K::CloseBracket, Token(K::Eof)));
        if (!eat(K::Comma)) break;
    }
    if (peek().kind != K::CloseBracket) return std::unexpected(expected_error(K::CloseBracket, peek()));
    advance();
    return targets;
}

}  // namespace php_vm::parser
