/*
 * Checks the resident settings: their defaults, the directories derived from the resident
 * directory, and how the memory of the host changes the defaults. Fake memory files in a temporary
 * directory stand in for those of the system, so the results do not depend on the machine. The
 * memory path runs from these files to one figure in kB, and from that figure to a tier that may
 * lower two of the limits. Zero stands for unknown memory throughout.
 */
#include "resident/config.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace resident_config_test {

using resident::config::effective_memory_kb;
using resident::config::MemorySources;
using resident::config::ResidentConfig;

// A fake set of memory files; a member left empty is a file that does not exist.
struct FakeMemory {
    std::optional<std::string> v2;
    std::optional<std::string> v1;
    std::optional<std::string> meminfo;
};

// The paths are set for all three sources even when no file is written, so a missing source is
// tested as a file that cannot be opened. The override is passed on as text, because its parsing
// is part of the test.
MemorySources write_sources(const std::filesystem::path& dir, const FakeMemory& fake,
                            std::optional<std::string> override_mb = std::nullopt) {
    MemorySources sources{dir / "memory.max", dir / "memory.limit_in_bytes", dir / "meminfo", std::move(override_mb)};
    if (fake.v2) support::write_file(sources.cgroup_v2_max, *fake.v2);
    if (fake.v1) support::write_file(sources.cgroup_v1_limit, *fake.v1);
    if (fake.meminfo) support::write_file(sources.meminfo, *fake.meminfo);
    return sources;
}

// 8388608 kB are 8 GiB. The MemFree line holds a different number, so reading the wrong line would
// show.
const std::string MEMINFO_8G = "MemTotal:        8388608 kB\nMemFree:          100000 kB\n";

// Pins the values that apply when nothing is configured, and the layout under the resident
// directory: the job directories lie below "in", the reports go to "out". A changed default or
// path shows up here first.
TEST(ResidentConfigTest, DefaultsAndLayout) {
    const ResidentConfig config = ResidentConfig{}.with_resident_dir("/r").with_sensor_socket("/s.sock").with_avdb("/db");
    EXPECT_EQ(config.stay_alive, 300u);
    EXPECT_EQ(config.max_files, 500u);
    EXPECT_EQ(config.session_cap, 500u);
    EXPECT_EQ(config.archive_max_size, 20971520u);
    EXPECT_EQ(config.archive_max_files, 100u);
    EXPECT_EQ(config.archive_max_folders, 1000u);
    EXPECT_TRUE(config.encode_b64_filenames);
    EXPECT_FALSE(config.scan_archive || config.detect_admin_tools || config.report_detections);
    EXPECT_EQ(config.sensor_socket, "/s.sock");
    EXPECT_EQ(config.avdb, std::filesystem::path("/db"));
    EXPECT_EQ(config.input_dir(), "/r/in");
    EXPECT_EQ(config.upload_dir(), "/r/in/upload-jobs");
    // Two names for one directory, which have to stay equal.
    EXPECT_EQ(config.upload_jobs_dir(), config.upload_dir());
    EXPECT_EQ(config.notify_dir(), "/r/in/notify-jobs");
    EXPECT_EQ(config.output_dir(), "/r/out");
    EXPECT_EQ(ResidentConfig{}.resident_dir, "/var/vardexpro/skanvor/resident");
}

// A valid override decides alone. Otherwise the result is the smallest of MemTotal and the cgroup
// limits that can be read, and a source that is missing or malformed is left out.
TEST(ResidentConfigTest, EffectiveMemorySources) {
    struct Case {
        std::string name;
        std::optional<std::string> override_mb;
        FakeMemory files;
        std::uint64_t expected_kb;
    };
    // The override is in MB: 1536 * 1024 = 1572864 kB, more than the 1048576 kB of the cgroup
    // limit beside it, so it is not capped. Limits are in bytes: 1073741824 / 1024 = 1048576 kB.
    // The v1 marker for "unlimited" needs no special result, as it is far above MemTotal and the
    // smaller value wins. An override too large to multiply gives UINT64_MAX and does not wrap.
    const std::vector<Case> cases = {
        {"override wins over everything", "1536", {"1073741824", std::nullopt, MEMINFO_8G}, 1572864},
        {"override with plus", "+1536", {std::nullopt, std::nullopt, MEMINFO_8G}, 1572864},
        {"fractional override ignored", "1.5G", {std::nullopt, std::nullopt, MEMINFO_8G}, 8388608},
        {"negative override ignored", "-1", {std::nullopt, std::nullopt, MEMINFO_8G}, 8388608},
        {"override with blanks ignored", " 1536", {std::nullopt, std::nullopt, MEMINFO_8G}, 8388608},
        {"empty override ignored", "", {std::nullopt, std::nullopt, MEMINFO_8G}, 8388608},
        {"huge override saturates", "18446744073709551615", {}, UINT64_MAX},
        {"v2 max means MemTotal", std::nullopt, {"max\n", std::nullopt, MEMINFO_8G}, 8388608},
        {"v2 limit below MemTotal", std::nullopt, {"1073741824\n", std::nullopt, MEMINFO_8G}, 1048576},
        {"v2 limit above MemTotal", std::nullopt, {"17179869184", std::nullopt, MEMINFO_8G}, 8388608},
        {"v1 unlimited marker", std::nullopt, {std::nullopt, "9223372036854771712\n", MEMINFO_8G}, 8388608},
        {"v1 limit below v2", std::nullopt, {"2147483648", "1073741824", MEMINFO_8G}, 1048576},
        {"v1 garbage ignored", std::nullopt, {std::nullopt, "lots", MEMINFO_8G}, 8388608},
        {"v2 limit without meminfo", std::nullopt, {"1073741824", std::nullopt, std::nullopt}, 1048576},
        {"v2 number too large for 64 bits", std::nullopt, {"99999999999999999999", std::nullopt, MEMINFO_8G}, 8388608},
        {"nothing readable is unknown", std::nullopt, {}, 0},
        {"meminfo without MemTotal", std::nullopt, {std::nullopt, std::nullopt, "MemFree: 5 kB\n"}, 0},
    };
    for (const auto& c : cases) {
        // A new directory for each case, since a file left by an earlier case would count as a
        // source.
        const support::TempDir dir;
        EXPECT_EQ(effective_memory_kb(write_sources(dir.path(), c.files, c.override_mb)), c.expected_kb) << c.name;
    }
}

// A label without a number, a text without the label, an empty file and a missing file all give 0.
// The label need not start the line: "x MemTotal: 77" gives 77.
TEST(ResidentConfigTest, TotalRamReadsTheFirstMemTotal) {
    const support::TempDir dir;
    const struct {
        std::string text;
        std::uint64_t kb;
    } cases[] = {
        {"MemTotal:  123 kB\n", 123}, {"MemTotal:", 0}, {"Short", 0}, {"x MemTotal: 77", 77}, {"", 0},
    };
    for (const auto& c : cases) {
        support::write_file(dir.path() / "meminfo", c.text);
        EXPECT_EQ(resident::config::detect_total_ram_kb(dir.path() / "meminfo"), c.kb) << c.text;
    }
    EXPECT_EQ(resident::config::detect_total_ram_kb(dir.path() / "missing"), 0u);
}

// Below 2 GiB a session cap of 500 becomes 300 and a stay-alive of 300 becomes 180, while 0 and
// 600 are kept. The fields are assigned directly here, so a value equal to the default is treated
// as the default.
TEST(ResidentConfigTest, RamAwareDefaultsByTier) {
    struct Case {
        std::string name;
        std::uint64_t effective_kb;
        std::uint64_t session_cap, stay_alive;
        std::uint64_t expected_cap, expected_stay;
        std::string message;  // empty: no message
    };
    const std::vector<Case> cases = {
        {"small host lowers the defaults", 1048576, 500, 300, 300, 180,
         "RAM-aware defaults: 1024MB RAM (small tier) \u2192 session_cap=300, stay_alive=180s"},
        {"small host keeps explicit values", 1048576, 0, 600, 0, 600,
         "RAM-aware defaults: 1024MB RAM (small tier) \u2192 session_cap=0, stay_alive=600s"},
        {"exactly 2 GiB is medium", 2097152, 500, 300, 500, 300,
         "RAM-aware defaults: 2048MB RAM (medium tier) \u2192 session_cap=500, stay_alive=300s (defaults)"},
        {"unknown memory changes nothing", 0, 500, 300, 500, 300, ""},
    };
    for (const auto& c : cases) {
        const support::LogCapture log("info");
        ResidentConfig config;
        config.session_cap = c.session_cap;
        config.stay_alive = c.stay_alive;
        // The call consumes the config and returns the adjusted one, so the result has to be
        // assigned back.
        config = std::move(config).apply_ram_aware_defaults(c.effective_kb);
        EXPECT_EQ(config.session_cap, c.expected_cap) << c.name;
        EXPECT_EQ(config.stay_alive, c.expected_stay) << c.name;
        if (c.message.empty()) {
            // With unknown memory there must be no message either, as it would name a size and
            // tier that nobody measured.
            EXPECT_FALSE(log.contains("RAM-aware")) << c.name << log.lines();
        } else {
            EXPECT_TRUE(log.has_message(c.message)) << c.name << log.lines();
        }
    }
}

// Each tier includes its lower bound: 2097152 kB (2 GiB) is medium and 4194304 kB (4 GiB) is
// large, one kB less belongs to the tier below. Zero gets the name "small" here, although the
// defaults are left alone for it.
TEST(ResidentConfigTest, TierNames) {
    EXPECT_EQ(resident::config::tier_name(0), "small");
    EXPECT_EQ(resident::config::tier_name(2097151), "small");
    EXPECT_EQ(resident::config::tier_name(2097152), "medium");
    EXPECT_EQ(resident::config::tier_name(4194303), "medium");
    EXPECT_EQ(resident::config::tier_name(4194304), "large");
    EXPECT_EQ(resident::config::tier_name(UINT64_MAX), "large");
}

}  // namespace resident_config_test
