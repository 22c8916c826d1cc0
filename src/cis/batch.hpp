#pragma once
// cis::batch: the settings and the outcome types of the CIS batch client, through
// which the resident daemon has the files of a job judged by the cloud instant scan
// service in one request per batch.
//
//   auto settings = cis::batch::BatchConfig::create(base_url);   // env overrides read here
//   settings.server_id = ...; settings.token = ...;
//   auto outcome = cis::batch::BatchOutcome::all_unresolved(files, BatchFailure::breaker_open(), elapsed);
//
// Plain values; reading the environment is as thread-safe as getenv.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cis::batch {

inline constexpr std::string_view BATCH_PATH = "/api/v1/scan/batch";
inline constexpr std::string_view DEADLINE_ENV = "MALVEX_RESIDENT_CIS_DEADLINE_MS";
inline constexpr std::string_view CONNECT_ENV = "MALVEX_RESIDENT_CIS_CONNECT_MS";
inline constexpr std::string_view PROFILE_ENV = "MALVEX_RESIDENT_CIS_PROFILE";
inline constexpr std::chrono::milliseconds DEFAULT_DEADLINE{4000};
inline constexpr std::chrono::milliseconds DEFAULT_CONNECT{1000};

// Whole milliseconds from the environment: unset, not UTF-8 or blank gives nothing
// silently; text that is not an unsigned decimal (optional "+") and 0 give nothing
// with a warning.
std::optional<std::chrono::milliseconds> env_duration(std::string_view name);

enum class CisProfile { Full, MalvexOnly };

// "full" or "malvex_only": what the X-CIS-Profile header says.
std::string_view header_text(CisProfile profile);
// Trimmed and lower-cased: "full"; "malvex", "malvex_only" or "malvex-only".
std::optional<CisProfile> parse_profile(std::string_view text);
// MALVEX_RESIDENT_CIS_PROFILE, the scanner-only analysis by default (an unrecognised
// value is warned about).
CisProfile profile_from_env();

struct BatchConfig {
    std::string base_url;  // without trailing "/"
    std::optional<std::string> server_id;
    std::optional<std::string> token;  // sent as X-Auth
    std::chrono::milliseconds deadline = DEFAULT_DEADLINE;
    std::chrono::milliseconds connect_budget = DEFAULT_CONNECT;
    CisProfile profile = CisProfile::MalvexOnly;

    static BatchConfig create(std::string_view base_url);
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
    enum class Kind { Transport, BreakerOpen, ClientDeadline, Server, Protocol, ProfileMismatch, Shed, Unauthorized };
    Kind kind = Kind::Transport;
    std::string message;                // Transport, Server, Protocol; Unauthorized: the detail
    std::uint16_t code = 0;             // Server
    std::string served_profile;         // ProfileMismatch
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

}  // namespace cis::batch
