/*
 * Posts lists of hashes to the lookup service as JSON and turns what comes back into a parsed
 * answer or a typed error. check_hashes is the one path to the network: it asks should_skip first,
 * and the outcome of a request then goes through set_error or clear_error. Those two keep the
 * shared state (last error time, window length, disabled flag) that decides whether the next call
 * may send. check_hashes_batched runs its requests one after another, so a failed one shuts out
 * those behind it while the window is open.
 */
#include "cloud/cloudscan/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "cloud/cloudonly/cloudonly.hpp"
#include "base/logging.hpp"
#include "utils/text.hpp"

namespace cloudscan::client {

namespace {

constexpr std::string_view TARGET = "cloudscan::client";
constexpr std::chrono::milliseconds CONNECT_TIMEOUT{2000};

bool unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string percent_encoded(std::string_view text, bool lower_hex) {
    static constexpr char UPPER[] = "0123456789ABCDEF";
    static constexpr char LOWER[] = "0123456789abcdef";
    const char* hex = lower_hex ? LOWER : UPPER;
    std::string out;
    for (const char c : text) {
        if (unreserved(c)) {
            out += c;
        } else {
            // Cast because char may be signed: 0xC3 would then be negative and index outside the
            // digit table. Bytes are escaped singly, so C3 A9 becomes %C3%A9.
            const auto b = static_cast<unsigned char>(c);
            out += '%';
            out += hex[b >> 4U];
            out += hex[b & 0x0FU];
        }
    }
    return out;
}

}  // namespace

std::string CloudScanError::to_string() const {
    switch (kind) {
        case Kind::Http: return fmt::format("HTTP request failed: {}", message);
        case Kind::Api: return fmt::format("API returned error: {}", message);
        case Kind::RateLimited: return fmt::format("Rate limited, retry after {} seconds", retry_after);
        case Kind::Disabled: return "Cloud scanning disabled due to repeated errors";
    }
    return message;
}

std::string request_url(std::string_view url, std::string_view token) {
    return std::string(url) + "?server_id=" + percent_encoded(token, false) + "&indexed=1";
}

// Members are initialised in declaration order, so request_url_ must stay declared after
// settings_: it reads the stored settings, the parameter having been moved from by then.
CloudScanClient::CloudScanClient(config::CloudScanConfig settings, http::Client http)
    : settings_(std::move(settings)), http_(std::move(http)), request_url_(request_url(settings_.url, settings_.token)) {}

std::expected<CloudScanClient, CloudScanError> CloudScanClient::create(config::CloudScanConfig settings) {
    // The token goes into the query: a plain-text hop to another host would hand it out.
    if (!cloudonly::is_usable_cloud_only_url(settings.url)) {
        return std::unexpected(CloudScanError{CloudScanError::Kind::Http,
                                              "the lookup URL must be https, or http to a loopback host", 0});
    }
    // A timeout of 0 is raised to one second. The connect limit stays within the whole request's:
    // 60 s gives 2000 ms to connect, 1 s gives 1000 ms.
    const auto timeout = std::chrono::seconds(std::max<std::uint64_t>(settings.timeout_secs, 1));
    auto http = http::Client::create({.connect_timeout = std::min<std::chrono::milliseconds>(CONNECT_TIMEOUT, timeout),
                                      .request_timeout = timeout,
                                      .max_body = MAX_ANSWER_BYTES});
    if (!http) return std::unexpected(CloudScanError{CloudScanError::Kind::Http, http.error().to_string(), 0});
    return CloudScanClient(std::move(settings), std::move(*http));
}

std::string CloudScanClient::for_log(std::string_view text, std::size_t limit) const {
    return http::server_text_for_log(text, {settings_.token}, limit);
}

// Whole seconds since the last error, rounded down, so 119.9 s counts as 119 and the window isn't
// cut short. A time before the error counts as 0 instead of wrapping to a huge unsigned value.
std::uint64_t CloudScanClient::elapsed_secs() const {
    if (!last_error_at_) return 0;
    const auto elapsed = now() - *last_error_at_;
    if (elapsed.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

// Looks at the window only, not at disabled_: a disabled client may send again once its 600 s have
// passed, and a success then re-enables it. The comparison precedes the subtraction, which is
// unsigned and would wrap.
bool CloudScanClient::should_skip() const {
    if (!last_error_at_) return false;
    const auto elapsed = elapsed_secs();
    if (backoff_secs_ <= elapsed) return false;
    logging::debug(TARGET, "CloudScan: Rate limiting, {} seconds remaining", backoff_secs_ - elapsed);
    return true;
}

// The length is doubled as the window opens, so the initial 60 gives 120 s for the first error;
// the fourth computes 960 and is cut to 600. A fifth in a row finds the ceiling reached and sets
// disabled_; later ones only restart the window.
void CloudScanClient::set_error() {
    last_error_at_ = now();
    if (backoff_secs_ < MAX_BACKOFF_SECS) {
        backoff_secs_ = std::min(backoff_secs_ * 2, MAX_BACKOFF_SECS);
    } else if (!disabled_) {
        logging::warn(TARGET, "CloudScan: Disabling cloud scanning due to repeated errors");
        disabled_ = true;
    }
}

void CloudScanClient::clear_error() {
    if (disabled_) logging::info(TARGET, "CloudScan: Re-enabling cloud scanning after successful request");
    disabled_ = false;
    backoff_secs_ = INITIAL_BACKOFF_SECS;
    last_error_at_.reset();
}

std::expected<response::CloudApiResponse, CloudScanError> CloudScanClient::check_hashes(
    const std::vector<std::string>& hashes) {
    if (should_skip()) {
        if (disabled_) return std::unexpected(CloudScanError{CloudScanError::Kind::Disabled, {}, 0});
        // The clock is read a second time here, so the window may have run out since should_skip;
        // the guard then reports 0 instead of letting the unsigned difference wrap.
        const auto elapsed = elapsed_secs();
        return std::unexpected(CloudScanError{CloudScanError::Kind::RateLimited, {},
                                              backoff_secs_ > elapsed ? backoff_secs_ - elapsed : 0});
    }
    if (hashes.empty()) return response::CloudApiResponse{};
    logging::debug(TARGET, "CloudScan: Sending {} hashes to cloud API", hashes.size());

    // Order matters: the answer names hashes by their place in this array, so in
    // {"hashes":["h0","h1"]} position 1 means h1.
    const std::string body = nlohmann::json{{"hashes", hashes}}.dump();
    const auto answer = http_.send({.method = "POST",
                                    .url = request_url_,
                                    .headers = {{"Content-Type", "application/json"}},
                                    .body = body});
    if (!answer) {
        logging::warn(TARGET, "CloudScan: HTTP request failed: {}", answer.error().to_string());
        set_error();
        return std::unexpected(CloudScanError{CloudScanError::Kind::Http, answer.error().to_string(), 0});
    }
    if (answer->status < 200 || answer->status > 299) {
        // The body of an error answer only goes into a log line, so a short piece of it
        // is enough; an unreadable or oversized one counts as empty.
        const std::string text = for_log(answer->body ? std::string_view(*answer->body) : std::string_view(), 200);
        const std::string status = http::status_text(answer->status);
        logging::warn(TARGET, "CloudScan: API returned error status {}: {}", status, text);
        set_error();
        return std::unexpected(CloudScanError{CloudScanError::Kind::Api, fmt::format("HTTP {}: {}", status, text), 0});
    }
    if (!answer->body) {
        logging::warn(TARGET, "CloudScan: Failed to read response text: {}", answer->body.error().to_string());
        set_error();
        return std::unexpected(CloudScanError{CloudScanError::Kind::Http, answer->body.error().to_string(), 0});
    }
    const std::string& text = *answer->body;
    logging::debug(TARGET, "CloudScan: Raw API response ({} bytes): {}", text.size(), for_log(text, 500));

    auto parsed = response::parse_answer(text);
    if (!parsed) {
        // The parser's message quotes pieces of the body.
        const std::string why = for_log(parsed.error());
        logging::warn(TARGET, "CloudScan: Failed to parse API response: {} - Response: {}", why, for_log(text, 200));
        set_error();
        return std::unexpected(CloudScanError{CloudScanError::Kind::Api, fmt::format("JSON parse error: {}", why), 0});
    }
    // A 2xx answer can still carry an error in its body; it opens the window like a failed
    // request, and any result beside it is dropped.
    if (parsed->error) {
        const std::string why = for_log(*parsed->error);
        logging::warn(TARGET, "CloudScan: API returned error: {}", why);
        set_error();
        return std::unexpected(CloudScanError{CloudScanError::Kind::Api, why, 0});
    }
    // Reached only with a readable, parsed answer that carries no error. The length falls back to
    // 60, so the next error opens 120 s again.
    clear_error();
    const auto& r = parsed->result;
    logging::debug(TARGET, "CloudScan: API returned - white: {}, black: {}, injection: {}, vulnerable: {}",
                   r.white.size() + r.white_extended.size(), r.black.size(), r.injection.size(), r.vulnerable.size());
    return std::move(parsed->result);
}

BatchedAnswers CloudScanClient::check_hashes_batched(const std::vector<std::string>& hashes) {
    BatchedAnswers out;
    // At least 1, since per is the divisor below. The division rounds up: 2500 hashes at 1000 give
    // 3499 / 1000 = 3 requests, the last with 500, and an empty list gives 999 / 1000 = 0.
    const std::size_t per = static_cast<std::size_t>(std::max<std::uint64_t>(settings_.hashes_per_request, 1));
    const std::size_t requests = (hashes.size() + per - 1) / per;
    for (std::size_t r = 0; r < requests; ++r) {
        const auto first = hashes.begin() + static_cast<std::ptrdiff_t>(r * per);
        const auto last = hashes.begin() + static_cast<std::ptrdiff_t>(std::min(hashes.size(), (r + 1) * per));
        auto answer = check_hashes(std::vector<std::string>(first, last));
        if (answer) {
            out.answers.emplace_back(r, std::move(*answer));
            continue;
        }
        const auto kind = answer.error().kind;
        if (kind == CloudScanError::Kind::RateLimited || kind == CloudScanError::Kind::Disabled) {
            logging::info(TARGET, "CloudScan: Stopping batch processing due to rate limiting or disable");
            // Counts this request and those not tried. If request 0 of 3 fails over HTTP it adds
            // 1; request 1 then meets the open window and adds 3 - 1 = 2, so failed ends at 3.
            out.failed += requests - r;
            break;
        }
        logging::warn(TARGET, "CloudScan: Batch failed: {}", answer.error().to_string());
        ++out.failed;
    }
    return out;
}

}  // namespace cloudscan::client
