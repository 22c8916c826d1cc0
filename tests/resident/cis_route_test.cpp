/*
 * Checks how a flag, its parameters and an environment value become one routing decision, and how
 * the counters of routed files add up. The tables feed decide_routing directly, while later tests
 * reach the same inputs through a JSON flag file and an environment snapshot. The stats test
 * stands apart: it fills ResidentCisStats by hand and pins the reason mapping, the summary line
 * and the balance rule.
 */
#include "resident/cis_route.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/environment.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using resident::cis_route::decide_routing;
using resident::cis_route::JobKind;
using resident::cis_route::ResidentCisRouting;
using resident::cis_route::RoutingDecision;

RoutingDecision off() { return {RoutingDecision::Off{}}; }
RoutingDecision kill_switch() { return {RoutingDecision::KillSwitch{}}; }
RoutingDecision invalid(std::string value) { return {RoutingDecision::Invalid{std::move(value)}}; }
RoutingDecision on(ResidentCisRouting routing, std::optional<std::string> endpoint = std::nullopt) {
    return {RoutingDecision::On{routing, std::move(endpoint)}};
}

TEST(CisRouteTest, DecideRouting) {
    struct Case {
        std::string name;
        bool flag;
        // Routing words and endpoints share this list, and order matters: a later endpoint
        // replaces an earlier one.
        std::vector<std::string> params;
        // nullopt means the variable is unset. A blank string is a different input but has the
        // same effect, leaving the choice to the flag.
        std::optional<std::string> env;
        RoutingDecision expected;
    };
    // A non-blank environment value decides first, then the flag, then its parameters. Surrounding
    // blanks are dropped, so " Notify " gives Notify. One blank parameter in the list gives the
    // kill switch, even next to a valid word. Repeated words or synonyms such as 1 and upload
    // agree, but two different words are invalid. An endpoint without a word implies Upload, and a
    // rejected endpoint makes the whole decision Invalid with that text, as with port 99999, which
    // is above the limit of 65535.
    const std::vector<Case> cases = {
        {"env word wins over the flag", false, {}, " Notify ", on(ResidentCisRouting::Notify)},
        {"env off", true, {"both"}, "off", off()},
        {"env 1 is upload", false, {}, "1", on(ResidentCisRouting::Upload)},
        {"env unknown word", true, {"both"}, "maybe", invalid("maybe")},
        {"blank env leaves it to the flag", true, {"both"}, "   ", on(ResidentCisRouting::Both)},
        {"flag off", false, {"both"}, std::nullopt, off()},
        {"flag on without parameters", true, {}, std::nullopt, on(ResidentCisRouting::Upload)},
        {"empty parameter", true, {"upload", ""}, std::nullopt, kill_switch()},
        {"blank parameter anywhere", true, {"both", "http://127.0.0.1/x", " "}, std::nullopt, kill_switch()},
        {"two different words", true, {"notify", "both"}, std::nullopt, invalid("notify and both")},
        {"same word twice", true, {"notify", "notify"}, std::nullopt, on(ResidentCisRouting::Notify)},
        {"synonyms of one word", true, {"1", "upload"}, std::nullopt, on(ResidentCisRouting::Upload)},
        {"off with an endpoint", true, {"off", "http://127.0.0.1:8080/batch"}, std::nullopt, off()},
        {"endpoint alone routes uploads", true, {" https://localhost/batch "}, std::nullopt,
         on(ResidentCisRouting::Upload, "https://localhost/batch")},
        {"later endpoint replaces earlier", true, {"http://127.0.0.1/a", "both", "http://[::1]:9/b"},
         std::nullopt, on(ResidentCisRouting::Both, "http://[::1]:9/b")},
        {"untrusted host", true, {"https://evil.example.com/batch"}, std::nullopt,
         invalid("https://evil.example.com/batch")},
        {"endpoint on a product sub-domain", true, {"notify", "https://batch.vardexpro.invalid:8091/scan"},
         std::nullopt, on(ResidentCisRouting::Notify, "https://batch.vardexpro.invalid:8091/scan")},
        {"endpoint on the bare product domain", true, {"https://vardexcloud.invalid/batch"}, std::nullopt,
         invalid("https://vardexcloud.invalid/batch")},
        {"plain http to a remote host", true, {"notify", "http://10.0.0.1/batch"}, std::nullopt,
         invalid("http://10.0.0.1/batch")},
        {"port out of range", true, {"http://127.0.0.1:99999/"}, std::nullopt, invalid("http://127.0.0.1:99999/")},
        {"upper-case scheme", true, {"HTTP://127.0.0.1/"}, std::nullopt, invalid("HTTP://127.0.0.1/")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decision = decide_routing(c.flag, c.params, c.env);
        EXPECT_EQ(decision, c.expected) << decision.debug_string();
    }
}

TEST(CisRouteTest, RoutesAndDebugForms) {
    struct Case {
        RoutingDecision decision;
        bool upload;
        bool notify;
        std::string debug;
    };
    // Off, KillSwitch and Invalid route neither job kind, so a bad setting sends nothing. The
    // Invalid row has quotes inside its value because the debug form must escape them.
    const std::vector<Case> cases = {
        {off(), false, false, "Off"},
        {kill_switch(), false, false, "KillSwitch"},
        {invalid("a \"b\""), false, false, R"(Invalid { value: "a \"b\"" })"},
        {on(ResidentCisRouting::Upload), true, false, "On { routing: Upload, endpoint: None }"},
        {on(ResidentCisRouting::Notify, "https://h/x"), false, true,
         R"(On { routing: Notify, endpoint: Some("https://h/x") })"},
        {on(ResidentCisRouting::Both), true, true, "On { routing: Both, endpoint: None }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debug);
        EXPECT_EQ(c.decision.routes(JobKind::Upload), c.upload);
        EXPECT_EQ(c.decision.routes(JobKind::Notify), c.notify);
        EXPECT_EQ(c.decision.debug_string(), c.debug);
    }
}

TEST(CisRouteTest, ReadsTheFlagFileAndTheEnvironment) {
    const support::TempDir dir;
    const auto both = dir.path() / "both.json";
    // The switch and its parameter list use the same key in two places: at the top level and
    // inside the params object.
    support::write_file(both, R"({"resident_cis_routing": true, "params": {"resident_cis_routing": ["both"]}})");
    const auto disabled = dir.path() / "disabled.json";
    support::write_file(disabled, R"({"resident_cis_routing": false, "params": {"resident_cis_routing": ["both"]}})");
    const auto kill = dir.path() / "kill.json";
    // The switch is the string "on" here, not a boolean, and the single empty parameter must still
    // give the kill switch.
    support::write_file(kill, R"({"resident_cis_routing": "on", "params": {"resident_cis_routing": [""]}})");

    using resident::cis_route::read_routing_decision_from;
    EXPECT_EQ(read_routing_decision_from(both, std::nullopt), on(ResidentCisRouting::Both));
    EXPECT_EQ(read_routing_decision_from(disabled, std::nullopt), off());
    EXPECT_EQ(read_routing_decision_from(kill, std::nullopt), kill_switch());
    // A flag file that does not exist counts as a flag that is off, not as an error.
    EXPECT_EQ(read_routing_decision_from(dir.path() / "missing.json", std::nullopt), off());
    // The file that gave Both above now yields Notify, because the environment value outranks it.
    EXPECT_EQ(read_routing_decision_from(both, "notify"), on(ResidentCisRouting::Notify));
}

TEST(CisRouteTest, TheSnapshotGivesTheRoutingAndTheDictionaryWhenUtf8) {
    using environment::Var;
    using resident::cis_route::dict_path_env;
    using resident::cis_route::routing_env;
    environment::Snapshot vars;
    EXPECT_EQ(routing_env(vars), std::nullopt);
    EXPECT_EQ(dict_path_env(vars), std::nullopt);
    // The values come back untrimmed, and an empty string stays distinct from an unset variable.
    // Trimming and the rule for blanks are left to decide_routing.
    vars.set(Var::MalvexResidentCis, " notify ").set(Var::CloudOnlyDictPath, "");
    EXPECT_EQ(routing_env(vars), " notify ");
    EXPECT_EQ(dict_path_env(vars), "");
    // The byte FF cannot occur in UTF-8, so both values read as unset, even /d\xff with its valid
    // beginning.
    vars.set(Var::MalvexResidentCis, "\xff").set(Var::CloudOnlyDictPath, "/d\xff");
    EXPECT_EQ(routing_env(vars), std::nullopt);
    EXPECT_EQ(dict_path_env(vars), std::nullopt);
}

}  // namespace

namespace cis_route_stats_test {

using resident::cis_route::ResidentCisStats;

TEST(CisRouteTest, StatsSummaryAndReasons) {
    const struct {
        std::string text;
        ResidentCisStats::Unscannable reason;
    } reasons[] = {
        {"too_large", ResidentCisStats::Unscannable::TooLarge},
        {"quota", ResidentCisStats::Unscannable::Quota},
        {"overloaded", ResidentCisStats::Unscannable::Overloaded},
        {"dedup_inflight", ResidentCisStats::Unscannable::DedupInflight},
        {"timeout", ResidentCisStats::Unscannable::Timeout},
        {"unknown", ResidentCisStats::Unscannable::Unknown},
        {"error", ResidentCisStats::Unscannable::Error},
        {"TIMEOUT", ResidentCisStats::Unscannable::Other},  // exact text only
        {"too_large: 6291456 > 5242880 bytes", ResidentCisStats::Unscannable::Other},
        {"", ResidentCisStats::Unscannable::Other},
    };
    // A known reason followed by details, like the too_large text with sizes, is not matched by
    // its prefix and lands in Other, as does an empty text.
    for (const auto& c : reasons) EXPECT_EQ(ResidentCisStats::unscannable_reason(c.text), c.reason) << c.text;

    ResidentCisStats stats;
    EXPECT_EQ(stats.summary(),
              "[cis-route] batches=0 files=0 white=0 black=0 injection=0 sus=0 esus=0 unscannable=0 unresolved=0 "
              "read_errors=0 ignore_hash_skipped=0 uploads_allowed_without_verdict=0 balances=true");
    stats.batches += 2;
    // Nine files are counted, but the lines below record eight outcomes: one each of white, black,
    // injection, sus, esus and unresolved, plus two unscannable. The gap of one makes the summary
    // say balances=false.
    stats.files += 9;
    stats.white += 1;
    stats.black += 1;
    stats.injection += 1;
    stats.sus += 1;
    stats.esus += 1;
    stats.unresolved += 1;
    stats.record_unscannable("quota");
    // An unrecognised reason is counted under Other rather than dropped, so it still takes part in
    // the balance. The summary shows the sum over the reasons, here 2.
    stats.record_unscannable("something new");
    stats.read_errors += 4;  // never sent: outside the balance
    stats.ignore_hash_skipped += 5;
    // This counter is outside the balance too: adding its 1 to the eight outcomes would give 9 and
    // hide the gap.
    stats.uploads_allowed_without_verdict += 1;
    EXPECT_EQ(stats.unscannable[static_cast<std::size_t>(ResidentCisStats::Unscannable::Quota)], 1u);
    EXPECT_EQ(stats.unscannable[static_cast<std::size_t>(ResidentCisStats::Unscannable::Other)], 1u);
    EXPECT_EQ(stats.summary(),
              "[cis-route] batches=2 files=9 white=1 black=1 injection=1 sus=1 esus=1 unscannable=2 unresolved=1 "
              "read_errors=4 ignore_hash_skipped=5 uploads_allowed_without_verdict=1 balances=false");
    // The ninth outcome closes the gap: 2 white, 2 unscannable and five single outcomes make 9.
    stats.white += 1;
    EXPECT_TRUE(stats.balances());
}

}  // namespace cis_route_stats_test
