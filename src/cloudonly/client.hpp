#pragma once
// cloudonly::client: the state the cloud clients share. `BreakerState` is the
// consecutive-error circuit breaker: one instance, held by std::shared_ptr, is
// handed to every cloud client of a scanner so that a failing service stops
// receiving traffic from all of them at once. Every field is updated without a
// lock, so any thread may touch it at any time.

#include <array>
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

// Whether submissions may be streamed. `enabled` is read from
// MALVEX_CLOUDONLY_STREAM_UPLOAD when the state is made and never changes.
struct StreamState {
    bool enabled = enabled_by_env();
    std::atomic<bool> proven{false};
    std::atomic<bool> buffered_only{false};

    // Unset or blank: on; "0", "no", "off", "false" (any case): off; anything else: on.
    static bool enabled_by_env();
};

// 16 bytes from /dev/urandom; should that fail, the clock and the process id (with
// a warning).
std::array<std::uint8_t, 16> random_scan_id();

}  // namespace cloudonly::client
