/*
 * Looks up clean and patched copies of files by digest, then downloads a chosen copy and hands it
 * out only after its content has been checked. A lookup is one POST whose reply `read_clean_reply`
 * turns into a map. A download passes the gates in `download_file`, then `download_within_budget`
 * makes the request, with one retry after a renewed token. Lookups and downloads share the token
 * and the back-off, so trouble in one holds up the other. Download time adds up over the client's
 * life, and once the budget is spent no further download is requested.
 */
#include "purivo/cloud_clean.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/logging.hpp"
#include "utils/digest.hpp"

namespace purivo::cloud_clean {

namespace {

using json = nlohmann::json;

constexpr std::string_view LOG_TARGET = "purivo::cloud_clean";
constexpr std::string_view ERROR_PREFIX = "CloudAV: ";
constexpr std::string_view DISABLED_MESSAGE = "CloudAV disabled due to repeated errors";

// `result` is optional so that a missing map can be told from an empty one: an empty map is a
// valid reply with no offers. `patches` needs no such distinction.
struct CleanResponse {
    std::optional<std::vector<std::pair<std::string, std::string>>> result;
    std::vector<std::pair<std::string, std::string>> patches;
    bool error = false;
};

// One value that is not a string rejects the whole map, so the caller gets either every pair or an
// error.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> string_map(const json& value,
                                                                                      std::string_view key) {
    if (!value.is_object()) return std::unexpected(fmt::format("invalid type for `{}`: expected a map", key));
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(value.size());
    for (const auto& [name, text] : value.items()) {
        if (!text.is_string()) return std::unexpected(fmt::format("invalid value in `{}`: expected a string", key));
        out.emplace_back(name, text.get<std::string>());
    }
    return out;
}

// A null `result` counts as missing, while a null `patches` is an error, as it reaches
// `string_map` and is not an object. `error` counts as set for whatever non-null value it holds,
// `false` included.
std::expected<CleanResponse, std::string> parse_clean_response(std::string_view body) {
    auto doc = cloud_common::parse_reply(body);
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (!doc->is_object()) return std::unexpected(std::string("invalid type: expected struct CleanResponse"));
    CleanResponse out;
    if (const auto it = doc->find("result"); it != doc->end() && !it->is_null()) {
        auto result = string_map(*it, "result");
        if (!result) return std::unexpected(std::move(result.error()));
        out.result = std::move(*result);
    }
    if (const auto it = doc->find("patches"); it != doc->end()) {
        auto patches = string_map(*it, "patches");
        if (!patches) return std::unexpected(std::move(patches.error()));
        out.patches = std::move(*patches);
    }
    if (const auto it = doc->find("error"); it != doc->end() && !it->is_null()) out.error = true;
    return out;
}

// Gives nothing when the header is absent or is not a plain decimal number.
std::optional<std::uint64_t> declared_length(const http::Response& response) {
    const auto value = response.header("Content-Length");
    if (!value || value->empty()) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
    // The number must end where the text ends: "120" gives 120, while "120 bytes", "-1" and a
    // value past 64 bits give nothing. The client's own body cap still applies in those cases.
    if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
    return n;
}

// Changes ASCII letters only, independent of the locale, which is enough for hexadecimal digests.
std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

// `base` is read for two members, so it is copied into both and not moved.
CloudAvClient::CloudAvClient(std::string token, std::string base, http::Client lookups, http::Client downloads,
                             CloudAvHooks hooks, CloudAvOptions options)
    : token_(std::move(token)),
      clean_url_(base + "/api/v2/hashes/clean"),
      file_url_(base + "/api/v2/hashes/file"),
      lookup_http_(std::move(lookups)),
      download_http_(std::move(downloads)),
      hooks_(std::move(hooks)),
      options_(options) {}

// Both HTTP clients must be set up, or there is no client at all. They differ only in the body
// cap. Trailing slashes are trimmed here because the constructor appends paths that begin with
// one.
std::optional<CloudAvClient> CloudAvClient::create(std::string_view base_url, std::string token, CloudAvHooks hooks,
                                                   CloudAvOptions options) {
    auto lookups = http::Client::create({.connect_timeout = options.request_timeout,
                                         .request_timeout = options.request_timeout,
                                         .max_body = cloud_common::MAX_REPLY_BYTES});
    if (!lookups) return std::nullopt;
    auto downloads = http::Client::create({.connect_timeout = options.request_timeout,
                                           .request_timeout = options.request_timeout,
                                           .max_body = MAX_DOWNLOAD_BYTES});
    if (!downloads) return std::nullopt;
    std::string base(cloud_common::trim_base_url(base_url));
    logging::info(LOG_TARGET, "CloudAV client initialized (base: {})", base);
    return CloudAvClient(std::move(token), std::move(base), std::move(*lookups), std::move(*downloads),
                         std::move(hooks), options);
}

void CloudAvClient::handle_error(std::string_view message) {
    backoff_.record(LOG_TARGET, ERROR_PREFIX, DISABLED_MESSAGE, message);
}

// All hashes go out in one request, without batching. On a failure the map is still empty when it
// is returned, so the caller sees the same as for a reply without offers.
CloudCleanResults CloudAvClient::lookup_clean_hashes(const std::vector<std::string>& hashes) {
    CloudCleanResults results;
    if (hashes.empty() || !backoff_.admits()) return results;
    // Captures `results` by reference, so the log line and the returned copy show its content at
    // the time of the call; the successful path must assign it first.
    const auto done = [&] {
        logging::debug(LOG_TARGET, "CloudAV lookup: {} results from {} hashes", results.size(), hashes.size());
        return results;
    };
    const std::string body = cloud_common::hashes_body(hashes);
    auto answer = lookup_http_.send({.method = "POST",
                                     .url = clean_url_,
                                     .headers = {{"Content-Type", "application/json"}, {"X-Auth", token_}},
                                     .body = body});
    if (!answer) {
        handle_error(fmt::format("HTTP error: {}", answer.error().to_string()));
        return done();
    }
    if (answer->status < 200 || answer->status > 299) {
        handle_error(fmt::format("API error: {}", http::status_text(answer->status)));
        return done();
    }
    if (!answer->body) {
        handle_error(fmt::format("HTTP error: {}", answer->body.error().to_string()));
        return done();
    }
    auto reply = read_clean_reply(*answer->body);
    if (!reply) {
        handle_error(reply.error());
        return done();
    }
    results = std::move(*reply);
    return done();
}

std::expected<CloudCleanResults, std::string> read_clean_reply(std::string_view body) {
    auto reply = parse_clean_response(body);
    if (!reply) return std::unexpected(fmt::format("JSON parse error: {}", reply.error()));
    if (reply->error) return std::unexpected(std::string("API server returned error"));
    // Patches alone make a valid reply. It fails only when `result` is missing and there is no
    // patch either.
    if (!reply->result && reply->patches.empty()) {
        return std::unexpected(std::string("API server returned error! Cannot find \"result\" field."));
    }
    CloudCleanResults results;
    if (reply->result) {
        for (auto& [hash, clean] : *reply->result) results[hash].clean_hash = std::move(clean);
    }
    // A digest named in both maps gets a single entry with both fields set; one named only here
    // gets an entry with just `patch_hash`.
    for (auto& [hash, patch] : reply->patches) results[hash].patch_hash = std::move(patch);
    return results;
}

// A missing hook and a hook that returns nothing are handled alike: the current token stays, and
// the false result keeps the caller from repeating the request with it.
bool CloudAvClient::renew_token() {
    auto fresh = hooks_.read_token ? hooks_.read_token() : std::nullopt;
    if (!fresh) {
        logging::warn(LOG_TARGET,
                      "CloudAV token refresh failed (file may be unreadable after privilege drop); keeping "
                      "existing token");
        return false;
    }
    token_ = std::move(*fresh);
    return true;
}

// The GET of one file, given at most `limit`; nothing after a transport failure,
// which is recorded.
std::optional<std::expected<http::Response, http::HttpError>> CloudAvClient::fetch(std::string_view hash,
                                                                                 std::chrono::milliseconds limit) {
    // The shorter limit wins: with a request limit of 30 s and 12 s of budget left, the request
    // gets 12 s. The token is read at each call, so a fetch after `renew_token` sends the new one.
    auto answer = download_http_.send({.method = "GET",
                                       .url = fmt::format("{}/{}", file_url_, hash),
                                       .headers = {{"X-Auth", token_}},
                                       .timeout = std::min(options_.request_timeout, limit)});
    if (!answer) {
        handle_error(fmt::format("download error for {}: {}", hash, answer.error().to_string()));
        return std::nullopt;
    }
    // The inner `expected` holds a response here, so callers need to test only the outer optional.
    // Status and body are still unchecked.
    return answer;
}

// The gates run from permanent to temporary: a disabled client or spent budget, then the form of
// the digest, then the back-off window. A refusal at a gate adds nothing to the download time.
std::optional<std::string> CloudAvClient::download_file(std::string_view hash) {
    if (backoff_.disabled || budget_spent_) return std::nullopt;
    // The digest comes from a reply and goes into the URL's path: anything but a
    // digest could reach another resource of the service.
    if (!cloud_common::is_sha256_digest(hash)) {
        logging::warn(LOG_TARGET, "CloudAV download refused: the offered digest is not a SHA-256 digest");
        return std::nullopt;
    }
    // A service that just failed (a broken-off or stalled body among them) is given
    // the same rest as for lookups: each further try could cost the request limit.
    if (!backoff_.admits()) {
        logging::debug(LOG_TARGET, "CloudAV download of {} not tried: waiting after a failure", hash);
        return std::nullopt;
    }
    // Time is charged whatever the outcome, and it covers token renewal and the digest check as
    // well as the transfer, so failed tries use up the budget too.
    const auto started = backoff_.now();
    auto copy = download_within_budget(hash, started);
    download_time_ += backoff_.now() - started;
    // Less than a millisecond left is nothing left: no request could be limited to it.
    if (!budget_spent_ && options_.download_budget - download_time_ < std::chrono::milliseconds(1)) {
        // The flag stays set for the life of the client, so the warning appears once and later
        // calls return at the first gate.
        budget_spent_ = true;
        logging::warn(LOG_TARGET,
                      "CloudAV downloads stopped: the run's download time limit of {} s is spent; the remaining "
                      "files are cleaned by the signatures",
                      std::chrono::duration_cast<std::chrono::seconds>(options_.download_budget).count());
    }
    return copy;
}

std::optional<std::string> CloudAvClient::download_within_budget(std::string_view hash,
                                                                 cloud_common::Backoff::Clock::time_point started) {
    // What is left of the budget when a request starts; nothing left (the library
    // reads a zero limit as none at all) means no request.
    const auto left_at = [&](cloud_common::Backoff::Clock::time_point now) {
        // `download_time_` is updated only after this method returns, so the time of the current
        // download is subtracted separately. With a 300 s budget, 290 s used before and 4 s since
        // the start, 6 s remain. The cast drops fractions of a millisecond, so 0.9 ms becomes 0
        // and fails the checks below.
        return std::chrono::duration_cast<std::chrono::milliseconds>(options_.download_budget - download_time_ -
                                                                     (now - started));
    };
    const auto first_limit = left_at(started);
    if (first_limit < std::chrono::milliseconds(1)) return std::nullopt;
    auto answer = fetch(hash, first_limit);
    if (!answer) return std::nullopt;
    // There is one retry at most. A second 401, or a first one without a new token, falls through
    // to the warning for other statuses and does not count towards the back-off. The limit is
    // computed afresh because the first request and the renewal took time.
    if ((*answer)->status == 401 && renew_token()) {
        const auto second_limit = left_at(backoff_.now());
        if (second_limit < std::chrono::milliseconds(1)) return std::nullopt;
        answer = fetch(hash, second_limit);
        if (!answer) return std::nullopt;
    }
    // Refers into `answer`, which must not be assigned again from here on.
    const http::Response& response = **answer;
    // Server errors feed the back-off, whereas other non-success statuses such as 404 only warn,
    // so one file that is not there does not hold up the rest.
    if (response.status >= 500 && response.status <= 599) {
        handle_error(fmt::format("download failed for {}: {}", hash, http::status_text(response.status)));
        return std::nullopt;
    }
    if (response.status < 200 || response.status > 299) {
        logging::warn(LOG_TARGET, "CloudAV download failed for {}: {}", hash, http::status_text(response.status));
        return std::nullopt;
    }
    // Comes before the body check so that an announced size can be logged exactly. The limit is 15
    // * 1,048,576 = 15,728,640 bytes, and a file of just that size passes.
    if (const auto length = declared_length(response); length && *length > MAX_DOWNLOAD_BYTES) {
        logging::warn(LOG_TARGET, "CloudAV file too large: {} bytes (limit {})", *length, MAX_DOWNLOAD_BYTES);
        return std::nullopt;
    }
    if (!response.body) {
        // Hitting the client's body cap concerns this one file, so it is logged without touching
        // the back-off.
        if (response.body.error().kind == http::BodyError::Kind::TooLarge) {
            logging::warn(LOG_TARGET, "CloudAV download exceeded size limit: more than {} bytes", MAX_DOWNLOAD_BYTES);
        } else {
            // The status said success, then the body broke off or stalled past the
            // limit: the service failed as surely as with a 5xx, only slower.
            handle_error(fmt::format("download error for {}: {}", hash, response.body.error().to_string()));
        }
        return std::nullopt;
    }
    // An empty or foreign body would overwrite the customer's file with something
    // other than the copy the service named.
    if (response.body->empty()) {
        logging::warn(LOG_TARGET, "CloudAV download of {} is empty; not used", hash);
        return std::nullopt;
    }
    // The digest is computed over the bytes received, and the requested one is folded to lower
    // case first, so the case in which the service wrote it does not matter.
    if (utils::sha256_hex(*response.body) != lower(hash)) {
        logging::warn(LOG_TARGET, "CloudAV download of {} does not match its digest; not used", hash);
        return std::nullopt;
    }
    // Moves the body out through `answer`, since `response` is a const reference and would force a
    // copy of up to 15 MiB. It must stay the last use of the response.
    return std::move(**answer).body.value();
}

}  // namespace purivo::cloud_clean
