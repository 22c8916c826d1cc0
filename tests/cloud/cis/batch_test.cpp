/*
 * Runs the batch scan client against a fake HTTP server and also checks its configuration and its
 * outcome and failure texts. A typical test gives the server a canned answer, points a
 * BatchService at its URL, calls scan_batch and then compares outcomes, failure text, log lines,
 * received requests and the breaker's error count. That count is state shared between test and
 * client: a batch may reset it, raise it by one or leave it alone, and the tables say which. Log
 * capture starts before the scan it has to observe.
 */
#include "cloud/cis/batch.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/environment.hpp"
#include "support/cloudonly_wire.hpp"
#include "support/fake_http_server.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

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
    // Surrounding blanks, a leading plus and letter case are tolerated: " +2500 " becomes 2500 ms
    // and " FULL " becomes Full. An empty connect value counts as unset and gives 1000 ms without
    // a warning. Both "malvex" and "Malvex-Only" name the MalvexOnly profile, and an unknown name
    // falls back to it.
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
        // The settings come from a snapshot handed to create rather than from the process
        // environment. A new one per row keeps one row's values out of the next.
        environment::Snapshot env;
        env.set(environment::Var::MalvexResidentCisDeadlineMs, c.deadline)
            .set(environment::Var::MalvexResidentCisConnectMs, c.connect)
            .set(environment::Var::MalvexResidentCisProfile, c.profile);
        support::LogCapture log;
        // Both trailing slashes have to go before the path is appended, or the endpoint would
        // contain "//api".
        const auto config = BatchConfig::create("https://cis.example//", env);
        EXPECT_EQ(config.endpoint(), "https://cis.example/api/v1/scan/batch");
        EXPECT_EQ(config.deadline, c.want_deadline);
        EXPECT_EQ(config.connect_timeout(), c.want_connect_timeout);
        EXPECT_EQ(config.profile, c.want_profile);
        EXPECT_FALSE(config.server_id.has_value());
        EXPECT_FALSE(config.token.has_value());
        if (c.want_warning.empty()) {
            EXPECT_EQ(log.lines(), "");
        } else {
            // Matching by substring lets the overflow row stop at the equals sign and leave the
            // quoted value unchecked.
            EXPECT_TRUE(log.contains(c.want_warning)) << log.lines();
        }
    }
    // An empty profile is no profile for the parser; choosing the default is left to the
    // configuration. The header spelling uses an underscore, although the environment also accepts
    // a hyphen.
    EXPECT_EQ(parse_profile(""), std::nullopt);
    EXPECT_EQ(header_text(CisProfile::Full), "full");
    EXPECT_EQ(header_text(CisProfile::MalvexOnly), "malvex_only");
}

TEST(CisBatchOutcome, StrengthDebugFormsAndFailureTexts) {
    // This order is what decides between several verdicts for one file, so moving a row changes
    // which verdict a scan reports. Unresolved ranks lowest, which lets a real verdict replace it.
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
    // to_string inserts the message and the served profile as they stand, so quotes around them
    // must already be in the field. That is why served_profile holds "full" with its quotes here,
    // while asked_profile is bare and gets its quotes from to_string.
    const std::vector<std::pair<BatchFailure, std::string>> failures = {
        {{.kind = K::Transport, .message = "HTTP 503"}, "transport error: HTTP 503"},
        {{.kind = K::BreakerOpen}, "circuit breaker open"},
        {{.kind = K::ClientDeadline}, "client deadline exceeded"},
        {{.kind = K::Server, .message = "busy", .code = 4}, "server error 4: busy"},
        {{.kind = K::Protocol, .message = "state Pending, want COMPLETE"},
         "protocol error: state Pending, want COMPLETE"},
        {{.kind = K::ProfileMismatch, .served_profile = R"("full")", .asked_profile = "malvex_only"},
         R"(server served profile "full", we asked for "malvex_only")"},
        {{.kind = K::Shed, .retry_after_secs = 10, .overload_frame = true},
         "endpoint shed the batch (HTTP 429, OVERLOAD frame, Retry-After 10s)"},
        {{.kind = K::Shed, .retry_after_secs = 5}, "endpoint shed the batch (HTTP 429, no frame, Retry-After 5s)"},
        {{.kind = K::Interrupted}, "interrupted"},
        {{.kind = K::Unauthorized}, "endpoint rejected our credentials (HTTP 401)"},
        {{.kind = K::Unauthorized, .message = "expired", .has_detail = true},
         "endpoint rejected our credentials (HTTP 401 expired)"},
    };
    for (const auto& [failure, text] : failures) EXPECT_EQ(failure.to_string(), text);

    const auto none = BatchOutcome::all_unresolved(3, BatchFailure{.kind = K::BreakerOpen}, 7ms);
    ASSERT_EQ(none.answers.size(), 3U);
    // Unresolved together with a failure means that nothing is known about the file; it must not
    // be read as White.
    for (const auto& a : none.answers) {
        EXPECT_TRUE(std::holds_alternative<outcome::Unresolved>(a.outcome));
        EXPECT_FALSE(a.clean_hash_note.has_value());
    }
    EXPECT_EQ(none.elapsed, 7ms);
}

namespace wire = support::cloudonly_wire;
using cloudonly::batch::CandidateFile;
using cloudonly::client::BreakerState;

// A client of `url` with its own dictionary and breaker; the deadline is short so that
// a slow answer ends the batch quickly.
struct BatchService {
    // The dictionary file is written here and loaded from here. The bytes are also kept in memory,
    // because decoding a captured submission needs the same dictionary that the client used.
    support::TempDir dir;
    std::string dict_bytes = wire::trained_dictionary();
    // Shared with the client, so a test can preset the error count before a scan and read the
    // client's effect on it afterwards.
    std::shared_ptr<BreakerState> breaker = std::make_shared<BreakerState>();
    std::shared_ptr<BatchCisClient> client;

    explicit BatchService(const std::string& url, CisProfile profile = CisProfile::MalvexOnly,
                          std::optional<std::string> server_id = "server-7",
                          std::optional<std::string> token = "secret-xauth-token",
                          std::chrono::milliseconds deadline = 1500ms) {
        support::write_file(dir.path() / "dict.dump", dict_bytes);
        auto dict = cloudonly::load_dict(dir.path() / "dict.dump");
        EXPECT_TRUE(dict.has_value());
        // The two extra slashes make the tests that use this service depend on the endpoint being
        // normalised.
        auto settings = BatchConfig::create(url + "//");
        // These assignments replace what create chose, so identity, deadline and profile are those
        // the test asked for.
        settings.server_id = std::move(server_id);
        settings.token = std::move(token);
        settings.deadline = deadline;
        settings.profile = profile;
        auto built = BatchCisClient::create(settings, std::move(*dict), breaker);
        // A constructor cannot use the ASSERT macros, since they return from the function. A
        // failed create is therefore recorded here, and client stays null.
        EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().to_string());
        if (built) client = *built;
    }
};

// Files differ in path, content, digest and size, so a mix-up between records shows in the
// comparison. File 2, for instance, is 32 bytes of 'm' with a digest of 0xA2 bytes. The digest is
// a filler and not the hash of the content.
std::vector<CandidateFile> batch_files(std::size_t n) {
    std::vector<CandidateFile> files(n);
    for (std::size_t i = 0; i < n; ++i) {
        files[i].path = fmt::format("/home/u/public_html/f{}.php", i);
        files[i].content.assign(30 + i, static_cast<std::uint8_t>('k' + i));
        files[i].sha256.fill(static_cast<std::uint8_t>(0xA0 + i));
        files[i].size = 30 + i;
    }
    return files;
}

// A served answer that echoes the scanner-only profile.
support::FakeHttpAnswer echoed(std::string body, int status = 200, std::string profile = "malvex_only") {
    auto answer = wire::answer(std::move(body), status);
    answer.headers.emplace_back("X-CIS-Profile", std::move(profile));
    return answer;
}

constexpr std::uint8_t COMPLETE = 2;
// These are wire codes, and their numeric order is not the order of strength: SUSPICIOUS is 5 and
// BLACK is 2, yet Black wins over Suspicious. CLEAN_HASH produces no outcome, only a note beside
// it.
enum WireVerdict : std::uint8_t {
    CLEAN_HASH = 0,
    WHITE = 1,
    BLACK = 2,
    INJECTION = 3,
    UNSCANNABLE = 4,
    SUSPICIOUS = 5,
    ESUS = 6,
};

// The debug form includes the class or reason, so comparing texts checks the payload as well as
// the kind of outcome.
std::vector<std::string> outcome_texts(const BatchOutcome& outcome) {
    std::vector<std::string> out;
    for (const auto& a : outcome.answers) out.push_back(debug_text(a.outcome));
    return out;
}

TEST(CisBatchClient, SendsOneFrameAndKeepsTheStrongestVerdictPerFile) {
    support::FakeHttpServer server([](const support::FakeHttpRequest&) {
        // Records for one file are merged by strength, whatever their order: file 0 rises from
        // Suspicious to Black, and file 1 stays Black when Suspicious follows. For clean-hash
        // notes the last one wins, so file 3 ends with "clean.lib" and remains Unresolved. An
        // empty unscannable reason becomes "unknown". Index 9 lies outside the eight files and is
        // dropped, and file 7 gets no record at all.
        return echoed(wire::poll_resp(COMPLETE, {{0, SUSPICIOUS, "Susp.A"},
                                                 {0, BLACK, "Black.A"},
                                                 {1, BLACK, "Black.B"},
                                                 {1, SUSPICIOUS, "Susp.B"},
                                                 {2, WHITE, "ignored"},
                                                 {2, WHITE, ""},
                                                 {3, CLEAN_HASH, "old-note"},
                                                 {3, CLEAN_HASH, "clean.lib"},
                                                 {4, UNSCANNABLE, ""},
                                                 {5, INJECTION, "Inj.F"},
                                                 {5, CLEAN_HASH, "kept beside"},
                                                 {6, ESUS, "Esus.G"},
                                                 {9, BLACK, "Out"}}));
    });
    BatchService service(server.url());
    // Starting above zero makes the reset by a successful batch visible.
    service.breaker->consecutive_errors = 3;
    support::LogCapture log("trace");
    auto files = batch_files(8);
    // The byte 0xFF cannot occur in UTF-8, so this path has to be altered before it can travel as
    // text.
    files[7].path = "/home/u/\xff.php";
    const auto scan_id = wire::make_id(0x40);
    const auto outcome = service.client->scan_batch(files, scan_id);

    // The streamed text is evaluated only when the assertion fails, so failure is dereferenced
    // only when it holds a value.
    ASSERT_FALSE(outcome.failure.has_value()) << outcome.failure->to_string();
    EXPECT_EQ(outcome_texts(outcome), (std::vector<std::string>{
                                          R"(Black { class: "Black.A" })",
                                          R"(Black { class: "Black.B" })",
                                          "White",
                                          "Unresolved",
                                          R"(Unscannable { reason: "unknown" })",
                                          R"(Injection { class: "Inj.F" })",
                                          R"(ExtendedSuspicious { class: "Esus.G" })",
                                          "Unresolved",
                                      }));
    std::vector<std::optional<std::string>> notes;
    for (const auto& a : outcome.answers) notes.push_back(a.clean_hash_note);
    // A note does not depend on the outcome: file 5 keeps one beside its Injection verdict.
    EXPECT_EQ(notes, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, std::nullopt, "clean.lib",
                                                              std::nullopt, "kept beside", std::nullopt,
                                                              std::nullopt}));
    EXPECT_EQ(service.breaker->consecutive_errors.load(), 0U);
    EXPECT_TRUE(log.contains("[cis-batch] server answered out-of-range index 9")) << log.lines();
    EXPECT_TRUE(log.contains(R"([cis-batch] server sent Suspicious { class: "Susp.B" } for index 1 after )"
                             R"(Black { class: "Black.B" }; keeping the stronger outcome)"));
    EXPECT_TRUE(log.contains("[cis-batch] server sent White for index 2 after White; keeping the stronger outcome"));
    // Two of the merges keep the earlier verdict: Suspicious after Black for file 1, and the
    // second White for file 2, because a tie also keeps the first. Raising file 0 to Black must
    // not log this line.
    EXPECT_EQ(log.count("keeping the stronger outcome"), 2U) << log.lines();
    EXPECT_TRUE(log.contains("DEBUG cis::batch: [cis-batch] 8 files answered in ")) << log.lines();
    EXPECT_FALSE(log.contains("never echoed"));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/v1/scan/batch");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(requests[0].header("X-CIS-Profile"), "malvex_only");
    EXPECT_EQ(requests[0].header("X-Server-ID"), "server-7");
    EXPECT_EQ(requests[0].header("X-Auth"), "secret-xauth-token");
    // Decoding with the service's own dictionary shows that a receiver holding the same dictionary
    // can recover the files.
    auto sent = wire::decode_submission(requests[0].body, service.dict_bytes);
    ASSERT_TRUE(sent.has_value()) << sent.error();
    EXPECT_EQ(sent->msg_type, 8);
    EXPECT_EQ(sent->flags, 1);
    EXPECT_EQ(sent->scan_id, scan_id);
    ASSERT_EQ(sent->files.size(), files.size());
    // The loop stops before file 7, whose path is expected to differ from the one given.
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(sent->files[i].path, files[i].path);
        EXPECT_EQ(sent->files[i].content, files[i].content);
        EXPECT_EQ(sent->files[i].sha256, files[i].sha256);
        EXPECT_EQ(sent->files[i].size, files[i].size);
    }
    // The three bytes are the UTF-8 form of U+FFFD, the replacement character, standing in for the
    // single 0xFF.
    EXPECT_EQ(sent->files[7].path, "/home/u/\xEF\xBF\xBD.php");
}

TEST(CisBatchClient, OptionalIdentityHeadersAndTheFullProfile) {
    support::FakeHttpServer server([](const support::FakeHttpRequest&) {
        // The echo has to say "full" here; with the helper's default the batch would end in a
        // profile mismatch.
        return echoed(wire::poll_resp(COMPLETE, {{0, WHITE, ""}}), 200, "full");
    });
    BatchService service(server.url(), CisProfile::Full, std::nullopt, std::nullopt);
    const auto outcome = service.client->scan_batch(batch_files(1), wire::make_id(1));
    ASSERT_FALSE(outcome.failure.has_value()) << outcome.failure->to_string();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].header("X-CIS-Profile"), "full");
    // Without a value the header is left out altogether, not sent empty.
    EXPECT_EQ(requests[0].header("X-Server-ID"), std::nullopt);
    EXPECT_EQ(requests[0].header("X-Auth"), std::nullopt);
}

TEST(CisBatchClient, EmptyBatchAndOpenBreakerSendNothing) {
    support::FakeHttpServer server(
        [](const support::FakeHttpRequest&) { return echoed(wire::poll_resp(COMPLETE, {})); });
    BatchService service(server.url());
    // Reaching the threshold through record_error opens the breaker the way real failures would,
    // rather than by setting the flag.
    for (std::uint32_t i = 0; i < cloudonly::client::BREAKER_THRESHOLD; ++i) service.breaker->record_error();
    ASSERT_TRUE(service.breaker->open.load());

    // An empty batch succeeds even with the breaker open, so the check for no files has to come
    // before the breaker check.
    const auto empty = service.client->scan_batch({}, wire::make_id(1));
    EXPECT_TRUE(empty.answers.empty());
    EXPECT_FALSE(empty.failure.has_value());
    EXPECT_EQ(empty.elapsed, 0ms);

    const auto refused = service.client->scan_batch(batch_files(2), wire::make_id(1));
    ASSERT_TRUE(refused.failure.has_value());
    EXPECT_EQ(refused.failure->kind, BatchFailure::Kind::BreakerOpen);
    EXPECT_EQ(outcome_texts(refused), (std::vector<std::string>{"Unresolved", "Unresolved"}));
    // The count covers both calls above: neither the empty batch nor the refused one may reach the
    // server.
    EXPECT_EQ(server.request_count(), 0U);
}

TEST(CisBatchClient, ClassifiesRefusalsAndTellsTheBreaker) {
    struct Case {
        const char* name;
        support::FakeHttpAnswer answer;
        std::string failure;
        std::uint32_t errors_after;  // from 2 before the batch; 0: a success was recorded
    };
    const auto with_header = [](support::FakeHttpAnswer a, std::string name, std::string value) {
        a.headers.emplace_back(std::move(name), std::move(value));
        return a;
    };
    // Longer than the 200 characters kept from an error text, so the result must end in "...".
    const std::string long_error(300, 'e');
    // The breaker is about whether the service works. A 401 leaves the count at 2, and shedding
    // counts as a sign of life and resets it, both for a 429 and for a 503 that carries an
    // overload frame. A bare 503, an internal error and a redirect raise it to 3. Retry-After is
    // held to 10 s, so 120 becomes 10, and falls back to 5 s when absent or unreadable.
    const std::vector<Case> cases = {
        {"401 with an error frame", echoed(wire::error_frame(2, "token expired"), 401),
         R"(endpoint rejected our credentials (HTTP 401 "token expired"))", 2},
        {"401 with an empty error frame", echoed(wire::error_frame(2, ""), 401),
         "endpoint rejected our credentials (HTTP 401)", 2},
        {"401 with a JSON error", support::FakeHttpAnswer{.status = 401, .body = R"({"error":"invalid_token"})"},
         R"(endpoint rejected our credentials (HTTP 401 "invalid_token"))", 2},
        {"401 with a long JSON error",
         support::FakeHttpAnswer{.status = 401, .body = R"({"error":")" + long_error + R"("})"},
         "endpoint rejected our credentials (HTTP 401 \"" + std::string(200, 'e') + "...\")", 2},
        {"401 with a JSON error that is no text", support::FakeHttpAnswer{.status = 401, .body = R"({"error":7})"},
         "endpoint rejected our credentials (HTTP 401)", 2},
        {"401 with plain text", support::FakeHttpAnswer{.status = 401, .body = "nope"},
         "endpoint rejected our credentials (HTTP 401)", 2},
        {"429 asking for longer than the ceiling", with_header(echoed("", 429), "Retry-After", "120"),
         "endpoint shed the batch (HTTP 429, no frame, Retry-After 10s)", 0},
        {"429 without Retry-After", echoed("", 429), "endpoint shed the batch (HTTP 429, no frame, Retry-After 5s)", 0},
        {"429 with an unreadable Retry-After", with_header(echoed("", 429), "Retry-After", "soon"),
         "endpoint shed the batch (HTTP 429, no frame, Retry-After 5s)", 0},
        {"429 with an overload frame", with_header(echoed(wire::error_frame(4, "busy"), 429), "Retry-After", " +3 "),
         "endpoint shed the batch (HTTP 429, OVERLOAD frame, Retry-After 3s)", 0},
        {"503 without a frame", support::FakeHttpAnswer{.status = 503, .body = "<html>down</html>"},
         "transport error: HTTP 503", 3},
        {"503 with an overload frame", echoed(wire::error_frame(4, "busy"), 503), R"(server error 4: "busy")", 0},
        {"500 with an internal frame", echoed(wire::error_frame(5, "boom"), 500), R"(server error 5: "boom")", 3},
        {"redirect", support::FakeHttpAnswer{.status = 307, .headers = {{"Location", "/api/v1/scan/batch2"}}},
         "transport error: HTTP 307", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler captures the row by reference, which holds because the server is destroyed
        // before the loop moves on to the next row.
        support::FakeHttpServer server([&c](const support::FakeHttpRequest&) { return c.answer; });
        BatchService service(server.url());
        // Two tells the three effects apart afterwards: 0 is a reset, 2 is untouched and 3 is one
        // more error.
        service.breaker->consecutive_errors = 2;
        support::LogCapture log("trace");
        const auto outcome = service.client->scan_batch(batch_files(2), wire::make_id(3));
        ASSERT_TRUE(outcome.failure.has_value());
        EXPECT_EQ(outcome.failure->to_string(), c.failure);
        EXPECT_EQ(outcome_texts(outcome), (std::vector<std::string>{"Unresolved", "Unresolved"}));
        EXPECT_EQ(service.breaker->consecutive_errors.load(), c.errors_after);
        EXPECT_TRUE(log.has_message("[cis-batch] " + c.failure)) << log.lines();
        // Exactly one request shows that the client neither retries nor follows the redirect.
        EXPECT_EQ(server.request_count(), 1U);
    }
}

TEST(CisBatchClient, FailedAnswersOfSuccessStatusCountAgainstTheBreaker) {
    struct Case {
        const char* name;
        support::FakeHttpAnswer answer;
        std::string failure;
        std::uint32_t errors_after;  // from 2 before the batch
    };
    // One byte over the limit, the smallest body that must be refused.
    const std::string big(MAX_RESPONSE_BODY + 1, 'x');
    // A success status alone proves nothing, as the body must also be a complete poll answer. The
    // unfinished job carries a Black record that must not leak into the outcomes. The overload
    // frame again resets the count, while the other rows raise it.
    const std::vector<Case> cases = {
        {"not a frame", echoed("garbage!"), "protocol error: ", 3},
        {"job not complete", echoed(wire::poll_resp(0, {{0, BLACK, "B"}})),
         "protocol error: state Pending, want COMPLETE", 3},
        {"another message", echoed(wire::submit_resp(wire::make_id(9), 1, {}, 0)),
         "protocol error: unexpected message SubmitResp", 3},
        {"internal error frame", echoed(wire::error_frame(5, "oops")), R"(server error 5: "oops")", 3},
        {"overload error frame", echoed(wire::error_frame(4, "later")), R"(server error 4: "later")", 0},
        {"body over the cap", echoed(big), "protocol error: response body over 16777216 bytes", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::FakeHttpServer server([&c](const support::FakeHttpRequest&) { return c.answer; });
        // Reading 16 MiB to the cap can outlast the usual deadline on a loaded machine,
        // and a deadline failure is not what this case is about.
        BatchService service(server.url(), CisProfile::MalvexOnly, "server-7", "secret-xauth-token", 60s);
        service.breaker->consecutive_errors = 2;
        const auto outcome = service.client->scan_batch(batch_files(2), wire::make_id(3));
        ASSERT_TRUE(outcome.failure.has_value());
        // Only the start is compared, because the row with an unreadable frame leaves out the
        // decoder's detail.
        EXPECT_TRUE(outcome.failure->to_string().starts_with(c.failure)) << outcome.failure->to_string();
        EXPECT_EQ(outcome_texts(outcome), (std::vector<std::string>{"Unresolved", "Unresolved"}));
        EXPECT_EQ(service.breaker->consecutive_errors.load(), c.errors_after);
    }
    // The decoder's own text, as it says where the frame went wrong.
    const auto decoded = BatchCisClient::decode("ZV", 1, 5ms);
    ASSERT_TRUE(decoded.failure.has_value());
    EXPECT_EQ(decoded.failure->kind, BatchFailure::Kind::Protocol);
    // The expected text comes from running the frame decoder on the same two bytes, so rewording
    // its errors does not break this test.
    EXPECT_EQ(decoded.failure->message,
              cloudonly::protocol::decode_frame(std::span(reinterpret_cast<const std::uint8_t*>("ZV"), 2))
                  .error()
                  .to_string());
    EXPECT_EQ(decoded.elapsed, 5ms);
}

TEST(CisBatchClient, ProfileEchoIsCheckedAndAMissingOneReportedOnce) {
    // Atomic because the handler reads it while answering on the server's side and the test
    // changes it between scans.
    std::atomic<int> mode{0};
    support::FakeHttpServer server([&mode](const support::FakeHttpRequest&) {
        const auto body = wire::poll_resp(COMPLETE, {{0, BLACK, "B"}});
        switch (mode.load()) {
            case 0: return wire::answer(body);
            case 1: return echoed(body, 200, "full");
            default: return echoed(body, 200, "malvex_only\x80");
        }
    });
    // One client serves both the concurrent batches and the mismatch, since the missing-echo
    // warning is limited to one per client.
    BatchService service(server.url());
    service.breaker->consecutive_errors = 2;
    support::LogCapture log("trace");

    // No echo: decoded all the same, and said once for the client even when batches
    // run at once.
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            const auto outcome = service.client->scan_batch(batch_files(1), wire::make_id(5));
            // Each thread only counts its success, and the assertion runs after the join. A thread
            // whose batch failed shows up as a total below 4.
            if (!outcome.failure && debug_text(outcome.answers.at(0).outcome) == R"(Black { class: "B" })") ++answered;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered.load(), 4);
    EXPECT_EQ(log.count("never echoed"), 1U) << log.lines();
    EXPECT_TRUE(log.contains("WARN cis::batch: [cis-batch] endpoint never echoed \"X-CIS-Profile\" (asked "
                             "\"malvex_only\"); the served profile cannot be verified for this client"));

    mode = 1;
    // The batches above succeeded and reset the count, so it is set again to show that a mismatch
    // leaves it alone.
    service.breaker->consecutive_errors = 2;
    const auto mismatch = service.client->scan_batch(batch_files(1), wire::make_id(5));
    ASSERT_TRUE(mismatch.failure.has_value());
    EXPECT_EQ(mismatch.failure->to_string(), R"(server served profile "full", we asked for "malvex_only")");
    // The answer holds a Black record, but a verdict from the wrong profile is discarded and the
    // file stays Unresolved.
    EXPECT_EQ(outcome_texts(mismatch), (std::vector<std::string>{"Unresolved"}));
    EXPECT_EQ(service.breaker->consecutive_errors.load(), 2U);
    EXPECT_TRUE(log.contains(R"([cis-batch] endpoint served profile "full" but "malvex_only" was requested)"));

    // An echo of anything but visible ASCII counts as none, not as another profile.
    mode = 2;
    // A new client is needed because the first has already given its one warning; clearing the log
    // lets the count start from zero.
    BatchService fresh(server.url());
    log.clear();
    EXPECT_FALSE(fresh.client->scan_batch(batch_files(1), wire::make_id(5)).failure.has_value());
    EXPECT_EQ(log.count("never echoed"), 1U) << log.lines();
}

TEST(CisBatchClient, TransportFailuresKeepTheTokenAndContentOut) {
    // Starting a server and stopping it again yields a well-formed URL on a port where nothing
    // listens any more.
    support::FakeHttpServer closed([](const support::FakeHttpRequest&) { return support::FakeHttpAnswer{}; });
    const std::string closed_url = closed.url();
    closed.stop();
    // The slow answer comes only when the server stops: however loaded the machine,
    // the client's deadline ends the call first.
    auto slow = echoed(wire::poll_resp(COMPLETE, {}));
    slow.delay = 1h;
    auto cut = echoed(wire::poll_resp(COMPLETE, {{0, BLACK, std::string(2000, 'b')}}));
    // Status and headers still arrive, so the failure arises while reading the body and its text
    // says "reading response".
    cut.cut_body = true;
    struct Case {
        const char* name;
        std::optional<support::FakeHttpAnswer> answer;  // none: nothing listening
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"nothing listening", std::nullopt, "transport error: "},
        {"answer slower than the deadline", slow, "client deadline exceeded"},
        {"body cut off", cut, "transport error: reading response: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In the row without an answer the client is pointed at the closed URL, so this handler is
        // not called and the empty optional is not dereferenced.
        support::FakeHttpServer server([&c](const support::FakeHttpRequest&) { return *c.answer; });
        BatchService service(c.answer ? server.url() : closed_url);
        support::LogCapture log("trace");
        auto files = batch_files(1);
        // A recognisable text is planted as content so that the search below can find it if it
        // slips into an error or a log line.
        const std::string content = "secret-file-content";
        files[0].content.assign(content.begin(), content.end());
        const auto outcome = service.client->scan_batch(files, wire::make_id(6));
        ASSERT_TRUE(outcome.failure.has_value());
        const std::string text = outcome.failure->to_string();
        EXPECT_TRUE(text.starts_with(c.failure)) << text;
        // The breaker is new for each row and starts at zero, so 1 means that a single failed
        // batch is counted once.
        EXPECT_EQ(service.breaker->consecutive_errors.load(), 1U);
        // Ended by the 1.5 s deadline, not by an answer the server holds back.
        EXPECT_LT(outcome.elapsed, 30s);
        for (const std::string_view secret : {"secret-xauth-token", "secret-file-content", "server-7"}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
            EXPECT_FALSE(log.contains(secret)) << log.lines();
        }
    }
}

TEST(CisBatchClient, RefusesWhatCannotBeSentSafely) {
    // The transport rule: plain http only to this machine.
    for (const auto& [url, usable] : std::vector<std::pair<std::string, bool>>{
             {"https://cis.example.com", true},
             {"http://127.0.0.1:1", true},
             {"http://cis.example.com", false},
             {"http://127.0.0.1\\@cis.example.com", false},
             {"ftp://127.0.0.1", false},
         }) {
        SCOPED_TRACE(url);
        support::TempDir dir;
        support::write_file(dir.path() / "dict.dump", wire::trained_dictionary());
        // Loaded anew for each row, because create takes the dictionary by move.
        auto dict = cloudonly::load_dict(dir.path() / "dict.dump");
        ASSERT_TRUE(dict.has_value());
        auto built =
            BatchCisClient::create(BatchConfig::create(url), std::move(*dict), std::make_shared<BreakerState>());
        EXPECT_EQ(built.has_value(), usable);
        if (!built) {
            // Setup marks a refusal while the client is being built, before there is a request to
            // send.
            EXPECT_EQ(built.error().kind, http::HttpError::Kind::Setup);
        }
    }

    // A path beyond the frame's limit would make a frame that lies about its records:
    // nothing is sent, and the service is not blamed for it.
    support::FakeHttpServer server(
        [](const support::FakeHttpRequest&) { return echoed(wire::poll_resp(COMPLETE, {})); });
    BatchService service(server.url());
    auto files = batch_files(2);
    // The leading slash makes the path one byte longer than the limit.
    files[1].path = "/" + std::string(cloudonly::protocol::MAX_PATH_LEN, 'p');
    const auto outcome = service.client->scan_batch(files, wire::make_id(7));
    ASSERT_TRUE(outcome.failure.has_value());
    EXPECT_EQ(outcome.failure->to_string(), "protocol error: submission exceeds the frame's limits");
    EXPECT_EQ(service.breaker->consecutive_errors.load(), 0U);
    EXPECT_EQ(server.request_count(), 0U);

    // A token that would break the header is refused before anything is sent.
    service.client->token = "abc\r\nX-Evil: 1";
    const auto injected = service.client->scan_batch(batch_files(1), wire::make_id(7));
    ASSERT_TRUE(injected.failure.has_value());
    EXPECT_EQ(injected.failure->kind, BatchFailure::Kind::Transport);
    // The refusal must not quote the rejected token in its message.
    EXPECT_EQ(injected.failure->to_string().find("abc"), std::string::npos);
    EXPECT_EQ(server.request_count(), 0U);
}

TEST(CisBatchClient, ConnectTimeoutNeverOutlastsTheDeadline) {
    support::TempDir dir;
    support::write_file(dir.path() / "dict.dump", wire::trained_dictionary());
    auto dict = cloudonly::load_dict(dir.path() / "dict.dump");
    ASSERT_TRUE(dict.has_value());
    auto settings = BatchConfig::create("https://cis.example.com/");
    settings.deadline = 2000ms;
    // The budget is stored as given, and the cut to the deadline has to reach the HTTP options:
    // 3000 ms against a deadline of 2000 ms becomes 2000 ms.
    settings.connect_budget = 3000ms;
    auto built = BatchCisClient::create(settings, std::move(*dict), std::make_shared<BreakerState>());
    ASSERT_TRUE(built.has_value());
    // Only the built client is inspected; no batch is sent, so the host need not exist.
    EXPECT_EQ((*built)->endpoint, "https://cis.example.com/api/v1/scan/batch");
    EXPECT_EQ((*built)->http_options.connect_timeout, 2000ms);
    EXPECT_EQ((*built)->http_options.request_timeout, 2000ms);
    EXPECT_EQ((*built)->http_options.max_body, MAX_RESPONSE_BODY);
}

}  // namespace cis_batch_test
