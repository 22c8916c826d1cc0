/*
 * Checks the batch scan's configuration and its result types without contacting a server. One test
 * feeds rows of environment values through BatchConfig::create and compares the budgets, profile,
 * endpoint and log output that come back. The other fixes how per-file outcomes rank against each
 * other and how outcomes and batch failures read as text. Both are driven by tables, so a new
 * setting, outcome or failure is mostly covered by adding a row.
 */
#include "cis/batch.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/env_var.hpp"
#include "support/log_capture.hpp"

namespace cis_batch_test {

using namespace std::chrono_literals;
using namespace cis::batch;

TEST(CisBatchConfig, EnvironmentOverridesTheBudgetsAndTheProfile) {
    struct Case {
        const char* name;
        std::optional<std::string> deadline;
        std::optional<std::string> connect;
        std::optional<std::string> profile;
        std::chrono::milliseconds want_deadline;
        std::chrono::milliseconds want_connect_timeout;
        CisProfile want_profile;
        std::string want_warning;  // empty: none
    };
    // A bad value costs a warning and falls back to the default: "-5" and a number too large for
    // 64 bits both leave the deadline at 4000 ms. Zero parses but is turned down with a warning of
    // its own. A connect timeout above the deadline is cut down quietly, so 3000 with a deadline
    // of 2000 gives 2000.
    const std::vector<Case> cases = {
        {"defaults", std::nullopt, std::nullopt, std::nullopt, 4000ms, 1000ms, CisProfile::MalvexOnly, ""},
        {"plus sign and blanks", " +2500 ", "", " FULL ", 2500ms, 1000ms, CisProfile::Full, ""},
        {"zero", "0", std::nullopt, "Malvex-Only", 4000ms, 1000ms, CisProfile::MalvexOnly,
         "Ignoring MALVEX_RESIDENT_CIS_DEADLINE_MS=0: a zero budget would never produce a verdict"},
        {"negative", "-5", std::nullopt, "malvex", 4000ms, 1000ms, CisProfile::MalvexOnly,
         "Ignoring unparseable MALVEX_RESIDENT_CIS_DEADLINE_MS=\"-5\""},
        {"overflow", "99999999999999999999", std::nullopt, std::nullopt, 4000ms, 1000ms, CisProfile::MalvexOnly,
         "Ignoring unparseable MALVEX_RESIDENT_CIS_DEADLINE_MS="},
        {"connect longer than the deadline", "2000", "3000", std::nullopt, 2000ms, 2000ms, CisProfile::MalvexOnly,
         ""},
        {"unknown profile", std::nullopt, std::nullopt, "deep", 4000ms, 1000ms, CisProfile::MalvexOnly,
         "Ignoring unrecognised MALVEX_RESIDENT_CIS_PROFILE=\"deep\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const support::EnvVar d(DEADLINE_ENV.data(), c.deadline);
        const support::EnvVar k(CONNECT_ENV.data(), c.connect);
        const support::EnvVar p(PROFILE_ENV.data(), c.profile);
        // Capturing has to begin before create, because that call logs the warnings about rejected
        // values.
        support::LogCapture log;
        const auto config = BatchConfig::create("https://cis.example//");
        EXPECT_EQ(config.endpoint(), "https://cis.example/api/v1/scan/batch");
        EXPECT_EQ(config.deadline, c.want_deadline);
        EXPECT_EQ(config.connect_timeout(), c.want_connect_timeout);
        EXPECT_EQ(config.profile, c.want_profile);
        EXPECT_FALSE(config.server_id.has_value());
        EXPECT_FALSE(config.token.has_value());
        // An empty want_warning demands a silent log, so a quiet correction such as the connect
        // cut fails here if it starts to log.
        if (c.want_warning.empty()) {
            EXPECT_EQ(log.lines(), "");
        } else {
            EXPECT_TRUE(log.contains(c.want_warning)) << log.lines();
        }
    }
    EXPECT_EQ(parse_profile(""), std::nullopt);
    EXPECT_EQ(header_text(CisProfile::Full), "full");
    EXPECT_EQ(header_text(CisProfile::MalvexOnly), "malvex_only");
}

TEST(CisBatchOutcome, StrengthDebugFormsAndFailureTexts) {
    // Rows stand in ascending strength, and the loop below takes the index as the expected value:
    // White is 1, Black is 6. A new outcome has to be inserted at its rank, not simply appended.
    const std::vector<std::pair<FileOutcome, std::string>> outcomes = {
        {outcome::Unresolved{}, "Unresolved"},
        {outcome::White{}, "White"},
        {outcome::Unscannable{"unknown"}, R"(Unscannable { reason: "unknown" })"},
        {outcome::Suspicious{"S"}, R"(Suspicious { class: "S" })"},
        {outcome::ExtendedSuspicious{"E"}, R"(ExtendedSuspicious { class: "E" })"},
        {outcome::Injection{"I"}, R"(Injection { class: "I" })"},
        {outcome::Black{"B"}, R"(Black { class: "B" })"},
    };
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        EXPECT_EQ(strength(outcomes[i].first), static_cast<int>(i)) << outcomes[i].second;
        EXPECT_EQ(debug_text(outcomes[i].first), outcomes[i].second);
    }

    using K = BatchFailure::Kind;
    // Flags change the text: overload_frame picks between "OVERLOAD frame" and "no frame", and the
    // 401 row with a detail sets has_detail beside the message.
    const std::vector<std::pair<BatchFailure, std::string>> failures = {
        {{.kind = K::Transport, .message = "HTTP 503"}, "transport error: HTTP 503"},
        {{.kind = K::BreakerOpen}, "circuit breaker open"},
        {{.kind = K::ClientDeadline}, "client deadline exceeded"},
        {{.kind = K::Server, .message = "busy", .code = 4}, "server error 4: busy"},
        {{.kind = K::Protocol, .message = "state Pending, want COMPLETE"},
         "protocol error: state Pending, want COMPLETE"},
        {{.kind = K::ProfileMismatch, .served_profile = "full", .asked_profile = "malvex_only"},
         R"(server served profile "full", we asked for "malvex_only")"},
        {{.kind = K::Shed, .retry_after_secs = 10, .overload_frame = true},
         "endpoint shed the batch (HTTP 429, OVERLOAD frame, Retry-After 10s)"},
        {{.kind = K::Shed, .retry_after_secs = 5}, "endpoint shed the batch (HTTP 429, no frame, Retry-After 5s)"},
        {{.kind = K::Unauthorized}, "endpoint rejected our credentials (HTTP 401)"},
        {{.kind = K::Unauthorized, .message = "expired", .has_detail = true},
         "endpoint rejected our credentials (HTTP 401 expired)"},
    };
    for (const auto& [failure, text] : failures) EXPECT_EQ(failure.to_string(), text);

    // A batch that failed as a whole still yields one answer per file, so callers can index
    // answers by file position.
    const auto none = BatchOutcome::all_unresolved(3, BatchFailure{.kind = K::BreakerOpen}, 7ms);
    ASSERT_EQ(none.answers.size(), 3U);
    for (const auto& a : none.answers) {
        EXPECT_TRUE(std::holds_alternative<outcome::Unresolved>(a.outcome));
        EXPECT_FALSE(a.clean_hash_note.has_value());
    }
    EXPECT_EQ(none.elapsed, 7ms);
}

}  // namespace cis_batch_test
