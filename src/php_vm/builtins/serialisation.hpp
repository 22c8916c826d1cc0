#pragma once
// The library's serialisation and dumping (serialisation.cpp): the reader of PHP's
// serialised format, the JSON writer and var_export's printer.
//
//   builtin_unserialize(args)   // {"a:1:{i:0;s:1:\"x\";}"} -> [0 => "x"]
//   builtin_json_encode(args)   // {[1, "a"]} -> "[1,\"a\"]"
//
// The reader is lenient where PHP's is strict (missing quotes, a short array) and
// strict where hostile input would cost: a declared length or count is never trusted
// before the bytes it claims are there, nothing is reserved from a declared count,
// and nesting stops at UNSERIALIZE_MAX_DEPTH. Objects come back as arrays of their
// properties and references as null; nothing is ever instantiated.
//
// The JSON writer walks nested values with a work list of its own, so no nesting
// depth can exhaust the thread's stack.
//
// Threads: pure functions of their arguments and of the calling thread's limits and
// run (run_work.hpp).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "php_vm/builtins/function.hpp"
#include "php_vm/value.hpp"

namespace php_vm::builtins {

// A value at this depth (the top-level value has depth 0) makes the whole parse fail.
inline constexpr std::uint32_t UNSERIALIZE_MAX_DEPTH = 4096;

// One parse of serialised data: the input, the read position that every level
// advances, and whether a value would pass the run's size limits (the parse then
// fails and the call is not handled).
struct UnserializeState {
    std::string_view input;
    std::size_t cursor = 0;
    bool over_limit = false;
};

// The guard of every nested value: none when the cursor is at or past the end or the
// depth is UNSERIALIZE_MAX_DEPTH or more; otherwise php_unserialize_inner, on a fresh
// stack segment when the thread's stack runs low.
std::optional<value::PhpValue> php_unserialize(UnserializeState& state, std::uint32_t depth);
// Reads one value at the cursor and advances it; none for malformed data.
std::optional<value::PhpValue> php_unserialize_inner(UnserializeState& state, std::uint32_t depth);
// The bytes with each backslash and two hexadecimal digits turned into that byte;
// charged to the thread's run, and cut short once the run has stopped.
std::string php_unserialize_unescape(std::string_view bytes);

// unserialize(): not handled without an argument, when a value would pass the run's
// limits or once the run has stopped (the bytes read and the entries made are charged
// to it); false for the empty string and for malformed data; bytes after the first
// complete value are ignored.
BuiltinResult builtin_unserialize(Args args);
// json_encode(): compact JSON of the first argument, flags ignored; not handled
// without an argument, when the text would pass the string-length limit or when the
// run stops (on its deadline or step limit) while it is written: every value and
// every byte escaped is charged to the run.
BuiltinResult builtin_json_encode(Args args);

// The value itself, not its serialised form; null without one.
BuiltinResult builtin_serialize(Args args);
// The value converted to a string.
BuiltinResult builtin_print_r(Args args);
BuiltinResult builtin_var_export(Args args);

inline constexpr BuiltinFunction SERIALISATION_FUNCTIONS[] = {
    {"unserialize", builtin_unserialize},
    {"json_encode", builtin_json_encode},
    {"serialize", builtin_serialize},
    {"print_r", builtin_print_r},
    {"var_export", builtin_var_export},
};

}  // namespace php_vm::builtins
