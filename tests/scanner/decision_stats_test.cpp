/*
 * Checks the scanner's decision counters from recording to report. A recorded file passes through
 * nested maps keyed by checker, decision, extension label and size bucket, and the tests read
 * those maps directly or through the flattened rows of `report_data()`. The small pure functions
 * that pick the bucket, the label and the per-checker settings get their own tables of cases.
 * Because the maps keep first-seen order, the order of the `add` calls is part of what several
 * tests expect.
 */
#include "scanner/decision_stats.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using scanner::decision_stats::Bucket;
using scanner::decision_stats::DecisionStats;
using scanner::decision_stats::ExtEntry;
using scanner::decision_stats::StatRow;

constexpr std::uint64_t MIB = 1024 * 1024;

// The extension keys recorded for one checker and decision, in first-seen order.
std::vector<std::string> ext_keys(const DecisionStats& s, const std::string& checker,
                                  const std::string& decision) {
    // An unknown checker or decision yields an empty list, so a recording that was dropped
    // compares equal to a case with no keys.
    const auto* decisions = s.checkers.get(checker);
    if (decisions == nullptr) return {};
    const auto* exts = decisions->get(decision);
    return exts == nullptr ? std::vector<std::string>{} : exts->keys;
}

// Walks the same maps one level further and gives null as soon as one of the three keys is
// missing. The pointer comes out of `s`, so use it while `s` is alive and unchanged.
const ExtEntry* entry_of(const DecisionStats& s, const std::string& checker,
                         const std::string& decision, const std::string& ext) {
    const auto* decisions = s.checkers.get(checker);
    const auto* exts = decisions == nullptr ? nullptr : decisions->get(decision);
    return exts == nullptr ? nullptr : exts->get(ext);
}

// Rows compared field by field; variances come out of running sums, so allow rounding.
void expect_rows(const std::vector<StatRow>& actual, const std::vector<StatRow>& expected) {
    // Stops this helper before the loop indexes past the shorter vector. A fatal assertion returns
    // from the helper, not from the calling test, and needs a function that returns void.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actual[i].extension, expected[i].extension);
        EXPECT_EQ(actual[i].file_size, expected[i].file_size);
        EXPECT_EQ(actual[i].count, expected[i].count);
        EXPECT_EQ(actual[i].bytes, expected[i].bytes);
        EXPECT_NEAR(actual[i].bytes_var, expected[i].bytes_var, 1e-6);
    }
}

TEST(DecisionStatsTest, SizeClasses) {
    struct Case {
        std::uint64_t size;
        std::int32_t cls;
    };
    // Each boundary is tested from both sides to show that a class includes its lower bound: 511
    // is still class 8 and 512 is already 12, and likewise at 8192, 131072, 2 MiB and 32 MiB.
    const std::vector<Case> cases = {
        {0, 8},           {1, 8},           {511, 8},          {512, 12},
        {8191, 12},       {8192, 16},       {131071, 16},      {131072, 20},
        {2 * MIB - 1, 20}, {2 * MIB, 24},   {32 * MIB - 1, 24}, {32 * MIB, 32},
        {UINT64_MAX, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(scanner::decision_stats::size_class(c.size), c.cls);
    }
}

TEST(DecisionStatsTest, ExtensionKeys) {
    struct Case {
        std::string path;
        std::string key;
    };
    // The label is what follows the last dot of the final path component. No dot, or nothing after
    // it, gives the empty label, while an extension outside the table gives "unknown". A leading
    // dot counts too, so ".htaccess" has a label here although
    // `std::filesystem::path::extension()` would return nothing for it.
    const std::vector<Case> cases = {
        {"b.php", "php"},
        {"/var/www/x.PHP", "unknown"},  // case-sensitive
        {"README", ""},
        {"", ""},
        {"dir.d/file", ""},             // the dot belongs to a directory
        {"file.", ""},
        {"some.dir/", ""},
        {"/site/.htaccess", "htaccess"},
        {"a.tar.gz", "gz"},
        {"style.sass", "sass"},         // last entry of the table
        {"a.a2l", "a2l"},               // first named entry
        {"backup.~", "~"},
        {"x.notanext", "unknown"},
        {"x.ph\xff", "unknown"},        // not valid UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(scanner::decision_stats::extension_key(c.path), c.key);
    }
}

TEST(DecisionStatsTest, SettingsTable) {
    struct Case {
        std::string checker;
        bool by_extension;
        bool size_classes;
    };
    // The two flags are independent: "pcre" splits by extension but not by size. A checker that
    // the table does not name gets both splits.
    const std::vector<Case> cases = {
        {"finder", true, true},
        {"checker_is_file", true, false},
        {"checker_ignore_excludes", false, false},
        {"quickmark_scan", false, false},
        {"files_submitted_to_scan_hs", true, true},
        {"pcre", true, false},
        {"not_in_table", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.checker);
        const auto s = scanner::decision_stats::settings_for(c.checker);
        EXPECT_EQ(s.by_extension, c.by_extension);
        EXPECT_EQ(s.size_classes, c.size_classes);
    }
}

TEST(DecisionStatsTest, RecordingRules) {
    struct Case {
        std::string checker;
        std::string path;
        bool is_dir;
        std::vector<std::string> keys;  // empty: nothing recorded at all
    };
    // A file counts twice for a checker split by extension, once under its label and once under
    // "total". A directory goes under "/dir" alone and stays out of "total". Without the extension
    // split, files go to "total" and directories are dropped.
    const std::vector<Case> cases = {
        {"finder", "/w/b.php", false, {"php", "total"}},
        {"finder", "/w/README", false, {"", "total"}},
        {"finder", "/w/x.PHP", false, {"unknown", "total"}},
        {"finder", "/w/sub.php", true, {"/dir"}},
        {"own_checker", "/w/a.js", false, {"js", "total"}},
        {"checker_ignore_excludes", "/w/b.php", false, {"total"}},
        {"checker_ignore_excludes", "/w/sub", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.checker + " " + c.path);
        DecisionStats s;
        s.add(c.checker, "accept", c.path, c.is_dir, 100);
        // A dropped directory must leave the whole object empty, not an entry for the checker with
        // nothing in it.
        EXPECT_EQ(s.empty(), c.keys.empty());
        EXPECT_EQ(ext_keys(s, c.checker, "accept"), c.keys);
        for (const auto& k : c.keys) {
            const ExtEntry* e = entry_of(s, c.checker, "accept", k);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->count, 1u);
        }
    }
}

TEST(DecisionStatsTest, SizeLabelsAndClassesPerBucket) {
    DecisionStats s;
    // Sizes 0 and 511 share bucket "8", which therefore holds 2 files and 511 bytes; 512 opens
    // "12" and 32 MiB opens "32".
    for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{511}, std::uint64_t{512}, 32 * MIB}) {
        s.add("finder", "accept", "a.php", false, size);
    }
    const ExtEntry* php = entry_of(s, "finder", "accept", "php");
    ASSERT_NE(php, nullptr);
    EXPECT_EQ(php->count, 4u);
    EXPECT_EQ(php->buckets.keys, (std::vector<std::string>{"8", "12", "32"}));
    // Runs parallel to `buckets.keys`: the class at an index belongs to the label at the same
    // index.
    EXPECT_EQ(php->bucket_classes, (std::vector<std::optional<std::int32_t>>{8, 12, 32}));
    EXPECT_EQ(php->buckets.get("8")->count, 2u);
    EXPECT_EQ(php->buckets.get("8")->bytes, 511u);

    DecisionStats plain;
    // This checker has size classes off, so the size lands in the single bucket "no_size" and the
    // report row carries no file size.
    plain.add("checker_ignore_excludes", "skip", "b.php", false, 700);
    const auto data = plain.report_data();
    EXPECT_EQ(data.at("checker_ignore_excludes").at("skip"),
              (std::vector<StatRow>{{"total", std::nullopt, 1, 700, 0.0}}));
    const ExtEntry* total = entry_of(plain, "checker_ignore_excludes", "skip", "total");
    ASSERT_NE(total, nullptr);
    EXPECT_EQ(total->buckets.keys, std::vector<std::string>{"no_size"});
}

TEST(DecisionStatsTest, VarianceOfBucket) {
    DecisionStats s;
    // `add_to` takes the label itself instead of a path and adds no "total" entry, which is why
    // the report holds a single row.
    s.add_to("finder", "accept", "php", 100);
    EXPECT_EQ(s.report_data().at("finder").at("accept"),
              (std::vector<StatRow>{{"php", 8, 1, 100, 0.0}}));

    // The mean becomes 200 and both sizes lie 100 away from it, so the squared deviations sum to
    // 20000. Divided by the count of 2 that is 10000, the population variance rather than the
    // sample variance.
    s.add_to("finder", "accept", "php", 300);
    const Bucket* b = entry_of(s, "finder", "accept", "php")->buckets.get("8");
    EXPECT_DOUBLE_EQ(b->mean, 200.0);
    EXPECT_EQ(s.report_data().at("finder").at("accept"),
              (std::vector<StatRow>{{"php", 8, 2, 400, 10000.0}}));
}

// Rows for php, html and "total" come first. The two other labels with the highest counts follow,
// and the remaining ones are folded into "other". Equal counts keep first-seen order: txt and svg
// both have 3 files, txt was recorded earlier, so svg is the one folded.
TEST(DecisionStatsTest, ReportOrdersSpecialsFirstThenTwoOthersThenOther) {
    struct Rec {
        std::string path;
        int times;
        std::uint64_t size;
    };
    struct Case {
        std::string name;
        std::vector<Rec> recs;
        std::vector<StatRow> rows;
    };
    // In "labels combined", class 8 of "total" holds seven files of 100 bytes and one of 300, so
    // the mean is 125 and the variance is (7 * 625 + 30625) / 8 = 4375. The 1000-byte xml file has
    // a row of its own in class 12, both under "total" and under "other".
    const std::vector<Case> cases = {
        {"php css txt svg",
         {{"a.php", 1, 10}, {"a.css", 5, 10}, {"a.txt", 3, 10}, {"a.svg", 3, 10}},
         {{"php", 8, 1, 10, 0.0},
          {"total", 8, 12, 120, 0.0},
          {"css", 8, 5, 50, 0.0},
          {"txt", 8, 3, 30, 0.0},
          {"other", 8, 3, 30, 0.0}}},
        // "other" combines labels in first-seen order along the count order (svg,
        // xml, gif); specials keep first-seen order whatever their counts.
        {"labels combined",
         {{"a.css", 3, 100}, {"a.txt", 2, 100}, {"a.svg", 1, 100}, {"a.xml", 1, 1000},
          {"a.gif", 1, 300}, {"a.html", 1, 100}},
         {{"total", 8, 8, 1000, 4375.0},
          {"total", 12, 1, 1000, 0.0},
          {"html", 8, 1, 100, 0.0},
          {"css", 8, 3, 300, 0.0},
          {"txt", 8, 2, 200, 0.0},
          {"other", 8, 2, 400, 10000.0},
          {"other", 12, 1, 1000, 0.0}}},
        {"no other row when two others at most",
         {{"a.css", 1, 10}, {"a.txt", 2, 10}},
         {{"total", 8, 3, 30, 0.0}, {"txt", 8, 2, 20, 0.0}, {"css", 8, 1, 10, 0.0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DecisionStats s;
        for (const auto& r : c.recs) {
            for (int i = 0; i < r.times; ++i) s.add("finder", "accept", r.path, false, r.size);
        }
        expect_rows(s.report_data().at("finder").at("accept"), c.rows);
    }
}

TEST(DecisionStatsTest, ReportKeysInByteOrder) {
    DecisionStats s;
    // Recorded in the reverse of the expected order, so first-seen order would fail the check.
    s.add("pcre", "skip", "a.php", false, 1);
    s.add("finder", "reject", "a.php", false, 1);
    s.add("finder", "accept", "a.php", false, 1);
    const auto data = s.report_data();
    std::vector<std::string> order;
    for (const auto& [checker, decisions] : data) {
        for (const auto& [decision, rows] : decisions) order.push_back(checker + "/" + decision);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"finder/accept", "finder/reject", "pcre/skip"}));
}

TEST(DecisionStatsTest, MergeEqualsCombinedRecording) {
    DecisionStats a;
    DecisionStats b;
    DecisionStats both;
    a.add("finder", "accept", "a.php", false, 100);
    // Shares bucket "8" with the 100-byte file in `a`. Each side alone has no spread, so the
    // merged `m2` of 20000 comes entirely from the distance between the two means.
    b.add("finder", "accept", "b.php", false, 300);
    // Only in `b`: a new checker, a new decision and a new label for "php".
    b.add("finder", "reject", "c.php", false, 5000);
    b.add("finder", "accept", "d.php", false, 9000);
    b.add("pcre", "match", "e.js", false, 7);
    both.add("finder", "accept", "a.php", false, 100);
    both.add("finder", "accept", "b.php", false, 300);
    both.add("finder", "reject", "c.php", false, 5000);
    both.add("finder", "accept", "d.php", false, 9000);
    both.add("pcre", "match", "e.js", false, 7);

    // Filled before `a.merge(b)` changes `a`; merged afterwards, it would count the records of `b`
    // twice.
    DecisionStats empty;
    empty.merge(a);
    empty.merge(b);
    a.merge(b);
    // Merging in place and merging into an empty object must both match direct recording,
    // including the order of the size classes.
    for (const DecisionStats* merged : {&a, &empty}) {
        const Bucket* m = entry_of(*merged, "finder", "accept", "php")->buckets.get("8");
        const Bucket* r = entry_of(both, "finder", "accept", "php")->buckets.get("8");
        EXPECT_DOUBLE_EQ(m->mean, 200.0);
        EXPECT_DOUBLE_EQ(m->m2, r->m2);
        EXPECT_EQ(m->count, 2u);
        EXPECT_EQ(m->bytes, 400u);
        EXPECT_EQ(entry_of(*merged, "finder", "accept", "php")->bucket_classes,
                  (std::vector<std::optional<std::int32_t>>{8, 16}));
        EXPECT_EQ(merged->report_data(), both.report_data());
    }
}

}  // namespace
