#pragma once
// pack and unpack (packing.cpp).
//
//   builtin_pack({s("H*"), s("3c3f")})          -> "<?"
//   builtin_unpack({s("Cfirst/nsecond"), data})  -> ["first" => ..., "second" => ...]
//
// Both bound what they build by the thread's library limits and answer the
// not-handled marker past them, and charge every item and every byte they convert
// to the thread's run (run_work.hpp), answering not handled once it has stopped.
// Thread-safe as the library is.

#include "php_vm/builtins/function.hpp"

namespace php_vm::builtins {

// (format, values...): the packed bytes; the empty string with no argument; not
// handled when an item finds no argument left or a count does not fit 64 bits.
BuiltinResult builtin_pack(Args args);

// (format, data, offset): the values read; the empty array with fewer than two
// arguments; not handled for a count beyond 64 bits or a name that is not UTF-8.
BuiltinResult builtin_unpack(Args args);

inline constexpr BuiltinFunction PACKING_FUNCTIONS[] = {
    {"pack", builtin_pack},
    {"unpack", builtin_unpack},
};

}  // namespace php_vm::builtins
