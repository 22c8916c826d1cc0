/*
 * Sends digests to a hash-check service in batches and merges the replies into one map keyed by
 * digest. `check_hashes` cuts the list, `check_batch` makes one POST, and `read_check_reply`
 * parses the body and applies it. Parsing fills plain structs first and `apply` touches the
 * caller's map last, so a malformed reply cannot leave half of its answers behind. The member
 * back-off is the state that outlives a call: it is asked before the first batch, and a failure is
 * recorded there and stops the remaining batches.
 */
#include "purivo/cloud_cas.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/logging.hpp"

namespace purivo::cloud_cas {

namespace {

using json = nlohmann::json;

constexpr std::string_view LOG_TARGET = "purivo::cloud_cas";
constexpr std::string_view ERROR_PREFIX = "CAS API error: ";
constexpr std::string_view DISABLED_MESSAGE = "CAS disabled due to repeated errors";

// Thrown by the parsing helpers below and caught in `parse_envelope`, which turns it into an error
// value, so a malformed field can abort from a nested loop without an exception reaching the
// client.
struct ReplyError {
    std::string message;
};

// `verdicts_black` runs parallel to `black`, and `vulnerable_vulnerability_ids` to `vulnerable`:
// element i of one describes element i of the other, so the order of the reply must be kept.
struct CasResponse {
    std::vector<std::uint64_t> white;
    std::vector<std::uint64_t> black;
    std::vector<std::string> verdicts_black;
    std::vector<std::uint64_t> vulnerable;
    std::vector<std::vector<std::string>> vulnerable_vulnerability_ids;
};

struct CasEnvelopeResponse {
    std::optional<CasResponse> result;
    bool error = false;
};

// Tells an absent key (null pointer) from a key holding JSON null (pointer to a null value); the
// callers treat the two differently.
const json* member(const json& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::vector<std::uint64_t> positions(const json& value, std::string_view key) {
    if (!value.is_array()) throw ReplyError{fmt::format("invalid type for `{}`: expected a sequence", key)};
    std::vector<std::uint64_t> out;
    out.reserve(value.size());
    for (const auto& element : value) {
        // Refuses negative and fractional numbers as well as other types, so a value used later as
        // an index needs only an upper bound check.
        if (!element.is_number_unsigned()) {
            throw ReplyError{fmt::format("invalid value in `{}`: expected an unsigned integer", key)};
        }
        out.push_back(element.get<std::uint64_t>());
    }
    return out;
}

// A number as its decimal text, a string as its contents, anything else as compact JSON.
std::string identifier_text(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
}

// An absent list stays empty, but a list present as JSON null is an error, because null is not an
// array. One bad element rejects the whole reply.
CasResponse response_of(const json& value) {
    if (!value.is_object()) throw ReplyError{"invalid type for `result`: expected struct CasResponse"};
    CasResponse out;
    if (const auto* v = member(value, "white")) out.white = positions(*v, "white");
    if (const auto* v = member(value, "black")) out.black = positions(*v, "black");
    if (const auto* v = member(value, "vulnerable")) out.vulnerable = positions(*v, "vulnerable");
    if (const auto* v = member(value, "verdicts_black")) {
        if (!v->is_array()) throw ReplyError{"invalid type for `verdicts_black`: expected a sequence"};
        for (const auto& element : *v) {
            if (!element.is_string()) throw ReplyError{"invalid value in `verdicts_black`: expected a string"};
            out.verdicts_black.push_back(element.get<std::string>());
        }
    }
    if (const auto* v = member(value, "vulnerable_vulnerability_ids")) {
        if (!v->is_array()) throw ReplyError{"invalid type for `vulnerable_vulnerability_ids`: expected a sequence"};
        for (const auto& list : *v) {
            if (!list.is_array()) {
                throw ReplyError{"invalid value in `vulnerable_vulnerability_ids`: expected a sequence"};
            }
            auto& ids = out.vulnerable_vulnerability_ids.emplace_back();
            for (const auto& id : list) ids.push_back(identifier_text(id));
        }
    }
    return out;
}

// A null `result` counts as absent. `error` is judged by presence alone: whatever non-null value
// it holds, `false` included, marks the reply as failed.
std::expected<CasEnvelopeResponse, std::string> parse_envelope(std::string_view body) {
    auto doc = cloud_common::parse_reply(body);
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (!doc->is_object()) return std::unexpected(std::string("invalid type: expected struct CasEnvelopeResponse"));
    try {
        CasEnvelopeResponse envelope;
        if (const auto* v = member(*doc, "result"); v && !v->is_null()) envelope.result = response_of(*v);
        if (const auto* v = member(*doc, "error"); v && !v->is_null()) envelope.error = true;
        return envelope;
    } catch (const ReplyError& e) {
        return std::unexpected(e.message);
    }
}

// With `black` = [4, 0] and `verdicts_black` = ["X"], digest 4 of the batch is black with verdict
// "X" and digest 0 is black without a verdict.
void apply(const CasResponse& response, const std::vector<std::string>& batch, CasResults& results) {
    // The bound check must come before the lookup: `results[...]` creates the entry when it is
    // missing, so only digests the service mentions appear in the map. The pointer is used before
    // the next insertion.
    const auto entry = [&](std::uint64_t position) -> CasResult* {
        if (position >= batch.size()) return nullptr;
        return &results[batch[position]];
    };
    for (const auto position : response.white) {
        if (auto* r = entry(position)) r->white = true;
    }
    for (std::size_t i = 0; i < response.black.size(); ++i) {
        auto* r = entry(response.black[i]);
        // Skipping an unknown position still advances i, which keeps later positions paired with
        // their own verdicts.
        if (!r) continue;
        r->black = true;
        r->verdict = i < response.verdicts_black.size() ? std::optional(response.verdicts_black[i]) : std::nullopt;
    }
    for (std::size_t i = 0; i < response.vulnerable.size(); ++i) {
        auto* r = entry(response.vulnerable[i]);
        if (!r) continue;
        r->vulnerable = true;
        r->vulnerability_ids = i < response.vulnerable_vulnerability_ids.size()
                                   ? response.vulnerable_vulnerability_ids[i]
                                   : std::vector<std::string>{};
    }
}

}  // namespace

std::optional<CasClient> CasClient::create(std::string_view base_url) {
    auto http = http::Client::create({.connect_timeout = cloud_common::REQUEST_TIMEOUT,
                                      .request_timeout = cloud_common::REQUEST_TIMEOUT,
                                      .max_body = cloud_common::MAX_REPLY_BYTES});
    if (!http) return std::nullopt;
    std::string url = fmt::format("{}/api/hashes/check", cloud_common::trim_base_url(base_url));
    logging::info(LOG_TARGET, "CAS client initialized (url: {})", url);
    return CasClient(std::move(url), std::move(*http));
}

// 12,000 hashes go out as batches of 5,000, 5,000 and 2,000. The back-off is asked once, before
// the first batch. An empty map can mean no input, a closed back-off window, a failed first batch
// or no known digest.
CasResults CasClient::check_hashes(const std::vector<std::string>& hashes) {
    CasResults results;
    if (hashes.empty() || !backoff_.admits()) return results;
    for (std::size_t start = 0; start < hashes.size(); start += BATCH_SIZE) {
        const auto end = std::min(hashes.size(), start + BATCH_SIZE);
        const std::vector<std::string> batch(hashes.begin() + static_cast<std::ptrdiff_t>(start),
                                             hashes.begin() + static_cast<std::ptrdiff_t>(end));
        // Going on would send further requests to a service that has just failed; what earlier
        // batches added stays in the map.
        if (!check_batch(batch, results)) break;
    }
    logging::debug(LOG_TARGET, "CAS check: {} results from {} hashes", results.size(), hashes.size());
    return results;
}

// Each failure path goes through `fail`, so it is recorded exactly once and ends the batch with
// false.
bool CasClient::check_batch(const std::vector<std::string>& batch, CasResults& results) {
    const auto fail = [this](std::string_view message) {
        backoff_.record(LOG_TARGET, ERROR_PREFIX, DISABLED_MESSAGE, message);
        return false;
    };
    const std::string body = cloud_common::hashes_body(batch);
    const std::string url = fmt::format("{}?server_id={}&indexed=1", url_, SERVER_ID);
    auto answer = http_.send({.method = "POST",
                              .url = url,
                              .headers = {{"Content-Type", "application/json"}},
                              .body = body});
    if (!answer) return fail(fmt::format("HTTP error: {}", answer.error().to_string()));
    if (answer->status < 200 || answer->status > 299) {
        return fail(fmt::format("API returned {}", http::status_text(answer->status)));
    }
    // Headers and body fail separately: a success status can still come with a body that could not
    // be read.
    if (!answer->body) return fail(fmt::format("HTTP error: {}", answer->body.error().to_string()));
    if (auto read = read_check_reply(*answer->body, batch, results); !read) return fail(read.error());
    return true;
}

std::expected<void, std::string> read_check_reply(std::string_view body, const std::vector<std::string>& batch,
                                                  CasResults& results) {
    auto envelope = parse_envelope(body);
    if (!envelope) return std::unexpected(fmt::format("JSON parse error: {}", envelope.error()));
    // Checked before `result`, so a reply carrying both is refused and its result is not applied.
    if (envelope->error) return std::unexpected(std::string("API server returned error"));
    if (!envelope->result) {
        return std::unexpected(std::string("API server returned error! Cannot find field \"result\"."));
    }
    apply(*envelope->result, batch, results);
    return {};
}

}  // namespace purivo::cloud_cas
