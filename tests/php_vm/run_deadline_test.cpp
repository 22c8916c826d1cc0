#include "php_vm/run_deadline.hpp"

#include <pthread.h>

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "php_vm/builtins/registry.hpp"
#include "php_vm/php_vm.hpp"
#include "support/cpu_time.hpp"

namespace php_vm_run_deadline_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using php_vm::value::VmError;

// A run whose deadline another thread moves to now stops at its next check, long
// before its own budget, and leaves no thread state behind.
TEST(RunDeadlineTest, CancelledRunReturnsPromptlyFromABusyLoop) {
    php_vm::PhpVm vm;
    vm.reset();
    vm.set_instruction_limit(UINT64_MAX);
    auto deadline = std::make_shared<php_vm::RunDeadline>(Clock::now() + 60s);
    vm.set_deadline(deadline);
    // Read before the canceller starts: its 50 ms count from its own start.
    const auto start = Clock::now();
    // What the run did once cancelled is read on its own clock, taken by the canceller
    // right after cancelling: a loaded machine may delay either thread, but a run that
    // stops at its next check uses next to nothing after it.
    const pthread_t runner = pthread_self();
    std::chrono::nanoseconds used_at_cancel{};
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        deadline->cancel();
        used_at_cancel = support::thread_cpu_time(runner);
    });
    const auto result = vm.execute("<?php $i = 0; while (true) { $i++; }");
    const auto used_at_end = support::thread_cpu_time();
    const auto took = Clock::now() - start;
    canceller.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), VmError::timeout());
    EXPECT_TRUE(deadline->cancelled());
    EXPECT_GE(took, 50ms);
    EXPECT_LT(used_at_end - used_at_cancel, 100ms);
    EXPECT_FALSE(php_vm::builtins::vm_deadline().has_value());
}

TEST(RunDeadlineTest, OnlyEverMovesEarlier) {
    const auto at = Clock::now() + 1h;
    php_vm::RunDeadline deadline(at);
    deadline.bring_forward(at + 1s);
    EXPECT_EQ(deadline.at(), at);
    deadline.bring_forward(at - 1s);
    EXPECT_EQ(deadline.at(), at - 1s);
    EXPECT_FALSE(deadline.passed());
    EXPECT_FALSE(deadline.cancelled());
    deadline.cancel();
    EXPECT_TRUE(deadline.cancelled());
    EXPECT_LE(deadline.at(), Clock::now());
    // A run that takes it up after the cancellation keeps it at now.
    deadline.bring_forward(Clock::now() + 1h);
    EXPECT_LE(deadline.at(), Clock::now());
}

// Cancellation is read on every step, not only at the deadline check of every
// 1024th: a run whose steps are slow still stops at its next one.
TEST(RunDeadlineTest, EveryStepAfterTheCancellationFails) {
    php_vm::PhpVm vm;
    auto deadline = std::make_shared<php_vm::RunDeadline>(Clock::now() + 1h);
    vm.set_deadline(deadline);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(vm.tick().has_value());
    deadline->cancel();
    for (int i = 0; i < 3; ++i) {
        const auto step = vm.tick();
        ASSERT_FALSE(step.has_value());
        EXPECT_EQ(step.error(), VmError::timeout());
    }
    EXPECT_TRUE(vm.deadline_passed());
    // The next run of the interpreter is not cancelled.
    vm.reset();
    EXPECT_TRUE(vm.tick().has_value());
    EXPECT_FALSE(vm.deadline_passed());
}

// The library reads the shared deadline as it stands, and forgets it with the run.
TEST(RunDeadlineTest, TheLibrarySeesTheMovedDeadline) {
    const auto own = Clock::now() + 1h;
    php_vm::RunDeadline shared(own);
    {
        const php_vm::builtins::RunStateGuard guard(own, {}, &shared);
        EXPECT_EQ(php_vm::builtins::vm_deadline(), own);
        EXPECT_FALSE(php_vm::builtins::vm_deadline_passed());
        shared.cancel();
        std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(php_vm::builtins::vm_deadline_passed());
    }
    EXPECT_FALSE(php_vm::builtins::vm_deadline().has_value());
    EXPECT_FALSE(php_vm::builtins::vm_deadline_passed());
}

}  // namespace php_vm_run_deadline_test
