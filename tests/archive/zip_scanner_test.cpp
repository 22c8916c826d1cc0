/*
 * Runs the ZIP archive scanner with a real scanner behind it, on archives written to a temporary
 * directory. The fixture builds the scanner from two test signatures; a test writes its files,
 * passes them as one archive through scan or as a job through job and job_over, and checks
 * findings, errors, counters and log lines. A job sends archives through the member walk and other
 * files to the job scanner, and merges both into one result. Log checks need the LogCapture to
 * exist before the scan starts.
 */
#include "archive/zip_scanner.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cloud/cloudonly/funnel.hpp"
#include "cloud/cloudscan/cloudscan.hpp"
#include "cloud/cloudscan/response.hpp"
#include "scanner/engines.hpp"
#include "scanner/scanner.hpp"
#include "support/env_var.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/scanner_kit.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"
#include "utils/digest.hpp"
#include "utils/text.hpp"
#include "utils/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
using archive::ZipArchiveScanner;
using scanner::detection::DetectionCategory;
using scanner::result::ScanError;
using scanner::result::ScanResult;
using support::ZipMember;

using support::db_line::FLEX;
using support::db_line::ADWARE;

using support::samples::PHP_MALWARE;
// Matches neither of the two signatures in malware_spec, so a file with this text adds to the
// counters and not to the findings.
constexpr std::string_view PHP_CLEAN = "<?php echo 'hello world'; ?>";
constexpr std::string_view ADWARE_HTML = "<html><script src='http://adserver.example/x.js'></script></html>";

constexpr std::uint64_t MIB = 1024 * 1024;

// One pattern for the malware sample and one for the adware page. The tests rely on these two
// alone, so a finding can be traced to the sample that caused it.
support::ScannerKitSpec malware_spec() {
    support::ScannerKitSpec spec;
    spec.signatures.lists[FLEX] = {R"(eval\(\$_POST)"};
    spec.signatures.lists[ADWARE] = {R"(adserver\.example)"};
    return spec;
}

std::string member_path(const fs::path& archive, std::string_view name) {
    return "zip://" + archive.string() + "#" + std::string(name);
}

// Malware at the start of a clean PHP body of exactly `size` bytes.
std::string malware_of_size(std::size_t size) {
    // The sample stands first so that a scan of a prefix still meets it. The size must exceed the
    // sample plus the three bytes of the comment opening, or resize would cut into them.
    std::string content(PHP_MALWARE);
    content += "\n/*";
    content.resize(size, 'x');
    return content;
}

// Keeps a kit with its own files and signature database for each test, and the scanner built from
// it. The helpers take a test from member list to ScanResult and turn an unexpected failure into a
// test failure.
class ZipScan : public ::testing::Test {
protected:
    void SetUp() override { build(); }

    // Replaces the fixture's scanner, optionally with another signature database. A test may call
    // it again after SetUp; archive scanners obtained from zips() before that were made with the
    // earlier scanner.
    void build(std::optional<fs::path> signature_db = std::nullopt) {
        auto config = kit.config();
        if (signature_db) config.signature_db = *signature_db;
        auto built = kit.build(std::move(config));
        ASSERT_TRUE(built.has_value()) << built.error().to_string();
        scanner = std::move(*built);
    }

    ZipArchiveScanner zips(std::uint64_t max_files = 100, std::uint64_t max_folders = 100,
                           std::uint64_t max_archive_size = 20 * MIB) const {
        // The constructor takes the archive size first, while the helper takes it last. The three
        // have the same type, so the compiler would not notice a swap.
        return ZipArchiveScanner{scanner, max_archive_size, max_files, max_folders};
    }

    fs::path write_zip(std::string_view name, const std::vector<ZipMember>& members) const {
        return kit.write_file(name, support::build_zip(members));
    }

    // The plan of a job scan, with the hash lookup and the filter of a notify job.
    static scanner::ScanPlan plan(std::optional<std::uint64_t> cap = std::nullopt) {
        scanner::ScanPlan plan{.cloud = scanner::CloudStages::HashLookup, .listed = scanner::ListedFiles::Filtered};
        // Without a cap a member above the size limit is passed over; with one its beginning is
        // scanned.
        plan.content_cap = cap;
        return plan;
    }

    // The entry of a listed path, made without opening the file.
    static scanner::finder::FileEntry entry(const fs::path& path) {
        // value() throws if no entry can be made from the path, which ends the test at once.
        return scanner::finder::FileEntry::from_path(path.native(), true).value();
    }

    // The archive's result; a failure or "nothing" fails the test.
    static ScanResult scan(const ZipArchiveScanner& zips, const fs::path& archive,
                           std::optional<std::uint64_t> cap = std::nullopt) {
        // The result has two layers: the outer one holds an error when the scan as a whole failed,
        // the inner one is empty when the archive was passed over.
        auto result = zips.scan_with_content_cap(entry(archive), plan(cap));
        if (!result) {
            ADD_FAILURE() << "archive scan failed";
            return {};
        }
        if (!result->has_value()) {
            ADD_FAILURE() << "archive passed over";
            return {};
        }
        // The first star goes through the outer result and the second through the optional; both
        // were checked above.
        return std::move(**result);
    }

    // Runs the files as a job with the default plan. The archives are recognized during the job,
    // so plain files and archives may be mixed in the list.
    static ScanResult job(const ZipArchiveScanner& zips, const std::vector<fs::path>& files,
                          const std::function<bool()>& interrupted = {}) {
        return job_over(zips, scanner::job_files(files), plan(), interrupted);
    }
    // As job, but with ready-made job files and a plan chosen by the test, for caps and for
    // entries that are already opened.
    static ScanResult job_over(const ZipArchiveScanner& zips, scanner::JobFiles files, const scanner::ScanPlan& plan,
                               const std::function<bool()>& interrupted = {}) {
        auto result = zips.scan_files_with_interrupt_cloud_mode(std::move(files), interrupted, plan);
        if (!result) {
            ADD_FAILURE() << result.error().to_string();
            return {};
        }
        return std::move(*result);
    }

    // Declared before the scanner, so the kit and its files outlive the fixture's hold on the
    // scanner.
    support::ScannerKit kit{malware_spec()};
    std::shared_ptr<const scanner::Scanner> scanner;
};

TEST(ZipIsArchive, OnlyTheLocalHeaderSignatureMakesAnArchive) {
    support::TempDir dir;
    struct Case {
        const char* name;
        std::string content;
        bool archive;
    };
    // The lengths are given explicitly where the content is cut or contains control bytes, so each
    // case holds exactly the bytes it names. Four matching bytes are enough, even with no archive
    // behind them.
    const std::vector<Case> cases = {
        {"exactly the signature", std::string("PK\x03\x04", 4), true},
        {"a whole archive", support::build_zip({{.name = "a.php", .content = "x"}}), true},
        {"three bytes of it", std::string("PK\x03", 3), false},
        {"empty", "", false},
        {"end record first", std::string("PK\x05\x06 rest", 8), false},
        {"php", std::string(PHP_MALWARE), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir.path() / "f";
        support::write_file(path, c.content);
        auto answer = ZipArchiveScanner::is_archive(path);
        ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
        EXPECT_EQ(*answer, c.archive);
    }

    // A missing file is an error and not a plain "no", so the caller can report it instead of
    // treating it as an ordinary file.
    auto missing = ZipArchiveScanner::is_archive(dir.path() / "missing.zip");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");

    // Unreadable content is "not an archive", and a FIFO without a writer must not
    // block the job in open().
    EXPECT_EQ(ZipArchiveScanner::is_archive(dir.path()), false);
    const fs::path fifo = dir.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(ZipArchiveScanner::is_archive(fifo), false);
}

TEST_F(ZipScan, FindingsCarryMemberPathsAndTheFirstMalwareEndsTheWalk) {
    // The order matters: a clean file, then adware, then malware, and behind it one more malware
    // member that must not be reached.
    const fs::path archive = write_zip("site/x.zip", {
        {.name = "a/"},
        {.name = "readme.txt", .content = std::string(PHP_CLEAN)},
        {.name = "ads.html", .content = std::string(ADWARE_HTML), .method = support::ZIP_DEFLATE},
        {.name = "lib/app.js", .content = std::string(PHP_MALWARE), .method = support::ZIP_DEFLATE},
        {.name = "a/b.php", .content = std::string(PHP_MALWARE)},
    });
    support::LogCapture log("archive=debug");
    const ScanResult result = scan(zips(), archive);

    EXPECT_TRUE(log.has_message("Scanning ZIP archive: " + utils::quoted(archive.native()) + " (5 entries)"))
        << log.lines();
    EXPECT_EQ(result.db_version, scanner->db_version());
    ASSERT_EQ(result.adware.size(), 1u) << "a finding that is not malware lets the walk go on";
    EXPECT_EQ(result.adware[0].path, member_path(archive, "ads.html"));
    // The member's extension reaches the content pipeline: PHP malware in a .js member
    // is JavaScript malware, and that stops the walk before a/b.php.
    ASSERT_EQ(result.js_malware.size(), 1u);
    // The path is spelled out here instead of coming from member_path, which checks the helper's
    // form as well.
    EXPECT_EQ(result.js_malware[0].path, "zip://" + kit.root().string() + "/site/x.zip#lib/app.js");
    EXPECT_EQ(result.js_malware[0].category, DetectionCategory::JsMalware);
    // The size is that of the unpacked content, although the member is stored deflated.
    EXPECT_EQ(result.js_malware[0].size, PHP_MALWARE.size());
    EXPECT_TRUE(result.php_malware.empty());
    EXPECT_TRUE(result.errors.empty());
    // readme.txt, ads.html and lib/app.js. The folder a/ is among the 5 entries in the log line
    // but does not count as a file, and a/b.php was not reached.
    EXPECT_EQ(result.total_files, 3u);
    EXPECT_EQ(result.scanned_files, 3u);
}

TEST_F(ZipScan, FileAndFolderLimitsAndEmptyMembers) {
    {
        SCOPED_TRACE("150 files, at most 100");
        std::vector<ZipMember> members;
        for (int i = 0; i < 150; ++i) {
            // Index 100 is the 101st file, the first beyond the limit, and the one that holds
            // malware.
            members.push_back({.name = "f" + std::to_string(i) + ".php",
                               .content = std::string(i == 100 ? PHP_MALWARE : PHP_CLEAN)});
        }
        const fs::path archive = write_zip("many.zip", members);
        support::LogCapture log("archive=debug");
        const ScanResult result = scan(zips(100, 100), archive);
        EXPECT_TRUE(log.has_message("Stopping ZIP scan (too many files): " + utils::quoted(archive.native()) +
                                    " (100 files >= 100 max)"))
            << log.lines();
        EXPECT_TRUE(result.php_malware.empty()) << "the 101st file is never read";
        EXPECT_EQ(result.total_files, 100u);
    }
    struct Case {
        const char* name;
        std::uint64_t max_folders;
        bool stops;
    };
    // The folder limit is compared with > and the file limit with >=: the eleventh folder stops
    // the walk at a limit of 10, while a limit of 11 lets it pass.
    for (const Case& c : {Case{"eleven folders, at most 10", 10, true}, Case{"eleven folders, at most 11", 11, false}}) {
        SCOPED_TRACE(c.name);
        std::vector<ZipMember> members;
        for (int i = 0; i < 11; ++i) {
            members.push_back({.name = "d" + std::to_string(i) + "/"});
            // Files follow the first three folders, so three have been counted when the eleventh
            // folder ends the walk; without the stop, last.php makes it four.
            if (i < 3) members.push_back({.name = "d" + std::to_string(i) + "/a.php", .content = std::string(PHP_CLEAN)});
        }
        members.push_back({.name = "last.php", .content = std::string(PHP_MALWARE)});
        const fs::path archive = write_zip("folders.zip", members);
        support::LogCapture log("archive=debug");
        const ScanResult result = scan(zips(100, c.max_folders), archive);
        EXPECT_EQ(log.has_message("Stopping ZIP scan (too many folders): " + utils::quoted(archive.native()) +
                                  " (11 folders > 10 max)"),
                  c.stops)
            << log.lines();
        EXPECT_EQ(result.php_malware.size(), c.stops ? 0u : 1u);
        EXPECT_EQ(result.total_files, c.stops ? 3u : 4u) << "files met before the stop stay counted";
    }
    {
        SCOPED_TRACE("declared size 0");
        // A declared size of 0 decides alone: hidden.php has content but is passed over like the
        // truly empty member. The total of 1 is clean.php.
        const fs::path archive = write_zip("empty.zip", {
            {.name = "empty.php"},
            {.name = "hidden.php", .content = std::string(PHP_MALWARE), .declared_size = 0},
            {.name = "clean.php", .content = std::string(PHP_CLEAN)},
        });
        const ScanResult result = scan(zips(), archive);
        EXPECT_TRUE(result.php_malware.empty());
        EXPECT_EQ(result.total_files, 1u);
        EXPECT_TRUE(result.errors.empty());
    }
}

TEST_F(ZipScan, ArchivesAboveTheSizeLimitArePassedOver) {
    const fs::path archive = write_zip("x.zip", {{.name = "a.php", .content = std::string(PHP_MALWARE)}});
    const std::uint64_t size = fs::file_size(archive);

    support::LogCapture log("archive=debug");
    // One byte below the archive's real size. The call succeeds with an empty optional, which is
    // how "passed over" differs from both a failure and a clean result.
    auto over = zips(100, 100, size - 1).scan_with_content_cap(entry(archive), plan());
    ASSERT_TRUE(over.has_value());
    EXPECT_FALSE(over->has_value());
    EXPECT_TRUE(log.has_message(fmt::format("Skipping ZIP archive (too large): {} ({} bytes > {} max)",
                                            utils::quoted(archive.native()), size, size - 1)))
        << log.lines();
    // The same archive on the job road, where being passed over must leave neither a finding nor
    // an error.
    const ScanResult passed = job(zips(100, 100, size - 1), {archive});
    EXPECT_TRUE(passed.php_malware.empty());
    EXPECT_TRUE(passed.errors.empty()) << "a passed-over archive is no error";

    EXPECT_EQ(scan(zips(100, 100, size), archive).php_malware.size(), 1u) << "exactly at the limit is scanned";
}

TEST_F(ZipScan, UnreadableMembersBecomeErrorEntriesAndTheWalkGoesOn) {
    // Three unreadable members stand before the good one, each failing at a different point: in
    // the directory, at the checksum and in the compressed data. The first raw byte 0xff claims
    // the reserved deflate block type 3.
    const fs::path archive = write_zip("x.zip", {
        {.name = "other-disk.php", .content = std::string(PHP_CLEAN), .disk = 1},
        {.name = "bad-crc.php", .content = std::string(PHP_MALWARE), .declared_crc = 1},
        {.name = "broken.php", .content = std::string(PHP_CLEAN), .method = support::ZIP_DEFLATE,
         .raw_data = std::string("\xff\xff\xff\xff garbage", 12)},
        {.name = "evil.php", .content = std::string(PHP_MALWARE), .method = support::ZIP_DEFLATE},
    });
    support::LogCapture log("archive=warn");
    const ScanResult result = scan(zips(), archive);

    ASSERT_EQ(result.errors.size(), 3u);
    // The entry itself could not be read, so the path carries its index in brackets in place of a
    // name.
    EXPECT_EQ(result.errors[0],
              (ScanError{member_path(archive, "entry[0]"), "Failed to read ZIP entry: member lies on another disk"}));
    EXPECT_EQ(result.errors[1], (ScanError{member_path(archive, "bad-crc.php"), "Failed to extract ZIP entry: CRC mismatch"}));
    EXPECT_EQ(result.errors[2].path, member_path(archive, "broken.php"));
    // Compared by its beginning, which leaves room for further detail from the decoder.
    EXPECT_TRUE(result.errors[2].message.starts_with("Failed to extract ZIP entry: invalid deflate data"))
        << result.errors[2].message;
    EXPECT_TRUE(log.has_message("Failed to read ZIP entry 0 in " + utils::quoted(archive.native()) +
                                ": member lies on another disk"))
        << log.lines();
    EXPECT_TRUE(log.has_message("Failed to extract ZIP entry bad-crc.php: CRC mismatch")) << log.lines();
    // bad-crc.php holds the malware sample too, but its content is dropped with the failed
    // checksum, so evil.php is the one finding.
    ASSERT_EQ(result.php_malware.size(), 1u);
    EXPECT_EQ(result.php_malware[0].path, member_path(archive, "evil.php"));
    // bad-crc.php, broken.php and evil.php; the member on another disk is not counted.
    EXPECT_EQ(result.total_files, 3u) << "a member that fails to inflate still counts";
}

TEST_F(ZipScan, OversizeMembersArePassedOverOrScannedOnTheirPrefix) {
    // The scan's size limit is the configuration's 1 MiB.
    ASSERT_EQ(scanner->config->max_file_size, MIB);
    const fs::path archive = write_zip("big.zip", {
        {.name = "big.php", .content = malware_of_size(2 * MIB), .method = support::ZIP_DEFLATE},
    });
    struct Case {
        const char* name;
        std::optional<std::uint64_t> cap;
        // The number of bytes the scan should see, or empty if the member is to be passed over.
        std::optional<std::uint64_t> scanned_bytes;
    };
    // With a cap the scan reads the smaller of cap and size limit: 512 KiB gives 524288 bytes, and
    // 4 MiB is held down to 1 MiB.
    const std::vector<Case> cases = {
        {"notify job", std::nullopt, std::nullopt},
        {"upload job, cap below the limit", 512 * 1024, 524288},
        {"upload job, cap above the limit", 4 * MIB, MIB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::LogCapture log("archive=debug");
        const ScanResult result = scan(zips(), archive, c.cap);
        EXPECT_TRUE(result.errors.empty());
        EXPECT_EQ(log.has_message("Skipping ZIP entry (uncompressed size too large): big.php (2097152 bytes > "
                                  "1048576 max)"),
                  !c.scanned_bytes)
            << log.lines();
        if (!c.scanned_bytes) {
            EXPECT_TRUE(result.php_malware.empty());
            // A member passed over for its size is left out of the total, unlike one that fails
            // while being unpacked.
            EXPECT_EQ(result.total_files, 0u);
            continue;
        }
        ASSERT_EQ(result.php_malware.size(), 1u);
        // A finding reports the length of the scanned prefix and not the member's 2 MiB.
        EXPECT_EQ(result.php_malware[0].size, *c.scanned_bytes);
        EXPECT_EQ(result.total_files, 1u);
    }
}

TEST_F(ZipScan, UnderstatedSizesAreRefusedInBothModes) {
    // Both members claim 100 bytes. One unpacks to a single byte more than the 1 MiB limit, the
    // other to exactly the limit.
    const fs::path archive = write_zip("lie.zip", {
        {.name = "lie.php", .content = malware_of_size(MIB + 1), .method = support::ZIP_DEFLATE, .declared_size = 100},
        {.name = "fits.php", .content = malware_of_size(MIB), .method = support::ZIP_DEFLATE, .declared_size = 100},
    });
    for (const bool cap_mode : {false, true}) {
        SCOPED_TRACE(cap_mode ? "upload job" : "notify job");
        support::LogCapture log("archive=debug");
        const ScanResult result =
            scan(zips(), archive, cap_mode ? std::optional<std::uint64_t>(512 * 1024) : std::nullopt);
        ASSERT_EQ(result.errors.size(), 1u);
        // The text names 1048576 in both modes: a member that claims to be small is held to the
        // size limit and not to the 512 KiB cap.
        EXPECT_EQ(result.errors[0],
                  (ScanError{member_path(archive, "lie.php"),
                             "ZIP entry inflated size exceeds cap (1048576 bytes); entry refused (header understated size)"}));
        EXPECT_TRUE(log.has_message(
            "Skipping ZIP entry (inflated size exceeds cap; header understated): lie.php (> 1048576 max)"))
            << log.lines();
        // The refused member is never scanned in part; the next one fits the limit
        // exactly and is scanned whole.
        ASSERT_EQ(result.php_malware.size(), 1u);
        EXPECT_EQ(result.php_malware[0].path, member_path(archive, "fits.php"));
        // In cap mode this also shows that the member was not cut at 524288 bytes, since its
        // declared size lies below the cap.
        EXPECT_EQ(result.php_malware[0].size, MIB);
    }
}

TEST_F(ZipScan, NestedArchivesAreScannedAsContentNotOpened) {
    const std::string inner =
        support::build_zip({{.name = "evil.php", .content = std::string(PHP_MALWARE), .method = support::ZIP_DEFLATE}});
    // Makes sure that compression hides the sample. Were the text readable in the inner archive's
    // bytes, the content scan would find it and the test could not tell that from opening the
    // archive.
    ASSERT_EQ(inner.find("eval("), std::string::npos);
    const fs::path archive = write_zip("outer.zip", {{.name = "inner.zip", .content = inner}});
    support::LogCapture log("archive=debug");
    const ScanResult result = scan(zips(), archive);
    EXPECT_TRUE(result.php_malware.empty());
    // The inner archive counts as one file; its own member is not counted.
    EXPECT_EQ(result.total_files, 1u);
    EXPECT_EQ(log.count("Scanning ZIP archive:"), 1u) << log.lines();
}

TEST_F(ZipScan, JobErrorsAreEntriesAndTheJobGoesOn) {
    // The four signature bytes are enough for the file to be taken as an archive, and the failure
    // comes when it is opened.
    const fs::path broken = kit.write_file("broken.zip", std::string("PK\x03\x04 no central directory"));
    const fs::path missing = kit.root() / "gone.zip";
    const fs::path good = write_zip("good.zip", {{.name = "a.php", .content = std::string(PHP_MALWARE)}});
    support::LogCapture log("archive=debug");
    const ScanResult result = job(zips(), {broken, missing, good});

    ASSERT_EQ(result.errors.size(), 2u);
    EXPECT_EQ(result.errors[0],
              (ScanError{broken.native(), "Archive scan error: Failed to open ZIP archive: not a zip archive"}));
    // The missing file gets a plain message without the archive prefix, since the job cannot tell
    // what it would have been.
    EXPECT_EQ(result.errors[1], (ScanError{missing.native(), "File not found"}));
    EXPECT_TRUE(log.has_message("Failed to scan archive " + utils::quoted(broken.native()) +
                                ": Failed to open ZIP archive: not a zip archive"))
        << log.lines();
    EXPECT_TRUE(log.has_message("File not found: " + utils::quoted(missing.native()))) << log.lines();
    EXPECT_TRUE(log.has_message("Detected ZIP archive: " + utils::quoted(good.native()))) << log.lines();
    // The good archive is last in the list, so its finding shows that neither of the two failures
    // ended the job.
    ASSERT_EQ(result.php_malware.size(), 1u);
    EXPECT_EQ(result.php_malware[0].path, member_path(good, "a.php"));
    EXPECT_EQ(result.db_version, scanner->db_version());
    EXPECT_FALSE(result.interrupted);
}

TEST_F(ZipScan, FilesThatAreNotArchivesGoToTheJobScanner) {
    const fs::path plain = kit.write_file("a.php", PHP_MALWARE);
    // Starts like an archive's end record, not its first header.
    const fs::path short_pk = kit.write_file("b.php", std::string("PK") + std::string(PHP_MALWARE));
    const fs::path archive = write_zip("c.zip", {{.name = "c.php", .content = std::string(PHP_MALWARE)}});
    support::LogCapture log("archive=debug");
    const ScanResult result = job(zips(), {plain, short_pk, archive});

    // The findings stand in the order of the job's list, although the plain files and the archive
    // take different roads.
    ASSERT_EQ(result.php_malware.size(), 3u) << log.lines();
    EXPECT_EQ(result.php_malware[0].path, plain.native());
    EXPECT_EQ(result.php_malware[1].path, short_pk.native());
    EXPECT_EQ(result.php_malware[2].path, member_path(archive, "c.php"));
    // One line for c.zip; b.php begins with PK but lacks the rest of the signature.
    EXPECT_EQ(log.count("Detected ZIP archive:"), 1u) << log.lines();
    EXPECT_TRUE(result.errors.empty());
}

TEST_F(ZipScan, InterruptionIsAskedBeforeEveryPath) {
    std::vector<fs::path> files;
    for (int i = 0; i < 3; ++i) {
        files.push_back(
            write_zip("j" + std::to_string(i) + ".zip", {{.name = "a.php", .content = std::string(PHP_MALWARE)}}));
    }
    int asked = 0;
    support::LogCapture log("archive=debug");
    // The callback answers false the first time and true from the second call on, so the first
    // archive is scanned and the job stops before the second.
    const ScanResult result = job(zips(), files, [&] { return ++asked > 1; });
    // Once the answer is true the job does not ask again for the third path.
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(log.has_message("ZipArchiveScanner: interrupted after 1/3 files")) << log.lines();
    EXPECT_TRUE(result.interrupted);
    ASSERT_EQ(result.php_malware.size(), 1u);
    EXPECT_EQ(result.php_malware[0].path, member_path(files[0], "a.php"));

    // The plain files are scanned together once the walk is done: a job that gives
    // way before that scans none of them, and its result says it is partial.
    const fs::path plain = kit.write_file("p.php", PHP_MALWARE);
    // The callback captures this counter by reference, so it has to start from zero again for the
    // second job.
    asked = 0;
    // The answers are false for the plain file, false for the first archive and true for the
    // second. The plain file has only been set aside by then.
    const ScanResult partial = job(zips(), {plain, files[0], files[1]}, [&] { return ++asked > 2; });
    EXPECT_EQ(asked, 3);
    EXPECT_TRUE(partial.interrupted);
    ASSERT_EQ(partial.php_malware.size(), 1u);
    EXPECT_EQ(partial.php_malware[0].path, member_path(files[0], "a.php"));
    // The one member of the first archive; the plain file that was set aside is not counted.
    EXPECT_EQ(partial.total_files, 1u);
}

TEST_F(ZipScan, IgnoreHashListIsReloadedForEveryJob) {
    const fs::path archive = write_zip("x.zip", {{.name = "a.php", .content = std::string(PHP_MALWARE)}});
    // Shows that the sample is found without a list, so that the empty result further down can be
    // put down to the list.
    EXPECT_EQ(job(zips(), {archive}).php_malware.size(), 1u);
    // The hash is that of the member's unpacked content and not of the archive, so the list
    // applies to files inside archives as well.
    support::write_file(kit.dir() / "ignore-hashes.txt", utils::sha256_hex(PHP_MALWARE) + "\n");
    const ScanResult result = job(zips(), {archive});
    EXPECT_TRUE(result.php_malware.empty()) << "the list written after the scanner was built is read";
}

// The plan for the plain files is a copy in which just the level of the funnel summary differs.
TEST(ZipScanPlan, PlainFilesKeepTheJobsPlanWithTheFunnelSummaryAtDebug) {
    scanner::ScanPlan job{.cloud = scanner::CloudStages::HashLookupThenCloudOnly,
                          .listed = scanner::ListedFiles::Filtered};
    // A cap is set so that a plan which loses it on the way cannot pass the comparison below.
    job.content_cap = 4096;
    const scanner::ScanPlan plain = ZipArchiveScanner::plain_file_plan(job);
    EXPECT_EQ(plain.cloud, job.cloud);
    EXPECT_EQ(plain.listed, job.listed);
    EXPECT_EQ(plain.content_cap, job.content_cap);
    EXPECT_EQ(plain.decisions, job.decisions);
    EXPECT_EQ(plain.funnel_summary, cloudonly::funnel::SummaryLevel::Debug);
    EXPECT_EQ(job.funnel_summary, cloudonly::funnel::SummaryLevel::Info) << "the job's own plan is left as it was";
}

TEST_F(ZipScan, EnginesUnavailableInAMemberFailsTheJob) {
    // Set before the rebuild: with it build succeeds although the database file does not exist,
    // and the failure first appears when a member is scanned.
    support::EnvVar lazy("MALVEX_LAZY_ENGINES", "1");
    build(kit.dir() / "absent.db");
    const fs::path archive = write_zip("x.zip", {{.name = "a.php", .content = std::string(PHP_CLEAN)}});

    // Called directly, the failure arrives as the outer error with its own type, and not as an
    // entry in the errors of a result.
    auto direct = zips().scan_with_content_cap(entry(archive), plan());
    ASSERT_FALSE(direct.has_value());
    ASSERT_TRUE(std::holds_alternative<scanner::engines::EnginesUnavailable>(direct.error()));

    auto result = zips().scan_files_with_interrupt_cloud_mode(scanner::job_files(std::vector{archive}), {}, plan());
    ASSERT_FALSE(result.has_value()) << "the job must fail rather than report member errors as a finished scan";
    EXPECT_TRUE(result.error().failure.starts_with("Failed to load signature database from")) << result.error().failure;

    const fs::path plain = kit.write_file("a.php", PHP_CLEAN);
    auto ordinary =
        zips().scan_files_with_interrupt_cloud_mode(scanner::job_files(std::vector{plain, archive}), {}, plan());
    EXPECT_FALSE(ordinary.has_value()) << "the job scanner's engine failure ends the call too";
}

// The hash lookup is asked once, about all the plain files of the job together, and
// the findings keep the job's order.
TEST_F(ZipScan, ThePlainFilesOfAJobGoToOneJobScan) {
    // Shared by the test and the hooks, which copy the pointer. Each lookup adds one inner list of
    // paths, so the outer length counts the lookups.
    auto lookups = std::make_shared<std::vector<std::vector<std::string>>>();
    scanner::ScannerHooks hooks;
    // Supplies a cloud scanner whose lookup is answered by the hook below, which records the paths
    // it was asked about and returns an empty result.
    hooks.new_cloud_scanner = [lookups](cloudscan::config::CloudScanConfig cloud) {
        auto shared = std::make_shared<cloudscan::SharedCloudScanner>();
        shared->scanner.config = std::move(cloud);
        shared->scanner.lookup_hook = [lookups](std::span<const cloudscan::LookupFile> entries) {
            auto& asked = lookups->emplace_back();
            for (const auto& e : entries) asked.push_back(e.path);
            return cloudscan::response::CloudScanResult{};  // nothing known: all scanned locally
        };
        return std::expected<std::shared_ptr<cloudscan::SharedCloudScanner>, utils::Error>(std::move(shared));
    };
    auto config = kit.config();
    // The kit's own configuration is extended with a token, so that this scanner runs the cloud
    // stage whose log line is checked below.
    config.cloud_token = "token";
    auto built = kit.build(std::move(config), std::move(hooks));
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    scanner = std::move(*built);

    const fs::path bad = kit.write_file("a.php", PHP_MALWARE);
    const fs::path archive = write_zip("b.zip", {{.name = "m.php", .content = std::string(PHP_MALWARE)}});
    const fs::path clean = kit.write_file("c.php", PHP_CLEAN);
    const fs::path ads = kit.write_file("d.html", ADWARE_HTML);
    const fs::path missing = kit.root() / "gone.php";
    support::LogCapture log("debug");
    const ScanResult result = job(zips(), {bad, archive, clean, missing, ads});

    // One lookup with three paths. The archive and the missing file are not in it, though they
    // stand between the plain files in the list.
    ASSERT_EQ(*lookups, (std::vector<std::vector<std::string>>{{bad.native(), clean.native(), ads.native()}}))
        << log.lines();
    EXPECT_EQ(log.count("Cloud-assisted scanning enabled for scan_files (3 files)"), 1u) << log.lines();
    ASSERT_EQ(result.php_malware.size(), 2u);
    // a.php comes before the archive's member although the plain files are scanned after the walk,
    // so the merge has to restore the job's order.
    EXPECT_EQ(result.php_malware[0].path, bad.native());
    EXPECT_EQ(result.php_malware[1].path, member_path(archive, "m.php"));
    ASSERT_EQ(result.adware.size(), 1u);
    EXPECT_EQ(result.adware[0].path, ads.native());
    EXPECT_EQ(result.errors, (std::vector<ScanError>{{missing.native(), "File not found"}}));
    // a.php, m.php, c.php and d.html. The missing file gives an error entry and is not counted.
    EXPECT_EQ(result.total_files, 4u);
    EXPECT_EQ(result.scanned_files, 4u);
}

// The job's cap reaches both roads: a plain file is read to the cap, a member to the
// smaller of the cap and the size limit; without one, both are left unread.
TEST_F(ZipScan, TheJobsContentCapReachesPlainFilesAndMembers) {
    ASSERT_EQ(scanner->config->max_file_size, MIB);
    // Twice the size limit, like the archive's member, so that both roads have to decide what to
    // do with an oversize file.
    const fs::path plain = kit.write_file("big.php", malware_of_size(2 * MIB));
    const fs::path archive = write_zip("big.zip", {
        {.name = "big.php", .content = malware_of_size(2 * MIB), .method = support::ZIP_DEFLATE},
    });
    struct Case {
        const char* name;
        std::optional<std::uint64_t> cap;
        // Findings over both files: none if both are left unread, two if each is read up to its
        // bound.
        std::size_t found;
        std::uint64_t member_bytes;
    };
    for (const Case& c : {Case{"notify job", std::nullopt, 0, 0}, Case{"cap below the limit", 512 * 1024, 2, 524288},
                          Case{"cap above the limit", 4 * MIB, 2, MIB}}) {
        SCOPED_TRACE(c.name);
        scanner::ScanPlan upload;  // files as listed
        upload.content_cap = c.cap;
        const ScanResult result = job_over(zips(), scanner::job_files(std::vector{plain, archive}), upload);
        ASSERT_EQ(result.php_malware.size(), c.found);
        // The oversize member does not add to skipped_size, so the number stays at 1 without a cap
        // and not at 2.
        EXPECT_EQ(result.skipped_size, c.cap ? 0u : 1u) << "the plain file, unread without a cap";
        if (c.found == 0) continue;
        EXPECT_EQ(result.php_malware[0].path, plain.native());
        EXPECT_EQ(result.php_malware[1].path, member_path(archive, "big.php"));
        // The member obeys the size limit even under a larger cap: with 4 MiB it is still scanned
        // on its first 1048576 bytes.
        EXPECT_EQ(result.php_malware[1].size, c.member_bytes);
    }
}

// An upload's archive reaches the scanner opened: it is read through that handle,
// whatever its name holds by the time of the scan.
TEST_F(ZipScan, AnArchiveGivenOpenedIsReadThroughItsHandle) {
    const fs::path archive = write_zip("up.zip", {{.name = "evil.php", .content = std::string(PHP_MALWARE)}});
    const fs::path other = write_zip("other.zip", {{.name = "fine.php", .content = std::string(PHP_CLEAN)}});
    // Opened before the rename below, so the descriptor keeps referring to the file with the
    // malware.
    utils::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    // The metadata comes from the open descriptor, so the entry describes the same file that the
    // handle will read.
    auto opened = scanner::finder::FileEntry::from_metadata(archive.native(), st, false);
    ASSERT_TRUE(opened.has_value());
    // Ownership moves into the entry, which has to keep the file open until the scan has read it;
    // the local fd is empty from here on.
    opened->handle = std::make_shared<utils::UniqueFd>(std::move(fd));
    // The name now leads to the clean archive. A scan that opened the path again would see
    // fine.php and report nothing.
    fs::rename(other, archive);

    scanner::JobFiles files;
    files.entries.push_back(std::move(*opened));
    const ScanResult result = job_over(zips(), std::move(files), plan());
    ASSERT_EQ(result.php_malware.size(), 1u);
    // The finding still carries the name the entry was given, although the content came through
    // the handle.
    EXPECT_EQ(result.php_malware[0].path, member_path(archive, "evil.php"));
    EXPECT_TRUE(result.errors.empty());
}

}  // namespace
