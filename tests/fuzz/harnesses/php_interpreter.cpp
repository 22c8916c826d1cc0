#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "deobfuscator/inline_tables.hpp"
#include "deobfuscator/reconstruct.hpp"
#include "deobfuscator/results.hpp"
#include "fuzz/harness.hpp"
#include "php_vm/builtins/registry.hpp"
#include "php_vm/eval/eval_internal.hpp"
#include "php_vm/php_vm.hpp"

namespace fuzz {

namespace php_interpreter_fuzz {

// Small limits, so that one input costs milliseconds and every limit is within reach
// of a mutated script. The deadline is only a backstop: the step limit ends a run long
// before it, even in the sanitizer build.
constexpr std::uint64_t STEPS = 20'000;
constexpr std::size_t STRING_BYTES = 64 * 1024;
constexpr std::size_t ARRAY_ENTRIES = 1'000;
constexpr std::size_t EVAL_DEPTH = 5;
constexpr std::size_t MEMORY_BYTES = 4 * 1024 * 1024;
constexpr auto BACKSTOP = std::chrono::seconds(1);

void configure(php_vm::PhpVm& vm) {
    vm.reset();
    vm.set_instruction_limit(STEPS);
    vm.set_string_size_limit(STRING_BYTES);
    vm.set_array_entry_limit(ARRAY_ENTRIES);
    vm.set_memory_limit(MEMORY_BYTES);
    vm.set_eval_depth_limit(EVAL_DEPTH);
    vm.set_deadline(std::chrono::steady_clock::now() + BACKSTOP);
}

// Everything a caller may read from a finished run.
struct Recorded {
    std::string outcome;
    std::string output;
    std::vector<std::string> eval_strings;
    std::vector<std::string> lambda_bodies;
    std::map<std::string, std::vector<std::string>> globals_tables;
    std::optional<std::string> best;
    std::optional<std::string> reconstructed;
    std::optional<std::string> inlined;
    bool timed_out = false;

    friend bool operator==(const Recorded&, const Recorded&) = default;
};

// The evaluator is back at the top level once the script has run, however it ended.
void require_unwound(const php_vm::evaluator::Evaluator& ev) {
    require(ev.scopes.size() == 1, "only the global scope is left");
    require(ev.call_depth == 0, "the call depth is back at zero");
    require(ev.this_stack.empty(), "no method is still running");
    require(ev.call_args_stack.empty(), "no call's arguments are still held");
}

void require_clean_thread_state() {
    require(!php_vm::builtins::vm_deadline().has_value(), "the thread's deadline is cleared after a run");
    require(php_vm::builtins::vm_file_source() == nullptr, "the thread's script source is cleared after a run");
    const auto limits = php_vm::builtins::vm_builtin_limits();
    const php_vm::builtins::BuiltinLimits defaults;
    require(limits.max_string_len == defaults.max_string_len && limits.max_array_entries == defaults.max_array_entries,
            "the library's limits are back at their defaults after a run");
}

Recorded run_once(php_vm::PhpVm& vm, std::string_view source) {
    configure(vm);
    bool observed = false;
    const auto result = vm.run(source, [&](const php_vm::evaluator::Evaluator& ev) {
        observed = true;
        require_unwound(ev);
    });
    require_clean_thread_state();

    Recorded r;
    if (result.has_value()) {
        r.outcome = "value " + std::to_string(result->variant().index()) + " " + std::string(result->to_php_string().bytes());
        require(observed, "a run that answers a value has run its statements");
    } else {
        r.outcome = "error " + result.error().debug();
        r.timed_out = result.error().kind == php_vm::value::VmError::Kind::Timeout;
    }

    require(vm.output.size() <= STRING_BYTES, "the output stays within the string limit");
    for (const auto& buffer : vm.output_buffers) {
        require(buffer.size() <= STRING_BYTES, "an output buffer stays within the string limit");
    }
    require(vm.eval_strings().size() <= php_vm::PhpVm::MAX_EVAL_RESULTS, "at most MAX_EVAL_RESULTS code strings");
    require(vm.lambda_bodies.size() <= php_vm::PhpVm::MAX_LAMBDA_BODIES, "at most MAX_LAMBDA_BODIES lambda bodies");
    require(vm.eval_depth == 0, "the eval depth is back at zero");
    // Every step attempted past the limit fails (a finally block entered on the way out
    // fails at its first step), so the count may pass the limit by a few; but a run
    // that went past it must end with the step-limit error, never swallow it.
    if (vm.instruction_count > STEPS && !r.timed_out) {
        require(!result.has_value() && result.error().kind == php_vm::value::VmError::Kind::InstructionLimit,
                "a run past the step limit ends with the step-limit error");
    }

    r.output = vm.output;
    r.eval_strings = vm.eval_strings();
    r.lambda_bodies = vm.lambda_bodies;
    r.globals_tables = vm.globals_tables;
    if (const auto best = deobfuscator::results::best_deobfuscation_result(vm)) r.best = std::string(*best);
    r.reconstructed = deobfuscator::reconstruct::reconstruct_source(vm, source);
    r.inlined = deobfuscator::inline_tables::resolve_inline_source(vm, source);
    require_clean_thread_state();
    return r;
}

}  // namespace php_interpreter_fuzz

// The whole interpreter on the input as a script, with small limits: whatever the
// script does, the run returns within its limits, leaves the thread's sandbox state
// clear, keeps what it records within its caps, and a second run on the same
// interpreter after a reset records the same (unless the backstop deadline cut one).
int php_interpreter(const std::uint8_t* data, std::size_t size) {
    namespace pif = php_interpreter_fuzz;
    std::string source(as_text(data, size));
    // A mutated sample that lost its open tag would only be inline text.
    if (source.find("<?") == std::string::npos) source.insert(0, "<?php ");

    php_vm::PhpVm vm;
    const pif::Recorded first = pif::run_once(vm, source);
    const pif::Recorded second = pif::run_once(vm, source);
    if (!first.timed_out && !second.timed_out) {
        require(first == second, "a second run after reset records the same as the first");
    }
    vm.reset();
    require(vm.output.empty() && vm.eval_strings().empty() && vm.lambda_bodies.empty() && vm.globals_tables.empty(),
            "reset forgets the run");
    return 0;
}

}  // namespace fuzz
