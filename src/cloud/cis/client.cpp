/*
 * Sends file contents to the scan service from a pool of threads and buffers the verdicts until a
 * caller collects them. submit puts a file in a bounded queue, and each uploader thread runs
 * upload_loop with its own HTTP client: it takes a file, posts it, sorts the answer into an
 * UploadOutcome, then updates the counters, the failure streak and the verdict buffer. Client and
 * uploaders meet only in Shared and the flags and counters it points to. One flag, disabled, turns
 * the remaining queued files into skips. Submissions belong between create and close, because
 * close shuts the queue for good.
 */
#include "cloud/cis/client.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "cloud/cis/xauth.hpp"
#include "cloud/http/log_text.hpp"
#include "cloud/http/http.hpp"
#include "base/logging.hpp"
#include "utils/channel.hpp"
#include "utils/text.hpp"

namespace cis::client {

namespace {

constexpr std::string_view LOG_TARGET = "cis::client";
constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(5);
constexpr auto REQUEST_TIMEOUT = std::chrono::seconds(20);
constexpr auto SLOW_UPLOAD = std::chrono::seconds(10);
constexpr std::uint64_t DEFAULT_RETRY_AFTER_SECS = 5;
// Caps the pause the server can ask for: a Retry-After of 3600 still holds an uploader for 10
// seconds only.
constexpr std::uint64_t LONGEST_AUTH_WAIT_SECS = 10;
constexpr auto AUTH_WAIT_STEP = std::chrono::milliseconds(100);
// Pause between two attempts on a full queue in synchronous mode. It also sets how soon a waiting
// submit notices that the client was disabled or that its uploaders are gone.
constexpr auto BLOCKING_SUBMIT_STEP = std::chrono::milliseconds(10);
constexpr auto DRAIN_POLL_STEP = std::chrono::milliseconds(50);
constexpr auto WATCHDOG_POLL_STEP = std::chrono::milliseconds(100);
// Watchdog limit of close() for a client that is not synchronous. A synchronous client derives its
// limit from the queue and pool sizes instead.
constexpr auto CLOSE_LIMIT = std::chrono::seconds(30);
// One blocking upload may take the whole request timeout.
constexpr std::uint64_t BLOCKING_UPLOAD_SECS = 20;

using response::CisVerdict;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Strips every trailing slash first, so a base written with none, one or several gives the same
// upload address.
std::string upload_url(std::string_view base) {
    while (base.ends_with('/')) base.remove_suffix(1);
    return std::string(base) + "/api/v1/scan";
}

// Tab, CR and LF count as control bytes, while bytes from 0x80 up pass. The cast matters: where
// char is signed, such a byte would be negative and wrongly compare as below 0x20.
bool has_control_byte(std::string_view text) {
    return std::ranges::any_of(text, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
}

struct UploadOutcome {
    enum class Kind { Verdicts, InvalidToken, AuthUnavailable, Failed };
    // Failed is the default so that `return {}` in post_submission reports a plain failure without
    // verdicts.
    Kind kind = Kind::Failed;
    std::vector<CisVerdict> verdicts;
    // Filled only for AuthUnavailable, and not yet capped; upload_loop applies the cap.
    std::uint64_t retry_after_secs = 0;
};

}  // namespace

// State held jointly by the client and its uploader threads. Each thread keeps a shared_ptr to it,
// so it lives until the client and the last uploader have let go, whichever ends later. The url,
// server_token, xauth and hooks members are set in create before the first thread starts and are
// only read afterwards, which is why they need no lock.
struct CisClient::Shared {
    utils::BoundedChannel<CisSubmission> queue{QUEUE_CAPACITY};
    std::mutex verdicts_mutex;
    std::vector<CisVerdict> verdicts;
    // Failures since the last success of any uploader. It belongs to the pool, so failures of
    // different threads add up and one success anywhere clears the streak.
    std::atomic<std::uint32_t> consecutive_failures{0};
    // Raised by create before a thread is spawned and lowered by that thread as it ends. Zero
    // therefore also describes a pool that finished normally after the queue was closed.
    std::atomic<std::size_t> live_workers{0};
    std::atomic<bool> worker_death_noticed{false};
    std::shared_ptr<std::atomic<bool>> disabled;
    std::shared_ptr<CisStats> stats;
    std::shared_ptr<std::atomic<bool>> slow_warned;
    std::string url;
    std::string server_token;
    std::optional<xauth::XAuthTokenSource> xauth;
    CisClientHooks hooks;

    // Every uploader has ended: nothing will take a queued file any more.
    bool all_workers_dead() const { return live_workers.load() == 0; }
    // Several scan threads may find the pool dead at the same moment; the exchange lets just one
    // of them log it.
    void disable_for_dead_workers() {
        disabled->store(true);
        if (!worker_death_noticed.exchange(true)) {
            logging::warn(LOG_TARGET, "[CIS] Upload worker died (panic); disabling CIS for this session");
        }
    }
    // Swaps the buffer for an empty one under the lock, so each verdict is handed to exactly one
    // caller even when drains run at the same time.
    std::vector<CisVerdict> take_verdicts() {
        std::lock_guard lock(verdicts_mutex);
        return std::exchange(verdicts, {});
    }
};

namespace {

// An oversized or unreadable body becomes nullopt instead of ending the request here, because the
// caller still has the HTTP status to judge and log.
std::optional<std::string> read_body_capped(const http::Response& answer) {
    if (answer.body) return *answer.body;
    if (answer.body.error().kind == http::BodyError::Kind::TooLarge) {
        logging::warn(LOG_TARGET, "[CIS] Response body exceeds {} bytes, discarding", MAX_RESPONSE_BYTES);
    } else {
        logging::warn(LOG_TARGET, "[CIS] Failed to read response body: {}", answer.body.error().to_string());
    }
    return std::nullopt;
}

// Makes one attempt and classifies it without touching the counters or the failure streak.
// upload_loop may call it twice for one file and counts only the final outcome, which is also why
// the submission is taken as const and stays intact for the second attempt.
UploadOutcome post_submission(http::Client& http, const CisClient::Shared& shared, const CisSubmission& submission,
                              const std::string& filename, const std::optional<std::string>& token) {
    http::Request request;
    request.method = "POST";
    request.url = shared.url;
    request.headers = {{"Content-Type", "application/octet-stream"},
                       {"X-Server-ID", shared.server_token},
                       {"X-Filename", filename},
                       {"X-Username", fmt::format("{}", submission.owner_uid)}};
    if (token) request.headers.push_back({"X-Auth", *token});
    request.body = submission.content;

    auto answer = http.send(request);
    if (!answer) {
        logging::warn(LOG_TARGET, "[CIS] Upload failed: {}", answer.error().to_string());
        return {};
    }
    const int status = answer->status;
    const auto body = read_body_capped(*answer);
    if (status >= 200 && status <= 299) {
        // A 2xx answer counts as a success only if its body was read and parsed. A missing body
        // takes the same error path as a malformed one, so it adds to the failure streak.
        auto parsed = body ? response::CisApiResponse::parse(*body) : std::unexpected(std::string("no body"));
        if (!parsed) {
            logging::warn(LOG_TARGET, "[CIS] Upload got HTTP 200 but unparseable response");
            return {};
        }
        return {UploadOutcome::Kind::Verdicts, std::move(*parsed).into_verdicts(submission.path, submission.sha256),
                0};
    }
    // Without a readable body there is no error text, and an empty optional equals neither string
    // below. A 401 with an oversized body is thus a plain failure and does not lead to a token
    // re-read.
    const auto error = body ? response::error_text(*body) : std::nullopt;
    if (status == 503 && error == "auth_unavailable") {
        return {UploadOutcome::Kind::AuthUnavailable, {}, parse_retry_after(answer->header("Retry-After"))};
    }
    if (status == 401 && error == "invalid_token") return {UploadOutcome::Kind::InvalidToken, {}, 0};
    // The server's text may echo the request, tokens and line feeds included.
    const std::string_view identity = token ? std::string_view(*token) : std::string_view();
    logging::warn(LOG_TARGET, "[CIS] Upload failed: HTTP {}{}", http::status_text(status),
                  error ? fmt::format(" ({})", http::server_text_for_log(*error, {shared.server_token, identity}))
                        : std::string());
    return {};
}

// The identity token for the next upload: the cached one, or a fresh read.
void refresh_token(const CisClient::Shared& shared, std::optional<std::string>& token, bool& last_read_failed) {
    if (!shared.xauth || token) return;
    auto read = shared.xauth->read();
    if (read) {
        token = std::move(*read);
        last_read_failed = false;
        return;
    }
    if (!last_read_failed) {
        logging::warn(LOG_TARGET, "[CIS] X-Auth enabled but vxid token unavailable ({}); sending X-Server-ID only",
                      read.error().to_string());
    }
    last_read_failed = true;
}

// Sleeps in short steps so that the breaker, the close watchdog or another switch-off ends the
// pause within about one step instead of after the full time.
void wait_after_auth_unavailable(const CisClient::Shared& shared, std::uint64_t secs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    while (std::chrono::steady_clock::now() < until && !shared.disabled->load()) {
        std::this_thread::sleep_for(AUTH_WAIT_STEP);
    }
}

void record_failure(CisClient::Shared& shared) {
    shared.stats->errors.fetch_add(1);
    shared.consecutive_failures.fetch_add(1);
}

// Body of an uploader thread, which runs until the queue is closed and empty. A disabled client
// does not end the loop: the thread keeps taking files and counts them as skipped, so that
// in_flight falls to zero and waiting drains can return.
void upload_loop(const std::shared_ptr<CisClient::Shared>& shared_ptr, http::Client& http) {
    CisClient::Shared& shared = *shared_ptr;
    // Lowered however the thread ends, so the others can tell when nobody is left.
    struct LiveWorker {
        CisClient::Shared& shared;
        ~LiveWorker() { shared.live_workers.fetch_sub(1); }
    } live{shared};
    std::optional<std::string> token;
    bool last_read_failed = false;

    while (auto submission = shared.queue.receive()) {
        // Declared before the disabled check so that every way out of the iteration, including
        // `continue` and an exception, lowers in_flight. It runs at the end of the iteration,
        // after the verdicts are stored; drain_pending relies on this order, since zero in flight
        // must mean that the verdicts are already in the buffer.
        struct Finished {
            CisStats& stats;
            ~Finished() { stats.in_flight.fetch_sub(1); }
        } finished{*shared.stats};
        if (shared.disabled->load()) {
            shared.stats->skipped.fetch_add(1);
            continue;
        }
        if (shared.hooks.before_upload) shared.hooks.before_upload(*submission);
        const std::string filename = encode_filename(submission->path);
        refresh_token(shared, token, last_read_failed);

        const auto start = std::chrono::steady_clock::now();
        auto outcome = post_submission(http, shared, *submission, filename, token);
        // A rejected token may just be an outdated copy, so it is read again and the same file is
        // sent once more. The dereference of xauth below is valid because a token can only have
        // come from it. Without a token there is nothing to renew, and the 401 goes straight to
        // the switch.
        if (outcome.kind == UploadOutcome::Kind::InvalidToken && token) {
            logging::info(LOG_TARGET, "[CIS] 401 invalid_token \u2014 re-reading vxid token and retrying once");
            if (auto read = shared.xauth->read()) {
                token = std::move(*read);
            } else {
                token.reset();
                logging::warn(LOG_TARGET, "[CIS] vxid token re-read failed ({}); retrying without X-Auth",
                              read.error().to_string());
            }
            outcome = post_submission(http, shared, *submission, filename, token);
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        const std::chrono::milliseconds slow = shared.hooks.slow_upload_threshold.value_or(SLOW_UPLOAD);
        // The measured time covers both attempts and the token re-read between them. The flag is
        // shared by the pool, so one warning is logged until rearm_notices clears it.
        if (elapsed >= slow && !shared.slow_warned->exchange(true)) {
            logging::warn(LOG_TARGET,
                          "[CIS] Endpoint is slow: an upload took {:.1f}s (>{}s). In cis_sync_upload mode scan time "
                          "scales with this latency and is not otherwise bounded \u2014 a slow CIS makes slow scans.",
                          std::chrono::duration<double>(elapsed).count(),
                          std::chrono::duration_cast<std::chrono::seconds>(slow).count());
        }

        switch (outcome.kind) {
            case UploadOutcome::Kind::Verdicts: {
                // A usable answer counts as submitted even when it carries no verdict, and it ends
                // the failure streak of the whole pool.
                shared.stats->submitted.fetch_add(1);
                shared.consecutive_failures.store(0);
                if (!outcome.verdicts.empty()) {
                    std::lock_guard lock(shared.verdicts_mutex);
                    shared.verdicts.insert(shared.verdicts.end(), std::make_move_iterator(outcome.verdicts.begin()),
                                           std::make_move_iterator(outcome.verdicts.end()));
                }
                break;
            }
            case UploadOutcome::Kind::InvalidToken:
                logging::warn(LOG_TARGET, "[CIS] Upload rejected: 401 invalid_token");
                // Reached when the retry was rejected too or no token was sent. Dropping the
                // cached token makes refresh_token read the source again before the next file.
                token.reset();
                record_failure(shared);
                break;
            case UploadOutcome::Kind::AuthUnavailable: {
                const std::uint64_t wait = std::min(outcome.retry_after_secs, LONGEST_AUTH_WAIT_SECS);
                logging::warn(LOG_TARGET,
                              "[CIS] Upload failed: HTTP 503 (auth_unavailable), waiting {}s before next upload", wait);
                record_failure(shared);
                // The file is still counted in in_flight during this pause, so a drain can wait on
                // it. Only this uploader pauses; the others carry on.
                wait_after_auth_unavailable(shared, wait);
                break;
            }
            case UploadOutcome::Kind::Failed: record_failure(shared); break;
        }

        const std::uint32_t failures = shared.consecutive_failures.load();
        // The count is read after any pause above, so a success of another uploader in the
        // meantime can keep the breaker from tripping. The exchange lets one thread log the trip.
        // Uploads already running in other threads are not cut short.
        if (failures >= BREAKER_THRESHOLD && !shared.disabled->exchange(true)) {
            logging::warn(LOG_TARGET,
                          "[CIS] Circuit breaker tripped after {} consecutive errors across the uploader pool, "
                          "disabling CIS",
                          failures);
        }
    }
    logging::debug(LOG_TARGET, "[CIS] Upload worker exiting (channel closed)");
}

std::string quoted_paths(const std::vector<CisVerdict>& verdicts) {
    std::string out = "[";
    for (std::size_t i = 0; i < verdicts.size(); ++i) {
        if (i > 0) out += ", ";
        out += utils::quoted(verdicts[i].path);
    }
    return out + "]";
}

}  // namespace

// The percent sign is escaped as well, so that a literal one cannot be mistaken for an escape:
// "100%" becomes "100%25". The loop works on bytes, not characters, so "é" becomes "%C3%A9". The
// result holds printable ASCII only and can stand in a header.
std::string encode_filename(std::string_view path) {
    const std::string text = utils::decode_utf8_lossy(path);
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b <= 0x7E && c != '%') {
            out += c;
        } else {
            out += fmt::format("%{:02X}", b);
        }
    }
    return out;
}

std::uint64_t parse_retry_after(std::optional<std::string_view> value) {
    if (!value) return DEFAULT_RETRY_AFTER_SECS;
    const bool printable = std::ranges::all_of(*value, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b >= 0x20 && b <= 0x7E) || c == '\t';
    });
    // This check looks at the whole value before trimming, so a stray control byte or non-ASCII
    // byte anywhere gives the default even when the rest is a number.
    if (!printable) return DEFAULT_RETRY_AFTER_SECS;
    std::string_view text = *value;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    // One leading plus sign is accepted: "+7" gives 7, while "+" alone, "++7", "-7" and the date
    // form of the header all give the default.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return DEFAULT_RETRY_AFTER_SECS;
    std::uint64_t secs = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return DEFAULT_RETRY_AFTER_SECS;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. UINT64_MAX ends in 5, so with its first 19 digits
        // in secs a last digit of 5 still fits, while 6 lowers the bound by one and gives the
        // default.
        if (secs > (UINT64_MAX - digit) / 10) return DEFAULT_RETRY_AFTER_SECS;
        secs = secs * 10 + digit;
    }
    return secs;
}

CisClient::CisClient() = default;

// Must not wait for the uploaders, since a request may take many seconds. Verdicts still in the
// buffer have no reader left, so their paths are logged; after close() the buffer has normally
// been emptied and nothing is reported.
CisClient::~CisClient() {
    if (!shared_) return;
    {
        std::lock_guard lock(shared_->verdicts_mutex);
        if (!shared_->verdicts.empty()) {
            logging::warn(LOG_TARGET,
                          "[CIS] Discarding {} undelivered verdict(s) on client shutdown (files re-detect on next "
                          "scan): {}",
                          shared_->verdicts.size(), quoted_paths(shared_->verdicts));
        }
    }
    // The uploaders finish what is queued on their own; their handles detach here.
    shared_->queue.close();
}

std::expected<std::shared_ptr<CisClient>, utils::Error> CisClient::create(
    std::string_view endpoint, std::string_view token, bool synchronous,
    std::optional<std::filesystem::path> xauth_token_path, std::size_t concurrency, CisClientHooks hooks) {
    // Checked before anything is built, because the token goes unescaped into a header of every
    // request, where a line feed would end the header early.
    if (has_control_byte(token)) {
        return std::unexpected(utils::Error(
            "the --cloud-assist token contains a control character (CR, LF or another byte below 0x20, or 0x7F) "
            "and cannot be sent in a request header"));
    }
    http::ClientOptions options;
    options.connect_timeout = CONNECT_TIMEOUT;
    // Read here because hooks is moved into Shared further down.
    options.request_timeout = hooks.request_timeout.value_or(REQUEST_TIMEOUT);
    options.max_body = MAX_RESPONSE_BYTES;
    const std::size_t count = std::max<std::size_t>(concurrency, 1);
    std::vector<std::shared_ptr<http::Client>> connections;
    // All HTTP clients are built before the first thread starts, so a failure here returns with
    // nothing to stop or undo.
    for (std::size_t i = 0; i < count; ++i) {
        auto built = http::Client::create(options);
        if (!built) {
            return std::unexpected(utils::Error(fmt::format("HTTP request failed: {}", built.error().to_string())));
        }
        connections.push_back(std::make_shared<http::Client>(std::move(*built)));
    }

    auto client = std::make_shared<CisClient>();
    client->workers = count;
    client->synchronous = synchronous;
    auto shared = std::make_shared<Shared>();
    // These three are the client's own objects, not copies: a switch-off by a caller reaches the
    // uploaders, and the counters and flags stay valid for them after the client is gone.
    shared->disabled = client->disabled;
    shared->stats = client->stats;
    shared->slow_warned = client->slow_endpoint_noticed;
    shared->url = upload_url(endpoint);
    shared->server_token = std::string(token);
    if (xauth_token_path) shared->xauth = xauth::XAuthTokenSource{std::move(*xauth_token_path)};
    shared->hooks = std::move(hooks);
    client->shared_ = shared;

    for (std::size_t i = 0; i < count; ++i) {
        // Raised before the spawn, because a thread that ended at once would otherwise lower the
        // count below zero and wrap it around. A failed spawn takes the increment back.
        shared->live_workers.fetch_add(1);
        auto spawned = utils::spawn_thread(fmt::format("cis-uploader-{}", i), 0,
                                           [shared, connection = connections[i]] { upload_loop(shared, *connection); });
        if (!spawned) {
            shared->live_workers.fetch_sub(1);
            // The threads already started see the queue closed and end.
            shared->queue.close();
            return std::unexpected(
                utils::Error(fmt::format("Failed to spawn upload thread: {}", spawned.error().message())));
        }
        client->threads_.push_back(std::move(*spawned));
    }
    return client;
}

// Clears the notices only. The disabled flag and the failure streak stay as they are, so a client
// whose breaker has tripped remains off in later jobs.
void CisClient::rearm_notices() {
    drain_give_up_noticed.store(false);
    slow_endpoint_noticed->store(false);
}

// Counts the file as in flight before offering it to the queue. The other order would let a fast
// uploader finish and lower the unsigned counter before it was raised, and a drain could see zero
// while a file was queued. Each refusal after that point must go through `refuse`, which takes the
// count back.
void CisClient::submit(std::string path, std::string content, std::uint32_t owner_uid, std::string sha256_hex) {
    // A client without uploaders, or one already closed, ignores the file without counting it.
    if (!shared_ || shared_->queue.closed()) return;
    if (is_disabled() || content.empty() || content.size() > MAX_UPLOAD_BYTES) {
        skipped.fetch_add(1);
        return;
    }
    in_flight.fetch_add(1);
    // Taken before the content is moved away in the next statement; it is added to `bytes` only
    // once the queue has accepted the file.
    const std::size_t length = content.size();
    CisSubmission submission{std::move(path), std::move(content), std::move(sha256_hex), owner_uid};
    const auto refuse = [this] {
        in_flight.fetch_sub(1);
        skipped.fetch_add(1);
    };
    for (;;) {
        switch (shared_->queue.try_send(submission)) {
            case utils::SendResult::Sent: bytes.fetch_add(length); return;
            case utils::SendResult::Closed:
                logging::debug(LOG_TARGET, "[CIS] Worker disconnected, skipping file {}",
                               utils::quoted(submission.path));
                refuse();
                return;
            case utils::SendResult::Full:
                if (!synchronous) {
                    logging::debug(LOG_TARGET, "[CIS] Channel full, skipping file {}", utils::quoted(submission.path));
                    refuse();
                    return;
                }
                // With no uploader left the queue never drains: waiting would hang the scan.
                if (shared_->all_workers_dead()) shared_->disable_for_dead_workers();
                // Checked on every round, so a waiting scan thread is released when the breaker
                // trips, a caller switches CIS off or the line above has just found the pool dead.
                if (is_disabled()) {
                    refuse();
                    return;
                }
                std::this_thread::sleep_for(BLOCKING_SUBMIT_STEP);
                break;
        }
    }
}

// Polls the in_flight counter, so it can overrun the limit by about one poll step. With a limit of
// zero it returns at once with what is there. Uploads still running are not cancelled; their
// verdicts land in the buffer for a later drain.
std::vector<CisVerdict> CisClient::drain_pending(std::chrono::milliseconds limit,
                                                 const std::function<bool()>& interrupted) {
    if (!shared_) return {};
    const auto start = std::chrono::steady_clock::now();
    const auto deadline_passed = [&] { return std::chrono::steady_clock::now() - start >= limit; };
    while (in_flight.load() > 0) {
        if (deadline_passed()) break;
        if (interrupted && interrupted()) break;
        // A queued file stays counted in in_flight when no thread is left to take it, so without
        // this check the wait would last for the whole limit.
        if (shared_->all_workers_dead()) {
            shared_->disable_for_dead_workers();
            break;
        }
        std::this_thread::sleep_for(DRAIN_POLL_STEP);
    }
    const std::uint64_t pending = in_flight.load();
    // Being interrupted or finding the pool dead is not reported as a timeout, unless the limit
    // has passed as well. The first timeout since the last re-arming is a warning, later ones are
    // debug lines.
    if (pending > 0 && deadline_passed()) {
        if (!drain_give_up_noticed.exchange(true)) {
            logging::warn(LOG_TARGET,
                          "[CIS] Verdict wait exceeded {}s with {} uploads still in flight; late verdicts will be "
                          "applied on subsequent notify jobs",
                          std::chrono::duration_cast<std::chrono::seconds>(limit).count(), pending);
        } else {
            logging::debug(LOG_TARGET, "[CIS] drain_pending gave up after {:.2f}s with {} uploads still in flight",
                           seconds_since(start), pending);
        }
    }
    return drain_verdicts();
}

std::vector<CisVerdict> CisClient::drain_verdicts() {
    return shared_ ? shared_->take_verdicts() : std::vector<CisVerdict>{};
}

// Closes the queue first, since the uploaders end only when it is closed and empty, and then joins
// them. The counters and the verdict buffer are read after the joins, so they include what the
// last uploads brought in.
CisCloseOutcome CisClient::close() {
    if (shared_) {
        shared_->queue.close();
        // Taking the handles out leaves threads_ empty, so a second call finds no thread to join.
        auto threads = std::exchange(threads_, {});
        const auto n = static_cast<std::uint64_t>(std::max<std::size_t>(workers, 1));
        // The synchronous limit allows for a full queue plus one running upload per thread, shared
        // among n threads and rounded up. With n = 4 that is (4 + 10 + 3) / 4 = 4 rounds of 20
        // seconds, so 80 seconds; with n = 1 it is 11 rounds, so 220.
        const std::chrono::milliseconds limit = shared_->hooks.close_watchdog_limit.value_or(
            synchronous ? std::chrono::seconds(BLOCKING_UPLOAD_SECS * ((n + QUEUE_CAPACITY + n - 1) / n))
                        : std::chrono::seconds(CLOSE_LIMIT));
        // Held through a shared_ptr because the watchdog may still be asleep when close() returns,
        // and must find the flag alive when it wakes.
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::function<std::chrono::steady_clock::time_point()> clock = shared_->hooks.close_clock;
        if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
        const auto start = clock();
        // Never joined: it ends by itself once `done` is set or the limit has passed.
        (void)utils::spawn_thread("cis-close-watchdog", 0, [disabled = disabled, done, until = start + limit, clock] {
            while (!done->load()) {
                if (clock() >= until) {
                    // This does not stop the joins below. It makes the uploaders skip what is
                    // still queued and cut short a pause after a 503, while an upload already
                    // running goes on until it is answered or times out.
                    disabled->store(true);
                    return;
                }
                std::this_thread::sleep_for(WATCHDOG_POLL_STEP);
            }
        });
        for (auto& thread : threads) {
            if (!thread.joinable()) continue;
            if (auto joined = thread.join(); !joined) logging::warn(LOG_TARGET, "[CIS] Worker thread panicked");
        }
        const double took = std::chrono::duration<double>(clock() - start).count();
        logging::debug(LOG_TARGET, "[CIS] {} worker thread(s) joined in {:.2f}s", threads.size(), took);
        done->store(true);
        const double limit_secs = std::chrono::duration<double>(limit).count();
        if (took > limit_secs) {
            logging::warn(LOG_TARGET, "[CIS] Worker close took {:.1f}s (exceeded {}s {} timeout)", took,
                          fmt::format("{:g}", limit_secs), synchronous ? "sync drain" : "close");
        }
    }
    const std::uint64_t s = submitted.load(), e = errors.load(), k = skipped.load();
    if (shared_) {
        if (s == 0 && e == 0 && k == 0) {
            logging::debug(LOG_TARGET, "[CIS] Summary: no submissions this scan");
        } else {
            logging::info(LOG_TARGET, "[CIS] Summary: submitted={}, errors={}, skipped={}, bytes={}", s, e, k,
                          bytes.load());
        }
    }
    return CisCloseOutcome{drain_verdicts(), s, e, k};
}

}  // namespace cis::client
