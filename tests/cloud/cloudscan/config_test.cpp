/*
 * Pins the default lookup settings and the order in which a scan token is found, checking both the
 * returned token and the debug message that names its source.
 */
#include "cloud/cloudscan/config.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/env_var.hpp"
#include "support/log_capture.hpp"

namespace {

using cloudscan::config::CloudScanConfig;

TEST(CloudScanConfigTest, DefaultsOfTheLookupSettings) {
    const CloudScanConfig config;
    EXPECT_TRUE(config.url.ends_with("/api/hashes/check"));
    EXPECT_TRUE(config.url.starts_with("https://"));
    // The size caps are whole binary units: 665600 is 650 * 1024 and 104857600 is 100 * 1024 *
    // 1024.
    EXPECT_EQ(config.max_file_size, 665600U);
    EXPECT_EQ(config.max_elf_size, 104857600U);
    EXPECT_EQ(config.files_per_batch, 5000U);
    EXPECT_EQ(config.hashes_per_request, 1000U);
    EXPECT_EQ(config.timeout_secs, 60U);
}

TEST(CloudScanConfigTest, ResolveTokenPrefersTheOptionThenCloudAssist) {
    struct Case {
        std::string name;
        std::optional<std::string> option;
        std::optional<std::string> env;
        std::optional<std::string> expected;
        std::string message;
    };
    // An empty string counts as absent in both places: the second row falls through to the
    // environment, and the fourth ends with no token.
    const std::vector<Case> cases = {
        {"option wins", "cli-token", "env-token", "cli-token", "CloudScan: Using token from CLI argument"},
        {"empty option falls back", "", "env-token", "env-token",
         "CloudScan: Using token from CLOUD_ASSIST environment variable"},
        {"environment alone", std::nullopt, "env-token", "env-token",
         "CloudScan: Using token from CLOUD_ASSIST environment variable"},
        {"empty environment", std::nullopt, "", std::nullopt,
         "CloudScan: No token provided, cloud scanning disabled"},
        {"neither", std::nullopt, std::nullopt, std::nullopt,
         "CloudScan: No token provided, cloud scanning disabled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both objects live for one round only, so a row sees neither the variable nor the
        // messages of the row before. The capture has to exist before resolve_token() runs.
        const support::EnvVar env("CLOUD_ASSIST", c.env);
        const support::LogCapture log("cloudscan::config=debug");
        EXPECT_EQ(CloudScanConfig::resolve_token(c.option), c.expected);
        EXPECT_TRUE(log.contains("DEBUG cloudscan::config: " + c.message)) << log.lines();
    }
}

}  // namespace
