/*
 * Checks how a configuration, environment text and files on disk turn into a built scanner, and
 * what its small helpers return. Tests mostly take a config from a ScannerKit, change some fields,
 * build, and then read the scanner's members directly. Where log text matters, the LogCapture is
 * opened before the call under test, since the messages are written during that call. Table-driven
 * tests name the running row with SCOPED_TRACE, so a failure points at its input.
 */
#include "scanner/scanner.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "cloud/cloudonly/client.hpp"
#include "cloud/cloudscan/cloudscan.hpp"
#include "scanner/engines.hpp"
#include "scanner/inline_verify_stats.hpp"
#include "support/log_capture.hpp"
#include "support/scanner_kit.hpp"
#include "utils/digest.hpp"
#include "utils/hex.hpp"
#include "whitelist/ignore_lists.hpp"
#include "whitelist/whitelist_db.hpp"

namespace {

using scanner::Scanner;
using scanner::config::ElfMode;
using scanner::config::ScanConfig;
using scanner::detection::Detection;
using scanner::detection::DetectionCategory;
using scanner::engines::EngineLoad;

// Turning the flag on is not enough by itself: the table below expects Lazy for flag plus token,
// but Eager for the flag without a token.
constexpr std::string_view FLAG_ON = R"({"cloud_only_scan": true})";

// The order of precedence is a recognised environment value, then the override, then the flag
// combined with a token. "off" therefore gives Eager even with override true, flag and token all
// set, while the unrecognised "TRUE" is skipped with a warning and lets override true give Lazy.
TEST(ResolveEngineLoad, EnvironmentThenOverrideThenFeatureFlag) {
    struct Case {
        const char* name;
        std::optional<std::string> env;
        std::optional<bool> override_value;
        bool flag_on;
        bool token;
        EngineLoad want;
        // True for non-empty text that is not recognised. An empty value falls through to the next
        // source without a warning.
        bool warns;
    };
    const std::vector<Case> cases = {
        {"yes with blanks", " yes ", std::nullopt, false, false, EngineLoad::Lazy, false},
        {"off beats a lazy override", "off", true, true, true, EngineLoad::Eager, false},
        {"capitals are not recognised", "TRUE", std::nullopt, false, false, EngineLoad::Eager, true},
        {"capitals fall back to the override", "TRUE", true, false, false, EngineLoad::Lazy, true},
        {"empty value falls back silently", "", std::nullopt, false, false, EngineLoad::Eager, false},
        {"override false ignores an active flag", std::nullopt, false, true, true, EngineLoad::Eager, false},
        {"override true without a flag", std::nullopt, true, false, false, EngineLoad::Lazy, false},
        {"active cloud-only flag with token", std::nullopt, std::nullopt, true, true, EngineLoad::Lazy, false},
        {"flag on but no token", std::nullopt, std::nullopt, true, false, EngineLoad::Eager, false},
        {"nothing set", std::nullopt, std::nullopt, false, true, EngineLoad::Eager, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::ScannerKitSpec spec;
        // The flags have to be in the spec before the kit is constructed, because the spec is
        // moved into it on the next line.
        if (c.flag_on) spec.feature_flags_json = std::string(FLAG_ON);
        support::ScannerKit kit(std::move(spec));
        auto config = kit.config();
        config.lazy_engines = c.env;
        config.cloud_only_override = c.override_value;
        if (c.token) config.cloud_token = "token";
        support::LogCapture log("info");
        EXPECT_EQ(scanner::resolve_engine_load(config), c.want);
        // Comparing with c.warns also proves that the warning is absent from the other rows. The
        // literal holds "TRUE", so a row with different unrecognised text needs this check changed
        // as well.
        EXPECT_EQ(log.contains("Ignoring unrecognised MALVEX_LAZY_ENGINES=\"TRUE\""), c.warns) << log.lines();
        EXPECT_TRUE(log.has_message(c.want == EngineLoad::Lazy ? "Scan engines: Lazy load" : "Scan engines: Eager load"))
            << log.lines();
    }
}

// The same missing database is used in both modes. Eager loading turns it into a build error,
// whereas lazy loading lets the build succeed and keeps the failure for whoever asks after the
// first use.
TEST(ScannerConstruction, EagerFailureFailsConstructionLazyFailureIsReportedAfterUse) {
    support::ScannerKit kit;
    auto config = kit.config();
    config.signature_db = kit.dir() / "absent.db";
    {
        config.lazy_engines = "0";
        auto eager = kit.build(config);
        ASSERT_FALSE(eager.has_value());
        // Only the start of the message is compared, which leaves the path and the underlying
        // reason free to vary.
        EXPECT_TRUE(eager.error().to_string().starts_with(
            "scan engines unavailable (signature database failed to load): Failed to load signature database from"))
            << eager.error().to_string();
    }
    config.lazy_engines = "1";
    auto lazy = kit.build(config);
    ASSERT_TRUE(lazy.has_value()) << lazy.error().to_string();
    EXPECT_FALSE((*lazy)->engines_were_loaded());
    // No failure is known yet, because nothing has touched the database before the get() below.
    EXPECT_EQ((*lazy)->engines_load_failure(), std::nullopt);
    (*lazy)->engines->get();
    // True although the load failed: this reports that loading was attempted, not that it worked.
    // Callers need engines_load_failure() to tell the two apart.
    EXPECT_TRUE((*lazy)->engines_were_loaded());
    ASSERT_TRUE((*lazy)->engines_load_failure().has_value());
    // The stored text is the bare load error, without the "scan engines unavailable" prefix that
    // the eager path puts in front of it.
    EXPECT_TRUE((*lazy)->engines_load_failure()->starts_with("Failed to load signature database from"));
}

// Covers three situations: a whitelist next to the database, a database with no whitelist next to
// it, and no database at all. The last two both leave db empty and differ only in what is logged.
TEST(ScannerConstruction, WhitelistIsLookedForOnlyBesideADatabase) {
    const std::string sha1 = utils::hex::encode(utils::sha1(std::string_view("clean")));
    support::ScannerKitSpec spec;
    spec.whitelist_sha1 = std::vector<std::string>{sha1};
    support::ScannerKit kit(std::move(spec));
    {
        support::LogCapture log("debug");
        auto scanner = kit.scanner();
        ASSERT_NE(scanner, nullptr);
        ASSERT_TRUE(scanner->whitelist->db.has_value());
        // The lookup key is the hex text of the SHA-1, the same form in which the kit was given
        // it.
        EXPECT_TRUE(scanner->whitelist->db->contains(sha1));
        EXPECT_TRUE(log.contains("Whitelist loaded with ")) << log.lines();
    }
    {
        support::ScannerKit bare;
        support::LogCapture log("debug");
        auto scanner = bare.scanner();
        ASSERT_NE(scanner, nullptr);
        EXPECT_FALSE(scanner->whitelist->db.has_value());
        EXPECT_TRUE(log.contains("Whitelist not found at \"" + (bare.dir() / "SKANVOR-WHITELIST.db").string()))
            << log.lines();
    }
    {
        support::ScannerKit builtin({.with_database = false});
        support::LogCapture log("debug");
        auto scanner = builtin.scanner();
        ASSERT_NE(scanner, nullptr);
        EXPECT_FALSE(scanner->whitelist->db.has_value());
        // Not even the "not found" line may appear, which shows that no lookup is reported when
        // there is no database to look beside.
        EXPECT_FALSE(log.contains("Whitelist")) << log.lines();
    }
}

// Shows which limits are copied from the options and which are adjusted on the way. Each row
// changes a fresh config, so no setting leaks from one row into the next.
TEST(ScannerConstruction, FileFilterAndFinderFollowTheConfiguration) {
    support::ScannerKit kit;
    struct Case {
        const char* name;
        std::function<void(ScanConfig&)> change;
        std::uint64_t want_max_size;
        // nullopt means that the finder has no separate ELF limit, while the largest 64-bit value
        // is a limit that is present but excludes nothing by size. The ELF modes below must keep
        // these two apart.
        std::optional<std::uint64_t> want_elf_limit;
    };
    const std::vector<Case> cases = {
        {"no token", [](ScanConfig&) {}, 1048576, std::nullopt},
        {"token keeps the larger --size", [](ScanConfig& c) { c.cloud_token = "t"; }, 1048576, std::nullopt},
        {"token with --size 100K",
         [](ScanConfig& c) {
             // The requested 100 * 1024 = 102400 bytes is below the 665600 expected here, so a
             // token raises a smaller limit to that floor. The default 1048576 is already above it
             // and stays as it is in the row before.
             c.cloud_token = "t";
             c.max_file_size = 100 * 1024;
         },
         665600, std::nullopt},
        {"heuristics-ignore has no ELF limit", [](ScanConfig& c) { c.elf_mode = ElfMode::HeuristicsIgnore; }, 1048576,
         std::nullopt},
        {"heuristics with the ELF size",
         [](ScanConfig& c) {
             c.elf_mode = ElfMode::Heuristics;
             // Passed through unchanged as the finder's ELF limit, without affecting max_size,
             // which stays at 1048576.
             c.cloudscan_max_elf_size = 5000;
         },
         1048576, 5000},
        {"heuristics-suspicious with ELF size 0 means no limit",
         [](ScanConfig& c) {
             c.elf_mode = ElfMode::HeuristicsSuspicious;
             // Zero is not taken literally as "no ELF file may pass"; it becomes the largest
             // 64-bit value.
             c.cloudscan_max_elf_size = 0;
         },
         1048576, std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = kit.config();
        // Requested as true, yet the built filter is expected to hold false below, so this option
        // is not a plain copy. follow_symlinks on the next line does arrive unchanged.
        config.skip_system_owner = true;
        config.follow_symlinks = true;
        c.change(config);
        auto scanner = kit.build(config);
        ASSERT_TRUE(scanner.has_value());
        EXPECT_EQ((*scanner)->file_filter.max_size, c.want_max_size);
        // The finder carries a filter of its own, which has to agree with the scanner's or the two
        // would apply different size limits.
        EXPECT_EQ((*scanner)->finder.filter.max_size, c.want_max_size);
        EXPECT_EQ((*scanner)->finder.cloud_elf_limit, c.want_elf_limit);
        EXPECT_FALSE((*scanner)->file_filter.skip_system_owner);
        EXPECT_EQ((*scanner)->file_filter.uid_min, 1000U);
        EXPECT_TRUE((*scanner)->file_filter.follow_symlinks);
    }
}

// A plain config leaves the optional members null and the counters at zero. The second half
// switches options on, then takes the report path away again to show that the statistics depend on
// it.
TEST(ScannerConstruction, OptionalPartsPresentOnlyWhenAskedFor) {
    support::ScannerKit kit;
    {
        auto scanner = kit.scanner();
        ASSERT_NE(scanner, nullptr);
        EXPECT_EQ(scanner->decision_stats, nullptr);
        EXPECT_EQ(scanner->finder.decision_stats, nullptr);
        EXPECT_EQ(scanner->vardex_filter, nullptr);
        EXPECT_EQ(scanner->cloud_scanner, nullptr);
        EXPECT_EQ(scanner->ignore_hashes->hashes()->size(), 0U);
        EXPECT_EQ(scanner->inline_verify_stats->files_scanned.load(), 0U);
        // The breaker starts closed, with an opening time of 0 and a probe interval of 60,000 ms,
        // which is one minute.
        EXPECT_FALSE(scanner->breaker->open.load());
        EXPECT_EQ(scanner->breaker->probe_interval_ms, 60'000U);
        EXPECT_EQ(scanner->breaker->opened_at_ms.load(), 0U);
        EXPECT_EQ(scanner->scan_list_failure(), std::nullopt);
    }
    auto config = kit.config();
    config.detached_id = "scan-1";
    config.json_report = kit.dir() / "report.json";
    config.use_filters = true;
    auto scanner = kit.build(config);
    ASSERT_TRUE(scanner.has_value());
    ASSERT_NE((*scanner)->decision_stats, nullptr);
    // Both pointers must refer to the same object, so that what the finder records is visible
    // through the scanner.
    EXPECT_EQ((*scanner)->finder.decision_stats, (*scanner)->decision_stats);
    EXPECT_NE((*scanner)->vardex_filter, nullptr);

    // detached_id stays set, so the missing statistics in the next build come from the absent
    // report path alone.
    config.json_report.reset();
    auto without_report = kit.build(config);
    ASSERT_TRUE(without_report.has_value());
    EXPECT_EQ((*without_report)->decision_stats, nullptr);
}

// A root that cannot be canonicalized does not fail the build: the requested path stays in the
// list and the problem goes to the log. The second half shows an existing root being reduced to
// its canonical form.
TEST(ScannerConstruction, ScanRootsThatCannotBeResolvedAreKeptAsRequested) {
    support::ScannerKit kit;
    auto config = kit.config();
    const auto missing = kit.dir() / "missing";
    config.path = missing;
    config.paths = {missing};
    support::LogCapture log("debug");
    auto scanner = kit.build(config);
    ASSERT_TRUE(scanner.has_value());
    EXPECT_EQ((*scanner)->scan_paths, std::vector<std::filesystem::path>{missing});
    EXPECT_EQ((*scanner)->canonical_roots, std::vector<std::filesystem::path>{missing});
    EXPECT_TRUE(log.contains("Failed to canonicalize scan path \"" + missing.string() + "\": ")) << log.lines();
    EXPECT_TRUE(log.contains("No valid scan paths after canonicalization (from \"" + missing.string() +
                             "\"), scan will find 0 files"))
        << log.lines();

    // "sub" has to exist, since canonicalizing "sub/.." walks through it; otherwise this half
    // would take the failure branch again.
    std::filesystem::create_directories(kit.root() / "sub");
    config.path = kit.root() / "sub" / "..";
    config.paths = {config.path};
    // Drops the lines of the first build so that the check below can be met only by the second
    // one.
    log.clear();
    auto resolved = kit.build(config);
    ASSERT_TRUE(resolved.has_value());
    // The expected value is canonicalized too, because the kit's own directory may be reached
    // through a symbolic link.
    EXPECT_EQ((*resolved)->canonical_roots, std::vector<std::filesystem::path>{std::filesystem::canonical(kit.root())});
    EXPECT_TRUE(log.contains("Canonical scan root: ")) << log.lines();
}

// Covers a client that cannot be created, one built from defaults, and the exact settings handed
// to the factory. The last part swaps in a hook, so those settings can be read without building a
// real client.
TEST(ScannerConstruction, CloudHashLookupIsBuiltOnlyWithAToken) {
    support::ScannerKit kit;
    auto config = kit.config();
    config.cloud_token = "secret";
    config.cloudscan_max_size = 1234;
    config.cloudscan_max_elf_size = 5678;
    {
        // A lookup URL that would send the token in plain text to another host: the
        // scan goes on without the lookup.
        config.cloudscan_url = "http://lookup.example.com/api/hashes/check";
        support::LogCapture log("info");
        auto scanner = kit.build(config);
        ASSERT_TRUE(scanner.has_value());
        EXPECT_EQ((*scanner)->cloud_scanner, nullptr);
        EXPECT_TRUE(log.contains("Failed to initialise persistent CloudScan client: ")) << log.lines();
        EXPECT_TRUE(log.contains(". Continuing without cloud assistance.")) << log.lines();
    }
    {
        // With no URL configured the default is used, and the same token that was refused above
        // now yields a client.
        config.cloudscan_url = std::nullopt;
        support::LogCapture log("info");
        auto scanner = kit.build(config);
        ASSERT_TRUE(scanner.has_value());
        ASSERT_NE((*scanner)->cloud_scanner, nullptr);
        EXPECT_TRUE((*scanner)->cloud_scanner->scanner.client.has_value());
        EXPECT_TRUE(log.has_message("CloudScan client initialised (shared across scans)")) << log.lines();
    }
    struct Case {
        // Unset and empty text both select the default URL; other text is used as given. A missing
        // timeout becomes 60 seconds, while 7 stays 7.
        std::optional<std::string> env;
        std::optional<std::uint64_t> timeout;
        std::string want_url;
        std::uint64_t want_timeout;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, std::string(cloudscan::config::DEFAULT_URL), 60},
        {"", 7, std::string(cloudscan::config::DEFAULT_URL), 7},
        {"http://127.0.0.1:9/api/hashes/check", std::nullopt, "http://127.0.0.1:9/api/hashes/check", 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want_url);
        config.cloudscan_url = c.env;
        config.cloudscan_timeout_secs = c.timeout;
        std::optional<cloudscan::config::CloudScanConfig> seen;
        scanner::ScannerHooks hooks;
        hooks.new_cloud_scanner = [&](cloudscan::config::CloudScanConfig cloud) {
            // The copy has to be taken before the config is moved into the shared scanner two
            // lines down, or the checks would read a moved-from object.
            seen = cloud;
            auto shared = std::make_shared<cloudscan::SharedCloudScanner>();
            shared->scanner.config = std::move(cloud);
            return std::expected<std::shared_ptr<cloudscan::SharedCloudScanner>, utils::Error>(std::move(shared));
        };
        support::LogCapture log("info");
        auto scanner = kit.build(config, hooks);
        ASSERT_TRUE(scanner.has_value());
        ASSERT_TRUE(seen.has_value());
        EXPECT_NE((*scanner)->cloud_scanner, nullptr);
        EXPECT_TRUE(log.has_message("CloudScan client initialised (shared across scans)")) << log.lines();
        EXPECT_EQ(seen->token, "secret");
        EXPECT_EQ(seen->url, c.want_url);
        EXPECT_EQ(seen->timeout_secs, c.want_timeout);
        EXPECT_EQ(seen->max_file_size, 1234U);
        EXPECT_EQ(seen->max_elf_size, 5678U);
        // The batch and request sizes are not set by this test, so these two checks pin the
        // defaults.
        EXPECT_EQ(seen->files_per_batch, 5000U);
        EXPECT_EQ(seen->hashes_per_request, 1000U);
    }
}

// The signature name is derived from the path, so "/b" becomes "SIG-/b" and a log line can be
// matched to a single detection.
Detection detection_with(std::string sha256, std::string path) {
    Detection d;
    d.sha256 = std::move(sha256);
    d.path = std::move(path);
    d.signature_name = "SIG-" + d.path;
    return d;
}

// Matching detections are removed from the caller's vector and returned, while the rest keep their
// order. With /a, /b and /c where only /b is listed, the result is {/b} and the input shrinks to
// {/a, /c}.
TEST(ScannerHelpers, ExtractIgnoredMovesOnlyListedHashes) {
    const std::string listed(64, 'a');
    const std::string other(64, 'b');
    {
        support::ScannerKit kit;
        auto scanner = kit.scanner();
        ASSERT_NE(scanner, nullptr);
        std::vector<Detection> detections = {detection_with(listed, "/x")};
        // With an empty ignore list nothing is taken out, and the input keeps its single entry.
        EXPECT_TRUE(scanner->extract_ignored(detections).empty());
        EXPECT_EQ(detections.size(), 1U);
    }
    support::ScannerKit kit({.ignore_hashes = {listed}});
    support::LogCapture log("debug");
    auto scanner = kit.scanner();
    ASSERT_NE(scanner, nullptr);
    EXPECT_TRUE(log.contains("Ignore-hash list loaded with 1 SHA256 hashes")) << log.lines();
    std::vector<Detection> detections = {detection_with(other, "/a"), detection_with(listed, "/b"),
                                         detection_with(other, "/c")};
    auto ignored = scanner->extract_ignored(detections);
    ASSERT_EQ(ignored.size(), 1U);
    EXPECT_EQ(ignored[0].path, "/b");
    // The category is rewritten during the move, so a suppressed detection can still be told apart
    // from a normal one in later output.
    EXPECT_EQ(ignored[0].category, DetectionCategory::IgnoredByHash);
    ASSERT_EQ(detections.size(), 2U);
    EXPECT_EQ(detections[0].path, "/a");
    EXPECT_EQ(detections[1].path, "/c");
    EXPECT_TRUE(log.contains("Detection on \"/b\" (sig SIG-/b) suppressed by SHA256 ignore-list")) << log.lines();
}

// Either option alone is enough to resolve the link to its target. A path that no longer exists
// comes back unchanged instead of causing an error, so a file deleted during a scan can still be
// reported.
TEST(ScannerHelpers, ReportPathIsResolvedOnlyWhenAskedFor) {
    support::ScannerKit kit;
    const auto target = kit.write_file("real.php", "x");
    const auto link = kit.root() / "link.php";
    std::filesystem::create_symlink(target, link);
    const auto missing = kit.root() / "gone.php";
    struct Case {
        bool follow;
        bool resolve;
        std::filesystem::path input;
        std::filesystem::path want;
    };
    const std::vector<Case> cases = {
        {false, false, link, link},
        {true, false, link, std::filesystem::canonical(target)},
        {false, true, link, std::filesystem::canonical(target)},
        {false, true, missing, missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.string());
        auto config = kit.config();
        config.follow_symlinks = c.follow;
        config.resolve_report_paths = c.resolve;
        auto scanner = kit.build(config);
        ASSERT_TRUE(scanner.has_value());
        EXPECT_EQ((*scanner)->resolve_report_path(c.input), c.want);
    }
}

// The second call must not replace the stored text, so the reader sees the earliest failure and
// not a later consequence of it.
TEST(ScannerHelpers, ScanListFailureKeepsTheFirst) {
    support::ScannerKit kit;
    auto scanner = kit.scanner();
    ASSERT_NE(scanner, nullptr);
    scanner->set_scan_list_failure("first");
    scanner->set_scan_list_failure("second");
    EXPECT_EQ(scanner->scan_list_failure(), "first");
}

// The kit is deliberately given a signature, a whitelist entry and an ignored hash, so the empty
// results prove that this factory ignores them rather than that there was nothing to load.
TEST(ContentViewScanner, HasNoSignaturesWhitelistOrIgnoreHashes) {
    support::ScannerKitSpec spec;
    spec.signatures.lists[2] = {"eval\\("};
    spec.whitelist_sha1 = std::vector<std::string>{std::string(40, 'c')};
    spec.ignore_hashes = {std::string(64, 'a')};
    support::ScannerKit kit(std::move(spec));
    auto scanner = Scanner::new_for_content_views(kit.config());
    ASSERT_TRUE(scanner.has_value()) << scanner.error().to_string();
    const auto& built = (*scanner)->engines->get();
    // get() yields a variant, and this assertion stops the test before std::get<0> could throw on
    // the other alternative.
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const scanner::engines::EngineSet>>(built));
    EXPECT_TRUE(std::get<0>(built)->database->flex_db_she.empty());
    // Still false after get(), unlike the lazy scanner above: the engine set here does not count
    // as a deferred load.
    EXPECT_FALSE((*scanner)->engines_were_loaded());
    EXPECT_FALSE((*scanner)->whitelist->db.has_value());
    EXPECT_EQ((*scanner)->ignore_hashes->hashes()->size(), 0U);
    EXPECT_EQ((*scanner)->db_version(), "");
}

// Accepted are decimals from 1 to 18446744073709551615, with an optional plus sign and surrounding
// blanks. Zero, a minus sign, an exponent, a lone "+" and a value one above the maximum give
// nullopt and a warning.
TEST(EnvU64, AcceptsPositiveDecimalsAndWarnsOncePerName) {
    struct Case {
        // Must be unique per row, because the warning is given once per name: a reused name could
        // have used up its warning in an earlier row.
        const char* name;
        std::optional<std::string> value;
        std::optional<std::uint64_t> want;
        bool warns;
    };
    const std::vector<Case> cases = {
        {"MALVEX_TEST_U64_A", std::nullopt, std::nullopt, false},
        {"MALVEX_TEST_U64_B", "+15", 15, false},
        {"MALVEX_TEST_U64_C", " 15 ", 15, false},
        {"MALVEX_TEST_U64_D", "0", std::nullopt, true},
        {"MALVEX_TEST_U64_E", "1e3", std::nullopt, true},
        {"MALVEX_TEST_U64_F", "-5", std::nullopt, true},
        {"MALVEX_TEST_U64_G", "+", std::nullopt, true},
        {"MALVEX_TEST_U64_H", "18446744073709551616", std::nullopt, true},
        {"MALVEX_TEST_U64_I", "18446744073709551615", std::numeric_limits<std::uint64_t>::max(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null pointer stands for an unset variable, which gives nullopt without a warning.
        const char* raw = c.value ? c.value->c_str() : nullptr;
        support::LogCapture log("warn");
        EXPECT_EQ(scanner::config::env_u64(c.name, raw), c.want);
        // The repeated call must return the same result, yet add no second warning; the count of 1
        // below depends on it.
        EXPECT_EQ(scanner::config::env_u64(c.name, raw), c.want);
        const std::string warning = std::string(c.name) + "=\"" + c.value.value_or("") +
                                    "\" is not a positive integer; using the default";
        EXPECT_EQ(log.count(warning), c.warns ? 1U : 0U) << log.lines();
    }
}

}  // namespace
