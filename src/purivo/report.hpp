#pragma once
// The cleaner's report: one `CleanupEntry` per outcome, streamed to the CSV report
// after each file and written whole at the end as JSON and CSV (each replaced in one
// step). Before anything is written the entries are normalized: a path with a
// failure shows only the entries of its first failure reason, and a path handled as
// a whole file does not also show single signature edits.
//
// Owned by the orchestrator and used by its thread alone.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"
#include "utils/unique_fd.hpp"

namespace purivo::report {

struct CleanupEntry {
    std::string f;                // the path text
    std::uint8_t e = 0;           // 0: success; otherwise the failure or refusal, reason in `s`
    std::optional<std::uint8_t> d;  // 0: one signature's edit; others: whole-file actions
    std::string s;                // reason or signature identifier
    std::optional<std::uint8_t> t;
    std::optional<std::int32_t> r;  // set on every entry of a run or on none
    std::optional<std::int64_t> mb;
    std::optional<std::int64_t> ma;
    std::optional<std::string> hb;
    std::optional<std::string> ha;
    std::optional<std::string> ph;  // never in the CSV report

    static CleanupEntry new_error(std::string path, std::uint8_t code, std::string reason);

    bool operator==(const CleanupEntry&) const = default;
};

class PurivoReport {
public:
    PurivoReport(std::string db_location, bool extended_report, bool report_hashes);

    void add_entry(CleanupEntry entry) { entries_.push_back(std::move(entry)); }
    const std::vector<CleanupEntry>& entries() const { return entries_; }
    // The entries from `first` on, to complete after the fact (the rescan value).
    std::span<CleanupEntry> entries_since(std::size_t first) {
        return std::span<CleanupEntry>(entries_).subspan(std::min(first, entries_.size()));
    }
    void set_db_version(std::string version) { db_version_ = std::move(version); }

    // Creates or truncates the CSV report for streaming (mode 0666 under the umask).
    // A symbolic link or a second hard link at the path is refused: truncating
    // through it would destroy the file it names.
    std::expected<void, utils::Error> open_csv_stream(const std::string& path);
    // Appends the rows of the entries added since the last successful call. An error
    // closes the stream for the rest of the run.
    std::expected<void, utils::Error> stream_pending();
    std::expected<void, utils::Error> write_json(const std::string& path, double duration_seconds) const;
    // Closes the stream, then replaces the file with every normalized entry.
    std::expected<void, utils::Error> write_csv(const std::string& path);

    static std::vector<CleanupEntry> normalize(const std::vector<CleanupEntry>& entries);
    std::vector<std::string> csv_row(const CleanupEntry& entry) const;
    static std::string render_record(const std::vector<std::string>& cells);
    // The JSON document write_json stores.
    std::string render_json(double duration_seconds, std::uint64_t mem_peak) const;

private:
    std::vector<CleanupEntry> entries_;
    std::string db_location_;
    std::string db_version_;
    std::size_t streamed_ = 0;
    utils::UniqueFd csv_stream_;
    bool extended_report_ = false;
    bool report_hashes_ = false;
};

// VmPeak of "/proc/self/status" in bytes; 0 when it cannot be read.
std::uint64_t peak_memory_bytes();
std::uint64_t peak_memory_from_status(std::string_view status_text);

}  // namespace purivo::report
