#pragma once
// scanner::file_budget: the part of the process memory budget that the scans of files
// may hold, and the reservations that keep the files scanned at once within it. A
// file whose scan alone would not fit is not read at all (its caller reports it and
// the scan goes on); any other file reserves what its scan costs before its content
// is read, and gives it back when its scan ends.
//
//   auto held = file_budget::InFlight::process().reserve(content_bytes, config.memory_limit);
//   if (!held) ... too large for the budget: report it, do not read it
//   ... read and scan the file while `held` lives
//
// The figures are estimates from the content's size, so that the check per file is a
// few atomic operations: no reading of the process's own memory figures.
//
// Threads: one InFlight is shared by every thread that scans files. reserve blocks
// while the reservations held leave too little room; each holder is scanning one file
// and holds nothing else, so the wait ends when files in flight are done. Waiters are
// served in arrival order, so a big file is not starved by a stream of small ones.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>

namespace scanner::file_budget {

// A memory limit of this value means none: nothing is reserved and no file is too large.
inline constexpr std::uint64_t UNLIMITED = std::numeric_limits<std::uint64_t>::max();

// Bytes that scanning one byte of content may hold at once: the content, the views
// (each lossy conversion turns an invalid UTF-8 byte into a 3-byte replacement
// character, and a view's steps keep several buffers of that size alive) and the
// matching. Measured peaks of a whole scan of one file, per content byte: about 4 for
// PHP source, 6 for base64-heavy code, 10 for binary data, 20 for PHP whose bytes are
// invalid UTF-8; the rest is margin.
inline constexpr std::uint64_t SCAN_COST_FACTOR = 24;

// The files in flight hold at most 1/N of the process budget together; the rest is
// for the engines, the scan list, the interpreter pool and the buffers each thread
// keeps between files.
inline constexpr std::uint64_t IN_FLIGHT_SHARE = 2;

// The buffers each scan thread keeps from one file for the next are outside every
// reservation; together, over all threads, they may hold at most 1/N of the budget.
inline constexpr std::uint64_t KEPT_SHARE = 8;

// The bytes the files in flight may hold under `memory_limit`.
std::uint64_t in_flight_budget(std::uint64_t memory_limit);
// The most content bytes a file may have to be scanned under `memory_limit`;
// UNLIMITED when there is no limit.
std::uint64_t largest_scannable(std::uint64_t memory_limit);
// What scanning `content_bytes` bytes is taken to cost; saturates.
std::uint64_t scan_cost(std::uint64_t content_bytes);
// The capacity up to which a thread may keep one of its buffers when `threads`
// threads each keep `buffers` of them under `memory_limit`: `usual` unless the
// budget's kept share allows less.
std::uint64_t kept_buffer_bytes(std::uint64_t memory_limit, std::uint64_t threads, std::uint64_t buffers,
                                std::uint64_t usual);

class InFlight;

// The cost of one file's scan, held until destroyed. Move-only; a default one holds
// nothing.
class Reservation {
public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation();

    std::uint64_t bytes() const { return bytes_; }

private:
    friend class InFlight;
    Reservation(InFlight* owner, std::uint64_t bytes) : owner_(owner), bytes_(bytes) {}
    void release() noexcept;

    InFlight* owner_ = nullptr;
    std::uint64_t bytes_ = 0;
};

class InFlight {
public:
    // The one the scans of this process share, as they share its memory budget.
    static InFlight& process();

    // Nothing when `content_bytes` is above largest_scannable(memory_limit): the
    // file never fits. Otherwise its scan_cost, reserved as soon as the reservations
    // held leave room for it within in_flight_budget(memory_limit); until then the
    // call waits. Without a limit it returns at once, holding nothing.
    std::optional<Reservation> reserve(std::uint64_t content_bytes, std::uint64_t memory_limit);

    // Makes `held` (a reservation of this one, or none) cover the scan of
    // `content_bytes` in all: a file's scan that grows views of more content than the
    // file's own (a decoded result) asks before it builds them. False, with `held`
    // unchanged, when that scan never fits (content_bytes above
    // largest_scannable(memory_limit)). The growth is taken at once when there is room;
    // else `held` is given up and the whole cost waited for as reserve waits, holding
    // nothing meanwhile, so that two scans that both grow never wait for each other.
    // Without a limit it returns true at once.
    bool extend(Reservation& held, std::uint64_t content_bytes, std::uint64_t memory_limit);

    // Bytes reserved now, and calls waiting for room (for tests and diagnostics).
    std::uint64_t reserved() const { return reserved_.load(); }
    std::size_t waiting() const { return waiting_.load(); }

private:
    friend class Reservation;
    bool try_take(std::uint64_t cost, std::uint64_t budget);
    void release(std::uint64_t bytes) noexcept;

    std::atomic<std::uint64_t> reserved_{0};
    // Calls in the slow path; while any is there, newcomers queue behind them.
    std::atomic<std::size_t> waiting_{0};

    std::mutex mutex_;  // guards the tickets; `freed_` waits on it
    std::condition_variable freed_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

}  // namespace scanner::file_budget
