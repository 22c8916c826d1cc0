#pragma once
// The builtin library's families of arms. `call_direct` finds a name's family in the
// dispatcher's name table and hands the call on; a family answers the names it owns
// and gives the not-handled marker (nullopt) for any other. One file pair per family
// keeps each group of PHP functions, and its tests, on its own.
// Thread-safe as the library is: each family reads only the calling thread's state.

#include <string_view>

#include "php_vm/builtins/registry.hpp"

namespace php_vm::builtins {

enum class Family : unsigned char {
    Files,          // files, directories, streams and array pointers of the fake host
    Network,        // network, mail, HTTP, sessions, databases and processes
    Runtime,        // runtime information, configuration, errors, time, introspection
    StringCase,     // case, trimming, padding and slicing
    StringSearch,   // search, comparison and replacement
    StringFormat,   // splitting, joining and formatting
    Regex,          // the library's regular-expression functions
    Arrays,         // array functions
    Encoding,       // encoding and escaping
    Hashes,         // hashes, checksums, compression and ciphers
    Packing,        // pack and unpack
    Serialisation,  // serialisation and dumping
    Math,           // math, number conversion and type functions
};

// Each takes the lower-case name and the call's arguments.
BuiltinResult call_files(std::string_view name, Args args);
BuiltinResult call_network(std::string_view name, Args args);
BuiltinResult call_runtime(std::string_view name, Args args);
BuiltinResult call_string_case(std::string_view name, Args args);
BuiltinResult call_string_search(std::string_view name, Args args);
BuiltinResult call_string_format(std::string_view name, Args args);
BuiltinResult call_regex(std::string_view name, Args args);
BuiltinResult call_arrays(std::string_view name, Args args);
BuiltinResult call_encoding(std::string_view name, Args args);
BuiltinResult call_hashes(std::string_view name, Args args);
BuiltinResult call_packing(std::string_view name, Args args);
BuiltinResult call_serialisation(std::string_view name, Args args);
BuiltinResult call_math(std::string_view name, Args args);

}  // namespace php_vm::builtins
