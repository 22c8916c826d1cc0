/*
 * Checks the scan settings that the resident derives from a flags file and a command line. Each
 * case writes its own flags file and points MALVEX_FLAGS_PATH at it before from_cli_for_resident
 * reads the settings. The cloud-only override comes out true where the flag is on and both is the
 * sole routing entry; routing just one of the two kinds leaves it off. The other settings must be
 * the same in each case.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scanner/config.hpp"
#include "support/command_line.hpp"
#include "support/env_var.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using scanner::config::ScanConfig;

// Keeps CLOUD_ASSIST and the routing override out of the tests' way.
class ResidentScanConfigTest : public ::testing::Test {
protected:
    support::EnvVar cloud_assist_{"CLOUD_ASSIST", std::nullopt};
    support::EnvVar resident_cis_{"MALVEX_RESIDENT_CIS", std::nullopt};
    support::TempDir dir_;
};

TEST_F(ResidentScanConfigTest, OverrideFollowsTheRoutingDecision) {
    struct Case {
        std::string name;
        std::string flags;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"both", R"({"resident_cis_routing": true, "params": {"resident_cis_routing": ["both"]}})", true},
        {"upload only", R"({"resident_cis_routing": true, "params": {"resident_cis_routing": ["upload"]}})", false},
        {"notify only", R"({"resident_cis_routing": true, "params": {"resident_cis_routing": ["notify"]}})", false},
        {"kill switch", R"({"resident_cis_routing": true, "params": {"resident_cis_routing": ["both", ""]}})", false},
        {"off", R"({"resident_cis_routing": false})", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto flags = dir_.path() / ("flags" + std::to_string(n++) + ".json");
        support::write_file(flags, c.flags);
        const support::EnvVar env("MALVEX_FLAGS_PATH", flags.string());
        // The command line asks for base64 file names, yet the resident's config must come out
        // with that option off, as the last check shows.
        const auto config = ScanConfig::from_cli_for_resident(support::parse_command_line({"--encode-b64-filenames"}));
        ASSERT_TRUE(config.has_value()) << config.error().to_string();
        EXPECT_EQ(config->cloud_only_override, c.expected);
        EXPECT_EQ(config->path, "/");
        // No path was given on the command line: the root is filled in, both as the single path
        // and as the list.
        EXPECT_EQ(config->paths, std::vector<fs::path>{"/"});
        EXPECT_TRUE(config->resolve_report_paths);
        EXPECT_FALSE(config->encode_b64_filenames);
    }
}

}  // namespace
