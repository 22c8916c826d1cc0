// Call resolution and the functions the evaluator answers itself: those that write
// the caller's variables, call back into the script, read the interpreter's tables,
// manage the run's output buffers or hand code to the interpreter.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "php_vm/builtins/registry.hpp"
#include "php_vm/builtins/names.hpp"
#include "php_vm/builtins/regex_engine.hpp"
#include "php_vm/builtins/strings.hpp"
#include "php_vm/eval/eval_internal.hpp"
#include "php_vm/parse/parser.hpp"
#include "php_vm/parse/tokenizer.hpp"
#include "php_vm/php_vm.hpp"
#include "utils/text.hpp"

namespace php_vm::evaluator {

// A call of a name the evaluator answers itself, as its handler sees it.
struct ResolverCall {
    Evaluator& ev;
    PhpVm& vm;
    std::string_view lower;  // the called name, lower case
};

// What the evaluator answers for one call; nullopt hands the call on to the next step
// of the resolution.
using Handled = Result<std::optional<PhpValue>>;

// A call is offered to its name's handler twice: on the argument expressions, before
// they are evaluated (the names that write the caller's variables or read the call's
// own frame), and, when nothing answered there, on the argument values. A name with
// nothing to do at one of the two leaves it null.
struct ResolverHandler {
    Handled (*expressions)(const ResolverCall& call, std::span<const ast::Expr> args) = nullptr;
    Handled (*values)(const ResolverCall& call, std::vector<PhpValue>& values) = nullptr;
};

struct ResolverFunction {
    std::string_view name;  // lower case, 3 to 26 bytes (builtins::names::MIN_NAME, MAX_NAME)
    ResolverHandler handler;
};

namespace {

using value::ArrayMap;
using value::PhpClosure;
using Exprs = std::span<const ast::Expr>;

// preg_match_all stops collecting here.
constexpr std::size_t CALLS_MAX_MATCHES = 100'000;
constexpr std::size_t CALLS_WRITE_CAPTURE_MIN = 20;
constexpr std::size_t CALLS_DEBUG_ITEM_CHARS = 60;
constexpr std::string_view CALLS_SCRIPT_PATH = "/tmp/file.php";
constexpr std::int64_t CALLS_E_USER_NOTICE = 256;
// eval called by name is answered later in the resolution than the table's names;
// function_exists reports it with them.
constexpr std::string_view CALLS_EVAL_NAME = "eval";

// A run may call through names it builds without end, and as long as its strings: the
// records kept stay within these bounds (some hundred KiB), and any other name is
// worked out on every call instead.
constexpr std::size_t CALL_NAMES_KEPT = 1024;
constexpr std::size_t CALL_NAME_KEPT_BYTES = 64;
// Most calls take a few arguments.
constexpr std::size_t SPARE_ARG_LIST_ROOM = 16;

// The bytes a value stands for as a name or a text: its PHP string.
std::string calls_text(const PhpValue& v) {
    const PhpString text = v.to_php_string();
    (void)value::charge_bytes(text.size());
    return std::string(text.bytes());
}

// A name from a string as the script's own declarations spell it: ASCII lowered, and
// bytes from 0x80 in the front end's "_x.." form, so that a function declared with
// such a name is found when it is called through a string.
std::string calls_lookup_name(std::string_view bytes) {
    // Lowered, scanned, and hashed where it is looked up.
    (void)value::charge_bytes(3 * bytes.size());
    // The lowered copy and the spelled one; a name the run has no room for is empty.
    const std::size_t high = tokenizer::high_name_bytes(bytes);
    const std::size_t spelled = tokenizer::spelled_name_size(bytes.size(), high);
    if (!detail::room_for_name_copies(spelled, high == 0 ? 1 : 2)) return {};
    std::string lower = detail::ascii_lower(bytes);
    if (high == 0) return lower;
    return tokenizer::spelled_name(lower, high);
}

const std::string* calls_plain_variable(const ast::Expr& e) {
    const auto* var = std::get_if<ast::Expr::Variable>(&e.node);
    return var ? &var->name : nullptr;
}

PhpValue calls_list_of(std::vector<PhpValue> values) {
    (void)run_work::charge_entries(values.size());
    PhpArray out;
    auto& map = out.as_mut_map();
    map.reserve(values.size());
    std::int64_t key = 0;
    for (auto& v : values) map.insert(key++, std::move(v));
    return PhpValue(std::move(out));
}

std::vector<PhpValue> calls_values_of(const PhpValue& v) {
    std::vector<PhpValue> out;
    if (!v.is_array()) return out;
    (void)run_work::charge_entries(v.array().size());
    out.reserve(v.array().size());
    for (const auto& [key, element] : v.array().map()) out.push_back(element);
    return out;
}

bool calls_is_one(const PhpValue& v) { return v.to_php_string().bytes() == "1"; }

// The run's eval depth for one layer of code, given back on every way out.
class CallsEvalDepth {
public:
    explicit CallsEvalDepth(PhpVm& vm) : vm_(vm) { ++vm_.eval_depth; }
    ~CallsEvalDepth() { --vm_.eval_depth; }
    CallsEvalDepth(const CallsEvalDepth&) = delete;
    CallsEvalDepth& operator=(const CallsEvalDepth&) = delete;

private:
    PhpVm& vm_;
};

// The debug line of a call nothing answered. Script text is quoted with its control
// bytes escaped, so that it cannot forge lines on the terminal.
void calls_debug_unresolved(std::string_view name, std::span<const PhpValue> args) {
    std::string line = fmt::format("DBG unresolved_fn: {} args={} [", utils::quoted(name), args.size());
    for (std::size_t i = 0; i < args.size() && i < 2; ++i) {
        if (i > 0) line += ", ";
        const std::string text = args[i].to_php_string().to_string_lossy();
        if (text.size() <= CALLS_DEBUG_ITEM_CHARS) {
            line += utils::quoted(text);
            continue;
        }
        std::size_t cut = 0;
        for (std::size_t chars = 0; chars < CALLS_DEBUG_ITEM_CHARS && cut < text.size(); ++chars)
            (void)utils::next_code_point(text, cut);
        line += utils::quoted(fmt::format("{}...({}b)", text.substr(0, cut), args[i].to_php_string().size()));
    }
    line += "]\n";
    std::fputs(line.c_str(), stderr);
}

Result<void> calls_fits_entries(const ResolverCall& call, std::size_t entries) {
    if (entries > call.vm.max_array_entries) return std::unexpected(VmError::array_size_limit(call.vm.max_array_entries));
    return {};
}

// Whether the evaluator answers `name` itself (function_exists reports it); after the
// table.
bool calls_answered_here(std::string_view name) noexcept;

// The handlers on the argument expressions.

Handled sort_by_ref(const ResolverCall& call, Exprs args) {
    if (args.empty()) return std::nullopt;
    return call.ev.eval_sort_byref(call.lower, args);
}

Handled assoc_sort_by_ref(const ResolverCall& call, Exprs args) {
    if (args.empty()) return std::nullopt;
    return call.ev.eval_assoc_sort_byref(call.lower, args);
}

Handled array_walk_by_ref(const ResolverCall& call, Exprs args) {
    if (args.size() < 2) return std::nullopt;
    return call.ev.eval_array_walk_byref(args);
}

Handled usort_by_ref(const ResolverCall& call, Exprs args) {
    if (args.size() < 2 || !calls_plain_variable(args[0])) return std::nullopt;
    return call.ev.eval_usort_byref(call.lower, args);
}

// str_replace and str_ireplace with a count variable: the number of replacements
// over every search and subject goes into it.
template <bool CASELESS>
Handled str_replace_counted(const ResolverCall& call, Exprs args) {
    if (args.size() < 4 || !calls_plain_variable(args[3])) return std::nullopt;
    const PhpValue search = EV_VALUE(call.ev.eval_expr(args[0]));
    const PhpValue replace = EV_VALUE(call.ev.eval_expr(args[1]));
    const PhpValue subject = EV_VALUE(call.ev.eval_expr(args[2]));
    std::int64_t count = 0;
    auto out = builtins::str_replace_values(search, replace, subject, CASELESS, &count, call.vm.max_string_bytes);
    if (!out || run_work::stopped()) return PhpValue();
    call.ev.set_var(*calls_plain_variable(args[3]), PhpValue::from_int(count));
    return std::move(*out);
}

Result<PhpValue> parse_str_into_scope(const ResolverCall& call, const ast::Expr& arg) {
    Evaluator& ev = call.ev;
    const PhpValue query_value = EV_VALUE(ev.eval_expr(arg));
    const PhpString query = query_value.to_php_string();
    std::string_view rest = query.bytes();
    for (;;) {
        const auto amp = rest.find('&');
        const std::string_view part = rest.substr(0, amp);
        // The part is scanned for its '&', decoded and stored.
        if (!run_work::charge_entries(1, 2 * part.size())) EV_TRY(ev.check_memory());
        if (!part.empty()) {
            const auto eq = part.find('=');
            std::string key = url_decode(part.substr(0, eq));
            std::string val = eq == std::string_view::npos ? std::string() : url_decode(part.substr(eq + 1));
            if (key.find('[') == std::string::npos) {
                EV_TRY(ev.charge_memory(run_memory::name_entry(key.size()) + run_memory::string_heap(val.size())));
                ev.set_var(std::move(key), PhpValue(PhpString(std::move(val))));
            }
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return PhpValue();
}

Handled parse_str_by_ref(const ResolverCall& call, Exprs args) {
    if (args.size() >= 2) return call.ev.eval_parse_str_byref(args);
    if (args.size() == 1) return parse_str_into_scope(call, args[0]);
    return std::nullopt;
}

// The variable the first argument names when it holds an array and the call has at
// least `needed` arguments; any other call of array_push and the like is the
// library's.
const std::string* calls_array_variable(const ResolverCall& call, Exprs args, std::size_t needed) {
    const std::string* var = !args.empty() ? calls_plain_variable(args[0]) : nullptr;
    if (args.size() < needed || !var || !call.ev.get_var(*var).is_array()) return nullptr;
    return var;
}

Handled array_push_by_ref(const ResolverCall& call, Exprs args) {
    const std::string* var = calls_array_variable(call, args, 2);
    if (!var) return std::nullopt;
    Evaluator& ev = call.ev;
    PhpValue current = ev.get_var(*var);
    PhpArray array = std::move(current.array());
    for (const auto& arg : args.subspan(1)) {
        PhpValue v = EV_VALUE(ev.eval_expr(arg));
        auto& map = array.as_mut_map();
        const auto key = static_cast<std::int64_t>(map.size());
        if (!map.contains(key)) {
            EV_TRY(calls_fits_entries(call, map.size() + 1));
            EV_TRY(ev.charge_memory(map.insert_bytes()));
        }
        map.insert(key, std::move(v));
    }
    const auto size = static_cast<std::int64_t>(array.size());
    ev.set_var(*var, PhpValue(std::move(array)));
    return PhpValue::from_int(size);
}

Handled array_pop_by_ref(const ResolverCall& call, Exprs args) {
    const std::string* var = calls_array_variable(call, args, 1);
    if (!var) return std::nullopt;
    PhpValue current = call.ev.get_var(*var);
    PhpArray array = std::move(current.array());
    if (array.is_empty()) return PhpValue();
    auto& map = array.as_mut_map();
    const auto last = map.entry_at(map.size() - 1).first;
    PhpValue removed = std::move(map.value_at(map.size() - 1));
    map.erase(last);
    call.ev.set_var(*var, PhpValue(std::move(array)));
    return removed;
}

Handled array_shift_by_ref(const ResolverCall& call, Exprs args) {
    const std::string* var = calls_array_variable(call, args, 1);
    if (!var) return std::nullopt;
    const PhpValue current = call.ev.get_var(*var);
    const ArrayMap& old = current.array().map();
    if (old.empty()) return PhpValue();
    PhpArray rest;
    auto& map = rest.as_mut_map();
    map.reserve(old.size() - 1);
    (void)run_work::charge_entries(old.size());
    std::int64_t next = 0;
    for (std::size_t i = 1; i < old.size(); ++i) {
        const auto& [key, v] = old.entry_at(i);
        if (key.is_int())
            map.insert(next++, v);
        else
            map.insert(key, v);
    }
    PhpValue first = old.entry_at(0).second;
    call.ev.set_var(*var, PhpValue(std::move(rest)));
    return first;
}

Handled array_unshift_by_ref(const ResolverCall& call, Exprs args) {
    const std::string* var = calls_array_variable(call, args, 2);
    if (!var) return std::nullopt;
    Evaluator& ev = call.ev;
    std::vector<PhpValue> front;
    front.reserve(args.size() - 1);
    for (const auto& arg : args.subspan(1)) front.push_back(EV_VALUE(ev.eval_expr(arg)));
    const PhpValue current = ev.get_var(*var);
    const ArrayMap& old = current.array().map();
    EV_TRY(calls_fits_entries(call, old.size() + front.size()));
    EV_TRY(ev.charge_memory(ArrayMap::storage_bytes_for(old.size() + front.size())));
    PhpArray out;
    auto& map = out.as_mut_map();
    map.reserve(old.size() + front.size());
    (void)run_work::charge_entries(old.size() + front.size());
    std::int64_t next = 0;
    for (auto& v : front) map.insert(next++, std::move(v));
    for (const auto& [key, v] : old) {
        if (key.is_int())
            map.insert(next++, v);
        else
            map.insert(key, v);
    }
    const auto size = static_cast<std::int64_t>(out.size());
    ev.set_var(*var, PhpValue(std::move(out)));
    return PhpValue::from_int(size);
}

Handled array_splice_by_ref(const ResolverCall& call, Exprs args) {
    if (args.size() < 2) return std::nullopt;
    Evaluator& ev = call.ev;
    const std::string* var = calls_plain_variable(args[0]);
    if (!var) {
        std::vector<PhpValue> values;
        values.reserve(args.size());
        for (const auto& arg : args) values.push_back(EV_VALUE(ev.eval_expr(arg)));
        return builtins::BuiltinRegistry{}.call(call.lower, values).value_or(PhpValue());
    }
    const PhpValue offset_value = EV_VALUE(ev.eval_expr(args[1]));
    std::optional<std::int64_t> length;
    if (args.size() >= 3) {
        const PhpValue v = EV_VALUE(ev.eval_expr(args[2]));
        length = v.to_int();
    }
    std::vector<PhpValue> replacement;
    if (args.size() >= 4) {
        PhpValue v = EV_VALUE(ev.eval_expr(args[3]));
        if (v.is_array())
            replacement = calls_values_of(v);
        else
            replacement.push_back(std::move(v));
    }
    const PhpValue current = ev.get_var(*var);
    if (!current.is_array()) return PhpValue(PhpArray());

    const auto values = calls_values_of(current);
    const auto n = static_cast<std::int64_t>(values.size());
    std::int64_t offset = offset_value.to_int();
    // offset + n cannot overflow: n is a count, offset negative.
    offset = offset < 0 ? std::max<std::int64_t>(n + offset, 0) : std::min(offset, n);
    std::int64_t end = n;
    if (length) {
        // n + length - offset stays in range: length is negative and offset <= n.
        const std::int64_t count = *length < 0 ? std::max<std::int64_t>(n + *length - offset, 0) : *length;
        end = count >= n - offset ? n : offset + count;
    }
    EV_TRY(calls_fits_entries(call, static_cast<std::size_t>(n - (end - offset)) + replacement.size()));
    EV_TRY(ev.charge_memory(ArrayMap::storage_bytes_for(values.size() + replacement.size())));

    std::vector<PhpValue> removed(values.begin() + offset, values.begin() + end);
    std::vector<PhpValue> kept;
    kept.reserve(static_cast<std::size_t>(n - (end - offset)) + replacement.size());
    kept.insert(kept.end(), values.begin(), values.begin() + offset);
    kept.insert(kept.end(), std::make_move_iterator(replacement.begin()), std::make_move_iterator(replacement.end()));
    kept.insert(kept.end(), values.begin() + end, values.end());
    ev.set_var(*var, calls_list_of(std::move(kept)));
    EV_TRY(ev.check_memory());
    return calls_list_of(std::move(removed));
}

template <bool ALL>
Handled preg_match_by_ref(const ResolverCall& call, Exprs args) {
    if (args.size() < 3) return std::nullopt;
    Evaluator& ev = call.ev;
    const PhpValue literal = EV_VALUE(ev.eval_expr(args[0]));
    const PhpValue subject_value = EV_VALUE(ev.eval_expr(args[1]));
    const std::string* match_var = calls_plain_variable(args[2]);
    const PhpString subject = subject_value.to_php_string();
    const builtins::BarePattern bare = builtins::strip_php_regex_delimiters(literal.to_php_string().bytes());
    // Text that is not UTF-8 is matched byte by byte, so every byte of a binary subject
    // comes back in the groups as it was.
    const bool bytes = !utils::is_valid_utf8(bare.pattern) || !utils::is_valid_utf8(subject.bytes());
    const auto re = call.vm.get_regex(bare.pattern, bare.caseless, true, bytes);
    if (!re) {
        if (match_var) ev.set_var(*match_var, PhpValue(PhpArray()));
        return PhpValue::from_int(0);
    }
    EV_TRY(ev.tick());

    const std::string_view text = subject.bytes();
    const std::size_t groups = re->group_count() + 1;
    auto group_value = [&](const builtins::RegexMatch& m, std::size_t g) {
        const auto& span = m.groups[g];
        return span ? PhpValue::from_bytes(text.substr(span->start, span->end - span->start))
                    : PhpValue(PhpString());
    };

    if (!ALL) {
        const auto m = re->find_at(text, 0);
        if (!m) {
            if (match_var) ev.set_var(*match_var, PhpValue(PhpArray()));
            return PhpValue::from_int(0);
        }
        if (match_var) {
            std::vector<PhpValue> parts;
            parts.reserve(groups);
            for (std::size_t g = 0; g < groups; ++g) parts.push_back(group_value(*m, g));
            ev.set_var(*match_var, calls_list_of(std::move(parts)));
            EV_TRY(ev.check_memory());
        }
        return PhpValue::from_int(1);
    }

    // A group array is an array of the run like any other: it stays within the run's
    // entry limit.
    const std::size_t max_matches = std::min<std::size_t>(CALLS_MAX_MATCHES, call.vm.max_array_entries);
    std::vector<std::vector<PhpValue>> columns(groups);
    std::size_t collected = 0;
    std::optional<VmError> failure;
    const auto stop = re->for_each_match(text, call.vm.deadline, [&](const builtins::RegexMatch& m) {
        if (collected >= max_matches) return false;
        // The groups of one match are asked for together; each then counts as made,
        // and as work: an entry and its bytes copied per group.
        std::size_t match_bytes = 0;
        for (std::size_t g = 0; g < groups; ++g)
            if (m.groups[g]) match_bytes += run_memory::string_heap(m.groups[g]->end - m.groups[g]->start);
        if (!run_work::charge_entries(groups, match_bytes)) {
            auto halted = ev.check_memory();
            failure = halted ? VmError::timeout() : std::move(halted.error());
            return false;
        }
        if (auto room = ev.charge_memory(match_bytes); !room) {
            failure = std::move(room.error());
            return false;
        }
        for (std::size_t g = 0; g < groups; ++g) columns[g].push_back(group_value(m, g));
        ++collected;
        return true;
    });
    if (failure) return std::unexpected(std::move(*failure));
    if (stop == builtins::RegexStop::Deadline) return std::unexpected(VmError::timeout());
    if (match_var) {
        std::vector<PhpValue> table;
        table.reserve(groups);
        for (auto& column : columns) table.push_back(calls_list_of(std::move(column)));
        ev.set_var(*match_var, calls_list_of(std::move(table)));
        EV_TRY(ev.check_memory());
    }
    return PhpValue::from_int(static_cast<std::int64_t>(collected));
}

Handled function_exists(const ResolverCall& call, Exprs args) {
    if (args.size() != 1) return std::nullopt;
    const PhpValue name_value = EV_VALUE(call.ev.eval_expr(args[0]));
    const std::string name = calls_lookup_name(calls_text(name_value));
    // Two more tables are asked.
    (void)value::charge_bytes(2 * name.size());
    const bool exists =
        call.ev.functions.contains(name) || builtins::BuiltinRegistry{}.has(name) || calls_answered_here(name);
    return PhpValue::from_bool(exists);
}

Handled class_exists(const ResolverCall& call, Exprs args) {
    if (args.empty()) return std::nullopt;
    const PhpValue name = EV_VALUE(call.ev.eval_expr(args[0]));
    return PhpValue::from_bool(call.ev.classes.contains(calls_lookup_name(calls_text(name))));
}

Handled method_exists(const ResolverCall& call, Exprs args) {
    if (args.size() < 2) return std::nullopt;
    Evaluator& ev = call.ev;
    const PhpValue target = EV_VALUE(ev.eval_expr(args[0]));
    const PhpValue method = EV_VALUE(ev.eval_expr(args[1]));
    const std::string class_name = target.is_object() ? target.object().class_name : calls_text(target);
    const auto it = ev.classes.find(calls_lookup_name(class_name));
    if (it == ev.classes.end()) return PhpValue::from_bool(false);
    return PhpValue::from_bool(ev.find_method_in_chain(it->second, calls_text(method)).has_value());
}

Handled property_exists(const ResolverCall& call, Exprs args) {
    if (args.size() < 2) return std::nullopt;
    Evaluator& ev = call.ev;
    const PhpValue target = EV_VALUE(ev.eval_expr(args[0]));
    const PhpValue property = EV_VALUE(ev.eval_expr(args[1]));
    const std::string name = calls_text(property);
    if (target.is_object()) return PhpValue::from_bool(target.object().properties.contains(name));
    const auto it = ev.classes.find(calls_lookup_name(calls_text(target)));
    if (it == ev.classes.end()) return PhpValue::from_bool(false);
    const auto& declared = it->second.properties;
    return PhpValue::from_bool(std::any_of(declared.begin(), declared.end(),
                                           [&](const ast::ClassProperty& p) { return p.name == name; }));
}

Handled func_get_args(const ResolverCall& call, Exprs) {
    const auto& stack = call.ev.call_args_stack;
    return stack.empty() ? PhpValue(PhpArray()) : calls_list_of(stack.back());
}

Handled func_num_args(const ResolverCall& call, Exprs) {
    const auto& stack = call.ev.call_args_stack;
    return PhpValue::from_int(stack.empty() ? 0 : static_cast<std::int64_t>(stack.back().size()));
}

Handled func_get_arg(const ResolverCall& call, Exprs args) {
    std::int64_t n = 0;
    if (!args.empty()) {
        const PhpValue v = EV_VALUE(call.ev.eval_expr(args[0]));
        n = v.to_int();
    }
    const auto& stack = call.ev.call_args_stack;
    if (stack.empty() || n < 0) return PhpValue::from_bool(false);
    const auto& frame = stack.back();
    if (static_cast<std::uint64_t>(n) >= frame.size()) return PhpValue::from_bool(false);
    return frame[static_cast<std::size_t>(n)];
}

Handled get_defined_vars(const ResolverCall& call, Exprs) {
    const auto& vars = call.ev.current_scope().vars;
    PhpArray out;
    auto& map = out.as_mut_map();
    (void)run_work::charge_entries(vars.size());
    for (const auto& [name, v] : vars) map.insert(PhpArrayKey::from_bytes(name), v);
    return PhpValue(std::move(out));
}

// The handlers on the argument values.

Handled usort_values(const ResolverCall& call, std::vector<PhpValue>& values) {
    if (values.size() < 2) return std::nullopt;
    return call.ev.eval_usort(call.lower, values);
}

Handled array_map(const ResolverCall& call, std::vector<PhpValue>& values) {
    if (values.size() < 2) return std::nullopt;
    return call.ev.eval_array_map(values);
}

Handled array_filter(const ResolverCall& call, std::vector<PhpValue>& values) {
    return call.ev.eval_array_filter(values);
}

Handled extract(const ResolverCall& call, std::vector<PhpValue>& values) {
    if (values.empty()) return std::nullopt;
    // A variable per entry: charged before, as the whole cost is known.
    if (values[0].is_array() && !run_work::charge_entries(values[0].array().size())) EV_TRY(call.ev.check_memory());
    return PhpValue::from_int(call.ev.eval_extract(values[0]));
}

Handled str_replace_arrays(const ResolverCall& call, std::vector<PhpValue>& values) {
    if (values.size() < 3 || !(values[0].is_array() || values[1].is_array())) return std::nullopt;
    return call.ev.eval_str_replace_arrays(call.lower, values);
}

Handled preg_replace(const ResolverCall& call, std::vector<PhpValue>& values) {
    if (values.size() < 3) return std::nullopt;
    return call.ev.eval_preg_replace(values);
}

Handled preg_replace_callback(const ResolverCall& call, std::vector<PhpValue>& values) {
    if (values.size() < 3) return std::nullopt;
    return call.ev.eval_preg_replace_callback(values);
}

Handled create_function(const ResolverCall& call, std::vector<PhpValue>& values) {
    if (values.size() < 2) return std::nullopt;
    return call.ev.eval_create_function(values);
}

Handled assert_code(const ResolverCall& call, std::vector<PhpValue>& values) {
    if (values.empty()) return std::nullopt;
    if (values[0].is_string()) return call.ev.run_code_by_name(values[0]);
    return PhpValue::from_bool(true);
}

Handled define(const ResolverCall& call, std::vector<PhpValue>& values) {
    if (values.size() < 2) return std::nullopt;
    std::string name = calls_text(values[0]);
    EV_TRY(call.ev.charge_memory(run_memory::name_entry(name.size())));
    call.ev.note_table_entry(name);
    call.ev.constants.insert_or_assign(std::move(name), values[1]);
    return PhpValue::from_bool(true);
}

Handled defined(const ResolverCall& call, std::vector<PhpValue>& values) {
    if (values.empty()) return std::nullopt;
    return PhpValue::from_bool(call.ev.constants.contains(calls_text(values[0])));
}

Handled compact(const ResolverCall& call, std::vector<PhpValue>& values) {
    if (values.empty()) return std::nullopt;
    return call.ev.compact_variables(values);
}

Handled call_user_func(const ResolverCall& call, std::vector<PhpValue>& values) {
    if (values.empty()) return std::nullopt;
    std::vector<PhpValue> rest(std::make_move_iterator(values.begin() + 1), std::make_move_iterator(values.end()));
    return call.ev.call_callback_value(values[0], std::move(rest));
}

Handled call_user_func_array(const ResolverCall& call, std::vector<PhpValue>& values) {
    if (values.size() < 2) return std::nullopt;
    return call.ev.call_callback_value(values[0], calls_values_of(values[1]));
}

Handled ob_start(const ResolverCall& call, std::vector<PhpValue>&) {
    call.ev.push_output_buffer();
    return PhpValue::from_bool(true);
}

Handled ob_get_contents(const ResolverCall& call, std::vector<PhpValue>&) {
    const auto& buffers = call.vm.output_buffers;
    return buffers.empty() ? PhpValue(PhpString()) : PhpValue::from_bytes(buffers.back());
}

Handled ob_get_clean(const ResolverCall& call, std::vector<PhpValue>&) {
    if (call.vm.output_buffers.empty()) return PhpValue(PhpString());
    return PhpValue(PhpString(call.ev.pop_output_buffer()));
}

Handled ob_end_clean(const ResolverCall& call, std::vector<PhpValue>&) {
    if (!call.vm.output_buffers.empty()) (void)call.ev.pop_output_buffer();
    return PhpValue::from_bool(true);
}

Handled ob_end_flush(const ResolverCall& call, std::vector<PhpValue>&) {
    if (!call.vm.output_buffers.empty()) call.ev.write_output(call.ev.pop_output_buffer());
    return PhpValue::from_bool(true);
}

Handled set_error_handler(const ResolverCall& call, std::vector<PhpValue>& values) {
    if (values.empty()) return std::nullopt;
    call.ev.error_handler = calls_text(values[0]);
    return PhpValue();
}

// trigger_error and user_error: the script's handler is called as PHP calls it.
Handled trigger_error(const ResolverCall& call, std::vector<PhpValue>& values) {
    if (values.empty()) return std::nullopt;
    Evaluator& ev = call.ev;
    if (!ev.error_handler || ev.error_handler->empty()) return PhpValue::from_bool(true);
    std::vector<PhpValue> handler_args;
    handler_args.push_back(values.size() >= 2 ? values[1] : PhpValue::from_int(CALLS_E_USER_NOTICE));
    handler_args.push_back(values[0]);
    handler_args.push_back(PhpValue::from_bytes(CALLS_SCRIPT_PATH));
    handler_args.push_back(PhpValue::from_int(0));
    return ev.call_function_by_name(calls_lookup_name(*ev.error_handler), std::move(handler_args));
}

Handled register_shutdown_function(const ResolverCall& call, std::vector<PhpValue>& values) {
    if (values.empty()) return std::nullopt;
    std::string name = calls_text(values[0]);
    const std::size_t args_bytes = (values.size() - 1) * sizeof(PhpValue);
    EV_TRY(call.ev.charge_memory(run_memory::name_entry(name.size()) + args_bytes));
    call.ev.note_table_entry(name, args_bytes);
    call.ev.shutdown_functions.emplace_back(std::move(name), std::vector<PhpValue>(values.begin() + 1, values.end()));
    return PhpValue();
}

// The names the evaluator answers itself, each with its handlers.
constexpr ResolverFunction RESOLVER_FUNCTIONS[] = {
    {"sort", {.expressions = sort_by_ref}},
    {"rsort", {.expressions = sort_by_ref}},
    {"shuffle", {.expressions = sort_by_ref}},
    {"asort", {.expressions = assoc_sort_by_ref}},
    {"arsort", {.expressions = assoc_sort_by_ref}},
    {"ksort", {.expressions = assoc_sort_by_ref}},
    {"krsort", {.expressions = assoc_sort_by_ref}},
    {"usort", {.expressions = usort_by_ref, .values = usort_values}},
    {"uasort", {.expressions = usort_by_ref, .values = usort_values}},
    {"uksort", {.expressions = usort_by_ref, .values = usort_values}},
    {"array_walk", {.expressions = array_walk_by_ref}},
    {"parse_str", {.expressions = parse_str_by_ref}},
    {"array_push", {.expressions = array_push_by_ref}},
    {"array_unshift", {.expressions = array_unshift_by_ref}},
    {"array_pop", {.expressions = array_pop_by_ref}},
    {"array_shift", {.expressions = array_shift_by_ref}},
    {"array_splice", {.expressions = array_splice_by_ref}},
    {"str_replace", {.expressions = str_replace_counted<false>, .values = str_replace_arrays}},
    {"str_ireplace", {.expressions = str_replace_counted<true>, .values = str_replace_arrays}},
    {"preg_match", {.expressions = preg_match_by_ref<false>}},
    {"preg_match_all", {.expressions = preg_match_by_ref<true>}},
    {"function_exists", {.expressions = function_exists}},
    {"is_callable", {.expressions = function_exists}},
    {"class_exists", {.expressions = class_exists}},
    {"method_exists", {.expressions = method_exists}},
    {"property_exists", {.expressions = property_exists}},
    {"func_get_args", {.expressions = func_get_args}},
    {"func_num_args", {.expressions = func_num_args}},
    {"func_get_arg", {.expressions = func_get_arg}},
    {"get_defined_vars", {.expressions = get_defined_vars}},

    {"array_map", {.values = array_map}},
    {"array_filter", {.values = array_filter}},
    {"extract", {.values = extract}},
    {"preg_replace", {.values = preg_replace}},
    {"preg_replace_callback", {.values = preg_replace_callback}},
    {"create_function", {.values = create_function}},
    {"assert", {.values = assert_code}},
    {"define", {.values = define}},
    {"defined", {.values = defined}},
    {"compact", {.values = compact}},
    {"call_user_func", {.values = call_user_func}},
    {"call_user_func_array", {.values = call_user_func_array}},
    {"ob_start", {.values = ob_start}},
    {"ob_get_contents", {.values = ob_get_contents}},
    {"ob_get_clean", {.values = ob_get_clean}},
    {"ob_end_clean", {.values = ob_end_clean}},
    {"ob_end_flush", {.values = ob_end_flush}},
    {"set_error_handler", {.values = set_error_handler}},
    {"trigger_error", {.values = trigger_error}},
    {"user_error", {.values = trigger_error}},
    {"register_shutdown_function", {.values = register_shutdown_function}},
};
constexpr std::size_t RESOLVER_SIZE = std::size(RESOLVER_FUNCTIONS);

constexpr auto RESOLVER_NAMES = builtins::names::names_of<RESOLVER_FUNCTIONS>();

// A name in two rows would leave the second unreachable.
static_assert(builtins::names::names_unique<RESOLVER_FUNCTIONS>());

// The lookup's index: each name with its row, which a call's record keeps.
constexpr std::array<builtins::names::NamedId<const ResolverFunction*>, RESOLVER_SIZE> RESOLVER_INDEX = [] {
    std::array<builtins::names::NamedId<const ResolverFunction*>, RESOLVER_SIZE> out{};
    for (std::size_t i = 0; i < RESOLVER_SIZE; ++i) out[i] = {RESOLVER_FUNCTIONS[i].name, &RESOLVER_FUNCTIONS[i]};
    return out;
}();

bool calls_answered_here(std::string_view name) noexcept {
    return builtins::names::find<RESOLVER_INDEX>(name).has_value() || name == CALLS_EVAL_NAME;
}

}  // namespace

std::span<const std::string_view> resolver_names() noexcept { return RESOLVER_NAMES; }

Result<PhpValue> Evaluator::run_code_by_name(const PhpValue& code_value) {
    const PhpString code = code_value.to_php_string();
    EV_TRY(record_eval_string(code.bytes()));

    const CallsEvalDepth depth(vm_);
    if (vm_.eval_depth > vm_.max_eval_depth) return std::unexpected(VmError::max_eval_depth(vm_.max_eval_depth));

    std::string source;
    if (!code.bytes().starts_with("<?")) source = "<?php ";
    source += code.bytes();
    // The code's own errors end only the code; running out of steps, time or memory
    // ends the whole run, even when nothing follows the call.
    auto code_tree = parse_run_code(source);
    if (!code_tree) {
        if (detail::is_run_ending(code_tree.error())) return std::unexpected(std::move(code_tree.error()));
        return PhpValue();
    }
    auto result = execute_statements(code_tree->statements);
    if (!result) {
        if (detail::is_run_ending(result.error())) return std::unexpected(std::move(result.error()));
        return PhpValue();
    }
    return std::move(*result);
}

PhpValue Evaluator::compact_variables(std::span<const PhpValue> values) const {
    PhpArray out;
    auto& map = out.as_mut_map();
    // One name, charged before it is looked up. Once the run's work meter has stopped
    // nothing more is done (the run ends at its next step): false.
    auto add = [&](const PhpValue& name_value) {
        const PhpString name = name_value.to_php_string();
        if (!run_work::charge_entries(1, name.size())) return false;
        PhpValue v = get_var(name.bytes());
        if (!v.is_null()) map.insert(PhpArrayKey(name), std::move(v));
        return true;
    };
    for (const auto& v : values) {
        if (v.is_string()) {
            if (!add(v)) break;
        } else if (v.is_array()) {
            const auto& names = v.array().map();
            if (!std::all_of(names.begin(), names.end(), [&](const auto& entry) { return add(entry.second); })) break;
        }
    }
    return PhpValue(std::move(out));
}

bool is_hash_function(std::string_view name) noexcept {
    return name == "md5" || name == "sha1" || name == "hash" || name == "crc32" || name == "sha256" ||
           name == "hash_hmac";
}

std::vector<PhpValue> Evaluator::take_arg_list(std::size_t size) {
    std::vector<PhpValue> list;
    if (size == 0) return list;
    // The slot is left holding the empty list it was swapped with.
    if (spare_arg_count_ > 0) list.swap(spare_arg_lists_[--spare_arg_count_]);
    if (list.capacity() < size) list.reserve(size);
    return list;
}

void Evaluator::keep_arg_list(std::vector<PhpValue>& list) noexcept {
    if (list.capacity() == 0 || list.capacity() > SPARE_ARG_LIST_ROOM || spare_arg_count_ == SPARE_ARG_LISTS) return;
    list.clear();
    // Swapping with a slot past the kept ones hands `list` an empty vector: nothing
    // is allocated or freed here.
    list.swap(spare_arg_lists_[spare_arg_count_++]);
}

CallName& Evaluator::call_name(std::string_view written, CallName& scratch) {
    const bool keepable = written.size() <= CALL_NAME_KEPT_BYTES;
    if (keepable) {
        if (const auto it = call_names_.find(written); it != call_names_.end()) return it->second;
    }
    CallName call{.lower = calls_lookup_name(written)};
    const std::string_view lower = call.lower;
    call.resolver = builtins::names::find<RESOLVER_INDEX>(lower).value_or(nullptr);
    call.hash_function = is_hash_function(lower);
    call.write_capture = lower == "fwrite" || lower == "fputs" || lower == "file_put_contents";
    call.eval = lower == CALLS_EVAL_NAME;
    call.array = lower == "array";
    call.builtin = builtins::BuiltinRegistry{}.may_answer(lower);
    call.spelled = is_spelled_call_name(lower);
    call.taker = callback_taker(lower);
    if (!keepable || call_names_.size() >= CALL_NAMES_KEPT) {
        scratch = std::move(call);
        return scratch;
    }
    return call_names_.emplace(std::string(written), std::move(call)).first->second;
}

Result<PhpValue> Evaluator::eval_function_call(const ast::Expr& name, std::span<const ast::Expr> args) {
    EV_TRY(tick());
    // The name keeps its bytes: the debug line shows them, and a function declared
    // with bytes from 0x80 in its name is found under the front end's spelling.
    std::string computed;  // the bytes of a name that is not written in the call
    std::string_view written;
    const auto* literal = std::get_if<ast::Expr::StringLiteral>(&name.node);
    if (literal) {
        // A name written in the call, as most are: read in place, no value built.
        EV_TRY(literal_step());
        written = detail::literal_bytes(*literal);
    } else {
        PhpValue callee = EV_VALUE(eval_expr(name));
        if (callee.is_closure()) {
            std::vector<PhpValue> values;
            values.reserve(args.size());
            for (const auto& arg : args) values.push_back(EV_VALUE(eval_expr(arg)));
            const PhpClosure& c = callee.closure();
            VarMap captured(c.captured.begin(), c.captured.end());
            return call_closure(c.params, c.body, std::move(captured), std::move(values), c.references);
        }
        computed = calls_text(callee);
        written = computed;
    }
    // The steps below run in this order for every name; those the name's record says
    // cannot answer it are passed over.
    CallName scratch;
    CallName& call = call_name(written, scratch);
    const std::string& lower = call.lower;
    // A command or code function reached by a name the script built: kept as the call
    // its source never spells.
    if (!literal && call.spelled) record_spelled_call(lower, args);

    // A call answered here may stop on the run's work meter (or memory) in its last
    // step: it ends the run as a library call does.
    if (call.resolver && call.resolver->handler.expressions) {
        if (call.taker) note_callback(*call.taker, args, {});
        if (auto handled = EV_VALUE(call.resolver->handler.expressions({*this, vm_, lower}, args))) {
            EV_TRY(check_memory());
            return std::move(*handled);
        }
    }

    std::vector<PhpValue> values = take_arg_list(args.size());
    // Declared after the list, so that the list is given back before it ends; a list
    // moved on to the call it was built for is empty and not kept.
    struct GiveBack {
        Evaluator& ev;
        std::vector<PhpValue>& list;
        ~GiveBack() { ev.keep_arg_list(list); }
    } give_back{*this, values};
    for (const auto& arg : args) values.push_back(EV_VALUE(eval_expr(arg)));
    if (call.taker) note_callback(*call.taker, args, values);

    // Simulated input: a hash of the stand-in value "1" is "1" itself, so that a
    // check like md5($_GET['k']) == '1' is passed.
    if (call.hash_function && vm_.fill_missing_superglobals && !values.empty() && calls_is_one(values[0]))
        return PhpValue::from_bytes("1");

    if (call.resolver && call.resolver->handler.values) {
        if (auto handled = EV_VALUE(call.resolver->handler.values({*this, vm_, lower}, values))) {
            EV_TRY(check_memory());
            return std::move(*handled);
        }
    }

    // Droppers write their payload instead of evaluating it: what they write is
    // captured code too. The write itself then meets the library's substitute.
    if (call.write_capture && values.size() >= 2) {
        const PhpString data = values[1].to_php_string();
        if (data.size() >= CALLS_WRITE_CAPTURE_MIN) EV_TRY(record_eval_string(data.bytes()));
    }

    if (call.eval && !values.empty()) return run_code_by_name(values[0]);
    if (call.array) return calls_list_of(std::move(values));
    if (call.absent_at_functions != functions.size()) {
        if (const auto it = functions.find(lower); it != functions.end()) {
            // Held for the call: the function may be redeclared while it runs.
            const std::shared_ptr<const UserFunction> fn = it->second;
            return call_user_function(fn->params, fn->body, std::move(values));
        }
        call.absent_at_functions = functions.size();
    }
    // The library hands allow-listed names on to the safe decoders itself, bytes as
    // bytes.
    if (call.builtin) {
        auto answer = builtins::BuiltinRegistry{}.call(lower, values);
        // A builder refused for memory answers nothing: the run ends here.
        EV_TRY(check_memory());
        if (answer) return std::move(*answer);
    }

    if (vm_.debug_traces.unresolved_calls) calls_debug_unresolved(written, values);
    return PhpValue();
}

}  // namespace php_vm::evaluator

namespace php_vm {

std::shared_ptr<const builtins::GeneralRegex> PhpVm::get_regex(std::string_view pattern, bool caseless, bool dot_all,
                                                               bool bytes) {
    // The flags follow the last NUL byte, so no pattern's key can be another's: "ai"
    // without flags and "a" caseless are different entries.
    std::string key(pattern);
    key.push_back('\0');
    if (caseless) key.push_back('i');
    if (dot_all) key.push_back('s');
    if (bytes) key.push_back('b');
    if (auto hit = regex_cache.find(key)) return hit;
    const std::string engine_pattern = builtins::engine_group_names(pattern);
    const auto memory = builtins::GeneralRegex::memory_of(engine_pattern);
    regex_cache.make_room(key.size(), memory.compiling);
    auto compiled = builtins::GeneralRegex::compile(engine_pattern, {.caseless = caseless, .dot_all = dot_all, .bytes = bytes});
    if (!compiled) return nullptr;
    (void)regex_cache.keep(std::move(key), compiled, memory.kept);
    return compiled;
}

}  // namespace php_vm
