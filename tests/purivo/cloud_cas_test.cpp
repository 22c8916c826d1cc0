/*
 * Runs CasClient against a local fake HTTP server and checks the requests it sends, the results it
 * builds and how it reacts to failures. A reply names hashes by their position in the batch, and
 * the client maps those positions back to digests that key the result map. A failed request is
 * logged and lengthens the backoff from 60 to 120 seconds, and a fourth failure switches the
 * client off. The backoff belongs to the client object, so tests that check it start with a new
 * client.
 */
#include "purivo/cloud_cas.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"

namespace cloud_cas_test {

using purivo::cloud_cas::CasClient;
using purivo::cloud_cas::CasResult;
using namespace std::chrono_literals;

// Pads the number with zeros to 64 characters, so 12 becomes 62 zeros followed by "12". Distinct
// numbers give distinct digests, which lets a test work out the key for a position.
std::string digest_n(std::size_t i) {
    std::string n = std::to_string(i);
    return std::string(64 - n.size(), '0') + n;
}

std::vector<std::string> digests(std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(digest_n(i));
    return out;
}

support::FakeHttpAnswer json_answer(std::string body) { return support::FakeHttpAnswer{.body = std::move(body)}; }

// The added "//" makes clients start from a URL with extra slashes, which must be gone before the
// API path is appended. It throws because the fatal gtest assertions work only in functions
// returning void.
CasClient make_client(const support::FakeHttpServer& server) {
    auto client = CasClient::create(server.url() + "//");
    if (!client) throw std::runtime_error("no client");
    return std::move(*client);
}

TEST(CasClient, SendsOneBatchAndAppliesWhiteBlackAndVulnerable) {
    support::FakeHttpServer server([](const support::FakeHttpRequest&) {
        // For three hashes, position 5 is out of range and must add no entry. Lists pair by order:
        // "x" goes to hash 0, the first black position, and hash 1 is black without a verdict. The
        // one id list goes to hash 2, the first vulnerable position, leaving hash 0 vulnerable
        // with no ids. Ids that aren't strings are kept as their JSON text, so 123 becomes "123".
        return json_answer(R"({"error":null,"result":{"white":[2],"black":[0,1,5],"verdicts_black":["x"],
            "vulnerable":[2,0],"vulnerable_vulnerability_ids":[[123,"CVE-1",true,{"a":1}]]}})");
    });
    // Capture has to begin before the client is made, because the message logged on creation is
    // checked below.
    support::LogCapture log("purivo=debug");
    auto client = make_client(server);
    EXPECT_EQ(client.url(), server.url() + "/api/hashes/check");
    const auto results = client.check_hashes(digests(3));

    ASSERT_EQ(server.request_count(), 1U);
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/hashes/check?server_id=VARDEXLITE&indexed=1");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_FALSE(request.header("X-Auth").has_value());
    EXPECT_EQ(request.body, nlohmann::json({{"hashes", digests(3)}}).dump());

    ASSERT_EQ(results.size(), 3U);
    EXPECT_EQ(results.at(digest_n(0)), (CasResult{.vulnerability_ids = {}, .verdict = "x", .black = true,
                                                   .vulnerable = true}));
    EXPECT_EQ(results.at(digest_n(1)), (CasResult{.black = true}));
    EXPECT_EQ(results.at(digest_n(2)),
              (CasResult{.vulnerability_ids = {"123", "CVE-1", "true", R"({"a":1})"}, .white = true,
                         .vulnerable = true}));
    EXPECT_TRUE(log.has_message("CAS client initialized (url: " + server.url() + "/api/hashes/check)"))
        << log.lines();
    EXPECT_TRUE(log.has_message("CAS check: 3 results from 3 hashes")) << log.lines();
}

TEST(CasClient, SplitsIntoBatchesOfFiveThousandWithPositionsPerBatch) {
    support::FakeHttpServer server([](const support::FakeHttpRequest&) {
        // Position 5000 is one past the end of a full batch, so only position 0 counts in each of
        // the three. Were positions taken over the whole list, the first reply would mark
        // all[5000] with "b" instead of "a".
        return json_answer(R"({"result":{"black":[0,5000],"verdicts_black":["a","b"]}})");
    });
    auto client = make_client(server);
    const auto all = digests(12001);
    const auto results = client.check_hashes(all);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3U);
    const std::size_t sizes[] = {5000, 5000, 2001};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(nlohmann::json::parse(requests[i].body).at("hashes").size(), sizes[i]);
    }
    ASSERT_EQ(results.size(), 3U);
    for (const std::size_t first : {0, 5000, 10000}) {
        EXPECT_EQ(results.at(all[first]).verdict, "a");
    }
}

TEST(CasClient, AFailingSecondBatchKeepsTheFirstAndSendsNoThird) {
    support::FakeHttpServer server([](const support::FakeHttpRequest& r) {
        // The batches are told apart by their first hash: only the first batch starts with digest
        // 0.
        const bool first = nlohmann::json::parse(r.body).at("hashes").at(0) == digest_n(0);
        if (first) return json_answer(R"({"result":{"white":[1]}})");
        return support::FakeHttpAnswer{.status = 503, .body = "down"};
    });
    support::LogCapture log;
    auto client = make_client(server);
    const auto results = client.check_hashes(digests(12001));
    // Two requests out of a possible three show that the failure ends the run, while the entry
    // from the first batch is still returned.
    EXPECT_EQ(server.request_count(), 2U);
    ASSERT_EQ(results.size(), 1U);
    EXPECT_TRUE(results.at(digest_n(1)).white);
    EXPECT_TRUE(log.has_message("CAS API error: API returned 503 Service Unavailable")) << log.lines();
    EXPECT_EQ(client.backoff_secs(), 120U);
}

TEST(CasClient, BadRepliesAreRecordedFailuresWithTheirMessages) {
    struct Case {
        support::FakeHttpAnswer answer;
        std::string message;
    };
    // A missing result and a null one give the same message. Wrong types, a negative position and
    // a duplicate key count as parse errors, while a body cut short fails earlier, as an HTTP
    // error. Messages ending in a colon and space are prefixes, leaving the detail after them
    // open.
    const Case cases[] = {
        {{.status = 404, .body = "{}"}, "API returned 404 Not Found"},
        {{.body = R"({"result":null})"}, "API server returned error! Cannot find field \"result\"."},
        {{.body = R"({})"}, "API server returned error! Cannot find field \"result\"."},
        {{.body = R"({"error":"quota","result":{}})"}, "API server returned error"},
        {{.body = R"({"result":{"white":null}})"}, "JSON parse error: "},
        {{.body = R"({"result":{"black":[-1]}})"}, "JSON parse error: "},
        {{.body = R"({"result":{"verdicts_black":[1]}})"}, "JSON parse error: "},
        {{.body = R"({"result":{},"result":{}})"}, "JSON parse error: "},
        {{.body = "not json"}, "JSON parse error: "},
        {{.body = ""}, "JSON parse error: "},
        {{.body = std::string(200, 'x'), .cut_body = true}, "HTTP error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message + " / " + c.answer.body.substr(0, 40));
        // A new server and client per case start the backoff at 60 seconds again; a shared client
        // would still be waiting after the first failure and send nothing.
        support::FakeHttpServer server([&](const support::FakeHttpRequest&) { return c.answer; });
        support::LogCapture log;
        auto client = make_client(server);
        EXPECT_TRUE(client.check_hashes(digests(2)).empty());
        EXPECT_TRUE(log.contains("WARN purivo::cloud_cas: CAS API error: " + c.message)) << log.lines();
        EXPECT_EQ(client.backoff_secs(), 120U);
    }
}

// A null error and an empty result object count as success, so the wait stays at its starting 60
// seconds.
TEST(CasClient, EmptyResultSucceedsWithoutEntriesAndLeavesTheBackoffAlone) {
    support::FakeHttpServer server([](const support::FakeHttpRequest&) {
        return json_answer(R"({"error":null,"result":{}})");
    });
    auto client = make_client(server);
    EXPECT_TRUE(client.check_hashes(digests(2)).empty());
    EXPECT_EQ(client.backoff_secs(), 60U);
    EXPECT_FALSE(client.backoff().last_error.has_value());
}

TEST(CasClient, ATransportFailureIsRecorded) {
    support::FakeHttpServer server([](const support::FakeHttpRequest&) { return json_answer("{}"); });
    // The URL is read while the server is still running, then the server is stopped so that the
    // connection itself fails.
    const std::string url = server.url();
    server.stop();
    support::LogCapture log;
    auto client = CasClient::create(url);
    ASSERT_TRUE(client.has_value());
    EXPECT_TRUE(client->check_hashes(digests(1)).empty());
    EXPECT_TRUE(log.contains("CAS API error: HTTP error: ")) << log.lines();
    EXPECT_EQ(client->backoff_secs(), 120U);
}

TEST(CasClient, BacksOffThenSwitchesOffAfterTheFourthFailure) {
    support::FakeHttpServer server([](const support::FakeHttpRequest&) {
        return support::FakeHttpAnswer{.status = 500, .body = "x"};
    });
    auto client = make_client(server);
    auto now = purivo::cloud_common::Backoff::Clock::now();
    // The backoff reads this local variable as its clock, so the test moves time by adding to now
    // instead of sleeping.
    client.backoff().now = [&] { return now; };

    // An empty list sends no request and starts no wait, since the next call goes out at once.
    EXPECT_TRUE(client.check_hashes({}).empty());
    EXPECT_EQ(server.request_count(), 0U);
    client.check_hashes(digests(1));
    EXPECT_EQ(server.request_count(), 1U);
    // The first failure sets a wait of 120 seconds: at 119 the call is held back, and at 121 it is
    // sent. The later steps of 241 and 481 seconds go one second past each doubled wait, 240 and
    // 480.
    now += 119s;
    client.check_hashes(digests(1));
    EXPECT_EQ(server.request_count(), 1U);
    now += 2s;
    client.check_hashes(digests(1));
    EXPECT_EQ(server.request_count(), 2U);
    now += 241s;
    client.check_hashes(digests(1));
    now += 481s;
    // Created just before the fourth failure, so the captured text covers only the call that
    // switches the client off.
    support::LogCapture log;
    client.check_hashes(digests(1));
    EXPECT_EQ(server.request_count(), 4U);
    EXPECT_TRUE(client.disabled());
    EXPECT_TRUE(log.has_message("CAS disabled due to repeated errors")) << log.lines();
    // Once disabled, the client stays off however much time passes, unlike an ordinary wait.
    now += 100000s;
    EXPECT_TRUE(client.check_hashes(digests(1)).empty());
    EXPECT_EQ(server.request_count(), 4U);
}

TEST(CasClient, ARepeatedDigestKeepsItsFlagsAndTakesTheLaterVerdict) {
    support::FakeHttpServer server([](const support::FakeHttpRequest&) {
        // Position 0 is listed as white and twice as black. Its flags add up, but the verdict is
        // overwritten on the second visit, so "first" is lost, while digest 8 keeps "mid".
        return json_answer(R"({"result":{"white":[0],"black":[0,1,0],"verdicts_black":["first","mid"]}})");
    });
    auto client = make_client(server);
    const auto results = client.check_hashes({digest_n(7), digest_n(8)});
    const auto& r = results.at(digest_n(7));
    EXPECT_TRUE(r.white);
    EXPECT_TRUE(r.black);
    EXPECT_EQ(r.verdict, std::nullopt);  // the third black element has no verdict paired
    EXPECT_EQ(results.at(digest_n(8)).verdict, "mid");
}

}  // namespace cloud_cas_test
