/*
 * Supplies the parts that the stage template in the header puts together: budgets, the tests and
 * edits on eval strings, the goto unwrapping, the answer channel, the thread pool and the count of
 * pending runs. A run first takes a slot with reserve_pending_run, then goes through
 * VmThreadPool::submit to a worker, whose job gives the slot back and answers through an
 * AnswerSlot. The slot count and the pool are shared by the whole process; the text helpers keep
 * no state. Each successful reservation must be matched by exactly one release_pending_run, or the
 * capacity drifts.
 */
#include "scanner/pipeline/deobfuscation.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "base/allocator_runtime.hpp"
#include "deobfuscator/goto.hpp"
#include "views/php_tokenizer.hpp"
#include "scanner/pipeline/obfuscation_heuristics.hpp"
#include "utils/error.hpp"

namespace scanner::deobfuscation {

namespace {

constexpr std::string_view PHPJIAMI_MARKER = "PHPJiaMi";
constexpr std::chrono::milliseconds PHPJIAMI_BUDGET{5000};
constexpr std::chrono::milliseconds LARGE_BUDGET{3000};
constexpr std::chrono::milliseconds DEFAULT_BUDGET{2000};
constexpr std::uint64_t STEPS_PER_MS = 1000;

// Runs handed to the pool and not finished; a slot is taken before queueing and given
// back by the job once it has answered. Submitters that find every slot taken queue
// up and are served in turn: a slot given back goes straight to the longest waiting,
// so that no content waits out its budget while later ones take the slots.
struct PendingSlots {
    // Lives on the stack of the thread blocked in reserve_pending_run. Its pointer may stay in the
    // queue only while that call lasts: the releaser takes it out when granting, the waiter itself
    // when it gives up.
    struct Waiter {
        bool granted = false;  // guarded by mutex
    };
    std::mutex mutex;
    std::condition_variable freed;
    std::deque<Waiter*> waiting;         // guarded by mutex; oldest first
    // Stays unchanged when a slot passes straight to a waiter, because the slot is then never free
    // in between.
    std::atomic<std::int64_t> taken{0};  // changed under mutex, read without it
};
PendingSlots& pending_slots() {
    static PendingSlots slots;
    return slots;
}

}  // namespace

// The marker is looked for before the size, so marked content gets 5000 ms however large it is.
// Unmarked content of 60,000 bytes gets 3000 ms and 3,000,000 steps. The decompression limit keeps
// its default here; the stage overwrites it afterwards.
Budget budget_for(std::string_view content) {
    std::chrono::milliseconds time = DEFAULT_BUDGET;
    if (content.find(PHPJIAMI_MARKER) != std::string_view::npos) {
        time = PHPJIAMI_BUDGET;
    } else if (content.size() >= LARGE_CONTENT_BYTES) {
        time = LARGE_BUDGET;
    }
    return Budget{.time = time, .steps = static_cast<std::uint64_t>(time.count()) * STEPS_PER_MS};
}

std::size_t count_goto(std::string_view text) { return deobfuscator::goto_::count_goto_words(text); }

bool has_top_level_eval(std::string_view text) {
    constexpr std::string_view call = "eval(";
    // Also keeps the unsigned subtraction in the loop bound from wrapping round on short texts.
    if (text.size() <= call.size()) return false;
    std::int64_t depth = 0;
    for (std::size_t i = 0; i < text.size() - call.size(); ++i) {
        const char c = text[i];
        if (c == '{') {
            ++depth;
        } else if (c == '}') {
            --depth;
        } else if (depth <= 0 && text.compare(i, call.size(), call) == 0) {
            return true;
        }
    }
    return false;
}

const std::string* longest_eval_string(std::span<const std::string> evals) {
    const std::string* longest = nullptr;
    for (const auto& s : evals) {
        // The comparison is >= so that a later string of equal length replaces the earlier one;
        // inner_layers then has only what was recorded after it to look through.
        if (!longest || s.size() >= longest->size()) longest = &s;
    }
    return longest;
}

std::optional<std::string> shape_payload(std::string_view longest_eval) {
    // The length is tested before the closing tag is dropped: a string of 101 bytes that starts
    // with "?>" passes and goes on with 99.
    if (longest_eval.size() <= PAYLOAD_MIN_BYTES) return std::nullopt;
    if (longest_eval.starts_with("?>")) longest_eval.remove_prefix(2);
    if (longest_eval.starts_with("<?")) return std::string(longest_eval);
    std::string payload = "<?php ";
    payload.append(longest_eval);
    return payload;
}

std::vector<std::string_view> inner_layers(std::span<const std::string> evals, const std::string& longest) {
    std::vector<std::string_view> layers;
    const std::string* const begin = evals.data();
    const std::string* const end = begin + evals.size();
    // The walk below ends only on reaching the address of longest, so it must be an element of
    // evals and not an equal copy. std::less orders even unrelated pointers, which the built-in
    // operator does not promise. Empty evals also return here.
    if (std::less<>{}(&longest, begin) || !std::less<>{}(&longest, end)) return layers;
    std::size_t added = 0;
    // Steps back before reading, so it begins at the last element and stops at longest without
    // visiting it.
    for (const std::string* it = end; --it != &longest;) {
        const std::string_view layer = *it;
        if (layer.size() < MIN_LAYER_BYTES || layer == longest) continue;
        if (std::ranges::find(layers, layer) != layers.end()) continue;
        if (!layers.empty()) {
            // The first layer taken is not charged to added, which therefore never passes the
            // limit, and the subtraction cannot wrap. A layer that does not fit is skipped without
            // ending the walk: with 200,000 bytes added, one of 70,000 is passed over but an older
            // one of 50,000 still goes in.
            if (layer.size() > INNER_LAYERS_BYTES - added) continue;
            added += layer.size();
        }
        layers.push_back(layer);
    }
    return layers;
}

void append_layers(std::optional<std::string>& payload, std::span<const std::string_view> layers) {
    for (std::string_view layer : layers) {
        if (layer.starts_with("?>")) layer.remove_prefix(2);
        if (!payload) payload.emplace();
        // A payload that is absent or empty gets no leading newline, so its text starts directly
        // with the opening tag.
        if (!payload->empty()) payload->push_back('\n');
        payload->append("<?php\n");
        payload->append(layer);
    }
}

void append_long_eval(std::string& primary, std::string_view longest_eval, std::size_t best_len) {
    // With best_len 0 only the absolute limit counts. An eval string of 5000 bytes is appended
    // beside a best result of 1200 (4 * 1200 = 4800) but not beside one of 1250, since equality is
    // not enough.
    if (longest_eval.size() <= LONG_EVAL_BYTES || longest_eval.size() <= LONG_EVAL_RATIO * best_len) return;
    if (primary.find(longest_eval.substr(0, EVAL_PROBE_BYTES)) != std::string::npos) return;
    primary.append("\n<?php\n");
    primary.append(longest_eval);
}

std::optional<std::string> goto_unwrapping(std::string_view text, const StageHooks& hooks) {
    // Kept in a named local so that the view taken from it stays valid while it is decoded.
    const auto stripped = views::php_tokenizer::PhpTokenizer::strip_comments_fast(text);
    const std::string decoded = utils::decode_utf8_lossy(stripped.view());
    std::string unwrapped = hooks.unwrap_goto_in_functions ? hooks.unwrap_goto_in_functions(decoded)
                                                           : deobfuscator::goto_::unwrap_goto_in_functions(decoded);
    // The comparison is with the raw text, so a difference made by comment stripping or decoding
    // alone also yields a result.
    if (unwrapped.size() < MIN_RESULT_BYTES || unwrapped == text) return std::nullopt;
    return unwrapped;
}

void AnswerSlot::send(Answer answer) {
    {
        std::lock_guard lock(mutex_);
        // Checked under the same mutex that the waiter closes the slot under, so an answer is
        // either returned by that wait or dropped, with no state in between.
        if (closed_ || answer_) return;
        answer_ = std::move(answer);
    }
    ready_.notify_one();
}

std::optional<Answer> AnswerSlot::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [this] { return answer_.has_value(); });
    // Closing and taking the answer happen in one locked step; a send that comes later finds the
    // slot closed even when this wait timed out.
    closed_ = true;
    return std::exchange(answer_, std::nullopt);
}

std::optional<Answer> AnswerSlot::wait_for(std::chrono::milliseconds timeout, std::chrono::steady_clock::time_point until,
                                           const std::function<std::chrono::steady_clock::time_point()>& clock) {
    if (!clock) return wait_for(timeout);
    std::unique_lock lock(mutex_);
    // The condition variable cannot sleep on a caller's clock, so it wakes each millisecond of
    // real time to look at it. An answer already present is returned even if until has passed.
    while (!answer_ && clock() < until) {
        ready_.wait_for(lock, std::chrono::milliseconds(1), [this] { return answer_.has_value(); });
    }
    closed_ = true;
    return std::exchange(answer_, std::nullopt);
}

std::string PoolError::to_string() const {
    return fmt::format("Failed to spawn thread {}: {}", thread_name, utils::os_error_text(os));
}

std::expected<std::unique_ptr<VmThreadPool>, PoolError> VmThreadPool::create(std::size_t threads,
                                                                             std::size_t stack_bytes,
                                                                             std::string_view name_prefix) {
    std::unique_ptr<VmThreadPool> pool(new VmThreadPool());
    pool->threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        std::string name = fmt::format("{}{}", name_prefix, i);
        // The thread keeps a plain pointer to the pool, which stays valid when the unique_ptr is
        // moved to the caller because the pool itself does not move. Workers may start before the
        // loop ends, which is fine as work() does not touch threads_.
        auto handle = utils::spawn_thread(name, stack_bytes, [p = pool.get()] { p->work(); });
        // The destructor stops the others.
        if (!handle) return std::unexpected(PoolError{PoolError::Kind::SpawnThread, std::move(name), handle.error()});
        pool->threads_.push_back(std::move(*handle));
    }
    return pool;
}

VmThreadPool::~VmThreadPool() {
    std::deque<Job> left;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // The queue is emptied in the same locked step that sets the flag, so workers find nothing
        // more to take and leave. The jobs are then told outside the lock, on the destroying
        // thread, while a job already running is waited for by the joins.
        left.swap(queue_);
    }
    wake_.notify_all();
    for (auto& job : left) job.fn(JobStart::Expired);
    for (auto& thread : threads_) (void)thread.join();
}

// The queue has no bound of its own; what limits it is the slot each stage run takes before
// submitting.
void VmThreadPool::submit(Job job) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void VmThreadPool::work() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        // Read after the job leaves the queue, so time spent queued counts against it. Reaching
        // expires_at exactly already means expired.
        const auto now = job.clock ? job.clock() : std::chrono::steady_clock::now();
        const auto start = now >= job.expires_at ? JobStart::Expired : JobStart::Run;
        try {
            job.fn(start);
        } catch (...) {
            // Jobs catch their own failures; this only keeps the thread serving.
        }
    }
}

VmThreadPool& vm_thread_pool() {
    // Never destroyed: the pool serves to the end of the process, and runs still going
    // at exit must not hold the exit up.
    static VmThreadPool* const pool = [] {
        auto built = VmThreadPool::create(VM_POOL_THREADS, VM_STACK_BYTES, "php-vm-worker-");
        if (!built) utils::fatal("Failed to build VM thread pool");
        return built->release();
    }();
    return *pool;
}

bool reserve_pending_run(std::chrono::steady_clock::time_point until,
                         const std::function<std::chrono::steady_clock::time_point()>& clock) {
    auto& slots = pending_slots();
    std::unique_lock lock(slots.mutex);
    // A newcomer must not overtake, so it takes a slot directly only when nobody waits. Relaxed
    // order is enough because the mutex already orders these accesses.
    if (slots.waiting.empty() && slots.taken.load(std::memory_order_relaxed) < MAX_PENDING_RUNS) {
        slots.taken.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    PendingSlots::Waiter me;
    slots.waiting.push_back(&me);
    // A slot handed over is counted as taken by the releaser.
    const auto granted = [&] { return me.granted; };
    if (!clock) {
        // The predicate is tested once more at the deadline, so a slot granted at the last moment
        // is kept and not lost.
        if (slots.freed.wait_until(lock, until, granted)) return true;
    } else {
        while (!me.granted && clock() < until) slots.freed.wait_for(lock, std::chrono::milliseconds(1), granted);
        if (me.granted) return true;
    }
    // The lock is held from the last look at granted until here, so no releaser can grant in
    // between. The entry must go before me leaves scope, or a later release would write to a dead
    // stack object.
    std::erase(slots.waiting, &me);
    return false;
}

void release_pending_run() {
    auto& slots = pending_slots();
    {
        std::lock_guard lock(slots.mutex);
        if (slots.waiting.empty()) {
            slots.taken.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
        // Flag and removal go together under the lock: once it is released, the waiter may return
        // and its object is gone. With 4 slots taken and one waiter, the count stays at 4.
        slots.waiting.front()->granted = true;
        slots.waiting.pop_front();
    }
    // The granted waiter is one of them; each checks its own flag.
    slots.freed.notify_all();
}

// A snapshot: the count may have changed by the time the caller uses it.
std::int64_t pending_runs() { return pending_slots().taken.load(std::memory_order_acquire); }

std::string_view run_end_name(RunEnd end) {
    switch (end) {
        case RunEnd::Ran: return "ran";
        case RunEnd::NoFreeSlot: return "no_free_slot";
        case RunEnd::NotStarted: return "not_started";
        case RunEnd::InterpreterFailure: return "interpreter_failure";
        case RunEnd::Timeout: return "timeout";
        case RunEnd::StepLimit: return "step_limit";
        case RunEnd::MemoryLimit: return "memory_limit";
        case RunEnd::EvalDepthLimit: return "eval_depth_limit";
        case RunEnd::StringSizeLimit: return "string_size_limit";
        case RunEnd::ArraySizeLimit: return "array_size_limit";
    }
    return "unknown";
}

// Errors of the script itself map to Ran, so the stage does not report such content as incomplete;
// only limits and the deadline do that.
RunEnd run_end_of(const php_vm::value::VmError& error) {
    using Kind = php_vm::value::VmError::Kind;
    switch (error.kind) {
        case Kind::InstructionLimit: return RunEnd::StepLimit;
        case Kind::EvalDepthLimit: return RunEnd::EvalDepthLimit;
        case Kind::StringSizeLimit: return RunEnd::StringSizeLimit;
        case Kind::ArraySizeLimit: return RunEnd::ArraySizeLimit;
        case Kind::MemoryLimit: return RunEnd::MemoryLimit;
        case Kind::Timeout: return RunEnd::Timeout;
        case Kind::ParseError:
        case Kind::RuntimeError:
        case Kind::TypeError:
        case Kind::DivisionByZero: return RunEnd::Ran;
    }
    return RunEnd::Ran;
}

namespace detail {

// A replaced test sees the content alone; the folded view reaches just the real one.
bool looks_like_obfuscated_php(const StageHooks& hooks, std::string_view content, std::string_view folded) {
    return hooks.looks_like_obfuscated_php ? hooks.looks_like_obfuscated_php(content)
                                           : scanner::looks_like_obfuscated_php(content, folded);
}

bool is_ioncube_or_binary(const StageHooks& hooks, std::string_view content) {
    return hooks.is_ioncube_or_binary ? hooks.is_ioncube_or_binary(content) : scanner::is_ioncube_or_binary(content);
}

Budget budget(const StageHooks& hooks, std::string_view content) {
    return hooks.budget_for ? hooks.budget_for(content) : budget_for(content);
}

std::string normalize_for_scanning(std::string_view content) {
    return views::php_tokenizer::PhpTokenizer::normalize_for_scanning(content);
}

std::chrono::steady_clock::time_point now(const StageHooks& hooks) {
    return hooks.now ? hooks.now() : std::chrono::steady_clock::now();
}

// Fractions of a millisecond are cut off. The stage compares the value with half the budget: at
// 2000 ms a second run starts only while this gives 999 or less.
std::int64_t elapsed_ms(const StageHooks& hooks, std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now(hooks) - since).count();
}

}  // namespace detail

// Pairs with the extern template declaration in the header, so the members for the real
// interpreter are instantiated here for the files that include it.
template struct DeobfuscationStage<php_vm::PhpVm>;

StageOutput run_stage(std::string_view content, std::string_view path, bool is_php, bool is_html,
                      bool deobfuscate, std::uint64_t max_decompress_bytes, std::string_view folded) {
    // The empty hooks select the real collaborators and the steady clock.
    return DeobfuscationStage<php_vm::PhpVm>::run(content, path, is_php, is_html, deobfuscate, {},
                                                  max_decompress_bytes, folded);
}

}  // namespace scanner::deobfuscation
