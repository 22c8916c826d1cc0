/*
 * Checks the counters, summary block, labels and decision records kept for inline verification of
 * scanned files. Outcomes are built by hand, so no pattern matching runs here. The report tests
 * fill the counters directly and compare the captured log text as a whole, while the counting test
 * passes outcomes to record_file from several threads that share one stats object. The last test
 * reads the records back through the nested tables of DecisionStats, from checker to decision to
 * path class, where key order matters as well as byte totals.
 */
#include "scanner/inline_verify_stats.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hyperscan/inline_verify.hpp"
#include "scanner/decision_stats.hpp"
#include "support/log_capture.hpp"

namespace {

using hyperscan::inline_verify::InlineVerifyOutcome;
using hyperscan::inline_verify::ScanView;
using scanner::InlineVerifyAggregateStats;
using scanner::decision_stats::DecisionStats;
using scanner::detection::Detection;
using scanner::detection::DetectionCategory;

// A detection and its matched view are set together. An undetected outcome therefore keeps the
// default matched_view, which says nothing about where a match was found.
InlineVerifyOutcome outcome(std::uint64_t hs, std::uint64_t attempts, std::uint64_t confirms, bool detected,
                            bool raw_skipped) {
    InlineVerifyOutcome out;
    out.stats.hs_matches = hs;
    out.stats.pcre_attempts = attempts;
    out.stats.confirms = confirms;
    out.stats.raw_scan_skipped = raw_skipped;
    if (detected) {
        out.detection = hyperscan::inline_verify::ConfirmedSignature{};
        out.matched_view = ScanView::Normalized;
    }
    return out;
}

// The seven counters share one type, so the compiler can't catch swapped arguments. Their order is
// that of the printed lines and of the numbers in each report case.
void set(InlineVerifyAggregateStats& s, std::uint64_t files, std::uint64_t detections, std::uint64_t no_hs,
         std::uint64_t skipped, std::uint64_t hs, std::uint64_t attempts, std::uint64_t confirms) {
    s.files_scanned = files;
    s.files_with_detections = detections;
    s.files_with_no_hs_matches = no_hs;
    s.raw_scans_skipped = skipped;
    s.hs_matches = hs;
    s.pcre2_attempts = attempts;
    s.pcre2_confirms = confirms;
}

// Builds the exact text expected from the log capture, with level, target and newline around each
// message. Comparing it with the whole capture also catches extra, missing or reordered lines.
std::string block(const std::vector<std::string>& messages) {
    std::string out;
    for (const auto& m : messages) out += "INFO scanner: " + m + "\n";
    return out;
}

TEST(InlineVerifyReport, NothingCountedPrintsNoBlock) {
    // Capturing from trace level up means an empty result shows that nothing was logged, not that
    // a line was filtered out.
    const support::LogCapture log("trace");
    InlineVerifyAggregateStats stats;
    stats.hs_matches = 5;  // only the file count decides
    stats.report();
    EXPECT_EQ(log.lines(), "");
}

TEST(InlineVerifyReport, PrintsTheTenLinesInOrder) {
    struct Case {
        std::string name;
        std::uint64_t files, detections, no_hs, skipped, hs, attempts, confirms;
        std::vector<std::string> expected;
    };
    // In the first case 40 matches less 30 confirms leaves 10 rejected, and 10 of 40 is 25.0%. In
    // the second, 2 less 5 would wrap around in unsigned arithmetic, so the rejected count has to
    // stop at 0. In the third there are no matches to divide by, and the rate must still print as
    // 0.0%.
    const std::vector<Case> cases = {
        {"quarter rejected",
         10, 3, 2, 7, 40, 35, 30,
         {"=== Inline Verify Statistics ===", "  Files scanned: 10", "  Files with detections: 3",
          "  Files with no HS matches: 2 (20.0%)", "  Raw scans skipped (norm==raw): 7 (70.0%)",
          "  Total HS matches: 40 (avg 4.0/file)", "  Total PCRE2 attempts: 35 (avg 3.5/file)",
          "  Total PCRE2 confirms: 30", "  False positive rate: 25.0% (10 HS matches rejected by PCRE2)",
          "================================"}},
        {"more confirms than matches",
         3, 1, 0, 0, 2, 2, 5,
         {"=== Inline Verify Statistics ===", "  Files scanned: 3", "  Files with detections: 1",
          "  Files with no HS matches: 0 (0.0%)", "  Raw scans skipped (norm==raw): 0 (0.0%)",
          "  Total HS matches: 2 (avg 0.7/file)", "  Total PCRE2 attempts: 2 (avg 0.7/file)",
          "  Total PCRE2 confirms: 5", "  False positive rate: 0.0% (0 HS matches rejected by PCRE2)",
          "================================"}},
        {"no matches at all",
         1, 0, 1, 1, 0, 0, 0,
         {"=== Inline Verify Statistics ===", "  Files scanned: 1", "  Files with detections: 0",
          "  Files with no HS matches: 1 (100.0%)", "  Raw scans skipped (norm==raw): 1 (100.0%)",
          "  Total HS matches: 0 (avg 0.0/file)", "  Total PCRE2 attempts: 0 (avg 0.0/file)",
          "  Total PCRE2 confirms: 0", "  False positive rate: 0.0% (0 HS matches rejected by PCRE2)",
          "================================"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InlineVerifyAggregateStats stats;
        set(stats, c.files, c.detections, c.no_hs, c.skipped, c.hs, c.attempts, c.confirms);
        // The capture starts just before report, so the compared text holds what that call logs
        // and nothing from an earlier case.
        const support::LogCapture log("scanner=info");
        stats.report();
        EXPECT_EQ(log.lines(), block(c.expected));
    }
}

TEST(InlineVerifyStats, ConcurrentFilesGiveExactSums) {
    // Per round, one of each: a detected file, a clean file with hits, a file with no hits.
    const std::vector<InlineVerifyOutcome> round = {
        outcome(5, 3, 1, true, false),
        outcome(7, 4, 0, false, true),
        outcome(0, 0, 0, false, true),
    };
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 2000;
    InlineVerifyAggregateStats stats;
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t) {
        workers.emplace_back([&] {
            for (int r = 0; r < ROUNDS; ++r) {
                // The threads write to the same stats without a lock, so record_file itself has to
                // add atomically. A lost update would show up as a sum below the exact one.
                for (const auto& o : round) stats.record_file(o);
            }
        });
    }
    // Joining first makes the workers' additions complete and visible to this thread before the
    // counters are read.
    for (auto& w : workers) w.join();

    // N is 4 * 2000 = 8000 rounds. One round adds 5 + 7 + 0 = 12 matches and 3 + 4 + 0 = 7
    // attempts, so the totals must be 96000 and 56000.
    constexpr std::uint64_t N = THREADS * ROUNDS;
    EXPECT_EQ(stats.files_scanned, 3 * N);
    EXPECT_EQ(stats.hs_matches, 12 * N);
    EXPECT_EQ(stats.pcre2_attempts, 7 * N);
    EXPECT_EQ(stats.pcre2_confirms, 1 * N);
    EXPECT_EQ(stats.files_with_detections, 1 * N);
    EXPECT_EQ(stats.files_with_no_hs_matches, 1 * N);
    // Two of the three outcomes in a round carry the skipped flag: the clean file with hits and
    // the file with none.
    EXPECT_EQ(stats.raw_scans_skipped, 2 * N);
}

TEST(InlineVerifyStats, ViewCodeOfAnOutcome) {
    InlineVerifyOutcome none = outcome(1, 1, 0, false, false);
    InlineVerifyOutcome unwrapped = outcome(1, 1, 1, true, false);
    // The copy differs from the unwrapped outcome in its view alone, so a different code must come
    // from matched_view.
    InlineVerifyOutcome original = unwrapped;
    original.matched_view = ScanView::Raw;
    // Having hits and attempts is not enough for a view code; without a detection the result is
    // IV_VIEW_NONE.
    EXPECT_EQ(scanner::iv_view_code(none), scanner::IV_VIEW_NONE);
    EXPECT_EQ(scanner::iv_view_code(unwrapped), scanner::IV_VIEW_UNWRAPPED);
    EXPECT_EQ(scanner::iv_view_code(original), scanner::IV_VIEW_ORIGINAL);
}

TEST(InlineVerifyLabels, FamilyAndGroupByCategory) {
    struct Case {
        // Kept as an int so that the table can also hold 200, which must get the same php labels
        // as category 0.
        int category;
        std::string family, group;
    };
    const std::vector<Case> cases = {
        {0, "php", "CriticalPHP"}, {1, "js", "CriticalJS"},           {2, "php", "CriticalPHP"},
        {3, "php", "CriticalPHP"}, {4, "sus", "WarningPHP"},          {5, "sus_extended", "SusExtended"},
        {6, "php", "CriticalPHP"}, {7, "sus", "WarningPHP"},          {200, "php", "CriticalPHP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.category);
        const auto cat = static_cast<DetectionCategory>(c.category);
        EXPECT_EQ(scanner::iv_family(cat), c.family);
        EXPECT_EQ(scanner::iv_group(cat), c.group);
    }
    // Codes 0 and 2 share one label, so a label can't be turned back into its code.
    EXPECT_EQ(scanner::iv_view_label(1), "o:1,u:0");
    EXPECT_EQ(scanner::iv_view_label(0), "o:?,u:1");
    EXPECT_EQ(scanner::iv_view_label(2), "o:?,u:1");
}

// The one record under checker/decision for a non-directory path: its byte total.
std::uint64_t recorded_bytes(const DecisionStats& s, const std::string& checker, const std::string& decision) {
    // Each lookup passes a null on to the next step, so a missing checker or decision ends in
    // UINT64_MAX instead of a crash. That value can't be mistaken for the 3000 or 1200 bytes
    // compared below.
    const auto* decisions = s.checkers.get(checker);
    const auto* exts = decisions == nullptr ? nullptr : decisions->get(decision);
    const auto* total = exts == nullptr ? nullptr : exts->get("total");
    if (total == nullptr) return UINT64_MAX;
    // EXPECT is needed here because the ASSERT macros return without a value and so don't compile
    // in a function that returns one.
    EXPECT_EQ(total->count, 1u);
    std::uint64_t bytes = 0;
    // Summing over the buckets gives the byte total without the test having to know which bucket a
    // file of this size falls into.
    for (const auto& b : total->buckets.values) bytes += b.bytes;
    return bytes;
}

TEST(InlineVerifyObservations, SixDecisionRecordsInOrder) {
    struct Case {
        std::string name;
        DetectionCategory category;
        std::uint8_t view_code;
        std::string family_key, group_key;
    };
    // An expected key joins match_, the view label and the family or group. JsMalware in the
    // unwrapped view gives match_ plus o:?,u:1 plus _js for hyperscan, and the same start with
    // _CriticalJS for pcre.
    const std::vector<Case> cases = {
        {"original view, extended suspicious", DetectionCategory::ExtendedSuspicious, scanner::IV_VIEW_ORIGINAL,
         "match_o:1,u:0_sus_extended", "match_o:1,u:0_SusExtended"},
        {"unwrapped view, javascript", DetectionCategory::JsMalware, scanner::IV_VIEW_UNWRAPPED,
         "match_o:?,u:1_js", "match_o:?,u:1_CriticalJS"},
        {"original view, php malware", DetectionCategory::PhpMalware, scanner::IV_VIEW_ORIGINAL,
         "match_o:1,u:0_php", "match_o:1,u:0_CriticalPHP"},
    };
    const std::string content(3000, 'x');
    // Differs from the 3000 bytes of content, so swapping the two sizes would fail the byte
    // checks.
    constexpr std::uint64_t UNWRAPPED_LEN = 1200;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Detection d;
        d.category = c.category;
        DecisionStats stats;
        std::optional<std::string> file_hash;
        scanner::record_iv_observations("/site/index.php", content, UNWRAPPED_LEN, d, c.view_code, &stats, file_hash);

        // The keys are compared as a vector, so the order in which the checkers appear is part of
        // the expected result.
        EXPECT_EQ(stats.checkers.keys, (std::vector<std::string>{"files_submitted_to_scan_hs", "hyperscan",
                                                                 "files_submitted_to_scan_pcre", "pcre"}));
        for (const std::string checker : {"files_submitted_to_scan_hs", "files_submitted_to_scan_pcre"}) {
            SCOPED_TRACE(checker);
            EXPECT_EQ(stats.checkers.get(checker)->keys, (std::vector<std::string>{"original", "unwrapped"}));
            EXPECT_EQ(recorded_bytes(stats, checker, "original"), content.size());
            EXPECT_EQ(recorded_bytes(stats, checker, "unwrapped"), UNWRAPPED_LEN);
        }
        EXPECT_EQ(stats.checkers.get("hyperscan")->keys, std::vector<std::string>{c.family_key});
        EXPECT_EQ(stats.checkers.get("pcre")->keys, std::vector<std::string>{c.group_key});
        // Match records carry the full content size even when the hit was in the unwrapped view.
        // The javascript case expects 3000 bytes here, not 1200.
        EXPECT_EQ(recorded_bytes(stats, "hyperscan", c.family_key), content.size());
        EXPECT_EQ(recorded_bytes(stats, "pcre", c.group_key), content.size());
    }
}

}  // namespace
