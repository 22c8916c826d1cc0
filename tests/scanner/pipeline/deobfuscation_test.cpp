#include "scanner/pipeline/deobfuscation.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "deobfuscator/helpers/safe_exec.hpp"
#include "scanner/scanner.hpp"
#include "views/php_tokenizer.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "scanner/pipeline/scanner_views.hpp"

namespace {

using namespace std::chrono_literals;
using scanner::deobfuscation::Budget;
using scanner::deobfuscation::StageHooks;
using scanner::deobfuscation::StageOutput;
using Clock = std::chrono::steady_clock;

// What the fake interpreter does with one source.
struct FakeRun {
    std::optional<std::string> reconstruct;
    std::optional<std::string> best;
    std::optional<std::string> inline_source;
    std::vector<std::string> evals;
    std::chrono::milliseconds sleep{0};  // a step that ignores every deadline
    std::chrono::milliseconds takes{0};  // moves the stage's clock this far, as a run that long
    bool throws = false;
    bool gated = false;  // waits in execute until the test opens the gate
    // Runs until it is cancelled, looking every millisecond, as the interpreter looks
    // on every step: a run whose steps outlast its budget before it reaches a
    // deadline check. The test moves the clock past the budget (`hanging` counts them).
    bool hang = false;
    // Does not look at the deadline, moves the stage's clock past any budget, and
    // returns (with its scripted record) only once the submitter gave up on it: an
    // answer that comes late whatever the machine's load.
    bool answers_after_giving_up = false;
    std::optional<php_vm::value::VmError> error;  // how execute ends
};

// One run as the fake saw it: the calls in order and the values set.
struct Seen {
    std::vector<std::string> calls;
    std::string source;
    std::uint64_t steps = 0;
    std::size_t string_limit = 0, array_limit = 0, memory_limit = 0, depth_limit = 0;
    std::optional<Clock::time_point> deadline;
    bool shared_deadline = false;  // set as a RunDeadline another thread may move
    std::string thread_name;
    std::size_t stack_bytes = 0;
    std::thread::id thread;
    std::uint64_t decompress_limit = 0;  // the decoders' limits on the thread while the run executes
    std::uint64_t decoder_string_limit = 0;
    bool reset_trims = true;  // whether the interpreter's reset trimmed the heap
};

// Shared by every FakeVm: the fakes are built by the stage on its threads.
struct FakeWorld {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, FakeRun> script;  // by source; others record nothing
    std::vector<Seen> seen;                 // one per execute
    bool gate_open = true;
    int gated_waiting = 0;
    int hanging = 0;
};
FakeWorld world;

// The stage's clock in these tests: it moves only when a test or a fake moves it, so
// no budget passes because the machine is busy. It never goes back.
std::atomic<std::int64_t> clock_ms{0};
Clock::time_point stage_now() { return Clock::time_point(std::chrono::milliseconds(clock_ms.load())); }
void advance_clock(std::chrono::milliseconds by) { clock_ms += by.count(); }

class FakeVm {
public:
    void reset() {
        seen_ = Seen{};
        run_ = FakeRun{};
        deadline_.reset();
        seen_.calls.push_back("reset");
        seen_.reset_trims = trim_on_reset_;
    }
    void set_trim_on_reset(bool on) { trim_on_reset_ = on; }
    void set_instruction_limit(std::uint64_t steps) { note("instructions", seen_.steps, steps); }
    void set_string_size_limit(std::size_t v) { note("strings", seen_.string_limit, v); }
    void set_array_entry_limit(std::size_t v) { note("arrays", seen_.array_limit, v); }
    void set_memory_limit(std::size_t v) { note("memory", seen_.memory_limit, v); }
    void set_eval_depth_limit(std::size_t v) { note("depth", seen_.depth_limit, v); }
    void set_deadline(std::optional<Clock::time_point> d) {
        seen_.calls.push_back("deadline");
        seen_.deadline = d;
    }
    void set_deadline(std::shared_ptr<const php_vm::RunDeadline> d) {
        seen_.calls.push_back("deadline");
        seen_.deadline = d->at();
        seen_.shared_deadline = true;
        deadline_ = std::move(d);
    }

    std::expected<void, php_vm::value::VmError> execute(std::string_view source) {
        seen_.calls.push_back("execute");
        seen_.source = std::string(source);
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        seen_.thread_name = name;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &seen_.stack_bytes);
            pthread_attr_destroy(&attr);
        }
        seen_.thread = std::this_thread::get_id();
        seen_.decompress_limit = deobfuscator::helpers::safe_exec::max_decompress_size();
        seen_.decoder_string_limit = deobfuscator::helpers::safe_exec::max_string_bytes();
        {
            std::unique_lock lock(world.mutex);
            world.seen.push_back(seen_);
            if (auto it = world.script.find(seen_.source); it != world.script.end()) run_ = it->second;
            if (run_.gated) {
                ++world.gated_waiting;
                world.changed.notify_all();
                world.changed.wait(lock, [] { return world.gate_open; });
            }
        }
        if (run_.sleep > 0ms) std::this_thread::sleep_for(run_.sleep);
        advance_clock(run_.takes);
        if (run_.throws) throw std::runtime_error("interpreter blew up");
        if (run_.hang && deadline_) {
            {
                const std::lock_guard lock(world.mutex);
                ++world.hanging;
                world.changed.notify_all();
            }
            while (!deadline_->cancelled()) std::this_thread::sleep_for(1ms);
            return std::unexpected(php_vm::value::VmError::timeout());
        }
        if (run_.answers_after_giving_up && deadline_) {
            // A stage that never gives up gets its answer after all, and fails the test
            // rather than holding it.
            advance_clock(std::chrono::hours(1));
            const auto until = Clock::now() + 60s;
            while (!deadline_->cancelled() && Clock::now() < until) std::this_thread::sleep_for(1ms);
        }
        if (run_.error) return std::unexpected(*run_.error);
        return {};
    }

    const std::vector<std::string>& eval_strings() const { return run_.evals; }
    // The choices the stage makes over a run's record, scripted; the stage finds them
    // by argument-dependent lookup.
    friend std::optional<std::string> best_deobfuscation_result(const FakeVm& vm) { return vm.run_.best; }
    friend std::optional<std::string> reconstruct_source(const FakeVm& vm, std::string_view) {
        return vm.run_.reconstruct;
    }
    friend std::optional<std::string> resolve_inline_source(const FakeVm& vm, std::string_view) {
        return vm.run_.inline_source;
    }

private:
    template <class T>
    void note(const char* call, T& field, T value) {
        seen_.calls.push_back(call);
        field = value;
    }

    Seen seen_;
    FakeRun run_;
    std::shared_ptr<const php_vm::RunDeadline> deadline_;
    bool trim_on_reset_ = true;
};

using Stage = scanner::deobfuscation::DeobfuscationStage<FakeVm>;

// Rewrites every "goto " so that an unwrapping visibly happened.
std::string fake_unwrap(std::string_view text) {
    std::string out(text);
    for (auto at = out.find("goto "); at != std::string::npos; at = out.find("goto ", at)) out.replace(at, 5, "jump ");
    return out;
}

StageHooks test_hooks() {
    return StageHooks{
        .looks_like_obfuscated_php = [](std::string_view) { return true; },
        .is_ioncube_or_binary = [](std::string_view) { return false; },
        .unwrap_goto_in_functions = fake_unwrap,
        .budget_for = {},
        .now = stage_now,
    };
}

std::string padded(std::string text, std::size_t size, char fill = 'x') {
    text.resize(size, fill);
    return text;
}

class DeobfuscationStageTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::lock_guard lock(world.mutex);
        world.script.clear();
        world.seen.clear();
        world.gate_open = true;
        world.gated_waiting = 0;
        world.hanging = 0;
    }
    void TearDown() override {
        open_gate();
        wait_idle();
    }

    static void script(const std::string& source, FakeRun run) {
        std::lock_guard lock(world.mutex);
        world.script[source] = std::move(run);
    }
    static std::vector<Seen> seen() {
        std::lock_guard lock(world.mutex);
        return world.seen;
    }
    static void open_gate() {
        std::lock_guard lock(world.mutex);
        world.gate_open = true;
        world.changed.notify_all();
    }
    // Waits until `n` hanging runs are under way, then moves the clock past their budget.
    static void give_up_on_hanging(int n) {
        {
            std::unique_lock lock(world.mutex);
            EXPECT_TRUE(world.changed.wait_for(lock, 60s, [n] { return world.hanging >= n; })) << world.hanging;
        }
        advance_clock(std::chrono::hours(1));
    }
    // Abandoned runs still hold their pending slot until they end.
    static void wait_idle() {
        const auto until = Clock::now() + 10s;
        while (scanner::deobfuscation::pending_runs() != 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(scanner::deobfuscation::pending_runs(), 0);
    }

    static StageOutput run(std::string_view content, const StageHooks& hooks = test_hooks(), bool is_php = true,
                           bool is_html = false, bool deobfuscate = true) {
        return Stage::run(content, "dir/evil.php", is_php, is_html, deobfuscate, hooks);
    }
};

TEST(DeobfuscationBudgetTest, BudgetFollowsContentFamily) {
    struct Case {
        const char* name;
        std::string content;
        Budget expected;
    };
    const std::vector<Case> cases = {
        {"large", std::string(60'000, 'a'), {3000ms, 3'000'000}},
        {"large PHPJiaMi", padded("<?php /* PHPJiaMi */", 60'000), {5000ms, 5'000'000}},
        {"small PHPJiaMi", "<?php // PHPJiaMi", {5000ms, 5'000'000}},
        {"just below large", std::string(51'200, 'a'), {2000ms, 2'000'000}},
        {"just large", std::string(51'201, 'a'), {3000ms, 3'000'000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scanner::deobfuscation::budget_for(c.content), c.expected);
    }
}

TEST_F(DeobfuscationStageTest, RunSetsLimitsInOrderOnAPoolThread) {
    const std::vector<std::pair<std::string, Budget>> cases = {
        {padded("<?php $a='PHPJiaMi';", 200), {5000ms, 5'000'000}},
        {padded("<?php $big=1;", 60'000), {3000ms, 3'000'000}},
        {padded("<?php $small=1;", 51'200), {2000ms, 2'000'000}},
    };
    for (const auto& [content, budget] : cases) {
        SCOPED_TRACE(budget.steps);
        SetUp();
        const auto before = Clock::now();
        run(content);
        const auto after = Clock::now();
        const auto runs = seen();
        ASSERT_EQ(runs.size(), 1u);
        const Seen& s = runs[0];
        EXPECT_EQ(s.calls, (std::vector<std::string>{"reset", "instructions", "strings", "arrays", "memory", "depth",
                                                     "deadline", "execute"}));
        EXPECT_EQ(s.source, content);
        EXPECT_EQ(s.steps, budget.steps);
        EXPECT_EQ(s.string_limit, 2'097'152u);
        EXPECT_EQ(s.array_limit, 10'000u);
        EXPECT_EQ(s.memory_limit, 10'485'760u);
        EXPECT_EQ(s.depth_limit, 20u);
        ASSERT_TRUE(s.deadline.has_value());
        EXPECT_TRUE(s.shared_deadline);  // the submitter can cancel the run through it
        EXPECT_GE(*s.deadline, before + budget.time);
        EXPECT_LE(*s.deadline, after + budget.time);
        EXPECT_TRUE(std::string_view(s.thread_name).starts_with("php-vm-worker-")) << s.thread_name;
        EXPECT_GE(s.stack_bytes, 16'777'216u);
        EXPECT_NE(s.thread, std::this_thread::get_id());
        // The pool job trims once its answer is out, not in the reset the submitter waits behind.
        EXPECT_FALSE(s.reset_trims);
    }
}

TEST_F(DeobfuscationStageTest, RunConditionGatesTheInterpreter) {
    struct Case {
        const char* name;
        std::size_t size;
        bool is_php, is_html, deobfuscate, obfuscated, ioncube;
        bool runs;
    };
    const std::vector<Case> cases = {
        {"obfuscated php", 1000, true, false, true, true, false, true},
        {"obfuscated html", 1000, false, true, true, true, false, true},
        {"largest run size", 1'048'576, true, false, true, true, false, true},
        {"too large", 1'048'577, true, false, true, true, false, false},
        {"switch off", 1000, true, false, false, true, false, false},
        {"neither php nor html", 1000, false, false, true, true, false, false},
        {"not obfuscated", 1000, true, false, true, false, false, false},
        {"ioncube", 1000, true, false, true, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        StageHooks hooks = test_hooks();
        hooks.looks_like_obfuscated_php = [&](std::string_view) { return c.obfuscated; };
        hooks.is_ioncube_or_binary = [&](std::string_view) { return c.ioncube; };
        support::LogCapture log;
        const auto out = run(std::string(c.size, 'a'), hooks, c.is_php, c.is_html, c.deobfuscate);
        EXPECT_EQ(seen().size(), c.runs ? 1u : 0u);
        EXPECT_EQ(log.contains("VM triggered path=\"dir/evil.php\""), c.runs) << log.lines();
        EXPECT_FALSE(out.deobfuscated);
    }
}

TEST_F(DeobfuscationStageTest, ContentTooLargeToRunStillGetsGotoFallback) {
    const std::string raw = padded("<?php goto a; a: goto b; b: goto c; c: echo 1;", 1'048'577);
    support::LogCapture log;
    const auto out = run(raw);
    EXPECT_TRUE(seen().empty());
    ASSERT_TRUE(out.deobfuscated);
    EXPECT_EQ(*out.deobfuscated, fake_unwrap(raw));
    EXPECT_FALSE(out.goto_unwrapped);
    EXPECT_TRUE(log.contains("INFO scanner: goto fallback (with function scope) applied path=\"dir/evil.php\" "
                             "goto_count=3 unwrapped_len=1048577"))
        << log.lines();
}

TEST_F(DeobfuscationStageTest, AcceptsOnlyLongAndChangedResults) {
    const std::string raw = padded("<?php eval(gzinflate('...'));", 300);
    const std::string payload_source = padded("echo 'payload';", 150);
    struct Case {
        const char* name;
        FakeRun fake;
        std::optional<std::string> deobfuscated;
    };
    const std::vector<Case> cases = {
        {"no result", {}, std::nullopt},
        {"result equals input", {.reconstruct = raw}, std::nullopt},
        {"20 bytes", {.reconstruct = std::string(20, 'r')}, std::nullopt},
        {"21 bytes", {.reconstruct = std::string(21, 'r')}, std::string(21, 'r')},
        {"best result when no reconstruction", {.best = padded("best", 30)}, padded("best", 30)},
        {"inline source last", {.inline_source = padded("inline", 30)}, padded("inline", 30)},
        {"reconstruction first",
         {.reconstruct = padded("rec", 30), .best = padded("best", 30), .inline_source = padded("inline", 30)},
         padded("rec", 30)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        FakeRun fake = c.fake;
        fake.evals = {payload_source};
        script(raw, fake);
        support::LogCapture log;
        const auto out = run(raw);
        EXPECT_EQ(out.deobfuscated, c.deobfuscated);
        // The payload goes with a rejected run.
        EXPECT_EQ(out.eval_payload.has_value(), c.deobfuscated.has_value());
        EXPECT_EQ(log.contains("DEBUG scanner: VM no useful result path=\"dir/evil.php\" vm_ms="),
                  !c.deobfuscated.has_value())
            << log.lines();
        if (c.deobfuscated) {
            EXPECT_TRUE(log.contains(fmt::format(
                "INFO scanner: VM deobfuscation produced content path=\"dir/evil.php\" vm_result_len={} vm_ms=",
                c.deobfuscated->size())))
                << log.lines();
        }
    }
}

TEST_F(DeobfuscationStageTest, LateAnswerIsDropped) {
    const std::string raw = padded("<?php eval($slow);", 300);
    script(raw, {.reconstruct = padded("late result", 50), .answers_after_giving_up = true});
    // The budget passes on the stage's clock once the run is under way, never before.
    support::LogCapture log;
    const auto out = run(raw);
    EXPECT_FALSE(out.deobfuscated);
    EXPECT_EQ(out.incomplete, scanner::deobfuscation::RunEnd::Timeout);
    EXPECT_TRUE(log.contains("VM no useful result")) << log.lines();
    EXPECT_TRUE(log.contains("INFO scanner: VM deobfuscation incomplete path=\"dir/evil.php\" reason=timeout pass=1"))
        << log.lines();
    // A step that checks no deadline keeps the slot until it ends.
    wait_idle();
    EXPECT_EQ(seen().size(), 1u);
}

TEST_F(DeobfuscationStageTest, InterpreterFailureIsAnEmptyAnswer) {
    const std::string raw = padded("<?php eval($boom);", 300);
    script(raw, {.reconstruct = padded("never seen", 50), .throws = true});
    support::LogCapture log;
    auto out = run(raw);
    EXPECT_FALSE(out.deobfuscated);
    EXPECT_FALSE(out.eval_payload);
    EXPECT_EQ(out.incomplete, scanner::deobfuscation::RunEnd::InterpreterFailure);
    EXPECT_TRUE(log.contains("VM no useful result")) << log.lines();
    wait_idle();

    // The pool thread survived and serves the next run.
    const std::string next = padded("<?php eval($fine);", 300);
    script(next, {.reconstruct = padded("fine result", 50)});
    out = run(next);
    EXPECT_EQ(out.deobfuscated, padded("fine result", 50));
}

// A full pool makes the next contents wait for a slot, within their budget, instead
// of going unscanned.
TEST_F(DeobfuscationStageTest, FullPoolMakesTheNextContentWait) {
    const std::string raw = padded("<?php eval($held);", 300);
    script(raw, {.reconstruct = padded("held result", 50), .gated = true});
    {
        std::lock_guard lock(world.mutex);
        world.gate_open = false;
    }
    support::LogCapture log;
    constexpr int SUBMITTERS = 8;
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < SUBMITTERS; ++i) {
        threads.emplace_back([&] {
            EXPECT_EQ(run(raw).deobfuscated, padded("held result", 50));
            ++finished;
        });
    }
    {
        // Four runs hold their slots at the gate; the other four wait for one.
        std::unique_lock lock(world.mutex);
        EXPECT_TRUE(world.changed.wait_for(lock, 5s, [] { return world.gated_waiting == 4; }));
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(finished.load(), 0);
    EXPECT_EQ(scanner::deobfuscation::pending_runs(), 4);
    open_gate();
    for (auto& t : threads) t.join();
    EXPECT_EQ(seen().size(), 8u);
    EXPECT_EQ(log.count("VM deobfuscation produced content"), 8u) << log.lines();
    EXPECT_FALSE(log.contains("incomplete")) << log.lines();
}

// When no slot comes free within its budget the content is scanned without a run,
// and the operator is told.
TEST_F(DeobfuscationStageTest, NoFreeSlotWithinTheBudgetIsReported) {
    const std::string held = padded("<?php eval($held);", 300);
    script(held, {.reconstruct = padded("held result", 50), .gated = true});
    {
        std::lock_guard lock(world.mutex);
        world.gate_open = false;
    }
    std::vector<std::thread> holders;
    for (int i = 0; i < 4; ++i) holders.emplace_back([&] { run(held); });
    {
        std::unique_lock lock(world.mutex);
        ASSERT_TRUE(world.changed.wait_for(lock, 5s, [] { return world.gated_waiting == 4; }));
    }
    StageHooks hooks = test_hooks();
    hooks.budget_for = [](std::string_view) { return Budget{50ms, 50'000}; };
    // On the steady clock: a wait of at least its budget, which a busy machine only lengthens.
    hooks.now = {};
    support::LogCapture log;
    const auto before = Clock::now();
    const auto out = Stage::run(padded("<?php eval($late);", 300), "dir/late.php", true, false, true, hooks);
    EXPECT_GE(Clock::now() - before, 50ms);
    EXPECT_FALSE(out.deobfuscated);
    EXPECT_EQ(out.incomplete, scanner::deobfuscation::RunEnd::NoFreeSlot);
    EXPECT_TRUE(log.contains("INFO scanner: VM deobfuscation incomplete path=\"dir/late.php\" reason=no_free_slot pass=1"))
        << log.lines();
    open_gate();
    for (auto& t : holders) t.join();
    EXPECT_EQ(seen().size(), 4u);
}

// A run its submitter gave up on ends at its next deadline check and frees its slot
// at once: four of them do not keep the next content from running.
TEST_F(DeobfuscationStageTest, GivenUpRunFreesItsSlotAtOnce) {
    const std::string hanging = padded("<?php eval($forever);", 300);
    const std::string next = padded("<?php eval($next);", 300);
    script(hanging, {.reconstruct = padded("never seen", 50), .hang = true});
    script(next, {.reconstruct = padded("next result", 50)});
    const StageHooks hooks = test_hooks();
    support::LogCapture log;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            EXPECT_EQ(run(hanging, hooks).incomplete, scanner::deobfuscation::RunEnd::Timeout);
        });
    }
    // All four under way, their budget passes.
    give_up_on_hanging(4);
    for (auto& t : threads) t.join();
    // A run left hanging would hold its slot for good: the given-up ones give theirs
    // back, and the next content runs.
    wait_idle();
    const auto out = run(next, hooks);
    EXPECT_EQ(out.deobfuscated, padded("next result", 50));
    EXPECT_FALSE(out.incomplete);
    EXPECT_EQ(log.count("reason=timeout pass=1"), 4u) << log.lines();
}

TEST_F(DeobfuscationStageTest, RunEndedOnALimitIsReported) {
    using php_vm::value::VmError;
    using scanner::deobfuscation::RunEnd;
    const std::string raw = padded("<?php eval($x);", 300);
    struct Case {
        const char* name;
        std::optional<VmError> error;
        std::optional<RunEnd> incomplete;
    };
    const std::vector<Case> cases = {
        {"completed", std::nullopt, std::nullopt},
        {"script's own error", VmError::parse_error("unexpected"), std::nullopt},
        {"steps", VmError::instruction_limit(2'000'000), RunEnd::StepLimit},
        {"memory", VmError::memory_limit(10'485'760), RunEnd::MemoryLimit},
        {"time", VmError::timeout(), RunEnd::Timeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        script(raw, {.reconstruct = padded("partial result", 50), .error = c.error});
        support::LogCapture log;
        const auto out = run(raw);
        // What the run found before the limit is still scanned.
        EXPECT_EQ(out.deobfuscated, padded("partial result", 50));
        EXPECT_EQ(out.incomplete, c.incomplete);
        EXPECT_EQ(log.contains(fmt::format("INFO scanner: VM deobfuscation incomplete path=\"dir/evil.php\" reason={} pass=1",
                                           c.incomplete ? scanner::deobfuscation::run_end_name(*c.incomplete) : "")),
                  c.incomplete.has_value())
            << log.lines();
    }
}

// Threads of this process whose name starts with `prefix`.
std::size_t threads_named(std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (support::read_file(task.path() / "comm").starts_with(prefix)) ++n;
    }
    return n;
}

// Second runs go to the pool too: given up on, they neither add threads nor outlive
// their cancellation.
TEST_F(DeobfuscationStageTest, SecondRunsAddNoThreads) {
    const std::string raw = padded("<?php eval(gzinflate($blob));", 300);
    const std::string top = padded("<?php $k = 7; eval($k); /* stage one */", 200);
    script(raw, {.reconstruct = top});
    script(top, {.best = padded("never seen", 50), .hang = true});
    // A second run comes only when the first answered within half the budget: the
    // stage's clock does not move before the second runs are under way.
    const StageHooks hooks = test_hooks();
    support::LogCapture log;
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            const auto out = run(raw, hooks);
            EXPECT_EQ(out.deobfuscated, top);
            EXPECT_EQ(out.incomplete, scanner::deobfuscation::RunEnd::Timeout);
            ++finished;
        });
    }
    std::size_t most = 0;
    // Once the four second runs are under way their budget passes (after a minute
    // regardless, so that a stage that starts fewer fails rather than hangs).
    bool given_up = false;
    const auto give_up_anyway = Clock::now() + 60s;
    while (finished < 4) {
        most = std::max(most, threads_named("php-vm"));
        if (!given_up) {
            const std::lock_guard lock(world.mutex);
            given_up = world.hanging == 4 || Clock::now() > give_up_anyway;
            if (given_up) advance_clock(std::chrono::hours(1));
        }
        std::this_thread::sleep_for(5ms);
    }
    {
        const std::lock_guard lock(world.mutex);
        EXPECT_EQ(world.hanging, 4);
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(most, scanner::deobfuscation::VM_POOL_THREADS);
    EXPECT_EQ(threads_named("php-vm-pass2"), 0u);
    EXPECT_EQ(log.count("reason=timeout pass=2"), 4u) << log.lines();
    // The cancelled second runs give their slots back.
    wait_idle();
}

// Pins the calling thread and the interpreter pool's threads to the CPU the caller
// is on, as a scan limited to one core runs them, and gives every one of them its
// former CPU set back when it goes.
class DeobfuscationOneCpuPin {
public:
    DeobfuscationOneCpuPin() {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        pin(::gettid(), one);
        // The pool's threads name themselves once they run: wait until all of them have.
        std::vector<pid_t> workers;
        const auto until = Clock::now() + 10s;
        while (workers.size() < scanner::deobfuscation::VM_POOL_THREADS && Clock::now() < until) {
            workers.clear();
            for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
                if (support::read_file(task.path() / "comm").starts_with("php-vm-worker-")) {
                    workers.push_back(static_cast<pid_t>(std::stoi(task.path().filename())));
                }
            }
            if (workers.size() < scanner::deobfuscation::VM_POOL_THREADS) std::this_thread::sleep_for(1ms);
        }
        for (pid_t tid : workers) pin(tid, one);
    }
    DeobfuscationOneCpuPin(const DeobfuscationOneCpuPin&) = delete;
    DeobfuscationOneCpuPin& operator=(const DeobfuscationOneCpuPin&) = delete;
    ~DeobfuscationOneCpuPin() {
        for (auto& [tid, former] : pinned_) sched_setaffinity(tid, sizeof former, &former);
    }
    std::size_t pool_threads() const { return pinned_.size() - 1; }

private:
    void pin(pid_t tid, const cpu_set_t& one) {
        cpu_set_t former;
        if (sched_getaffinity(tid, sizeof former, &former) != 0) return;
        if (sched_setaffinity(tid, sizeof one, &one) == 0) pinned_.emplace_back(tid, former);
    }
    std::vector<std::pair<pid_t, cpu_set_t>> pinned_;
};

// A submitter that has its answer hands over its next content at once; its finished
// run must not still hold a pending slot then, or on a busy core one scanning thread
// would turn away its own next contents.
TEST_F(DeobfuscationStageTest, AnsweredRunHoldsNoPendingSlot) {
    const std::string raw = padded("<?php eval($quick);", 300);
    script(raw, {.reconstruct = padded("quick result", 50)});
    ASSERT_TRUE(run(raw).deobfuscated);  // the pool exists from here on
    const DeobfuscationOneCpuPin pin;
    ASSERT_EQ(pin.pool_threads(), scanner::deobfuscation::VM_POOL_THREADS);
    support::LogCapture log;
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(run(raw).deobfuscated, padded("quick result", 50));
        ASSERT_EQ(scanner::deobfuscation::pending_runs(), 0);
    }
    EXPECT_FALSE(log.contains("VM skipped")) << log.lines();
}

TEST(VmThreadPoolTest, JobExpiredInQueueIsNotRun) {
    using scanner::deobfuscation::VmThreadPool;
    auto pool = VmThreadPool::create(1, 0, "test-pool-");
    ASSERT_TRUE(pool.has_value());
    std::promise<void> blocker_started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex mutex;
    std::vector<std::string> events;
    auto job = [&](std::string name, Clock::time_point expires_at) {
        return VmThreadPool::Job{
            .expires_at = expires_at,
            .fn =
                [&, name](VmThreadPool::JobStart how) {
                    {
                        std::lock_guard lock(mutex);
                        events.push_back(name + (how == VmThreadPool::JobStart::Run ? " ran" : " expired"));
                    }
                    if (name == "blocker") {
                        blocker_started.set_value();
                        released.wait();
                    }
                },
        };
    };
    const auto far = Clock::now() + 1h;
    (*pool)->submit(job("blocker", far));
    blocker_started.get_future().wait();
    // Both wait behind the blocker; the first one's budget is already spent.
    (*pool)->submit(job("stale", Clock::now() - 1ms));
    (*pool)->submit(job("fresh", far));
    release.set_value();
    const auto until = Clock::now() + 5s;
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (events.size() == 3 || Clock::now() > until) break;
        }
        std::this_thread::sleep_for(1ms);
    }
    pool->reset();
    EXPECT_EQ(events, (std::vector<std::string>{"blocker ran", "stale expired", "fresh ran"}));
}

TEST(VmThreadPoolTest, ThreadThatCannotStartIsNamed) {
    using scanner::deobfuscation::VmThreadPool;
    // No address space holds a stack this large.
    auto pool = VmThreadPool::create(2, std::size_t{1} << 60, "test-pool-");
    ASSERT_FALSE(pool.has_value());
    EXPECT_EQ(pool.error().thread_name, "test-pool-0");
    EXPECT_TRUE(pool.error().to_string().starts_with("Failed to spawn thread test-pool-0: "))
        << pool.error().to_string();
}

TEST(DeobfuscationHelpersTest, TopLevelEvalScan) {
    struct Case {
        std::string_view text;
        bool found;
    };
    const std::vector<Case> cases = {
        {"$a = 1; eval($b); $c = 2;", true},
        {"eval($x)", true},
        {"function f() { eval($b); } $x = 1;", false},
        {"} eval($b); $x", true},             // below depth 0 counts too
        {"{ } eval($b); $x", true},           // back at depth 0
        {"$a = 1; $b = 2; eval(", false},     // ends the text
        {"eval(", false},
        {"$a = 1; EVAL($b); $c", false},      // case-sensitive
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(scanner::deobfuscation::has_top_level_eval(c.text), c.found);
    }
}

TEST_F(DeobfuscationStageTest, SecondRunOverTopLevelEval) {
    const std::string raw = padded("<?php eval(gzinflate($blob));", 300);
    const std::string top = padded("<?php $k = 7; eval(base64_decode($k)); /* stage one */", 200);
    const std::string second = padded("<?php system($_GET['c']); /* stage two */", 120);
    struct Case {
        const char* name;
        std::string first;
        FakeRun second_run;
        bool second_ran;
        std::string deobfuscated_source;  // before shaping
        std::string payload_tail;
    };
    const std::string second_payload = padded("echo 'second payload';", 150);
    const std::string first_payload = padded("echo 'first payload';", 150);
    const std::vector<Case> cases = {
        {"taken", top, {.best = second, .evals = {second_payload}}, true, second, second_payload},
        {"second run ignores inline sources", top, {.inline_source = second}, true, top, first_payload},
        {"second run fails", top, {.best = second, .throws = true}, true, top, first_payload},
        {"second result equals first", top, {.best = top}, true, top, first_payload},
        {"eval only inside braces", padded("<?php function f() { eval($x); } /* one */", 200),
         {.best = second}, false, padded("<?php function f() { eval($x); } /* one */", 200), first_payload},
        {"eval ends the result", padded("<?php $k = 1;", 200, ' ') + "eval(", {.best = second}, false,
         padded("<?php $k = 1;", 200, ' ') + "eval(", first_payload},
        {"result too large", padded("<?php eval($x);", 102'400), {.best = second}, false,
         padded("<?php eval($x);", 102'400), first_payload},
        {"largest second-run size", padded("<?php eval($x);", 102'399), {.best = second}, true, second,
         first_payload},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        script(raw, {.reconstruct = c.first, .evals = {first_payload}});
        script(c.first, c.second_run);
        support::LogCapture log;
        const auto out = run(raw);
        const auto runs = seen();
        ASSERT_EQ(runs.size(), c.second_ran ? 2u : 1u);
        EXPECT_EQ(log.contains("DEBUG scanner: VM iterative pass 2 path=\"dir/evil.php\""), c.second_ran);
        if (c.second_ran) {
            // The second run has the same budget and runs on the pool, off the scanning thread.
            EXPECT_EQ(runs[1].steps, 2'000'000u);
            EXPECT_TRUE(std::string_view(runs[1].thread_name).starts_with("php-vm-worker-")) << runs[1].thread_name;
            EXPECT_FALSE(runs[1].reset_trims);  // the job trims after it
            EXPECT_GE(runs[1].stack_bytes, 16'777'216u);
            EXPECT_NE(runs[1].thread, std::this_thread::get_id());
        }
        EXPECT_EQ(log.contains("VM pass 2 produced content"), c.deobfuscated_source == second) << log.lines();
        ASSERT_TRUE(out.deobfuscated);
        // Results holding base64_decode and eval( are scanned in their normalised form.
        const bool normalised = c.deobfuscated_source.find("base64_decode") != std::string::npos;
        EXPECT_EQ(*out.deobfuscated, normalised ? views::php_tokenizer::PhpTokenizer::normalize_for_scanning(
                                                      c.deobfuscated_source)
                                                : c.deobfuscated_source);
        EXPECT_EQ(out.eval_payload, "<?php " + c.payload_tail);
    }
}

TEST_F(DeobfuscationStageTest, BothRunsTakeOnTheDecoderLimits) {
    const std::string raw = padded("<?php eval(gzinflate($blob));", 300);
    const std::string top = padded("<?php $k = 7; eval(base64_decode($k)); /* stage one */", 200);
    script(raw, {.reconstruct = top});
    script(top, {.best = padded("<?php system($_GET['c']);", 120)});
    const auto before = deobfuscator::helpers::safe_exec::max_decompress_size();
    (void)Stage::run(raw, "dir/evil.php", true, false, true, test_hooks(), 12'345);
    const auto runs = seen();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].decompress_limit, 12'345u);
    EXPECT_EQ(runs[1].decompress_limit, 12'345u);
    // The decoders build no string longer than the interpreter may hold.
    EXPECT_EQ(runs[0].decoder_string_limit, 2'097'152u);
    EXPECT_EQ(runs[1].decoder_string_limit, 2'097'152u);
    // A run without a configured limit gets the default, whatever ran on the thread before.
    SetUp();
    script(raw, {.reconstruct = top});
    (void)run(raw);
    ASSERT_GE(seen().size(), 1u);
    EXPECT_EQ(seen()[0].decompress_limit, deobfuscator::helpers::safe_exec::DEFAULT_MAX_DECOMPRESS_SIZE);
    EXPECT_EQ(deobfuscator::helpers::safe_exec::max_decompress_size(), before);
}

TEST_F(DeobfuscationStageTest, NoSecondRunAfterHalfTheBudget) {
    const std::string raw = padded("<?php eval(gzinflate($blob));", 300);
    const std::string top = padded("<?php $k = 7; eval($k); /* one */", 200);
    // The first run takes more than half its budget on the stage's clock.
    script(raw, {.reconstruct = top, .takes = 600ms});
    script(top, {.best = padded("second", 50)});
    StageHooks hooks = test_hooks();
    hooks.budget_for = [](std::string_view) { return Budget{1000ms, 1'000'000}; };
    support::LogCapture log;
    const auto out = run(raw, hooks);
    EXPECT_EQ(seen().size(), 1u);
    EXPECT_FALSE(log.contains("VM iterative pass 2"));
    EXPECT_EQ(out.deobfuscated, top);
}

TEST_F(DeobfuscationStageTest, ShapingAndGotoViews) {
    const std::string three_gotos = "<?php goto a; a: goto b; b: goto c; c: echo 1;";
    const std::string two_gotos = "<?php goto a; a: goto b; b: echo 1;";
    const std::string tiny = padded("<?php echo 'tiny';", 50);
    const std::string with_goto = padded("<?php goto x; x: echo 'decoded';", 150);
    const std::string with_b64 = padded("<?php eval(base64_decode('ZWNobyAx')); ", 150);
    const std::string plain = padded("<?php echo 'decoded';", 150);
    struct Case {
        const char* name;
        std::string raw;
        std::string result;
        bool identity_unwrap;
        std::optional<std::string> deobfuscated;
        std::optional<std::string> goto_view;
        bool discarded;
        bool fallback;
    };
    const std::vector<Case> cases = {
        {"tiny result gives way to goto fallback", padded(three_gotos, 500), tiny, false,
         fake_unwrap(padded(three_gotos, 500)), fake_unwrap(padded(three_gotos, 500)), true, true},
        {"tiny result kept with two gotos", padded(two_gotos, 500), tiny, false, tiny, std::nullopt, false, false},
        {"tiny result, nothing to unwrap", padded(three_gotos, 500), tiny, true, std::nullopt, std::nullopt, true,
         false},
        {"goto in result unwrapped", padded("<?php eval($x);", 500), with_goto, false, fake_unwrap(with_goto),
         std::nullopt, false, false},
        {"goto in result, nothing to unwrap", padded("<?php eval($x);", 500), with_goto, true, with_goto,
         std::nullopt, false, false},
        {"base64 and eval normalised", padded("<?php eval($x);", 500), with_b64, false,
         views::php_tokenizer::PhpTokenizer::normalize_for_scanning(with_b64), std::nullopt, false, false},
        {"plain result", padded(three_gotos, 500), plain, false, plain, fake_unwrap(padded(three_gotos, 500)), false,
         false},
        {"no goto view above 102,400 bytes", padded(three_gotos, 102'401), plain, false, plain, std::nullopt, false,
         false},
        {"goto view up to 102,400 bytes", padded(three_gotos, 102'400), plain, false, plain,
         fake_unwrap(padded(three_gotos, 102'400)), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        script(c.raw, {.reconstruct = c.result});
        StageHooks hooks = test_hooks();
        if (c.identity_unwrap) hooks.unwrap_goto_in_functions = [](std::string_view t) { return std::string(t); };
        support::LogCapture log;
        const auto out = run(c.raw, hooks);
        EXPECT_EQ(out.deobfuscated, c.deobfuscated);
        EXPECT_EQ(out.goto_unwrapped, c.goto_view);
        EXPECT_EQ(log.contains(fmt::format(
                      "INFO scanner: discarding tiny VM output for goto fallback path=\"dir/evil.php\" vm_len={}",
                      c.result.size())),
                  c.discarded)
            << log.lines();
        EXPECT_EQ(log.contains("goto fallback (with function scope) applied"), c.fallback);
    }
}

TEST_F(DeobfuscationStageTest, GotoFallbackWithoutRun) {
    struct Case {
        const char* name;
        std::string raw;
        bool is_php, is_html, deobfuscate;
        bool applied;
    };
    const std::string gotos = "<?php goto a; a: goto b; b: goto c; c: echo 1;";
    const std::vector<Case> cases = {
        {"php", gotos, true, false, true, true},
        {"html", gotos, false, true, true, true},
        {"largest size", padded(gotos, 2'097'152), true, false, true, true},
        {"too large", padded(gotos, 2'097'153), true, false, true, false},
        {"two gotos", "<?php goto a; a: goto b; b: echo 1;", true, false, true, false},
        {"switch off", gotos, true, false, false, false},
        {"neither php nor html", gotos, false, false, true, false},
    };
    StageHooks hooks = test_hooks();
    hooks.looks_like_obfuscated_php = [](std::string_view) { return false; };
    support::LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = run(c.raw, hooks, c.is_php, c.is_html, c.deobfuscate);
        EXPECT_EQ(out.deobfuscated.has_value(), c.applied);
        if (c.applied) {
            EXPECT_EQ(*out.deobfuscated, fake_unwrap(c.raw));
        }
        EXPECT_FALSE(out.goto_unwrapped);
    }
    // The unwrapping must change something and leave at least 21 bytes.
    hooks.unwrap_goto_in_functions = [](std::string_view) { return std::string("goto-free but short"); };
    EXPECT_FALSE(run(gotos, hooks).deobfuscated);
}

TEST(DeobfuscationHelpersTest, PayloadShaping) {
    using scanner::deobfuscation::shape_payload;
    const std::string body = std::string(150, 'p');
    EXPECT_EQ(shape_payload("?>" + body), "<?php " + body);
    EXPECT_EQ(shape_payload("<?php " + body), "<?php " + body);
    EXPECT_EQ(shape_payload("<?=" + body), "<?=" + body);
    EXPECT_EQ(shape_payload("?><?php " + body), "<?php " + body);
    EXPECT_EQ(shape_payload(std::string(101, 'p')), "<?php " + std::string(101, 'p'));
    EXPECT_FALSE(shape_payload(std::string(100, 'p')));

    const std::vector<std::string> evals = {"aa", "bbb", "ccc", "d"};
    EXPECT_EQ(scanner::deobfuscation::longest_eval_string(evals), &evals[2]);
    EXPECT_EQ(scanner::deobfuscation::longest_eval_string({}), nullptr);
}

TEST(DeobfuscationHelpersTest, LongEvalAppendedToPrimary) {
    const std::string long_eval = std::string(1001, 'e');
    struct Case {
        const char* name;
        std::string primary;
        std::string eval;
        std::size_t best_len;
        bool appended;
    };
    const std::vector<Case> cases = {
        {"long and far longer than best", "primary", long_eval, 250, true},
        {"no best result", "primary", long_eval, 0, true},
        {"not four times best", "primary", long_eval, 251, false},
        {"not over 1000 bytes", "primary", std::string(1000, 'e'), 0, false},
        {"already in primary", "pre " + long_eval.substr(0, 64) + " post", long_eval, 0, false},
        {"primary shorter than probe", std::string(63, 'e'), long_eval, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string primary = c.primary;
        scanner::deobfuscation::append_long_eval(primary, c.eval, c.best_len);
        EXPECT_EQ(primary, c.appended ? c.primary + "\n<?php\n" + c.eval : c.primary);
    }
}

TEST_F(DeobfuscationStageTest, PoolRunKeepsLongEvalBesidePrimary) {
    const std::string raw = padded("<?php eval($layers);", 300);
    const std::string primary = padded("<?php $decoded = 1;", 40);
    const std::string long_eval = padded("$inner = 'layer';", 1500);
    script(raw, {.reconstruct = primary, .evals = {"?>" + padded("short", 200), long_eval, padded("same", 1500)}});
    support::LogCapture log;
    const auto out = run(raw);
    // The last of the equally long eval strings is the longest.
    EXPECT_EQ(out.deobfuscated, primary + "\n<?php\n" + padded("same", 1500));
    EXPECT_EQ(out.eval_payload, "<?php " + padded("same", 1500));
}

}  // namespace

namespace {

// Layers that peel one another: each evals the next, the longest (outermost) first,
// the innermost last. The innermost is short and encoded in every layer above it.
TEST(DeobfuscationHelpersTest, InnerLayersComeInnermostFirstWithinTheirBudget) {
    using scanner::deobfuscation::inner_layers;
    using scanner::deobfuscation::INNER_LAYERS_BYTES;
    const auto views = [](const std::vector<std::string>& evals, std::size_t longest) {
        std::vector<std::string> out;
        for (const auto layer : inner_layers(evals, evals[longest])) out.emplace_back(layer);
        return out;
    };
    const std::string outer(400, 'o');
    const std::string inner = "eval($_POST['c']);";
    struct Case {
        const char* name;
        std::vector<std::string> evals;
        std::size_t longest;
        std::vector<std::string> layers;
    };
    const std::string big(INNER_LAYERS_BYTES - 100, 'b');
    const std::vector<Case> cases = {
        {"layers after the longest, newest first", {outer, "layer two", "layer three", inner, ""}, 0,
         {inner, "layer three"}},
        {"nothing after the longest", {"first layer", outer}, 1, {}},
        {"layers before the longest stay out", {"first layer", outer, inner}, 1, {inner}},
        {"repeats and copies of the longest count once", {outer, inner, outer, inner, "other layer"}, 0,
         {"other layer", inner}},
        {"shorter than a layer", {outer, "123456789", "1234567890"}, 0, {"1234567890"}},
        // The newest always; the others while they fit, a big one skipped for the
        // smaller ones past it.
        {"budget", {outer + big + big, inner, big, std::string(200, 'm'), big + "x"}, 0,
         {big + "x", std::string(200, 'm'), inner}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(views(c.evals, c.longest), c.layers);
    }
    // Twenty layers above the innermost: it is always the first.
    std::vector<std::string> chain;
    for (int depth = 0; depth < 21; ++depth) chain.push_back(std::string(2000 - 90 * depth, 'l') + std::to_string(depth));
    chain.push_back(inner);
    const auto layers = views(chain, 0);
    ASSERT_FALSE(layers.empty());
    EXPECT_EQ(layers.front(), inner);
    EXPECT_EQ(layers.size(), chain.size() - 1);
}

TEST(DeobfuscationHelpersTest, LayersJoinThePayload) {
    using scanner::deobfuscation::append_layers;
    const std::vector<std::string_view> layers = {"eval($_POST['c']);", "?>echo 'x';"};
    std::optional<std::string> payload = "<?php head";
    append_layers(payload, layers);
    EXPECT_EQ(payload, "<?php head\n<?php\neval($_POST['c']);\n<?php\necho 'x';");
    std::optional<std::string> none;
    append_layers(none, layers);
    EXPECT_EQ(none, "<?php\neval($_POST['c']);\n<?php\necho 'x';");
    std::optional<std::string> untouched;
    append_layers(untouched, {});
    EXPECT_FALSE(untouched);
}

// A run whose longest eval string is the outermost layer: the layers it ran inside
// it join the payload, so the innermost code is scanned whichever result is chosen.
TEST_F(DeobfuscationStageTest, PayloadHoldsTheInnermostLayer) {
    const std::string raw = padded("<?php eval($layers);", 300);
    const std::string outer = padded("$f = 'base64_decode'; eval($f('...layer two...'));", 600);
    const std::string two = padded("$f = 'base64_decode'; eval($f('...innermost...'));", 300);
    const std::string inner = "eval($_POST[\"cmd\"]);";
    script(raw, {.best = outer, .evals = {outer, two, inner, ""}});
    const auto out = run(raw);
    EXPECT_EQ(out.eval_payload, "<?php " + outer + "\n<?php\n" + inner + "\n<?php\n" + two);
}

// The content's normalised view lends the obfuscation test its needles: decoder names
// built of pieces send the content to the interpreter as the names themselves would.
TEST_F(DeobfuscationStageTest, ObfuscationTestWeighsTheFoldedView) {
    std::string raw = "<?php\n";
    while (raw.size() < 140'000) raw += "// an ordinary comment line of a large file, to pass 102400 bytes\n";
    raw += "$a='ba'.'se'.'64_d'.'ecode'; $b='gz'.'inf'.'late'; eval('?>'.$b($a('s7EvyChQSE3O')));\n";
    const std::string folded = scanner::normalize_content_with_hints(raw, false, true, false);
    ASSERT_NE(folded.find("base64_decode"), std::string::npos) << folded;
    StageHooks hooks = test_hooks();
    hooks.looks_like_obfuscated_php = {};  // the scanner's own test
    for (const bool with_folded : {false, true}) {
        SCOPED_TRACE(with_folded ? "with the folded view" : "without it");
        SetUp();
        (void)Stage::run(raw, "dir/evil.php", true, false, true, hooks,
                         deobfuscator::helpers::safe_exec::DEFAULT_MAX_DECOMPRESS_SIZE,
                         with_folded ? std::string_view(folded) : std::string_view());
        EXPECT_EQ(seen().size(), with_folded ? 1u : 0u);
    }
}

}  // namespace
