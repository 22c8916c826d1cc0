/*
 * Binds the script-visible names of the string search, comparison and replacement functions to the
 * C++ handlers that run them. Each handler takes the call's arguments as one Args value and hands
 * back a BuiltinResult, so a single table can hold them all. Code that includes this header can
 * reach a handler directly or through its row in the table.
 */
#pragma once
// The string family of search, comparison and replacement (strings_search.cpp), over
// bytes; the caseless forms fold A-Z and a-z only.

#include "php_vm/builtins/function.hpp"

namespace php_vm::builtins {

// The shared signature is what lets a handler's address fill a table row; one with other
// parameters or another return type needs a wrapper. A declaration alone gives a handler no script
// name here: that takes a row below.
BuiltinResult builtin_strpos(Args args);
BuiltinResult builtin_stripos(Args args);
BuiltinResult builtin_strrpos(Args args);
BuiltinResult builtin_strripos(Args args);
BuiltinResult builtin_substr_count(Args args);
BuiltinResult builtin_strstr(Args args);
BuiltinResult builtin_stristr(Args args);
BuiltinResult builtin_strrchr(Args args);
BuiltinResult builtin_str_contains(Args args);
BuiltinResult builtin_str_starts_with(Args args);
BuiltinResult builtin_str_ends_with(Args args);
BuiltinResult builtin_strspn(Args args);
BuiltinResult builtin_strcspn(Args args);
BuiltinResult builtin_strcmp(Args args);
BuiltinResult builtin_strncmp(Args args);
BuiltinResult builtin_strcasecmp(Args args);
BuiltinResult builtin_strncasecmp(Args args);
BuiltinResult builtin_version_compare(Args args);
BuiltinResult builtin_str_replace(Args args);
BuiltinResult builtin_str_ireplace(Args args);
BuiltinResult builtin_substr_replace(Args args);
BuiltinResult builtin_strtr(Args args);
BuiltinResult builtin_addcslashes(Args args);
BuiltinResult builtin_strip_tags(Args args);
BuiltinResult builtin_strtok(Args args);
BuiltinResult builtin_addslashes(Args args);
BuiltinResult builtin_stripcslashes(Args args);

// Rows outnumber handlers, 29 to 27, because strchr shares builtin_strstr and mb_strpos shares
// builtin_strpos; changing either handler changes both of its names. The array length comes from
// the initialiser, so a new row needs no count updated, and inline keeps one table across all
// including sources.
inline constexpr BuiltinFunction STRING_SEARCH_FUNCTIONS[] = {
    {"strpos", builtin_strpos},
    {"mb_strpos", builtin_strpos},
    {"stripos", builtin_stripos},
    {"strrpos", builtin_strrpos},
    {"strripos", builtin_strripos},
    {"substr_count", builtin_substr_count},
    {"strstr", builtin_strstr},
    {"strchr", builtin_strstr},
    {"stristr", builtin_stristr},
    {"strrchr", builtin_strrchr},
    {"str_contains", builtin_str_contains},
    {"str_starts_with", builtin_str_starts_with},
    {"str_ends_with", builtin_str_ends_with},
    {"strspn", builtin_strspn},
    {"strcspn", builtin_strcspn},
    {"strcmp", builtin_strcmp},
    {"strncmp", builtin_strncmp},
    {"strcasecmp", builtin_strcasecmp},
    {"strncasecmp", builtin_strncasecmp},
    {"version_compare", builtin_version_compare},
    {"str_replace", builtin_str_replace},
    {"str_ireplace", builtin_str_ireplace},
    {"substr_replace", builtin_substr_replace},
    {"strtr", builtin_strtr},
    {"addcslashes", builtin_addcslashes},
    {"strip_tags", builtin_strip_tags},
    {"strtok", builtin_strtok},
    {"addslashes", builtin_addslashes},
    {"stripcslashes", builtin_stripcslashes},
};

}  // namespace php_vm::builtins
