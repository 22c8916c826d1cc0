#pragma once
// What happened to the listed files in one cleaning run, and how often each cleaning
// signature acted; printed as the closing summary block. Owned by the orchestrator
// and used by its thread alone.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace purivo::stats {

inline constexpr std::size_t SUMMARY_TOP_SIGNATURES = 20;

struct PurivoStats {
    std::map<std::string, std::uint64_t> matches;
    std::uint64_t processed = 0;
    std::uint64_t cleaned = 0;
    std::uint64_t deleted = 0;
    std::uint64_t skipped = 0;
    std::uint64_t skipped_system_owned = 0;  // also counted in `skipped`
    std::uint64_t errored = 0;

    void record_match(const std::string& signature_id);
    // The `limit` most frequent signatures, largest count first.
    std::vector<std::pair<std::string, std::uint64_t>> top_signatures(std::size_t limit) const;
    // The summary block as print_summary writes it.
    std::string summary() const;
    // Writes summary() to standard error.
    void print_summary() const;
};

}  // namespace purivo::stats
