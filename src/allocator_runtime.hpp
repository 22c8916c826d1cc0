#pragma once
// allocator_runtime: tuning of the C library's allocator, from which the memory
// budget takes every block, and the periodic trimmer that gives free heap memory back
// to the operating system.
//
//   allocator_runtime::configure_mallopt();          // first thing in main
//   auto trimmer = allocator_runtime::MallocTrimmer::for_detached();
//   ...
//   std::move(trimmer).stop();
//
// MALVEX_TRIM_INTERVAL_MS sets the pause between trims in milliseconds: an unsigned
// decimal (one leading "+" allowed), 0 for none; anything else means 1000.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "utils/thread.hpp"

namespace allocator_runtime {

inline constexpr std::uint64_t DEFAULT_TRIM_INTERVAL_MS = 1000;

// At most two malloc arenas: the scanner's threads would otherwise each keep an
// arena of freed memory. The result is ignored.
void configure_mallopt();
// Returns free heap memory to the system, keeping nothing reserved at the top of the
// heap. The result is ignored.
void glibc_malloc_trim();

// The interval a text of MALVEX_TRIM_INTERVAL_MS stands for; none (the variable
// unset) and every malformed text give the default.
std::uint64_t parse_trim_interval_ms(std::optional<std::string_view> text);
// The interval from the environment.
std::uint64_t trim_interval_ms();

// A background thread "malloc-trimmer" that trims the heap once per interval. The
// owner is the only one to touch it; the thread shares nothing but its stop state,
// whose condition variable wakes the thread at once when it is told to stop.
class MallocTrimmer {
public:
    // One operation under two names, for the resident daemon and the one-shot scan:
    // start with the interval from the environment.
    static MallocTrimmer for_resident();
    static MallocTrimmer for_detached();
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
