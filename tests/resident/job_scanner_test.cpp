/*
 * Checks which cloud stages a resident job runs and what that question does to the cloud-only
 * client cached on the scanner. CloudOnlyKit builds a scanner through the support kit, with a hook
 * that makes plain client objects and counts them, and then turns cloud-only scanning on by
 * replacing the config. The test walks one kit through its states in order: stages without and
 * with cloud-only, a client build that fills the cache, then switching off, which must empty it.
 */
#include "resident/job_scanner.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "cloud/cloudonly/client.hpp"
#include "scanner/cloud/cloud_only_stage.hpp"
#include "scanner/config.hpp"
#include "support/files.hpp"
#include "support/scanner_kit.hpp"
#include "utils/error.hpp"

namespace resident_job_scanner_test {

using cloudonly::client::CloudOnlyClient;

// A scanner with cloud-only scanning on (a loopback endpoint no test reaches) whose
// client is built by a fake that counts its builds.
struct CloudOnlyKit {
    support::ScannerKit kit;
    int builds = 0;
    std::unique_ptr<scanner::Scanner> scanner;

    CloudOnlyKit() {
        support::write_file(kit.dir() / "zstd_dict_mrs_files.dump", "shared dictionary bytes");
        scanner::ScannerHooks hooks;
        // The hook captures this to reach the counter, so a kit has to stay at the address where
        // it was constructed for as long as its scanner may build clients.
        hooks.cloud_only.with_breaker = [this](const cloudonly::CloudOnlyConfig& config, cloudonly::LoadedDict dict,
                                               std::shared_ptr<cloudonly::client::BreakerState> breaker)
            -> std::expected<std::shared_ptr<CloudOnlyClient>, utils::Error> {
            ++builds;
            auto client = std::make_shared<CloudOnlyClient>();
            client->base = config.endpoint;
            client->dict = std::move(dict);
            client->breaker = std::move(breaker);
            return client;
        };
        auto built = kit.build(kit.config(), std::move(hooks));
        EXPECT_TRUE(built.has_value()) << built.error().to_string();
        scanner = std::move(*built);
        // Set after construction so that no cloud hash lookup is built for the token.
        auto config = *scanner->config;
        config.cloud_token = "tok";
        config.cloud_only_scan_url = "http://127.0.0.1:9";
        config.cloud_only_env = scanner::config::CloudOnlyEnv::from_env();
        // The config is shared as const, so a change means copying it, editing the copy and
        // swapping the pointer.
        scanner->config = std::make_shared<const scanner::config::ScanConfig>(std::move(config));
    }

    void switch_cloud_only_off() {
        auto config = *scanner->config;
        config.cloud_only_scan_url = std::nullopt;
        scanner->config = std::make_shared<const scanner::config::ScanConfig>(std::move(config));
    }
};

TEST(ResidentPipelineMode, TheJobKindsCloudStagesAndTheCachedClient) {
    CloudOnlyKit k;
    ASSERT_NE(k.scanner, nullptr);
    using scanner::CloudStages;
    EXPECT_EQ(resident::resident_pipeline_mode(*k.scanner, false), CloudStages::None);
    EXPECT_EQ(k.builds, 0) << "asking for the job kind's stages builds no client";

    EXPECT_EQ(resident::resident_pipeline_mode(*k.scanner, true), CloudStages::HashLookupThenCloudOnly);
    // This call fills the cache; without it the release check at the end would have nothing to
    // release.
    ASSERT_NE(scanner::cloud_only_client(*k.scanner), nullptr);
    EXPECT_TRUE(k.scanner->resident_jobs.cloud_only_client.has_value());

    k.switch_cloud_only_off();
    // Asking for the mode is also what drops the stale client, and hash lookup stays on.
    EXPECT_EQ(resident::resident_pipeline_mode(*k.scanner, true), CloudStages::HashLookup);
    EXPECT_FALSE(k.scanner->resident_jobs.cloud_only_client.has_value()) << "released once cloud-only is off";
}

}  // namespace resident_job_scanner_test
