#pragma once
// allocator_runtime: tuning of the C library's allocator, from which the memory
// budget takes every block, and the periodic trimmer that gives free heap memory back
// to the operating system.
//
//   allocator_runtime::configure_mallopt();          // first thing in main
//   auto trimmer = allocator_runtime::MallocTrimmer::for_detached(interval_ms);
//   ...
//   std::move(trimmer).stop();
//
// MALVEX_TRIM_INTERVAL_MS sets the pause between trims in milliseconds: an unsigned
// decimal (one leading "+" allowed), 0 for none; anything else means 1000. The
// programs take it into their settings at start (the daemon's ResidentConfig, the
// one-shot scan's command line) and start the trimmer with it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "base/environment.hpp"
#include "utils/thread.hpp"

namespace allocator_runtime {

inline constexpr std::uint64_t DEFAULT_TRIM_INTERVAL_MS = 1000;

// At most two malloc arenas: the scanner's threads would otherwise each keep an
// arena of freed memory. The result is ignored.
void configure_mallopt();
// Returns free heap memory to the system, keeping nothing reserved at the top of the
// heap. The result is ignored.
void glibc_malloc_trim();

// Lets one caller through per interval, from any number of threads at once: the
// first call passes, and then the first call at least `interval` after the last
// one that passed.
class TrimGate {
public:
    explicit TrimGate(std::chrono::steady_clock::duration interval) : interval_(interval) {}
    bool try_pass(std::chrono::steady_clock::time_point now);

private:
    static constexpr auto NEVER = std::numeric_limits<std::chrono::steady_clock::rep>::min();
    std::chrono::steady_clock::duration interval_;
    std::atomic<std::chrono::steady_clock::rep> last_pass_{NEVER};
};

// How often the trims a scan asks for on its way (after each cycle, each interpreter
// run, each emptied pattern cache) go through, over the whole process. A trim walks
// both arenas under their locks and hands every free page back with one madvise
// each, which the scanning threads then fault in again, and the page-table flush
// interrupts every core the process runs on: after every one of a few hundred
// interpreter runs that cost more than the runs. The periodic trimmer gives memory
// back at the same pace anyway.
inline constexpr std::chrono::milliseconds RATE_LIMITED_TRIM_EVERY{1000};

// glibc_malloc_trim, unless a rate-limited trim already went through within
// RATE_LIMITED_TRIM_EVERY.
void glibc_malloc_trim_rate_limited();

// The interval a text of MALVEX_TRIM_INTERVAL_MS stands for; none (the variable
// unset) and every malformed text give the default.
std::uint64_t parse_trim_interval_ms(std::optional<std::string_view> text);
// The interval MALVEX_TRIM_INTERVAL_MS of `env` gives.
std::uint64_t trim_interval_ms(const environment::Snapshot& env);

// A background thread "malloc-trimmer" that trims the heap once per interval. The
// owner is the only one to touch it; the thread shares nothing but its stop state,
// whose condition variable wakes the thread at once when it is told to stop.
class MallocTrimmer {
public:
    // One operation under two names, for the resident daemon and the one-shot scan:
    // start with the interval their settings took from the environment.
    static MallocTrimmer for_resident(std::uint64_t interval_ms);
    static MallocTrimmer for_detached(std::uint64_t interval_ms);
    // A thread that cannot be started ends the program ("failed to spawn
    // malloc-trimmer thread: <reason>"). `trim` replaces glibc_malloc_trim in tests.
    static MallocTrimmer start(std::uint64_t interval_ms,
                               std::function<void()> trim = glibc_malloc_trim);

    MallocTrimmer(MallocTrimmer&&) noexcept = default;
    MallocTrimmer& operator=(MallocTrimmer&&) noexcept;
    MallocTrimmer(const MallocTrimmer&) = delete;
    MallocTrimmer& operator=(const MallocTrimmer&) = delete;
    // Without stop(): tells the thread to stop and returns at once; the thread ends
    // without trimming again.
    ~MallocTrimmer();

    // Tells the thread to stop and waits for it: it is woken at once, so this takes
    // no longer than a trim already under way. A failure inside the thread is
    // swallowed.
    void stop() &&;

    struct StopState;

private:
    MallocTrimmer(std::shared_ptr<StopState> stop_state, utils::JoinHandle thread);
    void raise_stop_flag();

    std::shared_ptr<StopState> stop_flag_;
    std::optional<utils::JoinHandle> thread_;
};

}  // namespace allocator_runtime
