/*
 * Checks the CSV form of a scan result by writing it into a temporary directory and comparing the
 * bytes read back. CsvReport::write takes the result, a target path, a flag for base64 paths and a
 * clock; the tests pin the clock so that whole rows can be compared. The quoting rule is also
 * tested directly through csv_field.
 */
#include "report/csv_report.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "report_fixture.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using report::csv_report::CsvReport;
using report::csv_report::csv_field;
using scanner::detection::DetectionCategory;
using scanner::result::ScanResult;
using report_test::detection;

std::int64_t pinned_now() { return report_test::NOW; }

// Nothing creates "out" beforehand, so the write has to make the parent directory. Quotes appear
// around a path holding a quote, newline or comma, while a backslash, a tab and a raw \x01 pass
// through bare.
TEST(CsvReport, RowsInCategoryOrderWithQuoting) {
    const ScanResult result = report_test::odd_result();
    support::TempDir dir;
    const fs::path path = dir.path() / "out" / "report.csv";
    ASSERT_TRUE(CsvReport::write(result, path, false, pinned_now).has_value());
    const std::string expected =
        "p,\"/w/a\"\"q.php\",,1000,2000,100,1700000000,4660,h0,PHP-X,sha0\n"
        "j,\"/w/line\nbreak.js\",,1001,2001,101,1700000000,3735928559,h1,JS-Y,sha1\n"
        "p,/w/back\\slash.html,,1002,2002,102,1700000000,1,h2,PH-Z,sha2\n"
        "p,/w/tab\there\x01.js,,1003,2003,103,1700000000,2,h3,AD,sha3\n"
        "s,/w/\xEF\xBF\xBD.php,,1004,2004,104,1700000000,3,h4,SUS,sha4\n"
        "es,/w/e.php,,1005,2005,105,1700000000,7,h5,ESUS-X,sha5\n"
        "c,\"/w/c,omma.php\",,1006,2006,106,1700000000,0,h6,cloud,sha6\n"
        "is,/w/i.php,,1007,2007,107,1700000000,5,h7,IGN,sha7\n";
    EXPECT_EQ(support::read_file(path), expected);
}

// The 250 suspicious rows go in first, yet the PHP row leads the output. The id keeps its upper
// bits: 0x1000000ff prints as 4294967551.
TEST(CsvReport, EncodedPathsFullListsAndWholeIds) {
    ScanResult result;
    for (int i = 0; i < 250; ++i) {
        result.add_detection(detection(DetectionCategory::Suspicious, "/s", "S", 1));
    }
    result.add_detection(detection(DetectionCategory::PhpMalware, "/w/\xFF.php", "P,1", 0x1'0000'00ffULL));
    result.add_detection(detection(DetectionCategory::CloudHash, "/w/c,omma.php", "c", 0));
    support::TempDir dir;
    const fs::path path = dir.path() / "report.csv";
    ASSERT_TRUE(CsvReport::write(result, path, true, [] { return std::int64_t{-5}; }).has_value());
    const std::string text = support::read_file(path);
    // The base64 of the original bytes; a clock before the epoch reads 0.
    EXPECT_TRUE(text.starts_with("p,L3cv/y5waHA=,,1000,2000,100,0,4294967551,h0,\"P,1\",sha0\n"
                                 "s,L3M=,,"))
        << text;
    EXPECT_TRUE(text.ends_with("c,L3cvYyxvbW1hLnBocA==,,1006,2006,106,0,0,h6,c,sha6\n")) << text;
    // One newline per row and none inside a field: 250 + 1 + 1 = 252, so no list is capped.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 252);
}

TEST(CsvReport, EmptyResultEmptyFileAndErrors) {
    support::TempDir dir;
    const fs::path path = dir.path() / "report.csv";
    // Old content must vanish even though there are no rows to replace it.
    support::write_file(path, "old rows\n");
    ASSERT_TRUE(CsvReport::write(ScanResult{}, path, false).has_value());
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(support::read_file(path), "");

    support::write_file(dir.path() / "plain", "x");
    const auto failed = CsvReport::write(ScanResult{}, dir.path() / "plain" / "r.csv", false);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().os == std::errc::not_a_directory) << failed.error().to_string();
}

// Comma, quote, CR or LF triggers quoting; spaces do not. A lone quote becomes four: the doubled
// one plus the enclosing pair.
TEST(CsvReport, FieldQuoting) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},          {"plain", "plain"},       {"a,b", "\"a,b\""},
        {"a\"b", "\"a\"\"b\""}, {"a\rb", "\"a\rb\""},   {"a\nb", "\"a\nb\""},
        {" sp ", " sp "},  {"\"", "\"\"\"\""},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(csv_field(in), out);
    }
}

}  // namespace
