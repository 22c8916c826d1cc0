// The write side of the evaluator: assignment targets, array element writes with the
// arrays they create on the way, element reads, and array keys.
#include <algorithm>
#include <utility>

#include "php_vm/checked_int.hpp"
#include "php_vm/conversions.hpp"
#include "php_vm/eval/eval_internal.hpp"
#include "php_vm/php_vm.hpp"
#include "utils/stack.hpp"
#include "utils/text.hpp"

namespace php_vm::evaluator {

namespace {

namespace ci = php_vm::checked_int;

bool is_key_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The integer a canonical decimal text spells: "12", "-7", "0"; not "012", "+5", "-0".
std::optional<std::int64_t> canonical_int(std::string_view text) {
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && is_key_space(text[b])) ++b;
    while (e > b && is_key_space(text[e - 1])) --e;
    (void)value::charge_bytes(b + (text.size() - e));
    text = text.substr(b, e - b);
    const bool negative = !text.empty() && text.front() == '-';
    const std::string_view digits = negative ? text.substr(1) : text;
    // The largest 64-bit integer has 19 digits, so a longer run of digits cannot fit. A number of
    // exactly 19 digits may still be too large, which the checked arithmetic below finds out.
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    // Only one spelling of each number counts as canonical. "0" passes, while "012" fails for its
    // length and "-0" for its sign, so both remain string keys.
    if (digits.front() == '0' && (digits.size() > 1 || negative)) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : digits) {
        const auto scaled = ci::checked_mul(value, 10);
        // A negative number is built downwards, "-12" going 0, -1, -12. That way the smallest
        // 64-bit integer is reached, though its magnitude has no positive counterpart.
        const auto next = scaled ? (negative ? ci::checked_sub(*scaled, c - '0') : ci::checked_add(*scaled, c - '0'))
                                 : std::nullopt;
        // An overflow means the text is no integer key: "9223372036854775808" fails on its last
        // digit, one past the largest value.
        if (!next) return std::nullopt;
        value = *next;
    }
    return value;
}

// The index of a string offset, before negative indexes are counted from the end.
std::int64_t offset_index(const PhpValue& index) {
    // Each kind gives some index and none fails; whether the index lies inside the string is left
    // to offset_position.
    switch (index.kind()) {
    case PhpValue::Kind::Null: return 0;
    case PhpValue::Kind::Bool: return index.bool_value() ? 1 : 0;
    case PhpValue::Kind::Int: return index.int_value();
    // A float beyond the integer range is held at the nearest end of it, so a huge offset falls
    // outside the string instead of wrapping round to a position inside.
    case PhpValue::Kind::Float: return ci::float_to_int_saturating(index.float_value());
    case PhpValue::Kind::String: return value::parse_leading_int(index.string().bytes());
    case PhpValue::Kind::Array: return index.array().is_empty() ? 0 : 1;
    default: return 1;
    }
}

// The byte position `index` names in a string of `size` bytes, if it is inside.
std::optional<std::size_t> offset_position(const PhpValue& index, std::size_t size) {
    std::int64_t i = offset_index(index);
    const auto n = static_cast<std::int64_t>(size);
    // Negative offsets count from the end: in "abc", -1 becomes 2 and names "c", while -4 becomes
    // -1 and is refused below. The kinds not listed give only 0 or 1, so they need no adjustment.
    if (i < 0 && (index.is_null() || index.is_int() || index.is_float() || index.is_string())) i = ci::wrapping_add(i, n);
    // An empty string has no valid position, since n is 0 and even index 0 is refused.
    if (i < 0 || i >= n) return std::nullopt;
    return static_cast<std::size_t>(i);
}

// Writes one byte into the string at `index`; the length never changes.
void string_offset_write(PhpString& s, const PhpValue& index, const PhpValue& v) {
    const auto at = offset_position(index, s.size());
    // An offset outside the string writes nothing and reports nothing to the caller.
    if (!at) return;
    const PhpString text = v.to_php_string();
    // Only the first byte of the text is used: writing "xyz" at 1 of "abc" gives "axc". An empty
    // text writes a zero byte.
    s.as_mut_vec()[*at] = text.is_empty() ? '\0' : text.bytes().front();
}

// The key a write uses: the given one converted, else the next integer key; none
// when the array has no next integer key.
std::optional<PhpArrayKey> element_key(const value::ArrayMap& map, const std::optional<PhpValue>& key) {
    // A given key wins over the next integer key, and it goes through the same conversion as a
    // read, so a written element can be found again.
    if (key) return php_value_to_array_key(*key);
    if (const auto next = map.next_int_key()) return PhpArrayKey(*next);
    return std::nullopt;
}

// Stores `value` under `key` (the next integer key when absent) unless the array
// would grow past `max_entries`. Replacing an existing element never grows it, so a
// full array still takes that; an append with no next integer key stores nothing,
// as PHP refuses it with a warning.
Result<void> store_element(value::ArrayMap& map, const std::optional<PhpValue>& key, PhpValue value,
                           std::size_t max_entries) {
    std::optional<PhpArrayKey> k = element_key(map, key);
    if (!k) return {};
    if (PhpValue* existing = map.find(*k)) {
        *existing = std::move(value);
        return {};
    }
    // The error carries the size the array would have reached: with a limit of 100 and 100
    // entries, it reports 101.
    if (map.size() + 1 > max_entries) return std::unexpected(VmError::array_size_limit(map.size() + 1));
    // Memory is asked for before the insert, so when it is refused the map is still as it was.
    EV_TRY(detail::ask_memory(map.insert_bytes()));
    map.insert(std::move(*k), std::move(value));
    return {};
}

}  // namespace

// Reads in array_access and writes through element_key both convert here, so `$a["7"]` and `$a[7]`
// reach the same element, while `$a["07"]` stays apart under a string key. A change here moves
// both sides together.
PhpArrayKey php_value_to_array_key(const PhpValue& v) {
    switch (v.kind()) {
    case PhpValue::Kind::Null: return PhpArrayKey(PhpString::empty());
    case PhpValue::Kind::Bool: return PhpArrayKey(std::int64_t{v.bool_value() ? 1 : 0});
    case PhpValue::Kind::Int: return PhpArrayKey(v.int_value());
    case PhpValue::Kind::Float: return PhpArrayKey(ci::float_to_int_saturating(v.float_value()));
    case PhpValue::Kind::String: {
        const PhpString& s = v.string();
        if (const auto i = canonical_int(s.bytes()); i && utils::is_valid_utf8(s.bytes())) return PhpArrayKey(*i);
        return PhpArrayKey(s);
    }
    // The contents play no part, so all arrays used as keys meet in the one element "Array", and
    // the kinds handled by the default case meet in "Object".
    case PhpValue::Kind::Array: return PhpArrayKey::from_bytes("Array");
    default: return PhpArrayKey::from_bytes("Object");
    }
}

// Reading never fails. An offset outside a string gives the empty string; a missing element, or a
// container that is neither string nor array, gives null.
PhpValue array_access(const PhpValue& container, const PhpValue& key) {
    if (container.is_string()) {
        const PhpString& s = container.string();
        const auto at = offset_position(key, s.size());
        if (!at) return PhpValue(PhpString::empty());
        // One byte is taken, not one character, so an offset into a multi-byte character returns a
        // piece of it.
        return PhpValue::from_bytes(s.bytes().substr(*at, 1));
    }
    if (container.is_array()) {
        const PhpValue* found = container.array().map().find(php_value_to_array_key(key));
        return found ? *found : PhpValue();
    }
    return PhpValue();
}

// The keys lead from the container to the array that takes the value, and final_key names the
// element in it; an absent key means append. On an empty array, keys "a" and absent with final key
// "x" and value 5 build `['a' => [0 => ['x' => 5]]]`.
Result<void> set_nested_array(PhpValue& container, std::span<const std::optional<PhpValue>> keys,
                              const std::optional<PhpValue>& final_key, PhpValue value, std::size_t max_entries) {
    PhpValue* current = &container;
    for (const auto& key : keys) {
        // Whatever is not an array at this point of the path is replaced by an empty one, so there
        // is a map to descend into.
        if (!current->is_array()) *current = PhpValue(PhpArray());
        auto& map = current->array().as_mut_map();
        std::optional<PhpArrayKey> k = element_key(map, key);
        // An append that has no next integer key abandons the whole write but still counts as
        // success, as in store_element.
        if (!k) return {};
        PhpValue* child = map.find(*k);
        if (!child) {
            // The limit holds for each level's own map. Levels created before the refusal stay in
            // the container, so a caller that moved the container out has to put it back on
            // failure too.
            if (map.size() + 1 > max_entries) return std::unexpected(VmError::array_size_limit(map.size() + 1));
            EV_TRY(detail::ask_memory(map.insert_bytes()));
            child = &map.get_or_insert(std::move(*k));
            *child = PhpValue(PhpArray());
        }
        // The pointer stays good because later rounds change only the child's own map, not the map
        // that holds the child.
        current = child;
    }
    // The path may end in a string instead of an array: with `$a['s']` holding "abc", `$a['s'][0]
    // = 'X'` changes it to "Xbc".
    if (current->is_string() && final_key) {
        string_offset_write(current->string(), *final_key, value);
        return {};
    }
    if (!current->is_array()) return {};
    return store_element(current->array().as_mut_map(), final_key, std::move(value), max_entries);
}

// Whether the result holds a name is the answer: it does for `$GLOBALS` and for `$$n` where `$n`
// spells that name, and is empty for other bases. A name expression that fails is returned as an
// error and not as an empty result.
Result<std::optional<std::string>> Evaluator::globals_name_of(const ast::AssignTarget& base) {
    if (const auto* var = std::get_if<ast::AssignTarget::Variable>(&base.node)) {
        if (is_globals_base(var->name)) return std::optional(var->name);
        return std::optional<std::string>();
    }
    if (const auto* vv = std::get_if<ast::AssignTarget::VariableVariable>(&base.node)) {
        const PhpValue name = EV_VALUE(eval_expr(*vv->name));
        std::string text = php_string_to_string(name.to_php_string());
        if (detail::is_globals_name(text)) return std::optional(std::move(text));
    }
    return std::optional<std::string>();
}

namespace {

// The value of an object's property, or null.
PhpValue property_of(const PhpValue& object, std::string_view name) {
    // Reading a property of something that is no object gives null, so in `$a->b->c` a missing `b`
    // makes the whole chain null instead of an error.
    if (!object.is_object()) return PhpValue();
    const auto& properties = object.object().properties;
    const auto it = properties.find(std::string(name));
    return it == properties.end() ? PhpValue() : it->second;
}

}  // namespace

Result<PhpValue> Evaluator::read_target(const ast::AssignTarget& target) {
    using T = ast::AssignTarget;
    // The chain of elements and properties, outermost first, down to its base: read
    // in a loop, since a script may nest it without bound.
    std::vector<const T*> chain;
    // For `$a['x']->n` the walk collects the property first and the element second, and stops at
    // `$a`. The second loop then goes through the list backwards.
    const T* node = &target;
    for (;;) {
        if (const auto* access = std::get_if<T::ArrayAccess>(&node->node)) {
            chain.push_back(node);
            node = access->base.get();
        } else if (const auto* prop = std::get_if<T::ObjectProperty>(&node->node)) {
            chain.push_back(node);
            node = prop->object.get();
        } else if (const auto* dyn = std::get_if<T::ObjectPropertyDynamic>(&node->node)) {
            chain.push_back(node);
            node = dyn->object.get();
        } else {
            // Anything that is not an element or a property ends the chain. An append or a list
            // has no value to read, so for those the base stays null.
            break;
        }
    }

    // The base, and whether it names the globals table.
    PhpValue current;
    bool globals_base = false;
    if (const auto* var = std::get_if<T::Variable>(&node->node)) {
        // The globals table is not loaded yet, only flagged: when the next step is an element, a
        // single variable is all that is needed.
        globals_base = is_globals_base(var->name);
        // `$this` in a target (`$this->n += 1`) is the running method's object.
        if (var->name == "this" && !this_stack.empty())
            current = this_stack.back();
        else if (!globals_base)
            current = get_var(var->name);
    } else if (const auto* vv = std::get_if<T::VariableVariable>(&node->node)) {
        const PhpValue name = EV_VALUE(eval_expr(*vv->name));
        const std::string text = php_string_to_string(name.to_php_string());
        globals_base = detail::is_globals_name(text);
        // A variable that cannot be read counts as null here, and the error is dropped.
        current = globals_base ? PhpValue() : eval_variable(text).value_or(PhpValue());
    } else if (const auto* sp = std::get_if<T::StaticProperty>(&node->node)) {
        current = *EV_VALUE(static_property_slot(sp->class_name, sp->property));
    }
    // chain.back() is the step nearest the base. The full globals table is built only when that
    // step is not an element read, or when there is no step at all.
    if (globals_base && (chain.empty() || !std::holds_alternative<T::ArrayAccess>(chain.back()->node))) {
        current = globals_array();
        globals_base = false;
    }

    // Going backwards applies the steps as the script writes them, left to right, so
    // `$a[f()][g()]` calls f before g.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (const auto* access = std::get_if<T::ArrayAccess>(&(*it)->node)) {
            const PhpValue key = EV_VALUE(eval_expr(access->index));
            if (globals_base) {
                // An element of $GLOBALS is the global variable the index names.
                const auto& vars = global_scope().vars;
                const auto found = vars.find(php_string_to_string(key.to_php_string()));
                current = found == vars.end() ? PhpValue() : found->second;
                // Only the first step reads the globals table. In `$GLOBALS['a']['x']` the second
                // index has to go to array_access on the value of `$a`.
                globals_base = false;
            } else {
                current = array_access(current, key);
            }
        } else if (const auto* prop = std::get_if<T::ObjectProperty>(&(*it)->node)) {
            current = property_of(current, prop->property);
        } else if (const auto* dyn = std::get_if<T::ObjectPropertyDynamic>(&(*it)->node)) {
            const PhpValue name = EV_VALUE(eval_expr(*dyn->property));
            current = property_of(current, php_string_to_string(name.to_php_string()));
        }
    }
    return current;
}

// The value is already computed when it arrives, so name and index expressions inside the target
// run after the right-hand side.
Result<void> Evaluator::assign_target(const ast::AssignTarget& target, PhpValue value) {
    using T = ast::AssignTarget;
    // The value is charged already; a new variable's name is charged as it is stored.
    if (const auto* var = std::get_if<T::Variable>(&target.node)) {
        set_var(var->name, std::move(value));
        return {};
    }
    if (const auto* vv = std::get_if<T::VariableVariable>(&target.node)) {
        const PhpValue name = EV_VALUE(eval_expr(*vv->name));
        std::string text = php_string_to_string(name.to_php_string());
        // The room for the name is asked for before the variable is stored, so a refusal leaves
        // the scope unchanged.
        EV_TRY(charge_memory(run_memory::name_entry(text.size())));
        set_var(std::move(text), std::move(value));
        return {};
    }
    if (const auto* access = std::get_if<T::ArrayAccess>(&target.node)) {
        const std::optional<std::string> globals = EV_VALUE(globals_name_of(*access->base));
        if (globals) {
            const PhpValue key = EV_VALUE(eval_expr(access->index));
            std::string name = php_string_to_string(key.to_php_string());
            EV_TRY(charge_memory(run_memory::name_entry(name.size())));
            // The first scope is the global one. Writing to it directly makes `$GLOBALS['x'] = 1`
            // reach the global variable from inside a function, where the current scope is
            // another.
            Scope& global = scopes.front();
            // The size is taken now because the next statement moves the name away. It is added to
            // the count only when the variable is new; overwriting one adds no name.
            const std::size_t name_size = name.size();
            if (global.vars.insert_or_assign(std::move(name), std::move(value)).second)
                global.names.add(run_memory::name_entry(name_size));
            return {};
        }
        PhpValue key = EV_VALUE(eval_expr(access->index));
        return assign_array_element(*access->base, std::move(key), std::move(value));
    }
    if (const auto* push = std::get_if<T::ArrayPush>(&target.node))
        return assign_array_element(*push->base, std::nullopt, std::move(value));
    if (const auto* list = std::get_if<T::List>(&target.node)) {
        // Destructuring something that is not an array leaves all the targets as they were.
        if (!value.is_array()) return {};
        const PhpArray source = value.array();
        for (std::size_t i = 0; i < list->targets.size(); ++i) {
            // A skipped position still uses up its element: `[, $b] = [1, 2]` gives `$b` the value
            // 2.
            if (!list->targets[i]) continue;
            // Elements are matched by position, and one that is missing gives null: `[$a, $b] =
            // [1]` sets `$b` to null.
            PhpValue element = i < source.size() ? source.map().entry_at(i).second : PhpValue();
            // A list inside a list comes back into this method, as deep as the script nests it, so
            // the call goes through stack::grow. A failing target stops the loop, and the targets
            // before it keep their new values.
            EV_TRY(utils::stack::grow([&] { return assign_target(*list->targets[i], std::move(element)); }));
        }
        return {};
    }
    if (const auto* sp = std::get_if<T::StaticProperty>(&target.node)) {
        *EV_VALUE(static_property_slot(sp->class_name, sp->property)) = std::move(value);
        return {};
    }
    if (const auto* prop = std::get_if<T::ObjectProperty>(&target.node))
        return assign_object_property(*prop->object, prop->property, std::move(value));
    if (const auto* prop = std::get_if<T::ObjectPropertyDynamic>(&target.node)) {
        const PhpValue name = EV_VALUE(eval_expr(*prop->property));
        return assign_object_property(*prop->object, php_string_to_string(name.to_php_string()), std::move(value));
    }
    return {};
}

// Gathers the keys of a target chain for set_nested_array, an append becoming an absent key. The
// base `$a['x'][]` gives "x" and an absent key; a base without elements gives an empty list.
Result<std::vector<std::optional<PhpValue>>> Evaluator::element_keys(const ast::AssignTarget& base) {
    using T = ast::AssignTarget;
    std::vector<std::optional<PhpValue>> keys;
    for (const T* n = &base;;) {
        if (const auto* access = std::get_if<T::ArrayAccess>(&n->node)) {
            keys.emplace_back(EV_VALUE(eval_expr(access->index)));
            n = access->base.get();
        } else if (const auto* push = std::get_if<T::ArrayPush>(&n->node)) {
            keys.emplace_back(std::nullopt);
            n = push->base.get();
        } else {
            break;
        }
    }
    // The walk starts at the outermost element, but set_nested_array descends from the root, so
    // the order has to be turned round.
    std::reverse(keys.begin(), keys.end());
    return keys;
}

// Writes one element, or appends when key is absent. A plain variable is handled on the spot, a
// chain rooted in a property goes to the matching helper, and other chains have their root taken
// out, changed by set_nested_array and stored again.
Result<void> Evaluator::assign_array_element(const ast::AssignTarget& base, std::optional<PhpValue> key, PhpValue value) {
    using T = ast::AssignTarget;
    const std::size_t max_entries = vm_.max_array_entries;
    EV_TRY(check_memory());

    if (const auto* var = std::get_if<T::Variable>(&base.node)) {
        PhpValue* slot = var_slot(var->name);
        if (slot && slot->is_string() && key) {
            string_offset_write(slot->string(), *key, value);
            return {};
        }
        // The map is changed inside the variable itself, so filling an array one element at a time
        // does not copy it on each write.
        if (slot && slot->is_array()) return store_element(slot->array().as_mut_map(), key, std::move(value), max_entries);
        // The variable holds no array yet, so the first element makes a size of 1, which only a
        // limit of 0 forbids.
        if (max_entries == 0) return std::unexpected(VmError::array_size_limit(1));
        EV_TRY(charge_memory(value::ArrayMap::storage_bytes_for(1)));
        PhpArray fresh;
        // An append to a new array starts at key 0.
        fresh.as_mut_map().insert(key ? php_value_to_array_key(*key) : PhpArrayKey(std::int64_t{0}), std::move(value));
        set_var(var->name, PhpValue(std::move(fresh)));
        return {};
    }

    // The root variable of the chain.
    const T* node = &base;
    std::string root;
    for (;;) {
        if (const auto* access = std::get_if<T::ArrayAccess>(&node->node)) {
            node = access->base.get();
        } else if (const auto* push = std::get_if<T::ArrayPush>(&node->node)) {
            node = push->base.get();
        } else if (const auto* var = std::get_if<T::Variable>(&node->node)) {
            root = var->name;
            break;
        } else if (const auto* sp = std::get_if<T::StaticProperty>(&node->node)) {
            // The full base goes along with the property, because no key has been evaluated so far
            // and the helper collects them itself.
            return assign_static_property_element(*sp, base, std::move(key), std::move(value));
        } else if (const auto* vv = std::get_if<T::VariableVariable>(&node->node)) {
            const PhpValue name = EV_VALUE(eval_expr(*vv->name));
            root = php_string_to_string(name.to_php_string());
            break;
        } else if (std::holds_alternative<T::ObjectProperty>(node->node) ||
                   std::holds_alternative<T::ObjectPropertyDynamic>(node->node)) {
            // Here node is the property where the chain of elements stops, and base still holds
            // the elements above it.
            return assign_property_element(*node, base, std::move(key), std::move(value));
        } else {
            // A list has no elements.
            return {};
        }
    }

    PhpValue* slot = var_slot(root);
    if (slot && slot->is_string() && key) {
        string_offset_write(slot->string(), *key, value);
        return {};
    }
    if (!slot && key) {
        // get_var can still give a value for a name that has no slot. Such a string cannot be
        // changed in place, so a copy is changed and stored through set_var.
        const PhpValue current = get_var(root);
        if (current.is_string()) {
            PhpValue copy = current;
            string_offset_write(copy.string(), *key, value);
            set_var(root, std::move(copy));
            return {};
        }
    }

    // Key expressions can run script code, so they are evaluated while the variable still holds
    // its value. Evaluated after the move below, they could find it emptied.
    auto keys = EV_VALUE(element_keys(base));

    // The root moves out of its variable and back, so the write copies nothing that
    // only this variable holds. The key expressions above may have moved the slot.
    slot = var_slot(root);
    // From here until set_var the variable is hollow. Nothing in between may evaluate an
    // expression or return.
    PhpValue container = slot ? std::move(*slot) : get_var(root);
    if (!container.is_array()) container = PhpValue(PhpArray());
    // The outcome is kept and not returned at once: leaving on an error before set_var would lose
    // the array that was moved out.
    auto written = set_nested_array(container, keys, key, std::move(value), max_entries);
    set_var(std::move(root), std::move(container));
    return written;
}

Result<void> Evaluator::assign_static_property_element(const ast::AssignTarget::StaticProperty& property,
                                                       const ast::AssignTarget& base, std::optional<PhpValue> key,
                                                       PhpValue value) {
    // The keys come first for the same reason as in assign_array_element: an index that reads this
    // property must see its value before it is moved out.
    auto keys = EV_VALUE(element_keys(base));
    // The property's storage stays where it is for the whole run; the value moves out
    // and back, so that filling a table one element at a time copies nothing.
    PhpValue* slot = EV_VALUE(static_property_slot(property.class_name, property.property));
    PhpValue container = std::move(*slot);
    // A string is kept only for a single keyed write such as `C::$s[0] = 'x'`, which
    // set_nested_array then treats as a byte write. Otherwise a value that is no array gives way
    // to an empty one.
    if (!container.is_array() && !(container.is_string() && key && keys.empty())) container = PhpValue(PhpArray());
    // A failure is held back until the value is in its slot again, so a refused write does not
    // cost the property its contents.
    auto written = set_nested_array(container, keys, key, std::move(value), vm_.max_array_entries);
    *slot = std::move(container);
    return written;
}

// Gives the name of the variable that an increment or decrement works on. `$n` answers "n" without
// evaluating anything; for `$$n` the inner expression is evaluated, so with `$n` holding "count"
// the answer is "count".
Result<std::string> Evaluator::resolve_inc_dec_target(const ast::Expr& expr) {
    if (const auto* var = std::get_if<ast::Expr::Variable>(&expr.node)) return var->name;
    // The lambda returns a reference, so the expression is chosen without copying its tree.
    const ast::Expr& named = [&]() -> const ast::Expr& {
        if (const auto* vv = std::get_if<ast::Expr::VariableVariable>(&expr.node)) return *vv->name;
        return expr;
    }();
    const PhpValue v = EV_VALUE(eval_expr(named));
    return php_string_to_string(v.to_php_string());
}

}  // namespace php_vm::evaluator
