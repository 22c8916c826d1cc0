// Two threads running the library at once see only their own run state.

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "php_vm/builtins/registry.hpp"
#include "php_vm/builtins/builtins_test_support.hpp"

namespace builtins_thread_state_test {

using namespace builtins_test_support;
using php_vm::builtins::BuiltinLimits;
using php_vm::builtins::RunStateGuard;

// One thread's findings. Each worker writes its own instance through a reference, and the main
// thread reads it after join, so no lock is needed.
struct Seen {
    std::string source;
    std::string first_read;
    std::string second_read;
    std::string pointer;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    BuiltinLimits limits;
    std::string after_failed_run;
    std::optional<std::chrono::steady_clock::time_point> deadline_after;
    std::uint64_t string_limit_after = 0;
};

// Two workers move in lockstep through four barrier phases. Every path through the worker must
// arrive exactly four times, or the other thread waits forever.
TEST(BuiltinThreadState, EachThreadSeesItsOwnRun) {
    std::barrier sync(2);
    const auto now = std::chrono::steady_clock::now();
    // The two deadlines differ, as do the limits and sources below, so state taken from the other
    // thread shows up as a wrong value.
    const auto deadline_a = now + std::chrono::hours(1);
    const auto deadline_b = now + std::chrono::hours(2);
    Seen a;
    Seen b;

    const auto worker = [&sync](std::string source, std::chrono::steady_clock::time_point deadline,
                                BuiltinLimits limits, bool fail_early, Seen& seen) {
        const PhpValue items = list({s(source + "0"), s(source + "1"), s(source + "2")});
        try {
            // Lives in the try block, so the state reads after the block happen once the run is
            // over on both paths.
            RunStateGuard guard(deadline, limits);
            php_vm::builtins::set_script_source(source);
            sync.arrive_and_wait();
            // Both runs are set up: every read below interleaves with the other thread's.
            seen.source = render(call("file_get_contents", {s("/tmp/file.php")}));
            (void)call("fseek", {i(1), i(fail_early ? 1 : 2)});
            (void)call("next", {items});
            // Both threads have moved their file position and array pointer before either reads,
            // so a shared position would give at least one of them the wrong text.
            sync.arrive_and_wait();
            seen.first_read = render(call("fread", {i(1), i(2)}));
            seen.pointer = render(call("current", {items}));
            seen.deadline = php_vm::builtins::vm_deadline();
            seen.limits = php_vm::builtins::vm_builtin_limits();
            // Holds the first run open until the second thread has recorded its values too.
            sync.arrive_and_wait();
            if (fail_early) throw std::runtime_error("the run stops here");
            sync.arrive_and_wait();
            // The other thread's run has ended by now: nothing of it shows here.
            seen.second_read = render(call("fread", {i(1), i(9)}));
        } catch (const std::runtime_error&) {
            // Unwinding has already destroyed the guard when this handler runs. This fourth
            // arrival pairs with the one after the throw and releases the surviving thread.
            sync.arrive_and_wait();
        }
        seen.after_failed_run = render(call("file_get_contents", {s("/tmp/file.php")}));
        seen.deadline_after = php_vm::builtins::vm_deadline();
        seen.string_limit_after = php_vm::builtins::vm_builtin_limits().max_string_len;
    };

    std::thread first(worker, "<?php first script", deadline_a, BuiltinLimits{1000, 10}, true, std::ref(a));
    std::thread second(worker, "<?php second", deadline_b, BuiltinLimits{2000, 20}, false, std::ref(b));
    first.join();
    second.join();

    EXPECT_EQ(a.source, R"("<?php first script")");
    EXPECT_EQ(b.source, R"("<?php second")");
    // Offset 1 plus two bytes gives "?p". The other thread starts at 2, reads "ph" and stands at
    // 4, so its later request for nine bytes returns the eight that remain.
    EXPECT_EQ(a.first_read, R"("?p")");
    EXPECT_EQ(b.first_read, R"("ph")");
    EXPECT_EQ(b.second_read, R"("p second")");
    EXPECT_EQ(a.pointer, R"("<?php first script1")");
    EXPECT_EQ(b.pointer, R"("<?php second1")");
    EXPECT_EQ(a.deadline, deadline_a);
    EXPECT_EQ(b.deadline, deadline_b);
    EXPECT_EQ(a.limits.max_string_len, 1000U);
    EXPECT_EQ(a.limits.max_array_entries, 10U);
    EXPECT_EQ(b.limits.max_string_len, 2000U);
    EXPECT_EQ(b.limits.max_array_entries, 20U);
    for (const Seen* seen : {&a, &b}) {
        EXPECT_EQ(seen->after_failed_run, "false");
        EXPECT_EQ(seen->deadline_after, std::nullopt);
        EXPECT_EQ(seen->string_limit_after, BuiltinLimits{}.max_string_len);
    }
}

// The main thread's run stays open while the new thread looks, so a process-wide state would show
// here as the script text, a deadline and a limit of 1.
TEST(BuiltinThreadState, AFreshThreadStartsEmpty) {
    RunStateGuard guard(std::chrono::steady_clock::now() + std::chrono::hours(1), {1, 1});
    php_vm::builtins::set_script_source("<?php main thread");
    std::string source;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::uint64_t limit = 0;
    std::thread([&] {
        source = render(call("file_get_contents", {s("/tmp/file.php")}));
        deadline = php_vm::builtins::vm_deadline();
        limit = php_vm::builtins::vm_builtin_limits().max_string_len;
    }).join();
    EXPECT_EQ(source, "false");
    EXPECT_EQ(deadline, std::nullopt);
    EXPECT_EQ(limit, BuiltinLimits{}.max_string_len);
}

}  // namespace builtins_thread_state_test
