#include "php_vm/builtins/strings.hpp"

namespace php_vm::builtins {

// The initial limits of a thread that has not run the sandbox.
BuiltinLimits builtin_limits() { return {10'485'760, 100'000}; }

}  // namespace php_vm::builtins
