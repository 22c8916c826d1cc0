#pragma once
// The per-scan counters of what happened to files on their way through the cloud
// stages, written to the log at the end of a scan. The stages that count own the
// updates; a funnel belongs to one scan and is used by one thread at a time.

#include <cstdint>

namespace cloudonly::funnel {

// How loud a funnel's summary line is: info, or debug where one job makes a summary
// per file (the archive scanner's jobs).
enum class SummaryLevel : std::uint8_t { Info, Debug };

struct CloudOnlyFunnel {
    std::uint64_t walked = 0;
    std::uint64_t resolved_quickmark = 0;
    std::uint64_t resolved_cas = 0;
    std::uint64_t residue_cloud_unknown = 0;
    std::uint64_t residue_cas_disabled = 0;
    std::uint64_t residue_no_token = 0;
    std::uint64_t residue_no_feature = 0;
    std::uint64_t residue_oversize = 0;
    std::uint64_t smart_skipped = 0;
    std::uint64_t read_failed = 0;
    std::uint64_t uploaded_files = 0;
    std::uint64_t uploaded_bytes = 0;
    std::uint64_t verdicts_white = 0;
    std::uint64_t verdicts_black = 0;
    std::uint64_t verdicts_injection = 0;
    std::uint64_t verdicts_suspicious = 0;
    std::uint64_t verdicts_extended_suspicious = 0;
    std::uint64_t verdicts_unscannable = 0;
    std::uint64_t fallback_local = 0;
    std::uint64_t excluded_budget = 0;
    std::uint64_t excluded_scan_bytes_cap = 0;
    std::uint64_t excluded_scan_files_cap = 0;
    std::uint64_t max_scan_bytes = 0;
    std::uint64_t max_scan_files = 0;
    std::uint64_t unresolved_after_deadline = 0;

    // Whether the counters add up: every unsettled file was uploaded, skipped, kept
    // back or unreadable, and every upload got a verdict or ran out of time. Only
    // reported, never corrected.
    bool balanced() const;

    // The summary line at `level`, then the budget warnings.
    void log_summary(SummaryLevel level = SummaryLevel::Info) const;

    // A warning for each per-scan budget that sent files back to the local engine:
    // the byte cap first, then the file cap.
    void warn_if_budget_clipped() const;
};

}  // namespace cloudonly::funnel
