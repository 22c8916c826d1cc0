/*
 * Builds one VmError with each factory used here and compares its two texts with fixed strings:
 * the readable message and the debug form. Both are exact, so a change in wording or punctuation
 * fails the test.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "php_vm/value.hpp"

namespace {

using php_vm::value::VmError;

TEST(VmError, DisplayAndDebugTexts) {
    struct Row {
        VmError error;
        const char* display;
        const char* debug;
    };
    // The message shows text as it is, while the debug form quotes and escapes it: a real newline
    // in "x\ny" becomes a backslash and an n.
    const Row rows[] = {
        {VmError::instruction_limit(5'000'000), "instruction limit exceeded (5000000)", "InstructionLimit(5000000)"},
        {VmError::max_eval_depth(32), "eval depth limit exceeded (32)", "EvalDepthLimit(32)"},
        {VmError::string_size_limit(1024), "string size limit exceeded (1024 bytes)", "StringSizeLimit(1024)"},
        {VmError::array_size_limit(7), "array size limit exceeded (7 entries)", "ArraySizeLimit(7)"},
        {VmError::memory_limit(10), "memory limit exceeded (10 bytes)", "MemoryLimit(10)"},
        {VmError::parse_error("unexpected \"}\""), "parse error: unexpected \"}\"", R"(ParseError("unexpected \"}\""))"},
        {VmError::runtime_error("x\ny"), "runtime error: x\ny", R"(RuntimeError("x\ny"))"},
        {VmError::type_error("bad"), "type error: bad", R"(TypeError("bad"))"},
        {VmError::division_by_zero(), "division by zero", "DivisionByZero"},
        {VmError::timeout(), "wall-clock timeout exceeded", "Timeout"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.error.to_string(), row.display);
        // Formatting through fmt must give the same text as to_string.
        EXPECT_EQ(fmt::format("{}", row.error), row.display);
        EXPECT_EQ(row.error.debug(), row.debug);
    }
}

}  // namespace
