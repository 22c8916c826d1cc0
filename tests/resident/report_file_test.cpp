/*
 * Builds reports from scan results, checks their JSON text, then writes them to disk and checks
 * what is left there. Data runs from Detection through ScanResult and
 * ResidentReport::from_scan_result to to_json, whose text write_atomic puts at the target path.
 * The JSON is looked at in two ways: parsed, for keys and values, and as raw text, for formatting
 * that parsing would lose, such as indentation or a real number written with its decimal point.
 * The write tests compare the file with to_json of the same report object, because another report
 * could carry a different report time.
 */
#include "resident/report_file.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "malvex/cli.hpp"
#include "support/files.hpp"
#include "support/forked.hpp"
#include "support/json.hpp"
#include "support/temp_dir.hpp"
#include "utils/base64.hpp"

namespace resident_report_file_test {

namespace fs = std::filesystem;
using resident::ResidentError;
using resident::report::ReportEntry;
using resident::report::ResidentReport;
using scanner::detection::Detection;
using scanner::detection::DetectionCategory;
using scanner::result::ScanResult;

// Gives the members that the tests do not vary fixed values, so that a written entry can be
// compared with literals such as position 17 and size 300. The hash is 64 characters long, the
// length of a SHA-256 in hex.
Detection report_detection(std::string path, DetectionCategory category, std::uint64_t id, std::string name) {
    Detection d;
    d.path = std::move(path);
    d.category = category;
    d.signature_id = id;
    d.signature_name = std::move(name);
    d.sha256 = std::string(64, 'a');
    d.match_offset = 17;
    d.size = 300;
    d.ctime = 1600000000;
    d.mtime = 1600000100;
    return d;
}

// Rounded down because the report time is a whole number of seconds too: at 100.9 s this gives
// 100, and a report time of 100 still passes the lower bound.
std::int64_t unix_now() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(ResidentReportFileTest, MembersInTheirOrderWithFixedFormatting) {
    ScanResult result;
    result.db_version = "2024.05.01";
    result.scanned_files = 3;
    // Given in milliseconds but reported in seconds: 1500 becomes 1.5.
    result.scan_time = std::chrono::milliseconds(1500);
    result.add_detection(report_detection("/w/a.php", DetectionCategory::PhpMalware, 255, "SMW-INJ-1"));
    result.add_detection(report_detection("/w/b.php", DetectionCategory::ExtendedSuspicious, 0, "SMW-ESUS-9"));
    result.errors.push_back({"/w/c.php", "Permission denied (os error 13)"});
    // The two clock readings enclose the building of the report, so its report time can be checked
    // as a range without a fixed clock.
    const std::int64_t before = unix_now();
    const ResidentReport report = ResidentReport::from_scan_result(result, "job-1", false, cli::VERSION);
    const std::int64_t after = unix_now();
    const std::string text = report.to_json();

    // The text ends with its last JSON character; no line break is added, neither here nor in the
    // file that write_atomic makes from it.
    EXPECT_NE(text.back(), '\n');
    const auto j = support::Json::parse(text);
    ASSERT_TRUE(j.valid()) << text;
    // Phishing and adware are left out while empty; the other lists are always there.
    EXPECT_EQ(j.keys(), (std::vector<std::string>{"summary", "php_malware", "js_malware", "sus", "extended-suspicious",
                                                  "cloudhash"}));
    const auto summary = j["summary"];
    // The expected names are not in alphabetical order, so comparing the vectors also pins the
    // order in which the members are written.
    EXPECT_EQ(summary.keys(), (std::vector<std::string>{"scan_id", "scan_time", "report_time", "total_files",
                                                        "sk_version", "db_version", "errors"}));
    EXPECT_EQ(summary["scan_id"], "job-1");
    EXPECT_EQ(summary["scan_time"], 1.5);
    EXPECT_EQ(summary["total_files"], 3);
    EXPECT_EQ(summary["sk_version"], fmt::format("malvex-{}", cli::VERSION));
    EXPECT_EQ(summary["db_version"], "2024.05.01");
    EXPECT_GE(summary["report_time"].number(), static_cast<double>(before));
    EXPECT_LE(summary["report_time"].number(), static_cast<double>(after));
    // Both times are reals in the text: the report time a whole one.
    EXPECT_NE(text.find(fmt::format("\"report_time\": {}.0,", static_cast<std::int64_t>(report.summary.report_time))),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"scan_time\": 1.5,"), std::string::npos) << text;
    ASSERT_EQ(summary["errors"].size(), 1u);
    EXPECT_EQ(summary["errors"][0].keys(), (std::vector<std::string>{"type", "file", "hash", "component", "error"}));
    EXPECT_EQ(summary["errors"][0]["file"], "/w/c.php");

    const auto entry = j["php_malware"][0];
    EXPECT_EQ(entry.keys(), (std::vector<std::string>{"fn", "sigid", "sn", "pos", "sz", "ct", "mt", "et", "sha256"}));
    EXPECT_EQ(entry["fn"], "/w/a.php");
    // The signature id is written as hex padded to eight digits: 255 is ff, which gives
    // id_000000ff.
    EXPECT_EQ(entry["sigid"], "id_000000ff");
    EXPECT_EQ(entry["sn"], "SMW-INJ-1");
    EXPECT_EQ(entry["pos"], 17);
    EXPECT_EQ(entry["sz"], 300);
    EXPECT_EQ(entry["ct"], 1600000000);
    EXPECT_EQ(entry["mt"], 1600000100);
    // Unlike ct and mt, which are copied from the detection, et is no older than the moment the
    // report was built.
    EXPECT_GE(entry["et"].integer(), before);
    EXPECT_EQ(entry["sha256"], std::string(64, 'a'));
    // Extended-suspicious entries are named by their signature name.
    EXPECT_EQ(j["extended-suspicious"][0]["sigid"], "id_SMW-ESUS-9");
    EXPECT_EQ(j["extended-suspicious"][0]["sn"], "id_SMW-ESUS-9");
    // Two-space indentation, empty lists written as [].
    EXPECT_NE(text.find("{\n  \"summary\": {\n    \"scan_id\": \"job-1\","), std::string::npos) << text;
    EXPECT_NE(text.find("\"js_malware\": [],"), std::string::npos) << text;
}

TEST(ResidentReportFileTest, OnlySuspiciousDetections) {
    ScanResult result;
    result.add_detection(report_detection("/w/s.php", DetectionCategory::Suspicious, 1, "SMW-SUS-1"));
    // A detection ignored by its hash has no list in the report: two detections go in, one comes
    // out under sus, and the four lists checked below stay empty.
    result.add_detection(report_detection("/w/i.php", DetectionCategory::IgnoredByHash, 2, "SMW-INJ-2"));
    const auto j = support::Json::parse(ResidentReport::from_scan_result(result, "s", true, cli::VERSION).to_json());
    for (const char* empty : {"php_malware", "js_malware", "extended-suspicious", "cloudhash"}) {
        EXPECT_TRUE(j[empty].is_array()) << empty;
        EXPECT_EQ(j[empty].size(), 0u) << empty;
    }
    EXPECT_EQ(j["sus"].size(), 1u);
    EXPECT_FALSE(j.contains("phishing"));
    EXPECT_FALSE(j.contains("adware"));

    // Added to the same result, so the second report covers four detections. Now that they have
    // entries, both optional lists appear, adware as the last member.
    result.add_detection(report_detection("/w/p.html", DetectionCategory::Phishing, 3, "PH"));
    result.add_detection(report_detection("/w/ad.html", DetectionCategory::Adware, 4, "AD"));
    const auto all = support::Json::parse(ResidentReport::from_scan_result(result, "s", false, cli::VERSION).to_json());
    EXPECT_EQ(all.keys().back(), "adware");
    EXPECT_EQ(all["phishing"][0]["fn"], "/w/p.html");
}

TEST(ResidentReportFileTest, FileNamesThatAreNotUtf8) {
    // In UTF-8 the byte e9 opens a three-byte sequence, but a plain dot follows it. The broken
    // byte is replaced by U+FFFD, whose encoding is ef bf bd, and the rest of the name is kept.
    const Detection d = report_detection("/w/caf\xe9.php", DetectionCategory::PhpMalware, 1, "X");
    const std::string replaced = "/w/caf\xef\xbf\xbd.php";
    EXPECT_EQ(ReportEntry::from_detection(d, false).fn, replaced);
    // The base64 is that of the repaired text, not of the raw bytes.
    EXPECT_EQ(ReportEntry::from_detection(d, true).fn, utils::base64::encode(replaced));
}

TEST(ResidentReportFileTest, WriteCreatesTheDirectoryAndReplacesInOneStep) {
    const support::TempDir dir;
    // Neither out nor deeper exists yet, so write_atomic has to create both levels before it can
    // place the file.
    const fs::path target = dir.path() / "out/deeper/job.report";
    ScanResult result;
    const auto report = ResidentReport::from_scan_result(result, "job", false, cli::VERSION);
    ASSERT_TRUE(report.write_atomic(target).has_value());
    // The report time is fixed when the report is built, not when it is written, so calling
    // to_json again gives the same text as the file.
    EXPECT_EQ(support::read_file(target), report.to_json());
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode. What remains must be read and write for the
    // owner and nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Only the report is left in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator{}), 1);

    // A parent that is a file cannot hold the report.
    support::write_file(dir.path() / "plain", "x");
    const auto failed = report.write_atomic(dir.path() / "plain/job.report");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, ResidentError::Kind::ReportWrite);
    // The error names the path the caller asked for, not that of a temporary file.
    EXPECT_EQ(failed.error().path, dir.path() / "plain/job.report");
    EXPECT_TRUE(failed.error().to_string().starts_with("Failed to write report to \"" + dir.path().string()));
}

// A full disk refuses the report as the storage's failure, leaves nothing under the
// report's name nor a temporary file, and the same report is written once there is
// room again.
TEST(ResidentReportFileTest, AFullDiskLeavesNothingAndTheReportFitsOnceThereIsRoom) {
    const support::TempDir dir;
    const fs::path mount = dir.path() / "fs";
    ScanResult result;
    Detection d;
    d.path = "/w/shell.php";
    d.category = DetectionCategory::PhpMalware;
    for (int i = 0; i < 20; ++i) result.add_detection(d);
    const auto report = ResidentReport::from_scan_result(result, "job", false, cli::VERSION);
    // The lambda returns its findings as one string instead of checking them itself, and the
    // comparison happens outside. No value at all means that the small file system could not be
    // mounted, and the test is skipped.
    const auto text = support::in_small_tmpfs(mount, "64k", [&] {
        const fs::path target = mount / "out/job.report";
        // Made before the disk is filled: the count of leftovers below iterates over this
        // directory, which must exist even when the write fails.
        fs::create_directories(target.parent_path());
        // Fill the file system to the last block.
        std::string filled;
        {
            const std::string block(4096, 'f');
            std::FILE* filler = std::fopen((mount / "filler").c_str(), "w");
            if (filler == nullptr) return std::string("no filler");
            // Flushing after each block pushes the data out of the stdio buffer, so a lack of
            // space shows up here. The loop ends at the first short write or failed flush.
            while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
            }
            std::fclose(filler);
        }
        const auto full = report.write_atomic(target);
        const std::string first = full ? "written" : fmt::format("{} storage={}", full.error().to_string(),
                                                                 full.error().storage_failure());
        const auto left = std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator{});
        // Deleting the filler frees its blocks, and the same report object is then written again
        // to the same path.
        fs::remove(mount / "filler");
        const auto room = report.write_atomic(target);
        return fmt::format("{}\n{}\n{}\n{}", first, left, room ? "written" : room.error().to_string(),
                           room && support::read_file(target) == report.to_json());
    });
    if (!text) GTEST_SKIP() << "no private tmpfs mount on this machine";
    // Four lines are expected: the refusal with its storage flag, the number of entries left in
    // the directory, the outcome of the second write, and whether the file matches the report's
    // text.
    EXPECT_EQ(*text, "Failed to write report to \"" + (mount / "out/job.report").string() +
                         "\": No space left on device (os error 28) storage=true\n0\nwritten\ntrue");
}

}  // namespace resident_report_file_test
