#include "php_vm/value.hpp"

#include <fmt/format.h>

#include "utils/text.hpp"

namespace php_vm::value {

std::string VmError::to_string() const {
    switch (kind) {
        case Kind::InstructionLimit: return fmt::format("instruction limit exceeded ({})", amount);
        case Kind::EvalDepthLimit: return fmt::format("eval depth limit exceeded ({})", amount);
        case Kind::StringSizeLimit: return fmt::format("string size limit exceeded ({} bytes)", amount);
        case Kind::ArraySizeLimit: return fmt::format("array size limit exceeded ({} entries)", amount);
        case Kind::MemoryLimit: return fmt::format("memory limit exceeded ({} bytes)", amount);
        case Kind::ParseError: return "parse error: " + message;
        case Kind::RuntimeError: return "runtime error: " + message;
        case Kind::TypeError: return "type error: " + message;
        case Kind::DivisionByZero: return "division by zero";
        case Kind::Timeout: return "wall-clock timeout exceeded";
    }
    return "runtime error: " + message;
}

std::string VmError::debug() const {
    switch (kind) {
        case Kind::InstructionLimit: return fmt::format("InstructionLimit({})", amount);
        case Kind::EvalDepthLimit: return fmt::format("EvalDepthLimit({})", amount);
        case Kind::StringSizeLimit: return fmt::format("StringSizeLimit({})", amount);
        case Kind::ArraySizeLimit: return fmt::format("ArraySizeLimit({})", amount);
        case Kind::MemoryLimit: return fmt::format("MemoryLimit({})", amount);
        case Kind::ParseError: return "ParseError(" + utils::quoted(message) + ")";
        case Kind::RuntimeError: return "RuntimeError(" + utils::quoted(message) + ")";
        case Kind::TypeError: return "TypeError(" + utils::quoted(message) + ")";
        case Kind::DivisionByZero: return "DivisionByZero";
        case Kind::Timeout: return "Timeout";
    }
    return "RuntimeError(" + utils::quoted(message) + ")";
}

}  // namespace php_vm::value
