// Classes and objects: declarations, the parent walk, objects and their constructors,
// instance and static method calls, property reads and writes, class constants and
// static properties, and the destructors at the end of a run.
//
// Objects are plain values: a method runs on a copy of its object, and only a
// constructor hands its changed `$this` back. The class table holds the script's
// declarations; a use never copies a whole class: method bodies are shared trees, and
// only the one expression about to be evaluated (a default, a constant) is copied, so
// that a declaration replacing the class meanwhile cannot pull it away.
#include <algorithm>
#include <utility>

#include "php_vm/eval/eval_internal.hpp"
#include "php_vm/parse/tokenizer.hpp"
#include "php_vm/php_vm.hpp"

namespace php_vm::evaluator {

using detail::normal;

namespace {

// The longest parent chain a walk follows. A declaration whose own chain is longer, or
// returns to the class itself, is refused, so the table never holds a loop; a chain
// that grows longer only because its classes were declared children first is cut here.
constexpr std::size_t MAX_CLASS_CHAIN = 256;

bool is_name(std::string_view written, std::string_view lower) {
    if (written.size() != lower.size()) return false;
    for (std::size_t i = 0; i < written.size(); ++i) {
        char c = written[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// A class name as the table knows it: lower case, without the leading backslash of a
// fully qualified name.
std::string class_key(std::string_view name) {
    if (name.starts_with('\\')) name.remove_prefix(1);
    return detail::ascii_lower(name);
}

const StoredClass* lookup_class(const Evaluator& ev, std::string_view name) {
    const auto it = ev.classes.find(class_key(name));
    return it == ev.classes.end() ? nullptr : &it->second;
}

// The class and at most MAX_CLASS_CHAIN of its ancestors, the class first; a missing
// parent ends the chain. Valid until the class table changes.
std::vector<const StoredClass*> class_chain(const Evaluator& ev, const StoredClass& cls) {
    std::vector<const StoredClass*> chain{&cls};
    while (chain.size() <= MAX_CLASS_CHAIN && chain.back()->parent) {
        const StoredClass* parent = lookup_class(ev, *chain.back()->parent);
        if (!parent) break;
        chain.push_back(parent);
    }
    return chain;
}

// The name a `new`, a static call or a static access means by `written`.
std::string resolve_class_name(const Evaluator& ev, std::string_view written) {
    if ((is_name(written, "self") || is_name(written, "static")) && ev.current_class) return *ev.current_class;
    if (is_name(written, "parent") && ev.current_class) {
        if (const StoredClass* current = lookup_class(ev, *ev.current_class); current && current->parent)
            return *current->parent;
    }
    return std::string(written);
}

// Runs an expression of a class's declaration (a constant's value, a static
// property's default) with "self" meaning that class, as PHP does.
class DeclarationContext {
public:
    DeclarationContext(Evaluator& ev, std::string class_name)
        : ev_(ev), saved_class_(std::exchange(ev.current_class, std::move(class_name))) {}
    DeclarationContext(const DeclarationContext&) = delete;
    DeclarationContext& operator=(const DeclarationContext&) = delete;
    ~DeclarationContext() { ev_.current_class = std::move(saved_class_); }

private:
    Evaluator& ev_;
    std::optional<std::string> saved_class_;
};

// Puts back what a method call changed in the evaluator, on every way out.
class MethodFrame {
public:
    MethodFrame(Evaluator& ev, std::string class_name, std::optional<PhpValue> object)
        : ev_(ev), saved_class_(std::exchange(ev.current_class, std::move(class_name))), pushed_(object.has_value()) {
        if (object) ev.this_stack.push_back(std::move(*object));
        ++ev.call_depth;
    }
    MethodFrame(const MethodFrame&) = delete;
    MethodFrame& operator=(const MethodFrame&) = delete;
    ~MethodFrame() {
        if (pushed_ && !ev_.this_stack.empty()) ev_.this_stack.pop_back();
        if (ev_.call_depth > 0) --ev_.call_depth;
        ev_.current_class = std::move(saved_class_);
    }

    bool too_deep() const noexcept { return ev_.call_depth > MAX_CALL_DEPTH; }
    // The object the method left as `$this`; the frame then pops nothing.
    PhpValue take_object() {
        if (!pushed_ || ev_.this_stack.empty()) return PhpValue();
        PhpValue object = std::move(ev_.this_stack.back());
        ev_.this_stack.pop_back();
        pushed_ = false;
        return object;
    }

private:
    Evaluator& ev_;
    std::optional<std::string> saved_class_;
    bool pushed_;
};

// The scope of a call being entered, popped on every way out.
class ScopeFrame {
public:
    ScopeFrame(Evaluator& ev, Scope scope) : ev_(ev) { ev.scopes.push_back(std::move(scope)); }
    ScopeFrame(const ScopeFrame&) = delete;
    ScopeFrame& operator=(const ScopeFrame&) = delete;
    ~ScopeFrame() { ev_.scopes.pop_back(); }

private:
    Evaluator& ev_;
};

// Binds the parameters in the caller's scope, then runs the body in the new scope.
StmtOutcome run_method_body(Evaluator& ev, const ast::ClassMethod& method, std::vector<PhpValue> args) {
    Scope scope;
    if (method.params) {
        const auto& params = *method.params;
        for (std::size_t i = 0; i < params.size(); ++i) {
            PhpValue v;
            if (i < args.size()) {
                v = std::move(args[i]);
            } else if (params[i].default_value) {
                const ast::Expr default_value = *params[i].default_value;
                v = EV_VALUE(ev.eval_expr(default_value));
            }
            if (scope.vars.insert_or_assign(params[i].name, std::move(v)).second) scope.note_name(params[i].name);
        }
    }
    if (!method.body) return normal();
    // The body stays alive through its shared list even if the class is replaced.
    const ast::SharedList<ast::Stmt> body = method.body;
    ScopeFrame frame(ev, std::move(scope));
    return ev.exec_stmts(*body);
}

// A method's value: what it returned, else the value of the last statement it ran.
PhpValue method_result(StmtResult r) {
    if (auto* ret = std::get_if<ControlFlow::Return>(&r.flow.kind)) return std::move(ret->value);
    return std::move(r.value);
}

Result<std::vector<PhpValue>> eval_arguments(Evaluator& ev, std::span<const ast::Expr> args) {
    std::vector<PhpValue> values;
    values.reserve(args.size());
    for (const auto& arg : args) values.push_back(EV_VALUE(ev.eval_expr(arg)));
    return values;
}

// The answers the exception objects of catch clauses give, whatever the class says.
std::optional<PhpValue> exception_method(const value::PhpObject& object, std::string_view lower) {
    const auto property = [&](const char* name) -> const PhpValue* {
        const auto it = object.properties.find(name);
        return it == object.properties.end() ? nullptr : &it->second;
    };
    if (lower == "getcode") {
        const PhpValue* code = property("code");
        return code ? *code : PhpValue::from_int(0);
    }
    if (lower == "getmessage") {
        const PhpValue* message = property("message");
        return message ? *message : PhpValue(PhpString::empty());
    }
    if (lower == "__tostring" || lower == "gettracestring" || lower == "gettraceasstring") {
        const PhpValue* message = property("message");
        return message ? PhpValue(message->to_php_string()) : PhpValue(PhpString::empty());
    }
    return std::nullopt;
}

}  // namespace

StmtOutcome Evaluator::exec_class_def(const ast::Stmt::ClassDef& def) {
    std::string key = detail::ascii_lower(def.name);
    // Refused: a parent chain that comes back to this class, or one too long to walk.
    // The table is free of loops before this declaration, so a loop it would close
    // passes through the class itself.
    std::optional<std::string> parent = def.parent;
    for (std::size_t hops = 0; parent; ++hops) {
        std::string parent_key = detail::ascii_lower(*parent);
        if (parent_key == key || hops >= MAX_CLASS_CHAIN) return normal();
        const auto it = classes.find(parent_key);
        if (it == classes.end()) break;
        parent = it->second.parent;
    }
    classes.insert_or_assign(std::move(key),
                             StoredClass{def.name, def.parent, def.properties, def.methods, def.constants});
    return normal();
}

std::optional<ast::ClassMethod> Evaluator::find_method_in_chain(const StoredClass& cls, std::string_view method) {
    const std::string lower = detail::ascii_lower(method);
    for (const StoredClass* c : class_chain(*this, cls))
        for (const auto& m : c->methods)
            if (is_name(m.name, lower)) return m;
    return std::nullopt;
}

Result<void> Evaluator::init_class_properties(const StoredClass& cls,
                                              std::unordered_map<std::string, PhpValue>& properties) {
    // The defaults are copied before any runs: a default may call code that declares
    // classes anew.
    std::vector<std::pair<std::string, std::optional<ast::Expr>>> defaults;
    const auto chain = class_chain(*this, cls);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        for (const auto& p : (*it)->properties)
            if (!p.is_static) defaults.emplace_back(p.name, p.default_value);
    for (auto& [name, default_value] : defaults) {
        PhpValue v;
        if (default_value) v = EV_VALUE(eval_expr(*default_value));
        properties.insert_or_assign(std::move(name), std::move(v));
    }
    return {};
}

Result<PhpValue> Evaluator::call_constructor(PhpValue object, const StoredClass& cls, std::vector<PhpValue> args) {
    const std::optional<ast::ClassMethod> constructor = find_method_in_chain(cls, "__construct");
    if (!constructor) return object;
    MethodFrame frame(*this, cls.name, std::move(object));
    if (frame.too_deep()) return frame.take_object();
    auto outcome = run_method_body(*this, *constructor, std::move(args));
    PhpValue constructed = frame.take_object();
    if (!outcome && detail::is_run_ending(outcome.error())) return std::unexpected(std::move(outcome.error()));
    return constructed;
}

Result<PhpValue> Evaluator::call_method_on_object(PhpValue object, std::string_view class_name,
                                                  const ast::ClassMethod& method, std::vector<PhpValue> args) {
    MethodFrame frame(*this, std::string(class_name), std::move(object));
    if (frame.too_deep()) return std::unexpected(VmError::runtime_error("maximum call depth exceeded"));
    StmtResult r = EV_VALUE(run_method_body(*this, method, std::move(args)));
    return method_result(std::move(r));
}

Result<void> Evaluator::assign_object_property(const ast::AssignTarget& object_target, std::string_view property,
                                               PhpValue value) {
    // The object is changed where it is held, which is what reading it, setting the
    // property on the copy and writing the copy back (one level up, for an object in a
    // property) comes to.
    if (PhpValue* holder = target_slot(object_target)) {
        if (!holder->is_object()) return {};
        EV_TRY(charge_memory(run_memory::name_entry(property.size())));
        if (holder->object().properties.insert_or_assign(std::string(property), std::move(value)).second)
            holder->note_entry_added(property);
        return {};
    }
    // A chain that names a property by an expression ($o->$p->q = v): the names are
    // worked out first, then the object is changed where it is held.
    if (PhpValue* holder = EV_VALUE(dynamic_target_slot(object_target))) {
        if (!holder->is_object()) return {};
        EV_TRY(charge_memory(run_memory::name_entry(property.size())));
        if (holder->object().properties.insert_or_assign(std::string(property), std::move(value)).second)
            holder->note_entry_added(property);
        return {};
    }
    // A superglobal read from the global scope: the changed copy goes to this scope.
    const auto* var = std::get_if<ast::AssignTarget::Variable>(&object_target.node);
    if (!var || var->name == "this") return {};
    PhpValue copy = get_var(var->name);
    if (!copy.is_object()) return {};
    EV_TRY(charge_memory(run_memory::name_entry(property.size())));
    if (copy.object().properties.insert_or_assign(std::string(property), std::move(value)).second)
        copy.note_entry_added(property);
    set_var(var->name, std::move(copy));
    return {};
}

PhpValue* Evaluator::target_slot(const ast::AssignTarget& target) {
    using T = ast::AssignTarget;
    std::vector<const std::string*> path;
    const T* node = &target;
    while (const auto* p = std::get_if<T::ObjectProperty>(&node->node)) {
        path.push_back(&p->property);
        node = p->object.get();
    }
    const auto* root = std::get_if<T::Variable>(&node->node);
    if (!root) return nullptr;
    PhpValue* at = nullptr;
    if (root->name == "this")
        at = this_stack.empty() ? nullptr : &this_stack.back();
    else
        at = var_slot(root->name);
    for (auto it = path.rbegin(); at && it != path.rend(); ++it) {
        if (!at->is_object()) return nullptr;
        auto& properties = at->object().properties;
        const auto found = properties.find(**it);
        at = found == properties.end() ? nullptr : &found->second;
    }
    return at;
}

Result<PhpValue*> Evaluator::dynamic_target_slot(const ast::AssignTarget& target) {
    using T = ast::AssignTarget;
    std::vector<const T*> steps;  // outermost first
    bool dynamic = false;
    const T* node = &target;
    for (;;) {
        if (const auto* p = std::get_if<T::ObjectProperty>(&node->node)) {
            steps.push_back(node);
            node = p->object.get();
        } else if (const auto* d = std::get_if<T::ObjectPropertyDynamic>(&node->node)) {
            steps.push_back(node);
            dynamic = true;
            node = d->object.get();
        } else {
            break;
        }
    }
    const auto* root = std::get_if<T::Variable>(&node->node);
    if (!dynamic || !root) return nullptr;
    // Every name before the walk: evaluating one may replace what the walk would hold.
    std::vector<std::string> names(steps.size());
    for (std::size_t i = steps.size(); i-- > 0;) {
        if (const auto* p = std::get_if<T::ObjectProperty>(&steps[i]->node)) {
            names[i] = p->property;
        } else {
            const PhpValue name = EV_VALUE(eval_expr(*std::get<T::ObjectPropertyDynamic>(steps[i]->node).property));
            names[i] = php_string_to_string(name.to_php_string());
        }
    }
    PhpValue* at = root->name == "this" ? (this_stack.empty() ? nullptr : &this_stack.back()) : var_slot(root->name);
    for (std::size_t i = steps.size(); at && i-- > 0;) {
        if (!at->is_object()) return nullptr;
        auto& properties = at->object().properties;
        const auto found = properties.find(names[i]);
        at = found == properties.end() ? nullptr : &found->second;
    }
    return at;
}

Result<void> Evaluator::assign_property_element(const ast::AssignTarget& property, const ast::AssignTarget& base,
                                                std::optional<PhpValue> key, PhpValue value) {
    // `property` is the first target of the chain that is not an element access.
    auto keys = EV_VALUE(element_keys(base));
    const auto fill = [&](PhpValue& container) {
        if (!container.is_array() && !(container.is_string() && key && keys.empty())) container = PhpValue(PhpArray());
        return set_nested_array(container, keys, key, std::move(value), vm_.max_array_entries);
    };
    // A property that is there is changed where it is held, so that filling a table
    // one element at a time copies nothing.
    if (PhpValue* slot = target_slot(property)) {
        PhpValue container = std::move(*slot);
        auto written = fill(container);
        *slot = std::move(container);
        return written;
    }
    PhpValue container = EV_VALUE(read_target(property));
    auto written = fill(container);
    EV_TRY(assign_target(property, std::move(container)));
    return written;
}

Result<PhpValue> Evaluator::eval_new(const ast::Expr::New& e) {
    EV_TRY(tick());
    return instantiate(resolve_class_name(*this, e.class_name), e.args);
}

Result<PhpValue> Evaluator::eval_new_dynamic(const ast::Expr::NewDynamic& e) {
    EV_TRY(tick());
    // The class is named before the arguments run: by the class of an object, or by a
    // string, in any letter case, with or without the leading backslash.
    const PhpValue named = EV_VALUE(eval_expr(*e.class_expr));
    std::string name;
    if (named.is_object())
        name = named.object().class_name;
    else if (named.is_string()) {
        // Spelled as the front end spells names, then copied to be resolved and
        // looked up: asked of the run first, as the string may be long.
        const std::string_view bytes = named.string().bytes();
        const std::size_t high = tokenizer::high_name_bytes(bytes);
        if (!detail::room_for_name_copies(tokenizer::spelled_name_size(bytes.size(), high), 3)) {
            EV_TRY(check_memory());
            return PhpValue();
        }
        name = resolve_class_name(*this, tokenizer::spelled_name(bytes, high));
    }
    if (name.empty()) return eval_args_for_effect(e.args);
    return instantiate(name, e.args);
}

Result<PhpValue> Evaluator::instantiate(const std::string& name, std::span<const ast::Expr> arg_exprs) {
    if (!lookup_class(*this, name)) return eval_args_for_effect(arg_exprs);
    std::vector<PhpValue> args = EV_VALUE(eval_arguments(*this, arg_exprs));
    // The arguments may have run code that replaced or refused the class.
    const StoredClass* cls = lookup_class(*this, name);
    if (!cls) return PhpValue();
    value::PhpObject object;
    object.class_name = cls->name;
    EV_TRY(init_class_properties(*cls, object.properties));
    PhpValue made(std::move(object));
    EV_TRY(check_memory());
    // Classes are never removed from the table, so `cls` still points at the entry;
    // a default that redeclared the class meanwhile gives the new declaration's
    // constructor.
    return call_constructor(std::move(made), *cls, std::move(args));
}

Result<PhpValue> Evaluator::eval_method_call(const ast::Expr::MethodCall& e) {
    EV_TRY(tick());
    PhpValue object;
    if (std::holds_alternative<ast::Expr::This>(e.object->node)) {
        if (!this_stack.empty()) object = this_stack.back();
    } else {
        object = EV_VALUE(eval_expr(*e.object));
    }
    std::vector<PhpValue> args = EV_VALUE(eval_arguments(*this, e.args));
    const std::string lower = detail::ascii_lower(e.method);
    if (!object.is_object()) return PhpValue();
    if (auto answer = exception_method(object.object(), lower)) return std::move(*answer);

    const StoredClass* cls = lookup_class(*this, object.object().class_name);
    if (!cls) return PhpValue();
    const std::string class_name = object.object().class_name;
    if (auto method = find_method_in_chain(*cls, lower))
        return call_method_on_object(std::move(object), class_name, *method, std::move(args));

    // $obj->$name(): the parser keeps the name of the variable that holds the method.
    const std::string dynamic = php_string_to_string(get_var(e.method).to_php_string());
    if (!dynamic.empty()) {
        if (auto method = find_method_in_chain(*cls, dynamic))
            return call_method_on_object(std::move(object), class_name, *method, std::move(args));
    }
    auto magic = find_method_in_chain(*cls, "__call");
    if (!magic) return PhpValue();
    PhpArray list;
    auto& map = list.as_mut_map();
    map.reserve(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) map.insert(PhpArrayKey(static_cast<std::int64_t>(i)), std::move(args[i]));
    std::vector<PhpValue> magic_args;
    magic_args.push_back(PhpValue::from_bytes(dynamic.empty() ? e.method : dynamic));
    magic_args.emplace_back(std::move(list));
    return call_method_on_object(std::move(object), class_name, *magic, std::move(magic_args));
}

Result<PhpValue> Evaluator::eval_property_access(const ast::Expr::PropertyAccess& e) {
    if (std::holds_alternative<ast::Expr::This>(e.object->node)) {
        if (this_stack.empty() || !this_stack.back().is_object()) return PhpValue();
        const auto& properties = this_stack.back().object().properties;
        const auto it = properties.find(e.property);
        return it == properties.end() ? PhpValue() : it->second;
    }
    const PhpValue object = EV_VALUE(eval_expr(*e.object));
    if (!object.is_object()) return PhpValue();
    const auto& properties = object.object().properties;
    const auto it = properties.find(e.property);
    return it == properties.end() ? PhpValue() : it->second;
}

Result<PhpValue> Evaluator::eval_property_access_dynamic(const ast::Expr::PropertyAccessDynamic& e) {
    const auto find = [](const PhpValue& object, const PhpValue& name) {
        if (!object.is_object()) return PhpValue();
        const auto& properties = object.object().properties;
        const auto it = properties.find(php_string_to_string(name.to_php_string()));
        return it == properties.end() ? PhpValue() : it->second;
    };
    // `$this` is read where it is held, once the name is known.
    if (std::holds_alternative<ast::Expr::This>(e.object->node)) {
        const PhpValue name = EV_VALUE(eval_expr(*e.property));
        return this_stack.empty() ? PhpValue() : find(this_stack.back(), name);
    }
    // Otherwise the object first, then the name, as PHP reads them.
    const PhpValue object = EV_VALUE(eval_expr(*e.object));
    const PhpValue name = EV_VALUE(eval_expr(*e.property));
    return find(object, name);
}

Result<PhpValue> Evaluator::eval_static_method_call(const ast::Expr::StaticMethodCall& e) {
    EV_TRY(tick());
    const std::string name = resolve_class_name(*this, e.class_name);
    if (!lookup_class(*this, name)) return eval_args_for_effect(e.args);
    std::vector<PhpValue> args = EV_VALUE(eval_arguments(*this, e.args));
    const StoredClass* cls = lookup_class(*this, name);
    if (!cls) return PhpValue();
    const auto method = find_method_in_chain(*cls, e.method);
    if (!method) return PhpValue();
    // $this stays the caller's object, as a static call does not take one.
    MethodFrame frame(*this, cls->name, std::nullopt);
    if (frame.too_deep()) return std::unexpected(VmError::runtime_error("maximum call depth exceeded"));
    StmtResult r = EV_VALUE(run_method_body(*this, *method, std::move(args)));
    return method_result(std::move(r));
}

Result<PhpValue*> Evaluator::static_property_slot(std::string_view class_name, std::string_view property) {
    const std::string name = resolve_class_name(*this, class_name);
    // The property belongs to the nearest class of the chain that declares it, so a
    // child that does not declare it anew shares its parent's. A property no class
    // declares still keeps what the script stores in it.
    std::string owner = class_key(name);
    const StoredClass* declaring = nullptr;
    const ast::ClassProperty* declared = nullptr;
    if (const StoredClass* cls = lookup_class(*this, name)) {
        for (const StoredClass* c : class_chain(*this, *cls)) {
            const auto it = std::find_if(c->properties.begin(), c->properties.end(),
                                         [&](const auto& p) { return p.is_static && p.name == property; });
            if (it != c->properties.end()) {
                declaring = c;
                declared = &*it;
                owner = class_key(c->name);
                break;
            }
        }
    }
    std::string key = std::move(owner);
    key += "::$";
    key += property;
    if (const auto it = static_properties.find(key); it != static_properties.end()) return &it->second;

    PhpValue initial;
    if (declared && declared->default_value) {
        // Copied: the default may run code that declares the class anew.
        const ast::Expr default_value = *declared->default_value;
        DeclarationContext context(*this, declaring->name);
        initial = EV_VALUE(eval_expr(default_value));
    }
    EV_TRY(charge_memory(run_memory::name_entry(key.size())));
    note_table_entry(key);
    // A default that read the property itself has stored it already: that value stays.
    return &static_properties.emplace(std::move(key), std::move(initial)).first->second;
}

Result<PhpValue> Evaluator::eval_static_access(const ast::Expr::StaticAccess& e) {
    if (e.member.starts_with('$'))
        return *EV_VALUE(static_property_slot(e.class_name, std::string_view(e.member).substr(1)));
    const std::string name = resolve_class_name(*this, e.class_name);
    if (const StoredClass* cls = lookup_class(*this, name)) {
        // A constant is inherited: the nearest class of the chain that declares it.
        for (const StoredClass* c : class_chain(*this, *cls)) {
            for (const auto& constant : c->constants) {
                if (constant.name != e.member) continue;
                // Copied: evaluating it may declare the class anew.
                const ast::Expr value = constant.value;
                DeclarationContext context(*this, c->name);
                return eval_expr(value);
            }
        }
    }
    const auto it = constants.find(name + "::" + e.member);
    return it == constants.end() ? PhpValue() : it->second;
}

Result<void> Evaluator::unset_property(const ast::Expr& operand) {
    const ast::Expr* object = nullptr;
    std::string property;
    if (const auto* fixed = std::get_if<ast::Expr::PropertyAccess>(&operand.node)) {
        object = fixed->object.get();
        property = fixed->property;
    } else if (const auto* dynamic = std::get_if<ast::Expr::PropertyAccessDynamic>(&operand.node)) {
        object = dynamic->object.get();
        const PhpValue name = EV_VALUE(eval_expr(*dynamic->property));
        property = php_string_to_string(name.to_php_string());
    } else {
        return {};
    }
    // The object is changed where it is held: a variable, `$this`, or a fixed-name
    // property chain on one of these.
    ast::AssignTarget holder_target;
    std::vector<const std::string*> path;
    const ast::Expr* at = object;
    while (const auto* p = std::get_if<ast::Expr::PropertyAccess>(&at->node)) {
        path.push_back(&p->property);
        at = p->object.get();
    }
    if (const auto* var = std::get_if<ast::Expr::Variable>(&at->node))
        holder_target = ast::AssignTarget::Variable{var->name};
    else if (std::holds_alternative<ast::Expr::This>(at->node))
        holder_target = ast::AssignTarget::Variable{"this"};
    else
        return {};
    for (auto it = path.rbegin(); it != path.rend(); ++it)
        holder_target = ast::AssignTarget::ObjectProperty{ast::box(std::move(holder_target)), **it};
    PhpValue* holder = target_slot(holder_target);
    if (holder && holder->is_object()) holder->object().properties.erase(property);
    return {};
}

Result<void> Evaluator::run_destructors() {
    if (classes.empty()) return {};
    std::vector<PhpValue> objects;
    for (const Scope& scope : scopes)
        for (const auto& [name, v] : scope.vars)
            if (v.is_object()) objects.push_back(v);
    for (PhpValue& object : objects) {
        const StoredClass* cls = lookup_class(*this, object.object().class_name);
        if (!cls) continue;
        const auto destructor = find_method_in_chain(*cls, "__destruct");
        if (!destructor) continue;
        MethodFrame frame(*this, cls->name, std::move(object));
        if (frame.too_deep()) continue;
        auto outcome = run_method_body(*this, *destructor, {});
        if (!outcome && detail::is_run_ending(outcome.error())) return std::unexpected(std::move(outcome.error()));
    }
    return {};
}

}  // namespace php_vm::evaluator
