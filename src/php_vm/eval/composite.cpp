// Composite expressions: conditionals, presence tests, array literals and element
// reads, assignments, @, output and termination, closures.
#include <algorithm>
#include <utility>

#include "php_vm/checked_int.hpp"
#include "php_vm/eval/eval_internal.hpp"
#include "php_vm/php_vm.hpp"

namespace php_vm::evaluator {

// Only the chosen branch is evaluated, so side effects in the other never happen. In the short
// form `a ?: b` there is no then_expr, and the condition's value is returned as already computed;
// evaluating it again would repeat its side effects.
Result<PhpValue> Evaluator::eval_ternary(const ast::Expr::Ternary& e) {
    PhpValue condition = EV_VALUE(eval_expr(*e.condition));
    if (condition.to_bool()) {
        if (!e.then_expr) return condition;
        return eval_expr(**e.then_expr);
    }
    return eval_expr(*e.else_expr);
}

// Stops at the first operand that is missing or null, so later operands are not evaluated. A
// failing operand ends the whole check with its error.
Result<PhpValue> Evaluator::eval_isset(const ast::Expr::Isset& e) {
    for (const auto& operand : e.exprs) {
        bool set = false;
        if (const auto* var = std::get_if<ast::Expr::Variable>(&operand.node)) {
            // Plain variables are looked up in their scope directly instead of through eval_expr,
            // since a missing name is an ordinary answer here.
            const Scope& holder = scopes[holder_index(var->name)];
            if (const auto it = holder.vars.find(var->name); it != holder.vars.end() && !it->second.is_null()) {
                set = true;
            } else if (is_superglobal(var->name)) {
                // A superglobal that is missing or null in the holding scope gets a second look in
                // the global scope.
                const auto& globals = global_scope().vars;
                const auto g = globals.find(var->name);
                set = g != globals.end() && !g->second.is_null();
            }
        } else {
            set = !EV_VALUE(eval_expr(operand)).is_null();
        }
        if (!set) return PhpValue::from_bool(false);
    }
    return PhpValue::from_bool(true);
}

Result<PhpValue> Evaluator::eval_empty(const ast::Expr::EmptyCheck& e) {
    if (const auto* var = std::get_if<ast::Expr::Variable>(&e.expr->node))
        return PhpValue::from_bool(!get_var(var->name).to_bool());
    const PhpValue v = EV_VALUE(eval_expr(*e.expr));
    return PhpValue::from_bool(!v.to_bool());
}

// Builds the array in source order, with next_index holding the key for the next element written
// without one. Keys are evaluated before their values.
Result<PhpValue> Evaluator::eval_array_literal(const ast::Expr::ArrayLiteral& e) {
    PhpArray result;
    auto& map = result.as_mut_map();
    // None once an integer key PHP_INT_MAX was used: there is no next automatic key.
    std::optional<std::int64_t> next_index = 0;
    for (const auto& element : e.elements) {
        std::optional<PhpArrayKey> key;
        if (element.key) {
            const PhpValue k = EV_VALUE(eval_expr(*element.key));
            key = php_value_to_array_key(k);
            // Only an integer key at or above next_index moves it. In `[5 => 'a', 'b']` the key 5
            // raises it from 0 to 6, so 'b' lands at 6; a key of -3 would leave it at 0. INT64_MAX
            // empties it because adding 1 would overflow, and it then stays empty for the rest of
            // the literal.
            if (key->is_int() && next_index && key->as_int() >= *next_index)
                next_index = key->as_int() == INT64_MAX ? std::nullopt : std::optional(key->as_int() + 1);
        } else if (next_index) {
            key = PhpArrayKey(*next_index);
            next_index = *next_index == INT64_MAX ? std::nullopt : std::optional(*next_index + 1);
        }
        // The value is evaluated even when no key is left, so its side effects still happen before
        // the element is dropped.
        PhpValue v = EV_VALUE(eval_expr(element.value));
        // Checked before insertion, and without regard to whether the key already exists. With a
        // limit of 3, an element that finds three entries fails and reports 4.
        if (map.size() + 1 > vm_.max_array_entries) return std::unexpected(VmError::array_size_limit(map.size() + 1));
        // PHP drops an element that has no next key to go under.
        if (!key) continue;
        // Memory is charged before the map grows, so a refused charge leaves no entry behind.
        EV_TRY(charge_memory(map.insert_bytes()));
        map.insert(std::move(*key), std::move(v));
    }
    return PhpValue(std::move(result));
}

Result<PhpValue> Evaluator::eval_array_access(const ast::Expr::ArrayAccess& e) {
    const PhpValue base = EV_VALUE(eval_expr(*e.base));
    const PhpValue index = EV_VALUE(eval_expr(*e.index));
    return simulated_element_read(*e.base, array_access(base, index));
}

// The value is computed before the target is touched, and it is also the result of the expression,
// which lets `$a = $b = 1` chain.
Result<PhpValue> Evaluator::eval_assign(const ast::Expr::Assign& e) {
    PhpValue v = EV_VALUE(eval_expr(*e.value));
    EV_TRY(assign_target(*e.target, v));
    return v;
}

// Computes and stores the new value, then returns it. An empty optional means a concatenation
// would exceed max_string_bytes: nothing is stored and `current` holds the old value. Read
// `current` only in that case, because a successful in-place append never fills it.
Result<std::optional<PhpValue>> Evaluator::compound_value(const ast::AssignTarget& target, ast::CompoundOp op,
                                                          const PhpValue& rhs, PhpValue& current) {
    const std::size_t limit = vm_.max_string_bytes;
    // A decoder appends to its output one piece at a time: append in place rather than
    // copy the whole string for every piece.
    if (op == ast::CompoundOp::Concat) {
        PhpValue* slot = nullptr;
        const auto* var = std::get_if<ast::AssignTarget::Variable>(&target.node);
        if (var && !is_globals_base(var->name))
            slot = var_slot(var->name);
        else if (const auto* sp = std::get_if<ast::AssignTarget::StaticProperty>(&target.node))
            slot = EV_VALUE(static_property_slot(sp->class_name, sp->property));
        // A null slot or a non-string value falls through to the general path below. With 5 in the
        // variable, `.= 'a'` goes that way and stores "5a".
        if (slot && slot->is_string()) {
            const PhpString piece = rhs.to_php_string();
            // The limit itself is allowed: with a limit of 10, 8 + 2 bytes fit and 8 + 3 are
            // refused.
            if (slot->string().size() + piece.size() > limit) {
                current = *slot;
                return std::optional<PhpValue>();
            }
            // Charged before the append, so a failure leaves the stored string as it was.
            EV_TRY(charge_memory(slot->string().append_bytes(piece.size())));
            slot->string().append(piece.bytes());
            return std::optional<PhpValue>(*slot);
        }
    }

    // General path: read the target, compute `next`, store it. Filling `current` first is what
    // lets the size check below return empty with the old value in place.
    current = EV_VALUE(read_target(target));
    const PhpValue& c = current;
    PhpValue next;
    namespace ci = php_vm::checked_int;
    switch (op) {
    case ast::CompoundOp::Concat: {
        const PhpString a = c.to_php_string();
        const PhpString b = rhs.to_php_string();
        if (a.size() + b.size() > limit) return std::optional<PhpValue>();
        EV_TRY(charge_memory(run_memory::string_heap(a.size() + b.size())));
        next = PhpValue(PhpString::concat(a, b));
        break;
    }
    case ast::CompoundOp::Add: next = c.add(rhs); break;
    case ast::CompoundOp::Sub: next = c.sub(rhs); break;
    case ast::CompoundOp::Mul: next = c.mul(rhs); break;
    case ast::CompoundOp::Div: next = c.div(rhs); break;
    case ast::CompoundOp::Mod: next = c.modulo(rhs); break;
    case ast::CompoundOp::BitAnd: next = PhpValue::from_int(c.to_int() & rhs.to_int()); break;
    case ast::CompoundOp::BitOr: next = PhpValue::from_int(c.to_int() | rhs.to_int()); break;
    case ast::CompoundOp::BitXor: next = c.bitwise_xor(rhs); break;
    // In C++ a shift by a negative count, or by 64 or more, is undefined for these integers, so
    // script-supplied counts go through the checked_int helpers.
    case ast::CompoundOp::ShiftLeft: next = PhpValue::from_int(ci::shift_left_masked(c.to_int(), rhs.to_int())); break;
    case ast::CompoundOp::ShiftRight: next = PhpValue::from_int(ci::shift_right_masked(c.to_int(), rhs.to_int())); break;
    case ast::CompoundOp::Pow: next = detail::power(c, rhs); break;
    }
    // An operand read that the run's work meter cut short stores nothing.
    EV_TRY(check_memory());
    EV_TRY(assign_target(target, next));
    return std::optional<PhpValue>(std::move(next));
}

// The right side is evaluated before the target is read, so a change it makes to the target is
// seen by the operation.
Result<PhpValue> Evaluator::eval_compound_assign(const ast::Expr::CompoundAssign& e) {
    const PhpValue rhs = EV_VALUE(eval_expr(*e.value));
    PhpValue current;
    std::optional<PhpValue> next = EV_VALUE(compound_value(*e.target, e.op, rhs, current));
    // The concatenation was refused for size, so the expression yields the unchanged old value and
    // the run continues.
    if (!next) return current;
    return std::move(*next);
}

// Ordinary errors become null, but the resource limits listed here pass through; otherwise a
// script could carry on past them by using @. A new limit kind must be added to the list, or the
// default case swallows it.
Result<PhpValue> Evaluator::eval_error_suppress(const ast::Expr::ErrorSuppress& e) {
    auto result = eval_expr(*e.expr);
    if (result) return result;
    switch (result.error().kind) {
    case VmError::Kind::InstructionLimit:
    case VmError::Kind::EvalDepthLimit:
    case VmError::Kind::ArraySizeLimit:
    case VmError::Kind::MemoryLimit:
    case VmError::Kind::Timeout:
        return result;
    default:
        return PhpValue();
    }
}

// The status is evaluated and written before the halt decision, so code captured during that
// evaluation counts towards it. Null is returned either way; stopping is signalled through
// `halted` alone.
Result<PhpValue> Evaluator::eval_die(const ast::Expr::Die& e) {
    if (e.status) {
        const PhpValue message = EV_VALUE(eval_expr(**e.status));
        write_output(message.to_php_string().bytes());
    }
    // Without captured code the script goes on: what it does after exit may still
    // reveal its payload.
    if (!vm_.eval_results.empty() || !vm_.lambda_bodies.empty()) halted = true;
    return PhpValue();
}

// By-value names are captured as they stand now, so later changes to the variable don't reach
// them. By-reference names are recorded as a name, a scope index and a scope id.
Result<PhpValue> Evaluator::eval_closure(const ast::Expr::Closure& e) {
    value::PhpClosure closure;
    closure.params = e.params;
    closure.body = e.body;
    for (const auto& [name, by_reference] : e.use_vars) {
        if (by_reference) {
            // The closure's calls work on this variable where it lives; capturing it
            // makes it, as PHP does.
            const std::size_t at = holder_index(name);
            Scope& holder = scopes[at];
            if (!holder.vars.contains(name)) {
                EV_TRY(charge_memory(run_memory::name_entry(name.size())));
                holder.vars.emplace(name, PhpValue());
                holder.note_name(name);
            }
            // Ids are handed out on first need, and 0 means none yet. The index alone could come
            // to denote another scope; the id tells the two apart.
            if (holder.id == 0) holder.id = ++scope_ids_;
            EV_TRY(charge_memory(run_memory::name_entry(name.size())));
            closure.references.push_back({name, at, holder.id});
        }
        // Runs for by-reference names too, so they also keep a snapshot of their current value.
        closure.captured.insert_or_assign(name, get_var(name));
    }
    PhpValue v(std::move(closure));
    EV_TRY(check_memory());
    return v;
}

}  // namespace php_vm::evaluator
