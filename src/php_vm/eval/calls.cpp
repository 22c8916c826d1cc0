// Call resolution and the functions the evaluator answers itself: those that write
// the caller's variables, call back into the script, read the interpreter's tables,
// manage the run's output buffers or hand code to the interpreter.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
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

// The names the evaluator answers itself: on the argument expressions (the first
// group) or on the argument values (the second).
enum class ResolverName : std::uint8_t {
    Sort, Rsort, Shuffle, Asort, Arsort, Ksort, Krsort, ArrayWalk, ParseStr, ArrayPush, ArrayUnshift, ArrayPop,
    ArrayShift, ArraySplice, PregMatch, PregMatchAll, FunctionExists, IsCallable, ClassExists, MethodExists,
    PropertyExists, FuncGetArgs, FuncNumArgs, FuncGetArg, GetDefinedVars,

    Usort, Uasort, Uksort, ArrayMap, ArrayFilter, Extract, StrReplace, StrIreplace, PregReplace, PregReplaceCallback,
    CreateFunction, Assert, Define, Defined, Compact, CallUserFunc, CallUserFuncArray, ObStart, ObGetContents,
    ObGetClean, ObEndClean, ObEndFlush, SetErrorHandler, TriggerError, UserError, RegisterShutdownFunction,
};

namespace {

using value::ArrayMap;
using value::PhpClosure;

// preg_match_all stops collecting here.
constexpr std::size_t CALLS_MAX_MATCHES = 100'000;
constexpr std::size_t CALLS_WRITE_CAPTURE_MIN = 20;
constexpr std::size_t CALLS_DEBUG_ITEM_CHARS = 60;
constexpr std::string_view CALLS_SCRIPT_PATH = "/tmp/file.php";
constexpr std::int64_t CALLS_E_USER_NOTICE = 256;

// The names the evaluator answers itself, which function_exists reports as existing.
constexpr std::array<std::string_view, 47> CALLS_HANDLED_NAMES = {
    "array_filter", "array_map", "array_pop", "array_push", "array_shift", "array_splice", "array_unshift",
    "array_walk", "arsort", "asort", "assert", "call_user_func", "call_user_func_array", "class_exists",
    "create_function", "define", "defined", "eval", "extract", "func_get_arg", "func_get_args", "func_num_args",
    "function_exists", "get_defined_vars", "is_callable", "krsort", "ksort", "method_exists", "ob_end_clean",
    "ob_end_flush", "ob_get_clean", "ob_get_contents", "ob_start", "parse_str", "preg_replace",
    "preg_replace_callback", "property_exists", "register_shutdown_function", "rsort", "set_error_handler",
    "shuffle", "sort", "trigger_error", "uasort", "uksort", "user_error", "usort",
};

constexpr std::array<builtins::names::NamedId<ResolverName>, 51> RESOLVER_NAMES = {{
    {"sort", ResolverName::Sort},
    {"rsort", ResolverName::Rsort},
    {"shuffle", ResolverName::Shuffle},
    {"asort", ResolverName::Asort},
    {"arsort", ResolverName::Arsort},
    {"ksort", ResolverName::Ksort},
    {"krsort", ResolverName::Krsort},
    {"array_walk", ResolverName::ArrayWalk},
    {"parse_str", ResolverName::ParseStr},
    {"array_push", ResolverName::ArrayPush},
    {"array_unshift", ResolverName::ArrayUnshift},
    {"array_pop", ResolverName::ArrayPop},
    {"array_shift", ResolverName::ArrayShift},
    {"array_splice", ResolverName::ArraySplice},
    {"preg_match", ResolverName::PregMatch},
    {"preg_match_all", ResolverName::PregMatchAll},
    {"function_exists", ResolverName::FunctionExists},
    {"is_callable", ResolverName::IsCallable},
    {"class_exists", ResolverName::ClassExists},
    {"method_exists", ResolverName::MethodExists},
    {"property_exists", ResolverName::PropertyExists},
    {"func_get_args", ResolverName::FuncGetArgs},
    {"func_num_args", ResolverName::FuncNumArgs},
    {"func_get_arg", ResolverName::FuncGetArg},
    {"get_defined_vars", ResolverName::GetDefinedVars},
    {"usort", ResolverName::Usort},
    {"uasort", ResolverName::Uasort},
    {"uksort", ResolverName::Uksort},
    {"array_map", ResolverName::ArrayMap},
    {"array_filter", ResolverName::ArrayFilter},
    {"extract", ResolverName::Extract},
    {"str_replace", ResolverName::StrReplace},
    {"str_ireplace", ResolverName::StrIreplace},
    {"preg_replace", ResolverName::PregReplace},
    {"preg_replace_callback", ResolverName::PregReplaceCallback},
    {"create_function", ResolverName::CreateFunction},
    {"assert", ResolverName::Assert},
    {"define", ResolverName::Define},
    {"defined", ResolverName::Defined},
    {"compact", ResolverName::Compact},
    {"call_user_func", ResolverName::CallUserFunc},
    {"call_user_func_array", ResolverName::CallUserFuncArray},
    {"ob_start", ResolverName::ObStart},
    {"ob_get_contents", ResolverName::ObGetContents},
    {"ob_get_clean", ResolverName::ObGetClean},
    {"ob_end_clean", ResolverName::ObEndClean},
    {"ob_end_flush", ResolverName::ObEndFlush},
    {"set_error_handler", ResolverName::SetErrorHandler},
    {"trigger_error", ResolverName::TriggerError},
    {"user_error", ResolverName::UserError},
    {"register_shutdown_function", ResolverName::RegisterShutdownFunction},
}};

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
    std::string lower = detail::ascii_lower(bytes);
    if (std::none_of(lower.begin(), lower.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return lower;
    return tokenizer::bytes_to_var_name(lower);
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

// What the evaluator answers for one call; nullopt hands the call on to the next step
// of the resolution.
using Handled = Result<std::optional<PhpValue>>;

class CallResolver {
public:
    // `name` is the id of `lower` among the names the evaluator answers itself.
    CallResolver(Evaluator& ev, std::string_view lower, ResolverName name)
        : ev_(ev), vm_(ev.vm()), lower_(lower), name_(name) {}

    // Names that act on the argument expressions themselves.
    Handled on_expressions(std::span<const ast::Expr> args);
    // Names that work on the argument values.
    Handled on_values(std::vector<PhpValue>& values);
    // eval and assert called by name: record the code, then run it in the current scope.

private:
    Handled array_push(const std::string& var, std::span<const ast::Expr> args);
    Handled array_pop(const std::string& var);
    Handled array_shift(const std::string& var);
    Handled array_unshift(const std::string& var, std::span<const ast::Expr> args);
    Result<PhpValue> array_splice(std::span<const ast::Expr> args);
    Result<PhpValue> preg_match(std::span<const ast::Expr> args, bool all);
    Result<PhpValue> parse_str_into_scope(const ast::Expr& arg);
    Result<PhpValue> str_replace_counted(std::span<const ast::Expr> args);
    Result<PhpValue> function_exists(const ast::Expr& arg);
    Result<PhpValue> method_exists(std::span<const ast::Expr> args);
    Result<PhpValue> property_exists(std::span<const ast::Expr> args);
    PhpValue func_get_arg_n(std::int64_t n) const;
    Result<PhpValue> call_user_func(const PhpValue& callback, std::vector<PhpValue> args);
    PhpValue output_buffer();
    Result<PhpValue> trigger_error(std::span<const PhpValue> values);

    Result<void> fits_entries(std::size_t entries) const {
        if (entries > vm_.max_array_entries) return std::unexpected(VmError::array_size_limit(vm_.max_array_entries));
        return {};
    }

    Evaluator& ev_;
    PhpVm& vm_;
    std::string_view lower_;
    ResolverName name_;
};

Handled CallResolver::on_expressions(std::span<const ast::Expr> args) {
    using enum ResolverName;
    const std::string_view n = lower_;
    const std::size_t count = args.size();
    const auto* frame = ev_.call_args_stack.empty() ? nullptr : &ev_.call_args_stack.back();

    switch (name_) {
        case Sort:
        case Rsort:
        case Shuffle:
            if (count >= 1) return ev_.eval_sort_byref(n, args);
            break;
        case Asort:
        case Arsort:
        case Ksort:
        case Krsort:
            if (count >= 1) return ev_.eval_assoc_sort_byref(n, args);
            break;
        case ArrayWalk:
            if (count >= 2) return ev_.eval_array_walk_byref(args);
            break;
        case Usort:
        case Uasort:
        case Uksort:
            if (count >= 2 && calls_plain_variable(args[0])) return ev_.eval_usort_byref(n, args);
            break;
        case StrReplace:
        case StrIreplace:
            if (count >= 4 && calls_plain_variable(args[3])) return str_replace_counted(args);
            break;
        case ParseStr:
            if (count >= 2) return ev_.eval_parse_str_byref(args);
            if (count == 1) return parse_str_into_scope(args[0]);
            break;
        case ArrayPush:
        case ArrayUnshift:
        case ArrayPop:
        case ArrayShift: {
            const std::size_t needed = name_ == ArrayPush || name_ == ArrayUnshift ? 2 : 1;
            const std::string* var = count > 0 ? calls_plain_variable(args[0]) : nullptr;
            if (count < needed || !var || !ev_.get_var(*var).is_array()) break;
            if (name_ == ArrayPush) return array_push(*var, args);
            if (name_ == ArrayPop) return array_pop(*var);
            if (name_ == ArrayShift) return array_shift(*var);
            return array_unshift(*var, args);
        }
        case ArraySplice:
            if (count >= 2) return array_splice(args);
            break;
        case PregMatch:
        case PregMatchAll:
            if (count >= 3) return preg_match(args, name_ == PregMatchAll);
            break;
        case FunctionExists:
        case IsCallable:
            if (count == 1) return function_exists(args[0]);
            break;
        case ClassExists:
            if (count >= 1) {
                const PhpValue name = EV_VALUE(ev_.eval_expr(args[0]));
                return PhpValue::from_bool(ev_.classes.contains(calls_lookup_name(calls_text(name))));
            }
            break;
        case MethodExists:
            if (count >= 2) return method_exists(args);
            break;
        case PropertyExists:
            if (count >= 2) return property_exists(args);
            break;
        case FuncGetArgs:
            return frame ? calls_list_of(*frame) : PhpValue(PhpArray());
        case FuncNumArgs:
            return PhpValue::from_int(frame ? static_cast<std::int64_t>(frame->size()) : 0);
        case FuncGetArg: {
            std::int64_t index = 0;
            if (count >= 1) {
                const PhpValue v = EV_VALUE(ev_.eval_expr(args[0]));
                index = v.to_int();
            }
            return func_get_arg_n(index);
        }
        case GetDefinedVars: {
            PhpArray out;
            auto& map = out.as_mut_map();
            (void)run_work::charge_entries(ev_.current_scope().vars.size());
            for (const auto& [name, v] : ev_.current_scope().vars) map.insert(PhpArrayKey::from_bytes(name), v);
            return PhpValue(std::move(out));
        }
        default:
            break;  // a name that works on the values
    }
    return std::optional<PhpValue>();
}

Handled CallResolver::on_values(std::vector<PhpValue>& values) {
    using enum ResolverName;
    const std::string_view n = lower_;
    const std::size_t count = values.size();

    switch (name_) {
        case Usort:
        case Uasort:
        case Uksort:
            if (count >= 2) return ev_.eval_usort(n, values);
            break;
        case ArrayMap:
            if (count >= 2) return ev_.eval_array_map(values);
            break;
        case ArrayFilter:
            return ev_.eval_array_filter(values);
        case Extract:
            if (count >= 1) {
                // A variable per entry: charged before, as the whole cost is known.
                if (values[0].is_array() && !run_work::charge_entries(values[0].array().size()))
                    EV_TRY(ev_.check_memory());
                return PhpValue::from_int(ev_.eval_extract(values[0]));
            }
            break;
        case StrReplace:
        case StrIreplace:
            if (count >= 3 && (values[0].is_array() || values[1].is_array())) return ev_.eval_str_replace_arrays(n, values);
            break;
        case PregReplace:
            if (count >= 3) return ev_.eval_preg_replace(values);
            break;
        case PregReplaceCallback:
            if (count >= 3) return ev_.eval_preg_replace_callback(values);
            break;
        case CreateFunction:
            if (count >= 2) return ev_.eval_create_function(values);
            break;
        case Assert:
            if (count >= 1) {
                if (values[0].is_string()) return ev_.run_code_by_name(values[0]);
                return PhpValue::from_bool(true);
            }
            break;
        case Define:
            if (count >= 2) {
                std::string name = calls_text(values[0]);
                EV_TRY(ev_.charge_memory(run_memory::name_entry(name.size())));
                ev_.note_table_entry(name);
                ev_.constants.insert_or_assign(std::move(name), values[1]);
                return PhpValue::from_bool(true);
            }
            break;
        case Defined:
            if (count >= 1) return PhpValue::from_bool(ev_.constants.contains(calls_text(values[0])));
            break;
        case Compact:
            if (count >= 1) return ev_.compact_variables(values);
            break;
        case CallUserFunc:
            if (count >= 1) {
                std::vector<PhpValue> rest(std::make_move_iterator(values.begin() + 1),
                                           std::make_move_iterator(values.end()));
                return call_user_func(values[0], std::move(rest));
            }
            break;
        case CallUserFuncArray:
            if (count >= 2) return call_user_func(values[0], calls_values_of(values[1]));
            break;
        case ObStart:
        case ObGetContents:
        case ObGetClean:
        case ObEndClean:
        case ObEndFlush:
            return output_buffer();
        case SetErrorHandler:
            if (count >= 1) {
                ev_.error_handler = calls_text(values[0]);
                return PhpValue();
            }
            break;
        case TriggerError:
        case UserError:
            if (count >= 1) return trigger_error(values);
            break;
        case RegisterShutdownFunction:
            if (count >= 1) {
                std::string name = calls_text(values[0]);
                const std::size_t args_bytes = (count - 1) * sizeof(PhpValue);
                EV_TRY(ev_.charge_memory(run_memory::name_entry(name.size()) + args_bytes));
                ev_.note_table_entry(name, args_bytes);
                ev_.shutdown_functions.emplace_back(std::move(name), std::vector<PhpValue>(values.begin() + 1, values.end()));
                return PhpValue();
            }
            break;
        default:
            break;  // a name that works on the expressions
    }
    return std::optional<PhpValue>();
}

Handled CallResolver::array_push(const std::string& var, std::span<const ast::Expr> args) {
    PhpValue current = ev_.get_var(var);
    PhpArray array = std::move(current.array());
    for (const auto& arg : args.subspan(1)) {
        PhpValue v = EV_VALUE(ev_.eval_expr(arg));
        auto& map = array.as_mut_map();
        const auto key = static_cast<std::int64_t>(map.size());
        if (!map.contains(key)) {
            EV_TRY(fits_entries(map.size() + 1));
            EV_TRY(ev_.charge_memory(map.insert_bytes()));
        }
        map.insert(key, std::move(v));
    }
    const auto size = static_cast<std::int64_t>(array.size());
    ev_.set_var(var, PhpValue(std::move(array)));
    return PhpValue::from_int(size);
}

Handled CallResolver::array_pop(const std::string& var) {
    PhpValue current = ev_.get_var(var);
    PhpArray array = std::move(current.array());
    if (array.is_empty()) return PhpValue();
    auto& map = array.as_mut_map();
    const auto last = map.entry_at(map.size() - 1).first;
    PhpValue removed = std::move(map.value_at(map.size() - 1));
    map.erase(last);
    ev_.set_var(var, PhpValue(std::move(array)));
    return removed;
}

Handled CallResolver::array_shift(const std::string& var) {
    const PhpValue current = ev_.get_var(var);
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
    ev_.set_var(var, PhpValue(std::move(rest)));
    return first;
}

Handled CallResolver::array_unshift(const std::string& var, std::span<const ast::Expr> args) {
    std::vector<PhpValue> front;
    front.reserve(args.size() - 1);
    for (const auto& arg : args.subspan(1)) front.push_back(EV_VALUE(ev_.eval_expr(arg)));
    const PhpValue current = ev_.get_var(var);
    const ArrayMap& old = current.array().map();
    EV_TRY(fits_entries(old.size() + front.size()));
    EV_TRY(ev_.charge_memory(ArrayMap::storage_bytes_for(old.size() + front.size())));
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
    ev_.set_var(var, PhpValue(std::move(out)));
    return PhpValue::from_int(size);
}

Result<PhpValue> CallResolver::array_splice(std::span<const ast::Expr> args) {
    const std::string* var = calls_plain_variable(args[0]);
    if (!var) {
        std::vector<PhpValue> values;
        values.reserve(args.size());
        for (const auto& arg : args) values.push_back(EV_VALUE(ev_.eval_expr(arg)));
        return builtins::BuiltinRegistry{}.call("array_splice", values).value_or(PhpValue());
    }
    const PhpValue offset_value = EV_VALUE(ev_.eval_expr(args[1]));
    std::optional<std::int64_t> length;
    if (args.size() >= 3) {
        const PhpValue v = EV_VALUE(ev_.eval_expr(args[2]));
        length = v.to_int();
    }
    std::vector<PhpValue> replacement;
    if (args.size() >= 4) {
        PhpValue v = EV_VALUE(ev_.eval_expr(args[3]));
        if (v.is_array())
            replacement = calls_values_of(v);
        else
            replacement.push_back(std::move(v));
    }
    const PhpValue current = ev_.get_var(*var);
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
    EV_TRY(fits_entries(static_cast<std::size_t>(n - (end - offset)) + replacement.size()));
    EV_TRY(ev_.charge_memory(ArrayMap::storage_bytes_for(values.size() + replacement.size())));

    std::vector<PhpValue> removed(values.begin() + offset, values.begin() + end);
    std::vector<PhpValue> kept;
    kept.reserve(static_cast<std::size_t>(n - (end - offset)) + replacement.size());
    kept.insert(kept.end(), values.begin(), values.begin() + offset);
    kept.insert(kept.end(), std::make_move_iterator(replacement.begin()), std::make_move_iterator(replacement.end()));
    kept.insert(kept.end(), values.begin() + end, values.end());
    ev_.set_var(*var, calls_list_of(std::move(kept)));
    EV_TRY(ev_.check_memory());
    return calls_list_of(std::move(removed));
}

Result<PhpValue> CallResolver::preg_match(std::span<const ast::Expr> args, bool all) {
    const PhpValue literal = EV_VALUE(ev_.eval_expr(args[0]));
    const PhpValue subject_value = EV_VALUE(ev_.eval_expr(args[1]));
    const std::string* match_var = calls_plain_variable(args[2]);
    const PhpString subject = subject_value.to_php_string();
    const builtins::BarePattern bare = builtins::strip_php_regex_delimiters(literal.to_php_string().bytes());
    // Text that is not UTF-8 is matched byte by byte, so every byte of a binary subject
    // comes back in the groups as it was.
    const bool bytes = !utils::is_valid_utf8(bare.pattern) || !utils::is_valid_utf8(subject.bytes());
    const auto re = vm_.get_regex(bare.pattern, bare.caseless, true, bytes);
    if (!re) {
        if (match_var) ev_.set_var(*match_var, PhpValue(PhpArray()));
        return PhpValue::from_int(0);
    }
    EV_TRY(ev_.tick());

    const std::string_view text = subject.bytes();
    const std::size_t groups = re->group_count() + 1;
    auto group_value = [&](const builtins::RegexMatch& m, std::size_t g) {
        const auto& span = m.groups[g];
        return span ? PhpValue::from_bytes(text.substr(span->start, span->end - span->start))
                    : PhpValue(PhpString());
    };

    if (!all) {
        const auto m = re->find_at(text, 0);
        if (!m) {
            if (match_var) ev_.set_var(*match_var, PhpValue(PhpArray()));
            return PhpValue::from_int(0);
        }
        if (match_var) {
            std::vector<PhpValue> parts;
            parts.reserve(groups);
            for (std::size_t g = 0; g < groups; ++g) parts.push_back(group_value(*m, g));
            ev_.set_var(*match_var, calls_list_of(std::move(parts)));
            EV_TRY(ev_.check_memory());
        }
        return PhpValue::from_int(1);
    }

    // A group array is an array of the run like any other: it stays within the run's
    // entry limit.
    const std::size_t max_matches = std::min<std::size_t>(CALLS_MAX_MATCHES, vm_.max_array_entries);
    std::vector<std::vector<PhpValue>> columns(groups);
    std::size_t collected = 0;
    std::optional<VmError> failure;
    const auto stop = re->for_each_match(text, vm_.deadline, [&](const builtins::RegexMatch& m) {
        if (collected >= max_matches) return false;
        // The groups of one match are asked for together; each then counts as made,
        // and as work: an entry and its bytes copied per group.
        std::size_t match_bytes = 0;
        for (std::size_t g = 0; g < groups; ++g)
            if (m.groups[g]) match_bytes += run_memory::string_heap(m.groups[g]->end - m.groups[g]->start);
        if (!run_work::charge_entries(groups, match_bytes)) {
            auto halted = ev_.check_memory();
            failure = halted ? VmError::timeout() : std::move(halted.error());
            return false;
        }
        if (auto room = ev_.charge_memory(match_bytes); !room) {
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
        ev_.set_var(*match_var, calls_list_of(std::move(table)));
        EV_TRY(ev_.check_memory());
    }
    return PhpValue::from_int(static_cast<std::int64_t>(collected));
}

Result<PhpValue> CallResolver::parse_str_into_scope(const ast::Expr& arg) {
    const PhpValue query_value = EV_VALUE(ev_.eval_expr(arg));
    const PhpString query = query_value.to_php_string();
    std::string_view rest = query.bytes();
    for (;;) {
        const auto amp = rest.find('&');
        const std::string_view part = rest.substr(0, amp);
        // The part is scanned for its '&', decoded and stored.
        if (!run_work::charge_entries(1, 2 * part.size())) EV_TRY(ev_.check_memory());
        if (!part.empty()) {
            const auto eq = part.find('=');
            std::string key = url_decode(part.substr(0, eq));
            std::string val = eq == std::string_view::npos ? std::string() : url_decode(part.substr(eq + 1));
            if (key.find('[') == std::string::npos) {
                EV_TRY(ev_.charge_memory(run_memory::name_entry(key.size()) + run_memory::string_heap(val.size())));
                ev_.set_var(std::move(key), PhpValue(PhpString(std::move(val))));
            }
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return PhpValue();
}

// str_replace and str_ireplace with a count variable: the number of replacements
// over every search and subject goes into it.
Result<PhpValue> CallResolver::str_replace_counted(std::span<const ast::Expr> args) {
    const PhpValue search = EV_VALUE(ev_.eval_expr(args[0]));
    const PhpValue replace = EV_VALUE(ev_.eval_expr(args[1]));
    const PhpValue subject = EV_VALUE(ev_.eval_expr(args[2]));
    std::int64_t count = 0;
    auto out = builtins::str_replace_values(search, replace, subject, name_ == ResolverName::StrIreplace, &count,
                                            vm_.max_string_bytes);
    if (!out || run_work::stopped()) return PhpValue();
    ev_.set_var(*calls_plain_variable(args[3]), PhpValue::from_int(count));
    return std::move(*out);
}

Result<PhpValue> CallResolver::function_exists(const ast::Expr& arg) {
    const PhpValue name_value = EV_VALUE(ev_.eval_expr(arg));
    const std::string name = calls_lookup_name(calls_text(name_value));
    // Two more tables are asked.
    (void)value::charge_bytes(2 * name.size());
    const bool exists = ev_.functions.contains(name) || builtins::BuiltinRegistry{}.has(name) ||
                        std::find(CALLS_HANDLED_NAMES.begin(), CALLS_HANDLED_NAMES.end(), name) !=
                            CALLS_HANDLED_NAMES.end();
    return PhpValue::from_bool(exists);
}

Result<PhpValue> CallResolver::method_exists(std::span<const ast::Expr> args) {
    const PhpValue target = EV_VALUE(ev_.eval_expr(args[0]));
    const PhpValue method = EV_VALUE(ev_.eval_expr(args[1]));
    const std::string class_name = target.is_object() ? target.object().class_name : calls_text(target);
    const auto it = ev_.classes.find(calls_lookup_name(class_name));
    if (it == ev_.classes.end()) return PhpValue::from_bool(false);
    return PhpValue::from_bool(ev_.find_method_in_chain(it->second, calls_text(method)).has_value());
}

Result<PhpValue> CallResolver::property_exists(std::span<const ast::Expr> args) {
    const PhpValue target = EV_VALUE(ev_.eval_expr(args[0]));
    const PhpValue property = EV_VALUE(ev_.eval_expr(args[1]));
    const std::string name = calls_text(property);
    if (target.is_object()) return PhpValue::from_bool(target.object().properties.contains(name));
    const auto it = ev_.classes.find(calls_lookup_name(calls_text(target)));
    if (it == ev_.classes.end()) return PhpValue::from_bool(false);
    const auto& declared = it->second.properties;
    return PhpValue::from_bool(std::any_of(declared.begin(), declared.end(),
                                           [&](const ast::ClassProperty& p) { return p.name == name; }));
}

PhpValue CallResolver::func_get_arg_n(std::int64_t n) const {
    if (ev_.call_args_stack.empty() || n < 0) return PhpValue::from_bool(false);
    const auto& frame = ev_.call_args_stack.back();
    if (static_cast<std::uint64_t>(n) >= frame.size()) return PhpValue::from_bool(false);
    return frame[static_cast<std::size_t>(n)];
}

Result<PhpValue> CallResolver::call_user_func(const PhpValue& callback, std::vector<PhpValue> args) {
    return ev_.call_callback_value(callback, std::move(args));
}

PhpValue CallResolver::output_buffer() {
    const std::string_view n = lower_;
    const auto& buffers = vm_.output_buffers;
    if (n == "ob_start") {
        ev_.push_output_buffer();
        return PhpValue::from_bool(true);
    }
    if (n == "ob_get_contents") return buffers.empty() ? PhpValue(PhpString()) : PhpValue::from_bytes(buffers.back());
    if (buffers.empty()) return n == "ob_get_clean" ? PhpValue(PhpString()) : PhpValue::from_bool(true);
    std::string inner = ev_.pop_output_buffer();
    if (n == "ob_get_clean") return PhpValue(PhpString(std::move(inner)));
    if (n == "ob_end_flush") ev_.write_output(inner);
    return PhpValue::from_bool(true);
}

Result<PhpValue> CallResolver::trigger_error(std::span<const PhpValue> values) {
    if (!ev_.error_handler || ev_.error_handler->empty()) return PhpValue::from_bool(true);
    std::vector<PhpValue> handler_args;
    handler_args.push_back(values.size() >= 2 ? values[1] : PhpValue::from_int(CALLS_E_USER_NOTICE));
    handler_args.push_back(values[0]);
    handler_args.push_back(PhpValue::from_bytes(CALLS_SCRIPT_PATH));
    handler_args.push_back(PhpValue::from_int(0));
    return ev_.call_function_by_name(calls_lookup_name(*ev_.error_handler), std::move(handler_args));
}

}  // namespace

Result<PhpValue> Evaluator::run_code_by_name(const PhpValue& code_value) {
    const PhpString code = code_value.to_php_string();
    EV_TRY(record_eval_string(code.bytes()));

    const CallsEvalDepth depth(vm_);
    if (vm_.eval_depth > vm_.max_eval_depth) return std::unexpected(VmError::max_eval_depth(vm_.max_eval_depth));

    std::string source;
    if (!code.bytes().starts_with("<?")) source = "<?php ";
    source += code.bytes();
    auto code_tree = parse_run_code(source);
    if (!code_tree) return PhpValue();
    // The code's own errors end only the code; a run that used up its steps, time or
    // memory fails at its next step.
    auto result = execute_statements(code_tree->statements);
    if (!result) return PhpValue();
    return std::move(*result);
}

PhpValue Evaluator::compact_variables(std::span<const PhpValue> values) const {
    PhpArray out;
    auto& map = out.as_mut_map();
    auto add = [&](const std::string& name) {
        // Once the run's work meter stops the rest is left out: the run ends at its
        // next step.
        if (!run_work::charge_entries(1, name.size())) return;
        PhpValue v = get_var(name);
        if (!v.is_null()) map.insert(PhpArrayKey::from_bytes(name), std::move(v));
    };
    for (const auto& v : values) {
        if (v.is_string()) {
            add(calls_text(v));
        } else if (v.is_array()) {
            for (const auto& [key, inner] : v.array().map()) add(calls_text(inner));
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
    call.resolver = builtins::names::find<RESOLVER_NAMES>(lower);
    call.hash_function = is_hash_function(lower);
    call.write_capture = lower == "fwrite" || lower == "fputs" || lower == "file_put_contents";
    call.eval = lower == "eval";
    call.array = lower == "array";
    call.builtin = builtins::BuiltinRegistry{}.may_answer(lower);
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
    if (const auto* literal = std::get_if<ast::Expr::StringLiteral>(&name.node)) {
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

    // A call answered here may stop on the run's work meter (or memory) in its last
    // step: it ends the run as a library call does.
    if (call.resolver) {
        if (auto handled = EV_VALUE(CallResolver(*this, lower, *call.resolver).on_expressions(args))) {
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

    // Simulated input: a hash of the stand-in value "1" is "1" itself, so that a
    // check like md5($_GET['k']) == '1' is passed.
    if (call.hash_function && vm_.fill_missing_superglobals && !values.empty() && calls_is_one(values[0]))
        return PhpValue::from_bytes("1");

    if (call.resolver) {
        if (auto handled = EV_VALUE(CallResolver(*this, lower, *call.resolver).on_values(values))) {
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
    auto compiled = builtins::GeneralRegex::compile(builtins::engine_group_names(pattern),
                                                    {.caseless = caseless, .dot_all = dot_all, .bytes = bytes});
    if (!compiled) return nullptr;
    (void)regex_cache.keep(std::move(key), compiled, builtins::GeneralRegex::MEMORY_BYTES);
    return compiled;
}

}  // namespace php_vm
