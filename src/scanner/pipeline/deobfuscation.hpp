#pragma once
// scanner::deobfuscation: the content core's hand-off of obfuscated PHP to the
// sandboxed interpreter. For one content it decides whether to run the interpreter,
// runs it on the interpreter pool under a time and step budget, accepts or drops what
// the run produced, may run it a second time over that output, and refines or stands
// in for the result with the goto unwrapping. Out come up to three extra views for
// the core to scan: the deobfuscated content (D), the longest eval payload with the
// layers the run peeled inside it (P) and the goto-unwrapped raw content (G).
//
//   auto views = scanner::deobfuscation::run_stage(content, path, is_php, is_html, deobfuscate);
//   if (views.deobfuscated) scan(*views.deobfuscated);
//
// Threads: run_stage may be called from any number of scanning threads at once.
// Interpreter runs, the second run included, go to one process-wide pool of
// VM_POOL_THREADS threads named "php-vm-worker-{}" with VM_STACK_BYTES stacks, built
// on first use; no other thread ever runs the interpreter for the stage. At most
// MAX_PENDING_RUNS runs are handed to it at a time: a content that finds them all
// taken waits for a free one for at most its time budget. Each pool thread owns one
// interpreter per interpreter type. A submitter waits for a run's answer for at most
// the run's time budget plus ANSWER_GRACE; when it gives up it cancels the run (its
// php_vm::RunDeadline moves to now), which then ends at its next deadline check and
// gives its pending slot back, and its answer is dropped.
//
// A content whose deobfuscation fell short (no free slot, a run that could not start
// or failed, or one that ended on a limit: time, steps, memory, ...) is logged at
// INFO with its path and reported in StageOutput::incomplete, which the content core
// counts in the scan's statistics.
//
// Tests plug their own interpreter type into DeobfuscationStage<Vm> (same member
// functions as php_vm::PhpVm, set_deadline with a shared php_vm::RunDeadline and an
// execute that fails with php_vm::value::VmError included; default-constructible;
// beside it, found by argument-dependent lookup, its own best_deobfuscation_result,
// reconstruct_source and resolve_inline_source, which for the real interpreter are
// the deobfuscator's) and replace the content tests, the goto rewriter and the budget
// through StageHooks.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/allocator_runtime.hpp"
#include "deobfuscator/helpers/safe_exec.hpp"
#include "deobfuscator/inline_tables.hpp"
#include "deobfuscator/reconstruct.hpp"
#include "deobfuscator/results.hpp"
#include "base/logging.hpp"
#include "php_vm/php_vm.hpp"
#include "php_vm/run_deadline.hpp"
#include "utils/display.hpp"
#include "utils/text.hpp"
#include "utils/thread.hpp"

namespace scanner::deobfuscation {

inline constexpr std::string_view LOG_TARGET = "scanner";

// Larger contents are never run.
inline constexpr std::size_t MAX_VM_CONTENT_BYTES = 1'048'576;
// From this size on a content gets the larger budget.
inline constexpr std::size_t LARGE_CONTENT_BYTES = 51'201;
// A result shorter than this is too small to be decoded code.
inline constexpr std::size_t MIN_RESULT_BYTES = 21;
// The second run only over results up to this size.
inline constexpr std::size_t PASS2_MAX_BYTES = 102'399;
// A result shorter than this gives way to the goto fallback on goto-heavy content.
inline constexpr std::size_t TINY_RESULT_BYTES = 100;
// "goto " occurrences that make content goto-obfuscated.
inline constexpr std::size_t MIN_GOTO_COUNT = 3;
// Raw contents up to this size get the goto-unwrapped view beside a run result.
inline constexpr std::size_t GOTO_VIEW_MAX_BYTES = 102'400;
// Raw contents up to this size may get the goto fallback.
inline constexpr std::size_t GOTO_FALLBACK_MAX_BYTES = 2'097'152;
// Eval strings up to this size give no payload.
inline constexpr std::size_t PAYLOAD_MIN_BYTES = 100;
// An eval string longer than this (and much longer than the best result) is kept
// beside the primary result: the best result then missed most of the code.
inline constexpr std::size_t LONG_EVAL_BYTES = 1000;
inline constexpr std::size_t LONG_EVAL_RATIO = 4;
// The prefix of that eval string that, found in the primary result, means it is
// already there.
inline constexpr std::size_t EVAL_PROBE_BYTES = 64;
// Eval strings shorter than this are no layer of code.
inline constexpr std::size_t MIN_LAYER_BYTES = 10;
// What the layers inside the longest eval string add to the payload besides the
// innermost one, at most: a file that peels itself layer by layer has its innermost
// code in the last and shortest layers, and the longest string holds them only encoded.
inline constexpr std::size_t INNER_LAYERS_BYTES = 262'144;

// Interpreter limits of every run. MEMORY_LIMIT covers every byte the run holds:
// values (whoever built them, the library included), variable and constant tables,
// captured code, output, and the trees of the code it evaluates. Builders ask before
// they allocate; a run passes its limit by no more than the one value or library
// result that took it there (strings stay within STRING_SIZE_LIMIT), beside at most
// one builder's buffer of that size, and ends.
inline constexpr std::size_t STRING_SIZE_LIMIT = 2'097'152;
inline constexpr std::size_t ARRAY_ENTRY_LIMIT = 10'000;
inline constexpr std::size_t MEMORY_LIMIT = 10'485'760;
inline constexpr std::size_t EVAL_DEPTH_LIMIT = 20;

// The pool, and the stack the interpreter needs: it recurses deeply on nested
// expressions.
inline constexpr std::size_t VM_POOL_THREADS = 4;
inline constexpr std::size_t VM_STACK_BYTES = 16'777'216;
inline constexpr std::int64_t MAX_PENDING_RUNS = 4;
// What the runs the pool holds at once can take together: MAX_PENDING_RUNS runs, the
// second runs among them, each within its limit. 56 MiB: under a sixteenth of the
// scanner's default process budget (--memory, 1 GiB), so that what scripts build can
// never take a scan to it. Not in it: the syntax tree of each content itself, parsed
// before its run starts, which only MAX_VM_CONTENT_BYTES bounds.
inline constexpr std::size_t MAX_POOL_RUN_BYTES =
    static_cast<std::size_t>(MAX_PENDING_RUNS) * (MEMORY_LIMIT + 2 * STRING_SIZE_LIMIT);
static_assert(MAX_POOL_RUN_BYTES <= (std::size_t{1} << 30) / 16);
// How much longer than the budget a submitter waits for an answer.
inline constexpr std::chrono::milliseconds ANSWER_GRACE{500};

// The time budget of a run and its step limit (the interpreter's instruction limit,
// one step per evaluation step), and the most bytes one decompression in the run may
// produce (--max-decompress-size), which the run's thread takes on for the run.
struct Budget {
    std::chrono::milliseconds time{};
    std::uint64_t steps = 0;
    std::uint64_t max_decompress_bytes = deobfuscator::helpers::safe_exec::DEFAULT_MAX_DECOMPRESS_SIZE;
    bool operator==(const Budget&) const = default;
};

// PHPJiaMi-encoded content 5000 ms, other content of at least LARGE_CONTENT_BYTES
// 3000 ms, the rest 2000 ms; the step limit is the time in milliseconds times 1000.
Budget budget_for(std::string_view content);

// How an interpreter run ended, as far as the stage is concerned: Ran when nothing of
// the sandbox cut it short (the script completed, or stopped on an error of its own
// such as a parse error); every other value means the content was not fully
// deobfuscated.
enum class RunEnd : std::uint8_t {
    Ran,
    NoFreeSlot,          // every pending slot stayed taken for the content's whole budget
    NotStarted,          // queued, but no pool thread took it up within its budget
    InterpreterFailure,  // the interpreter threw
    Timeout,             // its deadline, or no answer within the budget plus ANSWER_GRACE
    StepLimit,
    MemoryLimit,
    EvalDepthLimit,
    StringSizeLimit,
    ArraySizeLimit,
};
// The word of a RunEnd in the log: "timeout", "step_limit", "no_free_slot", ...
std::string_view run_end_name(RunEnd end);
// The RunEnd of an interpreter error: its limit, Timeout, or Ran for the script's own errors.
RunEnd run_end_of(const php_vm::value::VmError& error);

// The three views the stage gives the core; each may be absent.
struct StageOutput {
    std::optional<std::string> deobfuscated;    // D
    std::optional<std::string> eval_payload;    // P
    std::optional<std::string> goto_unwrapped;  // G
    // Set when the content was to be deobfuscated and a run of it did not end as Ran
    // (the first such run's end).
    std::optional<RunEnd> incomplete;
};

// What one interpreter run answers.
struct Answer {
    std::optional<std::string> primary;
    std::optional<std::string> payload;
    RunEnd end = RunEnd::Ran;
};

// The collaborators a test may replace; an empty one is the real one
// (scanner::looks_like_obfuscated_php, scanner::is_ioncube_or_binary,
// deobfuscator::goto_::unwrap_goto_in_functions, budget_for).
struct StageHooks {
    std::function<bool(std::string_view)> looks_like_obfuscated_php;
    std::function<bool(std::string_view)> is_ioncube_or_binary;
    std::function<std::string(std::string_view)> unwrap_goto_in_functions;
    std::function<Budget(std::string_view)> budget_for;
    // The clock a pool run's budget is counted on: whether it expired before a thread
    // took it up, whether its answer came too late, how long the first run took and
    // the wait for a pending slot. Empty: the steady clock. (The interpreter's own
    // deadline stays on the steady clock.)
    std::function<std::chrono::steady_clock::time_point()> now;
};

// Occurrences of "goto " (case-sensitive, trailing space included).
std::size_t count_goto(std::string_view text);

// Whether `text` has an "eval(" starting at brace depth 0 or below ("{" adds one,
// "}" takes one away), among the start positions before size - 5: an "eval(" that
// ends the text does not count.
bool has_top_level_eval(std::string_view text);

// The longest of the recorded eval strings, the last one recorded among equally long
// ones; null when there are none. Points into `evals`.
const std::string* longest_eval_string(std::span<const std::string> evals);

// The eval payload made of the longest eval string: none unless it is longer than
// PAYLOAD_MIN_BYTES; a leading "?>" goes, and "<?php " is put in front unless the rest
// already starts with "<?".
std::optional<std::string> shape_payload(std::string_view longest_eval);

// The eval strings recorded after `longest` (one of `evals`), newest first: the layers
// run inside it when a file peels itself, innermost first. Each distinct string of at
// least MIN_LAYER_BYTES other than the longest counts once; the newest is always taken,
// the others while together within INNER_LAYERS_BYTES, so that however many layers lie
// above the innermost it is there, and the payload stays bounded. Views of `evals`.
std::vector<std::string_view> inner_layers(std::span<const std::string> evals, const std::string& longest);

// `payload` with each layer appended after "<?php\n" (on a line of its own when the
// payload is not empty), the layer's own leading "?>" dropped; a payload is begun for
// layers when there is none.
void append_layers(std::optional<std::string>& payload, std::span<const std::string_view> layers);

// Appends "\n<?php\n" and `longest_eval` to `primary` when the eval string is longer
// than LONG_EVAL_BYTES and more than LONG_EVAL_RATIO times `best_len`, unless `primary`
// already holds its first EVAL_PROBE_BYTES bytes.
void append_long_eval(std::string& primary, std::string_view longest_eval, std::size_t best_len);

// Comments stripped, decoded lossily as UTF-8 and the function-scope gotos unwrapped;
// a result only when it is at least MIN_RESULT_BYTES long and differs from `text`.
std::optional<std::string> goto_unwrapping(std::string_view text, const StageHooks& hooks);

// The one-slot channel between a submitter and its job. The first answer sent stays;
// once the waiter gave up, answers are dropped on arrival. Shared by both ends.
class AnswerSlot {
public:
    void send(Answer answer);
    // The answer, when one came within `timeout`; afterwards the slot takes no more.
    std::optional<Answer> wait_for(std::chrono::milliseconds timeout);
    // The same until `until` on `clock` (looked at every millisecond); without a clock,
    // for `timeout` on the steady clock.
    std::optional<Answer> wait_for(std::chrono::milliseconds timeout, std::chrono::steady_clock::time_point until,
                                   const std::function<std::chrono::steady_clock::time_point()>& clock);

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<Answer> answer_;  // guarded by mutex_
    bool closed_ = false;           // guarded by mutex_
};

// Why the VM thread pool could not be set up: the thread `thread_name` did not start.
struct PoolError {
    enum class Kind : std::uint8_t { SpawnThread };
    Kind kind = Kind::SpawnThread;
    std::string thread_name;
    std::error_code os;

    // "Failed to spawn thread php-vm-worker-3: Resource temporarily unavailable (os error 11)".
    std::string to_string() const;
};

// A fixed pool of named threads with large stacks over one FIFO queue (with so few
// threads and one queue there is nothing for work stealing to gain). A job whose
// expiry has passed when a thread takes it up is not run but told it expired, so it
// can still answer and give its pending slot back. Destruction tells the jobs still
// queued that they expired and joins the threads.
class VmThreadPool {
public:
    enum class JobStart : std::uint8_t { Run, Expired };
    struct Job {
        std::chrono::steady_clock::time_point expires_at;
        std::function<void(JobStart)> fn;
        std::function<std::chrono::steady_clock::time_point()> clock;  // of expires_at; empty: the steady clock
    };

    // Threads named "{name_prefix}{index}". The error is the first thread that could
    // not be started; the threads started before it are stopped again.
    static std::expected<std::unique_ptr<VmThreadPool>, PoolError> create(std::size_t threads,
                                                                          std::size_t stack_bytes,
                                                                          std::string_view name_prefix);
    VmThreadPool(const VmThreadPool&) = delete;
    VmThreadPool& operator=(const VmThreadPool&) = delete;
    ~VmThreadPool();

    void submit(Job job);

private:
    VmThreadPool() = default;
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;  // guarded by mutex_
    bool stopping_ = false;  // guarded by mutex_
    std::vector<utils::JoinHandle> threads_;
};

// The process-wide interpreter pool, built on first use; failing to build it ends the
// process with "Failed to build VM thread pool". It lives to the end of the process.
VmThreadPool& vm_thread_pool();

// Takes one of the MAX_PENDING_RUNS slots, waiting for one to come free until
// `until` (waiters are served first come, first served): false when none did.
// `until` is on `clock` (looked at every millisecond) when it is set.
bool reserve_pending_run(std::chrono::steady_clock::time_point until,
                         const std::function<std::chrono::steady_clock::time_point()>& clock = {});
void release_pending_run();
// Runs handed to the pool and not finished yet.
std::int64_t pending_runs();

namespace detail {
bool looks_like_obfuscated_php(const StageHooks& hooks, std::string_view content, std::string_view folded);
bool is_ioncube_or_binary(const StageHooks& hooks, std::string_view content);
Budget budget(const StageHooks& hooks, std::string_view content);
std::string normalize_for_scanning(std::string_view content);
std::chrono::steady_clock::time_point now(const StageHooks& hooks);
std::int64_t elapsed_ms(const StageHooks& hooks, std::chrono::steady_clock::time_point since);
}  // namespace detail

// The stage over interpreter type Vm. Stateless; the interpreters are per thread.
template <class Vm = php_vm::PhpVm>
struct DeobfuscationStage {
    enum class RunKind : std::uint8_t { Pool, Pass2 };

    // The stage for one content: `path` only names it in log lines, `deobfuscate` is
    // the --deobfuscate switch, `max_decompress_bytes` the --max-decompress-size limit,
    // `folded` the content as the signatures see it (its normalised view, string
    // concatenations joined; empty when there is none), whose needles the obfuscation
    // test weighs beside the content's.
    static StageOutput run(std::string_view content, std::string_view path, bool is_php, bool is_html,
                           bool deobfuscate, const StageHooks& hooks = {},
                           std::uint64_t max_decompress_bytes =
                               deobfuscator::helpers::safe_exec::DEFAULT_MAX_DECOMPRESS_SIZE,
                           std::string_view folded = {});

    // One interpreter run over `source`, on the calling thread. Its deadline is
    // `deadline`, brought forward to now + the budget (a fresh one when null): another
    // thread may cancel the run through it, and a cancelled run answers nothing. May
    // throw whatever the interpreter throws.
    static Answer run_body(Vm& vm, std::string_view source, Budget budget, RunKind kind,
                           std::shared_ptr<php_vm::RunDeadline> deadline = nullptr);

private:
    // A run handed to the pool: its answer when one came in time, how it ended, and
    // when it was queued (once it had its pending slot).
    struct Submission {
        std::optional<Answer> answer;
        RunEnd end = RunEnd::Ran;
        std::chrono::steady_clock::time_point submitted;
    };
    static Submission run_on_pool(std::string_view source, Budget budget, RunKind kind, const StageHooks& hooks);
    static Vm& pool_vm();
};

template <class Vm>
Answer DeobfuscationStage<Vm>::run_body(Vm& vm, std::string_view source, Budget budget, RunKind kind,
                                        std::shared_ptr<php_vm::RunDeadline> deadline) {
    // The decoders the run calls read their limits from the thread.
    const deobfuscator::helpers::safe_exec::LimitsScope decoder_limits(budget.max_decompress_bytes, STRING_SIZE_LIMIT);
    if (!deadline) deadline = std::make_shared<php_vm::RunDeadline>();
    vm.reset();
    vm.set_instruction_limit(budget.steps);
    vm.set_string_size_limit(STRING_SIZE_LIMIT);
    vm.set_array_entry_limit(ARRAY_ENTRY_LIMIT);
    vm.set_memory_limit(MEMORY_LIMIT);
    vm.set_eval_depth_limit(EVAL_DEPTH_LIMIT);
    // A run cancelled before it got here keeps its deadline of now.
    deadline->bring_forward(std::chrono::steady_clock::now() + budget.time);
    vm.set_deadline(std::shared_ptr<const php_vm::RunDeadline>(deadline));
    // What counts is what the run recorded; how it ended only says whether it was cut short.
    const auto executed = vm.execute(source);

    Answer answer;
    if (!executed) answer.end = run_end_of(executed.error());
    // Nobody waits for what it would harvest.
    if (deadline->cancelled()) {
        answer.end = RunEnd::Timeout;
        return answer;
    }
    // The choices over the run's record: the deobfuscator's for php_vm::PhpVm, a test
    // interpreter's own overloads (argument-dependent lookup) for it.
    using deobfuscator::inline_tables::resolve_inline_source;
    using deobfuscator::reconstruct::reconstruct_source;
    using deobfuscator::results::best_deobfuscation_result;
    std::optional<std::optional<std::string>> best;  // asked once, when first needed
    auto best_result = [&]() -> const std::optional<std::string>& {
        if (!best) best.emplace(best_deobfuscation_result(vm));
        return *best;
    };
    answer.primary = reconstruct_source(vm, source);
    if (!answer.primary) answer.primary = best_result();
    if (!answer.primary && kind == RunKind::Pool) answer.primary = resolve_inline_source(vm, source);

    const auto& evals = vm.eval_strings();
    const std::span<const std::string> recorded(evals.data(), evals.size());
    const std::string* longest = longest_eval_string(recorded);
    if (longest) {
        answer.payload = shape_payload(*longest);
        append_layers(answer.payload, inner_layers(recorded, *longest));
    }
    if (kind == RunKind::Pool && answer.primary && longest) {
        const auto& b = best_result();
        append_long_eval(*answer.primary, *longest, b ? b->size() : 0);
    }
    return answer;
}

template <class Vm>
Vm& DeobfuscationStage<Vm>::pool_vm() {
    thread_local Vm vm;
    // The job trims the heap after every run, once its answer is out; a trim in the
    // reset before the run would come while the submitter waits.
    vm.set_trim_on_reset(false);
    return vm;
}

template <class Vm>
auto DeobfuscationStage<Vm>::run_on_pool(std::string_view source, Budget budget, RunKind kind,
                                         const StageHooks& hooks) -> Submission {
    auto slot = std::make_shared<AnswerSlot>();
    auto deadline = std::make_shared<php_vm::RunDeadline>();
    std::string copy(source);
    Submission out;
    // A full pool makes the content wait, not go unscanned: within its own budget.
    if (!reserve_pending_run(detail::now(hooks) + budget.time, hooks.now)) {
        out.end = RunEnd::NoFreeSlot;
        return out;
    }
    out.submitted = detail::now(hooks);
    try {
        VmThreadPool::Job job{
            .expires_at = out.submitted + budget.time,
            .fn = [slot, deadline, copy = std::move(copy), budget, kind](VmThreadPool::JobStart start) {
                // The slot is given back before the answer goes out: a submitter that
                // has its answer must not find its own finished run still pending when
                // it hands over its next content.
                if (start == VmThreadPool::JobStart::Expired || deadline->cancelled()) {
                    release_pending_run();
                    slot->send(Answer{.end = RunEnd::NotStarted});
                    return;
                }
                Answer answer;
                try {
                    answer = run_body(pool_vm(), copy, budget, kind, deadline);
                } catch (...) {
                    // An interpreter failure is an empty answer, never the end of the thread.
                    answer = Answer{.end = RunEnd::InterpreterFailure};
                }
                release_pending_run();
                slot->send(std::move(answer));
                allocator_runtime::glibc_malloc_trim_rate_limited();
            },
            .clock = hooks.now,
        };
        vm_thread_pool().submit(std::move(job));
    } catch (...) {
        release_pending_run();  // never queued: nothing else gives the slot back
        throw;
    }
    out.answer = slot->wait_for(budget.time + ANSWER_GRACE, out.submitted + budget.time + ANSWER_GRACE, hooks.now);
    if (out.answer) {
        out.end = out.answer->end;
    } else {
        // Given up: the run ends at its next check and frees its slot.
        deadline->cancel();
        out.end = RunEnd::Timeout;
    }
    return out;
}

template <class Vm>
StageOutput DeobfuscationStage<Vm>::run(std::string_view content, std::string_view path, bool is_php,
                                        bool is_html, bool deobfuscate, const StageHooks& hooks,
                                        std::uint64_t max_decompress_bytes, std::string_view folded) {
    StageOutput out;
    bool fallback_allowed = true;
    // Most contents log nothing; quote the path only for those that do.
    auto quoted_path = [path] { return utils::quoted(path); };

    const bool run_wanted = deobfuscate && content.size() <= MAX_VM_CONTENT_BYTES && (is_php || is_html) &&
                            detail::looks_like_obfuscated_php(hooks, content, folded) &&
                            !detail::is_ioncube_or_binary(hooks, content);
    std::optional<std::string> result;  // R, once accepted
    // The first run that fell short is logged and reported; the content counts once.
    auto note_end = [&](RunEnd end, int pass) {
        if (end == RunEnd::Ran || out.incomplete) return;
        out.incomplete = end;
        logging::info(LOG_TARGET, "VM deobfuscation incomplete path={} reason={} pass={}", quoted_path(),
                      run_end_name(end), pass);
    };
    if (run_wanted) {
        logging::debug(LOG_TARGET, "VM triggered path={} content_len={}", quoted_path(), content.size());
        Budget budget = detail::budget(hooks, content);
        budget.max_decompress_bytes = max_decompress_bytes;
        auto first = run_on_pool(content, budget, RunKind::Pool, hooks);
        note_end(first.end, 1);
        const auto submitted = first.submitted;
        auto& answer = first.answer;
        const bool useful = answer && answer->primary && answer->primary->size() >= MIN_RESULT_BYTES &&
                            *answer->primary != content;
        if (!useful) {
            // A content that never ran is told of above.
            if (first.end != RunEnd::NoFreeSlot) {
                logging::debug(LOG_TARGET, "VM no useful result path={} vm_ms={}", quoted_path(),
                               detail::elapsed_ms(hooks, submitted));
            }
        } else {
            result = std::move(answer->primary);
            out.eval_payload = std::move(answer->payload);
            logging::info(LOG_TARGET, "VM deobfuscation produced content path={} vm_result_len={} vm_ms={}",
                          quoted_path(), result->size(), detail::elapsed_ms(hooks, submitted));

            if (has_top_level_eval(*result) && result->size() <= PASS2_MAX_BYTES &&
                detail::elapsed_ms(hooks, submitted) < budget.time.count() / 2) {
                logging::debug(LOG_TARGET, "VM iterative pass 2 path={}", quoted_path());
                auto pass2 = run_on_pool(*result, budget, RunKind::Pass2, hooks);
                note_end(pass2.end, 2);
                auto& second = pass2.answer;
                if (second && second->primary && second->primary->size() >= MIN_RESULT_BYTES &&
                    *second->primary != *result) {
                    result = std::move(second->primary);
                    logging::info(LOG_TARGET, "VM pass 2 produced content path={} r2_len={}", quoted_path(),
                                  result->size());
                    if (second->payload) out.eval_payload = std::move(second->payload);
                }
            }
        }
    }

    if (result) {
        const std::size_t raw_gotos = count_goto(content);
        if (result->size() < TINY_RESULT_BYTES && raw_gotos >= MIN_GOTO_COUNT) {
            logging::info(LOG_TARGET, "discarding tiny VM output for goto fallback path={} vm_len={}",
                          quoted_path(), result->size());
        } else {
            fallback_allowed = false;
            if (result->find("goto ") != std::string::npos) {
                auto unwrapped = goto_unwrapping(*result, hooks);
                out.deobfuscated = unwrapped ? std::move(unwrapped) : std::move(result);
            } else if (result->find("base64_decode") != std::string::npos &&
                       result->find("eval(") != std::string::npos) {
                out.deobfuscated = detail::normalize_for_scanning(*result);
            } else {
                out.deobfuscated = std::move(result);
            }
        }
        if (content.size() <= GOTO_VIEW_MAX_BYTES && raw_gotos >= MIN_GOTO_COUNT) {
            out.goto_unwrapped = goto_unwrapping(content, hooks);
        }
    }

    if (fallback_allowed && !out.deobfuscated && (is_php || is_html) && deobfuscate &&
        content.size() <= GOTO_FALLBACK_MAX_BYTES) {
        const std::size_t gotos = count_goto(content);
        if (gotos >= MIN_GOTO_COUNT) {
            if (auto unwrapped = goto_unwrapping(content, hooks)) {
                logging::info(LOG_TARGET,
                              "goto fallback (with function scope) applied path={} goto_count={} unwrapped_len={}",
                              quoted_path(), gotos, unwrapped->size());
                out.deobfuscated = std::move(unwrapped);
            }
        }
    }
    return out;
}

extern template struct DeobfuscationStage<php_vm::PhpVm>;

// The stage with the real interpreter and collaborators; what the content core calls,
// with the content's normalised view as `folded`.
StageOutput run_stage(std::string_view content, std::string_view path, bool is_php, bool is_html,
                      bool deobfuscate, std::uint64_t max_decompress_bytes, std::string_view folded);

}  // namespace scanner::deobfuscation

template <>
struct fmt::formatter<scanner::deobfuscation::PoolError> : utils::DisplayFormatter {
    auto format(const scanner::deobfuscation::PoolError& e, format_context& ctx) const {
        return write(e.to_string(), ctx);
    }
};
