#pragma once
// php_vm::RunDeadline: the deadline of one interpreter run, which another thread may
// bring forward or cancel. The scanner hands one to each run it queues; when it stops
// waiting for the run's answer it cancels it: the deadline moves to now and the
// cancellation flag is set, which the interpreter reads on every step (a relaxed load),
// so the run ends at its next step, however long its steps take and whether or not
// its own deadline has passed, instead of holding its thread. The library's deadline
// checks inside its own loops read the moved deadline.
//
//   auto deadline = std::make_shared<php_vm::RunDeadline>();
//   // on the run's thread:
//   deadline->bring_forward(Clock::now() + budget);
//   vm.set_deadline(deadline);
//   (void)vm.execute(source);
//   // on the waiting thread, when it gives up:
//   deadline->cancel();
//
// Threads: any number of threads may read it, bring it forward and cancel it at
// once; every operation is lock-free. It only ever moves earlier.

#include <atomic>
#include <chrono>

namespace php_vm {

class RunDeadline {
public:
    using Clock = std::chrono::steady_clock;

    // No deadline yet: the latest instant the clock has.
    RunDeadline() noexcept : at_(Clock::time_point::max().time_since_epoch().count()) {}
    explicit RunDeadline(Clock::time_point at) noexcept : at_(at.time_since_epoch().count()) {}
    RunDeadline(const RunDeadline&) = delete;
    RunDeadline& operator=(const RunDeadline&) = delete;

    Clock::time_point at() const noexcept {
        return Clock::time_point(Clock::duration(at_.load(std::memory_order_relaxed)));
    }
    // Whether the current time is after the deadline (strictly, as the interpreter's
    // own deadline test).
    bool passed() const noexcept { return Clock::now() > at(); }
    // Moves the deadline to `to` when that is earlier; a later instant changes nothing.
    void bring_forward(Clock::time_point to) noexcept {
        const Clock::rep wanted = to.time_since_epoch().count();
        Clock::rep current = at_.load(std::memory_order_relaxed);
        while (wanted < current &&
               !at_.compare_exchange_weak(current, wanted, std::memory_order_relaxed, std::memory_order_relaxed)) {
        }
    }
    // Nobody waits for the run's answer any more: the deadline moves to now, and the
    // run's owner can tell, by cancelled(), that what it would harvest is not wanted.
    void cancel() noexcept {
        cancelled_.store(true, std::memory_order_relaxed);
        bring_forward(Clock::now());
    }
    bool cancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }
    // The flag behind cancelled(), for a reader that keeps a pointer to it.
    const std::atomic<bool>& cancelled_flag() const noexcept { return cancelled_; }

private:
    std::atomic<Clock::rep> at_;
    std::atomic<bool> cancelled_{false};
};

// The flag of a run that nobody can cancel.
inline const std::atomic<bool> NEVER_CANCELLED{false};

}  // namespace php_vm
