/*
 * Checks the back-off arithmetic and the helpers for digests, replies and addresses without any
 * server. The back-off tests run on a hand-moved clock, recording failures and then asking whether
 * the next request is admitted.
 */
#include "purivo/cloud_common.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"

namespace cloud_common_test {

using purivo::cloud_common::Backoff;
using namespace std::chrono_literals;

// A back-off whose clock only moves when the test says so.
struct ManualBackoff {
    Backoff::Clock::time_point now = Backoff::Clock::now();
    Backoff backoff;
    // The lambda reads this object's own field, so a copy would still follow the original's time.
    ManualBackoff() {
        backoff.now = [this] { return now; };
    }
    void fail() { backoff.record("purivo::test", "T: ", "T disabled", "boom"); }
};

TEST(CloudBackoff, WindowDoublesFromSixtyAndTheFourthFailureDisables) {
    ManualBackoff b;
    EXPECT_TRUE(b.backoff.admits());
    // The starting 60 is doubled before it is used, so the first window is already 120.
    const std::uint64_t windows[] = {120, 240, 480};
    for (const auto window : windows) {
        b.fail();
        EXPECT_EQ(b.backoff.backoff_secs, window);
        EXPECT_FALSE(b.backoff.disabled);
    }
    support::LogCapture log;
    b.fail();
    EXPECT_TRUE(b.backoff.disabled);
    // 480 doubled would be 960; the window is capped at 600.
    EXPECT_EQ(b.backoff.backoff_secs, 600U);
    EXPECT_TRUE(log.has_message("T: boom")) << log.lines();
    EXPECT_TRUE(log.has_message("T disabled")) << log.lines();
    // Far past 600 s, yet disabling does not wear off.
    b.now += 10000s;
    EXPECT_FALSE(b.backoff.admits());
}

TEST(CloudBackoff, AdmitsAgainOnlyOnceTheWindowHasPassed) {
    ManualBackoff b;
    b.fail();
    const auto failed_at = b.now;
    struct Case {
        std::chrono::seconds later;
        bool admitted;
    };
    // The end belongs to the open side: at exactly 120 s requests pass again.
    const Case cases[] = {{0s, false}, {119s, false}, {120s, true}, {121s, true}};
    for (const auto& c : cases) {
        b.now = failed_at + c.later;
        EXPECT_EQ(b.backoff.admits(), c.admitted) << c.later.count();
    }
    // A later failure measures its window from its own time, at the doubled size.
    b.now = failed_at + 121s;
    // Now 240 s: still closed at 239, open at 241.
    b.fail();
    b.now += 239s;
    EXPECT_FALSE(b.backoff.admits());
    b.now += 2s;
    EXPECT_TRUE(b.backoff.admits());
}

TEST(CloudDigest, OnlySixtyFourHexDigitsAreADigest) {
    const std::string good(64, 'a');
    EXPECT_TRUE(purivo::cloud_common::is_sha256_digest(good));
    EXPECT_TRUE(purivo::cloud_common::is_sha256_digest(std::string(32, 'F') + std::string(32, '0')));
    // The path case is 25 + 39 = 64 characters long, so only its characters give it away.
    const std::string bad[] = {
        "", std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
        "../../api/v2/hashes/clean" + std::string(39, 'a'), std::string(63, 'a') + "/",
        std::string(63, 'a') + "?", std::string(63, 'a') + std::string(1, '\0'),
    };
    for (const auto& text : bad) EXPECT_FALSE(purivo::cloud_common::is_sha256_digest(text)) << text;
}

TEST(CloudReply, ADuplicatedKeyOrBrokenJsonIsAnError) {
    // A key repeats only within one object: the two k keys sit in separate objects and are fine.
    EXPECT_TRUE(purivo::cloud_common::parse_reply(R"({"result":{"a":"b"},"x":[{"k":1},{"k":2}]})").has_value());
    const char* bad[] = {R"({"result":{},"result":{}})", R"({"result":{"a":"b","a":"c"}})", "{", "", "[1,]"};
    for (const char* body : bad) EXPECT_FALSE(purivo::cloud_common::parse_reply(body).has_value()) << body;
    EXPECT_EQ(purivo::cloud_common::hashes_body({"a", "b"}), R"({"hashes":["a","b"]})");
    EXPECT_EQ(purivo::cloud_common::trim_base_url("http://h:1///"), "http://h:1");
}

}  // namespace cloud_common_test
