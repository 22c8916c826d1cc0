#pragma once
// Runs a PHP snippet in the sandbox, the way the scanner's deobfuscation stage does
// (php_vm::PhpVm::run), and returns everything a test looks at:
//
//   auto run = support::run_php("$a = 1 + 2; echo $a;");      // "<?php " is added
//   EXPECT_EQ(run.output, "3");
//   EXPECT_EQ(support::render(run.global("a")), "3");
//   auto limited = support::run_php("while (true) {}", {.steps = 1000});
//   EXPECT_EQ(limited.error_text(), "instruction limit exceeded (1000)");
//
// The values returned belong to the calling thread (php_vm/value.hpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "php_vm/php_vm.hpp"
#include "php_vm/run_deadline.hpp"
#include "php_vm/value.hpp"

namespace support {

// The limits of a run; the defaults are a new interpreter's.
struct PhpRunLimits {
    std::uint64_t steps = php_vm::PhpVm::DEFAULT_INSTRUCTION_LIMIT;
    std::size_t string_bytes = php_vm::PhpVm::DEFAULT_STRING_SIZE_LIMIT;
    std::size_t array_entries = php_vm::PhpVm::DEFAULT_ARRAY_ENTRY_LIMIT;
    std::size_t memory_bytes = php_vm::PhpVm::DEFAULT_MEMORY_LIMIT;
    std::uint32_t eval_depth = php_vm::PhpVm::DEFAULT_EVAL_DEPTH_LIMIT;
    // From the start of the run; none: no deadline.
    std::optional<std::chrono::steady_clock::duration> timeout;
    // A deadline another thread may bring forward, in place of `timeout`.
    std::shared_ptr<const php_vm::RunDeadline> deadline;
};

struct PhpRunResult {
    std::expected<php_vm::value::PhpValue, php_vm::value::VmError> result;
    std::string output;
    std::vector<std::string> output_buffers;
    std::vector<std::string> eval_strings;
    std::vector<std::string> lambda_bodies;
    std::map<std::string, std::vector<std::string>> globals_tables;
    // The global scope as the run left it (empty when the run ended before evaluating).
    std::map<std::string, php_vm::value::PhpValue> globals;
    std::uint64_t steps = 0;
    // The lower-case names of the functions and classes the run declared.
    std::vector<std::string> functions;
    std::vector<std::string> classes;

    // The global variable, or null.
    php_vm::value::PhpValue global(std::string_view name) const;
    // The error's display text, or "" when the run gave a value.
    std::string error_text() const;
};

// Runs `code`; "<?php " is put in front when it holds no open tag.
PhpRunResult run_php(std::string_view code, const PhpRunLimits& limits = {});

// render() of the global `name` after running `code`, or "error: " and the error's
// display text when the run failed: the one expectation most table rows make.
std::string php_global_after(std::string_view code, std::string_view name = "r", const PhpRunLimits& limits = {});

// A compact rendering for expectations: null, true, 5, float(1.5), "a\x00b",
// [0 => 1, "k" => "v"], Object(Foo){"p" => 1}, Closure. Nesting deeper than 32 levels
// shows as "...".
std::string render(const php_vm::value::PhpValue& v);

}  // namespace support
