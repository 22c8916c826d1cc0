// On-demand stack growth: deep recursion on a small thread stack runs on added
// segments, results and exceptions come back, and segments are reused.

#include <cstddef>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "utils/stack.hpp"
#include "utils/thread.hpp"

namespace stack_test {

// Each level keeps a buffer live across the recursive call, so that the recursion
// really uses its frames' stack.
std::size_t deep_sum(std::size_t n) {
    volatile char frame[512];
    frame[0] = static_cast<char>(n);
    if (n == 0) return 0;
    const std::size_t below = utils::stack::grow([&] { return deep_sum(n - 1); });
    return below + 1 + static_cast<std::size_t>(frame[0] - static_cast<char>(n));
}

void on_small_thread(const std::function<void()>& fn) {
    auto thread = utils::spawn_thread("stack-test", 128 * 1024, fn);
    ASSERT_TRUE(thread);
    ASSERT_TRUE(thread->join());
}

TEST(Stack, DeepRecursionOnASmallThreadRunsOnSegments) {
    std::size_t sum = 0;
    std::size_t cached = 0;
    // 20,000 levels of at least 512 bytes: far beyond 128 KiB, across several segments.
    on_small_thread([&] {
        sum = deep_sum(20'000);
        cached = utils::stack::cached_segments();
    });
    EXPECT_EQ(sum, 20'000U);
    EXPECT_GE(cached, 1U);
    EXPECT_LE(cached, 2U);
}

TEST(Stack, RemainingShrinksAndASegmentResetsIt) {
    const auto here = utils::stack::remaining();
    ASSERT_TRUE(here);
    EXPECT_GT(*here, 0U);
    // A red zone larger than what is left forces a segment, whose whole size is then left.
    const auto on_segment = utils::stack::maybe_grow(*here + 1, 1 << 20, [] { return utils::stack::remaining(); });
    ASSERT_TRUE(on_segment);
    EXPECT_GT(*on_segment, (1U << 20) - 64 * 1024);
    EXPECT_LE(*on_segment, 1U << 20);
    // Back on the thread's own stack.
    EXPECT_EQ(utils::stack::remaining().has_value(), true);
}

TEST(Stack, ResultsAndExceptionsCrossTheSwitch) {
    const auto forced = [](auto fn) { return utils::stack::maybe_grow(SIZE_MAX, 256 * 1024, fn); };
    EXPECT_EQ(forced([] { return std::string(1000, 'x'); }), std::string(1000, 'x'));
    int calls = 0;
    forced([&] { ++calls; });
    EXPECT_EQ(calls, 1);
    EXPECT_THROW(forced([]() -> int { throw std::runtime_error("from the segment"); }), std::runtime_error);
    // Nested switches each come back to their caller.
    EXPECT_EQ(forced([&] { return forced([] { return 7; }) + 1; }), 8);
}

}  // namespace stack_test
