#pragma once
// cis::batch: the CIS batch client, through which the resident daemon has the files
// of a job judged by the cloud instant scan service in one request per batch: one
// dictionary-compressed submission frame out, one frame with a verdict per file back.
// It shares the cloud-only client's circuit breaker, so a failing service is left
// alone by both.
//
//   auto settings = cis::batch::BatchConfig::create(base_url);   // env overrides taken here
//   settings.server_id = ...; settings.token = ...;
//   auto client = cis::batch::BatchCisClient::create(settings, std::move(dict), breaker);
//   auto outcome = (*client)->scan_batch(files, scan_id);   // one answer per file, in order
//
// Every failure ends inside the outcome with all files unresolved; nothing is thrown.
// The token and the files' contents never appear in a log line or a failure text.
// Threads: the settings are plain values (the environment comes from the process's
// snapshot, base/environment.hpp); a client is shared by reference and scan_batch may run on many threads at
// once.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/environment.hpp"
#include "cloud/cloudonly/batch.hpp"
#include "cloud/cloudonly/client.hpp"
#include "cloud/cloudonly/cloudonly.hpp"
#include "cloud/http/http.hpp"

namespace cis::batch {

inline constexpr std::string_view BATCH_PATH = "/api/v1/scan/batch";
inline constexpr std::string_view DEADLINE_ENV = environment::name_of(environment::Var::MalvexResidentCisDeadlineMs);
inline constexpr std::string_view CONNECT_ENV = environment::name_of(environment::Var::MalvexResidentCisConnectMs);
inline constexpr std::string_view PROFILE_ENV = environment::name_of(environment::Var::MalvexResidentCisProfile);
inline constexpr std::chrono::milliseconds DEFAULT_DEADLINE{4000};
inline constexpr std::chrono::milliseconds DEFAULT_CONNECT{1000};
// Longest answer body read; a longer one is refused as it arrives.
inline constexpr std::size_t MAX_RESPONSE_BODY = 16 * 1024 * 1024;

// Whole milliseconds from the variable `name` of the snapshot: unset, not UTF-8 or
// blank gives nothing silently; text that is not an unsigned decimal (optional "+")
// and 0 give nothing with a warning.
std::optional<std::chrono::milliseconds> env_duration(std::string_view name, const environment::Snapshot& env);

enum class CisProfile { Full, MalvexOnly };

// "full" or "malvex_only": what the X-CIS-Profile header says.
std::string_view header_text(CisProfile profile);
// Trimmed and lower-cased: "full"; "malvex", "malvex_only" or "malvex-only".
std::optional<CisProfile> parse_profile(std::string_view text);
// MALVEX_RESIDENT_CIS_PROFILE, the scanner-only analysis by default (an unrecognised
// value is warned about).
CisProfile profile_from_env(const environment::Snapshot& env);

struct BatchConfig {
    std::string base_url;  // without trailing "/"
    std::optional<std::string> server_id;
    std::optional<std::string> token;  // sent as X-Auth
    std::chrono::milliseconds deadline = DEFAULT_DEADLINE;
    std::chrono::milliseconds connect_budget = DEFAULT_CONNECT;
    CisProfile profile = CisProfile::MalvexOnly;

    // The budgets and the profile from the snapshot's MALVEX_RESIDENT_CIS_* variables.
    static BatchConfig create(std::string_view base_url, const environment::Snapshot& env = environment::process());
    // The base URL followed by BATCH_PATH.
    std::string endpoint() const { return base_url + std::string(BATCH_PATH); }
    // Never longer than the deadline.
    std::chrono::milliseconds connect_timeout() const { return std::min(connect_budget, deadline); }
};

namespace outcome {
struct White {};
struct Black {
    std::string class_name;
};
struct Injection {
    std::string class_name;
};
struct Suspicious {
    std::string class_name;
};
struct ExtendedSuspicious {
    std::string class_name;
};
struct Unscannable {
    std::string reason;
};
struct Unresolved {};
}  // namespace outcome

using FileOutcome = std::variant<outcome::White, outcome::Black, outcome::Injection, outcome::Suspicious,
                                 outcome::ExtendedSuspicious, outcome::Unscannable, outcome::Unresolved>;

// Which verdict wins when the service sends two for one file: Unresolved 0, White 1,
// Unscannable 2, Suspicious 3, ExtendedSuspicious 4, Injection 5, Black 6.
int strength(const FileOutcome& outcome);
// `Black { class: "X" }`, `White`, `Unscannable { reason: "unknown" }`.
std::string debug_text(const FileOutcome& outcome);

struct FileAnswer {
    FileOutcome outcome = outcome::Unresolved{};
    std::optional<std::string> clean_hash_note;
};

struct BatchFailure {
    enum class Kind {
        Transport,
        BreakerOpen,
        ClientDeadline,
        Server,
        Protocol,
        ProfileMismatch,
        Shed,
        Unauthorized,
        Interrupted,  // the caller's interrupt check ended the request
    };
    Kind kind = Kind::Transport;
    // Transport, Protocol; Server and Unauthorized: the server's text (the detail), as
    // the client hands it out quoted and without the tokens it sent.
    std::string message;
    std::uint16_t code = 0;             // Server
    std::string served_profile;         // ProfileMismatch: the echo, quoted and without the tokens
    std::string asked_profile;          // ProfileMismatch
    std::uint64_t retry_after_secs = 0;  // Shed
    bool overload_frame = false;        // Shed
    bool has_detail = false;            // Unauthorized

    std::string to_string() const;
};

struct BatchOutcome {
    std::vector<FileAnswer> answers;  // one per submitted file, in submission order
    std::optional<BatchFailure> failure;
    std::chrono::milliseconds elapsed{0};

    static BatchOutcome all_unresolved(std::size_t files, std::optional<BatchFailure> failure,
                                       std::chrono::milliseconds elapsed);
};

// One client per daemon run, built once and shared by reference.
struct BatchCisClient {
    std::string endpoint;  // the base URL followed by BATCH_PATH
    cloudonly::LoadedDict dict;
    std::optional<std::string> server_id;  // X-Server-ID
    std::optional<std::string> token;      // X-Auth
    std::chrono::milliseconds deadline = DEFAULT_DEADLINE;
    CisProfile profile = CisProfile::MalvexOnly;
    std::shared_ptr<cloudonly::client::BreakerState> breaker;
    http::ClientOptions http_options;
    // Whether the endpoint's missing profile echo was reported; set once, never cleared.
    mutable std::atomic<bool> missing_echo_reported{false};

    // Fails with the HTTP client's error when it cannot be built, or when the endpoint
    // breaks the transport rule (https, or http to a loopback host only).
    static std::expected<std::shared_ptr<BatchCisClient>, http::HttpError> create(
        const BatchConfig& settings, cloudonly::LoadedDict dict,
        std::shared_ptr<cloudonly::client::BreakerState> breaker);

    // Sends `files` as one batch under `scan_id` and reads back one answer per file,
    // in the order given. Never fails: a failure is reported in the outcome, with
    // every file unresolved. `interrupt` is asked while the request waits (a notify
    // job gives way to an upload): true ends it as Interrupted, which the breaker is
    // not told of.
    BatchOutcome scan_batch(std::span<const cloudonly::batch::CandidateFile> files,
                            const std::array<std::uint8_t, 16>& scan_id,
                            const std::function<bool()>& interrupt = {}) const;

    // The outcome of a 2xx answer body for `files` submitted files; the server's texts
    // in it are as sent.
    static BatchOutcome decode(std::string_view body, std::size_t files, std::chrono::milliseconds elapsed);

    // A server's text as it may go into a log line or a failure text: quoted, cut,
    // without our tokens.
    std::string for_log(std::string_view server_text) const;

private:
    // The outcome with the server's texts of its failure made fit for the log.
    BatchOutcome with_server_text_for_log(BatchOutcome outcome) const;

    // HTTP clients belong to one thread at a time; idle ones are kept here so that a
    // later batch reuses their connection instead of opening (and for https
    // handshaking) a new one within its few seconds.
    std::expected<http::Client, http::HttpError> take_http() const;
    void give_back(http::Client http) const;
    mutable std::mutex idle_mutex_;
    mutable std::vector<http::Client> idle_;
};

}  // namespace cis::batch
