#pragma once
// quickmarkscan::actions: what to do with a file given its cached record, and the
// tally of those decisions. determine_action is pure apart from reading the clock
// (frequency rule) and the lazily loaded signature set; ActionStats is a plain value
// owned by one thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "utils/display.hpp"

#include "quickmarkscan/record.hpp"
#include "quickmarkscan/scan_config.hpp"

namespace quickmarkscan::actions {

enum class Action : std::uint8_t { Skip = 0, RecalcHash = 1, Rescan = 2 };

enum class ActionReason : std::uint8_t {
    NoCachedRecord = 0,
    ContentChanged = 1,
    VerdictRequiresRecalc = 2,
    VerdictAlwaysRescan = 3,
    VerdictNeverRescan = 4,
    SignatureRemoved = 5,
    ModeRequiresRescan = 6,
    FrequencyRescan = 7,
    HashMatches = 8,
};

std::string_view to_string(Action a);
std::string_view to_string(ActionReason r);

struct ActionStats {
    std::map<ActionReason, std::uint64_t> reasons;
    std::uint64_t skip = 0;
    std::uint64_t rescan = 0;
    std::uint64_t recalc = 0;

    void record(Action action, ActionReason reason);
};

// `current_sha256` is the digest of the file as it is now (or the record's own one
// when the caller takes the content as unchanged).
std::pair<Action, ActionReason> determine_action(const std::optional<record::QuickmarkScanRecord>& cached,
                                                 const record::Sha256& current_sha256,
                                                 const config::QuickmarkScanConfig& config);

// Whole days since `timestamp` (a clock before 1970 counts as 0) are at least `days`.
bool should_rescan_by_frequency(std::uint64_t timestamp, std::uint32_t days);

}  // namespace quickmarkscan::actions

template <>
struct fmt::formatter<quickmarkscan::actions::Action> : utils::DisplayFormatter {
    auto format(quickmarkscan::actions::Action a, format_context& ctx) const {
        return write(quickmarkscan::actions::to_string(a), ctx);
    }
};

template <>
struct fmt::formatter<quickmarkscan::actions::ActionReason> : utils::DisplayFormatter {
    auto format(quickmarkscan::actions::ActionReason r, format_context& ctx) const {
        return write(quickmarkscan::actions::to_string(r), ctx);
    }
};
