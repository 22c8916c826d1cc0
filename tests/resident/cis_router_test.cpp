/*
 * Exercises the factory that turns RouterInputs into a resident CIS router, first with setups it
 * must refuse and then with ones it must build. RouterSetup lays out the files in a temporary
 * folder and lends the factory shares of its counters and breaker state. A refusal is judged by
 * the null result, the log and the share counts. A built router is judged by its fields, its log
 * line and the headers of a batch sent to a local fake server.
 */
#include "resident/cis_router.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/cloudonly_wire.hpp"
#include "support/env_var.hpp"
#include "support/fake_http_server.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace cis_router_test {

using namespace resident::cis_route;
namespace wire = support::cloudonly_wire;

// A flag file, a dictionary beside the signatures and a token file, in one folder.
struct RouterSetup {
    // Has to stay the first member: the paths below are built from it, and members are initialised
    // in declaration order.
    support::TempDir dir;
    std::filesystem::path signatures = dir.path() / "sigs" / "malvex.db";
    // Just a path: the file does not exist until a test writes it, which is how the case without a
    // token file is made.
    std::filesystem::path token_file = dir.path() / "vxid-token";
    std::shared_ptr<ResidentCisStats> stats = std::make_shared<ResidentCisStats>();
    std::shared_ptr<cloudonly::client::BreakerState> breaker = std::make_shared<cloudonly::client::BreakerState>();

    RouterSetup() {
        std::filesystem::create_directories(signatures.parent_path());
        support::write_file(signatures, "db");
        support::write_file(signatures.parent_path() / cloudonly::DICT_FILE_NAME, wire::trained_dictionary());
    }

    void flags(const std::string& json) const { support::write_file(dir.path() / "flags.json", json); }

    // Each call copies the stats and breaker pointers, so their use counts stay above one for as
    // long as the returned inputs hold them.
    RouterInputs inputs(std::optional<std::string> endpoint, std::optional<std::string> token,
                        ResidentCisRouting routing = ResidentCisRouting::Both) const {
        return {.database_version = "2026.12.16",
                .signatures_path = signatures,
                .endpoint = std::move(endpoint),
                .cloud_token = std::move(token),
                .routing = routing,
                .stats = stats,
                .breaker = breaker,
                .flags_file = dir.path() / "flags.json",
                .xauth = {token_file}};
    }
};

TEST(CisRouterSetup, EveryRefusalIsOneWarningAndNoRouter) {
    struct Case {
        const char* name;
        std::string flags;
        std::optional<std::string> endpoint;
        std::optional<std::string> token;
        ResidentCisRouting routing;
        std::string warning;  // empty: no line at all
    };
    // Routing Off is silent because nothing was requested. The other rows did request routing, so
    // the warning names the jobs and the reason CIS is inactive. A parameter of one space counts
    // as empty and gives UrlKillSwitch.
    const std::vector<Case> cases = {
        {"routing off", "{}", "http://127.0.0.1:9", "tok", ResidentCisRouting::Off, ""},
        {"cis_enabled off", R"({"cis_enabled": false})", std::nullopt, "tok", ResidentCisRouting::Upload,
         "Resident CIS routing requested (upload) but CIS is not active: FlagDisabled. Falling back to the local "
         "pipeline."},
        {"empty first parameter", R"({"cis_enabled": true, "params": {"cis_enabled": [" "]}})", std::nullopt, "tok",
         ResidentCisRouting::Notify,
         "Resident CIS routing requested (notify) but CIS is not active: UrlKillSwitch. Falling back to the local "
         "pipeline."},
        {"no cloud-assist token", "{}", "http://127.0.0.1:9", std::nullopt, ResidentCisRouting::Both,
         "Resident CIS routing requested (both) but CIS is not active: MissingToken. Falling back to the local "
         "pipeline."},
        {"plain http to another host", "{}", "http://cis.example.com", "tok", ResidentCisRouting::Both,
         "Resident CIS routing requested (both) but CIS is not active: InvalidUrl { value: \"http://cis.example.com\" "
         "}. Falling back to the local pipeline."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RouterSetup setup;
        setup.flags(c.flags);
        support::LogCapture log("info");
        // The temporary inputs are gone at the end of this statement, so a count of 1 below means
        // the factory left no copy behind.
        const auto router = build_resident_cis_router(setup.inputs(c.endpoint, c.token, c.routing));
        EXPECT_EQ(router, nullptr);
        if (c.warning.empty()) {
            EXPECT_EQ(log.lines(), "");
        } else {
            EXPECT_EQ(log.lines(), "WARN resident::cis_route: " + c.warning + "\n");
        }
        // Nothing keeps the shares it was handed.
        EXPECT_EQ(setup.stats.use_count(), 1);
        EXPECT_EQ(setup.breaker.use_count(), 1);
    }
}

TEST(CisRouterSetup, MissingDictionaryNamesThePathItWasLookedFor) {
    RouterSetup setup;
    setup.flags("{}");
    // The constructor has already put a dictionary beside the signatures. An explicit dict_path
    // must win over it, so the build fails instead of falling back.
    const auto missing = setup.dir.path() / "nowhere" / "dict.dump";
    auto inputs = setup.inputs("http://127.0.0.1:9", "tok");
    inputs.dict_path = missing.string();
    support::LogCapture log("info");
    EXPECT_EQ(build_resident_cis_router(std::move(inputs)), nullptr);
    EXPECT_TRUE(log.contains(fmt::format(
        "WARN resident::cis_route: Resident CIS routing disabled: cannot load the shared zstd dictionary from {}: ",
        missing.string())))
        << log.lines();
    // The local inputs object is still in scope, so a count of 1 also requires that its share was
    // moved out.
    EXPECT_EQ(setup.breaker.use_count(), 1);
}

TEST(CisRouterSetup, BuiltRouterSendsWithTheIdentityItWasGiven) {
    support::FakeHttpServer server([](const support::FakeHttpRequest&) {
        auto answer = wire::answer(wire::poll_resp(2, {{0, 2, "Black.X"}}));
        answer.headers.emplace_back("X-CIS-Profile", "malvex_only");
        return answer;
    });
    struct Case {
        const char* name;
        bool xauth_flag;
        std::optional<std::string> token_file;  // none: no file
        // An empty value means the header must be absent, as when the flag is off although a token
        // file exists.
        std::optional<std::string> want_xauth;
        bool want_warning;
    };
    const std::vector<Case> cases = {
        {"X-Auth off", false, "aaa.bbb.ccc", std::nullopt, false},
        {"X-Auth on with a token", true, "aaa.bbb.ccc\n", "aaa.bbb.ccc", false},
        {"X-Auth on without a token file", true, std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RouterSetup setup;
        setup.flags(fmt::format(R"({{"cis_xauth_enabled": {}}})", c.xauth_flag));
        if (c.token_file) support::write_file(setup.token_file, *c.token_file);
        // Keeps a deadline set in the caller's environment from changing the 4000ms expected in
        // the log line.
        const support::EnvVar deadline_env(cis::batch::DEADLINE_ENV.data(), std::nullopt);
        support::LogCapture log("info");
        // The extra slash must be dropped before the API path is added, or the endpoint logged
        // below would contain a double slash.
        const auto router = build_resident_cis_router(setup.inputs(server.url() + "/", "server-7"));
        ASSERT_NE(router, nullptr) << log.lines();
        // An absent token file costs a warning but not the router: the batch below still goes out,
        // without X-Auth.
        EXPECT_EQ(log.contains("[cis-route] X-Auth enabled but the vxid token is unavailable (cannot read "),
                  c.want_warning)
            << log.lines();
        EXPECT_TRUE(log.has_message(fmt::format(
            "Resident CIS routing ON: jobs=both profile=malvex_only deadline=4000ms endpoint={}/api/v1/scan/batch",
            server.url())))
            << log.lines();
        EXPECT_EQ(log.count("Resident CIS routing ON"), 1U);
        EXPECT_EQ(router->database_version, "2026.12.16");
        EXPECT_EQ(router->per_file_cap, ROUTED_FILE_CAP);
        EXPECT_EQ(router->stats, setup.stats);
        ASSERT_NE(router->client, nullptr);
        EXPECT_EQ(router->client->breaker, setup.breaker);
        ASSERT_NE(router->ignore_hashes, nullptr);

        // The server outlives the loop and its request list grows from case to case, so the count
        // is taken first. Exactly one more request is expected, and the last one is this batch.
        const std::size_t before = server.request_count();
        std::vector<cloudonly::batch::CandidateFile> files(1);
        files[0].path = "/home/u/x.php";
        files[0].content = {'<', '?'};
        files[0].size = 2;
        const auto outcome = router->client->scan_batch(files, wire::make_id(1));
        ASSERT_FALSE(outcome.failure.has_value()) << outcome.failure->to_string();
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().header("X-Server-ID"), "server-7");
        // The second case stores the token with a trailing newline, which must be stripped before
        // the token goes into the header.
        EXPECT_EQ(requests.back().header("X-Auth"), c.want_xauth);
    }
}

}  // namespace cis_router_test
