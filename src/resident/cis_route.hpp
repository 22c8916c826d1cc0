#pragma once
// resident::cis_route: whether resident jobs are judged by the cloud-instant-scan
// batch service instead of the local pipeline. The decision is read anew before
// every job (and once by the resident scan configuration) from MALVEX_RESIDENT_CIS
// or, when that is unset or blank, from the feature flag "resident_cis_routing"
// with its parameters. Only `On` routes anything; the other outcomes mean local
// scanning. Every function here is thread-safe; `decide_routing` has no side effects.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace resident::cis_route {

inline constexpr std::string_view ROUTING_ENV = "MALVEX_RESIDENT_CIS";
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

// Reads the flag (default off) from `flags_file` and MALVEX_RESIDENT_CIS (unset or
// not UTF-8: absent), then decides.
RoutingDecision read_routing_decision_from(const std::filesystem::path& flags_file);
// The same on feature_flags::flags_path().
RoutingDecision read_routing_decision();

}  // namespace resident::cis_route
