/*
 * Turns the result of one inline-verified file into running counters, a detection and labelled
 * observation records. Workers feed outcomes into record_file, which only adds to atomics; report
 * later reads those atomics and derives percentages and averages from them. For a detection, a
 * view code and the category become two label keys, and record_iv_observations files these under
 * the hyperscan and pcre stages. The counters are the only state kept here; the other functions
 * work purely on their arguments.
 */
#include "scanner/inline_verify_stats.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "cloud/hash_verdicts.hpp"
#include "hyperscan/inline_verify.hpp"
#include "base/logging.hpp"
#include "scanner/log_target.hpp"
#include "scanner/decision_stats.hpp"

namespace scanner {

namespace {


using detection::DetectionCategory;

// Divides as floating point so that small shares are not truncated to zero. The caller must rule
// out a zero `whole`: report returns early for zero files and tests for zero matches itself.
double ratio(std::uint64_t part, std::uint64_t whole) {
    return static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

// Takes the name by move, so the caller's signature is left without a usable name afterwards. The
// category is cast without a range check, which is why the label functions below need a default
// case.
detection::Detection confirmed_detection(hyperscan::inline_verify::ConfirmedSignature&& confirmed) {
    detection::Detection det;
    det.signature_name = std::move(confirmed.signature_name);
    det.signature_id = confirmed.signature_id;
    det.match_offset = confirmed.match_offset;
    det.match_length = confirmed.match_length;
    det.category = static_cast<DetectionCategory>(confirmed.category);
    return det;
}

std::uint8_t iv_view_code(const hyperscan::inline_verify::InlineVerifyOutcome& outcome) {
    // Both the detection and the view must be present; an outcome with only one of them counts as
    // no detection. This test also makes the dereference on the next line valid.
    if (!outcome.detection || !outcome.matched_view) return IV_VIEW_NONE;
    return *outcome.matched_view == hyperscan::inline_verify::ScanView::Raw ? IV_VIEW_ORIGINAL
                                                                            : IV_VIEW_UNWRAPPED;
}

// The category is half of the key built in record_iv_observations, so a changed label splits the
// statistics into old and new keys. IgnoredByHash shares the label of Suspicious here and in
// iv_group, which keeps the two keys of one detection consistent.
std::string_view iv_family(DetectionCategory category) {
    switch (category) {
        case DetectionCategory::JsMalware: return "js";
        case DetectionCategory::Suspicious:
        case DetectionCategory::IgnoredByHash: return "sus";
        case DetectionCategory::ExtendedSuspicious: return "sus_extended";
        default: return "php";  // also for a byte outside the known categories
    }
}

std::string_view iv_group(DetectionCategory category) {
    switch (category) {
        case DetectionCategory::JsMalware: return "CriticalJS";
        case DetectionCategory::Suspicious:
        case DetectionCategory::IgnoredByHash: return "WarningPHP";
        case DetectionCategory::ExtendedSuspicious: return "SusExtended";
        default: return "CriticalPHP";
    }
}

std::string_view iv_view_label(std::uint8_t view_code) {
    return view_code == IV_VIEW_ORIGINAL ? "o:1,u:0" : "o:?,u:1";
}

// Relaxed additions suffice because no counter is used to publish other data. The match, attempt
// and confirm counters grow by the file's totals, whereas the other four grow by at most one per
// file, so those can be read as shares of files_scanned.
void InlineVerifyAggregateStats::record_file(const hyperscan::inline_verify::InlineVerifyOutcome& outcome) {
    constexpr auto relaxed = std::memory_order_relaxed;
    files_scanned.fetch_add(1, relaxed);
    hs_matches.fetch_add(outcome.stats.hs_matches, relaxed);
    pcre2_attempts.fetch_add(outcome.stats.pcre_attempts, relaxed);
    pcre2_confirms.fetch_add(outcome.stats.confirms, relaxed);
    if (outcome.detection) files_with_detections.fetch_add(1, relaxed);
    if (outcome.stats.hs_matches == 0) files_with_no_hs_matches.fetch_add(1, relaxed);
    if (outcome.stats.raw_scan_skipped) raw_scans_skipped.fetch_add(1, relaxed);
}

void InlineVerifyAggregateStats::report() const {
    constexpr auto relaxed = std::memory_order_relaxed;
    const std::uint64_t files = files_scanned.load(relaxed);
    // Besides keeping an idle scan quiet, this return protects each division by `files` below.
    if (files == 0) return;
    const std::uint64_t matches = hs_matches.load(relaxed);
    const std::uint64_t attempts = pcre2_attempts.load(relaxed);
    const std::uint64_t confirms = pcre2_confirms.load(relaxed);
    const std::uint64_t no_matches = files_with_no_hs_matches.load(relaxed);
    const std::uint64_t skipped = raw_scans_skipped.load(relaxed);

    // The counters are read one by one and may still be moving, so confirms can exceed matches.
    const std::uint64_t rejected = matches > confirms ? matches - confirms : 0;
    // With 200 matches and 150 confirms, 50 were rejected and the rate is 25.0%. Without any match
    // the rate is reported as zero instead of dividing by zero.
    const double fp_rate = matches == 0 ? 0.0 : ratio(rejected, matches) * 100.0;

    logging::info(LOG_TARGET, "=== Inline Verify Statistics ===");
    logging::info(LOG_TARGET, "  Files scanned: {}", files);
    logging::info(LOG_TARGET, "  Files with detections: {}", files_with_detections.load(relaxed));
    logging::info(LOG_TARGET, "  Files with no HS matches: {} ({:.1f}%)", no_matches, ratio(no_matches, files) * 100.0);
    logging::info(LOG_TARGET, "  Raw scans skipped (norm==raw): {} ({:.1f}%)", skipped, ratio(skipped, files) * 100.0);
    logging::info(LOG_TARGET, "  Total HS matches: {} (avg {:.1f}/file)", matches, ratio(matches, files));
    logging::info(LOG_TARGET, "  Total PCRE2 attempts: {} (avg {:.1f}/file)", attempts,
                  ratio(attempts, files));
    logging::info(LOG_TARGET, "  Total PCRE2 confirms: {}", confirms);
    logging::info(LOG_TARGET, "  False positive rate: {:.1f}% ({} HS matches rejected by PCRE2)", fp_rate, rejected);
    logging::info(LOG_TARGET, "================================");
}

void record_iv_observations(std::string_view path, std::string_view original_content,
                            std::uint64_t unwrapped_len, const detection::Detection& detection,
                            std::uint8_t view_code, decision_stats::DecisionStats* decision_stats,
                            std::optional<std::string>& file_sha256) {
    const bool hash_verdicts_on = hash_verdicts::ENABLED.load(std::memory_order_relaxed);
    // Leaves before the two keys are formatted, so a detection costs almost nothing while both
    // kinds of reporting are off.
    if (decision_stats == nullptr && !hash_verdicts_on) return;

    const std::string_view view = iv_view_label(view_code);
    // For JsMalware found in the original view the keys are "match_o:1,u:0_js" and
    // "match_o:1,u:0_CriticalJS".
    const std::string family_key = fmt::format("match_{}_{}", view, iv_family(detection.category));
    const std::string group_key = fmt::format("match_{}_{}", view, iv_group(detection.category));

    if (hash_verdicts_on) {
        // The span only views the caller's content, which must therefore stay alive through both
        // calls. Both calls also receive the same `file_sha256`, so a digest known to the first
        // can serve the second.
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(original_content.data()),
                                                  original_content.size());
        hash_verdicts::record("hyperscan", family_key, hash_verdicts::hash_source::Content{bytes}, file_sha256);
        hash_verdicts::record("pcre", group_key, hash_verdicts::hash_source::Content{bytes}, file_sha256);
    }

    if (decision_stats != nullptr) {
        const std::uint64_t original_len = original_content.size();
        // Each stage gets one submission per view and one match. Only the "unwrapped" submissions
        // carry the unwrapped length; the match is recorded with the original length even if the
        // unwrapped view confirmed it.
        decision_stats->add("files_submitted_to_scan_hs", "original", path, false, original_len);
        decision_stats->add("files_submitted_to_scan_hs", "unwrapped", path, false, unwrapped_len);
        decision_stats->add("hyperscan", family_key, path, false, original_len);
        decision_stats->add("files_submitted_to_scan_pcre", "original", path, false, original_len);
        decision_stats->add("files_submitted_to_scan_pcre", "unwrapped", path, false, unwrapped_len);
        decision_stats->add("pcre", group_key, path, false, original_len);
    }
}

}  // namespace scanner
