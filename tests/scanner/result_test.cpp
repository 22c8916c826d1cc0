/*
 * Builds ScanResult values by hand and checks what they report and how they change. Detections
 * made by a small helper go in through add_detection, which sorts them into one list per category;
 * the summary text, the demotion of admin tool findings and the merge are then read back from
 * those lists and from the counters. Most checks compare signature names as ordered lists, so the
 * order of findings is part of what is pinned down. Merges run under a log capture, because a
 * mismatch of database versions shows up as a warning as well as in the result.
 */
#include "scanner/result.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using scanner::result::Detection;
using scanner::result::DetectionCategory;
using scanner::result::ScanError;
using scanner::result::ScanResult;

// The default path lets tests that look just at names and categories leave it out. Name and path
// are taken by value and moved into the detection.
Detection det(std::string name, DetectionCategory c, std::string path = "/w/f.php") {
    Detection d;
    d.path = std::move(path);
    d.signature_name = std::move(name);
    d.category = c;
    return d;
}

// Keeps list order and duplicates, so comparing two name lists checks the sequence of the findings
// and not just which ones are there.
std::vector<std::string> names(const std::vector<Detection>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.signature_name);
    return out;
}

// An empty part is found in every text, so an empty string in a list of expected parts would check
// nothing.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(ScanResultTest, DefaultSummaryText) {
    // The whole text is compared, which fixes line order, blank lines and the indent. Zero counts
    // are printed for the categories, while the skipped, timing and error blocks do not appear at
    // all for a default result.
    const std::string expected =
        "\n"
        "=== Scan Summary ===\n"
        "Files scanned: 0/0\n"
        "Scan time: 0.00s\n"
        "Finder time: 0.00s\n"
        "\n"
        "Detections:\n"
        "  PHP Malware: 0\n"
        "  JS Malware: 0\n"
        "  Phishing: 0\n"
        "  Adware: 0\n"
        "  Suspicious: 0\n"
        "  Extended Suspicious: 0\n"
        "  Cloud Hash: 0\n"
        "  Ignored (by hash): 0\n"
        "\n"
        "Total Critical: 0\n"
        "Total Suspicious: 0\n";
    EXPECT_EQ(ScanResult{}.summary_text(), expected);
}

TEST(ScanResultTest, SummaryOptionalBlocks) {
    struct Case {
        std::string name;
        // Receives a default result and changes just the fields the case is about, so whatever
        // appears beyond the default text comes from those fields.
        std::function<void(ScanResult&)> setup;
        // A part may span several lines; it then also proves that these lines follow each other
        // with nothing in between.
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // Labels of the optional timing block. Listing them as absent shows that the block stays out,
    // even for a result whose cas_time is 3 seconds.
    const std::vector<std::string> timing = {
        "Deobfuscate time: ", "Hyperscan scan: ", "Hyperscan smart: ",
        "PCRE2 scan: ",       "PCRE2 smart: ",    "CAS time: "};
    const std::vector<Case> cases = {
        {"only skipped_smart",
         [](ScanResult& r) { r.skipped_smart = 4; },
         {"  Skipped (size): 0\n  Skipped (smart): 4\n  Skipped (early HS): 0\n"},
         timing},
        {"only cas_time", [](ScanResult& r) { r.cas_time = 3s; }, {}, timing},
        {"deobfuscation incomplete",
         [](ScanResult& r) {
             // Both file counts are set so that the part can start at the "31/31" line and show
             // that the incomplete count comes right between it and the scan time.
             r.scanned_files = 31;
             r.total_files = 31;
             r.deobfuscation_incomplete = 3;
         },
         {"Files scanned: 31/31\n  Deobfuscation incomplete: 3\nScan time: "},
         {"Skipped"}},
        {"only scan_time_preg",
         [](ScanResult& r) { r.scan_time_preg = 1500ms; },
         {"Finder time: 0.00s\nDeobfuscate time: 0.00s\nHyperscan scan: 0.00s\n"
          "Hyperscan smart: 0.00s\nPCRE2 scan: 1.50s\nPCRE2 smart: 0.00s\nCAS time: 0.00s\n"
          "\nDetections:\n"},
         {"Skipped"}},
        {"io_paused and cis_time are not printed",
         [](ScanResult& r) {
             // Either field would print as "5.00" if it reached the summary, so one absent string
             // covers both.
             r.io_paused = 5s;
             r.cis_time = 5s;
         },
         {},
         {"5.00"}},
        {"times and counts",
         [](ScanResult& r) {
             // Checks rounding to two decimals: 2 s + 346 ms is 2.346 and prints as 2.35, and 10
             // ms prints as 0.01.
             r.scanned_files = 7;
             r.total_files = 9;
             r.scan_time = 2s + 346ms;
             r.finder_time = 10ms;
         },
         {"Files scanned: 7/9\n", "Scan time: 2.35s\nFinder time: 0.01s\n"},
         {}},
        {"totals",
         [](ScanResult& r) {
             // Seven detections give totals of 3 and 2, so two of them count in neither total. The
             // ExtendedSuspicious one has its own line but does not raise Total Suspicious above
             // the two Suspicious ones.
             for (auto c : {DetectionCategory::PhpMalware, DetectionCategory::JsMalware,
                            DetectionCategory::CloudHash, DetectionCategory::Suspicious,
                            DetectionCategory::Suspicious, DetectionCategory::ExtendedSuspicious,
                            DetectionCategory::Phishing}) {
                 r.add_detection(det("s", c));
             }
         },
         {"  Suspicious: 2\n  Extended Suspicious: 1\n",
          "\nTotal Critical: 3\nTotal Suspicious: 2\n"},
         {"Errors"}},
        {"errors",
         [](ScanResult& r) {
             r.errors.push_back({"/a", "x"});
             r.errors.push_back({"/b", "y"});
         },
         {"Total Suspicious: 0\n\nErrors: 2\n"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new result for each case, because the setups change fields in place and would
        // otherwise add up.
        ScanResult r;
        c.setup(r);
        const std::string text = r.summary_text();
        for (const auto& p : c.present) EXPECT_TRUE(contains(text, p)) << p << "\n" << text;
        for (const auto& a : c.absent) EXPECT_FALSE(contains(text, a)) << a << "\n" << text;
    }
}

TEST(ScanResultTest, DetectionsGoToTheListOfTheirCategory) {
    ScanResult r;
    // Category i gets i + 1 detections named "0" to its own number: the first gets one, the fourth
    // gets four. As the list sizes all differ, two swapped lists cannot go unnoticed.
    for (std::size_t i = 0; i < scanner::detection::DETECTION_CATEGORY_COUNT; ++i) {
        for (std::size_t n = 0; n <= i; ++n) {
            r.add_detection(det(std::to_string(n), static_cast<DetectionCategory>(i)));
        }
    }
    // The order here must follow the enumerator values, since the index is cast to a category
    // below. Addresses are kept so that list_for can be checked to return the member itself and
    // not a copy.
    const std::vector<const std::vector<Detection>*> lists = {
        &r.php_malware, &r.js_malware,           &r.phishing,   &r.adware,
        &r.suspicious,  &r.extended_suspicious, &r.cloud_hash, &r.ignored};
    for (std::size_t i = 0; i < lists.size(); ++i) {
        SCOPED_TRACE(i);
        const auto c = static_cast<DetectionCategory>(i);
        EXPECT_EQ(&r.list_for(c), lists[i]);
        // Has to stop the test on a mismatch, because back() on an empty list is undefined.
        ASSERT_EQ(lists[i]->size(), i + 1);
        EXPECT_EQ(lists[i]->back().signature_name, std::to_string(i));  // in order added
        for (const auto& d : *lists[i]) EXPECT_EQ(d.category, c);
    }
}

TEST(ScanResultTest, AdminToolDemotion) {
    ScanResult r;
    // Already in the target list before the demotion, so it shows that moved findings are appended
    // behind existing ones.
    r.add_detection(det("SUS-early", DetectionCategory::ExtendedSuspicious));
    r.add_detection(det("PHP-BLKH-SA-admin.tools", DetectionCategory::PhpMalware));
    r.add_detection(det("PHP-INJ-plain", DetectionCategory::PhpMalware,
                        "/site/admin-tools/x.php"));  // the path is not consulted
    r.add_detection(det("JS-ADMIN-TOOL", DetectionCategory::JsMalware));  // no infix: moved as is
    r.add_detection(det("SUS-clean", DetectionCategory::Suspicious));
    // Two matching names in the same list make the order of moving visible; they also differ in
    // letter case and in the separator between the words.
    r.add_detection(det("SUS-SA-admin-tools", DetectionCategory::Suspicious));
    r.add_detection(det("SUS-INJ-Admin.Tool", DetectionCategory::Suspicious));
    r.add_detection(det("CLOUD-BLKH-admin-tool", DetectionCategory::CloudHash));
    // Phishing and adware names match the pattern too, but these two lists are expected to stay as
    // they are.
    r.add_detection(det("PHI-SA-admin-tools", DetectionCategory::Phishing));
    r.add_detection(det("ADW-SA-admin-tools", DetectionCategory::Adware));
    // A copy to compare with, taken before the first call changes anything.
    const ScanResult before = r;

    // With true the findings stay put. This call must come first: the later call with false
    // empties the lists it would be checked on.
    r.sanitize_admin_tools_detections(true);
    EXPECT_EQ(names(r.php_malware), names(before.php_malware));
    EXPECT_EQ(names(r.extended_suspicious), names(before.extended_suspicious));
    EXPECT_EQ(names(r.suspicious), names(before.suspicious));

    r.sanitize_admin_tools_detections(false);
    // What stays behind has the words in its path but not in its name.
    EXPECT_EQ(names(r.php_malware), std::vector<std::string>{"PHP-INJ-plain"});
    EXPECT_TRUE(r.js_malware.empty());
    EXPECT_EQ(names(r.suspicious), std::vector<std::string>{"SUS-clean"});
    EXPECT_TRUE(r.cloud_hash.empty());
    EXPECT_EQ(names(r.phishing), std::vector<std::string>{"PHI-SA-admin-tools"});
    EXPECT_EQ(names(r.adware), std::vector<std::string>{"ADW-SA-admin-tools"});
    // Lists in the order PHP, JS, suspicious, cloud hash; within a list, last first.
    EXPECT_EQ(names(r.extended_suspicious),
              (std::vector<std::string>{"SUS-early", "PHP-ESUS-admin.tools", "JS-ADMIN-TOOL",
                                        "SUS-ESUS-Admin.Tool", "SUS-ESUS-admin-tools",
                                        "CLOUD-ESUS-admin-tool"}));
    // Moving a finding must also rewrite its own category field, otherwise it would disagree with
    // the list that holds it.
    for (const auto& d : r.extended_suspicious) {
        EXPECT_EQ(d.category, DetectionCategory::ExtendedSuspicious);
    }
}

// Lists are appended and counters and times summed, while the scan path and the decision
// statistics stay those of the receiving result.
TEST(ScanResultTest, MergeAppendsAndSums) {
    ScanResult a;
    a.scan_path = "/first";
    a.db_version = "v1";
    a.add_detection(det("a1", DetectionCategory::PhpMalware));
    a.errors.push_back({"/e1", "m1"});
    // total_files is left at 0 here, so the 4 expected after the merge comes from the other result
    // alone.
    a.scanned_files = 2;
    a.cis_esus_errors = 1;
    a.scan_time = 1s;
    a.io_paused = 10ms;
    a.decision_stats.add("finder", "accept", "a.php", false, 1);

    ScanResult b;
    b.scan_path = "/second";
    // The same version on both sides, which is why the merge is expected to log nothing.
    b.db_version = "v1";
    b.add_detection(det("b1", DetectionCategory::PhpMalware));
    b.add_detection(det("b2", DetectionCategory::PhpMalware));
    b.add_detection(det("b3", DetectionCategory::IgnoredByHash));
    b.errors.push_back({"/e2", "m2"});
    b.scanned_files = 3;
    b.total_files = 4;
    b.cis_esus_errors = 2;
    b.deobfuscation_incomplete = 2;
    b.scan_time = 500ms;
    b.io_paused = 5ms;
    b.interrupted = true;
    // A record under another checker name: if the merge took over statistics, "pcre" would join
    // "finder" in the keys checked at the end.
    b.decision_stats.add("pcre", "match", "b.php", false, 1);

    // Must exist before the merge, since it can collect just what is logged during its lifetime.
    support::LogCapture log("warn");
    a.merge(std::move(b));
    EXPECT_EQ(log.lines(), "");
    EXPECT_EQ(names(a.php_malware), (std::vector<std::string>{"a1", "b1", "b2"}));
    EXPECT_EQ(names(a.ignored), std::vector<std::string>{"b3"});
    EXPECT_EQ(a.errors, (std::vector<ScanError>{{"/e1", "m1"}, {"/e2", "m2"}}));
    EXPECT_TRUE(b.php_malware.empty());  // NOLINT(bugprone-use-after-move): merge empties it
    EXPECT_EQ(a.scanned_files, 5u);
    EXPECT_EQ(a.total_files, 4u);
    EXPECT_EQ(a.cis_esus_errors, 3u);
    EXPECT_EQ(a.deobfuscation_incomplete, 2u);
    EXPECT_EQ(a.scan_time, 1500ms);
    EXPECT_EQ(a.io_paused, 15ms);
    // False on the receiving side and true on the other, so one interrupted part marks the whole
    // result.
    EXPECT_TRUE(a.interrupted);
    EXPECT_EQ(a.scan_path, "/first");
    EXPECT_EQ(a.db_version, "v1");
    EXPECT_EQ(a.decision_stats.checkers.keys, std::vector<std::string>{"finder"});
}

TEST(ScanResultTest, MergeWithDifferentVersionsKeepsAKnownVersion) {
    struct Case {
        std::string mine;
        std::string theirs;
        std::string kept;
    };
    // The receiver's version wins unless it is empty, in which case the other one is taken. An
    // empty version on one side still counts as a difference and is warned about.
    const std::vector<Case> cases = {{"v1", "v2", "v1"}, {"", "v2", "v2"}, {"v1", "", "v1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mine + " / " + c.theirs);
        ScanResult a;
        a.db_version = c.mine;
        ScanResult b;
        b.db_version = c.theirs;
        b.add_detection(det("b1", DetectionCategory::Suspicious));
        // Created anew for each case, so the count of one warning refers to this merge alone.
        support::LogCapture log("warn");
        a.merge(std::move(b));
        EXPECT_EQ(a.db_version, c.kept);
        // Differing versions do not stop the merge: the detection is still taken over.
        EXPECT_EQ(a.suspicious.size(), 1u);
        EXPECT_EQ(log.count("WARN"), 1u) << log.lines();
        EXPECT_TRUE(log.has_message("Merging scan results with different db_versions: '" + c.mine +
                                    "' vs '" + c.theirs + "'; keeping '" + c.kept + "'"))
            << log.lines();
    }
}

TEST(ScanResultTest, ErrorResultCarriesTheFailure) {
    struct Case {
        std::string failure;
        std::string message;
    };
    // Without a failure text the message ends after "Scan failed", with no colon left dangling.
    const std::vector<Case> cases = {{"Permission denied", "Scan failed: Permission denied"},
                                     {"", "Scan failed"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        const ScanResult r = ScanResult::error_result("/srv/www", "", c.failure);
        EXPECT_EQ(r.scan_path, "/srv/www");
        EXPECT_EQ(r.db_version, "");
        // The error is filed under the scan path itself, as there is no single file to blame.
        EXPECT_EQ(r.errors, (std::vector<ScanError>{{"/srv/www", c.message}}));
        for (std::size_t i = 0; i < scanner::detection::DETECTION_CATEGORY_COUNT; ++i) {
            EXPECT_TRUE(r.list_for(static_cast<DetectionCategory>(i)).empty());
        }
        EXPECT_EQ(r.total_files, 0u);
        EXPECT_TRUE(r.decision_stats.empty());
        EXPECT_TRUE(contains(r.summary_text(), "\nErrors: 1\n"));
    }
}

TEST(ScanResultTest, DurationSeconds) {
    EXPECT_DOUBLE_EQ(scanner::result::duration_secs(0ns), 0.0);
    EXPECT_DOUBLE_EQ(scanner::result::duration_secs(2s + 250ms), 2.25);
    // One nanosecond must survive the conversion, which a detour through whole milliseconds would
    // turn into zero.
    EXPECT_DOUBLE_EQ(scanner::result::duration_secs(1ns), 1e-9);
}

}  // namespace
