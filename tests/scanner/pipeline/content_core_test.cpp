/*
 * Scans whole contents with scanners built from small signature sets and checks the finding, its
 * category and hashes, the log, the counters and the decision records. A test shapes a
 * ScannerKitSpec, builds a ScannerKit from it and scans through two small helpers, or calls
 * scan_content_core directly. The middle groups add a Hyperscan folder and check which signatures
 * are still tried when its databases hit, miss, are unusable or cannot run. The last test captures
 * the content views from a scanner that has no signatures.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "scanner/engines.hpp"
#include "scanner/file_helpers.hpp"
#include "scanner/file_records.hpp"
#include "scanner/inline_verify_stats.hpp"
#include "views/content_views_dump.hpp"
#include "scanner/scanner.hpp"
#include "support/decision_records.hpp"
#include "support/hyperscan_db_builder.hpp"
#include "support/log_capture.hpp"
#include "support/scanner_kit.hpp"
#include "utils/digest.hpp"
#include "utils/hex.hpp"
#include "utils/utils.hpp"
#include "scanner/pipeline/content_core.hpp"
#include "scanner/pipeline/scanner_views.hpp"

namespace {

using hyperscan::engine::DbKind;
using scanner::Scanner;
using scanner::detection::Detection;
using scanner::detection::DetectionCategory;

using support::db_line::FLEX;
using support::db_line::EXCEPT;
using support::db_line::ADWARE;
using support::db_line::JS;

using support::samples::PHP_MALWARE;

// A content's finding and the decision records of its scan alone.
struct Scanned {
    // Empty when nothing was found, and also when the scan failed; in that case the helper has
    // already marked the test as failed.
    std::optional<Detection> found;
    scanner::decision_stats::DecisionStats decisions;
};

// The sink writes into the decisions of the returned object, so each call starts with empty
// records. An ASSERT cannot be used in a function that returns a value, so a scan error is noted
// with ADD_FAILURE and the caller carries on with an empty finding.
Scanned scan_noting(const Scanner& scanner, std::string_view content, std::string_view path = "/site/a.php",
                    std::string_view ext = "php", ::views::content_views::ContentViews* views = nullptr,
                    scanner::DecisionRecords records = scanner::DecisionRecords::Off) {
    Scanned scanned;
    auto result = scanner.scan_content(content, path, ext, views, scanner::decision_sink(scanned.decisions, records))
                      .outcome;
    if (!result) {
        ADD_FAILURE() << result.error().to_string();
        return scanned;
    }
    scanned.found = std::move(*result);
    return scanned;
}

// For tests that look at the finding alone; records stay off and no views are captured.
std::optional<Detection> scan(const Scanner& scanner, std::string_view content, std::string_view path = "/site/a.php",
                              std::string_view ext = "php") {
    return scan_noting(scanner, content, path, ext).found;
}

using support::decisions;

// One pattern for each of three groups, so the category of a finding tells which group matched.
// The spec names no Hyperscan folder; tests that need one build their own spec.
support::ScannerKitSpec php_and_adware_spec() {
    support::ScannerKitSpec spec;
    spec.signatures.lists[FLEX] = {R"(eval\(\$_POST)"};
    spec.signatures.lists[ADWARE] = {R"(adserver\.example)"};
    spec.signatures.lists[JS] = {R"(document\.write\(unescape)"};
    return spec;
}

// Each skipped content holds the PHP sample or is empty, and the sample itself is found under the
// same scanner, so an empty result comes from the skip and not from a pattern that fails to match.
TEST(ScanContent, SkipsEmptyOversizeAndBinaryExtensions) {
    support::ScannerKit kit(php_and_adware_spec());
    auto config = kit.config();
    // The limit is the sample's own length: the sample sits exactly on it, and the same text with
    // one space added is one byte over.
    config.max_file_size = PHP_MALWARE.size();
    auto scanner = kit.build(config);
    ASSERT_TRUE(scanner.has_value());

    EXPECT_EQ(scan(**scanner, ""), std::nullopt);
    EXPECT_TRUE(scan(**scanner, PHP_MALWARE).has_value()) << "a content exactly at the limit is scanned";
    // Trace level is needed to see the skip message, which gives both the actual size and the
    // limit.
    support::LogCapture log("trace");
    const std::string bigger = std::string(PHP_MALWARE) + " ";
    EXPECT_EQ(scan(**scanner, bigger), std::nullopt);
    EXPECT_TRUE(log.contains("Skipping \"/site/a.php\": content too large (" + std::to_string(bigger.size()) + " > " +
                             std::to_string(PHP_MALWARE.size()) + ")"))
        << log.lines();
    // The extension is passed in upper case, so the list of binary extensions has to be matched
    // without regard to case.
    EXPECT_EQ(scan(**scanner, PHP_MALWARE, "/site/font.woff2", "WOFF2"), std::nullopt);
}

TEST(ScanContent, DetectionCarriesHashesAndMetadata) {
    support::ScannerKit kit(php_and_adware_spec());
    auto scanner = kit.scanner();
    ASSERT_NE(scanner, nullptr);
    auto found = scan(*scanner, PHP_MALWARE);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->path, "/site/a.php");
    EXPECT_EQ(found->size, PHP_MALWARE.size());
    // A content handed over as text has no file behind it, so its modification time stays 0.
    EXPECT_EQ(found->mtime, 0);
    // The two digests are separate fields: sha256 is the lower-level digest encoded as hex, while
    // hash holds what compute_sha1 gives.
    EXPECT_EQ(found->sha256, utils::hex::encode(utils::sha256(PHP_MALWARE)));
    EXPECT_EQ(found->hash, scanner::compute_sha1(PHP_MALWARE));
    EXPECT_EQ(found->category, DetectionCategory::PhpMalware);

    // In a .js file a PHP-malware match is reported as JavaScript malware.
    auto in_js = scan(*scanner, PHP_MALWARE, "/site/a.js", "js");
    ASSERT_TRUE(in_js.has_value());
    EXPECT_EQ(in_js->category, DetectionCategory::JsMalware);
}

TEST(ScanContent, WhitelistAndIgnoreHashesSilenceAContent) {
    // The literal starts with a NUL byte, so its length of 5 must be given; read as a C string it
    // would add nothing.
    const std::string with_nul = std::string(PHP_MALWARE) + std::string("\0tail", 5);
    {
        support::ScannerKitSpec spec = php_and_adware_spec();
        // Two kinds of key are listed: the text hash for the plain sample, and the raw SHA-1 for
        // the copy with a NUL byte in it.
        spec.whitelist_sha1 = std::vector<std::string>{scanner::whitelist_text_hash(PHP_MALWARE),
                                                       utils::sha1_hex(with_nul)};
        support::ScannerKit kit(std::move(spec));
        auto scanner = kit.scanner();
        ASSERT_NE(scanner, nullptr);
        EXPECT_EQ(scan(*scanner, PHP_MALWARE), std::nullopt);
        EXPECT_EQ(scan(*scanner, with_nul), std::nullopt) << "a binary content is keyed by its raw SHA-1";
        // A different content that matches the same signature is still reported, so the whitelist
        // silences contents by hash and does not switch the signature off.
        EXPECT_TRUE(scan(*scanner, "<?php eval($_POST[2]);").has_value());
    }
    support::ScannerKitSpec spec = php_and_adware_spec();
    // This second kit has no whitelist entries of its own, so the silence can come just from the
    // SHA-256 ignore list, and the debug line confirms it.
    spec.ignore_hashes = {utils::hex::encode(utils::sha256(PHP_MALWARE))};
    support::ScannerKit kit(std::move(spec));
    auto scanner = kit.scanner();
    ASSERT_NE(scanner, nullptr);
    support::LogCapture log("debug");
    EXPECT_EQ(scan(*scanner, PHP_MALWARE), std::nullopt);
    EXPECT_TRUE(log.contains("Content \"/site/a.php\" ignored by SHA256 hash (")) << log.lines();
}

// The adware text stands before the eval call, yet the finding is PHP malware: the order of the
// signature groups decides, not the position in the content. The second scan shows that the adware
// pattern does match when no earlier group does.
TEST(ScanContent, EarlierGroupWinsOverAnEarlierMatchInTheText) {
    support::ScannerKit kit(php_and_adware_spec());
    auto scanner = kit.scanner();
    ASSERT_NE(scanner, nullptr);
    auto found = scan(*scanner, "<?php $u = 'adserver.example'; eval($_POST['x']);");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->category, DetectionCategory::PhpMalware);
    auto adware = scan(*scanner, "<html><script src='http://adserver.example/x.js'></script></html>", "/s/a.html",
                       "html");
    ASSERT_TRUE(adware.has_value());
    EXPECT_EQ(adware->category, DetectionCategory::Adware);
}

// With lazy engines the scanner is built although its database does not exist, and the failure
// appears at scan time. Two rounds are needed: the second shows that a failed load is reported
// again and does not turn into a result without findings.
TEST(ScanContent, FailedLazyEnginesAreReportedForEveryContent) {
    support::ScannerKit kit;
    auto config = kit.config();
    // Nothing is written under this name, so loading must fail.
    config.signature_db = kit.dir() / "absent.db";
    config.lazy_engines = "1";
    auto scanner = kit.build(config);
    ASSERT_TRUE(scanner.has_value());
    for (int i = 0; i < 2; ++i) {
        auto result = (*scanner)->scan_content(PHP_MALWARE, "/site/a.php", "php").outcome;
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().failure.starts_with("Failed to load signature database from"));
    }
}

// A database and Hyperscan folder where Hyperscan confirms PHP signature 4101 inline.
support::ScannerKitSpec inline_verify_spec() {
    support::ScannerKitSpec spec;
    support::HsFolderSpec hs;
    // The same pattern goes into the signature lists and into the PHP database under id 4101. That
    // link lets a Hyperscan hit be confirmed by its own signature.
    support::add_linked_signature(spec.signatures, hs, {.kind = DbKind::Php, .line = FLEX, .id = 4101,
                                                        .entry = R"(eval\(\$_POST)"});
    // Adware stays outside Hyperscan here, so it has to be matched by the group checks.
    spec.signatures.lists[ADWARE] = {R"(adserver\.example)"};
    // Moved last, once the linked signature has filled the folder description.
    spec.hyperscan = std::move(hs);
    return spec;
}

TEST(ScanContentInlineVerify, ConfirmedHitEndsTheScanAndCountsTheFile) {
    support::ScannerKit kit(inline_verify_spec());
    auto scanner = kit.scanner();
    ASSERT_NE(scanner, nullptr);
    auto found = scan(*scanner, PHP_MALWARE);
    ASSERT_TRUE(found.has_value());
    // The name formed from id 4101 ties the finding to the linked signature, and both counters
    // below show that it was confirmed inline.
    EXPECT_EQ(found->signature_name, support::hs_signature_name(4101));
    EXPECT_EQ(scanner->inline_verify_stats->files_scanned.load(), 1U);
    EXPECT_EQ(scanner->inline_verify_stats->files_with_detections.load(), 1U);
}

TEST(ScanContentInlineVerify, WithoutHyperscanHitsOnlyAdwareAndPhishingRowsRun) {
    support::ScannerKitSpec spec = inline_verify_spec();
    // A PHP signature Hyperscan does not know: covered by the inline verification's
    // miss, so the group checks leave it aside.
    spec.signatures.lists[FLEX].push_back(R"(base64_decode\(\$_GET)");
    support::ScannerKit kit(std::move(spec));
    auto scanner = kit.scanner();
    ASSERT_NE(scanner, nullptr);
    // This text matches the pattern added above, so the empty result shows that the pattern was
    // not tried.
    EXPECT_EQ(scan(*scanner, "<?php echo base64_decode($_GET['q']);"), std::nullopt);
    auto adware = scan(*scanner, "<?php echo 'adserver.example';");
    ASSERT_TRUE(adware.has_value());
    EXPECT_EQ(adware->category, DetectionCategory::Adware);
    // Both contents count: neither holds eval($_POST, so the adware finding is still a file
    // without a Hyperscan match.
    EXPECT_EQ(scanner->inline_verify_stats->files_with_no_hs_matches.load(), 2U);
}

// Shows the difference from a plain miss: after a miss the PHP group checks are left out, but
// after a hit that an exception drops they run in full.
TEST(ScanContentInlineVerify, ExceptionDropsTheHitAndTheFullChecksRun) {
    support::ScannerKitSpec spec = inline_verify_spec();
    // Every eval($_POST ...) is excepted, in the inline verification and in the
    // group checks alike.
    spec.signatures.lists[EXCEPT] = {R"(eval\(\$_POST)"};
    // This pattern is not linked to Hyperscan, so a finding from it proves that the group checks
    // ran.
    spec.signatures.lists[FLEX].push_back(R"(system\(\$_GET)");
    spec.signatures.names.push_back("SMW-SYS-1-x");
    support::ScannerKit kit(std::move(spec));
    auto scanner = kit.scanner();
    ASSERT_NE(scanner, nullptr);
    EXPECT_EQ(scan(*scanner, "<?php eval($_POST['c']);"), std::nullopt);
    // The counter rises although the scan returned nothing, so it must not be read as the number
    // of reported findings.
    EXPECT_EQ(scanner->inline_verify_stats->files_with_detections.load(), 1U);
    // The dropped hit makes the scan a full one: a signature Hyperscan does not know
    // is then tried on the normalised view.
    auto found = scan(*scanner, "<?php eval($_POST['c']); system($_GET['x']);");
    ASSERT_TRUE(found.has_value());
    // The excepted signature must not be the one reported; the system($_GET pattern is what
    // remains to match.
    EXPECT_NE(found->signature_name, support::hs_signature_name(4101));
}

// A family whose Hyperscan database is missing or cannot be loaded is not covered by
// the inline verification's miss: its signatures still run with PCRE2.
TEST(ScanContentInlineVerify, AFamilyWithoutAUsableDatabaseIsMatchedByPcre) {
    // Three ways for a database to be unusable: no file, a file cut short, and a complete file
    // compiled for the wrong scan mode.
    enum class Fault { Removed, Truncated, StreamMode };
    struct Case {
        std::string name;
        DbKind kind;
        Fault fault;
    };
    const std::vector<Case> cases = {
        {"php database removed", DbKind::Php, Fault::Removed},
        {"php database truncated", DbKind::Php, Fault::Truncated},
        {"php database in streaming mode", DbKind::Php, Fault::StreamMode},
        {"js database removed", DbKind::Js, Fault::Removed},
        {"js database truncated", DbKind::Js, Fault::Truncated},
        {"js database in streaming mode", DbKind::Js, Fault::StreamMode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::ScannerKitSpec spec;
        support::HsFolderSpec hs;
        // Both families get a linked signature, so damage to one database can be checked while the
        // other still works.
        support::add_linked_signature(spec.signatures, hs, {.kind = DbKind::Php, .line = FLEX, .id = 4101,
                                                            .entry = R"(eval\(\$_POST)"});
        support::add_linked_signature(spec.signatures, hs, {.kind = DbKind::Js, .line = JS, .id = 4102,
                                                            .entry = R"(document\.write\(unescape)"});
        // Copied before the folder description is moved into the spec; the streaming case needs
        // the same patterns to write its replacement file.
        const auto patterns = hs.databases[c.kind];
        spec.hyperscan = std::move(hs);
        support::ScannerKit kit(std::move(spec));
        // The kit has already written its databases, and the scanner that loads them is built
        // further down. The damage has to be done between these two steps.
        const auto db_file = kit.hyperscan_dir() / hyperscan::engine::db_file_name(c.kind);
        switch (c.fault) {
            case Fault::Removed: std::filesystem::remove(db_file); break;
            case Fault::Truncated:
                // Half the file remains, so it can be found and opened but does not hold a
                // complete database.
                std::filesystem::resize_file(db_file, std::filesystem::file_size(db_file) / 2);
                break;
            case Fault::StreamMode:
                // The patterns stay the same and just the mode changes. Hyperscan refuses to run a
                // streaming database in a block scan, so the scanner must not count it as covering
                // its family.
                support::write_hs_database_file(db_file, patterns, support::HsLayout::Serialized,
                                                support::HsMode::Stream);
                break;
        }

        // The capture starts before the scanner is built, because the warning is given while the
        // databases are loaded.
        support::LogCapture log("warn");
        auto scanner = kit.scanner();
        ASSERT_NE(scanner, nullptr);
        EXPECT_TRUE(log.contains(fmt::format("No usable Hyperscan database {}: {} signatures are matched by PCRE2 "
                                             "without it",
                                             db_file.string(), c.kind == DbKind::Php ? "PHP" : "JS")))
            << log.lines();
        // Both families are scanned in every case: one through PCRE2 because its database is
        // unusable, the other through its intact database.
        auto php = scan(*scanner, PHP_MALWARE);
        ASSERT_TRUE(php.has_value());
        EXPECT_EQ(php->category, DetectionCategory::PhpMalware);
        auto js = scan(*scanner, support::samples::JS_MALWARE, "/site/a.js", "js");
        ASSERT_TRUE(js.has_value());
        EXPECT_EQ(js->category, DetectionCategory::JsMalware);
        // The fallback must still tell contents apart: a harmless script stays without a finding.
        EXPECT_EQ(scan(*scanner, "<?php echo 'clean';"), std::nullopt);
    }
}

// A scan of a loaded database that cannot run (here: no scratch space can be had) is
// no miss: the families it stood for are matched by PCRE2 for that file, with a
// warning, so the file is not passed as clean because the engine failed.
TEST(ScanContentInlineVerify, AHyperscanScanThatCannotRunFallsBackToPcre) {
    // The databases are intact here, unlike in the test above; what fails is the single scan, so
    // the fallback has to be chosen for each file.
    support::ScannerKitSpec spec = inline_verify_spec();
    support::ScannerKit kit(std::move(spec));
    auto scanner = kit.scanner();  // loads the databases; their scratch pools stay empty
    ASSERT_NE(scanner, nullptr);

    support::LogCapture log("warn");
    std::optional<Detection> found;
    {
        // Allocation fails while this object lives. The block ends right after the scan, so the
        // checks that follow run under normal conditions.
        support::ScratchAllocationFails no_scratch;
        found = scan(*scanner, PHP_MALWARE);
    }
    ASSERT_TRUE(found.has_value()) << log.lines();
    EXPECT_EQ(found->category, DetectionCategory::PhpMalware);
    // The warning names the file, the database and the reason, and says which family was handed to
    // PCRE2.
    EXPECT_TRUE(log.contains("\"/site/a.php\" with \"" + (kit.hyperscan_dir() / "hs_php.db").string() +
                             "\" did not run (no scratch space): PHP signatures are matched by PCRE2 for this file"))
        << log.lines();
    EXPECT_EQ(scanner->inline_verify_stats->files_with_detections.load(), 0U) << "found by PCRE2, not inline";
}

// A database for every family that matches nothing ordinary: a family without a
// database can never be ruled out by the pre-check.
void add_quiet_family_databases(support::HsFolderSpec& hs) {
    // Assigning replaces whatever a kind held before, so a test that wants its own patterns for
    // one of these kinds must set them after this call. Susext is left out and stays up to the
    // test.
    for (DbKind kind : {DbKind::Php, DbKind::Js, DbKind::Sus, DbKind::Cron}) {
        hs.databases[kind] = {support::HsPattern{1, "never_matches_anything_here"}};
    }
}

// Checks the stop and its counterpart: a text without a hit yields nothing, while a hit in the
// Susext database is itself the finding. The same outcome is expected in modes 0 and 2.
TEST(ScanContentPrecheck, NoHyperscanHitStopsUnlessATextFileBeyondBasicMode) {
    support::ScannerKitSpec spec;
    spec.with_database = false;  // built-in signatures: no inline lookup
    support::HsFolderSpec hs;
    add_quiet_family_databases(hs);
    // Set beside the quiet databases, so this marker is the one pattern the test contents can hit.
    hs.databases[DbKind::Susext] = {support::HsPattern{77, "esus_marker_text"}};
    spec.hyperscan = std::move(hs);
    support::ScannerKit kit(std::move(spec));

    for (std::uint8_t mode : {0, 2}) {
        // The cast makes the trace print a number; a std::uint8_t would be streamed as a
        // character.
        SCOPED_TRACE(static_cast<int>(mode));
        // Each mode gets a fresh configuration and scanner from the same kit, so nothing carries
        // over between rounds.
        auto config = kit.config();
        config.mode = mode;
        auto scanner = kit.build(config);
        ASSERT_TRUE(scanner.has_value());
        // The built-in set knows eval(base64_decode(...)) style content; without a
        // pre-check hit nothing runs for a .php file.
        EXPECT_EQ(scan(**scanner, "plain text without anything"), std::nullopt);
        auto esus = scan(**scanner, "some esus_marker_text here", "/site/notes.php", "php");
        ASSERT_TRUE(esus.has_value());
        // Name and id both come from the pattern's number: the hit on pattern 77 is reported as
        // SMW-ESUS-77 with id 77.
        EXPECT_EQ(esus->signature_name, "SMW-ESUS-77");
        EXPECT_EQ(esus->signature_id, 77U);
        EXPECT_EQ(esus->category, DetectionCategory::ExtendedSuspicious);
        // A PHP malware match changes its category in a .js file, so this category needs a check
        // of its own.
        auto esus_js = scan(**scanner, "some esus_marker_text here", "/site/a.js", "js");
        ASSERT_TRUE(esus_js.has_value());
        EXPECT_EQ(esus_js->category, DetectionCategory::ExtendedSuspicious) << "stays extended suspicious in .js";
    }
}

// Three scans on one scanner: a finding with records, a clean content with records, and a finding
// without them. Together they show that records describe one scan and that turning them off does
// not change the result.
TEST(ScanContentRecords, DecisionRecordsOfAPlainScan) {
    support::ScannerKit kit(php_and_adware_spec());
    auto config = kit.config();
    config.deobfuscate = true;
    auto scanner = kit.build(config);
    ASSERT_TRUE(scanner.has_value());
    const auto kept = scanner::DecisionRecords::Kept;
    const auto malware = scan_noting(**scanner, PHP_MALWARE, "/site/a.php", "php", nullptr, kept);
    ASSERT_TRUE(malware.found.has_value());
    const auto& noted = malware.decisions;
    // Records are counted by stage and outcome, and 1 means the stage noted that outcome exactly
    // once for this content.
    EXPECT_EQ(decisions(noted, "checker_before_norm", "SCAN"), 1U);
    EXPECT_EQ(decisions(noted, "deobfuscator", "nothing_to_deobfuscate"), 1U);
    EXPECT_EQ(decisions(noted, "files_submitted_to_scan_pcre", "original"), 1U);
    EXPECT_EQ(decisions(noted, "pcre", "match_o:?,u:1_CriticalPHP"), 1U);

    // The next content on the same thread has records of its own: none carried over.
    const auto clean = scan_noting(**scanner, "<?php echo 'clean';", "/site/a.php", "php", nullptr, kept);
    EXPECT_EQ(clean.found, std::nullopt);
    EXPECT_EQ(decisions(clean.decisions, "pcre", "no_match"), 1U);
    EXPECT_EQ(decisions(clean.decisions, "checker_before_norm", "SCAN"), 1U);
    // Checked on the same scanner straight after a match, so a count above 0 would mean that the
    // previous content's records had leaked in.
    EXPECT_EQ(decisions(clean.decisions, "pcre", "match_o:?,u:1_CriticalPHP"), 0U);

    // The helper leaves records off by default; the finding must come out all the same.
    const auto unrecorded = scan_noting(**scanner, PHP_MALWARE);
    ASSERT_TRUE(unrecorded.found.has_value());
    EXPECT_EQ(decisions(unrecorded.decisions, "checker_before_norm", "SCAN"), 0U)
        << "nothing is recorded while records are off";
}

// The same words are scanned as .php and as .txt, so the extension alone decides whether the scan
// goes on past the Hyperscan stage. The records show how far each one got.
TEST(ScanContentRecords, EsusOnlyRecordsTheScanAfterTheHyperscanStage) {
    support::ScannerKitSpec spec;
    spec.with_database = false;
    support::HsFolderSpec hs;
    // The quiet databases cover the families and match neither content, so the pre-check has a
    // clear miss to act on.
    add_quiet_family_databases(hs);
    spec.hyperscan = std::move(hs);
    support::ScannerKit kit(std::move(spec));
    auto scanner = kit.scanner();
    ASSERT_NE(scanner, nullptr);
    // One meta object serves both calls; 10 is the length of "plain text".
    scanner::DetectionMeta meta{"/site/a.php", 10, 0, 0};
    // Stopped by the pre-check: no scan record at all.
    scanner::decision_stats::DecisionStats of_php;
    // Each call gets its own context and its own record store, so the counts of the two scans
    // cannot mix.
    scanner::FileContext stopped{.decisions = scanner::decision_sink(of_php, scanner::DecisionRecords::Kept)};
    ASSERT_TRUE(scan_content_core(*scanner, "plain text", "/site/a.php", "php", true, meta, stopped).has_value());
    EXPECT_EQ(decisions(of_php, "checker_before_norm", "SCAN"), 0U);
    // The Hyperscan stage ran and noted its miss, which tells a content stopped at that point from
    // one that was never looked at.
    EXPECT_EQ(decisions(of_php, "hyperscan", "no_match"), 1U);
    // A text file beyond basic mode goes on, and is recorded after the stage.
    scanner::decision_stats::DecisionStats of_text;
    scanner::FileContext text{.decisions = scanner::decision_sink(of_text, scanner::DecisionRecords::Kept)};
    ASSERT_TRUE(scan_content_core(*scanner, "plain text", "/site/a.txt", "txt", true, meta, text).has_value());
    EXPECT_EQ(decisions(of_text, "checker_before_norm", "SCAN"), 1U);
}

TEST(ScanContentViews, CaptureOfTheContentViewDump) {
    support::ScannerKit kit(php_and_adware_spec());
    auto scanner = Scanner::new_for_content_views(kit.config());
    ASSERT_TRUE(scanner.has_value());
    // The line break is CRLF, so the raw view has to keep the bytes as they are while the
    // normalised view is compared with a separate normalisation.
    const std::string content = "<?php\r\n@eval($_POST['cmd']);";
    auto views = ::views::content_views::ContentViews::for_file("/site/a.php", content);
    EXPECT_EQ(scan_noting(**scanner, content, "/site/a.php", "php", &views).found, std::nullopt)
        << "the dump scanner has no signatures";
    EXPECT_EQ(views.content_type, "php");
    EXPECT_EQ(views.raw, content);
    // The expected text is computed with the same three flags the scan must use; a change to them
    // on one side breaks this check.
    EXPECT_EQ(views.raw_normalized, scanner::normalize_content_with_hints(content, false, true, false));
    EXPECT_FALSE(views.deobfuscated_normalized.has_value());

    // Markers the classifier misses still make a content PHP.
    const std::string late_tag = std::string(1100, 'x') + "<?php echo 1;";
    // There is no opening tag here at all, just a comment followed by a goto, whereas the text
    // above has its tag at offset 1100.
    const std::string goto_comment = "  /*! packed */ goto a1; a1: echo 1;";
    // Both texts are passed as .txt, so the type "php" has to come from the content and not from
    // the extension.
    for (const std::string& text : {late_tag, goto_comment}) {
        auto captured = views::content_views::ContentViews::for_file("/site/a.txt", text);
        ASSERT_EQ(scan_noting(**scanner, text, "/site/a.txt", "txt", &captured).found, std::nullopt);
        // The first 20 characters are enough to tell which text failed without printing the 1100
        // filler bytes.
        EXPECT_EQ(captured.content_type, "php") << text.substr(0, 20);
    }
}

}  // namespace
