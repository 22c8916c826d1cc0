#include "php_vm/builtins.hpp"

namespace php_vm::builtins {

std::optional<std::string> execute_via_vm(std::string_view /*name*/,
                                          std::span<const std::string_view> /*args*/) {
    // No builtin library exists yet, so no name has an answer.
    return std::nullopt;
}

}  // namespace php_vm::builtins
