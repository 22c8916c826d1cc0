#pragma once
// php_vm::PhpVm: the sandboxed PHP interpreter that the deobfuscation stage runs
// obfuscated content in. A run is bounded by the limits and the deadline set before
// it; afterwards the caller reads what the run recorded (the strings that reached
// eval, the chosen decoded result, reconstructed sources).
//
//   vm.reset();
//   vm.set_instruction_limit(2'000'000);   // then the other limits, in this order
//   vm.set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));
//   (void)vm.execute(source);
//   if (auto best = vm.best_deobfuscation_result()) ...
//
// The interpreter is not part of this build yet: this is its inert form. Every run
// records nothing, so every query answers nothing and the deobfuscation stage always
// sees "no useful result".
//
// Threads: one interpreter per thread; an instance is never shared.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace php_vm {

class PhpVm {
public:
    // Clears everything of the previous run, the deadline included.
    void reset();

    void set_instruction_limit(std::uint64_t steps);
    void set_string_size_limit(std::size_t bytes);
    void set_array_entry_limit(std::size_t entries);
    void set_memory_limit(std::size_t bytes);
    void set_eval_depth_limit(std::size_t depth);
    // No deadline: the run is bounded by the limits alone.
    void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);

    // Runs `source` in the sandbox. Callers rely on what the run recorded, not on
    // this value.
    std::expected<void, utils::Error> execute(std::string_view source);

    // The strings that reached eval during the last run, in the order recorded.
    const std::vector<std::string>& eval_strings() const { return eval_strings_; }
    // The decoded result chosen from the last run.
    std::optional<std::string> best_deobfuscation_result() const;
    // `source` with the innermost decoded layer spliced in place of the outer eval call.
    std::optional<std::string> reconstruct_source(std::string_view source) const;
    // `source` with global string-table lookups replaced by their literals.
    std::optional<std::string> resolve_inline_source(std::string_view source) const;

private:
    std::uint64_t instruction_limit_ = 0;
    std::size_t string_size_limit_ = 0;
    std::size_t array_entry_limit_ = 0;
    std::size_t memory_limit_ = 0;
    std::size_t eval_depth_limit_ = 0;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::vector<std::string> eval_strings_;
};

}  // namespace php_vm
