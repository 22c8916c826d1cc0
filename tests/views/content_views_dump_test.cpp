#include "views/content_views_dump.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cv = scanner::content_views;

namespace {

// Leaves no capture behind for the next test on this thread.
struct ContentViewsTest : ::testing::Test {
    void SetUp() override { (void)cv::take(); }
    void TearDown() override { (void)cv::take(); }
};

void record_everything() {
    cv::record_normalization(true, false, true, "pre", "post");
    cv::record_deobfuscated_normalized("deob");
    cv::record_vm_eval_normalized("eval");
    cv::record_goto_unwrapped_normalized("goto");
}

TEST_F(ContentViewsTest, HooksWithoutCaptureAreIgnored) {
    record_everything();
    EXPECT_FALSE(cv::take().has_value());

    // A capture begun afterwards starts clean: nothing leaked in from before.
    cv::begin_for("f.php", "x");
    auto views = cv::take();
    ASSERT_TRUE(views);
    EXPECT_EQ(views->content_type, "");
    EXPECT_EQ(views->raw_normalized, "");
    EXPECT_FALSE(views->deobfuscated_normalized);
    EXPECT_FALSE(views->vm_eval_normalized);
    EXPECT_FALSE(views->raw_goto_unwrapped_normalized);
}

TEST_F(ContentViewsTest, BeginRecordTakeRoundTrip) {
    const std::string raw("a\0b", 3);
    cv::begin_for("/srv/x.php", raw);
    record_everything();
    auto views = cv::take();
    ASSERT_TRUE(views);
    EXPECT_EQ(views->path, "/srv/x.php");
    EXPECT_EQ(views->raw, raw);
    EXPECT_EQ(views->size, 3u);
    EXPECT_EQ(views->content_type, "php");
    EXPECT_EQ(views->raw_normalized, "pre");
    // The later hook replaced what record_normalization stored.
    EXPECT_EQ(views->deobfuscated_normalized, "deob");
    EXPECT_EQ(views->vm_eval_normalized, "eval");
    EXPECT_EQ(views->raw_goto_unwrapped_normalized, "goto");

    // take ended the capture: hooks are ignored and a second take finds nothing.
    record_everything();
    EXPECT_FALSE(cv::take().has_value());
}

TEST_F(ContentViewsTest, RecordNormalizationCases) {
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
        cv::begin_for("f", "raw");
        // A stale deobfuscated view must be cleared by a non-deobfuscated record.
        cv::record_deobfuscated_normalized("stale");
        cv::record_normalization(c.is_php, c.is_html, c.deobfuscated, "pre", "post");
        auto views = cv::take();
        ASSERT_TRUE(views);
        EXPECT_EQ(views->content_type, c.type);
        EXPECT_EQ(views->raw_normalized, c.raw_normalized);
        EXPECT_EQ(views->deobfuscated_normalized, c.deobfuscated_normalized);
    }
}

TEST_F(ContentViewsTest, BeginForDiscardsPreviousCapture) {
    cv::begin_for("old", "old bytes");
    record_everything();
    cv::begin_for("new", "nb");
    auto views = cv::take();
    ASSERT_TRUE(views);
    EXPECT_EQ(views->path, "new");
    EXPECT_EQ(views->raw, "nb");
    EXPECT_EQ(views->size, 2u);
    EXPECT_EQ(views->raw_normalized, "");
    EXPECT_FALSE(views->deobfuscated_normalized);
    EXPECT_FALSE(views->vm_eval_normalized);
    EXPECT_FALSE(views->raw_goto_unwrapped_normalized);
}

TEST_F(ContentViewsTest, CaptureIsPerThread) {
    cv::begin_for("main", "m");
    std::optional<cv::ContentViews> other_before, other_own;
    std::thread([&] {
        // This thread has no capture: its hooks must not reach the main thread's.
        record_everything();
        other_before = cv::take();
        cv::begin_for("other", "o");
        cv::record_vm_eval_normalized("other eval");
        other_own = cv::take();
    }).join();
    // A capture left active when its thread ends is freed with the thread.
    std::thread([] { cv::begin_for("abandoned", "a"); }).join();

    EXPECT_FALSE(other_before);
    ASSERT_TRUE(other_own);
    EXPECT_EQ(other_own->path, "other");
    EXPECT_EQ(other_own->vm_eval_normalized, "other eval");

    auto mine = cv::take();
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->path, "main");
    EXPECT_EQ(mine->raw_normalized, "");
    EXPECT_FALSE(mine->vm_eval_normalized);
}

TEST_F(ContentViewsTest, ToJsonOfNeverNormalizedFile) {
    // Invalid UTF-8 in path and content shows as U+FFFD; size counts the bytes.
    cv::begin_for("dir/\xff.php", "<?\xc3(\n");
    auto views = cv::take();
    ASSERT_TRUE(views);
    EXPECT_EQ(views->to_json(),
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

TEST_F(ContentViewsTest, ToJsonDeobfuscatedFlagAndEscapes) {
    struct Case {
        const char* name;
        std::function<void()> record;
        bool deobfuscated;
    };
    const std::vector<Case> cases = {
        {"normalised only", [] { cv::record_normalization(false, true, false, "", "n"); }, false},
        {"sandbox", [] { cv::record_normalization(true, false, true, "p", "d"); }, true},
        {"expansion", [] { cv::record_deobfuscated_normalized("d"); }, true},
        {"vm eval", [] { cv::record_vm_eval_normalized("e"); }, true},
        {"goto", [] { cv::record_goto_unwrapped_normalized("g"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cv::begin_for("p", "r");
        c.record();
        auto views = cv::take();
        ASSERT_TRUE(views);
        const std::string json = views->to_json();
        EXPECT_NE(json.find(c.deobfuscated ? "\"deobfuscated\": true" : "\"deobfuscated\": false"),
                  std::string::npos)
            << json;
    }

    cv::begin_for("p", "r");
    cv::record_normalization(true, false, true, "a\"b\\c\td\x01\xe2\x82", "eval('x')");
    cv::record_vm_eval_normalized("\xe2\x82\xac");
    cv::record_goto_unwrapped_normalized("g");
    auto views = cv::take();
    ASSERT_TRUE(views);
    EXPECT_EQ(views->to_json(),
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
