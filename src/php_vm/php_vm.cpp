#include "php_vm/php_vm.hpp"

#include <algorithm>
#include <utility>

#include "php_vm/builtins.hpp"
#include "php_vm/evaluator.hpp"
#include "php_vm/parse/parser.hpp"
#include "php_vm/parse/tokenizer.hpp"

namespace php_vm {

namespace {

constexpr std::uint64_t DEADLINE_CHECK_EVERY = 1024;

}  // namespace

void PhpVm::reset() {
    deadline.reset();
    instruction_count = 0;
    eval_depth = 0;
    output.clear();
    output_buffers.clear();
    eval_results.clear();
    lambda_bodies.clear();
    globals_tables.clear();
}

void PhpVm::set_instruction_limit(std::uint64_t limit) { max_instructions = limit; }
void PhpVm::set_string_size_limit(std::size_t bytes) { max_string_bytes = bytes; }
void PhpVm::set_array_entry_limit(std::size_t entries) { max_array_entries = entries; }
void PhpVm::set_memory_limit(std::size_t bytes) { memory_limit = bytes; }
void PhpVm::set_eval_depth_limit(std::size_t depth) {
    max_eval_depth = static_cast<std::uint32_t>(std::min<std::size_t>(depth, UINT32_MAX));
}
void PhpVm::set_deadline(std::optional<std::chrono::steady_clock::time_point> at) { deadline = at; }

std::expected<void, utils::Error> PhpVm::execute(std::string_view source) {
    if (auto result = run(source); !result) return std::unexpected(utils::Error(result.error().to_string()));
    return {};
}

std::expected<value::PhpValue, value::VmError> PhpVm::run(std::string_view source, const RunObserver& observer) {
    // Text before the first open tag is never code.
    if (const auto tag = source.find("<?"); tag != std::string_view::npos) source.remove_prefix(tag);

    // The library's per-thread state belongs to this run alone, whatever way it ends;
    // its builders work within the run's own size limits.
    const builtins::RunStateGuard guard(
        deadline, builtins::BuiltinLimits{.max_string_len = max_string_bytes, .max_array_entries = max_array_entries});
    auto tokens = tokenizer::Tokenizer{.input = source}.tokenize_with_deadline(deadline);
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    auto statements = parser::Parser{.tokens = *tokens, .deadline = deadline}.parse();
    if (!statements) return std::unexpected(std::move(statements.error()));
    if (deadline_passed()) return std::unexpected(value::VmError::timeout());

    evaluator::Evaluator ev(*this);
    auto result = ev.execute_statements(*statements);
    if (observer) observer(ev);
    return result;
}

std::optional<std::string> PhpVm::best_deobfuscation_result() const { return std::nullopt; }

std::optional<std::string> PhpVm::resolve_inline_source(std::string_view /*source*/) const {
    return std::nullopt;
}

std::expected<void, value::VmError> PhpVm::tick() {
    ++instruction_count;
    if (instruction_count > max_instructions) return std::unexpected(value::VmError::instruction_limit(max_instructions));
    if (instruction_count % DEADLINE_CHECK_EVERY == 0 && deadline_passed()) return std::unexpected(value::VmError::timeout());
    return {};
}

bool PhpVm::deadline_passed() const { return deadline && std::chrono::steady_clock::now() > *deadline; }

void PhpVm::write_output(std::string_view bytes) {
    std::string& target = output_buffers.empty() ? output : output_buffers.back();
    if (target.size() >= max_string_bytes) return;
    target.append(bytes.substr(0, max_string_bytes - target.size()));
}

void PhpVm::push_eval_result(std::string code) {
    if (eval_results.size() < MAX_EVAL_RESULTS) {
        eval_results.push_back(std::move(code));
        return;
    }
    auto shortest = std::min_element(eval_results.begin(), eval_results.end(),
                                     [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    if (shortest != eval_results.end() && code.size() > shortest->size()) *shortest = std::move(code);
}

}  // namespace php_vm
