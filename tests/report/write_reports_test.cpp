/*
 * Runs the report writer on a scan result and checks which targets are written, in what form, and
 * with what error text. Tests fill a ReportTargets, pass it through run() and look at the Outcome,
 * captured standard output and the files in a temporary folder. The failure tests put a plain file
 * where a folder is needed, so the write fails without relying on permissions. They also pin the
 * order, JSON before CSV, and when a JSON failure stops the CSV.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "report/report.hpp"
#include "report_fixture.hpp"
#include "scanner/result.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "utils/text.hpp"

namespace {

namespace fs = std::filesystem;

struct Outcome {
    bool ok = false;
    std::string error;
    std::string out;  // standard output
};

// The capture is ended before the result is examined, on failure as well as success, because gtest
// allows one stdout capture at a time.
Outcome run(const scanner::result::ScanResult& result, const report::ReportTargets& targets) {
    ::testing::internal::CaptureStdout();
    const auto written = report::write_reports(result, targets);
    Outcome o;
    o.out = ::testing::internal::GetCapturedStdout();
    o.ok = written.has_value();
    if (!written) o.error = written.error().to_string();
    return o;
}

class WriteReports : public ::testing::Test {
protected:
    // Paths are relative to the temporary folder and sorted, because directory iteration has no
    // fixed order. Folders are left out, so an empty list means no file at any depth.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
            if (e.is_regular_file()) names.push_back(fs::relative(e.path(), dir_.path()).string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string at(const char* name) const { return (dir_.path() / name).string(); }

    support::TempDir dir_;
    scanner::result::ScanResult result_ = report_test::odd_result();
};

TEST_F(WriteReports, NothingAskedNothingWritten) {
    const Outcome o = run(result_, report::ReportTargets{});
    EXPECT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(files().empty());
}

TEST_F(WriteReports, StdoutOnly) {
    report::ReportTargets targets;
    targets.json_stdout = true;
    const Outcome o = run(result_, targets);
    EXPECT_TRUE(o.ok) << o.error;
    EXPECT_TRUE(o.out.starts_with("{\n  \"summary\": {\n    \"scan_path\": \"/w\",\n")) << o.out;
    EXPECT_TRUE(o.out.ends_with("\n  ]\n}\n"));
    EXPECT_TRUE(files().empty());
}

TEST_F(WriteReports, AllThreeWithEncodedNames) {
    report::ReportTargets targets;
    // The j and c folders do not exist yet, so the writer has to create the parents of its
    // targets.
    targets.json_report = at("j/report.json");
    targets.csv_report = at("c/report.csv");
    targets.json_stdout = true;
    targets.encode_b64_filenames = true;
    const Outcome o = run(result_, targets);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(files(), (std::vector<std::string>{"c/report.csv", "j/report.json"}));
    const std::string file = support::read_file(*targets.json_report);
    // This is /w/\xFF.php: the eight bytes 2F 77 2F FF 2E 70 68 70 become twelve Base64
    // characters, one of them padding.
    EXPECT_NE(file.find("\"fn\": \"L3cv/y5waHA=\""), std::string::npos);
    EXPECT_NE(o.out.find("\"fn\": \"L3cv/y5waHA=\""), std::string::npos);
    EXPECT_TRUE(support::read_file(*targets.csv_report).find("s,L3cv/y5waHA=,,") != std::string::npos);
}

TEST_F(WriteReports, JsonFileFailure) {
    support::write_file(dir_.path() / "plain", "x");
    const std::string bad = at("plain/report.json");
    for (const bool to_stdout : {true, false}) {
        SCOPED_TRACE(to_stdout);
        report::ReportTargets targets;
        targets.json_report = bad;
        targets.json_stdout = to_stdout;
        // Both passes share one folder, so the CSV name differs: with.csv left by the first pass
        // cannot be mistaken for output of the second.
        targets.csv_report = at(to_stdout ? "with.csv" : "without.csv");
        support::LogCapture log("scanner::result=warn");
        const Outcome o = run(result_, targets);
        if (to_stdout) {
            // The host still gets the report on standard output, and the CSV follows.
            EXPECT_TRUE(o.ok) << o.error;
            EXPECT_TRUE(log.has_message(
                fmt::format("Failed to write JSON report to {}: Not a directory", utils::quoted(bad))))
                << log.lines();
            EXPECT_TRUE(o.out.ends_with("}\n"));
            EXPECT_TRUE(fs::exists(*targets.csv_report));
        } else {
            // With no standard output to carry the report, the failure is returned instead of
            // logged and no CSV is written.
            EXPECT_FALSE(o.ok);
            EXPECT_EQ(o.error, fmt::format("JSON report {}: Not a directory", utils::quoted(bad)));
            EXPECT_EQ(log.lines(), "");
            EXPECT_FALSE(fs::exists(*targets.csv_report));
        }
    }
}

TEST_F(WriteReports, CsvFailureIsReturned) {
    support::write_file(dir_.path() / "plain", "x");
    report::ReportTargets targets;
    targets.json_report = at("report.json");
    targets.csv_report = at("plain/report.csv");
    const Outcome o = run(result_, targets);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, fmt::format("CSV report {}: Not a directory", utils::quoted(*targets.csv_report)));
    // The JSON was written before the CSV failed, and it stays on disk although the call reports
    // an error.
    EXPECT_TRUE(fs::exists(*targets.json_report));
}

TEST_F(WriteReports, ErrorResultStillReported) {
    report::ReportTargets targets;
    targets.json_report = at("report.json");
    // A failed scan still makes a valid report: the scan path becomes the file of a Scanner error
    // entry with an empty hash.
    const auto failed = scanner::result::ScanResult::error_result("/var/www", "", "no engines");
    ASSERT_TRUE(run(failed, targets).ok);
    const std::string doc = support::read_file(*targets.json_report);
    EXPECT_NE(doc.find(fmt::format("\"file\": \"/var/www\",\n        \"hash\": \"\",\n"
                                   "        \"component\": \"Scanner\",\n        \"error\": \"{}\"",
                                   failed.errors[0].message)),
              std::string::npos)
        << doc;
}

}  // namespace
