#pragma once
// The calling thread's decision records, for tests of the per-file pipeline.
//
//   support::DecisionRecords records;   // switch on, thread's records emptied
//   scanner.scan_content(...);
//   EXPECT_EQ(support::decisions("pcre", "no_match"), 1U);

#include <cstdint>
#include <string_view>

namespace support {

// How often (checker, decision) was recorded on this thread (its "total" row).
std::uint64_t decisions(std::string_view checker, std::string_view decision);

// Decision records on for one scope, the thread's records emptied around it.
struct DecisionRecords {
    DecisionRecords();
    ~DecisionRecords();
    DecisionRecords(const DecisionRecords&) = delete;
    DecisionRecords& operator=(const DecisionRecords&) = delete;
};

}  // namespace support
