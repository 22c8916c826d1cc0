/*
 * Checks the statistics reports that are posted as JSON: how the body is built, how a send treats
 * the server's answer, and where endpoint and invocation id come from. The reporter keeps its
 * start time plus, as baselines, the time and hash-verdict counts of the last send. Bodies hold
 * the differences from these, so the order of sends in a test decides the expected numbers. Time
 * points are passed in to make periods exact, and a fake HTTP server answers and records requests.
 * The outcome of a send is read from the log.
 */
#include "resident/stats_reporter.hpp"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/environment.hpp"
#include "support/fake_http_server.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace stats_reporter_test {

using resident::ResidentStats;
using resident::stats_reporter::HashVerdictCounts;
using resident::stats_reporter::StatsReporter;
using Clock = std::chrono::steady_clock;

// A fixed starting point: the tests give later times as offsets from it, so running time and
// period come out as exact numbers.
const Clock::time_point STATS_T0{};

// The invocation id is padded with spaces and a line break on purpose; the body must carry it
// trimmed, as run-17.
StatsReporter reporter_for(const std::string& url) {
    auto made = StatsReporter::create("33.1.0", "2026.12.01", STATS_T0, {.endpoint = url, .invocation_id = "  run-17 \n"});
    EXPECT_TRUE(made.has_value());
    return std::move(*made);
}

support::Json payload_of(const std::string& body) { return support::Json::parse(body)["payload"]; }

TEST(StatsReporterTest, BodyMembersSortedAndComplete) {
    // Nothing is sent in this test, so no server has to listen at the address.
    const auto reporter = reporter_for("http://127.0.0.1:9/api/send-message");
    ResidentStats stats;
    // Within each source of figures the values all differ, so two members swapped in the body
    // would be noticed.
    stats.files_upload = 3;
    stats.files_notify = 4;
    stats.white_count = 5;
    stats.white_extended_count = 6;
    stats.black_count = 7;
    stats.cas_time = 0.25;
    proc_stats::ProcStats figures;
    figures.utime = 11;
    figures.stime = 12;
    figures.vmrss = 13;
    figures.vmhwm = 14;
    figures.syscr = 15;
    figures.read_bytes = 16;
    figures.write_bytes = 17;
    // The hash-verdict counts stand in the order recorded, batches sent, batches failed, dropped.
    const std::string body = reporter.build_body_with(stats, figures, {1, 2, 3, 4}, STATS_T0 + std::chrono::seconds(90));
    const auto doc = support::Json::parse(body);
    ASSERT_TRUE(doc.valid()) << body;
    EXPECT_EQ(doc.dump(), body) << "compact";
    EXPECT_EQ(doc.keys(), (std::vector<std::string>{"method", "payload", "server_id"}));
    EXPECT_EQ(doc["method"], "SKANVOR_RESIDENT_STATS");
    EXPECT_EQ(doc["server_id"], "");
    const auto payload = doc["payload"];
    const std::vector<std::string> expected_keys = {
        "black_count", "cas_time", "files_notify", "files_upload", "hash_verdicts_batches_failed",
        "hash_verdicts_batches_sent", "hash_verdicts_dropped", "hash_verdicts_recorded", "invocation_id", "period",
        "read_bytes", "running_time", "signatures_version", "skanvor_version", "stime", "syscr",
        "upload_job_latency_avg", "upload_job_latency_overflow", "upload_job_latency_p50_ms",
        "upload_job_latency_p95_ms", "utime", "vmhwm", "vmrss", "white_count", "white_extended_count", "write_bytes",
    };
    EXPECT_EQ(payload.keys(), expected_keys);
    // Nothing has been sent before, so period and running_time both count from the start and are
    // 90 seconds each.
    const std::vector<std::pair<std::string, std::uint64_t>> numbers = {
        {"black_count", 7}, {"files_notify", 4}, {"files_upload", 3}, {"hash_verdicts_batches_failed", 3},
        {"hash_verdicts_batches_sent", 2}, {"hash_verdicts_dropped", 4}, {"hash_verdicts_recorded", 1},
        {"period", 90}, {"read_bytes", 16}, {"running_time", 90}, {"stime", 12}, {"syscr", 15}, {"utime", 11},
        {"vmhwm", 14}, {"vmrss", 13}, {"white_count", 5}, {"white_extended_count", 6}, {"write_bytes", 17},
        {"upload_job_latency_p50_ms", 0}, {"upload_job_latency_p95_ms", 0}, {"upload_job_latency_overflow", 0},
    };
    for (const auto& [key, value] : numbers) EXPECT_EQ(payload[key], value) << key;
    EXPECT_EQ(payload["upload_job_latency_avg"], 0);
    EXPECT_EQ(payload["cas_time"], 0.25);
    EXPECT_EQ(payload["invocation_id"], "run-17");
    EXPECT_EQ(payload["skanvor_version"], "33.1.0");
    EXPECT_EQ(payload["signatures_version"], "2026.12.01");
}

TEST(StatsReporterTest, LatencyFigures) {
    // Building a body does not move the baselines, which is why one const reporter can serve all
    // the cases.
    const auto reporter = reporter_for("http://127.0.0.1:9/");
    // Latencies go in as milliseconds, while the average is in seconds with two decimals: 100, 200
    // and 300 ms average 200 ms, written as 0.2. A sample of 10001 ms counts as overflow although
    // its average still rounds to 10.0. In the last case the percentiles are clamped to
    // 4294967295, but the average is not and stays at 5000000 seconds.
    const struct {
        std::vector<std::uint64_t> latencies;
        double avg;
        std::uint64_t p50, p95, overflow;
    } cases[] = {
        {{}, 0.0, 0, 0, 0},
        {{100, 200, 300}, 0.2, 200, 300, 0},
        {{10000}, 10.0, 10000, 10000, 0},
        {{10001}, 10.0, 10001, 10001, 1},
        {{1234, 1235}, 1.23, 1235, 1235, 0},   // 1.2345 s
        {{5}, 0.01, 5, 5, 0},                   // 0.005 s: the half goes up
        {{5000000000ULL}, 5000000.0, 4294967295, 4294967295, 1},  // percentiles clamp to 32 bits
    };
    for (const auto& c : cases) {
        ResidentStats stats;
        for (const auto ms : c.latencies) stats.record_upload_job(ms);
        const auto payload = payload_of(reporter.build_body_with(stats, {}, {}, STATS_T0));
        EXPECT_EQ(payload["upload_job_latency_avg"], c.avg) << testing::PrintToString(c.latencies);
        EXPECT_EQ(payload["upload_job_latency_p50_ms"], c.p50);
        EXPECT_EQ(payload["upload_job_latency_p95_ms"], c.p95);
        EXPECT_EQ(payload["upload_job_latency_overflow"], c.overflow);
    }
    ResidentStats stats;
    // JSON has no notation for NaN or infinity, so such a value is written as null and the body
    // stays valid.
    stats.cas_time = std::nan("");
    EXPECT_TRUE(payload_of(reporter.build_body_with(stats, {}, {}, STATS_T0))["cas_time"].is_null());
    stats.cas_time = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(payload_of(reporter.build_body_with(stats, {}, {}, STATS_T0))["cas_time"].is_null());
}

TEST(StatsReporterTest, SendPostsAndMovesBaselinesWhateverTheAnswer) {
    // The server's handler refers to these two variables, so changing them between sends changes
    // the next answer.
    int status = 200;
    std::string answer_body = "{}";
    support::FakeHttpServer server([&](const support::FakeHttpRequest&) {
        return support::FakeHttpAnswer{.status = status, .body = answer_body};
    });
    auto reporter = reporter_for(server.url() + "/api/send-message");
    const support::LogCapture log("info");
    ResidentStats stats;
    // The counts passed in are running totals. No send came before this one, so they are reported
    // in full, for example 10 recorded.
    ASSERT_TRUE(reporter.send_with(stats, {}, {10, 5, 1, 0}, STATS_T0 + std::chrono::seconds(100)));
    EXPECT_TRUE(log.has_message("StatsReporter: sent stats (status=200 OK, response_bytes=2)")) << log.lines();

    // A 500 with 300 bytes: only the head is logged, never half a character.
    status = 500;
    // The head is at most 200 bytes. The two-byte character after 199 letters would end at byte
    // 201, so it is dropped whole and 199 bytes are logged. In the next body it follows 198
    // letters, ends exactly at byte 200 and is kept.
    answer_body = std::string(199, 'a') + "\xc3\xa9" + std::string(99, 'b');
    ASSERT_TRUE(reporter.send_with(stats, {}, {4, 7, 1, 2}, STATS_T0 + std::chrono::seconds(160)));
    EXPECT_TRUE(log.has_message("StatsReporter: backend returned 500 Internal Server Error: \"" +
                                std::string(199, 'a') + "\""))
        << log.lines();
    answer_body = std::string(198, 'a') + "\xc3\xa9" + std::string(100, 'b');
    ASSERT_TRUE(reporter.send_with(stats, {}, {4, 7, 1, 2}, STATS_T0 + std::chrono::seconds(170)));
    EXPECT_TRUE(log.has_message("StatsReporter: backend returned 500 Internal Server Error: \"" +
                                std::string(198, 'a') + "\xc3\xa9\""))
        << log.lines();

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/send-message");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    const auto first = payload_of(requests[0].body);
    const auto second = payload_of(requests[1].body);
    const auto third = payload_of(requests[2].body);
    // The first report's period is the running time; later ones count from the last.
    EXPECT_EQ(first["running_time"], 100);
    EXPECT_EQ(first["period"], 100);
    EXPECT_EQ(second["running_time"], 160);
    EXPECT_EQ(second["period"], 60);
    EXPECT_EQ(third["period"], 10);
    // Increases over the last send; a counter below its baseline (the hash-verdict
    // reporter started again) counts as no increase.
    EXPECT_EQ(first["hash_verdicts_recorded"], 10);
    // The totals went from {10, 5, 1, 0} to {4, 7, 1, 2}: recorded fell and gives 0, batches sent
    // grew by 2, batches failed did not change, and dropped grew by 2.
    EXPECT_EQ(second["hash_verdicts_recorded"], 0);
    EXPECT_EQ(second["hash_verdicts_batches_sent"], 2);
    EXPECT_EQ(second["hash_verdicts_batches_failed"], 0);
    EXPECT_EQ(second["hash_verdicts_dropped"], 2);
    // The second send was answered with a 500 and still moved the baselines. Had it not, this
    // would be 2 again, and the third period would be 70 seconds instead of 10.
    EXPECT_EQ(third["hash_verdicts_dropped"], 0);
}

// A server's line breaks must not become lines of the daemon's log that look like
// its own.
TEST(StatsReporterTest, AnErrorBodyIsLoggedAsOneEscapedLine) {
    support::FakeHttpServer server([](const support::FakeHttpRequest&) {
        return support::FakeHttpAnswer{.status = 502, .body = "bad\r\nWARN resident: forged\n\x1b[31m\tend"};
    });
    auto reporter = reporter_for(server.url() + "/api/send-message");
    const support::LogCapture log("info");
    ASSERT_TRUE(reporter.send_with(ResidentStats{}, {}, {}, STATS_T0 + std::chrono::seconds(1)));
    EXPECT_EQ(log.count("\n"), 1U) << log.lines();
    EXPECT_TRUE(log.has_message(
        R"(StatsReporter: backend returned 502 Bad Gateway: "bad\r\nWARN resident: forged\n\u{1b}[31m\tend")"))
        << log.lines();
}

TEST(StatsReporterTest, UndeliverableReportsAreWarnings) {
    support::LogCapture log("warn");
    ResidentStats stats;
    {
        // A port that was just closed: nothing listens there.
        support::FakeHttpServer server([](const support::FakeHttpRequest&) { return support::FakeHttpAnswer{}; });
        // Read while the server still runs, so that the report goes to the very port that is
        // closed next.
        const std::string url = server.url() + "/api/send-message";
        server.stop();
        auto reporter = reporter_for(url);
        // True although nothing was delivered: the failure shows in the log and not in the return
        // value.
        EXPECT_TRUE(reporter.send(stats, {}));
    }
    EXPECT_TRUE(log.contains("StatsReporter: HTTP send failed: ")) << log.lines();
    // Without this the next check could be met by the message of the first failure.
    log.clear();
    // An empty endpoint is used as it is, and fails the same way.
    auto reporter = reporter_for("");
    EXPECT_EQ(reporter.endpoint(), "");
    EXPECT_TRUE(reporter.send(stats, {}));
    EXPECT_TRUE(log.contains("StatsReporter: HTTP send failed: ")) << log.lines();
}

// A success status is not delivery: an answer that stalls in its body or runs past
// the cap is a failed send, logged as one, never as sent.
TEST(StatsReporterTest, AnAnswerThatBreaksOffAfterItsStatusIsAFailure) {
    // Both answers have status 200 and a body of 4096 bytes. The first stays below its cap of
    // 65536 but stalls until the two-second request limit ends it; the second arrives without a
    // stall and breaks its cap of 64.
    const struct {
        const char* name;
        support::FakeHttpAnswer answer;
        std::size_t cap;
        std::string error;
    } cases[] = {
        {"stalls mid-body", {.body = std::string(4096, 'x'), .pace = support::BodyPace::Stall}, 65536,
         "Timeout was reached"},
        {"longer than the cap", {.body = std::string(4096, 'x')}, 64, "body exceeds 64 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::FakeHttpServer server([&](const support::FakeHttpRequest&) { return c.answer; });
        // Far below the fake's own hold on a stalled body.
        auto reporter = StatsReporter::create(
            "v", "db", STATS_T0, {.endpoint = server.url() + "/api/send-message"},
            {.connect_timeout = std::chrono::seconds(2), .request_timeout = std::chrono::seconds(2), .max_body = c.cap});
        ASSERT_TRUE(reporter.has_value());
        const support::LogCapture log("info");
        EXPECT_TRUE(reporter->send_with(ResidentStats{}, {}, {}, STATS_T0 + std::chrono::seconds(1)));
        // One request per send: a failed send is not repeated by the reporter on its own.
        EXPECT_EQ(server.request_count(), 1u);
        EXPECT_TRUE(log.has_message("StatsReporter: HTTP send failed after status 200 OK: " + c.error)) << log.lines();
        EXPECT_FALSE(log.contains("sent stats")) << log.lines();
    }
}

TEST(StatsReporterTest, EndpointAndInvocationId) {
    {
        // With no endpoint in the options a built-in address is used, of which just the scheme and
        // the path are checked.
        auto made = StatsReporter::create("v", "db", STATS_T0, {});
        ASSERT_TRUE(made.has_value());
        EXPECT_TRUE(made->endpoint().starts_with("https://"));
        EXPECT_TRUE(made->endpoint().ends_with("/api/send-message"));
    }
    {
        // An empty endpoint is taken as it is.
        auto made = StatsReporter::create("v", "db", STATS_T0, {.endpoint = ""});
        ASSERT_TRUE(made.has_value());
        EXPECT_EQ(made->endpoint(), "");
    }
    environment::Snapshot vars;
    // Variables that are not set become nullopt, which leaves the choice of a default to the code
    // that uses them.
    EXPECT_EQ(resident::stats_reporter::StatsEnv::from(vars).endpoint, std::nullopt);
    EXPECT_EQ(resident::stats_reporter::StatsEnv::from(vars).invocation_id, std::nullopt);
    vars.set(environment::Var::ResidentStatsApiUrl, "http://127.0.0.1:9/s").set(environment::Var::InvocationId, " r ");
    EXPECT_EQ(resident::stats_reporter::StatsEnv::from(vars).endpoint, "http://127.0.0.1:9/s");
    // The value is passed on with its spaces; they are removed when the id is resolved.
    EXPECT_EQ(resident::stats_reporter::StatsEnv::from(vars).invocation_id, " r ");
    const support::TempDir dir;
    support::write_file(dir.path() / "uuid", " 6f1e0c2a-0000-4000-8000-000000000001\n");
    support::write_file(dir.path() / "blank", " \n");
    const auto epoch = std::chrono::system_clock::time_point{} + std::chrono::seconds(1700000000);
    const auto before_epoch = std::chrono::system_clock::time_point{} - std::chrono::seconds(5);
    // The id comes from the first source that is not blank once trimmed: the variable, then the
    // file, then a text made from the time in seconds and the process id. A variable of two spaces
    // therefore falls through to the file, and a blank file is treated like a missing one. Five
    // seconds before the epoch gives time-0, not a negative number.
    const struct {
        std::optional<std::string> env;
        std::string file;
        std::chrono::system_clock::time_point now;
        std::string id;
    } cases[] = {
        {" run-1\t", "uuid", epoch, "run-1"},
        {"  ", "uuid", epoch, "6f1e0c2a-0000-4000-8000-000000000001"},
        {std::nullopt, "uuid", epoch, "6f1e0c2a-0000-4000-8000-000000000001"},
        {std::nullopt, "blank", epoch, "time-1700000000-pid-321"},
        {std::nullopt, "missing", epoch, "time-1700000000-pid-321"},
        {std::nullopt, "missing", before_epoch, "time-0-pid-321"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resident::stats_reporter::resolve_invocation_id(c.env, dir.path() / c.file, c.now, 321), c.id)
            << c.file;
    }
}

}  // namespace stats_reporter_test
