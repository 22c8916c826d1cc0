/*
 * Runs the stages of a scan cycle over real files in a temporary kit and checks what becomes of
 * each file. The cloud hash step is tested alone first, then the local scan with and without a
 * thread pool, and at the end a whole cycle in which the cache, the lookup, the cloud-only stage
 * and the local scan each settle some entries. The cloud side is faked through hooks that return
 * prepared answers. Entries and outcomes are matched by index throughout, so the tests depend on
 * the order in which files are listed.
 */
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
#include "scanner/rescan/rescan_cache.hpp"
#include "scanner/run/scan_plan.hpp"
#include "scanner/scan_pool.hpp"
#include "scanner/scanner.hpp"
#include "scanner/file_records.hpp"
#include "support/scanner_kit.hpp"
#include "utils/digest.hpp"

namespace {
namespace cycle_test {

namespace fs = std::filesystem;
using cloudscan::response::CloudScanResult;
using scanner::ResidueReason;
using scanner::finder::FileEntry;

// Every hook call in order, files named by their base name.
struct Recorder {
    // Compared as a whole with the expected list, so an extra, repeated or reordered call fails
    // the test.
    std::vector<std::string> calls;

    // The base name keeps the expected calls independent of the directory the kit works in.
    static std::string name(const FileEntry& e) { return fs::path(e.path).filename().string(); }

    // The callbacks hold a pointer to this recorder, so it has to outlive them and stay where it
    // is while they are in use.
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
                    // The reason is written as its number. The expected strings below therefore
                    // depend on the enumerator values and change with their order.
                    calls.push_back(fmt::format("residue {} {}", name(e), static_cast<int>(reason)));
                },
        };
    }
};

// Every file ends in exactly one "settled" or "residue" call, and the funnel counters of each case
// add up to the three files.
TEST(CycleCloudHashStep, EveryFileIsSettledOrLeftOverWithItsReason) {
    // Files: a.php (settled by the answer), big.php (above the cloud size limit),
    // c.php (unknown to the lookup).
    struct Case {
        const char* name;
        bool lookup;       // the scan has a cloud hash lookup
        bool backing_off;  // ... switched off after failures
        bool incomplete;   // its answer misses part of the files
        // Expected return value of the step: true just for the case with a complete answer. A
        // lookup that ran but gave a partial answer returns false.
        bool answered_for_all;
        std::vector<std::string> calls;
        // Expected funnel counters, in the order in which the checks at the end of the loop read
        // them.
        std::uint64_t resolved, cloud_unknown, cas_disabled, no_token, oversize;
    };
    // The same file can get different reasons. With a partial answer big.php is left over with
    // reason 1 and counted under residue_cas_disabled; its size matters only once the answer is
    // complete, when it gets reason 4 and counts as oversize.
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
        // Lies between the test files: a.php and c.php have 13 bytes each, big.php more than 200.
        config.cloudscan_max_size = 100;
        config.cloudscan_max_elf_size = 50;
        // Counted by reference from inside the lookup hook. It is declared before the scanner, so
        // it outlives the hook that writes to it.
        int lookups = 0;
        scanner::ScannerHooks hooks;
        // The case without a lookup leaves both the token and the factory unset.
        if (c.lookup) {
            config.cloud_token = "token";
            hooks.new_cloud_scanner = [&](cloudscan::config::CloudScanConfig cloud) {
                auto shared = std::make_shared<cloudscan::SharedCloudScanner>();
                shared->scanner.config = std::move(cloud);
                // Puts the scanner into its switched-off state from the start, so no failures have
                // to be produced first.
                shared->scanner.disabled = c.backing_off;
                shared->scanner.lookup_hook = [&](std::span<const cloudscan::LookupFile>) {
                    ++lookups;
                    CloudScanResult answer;
                    // Only a.php is known. The other two get no entry in the answer and must be
                    // told apart by the incomplete flag and by size.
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
        // This order is the order of the expected per-file calls.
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
        // A lookup that is switched off must not be asked at all; otherwise one call covers all
        // three files.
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

// Keeps the order of the paths, which the comparisons below rely on.
std::vector<std::string> base_names(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(fs::path(p).filename().string());
    return out;
}

// The pool takes the biggest files first; what it hands back must still be each
// entry's outcome at its index, exactly as the sequential form gives it: findings,
// files scanned to the end, file errors and the merged decision statistics.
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
    // Of the 24 files, the 8 whose index divides by three are malware. Index 13 does not (13 % 3
    // is 1), so the failing file has harmless content, which leaves 15 clean ones.
    for (int i = 0; i < FILES; ++i) {
        // Two digits with a leading zero make the alphabetical order of the names equal to the
        // index order, as "f02" sorts before "f10".
        const std::string name = fmt::format("f{:02}.php", i);
        const bool bad = i % 3 == 0;
        const std::string body = bad ? std::string(support::samples::PHP_MALWARE) : "<?php echo 'page';";
        // The filler grows by 700 bytes per entry, from none for f00 to 16100 for f23, and sits in
        // a closed comment after the body.
        const fs::path p = kit.write_file(name, body + "\n/* " + std::string(static_cast<std::size_t>(i) * 700, 'x') + " */");
        auto entry = FileEntry::from_path(p.string(), false);
        ASSERT_TRUE(entry);
        if (i == 13) {
            // Changed after the entry was read from disk, so the scan finds a file whose identity
            // does not match its entry and has to report an error.
            entry->inode += 1;
            failed.push_back(name);
        } else {
            (bad ? malware : clean).push_back(name);
        }
        entries.push_back(std::move(*entry));
    }

    PlainLocalHooks hooks;
    // Decision records are switched on because the two forms are also compared by their
    // statistics.
    const scanner::ScanPlan kept{.decisions = scanner::DecisionRecords::Kept};
    // The empty third argument means that no entry was settled earlier; the first null pointer
    // stands for the pool, so this run stays on the calling thread.
    const auto sequential = scanner::scan_locally(*s, entries, {}, *s->config, nullptr, nullptr, hooks, kept);
    scanner::ScanPool pool(4);
    const auto parallel = scanner::scan_locally(*s, entries, {}, *s->config, &pool, nullptr, hooks, kept);

    // Both runs are first held against the expected lists. Comparing them just with each other
    // would miss a mistake they share.
    for (const auto* outcome : {&sequential, &parallel}) {
        // Checked before the loop because it indexes both vectors by entry.
        ASSERT_EQ(outcome->entries.size(), entries.size());
        ASSERT_EQ(outcome->outcomes.size(), entries.size());
        std::vector<std::string> found, completed, errors;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& e = outcome->outcomes[i];
            EXPECT_EQ(outcome->entries[i].path, entries[i].path);
            // Collected in index order and not sorted afterwards, so outcomes handed back in order
            // of completion would fail the comparison with the malware list.
            for (const auto& d : e.findings) found.push_back(d.path);
            if (e.fate == scanner::EntryFate::Scanned) completed.push_back(entries[i].path);
            if (e.error) errors.push_back(entries[i].path);
        }
        EXPECT_EQ(base_names(found), malware);
        EXPECT_EQ(base_names(errors), failed);
        // Clean files are scanned to the end as well.
        std::vector<std::string> all_read = base_names(completed);
        // Malware and clean names were gathered separately, so they must be merged and sorted to
        // match the completed files, which come interleaved by index. The failed file belongs to
        // neither group.
        std::vector<std::string> expected = malware;
        expected.insert(expected.end(), clean.begin(), clean.end());
        std::ranges::sort(expected);
        EXPECT_EQ(all_read, expected);
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(parallel.outcomes[i].fate, sequential.outcomes[i].fate) << i;
        EXPECT_EQ(parallel.outcomes[i].findings, sequential.outcomes[i].findings) << i;
    }
    // Two empty statistics would be equal as well, so the comparisons that follow need this to
    // mean something.
    EXPECT_FALSE(sequential.stats.empty());
    EXPECT_EQ(parallel.stats.report_data(), sequential.stats.report_data());
    // The keys are a list, so this also asks for the same order of checkers, whichever thread
    // finished first.
    EXPECT_EQ(parallel.stats.checkers.keys, sequential.stats.checkers.keys);
}

// An entry an earlier stage settled keeps its outcome and is not scanned, on the
// calling thread and on the pool alike; the sequential form tells the hooks it reached it.
TEST(CycleLocalScan, SettledEntriesAreNotScanned) {
    support::ScannerKitSpec spec;
    spec.signatures.lists[support::db_line::FLEX] = {R"(eval\(\$_POST)"};
    support::ScannerKit kit(std::move(spec));
    auto s = kit.scanner();
    ASSERT_NE(s, nullptr);
    std::vector<FileEntry> entries;
    // Both files hold the same malware. If the settled one were scanned after all, it would show a
    // finding.
    for (const char* name : {"settled.php", "open.php"}) {
        auto entry = FileEntry::from_path(kit.write_file(name, support::samples::PHP_MALWARE).string(), false);
        ASSERT_TRUE(entry);
        entries.push_back(std::move(*entry));
    }
    scanner::ScanPool pool(2);
    // The cast gives both list elements the same type; a bare nullptr next to a pool pointer would
    // not let the list type be deduced.
    for (scanner::ScanPool* threads : {static_cast<scanner::ScanPool*>(nullptr), &pool}) {
        SCOPED_TRACE(threads ? "pool" : "sequential");
        // Shorter than the entries on purpose: one outcome for two files. The entry without an
        // outcome counts as open and gets its own during the scan. Built inside the loop because
        // the call takes it by move.
        std::vector<scanner::EntryOutcome> settled(1);
        settled[0].fate = scanner::EntryFate::SettledByLookup;
        std::vector<std::string> reached;
        scanner::LocalScanHooks hooks;
        hooks.settled = [&](const FileEntry& e) { reached.push_back(fs::path(e.path).filename().string()); };
        const auto local = scanner::scan_locally(*s, entries, std::move(settled), *s->config, threads, nullptr, hooks,
                                                 scanner::ScanPlan{});
        ASSERT_EQ(local.outcomes.size(), 2u);
        EXPECT_EQ(local.outcomes[0].fate, scanner::EntryFate::SettledByLookup);
        EXPECT_TRUE(local.outcomes[0].findings.empty());
        EXPECT_EQ(local.outcomes[1].fate, scanner::EntryFate::Scanned);
        EXPECT_EQ(local.outcomes[1].findings.size(), 1u);
        // The hook is called on the calling thread's path alone; with a pool the list of reached
        // files stays empty.
        EXPECT_EQ(reached, threads ? std::vector<std::string>{} : std::vector<std::string>{"settled.php"});
    }
}

// Without a pool the files' records go into one running sum, as if recorded there one
// by one: merged file by file, these sizes would give a variance that differs in its
// last digits.
TEST(CycleLocalScan, SequentialRecordsAddUpInOneSum) {
    support::ScannerKit kit;
    auto s = kit.scanner();
    ASSERT_NE(s, nullptr);
    std::vector<FileEntry> entries;
    // Filled by hand in file order, as the reference for what the sequential scan should record.
    scanner::decision_stats::DecisionStats expected;
    for (const std::size_t size : {3203, 3555, 4986}) {
        std::string body = "<?php echo 'page'; /* ";
        // Pads to the exact size: the opening has 22 bytes and the closing 3, so for 3203 bytes
        // 3178 letters are added.
        body.append(size - body.size() - 3, 'x');
        body += " */";
        const fs::path p = kit.write_file(fmt::format("f{}.php", size), body);
        auto entry = FileEntry::from_path(p.string(), false);
        ASSERT_TRUE(entry);
        // The reference record uses this size, so a file of another length would make the later
        // comparison pointless.
        ASSERT_EQ(entry->size, size);
        expected.add("checker_size_range_sig_scan", "SCAN", entry->path, false, entry->size);
        entries.push_back(std::move(*entry));
    }

    PlainLocalHooks hooks;
    const scanner::ScanPlan kept{.decisions = scanner::DecisionRecords::Kept};
    const auto outcome = scanner::scan_locally(*s, entries, {}, *s->config, nullptr, nullptr, hooks, kept);

    const auto scanned = outcome.stats.report_data();
    const auto recorded = expected.report_data();
    // The at() calls below throw on an absent key; this stops with a plain failure instead.
    ASSERT_TRUE(scanned.contains("checker_size_range_sig_scan"));
    const auto& rows = scanned.at("checker_size_range_sig_scan").at("SCAN");
    const auto& want = recorded.at("checker_size_range_sig_scan").at("SCAN");
    ASSERT_EQ(rows.size(), want.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Exact equality on purpose, since a tolerance would hide the difference in the last
        // digits that this test looks for. Checking the variance apart from the row names the
        // field that differs.
        EXPECT_EQ(rows[i].bytes_var, want[i].bytes_var) << rows[i].extension;
        EXPECT_EQ(rows[i], want[i]) << rows[i].extension;
    }
}

// One cycle over a table of entries, each stage faked or driven to a known outcome:
// every entry's outcome comes back by its index.
TEST(Cycle, EveryEntryGetsTheOutcomeOfTheStageThatSettledIt) {
    using scanner::EntryFate;
    support::ScannerKitSpec spec;
    spec.signatures.lists[support::db_line::FLEX] = {R"(eval\(\$_POST)"};
    support::ScannerKit kit(std::move(spec));
    const std::string malware(support::samples::PHP_MALWARE);
    // One file with the stage expected to settle it. The defaults suit files that have no finding
    // and are not handed back by the cloud-only service.
    struct Row {
        const char* name;
        std::string content;
        EntryFate fate;
        std::size_t findings = 0;
        bool fallback = false;  // offered to the cloud-only service, which gave it back
    };
    // Positions matter: the lookup answer uses index 1, the changed inode index 5, the oversize
    // check index 4, and the interruption falls on the eighth row.
    const std::vector<Row> rows = {
        {"cached.php", "<?php echo 'cached';", EntryFate::CacheHit},
        {"white.php", "<?php echo 'white';", EntryFate::SettledByLookup},
        {"verdict.php", "<?php echo 'verdict';", EntryFate::CloudOnlyVerdict},
        {"fallback.php", malware, EntryFate::Scanned, 1, true},
        // Above the cloud size limit: left to the local scan without the cloud-only stage.
        {"big.php", malware + "\n/* " + std::string(200, 'x') + " */", EntryFate::Scanned, 1},
        {"swapped.php", "<?php echo 'swapped';", EntryFate::Failed, 0, true},
        {"huge.php", "<?php /* " + std::string(5000, 'x') + " */", EntryFate::SkippedForSize},
        {"late.php", "<?php echo 'late';", EntryFate::NotReached, 0, true},
    };
    std::vector<fs::path> paths;
    for (const auto& row : rows) paths.push_back(kit.write_file(row.name, row.content));

    auto config = kit.config();
    config.cloud_token = "token";
    // fallback.php has to stay within this limit to be offered to the cloud-only stage, while the
    // 200 filler bytes put big.php above it.
    config.cloudscan_max_size = 100;
    config.cloudscan_max_elf_size = 50;
    // Limit for the local scan: big.php still passes, huge.php with its 5000 filler bytes does
    // not.
    config.max_file_size = 4096;
    config.quickmark_account_scan_dir = kit.dir() / "qm";
    std::vector<std::vector<std::string>> asked;  // the lookup's files, call by call
    scanner::ScannerHooks hooks;
    hooks.new_cloud_scanner = [&](cloudscan::config::CloudScanConfig cloud) {
        auto shared = std::make_shared<cloudscan::SharedCloudScanner>();
        shared->scanner.config = std::move(cloud);
        shared->scanner.lookup_hook = [&](std::span<const cloudscan::LookupFile> files) {
            // A new inner list per call, so the size of the outer list is the number of lookups
            // made.
            asked.emplace_back();
            for (const auto& f : files) asked.back().push_back(fs::path(f.path).filename().string());
            CloudScanResult answer;
            answer.white.insert(paths[1].string());
            return answer;
        };
        return std::expected<std::shared_ptr<cloudscan::SharedCloudScanner>, utils::Error>(std::move(shared));
    };
    auto s = kit.scanner(config, std::move(hooks));
    ASSERT_NE(s, nullptr);

    // Reads the first n files from disk again on each call, because a cycle takes its entries by
    // move and they cannot be reused.
    const auto entries_of = [&](std::size_t n) {
        std::vector<FileEntry> entries;
        for (std::size_t i = 0; i < n; ++i) {
            auto entry = FileEntry::from_path(paths[i].string(), false);
            // EXPECT and not ASSERT: the fatal form returns without a value and does not compile
            // in a lambda that returns a vector.
            EXPECT_TRUE(entry);
            if (entry) entries.push_back(std::move(*entry));
        }
        return entries;
    };

    // A first scan records cached.php, which the second scan's cache then vouches for.
    {
        auto cache = scanner::open_rescan_cache(*s);
        ASSERT_TRUE(cache.has_value());
        // The plan holds a plain pointer into the optional, so the cache must stay alive until the
        // cycle has run.
        const scanner::ScanPlan plan{.rescan_cache = &*cache};
        scanner::result::ScanResult result;
        // Just cached.php takes part, so the other files are still unknown to the cache in the
        // second scan.
        const auto first = scanner::run_cycle(*s, plan, entries_of(1), *s->config, {}, result);
        ASSERT_EQ(first.outcomes.size(), 1u);
        EXPECT_EQ(first.outcomes[0].fate, EntryFate::Scanned);
        // Has to happen before the cache is opened again below, otherwise the second scan would
        // not find the record of this one.
        scanner::finish_rescan_cache(cache, 0, false);
    }

    auto cache = scanner::open_rescan_cache(*s);
    ASSERT_TRUE(cache.has_value());
    const scanner::ScanPlan plan{.cloud = scanner::CloudStages::HashLookupThenCloudOnly, .rescan_cache = &*cache};
    std::vector<FileEntry> entries = entries_of(rows.size());
    // The lookup and the cloud-only stage still pass swapped.php on; the mismatch surfaces when
    // the local scan reaches it.
    entries[5].inode += 1;  // no longer the file that was listed

    std::vector<std::string> offered;
    // Counts the interruption checks of the local scan. The eighth falls on late.php, which means
    // entries settled by earlier stages are counted too.
    int local_checks = 0;
    scanner::CycleHooks cycle_hooks;
    cycle_hooks.cloud_only = [&](std::vector<FileEntry> candidates, cloudonly::funnel::CloudOnlyFunnel&) {
        scanner::CloudOnlyStageResult stage;
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            // Taken before the candidate is moved into one of the two result lists.
            const std::string name = fs::path(candidates[k].path).filename().string();
            offered.push_back(name);
            if (name == "verdict.php") {
                // Slots are positions among the candidates, not among all entries: verdict.php is
                // candidate 0 but entry 2. The cycle has to translate them back, and slot and
                // entry are pushed together so that both lists stay parallel.
                stage.finished_slots.push_back(k);
                stage.finished.push_back(std::move(candidates[k]));
            } else {
                // The three files given back are candidates 1 to 3, which stand for entries 3, 5
                // and 7.
                stage.fallback_slots.push_back(k);
                stage.fallback.push_back(std::move(candidates[k]));
            }
        }
        return std::optional<scanner::CloudOnlyStageResult>(std::move(stage));
    };
    // The local scanning stops when it reaches late.php, the eighth entry.
    cycle_hooks.local.interrupted = [&] { return ++local_checks == 8; };
    scanner::result::ScanResult result;
    const auto cycle = scanner::run_cycle(*s, plan, std::move(entries), *s->config, cycle_hooks, result);

    ASSERT_FALSE(cycle.unavailable.has_value());
    ASSERT_EQ(cycle.outcomes.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        const auto& outcome = cycle.outcomes[i];
        // Entries are moved through the stages, so this checks that each one is back at its own
        // index with its path intact.
        EXPECT_EQ(cycle.entries[i].path, paths[i].string());
        EXPECT_EQ(outcome.fate, rows[i].fate);
        EXPECT_EQ(outcome.findings.size(), rows[i].findings);
        EXPECT_EQ(outcome.cloud_only_fallback, rows[i].fallback);
        EXPECT_EQ(outcome.error.has_value(),
                  rows[i].fate == EntryFate::Failed || rows[i].fate == EntryFate::SkippedForSize);
        // The digest of what the scan read, for the cache record: no second read.
        if (rows[i].fate == EntryFate::Scanned) {
            // Must hold before the digest is dereferenced in the next two checks.
            ASSERT_TRUE(outcome.digest.has_value());
            EXPECT_EQ(outcome.digest->sha256, utils::sha256(rows[i].content));
            EXPECT_EQ(outcome.digest->size, rows[i].content.size());
        } else {
            // Covers the failed and skipped files as well as those settled without reading them
            // locally.
            EXPECT_FALSE(outcome.digest.has_value());
        }
    }
    EXPECT_EQ(cycle.cache_hits, 1u);
    // big.php was asked about in the lookup but is above the cloud limit, so it carries this
    // reason instead of going to the cloud-only stage.
    EXPECT_EQ(cycle.outcomes[4].residue, ResidueReason::Oversize);
    // The lookup asks for what the cache left; the cloud-only service gets what the
    // lookup did not know.
    ASSERT_EQ(asked.size(), 1u);
    // cached.php is absent because the cache settled it. The two files above the cloud size limit
    // are still asked about here; the limit takes effect after the answer.
    EXPECT_EQ(asked[0], (std::vector<std::string>{"white.php", "verdict.php", "fallback.php", "big.php", "swapped.php",
                                                  "huge.php", "late.php"}));
    // white.php is gone because the lookup knew it, big.php and huge.php because of their size.
    EXPECT_EQ(offered, (std::vector<std::string>{"verdict.php", "fallback.php", "swapped.php", "late.php"}));
    // The result holds the local findings and the files the scan could not read.
    std::vector<std::string> found, errors;
    for (const auto& d : result.php_malware) found.push_back(fs::path(d.path).filename().string());
    for (const auto& e : result.errors) errors.push_back(fs::path(e.path).filename().string());
    // Entry order again. cached.php, white.php and verdict.php add nothing, and late.php was not
    // reached.
    EXPECT_EQ(found, (std::vector<std::string>{"fallback.php", "big.php"}));
    EXPECT_EQ(errors, (std::vector<std::string>{"swapped.php", "huge.php"}));
    // Counts huge.php alone: being above the cloud limit, as big.php is, does not make a file
    // skipped.
    EXPECT_EQ(result.skipped_size, 1u);
}

}  // namespace cycle_test
}  // namespace
