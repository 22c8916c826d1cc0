// The array functions that take callbacks or write their argument: the sorts, usort
// and its relatives, array_map, array_filter and array_walk.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "php_vm/conversions.hpp"
#include "php_vm/eval/eval_internal.hpp"
#include "php_vm/php_vm.hpp"
#include "php_vm/run_work.hpp"

namespace php_vm::evaluator {

namespace {

// Text order: the bytes of the string forms, unsigned, a prefix first. A comparison
// costs the run an entry's work beside the bytes it compares.
bool callbacks_text_less(const PhpString& a, const PhpString& b) noexcept {
    (void)run_work::charge(run_work::ENTRY);
    return value::compare_bytes(a.bytes(), b.bytes()) < 0;
}

// Key order: integers as integers, strings as bytes, an integer against a string by
// its decimal text. Charged as callbacks_text_less is.
bool callbacks_key_less(const PhpArrayKey& a, const PhpArrayKey& b) {
    (void)run_work::charge(run_work::ENTRY);
    if (a.is_int() && b.is_int()) return a.as_int() < b.as_int();
    if (a.is_str() && b.is_str()) return value::compare_bytes(a.as_str().bytes(), b.as_str().bytes()) < 0;
    if (a.is_int()) return std::string_view(std::to_string(a.as_int())) < b.as_str().bytes();
    return a.as_str().bytes() < std::string_view(std::to_string(b.as_int()));
}

// A stable bottom-up merge sort of the positions 0..n-1. It needs no strict weak order
// of `less` to stay within its buffers: mixed integer and string keys compare in a
// cycle, and the order they get is then merely some stable order of this comparison.
// Once the run's work meter has stopped it ends with the order of its last whole pass
// (a permutation still): the caller's run ends at its next step.
template <class Less>
std::vector<std::size_t> callbacks_stable_order(std::size_t n, Less&& less) {
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::vector<std::size_t> merged(n);
    for (std::size_t width = 1; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            const std::size_t mid = std::min(lo + width, n);
            const std::size_t hi = std::min(lo + 2 * width, n);
            std::size_t i = lo, j = mid, k = lo;
            if (run_work::stopped()) return order;
            while (i < mid && j < hi) {
                if (run_work::stopped()) return order;
                merged[k++] = less(order[j], order[i]) ? order[j++] : order[i++];
            }
            while (i < mid) merged[k++] = order[i++];
            while (j < hi) merged[k++] = order[j++];
        }
        order.swap(merged);
    }
    return order;
}

// The integer a user sort reads from its callback's result.
std::int64_t callbacks_compare_result(const PhpValue& v) noexcept {
    switch (v.kind()) {
    case PhpValue::Kind::Null:
        return 0;
    case PhpValue::Kind::Bool:
        return v.bool_value() ? 1 : 0;
    case PhpValue::Kind::Int:
        return v.int_value();
    case PhpValue::Kind::Float: {
        const double d = v.float_value();
        if (std::isnan(d)) return 0;
        if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
        if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(d);
    }
    case PhpValue::Kind::String:
        return value::parse_leading_int(v.string().bytes());
    case PhpValue::Kind::Array:
        return v.array().is_empty() ? 0 : 1;
    case PhpValue::Kind::Object:
    case PhpValue::Kind::Closure:
        return 1;
    }
    return 0;
}

std::string callbacks_function_name(const PhpValue& callback) {
    const PhpString name = callback.to_php_string();
    (void)value::charge_bytes(name.size());
    return detail::ascii_lower(php_string_to_string(name));
}

// A closure through call_closure, any other value by its lower-cased name.
Result<PhpValue> callbacks_call(Evaluator& ev, const PhpValue& callback, std::vector<PhpValue> args) {
    if (callback.is_closure()) {
        const value::PhpClosure& c = callback.closure();
        return ev.call_closure(c.params, c.body, VarMap(c.captured.begin(), c.captured.end()), std::move(args));
    }
    return ev.call_function_by_name(callbacks_function_name(callback), std::move(args));
}

// The elements under the integer keys 0 and 1 of an array callback.
std::optional<std::pair<PhpValue, std::string>> callbacks_array_target(const PhpValue& callback) {
    if (!callback.is_array()) return std::nullopt;
    const PhpValue* target = callback.array().map().find(PhpArrayKey(std::int64_t{0}));
    const PhpValue* method = callback.array().map().find(PhpArrayKey(std::int64_t{1}));
    if (!target || !method) return std::nullopt;
    return std::pair{*target, php_string_to_string(method->to_php_string())};
}

PhpValue callbacks_key_value(const PhpArrayKey& key) {
    return key.is_int() ? PhpValue::from_int(key.as_int()) : PhpValue(key.as_str());
}

// The variable a by-reference sort works on: only a plain variable holding an array.
const ast::Expr::Variable* callbacks_sorted_variable(std::span<const ast::Expr> args) {
    if (args.empty()) return nullptr;
    return std::get_if<ast::Expr::Variable>(&args[0].node);
}

}  // namespace

Result<PhpValue> Evaluator::eval_sort_byref(std::string_view lower_name, std::span<const ast::Expr> args) {
    const ast::Expr::Variable* var = callbacks_sorted_variable(args);
    if (!var) return PhpValue::from_bool(true);
    const PhpValue current = get_var(var->name);
    if (!current.is_array()) return PhpValue::from_bool(true);

    const value::ArrayMap& map = current.array().map();
    std::vector<PhpString> texts;
    if (lower_name != "shuffle") {
        texts.reserve(map.size());
        for (const auto& [key, value] : map) texts.push_back(value.to_php_string());
    }
    (void)run_work::charge_entries(map.size());
    const bool descending = lower_name == "rsort";
    const std::vector<std::size_t> order =
        lower_name == "shuffle" ? callbacks_stable_order(map.size(), [](std::size_t, std::size_t) { return false; })
                                : callbacks_stable_order(map.size(), [&](std::size_t a, std::size_t b) {
                                      return descending ? callbacks_text_less(texts[b], texts[a])
                                                        : callbacks_text_less(texts[a], texts[b]);
                                  });
    // A sort cut short by the run's meter leaves the variable as it was.
    EV_TRY(check_memory());
    (void)run_work::charge_entries(order.size());
    EV_TRY(charge_memory(value::ArrayMap::storage_bytes_for(order.size())));
    value::ArrayMap sorted;
    sorted.reserve(order.size());
    std::int64_t next = 0;
    for (const std::size_t i : order) sorted.insert(next++, map.entry_at(i).second);
    set_var(var->name, PhpValue(PhpArray(std::move(sorted))));
    return PhpValue::from_bool(true);
}

Result<PhpValue> Evaluator::eval_assoc_sort_byref(std::string_view lower_name, std::span<const ast::Expr> args) {
    const ast::Expr::Variable* var = callbacks_sorted_variable(args);
    if (!var) return PhpValue::from_bool(true);
    const PhpValue current = get_var(var->name);
    if (!current.is_array()) return PhpValue::from_bool(true);

    const value::ArrayMap& map = current.array().map();
    const bool by_key = lower_name == "ksort" || lower_name == "krsort";
    const bool descending = lower_name == "arsort" || lower_name == "krsort";
    std::vector<PhpString> texts;
    if (!by_key) {
        texts.reserve(map.size());
        for (const auto& [key, value] : map) texts.push_back(value.to_php_string());
    }
    (void)run_work::charge_entries(map.size());
    auto less = [&](std::size_t a, std::size_t b) {
        if (by_key) return callbacks_key_less(map.entry_at(a).first, map.entry_at(b).first);
        return callbacks_text_less(texts[a], texts[b]);
    };
    const std::vector<std::size_t> order = callbacks_stable_order(
        map.size(), [&](std::size_t a, std::size_t b) { return descending ? less(b, a) : less(a, b); });
    EV_TRY(check_memory());
    (void)run_work::charge_entries(order.size());
    EV_TRY(charge_memory(value::ArrayMap::storage_bytes_for(order.size())));
    value::ArrayMap sorted;
    sorted.reserve(order.size());
    for (const std::size_t i : order) sorted.insert(map.entry_at(i).first, map.entry_at(i).second);
    set_var(var->name, PhpValue(PhpArray(std::move(sorted))));
    return PhpValue::from_bool(true);
}

Result<PhpValue> Evaluator::eval_usort(std::span<const PhpValue> args) {
    if (args.empty() || !args[0].is_array()) return PhpValue::from_bool(false);
    const PhpValue callback = args.size() > 1 ? args[1] : PhpValue();
    std::vector<PhpValue> work;
    work.reserve(args[0].array().size());
    (void)run_work::charge_entries(args[0].array().size());
    for (const auto& [key, value] : args[0].array().map()) work.push_back(value);
    // The working list is dropped afterwards: the script's array keeps its order.
    const std::size_t n = work.size();
    for (std::size_t pass = 1; pass < n; ++pass) {
        for (std::size_t m = 0; m + pass < n; ++m) {
            EV_TRY(tick());
            const PhpValue r = EV_VALUE(callbacks_call(*this, callback, {work[m], work[m + 1]}));
            if (callbacks_compare_result(r) > 0) std::swap(work[m], work[m + 1]);
        }
    }
    return PhpValue::from_bool(true);
}

Result<PhpValue> Evaluator::eval_array_map(std::span<const PhpValue> args) {
    if (args.size() < 2) return PhpValue();
    const PhpValue& callback = args[0];
    if (args.size() == 2) {
        if (callback.is_null()) return args[1];
        if (!args[1].is_array()) return PhpValue();
        const auto array_target = callbacks_array_target(callback);
        EV_TRY(charge_memory(value::ArrayMap::storage_bytes_for(args[1].array().size())));
        value::ArrayMap out;
        out.reserve(args[1].array().size());
        // Each result counts as it comes: the step after the one that passed the limit
        // ends the run.
        for (const auto& [key, value] : args[1].array().map()) {
            EV_TRY(tick());
            PhpValue r = array_target ? EV_VALUE(call_array_callback(array_target->first, array_target->second, {value}))
                                      : EV_VALUE(callbacks_call(*this, callback, {value}));
            out.insert(key, std::move(r));
        }
        EV_TRY(check_memory());
        return PhpValue(PhpArray(std::move(out)));
    }

    std::size_t length = 0;
    for (const PhpValue& list : args.subspan(1))
        if (list.is_array()) length = std::max(length, list.array().size());
    const std::string name = callback.is_null() ? std::string() : callbacks_function_name(callback);
    EV_TRY(charge_memory(value::ArrayMap::storage_bytes_for(length)));
    value::ArrayMap out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        EV_TRY(tick());
        std::vector<PhpValue> column;
        column.reserve(args.size() - 1);
        for (const PhpValue& list : args.subspan(1))
            column.push_back(list.is_array() && i < list.array().size() ? list.array().map().entry_at(i).second
                                                                        : PhpValue());
        PhpValue element;
        if (callback.is_null()) {
            value::ArrayMap tuple;
            tuple.reserve(column.size());
            std::int64_t k = 0;
            for (PhpValue& v : column) tuple.insert(k++, std::move(v));
            element = PhpValue(PhpArray(std::move(tuple)));
        } else {
            element = EV_VALUE(call_function_by_name(name, std::move(column)));
        }
        out.insert(static_cast<std::int64_t>(i), std::move(element));
    }
    EV_TRY(check_memory());
    return PhpValue(PhpArray(std::move(out)));
}

Result<PhpValue> Evaluator::eval_array_filter(std::span<const PhpValue> args) {
    if (args.empty() || !args[0].is_array()) return PhpValue();
    EV_TRY(charge_memory(value::ArrayMap::storage_bytes_for(args[0].array().size())));
    value::ArrayMap out;
    for (const auto& [key, value] : args[0].array().map()) {
        bool keep = false;
        if (args.size() < 2) {
            if (!run_work::charge_entries(1)) EV_TRY(check_memory());
            keep = value.to_bool();
        } else {
            EV_TRY(tick());
            keep = EV_VALUE(callbacks_call(*this, args[1], {value})).to_bool();
        }
        if (keep) out.insert(key, value);
    }
    EV_TRY(check_memory());
    return PhpValue(PhpArray(std::move(out)));
}

Result<PhpValue> Evaluator::eval_array_walk_byref(std::span<const ast::Expr> args) {
    if (args.empty()) return PhpValue::from_bool(true);
    const PhpValue walked = EV_VALUE(eval_expr(args[0]));
    if (!walked.is_array()) return PhpValue::from_bool(true);
    const PhpValue callback = args.size() > 1 ? EV_VALUE(eval_expr(args[1])) : PhpValue();
    std::optional<PhpValue> extra;
    if (args.size() > 2) extra = EV_VALUE(eval_expr(args[2]));

    // How each pair is handled: a script function or closure runs here and its first
    // parameter gives the new value; a library name or a method is called for its
    // effects only.
    std::shared_ptr<const UserFunction> function;
    std::optional<std::pair<PhpValue, std::string>> method;
    std::string name;
    switch (callback.kind()) {
    case PhpValue::Kind::Null:
    case PhpValue::Kind::String:
        name = callbacks_function_name(callback);
        if (const auto it = functions.find(name); it != functions.end()) function = it->second;
        break;
    case PhpValue::Kind::Array:
        method = callbacks_array_target(callback);
        if (!method) return PhpValue::from_bool(true);
        break;
    case PhpValue::Kind::Closure:
        break;
    default:
        return PhpValue::from_bool(true);
    }

    const value::ArrayMap& map = walked.array().map();
    EV_TRY(charge_memory(value::ArrayMap::storage_bytes_for(map.size())));
    value::ArrayMap out;
    out.reserve(map.size());
    for (const auto& [key, value] : map) {
        EV_TRY(tick());
        std::vector<PhpValue> call_args{value, callbacks_key_value(key)};
        if (method) {
            EV_TRY(call_array_callback(method->first, method->second, std::move(call_args)));
            out.insert(key, value);
            continue;
        }
        if (extra) call_args.push_back(*extra);
        if (!function && !callback.is_closure()) {
            EV_TRY(call_function_by_name(name, std::move(call_args)));
            out.insert(key, value);
            continue;
        }

        const ast::SharedList<ast::FuncParam>& params = function ? function->params : callback.closure().params;
        const ast::SharedList<ast::Stmt>& body = function ? function->body : callback.closure().body;
        if (call_depth + 1 > MAX_CALL_DEPTH) return std::unexpected(VmError::runtime_error("maximum call depth exceeded"));
        ++call_depth;
        Scope scope;
        if (!function)
            for (const auto& [captured_name, captured] : callback.closure().captured) scope.vars[captured_name] = captured;
        scope.note_all_names();
        if (params) {
            for (std::size_t i = 0; i < params->size(); ++i) {
                const ast::FuncParam& param = (*params)[i];
                PhpValue bound;
                if (i < call_args.size()) {
                    bound = call_args[i];
                } else if (function && param.default_value) {
                    // Defaults are read in the caller's scope; a failing one binds null.
                    if (auto d = eval_expr(*param.default_value)) bound = std::move(*d);
                }
                if (scope.vars.insert_or_assign(param.name, std::move(bound)).second) scope.note_name(param.name);
            }
        }
        call_args_stack.push_back(call_args);
        scopes.push_back(std::move(scope));
        StmtOutcome ran = body ? exec_stmts(*body) : StmtOutcome(detail::normal());
        PhpValue updated = params && !params->empty() ? get_var((*params)[0].name) : value;
        scopes.pop_back();
        call_args_stack.pop_back();
        --call_depth;
        if (!ran && (ran.error().kind == VmError::Kind::InstructionLimit || ran.error().kind == VmError::Kind::Timeout))
            return std::unexpected(std::move(ran.error()));
        out.insert(key, std::move(updated));
    }

    EV_TRY(check_memory());
    PhpValue result(PhpArray(std::move(out)));

    // The walked array goes back where the first argument names; a target that cannot
    // be named again stores nothing.
    const ast::Expr& target = args[0];
    if (const auto* v = std::get_if<ast::Expr::Variable>(&target.node)) {
        set_var(v->name, std::move(result));
    } else if (const auto* vv = std::get_if<ast::Expr::VariableVariable>(&target.node)) {
        if (vv->name)
            if (auto n = eval_expr(*vv->name)) set_var(php_string_to_string(n->to_php_string()), std::move(result));
    } else if (const auto* access = std::get_if<ast::Expr::ArrayAccess>(&target.node); access && access->base &&
                                                                                     access->index) {
        if (const auto* base = std::get_if<ast::Expr::Variable>(&access->base->node)) {
            auto index = eval_expr(*access->index);
            if (!index) return PhpValue::from_bool(true);
            if (detail::is_globals_name(base->name)) {
                set_var(php_string_to_string(index->to_php_string()), std::move(result));
            } else if (PhpValue holder = get_var(base->name); holder.is_array()) {
                const PhpArrayKey k = php_value_to_array_key(*index);
                value::ArrayMap& m = holder.array().as_mut_map();
                if (m.contains(k) || m.size() < vm_.max_array_entries) {
                    m.insert(k, std::move(result));
                    set_var(base->name, std::move(holder));
                }
            }
        } else if (const auto* base_vv = std::get_if<ast::Expr::VariableVariable>(&access->base->node);
                   base_vv && base_vv->name) {
            auto base_name = eval_expr(*base_vv->name);
            if (base_name && detail::is_globals_name(php_string_to_string(base_name->to_php_string())))
                if (auto index = eval_expr(*access->index))
                    set_var(php_string_to_string(index->to_php_string()), std::move(result));
        }
    }
    return PhpValue::from_bool(true);
}

}  // namespace php_vm::evaluator
