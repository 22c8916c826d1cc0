#pragma once
// php_vm::value: the values a sandboxed PHP run computes with, and VmError, the error
// that every stage of the sandbox (lexer, parser, evaluator, library) returns.
//
//   if (auto tokens = tokenizer.tokenize_with_deadline(deadline); !tokens)
//       logging::debug(LOG_TARGET, "lexing stopped: {}", tokens.error());

#include <cstdint>
#include <string>
#include <utility>

#include "utils/display.hpp"

namespace php_vm::value {

struct VmError {
    // The order is part of the error's identity: it is the order in which the kinds
    // are documented and rendered.
    enum class Kind : std::uint8_t {
        InstructionLimit,  // amount: the step limit that was hit
        EvalDepthLimit,    // amount: the eval depth limit that was hit
        StringSizeLimit,   // amount: bytes
        ArraySizeLimit,    // amount: entries
        MemoryLimit,       // amount: bytes
        ParseError,        // message
        RuntimeError,      // message
        TypeError,         // message
        DivisionByZero,
        Timeout,
    };

    Kind kind = Kind::RuntimeError;
    std::uint64_t amount = 0;
    std::string message;

    static VmError instruction_limit(std::uint64_t limit) { return {Kind::InstructionLimit, limit, {}}; }
    static VmError eval_depth_limit(std::uint32_t limit) { return {Kind::EvalDepthLimit, limit, {}}; }
    static VmError string_size_limit(std::uint64_t bytes) { return {Kind::StringSizeLimit, bytes, {}}; }
    static VmError array_size_limit(std::uint64_t entries) { return {Kind::ArraySizeLimit, entries, {}}; }
    static VmError memory_limit(std::uint64_t bytes) { return {Kind::MemoryLimit, bytes, {}}; }
    static VmError parse_error(std::string text) { return {Kind::ParseError, 0, std::move(text)}; }
    static VmError runtime_error(std::string text) { return {Kind::RuntimeError, 0, std::move(text)}; }
    static VmError type_error(std::string text) { return {Kind::TypeError, 0, std::move(text)}; }
    static VmError division_by_zero() { return {Kind::DivisionByZero, 0, {}}; }
    static VmError timeout() { return {Kind::Timeout, 0, {}}; }

    // The display text: "instruction limit exceeded (5000000)", "parse error: ...".
    std::string to_string() const;
    // The structural form: InstructionLimit(5000000), ParseError("unexpected \"}\""), Timeout.
    std::string debug() const;

    friend bool operator==(const VmError&, const VmError&) = default;
};

}  // namespace php_vm::value

template <>
struct fmt::formatter<php_vm::value::VmError> : utils::DisplayFormatter {
    auto format(const php_vm::value::VmError& e, format_context& ctx) const { return write(e.to_string(), ctx); }
};
