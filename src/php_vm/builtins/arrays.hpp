#pragma once
// The library's array functions, for the arms that answer them and for other parts of
// the sandbox that want one of them by itself.
//
//   builtin_array_merge(args)   -> the arrays among args merged, integer keys renumbered
//   builtin_range(args)         -> not handled once the run's work meter has stopped
//
// Each takes a call's argument list and never changes it: a result is a new array
// (or a copy of an element) sharing the arguments' strings and nested arrays. Integer
// and string keys stay distinct: no function here turns the string "1" into the key 1.
// Every function that can build more entries than its inputs hold checks the run's
// array-entry limit (vm_builtin_limits()) before it builds. Every loop over entries
// charges the run's work meter (run_work.hpp) per entry and for the bytes its strings
// cost, and answers not handled once the meter stops.
// Thread-safe as the library is: the only state read is the calling thread's.

#include <cstdint>

#include "php_vm/builtins/registry.hpp"

namespace php_vm::builtins {

BuiltinResult builtin_count(Args args);
BuiltinResult builtin_range(Args args);
// The character form of range: one-byte strings from `a` towards `b` (the direction
// given by the two bytes), the step taken as the low 8 bits of |step|.
value::PhpValue char_range(unsigned char a, unsigned char b, std::int64_t step);
BuiltinResult builtin_in_array(Args args);
BuiltinResult builtin_array_pad(Args args);
BuiltinResult builtin_array_pop(Args args);
BuiltinResult builtin_array_sum(Args args);

BuiltinResult builtin_array_keys(Args args);
BuiltinResult builtin_array_values(Args args);
BuiltinResult builtin_array_flip(Args args);
BuiltinResult builtin_array_reverse(Args args);
BuiltinResult builtin_array_unique(Args args);
BuiltinResult builtin_array_search(Args args);
BuiltinResult builtin_array_shift(Args args);
BuiltinResult builtin_array_slice(Args args);
BuiltinResult builtin_array_splice(Args args);
BuiltinResult builtin_array_merge(Args args);
// Runs on a work list of its own, so nesting of any depth costs no native stack.
BuiltinResult builtin_array_merge_recursive(Args args);
BuiltinResult builtin_array_replace(Args args);
BuiltinResult builtin_array_combine(Args args);
BuiltinResult builtin_array_fill(Args args);
BuiltinResult builtin_array_chunk(Args args);
BuiltinResult builtin_array_column(Args args);
BuiltinResult builtin_array_diff(Args args);
BuiltinResult builtin_array_diff_key(Args args);
BuiltinResult builtin_array_intersect(Args args);

}  // namespace php_vm::builtins
