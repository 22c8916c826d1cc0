/*
 * Runs CloudScanClient against a fake HTTP server inside the test and checks what it sends, how it
 * sorts failures, what it logs and when it holds requests back. The client keeps its back-off
 * state between calls: a failure opens a window in which calls are refused without a request, and
 * a success closes it. Tests that depend on this start with a new client, and those that measure
 * the window also replace its clock. Log captures are set up before the call under test, so they
 * see what that call writes.
 */
#include "cloud/cloudscan/client.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_http_server.hpp"
#include "support/log_capture.hpp"

namespace {

using cloudscan::client::CloudScanClient;
using cloudscan::client::CloudScanError;
using cloudscan::config::CloudScanConfig;

// Pads the number with zeros to 64 characters, the length of a SHA-256 in hex, so 42 becomes 62
// zeros and "42". Different numbers give different hashes.
std::string lookup_hash(int i) {
    std::string h = std::to_string(i);
    return std::string(64 - h.size(), '0') + h;
}

// Reads the address from the server, so the server has to be running before the settings are made.
CloudScanConfig lookup_settings(const support::FakeHttpServer& server, std::string token = "tok") {
    CloudScanConfig c;
    c.token = std::move(token);
    c.url = server.url() + "/api/hashes/check";
    c.timeout_secs = 5;
    return c;
}

// A client whose clock only moves when the test says so.
struct LookupClock {
    CloudScanClient::Clock::time_point now = CloudScanClient::Clock::now();
    void attach(CloudScanClient& client) {
        // The closure points at this object, so the clock has to stay in place for as long as the
        // client may ask for the time. Attach it before the first request, or the window would be
        // measured from the real clock.
        client.now = [this] { return now; };
    }
};

TEST(CloudScanClient, SendsTheHashesWithTheEncodedTokenInTheQueryAndNeverLogsIt) {
    support::FakeHttpServer server([](const support::FakeHttpRequest&) {
        return support::FakeHttpAnswer{.body = R"({"status":"ok","result":{"black":[1],"verdicts_black":["X"]},"error":null})"};
    });
    // The token holds characters with a meaning in a URL. Unencoded, the & would end the value and
    // start another parameter; é becomes %C3%A9, its two UTF-8 bytes.
    auto client = CloudScanClient::create(lookup_settings(server, "a b&c=d/é"));
    ASSERT_TRUE(client.has_value()) << client.error().to_string();
    support::LogCapture log;
    // The first hash is repeated on purpose. The body is compared as a whole, so sorting the list
    // or dropping duplicates would fail the test.
    auto answer = client->check_hashes({lookup_hash(1), lookup_hash(2), lookup_hash(1)});
    ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
    EXPECT_EQ(answer->black, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(answer->verdicts_black, (std::vector<std::string>{"X"}));

    ASSERT_EQ(server.request_count(), 1U);
    const auto req = server.requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/api/hashes/check?server_id=a%20b%26c%3Dd%2F%C3%A9&indexed=1");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(nlohmann::json::parse(req.body),
              (nlohmann::json{{"hashes", {lookup_hash(1), lookup_hash(2), lookup_hash(1)}}}));
    // Searches for the parameter name, not the token, so a logged query string is caught however
    // the token in it is encoded.
    EXPECT_FALSE(log.contains("server_id")) << log.lines();
}

// The token travels in the query string, so plain http would carry it readable across the network.
// It is accepted for the local machine only, while https may go to any host.
TEST(CloudScanClient, RefusesAPlainTextUrlToAnotherHost) {
    struct Case {
        std::string url;
        bool usable;
    };
    // The ftp case shows that a local address does not excuse another scheme.
    const Case cases[] = {
        {"http://lookup.example.com/api/hashes/check", false},
        {"ftp://127.0.0.1/api/hashes/check", false},
        {"not a url", false},
        {"https://lookup.example.com/api/hashes/check", true},
        {"http://127.0.0.1:9/api/hashes/check", true},
        {"http://localhost:9/api/hashes/check", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        CloudScanConfig settings;
        settings.token = "tok";
        settings.url = c.url;
        EXPECT_EQ(CloudScanClient::create(settings).has_value(), c.usable);
    }
}

TEST(CloudScanClient, FailedAnswersAreErrorsThatOpenTheWindow) {
    // Longer than the 200 characters of an answer that are quoted, so the message must end in
    // "..." after the 200th.
    const std::string long_body(300, 'e');
    struct Case {
        std::string name;
        support::FakeHttpAnswer answer;
        CloudScanError::Kind kind;
        std::string message;
    };
    // An error member counts even when its text is empty, whereas the null in the first test does
    // not. Valid JSON followed by more text is refused as a whole. An oversized or broken-off body
    // is a transport error, not an Api one, and its message is left unchecked.
    const std::vector<Case> cases = {
        {"server error, body cut short", {.status = 503, .body = long_body}, CloudScanError::Kind::Api,
         "HTTP 503 Service Unavailable: \"" + std::string(200, 'e') + "...\""},
        {"error member, even empty", {.body = R"({"result":{},"error":""})"}, CloudScanError::Kind::Api, "\"\""},
        {"error member", {.body = R"({"error":"bad request"})"}, CloudScanError::Kind::Api, "\"bad request\""},
        {"text after the document", {.body = R"({"result":{}} x)"}, CloudScanError::Kind::Api, "JSON parse error: "},
        {"a body over the cap", {.body = std::string(cloudscan::client::MAX_ANSWER_BYTES + 10, ' ')},
         CloudScanError::Kind::Http, ""},
        {"a broken-off body", {.body = std::string(4000, ' '), .cut_body = true}, CloudScanError::Kind::Http, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server and client for each case, so that no window from the case before refuses
        // the request.
        support::FakeHttpServer server([&](const support::FakeHttpRequest&) { return c.answer; });
        auto client = CloudScanClient::create(lookup_settings(server));
        ASSERT_TRUE(client.has_value());
        LookupClock clock;
        clock.attach(*client);
        auto answer = client->check_hashes({lookup_hash(1)});
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().kind, c.kind) << answer.error().to_string();
        if (c.kind == CloudScanError::Kind::Api) {
            // Compares the beginning only, because the JSON parser adds its own wording after the
            // prefix.
            EXPECT_TRUE(answer.error().message.starts_with(c.message)) << answer.error().message;
        }
        // The window starts from 60 and is doubled by the first failure. The attached clock stands
        // still, so the window is surely still open on the next line.
        EXPECT_EQ(client->backoff_secs(), 120U);
        EXPECT_TRUE(client->should_skip());
    }
}

TEST(CloudScanClient, TransportFailureCarriesNoUrl) {
    std::string url;
    {
        // The server lives only in this block. Its address is kept, and by the time of the request
        // nothing answers there.
        support::FakeHttpServer server([](const support::FakeHttpRequest&) { return support::FakeHttpAnswer{}; });
        url = server.url();
    }
    CloudScanConfig settings;
    settings.token = "secret-token";
    settings.url = url + "/api/hashes/check";
    auto client = CloudScanClient::create(settings);
    ASSERT_TRUE(client.has_value());
    support::LogCapture log;
    auto answer = client->check_hashes({lookup_hash(1)});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, CloudScanError::Kind::Http);
    EXPECT_EQ(answer.error().to_string().find("secret-token"), std::string::npos);
    EXPECT_FALSE(log.contains("secret-token")) << log.lines();
    // Shows that the failure was logged at all. Without this, the check above would also pass on
    // an empty log.
    EXPECT_TRUE(log.contains("CloudScan: HTTP request failed: ")) << log.lines();
}

// A server or proxy that echoes the request puts the token into its answer; the
// answer's line breaks must not start lines of their own in the log.
TEST(CloudScanClient, EchoedTokenAndLineBreaksOfAnAnswerNeverReachTheLog) {
    // The / and + have encoded forms, so the token can appear raw, with %2F and %2B, or with %2f
    // and %2b. The echoed answer contains all three.
    const std::string token = "s3cr3t/tok+en";
    // Ends with a line break and a made-up warning. If the break reached the log as it is, that
    // text would look like an entry of its own.
    const auto echo = [&](const support::FakeHttpRequest& r) {
        return "POST " + r.target + " HTTP/1.1\r\nX-Seen: server_id=" + token +
               "\r\nX-Lower: s3cr3t%2ftok%2ben\nWARN cloudscan::client: forged";
    };
    struct Case {
        std::string name;
        std::function<support::FakeHttpAnswer(const support::FakeHttpRequest&)> answer;
    };
    // The three cases reach the log by different ways: the body of an error status, the error
    // member and the parser's message. In the second, dump() escapes the line breaks and the
    // client's parser turns them back into real ones.
    const std::vector<Case> cases = {
        {"error status", [&](const auto& r) { return support::FakeHttpAnswer{.status = 400, .body = echo(r)}; }},
        {"error member",
         [&](const auto& r) {
             return support::FakeHttpAnswer{.body = nlohmann::json{{"result", nlohmann::json::object()},
                                                                   {"error", echo(r)}}
                                                        .dump()};
         }},
        // Raw line breaks inside a JSON string: the parser's message quotes what it read.
        {"unparseable answer", [&](const auto& r) { return support::FakeHttpAnswer{.body = "{\"error\":\"" + echo(r)}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::FakeHttpServer server(c.answer);
        auto client = CloudScanClient::create(lookup_settings(server, token));
        ASSERT_TRUE(client.has_value());
        support::LogCapture log;
        const auto out = client->check_hashes_batched({lookup_hash(1)});
        EXPECT_EQ(out.failed, 1U);
        ASSERT_EQ(server.request_count(), 1U);
        // Confirms that the server received the token and could echo it, so the search of the log
        // below means something.
        ASSERT_TRUE(server.requests()[0].target.find("s3cr3t%2Ftok%2Ben") != std::string::npos);
        // This part of the token needs no encoding, so one search covers the raw and both encoded
        // forms.
        EXPECT_EQ(log.lines().find("s3cr3t"), std::string::npos) << log.lines();
        EXPECT_TRUE(log.contains("[redacted]")) << log.lines();
        EXPECT_EQ(log.count("WARN cloudscan::client: CloudScan: "), 2U) << log.lines();
        // Every line is one of the client's own.
        std::size_t start = 0;
        // Moves start past the line break before searching for the next one; the comma keeps that
        // order.
        for (std::size_t end = log.lines().find('\n'); end != std::string::npos;
             start = end + 1, end = log.lines().find('\n', start)) {
            const std::string_view line = std::string_view(log.lines()).substr(start, end - start);
            // The forged text has no "CloudScan: " after the logger name, so it would fail here as
            // a line of its own.
            EXPECT_TRUE(line.find(" cloudscan::client: CloudScan: ") != std::string_view::npos) << line;
            EXPECT_EQ(line.find("\r"), std::string_view::npos) << line;
        }
    }
}

TEST(CloudScanClient, BackOffDoublesToTheCeilingThenDisablesUntilASuccess) {
    bool fail = true;
    support::FakeHttpServer server([&](const support::FakeHttpRequest&) {
        return fail ? support::FakeHttpAnswer{.status = 500, .body = "down"}
                    : support::FakeHttpAnswer{.body = R"({"result":{}})"};
    });
    auto client = CloudScanClient::create(lookup_settings(server));
    ASSERT_TRUE(client.has_value());
    LookupClock clock;
    clock.attach(*client);
    support::LogCapture log;
    // Doubling from 60 gives 120, 240 and 480; the next step would be 960 and is held at 600.
    const std::uint64_t windows[] = {120, 240, 480, 600, 600, 600};
    for (std::size_t i = 0; i < std::size(windows); ++i) {
        SCOPED_TRACE(i);
        ASSERT_FALSE(client->check_hashes({lookup_hash(1)}).has_value());
        EXPECT_EQ(client->backoff_secs(), windows[i]);
        // The fifth failure in a row disables the client. That changes the kind of refusal but not
        // the timing: a sixth request still goes out once the window has passed.
        EXPECT_EQ(client->disabled(), i >= 4);
        // Inside the window nothing is sent, an empty list included.
        clock.now += std::chrono::seconds(windows[i] - 1);
        // The clock stands one second before the end of the window, hence the retry_after of 1
        // below.
        const auto refused = client->check_hashes({});
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, i >= 4 ? CloudScanError::Kind::Disabled : CloudScanError::Kind::RateLimited);
        if (i < 4) {
            EXPECT_EQ(refused.error().retry_after, 1U);
        }
        EXPECT_EQ(server.request_count(), i + 1);
        // Brings the clock exactly to the end of the window. The next round's request must go out
        // at that moment, so the end no longer belongs to the window.
        clock.now += std::chrono::seconds(1);
    }
    // Failures five and six both leave the client disabled, but only the change of state is
    // logged.
    EXPECT_EQ(log.count("CloudScan: Disabling cloud scanning due to repeated errors"), 1U) << log.lines();

    fail = false;
    ASSERT_TRUE(client->check_hashes({lookup_hash(1)}).has_value());
    EXPECT_FALSE(client->disabled());
    // One success puts the value back to 60, where a new client also starts, so the next failure
    // opens a window of 120 again.
    EXPECT_EQ(client->backoff_secs(), 60U);
    EXPECT_FALSE(client->should_skip());
    EXPECT_TRUE(log.has_message("CloudScan: Re-enabling cloud scanning after successful request")) << log.lines();
    // An empty list outside a window costs no request.
    ASSERT_TRUE(client->check_hashes({}).has_value());
    // Six failures and one success make seven requests; the empty list adds none.
    EXPECT_EQ(server.request_count(), std::size(windows) + 1);
}

TEST(CloudScanClient, BatchedRequestsStopOnceTheWindowOpens) {
    std::vector<std::size_t> sizes;
    bool fail_first = true;
    support::FakeHttpServer server([&](const support::FakeHttpRequest& r) {
        // Records the size of each batch as the server receives it, so batches the client holds
        // back do not appear.
        sizes.push_back(nlohmann::json::parse(r.body)["hashes"].size());
        if (fail_first) return support::FakeHttpAnswer{.status = 502, .body = ""};
        return support::FakeHttpAnswer{.body = R"({"result":{"white":[0]}})"};
    });
    std::vector<std::string> hashes;
    // 2500 hashes at up to 1000 a request make three batches, the last with 500.
    for (int i = 0; i < 2500; ++i) hashes.push_back(lookup_hash(i));
    {
        auto client = CloudScanClient::create(lookup_settings(server));
        ASSERT_TRUE(client.has_value());
        const auto out = client->check_hashes_batched(hashes);
        EXPECT_TRUE(out.answers.empty());
        // Counts batches, not requests or hashes. The first one fails and opens the window, and
        // the two that were never sent count as failed too.
        EXPECT_EQ(out.failed, 3U);
        EXPECT_EQ(sizes, (std::vector<std::size_t>{1000}));
    }
    fail_first = false;
    sizes.clear();
    // Needs a new client: the window of the first runs on the real clock and would still refuse
    // these batches.
    auto client = CloudScanClient::create(lookup_settings(server));
    ASSERT_TRUE(client.has_value());
    const auto out = client->check_hashes_batched(hashes);
    EXPECT_EQ(out.failed, 0U);
    ASSERT_EQ(out.answers.size(), 3U);
    // The first member is the number of the batch, 0, 1, 2, and not the offset of its first hash.
    for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(out.answers[r].first, r);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));
    EXPECT_TRUE(client->check_hashes_batched({}).answers.empty());
    // Still three, so the empty list caused no request.
    EXPECT_EQ(sizes.size(), 3U);
}

}  // namespace
