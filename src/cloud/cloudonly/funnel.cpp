/*
 * Checks that a scan's file counters add up and writes them to the log. log_summary emits one line
 * with the counters and the result of balanced, then calls warn_if_budget_clipped, which adds a
 * warning for each per-scan cap that turned files away. Nothing here changes a counter, so the
 * figures should be final before log_summary is called.
 */
#include "cloud/cloudonly/funnel.hpp"

#include <string_view>

#include "cloud/cloudonly/batch.hpp"
#include "base/logging.hpp"

namespace cloudonly::funnel {

namespace {
constexpr std::string_view TARGET = "cloudonly::funnel";
}  // namespace

bool CloudOnlyFunnel::balanced() const {
    // Added in 128 bits so that absurd counts cannot wrap into a false balance.
    __extension__ typedef unsigned __int128 Sum;
    // Each file in the cloud residue must be uploaded or have one reason why not. Starting with a
    // Sum makes the whole chain of additions 128 bits wide.
    const Sum kept = Sum{uploaded_files} + smart_skipped + excluded_budget + read_failed;
    // Each uploaded file must end with one verdict or as unresolved.
    const Sum settled = Sum{verdicts_white} + verdicts_black + verdicts_injection +
                        verdicts_suspicious + verdicts_extended_suspicious +
                        verdicts_unscannable + unresolved_after_deadline;
    // Both equations must hold. A residue of 10 balances with 7 uploaded, 1 skipped, 1 over budget
    // and 1 unreadable, provided the 7 split into, say, 5 white, 1 black and 1 unresolved. A
    // verdict counted twice makes that 8 and the result false.
    return Sum{residue_cloud_unknown} == kept && Sum{uploaded_files} == settled;
}

void CloudOnlyFunnel::log_summary(SummaryLevel summary) const {
    const logging::Level level = summary == SummaryLevel::Debug ? logging::Level::Debug : logging::Level::Info;
    // Values fill the placeholders by position, so a new counter must go into the text and the
    // argument list at the same place. An imbalance is only reported, as balanced=false.
    logging::log(level, TARGET,
                 "[cloud-only] funnel: walked={} resolved_quickmark={} resolved_cas={} "
                 "residue_cloud_unknown={} residue_cas_disabled={} residue_no_token={} "
                 "residue_no_feature={} residue_oversize={} smart_skipped={} read_failed={} "
                 "uploaded_files={} uploaded_bytes={} verdicts_white={} verdicts_black={} "
                 "verdicts_injection={} verdicts_suspicious={} verdicts_extended_suspicious={} "
                 "verdicts_unscannable={} fallback_local={} excluded_budget={} "
                 "excluded_scan_bytes_cap={} excluded_scan_files_cap={} max_scan_bytes={} "
                 "max_scan_files={} unresolved_after_deadline={} balanced={}",
                 walked, resolved_quickmark, resolved_cas, residue_cloud_unknown,
                 residue_cas_disabled, residue_no_token, residue_no_feature, residue_oversize,
                 smart_skipped, read_failed, uploaded_files, uploaded_bytes, verdicts_white,
                 verdicts_black, verdicts_injection, verdicts_suspicious,
                 verdicts_extended_suspicious, verdicts_unscannable, fallback_local,
                 excluded_budget, excluded_scan_bytes_cap, excluded_scan_files_cap,
                 max_scan_bytes, max_scan_files, unresolved_after_deadline, balanced());
    // Runs whatever the summary level, so clipping is logged as a warning even when the summary
    // itself is at debug level.
    warn_if_budget_clipped();
}

void CloudOnlyFunnel::warn_if_budget_clipped() const {
    // Depends on files having been turned away, not on the cap being reached. The two caps are
    // tested separately, so one scan can log both warnings.
    if (excluded_scan_bytes_cap > 0) {
        logging::warn(TARGET,
                      "[cloud-only] scan BUDGET-CLIPPED: the per-scan byte cap ({} bytes, "
                      "uploaded {}) sent {} file(s) back to the local engine. This scan was "
                      "not cloud-only. Raise {} to change it.",
                      max_scan_bytes, uploaded_bytes, excluded_scan_bytes_cap,
                      batch::MAX_SCAN_BYTES_VAR);
    }
    if (excluded_scan_files_cap > 0) {
        logging::warn(TARGET,
                      "[cloud-only] scan BUDGET-CLIPPED: the per-scan file cap ({} files, "
                      "uploaded {}) sent {} file(s) back to the local engine. This scan was "
                      "not cloud-only. Raise {} to change it.",
                      max_scan_files, uploaded_files, excluded_scan_files_cap,
                      batch::MAX_SCAN_FILES_VAR);
    }
}

}  // namespace cloudonly::funnel
