/*
 * Exercises the two-stage scan, in which Hyperscan reports candidate patterns and PCRE2 then
 * confirms or rejects them, together with the cheaper precheck that only names candidate families.
 * A test queues patterns in two in-memory specs and then calls load, which writes both to a
 * temporary folder and reads them back as a lookup and an engine. Only after that can text be
 * scanned, as a raw and a normalised view of the same file. The checks cover the detection, the
 * view that matched, the counters and the exact log lines, so a change in scan order, early exit
 * or message wording shows up here.
 */
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "filters/filters.hpp"
#include "hyperscan/engine.hpp"
#include "hyperscan/inline_verify.hpp"
#include "scanner/detection.hpp"
#include "scanner/inline_verify_stats.hpp"
#include "scanner/pipeline/match_context.hpp"
#include "signatures/loader.hpp"
#include "support/hyperscan_db_builder.hpp"
#include "support/log_capture.hpp"
#include "support/signature_db_writer.hpp"
#include "utils/digest.hpp"

namespace {

using hyperscan::engine::DbKind;
using hyperscan::engine::HsDb;
using hyperscan::engine::HyperscanEngine;
using hyperscan::inline_verify::ConfirmedSignature;
using hyperscan::inline_verify::InlineVerifyOutcome;
using hyperscan::inline_verify::ScanView;
using scanner::detection::Detection;

// Builds long subjects for the tests that need many Hyperscan reports; zero times gives an empty
// string.
std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// The path decides whether the cron database takes part in a scan: this one keeps it out, while
// CRON_PATH below brings it in.
constexpr std::string_view PLAIN_PATH = "/var/www/html/index.php";
constexpr std::string_view CRON_PATH = "/var/spool/cron/crontabs/www-data";

// A signature database and a Hyperscan folder whose ids match, loaded the way the
// scanner set-up loads them.
class HyperscanFixture : public ::testing::Test {
protected:
    // Feeds both specs from one description. It only changes the specs in memory, so it has to run
    // before load to have an effect.
    void add(const support::LinkedSignature& sig) { support::add_linked_signature(sigs_, hs_, sig); }
    // A Hyperscan pattern with no signature behind it.
    void add_hs_only(DbKind kind, unsigned id, std::string expression) {
        // Leaves sigs_ untouched, so a report of this id finds no entry in the lookup. That suits
        // the unknown id test, and also precheck, which takes no lookup.
        hs_.databases[kind].push_back(support::HsPattern{id, std::move(expression)});
    }

    // Writes both specs first, then reads each back. The ASSERT macros return from this function
    // alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE; without that, a test would go on and
    // dereference a null engine_.
    void load() {
        support::write_database_file(dir_.path() / "sigs.db", sigs_);
        support::write_hs_folder(dir_.path() / "hs", hs_);
        auto lookup = signatures::loader::SignatureDatabase::build_unmerged_signature_lookup(dir_.path() / "sigs.db", 0);
        ASSERT_TRUE(lookup.has_value()) << lookup.error().to_string();
        lookup_ = std::move(*lookup);
        auto engine = HyperscanEngine::load(dir_.path() / "hs");
        ASSERT_TRUE(engine.has_value()) << engine.error().to_string();
        // The load result has two layers: an error, or a success that may still hold no engine.
        // Both must be checked before the double dereference below.
        ASSERT_TRUE(engine->has_value());
        // The engine is kept as shared and const, so a test that wants to alter a database has to
        // work on its own copy.
        engine_ = std::make_shared<const HyperscanEngine>(std::move(**engine));
    }

    // Scans with the fixture's engine and lookup. It needs a successful load first, since engine_
    // is null until then. The defaults leave the cron database out and the sus family in.
    InlineVerifyOutcome verify(std::string_view raw, std::string_view normalized, std::string_view path = PLAIN_PATH,
                               bool include_sus = true) {
        return hyperscan::engine::scan_inline_verify(*engine_, raw, normalized, lookup_, scanner::scanning_context(),
                                                     path, include_sus);
    }

    // Declared first and therefore destroyed last, after the lookup and the engine that were read
    // from files inside it.
    support::TempDir dir_;
    support::DatabaseSpec sigs_;
    support::HsFolderSpec hs_;
    signatures::loader::UnmergedLookup lookup_;
    std::shared_ptr<const HyperscanEngine> engine_;
};

// Adds nothing to the fixture; it gives these tests a suite name of their own and an empty set of
// patterns to start from.
class InlineVerifyTest : public HyperscanFixture {};

// Follows one hit from the Hyperscan report to the final Detection. The raw view has an extra
// newline, so the two views differ and the raw scan does not count as skipped, although the
// normalised hit ends the call before it is needed.
TEST_F(InlineVerifyTest, ConfirmedHitBecomesDetectionWithSignatureFieldsOnly) {
    const std::string entry = R"(eval\s*\(\$_POST)";
    add({.kind = DbKind::Php, .line = 2, .id = 1234, .entry = entry});
    ASSERT_NO_FATAL_FAILURE(load());

    const std::string normalized = "<?php eval($_POST['x']);";
    support::LogCapture logs;
    const auto out = verify(normalized + "\n", normalized);

    Detection expected;
    expected.signature_name = support::hs_signature_name(1234);
    // The signature id is the CRC32 of the entry text, not the Hyperscan id 1234, which shows up
    // only in the name and the log line.
    expected.signature_id = utils::crc32(entry);
    // "<?php " is 6 characters long, so the match starts at offset 6. "eval($_POST" has 11
    // characters, which gives the 6..17 in the log line below, with the end exclusive.
    expected.match_offset = 6;
    expected.match_length = std::string_view("eval($_POST").size();
    expected.category = scanner::detection::DetectionCategory::PhpMalware;
    ASSERT_TRUE(out.detection.has_value());
    // Compares whole objects, so fields not set above keep their defaults in expected, and a
    // confirmed hit that filled in another compared field would fail here.
    EXPECT_EQ(scanner::confirmed_detection(ConfirmedSignature(*out.detection)), expected);
    EXPECT_EQ(out.matched_view, ScanView::Normalized);
    EXPECT_EQ(out.stats.hs_matches, 1u);
    EXPECT_EQ(out.stats.pcre_attempts, 1u);
    EXPECT_EQ(out.stats.confirms, 1u);
    EXPECT_EQ(out.stats.pcre2_errors, 0u);
    EXPECT_FALSE(out.stats.raw_scan_skipped);
    EXPECT_NE(logs.lines().find(fmt::format("TRACE hyperscan::inline_verify: Inline verify: HS pattern 1234 confirmed "
                                          "by PCRE2 (sig: {}) at 6..17\n",
                                          expected.signature_name)),
              std::string::npos)
        << logs.lines();
}

// The loose pattern "eval" reports on text that the signature, which wants $_POST after the
// bracket, does not match. Rejected hits must still appear in the counters and in the summary
// line, while detection and matched_view stay empty.
TEST_F(InlineVerifyTest, HitThatPcre2RejectsIsCountedNotDetected) {
    // Hyperscan's pattern is looser than the signature, as prebuilt databases often are.
    add({.kind = DbKind::Php, .line = 2, .id = 55, .entry = R"(eval\(\$_POST)", .hs_expression = "eval"});
    ASSERT_NO_FATAL_FAILURE(load());

    {
        support::LogCapture logs;
        // The trailing space in the raw text makes the views differ. With identical views only one
        // scan would run, and the counts below would be 1 instead of 2.
        const auto out = verify("<?php eval(1); ", "<?php eval(1);");
        EXPECT_FALSE(out.detection.has_value());
        EXPECT_FALSE(out.matched_view.has_value());
        // Both views were scanned and each had its own PCRE2 run.
        EXPECT_EQ(out.stats.hs_matches, 2u);
        EXPECT_EQ(out.stats.pcre_attempts, 2u);
        EXPECT_EQ(out.stats.confirms, 0u);
        EXPECT_EQ(logs.count("TRACE hyperscan::inline_verify: Inline verify: HS pattern 55 rejected by "
                             "PCRE2 (false positive)\n"),
                  2u)
            << logs.lines();
        EXPECT_NE(logs.lines().find("DEBUG hyperscan::engine: Inline verify: 2 HS matches, 2 PCRE attempts, 0 "
                                    "confirms (no detection)\n"),
                  std::string::npos)
            << logs.lines();
    }
    {
        // No Hyperscan report at all: no summary line.
        support::LogCapture logs;
        // Hyperscan finds nothing here, so hs_matches stays 0 and PCRE2 has no work.
        const auto out = verify("clean", "clean");
        EXPECT_FALSE(out.detection.has_value());
        EXPECT_EQ(out.stats.hs_matches, 0u);
        EXPECT_EQ(logs.lines().find("no detection"), std::string::npos) << logs.lines();
    }
}

// An id that the lookup does not know must not end the scan. Both reports are counted, so
// hs_matches is 2, but 999 never gets to PCRE2 and pcre_attempts is 1.
TEST_F(InlineVerifyTest, UnknownIdIsSkippedAndScanGoesOn) {
    add_hs_only(DbKind::Php, 999, "unlisted");
    add({.kind = DbKind::Php, .line = 2, .id = 7, .entry = "phpevil"});
    ASSERT_NO_FATAL_FAILURE(load());

    support::LogCapture logs;
    const auto out = verify("unlisted then phpevil", "unlisted then phpevil");
    ASSERT_TRUE(out.detection.has_value());
    EXPECT_EQ(out.detection->signature_name, support::hs_signature_name(7));
    EXPECT_EQ(out.stats.hs_matches, 2u);
    EXPECT_EQ(out.stats.pcre_attempts, 1u);
    EXPECT_NE(logs.lines().find("DEBUG hyperscan::inline_verify: Unknown pattern_id 999 in inline verify\n"),
              std::string::npos)
        << logs.lines();
}

// One signature per family, each with its own marker word.
class InlineVerifyFamiliesTest : public HyperscanFixture {
protected:
    // Only queues the four patterns. Each test still calls load itself, because a fixture step
    // that loaded here would close the specs to further additions.
    void SetUp() override {
        HyperscanFixture::SetUp();
        add({.kind = DbKind::Php, .line = 2, .id = 101, .entry = "phpevil"});
        add({.kind = DbKind::Js, .line = 8, .id = 202, .entry = "jsevil"});
        add({.kind = DbKind::Sus, .line = 10, .id = 303, .entry = "susevil"});
        add({.kind = DbKind::Cron, .line = 11, .id = 404, .entry = "cronevil"});
    }
};

// Pins the order of scans: php normalised, php raw, js normalised, sus normalised, then cron for
// cron paths. In the rows with two markers hs_matches is still 1, because the first confirmation
// ends the call. For "jsevil phpevil" the js database is not consulted at all, so its marker adds
// no report.
TEST_F(InlineVerifyFamiliesTest, EachFamilyScansItsViewsInOrder) {
    ASSERT_NO_FATAL_FAILURE(load());
    struct Case {
        std::string label;
        std::string raw;
        std::string normalized;
        std::string_view path = PLAIN_PATH;
        bool include_sus = true;
        std::optional<unsigned> id;  // expected signature; nothing: no detection
        std::optional<ScanView> view;
        std::uint64_t hs_matches = 0;
    };
    // In the last two rows the text is the same, "cronevil susevil" on a cron path. With sus asked
    // for, 303 wins because sus runs before cron; without it, the sus database is left out and 404
    // is confirmed.
    const std::vector<Case> cases = {
        {"php in the normalised view", "x", "phpevil", PLAIN_PATH, true, 101, ScanView::Normalized, 1},
        {"php in the raw view only", "phpevil", "x", PLAIN_PATH, true, 101, ScanView::Raw, 1},
        {"js in the normalised view", "x", "jsevil", PLAIN_PATH, true, 202, ScanView::Normalized, 1},
        {"js is never scanned raw", "jsevil", "x", PLAIN_PATH, true, std::nullopt, std::nullopt, 0},
        {"sus when asked for", "x", "susevil", PLAIN_PATH, true, 303, ScanView::Normalized, 1},
        {"sus not asked for", "x", "susevil", PLAIN_PATH, false, std::nullopt, std::nullopt, 0},
        {"sus is never scanned raw", "susevil", "x", PLAIN_PATH, true, std::nullopt, std::nullopt, 0},
        {"cron file, raw view", "cronevil", "x", CRON_PATH, true, 404, ScanView::Raw, 1},
        {"cron file, normalised view", "x", "cronevil", "/etc/crontab", true, 404, ScanView::Normalized, 1},
        {"cron database ignored for other paths", "cronevil", "cronevil", PLAIN_PATH, true, std::nullopt,
         std::nullopt, 0},
        // The php database runs first and its confirmation ends the call.
        {"php before js", "x", "jsevil phpevil", PLAIN_PATH, true, 101, ScanView::Normalized, 1},
        {"php raw before js normalised", "phpevil", "jsevil", PLAIN_PATH, true, 101, ScanView::Raw, 1},
        {"cron only after the others", "x", "cronevil susevil", CRON_PATH, true, 303, ScanView::Normalized, 1},
        {"cron after unconfirmed others", "x", "cronevil susevil", CRON_PATH, false, 404, ScanView::Normalized,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto out = verify(c.raw, c.normalized, c.path, c.include_sus);
        EXPECT_EQ(out.stats.hs_matches, c.hs_matches);
        EXPECT_EQ(out.matched_view, c.view);
        // Rows without an expected id stop here, since the checks below dereference both the id
        // and the detection.
        if (!c.id) {
            EXPECT_FALSE(out.detection.has_value());
            continue;
        }
        ASSERT_TRUE(out.detection.has_value());
        EXPECT_EQ(out.detection->signature_name, support::hs_signature_name(*c.id));
        // Js maps to 1 and sus to 4, while php (101) and cron (404) both map to 0, so a cron hit
        // carries the same category as a php one.
        const std::uint8_t category = *c.id == 202 ? 1 : *c.id == 303 ? 4 : 0;
        EXPECT_EQ(static_cast<std::uint8_t>(out.detection->category), category);
        EXPECT_EQ(out.stats.confirms, 1u);
    }
}

// A database whose scans cannot run (here a streaming one that bypassed the load's
// checks) rules nothing out: its families are marked unscanned, with a warning naming
// the file and the database, and the other databases still confirm what they find.
TEST_F(InlineVerifyFamiliesTest, AScanThatCannotRunMarksItsFamiliesUnscanned) {
    ASSERT_NO_FATAL_FAILURE(load());
    // The scans are block scans, and Hyperscan refuses to run one on a database compiled for
    // streaming. That refusal is the error -7 in the expected warning. One such database serves
    // all rows, whichever family it stands in for.
    const auto stream = std::make_shared<const HsDb>(support::unchecked_hs_db(
        support::build_hs_database({{101, "phpevil"}}, support::HsLayout::Serialized, support::HsMode::Stream)));
    using hyperscan::inline_verify::UnscannedFamilies;
    struct Case {
        std::string label;
        DbKind broken;
        std::string normalized;
        std::string_view path = PLAIN_PATH;
        bool include_sus = true;
        // An empty initialiser means that no family may be marked, which is expected when the
        // broken database is not consulted for this path or these options.
        UnscannedFamilies unscanned;
        std::string_view families;  // in the warning; empty: none
        std::optional<unsigned> id;
    };
    // Breaking one database must not hide the others: in the second row php cannot run, yet 202 is
    // confirmed. In the last row the broken database stands in the combined slot, which covers
    // php, js and sus, so all three are marked and the intact php database does not pick up
    // "phpevil".
    const std::vector<Case> cases = {
        {"php", DbKind::Php, "phpevil", PLAIN_PATH, true, {.php = true}, "PHP", std::nullopt},
        {"php broken, js still confirms", DbKind::Php, "jsevil", PLAIN_PATH, true, {.php = true}, "PHP", 202},
        {"js", DbKind::Js, "jsevil", PLAIN_PATH, true, {.js = true}, "JS", std::nullopt},
        {"sus", DbKind::Sus, "susevil", PLAIN_PATH, true, {.sus = true}, "SUS", std::nullopt},
        {"sus not asked for", DbKind::Sus, "susevil", PLAIN_PATH, false, {}, "", std::nullopt},
        {"cron file", DbKind::Cron, "cronevil", CRON_PATH, true, {.cron = true}, "CRON", std::nullopt},
        {"cron database not used", DbKind::Cron, "cronevil", PLAIN_PATH, true, {}, "", std::nullopt},
        {"combined", DbKind::Combined, "phpevil", PLAIN_PATH, true, {.php = true, .js = true, .sus = true},
         "PHP, JS and SUS", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh copy for each row, so that a database swapped in one row is not still broken in
        // the next, and engine_ stays as loaded.
        HyperscanEngine broken = *engine_;
        // Indexed below with the numeric value of DbKind, so the order here has to match the order
        // of its enumerators. A mismatch would break a different database from the one the row
        // names.
        const std::array<std::shared_ptr<const HsDb>*, 5> fields = {&broken.php, &broken.js, &broken.sus, &broken.cron,
                                                                    &broken.combined};
        *fields[static_cast<std::size_t>(c.broken)] = stream;
        support::LogCapture logs;
        // The "raw " prefix makes the two views differ, so a family that scans both gets two
        // chances to fail within one call.
        const auto out = hyperscan::engine::scan_inline_verify(broken, "raw " + c.normalized, c.normalized, lookup_,
                                                               scanner::scanning_context(), c.path, c.include_sus);
        EXPECT_EQ(out.unscanned, c.unscanned);
        const std::string warning =
            fmt::format("WARN hyperscan::engine: Hyperscan scan of \"{}\" with \"unchecked.db\" did not run (error -7): "
                        "{} signatures are matched by PCRE2 for this file\n",
                        c.path, c.families);
        if (c.families.empty()) {
            EXPECT_EQ(logs.lines().find("did not run"), std::string::npos) << logs.lines();
        } else {
            // Once per call, though both views failed.
            const auto at = logs.lines().find(warning);
            EXPECT_NE(at, std::string::npos) << logs.lines();
            // The search resumes just past the first warning, so a second one in the same call
            // would be found.
            EXPECT_EQ(logs.lines().find("did not run", at + warning.size()), std::string::npos) << logs.lines();
        }
        if (!c.id) {
            EXPECT_FALSE(out.detection.has_value());
            continue;
        }
        ASSERT_TRUE(out.detection.has_value());
        EXPECT_EQ(out.detection->signature_name, support::hs_signature_name(*c.id));
    }
}

// When both views hold the same bytes, one scan per database is enough. The path is a cron path,
// so the php and cron databases both run: 1 + 1 = 2 reports for identical views, and twice that,
// 4, when the raw view has an extra space.
TEST_F(InlineVerifyTest, IdenticalViewsScanNoRawView) {
    // Loose Hyperscan twins that PCRE2 rejects, so every step that runs reports once
    // per view and nothing ends the call early.
    add({.kind = DbKind::Php, .line = 2, .id = 55, .entry = R"(eval\(\$_POST)", .hs_expression = "eval"});
    add({.kind = DbKind::Cron, .line = 11, .id = 56, .entry = R"(cronjob\d)", .hs_expression = "cronjob"});
    ASSERT_NO_FATAL_FAILURE(load());
    // Contains "eval" and "cronjob" once each. Neither signature matches, because no $_POST
    // follows the bracket and no digit follows "cronjob".
    const std::string content = "eval(1); cronjob";

    struct Case {
        std::string label;
        std::string raw;
        std::uint64_t scans_with_a_report;
        bool skipped;
    };
    const std::vector<Case> cases = {
        {"identical views", content, 2, true},
        {"views differ", content + " ", 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto out = verify(c.raw, content, CRON_PATH);
        EXPECT_EQ(out.stats.raw_scan_skipped, c.skipped);
        EXPECT_EQ(out.stats.hs_matches, c.scans_with_a_report);
        EXPECT_EQ(out.stats.pcre_attempts, c.scans_with_a_report);
        EXPECT_FALSE(out.detection.has_value());
    }
}

// Once a combined database is present, the separate php and js databases are no longer scanned,
// but cron still has its own turn. Unlike js on its own, the combined database is also run on the
// raw view.
TEST_F(InlineVerifyTest, CombinedDatabaseReplacesPhpJsAndSus) {
    add({.kind = DbKind::Php, .line = 2, .id = 101, .entry = "phpevil"});
    add({.kind = DbKind::Js, .line = 8, .id = 202, .entry = "jsevil"});
    add({.kind = DbKind::Cron, .line = 11, .id = 404, .entry = "cronevil"});
    add({.kind = DbKind::Combined, .line = 8, .id = 505, .entry = "combinedevil"});
    ASSERT_NO_FATAL_FAILURE(load());

    struct Case {
        std::string label;
        std::string raw;
        std::string normalized;
        std::string_view path;
        std::optional<unsigned> id;
        std::optional<ScanView> view;
    };
    // The first row holds markers that the separate php and js databases would report, so its zero
    // hs_matches shows that they were not scanned, rather than scanned and rejected.
    const std::vector<Case> cases = {
        {"php and js databases unused", "phpevil", "jsevil", PLAIN_PATH, std::nullopt, std::nullopt},
        {"combined, normalised view", "x", "combinedevil", PLAIN_PATH, 505, ScanView::Normalized},
        {"combined, raw view", "combinedevil", "x", PLAIN_PATH, 505, ScanView::Raw},
        {"cron still follows", "cronevil", "x", CRON_PATH, 404, ScanView::Raw},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto out = verify(c.raw, c.normalized, c.path);
        EXPECT_EQ(out.matched_view, c.view);
        if (!c.id) {
            EXPECT_FALSE(out.detection.has_value());
            EXPECT_EQ(out.stats.hs_matches, 0u);
            continue;
        }
        ASSERT_TRUE(out.detection.has_value());
        EXPECT_EQ(out.detection->signature_name, support::hs_signature_name(*c.id));
    }
}

// Guards the cost of noisy patterns: the PCRE2 result for an id is reused for the rest of a view,
// while every Hyperscan report still counts in hs_matches.
TEST_F(InlineVerifyTest, RepeatedHitsOfOneIdRunPcre2OncePerView) {
    // Hyperscan reports "evil" at each of its thousands of places; the signature
    // itself wants digits after it and never matches.
    add({.kind = DbKind::Php, .line = 2, .id = 31, .entry = "evil[0-9]{3}", .hs_expression = "evil"});
    add({.kind = DbKind::Php, .line = 2, .id = 32, .entry = "target"});
    ASSERT_NO_FATAL_FAILURE(load());
    const std::string noise = repeated("evil ", 5000);

    struct Case {
        std::string label;
        std::string raw;
        std::string normalized;
        std::uint64_t hs_matches;
        std::uint64_t pcre_attempts;
        bool detected;
    };
    // The noise gives 5000 reports of id 31 per scanned view, but one PCRE2 run. A second,
    // different view doubles both, to 10000 and 2. In the last row "target" adds one report and
    // one run, 5001 and 2, and its confirmation ends the call before the raw view.
    const std::vector<Case> cases = {
        {"one view", noise, noise, 5000, 1, false},
        {"two views, one run each", noise + " ", noise, 10000, 2, false},
        {"a later id is still confirmed", noise, noise + "target", 5001, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto out = verify(c.raw, c.normalized);
        EXPECT_EQ(out.stats.hs_matches, c.hs_matches);
        EXPECT_EQ(out.stats.pcre_attempts, c.pcre_attempts);
        EXPECT_EQ(out.detection.has_value(), c.detected);
        EXPECT_EQ(out.stats.confirms, c.detected ? 1u : 0u);
    }
}

// A PCRE2 run that stops with an error is neither a match nor a plain rejection: it raises
// pcre2_errors and the scan carries on without a detection.
TEST_F(InlineVerifyTest, Pcre2LimitErrorIsCountedOncePerViewAndNotADetection) {
    // Nested quantifiers before an end anchor that the subject never reaches: the
    // match backtracks until the scanning match limit stops it.
    add({.kind = DbKind::Php, .line = 2, .id = 66, .entry = "(a+)+$", .hs_expression = "aaaa"});
    ASSERT_NO_FATAL_FAILURE(load());
    // The final "!" keeps $ from matching after the run of 40 letters, which forces PCRE2 to try
    // the many ways of splitting them between the two quantifiers.
    const std::string content = repeated("a", 40) + "!";

    support::LogCapture logs;
    const auto out = verify(content, content);
    EXPECT_FALSE(out.detection.has_value());
    // "aaaa" can end at any offset from 4 to 40, so Hyperscan has many reports for a single PCRE2
    // run. The test asks only for more than one.
    EXPECT_GT(out.stats.hs_matches, 1u);
    EXPECT_EQ(out.stats.pcre_attempts, 1u);
    EXPECT_EQ(out.stats.pcre2_errors, 1u);
    EXPECT_EQ(out.stats.confirms, 0u);
    // The counter moves once per view, but the log line is written for each report, including
    // those that reuse the stored error. That is why the count is compared with hs_matches and not
    // with 1.
    EXPECT_EQ(logs.count("DEBUG hyperscan::inline_verify: Inline verify: PCRE2 error for pattern 66: "
                         "MatchLimitExceeded\n"),
              out.stats.hs_matches)
        << logs.lines();
}

class PrecheckTest : public HyperscanFixture {
protected:
    // Every family can use id 1 because each kind goes into its own database, and precheck works
    // by family, without looking up signatures.
    void add_family(DbKind kind, std::string word) { add_hs_only(kind, 1, std::move(word)); }
};

// Unlike the verifying scan, precheck goes on after a hit to flag the other families, and takes no
// path, so cron is checked for any file. The first family to hit names the label: "jsevil phpevil"
// sets both flags but is labelled php.
TEST_F(PrecheckTest, LabelsFirstHitFamilyAndFlagsCandidates) {
    add_family(DbKind::Php, "phpevil");
    add_family(DbKind::Js, "jsevil");
    add_family(DbKind::Cron, "cronevil");
    add_family(DbKind::Sus, "susevil");
    ASSERT_NO_FATAL_FAILURE(load());

    struct Case {
        std::string raw;
        std::string normalized;
        bool include_sus;
        std::string label;
        bool php, js, cron, sus;
    };
    // A hit in the normalised view is labelled "o:?,u:1", and one found only in the raw view
    // "o:1,u:0". The fifth row has "jsevil" only in the raw text and still expects the js flag, so
    // here js is looked for in that view too.
    const std::vector<Case> cases = {
        {"x", "phpevil", true, "match_o:?,u:1_php", true, false, false, false},
        {"phpevil", "x", true, "match_o:1,u:0_php", true, false, false, false},
        {"cronevil", "x", true, "match_o:1,u:0_cron", false, false, true, false},
        {"x", "jsevil phpevil", true, "match_o:?,u:1_php", true, true, false, false},
        {"jsevil", "phpevil", true, "match_o:?,u:1_php", true, true, false, false},
        {"x", "susevil", true, "match_o:?,u:1_sus", false, false, false, true},
        {"x", "susevil", false, "no_match", false, false, false, false},
        {"clean", "clean", true, "no_match", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw + " | " + c.normalized);
        const auto pre = hyperscan::engine::precheck(*engine_, c.raw, c.normalized, c.include_sus);
        EXPECT_EQ(pre.match_label, c.label);
        EXPECT_EQ(pre.php_candidate, c.php);
        EXPECT_EQ(pre.js_candidate, c.js);
        EXPECT_EQ(pre.cron_candidate, c.cron);
        EXPECT_EQ(pre.sus_candidate, c.sus);
    }
}

// A family whose scan cannot run stays a candidate, as an absent one, and is said so.
TEST_F(PrecheckTest, AFamilyWhoseScanCannotRunStaysACandidate) {
    add_family(DbKind::Php, "phpevil");
    add_family(DbKind::Js, "jsevil");
    ASSERT_NO_FATAL_FAILURE(load());
    // Works on a copy, so the php database can be replaced while engine_ keeps the one that was
    // loaded.
    HyperscanEngine broken = *engine_;
    broken.php = std::make_shared<const HsDb>(support::unchecked_hs_db(
        support::build_hs_database({{1, "phpevil"}}, support::HsLayout::Serialized, support::HsMode::Stream)));

    support::LogCapture logs;
    auto pre = hyperscan::engine::precheck(broken, "raw phpevil", "phpevil", false);
    // The php marker is in both views, but a failed scan reports nothing, so the label stays
    // "no_match". The candidate flag is set all the same, because the family could not be ruled
    // out; js was scanned without a hit and is ruled out.
    EXPECT_EQ(pre.match_label, "no_match");
    EXPECT_TRUE(pre.php_candidate);
    EXPECT_FALSE(pre.js_candidate);
    EXPECT_NE(logs.lines().find("WARN hyperscan::engine: Hyperscan scan with \"unchecked.db\" did not run (error -7): "
                                "PHP signatures are matched by PCRE2 for this file\n"),
              std::string::npos)
        << logs.lines();

    // Now js hits. The label names js, the family with an actual report, while php keeps its flag
    // only because its scan could not run.
    pre = hyperscan::engine::precheck(broken, "x", "jsevil", false);
    EXPECT_EQ(pre.match_label, "match_o:?,u:1_js");
    EXPECT_TRUE(pre.php_candidate);
    EXPECT_TRUE(pre.js_candidate);
}

// Only cron has a database here. Php, js and sus cannot be ruled out by a scan, so they remain
// candidates, whereas cron was scanned without a hit and is cleared. The label needs a real
// report, so it stays "no_match".
TEST_F(PrecheckTest, AbsentFamiliesAreCandidatesButNeverNameTheLabel) {
    add_family(DbKind::Cron, "cronevil");
    ASSERT_NO_FATAL_FAILURE(load());

    support::LogCapture logs;
    auto pre = hyperscan::engine::precheck(*engine_, "phpevil", "jsevil", true);
    EXPECT_EQ(pre.match_label, "no_match");
    EXPECT_TRUE(pre.php_candidate);
    EXPECT_TRUE(pre.js_candidate);
    EXPECT_FALSE(pre.cron_candidate);
    EXPECT_TRUE(pre.sus_candidate);
    EXPECT_NE(logs.lines().find("TRACE hyperscan::engine: precheck: raw_content len=7, normalized_content len=6\n"),
              std::string::npos)
        << logs.lines();

    // With sus not asked for, its flag is false even though its database is absent: the option
    // takes precedence over the rule for absent families. Php has no such option and remains a
    // candidate.
    pre = hyperscan::engine::precheck(*engine_, "x", "x", false);
    EXPECT_TRUE(pre.php_candidate);
    EXPECT_FALSE(pre.sus_candidate);
}

}  // namespace
