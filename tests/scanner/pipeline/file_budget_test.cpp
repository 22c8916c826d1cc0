#include "scanner/pipeline/file_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace {

using scanner::file_budget::in_flight_budget;
using scanner::file_budget::InFlight;
using scanner::file_budget::largest_scannable;
using scanner::file_budget::Reservation;
using scanner::file_budget::SCAN_COST_FACTOR;
using scanner::file_budget::scan_cost;
using scanner::file_budget::UNLIMITED;

constexpr std::uint64_t MiB = 1ULL << 20;

// The budget under which files of up to `largest` bytes are scanned.
constexpr std::uint64_t limit_for_largest(std::uint64_t largest) {
    return largest * SCAN_COST_FACTOR * scanner::file_budget::IN_FLIGHT_SHARE;
}

TEST(FileBudget, LargestScannableFileFollowsTheLimit) {
    struct Case {
        const char* label;
        std::uint64_t limit;
        std::uint64_t largest;
    };
    const std::vector<Case> cases = {
        {"--memory 1G", 1024 * MiB, 1024 * MiB / 2 / SCAN_COST_FACTOR},
        {"--memory 256M", 256 * MiB, 256 * MiB / 2 / SCAN_COST_FACTOR},
        {"a budget for 1000-byte files", limit_for_largest(1000), 1000},
        {"one byte short of that", limit_for_largest(1000) - 1, 999},
        {"a few bytes", 5, 0},
        {"none", UNLIMITED, UNLIMITED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(largest_scannable(c.limit), c.largest);
        if (c.limit != UNLIMITED) {
            EXPECT_LE(scan_cost(c.largest), in_flight_budget(c.limit));
            EXPECT_GT(scan_cost(c.largest + 1), in_flight_budget(c.limit));
        }
    }
    // The files of the reported cases do not fit the budgets they were scanned with.
    EXPECT_GT(150'000'000u, largest_scannable(256 * MiB));
    EXPECT_GT(600'000'000u, largest_scannable(1024 * MiB));
    EXPECT_EQ(scan_cost(UNLIMITED / 2), UNLIMITED);
}

TEST(FileBudget, KeptBuffersShareAnEighthOfTheBudgetOverAllThreads) {
    struct Case {
        const char* label;
        std::uint64_t limit, threads, buffers, expected;
    };
    constexpr std::uint64_t USUAL = 4 * MiB;
    const std::vector<Case> cases = {
        {"the default budget, one thread and its driver", 1024 * MiB, 2, 5, USUAL},
        {"a small budget on many threads", 64 * MiB, 5, 5, 64 * MiB / 8 / 25},
        {"no limit", UNLIMITED, 1000, 5, USUAL},
        {"no threads counts as one", 80, 0, 0, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(scanner::file_budget::kept_buffer_bytes(c.limit, c.threads, c.buffers, USUAL), c.expected);
    }
}

TEST(FileBudget, AFileAboveTheLargestNeverFitsOneAtTheLargestDoes) {
    InFlight in_flight;
    const std::uint64_t limit = limit_for_largest(1000);
    EXPECT_FALSE(in_flight.reserve(1001, limit).has_value());
    EXPECT_EQ(in_flight.reserved(), 0u);
    {
        auto held = in_flight.reserve(1000, limit);
        ASSERT_TRUE(held.has_value());
        EXPECT_EQ(held->bytes(), scan_cost(1000));
        EXPECT_EQ(in_flight.reserved(), scan_cost(1000));
        // Moving hands the bytes over; they are given back once.
        Reservation moved = std::move(*held);
        held.reset();
        EXPECT_EQ(in_flight.reserved(), scan_cost(1000));
    }
    EXPECT_EQ(in_flight.reserved(), 0u);
}

TEST(FileBudget, WithoutALimitNothingIsReservedOrRefused) {
    InFlight in_flight;
    auto held = in_flight.reserve(UNLIMITED, UNLIMITED);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->bytes(), 0u);
    EXPECT_EQ(in_flight.reserved(), 0u);
}

// Waits until `n` calls are queued in `in_flight`.
void wait_for_waiters(const InFlight& in_flight, std::size_t n) {
    while (in_flight.waiting() < n) std::this_thread::yield();
}

TEST(FileBudget, FilesThatFitOnlyOneAtATimeWaitInArrivalOrder) {
    InFlight in_flight;
    const std::uint64_t limit = limit_for_largest(1000);
    auto first = in_flight.reserve(600, limit);
    ASSERT_TRUE(first.has_value());

    // A second big file waits for the first; a small one that would fit beside the
    // first queues behind it rather than overtake it. The big one keeps its room
    // until the small one has its own, so what the small one sees tells who came first.
    std::atomic<bool> big_got{false};
    std::atomic<bool> small_done{false};
    std::atomic<std::uint64_t> reserved_when_small_got{0};
    std::thread big([&] {
        auto held = in_flight.reserve(600, limit);
        EXPECT_TRUE(held.has_value());
        big_got = true;
        while (!small_done.load()) std::this_thread::yield();
    });
    wait_for_waiters(in_flight, 1);
    std::thread small([&] {
        auto held = in_flight.reserve(10, limit);
        EXPECT_TRUE(held.has_value());
        reserved_when_small_got = in_flight.reserved();
        small_done = true;
    });
    wait_for_waiters(in_flight, 2);
    EXPECT_FALSE(big_got.load());
    EXPECT_FALSE(small_done.load());
    EXPECT_EQ(in_flight.reserved(), scan_cost(600));

    first.reset();
    big.join();
    small.join();
    EXPECT_EQ(reserved_when_small_got.load(), scan_cost(600) + scan_cost(10));
    EXPECT_EQ(in_flight.reserved(), 0u);
    EXPECT_EQ(in_flight.waiting(), 0u);
}

// A scan that grows (the views of a decoded result) widens its reservation: at once
// when there is room, never past the largest file, and, when two scans that each hold
// room both grow past what is left, neither waits for the other: each gives its room
// up while it waits, and both get the whole in turn.
TEST(FileBudget, AReservationGrowsWithTheScanWithoutDeadlock) {
    InFlight in_flight;
    const std::uint64_t limit = limit_for_largest(1000);
    auto held = in_flight.reserve(100, limit);
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(in_flight.extend(*held, 400, limit));
    EXPECT_EQ(held->bytes(), scan_cost(400));
    EXPECT_FALSE(in_flight.extend(*held, 1001, limit));
    EXPECT_EQ(held->bytes(), scan_cost(400)) << "a growth that never fits leaves the reservation as it was";
    EXPECT_EQ(in_flight.reserved(), scan_cost(400));
    Reservation none;
    EXPECT_TRUE(in_flight.extend(none, 50, UNLIMITED));
    EXPECT_EQ(none.bytes(), 0u);

    std::atomic<int> grown{0};
    // Each holds 400 bytes' room of 1000 and grows to 700.
    std::thread other([&] {
        auto mine = in_flight.reserve(400, limit);
        EXPECT_TRUE(mine.has_value());
        EXPECT_TRUE(in_flight.extend(*mine, 700, limit));
        EXPECT_EQ(mine->bytes(), scan_cost(700));
        ++grown;
    });
    // The other one cannot grow beside this one's room: it waits, holding nothing.
    wait_for_waiters(in_flight, 1);
    EXPECT_EQ(in_flight.reserved(), scan_cost(400));
    EXPECT_TRUE(in_flight.extend(*held, 700, limit));
    EXPECT_EQ(held->bytes(), scan_cost(700));
    ++grown;
    held.reset();
    other.join();
    EXPECT_EQ(grown.load(), 2);
    EXPECT_EQ(in_flight.reserved(), 0u);
    EXPECT_EQ(in_flight.waiting(), 0u);
}

TEST(FileBudget, ManyThreadsNeverHoldMoreThanTheBudget) {
    InFlight in_flight;
    const std::uint64_t limit = limit_for_largest(1000);
    std::atomic<std::uint64_t> peak{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const std::uint64_t bytes = 1 + static_cast<std::uint64_t>((t * 131 + i * 17) % 1000);
                auto held = in_flight.reserve(bytes, limit);
                ASSERT_TRUE(held.has_value());
                const std::uint64_t now = in_flight.reserved();
                std::uint64_t seen = peak.load();
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(peak.load(), in_flight_budget(limit));
    EXPECT_EQ(in_flight.reserved(), 0u);
}

}  // namespace
