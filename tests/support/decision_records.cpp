/*
 * Reads one counter out of nested decision statistics and turns a test's own statistics into a
 * sink for the pipeline.
 */
#include "support/decision_records.hpp"

#include "scanner/file_records.hpp"

namespace support {

std::uint64_t decisions(const scanner::decision_stats::DecisionStats& stats, std::string_view checker,
                        std::string_view decision) {
    // A key missing at any level counts as 0, so a test can expect 0 for a decision nobody
    // recorded.
    const auto* by_decision = stats.checkers.get(checker);
    if (by_decision == nullptr) return 0;
    const auto* by_ext = by_decision->get(decision);
    if (by_ext == nullptr) return 0;
    const auto* total = by_ext->get("total");
    return total == nullptr ? 0 : total->count;
}

scanner::decision_stats::DecisionStats* DecisionRecords::sink() {
    return scanner::decision_sink(stats, scanner::DecisionRecords::Kept);
}

}  // namespace support
