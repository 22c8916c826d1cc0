#pragma once
// The per-thread state of a scan worker: the stage timings and the decision
// statistics that the content pipeline adds to while it scans, the process-wide
// switch that turns decision records on, and the buffer that file contents are read
// into. The scan loop takes (and so resets) the timings and statistics after each
// file or cycle.
//
// Threads: each thread has its own PerfTimings, DecisionStats and content buffer,
// made on first use; only DECISION_STATS_ON is shared.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "scanner/decision_stats.hpp"
#include "views/view_buffers.hpp"

namespace scanner {

using Duration = std::chrono::nanoseconds;

// Summed into the scan result's durations and counts of the same names.
struct PerfTimings {
    Duration deobfuscate_time{};
    Duration scan_time_hs{};
    Duration smart_time_hs{};  // no stage adds to it
    Duration scan_time_preg{};
    Duration smart_time_preg{};
    std::uint64_t deobfuscation_incomplete = 0;  // files, see ScanResult
};

// Adds `d` to `total`; an overflow ends the process ("overflow when adding durations").
void add_duration(Duration& total, Duration d);

PerfTimings& PERF_TIMINGS();
// This thread's timings, leaving them zero.
PerfTimings take_perf_timings();

// Decision records are made only while this is set (a detached scan with a JSON report).
extern std::atomic<bool> DECISION_STATS_ON;
decision_stats::DecisionStats& DECISION_STATS();
// This thread's statistics, leaving them empty.
decision_stats::DecisionStats take_decision_stats();

// A buffer larger than this is freed when it comes back rather than kept: one big
// file must not leave every thread holding its size for the rest of the scan.
inline constexpr std::size_t RETAINED_CONTENT_BYTES = 2 * 1024 * 1024;

// The string a file's content is read into: the one this thread gave back last,
// emptied but with its capacity, or a new one. Reading every file into the same
// memory spares the heap (and its lock) an allocation and a release per file.
//
//   std::string bytes = take_content_buffer();
//   ... read and scan ...
//   return_content_buffer(std::move(bytes));
std::string take_content_buffer();
// Keeps `buffer` for the next take on this thread when its capacity is at most
// RETAINED_CONTENT_BYTES and more than that of the buffer kept already; frees it
// otherwise. The memory kept stays charged to the memory budget like any other.
void return_content_buffer(std::string buffer);

// This thread's content-view buffers, reused from file to file (view_buffers.hpp);
// like the timings, one per thread, made on first use.
ViewBuffers& view_buffers();

}  // namespace scanner
