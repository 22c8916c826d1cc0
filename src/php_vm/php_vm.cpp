#include "php_vm/php_vm.hpp"

namespace php_vm {

void PhpVm::reset() {
    deadline_.reset();
    eval_strings_.clear();
}

void PhpVm::set_instruction_limit(std::uint64_t steps) { instruction_limit_ = steps; }
void PhpVm::set_string_size_limit(std::size_t bytes) { string_size_limit_ = bytes; }
void PhpVm::set_array_entry_limit(std::size_t entries) { array_entry_limit_ = entries; }
void PhpVm::set_memory_limit(std::size_t bytes) { memory_limit_ = bytes; }
void PhpVm::set_eval_depth_limit(std::size_t depth) { eval_depth_limit_ = depth; }
void PhpVm::set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    deadline_ = deadline;
}

// Without an interpreter there is nothing to run, so nothing is recorded.
std::expected<void, utils::Error> PhpVm::execute(std::string_view /*source*/) { return {}; }

std::optional<std::string> PhpVm::best_deobfuscation_result() const { return std::nullopt; }

std::optional<std::string> PhpVm::reconstruct_source(std::string_view /*source*/) const {
    return std::nullopt;
}

std::optional<std::string> PhpVm::resolve_inline_source(std::string_view /*source*/) const {
    return std::nullopt;
}

}  // namespace php_vm
