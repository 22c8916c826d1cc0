/*
 * Checks the capture object that collects the successive forms of one file's content, and its JSON
 * dump. for_file creates a capture from a path and the raw bytes, the record functions then fill
 * it through a pointer, and to_json renders whatever has been stored by then. A null pointer turns
 * a record call into a no-op. The calls depend on their order, because a later one can replace or
 * clear a view stored by an earlier one. Several tests make two captures, or use a second thread,
 * to show that nothing passes between them.
 */
#include "views/content_views_dump.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cv = views::content_views;

namespace {

void record_everything(cv::ContentViews* views) {
    cv::record_normalization(views, true, false, true, "pre", "post");
    cv::record_deobfuscated_normalized(views, "deob");
    cv::record_vm_eval_normalized(views, "eval");
    cv::record_goto_unwrapped_normalized(views, "goto");
}

TEST(ContentViews, HooksWithoutCaptureAreIgnored) {
    record_everything(nullptr);

    // A capture made afterwards starts clean: nothing leaked in from before.
    auto views = cv::ContentViews::for_file("f.php", "x");
    EXPECT_EQ(views.content_type, "");
    EXPECT_EQ(views.raw_normalized, "");
    // These views are optional, which keeps "not recorded" apart from "recorded as empty".
    // raw_normalized is a plain string and cannot make that distinction.
    EXPECT_FALSE(views.deobfuscated_normalized);
    EXPECT_FALSE(views.vm_eval_normalized);
    EXPECT_FALSE(views.raw_goto_unwrapped_normalized);
}

TEST(ContentViews, ForFileRecordRoundTrip) {
    // The explicit length keeps the embedded NUL. Built from the bare literal, the string would
    // end after "a" and the size check below would see 1.
    const std::string raw("a\0b", 3);
    auto views = cv::ContentViews::for_file("/srv/x.php", raw);
    record_everything(&views);
    EXPECT_EQ(views.path, "/srv/x.php");
    EXPECT_EQ(views.raw, raw);
    EXPECT_EQ(views.size, 3u);
    EXPECT_EQ(views.content_type, "php");
    EXPECT_EQ(views.raw_normalized, "pre");
    // The later hook replaced what record_normalization stored.
    EXPECT_EQ(views.deobfuscated_normalized, "deob");
    EXPECT_EQ(views.vm_eval_normalized, "eval");
    EXPECT_EQ(views.raw_goto_unwrapped_normalized, "goto");

    // Hooks given no capture do not reach this one.
    cv::record_normalization(nullptr, false, true, false, "", "other");
    cv::record_vm_eval_normalized(nullptr, "other eval");
    EXPECT_EQ(views.content_type, "php");
    EXPECT_EQ(views.raw_normalized, "pre");
    EXPECT_EQ(views.vm_eval_normalized, "eval");
}

TEST(ContentViews, RecordNormalizationCases) {
    struct Case {
        const char* name;
        bool is_php, is_html, deobfuscated;
        std::string_view type;
        std::string_view raw_normalized;
        std::optional<std::string> deobfuscated_normalized;
    };
    const std::vector<Case> cases = {
        {"php wins over html", true, true, false, "php", "post", std::nullopt},
        {"html", false, true, false, "html", "post", std::nullopt},
        {"other", false, false, false, "other", "post", std::nullopt},
        {"deobfuscated", false, false, true, "other", "pre", "post"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto views = cv::ContentViews::for_file("f", "raw");
        // A stale deobfuscated view must be cleared by a non-deobfuscated record.
        cv::record_deobfuscated_normalized(&views, "stale");
        cv::record_normalization(&views, c.is_php, c.is_html, c.deobfuscated, "pre", "post");
        EXPECT_EQ(views.content_type, c.type);
        EXPECT_EQ(views.raw_normalized, c.raw_normalized);
        // Both sides are optionals, so a nullopt row passes only if the stale view is really gone,
        // not merely empty.
        EXPECT_EQ(views.deobfuscated_normalized, c.deobfuscated_normalized);
    }
}

TEST(ContentViews, ANewCaptureOwesNothingToAnEarlierOne) {
    auto old = cv::ContentViews::for_file("old", "old bytes");
    record_everything(&old);
    auto views = cv::ContentViews::for_file("new", "nb");
    EXPECT_EQ(views.path, "new");
    EXPECT_EQ(views.raw, "nb");
    EXPECT_EQ(views.size, 2u);
    EXPECT_EQ(views.raw_normalized, "");
    EXPECT_FALSE(views.deobfuscated_normalized);
    EXPECT_FALSE(views.vm_eval_normalized);
    EXPECT_FALSE(views.raw_goto_unwrapped_normalized);
}

TEST(ContentViews, EachScanFillsOnlyTheCaptureItWasGiven) {
    auto mine = cv::ContentViews::for_file("main", "m");
    std::optional<cv::ContentViews> other_own;
    // Joining the temporary thread at once is required, since destroying a joinable std::thread
    // terminates the program. It also means the other thread's write to other_own is complete
    // before it is read below.
    std::thread([&] {
        // A scan on another thread without a capture must not reach this one.
        record_everything(nullptr);
        auto own = cv::ContentViews::for_file("other", "o");
        cv::record_vm_eval_normalized(&own, "other eval");
        other_own = std::move(own);
    }).join();

    // A fatal assertion, because the following lines dereference the optional.
    ASSERT_TRUE(other_own);
    EXPECT_EQ(other_own->path, "other");
    EXPECT_EQ(other_own->vm_eval_normalized, "other eval");

    EXPECT_EQ(mine.path, "main");
    EXPECT_EQ(mine.raw_normalized, "");
    EXPECT_FALSE(mine.vm_eval_normalized);
}

TEST(ContentViews, ToJsonOfNeverNormalizedFile) {
    // Invalid UTF-8 in path and content shows as U+FFFD; size counts the bytes.
    const auto views = cv::ContentViews::for_file("dir/\xff.php", "<?\xc3(\n");
    // The whole text is compared, which fixes the alphabetical key order, the two-space indent and
    // the missing final line feed. Views never recorded print as null, whereas raw_normalized
    // prints as an empty string.
    EXPECT_EQ(views.to_json(),
              "{\n"
              "  \"content_type\": \"\",\n"
              "  \"deobfuscated\": false,\n"
              "  \"path\": \"dir/\xef\xbf\xbd.php\",\n"
              "  \"size\": 5,\n"
              "  \"views\": {\n"
              "    \"deobfuscated_normalized\": null,\n"
              "    \"raw\": \"<?\xef\xbf\xbd(\\n\",\n"
              "    \"raw_goto_unwrapped_normalized\": null,\n"
              "    \"raw_normalized\": \"\",\n"
              "    \"vm_eval_normalized\": null\n"
              "  }\n"
              "}");
}

TEST(ContentViews, ToJsonDeobfuscatedFlagAndEscapes) {
    struct Case {
        const char* name;
        std::function<void(cv::ContentViews*)> record;
        bool deobfuscated;
    };
    // The flag is derived from the views: it is true once one of the three optional ones is
    // present. The first row stores only raw_normalized, so it stays false even though a
    // normalisation was recorded.
    const std::vector<Case> cases = {
        {"normalised only", [](cv::ContentViews* v) { cv::record_normalization(v, false, true, false, "", "n"); },
         false},
        {"sandbox", [](cv::ContentViews* v) { cv::record_normalization(v, true, false, true, "p", "d"); }, true},
        {"expansion", [](cv::ContentViews* v) { cv::record_deobfuscated_normalized(v, "d"); }, true},
        {"vm eval", [](cv::ContentViews* v) { cv::record_vm_eval_normalized(v, "e"); }, true},
        {"goto", [](cv::ContentViews* v) { cv::record_goto_unwrapped_normalized(v, "g"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto views = cv::ContentViews::for_file("p", "r");
        c.record(&views);
        const std::string json = views.to_json();
        EXPECT_NE(json.find(c.deobfuscated ? "\"deobfuscated\": true" : "\"deobfuscated\": false"),
                  std::string::npos)
            << json;
    }

    auto views = cv::ContentViews::for_file("p", "r");
    cv::record_normalization(&views, true, false, true, "a\"b\\c\td\x01\xe2\x82", "eval('x')");
    cv::record_vm_eval_normalized(&views, "\xe2\x82\xac");
    cv::record_goto_unwrapped_normalized(&views, "g");
    EXPECT_EQ(views.to_json(),
              "{\n"
              "  \"content_type\": \"php\",\n"
              "  \"deobfuscated\": true,\n"
              "  \"path\": \"p\",\n"
              "  \"size\": 1,\n"
              "  \"views\": {\n"
              "    \"deobfuscated_normalized\": \"eval('x')\",\n"
              "    \"raw\": \"r\",\n"
              "    \"raw_goto_unwrapped_normalized\": \"g\",\n"
              "    \"raw_normalized\": \"a\\\"b\\\\c\\td\\u0001\xef\xbf\xbd\",\n"
              "    \"vm_eval_normalized\": \"\xe2\x82\xac\"\n"
              "  }\n"
              "}");
}

}  // namespace
