#pragma once
// How well the Hyperscan fast path (every hit confirmed at once with PCRE2) works over
// a scan: running counters per scanner, an end-of-scan log block, and the detection
// and decision records of one confirmed inline detection.
//
//   auto stats = std::make_shared<scanner::InlineVerifyAggregateStats>();
//   stats->record_file(outcome);  // on a worker, once per inline-verified file
//   stats->report();              // after the workers of the scan have finished
//
// Threads: workers add concurrently; each counter is its own relaxed atomic, so a
// report taken while workers run may mix counts of different moments. The counters
// are never reset: a scanner reused for several scans reports running totals.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "scanner/detection.hpp"

namespace hyperscan::inline_verify {
struct ConfirmedSignature;
struct InlineVerifyOutcome;
}
namespace scanner::decision_stats {
struct DecisionStats;
}

namespace scanner {

// Which view confirmed an inline detection.
inline constexpr std::uint8_t IV_VIEW_UNWRAPPED = 0;  // the normalised view, scanned first
inline constexpr std::uint8_t IV_VIEW_ORIGINAL = 1;
inline constexpr std::uint8_t IV_VIEW_NONE = 2;  // no detection

// The detection of a confirmed signature: its signature fields, the match position
// and the category byte as a category; the pipeline adds the rest.
detection::Detection confirmed_detection(hyperscan::inline_verify::ConfirmedSignature&& confirmed);

// The view code of an outcome.
std::uint8_t iv_view_code(const hyperscan::inline_verify::InlineVerifyOutcome& outcome);

// Labels of a detection's category: family ("php", "js", "sus", "sus_extended") and
// group ("CriticalPHP", "CriticalJS", "WarningPHP", "SusExtended").
std::string_view iv_family(detection::DetectionCategory category);
std::string_view iv_group(detection::DetectionCategory category);
// "o:1,u:0" for the original view, "o:?,u:1" for any other code.
std::string_view iv_view_label(std::uint8_t view_code);

struct InlineVerifyAggregateStats {
    std::atomic<std::uint64_t> files_scanned{0};
    std::atomic<std::uint64_t> hs_matches{0};
    std::atomic<std::uint64_t> pcre2_attempts{0};
    std::atomic<std::uint64_t> pcre2_confirms{0};
    std::atomic<std::uint64_t> files_with_detections{0};
    std::atomic<std::uint64_t> files_with_no_hs_matches{0};
    std::atomic<std::uint64_t> raw_scans_skipped{0};

    // Adds one inline-verified file's outcome.
    void record_file(const hyperscan::inline_verify::InlineVerifyOutcome& outcome);

    // Logs the statistics block at info level; nothing while no file was counted.
    void report() const;
};

// The decision records and hash verdicts of one accepted inline detection.
// `decision_stats` is the file's records, or null while decision statistics are
// off; hash verdicts go out only while that reporting is on, hashing the content
// only when `file_sha256` (the file's digest, hash_verdicts::record) is not known.
void record_iv_observations(std::string_view path, std::string_view original_content,
                            std::uint64_t unwrapped_len, const detection::Detection& detection,
                            std::uint8_t view_code, decision_stats::DecisionStats* decision_stats,
                            std::optional<std::string>& file_sha256);

}  // namespace scanner
