#pragma once
// The builtin library's families, each a constant table of {name, handler} rows in its
// own header beside the file that answers it. The dispatcher's index (names.cpp) is
// built from these tables when the library is compiled; a name belongs to exactly one
// family, which the index checks.
//
//   for (const auto family : FAMILIES)
//       for (const auto& row : family) use(row.name, row.handler);
//   call_in<HASH_FUNCTIONS>("md5", args);   // one family alone, as its tests call it
//
// Threads: constants.

#include <span>
#include <string_view>

#include "php_vm/builtins/arrays.hpp"
#include "php_vm/builtins/encoding.hpp"
#include "php_vm/builtins/files.hpp"
#include "php_vm/builtins/function.hpp"
#include "php_vm/builtins/hashes.hpp"
#include "php_vm/builtins/math.hpp"
#include "php_vm/builtins/names.hpp"
#include "php_vm/builtins/network.hpp"
#include "php_vm/builtins/packing.hpp"
#include "php_vm/builtins/regex.hpp"
#include "php_vm/builtins/runtime.hpp"
#include "php_vm/builtins/serialisation.hpp"
#include "php_vm/builtins/strings_case.hpp"
#include "php_vm/builtins/strings_format.hpp"
#include "php_vm/builtins/strings_search.hpp"

namespace php_vm::builtins {

inline constexpr std::span<const BuiltinFunction> FAMILIES[] = {
    FILE_FUNCTIONS,           // files, directories, streams and array pointers of the fake host
    NETWORK_FUNCTIONS,        // network, mail, HTTP, sessions, databases and processes
    RUNTIME_FUNCTIONS,        // runtime information, configuration, errors, time, introspection
    STRING_CASE_FUNCTIONS,    // case, trimming, padding and slicing
    STRING_SEARCH_FUNCTIONS,  // search, comparison and replacement
    STRING_FORMAT_FUNCTIONS,  // splitting, joining and formatting
    REGEX_FUNCTIONS,          // the library's regular-expression functions
    ARRAY_FUNCTIONS,          // array functions
    ENCODING_FUNCTIONS,       // encoding and escaping
    HASH_FUNCTIONS,           // hashes, checksums, compression and ciphers
    PACKING_FUNCTIONS,        // pack and unpack
    SERIALISATION_FUNCTIONS,  // serialisation and dumping
    MATH_FUNCTIONS,           // math, number conversion and type functions
};

// Runs `name` when the family TABLE has it; not handled for any other name.
template <const auto& TABLE>
BuiltinResult call_in(std::string_view name, Args args) {
    const auto handler = names::find<TABLE>(name);
    if (!handler) return std::nullopt;
    return (*handler)(args);
}

}  // namespace php_vm::builtins
