// The families whose arms are not built yet: each declines every call, so the name
// falls through to the safe decoders and, failing those, becomes null.

#include "php_vm/builtins/families.hpp"

namespace php_vm::builtins {

BuiltinResult call_regex(std::string_view /*name*/, Args /*args*/) { return std::nullopt; }
BuiltinResult call_arrays(std::string_view /*name*/, Args /*args*/) { return std::nullopt; }
BuiltinResult call_hashes(std::string_view /*name*/, Args /*args*/) { return std::nullopt; }
BuiltinResult call_packing(std::string_view /*name*/, Args /*args*/) { return std::nullopt; }

}  // namespace php_vm::builtins
