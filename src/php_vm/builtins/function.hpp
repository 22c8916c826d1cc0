#pragma once
// One row of a family's table: a PHP function's lower-case name and the handler that
// answers it. Each family header holds one constant table of such rows; the
// dispatcher's index is built from those tables when the library is compiled
// (names.hpp), so a name is written once, beside its handler.
//
//   inline constexpr BuiltinFunction PACKING_FUNCTIONS[] = {
//       {"pack", builtin_pack},
//       {"unpack", builtin_unpack},
//   };
//
// The fixed answers below serve the fake host's many functions that answer one value
// whatever they are given.
//
// Threads: the rows are constants; handlers are as thread-safe as the library.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "php_vm/builtins/registry.hpp"

namespace php_vm::builtins {

using Handler = BuiltinResult (*)(Args args);

struct BuiltinFunction {
    std::string_view name;  // lower case, 3 to 26 bytes (names::MIN_NAME, MAX_NAME)
    Handler handler;
};

// A text known when the library is compiled, as a template argument.
template <std::size_t N>
struct FixedText {
    char bytes[N - 1];
    constexpr FixedText(const char (&text)[N]) { std::copy_n(text, N - 1, bytes); }
    constexpr std::string_view view() const { return {bytes, N - 1}; }
};

template <bool B>
BuiltinResult answer_bool(Args) {
    return value::PhpValue::from_bool(B);
}
template <std::int64_t N>
BuiltinResult answer_int(Args) {
    return value::PhpValue::from_int(N);
}
template <FixedText T>
BuiltinResult answer_text(Args) {
    return value::PhpValue::from_bytes(T.view());
}
inline BuiltinResult answer_null(Args) { return value::PhpValue::null(); }
inline BuiltinResult answer_empty_string(Args) { return value::PhpValue(value::PhpString::empty()); }
inline BuiltinResult answer_empty_array(Args) { return value::PhpValue(value::PhpArray()); }
// The not-handled marker, for a name the library knows but leaves to the evaluator.
inline BuiltinResult answer_not_handled(Args) { return std::nullopt; }
// The first argument as it came; not handled without one.
inline BuiltinResult answer_first_argument(Args args) {
    if (args.empty()) return std::nullopt;
    return args[0];
}

}  // namespace php_vm::builtins
