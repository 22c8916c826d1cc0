/*
 * Checks how cleaning lists in three formats (plain lines, CSV and JSON) become ordered entries of
 * a path and a kind number from 0 to 5. Most tests put their text in a ListFile and go through
 * load_ok, which loads it and turns a load error into a test failure. Other tests call load_input
 * themselves, to examine errors or to feed back a CSV report made by the scanner's own writer. The
 * two helpers under the loader, kind_from_csv and decode_path, are also tested alone, so a wrong
 * kind or a wrongly trimmed path can be told from a line-splitting fault.
 */
#include "purivo/input.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report/csv_report.hpp"
#include "scanner/result.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "utils/base64.hpp"

namespace purivo_input_test {

using purivo::config::InputFormat;
using purivo::input::InputEntry;

// Keeps a list on disk while the test reads it. The directory is declared before the path because
// members are initialised in declaration order and the path is built from the directory.
struct ListFile {
    support::TempDir dir;
    std::string path;

    explicit ListFile(std::string_view text) : path((dir.path() / "list").string()) {
        support::write_file(path, text);
    }
};

// A failed load is recorded without ending the test, and an empty list is returned, so the
// caller's comparison still runs and dereferences nothing invalid.
std::vector<InputEntry> load_ok(std::string_view text, InputFormat format, bool base64 = false) {
    const ListFile file(text);
    auto entries = purivo::input::load_input(file.path, format, base64);
    EXPECT_TRUE(entries.has_value()) << (entries ? "" : entries.error().to_string());
    return entries ? std::move(*entries) : std::vector<InputEntry>{};
}

TEST(InputList, PlainLinesAreTrimmedAndDeduplicated) {
    // Six lines give three entries: the second is the first again once its carriage return is
    // trimmed, and the empty and blank lines are dropped. In this format "# x" is a path, not a
    // comment, and the last line counts although no line feed ends it.
    const auto entries = load_ok("  /var/www/a.php \n/var/www/a.php\r\n\n \t\n# x\n/b\xc3\xa9.php", InputFormat::Plain);
    const std::vector<InputEntry> expected = {{"/var/www/a.php", 0}, {"# x", 0}, {"/b\xc3\xa9.php", 0}};
    EXPECT_EQ(entries, expected);
}

TEST(InputList, CsvKindsAndHostileLines) {
    // Twelve lines give eight entries. Dropped are the "#" line, the line without a comma, the one
    // with an empty path, and the last, whose path /a is already held with kind 0: the first kind
    // stands. Only the first comma separates, so "h,/e,f.php" gives the path "/e,f.php" with kind
    // 3. Unknown, upper-case and empty kinds give 0.
    const auto entries = load_ok(
        "php_malware,/a\nj, /b\nX,/c\n#c,/d\nnocomma\nh,/e,f.php\n  a , /g \r\nvulnerable,/h\nJ,/i\n,/k\nc,\n"
        "cloudhash,/a\n",
        InputFormat::Csv);
    const std::vector<InputEntry> expected = {{"/a", 0}, {"/b", 1}, {"/c", 0},   {"/e,f.php", 3},
                                              {"/g", 4}, {"/h", 5}, {"/i", 0}, {"/k", 0}};
    EXPECT_EQ(entries, expected);
}

// The CSV list takes the scanner's own CSV report: every path exactly as the report's
// writer had it, whatever it holds, with or without base64 file names.
TEST(InputList, CsvListReadsTheScannersCsvReport) {
    using C = scanner::detection::DetectionCategory;
    struct Finding {
        C category;
        std::string path;
        std::optional<std::uint8_t> kind;  // none: a finding that asks for no cleaning
    };
    // The paths hold what CSV has to quote: commas, quotes and line breaks, so one row can span
    // several lines of text. The blanks around the fourth path must survive too, although a
    // hand-written line is trimmed.
    const std::vector<Finding> findings = {
        {C::PhpMalware, "/w/comma,in,name.php", 0},
        {C::PhpMalware, "/w/\"quoted\" and \"\".php", 0},
        {C::JsMalware, "/w/caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.js", 1},
        {C::Phishing, " /w/blanks around ", 0},
        {C::Adware, "/w/line\nfeed and\r\ncr.html", 0},
        {C::Suspicious, "/w/suspicious.php", std::nullopt},
        {C::ExtendedSuspicious, "/w/extended.php", std::nullopt},
        {C::CloudHash, "/w/cloud \"hash\",\n.php", 2},
        {C::IgnoredByHash, "/w/ignored.php", std::nullopt},
    };
    scanner::result::ScanResult result;
    std::vector<InputEntry> expected;
    for (const Finding& f : findings) {
        scanner::detection::Detection d;
        d.category = f.category;
        d.path = f.path;
        // The name after the path also holds a comma, quotes and a line feed, so the reader must
        // follow the quoting to the end of each row to find the next one.
        d.signature_name = "Sig, \"odd\"\nname";
        d.hash = "h";
        d.sha256 = "s";
        d.signature_id = 7;
        d.mtime = -5;
        d.ctime = 1700000000;
        result.add_detection(d);
        if (f.kind) expected.push_back({f.path, *f.kind});
    }
    // A hand-written line, and a row taken out by a comment, beside the report's rows.
    expected.push_back({"/plain,with comma.php", 3});
    for (const bool b64 : {false, true}) {
        SCOPED_TRACE(b64 ? "base64 file names" : "plain file names");
        const support::TempDir dir;
        const auto report = dir.path() / "report.csv";
        ASSERT_TRUE(report::csv_report::CsvReport::write(result, report, b64, [] { return std::int64_t{42}; }));
        // The base64 setting holds for the whole list, so the lines added by hand must encode
        // their paths as the report does.
        const auto name = [&](const std::string& path) { return b64 ? utils::base64::encode(path) : path; };
        const std::string commented_row = "#p," + name("/commented") + ",,1,2,3,42,7,h,n,s\n";
        const std::string plain_line = "h," + name("/plain,with comma.php") + "\n";
        support::write_file(report, support::read_file(report) + commented_row + plain_line);
        auto entries = purivo::input::load_input(report.string(), InputFormat::Csv, b64);
        ASSERT_TRUE(entries.has_value()) << entries.error().to_string();
        EXPECT_EQ(*entries, expected);
    }
}

TEST(InputList, CsvKindNames) {
    struct Case {
        std::string_view text;
        std::uint8_t kind;
    };
    // Long names and single letters are equal, and case matters: "v" is 5 but "V" falls back to 0.
    // The lookup does not trim, so "adware " gives 0; the blanks around a kind in a list are
    // removed before it.
    const Case cases[] = {{"php_malware", 0}, {"p", 0}, {"js_malware", 1}, {"j", 1},         {"cloudhash", 2},
                          {"c", 2},           {"phishing", 3}, {"h", 3},   {"adware", 4},    {"a", 4},
                          {"vulnerable", 5},  {"v", 5},  {"V", 0},         {"adware ", 0},   {"", 0}};
    for (const Case& c : cases) EXPECT_EQ(purivo::input::kind_from_csv(c.text), c.kind) << c.text;
}

TEST(InputList, JsonListsInKindOrder) {
    // Entries come out by kind number, not by their place in the document, where "j" stands first.
    // An object gives its "fn", and "f" only if there is no "fn": {"fn":7,"f":"/x"} is skipped,
    // not read as "/x". Numbers, null, nested arrays and a kind whose value is no list are passed
    // over without an error.
    const auto entries = load_ok(
        R"({"j":["/a","/d"],"php_malware":["/a",{"fn":"/b"},{"f":"/c"},5,{"fn":7,"f":"/x"},null,[" /y"]],)"
        R"("vulnerable":[" /v"],"adware":"/not-a-list","js_malware":["/js"],"c":[{"fn":"/ch","f":"/no"}]})",
        InputFormat::Json);
    // "js_malware" wins over "j"; strings are not trimmed without base64.
    const std::vector<InputEntry> expected = {{"/a", 0}, {"/b", 0}, {"/c", 0}, {"/js", 1}, {"/ch", 2}, {" /v", 5}};
    EXPECT_EQ(entries, expected);
}

TEST(InputList, JsonWithoutKindListsIsEmpty) {
    EXPECT_TRUE(load_ok("{}", InputFormat::Json).empty());
    // An unknown key and a kind that holds an object are ignored, so the load succeeds with no
    // entries.
    EXPECT_TRUE(load_ok(R"({"other":["/a"],"php_malware":{}})", InputFormat::Json).empty());
}

TEST(InputList, LoadFailures) {
    struct Case {
        std::string_view text;
        InputFormat format;
        std::string_view message_start;
    };
    // The prefix tells the stage that failed. A 0xff byte cannot occur in UTF-8 and fails the read
    // in each format, for JSON even before parsing. The text with the NUL gives its length, 12 + 1
    // + 12 = 25 bytes, because a string_view made from the bare literal would end at the NUL.
    const Case cases[] = {
        {"{\"php_malware\":[", InputFormat::Json, "Failed to parse JSON list: "},
        // The cleaner's own report is an array: not a list to clean from.
        {R"([{"f":"/a","e":0,"s":"x"}])", InputFormat::Json, "Invalid JSON list "},
        {"\"/a\"", InputFormat::Json, "Invalid JSON list "},
        // Paths after a NUL byte would go unread.
        {std::string_view("{\"p\":[\"/a\"]}\0{\"p\":[\"/b\"]}", 25), InputFormat::Json, "Failed to parse JSON list: "},
        {"/a\n\xff\n", InputFormat::Plain, "Failed to read plain list: "},
        {"p,/a\n\xff\n", InputFormat::Csv, "Failed to read CSV list: "},
        {"{\"p\":[\"\xff\"]}", InputFormat::Json, "Failed to read JSON list: "},
    };
    for (const Case& c : cases) {
        const ListFile file(c.text);
        const auto entries = purivo::input::load_input(file.path, c.format, false);
        ASSERT_FALSE(entries.has_value()) << c.text;
        EXPECT_TRUE(entries.error().to_string().starts_with(c.message_start)) << entries.error().to_string();
    }
    const auto missing = purivo::input::load_input("/nonexistent/list.txt", InputFormat::Plain, false);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().outermost(), "Failed to read plain list: \"/nonexistent/list.txt\"");
}

TEST(InputList, Base64Paths) {
    const std::string good = utils::base64::encode("/var/www/a.php");
    // The 14 bytes of the path leave two over after four groups of three, so one "=" is needed.
    // Without padding here the shortened form below would equal the valid one and test nothing.
    ASSERT_TRUE(good.ends_with("="));
    const std::string unpadded = good.substr(0, good.find('='));
    const std::string not_utf8 = utils::base64::encode("/bad\xff");
    support::LogCapture log("warn");
    // A listed line is shown quoted: its bytes cannot start a line of their own in the
    // log or reach the operator's terminal as an escape sequence.
    const auto entries = load_ok(" " + good + " \n" + unpadded + "\n" + "L3Zhci$3d3cvYi5waHA=\n" + not_utf8 + "\n" +
                                     "L3Zh\x1b]0;x\x07\rINFO forged\n",
                                 InputFormat::Plain, true);
    // One of five lines is accepted. A bad line costs a warning and its own entry, not the load.
    const std::vector<InputEntry> expected = {{"/var/www/a.php", 0}};
    EXPECT_EQ(entries, expected);
    EXPECT_TRUE(log.has_message("Invalid base64 in path: \"" + unpadded + "\"")) << log.lines();
    EXPECT_TRUE(log.has_message("Invalid base64 in path: \"L3Zhci$3d3cvYi5waHA=\"")) << log.lines();
    EXPECT_TRUE(log.has_message("Invalid UTF-8 in base64-decoded path: \"" + not_utf8 + "\"")) << log.lines();
    EXPECT_TRUE(log.has_message(R"(Invalid base64 in path: "L3Zh\u{1b}]0;x\u{7}\rINFO forged")")) << log.lines();

    // With base64 even JSON strings are trimmed first.
    const auto json = load_ok(R"({"p":[" )" + good + R"( "]})", InputFormat::Json, true);
    EXPECT_EQ(json, expected);
}

TEST(InputList, DecodePath) {
    // The second argument asks for base64 and the third for trimming. Text that is empty, or empty
    // once trimmed, gives no path at all.
    EXPECT_EQ(purivo::input::decode_path("  ", false, true), std::nullopt);
    EXPECT_EQ(purivo::input::decode_path("", false, false), std::nullopt);
    EXPECT_EQ(purivo::input::decode_path(" a ", false, false), " a ");
    EXPECT_EQ(purivo::input::decode_path(" a ", false, true), "a");
    // The decoded path is not trimmed again.
    EXPECT_EQ(purivo::input::decode_path(utils::base64::encode(" /a "), true, false), " /a ");
}

}  // namespace purivo_input_test
