#pragma once
// report::json_report: the scanner's machine-readable result of a one-shot scan. A
// JsonReport is built once from the finished ScanResult and then written to a file,
// to standard output, or both:
//
//   const auto report = JsonReport::from_scan_result(result, cli.encode_b64_filenames, cli::VERSION);
//   if (auto r = report.write(path); !r) ...;
//   if (auto r = report.write_to(stdout); !r) ...;
//
// The summary owns copies of what it prints; the entry sequences borrow the result's
// detection lists, so a JsonReport must not outlive the ScanResult it was built from.
// Entries are converted one at a time while they are written. Not thread-safe; used
// by the thread that owns the result.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/proc_stats.hpp"
#include "report/error.hpp"
#include "report/errors.hpp"
#include "scanner/decision_stats.hpp"
#include "scanner/detection.hpp"
#include "scanner/result.hpp"

namespace report::json_report {

// Output buffer of both forms of the document.
inline constexpr std::size_t JSON_BUFFER_SIZE = 256 * 1024;
// Entries written at most for the suspicious, extended-suspicious and ignored lists;
// the counters keep the full numbers.
inline constexpr std::size_t WEAK_LIST_LIMIT = 200;

// Where the report reads the clock and the process statistics; empty members mean the
// real ones. Tests pin them to get a fixed document.
struct ReportHooks {
    std::function<std::int64_t()> unix_now;               // UTC seconds since the epoch
    std::function<proc_stats::ProcStats()> proc_stats;
};

// The real clock: Unix seconds, negative before the epoch.
std::int64_t unix_now_seconds();

// One finding as the report shows it; members in the order of their keys.
struct MalwareEntry {
    std::string fn;
    std::string sigid;
    std::string sn;
    std::int64_t et = 0;
    std::uint64_t sz = 0;
    std::int64_t ct = 0;
    std::int64_t mt = 0;
    std::string sha256;
    std::string hash;

    // "fn" is the path as UTF-8 text, or with `encode_b64` the base64 of the path's
    // original bytes (so that names that are not UTF-8 can be reopened). `et` is the
    // clock reading taken for this entry.
    static MalwareEntry from_detection(const scanner::detection::Detection& d, bool encode_b64,
                                       std::int64_t et);
};

// A borrowed run of one detection list and the file-name encoding flag.
struct EntrySeq {
    std::span<const scanner::detection::Detection> items;
    bool encode_b64 = false;
};

struct ReportCounters {
    std::uint64_t php_malware = 0;
    std::uint64_t js_malware = 0;
    std::uint64_t phishing = 0;
    std::uint64_t adware = 0;
    std::uint64_t suspicious = 0;
    std::uint64_t cloudhash = 0;
};

// One member per summary key, in the order they are written; durations in seconds.
struct ReportSummary {
    std::string scan_path;
    std::string sk_version;
    std::string db_version;
    double scan_time = 0;
    std::int64_t report_time = 0;
    std::uint64_t total_files = 0;
    std::uint64_t scanned_files = 0;
    double finder_time = 0;
    // Present only when the scan's statistics hold at least one checker.
    std::optional<scanner::decision_stats::ReportData> decision_stats;
    double deobfuscate_time = 0;
    double scan_time_hs = 0;
    double smart_time_hs = 0;
    double scan_time_preg = 0;
    double smart_time_preg = 0;
    double cas_time = 0;
    double io_paused_seconds = 0;
    std::uint64_t io_pause_count = 0;
    std::uint64_t cis_submitted = 0;
    std::uint64_t cis_errors = 0;
    std::uint64_t cis_skipped = 0;
    std::uint64_t cis_capped = 0;
    std::uint64_t cis_esus_submitted = 0;
    std::uint64_t cis_esus_errors = 0;
    double cis_time = 0;
    std::uint64_t mem_peak = 0;
    ReportCounters counters;
    double cpu_user = 0;
    double cpu_system = 0;
    std::uint64_t rchar = 0;
    std::uint64_t wchar = 0;
    std::uint64_t syscr = 0;
    std::uint64_t syscw = 0;
    std::uint64_t read_bytes = 0;
    std::uint64_t write_bytes = 0;
    std::uint64_t cancelled_write_bytes = 0;
    std::vector<errors::ReportError> errors;
};

struct JsonReport {
    ReportSummary summary;
    EntrySeq php_malware;
    EntrySeq js_malware;
    EntrySeq cloudhash;
    EntrySeq phishing;
    EntrySeq suspicious;
    EntrySeq extended_suspicious;
    EntrySeq adware;
    EntrySeq ignored_suspicious;
    ReportHooks hooks;  // the clock is read again for each entry's "et"

    // Reads the clock and the process statistics once each for the summary, which
    // shows `version` (the program's) as "malvex-<version>".
    static JsonReport from_scan_result(const scanner::result::ScanResult& result, bool encode_b64,
                                       std::string_view version, ReportHooks hooks = {});

    // Replaces the file at `path` with the document (no final line break), creating
    // missing parent directories; the file appears whole or not at all, with mode
    // 0666 less the umask. A symlink at `path` is replaced, not followed; a device,
    // FIFO or socket there is written through instead of replaced (utils::ReportFile).
    // The error is a JsonFile one naming `path`.
    std::expected<void, Error> write(const std::filesystem::path& path) const;

    // Writes the document and one "\n" to `out`, holding its lock throughout, then
    // flushes it. The program passes stdout; the error is a JsonStdout one.
    std::expected<void, Error> write_to(std::FILE* out) const;

    // Both at once, from one rendering of the document, so that the file and the
    // stream carry the same text (the clock is read once per entry for both). A
    // failure of one target does not stop the other.
    struct CopiedWrite {
        std::expected<void, Error> file;
        std::expected<void, Error> stream;
    };
    CopiedWrite write_with_copy(const std::filesystem::path& path, std::FILE* out) const;
};

}  // namespace report::json_report
