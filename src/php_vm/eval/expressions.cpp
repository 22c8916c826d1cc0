// Expressions: the limit wrapper every evaluation passes, the dispatcher, and the
// variants that read variables and constants or apply operators.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <span>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "php_vm/checked_int.hpp"
#include "php_vm/conversions.hpp"
#include "php_vm/eval/eval_internal.hpp"
#include "php_vm/php_vm.hpp"
#include "utils/stack.hpp"
#include "utils/text.hpp"

namespace php_vm::evaluator {

namespace {

namespace ci = php_vm::checked_int;

// Keeps expr_depth balanced on every way out of an evaluation.
struct DepthGuard {
    // Refers to the evaluator's own counter. The guard only takes the step back; eval_expr has
    // already added it before the guard is built.
    std::uint32_t& depth;
    ~DepthGuard() { --depth; }
};

// The text of a quoted debug form without its quotes: control bytes escaped, so that
// script text cannot forge trace lines.
std::string escaped(std::string_view bytes) {
    // The quoted form has one quote byte at each end, so dropping the first and last byte leaves
    // just the escaped text.
    std::string q = utils::quoted(bytes);
    return q.substr(1, q.size() - 2);
}

// One value as a short form for the trace of globals reads. Containers show their size and objects
// their class name, so a trace line stays short whatever the value holds.
std::string trace_description(const PhpValue& v) {
    switch (v.kind()) {
    case PhpValue::Kind::Null:
        return "Null";
    case PhpValue::Kind::Bool:
        return v.bool_value() ? "Bool(true)" : "Bool(false)";
    case PhpValue::Kind::Int:
        return fmt::format("Int({})", v.int_value());
    case PhpValue::Kind::Float:
        return fmt::format("Float({})", value::float_to_php_string(v.float_value()));
    case PhpValue::Kind::String: {
        const std::string text = v.string().to_string_lossy();
        // Text of up to 40 bytes is shown quoted and in full; longer text gives only its length,
        // so 57 bytes print as str(57b). The length is that of the converted text, which can
        // differ from the raw string's when invalid bytes were replaced.
        if (text.size() <= 40) return utils::quoted(text);
        return fmt::format("str({}b)", text.size());
    }
    case PhpValue::Kind::Array:
        return fmt::format("Array({} entries)", v.array().size());
    case PhpValue::Kind::Object:
        return fmt::format("Object({})", utils::quoted(v.object().class_name));
    case PhpValue::Kind::Closure:
        return "Closure";
    }
    return {};
}

}  // namespace

// PHP's **: an integer while the exact power fits, else a float.
PhpValue detail::power(const PhpValue& base, const PhpValue& exponent) {
    // Both operands are reduced to numbers first; alternative 0 of the variant is the integer and
    // alternative 1 the float.
    const value::Number b = base.arithmetic_numeric();
    const value::Number e = exponent.arithmetic_numeric();
    // Only an integer base with an integer exponent of zero or more can take the exact path. A
    // negative exponent goes to the float path, so 2 ** -1 gives 0.5; an exponent of 0 skips the
    // loop and gives the integer 1.
    if (b.index() == 0 && e.index() == 0 && std::get<0>(e) >= 0) {
        std::int64_t result = 1;
        std::int64_t factor = std::get<0>(b);
        std::int64_t n = std::get<0>(e);
        bool fits = true;
        // Square and multiply over the bits of the exponent. For 3 ** 5: the low bit makes result
        // 3 and factor becomes 9; the next bit is 0 and factor becomes 81; the last bit makes
        // result 243 and n reaches 0.
        while (n > 0 && fits) {
            if (n & 1) {
                const auto r = ci::checked_mul(result, factor);
                fits = r.has_value();
                if (fits) result = *r;
            }
            n >>= 1;
            // The factor is squared only while bits remain. 2 ** 32 ends with factor 2^32, whose
            // square would overflow although the result itself fits; squaring it regardless would
            // turn an exact integer into a float.
            if (n > 0 && fits) {
                const auto f = ci::checked_mul(factor, factor);
                fits = f.has_value();
                if (fits) factor = *f;
            }
        }
        if (fits) return PhpValue::from_int(result);
    }
    // Reached for float operands, negative exponents and integer overflow. The power is computed
    // afresh from the operands, so the partial integer result is not used.
    auto as_float = [](const value::Number& x) {
        return x.index() == 0 ? static_cast<double>(std::get<0>(x)) : std::get<1>(x);
    };
    return PhpValue::from_float(std::pow(as_float(b), as_float(e)));
}

bool identical(const PhpValue& a, const PhpValue& b) noexcept {
    // Kinds are compared before values, so 1 === 1.0 is false, and the accessors below are called
    // on the kind they belong to.
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case PhpValue::Kind::Null:
        return true;
    case PhpValue::Kind::Bool:
        return a.bool_value() == b.bool_value();
    case PhpValue::Kind::Int:
        return a.int_value() == b.int_value();
    case PhpValue::Kind::Float:
        // Plain floating-point equality: NaN is not identical to itself, while 0.0 and -0.0 are
        // identical.
        return a.float_value() == b.float_value();
    case PhpValue::Kind::String:
        return a.string() == b.string();
    default:
        return false;
    }
}

std::string php_string_to_string(const PhpString& s) { return s.to_string_lossy(); }

// The entry that recursive evaluation goes through: it counts the step, bounds the nesting, makes
// sure of stack space and only then dispatches to eval_expr_inner. Calling eval_expr_inner
// directly would skip these limits.
Result<PhpValue> Evaluator::eval_expr(const ast::Expr& expr) {
    EV_TRY(tick());
    // The guard does not exist yet when this test fails, so the failing path has to undo the
    // increment by hand. Depth 4096 is still evaluated; 4097 is the first to fail.
    if (++expr_depth > MAX_EXPR_DEPTH) {
        --expr_depth;
        return std::unexpected(VmError::parse_error("expression evaluation depth exceeded"));
    }
    DepthGuard guard{expr_depth};
    // The depth limit counts nested expressions, not bytes of native stack, so the stack needs its
    // own check at each level.
    return utils::stack::grow([&] { return eval_expr_inner(expr); });
}

// True for the globals name itself and for a variable recorded in globals_aliases. The emptiness
// test spares the lookup in runs that made no alias.
bool Evaluator::is_globals_base(std::string_view name) const {
    return detail::is_globals_name(name) || (!globals_aliases.empty() && globals_aliases.find(name) != globals_aliases.end());
}

// Only the globals name itself yields the array of globals here. An alias is an ordinary variable
// when read whole; its special treatment applies to element access, through is_globals_base.
Result<PhpValue> Evaluator::eval_variable(std::string_view name) {
    if (detail::is_globals_name(name)) return globals_array();
    return get_var(name);
}

// Reads one global variable by name straight from the global scope, without going through
// globals_array(). A name that is not set gives null. base_name serves only the trace line, which
// shows the base as the script spelled it.
Result<PhpValue> Evaluator::eval_globals_element(const std::string& base_name, const ast::Expr& index) {
    const PhpValue key = EV_VALUE(eval_expr(index));
    const std::string name = php_string_to_string(key.to_php_string());
    // Taken after the index has been evaluated: the index may itself run script code that adds or
    // changes globals, which would make an iterator found earlier stale.
    const auto& globals = global_scope().vars;
    const auto it = globals.find(name);
    PhpValue result = it == globals.end() ? PhpValue() : it->second;
    if (vm_.debug_traces.globals_reads) {
        // Both names come from the script and are escaped before they reach stderr.
        const std::string line = fmt::format("TRACE: ${}['{}'] => {}\n", escaped(base_name), escaped(name),
                                             trace_description(result));
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    return result;
}

// Dispatches on the node's type at compile time. Simple nodes are answered in place and the larger
// ones handed to their own methods. The last branch asserts that only Instanceof is left, so a new
// node type fails to compile until it gets a branch here.
Result<PhpValue> Evaluator::eval_expr_inner(const ast::Expr& expr) {
    return std::visit(
        [&](const auto& e) -> Result<PhpValue> {
            using T = std::decay_t<decltype(e)>;
            using E = ast::Expr;
            if constexpr (std::is_same_v<T, E::IntLiteral>) {
                return PhpValue::from_int(e.value);
            } else if constexpr (std::is_same_v<T, E::FloatLiteral>) {
                return PhpValue::from_float(e.value);
            } else if constexpr (std::is_same_v<T, E::StringLiteral>) {
                return PhpValue::from_bytes(detail::literal_bytes(e));
            } else if constexpr (std::is_same_v<T, E::Null> || std::is_same_v<T, E::ListExpr>) {
                // A list() has a meaning only as an assignment target; evaluated as a value of its
                // own it is null.
                return PhpValue();
            } else if constexpr (std::is_same_v<T, E::True>) {
                return PhpValue::from_bool(true);
            } else if constexpr (std::is_same_v<T, E::False>) {
                return PhpValue::from_bool(false);
            } else if constexpr (std::is_same_v<T, E::Variable>) {
                return eval_variable(e.name);
            } else if constexpr (std::is_same_v<T, E::VariableVariable>) {
                const PhpValue name = EV_VALUE(eval_expr(*e.name));
                // Goes through eval_variable rather than get_var, so that a name computed as
                // GLOBALS also yields the array of globals.
                return eval_variable(php_string_to_string(name.to_php_string()));
            } else if constexpr (std::is_same_v<T, E::Globals>) {
                return globals_array();
            } else if constexpr (std::is_same_v<T, E::ArrayAccess>) {
                // Element reads of the globals array, by name or by alias, are caught before the
                // general path and looked up directly in the global scope. Only other bases reach
                // eval_array_access.
                if (const auto* base = std::get_if<E::Variable>(&e.base->node); base && is_globals_base(base->name))
                    return simulated_element_read(*e.base, EV_VALUE(eval_globals_element(base->name, *e.index)));
                if (std::holds_alternative<E::Globals>(e.base->node))
                    return simulated_element_read(*e.base, EV_VALUE(eval_globals_element("GLOBALS", *e.index)));
                return eval_array_access(e);
            } else if constexpr (std::is_same_v<T, E::FunctionCall>) {
                return eval_function_call(*e.name, e.args);
            } else if constexpr (std::is_same_v<T, E::Eval> || std::is_same_v<T, E::Assert>) {
                // The argument of assert is run as code, just like that of eval.
                return eval_eval(*e.code);
            } else if constexpr (std::is_same_v<T, E::DefineCall>) {
                const PhpValue name = EV_VALUE(eval_expr(*e.name));
                std::string text = php_string_to_string(name.to_php_string());
                PhpValue v = EV_VALUE(eval_expr(*e.value));
                // The entry is charged after both operands have been evaluated and before the
                // table grows, so a run over its limit fails without storing the constant.
                EV_TRY(charge_memory(run_memory::name_entry(text.size())));
                note_table_entry(text);
                // Defining a name again replaces its earlier value, and the result is true in
                // either case.
                constants.insert_or_assign(std::move(text), std::move(v));
                return PhpValue::from_bool(true);
            } else if constexpr (std::is_same_v<T, E::DefinedCall>) {
                const PhpValue name = EV_VALUE(eval_expr(*e.name));
                return PhpValue::from_bool(constants.contains(php_string_to_string(name.to_php_string())));
            } else if constexpr (std::is_same_v<T, E::Isset>) {
                return eval_isset(e);
            } else if constexpr (std::is_same_v<T, E::EmptyCheck>) {
                return eval_empty(e);
            } else if constexpr (std::is_same_v<T, E::Die>) {
                return eval_die(e);
            } else if constexpr (std::is_same_v<T, E::BinaryOp>) {
                return eval_binary(e);
            } else if constexpr (std::is_same_v<T, E::UnaryOp>) {
                return eval_unary(e);
            } else if constexpr (std::is_same_v<T, E::PreIncDec>) {
                return eval_inc_dec(e.var, e.is_increment, true);
            } else if constexpr (std::is_same_v<T, E::PostIncDec>) {
                return eval_inc_dec(e.var, e.is_increment, false);
            } else if constexpr (std::is_same_v<T, E::PreIncDecExpr> || std::is_same_v<T, E::PostIncDecExpr>) {
                constexpr bool pre = std::is_same_v<T, E::PreIncDecExpr>;
                // The operand is tried as an array element, then as a property, then as something
                // that resolves to a variable name. The first two answer none before they evaluate
                // any part of the operand, so falling through does not run its side effects twice.
                std::optional<PhpValue> element = EV_VALUE(eval_inc_dec_element(*e.expr, e.is_increment, pre));
                if (element) return std::move(*element);
                std::optional<PhpValue> member = EV_VALUE(eval_inc_dec_member(*e.expr, e.is_increment, pre));
                if (member) return std::move(*member);
                std::string name = EV_VALUE(resolve_inc_dec_target(*e.expr));
                return eval_inc_dec(std::move(name), e.is_increment, std::is_same_v<T, E::PreIncDecExpr>);
            } else if constexpr (std::is_same_v<T, E::Ternary>) {
                return eval_ternary(e);
            } else if constexpr (std::is_same_v<T, E::NullCoalesce>) {
                PhpValue left = EV_VALUE(eval_expr(*e.left));
                // An undefined variable already reads as null, so no separate isset test is
                // needed. The right side is evaluated only when the left is null.
                if (!left.is_null()) return left;
                return eval_expr(*e.right);
            } else if constexpr (std::is_same_v<T, E::ArrayLiteral>) {
                return eval_array_literal(e);
            } else if constexpr (std::is_same_v<T, E::Cast>) {
                return eval_cast(e);
            } else if constexpr (std::is_same_v<T, E::ErrorSuppress>) {
                return eval_error_suppress(e);
            } else if constexpr (std::is_same_v<T, E::Assign>) {
                return eval_assign(e);
            } else if constexpr (std::is_same_v<T, E::CompoundAssign>) {
                return eval_compound_assign(e);
            } else if constexpr (std::is_same_v<T, E::Print>) {
                const PhpValue v = EV_VALUE(eval_expr(*e.expr));
                write_output(v.to_php_string().bytes());
                // As in PHP, print is an expression whose value is 1.
                return PhpValue::from_int(1);
            } else if constexpr (std::is_same_v<T, E::ConstantRef>) {
                if (const auto it = constants.find(e.name); it != constants.end()) return it->second;
                return PhpValue::from_bytes(e.name);
            } else if constexpr (std::is_same_v<T, E::New>) {
                return eval_new(e);
            } else if constexpr (std::is_same_v<T, E::StaticMethodCall>) {
                return eval_static_method_call(e);
            } else if constexpr (std::is_same_v<T, E::MethodCall>) {
                return eval_method_call(e);
            } else if constexpr (std::is_same_v<T, E::PropertyAccess>) {
                return eval_property_access(e);
            } else if constexpr (std::is_same_v<T, E::StaticAccess>) {
                return eval_static_access(e);
            } else if constexpr (std::is_same_v<T, E::Closure>) {
                return eval_closure(e);
            } else if constexpr (std::is_same_v<T, E::This>) {
                // Outside any method the stack is empty and $this reads as null; inside nested
                // calls the innermost object is on top.
                return this_stack.empty() ? PhpValue() : this_stack.back();
            } else if constexpr (std::is_same_v<T, E::NewDynamic>) {
                return eval_new_dynamic(e);
            } else if constexpr (std::is_same_v<T, E::PropertyAccessDynamic>) {
                return eval_property_access_dynamic(e);
            } else {
                static_assert(std::is_same_v<T, E::Instanceof>);
                const PhpValue v = EV_VALUE(eval_expr(*e.expr));
                // Class names are compared without regard to letter case, against the object's own
                // class name. A value that is not an object gives false.
                return PhpValue::from_bool(v.is_object() &&
                                           detail::ascii_lower(v.object().class_name) == detail::ascii_lower(e.class_name));
            }
        },
        expr.node);
}

Result<PhpValue> Evaluator::eval_args_for_effect(std::span<const ast::Expr> args) {
    // Arguments run from left to right, and the first error ends the walk, leaving the later ones
    // unevaluated.
    for (const auto& arg : args) (void)EV_VALUE(eval_expr(arg));
    return PhpValue();
}

// Joins a whole chain of concatenations in one go: flatten the left spine, evaluate the operands
// in source order, then copy their bytes into a single buffer. Joining pair by pair would nest one
// evaluation per operator and copy the growing prefix again each time.
Result<PhpValue> Evaluator::eval_concat_chain(const ast::Expr& left, const ast::Expr& right) {
    // The left spine of a . b . c . d, flattened: no recursion per operand. Most
    // chains are short and keep their operands on the stack.
    constexpr std::size_t INLINE_OPERANDS = 16;
    std::array<const ast::Expr*, INLINE_OPERANDS> inline_operands{};
    std::vector<const ast::Expr*> spilled;
    std::size_t count = 0;
    // The first operand past the inline array moves the 16 gathered so far into the vector, which
    // from then on holds the complete list. That is why an empty vector means that the inline
    // array is the one to use.
    const auto add = [&](const ast::Expr* operand) {
        if (count < INLINE_OPERANDS) {
            inline_operands[count] = operand;
        } else {
            if (spilled.empty()) spilled.assign(inline_operands.begin(), inline_operands.end());
            spilled.push_back(operand);
        }
        ++count;
    };
    // The walk meets operands from right to left. For a . b . c . d the left side is (a . b) . c,
    // which adds c, then b, then a; the reversal below restores source order, and d is gathered
    // last as the right side.
    const ast::Expr* node = &left;
    for (;;) {
        const auto* op = std::get_if<ast::Expr::BinaryOp>(&node->node);
        if (!op || op->op != ast::BinOp::Concat) break;
        add(op->right.get());
        node = op->left.get();
    }
    add(node);
    const std::span<const ast::Expr*> spine =
        spilled.empty() ? std::span<const ast::Expr*>(inline_operands.data(), count) : std::span<const ast::Expr*>(spilled);
    std::reverse(spine.begin(), spine.end());

    // The operands' bytes are gathered first, so that the result is made once, at its
    // own size: views into the literals and into the operands' strings, held here.
    // Most chains join two to four operands.
    constexpr std::size_t INLINE_PARTS = 4;
    // The spine plus the right operand, which is kept apart from it.
    const std::size_t operands = count + 1;
    std::array<std::string_view, INLINE_PARTS> inline_parts;
    std::array<PhpString, INLINE_PARTS> inline_held;
    std::vector<std::string_view> spilled_parts;
    std::vector<PhpString> spilled_held;
    // The vectors get their full size before any operand is gathered. The parts are views into the
    // strings in held, and growing a vector later could move those strings and leave the views
    // dangling.
    if (operands > INLINE_PARTS) {
        spilled_parts.resize(operands);
        spilled_held.resize(operands);
    }
    const std::span<std::string_view> parts = spilled_parts.empty() ? std::span<std::string_view>(inline_parts)
                                                                    : std::span<std::string_view>(spilled_parts);
    const std::span<PhpString> held =
        spilled_held.empty() ? std::span<PhpString>(inline_held) : std::span<PhpString>(spilled_held);
    const std::size_t limit = vm_.max_string_bytes;
    std::size_t total = 0;
    std::size_t gathered = 0;
    // False once the limit cut the result short.
    const auto gather = [&](const ast::Expr& operand) -> Result<bool> {
        // A literal operand is read here without eval_expr, so this tick is what counts its step.
        EV_TRY(tick());
        std::string_view bytes;
        if (const auto* literal = std::get_if<ast::Expr::StringLiteral>(&operand.node)) {
            EV_TRY(literal_step());
            bytes = detail::literal_bytes(*literal);
        } else {
            const PhpValue v = EV_VALUE(eval_expr(operand));
            // The string is kept in held because v ends with this block, while the view of its
            // bytes is needed until the final copy.
            held[gathered] = v.to_php_string();
            bytes = held[gathered].bytes();
        }
        // The total never passes the limit, so limit - total cannot wrap. With a limit of 10 and 8
        // bytes gathered, an operand of 5 bytes contributes its first 2 and the gathering reports
        // that it was cut short.
        const bool whole = total + bytes.size() <= limit;
        if (!whole) bytes = bytes.substr(0, limit - total);
        parts[gathered++] = bytes;
        total += bytes.size();
        return whole;
    };
    bool whole = true;
    for (const ast::Expr* operand : spine) {
        whole = EV_VALUE(gather(*operand));
        // Once the limit is reached the remaining operands are not evaluated at all, so their side
        // effects do not happen either.
        if (!whole) break;
    }
    if (whole) EV_TRY(gather(right));
    // The copy's whole cost is known: charged before it is made.
    if (!run_work::charge(total)) EV_TRY(check_memory());
    EV_TRY(charge_memory(PhpString::storage_bytes_for(total)));
    std::string buffer;
    buffer.reserve(total);
    // Only the parts really gathered are joined; after a cut the later entries were never set.
    for (const std::string_view part : parts.first(gathered)) buffer.append(part);
    return PhpValue(PhpString(std::move(buffer)));
}

// Concatenation and the short-circuit operators come first because they decide themselves which
// operands to evaluate. For the rest, both operands are evaluated, left before right, and the
// operator is then applied to the two values.
Result<PhpValue> Evaluator::eval_binary(const ast::Expr::BinaryOp& e) {
    using ast::BinOp;
    switch (e.op) {
    case BinOp::Concat:
        return eval_concat_chain(*e.left, *e.right);
    case BinOp::LogicalAnd:
    case BinOp::KeywordAnd: {
        PhpValue left = EV_VALUE(eval_expr(*e.left));
        // The deciding operand is returned as it stands, not turned into a boolean: 0 && f() gives
        // 0 and does not call f.
        if (!left.to_bool()) return left;
        return eval_expr(*e.right);
    }
    case BinOp::LogicalOr:
    case BinOp::KeywordOr: {
        PhpValue left = EV_VALUE(eval_expr(*e.left));
        // The mirror case: a truthy left side is the result itself and the right side does not
        // run, so "a" || f() gives "a".
        if (left.to_bool()) return left;
        return eval_expr(*e.right);
    }
    default:
        break;
    }
    const PhpValue l = EV_VALUE(eval_expr(*e.left));
    const PhpValue r = EV_VALUE(eval_expr(*e.right));
    PhpValue out;
    switch (e.op) {
    case BinOp::Add: out = l.add(r); break;
    case BinOp::Sub: out = l.sub(r); break;
    case BinOp::Mul: out = l.mul(r); break;
    case BinOp::Div: out = l.div(r); break;
    case BinOp::Mod: out = l.modulo(r); break;
    case BinOp::Pow: out = detail::power(l, r); break;
    case BinOp::BitAnd: out = PhpValue::from_int(l.to_int() & r.to_int()); break;
    case BinOp::BitOr: out = PhpValue::from_int(l.to_int() | r.to_int()); break;
    case BinOp::BitXor: out = l.bitwise_xor(r); break;
    case BinOp::ShiftLeft: out = PhpValue::from_int(ci::shift_left_masked(l.to_int(), r.to_int())); break;
    case BinOp::ShiftRight: out = PhpValue::from_int(ci::shift_right_masked(l.to_int(), r.to_int())); break;
    // A match reported by simulated_input_equal counts as equality before the values are compared.
    // The four equality operators consult it in the same way, so == and != stay exact opposites,
    // as do === and !==.
    case BinOp::Equal: out = PhpValue::from_bool(simulated_input_equal(l, r) || l.eq_loose(r)); break;
    case BinOp::NotEqual: out = PhpValue::from_bool(!simulated_input_equal(l, r) && !l.eq_loose(r)); break;
    case BinOp::Identical: out = PhpValue::from_bool(simulated_input_equal(l, r) || identical(l, r)); break;
    case BinOp::NotIdentical: out = PhpValue::from_bool(!simulated_input_equal(l, r) && !identical(l, r)); break;
    // The orderings all rest on less_than: a > b is b < a, and a <= b holds exactly when b < a
    // does not.
    case BinOp::Less: out = PhpValue::from_bool(l.less_than(r)); break;
    case BinOp::Greater: out = PhpValue::from_bool(r.less_than(l)); break;
    case BinOp::LessEq: out = PhpValue::from_bool(!r.less_than(l)); break;
    case BinOp::GreaterEq: out = PhpValue::from_bool(!l.less_than(r)); break;
    case BinOp::LogicalXor: out = PhpValue::from_bool(l.to_bool() != r.to_bool()); break;
    default: break;
    }
    // Reading long numeric strings, walking arrays and comparing long strings charge
    // the run's work meter: an operator that the meter cut short answers no value, as
    // it may be the script's last step.
    EV_TRY(check_memory());
    return out;
}

Result<PhpValue> Evaluator::eval_unary(const ast::Expr::UnaryOp& e) {
    const PhpValue v = EV_VALUE(eval_expr(*e.operand));
    // The cases sit in a lambda so that each successful result passes the memory check below
    // before it is handed out.
    const auto value = [&]() -> Result<PhpValue> {
        switch (e.op) {
        case ast::UnaryOp::Negate:
            // Wrapping negation: the smallest 64-bit integer has no positive counterpart and
            // negates to itself, where a plain minus would be undefined behaviour in C++.
            if (v.is_int()) return PhpValue::from_int(ci::wrapping_neg(v.int_value()));
            if (v.is_float()) return PhpValue::from_float(-v.float_value());
            return PhpValue::from_int(ci::wrapping_neg(v.to_int()));
        case ast::UnaryOp::Not:
            return PhpValue::from_bool(!v.to_bool());
        case ast::UnaryOp::BitwiseNot:
            if (v.is_string()) {
                // The copy is charged for memory and work before it is made, as its size is
                // already known.
                EV_TRY(charge_memory(run_memory::string_heap(v.string().size())));
                if (!run_work::charge(v.string().size())) EV_TRY(check_memory());
                std::string bytes(v.string().bytes());
                // Each byte is complemented on its own, so the length stays the same: 0x41 becomes
                // 0xBE. The casts keep the arithmetic on unsigned bytes.
                for (char& c : bytes) c = static_cast<char>(~static_cast<unsigned char>(c));
                return PhpValue(PhpString(std::move(bytes)));
            }
            return PhpValue::from_int(~v.to_int());
        case ast::UnaryOp::Plus:
            if (v.is_int() || v.is_float()) return v;
            return PhpValue::from_int(v.to_int());
        }
        return PhpValue();
    };
    // As for the binary operators: no value from an operand read cut short.
    PhpValue out = EV_VALUE(value());
    EV_TRY(check_memory());
    return out;
}

namespace {

// The string ++ makes of a text that is no number: the last letter or digit steps on
// ("a" to "b", "z" to "a" with a carry into the byte before it, "Z" to "A", "9" to "0");
// a carry out of the first byte prepends "a", "A" or "1", as the kind of that byte.
// Any other byte stops the walk unchanged. A result longer than `max_bytes` is not
// made: the text stays as it was.
PhpValue incdec_next_text(const PhpString& text, std::size_t max_bytes) {
    (void)value::charge_bytes(text.size());
    std::string s(text.bytes());
    enum class Kind : std::uint8_t { Lower, Upper, Digit } last = Kind::Digit;
    bool carry = false;
    // Walks from the last byte towards the first while there is a carry: "Az" becomes "Ba", and
    // "a9" becomes "b0". In "Zz9" every byte carries, leaving "Aa0", and the prefix added
    // afterwards makes it "AAa0".
    for (std::size_t pos = s.size(); pos-- > 0;) {
        char& c = s[pos];
        if (c >= 'a' && c <= 'z') {
            last = Kind::Lower;
            carry = c == 'z';
            c = carry ? 'a' : static_cast<char>(c + 1);
        } else if (c >= 'A' && c <= 'Z') {
            last = Kind::Upper;
            carry = c == 'Z';
            c = carry ? 'A' : static_cast<char>(c + 1);
        } else if (c >= '0' && c <= '9') {
            last = Kind::Digit;
            carry = c == '9';
            c = carry ? '0' : static_cast<char>(c + 1);
        } else {
            // Clearing the carry ends the walk and also prevents a prefix: "a-9" becomes "a-0",
            // since the dash absorbs the carry.
            carry = false;
        }
        if (!carry) break;
    }
    // A carry is left only when the walk ran past the first byte, so last is then the kind of that
    // first byte. An empty text does not get here, as incdec_next answers it beforehand.
    if (carry) {
        // Only this insertion can make the text longer, so this is the one place that needs the
        // limit.
        if (s.size() + 1 > max_bytes) return PhpValue(text);
        s.insert(s.begin(), last == Kind::Lower ? 'a' : last == Kind::Upper ? 'A' : '1');
    }
    return PhpValue(PhpString(std::move(s)));
}

// What ++ and -- make of a value, as in PHP 7: numbers and numeric strings count by
// one (integers wrap, as every integer operation here does); null becomes 1 on ++ and
// stays null on --; the empty string becomes "1" on ++ and -1 on --; any other string
// steps on as text on ++ and stays as it is on --; booleans, arrays, objects and
// closures stay as they are.
PhpValue incdec_next(const PhpValue& v, bool increment, std::size_t max_string_bytes) {
    const PhpValue one = PhpValue::from_int(1);
    switch (v.kind()) {
    case PhpValue::Kind::Null:
        return increment ? one : v;
    case PhpValue::Kind::Int:
    case PhpValue::Kind::Float:
        return increment ? v.add(one) : v.sub(one);
    case PhpValue::Kind::String: {
        const PhpString& text = v.string();
        if (text.is_empty()) return increment ? PhpValue::from_bytes("1") : PhpValue::from_int(-1);
        // The numeric test has to come before the step as text: "9" becomes the integer 10,
        // whereas the text walk would give the string "10".
        if (const auto n = value::php7_numeric_string(text.bytes())) {
            const PhpValue number = PhpValue::from_number(*n);
            return increment ? number.add(one) : number.sub(one);
        }
        return increment ? incdec_next_text(text, max_string_bytes) : v;
    }
    default:
        return v;
    }
}

}  // namespace

// Counts a plain variable. An undefined one reads as null, so $x++ creates it with 1 and evaluates
// to null, while ++$x evaluates to 1.
Result<PhpValue> Evaluator::eval_inc_dec(std::string name, bool is_increment, bool pre) {
    PhpValue old = get_var(name);
    PhpValue next = incdec_next(old, is_increment, vm_.max_string_bytes);
    // Checked before the store, so a count made from a read that was cut short does not reach the
    // variable.
    EV_TRY(check_memory());
    if (pre) {
        set_var(std::move(name), next);
        return next;
    }
    set_var(std::move(name), std::move(next));
    return old;
}

// Counts an array element reached through a variable or the globals array. None means that the
// operand has another shape, and it is decided before any index is evaluated, so that the caller
// can try the next form.
Result<std::optional<PhpValue>> Evaluator::eval_inc_dec_element(const ast::Expr& operand, bool is_increment,
                                                                 bool pre) {
    std::vector<const ast::Expr*> indexes;
    const ast::Expr* node = &operand;
    while (const auto* access = std::get_if<ast::Expr::ArrayAccess>(&node->node)) {
        indexes.push_back(access->index.get());
        node = access->base.get();
    }
    const auto* root = std::get_if<ast::Expr::Variable>(&node->node);
    const bool globals = std::holds_alternative<ast::Expr::Globals>(node->node) || (root && is_globals_base(root->name));
    // Element access on the globals array is handled here for a single index only, since that
    // index names a global variable and not an array key.
    if (indexes.empty() || (!root && !globals) || (globals && indexes.size() > 1)) return std::optional<PhpValue>();
    auto step = [&](const PhpValue& v) { return incdec_next(v, is_increment, vm_.max_string_bytes); };

    if (globals) {
        // $GLOBALS['x']++ counts the global variable x.
        const PhpValue key = EV_VALUE(eval_expr(*indexes.front()));
        std::string name = php_string_to_string(key.to_php_string());
        Scope& global = scopes.front();
        // Looked up after the key was evaluated, because the key expression may add globals. The
        // old value is copied out, so it outlives the write below.
        const auto it = global.vars.find(name);
        PhpValue old = it == global.vars.end() ? PhpValue() : it->second;
        PhpValue next = step(old);
        // Only a new name adds an entry to the table, so only then is one charged and noted. Both
        // steps need the name before it is moved into the map.
        if (it == global.vars.end()) {
            EV_TRY(charge_memory(run_memory::name_entry(name.size())));
            global.note_name(name);
        }
        global.vars.insert_or_assign(std::move(name), next);
        return std::optional<PhpValue>(pre ? std::move(next) : std::move(old));
    }

    // The indexes were collected from the outside in: $a[1][2] gives 2, then 1. Reversing them
    // puts both evaluation and the write path in source order.
    std::reverse(indexes.begin(), indexes.end());
    std::vector<std::optional<PhpValue>> keys;
    keys.reserve(indexes.size());
    for (const ast::Expr* index : indexes) keys.emplace_back(EV_VALUE(eval_expr(*index)));

    // The slot is fetched only after all indexes have run: their code may change the scope's
    // variables, which could leave an earlier pointer dangling.
    PhpValue* slot = var_slot(root->name);
    // Moving the array out of its slot avoids a second owner, which under copy-on-write would
    // force a copy at the write. The variable is hollow until set_var puts the container back, so
    // nothing in between may return early.
    PhpValue container = slot ? std::move(*slot) : get_var(root->name);
    PhpValue old = container;
    // Reads down one key at a time; a missing element on the way gives null, which ++ then counts
    // as 1. The first step also drops the extra handle on the container.
    for (const auto& key : keys) old = array_access(old, *key);
    PhpValue next = step(old);
    // A root that is neither an array nor a string is replaced by an empty array, so counting an
    // element of an undefined variable creates the array.
    if (!container.is_array() && !container.is_string()) container = PhpValue(PhpArray());
    // The path is every key but the last: for $a[1][2] it holds 1, and 2 is the final key.
    const std::span<const std::optional<PhpValue>> path(keys.data(), keys.size() - 1);
    auto written = set_nested_array(container, path, keys.back(), next, vm_.max_array_entries);
    // The container goes back before the write's error is looked at. Returning the error first
    // would leave the variable emptied by the move.
    set_var(root->name, std::move(container));
    EV_TRY(written);
    return std::optional<PhpValue>(pre ? std::move(next) : std::move(old));
}

// Counts an object property or a static property by rebuilding the operand as an assignment
// target, so that the read and the write go through the same read_target and assign_target as
// other assignments. None leaves the operand to the caller.
Result<std::optional<PhpValue>> Evaluator::eval_inc_dec_member(const ast::Expr& operand, bool is_increment, bool pre) {
    using E = ast::Expr;
    using T = ast::AssignTarget;
    // The chain of properties down to the variable or `$this` that holds the object,
    // or the static property itself.
    std::vector<const E*> steps;  // outermost first
    const E* node = &operand;
    for (;;) {
        if (const auto* p = std::get_if<E::PropertyAccess>(&node->node)) {
            steps.push_back(node);
            node = p->object.get();
        } else if (const auto* d = std::get_if<E::PropertyAccessDynamic>(&node->node)) {
            steps.push_back(node);
            node = d->object.get();
        } else {
            break;
        }
    }
    std::optional<T> target;
    // A member spelled with a leading $ is a static property, and the sign is cut off for the
    // target: A::$n gives class A and property n. Any other member is not counted here.
    if (const auto* st = std::get_if<E::StaticAccess>(&node->node); st && st->member.starts_with('$'))
        target = T::StaticProperty{st->class_name, st->member.substr(1)};
    else if (const auto* var = std::get_if<E::Variable>(&node->node); var && !steps.empty())
        target = T::Variable{var->name};
    else if (std::holds_alternative<E::This>(node->node) && !steps.empty())
        target = T::Variable{"this"};
    // A bare variable has no property steps and ends here as well; the caller then counts it by
    // name.
    if (!target) return std::optional<PhpValue>();
    // The steps were collected from the outside in, so the target is built from the end of the
    // list. For $this->a->b it starts at this, wraps it in property a, and wraps that in property
    // b.
    for (std::size_t i = steps.size(); i-- > 0;) {
        if (const auto* p = std::get_if<E::PropertyAccess>(&steps[i]->node))
            target = T::ObjectProperty{ast::box(std::move(*target)), p->property};
        else
            target = T::ObjectPropertyDynamic{ast::box(std::move(*target)),
                                              ast::box(*std::get<E::PropertyAccessDynamic>(steps[i]->node).property)};
    }
    const PhpValue old = EV_VALUE(read_target(*target));
    PhpValue next = incdec_next(old, is_increment, vm_.max_string_bytes);
    // The new value is passed without a move because the prefix form still has to return it.
    EV_TRY(assign_target(*target, next));
    return std::optional<PhpValue>(pre ? std::move(next) : old);
}

// The operand is evaluated once, and its value is then converted or, for an array cast of an
// array, returned unchanged.
Result<PhpValue> Evaluator::eval_cast(const ast::Expr::Cast& e) {
    PhpValue v = EV_VALUE(eval_expr(*e.expr));
    switch (e.type) {
    // A number read from a long string that the run's work meter cut short is no value.
    case ast::CastType::Int: {
        const std::int64_t i = v.to_int();
        EV_TRY(check_memory());
        return PhpValue::from_int(i);
    }
    case ast::CastType::Float: {
        const double f = v.to_float();
        EV_TRY(check_memory());
        return PhpValue::from_float(f);
    }
    case ast::CastType::String: return PhpValue(v.to_php_string());
    case ast::CastType::Bool: return PhpValue::from_bool(v.to_bool());
    case ast::CastType::Array: {
        if (v.is_array()) return v;
        PhpArray a;
        // A value that is not an array becomes the single element of a new one under the integer
        // key 0: (array)"x" is [0 => "x"].
        a.as_mut_map().insert(PhpArrayKey(std::int64_t{0}), std::move(v));
        return PhpValue(std::move(a));
    }
    }
    return PhpValue();
}

}  // namespace php_vm::evaluator
