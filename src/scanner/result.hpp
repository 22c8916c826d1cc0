#pragma once
// scanner::result: everything one scan found and measured. Workers produce their own
// detections, statistics and timings; the scan loop folds them into one ScanResult
// on its thread, and the result then moves to whoever reads it. Nothing here locks.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "scanner/decision_stats.hpp"
#include "scanner/detection.hpp"
#include "utils/error.hpp"

namespace scanner::result {

using detection::Detection;
using detection::DetectionCategory;

struct ScanError {
    std::string path;  // raw path bytes
    std::string message;
    bool operator==(const ScanError&) const = default;
};

using Duration = std::chrono::nanoseconds;

struct ScanResult {
    std::string scan_path;
    std::string db_version;
    decision_stats::DecisionStats decision_stats;

    std::vector<Detection> php_malware;          // category 0
    std::vector<Detection> js_malware;           // 1
    std::vector<Detection> phishing;             // 2
    std::vector<Detection> adware;               // 3
    std::vector<Detection> suspicious;           // 4
    std::vector<Detection> extended_suspicious;  // 5
    std::vector<Detection> cloud_hash;           // 6
    std::vector<Detection> ignored;              // 7
    std::vector<ScanError> errors;

    Duration finder_time{};
    Duration scan_time{};
    Duration deobfuscate_time{};
    Duration scan_time_hs{};
    Duration smart_time_hs{};
    Duration scan_time_preg{};
    Duration smart_time_preg{};
    Duration cas_time{};
    Duration io_paused{};
    Duration cis_time{};

    std::uint64_t total_files = 0;
    std::uint64_t scanned_files = 0;
    std::uint64_t skipped_size = 0;
    std::uint64_t skipped_smart = 0;
    std::uint64_t skipped_early_hs = 0;
    // Files the sandbox should have deobfuscated but did not fully: no run, or a run
    // that ended on a limit (time, steps, memory, ...). Their decoded views may be
    // missing or partial.
    std::uint64_t deobfuscation_incomplete = 0;
    std::uint64_t io_pause_count = 0;
    std::uint64_t cis_submitted = 0;
    std::uint64_t cis_errors = 0;
    std::uint64_t cis_skipped = 0;
    std::uint64_t cis_capped = 0;
    std::uint64_t cis_esus_submitted = 0;
    std::uint64_t cis_esus_errors = 0;
    // What the hash lookup answered: the entries of its "white", "white_extended",
    // "black" and "injection" lists that named a file of this scan.
    std::uint64_t cas_white = 0;
    std::uint64_t cas_white_extended = 0;
    std::uint64_t cas_black = 0;
    std::uint64_t cas_injection = 0;
    // Extended-suspicious findings a cloud service gave (a vulnerable file of the
    // hash lookup, a CIS or cloud-only verdict) rather than the local signatures.
    std::uint64_t cloud_esus_verdicts = 0;

    bool interrupted = false;

    // A result that stands in for a scan that could not start or failed: the two
    // texts, and one error entry on `scan_path` saying why, so that the reports never
    // look like those of a clean scan.
    static ScanResult error_result(std::string scan_path, std::string db_version,
                                   std::string failure);

    // The list of a category, in category order 0..7.
    std::vector<Detection>& list_for(DetectionCategory c);
    const std::vector<Detection>& list_for(DetectionCategory c) const;

    // Any finding of a malware category (detection::is_malware).
    bool has_malware() const;

    void add_detection(Detection d);
    // Folds `other` in. Different database versions are a caller's mistake but must
    // not end the process: the first non-empty version is kept, with a warning.
    void merge(ScanResult&& other);
    // Demotes admin-tool findings to extended-suspicious unless `detect_admin_tools`.
    void sanitize_admin_tools_detections(bool detect_admin_tools);

    // The summary block; print_summary writes summary_text() to standard output.
    std::string summary_text() const;
    void print_summary() const;
};

// Seconds as a float: whole seconds plus nanoseconds / 1e9.
double duration_secs(Duration d);

}  // namespace scanner::result
