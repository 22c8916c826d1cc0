#include "resident/cis_route.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "feature_flags.hpp"
#include "utils/text.hpp"

namespace resident::cis_route {
namespace {

struct SchemeHost {
    std::string_view scheme;  // "http" or "https"
    std::string host;         // lower case; a bracketed address in its printed form
};

// A port: decimal 0..65535 with an optional "+", nothing else.
bool valid_port(std::string_view port) {
    if (!port.empty() && port.front() == '+') port.remove_prefix(1);
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

std::optional<SchemeHost> split_scheme_host(std::string_view url) {
    for (const char c : url) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x21 || b >= 0x7F) return std::nullopt;
    }
    SchemeHost out;
    if (url.starts_with("https://")) {
        out.scheme = "https";
        url.remove_prefix(8);
    } else if (url.starts_with("http://")) {
        out.scheme = "http";
        url.remove_prefix(7);
    } else {
        return std::nullopt;
    }
    std::string_view authority = url.substr(0, url.find_first_of("/?#\\"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const auto userinfo = authority.substr(0, at);
        if (userinfo.empty() || userinfo.find('@') != std::string_view::npos) return std::nullopt;
        authority.remove_prefix(at + 1);
    }
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos || close == 1) return std::nullopt;
        const std::string address(authority.substr(1, close - 1));
        std::array<unsigned char, 16> buf{};
        std::array<char, INET6_ADDRSTRLEN> printed{};
        int family = AF_INET6;
        if (::inet_pton(AF_INET6, address.c_str(), buf.data()) != 1) {
            if (::inet_pton(AF_INET, address.c_str(), buf.data()) != 1) return std::nullopt;
            family = AF_INET;
        }
        if (::inet_ntop(family, buf.data(), printed.data(), printed.size()) == nullptr) return std::nullopt;
        const auto rest = authority.substr(close + 1);
        if (!rest.empty() && !(rest.front() == ':' && valid_port(rest.substr(1)))) return std::nullopt;
        out.host = fmt::format("[{}]", printed.data());
        return out;
    }
    const auto colon = authority.find(':');
    const auto host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
        const auto port = authority.substr(colon + 1);
        if (port.find(':') != std::string_view::npos || !valid_port(port)) return std::nullopt;
    }
    if (host.empty() || host.find_first_of(" @[]") != std::string_view::npos) return std::nullopt;
    out.host = utils::to_ascii_lowercase(host);
    return out;
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost") return true;
    while (host.starts_with('[')) host.remove_prefix(1);
    while (host.ends_with(']')) host.remove_suffix(1);
    const std::string bare(host);
    std::array<unsigned char, 16> buf{};
    if (::inet_pton(AF_INET, bare.c_str(), buf.data()) == 1) return buf[0] == 127;
    if (::inet_pton(AF_INET6, bare.c_str(), buf.data()) == 1) {
        return std::all_of(buf.begin(), buf.end() - 1, [](unsigned char b) { return b == 0; }) &&
               buf[15] == 1;
    }
    return false;
}

// https to any host, or http to a loopback host.
bool is_usable_url(std::string_view url) {
    const auto split = split_scheme_host(url);
    if (!split) return false;
    return split->scheme == "https" || is_loopback_host(split->host);
}

// Endpoints that arrive through the agent's flag file may only point to hosts we
// trust. No product domain is configured in this build, so only loopback endpoints
// pass; anything else makes the decision Invalid and the jobs stay local.
bool is_trusted_flag_origin(std::string_view url) {
    const auto split = split_scheme_host(url);
    return split && is_loopback_host(split->host);
}

std::optional<std::string> env_text(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || !utils::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::optional<ResidentCisRouting> parse_routing(std::string_view text) {
    const std::string word = utils::to_ascii_lowercase(utils::trim_unicode_whitespace(text));
    if (word.empty() || word == "0" || word == "no" || word == "off" || word == "false") {
        return ResidentCisRouting::Off;
    }
    if (word == "1" || word == "on" || word == "yes" || word == "true" || word == "upload") {
        return ResidentCisRouting::Upload;
    }
    if (word == "notify") return ResidentCisRouting::Notify;
    if (word == "both") return ResidentCisRouting::Both;
    return std::nullopt;
}

std::string_view to_string(ResidentCisRouting routing) {
    switch (routing) {
        case ResidentCisRouting::Off: return "off";
        case ResidentCisRouting::Upload: return "upload";
        case ResidentCisRouting::Notify: return "notify";
        case ResidentCisRouting::Both: return "both";
    }
    return "off";
}

std::string_view debug_name(ResidentCisRouting routing) {
    switch (routing) {
        case ResidentCisRouting::Off: return "Off";
        case ResidentCisRouting::Upload: return "Upload";
        case ResidentCisRouting::Notify: return "Notify";
        case ResidentCisRouting::Both: return "Both";
    }
    return "Off";
}

std::string_view debug_name(JobKind kind) { return kind == JobKind::Upload ? "Upload" : "Notify"; }

bool RoutingDecision::routes(JobKind kind) const {
    const auto* on = std::get_if<On>(&decision);
    if (on == nullptr) return false;
    const auto own = kind == JobKind::Upload ? ResidentCisRouting::Upload : ResidentCisRouting::Notify;
    return on->routing == own || on->routing == ResidentCisRouting::Both;
}

std::string RoutingDecision::debug_string() const {
    if (std::holds_alternative<Off>(decision)) return "Off";
    if (std::holds_alternative<KillSwitch>(decision)) return "KillSwitch";
    if (const auto* invalid = std::get_if<Invalid>(&decision)) {
        return fmt::format("Invalid {{ value: {} }}", utils::quoted(invalid->value));
    }
    const auto& on = std::get<On>(decision);
    const std::string endpoint =
        on.endpoint ? fmt::format("Some({})", utils::quoted(*on.endpoint)) : std::string("None");
    return fmt::format("On {{ routing: {}, endpoint: {} }}", debug_name(on.routing), endpoint);
}

RoutingDecision decide_routing(bool flag_enabled, const std::vector<std::string>& flag_params,
                               const std::optional<std::string>& env) {
    // The environment decides alone when it says anything.
    if (env) {
        const std::string_view trimmed = utils::trim_unicode_whitespace(*env);
        if (!trimmed.empty()) {
            const auto routing = parse_routing(trimmed);
            if (!routing) return {RoutingDecision::Invalid{std::string(trimmed)}};
            if (*routing == ResidentCisRouting::Off) return {RoutingDecision::Off{}};
            return {RoutingDecision::On{*routing, std::nullopt}};
        }
    }
    // A flag missing from the file reads as disabled (its default), so "no parameter
    // list" needs no case of its own.
    if (!flag_enabled) return {RoutingDecision::Off{}};
    const bool any_blank = std::any_of(flag_params.begin(), flag_params.end(), [](const std::string& p) {
        return utils::trim_unicode_whitespace(p).empty();
    });
    if (any_blank) return {RoutingDecision::KillSwitch{}};

    std::optional<ResidentCisRouting> word;
    std::optional<std::string> endpoint;
    for (const auto& param : flag_params) {
        const std::string_view trimmed = utils::trim_unicode_whitespace(param);
        if (const auto routing = parse_routing(trimmed)) {
            if (word && *word != *routing) {
                return {RoutingDecision::Invalid{
                    fmt::format("{} and {}", to_string(*word), to_string(*routing))}};
            }
            word = routing;
            continue;
        }
        if (!is_usable_url(trimmed) || !is_trusted_flag_origin(trimmed)) {
            return {RoutingDecision::Invalid{std::string(trimmed)}};
        }
        endpoint = std::string(trimmed);
    }
    if (word == ResidentCisRouting::Off) return {RoutingDecision::Off{}};
    return {RoutingDecision::On{word.value_or(ResidentCisRouting::Upload), std::move(endpoint)}};
}

RoutingDecision read_routing_decision_from(const std::filesystem::path& flags_file) {
    const auto [enabled, params] = feature_flags::read_flag_with_params_from(flags_file, ROUTING_FLAG, false);
    return decide_routing(enabled, params, env_text(ROUTING_ENV));
}

RoutingDecision read_routing_decision() { return read_routing_decision_from(feature_flags::flags_path()); }

}  // namespace resident::cis_route
