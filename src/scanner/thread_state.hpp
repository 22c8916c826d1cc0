#pragma once
// The per-thread state of a scan worker: the stage timings and the decision
// statistics that the content pipeline adds to while it scans, and the process-wide
// switch that turns decision records on. The scan loop takes (and so resets) both
// after each file or cycle.
//
// Threads: each thread has its own PerfTimings and DecisionStats, made on first use;
// only DECISION_STATS_ON is shared.

#include <atomic>
#include <chrono>

#include "scanner/decision_stats.hpp"
#include "scanner/views/view_buffers.hpp"

namespace scanner {

using Duration = std::chrono::nanoseconds;

// Summed into the scan result's durations of the same names.
struct PerfTimings {
    Duration deobfuscate_time{};
    Duration scan_time_hs{};
    Duration smart_time_hs{};  // no stage adds to it
    Duration scan_time_preg{};
    Duration smart_time_preg{};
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

// This thread's content-view buffers, reused from file to file (view_buffers.hpp);
// like the timings, one per thread, made on first use.
ViewBuffers& VIEW_BUFFERS();

}  // namespace scanner
