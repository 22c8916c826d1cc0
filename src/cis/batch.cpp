/*
 * Reads the batch settings from the environment and turns outcomes and failures into text.
 * BatchConfig::create gathers the settings: env_duration supplies both time limits and
 * profile_from_env the profile, both reading through env_text, and an unusable value falls back to
 * a default instead of failing. The rest works on plain values: strength ranks outcomes that
 * compete for one file, debug_text and to_string render them for people, and all_unresolved builds
 * the answer of a batch without verdicts. Nothing is cached, so a changed variable shows in the
 * next create.
 */
#include "cis/batch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "logging.hpp"
#include "utils/text.hpp"

namespace cis::batch {

namespace {

constexpr std::string_view TARGET = "cis::batch";

// The name is copied because getenv needs a terminating zero, which a string_view does not
// promise. The value is copied too, since a later change of the environment may overwrite what
// getenv points to.
std::optional<std::string> env_text(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || !utils::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    // Drops one sign at most: "+5" gives 5, while "+" alone and "++5" give nothing.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, because unsigned arithmetic wraps silently. With n at
        // 1844674407370955161 a digit 5 still fits and reaches the maximum 18446744073709551615; a
        // digit 6 lowers the bound by one and is refused.
        if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

}  // namespace

std::optional<std::chrono::milliseconds> env_duration(std::string_view name) {
    const auto raw = env_text(name);
    if (!raw) return std::nullopt;
    // A view into raw, so raw has to stay alive while it is used. " +250 " becomes "+250" and ends
    // as 250 ms.
    const std::string_view trimmed = utils::trim_unicode_whitespace(*raw);
    if (trimmed.empty()) return std::nullopt;
    const auto n = parse_unsigned(trimmed);
    // Beyond what a millisecond count holds is as unusable as text.
    if (!n || *n > static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max())) {
        logging::warn(TARGET, "Ignoring unparseable {}={}", name, utils::quoted(*raw));
        return std::nullopt;
    }
    if (*n == 0) {
        logging::warn(TARGET, "Ignoring {}=0: a zero budget would never produce a verdict", name);
        return std::nullopt;
    }
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(*n));
}

std::string_view header_text(CisProfile profile) {
    return profile == CisProfile::Full ? "full" : "malvex_only";
}

std::optional<CisProfile> parse_profile(std::string_view text) {
    std::string word(utils::trim_unicode_whitespace(text));
    // Lowers ASCII letters by hand, so the result does not depend on the process locale: " FULL "
    // matches "full".
    std::transform(word.begin(), word.end(), word.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (word == "full") return CisProfile::Full;
    if (word == "malvex" || word == "malvex_only" || word == "malvex-only") return CisProfile::MalvexOnly;
    return std::nullopt;
}

CisProfile profile_from_env() {
    const auto raw = env_text(PROFILE_ENV);
    if (!raw || utils::trim_unicode_whitespace(*raw).empty()) return CisProfile::MalvexOnly;
    if (const auto p = parse_profile(*raw)) return *p;
    logging::warn(TARGET, "Ignoring unrecognised {}={}", PROFILE_ENV, utils::quoted(*raw));
    return CisProfile::MalvexOnly;
}

// Every trailing slash goes, because BATCH_PATH brings its own: "base//" becomes "base". The
// caller fills in server_id and token afterwards.
BatchConfig BatchConfig::create(std::string_view base_url) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    BatchConfig c;
    c.base_url = std::string(base_url);
    c.deadline = env_duration(DEADLINE_ENV).value_or(DEFAULT_DEADLINE);
    c.connect_budget = env_duration(CONNECT_ENV).value_or(DEFAULT_CONNECT);
    c.profile = profile_from_env();
    return c;
}

int strength(const FileOutcome& outcome) {
    // Indexed by the position in the FileOutcome variant, so reordering or adding alternatives
    // means changing this table too. Black sits at index 1 and gets 6; Unresolved sits at index 6
    // and gets 0.
    static constexpr int BY_INDEX[] = {1, 6, 5, 3, 4, 2, 0};
    return BY_INDEX[outcome.index()];
}

std::string debug_text(const FileOutcome& outcome) {
    const auto with = [](std::string_view name, std::string_view field, std::string_view text) {
        return fmt::format("{} {{ {}: \"{}\" }}", name, field, text);
    };
    return std::visit(
        [&](const auto& o) -> std::string {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, outcome::White>) return "White";
            if constexpr (std::is_same_v<T, outcome::Unresolved>) return "Unresolved";
            if constexpr (std::is_same_v<T, outcome::Black>) return with("Black", "class", o.class_name);
            if constexpr (std::is_same_v<T, outcome::Injection>) return with("Injection", "class", o.class_name);
            if constexpr (std::is_same_v<T, outcome::Suspicious>) return with("Suspicious", "class", o.class_name);
            if constexpr (std::is_same_v<T, outcome::ExtendedSuspicious>) {
                return with("ExtendedSuspicious", "class", o.class_name);
            }
            if constexpr (std::is_same_v<T, outcome::Unscannable>) return with("Unscannable", "reason", o.reason);
            return {};
        },
        outcome);
}

std::string BatchFailure::to_string() const {
    switch (kind) {
        case Kind::Transport: return fmt::format("transport error: {}", message);
        case Kind::BreakerOpen: return "circuit breaker open";
        case Kind::ClientDeadline: return "client deadline exceeded";
        case Kind::Server: return fmt::format("server error {}: {}", code, message);
        case Kind::Protocol: return fmt::format("protocol error: {}", message);
        case Kind::ProfileMismatch:
            return fmt::format("server served profile \"{}\", we asked for \"{}\"", served_profile, asked_profile);
        case Kind::Shed:
            return fmt::format("endpoint shed the batch (HTTP 429{}, Retry-After {}s)",
                               overload_frame ? ", OVERLOAD frame" : ", no frame", retry_after_secs);
        case Kind::Unauthorized:
            return has_detail ? fmt::format("endpoint rejected our credentials (HTTP 401 {})", message)
                              : std::string("endpoint rejected our credentials (HTTP 401)");
    }
    return message;
}

BatchOutcome BatchOutcome::all_unresolved(std::size_t files, std::optional<BatchFailure> failure,
                                          std::chrono::milliseconds elapsed) {
    BatchOutcome out;
    // The new elements are default-built, and a default FileAnswer holds Unresolved, so each file
    // has an answer in its place.
    out.answers.resize(files);
    out.failure = std::move(failure);
    out.elapsed = elapsed;
    return out;
}

}  // namespace cis::batch
