/*
 * Checks the decision on a file that may have a cached verdict: scan it again, recalculate its
 * hash, or skip it. A table feeds determine_action a cached record, the current digest and a
 * config, and compares the action with the reason given. The rules are tried in order and the
 * first that applies decides, so the reason shows which rule was reached. The remaining tests
 * cover when the signature set is loaded, how a record's age is judged and how decisions are
 * tallied.
 */
#include "quickmarkscan/actions.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quickmarkscan::actions::Action;
using quickmarkscan::actions::ActionReason;
using quickmarkscan::actions::ActionStats;
using quickmarkscan::actions::determine_action;
using quickmarkscan::actions::should_rescan_by_frequency;
using quickmarkscan::config::LoadedSignatures;
using quickmarkscan::config::QuickmarkScanConfig;
using quickmarkscan::config::RescanMode;
using quickmarkscan::config::SignatureSet;
using quickmarkscan::record::CLOUD_MARKER;
using quickmarkscan::record::QuickmarkScanRecord;
using quickmarkscan::record::Sha256;
using V = quickmarkscan::verdict::Verdict;

// Uses whole days of 86400 seconds, so 7 days are 604800 seconds, and a negative argument gives a
// time in the future. Time passing between this call and the check makes a record older, which
// keeps "7 days of 7" due.
std::uint64_t days_ago(std::int64_t days) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return static_cast<std::uint64_t>(now - days * 86400);
}

TEST(DetermineActionTest, RulesInOrder) {
    // One row describes the cached record (verdict, digest, signature, age), the config (mode,
    // frequency) and the expected answer.
    struct Case {
        std::string name;
        std::optional<V> verdict;  // nothing: no cached record
        bool same_content;
        std::string signature;
        RescanMode mode;
        // Without a value no frequency is configured, which the rows keep apart from a frequency
        // of 0.
        std::optional<std::uint32_t> frequency;
        std::int64_t age_days;
        Action action;
        ActionReason reason;
    };
    const std::string marker(CLOUD_MARKER);
    using enum RescanMode;
    // Some rows exist for the order alone. "malware, sig gone, none" is rescanned although mode
    // NONE would otherwise skip it. The cloud marker is not in the loaded set, yet it does not
    // count as a removed signature: such a record is skipped in SUSPICIOUS mode and rescanned in
    // ALL. "SIG-LONG-NA" counts as removed although "SIG-LONG-NAME" is loaded, so names are
    // compared whole and not by prefix.
    const std::vector<Case> cases = {
        {"no record", std::nullopt, true, "", NONE, {}, 0, Action::Rescan, ActionReason::NoCachedRecord},
        // Rule 2: never rescanned, content not compared, whatever the mode.
        {"white, changed", V::WHITE, false, "", ALL, {}, 0, Action::Skip, ActionReason::VerdictNeverRescan},
        {"dual use", V::DUAL_USE, false, "", SUSPICIOUS, {}, 0, Action::Skip, ActionReason::VerdictNeverRescan},
        {"skipped smart", V::RX_SKIPPED_SMART, false, "", ALL, {}, 0, Action::Skip, ActionReason::VerdictNeverRescan},
        {"skipped die", V::RX_SKIPPED_DIE, true, "", ALL, {}, 0, Action::Skip, ActionReason::VerdictNeverRescan},
        // Rule 3: the hash test alone.
        {"unknown, same", V::UNKNOWN, true, "", NONE, {}, 0, Action::RecalcHash, ActionReason::VerdictRequiresRecalc},
        {"new file, same", V::NEW_FILE, true, "", NONE, {}, 0, Action::RecalcHash,
         ActionReason::VerdictRequiresRecalc},
        {"conflict, changed", V::CONFLICT, false, "", NONE, {}, 0, Action::Rescan, ActionReason::ContentChanged},
        // Rule 4: always rescanned.
        {"black, same", V::BLACK, true, "SIG", NONE, {}, 0, Action::Rescan, ActionReason::VerdictAlwaysRescan},
        {"white extended", V::WHITE_EXTENDED, true, "", NONE, {}, 0, Action::Rescan,
         ActionReason::VerdictAlwaysRescan},
        // Rule 5: changed content.
        {"good, changed", V::RX_GOOD, false, "", NONE, {}, 0, Action::Rescan, ActionReason::ContentChanged},
        {"ignored, changed", V::RX_SUSPICIOUS_IGNORED, false, "", NONE, {}, 0, Action::Rescan,
         ActionReason::ContentChanged},
        // Rule 6: the signature must still be loaded, in every mode.
        {"malware, sig gone, none", V::RX_MALWARE, true, "GONE", NONE, {}, 0, Action::Rescan,
         ActionReason::SignatureRemoved},
        {"heuristic, sig gone, all", V::HEURISTIC, true, "GONE", ALL, {}, 0, Action::Rescan,
         ActionReason::SignatureRemoved},
        {"sus ext, sig gone, sus", V::RX_SUSPICIOUS_EXTENDED, true, "GONE", SUSPICIOUS, {}, 0, Action::Rescan,
         ActionReason::SignatureRemoved},
        {"truncated long name", V::RX_MALWARE, true, "SIG-LONG-NA", NONE, {}, 0, Action::Rescan,
         ActionReason::SignatureRemoved},
        {"malware, sig loaded, none", V::RX_MALWARE, true, "SIG", NONE, {}, 0, Action::Skip,
         ActionReason::HashMatches},
        {"malware, empty sig, none", V::RX_MALWARE, true, "", NONE, {}, 0, Action::Skip, ActionReason::HashMatches},
        {"ignored, sig not checked", V::RX_SUSPICIOUS_IGNORED, true, "GONE", NONE, {}, 0, Action::Skip,
         ActionReason::HashMatches},
        // Rule 7.
        {"good, all", V::RX_GOOD, true, "", ALL, {}, 0, Action::Rescan, ActionReason::ModeRequiresRescan},
        {"cloud malware, all", V::RX_MALWARE, true, marker, ALL, {}, 0, Action::Rescan,
         ActionReason::ModeRequiresRescan},
        // Rule 8.
        {"suspicious, sus", V::RX_SUSPICIOUS, true, "SIG", SUSPICIOUS, {}, 0, Action::Rescan,
         ActionReason::ModeRequiresRescan},
        {"malware, empty sig, sus", V::RX_MALWARE, true, "", SUSPICIOUS, {}, 0, Action::Rescan,
         ActionReason::ModeRequiresRescan},
        {"cloud malware, sus", V::RX_MALWARE, true, marker, SUSPICIOUS, {}, 0, Action::Skip,
         ActionReason::HashMatches},
        {"ignored, sus", V::RX_SUSPICIOUS_IGNORED, true, "", SUSPICIOUS, {}, 0, Action::Skip,
         ActionReason::HashMatches},
        // Rule 9.
        {"good, 8 days of 7", V::RX_GOOD, true, "", SUSPICIOUS, 7, 8, Action::Rescan, ActionReason::FrequencyRescan},
        {"good, 7 days of 7", V::RX_GOOD, true, "", SUSPICIOUS, 7, 7, Action::Rescan, ActionReason::FrequencyRescan},
        {"good, 6 days of 7", V::RX_GOOD, true, "", SUSPICIOUS, 7, 6, Action::Skip, ActionReason::HashMatches},
        {"good, frequency 0", V::RX_GOOD, true, "", SUSPICIOUS, 0, 100, Action::Skip, ActionReason::HashMatches},
        {"good, no frequency", V::RX_GOOD, true, "", SUSPICIOUS, {}, 100, Action::Skip, ActionReason::HashMatches},
        {"good, frequency, mode none", V::RX_GOOD, true, "", NONE, 7, 8, Action::Skip, ActionReason::HashMatches},
        {"ignored, old, frequency", V::RX_SUSPICIOUS_IGNORED, true, "", SUSPICIOUS, 7, 8, Action::Skip,
         ActionReason::HashMatches},
        // Rule 10.
        {"good, none", V::RX_GOOD, true, "", NONE, {}, 0, Action::Skip, ActionReason::HashMatches},
    };

    const Sha256 current{1, 2, 3};
    Sha256 other = current;
    // The two digests differ in their last byte alone, so a comparison that stopped early would
    // take them for equal.
    other[31] = 0xFF;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QuickmarkScanConfig config;
        config.mode = c.mode;
        config.rescan_frequency = c.frequency;
        // The names the rows count as loaded; "GONE" is left out on purpose to stand for a removed
        // signature.
        config.loaded_signatures = LoadedSignatures::lazy([] { return SignatureSet{"SIG", "SIG-LONG-NAME"}; });
        // Stays empty for the row without a verdict, which is how an uncached file is passed in.
        std::optional<QuickmarkScanRecord> cached;
        if (c.verdict) {
            cached.emplace();
            cached->verdict = *c.verdict;
            cached->sha256 = c.same_content ? current : other;
            // Goes through signature_field so that the record holds the name in its stored form.
            cached->signature = QuickmarkScanRecord::signature_field(c.signature);
            cached->timestamp = days_ago(c.age_days);
        }
        const auto [action, reason] = determine_action(cached, current, config);
        EXPECT_EQ(action, c.action);
        EXPECT_EQ(reason, c.reason);
    }
}

TEST(DetermineActionTest, SignatureSetIsLoadedOnceAndOnlyWhenNeeded) {
    int loads = 0;
    QuickmarkScanConfig config;
    config.mode = RescanMode::NONE;
    // The counter is captured by reference, so it shows when the loader really runs.
    config.loaded_signatures = LoadedSignatures::lazy([&loads] {
        ++loads;
        return SignatureSet{"SIG"};
    });
    QuickmarkScanRecord r;
    r.verdict = V::RX_GOOD;
    // The record's own digest is passed as the current one, so the content counts as unchanged.
    // RX_GOOD is decided without the signature set, hence no load.
    determine_action(r, r.sha256, config);
    EXPECT_EQ(loads, 0);
    r.verdict = V::RX_MALWARE;
    r.signature = QuickmarkScanRecord::signature_field("SIG");
    // A malware verdict with a signature needs the set. Two decisions on the same config must
    // share one load.
    EXPECT_EQ(determine_action(r, r.sha256, config).second, ActionReason::HashMatches);
    EXPECT_EQ(determine_action(r, r.sha256, config).second, ActionReason::HashMatches);
    EXPECT_EQ(loads, 1);

    // Without a loader every signature counts as removed.
    QuickmarkScanConfig bare;
    bare.mode = RescanMode::NONE;
    // The name cannot be confirmed, so the file is rescanned rather than skipped.
    EXPECT_EQ(determine_action(r, r.sha256, bare).second, ActionReason::SignatureRemoved);
}

TEST(DetermineActionTest, FrequencyAgeAndStats) {
    // The age would be negative here. Taken as an unsigned difference it would wrap to a huge
    // value and make the record due, so a future time has to be handled apart.
    EXPECT_FALSE(should_rescan_by_frequency(days_ago(-30), 1));  // judged "in the future"
    EXPECT_TRUE(should_rescan_by_frequency(days_ago(1), 1));
    // 20000 days are 1,728,000,000 seconds, so the clock must be past that point for this to hold.
    EXPECT_TRUE(should_rescan_by_frequency(0, 20000));  // the epoch: over 54 years old
    // An age of 0 reaches a limit of 0, so this function alone says the record is due. That a
    // frequency of 0 means no rescan is settled in determine_action, as the "good, frequency 0"
    // row shows.
    EXPECT_TRUE(should_rescan_by_frequency(days_ago(0), 0));

    ActionStats stats;
    stats.record(Action::Skip, ActionReason::HashMatches);
    stats.record(Action::Skip, ActionReason::VerdictNeverRescan);
    stats.record(Action::RecalcHash, ActionReason::VerdictRequiresRecalc);
    // Action and reason are tallied apart: HashMatches is recorded once with Skip and once with
    // Rescan and so reaches 2, and the four calls leave three different reasons.
    stats.record(Action::Rescan, ActionReason::HashMatches);
    EXPECT_EQ(stats.skip, 2u);
    EXPECT_EQ(stats.recalc, 1u);
    EXPECT_EQ(stats.rescan, 1u);
    EXPECT_EQ(stats.reasons.at(ActionReason::HashMatches), 2u);
    EXPECT_EQ(stats.reasons.size(), 3u);
    EXPECT_EQ(fmt::format("{} {}", Action::RecalcHash, ActionReason::SignatureRemoved),
              "RecalcHash SignatureRemoved");
}

}  // namespace
