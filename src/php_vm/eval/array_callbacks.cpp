// The array functions that take callbacks or write their argument: array_map,
// array_filter and array_walk (the sorts are in sorts.cpp).
#include <cstddef>
#include <cstdint>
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

// The same lower-cased text serves call_function_by_name and, in eval_array_walk_byref, the lookup
// in functions, so both must keep receiving it in this form.
std::string callbacks_function_name(const PhpValue& callback) {
    const PhpString name = callback.to_php_string();
    (void)value::charge_bytes(name.size());
    // Its bytes as they are (a lossy text of them would be three times as long and
    // name nothing), lowered here, again by the call and by the library's lookup; a
    // name the run has no room for is empty.
    if (!detail::room_for_name_copies(name.size(), 3)) return {};
    return detail::ascii_lower(name.bytes());
}

// A closure through call_closure, any other value by its lower-cased name.
Result<PhpValue> callbacks_call(Evaluator& ev, const PhpValue& callback, std::vector<PhpValue> args) {
    if (callback.is_closure()) {
        const value::PhpClosure& c = callback.closure();
        // Copies: the callback's holder may be replaced during the call.
        const auto params = c.params;
        const auto body = c.body;
        const auto references = c.references;
        // The captured variables are copied into a new VarMap while the arguments are being built,
        // before the body runs. Nothing reads c once script code can change whatever holds the
        // closure.
        return ev.call_closure(params, body, VarMap(c.captured.begin(), c.captured.end()), std::move(args), references);
    }
    return ev.call_function_by_name(callbacks_function_name(callback), std::move(args));
}

// The elements under the integer keys 0 and 1 of an array callback.
std::optional<std::pair<PhpValue, std::string>> callbacks_array_target(const PhpValue& callback) {
    // An empty result tells the callers that this is not an array callback. For `[$obj, 'run']`
    // the pair is the value of `$obj` and the text "run".
    if (!callback.is_array()) return std::nullopt;
    // The lookup goes by key and not by position, so `['a' => $obj, 'b' => 'run']` gives no target
    // although it has two elements.
    const PhpValue* target = callback.array().map().find(PhpArrayKey(std::int64_t{0}));
    const PhpValue* method = callback.array().map().find(PhpArrayKey(std::int64_t{1}));
    if (!target || !method) return std::nullopt;
    // The method's bytes as they are, copied here and lowered by the call; a name the
    // run has no room for is empty.
    const PhpString name = method->to_php_string();
    if (!detail::room_for_name_copies(name.size(), 3)) return std::pair{*target, std::string()};
    return std::pair{*target, std::string(name.bytes())};
}

// Turns a map key back into the script value a callback sees: key 3 becomes the integer 3, key
// "id" the string "id".
PhpValue callbacks_key_value(const PhpArrayKey& key) {
    return key.is_int() ? PhpValue::from_int(key.as_int()) : PhpValue(key.as_str());
}

}  // namespace

// With one array the result keeps that array's keys. With several, the arrays are read side by
// side by position and the result is numbered from 0.
Result<PhpValue> Evaluator::eval_array_map(std::span<const PhpValue> args) {
    if (args.size() < 2) return PhpValue();
    const PhpValue& callback = args[0];
    if (args.size() == 2) {
        // This test comes before the array check, so a null callback hands back the second
        // argument whatever its kind.
        if (callback.is_null()) return args[1];
        if (!args[1].is_array()) return PhpValue();
        // Worked out once for the whole array. It stays empty for names and closures, which the
        // loop sends through callbacks_call instead.
        const auto array_target = callbacks_array_target(callback);
        // The room is asked for before reserve, so a run that cannot afford the table gets an
        // error and the allocation is not attempted.
        EV_TRY(charge_memory(value::ArrayMap::storage_bytes_for(args[1].array().size())));
        value::ArrayMap out;
        out.reserve(args[1].array().size());
        // Each result counts as it comes: the step after the one that passed the limit
        // ends the run.
        for (const auto& [key, value] : args[1].array().map()) {
            EV_TRY(tick());
            PhpValue r = array_target ? EV_VALUE(call_array_callback(array_target->first, array_target->second, {value}))
                                      : EV_VALUE(callbacks_call(*this, callback, {value}));
            // Storing under the source key is what keeps keys: doubling `['a' => 1, 'b' => 2]`
            // gives `['a' => 2, 'b' => 4]`.
            out.insert(key, std::move(r));
        }
        // No tick follows the last element, so this check is the one that catches a limit passed
        // by the final result.
        EV_TRY(check_memory());
        return PhpValue(PhpArray(std::move(out)));
    }

    // The longest array sets the number of calls: arrays of 2 and 3 elements give 3 columns, the
    // last with null from the shorter one. An argument that is not an array adds no length and
    // supplies null in each column.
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
        // entry_at takes the i-th entry in order, whatever its key, so `[5 => 'a', 9 => 'b']`
        // supplies 'a' for i = 0 and 'b' for i = 1.
        for (const PhpValue& list : args.subspan(1))
            column.push_back(list.is_array() && i < list.array().size() ? list.array().map().entry_at(i).second
                                                                        : PhpValue());
        PhpValue element;
        // A null callback zips the arrays: `[1, 2]` and `[3, 4]` become `[[1, 3], [2, 4]]`.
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

// Kept elements stay under their own keys, so filtering `[1, 0, 2]` without a callback leaves keys
// 0 and 2 and a gap at 1. The memory charge is for the case where every element is kept.
Result<PhpValue> Evaluator::eval_array_filter(std::span<const PhpValue> args) {
    if (args.empty() || !args[0].is_array()) return PhpValue();
    EV_TRY(charge_memory(value::ArrayMap::storage_bytes_for(args[0].array().size())));
    value::ArrayMap out;
    for (const auto& [key, value] : args[0].array().map()) {
        bool keep = false;
        if (args.size() < 2) {
            // No script code runs for this element, so it is charged as one entry of work and not
            // as a step. Memory is looked at here only when that charge is refused.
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

// The arguments arrive as unevaluated expressions because the result has to be stored where the
// first one points. The new array is built aside and stored after the loop, so an error returned
// from the loop skips that store.
Result<PhpValue> Evaluator::eval_array_walk_byref(std::span<const ast::Expr> args) {
    if (args.empty()) return PhpValue::from_bool(true);
    const PhpValue walked = EV_VALUE(eval_expr(args[0]));
    // A first argument that is not an array ends the call before the callback expression is
    // evaluated, so side effects of that expression do not happen.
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
        // The shared pointer keeps the function's definition alive for the whole walk, whatever
        // the callback does to the functions table.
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

    // The map belongs to the local copy in walked, so the loop stays valid when the callback
    // assigns to the variable the array came from.
    const value::ArrayMap& map = walked.array().map();
    EV_TRY(charge_memory(value::ArrayMap::storage_bytes_for(map.size())));
    value::ArrayMap out;
    out.reserve(map.size());
    for (const auto& [key, value] : map) {
        EV_TRY(tick());
        // The callback receives the value first and the key second: the element `'a' => 5` gives
        // the arguments 5 and 'a'.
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
        // The depth is tested before it is raised. Once it is raised, each way out of this
        // iteration has to lower it again, or later calls would meet the limit too early.
        if (call_depth + 1 > MAX_CALL_DEPTH) return std::unexpected(VmError::runtime_error("maximum call depth exceeded"));
        ++call_depth;
        Scope scope;
        if (!function)
            for (const auto& [captured_name, captured] : callback.closure().captured) scope.vars[captured_name] = captured;
        // The captured names are counted together here. The parameter loop then counts a name only
        // when it is newly inserted, so a parameter that shares a captured name is not counted
        // twice.
        scope.note_all_names();
        if (!function) bind_closure_references(scope, callback.closure().references);
        if (params) {
            for (std::size_t i = 0; i < params->size(); ++i) {
                const ast::FuncParam& param = (*params)[i];
                PhpValue bound;
                if (i < call_args.size()) {
                    bound = call_args[i];
                } else if (function && param.default_value) {
                    // Defaults are read in the caller's scope; a failing one binds null,
                    // unless the run has ended.
                    auto d = eval_expr(*param.default_value);
                    if (d) {
                        bound = std::move(*d);
                    } else if (detail::is_run_ending(d.error())) {
                        // The scope and the arguments are not on their stacks yet, so the depth is
                        // all there is to undo.
                        --call_depth;
                        return std::unexpected(std::move(d.error()));
                    }
                }
                if (scope.vars.insert_or_assign(param.name, std::move(bound)).second) scope.note_name(param.name);
                // A parameter hides a by-reference capture of the same name. The reference entry
                // has to go, or the name would still be tied to the outer variable.
                std::erase_if(scope.references, [&](const auto& r) { return r.name == param.name; });
            }
        }
        call_args_stack.push_back(call_args);
        scopes.push_back(std::move(scope));
        StmtOutcome ran = body ? exec_stmts(*body) : StmtOutcome(detail::normal());
        // The parameter must be read before its scope is popped. For an element 3 and the body `$v
        // = $v * 2;` this gives 6. A callback without parameters leaves the element as it was.
        PhpValue updated = params && !params->empty() ? get_var((*params)[0].name) : value;
        scopes.pop_back();
        call_args_stack.pop_back();
        --call_depth;
        // Tested only after both stacks and the depth are back in balance. An error that does not
        // end the run is dropped, and the walk goes on with the value read above.
        if (!ran && detail::is_run_ending(ran.error())) return std::unexpected(std::move(ran.error()));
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
                // Replacing an element is allowed in a full array, adding one is not: with a limit
                // of 3 and three entries, an existing key is overwritten and a fourth key stores
                // nothing.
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
