#pragma once
// diagnostic_allocator::DiagnosticAllocator: the scanner's memory budget. Every heap
// allocation of the scanner's own code is charged against a byte budget before the
// memory is taken and given back when it is released. When the budget cannot cover a
// request the process runs the program's out-of-memory exit hook (the scanner writes
// its detached scan's done marker there), prints a fixed report with the figures and a
// raw backtrace to standard error and ends with exit code 7.
//
// `ALLOCATOR` is the one process-wide instance; the scanner program routes the whole
// operator new/delete family through it (diagnostic_allocator_hooks.cpp, linked into
// `malvex` only). Other instances exist only for tests of the arithmetic.
//
// Thread safety: every member may be called from any thread at any time. The
// counters change only through atomic operations; no lock is ever taken, so the
// allocation path cannot deadlock and the report path does not need the heap.
//
// Invariant: `limit() - remaining()` is the sum of the requested sizes of all live
// blocks, and `remaining()` never exceeds `limit()` and never wraps below zero: a
// charge that does not fit is refused instead of being subtracted and undone.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace diagnostic_allocator {

inline constexpr std::uint64_t UNLIMITED = UINT64_MAX;

// Run by oom_exit before its report. It must be async-signal-safe and must not
// allocate: the budget is exhausted, and other threads may be failing at once.
using OomExitHook = void (*)() noexcept;

class DiagnosticAllocator {
public:
    constexpr DiagnosticAllocator() = default;
    DiagnosticAllocator(const DiagnosticAllocator&) = delete;
    DiagnosticAllocator& operator=(const DiagnosticAllocator&) = delete;

    // Block-level hooks, for callers that know each block's size and alignment.
    // A budget breach never returns (oom_exit); null means the C library itself
    // failed while budget was left, and nothing stays charged for it.
    void* alloc(std::size_t size, std::size_t alignment);
    void* alloc_zeroed(std::size_t size, std::size_t alignment);
    // Null leaves the old block valid and unchanged, and the counters as they were.
    // Growth beyond the budget reports `new_size`, not the growth.
    void* realloc(void* block, std::size_t old_size, std::size_t alignment, std::size_t new_size);
    void dealloc(void* block, std::size_t size, std::size_t alignment);

    // Blocks for operator new, which must be released without a size: the requested
    // size is kept in a 16-byte header in front of the block, and only that size is
    // charged (the header, like the C library's own overhead, is not). `alignment` is
    // a power of two; blocks are always at least 16-byte aligned. A budget breach
    // never returns; null means the C library failed (or the size cannot be
    // represented) and nothing stays charged.
    void* new_block(std::size_t size, std::size_t alignment);
    // Releases a block of new_block and gives back exactly its charged size; null is
    // ignored.
    void delete_block(void* block) noexcept;

    // The budget primitives under every hook. try_charge takes `bytes` from
    // `remaining` only when at least that much is left (so the budget may reach
    // exactly 0) and reports whether it did; uncharge gives bytes back.
    bool try_charge(std::uint64_t bytes) noexcept;
    void uncharge(std::uint64_t bytes) noexcept;

    // False, with both counters unchanged, when more than `new_limit` bytes are
    // charged already. A limit equal to the bytes charged is accepted.
    bool set_limit(std::uint64_t new_limit) noexcept;
    // Bytes charged now, from a consistent reading of both counters. Always returns,
    // even while another thread keeps changing the limit.
    std::uint64_t allocated() const noexcept;
    std::uint64_t limit() const noexcept { return limit_.load(); }
    std::uint64_t remaining() const noexcept { return remaining_.load(); }

    // Writes the out-of-memory report to standard error (write errors ignored) and
    // returns; does nothing while another report is being written.
    void report_oom(std::uint64_t requested) noexcept;
    // Exit hook, report, then _exit(7): no destructors, exit handlers or buffered
    // output run. Only the first thread to get here writes a report; later ones end
    // the process at once.
    [[noreturn]] void oom_exit(std::uint64_t requested) noexcept;
    // The same end for a request the budget covered but the C library could not
    // serve (an address-space or cgroup limit, a size it cannot represent): the
    // report says so instead of naming a budget breach.
    [[noreturn]] void refused_exit(std::uint64_t requested) noexcept;
    // Sets the hook oom_exit runs; null runs none. Meant for start-up.
    void set_oom_exit_hook(OomExitHook hook) noexcept { oom_exit_hook_.store(hook); }

private:
    enum class Cause : std::uint8_t { BudgetExceeded, SystemRefused };
    // Steps of the report after `reporting_` has been claimed.
    void write_report(std::uint64_t requested, Cause cause) noexcept;
    [[noreturn]] void end_process(std::uint64_t requested, Cause cause) noexcept;

    std::atomic<std::uint64_t> remaining_{UNLIMITED};
    std::atomic<std::uint64_t> limit_{UNLIMITED};
    std::atomic<bool> reporting_{false};
    std::atomic<OomExitHook> oom_exit_hook_{nullptr};
};

// The process-wide budget; unlimited until set_limit succeeds. Constant-initialised,
// so allocations made during static initialisation are already charged correctly.
extern constinit DiagnosticAllocator ALLOCATOR;

// Takes one short backtrace so that the C library loads its unwinder now: the
// out-of-memory report must not need to load it (and allocate) later. The program
// entry calls it once at start-up.
void warm_up_unwinder() noexcept;

}  // namespace diagnostic_allocator
