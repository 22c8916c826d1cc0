#pragma once
// php_vm::builtins: the sandbox's library of PHP builtin functions, reached by name.
// Thread-safe; keeps no state between calls.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace php_vm::builtins {

// Runs the PHP builtin `name` on the arguments (each passed as a PHP string) and
// answers its result as text, invalid UTF-8 replaced by U+FFFD; none when the
// library has no answer. The argument views need only live for the call.
std::optional<std::string> execute_via_vm(std::string_view name,
                                          std::span<const std::string_view> args);

}  // namespace php_vm::builtins
