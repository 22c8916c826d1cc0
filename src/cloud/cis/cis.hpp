#pragma once
// cis: the set-up decisions of the cloud instant scan (CIS) client: whether it runs
// and against which endpoint, and where extended-suspicious (ESUS) uploads go and
// how many a scan may send. The URL rules read endpoints as a browser would (WHATWG
// URL parsing), so an explicit CIS URL may be any https URL the parser accepts.
// Everything here is pure: no I/O, no state, safe on any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <optional>
#include <variant>
#include <vector>

#include "cloud/cloudonly/cloudonly.hpp"

namespace cis {

inline constexpr std::string_view CIS_ENABLED_FLAG = "cis_enabled";
inline constexpr std::string_view CIS_EXTENDED_SUSPICIOUS_FLAG = "cis_extended_suspicious";
inline constexpr std::string_view CIS_ESUS_SUBMISSION_CAP_FLAG = "cis_esus_submission_cap";

// Placeholder for the product's CIS endpoint under a trusted domain; a deployment
// sets the real one here.
inline constexpr std::string_view DEFAULT_CIS_URL = "https://cis.vardexpro.invalid:8091";

// The cloud-only decision's outcome type, under the CIS client's name.
using CisActivation = cloudonly::CloudOnlyActivation;

struct EsusRouting {
    // Only suspicious files are uploaded.
    struct Off {
        bool operator==(const Off&) const = default;
    };
    // `value` is the trimmed parameter (empty when it was blank).
    struct Invalid {
        std::string value;
        bool operator==(const Invalid&) const = default;
    };
    // ESUS files go through the main client.
    struct SharedClient {
        bool operator==(const SharedClient&) const = default;
    };
    // ESUS files go to a second client against `url` (the trimmed parameter).
    struct Dedicated {
        std::string url;
        bool operator==(const Dedicated&) const = default;
    };

    std::variant<Off, Invalid, SharedClient, Dedicated> outcome;

    bool operator==(const EsusRouting&) const = default;
};

struct EsusCapDecision {
    // Flag off, no parameter, or a blank one: the caller's default cap.
    struct Default {
        bool operator==(const Default&) const = default;
    };
    struct Cap {
        std::uint64_t count = 0;
        bool operator==(const Cap&) const = default;
    };
    // `value` is the parameter exactly as given, untrimmed.
    struct Invalid {
        std::string value;
        bool operator==(const Invalid&) const = default;
    };

    std::variant<Default, Cap, Invalid> outcome;

    bool operator==(const EsusCapDecision&) const = default;
};

// `explicit_url` is --cloud-instant-scan or CIS_URL: when not blank it decides alone
// and needs only the transport rule. Flag URLs must pass the origin rule too. Only
// the presence of `token` (the --cloud-assist token) is examined.
CisActivation decide_activation(bool flag_enabled, const std::vector<std::string>& flag_params,
                                const std::optional<std::string>& explicit_url,
                                const std::optional<std::string>& token);

// Transport rule: https to any host, http only to a loopback host, by our reading of
// the URL and by the HTTP client's (http::is_usable_url) alike.
bool is_usable_cis_url(std::string_view url);
// Origin rule for flag URLs: a loopback host or a sub-domain of one of the product's
// trusted domains, by our reading of the URL and by the HTTP client's alike; the
// scheme is not examined.
bool is_trusted_flag_origin(std::string_view url);

EsusCapDecision decide_esus_cap(bool flag_enabled, const std::vector<std::string>& flag_params);

// `main_url` is the URL of the active main client; a parameter equal to it after URL
// normalisation shares that client.
EsusRouting decide_esus_routing(bool flag_enabled, const std::vector<std::string>& flag_params,
                                std::string_view main_url);

}  // namespace cis
