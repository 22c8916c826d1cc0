// The string and encoding families, declining every call until their arms are built.

#include "php_vm/builtins/families.hpp"

namespace php_vm::builtins {

BuiltinResult call_string_case(std::string_view /*name*/, Args /*args*/) { return std::nullopt; }
BuiltinResult call_string_search(std::string_view /*name*/, Args /*args*/) { return std::nullopt; }
BuiltinResult call_string_format(std::string_view /*name*/, Args /*args*/) { return std::nullopt; }
BuiltinResult call_encoding(std::string_view /*name*/, Args /*args*/) { return std::nullopt; }

}  // namespace php_vm::builtins
