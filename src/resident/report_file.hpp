#pragma once
// resident::report: the report file a notify job leaves in the daemon's output
// directory for the agent to collect: a summary and one list of entries per
// detection category, written as indented JSON that appears complete or not at all.
//
//   auto report = resident::report::ResidentReport::from_scan_result(result, uuid, true, config.version);
//   if (auto written = report.write_atomic(out_dir / (uuid + ".report")); !written) ...
//
// A report is built, written and dropped within one notify job on the daemon thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "report/errors.hpp"
#include "resident/resident.hpp"
#include "scanner/detection.hpp"
#include "scanner/result.hpp"

namespace resident::report {

struct ReportEntry {
    std::string fn;  // the path as text (invalid UTF-8 replaced), base64 of that text when asked
    std::string sigid;
    std::string sn;
    std::uint64_t pos = 0;
    std::uint64_t sz = 0;
    std::int64_t ct = 0;
    std::int64_t mt = 0;
    std::int64_t et = 0;  // when the entry was built, Unix seconds
    std::string sha256;

    static ReportEntry from_detection(const scanner::detection::Detection& detection, bool encode_b64_filenames);
};

struct ReportSummary {
    std::string scan_id;
    double scan_time = 0.0;    // seconds
    double report_time = 0.0;  // whole Unix seconds, written as a real
    std::uint64_t total_files = 0;
    std::string sk_version;
    std::string db_version;
    std::vector<::report::errors::ReportError> errors;
};

struct ResidentReport {
    ReportSummary summary;
    std::vector<ReportEntry> php_malware;
    std::vector<ReportEntry> js_malware;
    std::vector<ReportEntry> sus;
    std::vector<ReportEntry> extended_suspicious;
    std::vector<ReportEntry> cloudhash;
    std::vector<ReportEntry> phishing;  // left out of the file when empty
    std::vector<ReportEntry> adware;    // left out of the file when empty

    // The summary shows `version` (the program's) as "malvex-<version>".
    static ResidentReport from_scan_result(const scanner::result::ScanResult& result, const std::string& scan_id,
                                           bool encode_b64_filenames, std::string_view version);

    // The file's text: two-space indentation, members in their fixed order, no
    // trailing newline.
    std::string to_json() const;

    // Creates the missing parents of `path`, then writes through a temporary file
    // (mode 0600) renamed over `path`. ReportWrite with `path` on failure.
    std::expected<void, ResidentError> write_atomic(const std::filesystem::path& path) const;
};

}  // namespace resident::report
