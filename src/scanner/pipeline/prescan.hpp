#pragma once
// What the prescan of one discovered file hands on: a skip, the whole result (the ELF
// heuristics, the whitelist), or the content read for the content core. The prescan
// itself is Scanner::scan_file / Scanner::prescan_file (defined in prescan.cpp).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "scanner/detection.hpp"
#include "scanner/pipeline/file_budget.hpp"
#include "scanner/result.hpp"
#include "utils/error.hpp"

namespace scanner {

namespace engines {
struct EnginesUnavailable;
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
    // The memory budget's room for the file's scan: keep it until the scan ends.
    file_budget::Reservation memory;
};
using PrescanOutcome = std::variant<PrescanSkip, PrescanDetections, PrescanContent>;

struct BoundedRead {
    std::string bytes;  // at most the limit
    bool complete = false;  // the file had no more bytes than the limit
    std::uint64_t size_at_read = 0;  // from the opened file's metadata
};

// A file left unread for its size: its error entry, already warned about. Counted as
// skipped for its size, not as scanned.
struct SkippedForSize {
    result::ScanError error;
};

// A file that could not be scanned: a failed engine build, the file's own error, or
// its size.
using FileScanError = std::variant<engines::EnginesUnavailable, utils::Error, SkippedForSize>;
// Nothing when the file was skipped; an empty list when it was scanned to the end
// and found clean (only such files may be recorded as clean).
using FileScanResult = std::expected<std::optional<std::vector<detection::Detection>>, FileScanError>;

}  // namespace scanner
