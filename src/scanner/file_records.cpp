/*
 * Folds the stage timings of one file into a running total or the scan result, and picks whether
 * decision records have a destination.
 */
#include "scanner/file_records.hpp"

#include "scanner/result.hpp"
#include "utils/error.hpp"

namespace scanner {

decision_stats::DecisionStats* decision_sink(decision_stats::DecisionStats& stats, DecisionRecords records) {
    return records == DecisionRecords::Kept ? &stats : nullptr;
}

namespace {

// A template because both targets have fields of the same names but different types; a new
// PerfTimings field must be added here too, or both sums leave it out.
template <typename Durations>
void add_durations(Durations& into, const PerfTimings& t) {
    add_duration(into.deobfuscate_time, t.deobfuscate_time);
    add_duration(into.scan_time_hs, t.scan_time_hs);
    add_duration(into.smart_time_hs, t.smart_time_hs);
    add_duration(into.scan_time_preg, t.scan_time_preg);
    add_duration(into.smart_time_preg, t.smart_time_preg);
    into.deobfuscation_incomplete += t.deobfuscation_incomplete;
}

}  // namespace

void add_duration(Duration& total, Duration d) {
    Duration::rep sum = 0;
    // Signed overflow is undefined in C++, so the builtin tests the sum before it is stored.
    if (__builtin_add_overflow(total.count(), d.count(), &sum)) utils::fatal("overflow when adding durations");
    total = Duration(sum);
}

void add_timings(PerfTimings& into, const PerfTimings& t) { add_durations(into, t); }

void add_timings(result::ScanResult& into, const PerfTimings& t) { add_durations(into, t); }

}  // namespace scanner
