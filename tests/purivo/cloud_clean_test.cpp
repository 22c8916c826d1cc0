/*
 * Runs a CloudAvClient against a local HTTP fake and judges it by what the fake received, what the
 * call returned, what was logged and how long its back-off window grew. The window is the
 * yardstick for whether a failure was recorded: 60 s means none, 120 s one and 240 s two. A test
 * starts the fake first, because the client is built from its address, then may install a
 * TestClock so that windows and the download budget pass without waiting. A log capture sees only
 * what follows it, so the place where it is created decides which messages a check covers.
 */
#include "purivo/cloud_clean.hpp"

#include <atomic>
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"
#include "utils/digest.hpp"

namespace cloud_clean_test {

using purivo::cloud_clean::CloudAvClient;
using purivo::cloud_clean::CloudAvHooks;
using purivo::cloud_clean::CloudAvOptions;
using purivo::cloud_clean::CloudCleanResult;
using namespace std::chrono_literals;

const std::string CLEAN_BYTES = "<?php echo 'clean';\n";

CloudAvClient make_cloudav(const support::FakeHttpServer& server, std::string token = "tok-1",
                           CloudAvHooks hooks = {}, CloudAvOptions options = {}) {
    // A reader that finds no token makes a 401 final, as there is nothing new to try again with;
    // tests of the retry pass their own.
    if (!hooks.read_token) hooks.read_token = [] { return std::optional<std::string>(); };
    // The extra slash makes the tests built here also cover the trimming of the base address: the
    // URLs are expected to hold a single slash before api.
    auto client = CloudAvClient::create(server.url() + "/", std::move(token), std::move(hooks), options);
    if (!client) throw std::runtime_error("no client");
    return std::move(*client);
}

// The client's clock, moved on by the test (and by a fake's handler, on the server's
// thread) instead of by waiting.
class TestClock {
public:
    // The client is given this object's address, so the clock has to stay where it is and outlive
    // every call that asks for the time. It goes in before the first request; later, one window
    // would mix real and test time.
    void install(CloudAvClient& client) {
        client.backoff().now = [this] { return start_ + std::chrono::nanoseconds(offset_.load()); };
    }
    void advance(std::chrono::nanoseconds by) { offset_ += by.count(); }

private:
    // Read once, so time stands still between calls to advance and the 119 s and 121 s steps
    // around a 120 s window are exact.
    purivo::cloud_common::Backoff::Clock::time_point start_ = purivo::cloud_common::Backoff::Clock::now();
    std::atomic<std::int64_t> offset_{0};
};

// The reply's two maps are merged by key: h1 is in both and gets both hashes, h2 has only a patch,
// and h3 is kept although it was not asked about, which is why two hashes give three results.
TEST(CloudAvClient, LookupSendsAllDigestsWithTheTokenAndReadsCleanAndPatchHashes) {
    support::FakeHttpServer server([](const support::FakeHttpRequest&) {
        return support::FakeHttpAnswer{.body = R"({"result":{"h1":"c1","h3":"c3"},"patches":{"h1":"p1","h2":"p2"}})"};
    });
    // Captured from before the client exists, since its first message is logged while it is being
    // created, and with debug on so that the token check below covers the detailed output too.
    support::LogCapture log("purivo=debug");
    auto client = make_cloudav(server);
    EXPECT_EQ(client.clean_url(), server.url() + "/api/v2/hashes/clean");
    EXPECT_EQ(client.file_url(), server.url() + "/api/v2/hashes/file");
    const auto results = client.lookup_clean_hashes({"h1", "h2"});

    ASSERT_EQ(server.request_count(), 1U);
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/v2/hashes/clean");
    EXPECT_EQ(request.header("X-Auth"), "tok-1");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.body, R"({"hashes":["h1","h2"]})");
    ASSERT_EQ(results.size(), 3U);
    EXPECT_EQ(results.at("h1"), (CloudCleanResult{.clean_hash = "c1", .patch_hash = "p1"}));
    EXPECT_EQ(results.at("h2"), (CloudCleanResult{.patch_hash = "p2"}));
    EXPECT_EQ(results.at("h3"), (CloudCleanResult{.clean_hash = "c3"}));
    EXPECT_TRUE(log.has_message("CloudAV client initialized (base: " + server.url() + ")")) << log.lines();
    EXPECT_TRUE(log.has_message("CloudAV lookup: 3 results from 2 hashes")) << log.lines();
    EXPECT_FALSE(log.contains("tok-1")) << log.lines();
}

TEST(CloudAvClient, LookupRepliesThatSucceedOrFail) {
    struct Case {
        support::FakeHttpAnswer answer;
        std::size_t entries;
        std::string failure;  // empty: a success
    };
    // A null result passes if patches are there, and a null error counts as no error, but a null
    // patches field is a parse error. With neither result nor patches the reply fails, and a set
    // error fails it even beside a usable result. A key given twice is refused rather than letting
    // one value win.
    const Case cases[] = {
        {{.body = R"({"patches":{"a":"b"}})"}, 1, ""},
        {{.body = R"({"result":{}})"}, 0, ""},
        {{.body = R"({"result":null,"patches":{"a":"b"},"error":null})"}, 1, ""},
        {{.body = R"({})"}, 0, "API server returned error! Cannot find \"result\" field."},
        {{.body = R"({"result":null})"}, 0, "API server returned error! Cannot find \"result\" field."},
        {{.body = R"({"result":{"a":"b"},"error":"nope"})"}, 0, "API server returned error"},
        {{.body = R"({"result":{},"patches":null})"}, 0, "JSON parse error: "},
        {{.body = R"({"result":{"a":1}})"}, 0, "JSON parse error: "},
        {{.body = R"({"result":{"a":"b","a":"c"}})"}, 0, "JSON parse error: "},
        {{.body = R"([])"}, 0, "JSON parse error: "},
        {{.body = ""}, 0, "JSON parse error: "},
        {{.status = 401, .body = "{}"}, 0, "API error: 401 Unauthorized"},
        {{.status = 503, .body = "{}"}, 0, "API error: 503 Service Unavailable"},
        {{.body = std::string(100, 'x'), .cut_body = true}, 0, "HTTP error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.body.substr(0, 50));
        // A fresh fake and client for each case: a failure recorded in one would otherwise hold
        // off the request of the next.
        support::FakeHttpServer server([&](const support::FakeHttpRequest&) { return c.answer; });
        support::LogCapture log;
        auto client = make_cloudav(server);
        EXPECT_EQ(client.lookup_clean_hashes({"a"}).size(), c.entries);
        if (c.failure.empty()) {
            EXPECT_EQ(client.backoff_secs(), 60U);
            EXPECT_FALSE(log.contains("WARN")) << log.lines();
        } else {
            EXPECT_EQ(client.backoff_secs(), 120U);
            EXPECT_TRUE(log.contains("WARN purivo::cloud_clean: CloudAV: " + c.failure)) << log.lines();
        }
    }
}

// One window for the whole client: each download could cost the request limit, so a
// service that just failed is not asked for files either until the window has passed.
TEST(CloudAvClient, ARecordedFailureHoldsOffLookupsAndDownloadsForItsWindow) {
    const std::string digest = utils::sha256_hex(CLEAN_BYTES);
    support::FakeHttpServer server([&](const support::FakeHttpRequest& r) {
        // Lookups fail and downloads would succeed, so a refused download can only come from the
        // window the lookup opened.
        if (r.method == "POST") return support::FakeHttpAnswer{.status = 502, .body = "x"};
        return support::FakeHttpAnswer{.body = CLEAN_BYTES, .content_type = "application/octet-stream"};
    });
    auto client = make_cloudav(server);
    TestClock clock;
    clock.install(client);
    EXPECT_TRUE(client.lookup_clean_hashes({"a"}).empty());
    EXPECT_TRUE(client.lookup_clean_hashes({"a"}).empty());
    EXPECT_FALSE(client.download_file(digest).has_value());
    EXPECT_EQ(server.request_count(), 1U);
    EXPECT_TRUE(client.lookup_clean_hashes({}).empty());
    // 119 s is still inside the 120 s window; the further 2 s make 121 s and the download goes
    // out.
    clock.advance(119s);
    EXPECT_FALSE(client.download_file(digest).has_value());
    EXPECT_EQ(server.request_count(), 1U);
    clock.advance(2s);
    EXPECT_EQ(client.download_file(digest), CLEAN_BYTES);
    EXPECT_EQ(server.request_count(), 2U);
    client.lookup_clean_hashes({"a"});
    EXPECT_EQ(server.request_count(), 3U);
}

TEST(CloudAvClient, DownloadReturnsTheCopyOnlyWhenItsDigestMatches) {
    const std::string digest = utils::sha256_hex(CLEAN_BYTES);
    // The handler reads this when a request arrives, so each case sets it before it starts its
    // download.
    std::string served;
    support::FakeHttpServer server([&](const support::FakeHttpRequest&) {
        return support::FakeHttpAnswer{.body = served, .content_type = "application/octet-stream"};
    });
    support::LogCapture log;
    auto client = make_cloudav(server);
    struct Case {
        std::string body;
        std::string asked;
        bool accepted;
        std::string warning;
    };
    std::string upper = digest;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Letter case in the digest asked for makes no difference. The empty body is refused even
    // though its digest matches, so emptiness is a test of its own.
    const Case cases[] = {
        {CLEAN_BYTES, digest, true, ""},
        {CLEAN_BYTES, upper, true, ""},
        {CLEAN_BYTES + "tampered", digest, false, "does not match its digest"},
        {"", utils::sha256_hex(""), false, "is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        served = c.body;
        const auto got = client.download_file(c.asked);
        EXPECT_EQ(got.has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(*got, c.body);
        }
        if (!c.warning.empty()) {
            EXPECT_TRUE(log.contains(c.warning)) << log.lines();
        }
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4U);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/api/v2/hashes/file/" + digest);
    EXPECT_EQ(requests[0].header("X-Auth"), "tok-1");
    // A wrong or empty copy is no recorded failure: the service stays open to the next download.
    EXPECT_EQ(client.backoff_secs(), 60U);
}

TEST(CloudAvClient, ADigestThatIsNotSixtyFourHexDigitsNeverReachesTheUrl) {
    support::FakeHttpServer server([](const support::FakeHttpRequest&) { return support::FakeHttpAnswer{.body = "x"}; });
    auto client = make_cloudav(server);
    // Length and alphabet both count: 63 digits are too few, 64 times g has the right length but
    // no hex digit, 60 digits plus five characters make 65, and 63 plus a question mark make 64
    // with one bad character.
    const std::string bad[] = {"", "../clean", std::string(63, 'a'), std::string(64, 'g'),
                               std::string(60, 'a') + "%2e%2", std::string(63, 'a') + "?"};
    for (const auto& digest : bad) EXPECT_FALSE(client.download_file(digest).has_value()) << digest;
    EXPECT_EQ(server.request_count(), 0U);
}

// The first request carries tok-1 and gets 401, the token is read once, and the second carries
// tok-2: two requests and one read for one download.
TEST(CloudAvClient, A401IsRetriedOnceWithTheTokenReadAgain) {
    const std::string digest = utils::sha256_hex(CLEAN_BYTES);
    support::FakeHttpServer server([&](const support::FakeHttpRequest& r) {
        if (r.header("X-Auth") != "tok-2") return support::FakeHttpAnswer{.status = 401, .body = "{}"};
        return support::FakeHttpAnswer{.body = CLEAN_BYTES, .content_type = "application/octet-stream"};
    });
    int reads = 0;
    auto client = make_cloudav(server, "tok-1", {.read_token = [&] {
                                                    ++reads;
                                                    return std::optional<std::string>("tok-2");
                                                }});
    support::LogCapture log;
    EXPECT_EQ(client.download_file(digest), CLEAN_BYTES);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(client.token(), "tok-2");
    EXPECT_EQ(server.request_count(), 2U);
    // The new token is kept for later calls.
    client.lookup_clean_hashes({"a"});
    EXPECT_EQ(server.requests().back().header("X-Auth"), "tok-2");
    EXPECT_FALSE(log.contains("tok-")) << log.lines();
}

// With no new token to offer, the request is not repeated, hence the single request.
TEST(CloudAvClient, A401WithoutAFreshTokenKeepsTheOldOneAndIsNotRecorded) {
    support::FakeHttpServer server([](const support::FakeHttpRequest&) {
        return support::FakeHttpAnswer{.status = 401, .body = "{}"};
    });
    auto client = make_cloudav(server);
    support::LogCapture log;
    EXPECT_FALSE(client.download_file(std::string(64, 'a')).has_value());
    EXPECT_EQ(server.request_count(), 1U);
    EXPECT_EQ(client.token(), "tok-1");
    EXPECT_TRUE(log.has_message("CloudAV token refresh failed (file may be unreadable after privilege drop); "
                                "keeping existing token"))
        << log.lines();
    EXPECT_TRUE(log.has_message("CloudAV download failed for " + std::string(64, 'a') + ": 401 Unauthorized"))
        << log.lines();
    // A 401 on a download leaves the window at 60, while the same status on a lookup is recorded
    // and doubles it.
    EXPECT_EQ(client.backoff_secs(), 60U);
}

TEST(CloudAvClient, DownloadFailuresAndTheirEffectOnTheBackoff) {
    const std::string digest(64, 'b');
    struct Case {
        support::FakeHttpAnswer answer;
        std::string message;
        bool recorded;
    };
    // What counts as a failure of the service is a 503 or a broken body; a 404 or an oversized
    // file concerns that one file and leaves the others free to be asked for. The limit is 15 *
    // 1024 * 1024 = 15728640 bytes. A plain body announces its size, so the message can name
    // 15728641, whereas a chunked one is only found too large while it is read and the message
    // says more than the limit.
    const Case cases[] = {
        {{.status = 404, .body = "gone"}, "WARN purivo::cloud_clean: CloudAV download failed for " + digest + ": 404 Not Found", false},
        {{.status = 503, .body = "busy"}, "CloudAV: download failed for " + digest + ": 503 Service Unavailable", true},
        {{.body = std::string(purivo::cloud_clean::MAX_DOWNLOAD_BYTES + 1, 'z')},
         "CloudAV file too large: 15728641 bytes (limit 15728640)", false},
        {{.body = std::string(purivo::cloud_clean::MAX_DOWNLOAD_BYTES + 1, 'z'), .chunked = true},
         "CloudAV download exceeded size limit: more than 15728640 bytes", false},
        // A success status and then a body that breaks off is a failure of the service.
        {{.body = std::string(400, 'x'), .cut_body = true}, "CloudAV: download error for " + digest + ": ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        support::FakeHttpServer server([&](const support::FakeHttpRequest&) { return c.answer; });
        auto client = make_cloudav(server);
        support::LogCapture log;
        EXPECT_FALSE(client.download_file(digest).has_value());
        if (!c.message.empty()) {
            EXPECT_TRUE(log.contains(c.message)) << log.lines();
        }
        EXPECT_EQ(client.backoff_secs(), c.recorded ? 120U : 60U);
    }
}

// The counterpart of the oversized cases: exactly 15728640 bytes pass and one more does not, both
// with an announced length and in chunks, since the two take different checks.
TEST(CloudAvClient, TheDownloadLimitItselfIsAccepted) {
    const std::string body(purivo::cloud_clean::MAX_DOWNLOAD_BYTES, 'q');
    const std::string digest = utils::sha256_hex(body);
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked);
        support::FakeHttpServer server([&](const support::FakeHttpRequest&) {
            return support::FakeHttpAnswer{.body = body, .content_type = "application/octet-stream", .chunked = chunked};
        });
        auto client = make_cloudav(server);
        const auto got = client.download_file(digest);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->size(), body.size());
    }
}

TEST(CloudAvClient, AnOversizedLookupReplyIsAFailure) {
    support::FakeHttpServer server([](const support::FakeHttpRequest&) {
        // Valid JSON apart from its size: the value alone fills the limit and the text around it
        // goes over. Were the size not checked, the lookup would succeed.
        std::string body = R"({"result":{"a":")" + std::string(purivo::cloud_common::MAX_REPLY_BYTES, 'c') + R"("}})";
        return support::FakeHttpAnswer{.body = std::move(body), .chunked = true};
    });
    auto client = make_cloudav(server);
    support::LogCapture log;
    EXPECT_TRUE(client.lookup_clean_hashes({"a"}).empty());
    EXPECT_TRUE(log.contains("CloudAV: HTTP error: ")) << log.lines();
    EXPECT_EQ(client.backoff_secs(), 120U);
}

TEST(CloudAvClient, ATransportFailureOfADownloadIsRecordedAndADisabledClientSendsNothing) {
    support::FakeHttpServer server([](const support::FakeHttpRequest&) { return support::FakeHttpAnswer{}; });
    const std::string url = server.url();
    server.stop();
    auto client = CloudAvClient::create(url, "tok", {.read_token = [] { return std::optional<std::string>(); }});
    ASSERT_TRUE(client.has_value());
    TestClock clock;
    clock.install(*client);
    support::LogCapture log;
    const std::string digest(64, 'c');
    // Each failure doubles the window, 120, 240, 480, and the fourth disables the client. Moving
    // on by the current window plus one second lets every attempt through; without that the later
    // ones would be held off and not counted.
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(client->download_file(digest).has_value());
        clock.advance(std::chrono::seconds(client->backoff_secs() + 1));
    }
    EXPECT_TRUE(log.contains("CloudAV: download error for " + digest + ": ")) << log.lines();
    EXPECT_TRUE(client->disabled());
    EXPECT_TRUE(log.has_message("CloudAV disabled due to repeated errors")) << log.lines();
    EXPECT_TRUE(client->lookup_clean_hashes({"a"}).empty());
}

}  // namespace cloud_clean_test

namespace cloud_clean_test {

TEST(CloudAvClient, ATokenThatIsNotAHeaderValueFailsEachRequestWithoutSendingIt) {
    support::FakeHttpServer server([](const support::FakeHttpRequest&) {
        return support::FakeHttpAnswer{.body = R"({"result":{}})"};
    });
    // A line break would end the header and start a second one, so a token holding it cannot be
    // sent as a header value.
    auto client = make_cloudav(server, "tok\r\nX-Injected: 1");
    TestClock clock;
    clock.install(client);
    support::LogCapture log;
    EXPECT_TRUE(client.lookup_clean_hashes({"a"}).empty());
    // Past the 120 s window of the failed lookup, so that the download makes its own attempt and
    // records its own failure.
    clock.advance(121s);
    EXPECT_FALSE(client.download_file(std::string(64, 'd')).has_value());
    EXPECT_EQ(server.request_count(), 0U);
    EXPECT_TRUE(log.contains("CloudAV: HTTP error: ")) << log.lines();
    EXPECT_TRUE(log.contains("CloudAV: download error for ")) << log.lines();
    // The error text must not quote the refused value, as it is the token.
    EXPECT_FALSE(log.contains("X-Injected")) << log.lines();
    EXPECT_EQ(client.backoff_secs(), 240U);
}

// A service that answers 200 and then holds the body back: each such download used
// to cost the whole request limit, silently, file after file.
TEST(CloudAvClient, ABodyThatStallsOrTricklesAfterA200IsAFailureThatHoldsOffTheNextDownload) {
    const std::string digest(64, 'e');
    for (const auto pace : {support::BodyPace::Stall, support::BodyPace::Trickle}) {
        SCOPED_TRACE(static_cast<int>(pace));
        support::FakeHttpServer server([&](const support::FakeHttpRequest&) {
            return support::FakeHttpAnswer{
                .body = std::string(64 * 1024, 'x'), .content_type = "application/octet-stream", .pace = pace};
        });
        // The client gives up long before the fake would (BODY_HOLD_LIMIT).
        auto client = make_cloudav(server, "tok-1", {}, {.request_timeout = 300ms});
        // The test clock stands still during these downloads, so the 300 ms limit is one of real
        // time; this clock governs only the back-off window and the budget.
        TestClock clock;
        clock.install(client);
        support::LogCapture log;
        // Trickle keeps sending bytes, so a limit on silence alone would not end it; the limit has
        // to cover the whole request.
        EXPECT_FALSE(client.download_file(digest).has_value());
        EXPECT_TRUE(log.contains("WARN purivo::cloud_clean: CloudAV: download error for " + digest + ": Timeout"))
            << log.lines();
        EXPECT_EQ(client.backoff_secs(), 120U);
        EXPECT_FALSE(client.download_file(digest).has_value());
        EXPECT_EQ(server.request_count(), 1U) << "the next download waits out the window";
        clock.advance(121s);
        EXPECT_FALSE(client.download_file(digest).has_value());
        EXPECT_EQ(server.request_count(), 2U);
        EXPECT_EQ(client.backoff_secs(), 240U);
    }
}

// Slow downloads that each succeed add up too: past the run's budget the client asks
// for no more, and says so once.
TEST(CloudAvClient, DownloadsStopOnceTheRunsBudgetIsSpent) {
    const std::string digest = utils::sha256_hex(CLEAN_BYTES);
    TestClock clock;
    support::FakeHttpServer server([&](const support::FakeHttpRequest&) {
        clock.advance(100s);
        return support::FakeHttpAnswer{.body = CLEAN_BYTES, .content_type = "application/octet-stream"};
    });
    auto client = make_cloudav(server);
    clock.install(client);
    support::LogCapture log;
    // The steps of 100 s below fit only this budget.
    ASSERT_EQ(purivo::cloud_clean::DOWNLOAD_BUDGET, 300s);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client.download_file(digest), CLEAN_BYTES) << i;
    EXPECT_EQ(client.download_time(), 300s);
    // Said as the third download uses up the budget, before another one is asked for.
    EXPECT_TRUE(log.has_message("CloudAV downloads stopped: the run's download time limit of 300 s is spent; the "
                                "remaining files are cleaned by the signatures"))
        << log.lines();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(client.download_file(digest).has_value());
    EXPECT_EQ(server.request_count(), 3U);
    EXPECT_EQ(log.count("downloads stopped"), 1U) << log.lines();
    EXPECT_EQ(client.backoff_secs(), 60U) << "a spent budget is no failure of the service";

    // A smaller budget, as the options give it.
    support::FakeHttpServer other([&](const support::FakeHttpRequest&) {
        clock.advance(100s);
        return support::FakeHttpAnswer{.body = CLEAN_BYTES, .content_type = "application/octet-stream"};
    });
    // The first download leaves 50 s, so the second may still start and its copy is kept although
    // it brings the total to 200 s. The budget is tested before a download, and the third is
    // refused.
    auto small = make_cloudav(other, "tok-1", {}, {.download_budget = 150s});
    clock.install(small);
    EXPECT_EQ(small.download_file(digest), CLEAN_BYTES);
    EXPECT_EQ(small.download_file(digest), CLEAN_BYTES);
    EXPECT_FALSE(small.download_file(digest).has_value());
    EXPECT_EQ(other.request_count(), 2U);
}

// The last download of a budget gets only what is left of it, not the request limit:
// here 300 ms, so it times out while the fake still holds its body back.
TEST(CloudAvClient, NoDownloadIsGivenMoreThanWhatIsLeftOfTheBudget) {
    const std::string digest = utils::sha256_hex(CLEAN_BYTES);
    TestClock clock;
    support::FakeHttpServer server([&](const support::FakeHttpRequest& r) {
        if (r.path.ends_with(digest)) {
            // Leaves 300 s less 299.7 s, that is 300 ms, as the time limit of the next download.
            clock.advance(purivo::cloud_clean::DOWNLOAD_BUDGET - 300ms);
            return support::FakeHttpAnswer{.body = CLEAN_BYTES, .content_type = "application/octet-stream"};
        }
        return support::FakeHttpAnswer{
            .body = std::string(64 * 1024, 'x'), .content_type = "application/octet-stream", .pace = support::BodyPace::Stall};
    });
    auto client = make_cloudav(server);
    clock.install(client);
    support::LogCapture log;
    EXPECT_EQ(client.download_file(digest), CLEAN_BYTES);
    EXPECT_FALSE(client.download_file(std::string(64, 'f')).has_value());
    EXPECT_TRUE(log.contains("CloudAV: download error for " + std::string(64, 'f') + ": Timeout")) << log.lines();
}

}  // namespace cloud_clean_test
