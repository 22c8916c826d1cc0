#pragma once
// report::errors: the per-file failures of a scan as report entries, shared by the
// JSON report and the resident daemon's report files. Pure functions of their input.

#include <string>
#include <vector>

#include "scanner/result.hpp"

namespace report::errors {

// One entry; the members in the order they are written.
struct ReportError {
    std::string type;       // always "scan"
    std::string file;       // the path as UTF-8 text, invalid sequences replaced; never base64
    std::string hash;       // always empty
    std::string component;  // always "Scanner"
    std::string error;      // the failure's message
    bool operator==(const ReportError&) const = default;
};

// Most entries the list grows to: the bound is tested before each addition, so one
// more than the 500 that were meant.
inline constexpr std::size_t MAX_REPORT_ERRORS = 501;

// One entry per distinct path text, in the order of `errors`, with the first message
// seen for that path; at most MAX_REPORT_ERRORS entries.
std::vector<ReportError> build_report_errors(const std::vector<scanner::result::ScanError>& errors);

}  // namespace report::errors
