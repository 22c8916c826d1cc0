/*
 * Checks the counters that account for a cloud-only scan: whether they add up, how the summary
 * line prints them, and when the budget warnings appear. A table of key names and member pointers
 * drives both the expected line and the filling of the counters, so its order must match the order
 * in the log. Log output is captured per check and compared either whole, when nothing else may be
 * logged, or by message, when warnings may follow. Every test builds its own funnel, so no counts
 * carry over.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cloud/cloudonly/funnel.hpp"
#include "support/log_capture.hpp"

namespace {

using cloudonly::funnel::CloudOnlyFunnel;

// Pairs a key in the log with the member behind it, which lets the tests read and write the
// counters in a loop.
struct Counter {
    const char* key;
    std::uint64_t CloudOnlyFunnel::*field;
};

// The summary's keys, in the order the line must show them.
const std::vector<Counter> COUNTERS = {
    {"walked", &CloudOnlyFunnel::walked},
    {"resolved_quickmark", &CloudOnlyFunnel::resolved_quickmark},
    {"resolved_cas", &CloudOnlyFunnel::resolved_cas},
    {"residue_cloud_unknown", &CloudOnlyFunnel::residue_cloud_unknown},
    {"residue_cas_disabled", &CloudOnlyFunnel::residue_cas_disabled},
    {"residue_no_token", &CloudOnlyFunnel::residue_no_token},
    {"residue_no_feature", &CloudOnlyFunnel::residue_no_feature},
    {"residue_oversize", &CloudOnlyFunnel::residue_oversize},
    {"smart_skipped", &CloudOnlyFunnel::smart_skipped},
    {"read_failed", &CloudOnlyFunnel::read_failed},
    {"uploaded_files", &CloudOnlyFunnel::uploaded_files},
    {"uploaded_bytes", &CloudOnlyFunnel::uploaded_bytes},
    {"verdicts_white", &CloudOnlyFunnel::verdicts_white},
    {"verdicts_black", &CloudOnlyFunnel::verdicts_black},
    {"verdicts_injection", &CloudOnlyFunnel::verdicts_injection},
    {"verdicts_suspicious", &CloudOnlyFunnel::verdicts_suspicious},
    {"verdicts_extended_suspicious", &CloudOnlyFunnel::verdicts_extended_suspicious},
    {"verdicts_unscannable", &CloudOnlyFunnel::verdicts_unscannable},
    {"fallback_local", &CloudOnlyFunnel::fallback_local},
    {"excluded_budget", &CloudOnlyFunnel::excluded_budget},
    {"excluded_scan_bytes_cap", &CloudOnlyFunnel::excluded_scan_bytes_cap},
    {"excluded_scan_files_cap", &CloudOnlyFunnel::excluded_scan_files_cap},
    {"max_scan_bytes", &CloudOnlyFunnel::max_scan_bytes},
    {"max_scan_files", &CloudOnlyFunnel::max_scan_files},
    {"unresolved_after_deadline", &CloudOnlyFunnel::unresolved_after_deadline},
};

// Builds the expected summary text. The balance is passed in by the caller instead of being asked
// from the funnel, so the expectation does not lean on the method under test.
std::string summary_of(const CloudOnlyFunnel& funnel, bool balanced) {
    std::string line = "[cloud-only] funnel:";
    for (const auto& counter : COUNTERS) {
        // The member access binds tighter than ".*", so this reads counter.field first and then
        // applies it to the funnel.
        line += " " + std::string(counter.key) + "=" + std::to_string(funnel.*counter.field);
    }
    return line + " balanced=" + (balanced ? "true" : "false");
}

TEST(CloudOnlyFunnel, AllZeroLogsABalancedLineAndNoWarnings) {
    const support::LogCapture log;
    CloudOnlyFunnel{}.log_summary();
    // Spelled out in full instead of using summary_of, so a mistake in the table cannot hide
    // itself. The whole log is compared, which also proves that no warning was written.
    EXPECT_EQ(log.lines(),
              "INFO cloudonly::funnel: [cloud-only] funnel: walked=0 resolved_quickmark=0 "
              "resolved_cas=0 residue_cloud_unknown=0 residue_cas_disabled=0 residue_no_token=0 "
              "residue_no_feature=0 residue_oversize=0 smart_skipped=0 read_failed=0 "
              "uploaded_files=0 uploaded_bytes=0 verdicts_white=0 verdicts_black=0 "
              "verdicts_injection=0 verdicts_suspicious=0 verdicts_extended_suspicious=0 "
              "verdicts_unscannable=0 fallback_local=0 excluded_budget=0 "
              "excluded_scan_bytes_cap=0 excluded_scan_files_cap=0 max_scan_bytes=0 "
              "max_scan_files=0 unresolved_after_deadline=0 balanced=true\n");
}

TEST(CloudOnlyFunnel, SummaryShowsEveryCounterInOrder) {
    CloudOnlyFunnel funnel;
    // The 25 counters get 101 to 125, all different, so two swapped fields or keys change the
    // line.
    std::uint64_t value = 101;
    for (const auto& counter : COUNTERS) funnel.*counter.field = value++;
    // The expected text says balanced=false, so this has to hold first. It does: uploaded_files
    // gets 111 while the verdict kinds alone add up to 693.
    ASSERT_FALSE(funnel.balanced());
    const support::LogCapture log;
    funnel.log_summary();
    // Looks for one message instead of comparing the whole log, because both scan cap counters are
    // non-zero here and add their warnings.
    EXPECT_TRUE(log.has_message("INFO cloudonly::funnel: " + summary_of(funnel, false)))
        << log.lines();
}

TEST(CloudOnlyFunnel, BalancedWhenResidueAndUploadsAddUp) {
    // Two sums must hold. The residue of 10 equals 4 uploaded, 3 skipped, 2 over budget and 1
    // unreadable. The 4 uploads equal 1 white and 1 black verdict plus 2 unresolved after the
    // deadline.
    CloudOnlyFunnel base;
    base.residue_cloud_unknown = 10;
    base.uploaded_files = 4;
    base.smart_skipped = 3;
    base.excluded_budget = 2;
    base.read_failed = 1;
    base.verdicts_white = 1;
    base.verdicts_black = 1;
    base.unresolved_after_deadline = 2;
    // Counters outside both sums change nothing.
    base.walked = 77;
    base.fallback_local = 5;
    base.uploaded_bytes = 999;

    struct Case {
        const char* name;
        void (*change)(CloudOnlyFunnel&);
        bool balanced;
    };
    const std::vector<Case> cases = {
        {"as built", [](CloudOnlyFunnel&) {}, true},
        {"every verdict kind counts",
         [](CloudOnlyFunnel& f) {
             // Replaces 1 + 1 + 2 by four other verdict kinds with 1 each. The total stays 4, so
             // leaving any of these kinds out of the sum would break the balance.
             f.verdicts_white = 0;
             f.verdicts_black = 0;
             f.unresolved_after_deadline = 0;
             f.verdicts_injection = 1;
             f.verdicts_suspicious = 1;
             f.verdicts_extended_suspicious = 1;
             f.verdicts_unscannable = 1;
         },
         true},
        {"residue one more than accounted for", [](CloudOnlyFunnel& f) { ++f.residue_cloud_unknown; },
         false},
        {"an upload without verdict or deadline", [](CloudOnlyFunnel& f) { --f.unresolved_after_deadline; },
         false},
        {"more verdicts than uploads", [](CloudOnlyFunnel& f) { ++f.verdicts_black; }, false},
        {"sums that would wrap around",
         [](CloudOnlyFunnel& f) {
             // In plain 64-bit arithmetic UINT64_MAX + 1 wraps to 0 and equals the empty residue,
             // while the verdicts equal the uploads. Both sums would then seem right, so the check
             // has to notice the overflow.
             f = CloudOnlyFunnel{};
             f.uploaded_files = UINT64_MAX;
             f.smart_skipped = 1;
             f.verdicts_white = UINT64_MAX;
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row changes a fresh copy, so its change does not reach the next row.
        CloudOnlyFunnel funnel = base;
        c.change(funnel);
        EXPECT_EQ(funnel.balanced(), c.balanced);
        const support::LogCapture log;
        funnel.log_summary();
        EXPECT_TRUE(log.has_message("INFO cloudonly::funnel: " + summary_of(funnel, c.balanced)))
            << log.lines();
    }
}

TEST(CloudOnlyFunnel, DebugLevelMovesTheSummaryButNotTheBudgetWarnings) {
    CloudOnlyFunnel funnel;
    // This one counter triggers a warning, yet the line below is expected to be balanced: files
    // sent back by a scan cap belong to neither sum.
    funnel.excluded_scan_files_cap = 1;
    const auto debug = cloudonly::funnel::SummaryLevel::Debug;
    {
        // At info level the debug summary is filtered out but the warning must still pass. The
        // block ends this capture before the one at debug level begins.
        const support::LogCapture log("info");
        funnel.log_summary(debug);
        EXPECT_FALSE(log.contains("funnel: walked=")) << log.lines();
        EXPECT_TRUE(log.contains("WARN cloudonly::funnel: [cloud-only] scan BUDGET-CLIPPED"))
            << log.lines();
    }
    const support::LogCapture log("debug");
    funnel.log_summary(debug);
    EXPECT_TRUE(log.has_message("DEBUG cloudonly::funnel: " + summary_of(funnel, true)))
        << log.lines();
}

TEST(CloudOnlyFunnel, BudgetWarningsNameTheCapAndComeBytesFirst) {
    const std::string bytes_warning =
        "WARN cloudonly::funnel: [cloud-only] scan BUDGET-CLIPPED: the per-scan byte cap "
        "(2147483648 bytes, uploaded 2147480000) sent 3 file(s) back to the local engine. "
        "This scan was not cloud-only. Raise CLOUD_ONLY_MAX_SCAN_BYTES to change it.\n";
    const std::string files_warning =
        "WARN cloudonly::funnel: [cloud-only] scan BUDGET-CLIPPED: the per-scan file cap "
        "(8192 files, uploaded 8192) sent 2 file(s) back to the local engine. "
        "This scan was not cloud-only. Raise CLOUD_ONLY_MAX_SCAN_FILES to change it.\n";
    struct Case {
        const char* name;
        // These two are the numbers of files sent back by each cap. The caps themselves are the
        // same in all rows and are set in the loop.
        std::uint64_t bytes_cap;
        std::uint64_t files_cap;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"neither", 0, 0, ""},
        {"byte cap", 3, 0, bytes_warning},
        {"file cap", 0, 2, files_warning},
        {"both, bytes first", 3, 2, bytes_warning + files_warning},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CloudOnlyFunnel funnel;
        funnel.max_scan_bytes = 2'147'483'648;
        // The upload stops 3,648 bytes short of the byte cap, while the file count below reaches
        // its cap exactly. The row "neither" still expects silence, so a warning follows from the
        // files sent back and not from how full a cap is.
        funnel.uploaded_bytes = 2'147'480'000;
        funnel.max_scan_files = 8192;
        funnel.uploaded_files = 8192;
        funnel.excluded_scan_bytes_cap = c.bytes_cap;
        funnel.excluded_scan_files_cap = c.files_cap;
        {
            const support::LogCapture log;
            funnel.warn_if_budget_clipped();
            EXPECT_EQ(log.lines(), c.expected);
        }
        // The summary is followed by the same warnings.
        const support::LogCapture log;
        funnel.log_summary();
        const auto line_end = log.lines().find('\n');
        // Without a newline, npos + 1 would wrap to 0 and the next check would compare the whole
        // log instead of what follows the summary.
        ASSERT_NE(line_end, std::string::npos);
        EXPECT_EQ(log.lines().substr(line_end + 1), c.expected);
    }
}

}  // namespace
