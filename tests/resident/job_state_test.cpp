/*
 * Exercises the cloud clients that resident jobs keep between runs in a ResidentJobState: the
 * cloud-only client and the CIS client. Each of the two kits builds a scanner whose hooks replace
 * the client factories with fakes that record calls, then swaps in a config with the token and
 * URLs the tests need. The tests then change the config or the flag file between calls and look at
 * the cached pointer, the build counter and the captured log. State carries over from step to step
 * within a test, so the order of the steps matters, while a new kit starts with a new state.
 */
#include "base/environment.hpp"
#include "resident/job_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cloud/cis/client.hpp"
#include "cloud/cloudonly/client.hpp"
#include "scanner/cloud/cloud_only_stage.hpp"
#include "scanner/config.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/scanner_kit.hpp"
#include "utils/error.hpp"

namespace resident_job_state_test {

using cis::client::CisClient;
using cloudonly::client::CloudOnlyClient;
using resident::ResidentJobState;
using scanner::detection::Detection;
using scanner::detection::DetectionCategory;

constexpr std::string_view CO_URL = "http://127.0.0.1:9";

// A scanner with cloud-only scanning on (a loopback endpoint no test reaches) whose
// client is built by a fake that counts its builds.
struct CloudOnlyKit {
    support::ScannerKit kit;
    int builds = 0;
    // While set, the fake factory answers with this text as its error.
    std::optional<std::string> fail_build;
    std::unique_ptr<scanner::Scanner> scanner;
    // Holds the cached client between calls, as the caller of the resident functions does; the kit
    // passes the same one each time, which is what lets a test see reuse.
    ResidentJobState state;

    CloudOnlyKit() {
        support::write_file(kit.dir() / "zstd_dict_mrs_files.dump", "shared dictionary bytes");
        scanner::ScannerHooks hooks;
        hooks.cloud_only.with_breaker = [this](const cloudonly::CloudOnlyConfig& config, cloudonly::LoadedDict dict,
                                               std::shared_ptr<cloudonly::client::BreakerState> breaker)
            -> std::expected<std::shared_ptr<CloudOnlyClient>, utils::Error> {
            // Counted before the failure check, so a failed attempt shows in the counter as well.
            ++builds;
            if (fail_build) return std::unexpected(utils::Error(*fail_build));
            auto client = std::make_shared<CloudOnlyClient>();
            client->base = config.endpoint;
            client->dict = std::move(dict);
            client->breaker = std::move(breaker);
            return client;
        };
        auto built = kit.build(kit.config(), std::move(hooks));
        EXPECT_TRUE(built.has_value()) << built.error().to_string();
        scanner = std::move(*built);
        // Set after construction so that no cloud hash lookup is built for the token.
        auto config = *scanner->config;
        config.cloud_token = "tok";
        config.cloud_only_scan_url = std::string(CO_URL);
        config.cloud_only_env = scanner::config::CloudOnlyEnv::from(environment::process());
        scanner->config = std::make_shared<const scanner::config::ScanConfig>(std::move(config));
    }

    // Swaps in a config copy with another endpoint; nullopt turns cloud-only scanning off. The
    // cached client is not touched here, only by the next resident call that looks at the config.
    void set_url(std::optional<std::string> url) {
        auto config = *scanner->config;
        config.cloud_only_scan_url = std::move(url);
        scanner->config = std::make_shared<const scanner::config::ScanConfig>(std::move(config));
    }

    // A limit of nullopt asks for no particular request timeout, so whatever client is cached for
    // the endpoint will do.
    std::shared_ptr<CloudOnlyClient> client(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
        return resident::cloud_only_client(*scanner, state, limit);
    }
};

TEST(ResidentPipelineMode, TheJobKindsCloudStagesAndTheCachedClient) {
    CloudOnlyKit k;
    ASSERT_NE(k.scanner, nullptr);
    using scanner::CloudStages;
    EXPECT_EQ(resident::resident_pipeline_mode(*k.scanner, k.state, false), CloudStages::None);
    EXPECT_EQ(k.builds, 0) << "asking for the job kind's stages builds no client";

    EXPECT_EQ(resident::resident_pipeline_mode(*k.scanner, k.state, true), CloudStages::HashLookupThenCloudOnly);
    // Even with cloud-only on, working out the stages leaves the building to the client call
    // below.
    EXPECT_EQ(k.builds, 0);
    ASSERT_NE(k.client(), nullptr);
    EXPECT_TRUE(k.state.cloud_only_client.has_value());

    k.set_url(std::nullopt);
    // The capture must exist before the mode is asked for, since that call writes the release
    // message.
    support::LogCapture log;
    EXPECT_EQ(resident::resident_pipeline_mode(*k.scanner, k.state, true), CloudStages::HashLookup);
    EXPECT_FALSE(k.state.cloud_only_client.has_value()) << "released once cloud-only is off";
    EXPECT_TRUE(log.has_message("Cloud-only scanning deactivated; released the cached client.")) << log.lines();
}

TEST(ResidentCloudOnlyClient, BuiltOncePerEndpointAndReleased) {
    CloudOnlyKit k;
    ASSERT_NE(k.scanner, nullptr);
    auto first = k.client();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, k.client());
    EXPECT_EQ(k.builds, 1);

    // The endpoint is part of what makes a cached client reusable: a new URL forces a second
    // build, after which the new client is reused in its turn.
    k.set_url("http://localhost:8091");
    auto second = k.client();
    ASSERT_NE(second, nullptr);
    // first is still held here, so its address cannot be taken by the new client and the
    // comparison really tells two objects apart.
    EXPECT_NE(second, first);
    EXPECT_EQ(k.builds, 2);
    EXPECT_EQ(k.client(), second);
    EXPECT_EQ(k.builds, 2);

    support::LogCapture log;
    k.set_url(std::nullopt);
    EXPECT_EQ(k.client(), nullptr);
    EXPECT_TRUE(log.has_message("Cloud-only scanning deactivated; released the cached client.")) << log.lines();
    EXPECT_FALSE(k.state.cloud_only_client.has_value());
    // A client still held by running work stays usable.
    EXPECT_EQ(second->base, "http://localhost:8091");
}

// The daemon bounds every request of its client by its request deadline; a client
// built for another bound is not reused for it.
TEST(ResidentCloudOnlyClient, AClientBuiltForAnotherRequestLimitIsReplaced) {
    CloudOnlyKit k;
    ASSERT_NE(k.scanner, nullptr);
    auto bounded = k.client(std::chrono::seconds(4));
    ASSERT_NE(bounded, nullptr);
    // The fake factory sets only base, dict and breaker, so the timeout has to be put on the
    // client by the resident code after the factory returns.
    EXPECT_EQ(bounded->http_options.request_timeout, std::chrono::seconds(4));
    EXPECT_EQ(k.client(std::chrono::seconds(4)), bounded);
    // A call without a limit accepts the client bounded to 4 s instead of building an unbounded
    // one.
    EXPECT_EQ(k.client(), bounded);
    EXPECT_EQ(k.builds, 1);

    // A different limit counts as a mismatch although the endpoint is the same, so the 4 s client
    // gives way to one bounded to 1 s, and that one then serves calls without a limit.
    auto tighter = k.client(std::chrono::seconds(1));
    ASSERT_NE(tighter, nullptr);
    EXPECT_NE(tighter, bounded);
    EXPECT_EQ(tighter->http_options.request_timeout, std::chrono::seconds(1));
    EXPECT_EQ(k.builds, 2);
    EXPECT_EQ(k.client(), tighter);
}

TEST(ResidentCloudOnlyClient, AFailedBuildLeavesNothingCachedAndIsRetried) {
    CloudOnlyKit k;
    ASSERT_NE(k.scanner, nullptr);
    auto cached = k.client();
    ASSERT_NE(cached, nullptr);
    // The URL has to change as well: with the old one the cached client would be returned and the
    // failing factory never reached.
    k.set_url("http://localhost:8091");
    k.fail_build = "no sockets";
    support::LogCapture log;
    EXPECT_EQ(k.client(), nullptr);
    EXPECT_TRUE(log.has_message("Cloud-only scanning off: cannot build HTTP client: no sockets")) << log.lines();
    // The client for the old endpoint is released even though its replacement could not be built,
    // so a job never gets a client for an endpoint the config no longer names.
    EXPECT_TRUE(log.has_message("Cloud-only scanning deactivated; released the cached client.")) << log.lines();
    EXPECT_FALSE(k.state.cloud_only_client.has_value());
    EXPECT_EQ(k.client(), nullptr);
    // One good build for the first URL plus two failed attempts for the second makes 3; a failure
    // is not remembered.
    EXPECT_EQ(k.builds, 3) << "every call tries again";
}

// Builds the flag file's JSON. The concurrency flag is on only when a text is given:
// cis_flags(true, "64") yields cis_enabled true, cis_upload_concurrency true, and params holding
// the endpoint and ["64"]. The endpoint stays in params even with cis_on false, so it is the flag
// itself that turns CIS off.
std::string cis_flags(bool cis_on, std::string_view concurrency = "", bool xauth = false) {
    std::string json = fmt::format(R"({{"cis_enabled": {}, "cis_xauth_enabled": {}, "cis_upload_concurrency": {})",
                                   cis_on, xauth, !concurrency.empty());
    json += R"(, "params": {"cis_enabled": ["http://127.0.0.1:9/cis"])";
    if (!concurrency.empty()) json += fmt::format(R"(, "cis_upload_concurrency": ["{}"])", concurrency);
    // This string does not pass through fmt, so both braces are kept: one closes params, the other
    // the whole object.
    return json + "}}";
}

// Rewrites the flag file with a fresh modification time, so that the flag cache sees
// the change even within one tick of the file system's clock.
void rewrite_flags(const std::filesystem::path& path, const std::string& json) {
    // Shared by all calls, so each rewrite is stamped further ahead of the clock than the one
    // before: one second, then two. The stamp comes after the write, which would otherwise set the
    // time back to now.
    static int generation = 0;
    support::write_file(path, json);
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() +
                                               std::chrono::seconds(++generation));
}

// A scanner with a cloud-assist token (or none) whose CIS clients a fake builds, and
// whose uploads the fake records instead of sending.
struct CisKit {
    support::ScannerKit kit;
    std::unique_ptr<scanner::Scanner> scanner;
    ResidentJobState state;
    int new_client_calls = 0;
    std::string last_url;
    std::string last_token;
    // Starts as true so that the later check for false can only pass if the factory was called
    // with false.
    bool last_synchronous = true;
    std::optional<std::filesystem::path> last_xauth;
    std::size_t last_concurrency = 0;
    std::optional<std::string> fail_create;
    // Addresses of the clients that received an upload, in order; they are only compared, and own
    // nothing.
    std::vector<CisClient*> submitted_to;

    // The flags go in through the kit's spec, so they have to be ready when the kit member is
    // constructed; the lambda called on the spot fills the spec inside the initializer list. With
    // token false the scanner gets no cloud token.
    explicit CisKit(std::string flags, bool token = true)
        : kit([&] {
              support::ScannerKitSpec spec;
              spec.feature_flags_json = std::move(flags);
              return spec;
          }()) {
        scanner::ScannerHooks hooks;
        hooks.cis.new_client = [this](std::string_view url, std::string_view token_text, bool synchronous,
                                      std::optional<std::filesystem::path> xauth, std::size_t concurrency)
            -> std::expected<std::shared_ptr<CisClient>, utils::Error> {
            // The arguments are recorded before the failure check, so a test can see what a failed
            // build was asked for.
            ++new_client_calls;
            last_url = url;
            last_token = token_text;
            last_synchronous = synchronous;
            last_xauth = std::move(xauth);
            last_concurrency = concurrency;
            if (fail_create) return std::unexpected(utils::Error(*fail_create));
            return std::make_shared<CisClient>();
        };
        hooks.cis.submit = [this](CisClient& client, std::string, std::string, std::uint32_t, std::string) {
            submitted_to.push_back(&client);
        };
        // Both drains return at once with no verdicts, so a job ends without waiting for a server
        // and its detections get no answer.
        hooks.cis.drain_pending = [](CisClient&, std::chrono::milliseconds, const std::function<bool()>&) {
            return std::vector<cis::response::CisVerdict>{};
        };
        hooks.cis.drain_verdicts = [](CisClient&) { return std::vector<cis::response::CisVerdict>{}; };
        auto built = kit.build(kit.config(), std::move(hooks));
        EXPECT_TRUE(built.has_value()) << built.error().to_string();
        scanner = std::move(*built);
        // Set after construction so that no cloud hash lookup is built for the token.
        auto config = *scanner->config;
        config.cloud_token = token ? std::optional<std::string>("tok") : std::nullopt;
        // With no URL in the config, the endpoint expected in last_url is the one from the flag
        // file's params.
        config.cloud_instant_scan_url = std::nullopt;
        scanner->config = std::make_shared<const scanner::config::ScanConfig>(std::move(config));
    }

    // One notify job whose scan found these files suspicious.
    void job(const std::vector<std::string>& suspicious) {
        scanner::result::ScanResult result;
        for (const auto& path : suspicious) {
            Detection d;
            d.path = path;
            d.category = DetectionCategory::Suspicious;
            result.add_detection(std::move(d));
        }
        resident::apply_cis_stage(*scanner, state, result, [] { return false; });
    }
};

// The blocks form one sequence over the same kit: the counters keep growing, and later blocks
// compare against the client kept from the second one.
TEST(ResidentCisClient, BuiltOnFirstSuspiciousJobReusedThenDroppedOnDeactivation) {
    CisKit k(cis_flags(true, "64"));
    ASSERT_NE(k.scanner, nullptr);
    const auto file = k.kit.write_file("a.php", "suspicious").string();

    {
        SCOPED_TRACE("job without suspicious detections builds nothing");
        k.job({});
        EXPECT_EQ(k.new_client_calls, 0);
        EXPECT_EQ(k.state.resident_cis_client, nullptr);
    }
    std::shared_ptr<CisClient> first;
    {
        SCOPED_TRACE("first suspicious job builds the client");
        support::LogCapture log("info");
        k.job({file});
        EXPECT_EQ(k.new_client_calls, 1);
        EXPECT_EQ(k.last_url, "http://127.0.0.1:9/cis");
        EXPECT_EQ(k.last_token, "tok");
        EXPECT_FALSE(k.last_synchronous);
        EXPECT_EQ(k.last_xauth, std::nullopt);
        // The flag file asks for 64 but the factory receives 16, and the log line names the number
        // in effect, not the one requested.
        EXPECT_EQ(k.last_concurrency, 16U);
        EXPECT_TRUE(log.has_message("CIS upload concurrency set to 16 (cis_upload_concurrency feature flag, resident)."))
            << log.lines();
        EXPECT_TRUE(log.has_message("Cloud Instant Scan enabled for resident jobs: http://127.0.0.1:9/cis"))
            << log.lines();
        // Keeps a share of the client, so that the test can still inspect it after the state has
        // dropped it.
        first = k.state.resident_cis_client;
        ASSERT_NE(first, nullptr);
        ASSERT_EQ(k.submitted_to.size(), 1U);
        EXPECT_EQ(k.submitted_to[0], first.get());
    }
    {
        SCOPED_TRACE("later jobs reuse it and re-arm its notices");
        // Set by hand, as if an earlier job had already given both notices. The next job must
        // clear them on the cached client, or a long-lived client would give each notice once and
        // then stay quiet for later jobs.
        first->drain_give_up_noticed = true;
        first->slow_endpoint_noticed->store(true);
        k.job({file});
        EXPECT_EQ(k.new_client_calls, 1);
        EXPECT_EQ(k.state.resident_cis_client, first);
        EXPECT_FALSE(first->drain_give_up_noticed.load());
        EXPECT_FALSE(first->slow_endpoint_noticed->load());
        ASSERT_EQ(k.submitted_to.size(), 2U);
        EXPECT_EQ(k.submitted_to[1], first.get());
    }
    {
        SCOPED_TRACE("flag off disables and drops it, logging once");
        rewrite_flags(k.kit.flags_path(), cis_flags(false));
        support::LogCapture log("info");
        // The first job finds a cached client and drops it with a message; the second finds none
        // and logs nothing, hence a count of 1.
        for (int i = 0; i < 2; ++i) k.job({file});
        EXPECT_EQ(log.count("Cloud Instant Scan deactivated (cis_enabled flag off / kill-switch / bad URL)"), 1U)
            << log.lines();
        // Dropping the pointer alone would not stop work that still shares the client, so it is
        // disabled too.
        EXPECT_TRUE(first->is_disabled());
        EXPECT_EQ(k.state.resident_cis_client, nullptr);
        EXPECT_EQ(k.submitted_to.size(), 2U);
    }
    {
        SCOPED_TRACE("a failed build is retried by the next job");
        rewrite_flags(k.kit.flags_path(), cis_flags(true, "", true));
        k.fail_create = "boom";
        support::LogCapture log("info");
        k.job({file});
        EXPECT_TRUE(log.has_message("Failed to initialize CIS client: boom. Continuing without CIS.")) << log.lines();
        EXPECT_EQ(k.state.resident_cis_client, nullptr);
        // One build from the first suspicious job and this failed one.
        EXPECT_EQ(k.new_client_calls, 2);
    }
    {
        SCOPED_TRACE("turned on again, the next suspicious job builds a new client");
        k.fail_create.reset();
        k.job({file});
        EXPECT_EQ(k.new_client_calls, 3);
        // The flag file carries only a yes or no for xauth; the path is supplied by the code under
        // test.
        EXPECT_EQ(k.last_xauth, std::filesystem::path("/var/vardexpro/vxid-token"));
        // These flags name no concurrency, and the client then gets 1.
        EXPECT_EQ(k.last_concurrency, 1U);
        ASSERT_NE(k.state.resident_cis_client, nullptr);
        EXPECT_NE(k.state.resident_cis_client, first);
    }
}

TEST(ResidentCisClient, MissingTokenWarnsOnceAndKeepsTheCachedClient) {
    CisKit k(cis_flags(true), false);
    ASSERT_NE(k.scanner, nullptr);
    const auto file = k.kit.write_file("a.php", "suspicious").string();
    auto cached = std::make_shared<CisClient>();
    // Planted by hand, because without a token no job would build a client to keep.
    k.state.resident_cis_client = cached;
    support::LogCapture log("info");
    for (int i = 0; i < 2; ++i) k.job({file});
    EXPECT_EQ(log.count("cis_enabled feature flag is set but no cloud-assist token is available. CIS disabled for "
                        "this daemon session."),
              1U)
        << log.lines();
    // A missing token is handled unlike a flag turned off: the cached client is neither dropped
    // nor disabled, yet nothing is submitted to it, and the warning appears once for two jobs.
    EXPECT_EQ(k.state.resident_cis_client, cached);
    EXPECT_FALSE(cached->is_disabled());
    EXPECT_TRUE(k.submitted_to.empty());
    EXPECT_EQ(k.new_client_calls, 0);
}

}  // namespace resident_job_state_test
