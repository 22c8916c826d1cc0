/*
 * Runs the upload client against a fake HTTP server in the same process. A submitted file is
 * accepted into a bounded queue or skipped, worker threads post it, and verdicts wait until
 * close() or a drain call collects them. Tests judge the outcome by the client's shared counters,
 * the requests the server saw and the captured log. Because workers run on their own threads, a
 * test must first wait for a counter, a gate or close() before it reads results. Hooks replace
 * thresholds, the clock or the step before an upload, so that a wanted order of events can be
 * forced.
 */
#include "cloud/cis/client.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "utils/digest.hpp"

namespace cis_client_test {

using namespace std::chrono_literals;
using cis::client::CisClient;
using cis::client::CisClientHooks;
using cis::client::CisSubmission;
using support::FakeHttpAnswer;
using support::FakeHttpRequest;
using support::FakeHttpServer;

// Sent as the server ID and also searched for in the captured logs, so it must be a text that no
// log message contains by chance.
constexpr std::string_view SERVER_TOKEN = "srv-token-5f1e";
// An upper bound for waits that normally end as soon as their condition holds. It costs time only
// when something is wrong, so it can be generous.
constexpr auto LONG_WAIT = 20s;

// Holds uploader threads inside the before-upload hook until the test lets them go.
struct Gate {
    std::mutex mutex;
    // Serves both directions: workers announce their arrival to the test, and the test announces
    // the opening to the workers. Hence notify_all, since waking a single waiter could pick one
    // whose condition has not changed.
    std::condition_variable changed;
    // Never goes back to false, so uploads that reach the gate after its release pass straight
    // through.
    bool open = false;
    // Counts arrivals and is not lowered when a worker leaves, so it means "so many have come so
    // far", not "so many are held now".
    int waiting = 0;

    // The wait is bounded, so a test that fails before release() delays a worker but does not hold
    // it for good.
    void pass() {
        std::unique_lock lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait_for(lock, LONG_WAIT, [this] { return open; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    // Returns false when the time runs out, so callers must assert on it before relying on a
    // worker being held.
    bool wait_for_waiters(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, LONG_WAIT, [&] { return waiting >= n; });
    }
};

// Tests override single fields with designated initialisers, which must follow the order of
// declaration; reordering fields here breaks those calls.
struct ClientSettings {
    // Decides what submit does on a full queue: true waits for a free place, false skips the file
    // and counts it.
    bool synchronous = false;
    std::size_t concurrency = 1;
    // File from which the X-Auth token is read. Without a path the header is not sent and an
    // invalid_token answer is not retried.
    std::optional<std::filesystem::path> xauth;
    CisClientHooks hooks;
    std::string url_suffix;
};

// Reports a failed creation and returns null, so each caller must assert on the pointer before
// using it. The error is read only when the expectation fails, because gtest evaluates the
// streamed text in its failure branch; a client that was created has no error to read.
std::shared_ptr<CisClient> start_client(const FakeHttpServer& server, ClientSettings settings = {}) {
    auto client = CisClient::create(server.url() + settings.url_suffix, SERVER_TOKEN, settings.synchronous,
                                    settings.xauth, settings.concurrency, std::move(settings.hooks));
    EXPECT_TRUE(client.has_value()) << client.error().to_string();
    return client ? *client : nullptr;
}

void submit_file(CisClient& client, std::string path, std::string content = "<?php eval($_POST['x']);") {
    // The hash has to be taken before the next statement moves the content away.
    std::string sha = utils::sha256_hex(content);
    client.submit(std::move(path), std::move(content), 1000, std::move(sha));
}

// in_flight counts queued files as well as the one being sent, so zero means that every accepted
// file has been dealt with. The result is false if that does not happen in time.
bool settled(const CisClient& client) {
    return support::wait_until([&] { return client.in_flight.load() == 0; }, LONG_WAIT);
}

// Returns the received file name as the class name of the verdict, so a test can see which request
// a verdict came from.
FakeHttpAnswer black_for_filename(const FakeHttpRequest& r) {
    return FakeHttpAnswer{.status = 200, .body = support::cis_answer(r.header("X-Filename").value_or(""))};
}

// The path holds a space, a percent sign and a two-byte UTF-8 character, so it comes back intact
// only if the header escaping loses nothing. The answer names two classes, which must become two
// verdicts for one submitted file.
TEST(CisClientUpload, RequestCarriesTheFileAndItsOwnerAndVerdictsComeBack) {
    FakeHttpServer server([](const FakeHttpRequest&) {
        return FakeHttpAnswer{.status = 200, .body = support::cis_answer("Php.Shell", "Php.Inject")};
    });
    support::LogCapture log("cis::client=debug");
    // The base URL ends in three slashes, yet the request must go to "/api/v1/scan"; they have to
    // be dropped before the API path is added.
    auto client = start_client(server, {.url_suffix = "///"});
    ASSERT_TRUE(client);
    const std::string path = "/w/a b%\xC3\xA9.php";
    const std::string content = "<?php system($_GET['secret-content']);";
    client->submit(path, content, 1234, utils::sha256_hex(content));
    // close() lets the worker finish the queue and then hands over verdicts and counters, so the
    // checks below need no further waiting.
    const auto closed = client->close();

    ASSERT_EQ(closed.verdicts.size(), 2U);
    EXPECT_EQ(closed.verdicts[0], (cis::response::CisVerdict{path, "Php.Shell", utils::sha256_hex(content),
                                                              cis::response::CisVerdictType::Black}));
    EXPECT_EQ(closed.verdicts[1].verdict_type, cis::response::CisVerdictType::Injection);
    EXPECT_EQ(closed.verdicts[1].class_name, "Php.Inject");
    EXPECT_EQ(closed.submitted, 1U);
    EXPECT_EQ(closed.errors, 0U);
    EXPECT_EQ(client->bytes.load(), content.size());
    EXPECT_EQ(client->in_flight.load(), 0U);

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/api/v1/scan");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(seen[0].header("X-Server-ID"), SERVER_TOKEN);
    // The fake's HTTP library decodes %XX in header values: the escaped form arrived
    // when it decodes back to the path (the escaping itself is checked byte by byte below).
    EXPECT_EQ(seen[0].header("X-Filename"), path);
    EXPECT_EQ(seen[0].header("X-Username"), "1234");
    EXPECT_EQ(seen[0].header("X-Auth"), std::nullopt);
    EXPECT_EQ(seen[0].body, content);

    EXPECT_TRUE(log.has_message("[CIS] Summary: submitted=1, errors=0, skipped=0, bytes=" +
                                std::to_string(content.size())))
        << log.lines();
    // The log runs at debug level here, the most talkative setting these tests use, and still must
    // show neither the token nor any file content.
    EXPECT_FALSE(log.contains(SERVER_TOKEN)) << log.lines();
    EXPECT_FALSE(log.contains("secret-content")) << log.lines();
}

// Each file must end up in exactly one counter. An answer counts as submitted if its status is 2xx
// and its body parses, with or without a verdict; anything else is one error. A single failure
// must leave the client enabled.
TEST(CisClientUpload, EveryAnswerKindCountsAndLogsAsItShould) {
    struct Case {
        const char* name;
        FakeHttpAnswer answer;
        bool want_submitted;
        std::size_t want_verdicts;
        // Messages that must appear; others are tolerated, so an empty list says nothing about the
        // log.
        std::vector<std::string> want_messages;
    };
    const std::string auth_unavailable = R"({"error":"auth_unavailable"})";
    // A body of 65537 spaces is one byte over the 65536 limit, so it is discarded and then fails
    // to parse, which gives two messages. With status 500 the oversized body is discarded too, so
    // the failure line shows the status without the quoted error text that the "boom" row has.
    const std::vector<Case> cases = {
        {"verdict", {.status = 200, .body = support::cis_answer("Php.Shell")}, true, 1, {}},
        {"clean", {.status = 200, .body = R"({"status":"ok","result":{"white":true}})"}, true, 0, {}},
        {"other 2xx with a verdict", {.status = 202, .body = support::cis_answer("Php.Shell")}, true, 1, {}},
        {"200 with an empty body", {.status = 200}, false, 0, {"[CIS] Upload got HTTP 200 but unparseable response"}},
        {"200 with malformed JSON",
         {.status = 200, .body = R"({"status":"ok",)"},
         false,
         0,
         {"[CIS] Upload got HTTP 200 but unparseable response"}},
        {"200 with a body over the cap",
         {.status = 200, .body = std::string(65537, ' ')},
         false,
         0,
         {"[CIS] Response body exceeds 65536 bytes, discarding", "[CIS] Upload got HTTP 200 but unparseable response"}},
        {"200 with the connection closed inside the body",
         {.status = 200, .body = support::cis_answer("Php.Shell"), .cut_body = true},
         false,
         0,
         {"[CIS] Upload got HTTP 200 but unparseable response"}},
        {"500 with an error text",
         {.status = 500, .body = R"({"error":"boom"})"},
         false,
         0,
         {R"([CIS] Upload failed: HTTP 500 Internal Server Error ("boom"))"}},
        {"429 without a body", {.status = 429}, false, 0, {"[CIS] Upload failed: HTTP 429 Too Many Requests"}},
        {"503 with another error",
         {.status = 503, .body = R"({"error":"maintenance"})"},
         false,
         0,
         {R"([CIS] Upload failed: HTTP 503 Service Unavailable ("maintenance"))"}},
        {"503 with a non-JSON body",
         {.status = 503, .body = "<html>busy</html>", .content_type = "text/html"},
         false,
         0,
         {"[CIS] Upload failed: HTTP 503 Service Unavailable"}},
        {"401 with another error",
         {.status = 401, .body = R"({"error":"expired"})"},
         false,
         0,
         {R"([CIS] Upload failed: HTTP 401 Unauthorized ("expired"))"}},
        {"401 invalid_token without a token source",
         {.status = 401, .body = R"({"error":"invalid_token"})"},
         false,
         0,
         {"[CIS] Upload rejected: 401 invalid_token"}},
        {"503 auth_unavailable with Retry-After 0",
         {.status = 503, .body = auth_unavailable, .headers = {{"Retry-After", "0"}}},
         false,
         0,
         {"[CIS] Upload failed: HTTP 503 (auth_unavailable), waiting 0s before next upload"}},
        {"500 with an error body over the cap",
         {.status = 500, .body = R"({"error":")" + std::string(70000, 'x') + R"("})"},
         false,
         0,
         {"[CIS] Response body exceeds 65536 bytes, discarding",
          "[CIS] Upload failed: HTTP 500 Internal Server Error"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Server, log and client are new for every row. With a shared client the failing rows
        // would add up, trip the circuit breaker after five in a row and turn later uploads into
        // skips.
        FakeHttpServer server([&c](const FakeHttpRequest&) { return c.answer; });
        support::LogCapture log("cis::client=debug");
        auto client = start_client(server);
        ASSERT_TRUE(client);
        submit_file(*client, "/w/x.php");
        const auto closed = client->close();
        // One request per row proves that these failures are not retried, including invalid_token
        // when there is no token file to read again.
        EXPECT_EQ(server.request_count(), 1U);
        EXPECT_EQ(closed.submitted, c.want_submitted ? 1U : 0U);
        EXPECT_EQ(closed.errors, c.want_submitted ? 0U : 1U);
        EXPECT_EQ(closed.verdicts.size(), c.want_verdicts);
        EXPECT_FALSE(client->is_disabled());
        for (const auto& m : c.want_messages) EXPECT_TRUE(log.has_message(m)) << m << "\n" << log.lines();
        EXPECT_FALSE(log.contains(SERVER_TOKEN)) << log.lines();
    }
}

// After a 503 auth_unavailable the worker waits before its next upload. A Retry-After of 30 is cut
// to 10 seconds, and a missing header gives 5. The test reads the chosen wait from the log instead
// of sitting through it.
TEST(CisClientUpload, AuthUnavailablePausesTheWorkerAtMostTenSeconds) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        const char* want_wait;
    };
    const std::vector<Case> cases = {
        {"Retry-After 30", {{"Retry-After", "30"}}, "10s"},
        {"no Retry-After", {}, "5s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server([&c](const FakeHttpRequest&) {
            return FakeHttpAnswer{.status = 503, .body = R"({"error":"auth_unavailable"})", .headers = c.headers};
        });
        support::LogCapture log("cis::client=debug");
        auto client = start_client(server);
        ASSERT_TRUE(client);
        submit_file(*client, "/w/1.php");
        // This second file stays in the queue during the pause and shows whether the worker goes
        // on to send it.
        submit_file(*client, "/w/2.php");
        // The first failure must be counted before the client is switched off; otherwise the first
        // file could be skipped as well, and the server would see no request at all.
        ASSERT_TRUE(support::wait_until([&] { return client->errors.load() == 1; }, LONG_WAIT));
        // The pause ends early once the client is switched off; the queued file is then skipped.
        client->disabled->store(true);
        const auto closed = client->close();
        EXPECT_EQ(server.request_count(), 1U);
        EXPECT_EQ(closed.skipped, 1U);
        EXPECT_TRUE(log.has_message(fmt::format(
            "[CIS] Upload failed: HTTP 503 (auth_unavailable), waiting {} before next upload", c.want_wait)))
            << log.lines();
    }
}

// Accepts digits with an optional "+" and surrounding blanks, so " +7\t" gives 7. Dates, signs,
// fractions, stray bytes and numbers too large for 64 bits all fall back to 5. The ten-second
// limit is not applied here: "30" yields 30, and the pause is shortened later.
TEST(CisClientUpload, RetryAfterIsAPlainDecimalOrFiveSeconds) {
    const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> cases = {
        {std::nullopt, 5},
        {"30", 30},
        {" +7\t", 7},
        {"0", 0},
        {"-1", 5},
        {"1.5", 5},
        {"+", 5},
        {"", 5},
        {"Wed, 21 Oct 2015 07:28:00 GMT", 5},
        {"3\x01", 5},
        {"3\xC3\xA9", 5},
        {"99999999999999999999999", 5},
    };
    for (const auto& [value, want] : cases) {
        SCOPED_TRACE(value.value_or("<none>"));
        EXPECT_EQ(cis::client::parse_retry_after(value ? std::optional<std::string_view>(*value) : std::nullopt),
                  want);
    }
}

// A path may hold any byte, and a raw CR LF would end the header and start another. Printable
// ASCII passes through, "%" becomes "%25" so that decoding is unambiguous, and other bytes become
// %XX. A byte that is not valid UTF-8 is first replaced by U+FFFD, so \xFF turns into "%EF%BF%BD".
// The NUL row passes its length of 9 because a plain literal would stop at the NUL.
TEST(CisClientUpload, FilenameHeaderEscapesEverythingButPrintableAscii) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/var/www/a b.php", "/var/www/a b.php"},
        {"/100%.php", "/100%25.php"},
        {"/\xC3\xA9.php", "/%C3%A9.php"},
        {"/bad\xFF.php", "/bad%EF%BF%BD.php"},
        {"/line\r\nX-Injected: 1", "/line%0D%0AX-Injected: 1"},
        {std::string("/nul\0.php", 9), "/nul%00.php"},
        {"/del\x7F", "/del%7F"},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(cis::client::encode_filename(path), want) << path;
}

// A 401 invalid_token makes the client read the token file again and repeat the upload once. Both
// rows therefore see two requests, but one file still counts once: as submitted if the retry
// works, as a single error if it is refused.
TEST(CisClientToken, InvalidTokenRereadsTheTokenOnceAndRetries) {
    struct Case {
        const char* name;
        bool server_accepts_renewed;
        std::size_t want_requests;
        std::uint64_t want_submitted;
    };
    const std::vector<Case> cases = {
        {"renewed token accepted", true, 2, 1},
        {"renewed token refused too", false, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir dir;
        const auto token_file = dir.path() / "vxid-token";
        // The file ends in a newline while the header is expected without it, so the client has to
        // trim what it reads.
        support::write_file(token_file, "aaa.bbb.ccc\n");
        // The first request always carries the old token and is refused after the file has been
        // rewritten, which guarantees that the retry finds the new one. In the second row the new
        // token is refused too, and a third request would show up in the count.
        FakeHttpServer server([&](const FakeHttpRequest& r) {
            if (r.header("X-Auth") == "ddd.eee.fff" && c.server_accepts_renewed) {
                return FakeHttpAnswer{.status = 200, .body = support::cis_answer("Php.Shell")};
            }
            // The agent renews the token while the service turns the old one away.
            support::write_file(token_file, "ddd.eee.fff\n");
            return FakeHttpAnswer{.status = 401, .body = R"({"error":"invalid_token"})"};
        });
        support::LogCapture log("cis::client=debug");
        auto client = start_client(server, {.xauth = token_file});
        ASSERT_TRUE(client);
        submit_file(*client, "/w/x.php");
        const auto closed = client->close();
        const auto seen = server.requests();
        // Must stop the test on a mismatch, because the next lines index both requests.
        ASSERT_EQ(seen.size(), c.want_requests);
        EXPECT_EQ(seen[0].header("X-Auth"), "aaa.bbb.ccc");
        EXPECT_EQ(seen[1].header("X-Auth"), "ddd.eee.fff");
        EXPECT_EQ(closed.submitted, c.want_submitted);
        EXPECT_EQ(closed.errors, 1 - c.want_submitted);
        EXPECT_TRUE(log.has_message("[CIS] 401 invalid_token \u2014 re-reading vxid token and retrying once"))
            << log.lines();
        // The rejection is logged only when the retry fails as well; a successful retry leaves
        // just the notice about reading the token again.
        EXPECT_EQ(log.contains("[CIS] Upload rejected: 401 invalid_token"), !c.server_accepts_renewed);
        EXPECT_FALSE(log.contains("aaa.bbb.ccc")) << log.lines();
        EXPECT_FALSE(log.contains("ddd.eee.fff")) << log.lines();
    }
}

// A missing token file does not stop uploads: they go out with the server ID alone. The warning is
// tied to the client, not to the file, so two uploads give one warning.
TEST(CisClientToken, UnreadableTokenSendsServerIdOnlyAndWarnsOnce) {
    support::TempDir dir;
    FakeHttpServer server([](const FakeHttpRequest&) {
        return FakeHttpAnswer{.status = 200, .body = support::cis_answer("")};
    });
    support::LogCapture log("cis::client=debug");
    auto client = start_client(server, {.xauth = dir.path() / "missing-token"});
    ASSERT_TRUE(client);
    submit_file(*client, "/w/1.php");
    submit_file(*client, "/w/2.php");
    const auto closed = client->close();
    EXPECT_EQ(closed.submitted, 2U);
    for (const auto& r : server.requests()) {
        EXPECT_EQ(r.header("X-Auth"), std::nullopt);
        EXPECT_EQ(r.header("X-Server-ID"), SERVER_TOKEN);
    }
    // The searched text stops at the opening bracket, so the count does not depend on the
    // temporary path or the system's error text that follows.
    EXPECT_EQ(log.count("[CIS] X-Auth enabled but vxid token unavailable (cannot read "), 1U) << log.lines();
}

// The token becomes a header value, so a control byte in it must fail at creation, before any
// request. Every bad token starts with the same word, which lets one search prove that the error
// text does not repeat the token.
TEST(CisClientToken, ServerTokenWithControlBytesIsRefusedAtCreation) {
    FakeHttpServer server([](const FakeHttpRequest&) { return FakeHttpAnswer{}; });
    // The token with a NUL needs its length of 8 spelled out, or the string would end before the
    // NUL and be accepted.
    const std::vector<std::string> tokens = {"sekrit\r\nX-Evil: 1", "sekrit\nx", std::string("sekrit\0x", 8),
                                             "sekrit\x01", "sekrit\x7F"};
    for (const std::string& token : tokens) {
        const auto client = CisClient::create(server.url(), token, false, std::nullopt, 1);
        ASSERT_FALSE(client.has_value());
        const std::string text = client.error().to_string();
        EXPECT_NE(text.find("control character"), std::string::npos) << text;
        EXPECT_EQ(text.find("sekrit"), std::string::npos) << text;
    }
    // Bytes above 0x7F are not control characters, so a UTF-8 token is accepted.
    EXPECT_TRUE(CisClient::create(server.url(), "tok-\xC3\xA9", false, std::nullopt, 1).has_value());
    EXPECT_EQ(server.request_count(), 0U);
}

// The breaker counts consecutive failures over all workers together: five spread over three
// workers trip it just like five from one. A success sets the count back, so four failures, a 200
// and another failure leave the client running.
TEST(CisClientBreaker, FiveFailuresInARowAcrossThePoolDisableTheClient) {
    struct Case {
        const char* name;
        std::size_t workers;
        std::vector<int> statuses;  // answers in the order requests arrive
        bool want_disabled;
    };
    const std::vector<Case> cases = {
        {"five failures, one worker", 1, {500, 500, 500, 500, 500}, true},
        {"five failures over three workers", 3, {500, 502, 500, 429, 500}, true},
        {"four failures then a success", 1, {500, 500, 500, 500, 200, 500}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<std::size_t> next{0};
        FakeHttpServer server([&](const FakeHttpRequest&) {
            // Requests beyond the list repeat its last status. The third row needs this: its
            // client stays enabled, so the extra file below causes a seventh request for six
            // statuses. The counter is atomic because several workers can have requests open at
            // once.
            const int status = c.statuses.at(std::min(next++, c.statuses.size() - 1));
            return FakeHttpAnswer{.status = status, .body = status == 200 ? support::cis_answer("") : ""};
        });
        support::LogCapture log("cis::client=debug");
        auto client = start_client(server, {.synchronous = true, .concurrency = c.workers});
        ASSERT_TRUE(client);
        for (std::size_t i = 0; i < c.statuses.size(); ++i) submit_file(*client, fmt::format("/w/{}.php", i));
        // The breaker's state is final only once all uploads have been counted; reading it earlier
        // would race with the workers.
        ASSERT_TRUE(settled(*client));
        EXPECT_EQ(client->is_disabled(), c.want_disabled);
        EXPECT_EQ(log.count("[CIS] Circuit breaker tripped after "), c.want_disabled ? 1U : 0U) << log.lines();

        // A tripped client never goes back to the network.
        const std::size_t requests = server.request_count();
        // Both counts are taken before the extra file is submitted, so the checks below measure
        // that file alone: a skip without a request if the breaker tripped, otherwise one more
        // request.
        const std::uint64_t skipped = client->skipped.load();
        submit_file(*client, "/w/after.php");
        const auto closed = client->close();
        EXPECT_EQ(server.request_count(), requests + (c.want_disabled ? 0 : 1));
        EXPECT_EQ(closed.skipped, skipped + (c.want_disabled ? 1 : 0));
    }
}

// With one worker the queue holds ten files besides the one in hand. Eleven files are therefore in
// flight, and the twelfth is skipped at once because this client does not block.
TEST(CisClientQueue, FullQueueSkipsInNonBlockingMode) {
    FakeHttpServer server(black_for_filename);
    Gate gate;
    support::LogCapture log("cis::client=debug");
    auto client = start_client(server, {.hooks = {.before_upload = [&gate](const CisSubmission&) { gate.pass(); }}});
    ASSERT_TRUE(client);
    submit_file(*client, "/w/0.php");
    // The worker must have taken file 0 out of the queue first. Otherwise that file would still
    // occupy a place, and one of the next ten would be skipped.
    ASSERT_TRUE(gate.wait_for_waiters(1));
    for (int i = 1; i <= 10; ++i) submit_file(*client, fmt::format("/w/{}.php", i));
    EXPECT_EQ(client->in_flight.load(), 11U);
    submit_file(*client, "/w/11.php");
    EXPECT_EQ(client->skipped.load(), 1U);
    // A skipped file must not stay in this count, or later waits for zero would never end.
    EXPECT_EQ(client->in_flight.load(), 11U);
    EXPECT_TRUE(log.has_message("[CIS] Channel full, skipping file \"/w/11.php\"")) << log.lines();
    // Must come before close(), which waits for the worker that the gate is holding.
    gate.release();
    const auto closed = client->close();
    EXPECT_EQ(closed.submitted, 11U);
    EXPECT_EQ(closed.verdicts.size(), 11U);
    EXPECT_EQ(closed.skipped, 1U);
}

// Both limits are inclusive: one byte and exactly MAX_UPLOAD_BYTES are allowed. The empty file and
// the one that is a single byte too long are counted as skipped, cause no request and add nothing
// to the byte total.
TEST(CisClientQueue, ContentSizeMustBeOneByteToFiveMebibytes) {
    FakeHttpServer server([](const FakeHttpRequest&) {
        return FakeHttpAnswer{.status = 200, .body = support::cis_answer("")};
    });
    auto client = start_client(server);
    ASSERT_TRUE(client);
    const std::size_t max = cis::client::MAX_UPLOAD_BYTES;
    submit_file(*client, "/w/max.php", std::string(max, 'a'));
    ASSERT_TRUE(settled(*client));
    submit_file(*client, "/w/over.php", std::string(max + 1, 'a'));
    submit_file(*client, "/w/empty.php", "");
    const auto closed = client->close();
    EXPECT_EQ(closed.submitted, 1U);
    EXPECT_EQ(closed.skipped, 2U);
    ASSERT_EQ(server.request_count(), 1U);
    EXPECT_EQ(server.requests()[0].body.size(), max);
    EXPECT_EQ(client->bytes.load(), max);
}

TEST(CisClientQueue, SeveralUploadersShareTheQueue) {
    FakeHttpServer server([](const FakeHttpRequest& r) {
        auto answer = black_for_filename(r);
        // Holds each request open long enough for others to overlap with it; instant answers might
        // let one worker do everything.
        answer.delay = 30ms;
        return answer;
    });
    // Forty files are more than the queue takes, so submit has to block here; in the other mode
    // some would be skipped.
    auto client = start_client(server, {.synchronous = true, .concurrency = 4});
    ASSERT_TRUE(client);
    EXPECT_EQ(client->workers, 4U);
    constexpr int files = 40;
    for (int i = 0; i < files; ++i) submit_file(*client, fmt::format("/w/{}.php", i));
    const auto closed = client->close();
    EXPECT_EQ(closed.submitted, static_cast<std::uint64_t>(files));
    EXPECT_EQ(closed.skipped, 0U);
    ASSERT_EQ(closed.verdicts.size(), static_cast<std::size_t>(files));
    std::set<std::string> paths;
    for (const auto& v : closed.verdicts) {
        // The class name is the path as the server received it, so equality shows that no worker
        // mixed up the verdict of one file with another. The set then shows that no path came back
        // twice.
        EXPECT_EQ(v.class_name, v.path);
        paths.insert(v.path);
    }
    EXPECT_EQ(paths.size(), static_cast<std::size_t>(files));
    // Asks for two at a time and not four, since the scheduler decides how many workers really
    // overlap.
    EXPECT_GE(server.peak_concurrency(), 2U);
}

// The second argument of drain_pending is asked whether to give up early. The call returns when
// nothing is in flight, when its limit has passed or when that function returns true, and a
// timeout loses nothing: the verdict is delivered by a later call.
TEST(CisClientDrain, DrainPendingWaitsForUploadsUpToItsDeadline) {
    FakeHttpServer server(black_for_filename);
    Gate gate;
    support::LogCapture log("cis::client=debug");
    auto client = start_client(server, {.hooks = {.before_upload = [&gate](const CisSubmission&) { gate.pass(); }}});
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->drain_pending(10s, [] { return false; }).empty());

    submit_file(*client, "/w/late.php");
    ASSERT_TRUE(gate.wait_for_waiters(1));
    // The gate holds the only upload, so this call must run into its limit. The message gives
    // whole seconds, which is why 200 ms appears as 0s.
    EXPECT_TRUE(client->drain_pending(200ms, [] { return false; }).empty());
    EXPECT_TRUE(log.has_message("[CIS] Verdict wait exceeded 0s with 1 uploads still in flight; late verdicts will be "
                                "applied on subsequent notify jobs"))
        << log.lines();
    // The second timeout must not repeat the long notice, so the count below stays at one.
    EXPECT_TRUE(client->drain_pending(200ms, [] { return false; }).empty());
    EXPECT_EQ(log.count("[CIS] Verdict wait exceeded"), 1U);
    EXPECT_TRUE(log.contains("[CIS] drain_pending gave up after ")) << log.lines();
    // A cancelled wait gives up without a notice.
    log.clear();
    // Ends at once in spite of the 10 s limit, because the function already reports a
    // cancellation.
    EXPECT_TRUE(client->drain_pending(10s, [] { return true; }).empty());
    EXPECT_FALSE(log.contains("drain_pending gave up")) << log.lines();

    gate.release();
    const auto late = client->drain_pending(LONG_WAIT, [] { return false; });
    ASSERT_EQ(late.size(), 1U);
    EXPECT_EQ(late[0].path, "/w/late.php");
    // A verdict is handed out once. After drain_pending has returned it, neither drain_verdicts
    // nor close() may deliver it again.
    EXPECT_TRUE(client->drain_verdicts().empty());
    EXPECT_TRUE(client->close().verdicts.empty());
}

// A worker that dies can no longer empty the queue or lower the count, so anyone waiting on either
// would wait forever. Both kinds of waiting caller, a drain and a blocking submit, must notice the
// death, disable the client and return.
TEST(CisClientLifecycle, DeadWorkersDisableTheClientInsteadOfHangingItsCallers) {
    // The exception is thrown on the worker's thread before the request is made, so the server
    // must not have seen a single one by the end of the test.
    const auto dying = CisClientHooks{.before_upload = [](const CisSubmission&) {
        throw std::runtime_error("worker failure");
    }};
    FakeHttpServer server(black_for_filename);
    {
        SCOPED_TRACE("drain_pending");
        support::LogCapture log("cis::client=debug");
        auto client = start_client(server, {.hooks = dying});
        ASSERT_TRUE(client);
        submit_file(*client, "/w/0.php");
        submit_file(*client, "/w/1.php");
        EXPECT_TRUE(client->drain_pending(LONG_WAIT, [] { return false; }).empty());
        EXPECT_TRUE(client->is_disabled());
        EXPECT_TRUE(log.has_message("[CIS] Upload worker died (panic); disabling CIS for this session"))
            << log.lines();
        client->close();
        EXPECT_TRUE(log.has_message("[CIS] Worker thread panicked")) << log.lines();
    }
    {
        SCOPED_TRACE("blocking submit on a full queue");
        support::LogCapture log("cis::client=debug");
        auto client = start_client(server, {.synchronous = true, .hooks = dying});
        ASSERT_TRUE(client);
        submit_file(*client, "/w/0.php");
        // Waits until file 0 has killed the worker and left the count. From then on the queue is
        // empty and unattended, so exactly ten more files fill it and the eleventh finds it full.
        ASSERT_TRUE(settled(*client));
        for (int i = 1; i <= 10; ++i) submit_file(*client, fmt::format("/w/{}.php", i));
        // Nobody takes from the queue any more: this must return, not wait forever.
        submit_file(*client, "/w/11.php");
        EXPECT_TRUE(client->is_disabled());
        EXPECT_EQ(client->skipped.load(), 1U);
        EXPECT_TRUE(log.has_message("[CIS] Upload worker died (panic); disabling CIS for this session"))
            << log.lines();
        client->close();
    }
    EXPECT_EQ(server.request_count(), 0U);
}

// Destroying the client must not wait for a worker that is still held. That worker goes on by
// itself and sends the two queued files as well, so three requests arrive after the client is
// gone.
TEST(CisClientLifecycle, DroppingAClientNeverWaitsForItsUploaders) {
    FakeHttpServer server(black_for_filename);
    Gate gate;
    std::shared_ptr<cis::client::CisStats> stats;
    {
        auto client =
            start_client(server, {.hooks = {.before_upload = [&gate](const CisSubmission&) { gate.pass(); }}});
        ASSERT_TRUE(client);
        // Keeps the counters alive past the client, since they are the only way left to follow the
        // worker.
        stats = client->stats;
        for (int i = 0; i < 3; ++i) submit_file(*client, fmt::format("/w/{}.php", i));
        ASSERT_TRUE(gate.wait_for_waiters(1));
    }
    // The uploader outlives its client and finishes the queue with state of its own.
    gate.release();
    // Also keeps the gate in place until the last upload has passed through it, because the gate
    // is a local of this test.
    ASSERT_TRUE(support::wait_until([&] { return stats->in_flight.load() == 0; }, LONG_WAIT));
    EXPECT_EQ(stats->submitted.load(), 3U);
    EXPECT_EQ(server.request_count(), 3U);
}

TEST(CisClientLifecycle, DroppingAClientWithUncollectedVerdictsSaysWhichAreLost) {
    FakeHttpServer server(black_for_filename);
    support::LogCapture log("cis::client=debug");
    {
        auto client = start_client(server);
        ASSERT_TRUE(client);
        submit_file(*client, "/w/lost.php");
        // The verdict must have arrived before the scope ends; otherwise there would be nothing
        // undelivered to report when the client is destroyed.
        ASSERT_TRUE(settled(*client));
    }
    EXPECT_TRUE(log.has_message("[CIS] Discarding 1 undelivered verdict(s) on client shutdown (files re-detect on "
                                "next scan): [\"/w/lost.php\"]"))
        << log.lines();
}

TEST(CisClientLifecycle, CloseWatchdogDropsTheRestOfASlowQueue) {
    // close() and its watchdog read the test's clock; the first answer is held until
    // that clock has passed the watchdog's limit and the watchdog has switched the
    // client off, so the order never rests on how fast the machine is.
    std::atomic<std::int64_t> clock_ms{0};
    // Declared before the server because the handler reads it. It is assigned before the first
    // submit, so no request can find it null.
    std::shared_ptr<CisClient> client;
    std::atomic<bool> watchdog_fired{false};
    std::atomic<int> requests{0};
    FakeHttpServer server([&](const FakeHttpRequest& r) {
        if (++requests > 1) return black_for_filename(r);  // only a client the watchdog missed gets here
        // Each poll moves the test clock on by a full second, five times the 200 ms limit. It does
        // not matter whether polling starts before close() has noted its starting time: the clock
        // keeps advancing until the watchdog has seen enough time pass. The result is false if the
        // client was never switched off.
        watchdog_fired = support::wait_until(
            [&] {
                clock_ms += 1000;
                return client->is_disabled();
            },
            LONG_WAIT);
        return black_for_filename(r);
    });
    support::LogCapture log("cis::client=debug");
    std::atomic<int> started{0};
    client = start_client(server, {.hooks = {.before_upload = [&started](const CisSubmission&) { ++started; },
                                             .close_watchdog_limit = 200ms,
                                             .close_clock = [&clock_ms] {
                                                 return std::chrono::steady_clock::time_point(
                                                     std::chrono::milliseconds(clock_ms.load()));
                                             }}});
    ASSERT_TRUE(client);
    for (int i = 0; i < 6; ++i) submit_file(*client, fmt::format("/w/{}.php", i));
    // The first upload is under way, and takes longer than the watchdog allows.
    ASSERT_TRUE(support::wait_until([&] { return started.load() == 1; }, LONG_WAIT));
    const auto closed = client->close();
    EXPECT_TRUE(watchdog_fired.load());
    EXPECT_TRUE(client->is_disabled());
    // The upload that was already under way still counts, although the client was switched off
    // before its answer came.
    EXPECT_EQ(closed.submitted, 1U);
    EXPECT_EQ(closed.skipped, 5U);
    EXPECT_EQ(server.request_count(), 1U);
    EXPECT_TRUE(log.contains("s (exceeded 0.2s close timeout)")) << log.lines();
    // The byte total covers all six files because size is added when a file is accepted, not when
    // it is sent. With five of them skipped, it still shows six times the content length.
    EXPECT_TRUE(log.has_message("[CIS] Summary: submitted=1, errors=0, skipped=5, bytes=" +
                                std::to_string(6 * std::string("<?php eval($_POST['x']);").size())))
        << log.lines();
}

// Every answer takes 150 ms against a threshold of 100 ms, so all three uploads are slow. The
// first two give one warning together, and the third gives another because the notices were armed
// again in between.
TEST(CisClientTransport, SlowEndpointIsReportedOncePerArming) {
    FakeHttpServer server([](const FakeHttpRequest& r) {
        auto answer = black_for_filename(r);
        answer.delay = 150ms;
        return answer;
    });
    support::LogCapture log("cis::client=debug");
    auto client = start_client(server, {.hooks = {.slow_upload_threshold = 100ms}});
    ASSERT_TRUE(client);
    const std::string_view warning = "[CIS] Endpoint is slow: an upload took ";
    submit_file(*client, "/w/1.php");
    submit_file(*client, "/w/2.php");
    // Both uploads must be over before rearm_notices(); a slow one that finished after it would
    // use up the new warning.
    ASSERT_TRUE(settled(*client));
    EXPECT_EQ(log.count(warning), 1U) << log.lines();
    EXPECT_TRUE(log.contains("In cis_sync_upload mode scan time scales with this latency")) << log.lines();
    client->rearm_notices();
    submit_file(*client, "/w/3.php");
    client->close();
    EXPECT_EQ(log.count(warning), 2U) << log.lines();
}

TEST(CisClientTransport, TimeoutsAndRefusedConnectionsAreFailedUploads) {
    FakeHttpServer slow([](const FakeHttpRequest&) {
        // Held far past the 300 ms request timeout, beyond what a loaded machine adds.
        return FakeHttpAnswer{.status = 200, .body = support::cis_answer("x"), .delay = 120s};
    });
    FakeHttpServer gone([](const FakeHttpRequest&) { return FakeHttpAnswer{}; });
    // The server was started and then stopped, so its URL is well formed but nothing accepts
    // connections there.
    gone.stop();
    struct Case {
        const char* name;
        const FakeHttpServer* server;
        const char* want_message;
    };
    // The text after "Upload failed:" is libcurl's own description of the error, so a change of
    // HTTP library would change these rows.
    const std::vector<Case> cases = {
        {"answer slower than the request timeout", &slow, "[CIS] Upload failed: Timeout was reached"},
        {"nothing listening", &gone, "[CIS] Upload failed: Couldn't connect to server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::LogCapture log("cis::client=debug");
        // Short enough to keep the test quick, while the slow server holds its answer for 120 s,
        // so the timeout is certain to come first.
        auto client = start_client(*c.server, {.hooks = {.request_timeout = 300ms}});
        ASSERT_TRUE(client);
        submit_file(*client, "/w/x.php");
        const auto closed = client->close();
        EXPECT_EQ(closed.errors, 1U);
        EXPECT_EQ(closed.submitted, 0U);
        EXPECT_TRUE(log.has_message(c.want_message)) << log.lines();
    }
}

}  // namespace cis_client_test
