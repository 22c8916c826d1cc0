#include "scanner/run/cycle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cloud/cloudonly/funnel.hpp"
#include "cloud/cloudscan/cloudscan.hpp"
#include "scanner/scan_pool.hpp"
#include "scanner/scanner.hpp"
#include "scanner/file_records.hpp"
#include "support/scanner_kit.hpp"

namespace {
namespace cycle_test {

namespace fs = std::filesystem;
using cloudscan::response::CloudScanResult;
using scanner::ResidueReason;
using scanner::finder::FileEntry;

// Every hook call in order, files named by their base name.
struct Recorder {
    std::vector<std::string> calls;

    static std::string name(const FileEntry& e) { return fs::path(e.path).filename().string(); }

    scanner::LookupHooks hooks() {
        return {
            .backing_off = [this](std::size_t files) { calls.push_back(fmt::format("backing_off {}", files)); },
            .before_lookup = [this](std::size_t files) { calls.push_back(fmt::format("before {}", files)); },
            .answered = [this](const CloudScanResult&) { calls.emplace_back("answered"); },
            .findings_added = [this](const CloudScanResult&,
                                     std::size_t files) { calls.push_back(fmt::format("findings {}", files)); },
            .settled = [this](FileEntry& e) { calls.push_back("settled " + name(e)); },
            .residue =
                [this](FileEntry& e, ResidueReason reason) {
                    calls.push_back(fmt::format("residue {} {}", name(e), static_cast<int>(reason)));
                },
        };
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
                shared->scanner.lookup_hook = [&](std::span<const cloudscan::LookupFile>) {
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
        const bool answered =
            scanner::cloud_hash_step(*s, entries, recorder.hooks(), scanner::DecisionRecords::Off, funnel, result);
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

// The local hooks of a scan that only runs: nothing interrupts it, every file is taken.
using PlainLocalHooks = scanner::LocalScanHooks;

std::vector<std::string> base_names(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(fs::path(p).filename().string());
    return out;
}

// The pool takes the biggest files first; what it hands back must still follow the
// entries, exactly as the sequential form gives it: findings, completed entries, file
// errors and the merged decision statistics.
TEST(CycleLocalScan, PoolGivesTheSequentialOutcomeInEntryOrder) {
    support::ScannerKitSpec spec;
    spec.signatures.lists[support::db_line::FLEX] = {R"(eval\(\$_POST)"};
    support::ScannerKit kit(std::move(spec));
    auto s = kit.scanner();
    ASSERT_NE(s, nullptr);

    // Sizes grow along the entries, so the largest-first order is their reverse; every
    // third file is malware and one is no longer the file that was listed.
    constexpr int FILES = 24;
    std::vector<FileEntry> entries;
    std::vector<std::string> malware, clean, failed;
    for (int i = 0; i < FILES; ++i) {
        const std::string name = fmt::format("f{:02}.php", i);
        const bool bad = i % 3 == 0;
        const std::string body = bad ? std::string(support::samples::PHP_MALWARE) : "<?php echo 'page';";
        const fs::path p = kit.write_file(name, body + "\n/* " + std::string(static_cast<std::size_t>(i) * 700, 'x') + " */");
        auto entry = FileEntry::from_path(p.string(), false);
        ASSERT_TRUE(entry);
        if (i == 13) {
            entry->inode += 1;
            failed.push_back(name);
        } else {
            (bad ? malware : clean).push_back(name);
        }
        entries.push_back(std::move(*entry));
    }

    PlainLocalHooks hooks;
    const auto kept = scanner::DecisionRecords::Kept;
    const auto sequential = scanner::scan_locally(*s, entries, *s->config, nullptr, nullptr, hooks, kept);
    scanner::ScanPool pool(4);
    const auto parallel = scanner::scan_locally(*s, entries, *s->config, &pool, nullptr, hooks, kept);

    for (const auto* outcome : {&sequential, &parallel}) {
        std::vector<std::string> found, completed, errors;
        for (const auto& d : outcome->findings) found.push_back(d.path);
        for (const auto& e : outcome->completed) completed.push_back(e.path);
        for (const auto& e : outcome->errors) errors.push_back(e.path);
        EXPECT_EQ(base_names(found), malware);
        EXPECT_EQ(base_names(errors), failed);
        // Clean files are scanned to the end as well.
        std::vector<std::string> all_read = base_names(completed);
        std::vector<std::string> expected = malware;
        expected.insert(expected.end(), clean.begin(), clean.end());
        std::ranges::sort(expected);
        EXPECT_EQ(all_read, expected);
    }
    EXPECT_EQ(parallel.findings, sequential.findings);
    EXPECT_FALSE(sequential.stats.empty());
    EXPECT_EQ(parallel.stats.report_data(), sequential.stats.report_data());
    EXPECT_EQ(parallel.stats.checkers.keys, sequential.stats.checkers.keys);
}

// Without a pool the files' records go into one running sum, as if recorded there one
// by one: merged file by file, these sizes would give a variance that differs in its
// last digits.
TEST(CycleLocalScan, SequentialRecordsAddUpInOneSum) {
    support::ScannerKit kit;
    auto s = kit.scanner();
    ASSERT_NE(s, nullptr);
    std::vector<FileEntry> entries;
    scanner::decision_stats::DecisionStats expected;
    for (const std::size_t size : {3203, 3555, 4986}) {
        std::string body = "<?php echo 'page'; /* ";
        body.append(size - body.size() - 3, 'x');
        body += " */";
        const fs::path p = kit.write_file(fmt::format("f{}.php", size), body);
        auto entry = FileEntry::from_path(p.string(), false);
        ASSERT_TRUE(entry);
        ASSERT_EQ(entry->size, size);
        expected.add("checker_size_range_sig_scan", "SCAN", entry->path, false, entry->size);
        entries.push_back(std::move(*entry));
    }

    PlainLocalHooks hooks;
    const auto outcome =
        scanner::scan_locally(*s, entries, *s->config, nullptr, nullptr, hooks, scanner::DecisionRecords::Kept);

    const auto scanned = outcome.stats.report_data();
    const auto recorded = expected.report_data();
    ASSERT_TRUE(scanned.contains("checker_size_range_sig_scan"));
    const auto& rows = scanned.at("checker_size_range_sig_scan").at("SCAN");
    const auto& want = recorded.at("checker_size_range_sig_scan").at("SCAN");
    ASSERT_EQ(rows.size(), want.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].bytes_var, want[i].bytes_var) << rows[i].extension;
        EXPECT_EQ(rows[i], want[i]) << rows[i].extension;
    }
}

}  // namespace cycle_test
}  // namespace
