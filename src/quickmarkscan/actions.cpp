/*
 * Chooses between skipping a file, recalculating its hash and rescanning it, from its cached
 * record, its current digest and the configuration. determine_action applies its rules in a fixed
 * order and the first that fits returns: verdict rules, content change, a vanished signature, then
 * the rescan mode. Each answer carries a reason, which ActionStats tallies beside the action.
 */
#include "quickmarkscan/actions.hpp"

#include <chrono>

#include "base/logging.hpp"
#include "utils/hex.hpp"
#include "utils/text.hpp"

namespace quickmarkscan::actions {

namespace {

constexpr std::string_view TARGET = "quickmarkscan::actions";

using verdict::Verdict;

// Verdicts whose record names the signature that matched.
bool is_signature_verdict(Verdict v) {
    return v == Verdict::HEURISTIC || v == Verdict::RX_MALWARE || v == Verdict::RX_SUSPICIOUS ||
           v == Verdict::RX_SUSPICIOUS_EXTENDED;
}

std::int64_t now_unix_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

}  // namespace

std::string_view to_string(Action a) {
    switch (a) {
        case Action::Skip: return "Skip";
        case Action::RecalcHash: return "RecalcHash";
        case Action::Rescan: return "Rescan";
    }
    // Reached only by a value outside the enumerators.
    return "Rescan";
}

std::string_view to_string(ActionReason r) {
    switch (r) {
        case ActionReason::NoCachedRecord: return "NoCachedRecord";
        case ActionReason::ContentChanged: return "ContentChanged";
        case ActionReason::VerdictRequiresRecalc: return "VerdictRequiresRecalc";
        case ActionReason::VerdictAlwaysRescan: return "VerdictAlwaysRescan";
        case ActionReason::VerdictNeverRescan: return "VerdictNeverRescan";
        case ActionReason::SignatureRemoved: return "SignatureRemoved";
        case ActionReason::ModeRequiresRescan: return "ModeRequiresRescan";
        case ActionReason::FrequencyRescan: return "FrequencyRescan";
        case ActionReason::HashMatches: return "HashMatches";
    }
    return "NoCachedRecord";
}

// Each call raises one action counter and one reason count, so for valid actions skip, recalc and
// rescan add up to the sum over reasons.
void ActionStats::record(Action action, ActionReason reason) {
    switch (action) {
        case Action::Skip: ++skip; break;
        case Action::RecalcHash: ++recalc; break;
        case Action::Rescan: ++rescan; break;
    }
    ++reasons[reason];
}

std::pair<Action, ActionReason> determine_action(const std::optional<record::QuickmarkScanRecord>& cached,
                                                 const record::Sha256& current_sha256,
                                                 const config::QuickmarkScanConfig& config) {
    using config::RescanMode;
    if (!cached) return {Action::Rescan, ActionReason::NoCachedRecord};
    const Verdict v = cached->verdict;

    // These verdicts settle the matter before the mode is looked at, so even RescanMode::ALL does
    // not change their outcome.
    switch (v) {
        case Verdict::WHITE:
        case Verdict::DUAL_USE:
        case Verdict::RX_SKIPPED_SMART:
        case Verdict::RX_SKIPPED_DIE:
            // The digest is not compared, so such a file is skipped even when its content has
            // changed.
            return {Action::Skip, ActionReason::VerdictNeverRescan};
        case Verdict::NEW_FILE:
        case Verdict::UNKNOWN:
        case Verdict::CONFLICT:
            if (cached->sha256 == current_sha256) return {Action::RecalcHash, ActionReason::VerdictRequiresRecalc};
            return {Action::Rescan, ActionReason::ContentChanged};
        case Verdict::BLACK:
        case Verdict::WHITE_EXTENDED:
            // Rescanned even if the digest still matches.
            return {Action::Rescan, ActionReason::VerdictAlwaysRescan};
        default:
            break;
    }

    // The cached verdict describes other bytes, so it cannot be reused. Every rule below may rely
    // on the content being unchanged.
    if (cached->sha256 != current_sha256) {
        logging::debug(TARGET, "Hash mismatch: cached={}, current={}", utils::hex::encode(cached->sha256),
                       utils::hex::encode(current_sha256));
        return {Action::Rescan, ActionReason::ContentChanged};
    }

    const std::string sig = cached->signature_str();
    // The marker fills the signature field without naming a loaded signature, so these records are
    // kept out of the lookup and out of the SUSPICIOUS mode rescan below.
    const bool is_cloud = sig == record::CLOUD_MARKER;
    if (is_signature_verdict(v) && !sig.empty() && !is_cloud) {
        // The set is loaded lazily, so it is requested only once a record really names a signature
        // to look up.
        const auto& loaded = config.loaded_signatures.get();
        const bool exists = loaded.contains(sig);
        logging::debug(TARGET, "QuickmarkScan signature check: verdict={}, sig={}, sig_exists={}, num_loaded={}", v,
                       utils::quoted(sig), exists, loaded.size());
        // The signature behind the verdict is gone, so the old result no longer reflects the
        // loaded set.
        if (!exists) return {Action::Rescan, ActionReason::SignatureRemoved};
    }

    if (config.mode == RescanMode::ALL) return {Action::Rescan, ActionReason::ModeRequiresRescan};
    if (config.mode == RescanMode::SUSPICIOUS) {
        if (is_signature_verdict(v) && !is_cloud) return {Action::Rescan, ActionReason::ModeRequiresRescan};
        // The frequency is optional, so its presence is tested before it is read. Zero turns the
        // rule off; without that test, a record stamped now would already count as due.
        if (config.rescan_frequency && *config.rescan_frequency > 0 && v == Verdict::RX_GOOD &&
            should_rescan_by_frequency(cached->timestamp, *config.rescan_frequency)) {
            return {Action::Rescan, ActionReason::FrequencyRescan};
        }
    }
    return {Action::Skip, ActionReason::HashMatches};
}

// Division drops the partial day: with days = 7, an age of 604799 seconds gives 6 and waits, while
// 604800 gives 7 and is due.
bool should_rescan_by_frequency(std::uint64_t timestamp, std::uint32_t days) {
    // Signed: a timestamp in the future gives a negative age, never a rescan.
    const std::int64_t age = (now_unix_seconds() - static_cast<std::int64_t>(timestamp)) / 86400;
    return age >= static_cast<std::int64_t>(days);
}

}  // namespace quickmarkscan::actions
