#pragma once
// php_vm::run_work: the work meter of the sandbox run on this thread. A single library
// call or operator can do work far beyond its own step: one str_replace with thousands
// of searches, a loose comparison of two large arrays, a hash of a long string. Every
// loop whose work grows with its input charges that work here as it goes, in units of
// about one byte scanned, copied or compared (an entry visited counts ENTRY units);
// every UNITS_PER_STEP units are one step of the run, and the run's deadline is read
// every UNITS_PER_CHECK units, so that no call runs more than a fraction of a
// millisecond past the deadline, nor past the step limit.
//
//   run_work::Meter meter(vm);                    // the run on this thread (the evaluator)
//   for (const auto& term : terms) {              // a library loop
//       if (!run_work::charge(subject.size())) return not_handled;
//       ...
//   }
//   if (meter.stopped()) return timeout;          // the evaluator, at its next step
//
// Once the meter has stopped (the deadline passed, the run was cancelled, or the
// charged steps took the run past its step limit) every charge answers false: a
// library call stops and answers not handled, a comparison stops with whatever it
// has, and the evaluator ends the run at its next step with Timeout (or
// InstructionLimit), whatever the call answered.
//
// Threads: a meter belongs to the thread that made it and is charged by the code that
// runs on that thread. Meters nest like run budgets (run_memory.hpp): the newest one
// is the thread's current meter until it ends. Outside a run nothing is charged and
// every charge answers true.

#include <chrono>
#include <cstdint>
#include <optional>

namespace php_vm {
class PhpVm;
}

namespace php_vm::run_work {

// Work units per step of the run. A step of the interpreter takes of the order of a
// microsecond; a unit, a byte of a memory-bound loop, about a nanosecond.
inline constexpr std::uint64_t UNITS_PER_STEP = 1024;
// Work units between two readings of the clock: some tens of microseconds of work.
inline constexpr std::uint64_t UNITS_PER_CHECK = std::uint64_t{1} << 16;
// What visiting one entry of an array (a hash, a key lookup, a copy of the value)
// costs, beside the bytes it compares or copies.
inline constexpr std::uint64_t ENTRY = 16;

class Meter {
public:
    // Charges the steps to `vm`'s step count and reads `vm`'s deadline; `vm` must
    // outlive the meter.
    explicit Meter(PhpVm& vm) noexcept;
    ~Meter();
    Meter(const Meter&) = delete;
    Meter& operator=(const Meter&) = delete;

    // Adds `units` of work; false once the meter has stopped. Inline: it sits in the
    // inner loops of the library.
    bool charge(std::uint64_t units) noexcept {
        if (stopped_) [[unlikely]]
            return false;
        pending_ += units;
        if (pending_ < UNITS_PER_CHECK) [[likely]]
            return true;
        return settle();
    }
    // Whether the deadline, a cancellation or the step limit stopped the meter: sticky
    // until the run ends.
    bool stopped() const noexcept { return stopped_; }
    // Stops the meter as a passed deadline does.
    void stop() noexcept { stopped_ = true; }
    // The time left before the run's deadline (zero once it has passed); none without
    // a deadline.
    std::optional<std::chrono::nanoseconds> time_left() const noexcept;

private:
    // Turns the pending units into steps and reads the limits.
    bool settle() noexcept;

    PhpVm& vm_;
    std::uint64_t pending_ = 0;  // units not yet counted as steps
    bool stopped_ = false;
    Meter* outer_;  // the meter that was current before this one
};

namespace detail {
// The thread's current meter, or null outside any run.
inline constinit thread_local Meter* current = nullptr;
}  // namespace detail

// Charges the thread's run: false once its meter has stopped; always true outside a run.
inline bool charge(std::uint64_t units) noexcept {
    Meter* meter = detail::current;
    return meter == nullptr || meter->charge(units);
}
// Charges `entries` entries of an array and `bytes` bytes together.
inline bool charge_entries(std::uint64_t entries, std::uint64_t bytes = 0) noexcept {
    return charge(entries * ENTRY + bytes);
}
// Whether the thread's run has stopped on its time or steps (never outside a run).
inline bool stopped() noexcept {
    const Meter* meter = detail::current;
    return meter != nullptr && meter->stopped();
}

// For work that cannot look at the clock once it has started (one search of a regular
// expression engine): the time the thread's run has left before its deadline, none
// outside a run or without a deadline.
std::optional<std::chrono::nanoseconds> time_left() noexcept;
// What such work may overrun the deadline by.
inline constexpr std::chrono::nanoseconds AFFORD_SLACK = std::chrono::milliseconds(2);
// Whether work that may take up to `worst` ends by the deadline, AFFORD_SLACK past it
// at most: always outside a run or without a deadline. When it would not, the run
// stops as at its deadline, without doing the work, and the answer is false; a stopped
// run affords nothing.
bool afford(std::chrono::nanoseconds worst) noexcept;
// Stops the thread's run as at its deadline (nothing outside a run): for work that
// found out part-way that it could not end in time.
void stop() noexcept;

}  // namespace php_vm::run_work
