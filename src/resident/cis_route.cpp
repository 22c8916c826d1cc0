/*
 * Decides whether resident jobs go to the cloud batch service, and keeps the counters of what
 * became of them. The environment text and the flag reading meet in decide_routing, which uses
 * parse_routing to tell routing words from other text and returns a RoutingDecision that routes()
 * then answers from. The counters are atomics raised one at a time with relaxed ordering, so
 * totals and the summary are separate loads and not one consistent snapshot.
 */
#include "resident/cis_route.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "base/environment.hpp"
#include "cloud/cloudonly/cloudonly.hpp"
#include "base/feature_flags.hpp"
#include "base/logging.hpp"
#include "utils/text.hpp"

namespace resident::cis_route {

namespace {

// A value that is set but not valid UTF-8 comes back as absent, so for routing the feature flag
// then decides, just as if the variable were unset.
std::optional<std::string> utf8_env(const environment::Snapshot& env, environment::Var var) {
    const auto& value = env.get(var);
    if (!value || !utils::is_valid_utf8(*value)) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> routing_env(const environment::Snapshot& env) {
    return utf8_env(env, environment::Var::MalvexResidentCis);
}

std::optional<std::string> dict_path_env(const environment::Snapshot& env) {
    return utf8_env(env, environment::Var::CloudOnlyDictPath);
}

// Text such as " ON " is trimmed and lowered to "on", which gives Upload. Nothing is not the same
// as Off: decide_routing reports it as Invalid for the environment, but goes on to try it as an
// endpoint for a flag parameter.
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
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new one is not handled.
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

// Any outcome but On routes nothing. With routing Notify, an Upload job gets false and a Notify
// job true; Both gives true for either.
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
    // The three other alternatives have returned by now, so this get cannot find the wrong one.
    const auto& on = std::get<On>(decision);
    const std::string endpoint =
        on.endpoint ? fmt::format("Some({})", utils::quoted(*on.endpoint)) : std::string("None");
    return fmt::format("On {{ routing: {}, endpoint: {} }}", debug_name(on.routing), endpoint);
}

// Order matters: non-blank environment text settles the matter, then a disabled flag, then a blank
// parameter, and only then are the parameters read one by one. They may come in any order, so
// "notify" plus a usable URL gives On with Notify and that endpoint. An enabled flag without
// parameters gives On with Upload and no endpoint.
RoutingDecision decide_routing(bool flag_enabled, const std::vector<std::string>& flag_params,
                               const std::optional<std::string>& env) {
    // The environment decides alone when it says anything.
    if (env) {
        const std::string_view trimmed = utils::trim_unicode_whitespace(*env);
        if (!trimmed.empty()) {
            const auto routing = parse_routing(trimmed);
            // Text that is not understood ends here as Invalid; it does not fall back to the flag.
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
    // One blank parameter outweighs the rest, even a bad one. It has to be caught before the loop,
    // since parse_routing would read blank text as Off.
    if (any_blank) return {RoutingDecision::KillSwitch{}};

    std::optional<ResidentCisRouting> word;
    std::optional<std::string> endpoint;
    for (const auto& param : flag_params) {
        const std::string_view trimmed = utils::trim_unicode_whitespace(param);
        if (const auto routing = parse_routing(trimmed)) {
            // Words are compared by meaning: "1" and "upload" agree, while "upload" and "notify"
            // give Invalid with the value "upload and notify".
            if (word && *word != *routing) {
                return {RoutingDecision::Invalid{
                    fmt::format("{} and {}", to_string(*word), to_string(*routing))}};
            }
            word = routing;
            continue;
        }
        // Endpoints from the agent's flag file follow the cloud routing rules: https
        // on a sub-domain of the product's domains, or http(s) to a loopback host.
        if (!cloudonly::is_usable_cloud_only_url(trimmed) || !cloudonly::is_trusted_flag_origin(trimmed)) {
            return {RoutingDecision::Invalid{std::string(trimmed)}};
        }
        // With several usable endpoints the last one stays.
        endpoint = std::string(trimmed);
    }
    // Tested after the loop, so a bad parameter beside "off" still yields Invalid.
    if (word == ResidentCisRouting::Off) return {RoutingDecision::Off{}};
    return {RoutingDecision::On{word.value_or(ResidentCisRouting::Upload), std::move(endpoint)}};
}

RoutingDecision read_routing_decision_from(const std::filesystem::path& flags_file,
                                           const std::optional<std::string>& env_text) {
    const auto [enabled, params] = feature_flags::read_flag_with_params_from(flags_file, ROUTING_FLAG, false);
    return decide_routing(enabled, params, env_text);
}

// The match is exact and case sensitive: "timeout" has its own counter, "Timeout" is counted as
// Other.
ResidentCisStats::Unscannable ResidentCisStats::unscannable_reason(std::string_view text) {
    static constexpr std::pair<std::string_view, Unscannable> NAMED[] = {
        {"too_large", Unscannable::TooLarge}, {"quota", Unscannable::Quota},
        {"overloaded", Unscannable::Overloaded}, {"dedup_inflight", Unscannable::DedupInflight},
        {"timeout", Unscannable::Timeout}, {"unknown", Unscannable::Unknown},
        {"error", Unscannable::Error},
    };
    for (const auto& [name, reason] : NAMED) {
        if (text == name) return reason;
    }
    return Unscannable::Other;
}

void ResidentCisStats::record_unscannable(std::string_view reason) {
    // The enumerator is the array index. Other, the last, is 7, so UNSCANNABLE_REASONS must stay
    // one above it when a reason is added.
    unscannable[static_cast<std::size_t>(unscannable_reason(reason))].fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t ResidentCisStats::unscannable_total() const {
    std::uint64_t total = 0;
    for (const auto& counter : unscannable) total += counter.load(std::memory_order_relaxed);
    return total;
}

// For example, 5 files balance with 3 white, 1 black and 1 timeout. Files that could not be read
// or were on the ignore list are not in the sum, as they are never sent. The router raises files
// before it sends a batch and the verdicts afterwards, so a call in between can give false.
bool ResidentCisStats::balances() const {
    const auto load = [](const std::atomic<std::uint64_t>& c) { return c.load(std::memory_order_relaxed); };
    return load(files) == load(white) + load(black) + load(injection) + load(sus) + load(esus) + load(unresolved) +
                              unscannable_total();
}

std::string ResidentCisStats::summary() const {
    const auto load = [](const std::atomic<std::uint64_t>& c) { return c.load(std::memory_order_relaxed); };
    return fmt::format(
        "[cis-route] batches={} files={} white={} black={} injection={} sus={} esus={} unscannable={} unresolved={} "
        "read_errors={} ignore_hash_skipped={} uploads_allowed_without_verdict={} balances={}",
        load(batches), load(files), load(white), load(black), load(injection), load(sus), load(esus),
        unscannable_total(), load(unresolved), load(read_errors), load(ignore_hash_skipped),
        load(uploads_allowed_without_verdict), balances());
}

void ResidentCisStats::log_summary() const { logging::info("resident::cis_route", "{}", summary()); }

std::string hex_of(const std::array<std::uint8_t, 32>& digest) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (const std::uint8_t byte : digest) {
        // The high half of the byte goes first: 0xa7 gives 'a', then '7'.
        text.push_back(DIGITS[byte >> 4]);
        text.push_back(DIGITS[byte & 0x0f]);
    }
    return text;
}

std::string router_cache_key(bool cis_enabled, std::string_view endpoint) {
    return fmt::format("{}|{}", cis_enabled, endpoint);
}

}  // namespace resident::cis_route
