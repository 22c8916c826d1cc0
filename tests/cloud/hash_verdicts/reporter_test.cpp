/*
 * Runs the hash-verdict reporter against a local fake server and follows hashes from record() to
 * the posted batch. Recorded hashes gather under a "stage:outcome" label until the batch is full,
 * flushed or closed, then pass through a bounded queue to a background sender. ArmedReporter
 * writes the flag and token files and arms the one reporter of the process. Tests declare the
 * server before the kit, so the reporter is closed while the server still exists. They fetch
 * current() before close() in order to read the counters afterwards.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cloud/hash_verdicts.hpp"
#include "support/child_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "utils/digest.hpp"

namespace reporter_test {

using namespace std::chrono_literals;
using support::FakeHttpAnswer;
using support::FakeHttpRequest;

std::string fake_hash(std::string_view head, int n = 0) {
    std::string tail = std::to_string(n);
    return std::string(head) + std::string(64 - head.size() - tail.size(), '0') + tail;
}

// Flags, token file and settings of one armed reporter; closes it at the end.
struct ArmedReporter {
    // Must stay the first member, because flags and token are built from its path as the members
    // are initialised in order.
    support::TempDir dir;
    std::filesystem::path flags = dir.path() / "flags.json";
    std::filesystem::path token = dir.path() / "token";

    ArmedReporter() {
        // The newline is deliberate: the X-Auth header is expected without it, so the reporter has
        // to strip it when reading the file.
        support::write_file(token, "aaaa.bbbb.cccc\n");
        write_flags(R"({"hash_verdicts_enabled": true, "hash_verdicts_all_labels": true})");
    }
    // Also runs when an ASSERT leaves a test early, so no armed reporter leaks into the next one.
    // Tests that closed it themselves call close() a second time here.
    ~ArmedReporter() { hash_verdicts::close(); }
    void write_flags(std::string_view json) const { support::write_file(flags, json); }
    // The flags file must have its final content before this call, since init() decides from it
    // whether reporting starts.
    bool arm(const support::FakeHttpServer& server) const {
        return hash_verdicts::init({.api_url = server.url() + "/api/hashes/report", .token_path = token}, flags);
    }
    // The hash is already filled in, so record() uses it as it stands and the empty content is not
    // hashed. This lets tests send digests of their own choice, even ones that are not hex.
    static void record_hash(const std::string& hash, const char* outcome = "no_match") {
        std::optional<std::string> file_hash = hash;
        hash_verdicts::record("hyperscan", outcome, hash_verdicts::hash_source::Content{}, file_hash);
    }
};

TEST(HashVerdictReporter, PostsTheBatchByLabelAtClose) {
    // A 204 without a body counts as a sent batch, as the "0 failed" in the closing message shows.
    support::FakeHttpServer server([](const FakeHttpRequest&) { return FakeHttpAnswer{.status = 204}; });
    ArmedReporter kit;
    support::LogCapture log;
    ASSERT_TRUE(kit.arm(server)) << log.lines();
    ASSERT_NE(hash_verdicts::current(), nullptr);

    // One hashing per file however many verdicts it gets; the same hash twice stays twice.
    const std::string content = "<?php echo 1;";
    std::optional<std::string> file_hash;
    const auto bytes = std::as_bytes(std::span(content));
    // The span only refers to the bytes of content, so that string has to outlive the record()
    // calls.
    const hash_verdicts::HashSource source = hash_verdicts::hash_source::Content{
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())};
    hash_verdicts::record("hyperscan", "no_match", source, file_hash);
    hash_verdicts::record("hyperscan", "no_match", source, file_hash);
    hash_verdicts::record("pcre", "match", source, file_hash);
    // Three verdicts are far from a full batch; closing is what sends them, all in one request.
    hash_verdicts::close();
    EXPECT_EQ(file_hash, utils::sha256_hex(content)) << "the digest is left for the file's later verdicts";

    ASSERT_EQ(server.request_count(), 1U);
    const auto req = server.requests().at(0);
    EXPECT_EQ(req.target, "/api/hashes/report");
    EXPECT_EQ(req.header("X-Auth"), "aaaa.bbbb.cccc");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    const std::string h = utils::sha256_hex(content);
    // The hash appears twice under hyperscan:no_match because it was recorded twice. The
    // pcre:match label gets through because the kit's flags allow all labels.
    EXPECT_EQ(nlohmann::json::parse(req.body),
              (nlohmann::json{{"hyperscan:no_match", {h, h}}, {"pcre:match", {h}}}));
    EXPECT_TRUE(log.has_message("hash-verdict reporting closed: 3 verdicts, 1 batches sent, 0 failed, 0 dropped"))
        << log.lines();
}

TEST(HashVerdictReporter, SamplingKeepsHashesByTheirFirstFourDigits) {
    support::FakeHttpServer server([](const FakeHttpRequest&) { return FakeHttpAnswer{}; });
    struct Case {
        const char* params;
        std::vector<std::string> kept;
    };
    const std::vector<std::string> offered = {fake_hash("0010"), fake_hash("0011"), fake_hash("zzzz")};
    // "0010" read as hex is 16, a multiple of 16, and is kept; "0011" is 17 and is dropped; "zzzz"
    // is not hex and is kept. Spaces around the parameter are ignored, and the first of two sample
    // entries wins, since 1 would keep everything. Zero, negative, non-numeric and missing numbers
    // turn sampling off.
    const std::vector<Case> cases = {
        {R"([" sample=16 "])", {fake_hash("0010"), fake_hash("zzzz")}},
        {R"(["sample=16", "sample=1"])", {fake_hash("0010"), fake_hash("zzzz")}},
        {R"(["sample=0"])", offered},
        {R"(["sample=abc"])", offered},
        {R"(["sample=-4"])", offered},
        {R"(["sample="])", offered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        // A new kit per row closes the previous reporter and starts the counters afresh, which is
        // why the wait below can expect exactly one batch each time.
        ArmedReporter kit;
        kit.write_flags(std::string(R"({"hash_verdicts_enabled": true, "hash_verdicts_all_labels": true, )") +
                        R"("params": {"hash_verdicts_enabled": )" + c.params + "}}");
        ASSERT_TRUE(kit.arm(server));
        for (const auto& h : offered) ArmedReporter::record_hash(h);
        auto reporter = hash_verdicts::current();
        ASSERT_NE(reporter, nullptr);
        // Sends the pending batch without an age limit; three hashes would not fill it. The
        // sending happens in the background, hence the wait.
        reporter->flush_older_than(std::nullopt);
        ASSERT_TRUE(support::wait_until([&] { return reporter->counters->batches_sent.load() == 1; }, 10s));
        // The server is shared by all rows, so only the last request belongs to this one.
        const auto all = server.requests();
        EXPECT_EQ(nlohmann::json::parse(all.back().body)["hyperscan:no_match"], nlohmann::json(c.kept));
    }
}

TEST(HashVerdictReporter, AFullBatchGoesAtOnceAndAFullChannelDropsTheNext) {
    // The first answer is held until the test has filled the channel, not for a time a
    // loaded machine might spend before it gets there.
    std::atomic<bool> hold{true};
    // The handler runs while the test goes on, so hold is atomic, and it is declared before the
    // server that refers to it.
    support::FakeHttpServer server([&](const FakeHttpRequest&) {
        (void)support::wait_until([&] { return !hold.load(); }, 60s);
        return FakeHttpAnswer{};
    });
    ArmedReporter kit;
    ASSERT_TRUE(kit.arm(server));
    auto reporter = hash_verdicts::current();
    ASSERT_NE(reporter, nullptr);
    for (std::size_t i = 0; i < hash_verdicts::BATCH_HASHES; ++i) {
        ArmedReporter::record_hash(fake_hash("ab", static_cast<int>(i)));
    }
    // The 5000th hash handed the batch over; the sender is now held by the slow endpoint.
    ASSERT_TRUE(support::wait_until([&] { return server.request_count() == 1; }, 10s));
    EXPECT_EQ(nlohmann::json::parse(server.requests().at(0).body)["hyperscan:no_match"].size(),
              hash_verdicts::BATCH_HASHES);
    hold = false;
    for (int i = 0; i < 3; ++i) reporter->send({{"pcre:no_match", {fake_hash("cd", i)}}}, false);
    EXPECT_EQ(reporter->counters->dropped.load(), 1U);
    // An empty batch is not counted as dropped.
    reporter->send({}, false);
    EXPECT_EQ(reporter->counters->dropped.load(), 1U);
    hash_verdicts::close();
    // The full batch makes one, and the two small batches that were not dropped make three.
    EXPECT_EQ(reporter->counters->batches_sent.load(), 3U);
}

TEST(HashVerdictReporter, AnUnauthorizedAnswerRereadsTheTokenOnce) {
    struct Case {
        const char* name;
        std::vector<int> statuses;
        std::uint64_t sent;
        std::uint64_t failed;
    };
    // Only a 401 leads to a second request, and only once: a second 401 fails the batch, and a 500
    // fails it without a retry. Two refused requests still count as one failed batch.
    const std::vector<Case> cases = {
        {"renewed token accepted", {401, 200}, 1, 0},
        {"renewed token refused", {401, 401}, 0, 1},
        {"server error", {500}, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<std::size_t> n{0};
        support::FakeHttpServer server([&](const FakeHttpRequest&) {
            return FakeHttpAnswer{.status = c.statuses.at(std::min(n++, c.statuses.size() - 1))};
        });
        ArmedReporter kit;
        ASSERT_TRUE(kit.arm(server));
        // The reporter was armed with the old token, so the new one can reach a request only if
        // the file is read again after the 401.
        support::write_file(kit.token, "dddd.eeee.ffff");
        ArmedReporter::record_hash(fake_hash("01"));
        auto reporter = hash_verdicts::current();
        hash_verdicts::close();
        EXPECT_EQ(reporter->counters->batches_sent.load(), c.sent);
        EXPECT_EQ(reporter->counters->batches_failed.load(), c.failed);
        const auto all = server.requests();
        // The exact number of requests shows that there was no further retry.
        ASSERT_EQ(all.size(), c.statuses.size());
        if (all.size() == 2) {
            EXPECT_EQ(all[0].header("X-Auth"), "aaaa.bbbb.cccc");
            EXPECT_EQ(all[1].header("X-Auth"), "dddd.eeee.ffff");
        }
    }
}

TEST(HashVerdictReporter, CloseDoesNotWaitOutABlackHoledEndpoint) {
    const auto answer_delay = 120s;
    support::FakeHttpServer server([&](const FakeHttpRequest&) { return FakeHttpAnswer{.delay = answer_delay}; });
    ArmedReporter kit;
    ASSERT_TRUE(kit.arm(server));
    auto reporter = hash_verdicts::current();
    ASSERT_NE(reporter, nullptr);
    // One batch in flight, two queued, one pending at close.
    for (int i = 0; i < 4; ++i) {
        reporter->send({{"pcre:no_match", {fake_hash("ef", i)}}}, false);
        // Waits for the first batch to reach the server before queueing more. Otherwise it might
        // still occupy a place in the queue, and the later sends would meet a different state.
        if (i == 0) {
            ASSERT_TRUE(support::wait_until([&] { return server.request_count() == 1; }, 10s));
        }
    }
    ArmedReporter::record_hash(fake_hash("ff"));
    const auto started = std::chrono::steady_clock::now();
    // Close has to give up on the request in flight: the answer takes 120 seconds and the check
    // allows 60.
    hash_verdicts::close();
    // The endpoint would answer only after answer_delay: close returned well before it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, answer_delay / 2);
    // The queued batches and the pending hash were given up as well; none of them reached the
    // server.
    EXPECT_EQ(server.request_count(), 1U);
    server.stop();
}

}  // namespace reporter_test
