/*
 * Checks the JSON report from conversion to bytes on disk. JsonReport::from_scan_result turns a
 * scan result into a summary and one list per category; write() then puts the document into a file
 * and write_to() into an open stream. Pinned hooks fix the clock and the process figures, so the
 * text can be compared exactly, either with one golden document or by searching for fragments. The
 * JsonReportFile fixture covers the file side: replacement, permissions, symlinks and failures.
 * Umask and working directory belong to the whole process, so the tests that change them restore
 * them before an assertion can return early.
 */
#include "report/json_report.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "report_fixture.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "utils/report_file.hpp"
#include "utils/text.hpp"

namespace {

namespace fs = std::filesystem;
using report::json_report::JsonReport;
using report::json_report::MalwareEntry;
using scanner::detection::DetectionCategory;
using scanner::result::ScanResult;
using report_test::detection;
using report_test::pinned_hooks;

// What write_to() put into a FILE*.
std::string stdout_text(const JsonReport& report) {
    std::FILE* f = std::tmpfile();
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions need a function that
    // returns void.
    EXPECT_NE(f, nullptr);
    EXPECT_TRUE(report.write_to(f).has_value());
    std::string text;
    // The stream stands at its end after writing; C also requires a repositioning or a flush
    // between writing and reading the same stream.
    std::rewind(f);
    char buf[4096];
    // Appends by count, not as a C string, so a stray NUL byte would still show up in the
    // comparison. The loop ends when fread returns 0.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    return text;
}

// Keys written at the summary's own level (four spaces of indentation).
std::size_t summary_member_count(const std::string& doc) {
    // Relies on the exact indentation of the output. The closing brace at two spaces ends the
    // summary, and a nested key sits at six or more spaces, so its line does not match the pattern
    // of newline, four spaces and quote. If a marker is missing, find returns npos and the loop
    // still ends.
    const auto begin = doc.find("\"summary\": {");
    const auto end = doc.find("\n  },\n", begin);
    std::size_t n = 0;
    for (auto pos = doc.find("\n    \"", begin); pos < end; pos = doc.find("\n    \"", pos + 1)) ++n;
    return n;
}

constexpr std::string_view GOLDEN = R"json({
  "summary": {
    "scan_path": "/w",
    "sk_version": "malvex-33.3.20",
    "db_version": "db-1",
    "scan_time": 1.5,
    "report_time": 1700000000,
    "total_files": 9,
    "scanned_files": 8,
    "finder_time": 0.25,
    "deobfuscate_time": 0.0,
    "scan_time_hs": 1e-09,
    "smart_time_hs": 0.0,
    "scan_time_preg": 0.0,
    "smart_time_preg": 0.0,
    "cas_time": 2.0,
    "io_paused_seconds": 0.0,
    "io_pause_count": 3,
    "cis_submitted": 1,
    "cis_errors": 2,
    "cis_skipped": 3,
    "cis_capped": 4,
    "cis_esus_submitted": 5,
    "cis_esus_errors": 6,
    "cis_time": 3.0,
    "mem_peak": 4096,
    "counters": {
      "php_malware": 1,
      "js_malware": 1,
      "phishing": 1,
      "adware": 1,
      "suspicious": 1,
      "cloudhash": 1
    },
    "cpu_user": 0.25,
    "cpu_system": 0.0,
    "rchar": 1,
    "wchar": 2,
    "syscr": 3,
    "syscw": 4,
    "read_bytes": 5,
    "write_bytes": 6,
    "cancelled_write_bytes": 7,
    "errors": [
      {
        "type": "scan",
        "file": "/w/�err",
        "hash": "",
        "component": "Scanner",
        "error": "Permission denied"
      }
    ]
  },
  "php_malware": [
    {
      "fn": "/w/a\"q.php",
      "sigid": "id_00001234",
      "sn": "PHP-X",
      "et": 1700000000,
      "sz": 100,
      "ct": 1000,
      "mt": 2000,
      "sha256": "sha0",
      "hash": "h0"
    }
  ],
  "js_malware": [
    {
      "fn": "/w/line\nbreak.js",
      "sigid": "id_deadbeef",
      "sn": "JS-Y",
      "et": 1700000000,
      "sz": 101,
      "ct": 1001,
      "mt": 2001,
      "sha256": "sha1",
      "hash": "h1"
    }
  ],
  "cloudhash": [
    {
      "fn": "/w/c,omma.php",
      "sigid": "id_00000000",
      "sn": "cloud",
      "et": 1700000000,
      "sz": 106,
      "ct": 1006,
      "mt": 2006,
      "sha256": "sha6",
      "hash": "h6"
    }
  ],
  "phishing": [
    {
      "fn": "/w/back\\slash.html",
      "sigid": "id_00000001",
      "sn": "PH-Z",
      "et": 1700000000,
      "sz": 102,
      "ct": 1002,
      "mt": 2002,
      "sha256": "sha2",
      "hash": "h2"
    }
  ],
  "suspicious": [
    {
      "fn": "/w/�.php",
      "sigid": "id_00000003",
      "sn": "SUS",
      "et": 1700000000,
      "sz": 104,
      "ct": 1004,
      "mt": 2004,
      "sha256": "sha4",
      "hash": "h4"
    }
  ],
  "extended-suspicious": [
    {
      "fn": "/w/e.php",
      "sigid": "id_ESUS-X",
      "sn": "id_ESUS-X",
      "et": 1700000000,
      "sz": 105,
      "ct": 1005,
      "mt": 2005,
      "sha256": "sha5",
      "hash": "h5"
    }
  ],
  "adware": [
    {
      "fn": "/w/tab\there\u0001.js",
      "sigid": "id_00000002",
      "sn": "AD",
      "et": 1700000000,
      "sz": 103,
      "ct": 1003,
      "mt": 2003,
      "sha256": "sha3",
      "hash": "h3"
    }
  ],
  "ignored-suspicious": [
    {
      "fn": "/w/i.php",
      "sigid": "id_00000005",
      "sn": "IGN",
      "et": 1700000000,
      "sz": 107,
      "ct": 1007,
      "mt": 2007,
      "sha256": "sha7",
      "hash": "h7"
    }
  ]
})json";

TEST(JsonReport, FullDocumentToFileAndStdout) {
    const ScanResult result = report_test::odd_result();
    const auto report = JsonReport::from_scan_result(result, false, report_test::VERSION, pinned_hooks());
    support::TempDir dir;
    const fs::path path = dir.path() / "report.json";
    ASSERT_TRUE(report.write(path).has_value());
    EXPECT_EQ(support::read_file(path), GOLDEN);
    // The two outputs differ by one byte: write_to() ends the document with a newline, write()
    // does not.
    EXPECT_EQ(stdout_text(report), std::string(GOLDEN) + "\n");
    EXPECT_EQ(summary_member_count(std::string(GOLDEN)), 35u);
}

TEST(JsonReport, EmptyResultHasEmptyListsAndZeroCounters) {
    const ScanResult result;
    const std::string doc =
        stdout_text(JsonReport::from_scan_result(result, false, report_test::VERSION, pinned_hooks()));
    // ignored-suspicious is left out of this loop because it is the last member and has no
    // trailing comma; the ends_with check below covers it.
    for (const char* key : {"php_malware", "js_malware", "cloudhash", "phishing", "suspicious",
                            "extended-suspicious", "adware"}) {
        SCOPED_TRACE(key);
        EXPECT_NE(doc.find(fmt::format("\n  \"{}\": [],\n", key)), std::string::npos);
    }
    EXPECT_TRUE(doc.ends_with("\n  \"ignored-suspicious\": []\n}\n"));
    // Counters are written even at zero, so a reader can rely on the keys being there.
    EXPECT_NE(doc.find("\"counters\": {\n      \"php_malware\": 0,\n      \"js_malware\": 0,\n"
                       "      \"phishing\": 0,\n      \"adware\": 0,\n      \"suspicious\": 0,\n"
                       "      \"cloudhash\": 0\n    },"),
              std::string::npos);
    EXPECT_NE(doc.find("\"errors\": []\n  },"), std::string::npos);
    EXPECT_NE(doc.find("\"db_version\": \"\","), std::string::npos);
}

// Suspicious, extended and ignored lists stop at 200 items, while adware keeps its 250. The
// counters are not taken from the shortened lists: suspicious still reports 250.
TEST(JsonReport, WeakListsCappedCountersFull) {
    ScanResult result;
    for (int i = 0; i < 250; ++i) {
        result.add_detection(detection(DetectionCategory::Suspicious, fmt::format("/s/{}", i), "S", 1));
        result.add_detection(detection(DetectionCategory::ExtendedSuspicious, fmt::format("/e/{}", i), "E", 1));
        result.add_detection(detection(DetectionCategory::IgnoredByHash, fmt::format("/i/{}", i), "I", 1));
        result.add_detection(detection(DetectionCategory::Adware, fmt::format("/a/{}", i), "A", 1));
    }
    const auto report = JsonReport::from_scan_result(result, false, report_test::VERSION, pinned_hooks());
    EXPECT_EQ(report.suspicious.items.size(), 200u);
    EXPECT_EQ(report.extended_suspicious.items.size(), 200u);
    EXPECT_EQ(report.ignored_suspicious.items.size(), 200u);
    EXPECT_EQ(report.adware.items.size(), 250u);
    EXPECT_EQ(report.summary.counters.suspicious, 250u);
    EXPECT_EQ(report.summary.counters.adware, 250u);

    const std::string doc = stdout_text(report);
    // Items are numbered from 0, so 199 is the last one kept and 200 the first one dropped. This
    // shows that the cap keeps the earliest detections.
    EXPECT_NE(doc.find("\"/s/199\""), std::string::npos);
    EXPECT_EQ(doc.find("\"/s/200\""), std::string::npos);
    EXPECT_EQ(doc.find("\"/e/200\""), std::string::npos);
    EXPECT_EQ(doc.find("\"/i/200\""), std::string::npos);
    EXPECT_NE(doc.find("\"/a/249\""), std::string::npos);
    EXPECT_NE(doc.find("      \"suspicious\": 250,\n"), std::string::npos);
}

// Converts single detections, without a document around them. The numeric id is cut to its low 32
// bits, so 0x1000000ff gives id_000000ff, unlike the CSV report, which prints the whole number.
// For an extended suspicious detection the number is ignored, and "id_" plus the signature name
// fills both sigid and sn.
TEST(JsonReport, EntryConversion) {
    struct Case {
        const char* name;
        scanner::detection::Detection d;
        bool b64;
        std::string fn, sigid, sn;
    };
    const std::vector<Case> cases = {
        {"numbered", detection(DetectionCategory::PhpMalware, "/a.php", "PHP-X", 4660), false, "/a.php",
         "id_00001234", "PHP-X"},
        {"low 32 bits", detection(DetectionCategory::Suspicious, "/a.php", "S", 0x1'0000'00ffULL), false,
         "/a.php", "id_000000ff", "S"},
        {"extended suspicious", detection(DetectionCategory::ExtendedSuspicious, "/a.php", "ESUS-X", 4660),
         false, "/a.php", "id_ESUS-X", "id_ESUS-X"},
        {"lossy text", detection(DetectionCategory::PhpMalware, "/w/\xFF.php", "P", 0), false,
         "/w/\xEF\xBF\xBD.php", "id_00000000", "P"},
        // The original bytes, not the text with U+FFFD ("L3cv77+9LnBocA=="): the
        // cleaner decodes the name and opens the file by it.
        {"base64 of raw bytes", detection(DetectionCategory::PhpMalware, "/w/\xFF.php", "P", 0), true,
         "L3cv/y5waHA=", "id_00000000", "P"},
        {"base64 of a comma", detection(DetectionCategory::CloudHash, "/w/c,omma.php", "", 0), true,
         "L3cvYyxvbW1hLnBocA==", "id_00000000", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 42 stands in for the clock reading and must come back unchanged as et.
        const MalwareEntry e = MalwareEntry::from_detection(c.d, c.b64, 42);
        EXPECT_EQ(e.fn, c.fn);
        EXPECT_EQ(e.sigid, c.sigid);
        EXPECT_EQ(e.sn, c.sn);
        EXPECT_EQ(e.et, 42);
        EXPECT_EQ(e.sz, c.d.size);
        EXPECT_EQ(e.ct, c.d.ctime);
        EXPECT_EQ(e.mt, c.d.mtime);
        EXPECT_EQ(e.sha256, c.d.sha256);
        EXPECT_EQ(e.hash, c.d.hash);
    }
}

// The flag encodes the fn of detections but leaves the file of an error entry as decoded text, so
// a reader must not base64-decode both.
TEST(JsonReport, EncodingFlagSkipsErrorFiles) {
    const ScanResult result = report_test::odd_result();
    const std::string doc =
        stdout_text(JsonReport::from_scan_result(result, true, report_test::VERSION, pinned_hooks()));
    EXPECT_NE(doc.find("\"fn\": \"L3cv/y5waHA=\""), std::string::npos);
    // The literal is split because a hex escape takes as many hex digits as follow: \xBDerr would
    // swallow the e.
    EXPECT_NE(doc.find("\"file\": \"/w/\xEF\xBF\xBD" "err\""), std::string::npos);
    // The escaped path with the newline must be gone, since its encoded form replaces it.
    EXPECT_EQ(doc.find("line\\nbreak"), std::string::npos);
}

TEST(JsonReport, DecisionStatsOnlyWhenPresent) {
    ScanResult result;
    // Without recorded decisions the optional stays empty and the key is left out, rather than
    // written as an empty object.
    EXPECT_FALSE(
        JsonReport::from_scan_result(result, false, report_test::VERSION, pinned_hooks()).summary.decision_stats);

    result.decision_stats.add_to("finder", "accepted", "php", 100);
    auto report = JsonReport::from_scan_result(result, false, report_test::VERSION, pinned_hooks());
    ASSERT_TRUE(report.summary.decision_stats);
    const std::string with_stats = stdout_text(report);
    // One more than the 35 members of the golden summary.
    EXPECT_EQ(summary_member_count(with_stats), 36u);
    // Pins the place of the optional block, straight after finder_time.
    EXPECT_NE(with_stats.find("\"finder_time\": 0.0,\n    \"decision_stats\": {\n      \"finder\": {"),
              std::string::npos);

    // The row form, independent of how the statistics condense their records.
    scanner::decision_stats::ReportData data;
    // "b" is inserted before "a", but the output has to be sorted by name. An outcome without rows
    // is kept as an empty list.
    data["b"]["no"] = {};
    // A row without a file size loses the "file-size" key entirely instead of showing null.
    data["a"]["skip"] = {
        {.extension = "php", .file_size = 12, .count = 3, .bytes = 3000, .bytes_var = 2.5},
        {.extension = "total", .file_size = std::nullopt, .count = 1, .bytes = 7, .bytes_var = 0.0},
    };
    // Replaces the statistics on the finished report, so this part depends on the writer alone.
    report.summary.decision_stats = data;
    const std::string doc = stdout_text(report);
    constexpr std::string_view EXPECTED = R"json(    "decision_stats": {
      "a": {
        "skip": [
          {
            "keys": {
              "extension": "php",
              "file-size": 12
            },
            "count": 3,
            "bytes": 3000,
            "bytes_var": 2.5
          },
          {
            "keys": {
              "extension": "total"
            },
            "count": 1,
            "bytes": 7,
            "bytes_var": 0.0
          }
        ]
      },
      "b": {
        "no": []
      }
    },
    "deobfuscate_time")json";
    EXPECT_NE(doc.find(EXPECTED), std::string::npos) << doc;
}

TEST(JsonReport, FloatsAndStrings) {
    ScanResult result;
    result.scan_path = std::string("q\"b\\c\r\b\f\x1f\x7f\xC3\xA9", 12);
    result.scan_time = std::chrono::seconds(12345678);
    // 10^17 ns is 10^8 s, which must print as 100000000.0, with neither an exponent nor a missing
    // fraction; the golden document shows that tiny values such as 1e-09 do use an exponent.
    result.finder_time = std::chrono::nanoseconds(100'000'000'000'000'000);  // 1e8 s
    auto report = JsonReport::from_scan_result(result, false, report_test::VERSION, pinned_hooks());
    // JSON has no notation for infinity or NaN, so both come out as null and the document stays
    // parseable.
    report.summary.cpu_user = std::numeric_limits<double>::infinity();
    report.summary.cpu_system = std::numeric_limits<double>::quiet_NaN();
    const std::string doc = stdout_text(report);
    EXPECT_NE(doc.find("\"scan_path\": \"q\\\"b\\\\c\\r\\b\\f\\u001f\x7f\xC3\xA9\","), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"scan_time\": 12345678.0,"), std::string::npos);
    EXPECT_NE(doc.find("\"finder_time\": 100000000.0,"), std::string::npos);
    EXPECT_NE(doc.find("\"cpu_user\": null,"), std::string::npos);
    EXPECT_NE(doc.find("\"cpu_system\": null,"), std::string::npos);
}

// The counting clock makes the order of reads visible: the summary takes 1, then the two entries
// take 2 and 3. Reading the clock once for the whole report, or building the lists before the
// summary, would break these numbers.
TEST(JsonReport, ReadsTheClockPerEntry) {
    ScanResult result;
    result.add_detection(detection(DetectionCategory::PhpMalware, "/a", "A", 1));
    result.add_detection(detection(DetectionCategory::PhpMalware, "/b", "B", 1));
    std::int64_t ticks = 0;
    auto hooks = pinned_hooks();
    hooks.unix_now = [&] { return ++ticks; };
    const std::string doc = stdout_text(JsonReport::from_scan_result(result, false, report_test::VERSION, hooks));
    EXPECT_NE(doc.find("\"report_time\": 1,"), std::string::npos);
    EXPECT_NE(doc.find("\"et\": 2,"), std::string::npos);
    EXPECT_NE(doc.find("\"et\": 3,"), std::string::npos);
}

// Shared setup for the tests that write to disk. GoogleTest constructs a new fixture object per
// test, so files from one test cannot affect the next. result_ is left empty because these tests
// are about the file, not its content.
class JsonReportFile : public ::testing::Test {
protected:
    // Rendered through write_to(), so it carries the final newline that a written file lacks.
    std::string golden_of_empty() {
        return stdout_text(JsonReport::from_scan_result(result_, false, report_test::VERSION, pinned_hooks()));
    }
    std::expected<void, report::Error> write(const fs::path& path) {
        return JsonReport::from_scan_result(result_, false, report_test::VERSION, pinned_hooks()).write(path);
    }
    std::vector<std::string> dir_names(const fs::path& d) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
        // directory_iterator gives no guaranteed order, so the names are sorted before they are
        // compared with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }

    ScanResult result_;
    support::TempDir dir_;
};

TEST_F(JsonReportFile, CreatesParentsReplacesContentAndLeavesNoTemporary) {
    const fs::path path = dir_.path() / "a" / "b" / "report.json";
    ASSERT_TRUE(write(path).has_value());
    // One mebibyte is far longer than an empty report. Overwriting the file in place without
    // truncating it would leave a tail of x, which the comparison below would catch.
    support::write_file(path, std::string(1 << 20, 'x'));  // a longer old report
    ASSERT_TRUE(write(path).has_value());
    std::string expected = golden_of_empty();
    // Drops the newline that write_to() adds.
    expected.pop_back();
    EXPECT_EQ(support::read_file(path), expected);
    // Any temporary file left beside the report would appear as an extra name here.
    EXPECT_EQ(dir_names(path.parent_path()), std::vector<std::string>{"report.json"});
}

// A bare file name has no parent directory, which the writer must treat as the current one rather
// than as an error.
TEST_F(JsonReportFile, RelativeNameGoesToWorkingDirectory) {
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir_.path());
    const auto written = write("report.json");
    // Restored before the assertion, because a failing ASSERT returns at once and would leave
    // later tests in the temporary directory.
    fs::current_path(old_cwd);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(dir_names(dir_.path()), std::vector<std::string>{"report.json"});
}

// The new report takes the place of the link itself. Opening the path for writing would follow the
// link and overwrite the file behind it.
TEST_F(JsonReportFile, SymlinkAtTargetIsReplacedNotFollowed) {
    const fs::path victim = dir_.path() / "victim";
    support::write_file(victim, "precious");
    const fs::path path = dir_.path() / "report.json";
    fs::create_symlink(victim, path);
    ASSERT_TRUE(write(path).has_value());
    EXPECT_EQ(support::read_file(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_TRUE(support::read_file(path).starts_with("{\n  \"summary\""));
}

// The report gets the mode that an ordinary file creation would give, 0666 without the masked
// bits: 022 yields 0644, 077 yields 0600 and 0 yields 0666. This matters when the content first
// goes to a temporary file, since mkstemp, for one, creates files with 0600.
TEST_F(JsonReportFile, ModeIsUmaskedDefault) {
    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
        SCOPED_TRACE(mask);
        const mode_t old = ::umask(mask);
        EXPECT_EQ(utils::current_umask(), mask);
        // The mask is part of the name, so no file from an earlier round can pass on its mode.
        const fs::path path = dir_.path() / fmt::format("r{}.json", mask);
        const auto written = write(path);
        ::umask(old);
        ASSERT_TRUE(written.has_value());
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
    }
}

// Covers targets that cannot become a report file. The error must carry the system code and a
// message made of "JSON report", the quoted path and the system text.
TEST_F(JsonReportFile, FailuresReturnTheErrorAndLeaveNothing) {
    support::write_file(dir_.path() / "plain", "x");
    fs::create_directory(dir_.path() / "sub");
    struct Case {
        const char* name;
        fs::path path;
        std::errc expected;
    };
    const std::vector<Case> cases = {
        {"parent is a file", dir_.path() / "plain" / "report.json", std::errc::not_a_directory},
        {"target is a directory", dir_.path() / "sub", std::errc::is_a_directory},
        {"no file name", dir_.path() / "sub" / "", std::errc::is_a_directory},
        {"empty path", fs::path(), std::errc::invalid_argument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto written = write(c.path);
        ASSERT_FALSE(written.has_value());
        EXPECT_TRUE(written.error().os == c.expected) << written.error().to_string();
        EXPECT_EQ(written.error().to_string(), fmt::format("JSON report {}: {}", utils::quoted(c.path.native()),
                                                           std::make_error_code(c.expected).message()));
    }
    // Checked after the whole loop: neither the directory nor sub may hold a partial or temporary
    // file from a failed attempt.
    EXPECT_EQ(dir_names(dir_.path()), (std::vector<std::string>{"plain", "sub"}));
    EXPECT_TRUE(fs::is_empty(dir_.path() / "sub"));
}

// On Linux, writes to /dev/full fail with ENOSPC. A report this short can sit in the stdio buffer
// without an error, so write_to() must flush before it returns or the failure would first surface
// in fclose, whose result is ignored here.
TEST(JsonReportStream, WriteErrorIsReturned) {
    std::FILE* full = std::fopen("/dev/full", "w");
    if (full == nullptr) GTEST_SKIP() << "no /dev/full";
    const auto written =
        JsonReport::from_scan_result(ScanResult{}, false, report_test::VERSION, pinned_hooks()).write_to(full);
    std::fclose(full);
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().os == std::errc::no_space_on_device) << written.error().to_string();
    // The message names standard output whatever stream is passed, because write_to() receives a
    // FILE* and no path.
    EXPECT_EQ(written.error().to_string(), "JSON report on standard output: No space left on device");
}

}  // namespace
