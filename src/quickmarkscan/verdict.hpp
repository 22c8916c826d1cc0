#pragma once
// quickmarkscan::verdict: the judgement a cache record keeps. The byte values are
// stored on disk and so fixed; values 15 and above are invalid.

#include <cstdint>
#include <optional>
#include <string_view>

#include "utils/display.hpp"

namespace quickmarkscan::verdict {

enum class Verdict : std::uint8_t {
    NEW_FILE = 0,
    WHITE = 1,
    DUAL_USE = 2,
    UNKNOWN = 3,
    HEURISTIC = 4,
    CONFLICT = 5,
    BLACK = 6,
    RX_MALWARE = 7,
    RX_SUSPICIOUS = 8,
    RX_GOOD = 9,
    RX_SKIPPED_SMART = 10,
    RX_SKIPPED_DIE = 11,
    WHITE_EXTENDED = 12,
    RX_SUSPICIOUS_EXTENDED = 13,
    RX_SUSPICIOUS_IGNORED = 14,
};

inline constexpr std::uint8_t VERDICT_COUNT = 15;

// None for bytes 15 and above.
std::optional<Verdict> verdict_from_byte(std::uint8_t byte);

// The variant name, e.g. "RX_GOOD".
std::string_view to_string(Verdict v);

}  // namespace quickmarkscan::verdict

template <>
struct fmt::formatter<quickmarkscan::verdict::Verdict> : utils::DisplayFormatter {
    auto format(quickmarkscan::verdict::Verdict v, format_context& ctx) const {
        return write(quickmarkscan::verdict::to_string(v), ctx);
    }
};
