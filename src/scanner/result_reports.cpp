// ScanResult::write_reports: which reports a finished scan writes, and in which order.

#include <cstdio>

#include "cli.hpp"
#include "logging.hpp"
#include "report/csv_report.hpp"
#include "report/json_report.hpp"
#include "scanner/result.hpp"
#include "utils/text.hpp"

namespace scanner::result {

namespace {
constexpr std::string_view TARGET = "scanner::result";
}

std::expected<void, utils::Error> ScanResult::write_reports(const cli::Cli& cli) const {
    const bool encode_b64 = cli.encode_b64_filenames;
    if (cli.json_report || cli.json_stdout) {
        const auto report = report::json_report::JsonReport::from_scan_result(*this, encode_b64);
        if (cli.json_report) {
            if (auto written = report.write(*cli.json_report); !written) {
                // With a copy going to standard output the host still gets the report.
                if (!cli.json_stdout) return std::unexpected(utils::Error(written.error().message()));
                logging::warn(TARGET, "Failed to write JSON report to {}: {}", utils::quoted(*cli.json_report),
                              written.error().message());
            }
        }
        if (cli.json_stdout) {
            if (auto written = report.write_to(stdout); !written) {
                return std::unexpected(utils::Error(written.error().message()));
            }
        }
    }
    if (cli.csv_report) {
        if (auto written = report::csv_report::CsvReport::write(*this, *cli.csv_report, encode_b64); !written) {
            return std::unexpected(utils::Error(written.error().message()));
        }
    }
    return {};
}

}  // namespace scanner::result
