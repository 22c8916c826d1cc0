#pragma once
// Decision records of the per-file pipeline, for its tests.
//
//   support::DecisionRecords on;   // statistics to take a file's records
//   scanner.scan_file(entry, config, on.sink());
//   EXPECT_EQ(support::decisions(on.stats, "pcre", "no_match"), 1U);

#include <cstdint>
#include <string_view>

#include "scanner/decision_stats.hpp"

namespace support {

// How often (checker, decision) is in `stats` (its "total" row).
std::uint64_t decisions(const scanner::decision_stats::DecisionStats& stats, std::string_view checker,
                        std::string_view decision);

// Statistics to take the decision records of the files a test scans.
struct DecisionRecords {
    // `stats` as a file's decision sink, records kept (scanner::decision_sink).
    scanner::decision_stats::DecisionStats* sink();

    scanner::decision_stats::DecisionStats stats;
};

}  // namespace support
