/*
 * Checks how build_report_errors turns raw scan errors into report entries: one per path, compared
 * as decoded text, in order of first appearance and limited in number. The last test feeds it the
 * errors of a failed scan.
 */
#include "report/errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace {

using report::errors::build_report_errors;
using report::errors::ReportError;
using scanner::result::ScanError;
using scanner::result::ScanResult;

TEST(ReportErrors, FirstMessagePerPathTextInOrder) {
    const std::vector<ScanError> errors = {
        {"/b", "first b"},
        {"/a\xFF", "first a"},
        {"/b", "second b"},
        // A different byte, the same text once decoded: one entry.
        {"/a\xFE", "third a"},
    };
    // The second message for /b is dropped, not merged. Bytes \xFF and \xFE both decode to U+FFFD,
    // so the two /a paths collide.
    const std::vector<ReportError> expected = {
        {"scan", "/b", "", "Scanner", "first b"},
        {"scan", "/a\xEF\xBF\xBD", "", "Scanner", "first a"},
    };
    EXPECT_EQ(build_report_errors(errors), expected);
    EXPECT_TRUE(build_report_errors({}).empty());
}

// Since the size is compared before an entry goes in, the list ends at 501, not 500: both 502 and
// 600 errors give 501 entries, the last being /f500.
TEST(ReportErrors, BoundIsTestedBeforeEachAddition) {
    for (const std::size_t n : {500u, 501u, 502u, 600u}) {
        SCOPED_TRACE(n);
        std::vector<ScanError> errors;
        for (std::size_t i = 0; i < n; ++i) errors.push_back({fmt::format("/f{}", i), "e"});
        const auto entries = build_report_errors(errors);
        EXPECT_EQ(entries.size(), std::min<std::size_t>(n, 501));
        EXPECT_EQ(entries.back().file, fmt::format("/f{}", entries.size() - 1));
    }
}

TEST(ReportErrors, ErrorResultShowsWhyTheScanFailed) {
    const ScanResult failed = ScanResult::error_result("/var/www", "", "engines missing");
    const auto entries = build_report_errors(failed.errors);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].file, "/var/www");
    EXPECT_EQ(entries[0].error, failed.errors[0].message);
    EXPECT_NE(entries[0].error.find("engines missing"), std::string::npos);
}

}  // namespace
