/*
 * Tests a circuit breaker that opens at the fifth error in a row, then lets one probe request
 * through per 60,000 ms until a success closes it. Callers ask allows_request before sending and
 * report the result with record_error or record_success. The time is passed in as milliseconds, so
 * the tests step through the intervals without waiting.
 */
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/cloudonly/client.hpp"
#include "support/log_capture.hpp"

namespace breaker_test {

using cloudonly::client::BreakerState;

// Matched as part of a log line and counted, so a second opening message would be noticed.
constexpr const char* OPENED = "circuit breaker opened after 5 consecutive errors; one probe every 60000ms";
constexpr const char* CLOSED = "[cloud] circuit breaker closed: probe succeeded, traffic resumes";

TEST(BreakerTest, FifthErrorOpensOnceAndProbesFollowTheInterval) {
    support::LogCapture log("trace");
    BreakerState breaker;
    const std::uint64_t t0 = 1'000'000;
    for (std::uint32_t i = 1; i <= 4; ++i) EXPECT_EQ(breaker.record_error(t0), i);
    EXPECT_FALSE(breaker.open.load());
    EXPECT_TRUE(breaker.allows_request(t0));
    EXPECT_EQ(breaker.record_error(t0), 5u);
    EXPECT_TRUE(breaker.open.load());
    EXPECT_EQ(breaker.opened_at_ms.load(), t0);
    // Errors on an open breaker still raise the count, but must not move the opening time, or
    // steady errors would keep pushing the first probe back.
    EXPECT_EQ(breaker.record_error(t0 + 5), 6u);
    EXPECT_EQ(breaker.opened_at_ms.load(), t0);
    EXPECT_EQ(log.count(OPENED), 1u) << log.lines();

    EXPECT_FALSE(breaker.allows_request(t0 + 59'999));
    EXPECT_TRUE(breaker.allows_request(t0 + 60'000));
    EXPECT_FALSE(breaker.allows_request(t0 + 60'000));  // the probe is taken
    EXPECT_TRUE(log.contains("[cloud] circuit breaker half-open: releasing one probe request"));
    // A failed probe: the next one comes a full interval after it, not after the opening.
    breaker.record_error(t0 + 60'010);
    EXPECT_TRUE(breaker.open.load());
    // The interval runs from the release of the probe at t0 + 60,000, not from its failure at t0 +
    // 60,010: the next probe is allowed at t0 + 120,000, just 59,990 ms after that failure.
    EXPECT_FALSE(breaker.allows_request(t0 + 119'999));
    EXPECT_TRUE(breaker.allows_request(t0 + 120'000));

    breaker.record_success();
    EXPECT_FALSE(breaker.open.load());
    EXPECT_EQ(breaker.consecutive_errors.load(), 0u);
    EXPECT_TRUE(breaker.allows_request(t0 + 120'001));
    EXPECT_EQ(log.count(CLOSED), 1u);
    EXPECT_EQ(log.count(OPENED), 1u);
}

TEST(BreakerTest, SuccessOnAClosedBreakerOnlyClearsTheCount) {
    support::LogCapture log("trace");
    BreakerState breaker;
    breaker.record_error(10);
    breaker.record_error(10);
    breaker.record_success();
    EXPECT_EQ(breaker.consecutive_errors.load(), 0u);
    EXPECT_EQ(breaker.record_error(10), 1u);
    EXPECT_FALSE(log.contains("circuit breaker closed"));
}

TEST(BreakerTest, OpenFlagWithoutTimestampProbesAfterOneInterval) {
    BreakerState breaker;
    // Sets the flag directly, leaving opened_at_ms at its initial value; the interval is then
    // counted from time 0.
    breaker.open.store(true);
    EXPECT_FALSE(breaker.allows_request(59'999));
    EXPECT_TRUE(breaker.allows_request(60'000));
    // A timestamp ahead of the clock counts as no time elapsed.
    breaker.opened_at_ms.store(500'000);
    // 100 - 500,000 in unsigned arithmetic would wrap to a huge elapsed time and release a probe.
    EXPECT_FALSE(breaker.allows_request(100));
}

TEST(BreakerTest, ConcurrentCallersGetExactlyOneProbeAndOneOpening) {
    support::LogCapture log("trace");
    BreakerState breaker;
    std::atomic<int> probes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) breaker.record_error(1000);
        });
    }
    for (auto& t : threads) t.join();
    threads.clear();
    // 8 threads with 10 errors each: no increment may be lost.
    EXPECT_EQ(breaker.consecutive_errors.load(), 80u);
    EXPECT_EQ(log.count("[cloud] circuit breaker opened after"), 1u);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // 61,000 is exactly one interval after the opening at 1,000, so the probe is due for
            // all eight threads at once and just one may win it.
            if (breaker.allows_request(61'000)) ++probes;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(probes.load(), 1);
}

TEST(BreakerTest, ProcessClockIsMonotonicMilliseconds) {
    const auto a = cloudonly::client::process_clock_ms();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // sleep_for waits at least the given time, so the difference may be larger than 5 but not
    // smaller.
    EXPECT_GE(cloudonly::client::process_clock_ms(), a + 5);
}

}  // namespace breaker_test
