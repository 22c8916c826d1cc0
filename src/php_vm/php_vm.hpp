#pragma once
// php_vm::PhpVm: the sandboxed PHP interpreter that the deobfuscation stage runs
// obfuscated content in. A run is bounded by the limits and the deadline set before
// it; afterwards the caller reads what the run recorded (the strings that reached
// eval, the create_function bodies, the output, the global string tables). Choosing
// and rewriting the decoded code from that record is the deobfuscator's
// (deobfuscator/results.hpp, deobfuscator/reconstruct.hpp); the interpreter only runs.
//
//   vm.reset();
//   vm.set_instruction_limit(2'000'000);   // then the other limits, in this order
//   vm.set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));
//   (void)vm.execute(source);              // how the run ended matters little
//   for (const auto& code : vm.eval_strings()) look_at(code);
//
// A run cuts the source to its open tag, lexes and parses it and runs it in a
// php_vm::evaluator::Evaluator built around this PhpVm: the evaluator counts its steps
// here (tick), writes its output here (write_output) and records captured code here
// (push_eval_result). Whether the statements completed or not, the run then harvests
// the script's significant strings and string tables, so a run cut short by a limit
// still leaves what it found. The harvest works past the deadline, so it is bounded
// by itself: it reads each string buffer once (however many globals share it), a
// bounded number of bytes in all, and stops once the run is cancelled.
//
// Whatever the script does, a run ends: every statement and expression is a step
// against the step limit, the deadline is read on every 1024th step, and strings,
// arrays and the memory the run holds have their limits. A run given a RunDeadline
// ends early when another thread moves that deadline (the scanner cancels a run whose
// answer it no longer waits for). The thread's sandbox state
// (the library's deadline, limits and script source) is cleared on every way out of a
// run, an early lexer or parser failure included.
//
// Threads: one interpreter per thread; an instance is never shared.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "php_vm/debug_traces.hpp"
#include "php_vm/pattern_cache.hpp"
#include "php_vm/run_deadline.hpp"
#include "php_vm/value.hpp"
#include "utils/error.hpp"

namespace pcre2_utils {
class Pcre2Code;
}  // namespace pcre2_utils

namespace php_vm {

namespace builtins {
class GeneralRegex;
}  // namespace builtins

namespace evaluator {
class Evaluator;
}  // namespace evaluator

class PhpVm {
public:
    // The limits of a new interpreter, until set otherwise.
    static constexpr std::uint64_t DEFAULT_INSTRUCTION_LIMIT = 5'000'000;
    static constexpr std::uint32_t DEFAULT_EVAL_DEPTH_LIMIT = 10;
    static constexpr std::size_t DEFAULT_STRING_SIZE_LIMIT = 10 * 1024 * 1024;
    static constexpr std::size_t DEFAULT_ARRAY_ENTRY_LIMIT = 100'000;
    static constexpr std::size_t DEFAULT_MEMORY_LIMIT = 256 * 1024 * 1024;
    // Captured strings kept per run.
    static constexpr std::size_t MAX_EVAL_RESULTS = 100;
    static constexpr std::size_t MAX_LAMBDA_BODIES = 100;
    static constexpr std::size_t MAX_SPELLED_CALLS = 16;
    static constexpr std::size_t MAX_SPELLED_CALL_BYTES = 256;

    // Clears everything of the previous run, the deadline and the pattern caches
    // included, releases its storage and gives freed heap memory back to the system
    // (unless set_trim_on_reset turned that off). The limits and
    // fill_missing_superglobals stay.
    void reset();
    // Whether reset ends with a heap trim; on by default. An owner that trims right
    // after every run itself turns it off, so that the trim does not delay the next
    // run's start, where a caller waits for its answer.
    void set_trim_on_reset(bool on);

    void set_instruction_limit(std::uint64_t steps);
    void set_string_size_limit(std::size_t bytes);
    void set_array_entry_limit(std::size_t entries);
    // Every byte a run holds counts against it, whoever built it (run_memory.hpp); a run
    // at the limit ends with MemoryLimit.
    void set_memory_limit(std::size_t bytes);
    void set_eval_depth_limit(std::size_t depth);
    // No deadline: the run is bounded by the limits alone.
    void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);
    // A deadline that another thread may bring forward or cancel: every deadline check
    // of the run, the library's included, reads it as it then stands, and every step
    // fails with Timeout once it is cancelled. `deadline` holds its value at this call.
    // Kept until the next reset or set_deadline.
    void set_deadline(std::shared_ptr<const RunDeadline> deadline);

    // Runs `source` in the sandbox: null when the statements completed, else the error
    // that ended the run (a lexer or parser error as it came, Timeout when the deadline
    // passed between the stages). Callers rely on what the run recorded, not on this.
    std::expected<value::PhpValue, value::VmError> execute(std::string_view source);

    // Called with the evaluator once the script has run, before it is dropped.
    using RunObserver = std::function<void(const evaluator::Evaluator&)>;
    // execute() with the script's own outcome: the value of a top-level return or of
    // its last statement, or the error that ended it.
    std::expected<value::PhpValue, value::VmError> run(std::string_view source, const RunObserver& observer = {});

    // The strings that reached eval during the last run, in the order recorded. Valid
    // until the next reset.
    const std::vector<std::string>& eval_strings() const { return eval_results; }

    // One step: InstructionLimit past the step limit; Timeout on a step whose count is
    // a multiple of 1024 when the deadline has passed, and on every step once the run
    // is cancelled. Inline: it runs on every step, and almost every step has nothing
    // to check (the cancellation flag is one relaxed load, no clock read).
    static constexpr std::uint64_t DEADLINE_CHECK_EVERY = 1024;
    std::expected<void, value::VmError> tick() {
        ++instruction_count;
        if (instruction_count <= max_instructions && instruction_count % DEADLINE_CHECK_EVERY != 0 &&
            !cancelled_->load(std::memory_order_relaxed)) [[likely]]
            return {};
        return tick_limits();
    }
    // Whether the deadline has passed (false without one): `deadline`, or the shared
    // deadline as another thread may have moved or cancelled it.
    bool deadline_passed() const;
    // The instant the run must end by: the earlier of `deadline` and the shared one,
    // now once cancelled; none without either.
    std::optional<std::chrono::steady_clock::time_point> deadline_at() const;
    // Whether the owner of the run's shared deadline cancelled it: nobody waits for what
    // the run would leave.
    bool cancelled() const noexcept { return cancelled_->load(std::memory_order_relaxed); }
    // The two limits of a step, for the steps that reach one of them.
    std::expected<void, value::VmError> tick_limits() const;
    // Appends to the innermost output buffer, or to the output when none is open, as
    // much as keeps it within the string size limit.
    void write_output(std::string_view bytes);
    // Records a captured code string: the first MAX_EVAL_RESULTS as they come, then a
    // longer one replaces the first of the shortest.
    void push_eval_result(std::string code);

    // The run's compiled expressions of the general engine (the evaluator's calls keep
    // the cache); none when the pattern does not compile. `bytes` matches byte by byte
    // (Latin-1) instead of as UTF-8 text; (?<name> groups are accepted.
    std::shared_ptr<const builtins::GeneralRegex> get_regex(std::string_view pattern, bool caseless, bool dot_all,
                                                            bool bytes);
    // The run's compiled PCRE2 patterns (owned by the evaluator's pattern replacement);
    // none when the pattern does not compile.
    std::shared_ptr<const pcre2_utils::Pcre2Code> get_pcre(std::string_view pattern, bool caseless, bool multiline,
                                                           bool dot_all);

    // The state of a run, read and written by the evaluator and the library.
    std::uint64_t instruction_count = 0;
    std::uint64_t max_instructions = DEFAULT_INSTRUCTION_LIMIT;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::uint32_t eval_depth = 0;
    std::uint32_t max_eval_depth = DEFAULT_EVAL_DEPTH_LIMIT;
    std::size_t max_string_bytes = DEFAULT_STRING_SIZE_LIMIT;
    std::size_t max_array_entries = DEFAULT_ARRAY_ENTRY_LIMIT;
    std::size_t memory_limit = DEFAULT_MEMORY_LIMIT;
    // A read of a missing superglobal element answers "1" instead of null.
    bool fill_missing_superglobals = false;
    // The debug traces of its runs, as the environment asked for them when the
    // interpreter was made; reset keeps them.
    DebugTraces debug_traces = DebugTraces::from_environment();
    std::string output;
    std::vector<std::string> output_buffers;  // innermost last
    std::vector<std::string> eval_results;   // grown through push_eval_result
    std::vector<std::string> lambda_bodies;   // create_function bodies
    // The calls of command and code functions that the script reached by a name it
    // built at run time or handed to a callback, each spelled as the direct call
    // (system($_GET['c'])), in order, once each, at most MAX_SPELLED_CALLS of at most
    // MAX_SPELLED_CALL_BYTES.
    std::vector<std::string> spelled_calls;
    std::map<std::string, std::vector<std::string>> globals_tables;
    PatternCache<builtins::GeneralRegex> regex_cache;
    PatternCache<pcre2_utils::Pcre2Code> pcre_cache;

private:
    bool trim_on_reset_ = true;
    // The run's shared deadline, when its owner gave one; read at deadline checks.
    std::shared_ptr<const RunDeadline> shared_deadline_;
    // Its cancellation flag, read on every step; a flag never set without one.
    const std::atomic<bool>* cancelled_ = &NEVER_CANCELLED;
    // Once eval_results is full: the first of its shortest strings, found for a list
    // of shortest_eval_size_ entries (the list changes only when a longer string
    // replaces that one, so a run that evals the same code again and again does not
    // search the list each time); SIZE_MAX when not known.
    std::size_t shortest_eval_ = SIZE_MAX;
    std::size_t shortest_eval_size_ = 0;

    // The run behind execute and run: the statements' own value when `keep_value`.
    std::expected<value::PhpValue, value::VmError> run_stages(std::string_view source, const RunObserver& observer,
                                                              bool keep_value);
};

// The part of `source` a run executes: from the first "<?php", else the first "<? ",
// "<?\n" or "<?\r" (each form searched over the whole source in turn); the whole
// source when it begins with "<?" or holds none of them.
std::string_view cut_to_open_tag(std::string_view source);

}  // namespace php_vm
