#pragma once
// cloudscan::client: the HTTP client of the cloud hash lookup, with its error
// back-off. Each failed request opens a window (120, 240, 480, then 600 s) in which no
// request is sent; an error arriving once the window is at its 600 s ceiling disables
// the client, and the first later success enables it again.
//
//   auto client = CloudScanClient::create(settings);   // fails on a bad URL or HTTP set-up
//   auto [answers, failed] = client->check_hashes_batched(hashes);
//
// The token travels in the request's query, so neither the URL nor anything built
// from it is ever logged or put into an error text. A server or proxy may echo the
// request back: every text of the answer that is logged or put into an error (bodies,
// the API's error, the parser's message) has the token taken out and is shown in the
// quoted form, one line whatever line breaks the server sent.
//
// Threads: no lock of its own; its owner serialises every call.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/cloudscan/config.hpp"
#include "cloud/cloudscan/response.hpp"
#include "cloud/http/http.hpp"
#include "cloud/http/log_text.hpp"

namespace cloudscan::client {

struct CloudScanError {
    enum class Kind { Http, Api, RateLimited, Disabled };
    Kind kind = Kind::Http;
    // Http: the HTTP client's text; Api: the API's text, as the log shows it
    std::string message;
    std::uint64_t retry_after = 0;   // RateLimited: seconds left in the window

    // "HTTP request failed: ...", "API returned error: ...", "Rate limited, retry
    // after N seconds", "Cloud scanning disabled due to repeated errors".
    std::string to_string() const;
};

// Longest answer body read; a longer one fails the request.
inline constexpr std::size_t MAX_ANSWER_BYTES = 16U * 1024 * 1024;
inline constexpr std::uint64_t INITIAL_BACKOFF_SECS = 60;
inline constexpr std::uint64_t MAX_BACKOFF_SECS = 600;

struct BatchedAnswers {
    std::vector<std::pair<std::size_t, response::CloudApiResponse>> answers;  // (request number, answer)
    std::size_t failed = 0;
};

class CloudScanClient {
public:
    using Clock = std::chrono::steady_clock;

    // Fails when the URL breaks the transport rule (https, or http to a loopback host
    // only) or the HTTP client cannot be built.
    static std::expected<CloudScanClient, CloudScanError> create(config::CloudScanConfig settings);

    // Whether the back-off window of the last error is still open.
    bool should_skip() const;
    void set_error();
    void clear_error();

    // One request. An empty list answers empty without a request, unless a window is open.
    std::expected<response::CloudApiResponse, CloudScanError> check_hashes(const std::vector<std::string>& hashes);
    // The list in requests of hashes_per_request; never fails as a whole.
    BatchedAnswers check_hashes_batched(const std::vector<std::string>& hashes);

    bool disabled() const { return disabled_; }
    std::uint64_t backoff_secs() const { return backoff_secs_; }
    const config::CloudScanConfig& settings() const { return settings_; }

    // Lets a test move time on without waiting.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };

private:
    CloudScanClient(config::CloudScanConfig settings, http::Client http);
    std::uint64_t elapsed_secs() const;
    // A text of the answer as it may be logged (http::server_text_for_log): without
    // the token in any form, at most `limit` bytes ("..." added when cut), quoted.
    std::string for_log(std::string_view text, std::size_t limit = http::SERVER_TEXT_LOG_LIMIT) const;

    config::CloudScanConfig settings_;
    http::Client http_;
    std::string request_url_;  // holds the token: never logged
    std::optional<Clock::time_point> last_error_at_;
    std::uint64_t backoff_secs_ = INITIAL_BACKOFF_SECS;
    bool disabled_ = false;
};

// The URL with "?server_id=<token, percent-encoded>&indexed=1" appended.
std::string request_url(std::string_view url, std::string_view token);

}  // namespace cloudscan::client
