/*
 * Checks what a scan context holds after creation, with every setting given and with none. Archive
 * limits and the signature path come from the resident config, the endpoint and token from the
 * cloud settings, and the database version from the scanner. The breaker, the routing statistics
 * and the empty router cache are the context's own state, which has to survive a move.
 */
#include "resident/context.hpp"

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "scanner/scanner.hpp"
#include "support/scanner_kit.hpp"

namespace resident_context_test {

using resident::ContextCloudSettings;
using resident::ResidentScanContext;
using resident::config::ResidentConfig;

TEST(ResidentContextTest, StartsFromTheSettingsAndTheScanner) {
    support::ScannerKit kit;
    std::shared_ptr<scanner::Scanner> scanner = kit.scanner();
    ASSERT_NE(scanner, nullptr);
    auto settings = ResidentConfig{}.with_avdb("/opt/db/malvex.db");
    settings.archive_max_size = 1000;
    settings.archive_max_files = 20;
    settings.archive_max_folders = 30;
    settings.scan_archive = true;

    auto context = ResidentScanContext::create(settings, ContextCloudSettings{"https://cis.example.invalid", "token-1"},
                                               scanner);
    EXPECT_EQ(context.db_version, scanner->db_version());
    EXPECT_EQ(context.cis_endpoint_override, "https://cis.example.invalid");
    EXPECT_EQ(context.signature_db_path, "/opt/db/malvex.db");
    EXPECT_EQ(context.cloud_assist_token, "token-1");
    EXPECT_EQ(context.scanner, scanner);
    EXPECT_EQ(context.archive_max_size, 1000u);
    EXPECT_EQ(context.archive_max_files, 20u);
    EXPECT_EQ(context.archive_max_folders, 30u);
    EXPECT_TRUE(context.scan_archive);
    ASSERT_NE(context.cis_stats, nullptr);
    // Offset 12 pins the length of what stands before the counters in the summary line, not just
    // their presence.
    EXPECT_EQ(context.cis_stats->summary().find("batches=0 files=0"), 12u);
    // The daemon's own breaker, not the scanner's: closed, probing once a minute.
    ASSERT_NE(context.breaker, nullptr);
    EXPECT_EQ(context.breaker->probe_interval_ms, 60000u);
    EXPECT_EQ(context.breaker->opened_at_ms.load(), 0u);
    EXPECT_EQ(context.breaker->consecutive_errors.load(), 0u);
    EXPECT_FALSE(context.breaker->open.load());
    EXPECT_FALSE(context.router_cache.has_value());

    // Moved into the daemon thread, it keeps its shares and a usable cache lock.
    const auto stats = context.cis_stats;
    // A std::mutex cannot be moved, so the context holds its cache lock through a pointer and the
    // moved context can still lock it below.
    ResidentScanContext moved = std::move(context);
    EXPECT_EQ(moved.cis_stats, stats);
    {
        const std::lock_guard lock(*moved.router_cache_mutex);
        // An entry may hold a null router; its key alone makes it a valid entry.
        moved.router_cache = resident::RouterCacheEntry{"true|", nullptr};
    }
    EXPECT_EQ(moved.router_cache->key, "true|");
}

TEST(ResidentContextTest, WithoutSignaturePathOrCloud) {
    // A null scanner is accepted and gives an empty database version. Settings that were not given
    // stay unset and do not become empty strings, while the archive limits still take the config's
    // defaults.
    const auto context = ResidentScanContext::create(ResidentConfig{}, {}, nullptr);
    EXPECT_EQ(context.db_version, "");
    EXPECT_FALSE(context.signature_db_path.has_value());
    EXPECT_FALSE(context.cis_endpoint_override.has_value());
    EXPECT_FALSE(context.cloud_assist_token.has_value());
    EXPECT_FALSE(context.scan_archive);
    EXPECT_EQ(context.archive_max_size, 20971520u);
}

}  // namespace resident_context_test
