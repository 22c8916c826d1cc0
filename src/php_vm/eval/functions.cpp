// User functions, closures, calls by name and callbacks.
#include <optional>
#include <string>
#include <utility>

#include "php_vm/builtins/registry.hpp"
#include "php_vm/eval/eval_internal.hpp"
#include "php_vm/parse/parser.hpp"
#include "php_vm/parse/tokenizer.hpp"
#include "php_vm/php_vm.hpp"
#include "utils/stack.hpp"

namespace php_vm::evaluator {

namespace {

// Undoes what entering a call did (depth, argument list, scope), on every way out.
struct FunctionsCallFrame {
    Evaluator& ev;
    bool scope_pushed = false;
    ~FunctionsCallFrame() {
        if (scope_pushed) ev.scopes.pop_back();
        ev.call_args_stack.pop_back();
        --ev.call_depth;
    }
};

// The shared body of a user-function and a closure call; `captured` is null for a
// declared function.
Result<PhpValue> functions_enter_call(Evaluator& ev, const ast::SharedList<ast::FuncParam>& params,
                                      const ast::SharedList<ast::Stmt>& body, VarMap* captured,
                                      std::vector<PhpValue> args,
                                      std::span<const value::ClosureReference> references) {
    EV_TRY(ev.tick());
    if (ev.call_depth >= MAX_CALL_DEPTH) return std::unexpected(VmError::runtime_error("maximum call depth exceeded"));
    ++ev.call_depth;
    ev.call_args_stack.push_back(args);
    FunctionsCallFrame frame{ev};

    Scope scope;
    if (captured) {
        scope.vars = std::move(*captured);
        scope.note_all_names();
        ev.bind_closure_references(scope, references);
    }
    if (params) {
        for (std::size_t i = 0; i < params->size(); ++i) {
            const ast::FuncParam& param = (*params)[i];
            PhpValue v;
            if (i < args.size()) {
                v = std::move(args[i]);
            } else if (param.default_value) {
                // Defaults see the caller's variables: the new scope is not pushed yet.
                v = EV_VALUE(ev.eval_expr(*param.default_value));
            }
            if (scope.vars.insert_or_assign(param.name, std::move(v)).second) scope.note_name(param.name);
            // A parameter is the call's own variable, whatever the closure captured.
            std::erase_if(scope.references, [&](const auto& r) { return r.name == param.name; });
        }
    }
    ev.scopes.push_back(std::move(scope));
    frame.scope_pushed = true;

    if (!body) return PhpValue();
    StmtResult r = EV_VALUE(ev.exec_stmts(*body));
    if (auto* ret = std::get_if<ControlFlow::Return>(&r.flow.kind)) return std::move(ret->value);
    return std::move(r.value);
}

// Runs one call on a fresh stack segment when the thread's stack runs low: recursion
// in the script nests native frames of every statement and expression between calls.
Result<PhpValue> functions_call(Evaluator& ev, const ast::SharedList<ast::FuncParam>& params,
                                const ast::SharedList<ast::Stmt>& body, VarMap* captured,
                                std::vector<PhpValue> args, std::span<const value::ClosureReference> references = {}) {
    return utils::stack::grow([&]() -> Result<PhpValue> {
        return functions_enter_call(ev, params, body, captured, std::move(args), references);
    });
}

// A name given as a PHP string, in the form the front end gives the names it reads
// (bytes from 0x80 spelled out), so that a function or class whose declared name has
// such bytes is found by a string holding the same bytes.
// The run is asked for it and for the copies a call makes of it (lowered, and by the
// library's lookup); a name it has no room for is empty.
std::string functions_name_text(const PhpValue& v) {
    const PhpString text = v.to_php_string();
    const std::size_t high = tokenizer::high_name_bytes(text.bytes());
    if (!detail::room_for_name_copies(tokenizer::spelled_name_size(text.size(), high), 3)) return {};
    return tokenizer::spelled_name(text.bytes(), high);
}

VarMap functions_captured_vars(const value::PhpClosure& closure) {
    VarMap vars;
    (void)run_work::charge_entries(closure.captured.size());
    vars.reserve(closure.captured.size());
    for (const auto& [name, v] : closure.captured) vars.emplace(name, v);
    return vars;
}

}  // namespace

Result<PhpValue> Evaluator::call_user_function(const ast::SharedList<ast::FuncParam>& params,
                                               const ast::SharedList<ast::Stmt>& body, std::vector<PhpValue> args) {
    return functions_call(*this, params, body, nullptr, std::move(args));
}

Result<PhpValue> Evaluator::call_closure(const ast::SharedList<ast::FuncParam>& params,
                                         const ast::SharedList<ast::Stmt>& body, VarMap captured,
                                         std::vector<PhpValue> args,
                                         std::span<const value::ClosureReference> references) {
    return functions_call(*this, params, body, &captured, std::move(args), references);
}

Result<PhpValue> Evaluator::call_function_by_name(std::string_view name, std::vector<PhpValue> args) {
    // Lowered, then looked up in the script's table and the library's.
    (void)value::charge_bytes(3 * name.size());
    // This copy and the library's lowering of it, asked first: a name may be long.
    EV_TRY(charge_memory(2 * run_memory::string_heap(name.size())));
    const std::string lower = detail::ascii_lower(name);

    // Names that capture or create code.
    if (!args.empty() && lower == "eval") return run_code_by_name(args[0]);
    if (!args.empty() && lower == "assert") {
        if (!args[0].is_string()) return PhpValue::from_bool(true);
        return run_code_by_name(args[0]);
    }
    if (args.size() >= 3 && lower == "preg_replace") return eval_preg_replace(args);
    if (args.size() >= 2 && lower == "create_function") return eval_create_function(args);

    if (const auto it = functions.find(lower); it != functions.end()) {
        // The function stays alive for its call even if the table changes meanwhile.
        const std::shared_ptr<const UserFunction> fn = it->second;
        return call_user_function(fn->params, fn->body, std::move(args));
    }

    // Names that need the interpreter's tables.
    if (lower == "array") {
        PhpArray result;
        auto& map = result.as_mut_map();
        map.reserve(args.size());
        (void)run_work::charge_entries(args.size());
        for (std::size_t i = 0; i < args.size(); ++i)
            map.insert(PhpArrayKey(static_cast<std::int64_t>(i)), std::move(args[i]));
        return PhpValue(std::move(result));
    }
    if (!args.empty() && lower == "compact") return compact_variables(args);
    if (!args.empty() && lower == "extract") {
        // A variable per entry: charged before, as the whole cost is known.
        if (args[0].is_array() && !run_work::charge_entries(args[0].array().size())) EV_TRY(check_memory());
        return PhpValue::from_int(eval_extract(args[0]));
    }
    if (!args.empty() && lower == "register_shutdown_function") {
        std::string callback = functions_name_text(args[0]);
        args.erase(args.begin());
        EV_TRY(charge_memory(run_memory::name_entry(callback.size()) + args.size() * sizeof(PhpValue)));
        note_table_entry(callback, args.size() * sizeof(PhpValue));
        shutdown_functions.emplace_back(std::move(callback), std::move(args));
        return PhpValue();
    }

    // The library, which hands what it does not know to the safe decoders itself, with
    // the arguments' bytes as they are. A builder refused for memory answers nothing:
    // the run ends here.
    auto result = builtins::BuiltinRegistry{}.call(lower, args);
    EV_TRY(check_memory());
    if (result) return std::move(*result);
    return PhpValue();
}

Result<PhpValue> Evaluator::call_array_callback(const PhpValue& target, std::string_view method,
                                                std::vector<PhpValue> args) {
    EV_TRY(tick());
    // A method of a script class, with `$this` when the target is an object. The class
    // table may change during the call: what the call needs is copied first.
    const auto run_method = [&](const std::string& class_lower,
                                const PhpValue* object) -> std::optional<Result<PhpValue>> {
        const auto it = classes.find(class_lower);
        if (it == classes.end()) return std::nullopt;
        std::optional<ast::ClassMethod> found = find_method_in_chain(it->second, method);
        if (!found) return std::nullopt;
        std::string declared = it->second.name;

        std::optional<std::string> saved_class = std::exchange(current_class, std::move(declared));
        if (object) this_stack.push_back(*object);
        struct Restore {
            Evaluator& ev;
            std::optional<std::string>& saved;
            bool pushed;
            ~Restore() {
                if (pushed) ev.this_stack.pop_back();
                ev.current_class = std::move(saved);
            }
        } restore{*this, saved_class, object != nullptr};
        return call_user_function(found->params, found->body, std::move(args));
    };

    if (target.is_object()) {
        auto result = run_method(detail::ascii_lower(target.object().class_name), &target);
        return result ? std::move(*result) : PhpValue();
    }
    if (target.is_string()) {
        const std::string class_lower = detail::ascii_lower(functions_name_text(target));
        if (auto result = run_method(class_lower, nullptr)) return std::move(*result);
        std::string joined = class_lower;
        joined += "::";
        joined += method;
        return call_function_by_name(joined, std::move(args));
    }
    return call_function_by_name(detail::ascii_lower(method), std::move(args));
}

Result<PhpValue> Evaluator::call_callback_value(const PhpValue& callback, std::vector<PhpValue> args) {
    if (callback.is_closure()) {
        const value::PhpClosure& closure = callback.closure();
        // The trees are shared with the value: keep them alive even if the callback's
        // holder is overwritten during the call.
        const auto params = closure.params;
        const auto body = closure.body;
        const auto references = closure.references;
        return call_closure(params, body, functions_captured_vars(closure), std::move(args), references);
    }
    if (callback.is_array()) {
        const auto& map = callback.array().map();
        const PhpValue* target = map.find(PhpArrayKey(std::int64_t{0}));
        const PhpValue* method = map.find(PhpArrayKey(std::int64_t{1}));
        if (target && method) {
            // Copies: the array may be the only holder and be replaced by the call.
            const PhpValue target_copy = *target;
            const std::string method_name = functions_name_text(*method);
            return call_array_callback(target_copy, method_name, std::move(args));
        }
    }
    return call_function_by_name(functions_name_text(callback), std::move(args));
}

}  // namespace php_vm::evaluator
