/*
 * Turns one scan result into the JSON and CSV reports a run asked for. write_all_reports does the
 * writing and sorts failures into two slots; write_reports reduces those to one success or error
 * and logs the one failure it tolerates. JSON comes before CSV, and some JSON failures end the
 * work before the CSV report is tried.
 */
#include "report/report.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "report/csv_report.hpp"
#include "report/json_report.hpp"
#include "utils/text.hpp"

namespace report {

namespace {

// The warning keeps the log target it was always written under: log filters name it.
constexpr std::string_view TARGET = "scanner::result";

}  // namespace

ReportsOutcome write_all_reports(const scanner::result::ScanResult& result, const ReportTargets& targets) {
    ReportsOutcome outcome;
    const bool encode_b64 = targets.encode_b64_filenames;
    if (targets.json_report || targets.json_stdout) {
        const auto document = json_report::JsonReport::from_scan_result(result, encode_b64, targets.version);
        if (targets.json_report && targets.json_stdout) {
            const auto written = document.write_with_copy(*targets.json_report, stdout);
            if (!written.file) outcome.json_file = written.file.error();
            // A failure of the file alone does not return, so the CSV report is still written;
            // when both fail, both slots are set.
            if (!written.stream) {
                outcome.other = written.stream.error();
                return outcome;
            }
        } else if (targets.json_report) {
            if (auto written = document.write(*targets.json_report); !written) {
                // Without a copy on standard output, a failed JSON file also skips the CSV report.
                outcome.json_file = written.error();
                return outcome;
            }
        } else if (auto written = document.write_to(stdout); !written) {
            outcome.other = written.error();
            return outcome;
        }
    }
    if (targets.csv_report) {
        if (auto written = csv_report::CsvReport::write(result, *targets.csv_report, encode_b64); !written) {
            outcome.other = written.error();
        }
    }
    return outcome;
}

std::expected<void, utils::Error> write_reports(const scanner::result::ScanResult& result,
                                                const ReportTargets& targets) {
    ReportsOutcome outcome = write_all_reports(result, targets);
    // Checked first, so when both slots are set the caller gets this error and the JSON file's is
    // dropped.
    if (outcome.other) return std::unexpected(utils::Error(outcome.other->to_string()));
    if (outcome.json_file) {
        // With a copy going to standard output the host still gets the report.
        if (!targets.json_stdout) return std::unexpected(utils::Error(outcome.json_file->to_string()));
        // json_report holds a value here, because json_file is set only in branches that tested
        // it.
        logging::warn(TARGET, "Failed to write JSON report to {}: {}", utils::quoted(*targets.json_report),
                      outcome.json_file->os.message());
    }
    return {};
}

}  // namespace report
