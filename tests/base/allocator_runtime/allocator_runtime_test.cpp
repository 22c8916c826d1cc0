#include "base/allocator_runtime.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/environment.hpp"

namespace {

using namespace std::chrono_literals;
using allocator_runtime::DEFAULT_TRIM_INTERVAL_MS;
using allocator_runtime::MallocTrimmer;

TEST(TrimInterval, ParsesUnsignedDecimalsAndFallsBackOnAnythingElse) {
    struct Case {
        std::optional<std::string> text;
        std::uint64_t expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, DEFAULT_TRIM_INTERVAL_MS},
        {"", DEFAULT_TRIM_INTERVAL_MS},
        {"250", 250},
        {"+250", 250},
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", DEFAULT_TRIM_INTERVAL_MS},  // beyond 64 bits
        {"99999999999999999999999", DEFAULT_TRIM_INTERVAL_MS},
        {"abc", DEFAULT_TRIM_INTERVAL_MS},
        {"12ms", DEFAULT_TRIM_INTERVAL_MS},
        {"-5", DEFAULT_TRIM_INTERVAL_MS},
        {"+", DEFAULT_TRIM_INTERVAL_MS},
        {"++5", DEFAULT_TRIM_INTERVAL_MS},
        {" 5", DEFAULT_TRIM_INTERVAL_MS},
        {"5 ", DEFAULT_TRIM_INTERVAL_MS},
        {"1e3", DEFAULT_TRIM_INTERVAL_MS},
        {"0x10", DEFAULT_TRIM_INTERVAL_MS},
        {"1.5", DEFAULT_TRIM_INTERVAL_MS},
        {"\xFF\xFE", DEFAULT_TRIM_INTERVAL_MS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("<unset>"));
        EXPECT_EQ(allocator_runtime::parse_trim_interval_ms(c.text), c.expected);
    }
}

TEST(TrimInterval, ReadsTheSnapshot) {
    environment::Snapshot env;
    env.set(environment::Var::MalvexTrimIntervalMs, "+42");
    EXPECT_EQ(allocator_runtime::trim_interval_ms(env), 42u);
    env.set(environment::Var::MalvexTrimIntervalMs, std::nullopt);
    EXPECT_EQ(allocator_runtime::trim_interval_ms(env), DEFAULT_TRIM_INTERVAL_MS);
}

// Counts the trims of a trimmer and lets a test wait for a number of them.
struct TrimProbe {
    std::mutex mutex;
    std::condition_variable changed;
    int trims = 0;
    bool hold = false;  // while set, a trim blocks until released

    void trim() {
        std::unique_lock lock(mutex);
        ++trims;
        changed.notify_all();
        changed.wait(lock, [&] { return !hold; });
    }
    void wait_for(int count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return trims >= count; });
    }
    // False when `count` trims have not come within `bound`.
    bool wait_for(int count, std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, bound, [&] { return trims >= count; });
    }
    void release() {
        std::lock_guard lock(mutex);
        hold = false;
        changed.notify_all();
    }
    int count() {
        std::lock_guard lock(mutex);
        return trims;
    }
};

TEST(MallocTrimmer, TrimsRepeatedlyUntilStopped) {
    for (const std::uint64_t interval : {std::uint64_t{0}, std::uint64_t{1}}) {
        SCOPED_TRACE(interval);
        auto probe = std::make_shared<TrimProbe>();
        auto trimmer = MallocTrimmer::start(interval, [probe] { probe->trim(); });
        probe->wait_for(interval == 0 ? 50 : 3);
        std::move(trimmer).stop();
        // The thread has been joined: its function, and the probe reference it held,
        // are gone, so no trim can follow.
        EXPECT_EQ(probe.use_count(), 1);
    }
}

TEST(MallocTrimmer, ReleaseWithoutStopReturnsAtOnceAndTheThreadEndsWithoutTrimming) {
    auto probe = std::make_shared<TrimProbe>();
    probe->hold = true;
    std::weak_ptr<TrimProbe> watched = probe;
    {
        auto trimmer = MallocTrimmer::start(1, [probe] { probe->trim(); });
        probe->wait_for(1);
        // The trimmer's thread is blocked inside its first trim: releasing the
        // trimmer must not wait for it.
    }
    probe->release();
    // The thread sees the flag at its next check and ends; then its function drops
    // the last other reference to the probe.
    while (probe.use_count() > 1) std::this_thread::yield();
    EXPECT_EQ(probe->count(), 1);
}

TEST(MallocTrimmer, StopWakesTheThreadInsteadOfWaitingOutItsInterval) {
    // With an interval of a day and more (the longest single wait of the thread), a
    // stop that waited for the next wake-up would hang this test.
    for (const std::uint64_t interval : {std::uint64_t{3600} * 1000, std::uint64_t{UINT64_MAX}}) {
        SCOPED_TRACE(interval);
        auto probe = std::make_shared<TrimProbe>();
        auto trimmer = MallocTrimmer::start(interval, [probe] { probe->trim(); });
        std::move(trimmer).stop();
        EXPECT_EQ(probe->count(), 0);
        EXPECT_EQ(probe.use_count(), 1);
    }
}

// The C library's trim on the trimmer's thread while this thread tunes the allocator
// and trims too: the trimmer's trims go through, and stop() returns with the thread
// gone.
TEST(MallocTrimmer, RealTrimmerStartsAndStops) {
    auto probe = std::make_shared<TrimProbe>();
    auto trimmer = MallocTrimmer::start(0, [probe] {
        allocator_runtime::glibc_malloc_trim();
        probe->trim();
    });
    allocator_runtime::configure_mallopt();
    allocator_runtime::glibc_malloc_trim();
    // A bound no loaded machine comes near: the thread trims without pause.
    EXPECT_TRUE(probe->wait_for(3, 60s)) << probe->count() << " trims";
    std::move(trimmer).stop();
    // Joined: the thread's function, and the probe reference it held, are gone, so
    // no trim can follow.
    EXPECT_EQ(probe.use_count(), 1);
}

TEST(TrimGateTest, OnePassPerInterval) {
    allocator_runtime::TrimGate gate(1000ms);
    const auto start = std::chrono::steady_clock::now();
    const std::vector<std::pair<std::chrono::milliseconds, bool>> calls = {
        {0ms, true}, {0ms, false}, {999ms, false}, {1000ms, true}, {1500ms, false}, {1999ms, false},
        {2000ms, true}, {9000ms, true}, {9001ms, false},
    };
    for (const auto& [at, passes] : calls) {
        SCOPED_TRACE(at.count());
        EXPECT_EQ(gate.try_pass(start + at), passes);
    }
}

TEST(TrimGateTest, ThreadsArrivingTogetherPassOnce) {
    for (int round = 0; round < 20; ++round) {
        allocator_runtime::TrimGate gate(1000ms);
        const auto now = std::chrono::steady_clock::now();
        std::atomic<int> passed{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                if (gate.try_pass(now)) ++passed;
            });
        }
        go = true;
        for (auto& t : threads) t.join();
        EXPECT_EQ(passed.load(), 1);
    }
}

}  // namespace
