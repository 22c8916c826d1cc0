/*
 * Checks the scan of an explicit list of files, from the listing through an optional cloud hash
 * lookup and cloud-only upload to the local signature scan. Most tests write small files through a
 * ScannerKit, run job() with a ScanPlan, then compare counters, findings and errors with captured
 * log lines. PHP_MALWARE matches the single local signature, so a marked file missing from
 * php_malware was settled, dropped or skipped earlier. CloudKit replaces the lookup answer with a
 * callback, and the cloud-only test also replaces client, upload and cancel. Those callbacks
 * capture path strings by reference, so the strings must be filled in before job() runs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloud/cloudonly/client.hpp"
#include "cloud/cloudonly/cloudonly.hpp"
#include "cloud/cloudonly/funnel.hpp"
#include "cloud/cloudonly/protocol.hpp"
#include "cloud/cloudscan/cloudscan.hpp"
#include "scanner/cloud/cloud_hash_stage.hpp"
#include "scanner/engines.hpp"
#include "scanner/run/scan_plan.hpp"
#include "scanner/scanner.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/scanner_kit.hpp"
#include "utils/digest.hpp"
#include "utils/hex.hpp"
#include "utils/text.hpp"
#include "scanner/cloud/cloud_only_stage.hpp"

namespace job_scan_test {

namespace fs = std::filesystem;
using cloudscan::response::CloudScanResult;
using scanner::JobScanResult;
using scanner::Scanner;
using scanner::detection::Detection;
using scanner::detection::DetectionCategory;
using scanner::finder::FileEntry;

using support::db_line::FLEX;
using support::samples::PHP_MALWARE;
// Holds no `eval($_POST`, so the signature from malware_spec() cannot match it.
constexpr std::string_view PHP_CLEAN = "<?php echo 'hello world'; ?>";

// One signature, in the FLEX list, is enough here: the regex matches the literal text
// `eval($_POST`. Hashes passed in turn a finding on that content into an ignored one, as the
// injected file in the settled-files test shows.
support::ScannerKitSpec malware_spec(std::vector<std::string> ignore_hashes = {}) {
    support::ScannerKitSpec spec;
    spec.signatures.lists[FLEX] = {R"(eval\(\$_POST)"};
    spec.ignore_hashes = std::move(ignore_hashes);
    return spec;
}

// The plans of the daemon's job kinds: an upload job's files as listed, without a
// cloud stage; a notify job's filtered, through the hash lookup and, when cloud-only
// scanning is on, the cloud-only stage.
const scanner::ScanPlan AS_LISTED{};
const scanner::ScanPlan LOOKUP{.cloud = scanner::CloudStages::HashLookup, .listed = scanner::ListedFiles::Filtered};
const scanner::ScanPlan LOOKUP_THEN_CLOUD_ONLY{.cloud = scanner::CloudStages::HashLookupThenCloudOnly,
                                               .listed = scanner::ListedFiles::Filtered};

// Unavailable engines are recorded as a non-fatal failure and an empty result is returned, because
// the fatal ASSERT macros cannot be used in a function that returns a value. A test that expects
// this error has to call the scanner directly. An empty `check` means the job has no interruption
// callback.
scanner::result::ScanResult job(const Scanner& s, const std::vector<fs::path>& files, const scanner::ScanPlan& plan,
                                const std::function<bool()>& check = {}) {
    auto result = s.scan_files_with_interrupt_cloud_mode(scanner::job_files(files), check, plan);
    if (!result) {
        ADD_FAILURE() << "engines unavailable: " << result.error().to_string();
        return {};
    }
    return std::move(*result);
}

// Keeps list order and duplicates, so comparing the returned vector with an expected one also
// checks the order of the findings.
std::vector<std::string> paths_of(const std::vector<Detection>& list) {
    std::vector<std::string> paths;
    for (const auto& d : list) paths.push_back(d.path);
    return paths;
}

// Adds up the lists of all categories by walking the enum values from 0 to the count minus one,
// which relies on those values being contiguous. Comparing the sum with the size of one list shows
// that nothing landed in another category.
std::size_t finding_count(const scanner::result::ScanResult& r) {
    std::size_t n = 0;
    for (std::uint8_t c = 0; c < scanner::detection::DETECTION_CATEGORY_COUNT; ++c) {
        n += r.list_for(static_cast<DetectionCategory>(c)).size();
    }
    return n;
}

// Answers true from the `stop_at`-th call on (0: never). The flag is stored by another
// thread, as a daemon stopping a job would.
struct StopAfter {
    // With stop_at 3 the calls answer false, false, true, and then true again, since the flag is
    // never cleared. With 0 the pre-incremented counter, which starts at 1, does not match and the
    // answer stays false.
    int stop_at = 0;
    // A plain int, so the returned function must not be called from two threads at once; only the
    // flag is atomic.
    int calls = 0;
    std::atomic<bool> stopped{false};

    // The returned function holds `this`, so the StopAfter object must outlive the job that polls
    // it and must stay at the same address.
    std::function<bool()> check() {
        return [this] {
            // Joining before the load makes the stop visible to this very call, not just to a
            // later one, so the call number at which the job stops is exact.
            if (++calls == stop_at) std::thread([this] { stopped.store(true); }).join();
            return stopped.load();
        };
    }
};

std::string sha256_hex(std::string_view bytes) { return utils::hex::encode(utils::sha256(bytes)); }

// A scanner whose cloud hash lookup answers with `answer` and counts its calls.
struct CloudKit {
    // Declared before the scanner, so it is destroyed after it: members go in reverse order, and
    // the scanner is gone before the kit it was built from.
    support::ScannerKit kit;
    // Shared with the lookup hook, which holds its own copy of the pointer. The count therefore
    // stays valid however long the hook lives, and tests read it through the same pointer.
    std::shared_ptr<int> lookups = std::make_shared<int>(0);
    std::unique_ptr<Scanner> scanner;

    // `answer` runs when the scan performs its lookup, not during construction. Tests use that
    // delay: they build the kit first, write files into it, and only then assign the paths their
    // callback refers to.
    explicit CloudKit(std::function<CloudScanResult(std::span<const cloudscan::LookupFile>)> answer,
                      bool backing_off = false, std::vector<std::string> ignore_hashes = {},
                      scanner::ScannerHooks hooks = {},
                      std::optional<std::string> cloud_only_url = std::nullopt)
        : kit(malware_spec(std::move(ignore_hashes))) {
        auto config = kit.config();
        config.cloud_token = "token";
        config.cloud_only_scan_url = std::move(cloud_only_url);
        // The daemon's request deadline, as the resident settings give it.
        config.cloudscan_timeout_secs = 3;
        // Set after the caller's hooks have been received, so it overrides any new_cloud_scanner
        // among them while leaving the others, such as the cloud-only hooks, in place.
        hooks.new_cloud_scanner = [answer = std::move(answer), backing_off,
                                   lookups = lookups](cloudscan::config::CloudScanConfig cloud) {
            auto shared = std::make_shared<cloudscan::SharedCloudScanner>();
            shared->scanner.config = std::move(cloud);
            // Puts the cloud scanner in its backoff state from the start; the job is then expected
            // to skip the lookup, leaving the count at 0.
            shared->scanner.disabled = backing_off;
            // Copies `answer` rather than moving it, so the enclosing factory can run more than
            // once and still hand out a working callback.
            shared->scanner.lookup_hook = [answer, lookups](std::span<const cloudscan::LookupFile> entries) {
                ++*lookups;
                return answer(entries);
            };
            return std::expected<std::shared_ptr<cloudscan::SharedCloudScanner>, utils::Error>(std::move(shared));
        };
        // Built last because the scanner takes both the finished config and the hooks; the hooks
        // are moved away and cannot be changed afterwards.
        scanner = kit.scanner(config, std::move(hooks));
    }
};

TEST(JobScan, EmptyListGivesAnEmptyResult) {
    support::ScannerKit kit(malware_spec());
    auto s = kit.scanner();
    ASSERT_NE(s, nullptr);
    // Even with no file to stop at, a raised interrupt has to be reported, and the database
    // version has to be filled in on both passes.
    for (bool interrupt : {false, true}) {
        SCOPED_TRACE(interrupt);
        const auto r = job(*s, {}, LOOKUP, [interrupt] { return interrupt; });
        EXPECT_EQ(r.total_files, 0U);
        EXPECT_EQ(r.scanned_files, 0U);
        EXPECT_EQ(finding_count(r), 0U);
        EXPECT_TRUE(r.errors.empty());
        EXPECT_EQ(r.interrupted, interrupt);
        EXPECT_EQ(r.db_version, s->db_version());
    }
}

TEST(JobScan, FindsMalwareDropsMissingPathsAndRecordsFileErrors) {
    support::ScannerKit kit(malware_spec());
    auto s = kit.scanner();
    ASSERT_NE(s, nullptr);
    const fs::path bad = kit.write_file("bad.php", PHP_MALWARE);
    const fs::path good = kit.write_file("good.php", PHP_CLEAN);
    const fs::path missing = kit.root() / "missing.php";
    // Listed directly, a directory reaches the per-file scan, which refuses it.
    const fs::path dir = kit.root() / "dir.php";
    // Named like a PHP file, but a directory, so that the failure comes from the file's kind and
    // not from a failed lookup of the path.
    fs::create_directory(dir);

    support::LogCapture log("debug");
    const auto r = job(*s, {bad, missing, dir, good}, AS_LISTED);
    EXPECT_TRUE(log.has_message("File " + utils::quoted(missing.string()) + " does not exist, skipping"))
        << log.lines();
    // Four paths are listed; the missing one is dropped before counting, which leaves bad.php,
    // dir.php and good.php.
    EXPECT_EQ(r.total_files, 3U);
    EXPECT_EQ(r.scanned_files, 2U);  // the failed file is not counted
    EXPECT_FALSE(r.interrupted);
    ASSERT_EQ(r.php_malware.size(), 1U);
    EXPECT_EQ(r.php_malware[0].path, bad.string());
    EXPECT_EQ(r.php_malware[0].sha256, sha256_hex(PHP_MALWARE));
    // Together with the size check on php_malware this rules out findings in other categories, for
    // example one for the directory or the clean file.
    EXPECT_EQ(finding_count(r), 1U);
    ASSERT_EQ(r.errors.size(), 1U);
    EXPECT_EQ(r.errors[0].path, dir.string());
    EXPECT_TRUE(r.errors[0].message.starts_with("Not a regular file:")) << r.errors[0].message;
}

TEST(JobScan, FileFilterIsReappliedToFilteredListedFiles) {
    support::ScannerKit kit(malware_spec());
    auto config = kit.config();
    // Each listed file except bad.php meets one reason for exclusion: empty.php has no content,
    // note.txt has a skipped extension and big.php exceeds the 1024-byte limit.
    config.skip_extensions = {"txt"};
    config.max_file_size = 1024;
    auto s = kit.scanner(config);
    ASSERT_NE(s, nullptr);
    const std::vector<fs::path> files = {
        kit.write_file("empty.php", ""),
        kit.write_file("note.txt", PHP_MALWARE),
        kit.write_file("big.php", std::string(PHP_MALWARE) + std::string(2000, ' ')),
        kit.write_file("bad.php", PHP_MALWARE),
    };
    // `total` and `scanned` differ by one in each case, because big.php is counted as found but
    // not as scanned.
    struct Case {
        const char* name;
        scanner::ScanPlan plan;
        std::uint64_t total;
        std::uint64_t scanned;
        std::vector<std::string> found;
    };
    // As listed, empty.php, note.txt and bad.php are scanned, giving 3 of 4, and the marker is
    // found even in the .txt file. Filtered, just big.php and bad.php count towards the total,
    // giving 1 of 2.
    const std::vector<Case> cases = {
        // The size gate of the per-file scan still leaves big.php unread.
        {"as listed", AS_LISTED, 4, 3, {files[1].string(), files[3].string()}},
        // The filter drops the others; big.php counts as found but skipped.
        {"lookup", LOOKUP, 2, 1, {files[3].string()}},
        {"lookup then cloud-only", LOOKUP_THEN_CLOUD_ONLY, 2, 1, {files[3].string()}},
    };
    // The 30 bytes of PHP_MALWARE plus 2000 spaces give 2030. A change to the sample's length
    // changes this text too.
    const scanner::result::ScanError too_large{files[2].string(),
                                               "File too large: 2030 bytes, limit 1024; not scanned"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::LogCapture log("debug");
        const auto r = job(*s, files, c.plan);
        EXPECT_EQ(r.total_files, c.total);
        EXPECT_EQ(r.scanned_files, c.scanned);
        // The same under all three plans: whether the filter or the per-file size gate rejects
        // big.php, it is counted once and reported with the same error.
        EXPECT_EQ(r.skipped_size, 1U);
        EXPECT_EQ(r.errors, std::vector<scanner::result::ScanError>{too_large});
        EXPECT_TRUE(log.contains("WARN scanner: " + utils::quoted(files[2].string()) + ": " + too_large.message +
                                 "\n"))
            << log.lines();
        EXPECT_EQ(paths_of(r.php_malware), c.found);
        // Comparing two booleans checks both directions: the message must appear for a filtered
        // plan and must be absent for the as-listed one. It says 3 of 4 dropped although the total
        // is 2, since the oversize file still counts as found.
        EXPECT_EQ(log.has_message("scan_files_with_interrupt: FileFilter dropped 3 of 4 files before CAS"),
                  c.plan.listed == scanner::ListedFiles::Filtered)
            << log.lines();
        EXPECT_EQ(log.has_message("Cloud-assisted scanning explicitly disabled for this scan_files invocation (4 "
                                  "files)"),
                  c.plan.cloud == scanner::CloudStages::None);
    }
}

// A content cap replaces rejection by size with a scan of the file's beginning. The file is 2 MiB
// against a limit of 1 MiB, so without the cap it is refused, and with a cap of 65536 bytes its
// head is read and the marker found.
TEST(JobScan, ContentCapScansTheHeadOfAnOversizeFile) {
    support::ScannerKit kit(malware_spec());
    auto config = kit.config();
    config.max_file_size = 1'048'576;
    auto s = kit.scanner(config);
    ASSERT_NE(s, nullptr);
    // The marker sits in the first 64 KiB; the rest is padding.
    std::string content(PHP_MALWARE);
    // Twice the 1048576-byte limit. Padding goes after the marker, which therefore stays at offset
    // 0, well inside the cap.
    content.resize(2'097'152, ' ');
    const fs::path big = kit.write_file("big.php", content);
    for (bool capped : {false, true}) {
        SCOPED_TRACE(capped);
        scanner::ScanPlan plan;
        // Left unset on the first pass, so both passes share scanner and file and differ in this
        // one field.
        if (capped) plan.content_cap = 65'536;
        const auto r = job(*s, {big}, plan);
        EXPECT_EQ(r.total_files, 1U);
        EXPECT_EQ(r.php_malware.size(), capped ? 1U : 0U);
        // Without the cap the file is left unread, and the result says so.
        EXPECT_EQ(r.scanned_files, capped ? 1U : 0U);
        EXPECT_EQ(r.skipped_size, capped ? 0U : 1U);
        if (capped) {
            EXPECT_TRUE(r.errors.empty());
        } else {
            EXPECT_EQ(r.errors, (std::vector<scanner::result::ScanError>{
                                    {big.string(), "File too large: 2097152 bytes, limit 1048576; not scanned"}}));
        }
    }
    EXPECT_FALSE(s->config->content_cap.has_value());  // only the job's copy carries the cap
}

// The check is polled once before the cloud stage and then before each file. Stopping at call 1
// therefore scans nothing, while stopping at call 3 lets call 2 admit a.php and stops ahead of
// b.php, which gives 1/3. The first poll takes place even when the plan has no cloud stage.
TEST(JobScan, InterruptionStopsBeforeTheCloudStageOrBetweenFiles) {
    support::ScannerKit kit(malware_spec());
    auto s = kit.scanner();
    ASSERT_NE(s, nullptr);
    const std::vector<fs::path> files = {kit.write_file("a.php", PHP_MALWARE), kit.write_file("b.php", PHP_MALWARE),
                                         kit.write_file("c.php", PHP_MALWARE)};
    struct Case {
        const char* name;
        int stop_at;  // call number of the check; 0 never
        bool interrupted;
        std::uint64_t scanned;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"before the cloud stage", 1, true, 0, "scan_files_with_interrupt: interrupted before CloudScan stage"},
        {"after the first file", 3, true, 1, "scan_files_with_interrupt: interrupted after 1/3 files"},
        {"never", 0, false, 3, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object per case, because both the call counter and the raised flag persist for
        // the object's lifetime.
        StopAfter stop{c.stop_at};
        support::LogCapture log("debug");
        const auto r = job(*s, files, AS_LISTED, stop.check());
        EXPECT_EQ(r.interrupted, c.interrupted);
        // The total covers the whole list even when the job stops early, so total minus scanned
        // shows how much was left undone.
        EXPECT_EQ(r.total_files, 3U);
        EXPECT_EQ(r.scanned_files, c.scanned);
        // All three files carry the marker, so the number of findings must equal the number of
        // files scanned before the stop.
        EXPECT_EQ(r.php_malware.size(), c.scanned);
        if (!c.message.empty()) {
            EXPECT_TRUE(log.has_message(c.message)) << log.lines();
        }
    }
}

TEST(JobScan, UnavailableEnginesEndTheJob) {
    support::ScannerKit kit(malware_spec());
    auto config = kit.config();
    config.signature_db = kit.dir() / "absent.db";
    // The scanner is still created although its signature database does not exist; the load
    // failure surfaces when the scan first needs the engines.
    config.lazy_engines = "1";
    auto s = kit.scanner(config);
    ASSERT_NE(s, nullptr);
    const fs::path bad = kit.write_file("bad.php", PHP_MALWARE);
    // Calls the scanner directly, since job() would turn the expected error into a test failure.
    auto r = s->scan_files_with_interrupt_cloud_mode(scanner::job_files(std::vector<fs::path>{bad}), {}, AS_LISTED);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().failure.starts_with("Failed to load signature database from")) << r.error().failure;
}

// Each file's stage timings come back with its result and are summed into the job's.
TEST(JobScan, TheFilesTimingsMoveIntoTheResult) {
    support::ScannerKit kit(malware_spec());
    auto s = kit.scanner();
    ASSERT_NE(s, nullptr);
    const fs::path good = kit.write_file("good.php", PHP_CLEAN);
    const auto r = job(*s, {good}, AS_LISTED);
    // A file without findings has to contribute time as well. Durations that were measured but not
    // carried from the file into the job would stay at zero and fail here.
    EXPECT_GT(r.deobfuscate_time, std::chrono::nanoseconds(0));
    EXPECT_GT(r.scan_time_preg, std::chrono::nanoseconds(0));
    EXPECT_EQ(r.smart_time_hs, std::chrono::nanoseconds(0)) << "no stage adds to it";
}

// ---- the cloud hash lookup ----

TEST(JobScanCloud, SettledFilesAreReportedAndNotScannedLocally) {
    // Every listed file carries the local marker: only the one the lookup does not
    // know may be found locally.
    const std::string injected_content = std::string(PHP_MALWARE) + " /* injected */";
    // Declared ahead of the kit, whose callback refers to them, and empty until the files are
    // written below. The callback must not run before that, or it would answer for empty paths.
    std::string black, injected, white, vulnerable, unknown;
    CloudKit cloud(
        [&](std::span<const cloudscan::LookupFile> entries) {
            EXPECT_EQ(entries.size(), 5U);
            CloudScanResult answer;
            // The answer is keyed by path, each verdict kind in its own container, while hashes
            // and sizes are separate maps that may lack an entry. The injected file has a hash but
            // no size, and the vulnerable one has neither.
            answer.black[black] = "CLOUD-BLACK";
            answer.hashes[black] = sha256_hex(PHP_MALWARE);
            // Differs from the 30 bytes on disk, so the size check below shows that the lookup's
            // value takes precedence over the listed file's own.
            answer.sizes[black] = 4242;
            answer.injection[injected] = "CLOUD-INJECTED";
            answer.hashes[injected] = sha256_hex(injected_content);
            answer.white.insert(white);
            answer.vulnerable[vulnerable] = {"CVE-1", "7"};
            // These counters do not match the containers, which hold one black and one injected
            // path. Finding 1, 2, 3, 4 in the result shows that the numbers are carried over and
            // not recounted, and distinct values expose two swapped fields.
            answer.white_count = 1;
            answer.white_extended_count = 2;
            answer.black_count = 3;
            answer.injection_count = 4;
            return answer;
        },
        false, {sha256_hex(injected_content)});
    ASSERT_NE(cloud.scanner, nullptr);
    const auto& kit = cloud.kit;
    black = kit.write_file("black.php", PHP_MALWARE).string();
    injected = kit.write_file("injected.php", injected_content).string();
    white = kit.write_file("white.php", PHP_MALWARE).string();
    vulnerable = kit.write_file("vulnerable.php", PHP_MALWARE).string();
    unknown = kit.write_file("unknown.php", PHP_MALWARE).string();

    support::LogCapture log("info");
    const auto r = job(*cloud.scanner, {black, injected, white, vulnerable, unknown}, LOOKUP);
    // All five files go out in a single lookup.
    EXPECT_EQ(*cloud.lookups, 1);
    EXPECT_TRUE(log.has_message("Cloud-assisted scanning enabled for scan_files (5 files)")) << log.lines();
    EXPECT_TRUE(log.has_message("CloudScan: 4 handled (1 white, 3 detected), 1 remaining for local scan"))
        << log.lines();
    EXPECT_FALSE(log.contains("Cloud-only skipped"));
    EXPECT_EQ(r.total_files, 5U);
    EXPECT_EQ(r.scanned_files, 5U);  // settled files count without a scan
    // The white, black, injected and vulnerable files hold the same marker, so a second local scan
    // of any of them would add its path here.
    EXPECT_EQ(paths_of(r.php_malware), std::vector<std::string>{unknown});

    ASSERT_EQ(r.cloud_hash.size(), 1U);
    const Detection& b = r.cloud_hash[0];
    EXPECT_EQ(b.path, black);
    EXPECT_EQ(b.signature_name, "CLOUD-BLACK");
    EXPECT_EQ(b.sha256, sha256_hex(PHP_MALWARE));
    // Both fields carry the same digest for a cloud finding.
    EXPECT_EQ(b.hash, b.sha256);
    EXPECT_EQ(b.size, 4242U);
    EXPECT_NE(b.mtime, 0);

    // The injected file's hash is on the ignore-hash list.
    ASSERT_EQ(r.ignored.size(), 1U);
    EXPECT_EQ(r.ignored[0].path, injected);
    EXPECT_EQ(r.ignored[0].signature_name, "CLOUD-INJECTED");
    EXPECT_EQ(r.ignored[0].size, injected_content.size());  // no size from the lookup: the entry's

    ASSERT_EQ(r.extended_suspicious.size(), 1U);
    EXPECT_EQ(r.extended_suspicious[0].path, vulnerable);
    // The two identifiers in the answer are joined with a comma after the fixed prefix.
    EXPECT_EQ(r.extended_suspicious[0].signature_name, "VULN-ESUS-CVE-1,7");
    // What the lookup answered is kept for the daemon's usage report, and the
    // vulnerable file is the cloud's extended-suspicious verdict.
    EXPECT_EQ(std::vector<std::uint64_t>({r.cas_white, r.cas_white_extended, r.cas_black, r.cas_injection}),
              std::vector<std::uint64_t>({1, 2, 3, 4}));
    EXPECT_EQ(r.cloud_esus_verdicts, 1U);
}

TEST(JobScanCloud, PlanBackoffAndPartialAnswersDecideWhatTheLookupDoes) {
    // The expected message tells apart cases that otherwise look alike: a plan without a cloud
    // stage and an active backoff both make 0 lookups and end with the same local finding.
    struct Case {
        const char* name;
        scanner::ScanPlan plan;
        bool backing_off;
        bool incomplete;
        int lookups;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no cloud stage", AS_LISTED, false, false, 0,
         "Cloud-assisted scanning explicitly disabled for this scan_files invocation (1 files)"},
        {"backing off", LOOKUP, true, false, 0,
         "CloudScan disabled (backoff active), skipping for scan_files (1 files)"},
        {"partial answer, then cloud-only", LOOKUP_THEN_CLOUD_ONLY, false, true, 1,
         "Cloud-only skipped for this job: CAS did not answer for part of the batch"},
        {"full answer", LOOKUP, false, false, 1,
         "CloudScan: 0 handled (0 white, 0 detected), 1 remaining for local scan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CloudKit cloud(
            [&](std::span<const cloudscan::LookupFile>) {
                CloudScanResult answer;
                answer.incomplete = c.incomplete;
                return answer;
            },
            c.backing_off);
        ASSERT_NE(cloud.scanner, nullptr);
        const fs::path bad = cloud.kit.write_file("bad.php", PHP_MALWARE);
        support::LogCapture log("debug");
        const auto r = job(*cloud.scanner, {bad}, c.plan);
        EXPECT_EQ(*cloud.lookups, c.lookups);
        EXPECT_TRUE(log.has_message(c.message)) << log.lines();
        // Whatever the lookup did, the file is scanned locally.
        EXPECT_EQ(paths_of(r.php_malware), std::vector<std::string>{bad.string()});
        EXPECT_EQ(r.scanned_files, 1U);
    }
}

// Findings the lookup already delivered must survive a stop that comes before any file is reached.
TEST(JobScanCloud, InterruptionAfterTheLookupKeepsItsFindings) {
    std::string black;
    CloudKit cloud([&](std::span<const cloudscan::LookupFile>) {
        CloudScanResult answer;
        answer.black[black] = "CLOUD-BLACK";
        answer.hashes[black] = sha256_hex(PHP_MALWARE);
        // More paths than entries: the remaining count stays at 0.
        answer.white = {"/elsewhere/1.php", "/elsewhere/2.php"};
        return answer;
    });
    ASSERT_NE(cloud.scanner, nullptr);
    black = cloud.kit.write_file("black.php", PHP_MALWARE).string();
    const fs::path other = cloud.kit.write_file("other.php", PHP_MALWARE);

    // Call 1, ahead of the cloud stage, answers false and lets the lookup run; call 2, ahead of
    // the first file, answers true. Hence 0/2 files with the cloud finding already present.
    StopAfter stop{2};
    support::LogCapture log("debug");
    const auto r = job(*cloud.scanner, {black, other}, LOOKUP, stop.check());
    // Two white paths plus one black make 3 handled out of 2 listed; a plain subtraction would
    // give -1, so the remaining count is held at 0.
    EXPECT_TRUE(log.has_message("CloudScan: 3 handled (2 white, 1 detected), 0 remaining for local scan"))
        << log.lines();
    EXPECT_TRUE(log.has_message("scan_files_with_interrupt: interrupted after 0/2 files")) << log.lines();
    EXPECT_TRUE(r.interrupted);
    // Zero even though the lookup settled black.php: its finding is in the result, but the file is
    // not counted once the job stops ahead of the first one.
    EXPECT_EQ(r.scanned_files, 0U);
    EXPECT_EQ(paths_of(r.cloud_hash), std::vector<std::string>{black});
    EXPECT_TRUE(r.php_malware.empty());
}

TEST(JobScanCloud, CloudOnlyUploadsOnlyWhatAFullAnswerLeftUnsettled) {
    using cloudonly::client::CloudOnlyClient;
    using cloudonly::client::JobOutcome;
    struct Case {
        const char* name;
        bool incomplete;
        std::size_t submissions;
        std::vector<std::string> cloud_hash;  // relative names
        std::vector<std::string> local;
        cloudonly::funnel::SummaryLevel summary = cloudonly::funnel::SummaryLevel::Info;
    };
    const std::vector<Case> cases = {
        {"full answer", false, 1, {"up.php"}, {"local.php"}},
        {"partial answer", true, 0, {}, {"up.php", "local.php"}},
        // An archive job's plain files: the same scan, its funnel summary at debug.
        {"full answer, summary at debug", false, 1, {"up.php"}, {"local.php"},
         cloudonly::funnel::SummaryLevel::Debug},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Holds one inner vector per upload, with the paths in the order received. It outlives the
        // kit whose hook appends to it.
        std::vector<std::vector<std::string>> submissions;
        std::string up;
        scanner::ScannerHooks hooks;
        // Builds a client from the parts the scanner passes in without contacting a server, so the
        // rest of the stage works on an ordinary client object.
        hooks.cloud_only.with_breaker = [](const cloudonly::CloudOnlyConfig& config, cloudonly::LoadedDict dict,
                                           std::shared_ptr<cloudonly::client::BreakerState> breaker)
            -> std::expected<std::shared_ptr<CloudOnlyClient>, utils::Error> {
            auto client = std::make_shared<CloudOnlyClient>();
            client->base = config.endpoint;
            client->dict = std::move(dict);
            client->breaker = std::move(breaker);
            return client;
        };
        hooks.cloud_only.submit_and_poll = [&](const CloudOnlyClient&, scanner::CloudOnlyScanIdentity& scan,
                                               std::span<const cloudonly::batch::CandidateFile> files,
                                               std::chrono::steady_clock::time_point, const std::function<bool()>&) {
            // Marks the identity it was handed. The test later reads the flag from the job's
            // share, which proves that both are the same object and not a copy.
            scan.submitted.store(true);
            JobOutcome out;
            std::vector<std::string> paths;
            // Verdicts and unresolved entries name a file by its position in `files`, so the index
            // has to be that of the span as received. Here up.php gets a Black verdict and
            // local.php is left unresolved, which sends it on to the local scan.
            for (std::uint32_t i = 0; i < files.size(); ++i) {
                paths.push_back(files[i].path);
                if (files[i].path == up) {
                    out.verdicts.push_back({i, cloudonly::protocol::Verdict::Black, ""});
                } else {
                    out.unresolved.push_back(i);
                }
            }
            submissions.push_back(paths);
            return out;
        };
        hooks.cloud_only.cancel_scan = [](const CloudOnlyClient&, scanner::CloudOnlyScanIdentity&) {
            return std::optional<std::pair<std::uint32_t, std::uint32_t>>{};
        };
        std::string white;
        CloudKit cloud(
            [&](std::span<const cloudscan::LookupFile>) {
                CloudScanResult answer;
                answer.white.insert(white);
                answer.incomplete = c.incomplete;
                return answer;
            },
            false, {}, std::move(hooks), "http://127.0.0.1:9");
        ASSERT_NE(cloud.scanner, nullptr);
        const auto& kit = cloud.kit;
        // Goes into the kit's own directory, not the scanned root, so it is not among the listed
        // files. It has to exist before the job runs.
        support::write_file(kit.dir() / "zstd_dict_mrs_files.dump", "shared dictionary bytes");
        white = kit.write_file("white.php", PHP_MALWARE).string();
        up = kit.write_file("up.php", PHP_MALWARE).string();
        const std::string local = kit.write_file("local.php", PHP_MALWARE).string();
        // Findings carry full paths, so the short names in the case table are resolved against the
        // scan root before comparing.
        auto named = [&](const std::vector<std::string>& names) {
            std::vector<std::string> paths;
            for (const auto& n : names) paths.push_back((kit.root() / n).string());
            return paths;
        };
        // A precondition for the table: if cloud-only scanning were off in the config, a missing
        // upload would say nothing about the partial answer.
        ASSERT_TRUE(scanner::cloud_only_active(*cloud.scanner->config));

        support::LogCapture log("info");
        scanner::ScanPlan plan = LOOKUP_THEN_CLOUD_ONLY;
        int client_asked = 0;
        // Wrapped to count the requests. After a partial answer it must stay at 0, so no client is
        // obtained for an upload that will not take place.
        plan.cloud_only_client = [&] {
            ++client_asked;
            return scanner::cloud_only_client(*cloud.scanner);
        };
        plan.cloud_only_job = std::make_shared<scanner::CloudOnlyJobShare>();
        plan.funnel_summary = c.summary;
        const auto r = job(*cloud.scanner, {white, up, local}, plan);
        // Fatal on a mismatch, because submissions[0] is read below.
        ASSERT_EQ(submissions.size(), c.submissions);
        EXPECT_EQ(client_asked, c.incomplete ? 0 : 1) << "the client is asked for once the lookup answered for all";
        if (c.submissions == 1) {
            // white.php was settled by the lookup and must not be uploaded; the other two go out
            // in listing order.
            EXPECT_EQ(submissions[0], (std::vector<std::string>{up, local}));
            // Of 3 files walked, 1 was resolved by the lookup and 2 remain unknown to it. The log
            // is captured at info level, so a summary written at debug does not show up and the
            // comparison expects its absence.
            EXPECT_EQ(log.contains("[cloud-only] funnel: walked=3 resolved_quickmark=0 resolved_cas=1 "
                                   "residue_cloud_unknown=2 residue_cas_disabled=0 residue_no_token=0 "
                                   "residue_no_feature=0 residue_oversize=0 "),
                      c.summary == cloudonly::funnel::SummaryLevel::Info)
                << log.lines();
            // The usage figures are shared between the calls of one job, so they are read under
            // the share's mutex.
            std::lock_guard lock(plan.cloud_only_job->mutex);
            EXPECT_GT(plan.cloud_only_job->usage.files, 0U);  // written back for the job's next call
            EXPECT_TRUE(plan.cloud_only_job->scan_id.submitted.load())
                << "the upload went out under the job's identity";
        }
        // After a full answer the Black verdict puts up.php here and keeps it out of the local
        // findings. After a partial one nothing is uploaded and the local scan finds both up.php
        // and local.php.
        EXPECT_EQ(paths_of(r.cloud_hash), named(c.cloud_hash));
        EXPECT_EQ(paths_of(r.php_malware), named(c.local));
        // White, uploaded and locally scanned files all count, so the figure does not depend on
        // which stage settled them.
        EXPECT_EQ(r.scanned_files, 3U);
        EXPECT_FALSE(r.interrupted);
    }
}

// Feeds a hand-built answer straight into the conversion to detections, without running a job, to
// reach combinations such as a verdict for a path that was not listed.
TEST(CloudDetectionsFromResult, MissingHashesUnknownPathsAndUnreadableVulnerableFiles) {
    support::ScannerKit kit(malware_spec());
    auto s = kit.scanner();
    ASSERT_NE(s, nullptr);
    const fs::path known = kit.write_file("known.php", PHP_CLEAN);
    const fs::path empty = kit.write_file("empty.php", "");
    const std::string gone = (kit.root() / "gone.php").string();

    FileEntry entry;
    entry.path = known.string();
    // Deliberately not the 28 bytes of PHP_CLEAN, and the times are made up as well, so the checks
    // below show that these values come from the entry and not from the file on disk.
    entry.size = 77;
    entry.mtime = 11;
    entry.ctime = 12;
    CloudScanResult answer;
    answer.black[known.string()] = "B";  // no hash, no lookup size
    // Has a hash but no matching entry, so there is no metadata to fall back on and size and mtime
    // are expected as 0.
    answer.injection["/not/listed.php"] = "I";
    answer.hashes["/not/listed.php"] = "ab";
    // The answer carries no hash for vulnerable paths, so the file itself is read to compute one.
    // One path does not exist and the other is empty; both lead to a warning and no detection.
    answer.vulnerable[gone] = {"CVE-9"};
    answer.vulnerable[empty.string()] = {"CVE-8"};

    support::LogCapture log("warn");
    // The one-element span makes known.php the only path with metadata.
    const auto found = scanner::cloud_detections_from_result(*s, answer, scanner::cloud_entry_meta({&entry, 1}));
    EXPECT_TRUE(log.has_message("CloudScan: missing/empty sha256 for " + utils::quoted(known.string()))) << log.lines();
    EXPECT_TRUE(log.contains("VULN-ESUS: failed to read " + utils::quoted(gone) + " for hash computation, skipping:"))
        << log.lines();
    EXPECT_TRUE(log.has_message("VULN-ESUS: empty content for " + utils::quoted(empty.string()) +
                                ", skipping detection"))
        << log.lines();
    EXPECT_TRUE(found.vulnerable.empty());
    // Black verdicts come before injected ones, which is why the elements can be addressed by
    // index below.
    ASSERT_EQ(found.black_and_injected.size(), 2U);
    const Detection& b = found.black_and_injected[0];
    EXPECT_EQ(b.signature_name, "B");
    // A missing hash causes a warning but does not drop a black verdict, unlike a vulnerable file
    // whose hash cannot be computed.
    EXPECT_EQ(b.sha256, "");
    EXPECT_EQ(b.size, 77U);
    EXPECT_EQ(b.mtime, 11);
    EXPECT_EQ(b.ctime, 12);
    EXPECT_EQ(b.category, DetectionCategory::CloudHash);
    const Detection& i = found.black_and_injected[1];
    EXPECT_EQ(i.path, "/not/listed.php");
    EXPECT_EQ(i.sha256, "ab");
    EXPECT_EQ(i.size, 0U);
    EXPECT_EQ(i.mtime, 0);
    EXPECT_EQ(i.category, DetectionCategory::CloudHash);
}

}  // namespace job_scan_test
