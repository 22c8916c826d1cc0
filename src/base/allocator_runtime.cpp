/*
 * Limits glibc's malloc to two arenas and returns free heap memory to the system, on request or at
 * intervals from a background thread. Scan code asks through a gate shared by the whole process,
 * while the trimmer thread calls its trim function after each wait and does not consult the gate.
 * The trimmer object and its thread hold the stop state jointly, so the thread can still read it
 * after the object is gone.
 */
#include "base/allocator_runtime.hpp"

#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/environment.hpp"
#include "utils/error.hpp"

namespace allocator_runtime {

struct MallocTrimmer::StopState {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;  // guarded by mutex

    // Sleeps one interval; true when told to stop meanwhile (or before). Waits in
    // steps of at most a day, so that no interval overflows the clock arithmetic.
    bool wait(std::uint64_t interval_ms) {
        constexpr std::uint64_t STEP_MS = 24ULL * 3600 * 1000;
        std::unique_lock lock(mutex);
        // The body runs at least once, so an interval of 0 still looks at `stop`. An interval of
        // 36 hours waits 24 and then 12. The predicate is checked before sleeping, which catches a
        // stop raised earlier.
        do {
            const std::uint64_t step = std::min(interval_ms, STEP_MS);
            if (wake.wait_for(lock, std::chrono::milliseconds(step), [this] { return stop; })) return true;
            interval_ms -= step;
        } while (interval_ms > 0);
        return stop;
    }
    void raise() {
        {
            // Without the mutex the flag could change between the waiter's check and its sleep,
            // and the notification would be lost.
            std::lock_guard lock(mutex);
            stop = true;
        }
        wake.notify_all();
    }
};

void configure_mallopt() { ::mallopt(M_ARENA_MAX, 2); }

void glibc_malloc_trim() {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator owns the heap: glibc's arenas are unused, and trimming
    // them from several threads at once crashes.
#else
    ::malloc_trim(0);
#endif
}

bool TrimGate::try_pass(std::chrono::steady_clock::time_point now) {
    const auto now_ticks = now.time_since_epoch().count();
    auto last = last_pass_.load(std::memory_order_acquire);
    // Only the caller that moves the mark forward passes.
    while (last == NEVER || now_ticks - last >= interval_.count()) {
        // A failed exchange reloads `last` and the loop tests again. With an interval of 1000 and
        // a mark of 5000, two callers at 6000 both get here; one moves the mark, the other then
        // sees 6000 - 6000 = 0 and is turned away. The weak form may also fail without a rival,
        // which the loop absorbs.
        if (last_pass_.compare_exchange_weak(last, now_ticks, std::memory_order_acq_rel)) return true;
    }
    return false;
}

void glibc_malloc_trim_rate_limited() {
    static TrimGate gate(RATE_LIMITED_TRIM_EVERY);
    if (gate.try_pass(std::chrono::steady_clock::now())) glibc_malloc_trim();
}

std::uint64_t parse_trim_interval_ms(std::optional<std::string_view> text) {
    if (!text) return DEFAULT_TRIM_INTERVAL_MS;
    std::string_view digits = *text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // from_chars alone would accept a leading minus and stop at the first non-digit.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return DEFAULT_TRIM_INTERVAL_MS;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Only digits are left, so what fails here is a number beyond 64 bits, such as
    // 18446744073709551616. "++5" was already refused above, as just one plus is removed.
    if (ec != std::errc() || end != digits.data() + digits.size()) return DEFAULT_TRIM_INTERVAL_MS;
    return value;
}

std::uint64_t trim_interval_ms(const environment::Snapshot& env) {
    const auto& value = env.get(environment::Var::MalvexTrimIntervalMs);
    return parse_trim_interval_ms(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

MallocTrimmer MallocTrimmer::for_resident(std::uint64_t interval_ms) { return start(interval_ms); }

MallocTrimmer MallocTrimmer::for_detached(std::uint64_t interval_ms) { return start(interval_ms); }

MallocTrimmer MallocTrimmer::start(std::uint64_t interval_ms, std::function<void()> trim) {
    auto stop_flag = std::make_shared<StopState>();
    // The loop waits before it trims, so the first trim comes one interval after the start, and a
    // stop during the wait ends the thread without another.
    auto thread = utils::spawn_thread(
        "malloc-trimmer", 0, [stop_flag, interval_ms, trim = std::move(trim)] {
            while (!stop_flag->wait(interval_ms)) trim();
        });
    if (!thread) {
        utils::fatal(
            fmt::format("failed to spawn malloc-trimmer thread: {}", thread.error().message()));
    }
    return MallocTrimmer(std::move(stop_flag), std::move(*thread));
}

MallocTrimmer::MallocTrimmer(std::shared_ptr<StopState> stop_flag,
                             utils::JoinHandle thread)
    : stop_flag_(std::move(stop_flag)), thread_(std::move(thread)) {}

MallocTrimmer& MallocTrimmer::operator=(MallocTrimmer&& other) noexcept {
    if (this != &other) {
        // Must precede the overwriting of `stop_flag_`; afterwards this object could no longer
        // reach the old thread to stop it.
        raise_stop_flag();
        stop_flag_ = std::move(other.stop_flag_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

MallocTrimmer::~MallocTrimmer() { raise_stop_flag(); }

void MallocTrimmer::raise_stop_flag() {
    // Null after a move or after stop(), which makes the destructor harmless in both cases.
    if (stop_flag_) stop_flag_->raise();
}

void MallocTrimmer::stop() && {
    // Raised before the join, which would otherwise wait for a loop that has no other way to end.
    raise_stop_flag();
    if (thread_) {
        (void)thread_->join();
        thread_.reset();
    }
    stop_flag_.reset();
}

}  // namespace allocator_runtime
