#include "php_vm/builtins/strings.hpp"

namespace php_vm::builtins {

namespace {
// Per thread, as every item of the library's state: each scanning thread runs its own
// sandbox with its own limits.
thread_local BuiltinLimits VM_LIMITS{10'485'760, 100'000};
}  // namespace

BuiltinLimits builtin_limits() { return VM_LIMITS; }

void set_builtin_limits(BuiltinLimits limits) { VM_LIMITS = limits; }

}  // namespace php_vm::builtins
