#pragma once
// report: which reports a finished scan writes, and in which order. The caller says
// where they go; json_report and csv_report render them.
//
//   report::ReportTargets targets{.json_report = "/x/r.json", .json_stdout = true};
//   if (auto written = report::write_reports(result, targets); !written) ...;
//
// Used once, after the scan, by the thread that owns the result.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "report/error.hpp"
#include "scanner/result.hpp"
#include "utils/error.hpp"

namespace report {

// Where the reports of one run go. The program fills it from its command line
// (--json_report, --json-stdout, --csv_report, --encode-b64-filenames) and its own
// version, after a detached run has replaced the report paths.
struct ReportTargets {
    std::optional<std::string> json_report;
    bool json_stdout = false;
    std::optional<std::string> csv_report;
    bool encode_b64_filenames = false;
    std::string version;  // the program's, which the JSON report's summary shows
};

// What became of the reports of one run.
struct ReportsOutcome {
    std::optional<Error> json_file;  // the JSON report file's failure
    std::optional<Error> other;      // the standard-output copy or the CSV report
};

// The JSON report (file and/or standard output, rendered once for both) and the CSV
// report that `targets` ask for. A JSON file that fails while its copy goes to
// standard output is only a warning; standard output failing ends the writing before
// the CSV report.
std::expected<void, utils::Error> write_reports(const scanner::result::ScanResult& result,
                                                const ReportTargets& targets);
// The same writes, with the JSON file's failure kept apart and never logged.
ReportsOutcome write_all_reports(const scanner::result::ScanResult& result, const ReportTargets& targets);

}  // namespace report
