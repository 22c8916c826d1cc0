#include "scanner/run/cycle.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cloudonly/funnel.hpp"
#include "cloudscan/cloudscan.hpp"
#include "scanner/scanner.hpp"
#include "support/scanner_kit.hpp"

namespace {
namespace cycle_test {

namespace fs = std::filesystem;
using cloudscan::response::CloudScanResult;
using scanner::ResidueReason;
using scanner::finder::FileEntry;

// Every hook call in order, files named by their base name.
struct Recorder final : scanner::LookupHooks {
    std::vector<std::string> calls;

    static std::string name(const FileEntry& e) { return fs::path(e.path).filename().string(); }

    void backing_off(std::size_t files) override { calls.push_back(fmt::format("backing_off {}", files)); }
    void before_lookup(std::size_t files) override { calls.push_back(fmt::format("before {}", files)); }
    void answered(const CloudScanResult&) override { calls.emplace_back("answered"); }
    void findings_added(const CloudScanResult&, std::size_t files) override {
        calls.push_back(fmt::format("findings {}", files));
    }
    void settled(FileEntry& e) override { calls.push_back("settled " + name(e)); }
    void residue(FileEntry& e, ResidueReason reason) override {
        calls.push_back(fmt::format("residue {} {}", name(e), static_cast<int>(reason)));
    }
};

TEST(CycleCloudHashStep, EveryFileIsSettledOrLeftOverWithItsReason) {
    // Files: a.php (settled by the answer), big.php (above the cloud size limit),
    // c.php (unknown to the lookup).
    struct Case {
        const char* name;
        bool lookup;       // the scan has a cloud hash lookup
        bool backing_off;  // ... switched off after failures
        bool incomplete;   // its answer misses part of the files
        bool answered_for_all;
        std::vector<std::string> calls;
        std::uint64_t resolved, cloud_unknown, cas_disabled, no_token, oversize;
    };
    const std::vector<Case> cases = {
        {"no lookup", false, false, false, false,
         {"residue a.php 2", "residue big.php 2", "residue c.php 2"}, 0, 0, 0, 3, 0},
        {"backing off", true, true, false, false,
         {"backing_off 3", "residue a.php 1", "residue big.php 1", "residue c.php 1"}, 0, 0, 3, 0, 0},
        {"partial answer", true, false, true, false,
         {"before 3", "answered", "findings 3", "settled a.php", "residue big.php 1", "residue c.php 1"},
         1, 0, 2, 0, 0},
        {"full answer", true, false, false, true,
         {"before 3", "answered", "findings 3", "settled a.php", "residue big.php 4", "residue c.php 0"},
         1, 1, 0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::ScannerKit kit;
        const fs::path a = kit.write_file("a.php", "<?php echo 1;");
        const fs::path big = kit.write_file("big.php", "<?php echo '" + std::string(200, 'x') + "';");
        const fs::path other = kit.write_file("c.php", "<?php echo 2;");
        auto config = kit.config();
        config.cloudscan_max_size = 100;
        config.cloudscan_max_elf_size = 50;
        int lookups = 0;
        scanner::ScannerHooks hooks;
        if (c.lookup) {
            config.cloud_token = "token";
            hooks.new_cloud_scanner = [&](cloudscan::config::CloudScanConfig cloud) {
                auto shared = std::make_shared<cloudscan::SharedCloudScanner>();
                shared->scanner.config = std::move(cloud);
                shared->scanner.disabled = c.backing_off;
                shared->scanner.process_files_hook = [&](std::span<const FileEntry>) {
                    ++lookups;
                    CloudScanResult answer;
                    answer.white.insert(a.string());
                    answer.incomplete = c.incomplete;
                    return answer;
                };
                return std::expected<std::shared_ptr<cloudscan::SharedCloudScanner>, utils::Error>(std::move(shared));
            };
        }
        auto s = kit.scanner(config, std::move(hooks));
        ASSERT_NE(s, nullptr);

        std::vector<FileEntry> entries;
        for (const auto& p : {a, big, other}) {
            auto entry = FileEntry::from_path(p.string(), false);
            ASSERT_TRUE(entry);
            entries.push_back(std::move(*entry));
        }
        Recorder recorder;
        cloudonly::funnel::CloudOnlyFunnel funnel;
        scanner::result::ScanResult result;
        const bool answered = scanner::cloud_hash_step(*s, entries, recorder, false, funnel, result);
        EXPECT_EQ(answered, c.answered_for_all);
        EXPECT_EQ(lookups, c.lookup && !c.backing_off ? 1 : 0);
        EXPECT_EQ(recorder.calls, c.calls);
        EXPECT_EQ(funnel.resolved_cas, c.resolved);
        EXPECT_EQ(funnel.residue_cloud_unknown, c.cloud_unknown);
        EXPECT_EQ(funnel.residue_cas_disabled, c.cas_disabled);
        EXPECT_EQ(funnel.residue_no_token, c.no_token);
        EXPECT_EQ(funnel.residue_oversize, c.oversize);
    }
}

}  // namespace cycle_test
}  // namespace
