/*
 * Checks how the set of scan engines comes into being: what gets loaded, which log lines appear
 * and in what order, and which failures stop the build as opposed to switching one part off. The
 * fixture holds a signature database and a Hyperscan folder as plain descriptions; a test may
 * alter them, then write_all puts both on disk and returns the parameters for LazyEngines::create.
 * With false as the second argument the build runs inside create, with true it waits for the first
 * get. Tests then read the outcome through built, and the log through a LogCapture that has to
 * exist before the step whose lines it should catch.
 */
#include "scanner/engines.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/hyperscan_db_builder.hpp"
#include "support/log_capture.hpp"
#include "support/signature_db_writer.hpp"
#include "support/temp_dir.hpp"

namespace {

using hyperscan::engine::DbKind;
using scanner::engines::EngineParams;
using scanner::engines::EngineSet;
using scanner::engines::LazyEngines;

// Unwraps the variant that get returns: a shared pointer to the set on success, an error text on
// failure. A failure is recorded with ADD_FAILURE, because the ASSERT macros return without a
// value and so cannot stand in a function that returns one. The caller then goes on with an empty
// set instead of a std::bad_variant_access. The reference does not own the set, so keep the
// LazyEngines alive while using it.
const EngineSet& built(const LazyEngines& engines) {
    const auto& result = engines.get();
    // Static because a reference to it outlives this call.
    static const EngineSet empty;
    if (const auto* failure = std::get_if<std::string>(&result)) {
        ADD_FAILURE() << "engines failed: " << *failure;
        return empty;
    }
    return *std::get<std::shared_ptr<const EngineSet>>(result);
}

// A database with two named signatures (one PHP, one JavaScript) and a Hyperscan
// folder linked to the PHP one.
class EnginesTest : public ::testing::Test {
public:
    // The PHP signature goes into both descriptions under the id 4101, which is what links the
    // Hyperscan pattern to its database entry. The JavaScript one is added by hand to the
    // signature description alone. That is why the tests expect JS=false from Hyperscan and a
    // lookup with a single entry.
    EnginesTest() {
        support::add_linked_signature(sigs_, hs_, {.kind = DbKind::Php, .line = 2, .id = 4101,
                                                   .entry = R"(eval\s*\(\$_POST)"});
        sigs_.lists[8].push_back(R"(document\.write\(unescape)");
        sigs_.names.push_back("SMW-JS-7-x");
        sigs_.ids.push_back("7");
        sigs_.metadata_json = R"({"version":"2026.12"})";
    }

    // Writes the descriptions as they stand at this moment, so changes to sigs_ or hs_ have to
    // come before the call. It can be called again in one test; the same two paths are then
    // written anew.
    EngineParams write_all() {
        support::write_database_file(db_path(), sigs_);
        support::write_hs_folder(hs_path(), hs_);
        return EngineParams{.signature_db = db_path(), .hyperscan_dir = hs_path(), .mode = 2};
    }
    std::filesystem::path db_path() const { return dir_.path() / "sigs.db"; }
    std::filesystem::path hs_path() const { return dir_.path() / "hs"; }

    // Both paths lie below this directory, and GoogleTest makes a new fixture for each test, so
    // files do not carry over. The members are public because the case table further down reaches
    // them through an EnginesTest reference inside lambdas, which protected access would refuse.
    support::TempDir dir_;
    support::DatabaseSpec sigs_;
    support::HsFolderSpec hs_;
};

TEST_F(EnginesTest, EagerBuildLoadsEverythingAndLogsEachEngine) {
    auto params = write_all();
    // Capturing starts before create, since the eager build logs while create runs.
    support::LogCapture log("info");
    auto engines = LazyEngines::create(params, false);
    ASSERT_TRUE(engines.has_value()) << engines.error().to_string();
    EXPECT_TRUE((*engines)->load_attempted());
    EXPECT_EQ((*engines)->load_failure(), std::nullopt);

    const EngineSet& set = built(**engines);
    ASSERT_NE(set.database, nullptr);
    EXPECT_FALSE(set.database->flex_db_she.empty());
    EXPECT_NE(set.prefilter, nullptr);
    ASSERT_NE(set.hyperscan, nullptr);
    ASSERT_NE(set.inline_lookup, nullptr);
    // The lookup is keyed by the numeric id given to the linked signature in the constructor.
    EXPECT_EQ(set.inline_lookup->count(4101), 1U);
    EXPECT_EQ((*engines)->db_version(), "2026.12");

    EXPECT_TRUE(log.contains("Loading external signature database from \"" + db_path().string() + "\""))
        << log.lines();
    EXPECT_TRUE(log.has_message("Malware signatures: 4 (compiled: 2)")) << log.lines();
    EXPECT_TRUE(log.has_message("Hyperscan enabled: PHP=true, JS=false, SUS=false, CRON=false, version=test-db-1"))
        << log.lines();
    EXPECT_TRUE(log.has_message("Inline verify lookup: 1 unmerged signatures")) << log.lines();
}

// The Hyperscan databases and the lookup are built on helper threads meanwhile; their
// lines still come where building them in line puts them: Hyperscan's after the
// signature database's, the lookup's after Hyperscan's and before its summary, each
// in its own order.
TEST_F(EnginesTest, LinesOfPartsBuiltAsideKeepTheirPlace) {
    // A third pattern, in the same list as the linked PHP one, with no entry in the name table. It
    // raises the flex_db_she count to 2 and is one of the two patterns reported as having no name.
    sigs_.lists[2].push_back("no_name_for_this");
    auto params = write_all();
    support::LogCapture log("trace");
    auto engines = LazyEngines::create(params, false);
    ASSERT_TRUE(engines.has_value()) << engines.error().to_string();
    ASSERT_NE(built(**engines).inline_lookup, nullptr);

    const std::string& lines = log.lines();
    const auto premerged = lines.find("INFO signatures::loader: Pre-merged patterns for mode 2:");
    const auto hs_first = lines.find("INFO hyperscan::engine: Hyperscan library version: ");
    const auto hs_last = lines.find("INFO hyperscan::engine: Hyperscan engine initialized: PHP=true, JS=false");
    ASSERT_NE(premerged, std::string::npos) << lines;
    // Searching backwards from the pre-merge line and finding nothing shows that no Hyperscan
    // engine line came earlier.
    EXPECT_EQ(lines.rfind("hyperscan::engine", premerged), std::string::npos) << lines;
    // A line that is absent gives npos, the largest size_t, which would pass on the right of a
    // less-than but fails on the left. The comparisons form a chain ending at the "Hyperscan
    // enabled" line, which is asserted to be present, so an absent line makes one link fail.
    EXPECT_LT(premerged, hs_first) << lines;
    EXPECT_LT(hs_first, hs_last) << lines;
    const auto hyperscan = lines.find("INFO scanner::engines: Hyperscan enabled:");
    EXPECT_LT(hs_last, hyperscan) << lines;
    const auto summary = lines.find("INFO scanner::engines: Inline verify lookup: 1 unmerged signatures\n");
    ASSERT_NE(hyperscan, std::string::npos) << lines;
    ASSERT_NE(summary, std::string::npos) << lines;
    // The counts add up: 2 flex_db_she and 1 js_vir_sig make 3 raw patterns, of which 1 is
    // compiled and 2 have no name. Entries without a line end are prefixes whose remainder is left
    // open.
    const std::vector<std::string> in_order = {
        "INFO signatures::loader: Loading patterns for inline verify from \"" + db_path().string() + "\"...\n",
        "INFO signatures::loader: Parsed raw patterns: 2 flex_db_she, 1 js_vir_sig, 0 sus_db, 0 cron_db\n",
        "TRACE signatures::compiler: Compiled pattern with JIT=",
        "DEBUG signatures::loader: No mnemo entry for crc32b=",
        "INFO signatures::loader: Inline verify lookup: 1 compiled, 0 failed, 2 no name, 0 no numeric ID "
        "(total 1 entries)\n",
    };
    // Each search starts where the previous line was found, so a line that appears only before its
    // predecessor counts as not found. Starting at the Hyperscan line also ties the whole group to
    // the stretch before the summary.
    std::size_t at = hyperscan;
    for (const auto& line : in_order) {
        const auto found = lines.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\nafter " << at << " in\n" << lines;
        EXPECT_LT(found, summary) << line;
        at = found;
    }
    // Nothing of the lookup's before Hyperscan was loaded.
    EXPECT_EQ(lines.rfind("signatures::compiler", hyperscan), std::string::npos) << lines;
    EXPECT_EQ(lines.rfind("inline verify", hyperscan), std::string::npos) << lines;
}

// The folder is written although the returned parameters are dropped: a readable Hyperscan folder
// must exist, or there would be nothing whose log lines could leak out.
TEST_F(EnginesTest, MissingDatabaseFailsEagerConstructionWithBothTexts) {
    write_all();
    EngineParams params{.signature_db = dir_.path() / "absent.db", .hyperscan_dir = hs_path()};
    // Trace level lets even the least important line through. The search text lacks its first
    // letter so that it matches both "Hyperscan" and "hyperscan".
    support::LogCapture log("trace");
    auto engines = LazyEngines::create(params, false);
    // The Hyperscan databases read meanwhile are dropped unseen.
    EXPECT_FALSE(log.contains("yperscan")) << log.lines();
    ASSERT_FALSE(engines.has_value());
    const std::string text = engines.error().to_string();
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
    // cause after the last colon is left open.
    EXPECT_EQ(text.rfind("scan engines unavailable (signature database failed to load): Failed to load signature "
                         "database from \"" + (dir_.path() / "absent.db").string() + "\": ", 0),
              0U)
        << text;
}

TEST_F(EnginesTest, LazyFailureIsRememberedAndNeverRetried) {
    EngineParams params{.signature_db = dir_.path() / "absent.db", .hyperscan_dir = hs_path()};
    support::LogCapture log("debug");
    // Deferred creation succeeds even with an absent database, because nothing is loaded yet; the
    // failure shows up in get.
    auto engines = LazyEngines::create(params, true);
    ASSERT_TRUE(engines.has_value());
    EXPECT_TRUE(log.contains("Scan engines deferred (cloud-only)")) << log.lines();
    EXPECT_FALSE((*engines)->load_attempted());
    EXPECT_EQ((*engines)->load_failure(), std::nullopt);
    // The version is read from the file alone; an unreadable file gives the empty text.
    EXPECT_EQ((*engines)->db_version(), "");
    EXPECT_TRUE(log.contains("Could not read DB version from")) << log.lines();
    // Asking for the version, even when that fails, must not count as an attempt to build.
    EXPECT_FALSE((*engines)->load_attempted());

    const auto& first = (*engines)->get();
    ASSERT_TRUE(std::holds_alternative<std::string>(first));
    EXPECT_TRUE((*engines)->load_attempted());
    support::write_database_file(db_path(), sigs_);  // appearing later changes nothing
    const auto& second = (*engines)->get();
    EXPECT_EQ(std::get<std::string>(second), std::get<std::string>(first));
    // One failure line after two calls of get shows that the second call returned the stored text
    // without going through the load again.
    EXPECT_EQ(log.count("Scan engines failed to load: Failed to load signature database from"), 1U) << log.lines();
    EXPECT_EQ((*engines)->load_failure(), std::get<std::string>(first));
}

TEST_F(EnginesTest, ConcurrentFirstUseBuildsOnce) {
    auto params = write_all();
    auto engines = LazyEngines::create(params, true);
    ASSERT_TRUE(engines.has_value());
    support::LogCapture log("info");
    // Sized before the threads start, so each thread writes its own element and the vector never
    // reallocates; no lock is needed.
    std::vector<const EngineSet*> seen(4, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, i] {
            seen[i] = std::get<std::shared_ptr<const EngineSet>>((*engines)->get()).get();
        });
    }
    // Joining first makes the threads' writes visible to the comparison below.
    for (auto& t : threads) t.join();
    // Equal addresses mean one shared set, not merely sets with equal content.
    for (const auto* set : seen) EXPECT_EQ(set, seen[0]);
    EXPECT_EQ(log.count("Malware signatures: "), 1U) << log.lines();
}

// Covers the ways in which Hyperscan can be unavailable while the signature database is fine. In
// each, create still succeeds and the database is present, but the inline lookup goes away
// together with Hyperscan.
TEST_F(EnginesTest, HyperscanProblemsOnlySwitchItOff) {
    struct Case {
        const char* name;
        std::function<void(EnginesTest&, EngineParams&)> prepare;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"agent switch false",
         [](EnginesTest&, EngineParams& p) { p.hyperscan_enabled = false; },
         "Hyperscan disabled: MALWARE_SCANNING.hyperscan=false (agent-config)"},
        {"folder without databases",
         [](EnginesTest& t, EngineParams& p) {
             p.hyperscan_dir = t.dir_.path() / "empty-hs";
             std::filesystem::create_directories(*p.hyperscan_dir);
         },
         "Hyperscan disabled: no databases found at \""},
        {"missing folder",
         [](EnginesTest& t, EngineParams& p) { p.hyperscan_dir = t.dir_.path() / "no-such-dir"; },
         "Hyperscan disabled: no databases found at \""},
        {"corrupt database file",
         [](EnginesTest& t, EngineParams& p) {
             p.hyperscan_dir = t.dir_.path() / "bad-hs";
             std::filesystem::create_directories(*p.hyperscan_dir);
             // A file with the right name but unusable content is reported just like a folder that
             // holds no databases.
             support::write_file(*p.hyperscan_dir / std::string(hyperscan::engine::db_file_name(DbKind::Php)),
                                 "not a database");
         },
         "Hyperscan disabled: no databases found at \""},
        {"database file that cannot be read",
         [](EnginesTest& t, EngineParams& p) {
             p.hyperscan_dir = t.dir_.path() / "unreadable-hs";
             // A directory in place of the file makes the read itself fail. Unlike permission
             // bits, this also works when the tests run as root.
             std::filesystem::create_directories(*p.hyperscan_dir /
                                                 std::string(hyperscan::engine::db_file_name(DbKind::Php)));
         },
         "Hyperscan disabled: failed to load ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh parameters for each case, so that one case's change does not reach the next.
        auto params = write_all();
        c.prepare(*this, params);
        support::LogCapture log("info");
        auto engines = LazyEngines::create(params, false);
        ASSERT_TRUE(engines.has_value()) << engines.error().to_string();
        const EngineSet& set = built(**engines);
        EXPECT_EQ(set.hyperscan, nullptr);
        EXPECT_EQ(set.inline_lookup, nullptr);
        EXPECT_NE(set.database, nullptr);
        EXPECT_TRUE(log.contains(c.message)) << log.lines();
        // The lookup built meanwhile is dropped unseen.
        EXPECT_FALSE(log.contains("inline verify")) << log.lines();
    }
}

TEST_F(EnginesTest, BuiltInSignaturesLoadHyperscanButNoInlineLookup) {
    // Only the Hyperscan folder is used here; the parameters below name no signature database,
    // which selects the built-in signatures.
    write_all();
    EngineParams params{.hyperscan_dir = hs_path()};
    support::LogCapture log("info");
    auto lazy = LazyEngines::create(params, true);
    ASSERT_TRUE(lazy.has_value());
    EXPECT_EQ((*lazy)->db_version(), "builtin");
    EXPECT_TRUE((*lazy)->signature_ids()->empty());

    // The first get happens here and runs the deferred build. The version and the empty name table
    // are checked on both sides of it and must not change.
    const EngineSet& set = built(**lazy);
    EXPECT_TRUE(log.has_message("Using built-in signatures")) << log.lines();
    EXPECT_NE(set.hyperscan, nullptr);
    EXPECT_EQ(set.inline_lookup, nullptr);
    EXPECT_TRUE(log.has_message("Inline verify requires --avdb, disabling")) << log.lines();
    EXPECT_EQ((*lazy)->db_version(), "builtin");
    EXPECT_TRUE((*lazy)->signature_ids()->empty());
}

// The switch leaves the prefilter pointer set, so a null pointer cannot serve as the sign that it
// is disabled.
TEST_F(EnginesTest, DisabledPrefilterIsStillBuilt) {
    auto params = write_all();
    params.disable_prefilter = true;
    support::LogCapture log("info");
    auto engines = LazyEngines::create(params, false);
    ASSERT_TRUE(engines.has_value());
    EXPECT_NE(built(**engines).prefilter, nullptr);
    EXPECT_TRUE(log.has_message(
        "AC prefilter DISABLED (--disable-prefilter): all patterns checked with PCRE2 directly"))
        << log.lines();
}

TEST_F(EnginesTest, SignatureNamesAreTheWholeNameTableBuiltOrNot) {
    auto params = write_all();
    auto lazy = LazyEngines::create(params, true);
    auto eager = LazyEngines::create(params, false);
    ASSERT_TRUE(lazy.has_value() && eager.has_value());

    const scanner::engines::SignatureNames expected = {support::hs_signature_name(4101), "SMW-JS-7-x"};
    // Names are available before any build, and the check of load_attempted shows that reading
    // them does not start one.
    auto before = (*lazy)->signature_ids();
    EXPECT_EQ(*before, expected);
    EXPECT_FALSE((*lazy)->load_attempted());
    // Called only to run the build; the returned set is not needed.
    built(**lazy);
    EXPECT_EQ(*(*lazy)->signature_ids(), expected);
    EXPECT_EQ(*(*eager)->signature_ids(), expected);
}

TEST(PreloadedEmptyEngines, AreBuiltAndEmptyWithoutABuild) {
    support::LogCapture log("info");
    auto engines = LazyEngines::preloaded_empty();
    const EngineSet& set = built(*engines);
    // Checked after get has been called: handing out the preloaded set does not count as a load
    // attempt.
    EXPECT_FALSE(engines->load_attempted());
    ASSERT_NE(set.database, nullptr);
    for (std::size_t line = 0; line < signatures::loader::LIST_COUNT; ++line) {
        EXPECT_TRUE(set.database->list(line).empty());
    }
    EXPECT_NE(set.prefilter, nullptr);
    EXPECT_EQ(set.hyperscan, nullptr);
    EXPECT_EQ(set.inline_lookup, nullptr);
    // The version is empty here, unlike the "builtin" that parameters without a signature database
    // give.
    EXPECT_EQ(engines->db_version(), "");
    EXPECT_TRUE(engines->signature_ids()->empty());
    EXPECT_FALSE(log.contains("Malware signatures")) << log.lines();
}

TEST(EnginesUnavailableText, DisplayAndDebugForms) {
    scanner::engines::EnginesUnavailable e{"Failed to load x"};
    EXPECT_EQ(e.to_string(), "scan engines unavailable (signature database failed to load): Failed to load x");
    EXPECT_EQ(e.debug(), "EnginesUnavailable(\"Failed to load x\")");
}

}  // namespace
