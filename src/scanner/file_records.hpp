#pragma once
// What the scan of one file notes besides its findings: the time its stages took
// and its SHA-256, once a stage has worked it out. The per-file pipeline writes them
// into the file's FileContext; its entry points (Scanner::scan_file,
// Scanner::scan_content) hand the records back beside the file's outcome, and the
// scan drivers fold them into the scan's result. Decision records go straight into
// the statistics the caller gives the context, in the order the files are scanned:
// no file holds a map of its own, and a variance summed per file and merged would
// round differently.
//
// Threads: a FileContext belongs to the one scan of one file and is never shared; its
// decision statistics belong to the caller's thread while the file is scanned.

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "utils/error.hpp"

namespace views::content_views {
struct ContentViews;
}

namespace scanner {

namespace file_budget {
class Reservation;
}
namespace decision_stats {
struct DecisionStats;
}
namespace result {
struct ScanResult;
}

using Duration = std::chrono::nanoseconds;

// Summed into the scan result's durations and counts of the same names.
struct PerfTimings {
    Duration deobfuscate_time{};
    Duration scan_time_hs{};
    Duration smart_time_hs{};  // no stage adds to it
    Duration scan_time_preg{};
    Duration smart_time_preg{};
    std::uint64_t deobfuscation_incomplete = 0;  // files, see ScanResult
};

// Adds `d` to `total`; an overflow ends the process ("overflow when adding durations").
void add_duration(Duration& total, Duration d);

// Adds the five stage durations and the count of `t` to a sum of them, or to the
// result's durations and count of the same names.
void add_timings(PerfTimings& into, const PerfTimings& t);
void add_timings(result::ScanResult& into, const PerfTimings& t);

// Whether a scan's stages make decision records: only a detached scan with a JSON
// report keeps them, and its plan says so.
enum class DecisionRecords : std::uint8_t { Off, Kept };

// `stats` when records are kept, else null: what a scan driver gives a file's context
// to receive its decision records.
decision_stats::DecisionStats* decision_sink(decision_stats::DecisionStats& stats, DecisionRecords records);

// Whether a file's scan takes the SHA-256 of the content it read: a scan that keeps a
// re-scan cache records it, so that no file is read a second time for its record.
enum class ReadDigest : std::uint8_t { Skip, Take };

// The SHA-256 of a file's whole content, as its scan read it, and that content's length.
struct WholeFileDigest {
    std::array<std::uint8_t, 32> sha256{};
    std::uint64_t size = 0;
};

struct FileRecords {
    PerfTimings timings;
    // Lower-case hex; worked out only when a stage needs it (the ELF heuristics, a
    // reported hash verdict), and then shared by the file's later verdicts.
    std::optional<std::string> sha256_hex;
    // Taken when the scan asks for it (ReadDigest::Take) and its read held the whole
    // file; never the digest of a prefix (a file that grew past its limit while it was
    // read, or was read only up to a content cap).
    std::optional<WholeFileDigest> whole_file;
};

// The state one file's scan carries down the pipeline.
struct FileContext {
    FileRecords records;
    // Where the stages add the file's decision records; null while they are off.
    decision_stats::DecisionStats* decisions = nullptr;
    ReadDigest read_digest = ReadDigest::Skip;
    // The content-view capture of the dump; null when not capturing, which is every
    // ordinary scan.
    ::views::content_views::ContentViews* views = nullptr;
    // The memory budget's room held for the file's scan, and the budget it is held
    // under (file_budget.hpp); null: the scan holds none (a content scanned on its
    // own). The content core widens it before it builds views of a decoded result.
    file_budget::Reservation* memory = nullptr;
    std::uint64_t memory_limit = std::numeric_limits<std::uint64_t>::max();  // no limit
    // Set when the views of the file's decoded result did not fit the budget: they
    // were not built, and a file found clean without them is reported with this error.
    std::optional<utils::Error> unscanned_views;
};

}  // namespace scanner
