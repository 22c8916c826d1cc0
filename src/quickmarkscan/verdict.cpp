/*
 * Maps stored bytes to verdicts and verdicts to names, checking both against VERDICT_COUNT so that
 * an out-of-range value never indexes the table.
 */
#include "quickmarkscan/verdict.hpp"

#include <array>

namespace quickmarkscan::verdict {

namespace {
// Indexed by the verdict's numeric value, so the order must follow the enum: 9 gives "RX_GOOD".
constexpr std::array<std::string_view, VERDICT_COUNT> NAMES = {
    "NEW_FILE",      "WHITE",          "DUAL_USE",         "UNKNOWN",
    "HEURISTIC",     "CONFLICT",       "BLACK",            "RX_MALWARE",
    "RX_SUSPICIOUS", "RX_GOOD",        "RX_SKIPPED_SMART", "RX_SKIPPED_DIE",
    "WHITE_EXTENDED", "RX_SUSPICIOUS_EXTENDED", "RX_SUSPICIOUS_IGNORED",
};
}  // namespace

std::optional<Verdict> verdict_from_byte(std::uint8_t byte) {
    if (byte >= VERDICT_COUNT) return std::nullopt;
    return static_cast<Verdict>(byte);
}

std::string_view to_string(Verdict v) {
    const auto i = static_cast<std::uint8_t>(v);
    return i < VERDICT_COUNT ? NAMES[i] : std::string_view("INVALID");
}

}  // namespace quickmarkscan::verdict
