/*
 * Turns scan errors into report entries, dropping repeated paths and capping the list.
 */
#include "report/errors.hpp"

#include <unordered_set>

#include "utils/text.hpp"

namespace report::errors {

std::vector<ReportError> build_report_errors(const std::vector<scanner::result::ScanError>& errors) {
    std::vector<ReportError> out;
    std::unordered_set<std::string> seen;
    for (const auto& e : errors) {
        // Stops once 501 entries are held, since 501 > 500.
        if (out.size() > MAX_REPORT_ERRORS - 1) break;
        std::string file = utils::decode_utf8_lossy(e.path);
        // Compares decoded text, so different raw paths may coincide.
        if (!seen.insert(file).second) continue;
        out.push_back(ReportError{"scan", std::move(file), "", "Scanner", e.message});
    }
    return out;
}

}  // namespace report::errors
