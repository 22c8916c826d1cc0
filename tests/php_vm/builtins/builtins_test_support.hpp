#pragma once
// What the library's tests share: building argument lists, a compact structural form
// of a result (so tables of calls can state the expected answer as text), and a run
// scope that serves a given script source.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "deobfuscator/helpers/delegation.hpp"
#include "deobfuscator/helpers/safe_exec.hpp"
#include "php_vm/builtins/registry.hpp"
#include "php_vm/value.hpp"

namespace builtins_test_support {

using php_vm::builtins::BuiltinResult;
using php_vm::value::PhpArray;
using php_vm::value::PhpArrayKey;
using php_vm::value::PhpString;
using php_vm::value::PhpValue;

inline PhpValue s(std::string_view bytes) { return PhpValue::from_bytes(bytes); }
inline PhpValue i(std::int64_t n) { return PhpValue::from_int(n); }
inline PhpValue f(double x) { return PhpValue::from_float(x); }
inline PhpValue b(bool v) { return PhpValue::from_bool(v); }
inline PhpValue null() { return PhpValue::null(); }

inline PhpValue list(std::initializer_list<PhpValue> items) {
    PhpArray array;
    for (const auto& item : items) array.as_mut_map().push(item);
    return PhpValue(std::move(array));
}

inline PhpValue map(std::initializer_list<std::pair<PhpArrayKey, PhpValue>> entries) {
    PhpArray array;
    for (const auto& [key, item] : entries) array.as_mut_map().insert(key, item);
    return PhpValue(std::move(array));
}

inline std::string render_bytes(std::string_view bytes) {
    std::string out = "\"";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (byte < 0x20 || byte >= 0x7F) {
            out += fmt::format("\\x{:02X}", byte);
        } else {
            out.push_back(c);
        }
    }
    return out + "\"";
}

// null, true, 5, 1.5f, "text", [0=>1, "k"=>"v"], object(Name), closure.
inline std::string render(const PhpValue& value) {
    switch (value.kind()) {
        case PhpValue::Kind::Null: return "null";
        case PhpValue::Kind::Bool: return value.bool_value() ? "true" : "false";
        case PhpValue::Kind::Int: return std::to_string(value.int_value());
        case PhpValue::Kind::Float: return fmt::format("{}f", value.float_value());
        case PhpValue::Kind::String: return render_bytes(value.string().bytes());
        case PhpValue::Kind::Array: {
            std::string out = "[";
            bool first = true;
            for (const auto& [key, item] : value.array().map()) {
                if (!first) out += ", ";
                first = false;
                out += key.is_int() ? std::to_string(key.as_int()) : render_bytes(key.as_str().bytes());
                out += "=>" + render(item);
            }
            return out + "]";
        }
        case PhpValue::Kind::Object: return "object(" + value.object().class_name + ")";
        case PhpValue::Kind::Closure: return "closure";
    }
    return "?";
}

inline std::string render(const BuiltinResult& result) { return result ? render(*result) : "not handled"; }

// Calls through the registry, as the evaluator does.
inline BuiltinResult call(std::string_view name, const std::vector<PhpValue>& args = {}) {
    return php_vm::builtins::BuiltinRegistry{}.call(name, args);
}

// The decoders the program installs at start-up; a test binary need not link them
// otherwise.
inline void install_safe_decoders() {
    namespace safe_exec = deobfuscator::helpers::safe_exec;
    php_vm::builtins::install_safe_decoders({&safe_exec::convert_to_safe_func, &safe_exec::execute_wrapper_core,
                                             &deobfuscator::helpers::delegation::delegate_to_safe_exec});
}

// One run's per-thread state, with `source` as the script the tokenizer saw.
struct ScriptRun {
    explicit ScriptRun(std::string_view source, php_vm::builtins::BuiltinLimits limits = {})
        : guard(std::nullopt, limits) {
        php_vm::builtins::set_script_source(source);
    }
    php_vm::builtins::RunStateGuard guard;
};

}  // namespace builtins_test_support
