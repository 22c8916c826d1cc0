#include "scanner/thread_state.hpp"

#include <utility>

#include "utils/error.hpp"

namespace scanner {

std::atomic<bool> DECISION_STATS_ON{false};

namespace {
thread_local PerfTimings perf_timings;
thread_local decision_stats::DecisionStats decision_stats_of_thread;
thread_local std::string retained_content;
thread_local ViewBuffers view_buffers_of_thread;
}  // namespace

void add_duration(Duration& total, Duration d) {
    Duration::rep sum = 0;
    if (__builtin_add_overflow(total.count(), d.count(), &sum)) utils::fatal("overflow when adding durations");
    total = Duration(sum);
}

PerfTimings& PERF_TIMINGS() { return perf_timings; }

PerfTimings take_perf_timings() { return std::exchange(perf_timings, PerfTimings{}); }

decision_stats::DecisionStats& DECISION_STATS() { return decision_stats_of_thread; }

decision_stats::DecisionStats take_decision_stats() {
    return std::exchange(decision_stats_of_thread, decision_stats::DecisionStats{});
}

std::string take_content_buffer() {
    return std::exchange(retained_content, std::string());
}

void return_content_buffer(std::string buffer) {
    if (buffer.capacity() > RETAINED_CONTENT_BYTES || buffer.capacity() <= retained_content.capacity()) return;
    buffer.clear();
    retained_content = std::move(buffer);
}
ViewBuffers& view_buffers() { return view_buffers_of_thread; }

}  // namespace scanner
