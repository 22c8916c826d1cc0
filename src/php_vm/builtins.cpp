#include "php_vm/builtins.hpp"

namespace php_vm::builtins {

// Per-thread, never global: each scanning thread runs its own sandbox.
thread_local std::optional<std::chrono::steady_clock::time_point> VM_DEADLINE;
thread_local std::shared_ptr<const std::string> VM_FILE_SOURCE;
thread_local BuiltinLimits VM_BUILTIN_LIMITS;

std::optional<std::string> execute_via_vm(std::string_view /*name*/,
                                          std::span<const std::string_view> /*args*/) {
    // No builtin library exists yet, so no name has an answer.
    return std::nullopt;
}

void set_vm_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    VM_DEADLINE = deadline;
    VM_FILE_SOURCE.reset();
}

BuiltinLimits builtin_limits() { return VM_BUILTIN_LIMITS; }

void set_builtin_limits(BuiltinLimits limits) { VM_BUILTIN_LIMITS = limits; }

std::optional<std::chrono::steady_clock::time_point> vm_deadline() { return VM_DEADLINE; }

void set_script_source(std::string_view source) {
    if (!VM_FILE_SOURCE) VM_FILE_SOURCE = std::make_shared<const std::string>(source);
}

const std::shared_ptr<const std::string>& vm_file_source() { return VM_FILE_SOURCE; }

}  // namespace php_vm::builtins
