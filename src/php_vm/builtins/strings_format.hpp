/*
 * Binds PHP function names to the entry points of the splitting, joining and formatting family,
 * which share one signature so that a single constant table can describe them.
 */
#pragma once
// The string family of splitting, joining and formatting (strings_format.cpp).

#include "php_vm/builtins/function.hpp"

namespace php_vm::builtins {

BuiltinResult builtin_explode(Args args);
BuiltinResult builtin_sprintf(Args args);
BuiltinResult builtin_str_split(Args args);
BuiltinResult builtin_str_word_count(Args args);
BuiltinResult builtin_str_getcsv(Args args);
BuiltinResult builtin_number_format(Args args);
BuiltinResult builtin_implode(Args args);

// Being inline, the table is one object across all files that include it. Two names may share an
// entry point, as implode and join do.
inline constexpr BuiltinFunction STRING_FORMAT_FUNCTIONS[] = {
    {"explode", builtin_explode},
    {"sprintf", builtin_sprintf},
    {"str_split", builtin_str_split},
    {"str_word_count", builtin_str_word_count},
    {"str_getcsv", builtin_str_getcsv},
    {"number_format", builtin_number_format},
    {"implode", builtin_implode},
    {"join", builtin_implode},
};

}  // namespace php_vm::builtins
