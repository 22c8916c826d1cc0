#pragma once
// The prescan of one discovered file and what it hands on: a skip, the whole result
// (the ELF heuristics, the whitelist), or the content read for the content core.
// Defined in prescan.cpp, with Scanner::scan_file, which runs it and the content core.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "scanner/detection.hpp"
#include "scanner/file_records.hpp"
#include "scanner/finder.hpp"
#include "scanner/pipeline/file_budget.hpp"
#include "utils/error.hpp"

namespace scanner {

struct Scanner;
namespace config {
struct ScanConfig;
}

struct PrescanSkip {
    bool smart_skipped = false;  // the smart filter skipped it
    // It is above the size limit (--size) and no content cap lets it be read: not a
    // clean file but one the scan left out, which its reports must name.
    bool too_large = false;
};
struct PrescanDetections {
    std::vector<detection::Detection> detections;  // the whole result for the file
};
struct PrescanContent {
    std::string content;
    std::string extension;  // lower case; empty without one or when not UTF-8
    std::uint64_t size_at_read = 0;
    bool esus_only = false;  // admitted for the extended-suspicious check only
    bool complete = false;   // `content` is the whole file, not the first bytes of it
    // The memory budget's room for the file's scan: keep it until the scan ends.
    file_budget::Reservation memory;
};
using PrescanOutcome = std::variant<PrescanSkip, PrescanDetections, PrescanContent>;

struct BoundedRead {
    std::string bytes;  // at most the limit
    bool complete = false;  // the file had no more bytes than the limit
    std::uint64_t size_at_read = 0;  // from the opened file's metadata
};

// The prescan of one file, up to the content core, noting its timings, decision
// records and digest in `context` (one per file).
std::expected<PrescanOutcome, utils::Error> prescan_file(const Scanner& scanner, const finder::FileEntry& entry,
                                                         const config::ScanConfig& config, FileContext& context);
std::expected<BoundedRead, utils::Error> read_file_entry_bounded(const Scanner& scanner,
                                                                 const finder::FileEntry& entry, std::uint64_t limit);
// Moves the entry of slots[index] to the end of `target`, leaving the slot empty.
void take_entry_into(std::vector<std::optional<finder::FileEntry>>& slots, std::size_t index,
                     std::vector<finder::FileEntry>& target);

}  // namespace scanner
