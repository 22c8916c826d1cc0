/*
 * Sends the files of a batch to the scan service in one request and maps the reply to one answer
 * per file. scan_batch asks the breaker, encodes and compresses the files into a frame, borrows an
 * HTTP handle from an idle pool, and then checks status, body and served profile before decode
 * reads the verdicts. A failure at one of these steps still gives an answer per file, all
 * Unresolved, with a BatchFailure saying why. Failures pass through with_server_text_for_log
 * before they leave scan_batch. Concurrent scans share the breaker, the handle pool and the
 * once-only notice flag; the settings are fixed in create.
 */
#include "cloud/cis/batch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/environment.hpp"
#include "cloud/cloudonly/protocol.hpp"
#include "cloud/http/log_text.hpp"
#include "base/logging.hpp"
#include "utils/text.hpp"

namespace cis::batch {

namespace {

constexpr std::string_view TARGET = "cis::batch";

// A variable that is unset and one that is not UTF-8 look the same to the callers, which then use
// their default without a warning.
std::optional<std::string> env_text(const environment::Snapshot& env, std::string_view name) {
    const char* value = env.c_str(name);
    if (value == nullptr || !utils::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// Takes decimal digits after at most one plus sign. A minus sign, an inner space or a unit such as
// "4000ms" makes the whole text unusable; no leading part is accepted.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The bound is checked before n grows, since the multiplication would wrap without notice.
        // For digit 5 the largest n allowed is 1844674407370955161, which gives exactly the 64-bit
        // maximum; for digit 6 it is one less.
        if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

namespace protocol = cloudonly::protocol;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Longest server text kept for the failure text (and so the log line).
constexpr std::size_t MAX_DETAIL_BYTES = 200;

// Rounds down to whole milliseconds, so 1.9 ms counts as 1. The steady clock keeps the result free
// of changes to the system time.
milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// Copies nothing: the span points into the caller's text, which must outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

BatchFailure transport(std::string message) {
    return {.kind = BatchFailure::Kind::Transport, .message = std::move(message)};
}
BatchFailure protocol_error(std::string message) {
    return {.kind = BatchFailure::Kind::Protocol, .message = std::move(message)};
}
// Carries the service's message as received; with_server_text_for_log prepares it for the log
// later.
BatchFailure server_error(const protocol::ErrorFrame& frame) {
    return {.kind = BatchFailure::Kind::Server, .message = frame.msg, .code = static_cast<std::uint16_t>(frame.code)};
}

// The served profile: the answer's X-CIS-Profile when it is made of visible ASCII and
// tabs only.
std::optional<std::string> profile_echo(const http::Response& response) {
    const auto value = response.header("X-CIS-Profile");
    if (!value) return std::nullopt;
    for (const char c : *value) {
        const auto b = static_cast<unsigned char>(c);
        // Space, 0x20, passes, while control and non-ASCII bytes reject the whole value. Such a
        // header then counts as missing in scan_batch, not as a mismatch.
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
    }
    return std::string(*value);
}

// The "error" text of a JSON object body, as some front ends answer a refusal.
std::optional<std::string> json_error_text(std::string_view body) {
    // A refusal body may be HTML, empty or anything else, and parse throws on what is not JSON.
    // The catch turns that into "no detail", so a strange body cannot hide the refusal itself.
    try {
        const auto doc = nlohmann::json::parse(body);
        if (!doc.is_object()) return std::nullopt;
        const auto it = doc.find("error");
        if (it == doc.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// A status outside 2xx: the failure, and what the breaker is told (nothing for a 401).
BatchFailure classify_refusal(const http::Response& response, cloudonly::client::BreakerState& breaker) {
    const auto frame = cloudonly::client::error_frame_of(response);
    if (response.status == 401) {
        BatchFailure failure{.kind = BatchFailure::Kind::Unauthorized};
        std::optional<std::string> detail;
        // The frame's own message is preferred; the JSON text is tried only when there is no frame
        // or its message is empty. A body that could not be read leaves the failure without
        // detail.
        if (frame && !frame->msg.empty()) {
            detail = frame->msg;
        } else if (response.body) {
            detail = json_error_text(*response.body);
        }
        if (detail) {
            failure.message = std::move(*detail);
            failure.has_detail = true;
        }
        return failure;
    }
    if (response.status == 429) {
        // An endpoint that sheds load has still answered, so this counts as a success and not
        // towards the breaker's errors.
        breaker.record_success();
        const auto wait = cloudonly::client::retry_after_wait(response);
        return {.kind = BatchFailure::Kind::Shed,
                .retry_after_secs = static_cast<std::uint64_t>(wait.count() / 1000),
                .overload_frame = frame && frame->code == protocol::ErrorCode::Overload};
    }
    if (frame) {
        // Overload under another status is treated like a 429 for the breaker, but the failure
        // keeps the kind Server with the frame's code.
        if (frame->code == protocol::ErrorCode::Overload) {
            breaker.record_success();
        } else {
            breaker.record_error();
        }
        return server_error(*frame);
    }
    breaker.record_error();
    return transport(fmt::format("HTTP {}", response.status));
}

}  // namespace

// The blank check comes before parsing so that a variable set to nothing stays silent; only text
// that was meant as a value earns a warning. The upper limit makes the final cast to the signed
// count exact.
std::optional<std::chrono::milliseconds> env_duration(std::string_view name, const environment::Snapshot& env) {
    const auto raw = env_text(env, name);
    if (!raw) return std::nullopt;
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

// Accepts both strings header_text produces, so a profile survives the way to text and back.
// Lowering touches ASCII letters only and ignores the locale.
std::optional<CisProfile> parse_profile(std::string_view text) {
    std::string word(utils::trim_unicode_whitespace(text));
    std::transform(word.begin(), word.end(), word.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (word == "full") return CisProfile::Full;
    if (word == "malvex" || word == "malvex_only" || word == "malvex-only") return CisProfile::MalvexOnly;
    return std::nullopt;
}

CisProfile profile_from_env(const environment::Snapshot& env) {
    const auto raw = env_text(env, PROFILE_ENV);
    if (!raw || utils::trim_unicode_whitespace(*raw).empty()) return CisProfile::MalvexOnly;
    // The blank case has already returned, so failing here means real text that names no profile;
    // it is reported and the default is used.
    if (const auto p = parse_profile(*raw)) return *p;
    logging::warn(TARGET, "Ignoring unrecognised {}={}", PROFILE_ENV, utils::quoted(*raw));
    return CisProfile::MalvexOnly;
}

// Both time limits are read independently. With a deadline of 500 and the default connect budget
// of 1000, connect_timeout() later yields 500, so the two need no check against each other here.
BatchConfig BatchConfig::create(std::string_view base_url, const environment::Snapshot& env) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    BatchConfig c;
    c.base_url = std::string(base_url);
    c.deadline = env_duration(DEADLINE_ENV, env).value_or(DEFAULT_DEADLINE);
    c.connect_budget = env_duration(CONNECT_ENV, env).value_or(DEFAULT_CONNECT);
    c.profile = profile_from_env(env);
    return c;
}

int strength(const FileOutcome& outcome) {
    // Follows the order of alternatives in FileOutcome; a change there must be made here as well.
    // decode relies on Unresolved being the only 0, so that a first verdict for a file wins.
    static constexpr int BY_INDEX[] = {1, 6, 5, 3, 4, 2, 0};
    return BY_INDEX[outcome.index()];
}

std::string debug_text(const FileOutcome& outcome) {
    const auto with = [](std::string_view name, std::string_view field, std::string_view text) {
        return fmt::format("{} {{ {}: \"{}\" }}", name, field, text);
    };
    // The alternative's type picks the branch at compile time. A new alternative needs its own
    // line, or its text comes out empty.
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
            // Only the asked profile gets quotes here; the served one is the service's text and
            // has been through for_log when scan_batch made the failure.
            return fmt::format("server served profile {}, we asked for \"{}\"", served_profile, asked_profile);
        case Kind::Shed:
            return fmt::format("endpoint shed the batch (HTTP 429{}, Retry-After {}s)",
                               overload_frame ? ", OVERLOAD frame" : ", no frame", retry_after_secs);
        case Kind::Interrupted: return "interrupted";
        case Kind::Unauthorized:
            return has_detail ? fmt::format("endpoint rejected our credentials (HTTP 401 {})", message)
                              : std::string("endpoint rejected our credentials (HTTP 401)");
    }
    return message;
}

BatchOutcome BatchOutcome::all_unresolved(std::size_t files, std::optional<BatchFailure> failure,
                                          std::chrono::milliseconds elapsed) {
    BatchOutcome out;
    out.answers.resize(files);
    out.failure = std::move(failure);
    out.elapsed = elapsed;
    return out;
}

// Builds the client completely before handing it out, so a caller gets a usable client or an
// error. The breaker must not be null: scan_batch dereferences it without a check. Callers may
// pass the same breaker to several clients, which then share its state.
std::expected<std::shared_ptr<BatchCisClient>, http::HttpError> BatchCisClient::create(
    const BatchConfig& settings, cloudonly::LoadedDict dict, std::shared_ptr<cloudonly::client::BreakerState> breaker) {
    auto client = std::make_shared<BatchCisClient>();
    client->endpoint = settings.endpoint();
    // Checked before the token is copied in, so a client for a refused URL never exists to send
    // it.
    if (!http::is_usable_url(client->endpoint)) {
        return std::unexpected(http::HttpError{http::HttpError::Kind::Setup,
                                               "the CIS batch URL must be https, or http to a loopback host"});
    }
    client->http_options = {.connect_timeout = settings.connect_timeout(),
                            .request_timeout = settings.deadline,
                            .max_body = MAX_RESPONSE_BODY};
    // One handle is made right away so that a setup error shows here and not in the first scan. It
    // then starts the idle pool.
    auto first = http::Client::create(client->http_options);
    if (!first) return std::unexpected(first.error());
    client->idle_.push_back(std::move(*first));
    client->dict = std::move(dict);
    client->server_id = settings.server_id;
    client->token = settings.token;
    client->deadline = settings.deadline;
    client->profile = settings.profile;
    client->breaker = std::move(breaker);
    return client;
}

// Each scan holds a handle of its own while it sends. The last one returned is taken first; when
// none is idle a new one is made, after the lock is released, so that creation does not hold up
// other scans.
std::expected<http::Client, http::HttpError> BatchCisClient::take_http() const {
    {
        std::lock_guard lock(idle_mutex_);
        if (!idle_.empty()) {
            http::Client http = std::move(idle_.back());
            idle_.pop_back();
            return http;
        }
    }
    return http::Client::create(http_options);
}

// The pool has no cap of its own. A new handle is made only when the others are all in use, so its
// size follows the largest number of scans that ran at once.
void BatchCisClient::give_back(http::Client http) const {
    std::lock_guard lock(idle_mutex_);
    idle_.push_back(std::move(http));
}

BatchOutcome BatchCisClient::scan_batch(std::span<const cloudonly::batch::CandidateFile> files,
                                        const std::array<std::uint8_t, 16>& scan_id,
                                        const std::function<bool()>& interrupt) const {
    const auto start = Clock::now();
    const std::size_t n = files.size();
    // An empty batch succeeds at once with no answers and no failure, even while the breaker is
    // open.
    if (n == 0) return {};
    const auto unresolved = [&](BatchFailure failure) {
        return with_server_text_for_log(BatchOutcome::all_unresolved(n, std::move(failure), since(start)));
    };
    if (!breaker->allows_request()) return unresolved({.kind = BatchFailure::Kind::BreakerOpen});
    // The encoders write lengths in their field widths as given: a batch beyond the
    // frame's limits would make a frame that lies about its records. It is our own
    // input, not the service's failure, so the breaker is not told.
    if (!cloudonly::client::fits_frame_limits(files)) {
        logging::warn(TARGET, "[cis-batch] batch of {} file(s) exceeds the frame's limits; not sent", n);
        return unresolved(protocol_error("submission exceeds the frame's limits"));
    }

    // The block frees the paths, the plain message and its compressed form before the request goes
    // out; only the finished frame stays in body.
    std::vector<std::uint8_t> body;
    {
        std::vector<std::string> paths;
        const auto views = cloudonly::client::wire_views(files, paths);
        const auto inner = protocol::encode_scan_submit_inner_borrowed(scan_id, views);
        auto compressed = cloudonly::compress_with_dict(dict.prepared.get(), inner);
        if (!compressed) {
            breaker->record_error();
            return unresolved(protocol_error(fmt::format("cannot compress submission: {}", compressed.error())));
        }
        body = protocol::frame(protocol::MSG_SCAN_SUBMIT, protocol::FLAG_COMPRESSED, *compressed);
    }

    const std::string_view asked = header_text(profile);
    http::Request request;
    request.method = "POST";
    request.url = endpoint;
    request.headers = {{"Content-Type", "application/octet-stream"}, {"X-CIS-Profile", std::string(asked)}};
    if (server_id) request.headers.push_back({"X-Server-ID", *server_id});
    if (token) request.headers.push_back({"X-Auth", *token});
    // body is declared before the request and not touched again, so the bytes viewed here stay
    // valid during the send.
    request.body = std::string_view(reinterpret_cast<const char*>(body.data()), body.size());
    request.cancel = interrupt;

    auto http = take_http();
    if (!http) {
        breaker->record_error();
        return unresolved(transport(http.error().to_string()));
    }
    auto sent = http->send(request);
    // Returned whether or not the send worked, and before the reply is examined, so another scan
    // can use the handle while this one decodes.
    give_back(std::move(*http));
    // Looked at before the other errors: stopping was the caller's choice and says nothing about
    // the endpoint, so the breaker is not told.
    if (!sent && sent.error().cancelled) return unresolved({.kind = BatchFailure::Kind::Interrupted});
    if (!sent) {
        breaker->record_error();
        if (sent.error().timed_out) return unresolved({.kind = BatchFailure::Kind::ClientDeadline});
        return unresolved(transport(sent.error().to_string()));
    }
    const http::Response& response = *sent;
    const auto echo = profile_echo(response);

    if (response.status < 200 || response.status > 299) {
        // classify_refusal informs the breaker, and unresolved prepares the server text; the
        // warning below therefore has to print refused.failure and not the raw reply.
        auto refused = unresolved(classify_refusal(response, *breaker));
        logging::warn(TARGET, "[cis-batch] {}", refused.failure->to_string());
        return refused;
    }
    if (!response.body) {
        breaker->record_error();
        if (response.body.error().kind == http::BodyError::Kind::TooLarge) {
            return unresolved(protocol_error(fmt::format("response body over {} bytes", MAX_RESPONSE_BODY)));
        }
        // A read that broke off within the time limit is a transport fault; one that failed at or
        // after it is put down to the deadline. With 4000 ms, a failure at 1200 is Transport and
        // one at 4000 is ClientDeadline. The time includes encoding, as start was taken first.
        if (since(start) < deadline) {
            return unresolved(transport(fmt::format("reading response: {}", response.body.error().to_string())));
        }
        return unresolved({.kind = BatchFailure::Kind::ClientDeadline});
    }
    if (!echo) {
        // exchange hands the old value to one caller only, so concurrent scans log this once per
        // client. The verdicts are still used.
        if (!missing_echo_reported.exchange(true)) {
            logging::warn(TARGET,
                          "[cis-batch] endpoint never echoed \"X-CIS-Profile\" (asked \"{}\"); the served profile "
                          "cannot be verified for this client",
                          asked);
        }
    } else if (*echo != asked) {
        logging::warn(TARGET, "[cis-batch] endpoint served profile {} but \"{}\" was requested", for_log(*echo),
                      asked);
        // Verdicts made under another profile are dropped without decoding, and the breaker is
        // left alone. The raw echo is passed on because unresolved puts it through for_log itself.
        return unresolved({.kind = BatchFailure::Kind::ProfileMismatch, .served_profile = *echo,
                           .asked_profile = std::string(asked)});
    }

    BatchOutcome outcome = with_server_text_for_log(decode(*response.body, n, since(start)));
    // An Overload frame inside a 2xx reply counts as healthy, in line with classify_refusal. Other
    // failures from decode, such as a malformed frame or an unfinished job, count as errors.
    const bool healthy = !outcome.failure || (outcome.failure->kind == BatchFailure::Kind::Server &&
                                              outcome.failure->code == static_cast<std::uint16_t>(
                                                                           protocol::ErrorCode::Overload));
    if (healthy) {
        breaker->record_success();
    } else {
        breaker->record_error();
    }
    // Replaces the time taken before decoding, so the reported figure covers the whole call.
    outcome.elapsed = since(start);
    return outcome;
}

// Needs no client state and does not inform the breaker; scan_batch judges the result. Only a
// PollResp in state Complete gets as far as the verdicts. An error frame keeps its raw message
// here, so the caller must pass the outcome through with_server_text_for_log.
BatchOutcome BatchCisClient::decode(std::string_view body, std::size_t files, milliseconds elapsed) {
    auto decoded = protocol::decode_frame(bytes_of(body));
    if (!decoded) return BatchOutcome::all_unresolved(files, protocol_error(decoded.error().to_string()), elapsed);
    if (const auto* frame = std::get_if<protocol::ErrorFrame>(&*decoded)) {
        return BatchOutcome::all_unresolved(files, server_error(*frame), elapsed);
    }
    const auto* poll = std::get_if<protocol::PollResp>(&*decoded);
    if (poll == nullptr) {
        return BatchOutcome::all_unresolved(
            files, protocol_error(fmt::format("unexpected message {}", cloudonly::client::kind_of(*decoded))),
            elapsed);
    }
    if (poll->state != protocol::JobState::Complete) {
        return BatchOutcome::all_unresolved(
            files, protocol_error(fmt::format("state {}, want COMPLETE", protocol::to_string(poll->state))), elapsed);
    }

    // Starting from Unresolved means that a file the service does not mention keeps that outcome.
    BatchOutcome out = BatchOutcome::all_unresolved(files, std::nullopt, elapsed);
    for (const auto& v : poll->verdicts) {
        // Guards the access to answers below. With 3 files the indexes 0 to 2 are valid; a verdict
        // for 3 is skipped and the others still count.
        if (v.index >= files) {
            logging::warn(TARGET, "[cis-batch] server answered out-of-range index {}", v.index);
            continue;
        }
        FileAnswer& answer = out.answers[v.index];
        FileOutcome next;
        switch (v.verdict) {
            // Stores a note and leaves the outcome alone, so a file with nothing else stays
            // Unresolved. The continue goes on with the next verdict and skips the comparison
            // below; a second note for the same file replaces the first.
            case protocol::Verdict::CleanHash: answer.clean_hash_note = v.class_name; continue;
            case protocol::Verdict::White: next = outcome::White{}; break;
            case protocol::Verdict::Black: next = outcome::Black{v.class_name}; break;
            case protocol::Verdict::Injection: next = outcome::Injection{v.class_name}; break;
            case protocol::Verdict::Suspicious: next = outcome::Suspicious{v.class_name}; break;
            case protocol::Verdict::ExtendedSuspicious: next = outcome::ExtendedSuspicious{v.class_name}; break;
            case protocol::Verdict::Unscannable:
                next = outcome::Unscannable{v.class_name.empty() ? std::string("unknown") : v.class_name};
                break;
        }
        // Makes the result independent of the order between different strengths: Suspicious (3)
        // then Black (6) ends as Black, and so does Black then Suspicious, with a warning. On
        // equal strength the earlier one stays, along with its class name.
        if (strength(next) > strength(answer.outcome)) {
            answer.outcome = std::move(next);
        } else {
            logging::warn(TARGET, "[cis-batch] server sent {} for index {} after {}; keeping the stronger outcome",
                          debug_text(next), v.index, debug_text(answer.outcome));
        }
    }
    logging::debug(TARGET, "[cis-batch] {} files answered in {} ms", files, elapsed.count());
    return out;
}

// Hands over this client's own id and token along with the text, so that the helper knows them,
// and limits the result to MAX_DETAIL_BYTES.
std::string BatchCisClient::for_log(std::string_view server_text) const {
    return http::server_text_for_log(server_text, {server_id.value_or(std::string()), token.value_or(std::string())},
                                     MAX_DETAIL_BYTES);
}

// Rewrites just the fields filled from the service's text: the message of Server and of
// Unauthorized with a detail, and the served profile of a mismatch. Other kinds pass unchanged, so
// a new kind that carries such text needs a branch here.
BatchOutcome BatchCisClient::with_server_text_for_log(BatchOutcome outcome) const {
    if (!outcome.failure) return outcome;
    BatchFailure& failure = *outcome.failure;
    if (failure.kind == BatchFailure::Kind::Server || (failure.kind == BatchFailure::Kind::Unauthorized &&
                                                       failure.has_detail)) {
        failure.message = for_log(failure.message);
    } else if (failure.kind == BatchFailure::Kind::ProfileMismatch) {
        failure.served_profile = for_log(failure.served_profile);
    }
    return outcome;
}

}  // namespace cis::batch
