/*
 * Runs the real job client against a scripted HTTP server in the same process and checks both
 * sides of the exchange. A test scripts the answers, builds a Service around the server's URL,
 * submits a few made-up files, and then compares the outcome, the breaker, the log and the
 * requests the server recorded. A submission is sent first, polls follow until the job is done,
 * and a cancellation makes sense only after a submission. Breaker and stream state live in the
 * client and last across calls, which several tests use by calling the same client twice.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/cloudonly/client.hpp"
#include "cloud/cloudonly/protocol.hpp"
#include "support/cloudonly_wire.hpp"
#include "support/fake_http_server.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace job_client_test {

using namespace std::chrono_literals;
using cloudonly::batch::CandidateFile;
using cloudonly::client::CloudOnlyClient;
using cloudonly::client::CloudOnlyScan;
using cloudonly::client::JobEnd;
using cloudonly::protocol::Verdict;
namespace wire = support::cloudonly_wire;

// Holds what one test needs around a client. The members are set up in this order, so the
// directory and the dictionary bytes exist before the constructor writes the file.
struct Service {
    support::TempDir dir;
    // Kept after loading because decode_submission needs the same bytes to unpack what the server
    // received.
    std::string dict_bytes = wire::trained_dictionary();
    std::shared_ptr<CloudOnlyClient> client;

    // A client of `url` with a short polling floor; `streamed` as the switch says.
    explicit Service(const std::string& url, bool streamed = false) {
        support::write_file(dir.path() / "dict.dump", dict_bytes);
        auto dict = cloudonly::load_dict(dir.path() / "dict.dump");
        EXPECT_TRUE(dict.has_value());
        cloudonly::CloudOnlyConfig config;
        // The extra slashes must not reach the wire: the server still expects the path
        // "/api/v2/jobs".
        config.endpoint = url + "//";
        config.server_id = "server-7";
        config.xauth = "token-abc";
        // The default floor is 500 ms; 10 ms keeps tests with several polls or retries short.
        config.poll_floor = 10ms;
        // A breaker of its own for every Service keeps failures counted in one test from closing
        // off the next.
        auto built = CloudOnlyClient::with_breaker(config, std::move(*dict),
                                                   std::make_shared<cloudonly::client::BreakerState>());
        EXPECT_TRUE(built.has_value());
        client = *built;
        client->stream->enabled = streamed;
    }
};

// Makes files that can be told apart: file 2 is named f2.php, holds the letter "c" and has a hash
// of bytes with value 2. The hashes are not computed from the content, so a test can see that the
// client passes them on as given.
std::vector<CandidateFile> some_files(std::size_t n, std::size_t size = 40) {
    std::vector<CandidateFile> files(n);
    for (std::size_t i = 0; i < n; ++i) {
        files[i].path = fmt::format("/srv/www/site/f{}.php", i);
        files[i].content.assign(size, static_cast<std::uint8_t>('a' + i));
        files[i].sha256.fill(static_cast<std::uint8_t>(i));
        files[i].size = size;
    }
    return files;
}

// Long enough that a call meant to end for another reason does not run into it.
auto far_deadline() { return std::chrono::steady_clock::now() + 30s; }

std::vector<std::uint32_t> indexes_of(const cloudonly::client::JobOutcome& outcome) {
    std::vector<std::uint32_t> out;
    for (const auto& v : outcome.verdicts) out.push_back(v.index);
    return out;
}

TEST(JobClientTest, StreamSwitchReadsTheVariablesValue) {
    // Streaming is on unless the value, trimmed and in any case, is "0", "no", "off" or "false".
    // Unset, blank or unknown text leaves it on, and so does the near miss "offf".
    const struct {
        const char* raw;
        bool enabled;
    } cases[] = {
        {nullptr, true}, {"", true},     {" \t", true},   {"0", false},   {"no", false},  {" OFF ", false},
        {"False", false}, {"1", true}, {"on", true}, {"offf", true}, {"\xff", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cloudonly::client::StreamState::enabled_by(c.raw), c.enabled) << (c.raw ? c.raw : "unset");
    }
}

TEST(JobClientTest, SubmitsPollsAndKeepsTheLatestVerdicts) {
    const auto job = wire::make_id(0x10);
    std::atomic<int> polls{0};
    support::FakeHttpServer server([&](const support::FakeHttpRequest& r) {
        // Accepts the job but rejects file 1, so a verdict that arrives for that file later must
        // be dropped.
        if (r.method == "POST" && r.path == "/api/v2/jobs") return wire::answer(wire::submit_resp(job, 3, {{1, 1}}, 0));
        // The first poll reports a partial result and the second a finished one. File 0 changes
        // from 5 to 2 in between, and the later verdict must win.
        if (++polls == 1) {
            return wire::answer(wire::poll_resp(1, {{0, 5, "Susp.A"}, {1, 2, "Black.Rejected"}}));
        }
        // Index 9 lies outside the four files sent. It must be logged and skipped, not used as an
        // index.
        return wire::answer(wire::poll_resp(2, {{0, 2, "Black.B"}, {2, 1, ""}, {9, 2, "Out"}}));
    });
    Service service(server.url());
    support::LogCapture log("trace");
    auto files = some_files(4);
    // A path that is not valid UTF-8. The bad byte must arrive as the three-byte replacement
    // character EF BF BD, with the rest of the path unchanged.
    files[3].path = "/srv/www/\xff.php";
    CloudOnlyScan scan(wire::make_id(0x80));
    auto outcome = service.client->submit_and_poll_interruptible(scan, files, far_deadline(), {});
    // No end reason means that the job ran to its finish. Files may still be unresolved, as 1 and
    // 3 are here.
    EXPECT_FALSE(outcome.end.has_value());
    ASSERT_EQ(indexes_of(outcome), (std::vector<std::uint32_t>{0, 2}));
    EXPECT_EQ(outcome.verdicts[0].verdict, Verdict::Black);
    EXPECT_EQ(outcome.verdicts[0].class_name, "Black.B");
    EXPECT_EQ(outcome.verdicts[1].verdict, Verdict::White);
    // Rejected (its verdict dropped) and never judged.
    EXPECT_EQ(outcome.unresolved, (std::vector<std::uint32_t>{1, 3}));
    // This mark is what cancel_scan goes by when it decides whether there is anything to cancel.
    EXPECT_TRUE(scan.submitted.load());
    EXPECT_TRUE(log.contains("[cloud-only] verdict for out-of-range index 9")) << log.lines();
    EXPECT_TRUE(log.contains(fmt::format("[cloud-only] job {} still Partial", "101112131415161718191a1b1c1d1e1f")));

    const auto requests = server.requests();
    // One submission and two polls. The assertion also protects the indexing below.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("X-Server-ID"), "server-7");
    EXPECT_EQ(requests[0].header("X-Auth"), "token-abc");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].path, "/api/v2/jobs/101112131415161718191a1b1c1d1e1f");
    EXPECT_EQ(requests[1].header("X-Auth"), "token-abc");
    auto sent = wire::decode_submission(requests[0].body, service.dict_bytes);
    ASSERT_TRUE(sent.has_value()) << sent.error();
    // Type 8 is the buffered submission; a streamed one is type 11.
    EXPECT_EQ(sent->msg_type, 8);
    EXPECT_EQ(sent->scan_id, scan.scan_id);
    ASSERT_EQ(sent->files.size(), 4u);
    EXPECT_EQ(sent->files[0].path, "/srv/www/site/f0.php");
    EXPECT_EQ(sent->files[3].path, "/srv/www/\xEF\xBF\xBD.php");
    EXPECT_EQ(sent->files[2].content, files[2].content);
    EXPECT_EQ(sent->files[2].sha256, files[2].sha256);
}

TEST(JobClientTest, StreamedUploadCarriesTheSamePayloadAndFallsBackOnInternal) {
    std::mutex mutex;
    int submits = 0;
    const auto job = wire::make_id(0x20);
    support::FakeHttpServer server([&](const support::FakeHttpRequest& r) {
        if (r.method == "GET") return wire::answer(wire::poll_resp(2, {{0, 1, ""}}));
        std::lock_guard lock(mutex);
        // Refuses the first, streamed submission with an internal error, the answer expected from
        // a server that does not know type 11. The client must then send the job again in buffered
        // form.
        if (++submits == 1) return wire::answer(wire::error_frame(5, "what is type 11"));
        return wire::answer(wire::submit_resp(job, 1, {}, 0));
    });
    Service service(server.url(), true);
    support::LogCapture log("trace");
    auto files = some_files(3, 200000);  // more than a few chunks of the compressor
    CloudOnlyScan scan(wire::make_id(1));
    auto outcome = service.client->submit_and_poll_interruptible(scan, files, far_deadline(), {});
    EXPECT_FALSE(outcome.end.has_value());
    EXPECT_EQ(log.count("falling back to buffered uploads for the life of this process"), 1u) << log.lines();
    EXPECT_FALSE(log.contains("[cloud-only] error "));
    // The refusal is taken as a missing feature and not as a failure, so it must not move the
    // breaker towards opening.
    EXPECT_EQ(service.client->breaker->consecutive_errors.load(), 0u);
    // From here on this client uses buffered uploads. The stream is not proven, because no
    // streamed submission was ever accepted.
    EXPECT_TRUE(service.client->stream->buffered_only.load());
    EXPECT_FALSE(service.client->stream->proven.load());

    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 2u);
    auto streamed = wire::decode_submission(requests[0].body, service.dict_bytes);
    auto buffered = wire::decode_submission(requests[1].body, service.dict_bytes);
    ASSERT_TRUE(streamed.has_value()) << streamed.error();
    ASSERT_TRUE(buffered.has_value()) << buffered.error();
    EXPECT_EQ(streamed->msg_type, 11);
    EXPECT_EQ(buffered->msg_type, 8);
    // The views point into files, which therefore has to stay unchanged until the encoding below
    // is done.
    std::vector<cloudonly::protocol::FileView> views;
    for (const auto& f : files) views.push_back({f.path, &f.sha256, f.content, f.size});
    // Both forms must carry the same inner payload, byte for byte; they differ in how it is
    // wrapped.
    EXPECT_EQ(streamed->inner, cloudonly::protocol::encode_scan_submit_inner_borrowed(scan.scan_id, views));
    EXPECT_EQ(buffered->inner, streamed->inner);
}

TEST(JobClientTest, AcceptedStreamIsProvenAndLaterInternalIsAFailure) {
    std::atomic<int> submits{0};
    support::FakeHttpServer server([&](const support::FakeHttpRequest& r) {
        if (r.method == "GET") return wire::answer(wire::poll_resp(2, {}));
        // Accepts the first streamed submission, which proves streaming. The second call then
        // meets an internal error and has to retry, which makes three submissions in all.
        if (++submits == 1) return wire::answer(wire::submit_resp(wire::make_id(0), 1, {}, 0));
        if (submits == 2) return wire::answer(wire::error_frame(5, "busy"));
        return wire::answer(wire::submit_resp(wire::make_id(0), 1, {}, 0));
    });
    Service service(server.url(), true);
    support::LogCapture log("trace");
    auto files = some_files(1);
    CloudOnlyScan scan(wire::make_id(1));
    service.client->submit_and_poll_interruptible(scan, files, far_deadline(), {});
    EXPECT_TRUE(service.client->stream->proven.load());
    service.client->submit_and_poll_interruptible(scan, files, far_deadline(), {});
    // Once streaming is proven, the same internal error that caused the fallback in the test above
    // is an ordinary failure and counts as 1 of 5.
    EXPECT_TRUE(log.contains(R"([cloud-only] error 1/5: server error Internal: "busy")")) << log.lines();
    EXPECT_FALSE(service.client->stream->buffered_only.load());
    // The retry after the error must be streamed too, so each of the submissions has type 11.
    for (const auto& r : server.requests()) {
        if (r.method == "POST") {
            auto sent = wire::decode_submission(r.body, service.dict_bytes);
            ASSERT_TRUE(sent.has_value()) << sent.error();
            EXPECT_EQ(sent->msg_type, 11);
        }
    }
}

TEST(JobClientTest, TerminalAnswersEndTheCall) {
    struct Case {
        const char* name;
        support::FakeHttpAnswer answer;
        JobEnd end;
        const char* log;
        bool opens_breaker;
    };
    // These answers end the call at once. A refused credential or an oversized payload leaves the
    // breaker closed, while a version or dictionary mismatch opens it after a single answer. The
    // mismatches are told by the error frame, and 413 by the status with an empty body.
    const std::vector<Case> cases = {
        {"401 with a message", wire::answer(wire::error_frame(2, "token expired"), 401), JobEnd::Unauthorized,
         R"(endpoint rejected our credentials (HTTP 401 "token expired"); this)", false},
        {"413", wire::answer("", 413), JobEnd::PayloadTooLarge, "", false},
        {"version mismatch", wire::answer(wire::error_frame(1, "v2 only")), JobEnd::VersionMismatch,
         R"([cloud-only] terminal error from server: VersionMismatch "v2 only")", true},
        {"dictionary mismatch", wire::answer(wire::error_frame(3, "old dict")), JobEnd::DictMismatch,
         "[cloud-only] circuit breaker opened: Some(DictMismatch) is not retryable", true},
    };
    for (const auto& c : cases) {
        support::FakeHttpServer server([&](const support::FakeHttpRequest&) { return c.answer; });
        Service service(server.url());
        support::LogCapture log("trace");
        CloudOnlyScan scan(wire::make_id(1));
        auto outcome = service.client->submit_and_poll_interruptible(scan, some_files(2), far_deadline(), {});
        EXPECT_EQ(outcome.end, c.end) << c.name;
        EXPECT_EQ(outcome.unresolved, (std::vector<std::uint32_t>{0, 1})) << c.name;
        EXPECT_TRUE(log.contains(c.log)) << c.name << "\n" << log.lines();
        EXPECT_EQ(service.client->breaker->open.load(), c.opens_breaker) << c.name;
        // Exactly one request shows that a terminal answer is not retried.
        EXPECT_EQ(server.request_count(), 1u) << c.name;
        // The log may quote the server's message but must not show the token that was sent.
        EXPECT_FALSE(log.contains("token-abc")) << c.name;
    }
}

TEST(JobClientTest, FiveFailuresOpenTheBreakerOnceAndLaterCallsSendNothing) {
    support::FakeHttpServer server([](const support::FakeHttpRequest&) { return wire::answer("oops", 500); });
    Service service(server.url());
    support::LogCapture log("trace");
    CloudOnlyScan scan(wire::make_id(1));
    auto outcome = service.client->submit_and_poll_interruptible(scan, some_files(2), far_deadline(), {});
    EXPECT_EQ(outcome.end, JobEnd::BreakerOpen);
    EXPECT_EQ(outcome.unresolved, (std::vector<std::uint32_t>{0, 1}));
    // The call retries by itself until the fifth failure in a row opens the breaker, so one call
    // accounts for all five requests.
    EXPECT_EQ(server.request_count(), 5u);
    EXPECT_TRUE(log.contains("[cloud-only] error 5/5: HTTP 500 Internal Server Error")) << log.lines();
    EXPECT_EQ(log.count("circuit breaker opened after"), 1u);
    // The breaker outlives the call. Its probe interval is a minute by default, so this immediate
    // second call ends without a request and without logging the opening again.
    auto again = service.client->submit_and_poll_interruptible(scan, some_files(1), far_deadline(), {});
    EXPECT_EQ(again.end, JobEnd::BreakerOpen);
    EXPECT_EQ(server.request_count(), 5u);
    EXPECT_EQ(log.count("circuit breaker opened after"), 1u);
}

TEST(JobClientTest, FourFailuresThenAcceptanceResetTheCount) {
    std::atomic<int> calls{0};
    support::FakeHttpServer server([&](const support::FakeHttpRequest& r) {
        if (r.method == "GET") return wire::answer(wire::poll_resp(2, {}));
        // Stops one short of the five failures that open the breaker. The accepted fifth attempt
        // must set the count back to 0, since failures count only when they follow each other.
        if (++calls <= 4) return wire::answer("", 502);
        return wire::answer(wire::submit_resp(wire::make_id(0), 1, {}, 0));
    });
    Service service(server.url());
    CloudOnlyScan scan(wire::make_id(1));
    auto outcome = service.client->submit_and_poll_interruptible(scan, some_files(1), far_deadline(), {});
    EXPECT_FALSE(outcome.end.has_value());
    EXPECT_FALSE(service.client->breaker->open.load());
    EXPECT_EQ(service.client->breaker->consecutive_errors.load(), 0u);
}

TEST(JobClientTest, SheddingWaitsWithoutCountingAndClosesTheBreaker) {
    std::atomic<int> calls{0};
    support::FakeHttpServer server([&](const support::FakeHttpRequest& r) {
        if (r.method == "GET") return wire::answer(wire::poll_resp(2, {}));
        if (++calls == 1) {
            auto a = wire::answer(wire::error_frame(4, "overloaded"), 429);
            // A wait of 0 seconds keeps the test fast; without this header the client would wait 5
            // seconds.
            a.headers = {{"Retry-After", "0"}};
            return a;
        }
        return wire::answer(wire::submit_resp(wire::make_id(0), 1, {}, 0));
    });
    Service service(server.url());
    service.client->breaker->consecutive_errors.store(3);
    support::LogCapture log("trace");
    CloudOnlyScan scan(wire::make_id(1));
    auto outcome = service.client->submit_and_poll_interruptible(scan, some_files(1), far_deadline(), {});
    EXPECT_FALSE(outcome.end.has_value());
    EXPECT_TRUE(log.contains("[cloud-only] submit: endpoint is shedding (HTTP 429, OVERLOAD frame), waiting 0s before "
                             "retry; this is not counted against the circuit breaker"))
        << log.lines();
    // A shedding endpoint is alive, so the wait must not be logged or counted as an error.
    EXPECT_FALSE(log.contains("[cloud-only] error "));
}

TEST(JobClientTest, ClassifiesRetryAfterAndBodies) {
    // A client without endpoint or dictionary will do, because classify works from the response
    // alone.
    CloudOnlyClient client;
    const auto shed_wait = [&](std::optional<std::string> retry_after) {
        http::Response response;
        response.status = 429;
        if (retry_after) response.headers.push_back({"Retry-After", *retry_after});
        response.body = std::string();
        auto c = client.classify(response);
        // std::get throws if the answer was classified as anything else, so this checks the kind
        // as well as the wait.
        return std::get<cloudonly::client::classified::Shed>(c).wait;
    };
    // The wait is capped at 10 seconds. Smaller whole numbers are taken as they are, with a
    // leading plus or surrounding blanks allowed.
    EXPECT_EQ(shed_wait("30"), 10s);
    EXPECT_EQ(shed_wait("+3"), 3s);
    EXPECT_EQ(shed_wait(" 2\t"), 2s);
    EXPECT_EQ(shed_wait("0"), 0s);
    // Whatever does not give a usable number falls back to 5 seconds: a negative value, a date, a
    // stray control byte, a number too large to hold, or no header.
    EXPECT_EQ(shed_wait("-1"), 5s);
    EXPECT_EQ(shed_wait("Wed, 21 Oct 2026 07:28:00 GMT"), 5s);
    EXPECT_EQ(shed_wait("3\x01"), 5s);
    EXPECT_EQ(shed_wait("99999999999999999999999"), 5s);
    EXPECT_EQ(shed_wait(std::nullopt), 5s);

    const auto retry_text = [&](int status, std::string body) {
        http::Response response;
        response.status = status;
        response.body = std::move(body);
        auto c = client.classify(response);
        return std::get<cloudonly::client::classified::Retryable>(c).text;
    };
    EXPECT_EQ(retry_text(500, ""), "HTTP 500 Internal Server Error");
    // One byte over the limit of 8,388,608, which is 8 MiB. Status 200 does not help: the body is
    // refused by its size before it is read as a frame.
    EXPECT_EQ(retry_text(200, std::string(8'388'609, 'x')), "response body 8388609 bytes");
    // These four bytes are a valid start, so the parser goes on and fails at the next field, the
    // version.
    EXPECT_EQ(retry_text(200, "ZVTR"), "malformed frame: truncated while reading version: need 1 bytes, 0 available");
    // A request that got no response goes through the same classification and is retryable too.
    EXPECT_EQ(std::get<cloudonly::client::classified::Retryable>(
                  client.classify(std::unexpected(http::HttpError{http::HttpError::Kind::Transport, "refused"})))
                  .text,
              "transport: refused");
    EXPECT_EQ(cloudonly::client::kind_of(cloudonly::protocol::Message{cloudonly::protocol::CancelResp{}}),
              "CancelResp (not a submit/poll response)");
}

TEST(JobClientTest, OversizedSlowAndTruncatedAnswersAreCountedFailures) {
    struct Case {
        const char* name;
        support::FakeHttpAnswer answer;
        const char* failure;
        std::chrono::milliseconds deadline;
    };
    // The slow answer comes only when the server stops, long after the call's deadline
    // ended its request; the others have a deadline no transfer of a few MB can reach
    // on a loaded machine, so that their own failure is the one counted.
    auto slow = wire::answer(wire::submit_resp(wire::make_id(0), 1, {}, 0));
    slow.delay = 1h;
    auto cut = wire::answer(wire::submit_resp(wire::make_id(0), 1, {}, 0));
    // The frame itself is valid, so the cut body is the single reason for the failure.
    cut.cut_body = true;
    const std::vector<Case> cases = {
        {"just over the cap", wire::answer(std::string(8'388'609, 'x')), "response body 8388609 bytes", 60s},
        {"far over the cap", wire::answer(std::string(12'000'000, 'x')), "response body over 8388609 bytes", 60s},
        {"truncated", cut, "body read: ", 60s},
        {"slow", slow, "transport: ", 1500ms},
    };
    for (const auto& c : cases) {
        support::FakeHttpServer server([&](const support::FakeHttpRequest&) { return c.answer; });
        Service service(server.url());
        support::LogCapture log("trace");
        CloudOnlyScan scan(wire::make_id(1));
        // The deadline ends the call after the first failure: the back-off would pass it.
        const auto deadline = std::chrono::steady_clock::now() + c.deadline;
        service.client->poll_floor = 24h;
        auto outcome = service.client->submit_and_poll_interruptible(scan, some_files(1), deadline, {});
        // The outcome names what ended the call, here the deadline. The failure itself shows up in
        // the log.
        EXPECT_EQ(outcome.end, JobEnd::DeadlineExceeded) << c.name;
        EXPECT_TRUE(log.contains(fmt::format("[cloud-only] error 1/5: {}", c.failure))) << c.name << "\n" << log.lines();
        EXPECT_EQ(server.request_count(), 1u) << c.name;
    }
}

TEST(JobClientTest, StreamedUploadSurvivesAnEarlyErrorAnswer) {
    support::EarlyAnswerServer server(503);
    Service service(server.url(), true);
    support::LogCapture log("trace");
    // Incompressible content, far more than the socket buffers hold, so the writer is
    // blocked on the channel when the answer arrives.
    auto files = some_files(1, 0);
    files[0].content.resize(4'000'000);
    std::uint32_t x = 12345;
    // A fixed seed gives the same bytes on every run. The top eight bits are used because the low
    // bits of such a generator repeat in short cycles, which zstd could compress.
    for (auto& b : files[0].content) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    CloudOnlyScan scan(wire::make_id(1));
    // Room for the upload on a loaded machine; the back-off after the first failure
    // would pass the deadline, which ends the call.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    service.client->poll_floor = 24h;
    auto outcome = service.client->submit_and_poll_interruptible(scan, files, deadline, {});
    // Confirms that the early answer really was given, so the checks below test the intended case.
    EXPECT_TRUE(server.answered());
    EXPECT_EQ(outcome.end, JobEnd::DeadlineExceeded);
    EXPECT_TRUE(log.contains("[cloud-only] error 1/5: ")) << log.lines();
    // The broken upload and the error answer belong to one attempt and must count as one failure.
    EXPECT_EQ(log.count("[cloud-only] error "), 1u);
    EXPECT_FALSE(log.contains("panicked"));
}

TEST(JobClientTest, DeadlineAndInterruptStopWithoutSending) {
    support::FakeHttpServer server([](const support::FakeHttpRequest&) { return wire::answer("", 500); });
    Service service(server.url());
    CloudOnlyScan scan(wire::make_id(1));
    // The deadline is already reached on entry, so the call ends before the first request. The
    // interrupt below, true from the first question on, must have the same effect.
    auto late = service.client->submit_and_poll_interruptible(scan, some_files(2), std::chrono::steady_clock::now(), {});
    EXPECT_EQ(late.end, JobEnd::DeadlineExceeded);
    EXPECT_EQ(server.request_count(), 0u);

    service.client->poll_floor = 2s;
    auto interrupted =
        service.client->submit_and_poll_interruptible(scan, some_files(2), far_deadline(), [] { return true; });
    EXPECT_EQ(interrupted.end, JobEnd::Interrupted);
    EXPECT_EQ(server.request_count(), 0u);

    CloudOnlyScan empty(wire::make_id(2));
    // With no files there is nothing to submit. The call ends normally and leaves the scan
    // unmarked, which is why the cancellation below has nothing to do.
    auto nothing = service.client->submit_and_poll_interruptible(empty, {}, far_deadline(), {});
    EXPECT_TRUE(nothing.verdicts.empty());
    EXPECT_TRUE(nothing.unresolved.empty());
    EXPECT_FALSE(nothing.end.has_value());
    EXPECT_FALSE(empty.submitted.load());
    support::LogCapture log("trace");
    EXPECT_FALSE(service.client->cancel_scan(empty).has_value());
    EXPECT_TRUE(log.contains("[cloud-only] nothing to cancel: scan sent no submission"));
    EXPECT_EQ(server.request_count(), 0u);
}

// A notify job's cloud request must not keep an upload waiting: the interrupt check
// is asked while a request waits for a server that never answers, and no request
// outlives the client's request limit (the daemon's request deadline).
TEST(JobClientTest, ARequestTheServerNeverAnswersGivesWayAndEndsByTheRequestLimit) {
    struct Case {
        const char* name;
        bool accept_submission;          // the poll is the request held
        std::size_t interrupt_at;        // requests held when the interrupt turns true
        std::chrono::milliseconds limit;  // of one request
        std::uint32_t errors_after;
    };
    const std::vector<Case> cases = {
        {"submission held, an upload arrives", false, 1, 20s, 0},
        {"poll held, an upload arrives", true, 1, 20s, 0},
        {"the first held submission ends by the limit", false, 2, 300ms, 1},
    };
    // Far beyond every limit and margin below: the fake gives up only when stopped.
    constexpr auto HOLD = 120s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written by the server's side and read by the interrupt check, which lets the test
        // interrupt exactly when a request is being held.
        std::atomic<std::size_t> held{0};
        const auto job = wire::make_id(0x21);
        support::FakeHttpServer server([&](const support::FakeHttpRequest& r) {
            if (c.accept_submission && r.method == "POST") return wire::answer(wire::submit_resp(job, 2, {}, 0));
            held.fetch_add(1);
            auto answer = wire::answer(wire::error_frame(5, "late"), 500);
            // The delay far exceeds the request limits, so the client has to leave the request by
            // itself.
            answer.delay = HOLD;
            return answer;
        });
        Service service(server.url());
        // In the third row the first submission is cut off after 300 ms and counts as one error.
        // The retry is the second request held, which turns the interrupt on. In the other rows
        // the interrupt comes during the first held request, long before the 20 s limit.
        service.client->http_options.request_timeout = c.limit;
        CloudOnlyScan scan(wire::make_id(1));
        const auto start = std::chrono::steady_clock::now();
        const auto outcome = service.client->submit_and_poll_interruptible(
            scan, some_files(2), std::chrono::steady_clock::now() + 1h, [&] { return held.load() >= c.interrupt_at; });
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(outcome.end, JobEnd::Interrupted);
        EXPECT_EQ(outcome.unresolved, (std::vector<std::uint32_t>{0, 1}));
        // Giving way is no failure of the service.
        EXPECT_EQ(service.client->breaker->consecutive_errors.load(), c.errors_after);
        // 15 s is below the 20 s limit of the first two rows, so passing shows that the interrupt
        // ended the request and not the limit.
        EXPECT_LT(took, 15s);
        EXPECT_EQ(held.load(), c.interrupt_at);
        // The cancellation gives way as well: nothing is sent while the upload waits.
        const std::size_t before = server.request_count();
        EXPECT_FALSE(service.client->cancel_scan(scan, [] { return true; }).has_value());
        EXPECT_EQ(server.request_count(), before);
        // Stopping the server releases the held answers instead of waiting out their delay.
        server.stop();
    }
}

TEST(JobClientTest, SubmissionsBeyondTheFrameLimitsAreNeverSent) {
    support::FakeHttpServer server([](const support::FakeHttpRequest&) { return wire::answer("", 500); });
    Service service(server.url());
    auto files = some_files(2);
    // A path of 4,097 bytes. One file that breaks a frame limit refuses the whole submission, so
    // the ordinary file 0 ends up unresolved as well.
    files[1].path = "/" + std::string(4096, 'd');
    CloudOnlyScan scan(wire::make_id(1));
    auto outcome = service.client->submit_and_poll_interruptible(scan, files, far_deadline(), {});
    // The same end reason as for an HTTP 413, but found locally, before any request.
    EXPECT_EQ(outcome.end, JobEnd::PayloadTooLarge);
    EXPECT_EQ(outcome.unresolved, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(JobClientTest, CancelsAScanOnce) {
    support::FakeHttpServer server([](const support::FakeHttpRequest& r) {
        if (r.path == "/api/v2/cancel") return wire::answer(wire::cancel_resp(2, 17));
        if (r.method == "GET") return wire::answer(wire::poll_resp(2, {}));
        return wire::answer(wire::submit_resp(wire::make_id(0), 1, {}, 0));
    });
    Service service(server.url());
    CloudOnlyScan scan(wire::make_id(0x40));
    // Submits first, because a scan that sent nothing has nothing to cancel. That the job has
    // already finished does not stop the cancellation.
    service.client->submit_and_poll_interruptible(scan, some_files(1), far_deadline(), {});
    auto first = service.client->cancel_scan(scan);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, (std::pair<std::uint32_t, std::uint32_t>{2, 17}));
    // A scan is cancelled at most once; the second call returns nothing, and the count below shows
    // that it sent nothing either.
    EXPECT_FALSE(service.client->cancel_scan(scan).has_value());
    std::vector<support::FakeHttpRequest> cancels;
    for (auto& r : server.requests()) {
        if (r.path == "/api/v2/cancel") cancels.push_back(r);
    }
    ASSERT_EQ(cancels.size(), 1u);
    // The length 13 is given because the text holds zero bytes. The byte 0x11 is 17, which matches
    // what follows it: the byte 02 and the 16 bytes of the scan id.
    std::string expected = std::string("ZVTR\x01\x09\x00\x00\x11\x00\x00\x00\x02", 13);
    for (auto b : scan.scan_id) expected.push_back(static_cast<char>(b));
    EXPECT_EQ(cancels[0].body, expected);
    EXPECT_EQ(cancels[0].header("X-Server-ID"), "server-7");
}

TEST(JobClientTest, SleepJitterAndLimits) {
    using cloudonly::client::SleepOutcome;
    // The second argument stands in for a random number and is taken modulo 401, which spreads the
    // wait from 80% to 120%. For 1000 ms, 0 gives 800, 400 gives 1200, and 401 starts again at
    // 800.
    EXPECT_EQ(cloudonly::client::jittered(1000ms, 0), 800ms);
    EXPECT_EQ(cloudonly::client::jittered(1000ms, 400), 1200ms);
    EXPECT_EQ(cloudonly::client::jittered(1000ms, 401), 800ms);
    EXPECT_EQ(cloudonly::client::jittered(0ms, 400), 0ms);
    const auto now = std::chrono::steady_clock::now();
    // A sleep that would end after the deadline is reported as Deadline, and so is a short one
    // when the deadline has already passed.
    EXPECT_EQ(cloudonly::client::sleep_until(10s, now + 1s, {}), SleepOutcome::Deadline);
    EXPECT_EQ(cloudonly::client::sleep_until(1ms, now - 1ms, {}), SleepOutcome::Deadline);
    int asked = 0;
    // The check is asked again while the sleep is under way, so an interrupt that comes later
    // still ends it. The count shows that asking stops at the first true.
    EXPECT_EQ(cloudonly::client::sleep_until(10s, now + 60s, [&] { return ++asked == 2; }), SleepOutcome::Interrupted);
    EXPECT_EQ(asked, 2);
    // An empty callback means that nothing can interrupt, and a wait of zero counts as slept.
    EXPECT_EQ(cloudonly::client::sleep_until(0ms, now + 60s, {}), SleepOutcome::Slept);
}

}  // namespace job_client_test
