#pragma once
// The library's array functions (arrays.cpp).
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

#include "php_vm/builtins/function.hpp"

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

BuiltinResult builtin_array_intersect_key(Args args);
BuiltinResult builtin_array_key_exists(Args args);
// The count the array would have after the push; the array itself is not changed.
BuiltinResult builtin_array_push(Args args);
BuiltinResult builtin_array_key_first(Args args);
BuiltinResult builtin_array_key_last(Args args);
BuiltinResult builtin_array_product(Args args);
BuiltinResult builtin_array_count_values(Args args);
BuiltinResult builtin_array_fill_keys(Args args);
// The map with a null callback; a callback of the script's is the evaluator's.
BuiltinResult builtin_array_map(Args args);

inline constexpr BuiltinFunction ARRAY_FUNCTIONS[] = {
    {"count", builtin_count},
    {"sizeof", builtin_count},
    {"range", builtin_range},
    {"in_array", builtin_in_array},
    {"array_key_exists", builtin_array_key_exists},
    {"array_pad", builtin_array_pad},
    {"array_pop", builtin_array_pop},
    {"array_push", builtin_array_push},
    {"array_unshift", builtin_array_push},
    {"array_key_first", builtin_array_key_first},
    {"array_rand", builtin_array_key_first},
    {"array_key_last", builtin_array_key_last},
    {"array_sum", builtin_array_sum},
    {"array_product", builtin_array_product},
    {"array_count_values", builtin_array_count_values},
    {"array_fill_keys", builtin_array_fill_keys},
    {"array_intersect_key", builtin_array_intersect_key},
    {"array_map", builtin_array_map},
    // Known to the library, answered by the evaluator alone: it writes the caller's
    // variables.
    {"extract", answer_not_handled},
    {"array_keys", builtin_array_keys},
    {"array_values", builtin_array_values},
    {"array_flip", builtin_array_flip},
    {"array_reverse", builtin_array_reverse},
    {"array_unique", builtin_array_unique},
    {"array_search", builtin_array_search},
    {"array_shift", builtin_array_shift},
    {"array_slice", builtin_array_slice},
    {"array_splice", builtin_array_splice},
    {"array_merge", builtin_array_merge},
    {"array_merge_recursive", builtin_array_merge_recursive},
    {"array_replace", builtin_array_replace},
    {"array_combine", builtin_array_combine},
    {"array_fill", builtin_array_fill},
    {"array_chunk", builtin_array_chunk},
    {"array_column", builtin_array_column},
    {"array_diff", builtin_array_diff},
    {"array_diff_key", builtin_array_diff_key},
    {"array_intersect", builtin_array_intersect},
};

}  // namespace php_vm::builtins
