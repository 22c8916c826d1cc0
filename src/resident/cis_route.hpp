#pragma once
// resident::cis_route: whether resident jobs are judged by the cloud-instant-scan
// batch service instead of the local pipeline. The decision is read anew before
// every job (and once by the resident scan configuration) from MALVEX_RESIDENT_CIS
// (as the daemon's settings took it when the daemon started) or, when that is unset
// or blank, from the feature flag "resident_cis_routing" with its parameters. Only `On` routes anything; the other outcomes mean local
// scanning. Every function here is thread-safe; `decide_routing` has no side effects.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/environment.hpp"

namespace resident::cis_route {

inline constexpr std::string_view ROUTING_ENV = environment::name_of(environment::Var::MalvexResidentCis);
inline constexpr std::string_view ROUTING_FLAG = "resident_cis_routing";

// Which job kinds are routed.
enum class ResidentCisRouting : std::uint8_t { Off = 0, Upload = 1, Notify = 2, Both = 3 };

// Trimmed, ASCII case folded: "", "0", "no", "off", "false" are Off; "1", "on",
// "yes", "true", "upload" are Upload; "notify"; "both"; anything else is nothing.
std::optional<ResidentCisRouting> parse_routing(std::string_view text);
// "off", "upload", "notify", "both".
std::string_view to_string(ResidentCisRouting routing);
// "Off", "Upload", "Notify", "Both".
std::string_view debug_name(ResidentCisRouting routing);

enum class JobKind : std::uint8_t { Upload = 0, Notify = 1 };
std::string_view debug_name(JobKind kind);

struct RoutingDecision {
    struct Off {
        bool operator==(const Off&) const = default;
    };
    // An empty flag parameter: the agent's way of stopping all routing.
    struct KillSwitch {
        bool operator==(const KillSwitch&) const = default;
    };
    // The text that could not be understood (trimmed).
    struct Invalid {
        std::string value;
        bool operator==(const Invalid&) const = default;
    };
    // `routing` is never ResidentCisRouting::Off.
    struct On {
        ResidentCisRouting routing = ResidentCisRouting::Upload;
        std::optional<std::string> endpoint;
        bool operator==(const On&) const = default;
    };

    std::variant<Off, KillSwitch, Invalid, On> decision;

    bool operator==(const RoutingDecision&) const = default;

    // On, and its routing covers the kind (Upload or Both for uploads, Notify or
    // Both for notify jobs).
    bool routes(JobKind kind) const;
    // The debug form: Off, KillSwitch, Invalid { value: "x" },
    // On { routing: Notify, endpoint: None } or On { ..., endpoint: Some("url") }.
    std::string debug_string() const;
};

// The decision from the flag reading and the environment text; see the rules in
// the definition.
RoutingDecision decide_routing(bool flag_enabled, const std::vector<std::string>& flag_params,
                               const std::optional<std::string>& env_text);

// MALVEX_RESIDENT_CIS as `env` has it; unset or not UTF-8: absent.
std::optional<std::string> routing_env(const environment::Snapshot& env);
// CLOUD_ONLY_DICT_PATH as `env` has it, the dictionary the daemon's routers load
// instead of the one beside the signatures; unset or not UTF-8: absent.
std::optional<std::string> dict_path_env(const environment::Snapshot& env);
// Reads the flag (default off) from `flags_file`, then decides with `env_text` as
// MALVEX_RESIDENT_CIS.
RoutingDecision read_routing_decision_from(const std::filesystem::path& flags_file,
                                           const std::optional<std::string>& env_text);

// 64 lower-case hexadecimal digits.
std::string hex_of(const std::array<std::uint8_t, 32>& digest);

// What a cached router was built for: "true|<endpoint>" or "false|" and so on. The
// routing value is not part of it: a router serves every routed kind.
std::string router_cache_key(bool cis_enabled, std::string_view endpoint);

// The routing counters of the whole daemon run, shared by every router and the
// exit summary; each counter is updated on its own with atomic additions.
struct ResidentCisStats {
    // The reasons the service gives for a file it could not scan, each with its own
    // counter; `Other` takes any text not listed.
    enum class Unscannable : std::uint8_t { TooLarge, Quota, Overloaded, DedupInflight, Timeout, Unknown, Error, Other };
    static constexpr std::size_t UNSCANNABLE_REASONS = 8;

    std::atomic<std::uint64_t> batches{0};
    std::atomic<std::uint64_t> files{0};
    std::atomic<std::uint64_t> white{0};
    std::atomic<std::uint64_t> black{0};
    std::atomic<std::uint64_t> injection{0};
    std::atomic<std::uint64_t> sus{0};
    std::atomic<std::uint64_t> esus{0};
    std::atomic<std::uint64_t> unresolved{0};
    std::atomic<std::uint64_t> unscannable[UNSCANNABLE_REASONS] = {};
    std::atomic<std::uint64_t> read_errors{0};
    std::atomic<std::uint64_t> ignore_hash_skipped{0};
    std::atomic<std::uint64_t> uploads_allowed_without_verdict{0};

    // "too_large", "quota", "overloaded", "dedup_inflight", "timeout", "unknown",
    // "error" by exact text; anything else is Other.
    static Unscannable unscannable_reason(std::string_view text);
    void record_unscannable(std::string_view reason);
    std::uint64_t unscannable_total() const;
    // Every file sent got exactly one verdict or one reason for having none.
    bool balances() const;
    // The one-line summary the daemon logs when it ends.
    std::string summary() const;
    void log_summary() const;
};

}  // namespace resident::cis_route
