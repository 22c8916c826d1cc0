// ScanResult::write_reports: which reports a finished scan writes, and in which order.

#include <cstdio>

#include <fmt/format.h>

#include "cli.hpp"
#include "logging.hpp"
#include "report/csv_report.hpp"
#include "report/json_report.hpp"
#include "scanner/result.hpp"
#include "utils/text.hpp"

namespace scanner::result {

namespace {

constexpr std::string_view TARGET = "scanner::result";

utils::Error stdout_error(const std::error_code& ec) {
    return utils::Error(fmt::format("JSON report on standard output: {}", ec.message()));
}

}  // namespace

utils::Error report_error(std::string_view report, const std::string& path, const std::error_code& ec) {
    return utils::Error(fmt::format("{} {}: {}", report, utils::quoted(path), ec.message()));
}

// JSON goes first, CSV last. A JSON failure that ends the method early leaves the CSV report
// unwritten; the exception is a failed file whose standard output copy succeeded.
ReportsOutcome ScanResult::write_all_reports(const cli::Cli& cli) const {
    ReportsOutcome outcome;
    const bool encode_b64 = cli.encode_b64_filenames;
    if (cli.json_report || cli.json_stdout) {
        const auto report = report::json_report::JsonReport::from_scan_result(*this, encode_b64);
        // One report object serves both targets, and each has its own result, so a failed file is
        // noted while the copy can still succeed. Only a failed copy returns here.
        if (cli.json_report && cli.json_stdout) {
            const auto written = report.write_with_copy(*cli.json_report, stdout);
            if (!written.file) outcome.json_file = written.file.error();
            if (!written.stream) {
                outcome.other = stdout_error(written.stream.error());
                return outcome;
            }
        } else if (cli.json_report) {
            if (auto written = report.write(*cli.json_report); !written) {
                // The bare error code is kept; write_reports adds the label and path when it turns
                // it into an error or a warning.
                outcome.json_file = written.error();
                return outcome;
            }
        } else if (auto written = report.write_to(stdout); !written) {
            outcome.other = stdout_error(written.error());
            return outcome;
        }
    }
    if (cli.csv_report) {
        if (auto written = report::csv_report::CsvReport::write(*this, *cli.csv_report, encode_b64); !written) {
            outcome.other = report_error("CSV report", *cli.csv_report, written.error());
        }
    }
    return outcome;
}

std::expected<void, utils::Error> ScanResult::write_reports(const cli::Cli& cli) const {
    ReportsOutcome outcome = write_all_reports(cli);
    // `other` is checked first, so when the JSON file and the CSV both fail, the caller gets the
    // CSV error and the JSON warning is not logged.
    if (outcome.other) return std::unexpected(std::move(*outcome.other));
    // `json_file` is set only in branches that tested `cli.json_report`, so dereferencing the path
    // below is valid.
    if (outcome.json_file) {
        // With a copy going to standard output the host still gets the report.
        if (!cli.json_stdout) return std::unexpected(report_error("JSON report", *cli.json_report, *outcome.json_file));
        // Reached only when the standard output copy was written, since its failure would have
        // returned through `other`; the call then still succeeds.
        logging::warn(TARGET, "Failed to write JSON report to {}: {}", utils::quoted(*cli.json_report),
                      outcome.json_file->message());
    }
    return {};
}

}  // namespace scanner::result
