/*
 * Decides when a cloud request may go out, and shapes or checks the text around it. record() moves
 * last_error, backoff_secs and disabled, which admits() reads, so a client asks admits() first and
 * records each failure; the free functions keep no state.
 */
#include "purivo/cloud_common.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/logging.hpp"
#include "utils/json.hpp"

namespace purivo::cloud_common {

bool Backoff::admits() const {
    if (disabled) return false;
    if (!last_error) return true;
    const auto elapsed = now() - *last_error;
    return elapsed >= std::chrono::seconds(backoff_secs);
}

void Backoff::record(std::string_view target, std::string_view prefix, std::string_view disabled_message,
                     std::string_view message) {
    logging::warn(target, "{}{}", prefix, message);
    last_error = now();
    // Doubling comes before any wait, so the first failure already gives 120 s. The third gives
    // 480, and the fourth computes 960, which is not below 600, and disables.
    const std::uint64_t doubled = backoff_secs * 2;
    if (doubled < MAX_BACKOFF_SECS) {
        backoff_secs = doubled;
        return;
    }
    backoff_secs = MAX_BACKOFF_SECS;
    if (!disabled) logging::warn(target, "{}", disabled_message);
    disabled = true;
}

std::string_view trim_base_url(std::string_view base_url) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    return base_url;
}

bool is_sha256_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        // Both letter cases pass and the text is not normalised.
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

std::expected<nlohmann::json, std::string> parse_reply(std::string_view body) {
    return utils::parse_json_unique_keys(body);
}

std::string hashes_body(const std::vector<std::string>& hashes) {
    return nlohmann::json{{"hashes", hashes}}.dump();
}

}  // namespace purivo::cloud_common
