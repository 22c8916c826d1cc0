#pragma once
// cloudonly::client: the state the cloud clients share. `BreakerState` is the
// consecutive-error circuit breaker: one instance, held by std::shared_ptr, is
// handed to every cloud client of a scanner so that a failing service stops
// receiving traffic from all of them at once. Every field is updated without a
// lock, so any thread may touch it at any time.

#include <atomic>
#include <cstdint>

namespace cloudonly::client {

struct BreakerState {
    // Time of the opening or of the latest probe, in milliseconds on the process clock.
    std::atomic<std::uint64_t> opened_at_ms{0};
    // Least time between two probes while open.
    std::uint64_t probe_interval_ms = 60'000;
    // Failures since the last success.
    std::atomic<std::uint32_t> consecutive_errors{0};
    std::atomic<bool> open{false};
};

}  // namespace cloudonly::client
