/*
 * Maps one code point to its look-alike by binary search over sorted runs, each sharing a single
 * target. ASCII is answered by a switch and never reaches the table.
 */
#include "views/confusables.hpp"

#include <algorithm>
#include <iterator>

namespace views::normalize::confusables {

namespace {

// Both ends are inclusive, so a single character is a run whose first equals its last.
struct ConfusableRange {
    char32_t first;
    char32_t last;
    char32_t to;
};

#include "views/confusables_table.inc"

constexpr bool ranges_sorted_and_disjoint() {
    for (std::size_t i = 0; i < std::size(CONFUSABLE_RANGES); ++i) {
        if (CONFUSABLE_RANGES[i].first > CONFUSABLE_RANGES[i].last) {
            return false;
        }
        if (i > 0 && CONFUSABLE_RANGES[i - 1].last >= CONFUSABLE_RANGES[i].first) {
            return false;
        }
    }
    return true;
}
static_assert(ranges_sorted_and_disjoint(), "binary search needs sorted, disjoint runs");

}  // namespace

std::optional<char32_t> confusable_to_ascii(char32_t c) {
    // Most text is ASCII, where only three keys exist.
    if (c < 0x80) {
        switch (c) {
            case U'0': return U'O';
            case U'1': return U'l';
            case U'`': return U'\'';
            default: return std::nullopt;
        }
    }
    const auto* end = std::end(CONFUSABLE_RANGES);
    // Finds the first run starting after c, so only the run before it can hold c. With runs 10-12
    // and 20-25, 22 steps back to 20-25 and matches, while 15 steps back to 10-12 and fails the
    // check against last.
    const auto* it = std::upper_bound(std::begin(CONFUSABLE_RANGES), end, c,
                                      [](char32_t key, const ConfusableRange& r) { return key < r.first; });
    if (it == std::begin(CONFUSABLE_RANGES)) {
        return std::nullopt;
    }
    --it;
    if (c > it->last) {
        return std::nullopt;
    }
    return it->to;
}

}  // namespace views::normalize::confusables
