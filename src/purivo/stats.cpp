/*
 * Tallies how often each signature id matched and renders the run's totals as text. summary()
 * takes its ranking from top_signatures(), and print_summary() sends the finished block to stderr,
 * so stdout carries none of it.
 */
#include "purivo/stats.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

namespace purivo::stats {

// An id seen for the first time starts at zero and becomes 1 here.
void PurivoStats::record_match(const std::string& signature_id) { ++matches[signature_id]; }

std::vector<std::pair<std::string, std::uint64_t>> PurivoStats::top_signatures(std::size_t limit) const {
    std::vector<std::pair<std::string, std::uint64_t>> pairs(matches.begin(), matches.end());
    // The map yields ids in ascending order and the stable sort keeps that order among ties: a=2,
    // b=5, c=2 gives b, a, c.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (pairs.size() > limit) pairs.resize(limit);
    return pairs;
}

std::string PurivoStats::summary() const {
    std::string out = "\n=== Cleanup Summary ===\n";
    out += fmt::format("Files processed: {}\n", processed);
    out += fmt::format("Files cleaned:   {}\n", cleaned);
    out += fmt::format("Files deleted:   {}\n", deleted);
    out += fmt::format("Files skipped:   {}\n", skipped);
    // These files are already inside the skipped total, so the line is a breakdown, not an
    // addition.
    if (skipped_system_owned != 0)
        out += fmt::format("  refused, system-owned: {} (manual cleanup required)\n", skipped_system_owned);
    out += fmt::format("Files errored:   {}\n", errored);
    if (!matches.empty()) {
        out += "\nTop signatures:\n";
        for (const auto& [id, count] : top_signatures(SUMMARY_TOP_SIGNATURES))
            out += fmt::format("  {:>5}x  {}\n", count, id);
    }
    return out;
}

void PurivoStats::print_summary() const {
    const std::string text = summary();
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace purivo::stats
