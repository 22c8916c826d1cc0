#include "scanner/run/scan_loop.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <oneapi/tbb/global_control.h>

#include "cloud/cis/client.hpp"
#include "cloud/cloudscan/cloudscan.hpp"
#include "filters/vardex.hpp"
#include "quickmarkscan/record.hpp"
#include "scanner/file_helpers.hpp"
#include "scanner/pipeline/file_budget.hpp"
#include "scanner/rescan/rescan_cache.hpp"
#include "scanner/scanner.hpp"
#include "support/deep_path.hpp"
#include "support/files.hpp"
#include "support/filter_dir_writer.hpp"
#include "support/log_capture.hpp"
#include "support/scanner_kit.hpp"
#include "utils/digest.hpp"
#include "utils/hex.hpp"
#include "utils/stop.hpp"
#include "utils/text.hpp"

namespace {

namespace fs = std::filesystem;
using quickmarkscan::record::QuickmarkScanRecord;
using quickmarkscan::verdict::Verdict;
using scanner::Scanner;
using scanner::detection::Detection;
using scanner::detection::DetectionCategory;
using scanner::finder::FileEntry;
using scanner::result::ScanResult;

using support::db_line::ADWARE;
using support::db_line::FLEX;
using support::db_line::JS;
using support::db_line::SUS;

using support::samples::PHP_MALWARE;
using support::samples::PHP_SUSPICIOUS;
using support::samples::HTML_ADWARE;
using support::samples::JS_MALWARE;

support::ScannerKitSpec tree_spec() {
    support::ScannerKitSpec spec;
    spec.signatures.lists[FLEX] = {R"(eval\(\$_POST)"};
    spec.signatures.lists[ADWARE] = {R"(adserver\.example)"};
    spec.signatures.lists[JS] = {R"(document\.write\(unescape)"};
    spec.signatures.lists[SUS] = {R"(shell_exec\()"};
    return spec;
}

std::string clean_php(int n) { return "<?php echo 'page " + std::to_string(n) + "'; ?>"; }

void write_tree(const support::ScannerKit& kit, int clean_files) {
    kit.write_file("wp/bad.php", PHP_MALWARE);
    kit.write_file("wp/sus.php", PHP_SUSPICIOUS);
    kit.write_file("static/ad.html", HTML_ADWARE);
    kit.write_file("static/evil.js", JS_MALWARE);
    for (int i = 0; i < clean_files; ++i) kit.write_file("pages/p" + std::to_string(i) + ".php", clean_php(i));
}

bool has_text(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

std::vector<std::string> names_of(const std::vector<Detection>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(fs::path(d.path).filename().string());
    return out;
}

using Names = std::vector<std::string>;

TEST(ScanLoop, FindsOneFilePerCategoryAndCountsEveryFile) {
    support::ScannerKit kit(tree_spec());
    write_tree(kit, 20);
    auto config = kit.config();
    config.with_suspicious = true;
    auto s = kit.scanner(config);
    ASSERT_NE(s, nullptr);

    support::LogCapture log("info");
    const ScanResult result = s->scan();
    EXPECT_TRUE(log.has_message("Found 24 files to scan")) << log.lines();
    EXPECT_EQ(result.total_files, 24u);
    EXPECT_EQ(result.scanned_files, 24u);
    EXPECT_EQ(names_of(result.php_malware), Names{"bad.php"});
    EXPECT_EQ(names_of(result.suspicious), Names{"sus.php"});
    EXPECT_EQ(names_of(result.adware), Names{"ad.html"});
    EXPECT_EQ(names_of(result.js_malware), Names{"evil.js"});
    EXPECT_TRUE(result.errors.empty());
    EXPECT_EQ(result.db_version, s->db_version());
    EXPECT_EQ(s->scan_list_failure(), std::nullopt);
}

TEST(ScanLoop, ParallelScanGivesTheSequentialResult) {
    support::ScannerKit kit(tree_spec());
    write_tree(kit, 60);
    auto config = kit.config();
    config.with_suspicious = true;

    // Four threads run whatever the machine's processors.
    const tbb::global_control runnable(tbb::global_control::max_allowed_parallelism, 4);
    std::vector<ScanResult> results;
    for (std::size_t jobs : {1u, 4u}) {
        SCOPED_TRACE(jobs);
        config.jobs = jobs;
        auto s = kit.scanner(config);
        ASSERT_NE(s, nullptr);
        support::LogCapture log("info");
        results.push_back(s->scan());
        EXPECT_EQ(log.has_message("Scanning with 4 parallel threads"), jobs == 4) << log.lines();
    }
    const auto& one = results[0];
    const auto& four = results[1];
    EXPECT_EQ(four.scanned_files, one.scanned_files);
    for (std::size_t c = 0; c < scanner::detection::DETECTION_CATEGORY_COUNT; ++c) {
        const auto category = static_cast<DetectionCategory>(c);
        EXPECT_EQ(four.list_for(category), one.list_for(category)) << scanner::detection::debug_name(category);
    }
}

// Above the automatic batch bound a scan runs in several cycles; every file of every
// batch counts.
TEST(ScanLoop, ManyBatchesScanEveryFile) {
    support::ScannerKit kit(tree_spec());
    constexpr int FILES = 53;
    for (int i = 0; i < FILES; ++i) kit.write_file("t/f" + std::to_string(i) + ".php", clean_php(i));
    kit.write_file("t/zz-last.php", PHP_MALWARE);
    auto config = kit.config();
    config.batch_size = 1;
    scanner::ScannerHooks hooks;
    hooks.max_auto_batch = 10;
    auto s = kit.scanner(config, std::move(hooks));
    ASSERT_NE(s, nullptr);
    const ScanResult result = s->scan();
    EXPECT_EQ(result.total_files, FILES + 1u);
    EXPECT_EQ(result.scanned_files, FILES + 1u);
    EXPECT_EQ(names_of(result.php_malware), Names{"zz-last.php"});
}

TEST(ScanLoop, NoFilesRunsNoCycleAndRemovesTheProgressFile) {
    support::ScannerKit kit(tree_spec());
    fs::create_directories(kit.root());
    auto config = kit.config();
    config.progress_file = kit.dir() / "progress.json";
    auto s = kit.scanner(config);
    ASSERT_NE(s, nullptr);
    support::LogCapture log("info");
    const ScanResult result = s->scan();
    EXPECT_TRUE(log.has_message("Found 0 files to scan")) << log.lines();
    EXPECT_EQ(result.scanned_files, 0u);
    EXPECT_FALSE(fs::exists(*config.progress_file));
}

TEST(ScanLoop, AStopRequestEndsTheScanAsInterrupted) {
    support::ScannerKit kit(tree_spec());
    write_tree(kit, 50);
    auto config = kit.config();
    config.progress_file = kit.dir() / "progress.json";
    for (std::size_t jobs : {1u, 4u}) {
        SCOPED_TRACE(jobs);
        config.jobs = jobs;
        auto s = kit.scanner(config);
        ASSERT_NE(s, nullptr);
        utils::stop::request(SIGTERM);
        const ScanResult result = s->scan();
        utils::stop::clear_for_tests();
        EXPECT_TRUE(result.interrupted);
        EXPECT_LT(result.scanned_files, 54u);
        EXPECT_FALSE(fs::exists(*config.progress_file));
        // Stopping is not a failure of the scan list.
        EXPECT_EQ(s->scan_list_failure(), std::nullopt);
    }
    // Without a request the same scan runs to its end.
    auto s = kit.scanner(config);
    ASSERT_NE(s, nullptr);
    const ScanResult result = s->scan();
    EXPECT_FALSE(result.interrupted);
    EXPECT_EQ(result.scanned_files, 54u);
}

// The console's last progress line, after a scan stopped part way, shows the files it
// got to; a scan that ran to its end shows them all.
TEST(ScanLoop, TheLastProgressLineShowsWhereTheScanStopped) {
    support::ScannerKit kit(tree_spec());
    write_tree(kit, 20);
    auto config = kit.config();
    config.jobs = 1;
    for (const bool stop : {true, false}) {
        SCOPED_TRACE(stop);
        auto lines = std::make_shared<std::vector<std::string>>();
        scanner::ScannerHooks hooks;
        hooks.progress.is_terminal = [] { return true; };
        hooks.progress.write_console = [lines](std::string_view bytes) { lines->emplace_back(bytes); };
        auto taken = std::make_shared<int>(0);
        hooks.local_file_taken = [taken, stop](const std::string&) {
            if (stop && ++*taken == 5) utils::stop::request(SIGTERM);
        };
        auto s = kit.scanner(config, std::move(hooks));
        ASSERT_NE(s, nullptr);
        const ScanResult result = s->scan();
        utils::stop::clear_for_tests();
        EXPECT_EQ(result.interrupted, stop);
        ASSERT_FALSE(lines->empty());
        const std::string& last = lines->back();
        if (stop) {
            ASSERT_LT(result.scanned_files, 24u);
            EXPECT_TRUE(has_text(last, fmt::format("] {} of 24.", result.scanned_files))) << last;
            const double percent = static_cast<double>(result.scanned_files) * 100.0 / 24.0;
            EXPECT_TRUE(has_text(last, fmt::format("\r{:5.1f}% [", percent))) << last;
            EXPECT_FALSE(has_text(last, "100.0%")) << last;
        } else {
            EXPECT_EQ(result.scanned_files, 24u);
            EXPECT_TRUE(has_text(last, "\r100.0% [")) << last;
            EXPECT_TRUE(has_text(last, "] 24 of 24.")) << last;
        }
    }
}

// The count is the one the pool runs: never more than TBB lets the process run at
// once (its processors by default; a global_control fixes it here so that the cases
// do not depend on the machine). TBB itself takes no limit above a few hundred
// threads, far below MAX_SCAN_THREADS.
TEST(ScanLoop, ThreadCountIsCappedAtWhatThePoolRuns) {
    scanner::config::ScanConfig config;
    struct Case {
        std::size_t runnable;  // what TBB lets the process run
        std::optional<std::size_t> jobs;
        std::size_t threads;
    };
    const std::vector<Case> cases = {
        {200, std::nullopt, 1},
        {200, 8, 8},
        {200, 200, 200},
        {200, 201, 200},
        {200, scanner::MAX_SCAN_THREADS + 1, 200},
        {200, SIZE_MAX, 200},
        {7, 7, 7},
        {7, 8, 7},
        {7, 99999, 7},
        {1, 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} runnable, --jobs {}", c.runnable, c.jobs ? *c.jobs : 0));
        const tbb::global_control runnable(tbb::global_control::max_allowed_parallelism, c.runnable);
        config.jobs = c.jobs;
        support::LogCapture log("scanner=warn");
        EXPECT_EQ(scanner::scan_threads(config), c.threads);
        const bool capped = c.jobs && *c.jobs > c.threads;
        const std::string warning =
            fmt::format("--jobs {} is more than the scan pool supports; scanning with {} threads",
                        c.jobs.value_or(0), c.threads);
        EXPECT_EQ(log.count(warning), capped ? 1u : 0u) << log.lines();
        EXPECT_EQ(log.count("is more than the scan pool"), capped ? 1u : 0u) << log.lines();
    }
}

// A scan asked for more threads than run says how many do.
TEST(ScanLoop, AScanLogsTheThreadsItRuns) {
    support::ScannerKit kit(tree_spec());
    write_tree(kit, 10);
    auto config = kit.config();
    config.jobs = 99999;
    auto s = kit.scanner(config);
    ASSERT_NE(s, nullptr);
    const tbb::global_control runnable(tbb::global_control::max_allowed_parallelism, 3);
    support::LogCapture log("info");
    const ScanResult result = s->scan();
    EXPECT_EQ(result.scanned_files, 14u);
    EXPECT_TRUE(log.has_message("Scanning with 3 parallel threads")) << log.lines();
    EXPECT_TRUE(log.has_message("--jobs 99999 is more than the scan pool supports; scanning with 3 threads"))
        << log.lines();
}

TEST(ScanLoop, UnreadableListingFailsTheScan) {
    support::ScannerKit kit(tree_spec());
    auto config = kit.config();
    config.listing = kit.dir() / "missing-listing.txt";
    auto s = kit.scanner(config);
    ASSERT_NE(s, nullptr);
    const ScanResult result = s->scan();
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_NE(result.errors[0].message.find("Cannot open listing file"), std::string::npos) << result.errors[0].message;
    const auto failure = s->scan_list_failure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, result.errors[0].message);
}

TEST(ScanLoop, FileErrorsReachTheResult) {
    support::ScannerKit kit(tree_spec());
    const fs::path good = kit.write_file("a.php", PHP_MALWARE);
    const fs::path other = kit.write_file("b.php", PHP_MALWARE);
    auto s = kit.scanner();
    ASSERT_NE(s, nullptr);
    auto stale = FileEntry::from_path(good.string(), false);
    auto swapped = FileEntry::from_path(other.string(), false);
    ASSERT_TRUE(stale && swapped);
    swapped->inode += 1;  // no longer the file that was discovered

    std::vector<scanner::result::ScanError> errors;
    std::atomic<std::uint64_t> processed{0};
    scanner::BatchProgress sink{errors, processed, 2};
    std::atomic<std::uint64_t> cis_nanos{0};
    auto pacer = scanner::io_pacer::IoPacer::unarmed();
    const scanner::ScanPlan plan;
    auto cycle = scanner::scan_cycle_locally(*s, {*stale, *swapped}, nullptr, pacer, sink, nullptr, cis_nanos, plan);
    EXPECT_EQ(processed.load(), 2u);
    ASSERT_EQ(cycle.outcomes.size(), 2u);
    EXPECT_EQ(cycle.outcomes[0].fate, scanner::EntryFate::Scanned);
    EXPECT_EQ(cycle.outcomes[0].findings.size(), 1u);
    EXPECT_EQ(cycle.outcomes[1].fate, scanner::EntryFate::Failed);
    ASSERT_TRUE(cycle.outcomes[1].error.has_value());
    EXPECT_NE(cycle.outcomes[1].error->find("Not the file that was discovered"), std::string::npos)
        << *cycle.outcomes[1].error;

    ScanResult result;
    scanner::finish_local_step(*s, plan, cycle, result);
    EXPECT_EQ(result.php_malware.size(), 1u);
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors[0].path, other.string());
}

// ---- the memory budget ----

// A budget under which files of up to `largest` bytes are scanned.
std::uint64_t budget_for_largest(std::uint64_t largest) {
    return largest * scanner::file_budget::SCAN_COST_FACTOR * scanner::file_budget::IN_FLIGHT_SHARE;
}

std::string plain_php(std::size_t bytes) {
    std::string text = "<?php\n";
    while (text.size() < bytes) text += "echo 'a line of an ordinary page';\n";
    text.resize(bytes);
    return text;
}

TEST(ScanLoopMemoryBudget, AFileTooLargeForTheBudgetIsAnErrorAndTheScanGoesOn) {
    support::ScannerKit kit(tree_spec());
    constexpr std::uint64_t LARGEST = 100'000;
    const fs::path big = kit.write_file("wp/uploads/dump.php", plain_php(LARGEST + 1));
    kit.write_file("wp/shell.php", PHP_MALWARE);
    for (int i = 0; i < 10; ++i) kit.write_file("pages/p" + std::to_string(i) + ".php", clean_php(i));
    const std::string message =
        fmt::format("File too large for the memory budget: {}: {} bytes, budget {} (files up to {} bytes fit); "
                    "not scanned",
                    utils::quoted(big.string()), LARGEST + 1, budget_for_largest(LARGEST), LARGEST);
    for (const std::size_t jobs : {1u, 4u}) {
        SCOPED_TRACE(jobs);
        auto config = kit.config();
        config.max_file_size = 1 << 30;
        config.memory_limit = budget_for_largest(LARGEST);
        config.jobs = jobs;
        auto s = kit.scanner(config);
        ASSERT_NE(s, nullptr);
        support::LogCapture log("warn");
        const ScanResult result = s->scan();
        EXPECT_EQ(names_of(result.php_malware), Names{"shell.php"});
        EXPECT_EQ(result.total_files, 12u);
        EXPECT_EQ(result.scanned_files, 12u);
        ASSERT_EQ(result.errors.size(), 1u);
        EXPECT_EQ(result.errors[0].path, big.string());
        EXPECT_EQ(result.errors[0].message, message);
        EXPECT_TRUE(log.contains("WARN scanner: " + message + "\n")) << log.lines();
        EXPECT_EQ(s->scan_list_failure(), std::nullopt);
        EXPECT_EQ(scanner::file_budget::InFlight::process().reserved(), 0u);
    }
}

// Files that each fit the budget but not all at once are scanned one after another,
// not refused: the outcome does not depend on which files the threads met together.
TEST(ScanLoopMemoryBudget, FilesThatFitOnlyOneAtATimeAreAllScanned) {
    support::ScannerKit kit(tree_spec());
    constexpr std::uint64_t LARGEST = 100'000;
    for (int i = 0; i < 6; ++i) kit.write_file("big/b" + std::to_string(i) + ".php", plain_php(LARGEST * 6 / 10));
    kit.write_file("big/zz-shell.php", std::string(PHP_MALWARE) + " " + plain_php(LARGEST * 6 / 10));
    for (int i = 0; i < 20; ++i) kit.write_file("pages/p" + std::to_string(i) + ".php", clean_php(i));
    auto config = kit.config();
    config.max_file_size = 1 << 30;
    config.memory_limit = budget_for_largest(LARGEST);
    config.jobs = 4;
    auto s = kit.scanner(config);
    ASSERT_NE(s, nullptr);
    const ScanResult result = s->scan();
    EXPECT_EQ(names_of(result.php_malware), Names{"zz-shell.php"});
    EXPECT_EQ(result.scanned_files, 27u);
    EXPECT_TRUE(result.errors.empty()) << result.errors[0].message;
    EXPECT_EQ(scanner::file_budget::InFlight::process().reserved(), 0u);
}

// ---- the size limit ----

std::set<std::pair<std::string, std::string>> error_set(const std::vector<scanner::result::ScanError>& errors) {
    std::set<std::pair<std::string, std::string>> out;
    for (const auto& e : errors) out.emplace(e.path, e.message);
    return out;
}

// A webshell padded past --size is not read, but it is not passed over either: the
// scan names it among its errors and counts it as skipped, whether the walk, a
// listing or the prescan (a file the cloud lookup took at its larger limit) leaves it
// out. Files that another check keeps out stay out of the report.
TEST(ScanLoopSizeLimit, FilesAboveTheLimitAreNamedAndCountedAsSkipped) {
    support::ScannerKit kit(tree_spec());
    support::FilterDir filters;
    filters.write({.admin_pattern = "excluded-by-admin"});
    constexpr std::uint64_t LIMIT = 1000;
    const fs::path shell = kit.write_file("up/shell.php", std::string(PHP_MALWARE) + std::string(5000, ' '));
    const fs::path page = kit.write_file("up/page.html", "<html>" + std::string(LIMIT - 6 + 1, 'x'));
    kit.write_file("up/movie.mp4", std::string(5000, 'm'));
    kit.write_file("up/excluded-by-admin.php", std::string(PHP_MALWARE) + std::string(5000, ' '));
    kit.write_file("up/at-limit.php", std::string(PHP_MALWARE) + std::string(LIMIT - PHP_MALWARE.size(), ' '));
    kit.write_file("wp/bad.php", PHP_MALWARE);
    for (int i = 0; i < 5; ++i) kit.write_file("pages/p" + std::to_string(i) + ".php", clean_php(i));
    const fs::path listing = kit.dir() / "listing.txt";
    {
        std::string lines;
        for (const auto& e : fs::recursive_directory_iterator(kit.root())) {
            if (e.is_regular_file()) lines += e.path().string() + "\n";
        }
        support::write_file(listing, lines);
    }
    const auto too_large = [&](const fs::path& path, std::uint64_t size) {
        return std::pair{path.string(), fmt::format("File too large: {} bytes, limit {}; not scanned", size, LIMIT)};
    };
    const std::set<std::pair<std::string, std::string>> expected = {too_large(shell, 5030),
                                                                    too_large(page, LIMIT + 1)};

    struct Case {
        const char* name;
        bool listed;
        bool cloud;
        std::size_t jobs;
    };
    for (const Case& c : {Case{"walk", false, false, 1}, Case{"walk, parallel", false, false, 4},
                          Case{"listing", true, false, 1}, Case{"prescan behind the cloud lookup", false, true, 1},
                          Case{"prescan behind the cloud lookup, parallel", false, true, 4}}) {
        SCOPED_TRACE(c.name);
        auto config = kit.config();
        config.max_file_size = LIMIT;
        config.skip_extensions = {"mp4"};
        config.jobs = c.jobs;
        if (c.listed) config.listing = listing;
        scanner::ScannerHooks hooks;
        std::vector<std::string> asked;
        if (c.cloud) {
            // The lookup hashes files up to its own, larger limit and knows none of them.
            config.cloud_token = "token";
            config.cloudscan_max_size = 1 << 20;
            hooks.new_cloud_scanner = [&](cloudscan::config::CloudScanConfig) {
                auto shared = std::make_shared<cloudscan::SharedCloudScanner>();
                shared->scanner.lookup_hook = [&](std::span<const cloudscan::LookupFile> entries) {
                    for (const auto& e : entries) asked.push_back(e.path);
                    return cloudscan::response::CloudScanResult{};
                };
                return std::expected<std::shared_ptr<cloudscan::SharedCloudScanner>, utils::Error>(shared);
            };
        }
        auto s = kit.scanner(config, std::move(hooks));
        ASSERT_NE(s, nullptr);
        s->vardex_filter = std::make_shared<const filters::vardex::VardexFilter>(
            filters::vardex::VardexFilter::create_in(filters.path()));
        support::LogCapture log("warn");
        const ScanResult result = s->scan();
        // A shell exactly at the limit is read and found.
        auto found = names_of(result.php_malware);
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, (Names{"at-limit.php", "bad.php"}));
        EXPECT_EQ(error_set(result.errors), expected);
        EXPECT_EQ(result.skipped_size, 2u);
        // The shell, the page, the file at the limit, bad.php and the five pages; the
        // excluded file and the movie are not counted at all.
        EXPECT_EQ(result.total_files, 9u);
        EXPECT_EQ(result.scanned_files, 7u);
        for (const auto& [path, message] : expected) {
            EXPECT_TRUE(log.contains("WARN scanner: " + utils::quoted(path) + ": " + message + "\n")) << log.lines();
        }
        if (c.cloud) {
            EXPECT_NE(std::find(asked.begin(), asked.end(), shell.string()), asked.end());
        }
    }
}

// ---- the re-scan cache ----

scanner::config::ScanConfig cached_config(const support::ScannerKit& kit) {
    auto config = kit.config();
    config.cloud_token = "token";  // the cache is used only with cloud assistance
    config.quickmark_account_scan_dir = kit.dir() / "qm";
    return config;
}

TEST(ScanLoop, RescanSkipsUnchangedFilesAndRescansChangedOnes) {
    support::ScannerKit kit(tree_spec());
    write_tree(kit, 10);
    const fs::path changed = kit.root() / "pages" / "p3.php";
    kit.write_file("guarded.php", std::string("<?php die(); ?>\n") + std::string(PHP_MALWARE));
    auto config = cached_config(kit);

    auto first = kit.scanner(config);
    ASSERT_NE(first, nullptr);
    const ScanResult one = first->scan();
    EXPECT_EQ(names_of(one.php_malware), Names{"bad.php"}) << "the die guard skips guarded.php";

    support::write_file(changed, std::string(PHP_MALWARE) + "\n");
    config.skip_die = false;
    auto second = kit.scanner(config);
    ASSERT_NE(second, nullptr);
    support::LogCapture log("info");
    const ScanResult two = second->scan();
    EXPECT_EQ(two.scanned_files, one.scanned_files);
    // A file skipped by the first scan was never recorded as clean, so it is scanned now.
    Names malware = names_of(two.php_malware);
    std::sort(malware.begin(), malware.end());
    EXPECT_EQ(malware, (Names{"bad.php", "guarded.php", "p3.php"}));
    EXPECT_EQ(names_of(two.js_malware), Names{"evil.js"});
    // The nine unchanged clean pages and sus.php (clean without --with-suspicious) were
    // cache hits; findings are rescanned in the default mode.
    EXPECT_TRUE(log.contains("QuickmarkScan complete: 10 skipped (cache hit)")) << log.lines();
}

// Every key and value of a finished cache's current store.
std::map<std::string, std::string> stored_records(const fs::path& cache_dir) {
    std::map<std::string, std::string> out;
    leveldb::DB* raw = nullptr;
    const auto opened = leveldb::DB::Open(leveldb::Options(), (cache_dir / "current").string(), &raw);
    EXPECT_TRUE(opened.ok()) << opened.ToString();
    if (!opened.ok()) return out;
    std::unique_ptr<leveldb::DB> db(raw);
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) out.emplace(it->key().ToString(), it->value().ToString());
    return out;
}

// With a pool the metadata and the cache's store reads of a batch are made on its
// threads, and the records are written on the store's own thread; the rescan must
// still give what the sequential one gives, and carry every record it keeps over
// byte for byte.
TEST(ScanLoop, ParallelRescanGivesTheSequentialResult) {
    support::ScannerKit kit(tree_spec());
    constexpr int CLEAN = 300;
    write_tree(kit, CLEAN);
    auto config = cached_config(kit);
    config.with_suspicious = true;

    std::vector<ScanResult> rescans;
    for (std::size_t jobs : {1u, 4u}) {
        SCOPED_TRACE(jobs);
        config.jobs = jobs;
        config.quickmark_account_scan_dir = kit.dir() / fmt::format("qm-{}", jobs);
        auto first = kit.scanner(config);
        ASSERT_NE(first, nullptr);
        first->scan();
        const auto before = stored_records(*config.quickmark_account_scan_dir);
        auto again = kit.scanner(config);
        ASSERT_NE(again, nullptr);
        support::LogCapture log("info");
        rescans.push_back(again->scan());
        // The adware finding has no record form: written for every file but that one.
        EXPECT_TRUE(log.contains(fmt::format("QuickmarkScan complete: {} skipped (cache hit), 4 rescanned, {} written",
                                             CLEAN, CLEAN + 3)))
            << log.lines();
        // The clean pages' records are those of the first scan; the rescanned findings'
        // records differ at most in their time.
        const auto after = stored_records(*config.quickmark_account_scan_dir);
        ASSERT_EQ(after.size(), before.size());
        std::size_t same = 0;
        for (const auto& [key, value] : before) {
            const auto it = after.find(key);
            ASSERT_NE(it, after.end());
            ASSERT_EQ(it->second.size(), value.size());
            EXPECT_EQ(it->second.substr(8), value.substr(8));
            if (it->second == value) ++same;
        }
        EXPECT_GE(same, static_cast<std::size_t>(CLEAN));
    }
    const auto& one = rescans[0];
    const auto& four = rescans[1];
    EXPECT_EQ(one.scanned_files, CLEAN + 4u);
    EXPECT_EQ(four.scanned_files, one.scanned_files);
    EXPECT_EQ(four.errors, one.errors);
    for (std::size_t c = 0; c < scanner::detection::DETECTION_CATEGORY_COUNT; ++c) {
        const auto category = static_cast<DetectionCategory>(c);
        EXPECT_EQ(four.list_for(category), one.list_for(category)) << scanner::detection::debug_name(category);
    }
    EXPECT_EQ(names_of(one.php_malware), Names{"bad.php"});
}

TEST(ScanLoop, CacheNeedsCloudAssistance) {
    support::ScannerKit kit(tree_spec());
    write_tree(kit, 1);
    auto config = cached_config(kit);
    config.cloud_token.reset();
    auto s = kit.scanner(config);
    ASSERT_NE(s, nullptr);
    support::LogCapture log("warn");
    s->scan();
    EXPECT_TRUE(log.has_message("QuickmarkScan requires --cloud-assist to be enabled. Disabling QuickmarkScan."))
        << log.lines();
    EXPECT_FALSE(fs::exists(kit.dir() / "qm"));
}

// Names every signature of the fixture database, so that the cache keeps replaying its findings
// (a record whose signature the database does not name is scanned again).
support::ScannerKitSpec with_names(support::ScannerKitSpec spec) {
    for (const auto& list : spec.signatures.lists) {
        for (const auto& entry : list) {
            spec.signatures.names.push_back(fmt::format("SMW-TST-{}", spec.signatures.names.size() + 1));
            spec.signatures.ids.push_back(fmt::format("{:x}", utils::crc32(entry)));
        }
    }
    return spec;
}

// One scan with its log (info and up); an empty result after a test failure when no
// scanner can be built.
struct LoggedScan {
    ScanResult result;
    std::string log;
};
LoggedScan scan_logged(const support::ScannerKit& kit, const scanner::config::ScanConfig& config) {
    auto s = kit.scanner(config);
    if (s == nullptr) return {};
    support::LogCapture log("info");
    ScanResult result = s->scan();
    return {std::move(result), log.lines()};
}

// Findings of a detached scan carry canonical paths; whatever form the scan root was
// given in, the cache must pair them with their files and never record malware clean.
TEST(ScanLoop, CacheKeepsFindingsWhateverFormTheRootPathHas) {
    support::ScannerKit kit(with_names(tree_spec()));
    write_tree(kit, 3);
    const fs::path link = kit.dir() / "site-link";
    fs::create_directory_symlink(kit.root(), link);
    struct Case {
        std::string name;
        fs::path root;
    };
    const std::vector<Case> cases = {
        {"symbolic link to the root", link},
        {"relative path", fs::relative(kit.root(), fs::current_path())},
        {"relative path through the link", fs::relative(kit.dir(), fs::current_path()) / "site-link"},
        {"dot segments", kit.root() / "wp" / ".."},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.root.string());
        auto config = cached_config(kit);
        config.quickmark_account_scan_dir = kit.dir() / ("qm" + std::to_string(n++));
        config.path = c.root;
        config.paths = {c.root};
        config.resolve_report_paths = true;  // as a detached scan does
        config.rescan_mode = quickmarkscan::config::RescanMode::NONE;
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run == 0 ? "first scan" : "second scan, from the cache");
            const auto [result, log] = scan_logged(kit, config);
            ASSERT_EQ(names_of(result.php_malware), Names{"bad.php"});
            EXPECT_EQ(result.php_malware[0].path, (kit.root() / "wp" / "bad.php").string());
            EXPECT_EQ(names_of(result.js_malware), Names{"evil.js"});
            if (run == 1) {
                // Cached: the clean pages, sus.php (clean without --with-suspicious) and
                // both malware files, replayed; ad.html has no record form.
                EXPECT_NE(log.find("QuickmarkScan complete: 6 skipped (cache hit), 1 rescanned"), std::string::npos)
                    << log;
            }
        }
    }
}

// A replay gives the file the list, and so the exit status, that the scan that
// recorded it gave; a finding the record form cannot hold is not recorded at all.
TEST(ScanLoop, CacheReplaysOrRescansEachFindingAsWhatItWas) {
    support::ScannerKitSpec spec = tree_spec();
    spec.signatures.lists[support::db_line::PHISHING] = {R"(bank-login\.example)"};
    support::ScannerKit kit(with_names(std::move(spec)));
    kit.write_file("wp/bad.php", PHP_MALWARE);
    kit.write_file("static/ad.html", HTML_ADWARE);
    kit.write_file("static/login.html", "<html><form action=\"http://bank-login.example/\"></form></html>");
    // JavaScript malware in a page: a replay would call it PHP malware.
    kit.write_file("static/page.html", "<html><script>document.write(unescape('%3C'));</script></html>");
    kit.write_file("sus.php", PHP_SUSPICIOUS);
    kit.write_file("index.php", clean_php(1));
    auto config = cached_config(kit);
    config.rescan_mode = quickmarkscan::config::RescanMode::NONE;
    config.with_suspicious = true;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first scan" : "second scan, from the cache");
        const auto [result, log] = scan_logged(kit, config);
        EXPECT_EQ(names_of(result.php_malware), Names{"bad.php"});
        EXPECT_EQ(names_of(result.js_malware), Names{"page.html"});
        EXPECT_EQ(names_of(result.adware), Names{"ad.html"});
        EXPECT_EQ(names_of(result.phishing), Names{"login.html"});
        EXPECT_EQ(names_of(result.suspicious), Names{"sus.php"});
        if (run == 1) {
            // bad.php, sus.php and index.php come from the cache; the other three are
            // scanned again.
            EXPECT_NE(log.find("QuickmarkScan complete: 3 skipped (cache hit), 3 rescanned"), std::string::npos) << log;
        }
    }

    // Without suspicious findings, adware and phishing leave the exit status clean on
    // every run.
    fs::remove(kit.root() / "wp" / "bad.php");
    fs::remove(kit.root() / "static" / "page.html");
    fs::remove(kit.root() / "sus.php");
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const ScanResult result = scan_logged(kit, config).result;
        EXPECT_EQ(names_of(result.adware), Names{"ad.html"});
        EXPECT_EQ(names_of(result.phishing), Names{"login.html"});
        EXPECT_TRUE(result.suspicious.empty());
        EXPECT_TRUE(result.php_malware.empty() && result.js_malware.empty() && result.cloud_hash.empty());
    }
}

// A link and its target, both followed, report their findings under the same path;
// each is still recorded with its own finding, and both come back from the cache.
TEST(ScanLoop, ALinkAndItsTargetInOneCycleAreEachRecordedWithTheirOwnFinding) {
    support::ScannerKit kit(with_names(tree_spec()));
    const fs::path bad = kit.write_file("wp/bad.php", PHP_MALWARE);
    fs::create_symlink(bad, kit.root() / "wp" / "link.php");
    kit.write_file("index.php", clean_php(1));
    for (const bool resolved : {false, true}) {
        SCOPED_TRACE(resolved ? "resolved report paths" : "followed links");
        auto config = cached_config(kit);
        config.quickmark_account_scan_dir = kit.dir() / (resolved ? "qm-resolved" : "qm-followed");
        config.follow_symlinks = true;
        config.resolve_report_paths = resolved;
        config.rescan_mode = quickmarkscan::config::RescanMode::NONE;
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run == 0 ? "first scan" : "second scan, from the cache");
            const auto [result, log] = scan_logged(kit, config);
            ASSERT_EQ(result.php_malware.size(), 2u);
            EXPECT_EQ(result.php_malware[0].path, bad.string());
            EXPECT_EQ(result.php_malware[1].path, bad.string());
            if (run == 1) {
                EXPECT_NE(log.find("QuickmarkScan complete: 3 skipped (cache hit), 0 rescanned"), std::string::npos)
                    << log;
            }
        }
    }
}

// A file that grows between its listing and its scan is not recorded: neither the
// digest of the part of it the scan read (it grew past the size limit) nor that of more
// bytes than the cache records (it grew past the cache's limit) may stand for it.
TEST(ScanLoop, AFileThatGrewBeforeItsScanIsNotRecorded) {
    for (const std::uint64_t max_file_size : {std::uint64_t{150}, std::uint64_t{1000}}) {
        SCOPED_TRACE(max_file_size);
        support::ScannerKit kit(tree_spec());
        const fs::path grows = kit.write_file("grows.php", clean_php(1));
        kit.write_file("index.php", clean_php(2));
        auto config = cached_config(kit);
        config.cloudscan_max_size = 100;  // the cache records files of up to 100 bytes
        config.cloudscan_max_elf_size = 50;
        config.max_file_size = max_file_size;
        scanner::ScannerHooks hooks;
        hooks.local_file_taken = [&](const std::string& path) {
            if (path != grows.string()) return;
            std::ofstream(grows, std::ios::app) << "<?php /* " << std::string(200, 'x') << " */";
        };
        {
            auto s = kit.scanner(config, std::move(hooks));
            ASSERT_NE(s, nullptr);
            support::LogCapture log("warn");
            s->scan();
            EXPECT_TRUE(log.contains(fmt::format("QuickmarkScan: {} grew past 100 bytes during read",
                                                 utils::quoted(grows.string()))))
                << log.lines();
        }
        support::write_file(grows, clean_php(1));
        const auto [result, log] = scan_logged(kit, config);
        EXPECT_NE(log.find("QuickmarkScan complete: 1 skipped (cache hit), 1 rescanned"), std::string::npos) << log;
    }
}

QuickmarkScanRecord record_of(Verdict verdict, std::string_view signature, std::string_view snippet,
                              std::string_view content) {
    QuickmarkScanRecord r;
    r.verdict = verdict;
    r.signature = QuickmarkScanRecord::signature_field(signature);
    r.snippet = std::string(snippet);
    r.sha256 = utils::sha256(content);
    return r;
}

TEST(ScanLoopReplay, CachedVerdictsComeBackAsWhatTheyWere) {
    support::ScannerKit kit(tree_spec());
    const fs::path php = kit.write_file("a.php", PHP_MALWARE);
    const fs::path js = kit.write_file("a.js", JS_MALWARE);
    auto s = kit.scanner();
    ASSERT_NE(s, nullptr);
    const std::string cloud(quickmarkscan::record::CLOUD_MARKER);
    struct Case {
        const char* name;
        fs::path file;
        Verdict verdict;
        std::string signature;
        std::string snippet;
        std::optional<DetectionCategory> category;
        std::string name_out;
    };
    const std::vector<Case> cases = {
        {"long local name", php, Verdict::RX_MALWARE, "SMW-INJ-12345-php", "SMW-INJ-12345-php",
         DetectionCategory::PhpMalware, "SMW-INJ-12345-php"},
        {"javascript file", js, Verdict::RX_MALWARE, "SMW-JS-1", "SMW-JS-1", DetectionCategory::JsMalware, "SMW-JS-1"},
        {"extended suspicious", php, Verdict::RX_SUSPICIOUS_EXTENDED, "SMW-SUSEXT", "SMW-SUSEXT",
         DetectionCategory::ExtendedSuspicious, "SMW-SUSEXT"},
        {"suspicious", php, Verdict::RX_SUSPICIOUS, "SMW-SUS-1", "SMW-SUS-1", DetectionCategory::Suspicious,
         "SMW-SUS-1"},
        {"ignored", php, Verdict::RX_SUSPICIOUS_IGNORED, "SMW-SUS-1", "SMW-SUS-1", DetectionCategory::IgnoredByHash,
         "SMW-SUS-1"},
        {"cloud malware", php, Verdict::RX_MALWARE, cloud, "SMW-CLOUD-HASH", DetectionCategory::CloudHash,
         "SMW-CLOUD-HASH"},
        {"cloud suspicious", php, Verdict::RX_SUSPICIOUS, cloud, "SMW-SUS-CLOUD", DetectionCategory::Suspicious,
         "SMW-SUS-CLOUD"},
        {"clean", php, Verdict::RX_GOOD, "", "", std::nullopt, ""},
        {"white", php, Verdict::WHITE, "", "", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto entry = FileEntry::from_path(c.file.string(), false);
        ASSERT_TRUE(entry.has_value());
        const std::string content = support::read_file(c.file);
        const auto replayed =
            scanner::replay_cached_record(*s, *entry, record_of(c.verdict, c.signature, c.snippet, content));
        ASSERT_EQ(replayed.has_value(), c.category.has_value());
        if (!replayed) continue;
        EXPECT_EQ(replayed->category, *c.category);
        EXPECT_EQ(replayed->signature_name, c.name_out);
        EXPECT_EQ(replayed->sha256, utils::hex::encode(utils::sha256(content)));
        EXPECT_EQ(replayed->hash, scanner::compute_sha1(content));
        EXPECT_EQ(replayed->size, content.size());
    }
}

// ---- cloud instant scan ----

struct FakeLoopCis {
    std::mutex mutex;
    std::vector<std::string> submitted;
    std::vector<cis::response::CisVerdict> verdicts;
};

TEST(ScanLoopCis, VerdictsBecomeOneCloudFindingPerPath) {
    support::ScannerKitSpec spec = tree_spec();
    spec.feature_flags_json = R"({"cis_enabled": true, "params": {"cis_enabled": ["http://127.0.0.1:9/cis"]}})";
    support::ScannerKit kit(std::move(spec));
    const fs::path sus = kit.write_file("sus.php", PHP_SUSPICIOUS);
    kit.write_file("clean.php", clean_php(1));
    auto config = kit.config();
    config.with_suspicious = true;
    config.cloud_token = "token";

    auto fake = std::make_shared<FakeLoopCis>();
    scanner::ScannerHooks hooks;
    hooks.cis.new_client = [](std::string_view, std::string_view, bool, std::optional<fs::path>, std::size_t) {
        return std::expected<std::shared_ptr<cis::client::CisClient>, utils::Error>(
            std::make_shared<cis::client::CisClient>());
    };
    hooks.cis.submit = [fake](cis::client::CisClient& client, std::string path, std::string, std::uint32_t,
                              std::string sha) {
        std::lock_guard lock(fake->mutex);
        client.submitted.fetch_add(1);
        fake->submitted.push_back(path);
        fake->verdicts.push_back({path, "SMW-CIS-1", sha, cis::response::CisVerdictType::Black});
        fake->verdicts.push_back({path, "SMW-CIS-2", sha, cis::response::CisVerdictType::Injection});
    };
    hooks.cis.close = [fake](cis::client::CisClient& client) {
        std::lock_guard lock(fake->mutex);
        cis::client::CisCloseOutcome out;
        out.verdicts = fake->verdicts;
        out.submitted = client.submitted.load();
        return out;
    };
    auto s = kit.scanner(config, std::move(hooks));
    ASSERT_NE(s, nullptr);
    support::LogCapture log("info");
    const ScanResult result = s->scan();
    EXPECT_TRUE(log.has_message("Cloud Instant Scan enabled: http://127.0.0.1:9/cis")) << log.lines();
    EXPECT_EQ(fake->submitted, std::vector<std::string>{sus.string()});
    EXPECT_EQ(result.cis_submitted, 1u);
    ASSERT_EQ(result.cloud_hash.size(), 1u) << "two verdicts on one path give one finding";
    const Detection& d = result.cloud_hash[0];
    EXPECT_EQ(d.path, sus.string());
    EXPECT_EQ(d.signature_name, "SMW-CIS-1");
    ASSERT_EQ(result.suspicious.size(), 1u);
    EXPECT_EQ(d.sha256, result.suspicious[0].sha256);
    EXPECT_EQ(d.size, PHP_SUSPICIOUS.size());
}

}  // namespace

namespace {

TEST(ScanLoopCloudHash, SettledFilesAreNotScannedLocally) {
    support::ScannerKit kit(tree_spec());
    const fs::path black = kit.write_file("known-bad.php", clean_php(1));
    const fs::path white = kit.write_file("known-good.php", PHP_MALWARE);
    const fs::path unknown = kit.write_file("unknown.php", PHP_MALWARE);
    auto config = kit.config();
    config.cloud_token = "token";
    std::vector<std::string> asked;
    scanner::ScannerHooks hooks;
    hooks.new_cloud_scanner = [&](cloudscan::config::CloudScanConfig) {
        auto shared = std::make_shared<cloudscan::SharedCloudScanner>();
        shared->scanner.lookup_hook = [&](std::span<const cloudscan::LookupFile> entries) {
            for (const auto& e : entries) asked.push_back(e.path);
            cloudscan::response::CloudScanResult answer;
            answer.black[black.string()] = "SMW-CLOUD-1";
            answer.hashes[black.string()] = utils::hex::encode(utils::sha256(clean_php(1)));
            answer.white.insert(white.string());
            return answer;
        };
        return std::expected<std::shared_ptr<cloudscan::SharedCloudScanner>, utils::Error>(shared);
    };
    auto s = kit.scanner(config, std::move(hooks));
    ASSERT_NE(s, nullptr);
    const ScanResult result = s->scan();
    EXPECT_EQ(asked.size(), 3u);
    EXPECT_EQ(result.scanned_files, 3u);
    ASSERT_EQ(result.cloud_hash.size(), 1u);
    EXPECT_EQ(result.cloud_hash[0].path, black.string());
    EXPECT_EQ(result.cloud_hash[0].signature_name, "SMW-CLOUD-1");
    // The white file's content would match locally, but the lookup settled it.
    EXPECT_EQ(names_of(result.php_malware), Names{"unknown.php"});
}

}  // namespace

namespace {

TEST(ScanLoopCis, SetUpMessagesByFlagsAndSettings) {
    struct Case {
        const char* name;
        std::string flags;
        std::optional<std::string> url;
        bool token;
        bool enabled;
        std::vector<std::string> messages;
    };
    const std::string url = "http://127.0.0.1:9/cis";
    const std::vector<Case> cases = {
        {"flag off",
         R"({"cis_enabled": false})",
         std::nullopt,
         true,
         false,
         {"CIS disabled: cis_enabled feature flag is explicitly off."}},
        {"kill switch",
         R"({"cis_enabled": true, "params": {"cis_enabled": [" "]}})",
         std::nullopt,
         true,
         false,
         {"CIS disabled: cis_enabled feature flag carries an empty URL (kill switch)."}},
        {"bad override",
         R"({"cis_enabled": true})",
         std::string("http://cis.example.com/"),
         true,
         false,
         {"CIS disabled: --cloud-instant-scan/CIS_URL override \"http://cis.example.com/\" is not a usable trusted "
          "http(s) URL."}},
        {"bad flag value",
         R"({"cis_enabled": true, "params": {"cis_enabled": ["https://cis.example.com/"]}})",
         std::nullopt,
         true,
         false,
         {"CIS disabled: cis_enabled feature flag value \"https://cis.example.com/\" is not a usable trusted http(s) "
          "URL."}},
        {"no token", R"({"cis_enabled": true})", url, false, false, {"CIS disabled: --cloud-assist token is missing."}},
        {"enabled, ESUS shared, cap",
         R"({"cis_enabled": true, "cis_extended_suspicious": true,
            "cis_esus_submission_cap": true, "params": {"cis_esus_submission_cap": ["3"]}})",
         url,
         true,
         true,
         {"Cloud Instant Scan enabled: http://127.0.0.1:9/cis",
          "CIS scope extended to ExtendedSuspicious (cis_extended_suspicious feature flag).",
          "Per-scan ESUS submission cap set to 3 (cis_esus_submission_cap feature flag)."}},
        {"ESUS bad URL",
         R"({"cis_enabled": true, "cis_extended_suspicious": true,
            "params": {"cis_extended_suspicious": ["ftp://x"]}})",
         url,
         true,
         true,
         {"ESUS submission disabled: cis_extended_suspicious feature flag value \"ftp://x\" is not a usable http(s) "
          "URL."}},
        {"bad cap",
         R"({"cis_enabled": true, "cis_extended_suspicious": true, "cis_esus_submission_cap": true,
            "params": {"cis_esus_submission_cap": ["many"]}})",
         url,
         true,
         true,
         {"Ignoring cis_esus_submission_cap feature flag value \"many\": not a decimal file count. Using the default "
          "cap of 200."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::ScannerKitSpec spec = tree_spec();
        spec.feature_flags_json = c.flags;
        support::ScannerKit kit(std::move(spec));
        auto config = kit.config();
        config.cloud_instant_scan_url = c.url;
        if (c.token) config.cloud_token = "token";
        scanner::ScannerHooks hooks;
        hooks.cis.new_client = [](std::string_view, std::string_view, bool, std::optional<fs::path>, std::size_t) {
            return std::expected<std::shared_ptr<cis::client::CisClient>, utils::Error>(
                std::make_shared<cis::client::CisClient>());
        };
        auto s = kit.scanner(config, std::move(hooks));
        ASSERT_NE(s, nullptr);
        support::LogCapture log("debug");
        auto setup = scanner::setup_one_shot_cis(*s);
        EXPECT_EQ(setup != nullptr, c.enabled);
        if (setup) scanner::apply_esus_cap(*setup, s->config->flags_path);
        for (const auto& m : c.messages) EXPECT_TRUE(log.has_message(m)) << m << "\n" << log.lines();
    }
}

}  // namespace

namespace {

TEST(ScanLoop, MissingScanRootFailsTheScan) {
    support::ScannerKit kit(tree_spec());
    auto config = kit.config();
    config.path = kit.dir() / "no-such-site";
    config.paths = {config.path};
    auto s = kit.scanner(config);
    ASSERT_NE(s, nullptr);
    const ScanResult result = s->scan();
    const std::string expected = "Scan path does not exist: \"" + config.path.string() + "\"";
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors[0].message, expected);
    EXPECT_EQ(s->scan_list_failure(), expected);
}

}  // namespace

namespace {

// The walk reaches files past the kernel's path limit; every later step (metadata,
// escape test, open) must reach them too.
TEST(ScanLoop, MalwareBelowAPathOfFiveThousandBytesIsFound) {
    for (const bool follow : {false, true}) {
        SCOPED_TRACE(follow);
        support::ScannerKit kit(tree_spec());
        kit.write_file("index.php", clean_php(0));
        const std::string deep = support::write_deep_file(kit.root(), 5000, "shell.php", PHP_MALWARE);
        ASSERT_GE(deep.size(), 5000u);
        auto config = kit.config();
        config.follow_symlinks = follow;
        config.elf_mode = scanner::config::ElfMode::Heuristics;
        auto s = kit.scanner(config);
        ASSERT_NE(s, nullptr);
        const ScanResult result = s->scan();
        EXPECT_EQ(result.total_files, 2u);
        ASSERT_EQ(result.php_malware.size(), 1u);
        EXPECT_EQ(result.php_malware[0].path, deep);
        EXPECT_TRUE(result.errors.empty()) << result.errors[0].message;
    }
}

// A named target that gives nothing to scan fails the scan instead of reporting it
// clean; what a readable root leaves unread is an error of a scan that goes on.
TEST(ScanLoop, TargetsThatCannotBeScannedAreErrors) {
    support::ScannerKit kit(tree_spec());
    const fs::path bad = kit.write_file("bad.php", PHP_MALWARE);
    const fs::path fifo = kit.root() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const fs::path link = kit.root() / "link.php";
    fs::create_symlink(bad, link);
    struct Case {
        fs::path target;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {fifo, "Not scanning \"" + fifo.string() + "\": not a regular file or directory"},
        {link, "Not scanning \"" + link.string() + "\": a symbolic link, followed only with --follow-symlinks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        auto config = kit.config();
        config.path = c.target;
        config.paths = {c.target};
        auto s = kit.scanner(config);
        ASSERT_NE(s, nullptr);
        support::LogCapture log("warn");
        const ScanResult result = s->scan();
        EXPECT_EQ(s->scan_list_failure(), c.failure);
        EXPECT_TRUE(log.has_message(c.failure)) << log.lines();
        EXPECT_NE(std::find(result.errors.begin(), result.errors.end(),
                            scanner::result::ScanError{c.target.string(), c.failure}),
                  result.errors.end());
    }
}

}  // namespace

namespace {

// ---- cycles that follow each other without a barrier ----

// Forty listed files, scanned in four cycles of ten in listing order. Each cycle has
// a malware file and a file swapped for another one just before it is scanned (a scan
// error); the first cycle has slow.php, its largest file, which a test can hold back
// until a file of the second cycle is taken; while slow.php is scanned, a file of the
// fourth cycle disappears (an error of that cycle's metadata step, which comes after
// the first cycle's end however many cycles run at once).
class FourCycles {
public:
    FourCycles() {
        for (int c = 1; c <= 4; ++c) {
            std::vector<std::string> names = {fmt::format("bad{}.php", c), fmt::format("swap{}.php", c)};
            if (c == 1) names.emplace_back("slow.php");
            if (c == 4) names.emplace_back("gone.php");
            for (int i = 0; names.size() < 10; ++i) names.push_back(fmt::format("page{}.php", i));
            for (const auto& name : names) {
                std::string content = clean_php(c);
                if (name.starts_with("bad")) content = PHP_MALWARE;
                if (name == "slow.php") content += std::string(64 * 1024, ' ');
                paths_.push_back(kit_.write_file(fmt::format("c{}/{}", c, name), content).string());
            }
        }
    }

    const support::ScannerKit& kit() const { return kit_; }

    // `paths` as the listing, with the re-scan cache in `cache_dir` when given.
    scanner::config::ScanConfig config(std::size_t jobs, const std::vector<std::string>& paths,
                                       const std::optional<std::string>& cache_dir) const {
        auto config = cache_dir ? cached_config(kit_) : kit_.config();
        if (cache_dir) config.quickmark_account_scan_dir = kit_.dir() / *cache_dir;
        const fs::path listing = kit_.dir() / fmt::format("listing-{}.txt", ++listings_);
        std::string text;
        for (const auto& p : paths) text += p + "\n";
        support::write_file(listing, text);
        config.listing = listing;
        config.batch_size = 1;
        config.jobs = jobs;
        return config;
    }
    const std::vector<std::string>& paths() const { return paths_; }

    struct Run {
        ScanResult result;
        std::string log;
        std::vector<std::string> taken;  // every file taken for local scanning
        bool overlapped = false;         // a second-cycle file was taken while slow.php was held
    };
    struct Options {
        bool hold_slow = false;             // until a file of the second cycle is taken
        bool stop_at_second_cycle = false;  // a stop request when that happens
    };

    Run scan(const scanner::config::ScanConfig& config, Options options) const {
        struct Shared {
            std::mutex mutex;
            std::condition_variable second_taken;
            bool second = false;
            std::vector<std::string> taken;
        };
        auto shared = std::make_shared<Shared>();
        Run run;
        scanner::ScannerHooks hooks;
        hooks.max_auto_batch = 10;
        const fs::path gone = kit_.root() / "c4" / "gone.php";
        hooks.local_file_taken = [shared, options, gone, &run](const std::string& path) {
            const fs::path file(path);
            {
                std::lock_guard lock(shared->mutex);
                shared->taken.push_back(path);
                if (file.parent_path().filename() == "c2" && !shared->second) {
                    shared->second = true;
                    if (options.stop_at_second_cycle) utils::stop::request(SIGTERM);
                    shared->second_taken.notify_all();
                }
            }
            const std::string name = file.filename().string();
            if (name == "slow.php") {
                if (options.hold_slow) {
                    std::unique_lock lock(shared->mutex);
                    run.overlapped = shared->second_taken.wait_for(lock, std::chrono::seconds(10),
                                                                   [&] { return shared->second; });
                }
                fs::remove(gone);
            } else if (name.starts_with("swap")) {
                // Written beside it and renamed over it: surely another inode.
                const fs::path fresh = file.string() + ".new";
                support::write_file(fresh, clean_php(7));
                fs::rename(fresh, file);
            }
        };
        auto s = kit_.scanner(config, std::move(hooks));
        if (s == nullptr) return run;
        // The threads a cycle's overlap needs, on a machine of one processor too.
        const tbb::global_control runnable(tbb::global_control::max_allowed_parallelism, 4);
        support::LogCapture log("info");
        run.result = s->scan();
        utils::stop::clear_for_tests();
        run.log = log.lines();
        run.taken = shared->taken;
        return run;
    }

    // Puts back what a scan swapped or removed, so that the next scan sees the same files.
    void restore() const {
        for (int c = 1; c <= 4; ++c) kit_.write_file(fmt::format("c{}/swap{}.php", c, c), clean_php(c));
        kit_.write_file("c4/gone.php", clean_php(4));
    }

private:
    support::ScannerKit kit_{tree_spec()};
    std::vector<std::string> paths_;
    mutable int listings_ = 0;
};

std::vector<std::string> error_names(const ScanResult& result) {
    std::vector<std::string> out;
    for (const auto& e : result.errors) out.push_back(fs::path(e.path).filename().string());
    return out;
}

std::vector<std::string> error_texts(const ScanResult& result) {
    std::vector<std::string> out;
    for (const auto& e : result.errors) out.push_back(e.path + ": " + e.message);
    return out;
}

void expect_same_outcome(const ScanResult& got, const ScanResult& want) {
    EXPECT_EQ(got.scanned_files, want.scanned_files);
    EXPECT_EQ(error_texts(got), error_texts(want));
    for (std::size_t c = 0; c < scanner::detection::DETECTION_CATEGORY_COUNT; ++c) {
        const auto category = static_cast<DetectionCategory>(c);
        EXPECT_EQ(got.list_for(category), want.list_for(category)) << scanner::detection::debug_name(category);
    }
}

std::string cache_summary(const std::string& log) {
    const auto at = log.find("QuickmarkScan complete:");
    return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
}

// The pool's threads take up the next cycle while a file of the cycle before is still
// being scanned; findings, errors and cache records come out as a one-thread scan gives
// them, in cycle order.
TEST(ScanLoopCycles, AStragglerDoesNotHoldUpTheNextCycle) {
    const FourCycles tree;
    std::vector<FourCycles::Run> runs;
    for (std::size_t jobs : {1u, 4u}) {
        SCOPED_TRACE(jobs);
        tree.restore();
        const auto config = tree.config(jobs, tree.paths(), fmt::format("qm-{}", jobs));
        runs.push_back(tree.scan(config, {.hold_slow = jobs > 1}));
        EXPECT_EQ(runs.back().overlapped, jobs > 1);
    }
    const ScanResult& one = runs[0].result;
    EXPECT_EQ(one.scanned_files, 40u);
    EXPECT_EQ(names_of(one.php_malware), (Names{"bad1.php", "bad2.php", "bad3.php", "bad4.php"}));
    EXPECT_EQ(error_names(one), (Names{"swap1.php", "swap2.php", "swap3.php", "gone.php", "swap4.php"}));
    expect_same_outcome(runs[1].result, one);

    // The stores the two scans wrote give the same rescan.
    std::vector<FourCycles::Run> rescans;
    for (std::size_t jobs : {1u, 4u}) {
        SCOPED_TRACE(jobs);
        tree.restore();
        rescans.push_back(tree.scan(tree.config(1, tree.paths(), fmt::format("qm-{}", jobs)), {}));
    }
    EXPECT_NE(cache_summary(rescans[0].log), "") << rescans[0].log;
    EXPECT_EQ(cache_summary(rescans[1].log), cache_summary(rescans[0].log));
    expect_same_outcome(rescans[1].result, rescans[0].result);
}

// A stop request while two cycles are in flight: no file is counted twice, every
// counted file is one the threads took, and no file of a later cycle is taken.
TEST(ScanLoopCycles, AStopWhileTheNextCycleRunsEndsTheScan) {
    const FourCycles tree;
    const auto run = tree.scan(tree.config(4, tree.paths(), std::nullopt),
                               {.hold_slow = true, .stop_at_second_cycle = true});
    EXPECT_TRUE(run.overlapped);
    EXPECT_TRUE(run.result.interrupted);
    const std::set<std::string> distinct(run.taken.begin(), run.taken.end());
    EXPECT_EQ(distinct.size(), run.taken.size());
    EXPECT_EQ(run.result.scanned_files, run.taken.size());
    EXPECT_LT(run.taken.size(), 40u);
    EXPECT_TRUE(std::none_of(run.taken.begin(), run.taken.end(), [](const std::string& p) {
        const auto cycle = fs::path(p).parent_path().filename();
        return cycle == "c3" || cycle == "c4";
    }));
    for (const auto& d : run.result.php_malware) EXPECT_TRUE(distinct.contains(d.path)) << d.path;
}

// A path listed in two cycles is scanned and reported once, and the cache ends as a
// one-thread scan leaves it.
TEST(ScanLoopCycles, APathListedInTwoCyclesGetsTheSequentialDecisions) {
    const FourCycles tree;
    std::vector<std::string> paths = tree.paths();
    // bad1.php again, in the second cycle's place of its first page.
    const auto bad1 = std::find_if(paths.begin(), paths.end(), [](const std::string& p) {
        return p.ends_with("/c1/bad1.php");
    });
    ASSERT_NE(bad1, paths.end());
    paths[12] = *bad1;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first scan" : "rescan");
        std::vector<FourCycles::Run> runs;
        for (std::size_t jobs : {1u, 4u}) {
            SCOPED_TRACE(jobs);
            tree.restore();
            runs.push_back(tree.scan(tree.config(jobs, paths, fmt::format("dup-qm-{}", jobs)), {}));
        }
        Names malware = names_of(runs[0].result.php_malware);
        std::sort(malware.begin(), malware.end());
        EXPECT_EQ(malware, (Names{"bad1.php", "bad2.php", "bad3.php", "bad4.php"}));
        expect_same_outcome(runs[1].result, runs[0].result);
        EXPECT_NE(cache_summary(runs[0].log), "") << runs[0].log;
        EXPECT_EQ(cache_summary(runs[1].log), cache_summary(runs[0].log));
    }
}

}  // namespace
