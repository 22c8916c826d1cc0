#pragma once
// Processor time, for tests whose limit is about work. On a loaded machine a thread
// may wait for a processor far longer than it runs, so the wall clock says how busy
// the machine was; the processor time a thread used says how much it did.
//
//   const auto start = support::thread_cpu_time();
//   work();
//   EXPECT_LE(support::thread_cpu_time() - start, 150ms);
//
// For "it stops soon after being told": read the worker's clock from the thread that
// tells it, right after telling, and compare with what the worker used by its end.

#include <pthread.h>
#include <time.h>

#include <chrono>

namespace support {

inline std::chrono::nanoseconds cpu_time_of(clockid_t clock) {
    timespec now{};
    if (clock_gettime(clock, &now) != 0) return std::chrono::nanoseconds::zero();
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The processor time the calling thread has used.
inline std::chrono::nanoseconds thread_cpu_time() { return cpu_time_of(CLOCK_THREAD_CPUTIME_ID); }

// The processor time `thread` (a live thread of this process) has used, read from any thread.
inline std::chrono::nanoseconds thread_cpu_time(pthread_t thread) {
    clockid_t clock{};
    if (pthread_getcpuclockid(thread, &clock) != 0) return std::chrono::nanoseconds::zero();
    return cpu_time_of(clock);
}

}  // namespace support
