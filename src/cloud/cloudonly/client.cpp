/*
 * Carries one batch of files to the scan endpoint and collects its verdicts.
 * submit_and_poll_interruptible() posts the batch, either streamed through a writer thread or as
 * one prebuilt buffer, then polls the job until it ends. Each reply goes through classify(), and
 * the loops turn its class into a retry, a wait or an end; finish() then splits the files into
 * verdicts and unresolved indices, whatever the end was. The breaker is shared state: failures
 * count up in it, good answers reset the count, and once it is open the loops stop at their next
 * check. cancel_scan() is a separate single request tied to the same scan id.
 */
#include "cloud/cloudonly/client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <zstd.h>

#include "base/logging.hpp"
#include "cloud/http/log_text.hpp"
#include "utils/error.hpp"
#include "utils/hex.hpp"
#include "utils/text.hpp"
#include "utils/unique_fd.hpp"

namespace cloudonly::client {

namespace {

constexpr std::string_view LOG_TARGET = "cloudonly::client";

}  // namespace

// Streaming is on by default: an unset or blank value keeps it on, and so does any word outside
// the four below. The comparison ignores case and surrounding blanks, so " Off " turns it off
// while "2" does not.
bool StreamState::enabled_by(const char* raw) {
    if (raw == nullptr) return true;
    std::string value(utils::trim_unicode_whitespace(raw));
    if (value.empty()) return true;
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return !(value == "0" || value == "no" || value == "off" || value == "false");
}

std::array<std::uint8_t, 16> random_scan_id() {
    std::array<std::uint8_t, 16> id{};
    int err = 0;
    utils::UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (fd) {
        std::size_t got = 0;
        // A read may return fewer bytes than asked for, so the loop continues at the offset
        // reached. An early end of input has no errno of its own and is reported as EIO.
        while (got < id.size()) {
            ssize_t n = ::read(fd.get(), id.data() + got, id.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                err = n < 0 ? errno : EIO;
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        if (got == id.size()) return id;
    } else {
        err = errno;
    }
    logging::warn(LOG_TARGET, "[cloud-only] cannot read /dev/urandom ({}); scan_id falls back to clock+pid",
                  utils::os_error_text(err));
    // The nanoseconds since the epoch as a 128-bit little-endian number: a signed
    // 64-bit count fills the low eight bytes, the high ones stay zero.
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    auto low = nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0;
    for (std::size_t i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(low >> (8 * i));
    for (std::size_t i = 8; i < id.size(); ++i) id[i] = 0;
    auto pid = static_cast<std::uint32_t>(::getpid());
    // The pid goes into bytes 8 to 11, which the clock leaves at zero, so two processes that read
    // the same time still get different ids. Pid 0x1234 gives id[8] = 0x34 and id[9] = 0x12. Bytes
    // from a partial random read have been overwritten by then.
    for (std::size_t i = 0; i < 4; ++i) id[8 + i] ^= static_cast<std::uint8_t>(pid >> (8 * i));
    return id;
}

std::string_view to_string(JobEnd end) {
    switch (end) {
        case JobEnd::VersionMismatch: return "VersionMismatch";
        case JobEnd::DictMismatch: return "DictMismatch";
        case JobEnd::BreakerOpen: return "BreakerOpen";
        case JobEnd::PayloadTooLarge: return "PayloadTooLarge";
        case JobEnd::JobFailed: return "JobFailed";
        case JobEnd::UnknownJob: return "UnknownJob";
        case JobEnd::DeadlineExceeded: return "DeadlineExceeded";
        case JobEnd::Interrupted: return "Interrupted";
        case JobEnd::Unauthorized: return "Unauthorized";
    }
    return "Unknown";
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The start is fixed by the first call, not by the launch of the process, and initialisation of
// the local static is thread-safe. Values of process_clock_ms() are therefore only good for
// comparison with one another.
const Clock::time_point& process_start() {
    static const Clock::time_point start = Clock::now();
    return start;
}

std::string hex16(const std::array<std::uint8_t, 16>& id) {
    return utils::hex::encode_bytes(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
}

// The time left until `deadline`, kept within 1 ms and the longest one request may take.
milliseconds request_timeout(Clock::time_point deadline, milliseconds longest) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    // A deadline already past gives 1 ms rather than zero or a negative time. The inner max keeps
    // the upper bound from falling below the lower one, which std::clamp does not allow.
    return std::clamp(left, milliseconds(1), std::max(longest, milliseconds(1)));
}

std::string duration_text(milliseconds wait) {
    if (wait.count() % 1000 == 0) return fmt::format("{}s", wait.count() / 1000);
    return fmt::format("{}ms", wait.count());
}

}  // namespace

std::uint64_t process_clock_ms() {
    const auto elapsed = Clock::now() - process_start();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(elapsed).count());
}

std::uint32_t BreakerState::record_error(std::uint64_t now_ms) {
    const std::uint32_t n = consecutive_errors.fetch_add(1) + 1;
    // exchange() returns the former value, so among threads that pass the threshold together only
    // the one that flips the flag records the time and logs.
    if (n >= BREAKER_THRESHOLD && !open.exchange(true)) {
        opened_at_ms.store(now_ms);
        logging::warn(LOG_TARGET,
                      "[cloud] circuit breaker opened after {} consecutive errors; one probe every {}ms until it "
                      "recovers",
                      n, probe_interval_ms);
    }
    return n;
}

bool BreakerState::allows_request(std::uint64_t now_ms) {
    if (!open.load()) return true;
    std::uint64_t opened = opened_at_ms.load();
    // A caller may hold a time taken just before another thread moved opened_at_ms forward. The
    // unsigned difference would then wrap to a huge number and release a probe, so it counts as
    // zero.
    const std::uint64_t elapsed = now_ms > opened ? now_ms - opened : 0;
    if (elapsed < probe_interval_ms) return false;
    // The exchange succeeds for one caller per interval: it moves the start to now, and a rival
    // that read the old value fails and is refused. The breaker stays open meanwhile;
    // record_success() is what closes it.
    if (!opened_at_ms.compare_exchange_strong(opened, now_ms)) return false;
    logging::debug(LOG_TARGET, "[cloud] circuit breaker half-open: releasing one probe request");
    return true;
}

void BreakerState::record_success() {
    consecutive_errors.store(0);
    if (open.exchange(false)) logging::warn(LOG_TARGET, "[cloud] circuit breaker closed: probe succeeded, traffic resumes");
}

// The limit checks, the buffered upload and the streamed upload all convert paths through this
// function. They must agree, because the conversion can change the length and the frame limit
// applies to the converted bytes.
std::string wire_path(std::string_view path) { return utils::decode_utf8_lossy(path); }

// Compares each value with the width of its field in the frame; a value exactly at the limit still
// fits. submit_and_poll_interruptible() calls this before either encoder runs, and the streamed
// one relies on it when it narrows the file count to 32 bits.
bool fits_frame_limits(std::span<const batch::CandidateFile> files) {
    return files.size() <= protocol::MAX_FILE_COUNT && std::ranges::all_of(files, [](const batch::CandidateFile& f) {
        return f.content.size() <= UINT32_MAX && wire_path(f.path).size() <= protocol::MAX_PATH_LEN;
    });
}

// The views borrow from both `files` and `paths`, so the caller keeps the two alive and unchanged
// while it uses them. All paths are stored before the first view is made; growing the vector
// afterwards could move the strings and leave views dangling.
std::vector<protocol::FileView> wire_views(std::span<const batch::CandidateFile> files,
                                           std::vector<std::string>& paths) {
    paths.clear();
    paths.reserve(files.size());
    for (const auto& f : files) paths.push_back(wire_path(f.path));
    std::vector<protocol::FileView> views;
    views.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        views.push_back({paths[i], &files[i].sha256, files[i].content, files[i].size});
    }
    return views;
}

// Reads the header as a plain number of seconds. "7" and "+7" give 7000 ms and "60" gives
// MAX_BACKOFF, while a missing header, an HTTP date or a number beyond 64 bits gives the 5 s
// fallback.
milliseconds retry_after_wait(const http::Response& response) {
    constexpr milliseconds fallback(5000);
    const auto raw = response.header("Retry-After");
    if (!raw) return fallback;
    for (const char c : *raw) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return fallback;
    }
    std::string_view text = *raw;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return fallback;
    std::uint64_t seconds = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return fallback;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests whether seconds * 10 + digit would still fit before computing it, since unsigned
        // overflow would wrap silently to a small wait.
        if (seconds > (UINT64_MAX - digit) / 10) return fallback;
        seconds = seconds * 10 + digit;
    }
    // The cap is applied before the conversion to milliseconds, so the multiplication only sees
    // values below 10 and cannot overflow.
    return seconds >= 10 ? MAX_BACKOFF : milliseconds(seconds * 1000);
}

// The frame is extra detail for a refusal that the status code has already decided. An unreadable,
// oversized or undecodable body, or a message of another type, therefore just gives nothing.
std::optional<protocol::ErrorFrame> error_frame_of(const http::Response& response) {
    const auto body = read_body_capped(response);
    if (!body) return std::nullopt;
    auto decoded = protocol::decode_frame(
        std::span(reinterpret_cast<const std::uint8_t*>(body->data()), body->size()));
    if (!decoded) return std::nullopt;
    if (auto* frame = std::get_if<protocol::ErrorFrame>(&*decoded)) return std::move(*frame);
    return std::nullopt;
}

milliseconds jittered(milliseconds wait, std::uint32_t r) {
    // Spreads the wait over 80 to 120 percent so that clients do not retry in step. For 1000 ms, r
    // = 0 gives 800, r = 200 gives 1000 and r = 400 gives 1200; r = 401 starts again at 800.
    return milliseconds(wait.count() * (800 + static_cast<std::int64_t>(r % 401)) / 1000);
}

// Waits for the jittered time in slices of at most 100 ms and asks `interrupt` before the first
// and after each one, so a cancel is noticed soon even in a long wait. An empty `interrupt` counts
// as no cancel.
SleepOutcome sleep_until(milliseconds wait, Clock::time_point deadline, const std::function<bool()>& interrupt) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    std::uint32_t r = 0;
    if (since_epoch.count() > 0) {
        const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
        r = static_cast<std::uint32_t>((nanos % 1'000'000'000) % 401);
    }
    const auto scaled = jittered(wait, r);
    const auto now = Clock::now();
    // A wait that would reach the deadline is not begun: with 900 ms left and a scaled wait of
    // 1000 ms the answer is Deadline at once, as no request could follow the sleep.
    if (now >= deadline || scaled >= deadline - now) return SleepOutcome::Deadline;
    const auto ask = [&] { return interrupt && interrupt(); };
    if (ask()) return SleepOutcome::Interrupted;
    const auto target = now + scaled;
    for (auto t = Clock::now(); t < target; t = Clock::now()) {
        std::this_thread::sleep_for(std::min<Clock::duration>(target - t, milliseconds(100)));
        if (ask()) return SleepOutcome::Interrupted;
    }
    return SleepOutcome::Slept;
}

// The view points into `response`, which must outlive it. Nothing means either that the body
// failed to arrive or that it is over the cap; cancel_scan() looks at response.body again to tell
// the two apart.
std::optional<std::string_view> read_body_capped(const http::Response& response) {
    if (!response.body || response.body->size() > MAX_RESPONSE_BODY) return std::nullopt;
    return std::string_view(*response.body);
}

std::string_view kind_of(const protocol::Message& message) {
    constexpr std::array<std::string_view, 9> names = {
        "SubmitReq (client->server only)",
        "SubmitReqCompressed (client->server only)",
        "SubmitResp",
        "PollResp",
        "Error",
        "ScanSubmitReq (client->server only)",
        "ScanSubmitReqCompressed (client->server only)",
        "CancelReq (client->server only)",
        "CancelResp (not a submit/poll response)",
    };
    // The names are picked by variant index, so the list must follow the order of the alternatives
    // in protocol::Message. at() throws if the index lies beyond the list.
    return names.at(message.index());
}

std::expected<std::shared_ptr<CloudOnlyClient>, utils::Error> CloudOnlyClient::with_breaker(
    const CloudOnlyConfig& config, LoadedDict dict, std::shared_ptr<BreakerState> breaker) {
    auto client = std::make_shared<CloudOnlyClient>();
    // This client is thrown away: it is built only so that unusable options fail here and not at
    // the first upload. Requests create their own client later, because each needs its own
    // timeout.
    auto probe = http::Client::create(client->http_options);
    if (!probe) return std::unexpected(utils::Error(probe.error().to_string()));
    std::string_view base = config.endpoint;
    while (base.ends_with('/')) base.remove_suffix(1);
    client->base = std::string(base);
    client->dict = std::move(dict);
    client->server_id = config.server_id;
    client->xauth = config.xauth;
    client->deadline = config.deadline;
    client->poll_floor = config.poll_floor;
    client->breaker = std::move(breaker);
    return client;
}

// Error frame messages pass through here before they reach a log line. The two identity values
// that request_headers() sends go along with the text.
std::string CloudOnlyClient::for_log(std::string_view server_text) const {
    return http::server_text_for_log(server_text, {server_id.value_or(std::string()), xauth.value_or(std::string())});
}

std::vector<http::Header> CloudOnlyClient::request_headers(bool with_content_type) const {
    std::vector<http::Header> headers;
    if (server_id) headers.push_back({"X-Server-ID", *server_id});
    if (xauth) headers.push_back({"X-Auth", *xauth});
    if (with_content_type) headers.push_back({"Content-Type", "application/octet-stream"});
    return headers;
}

// Sorts a reply into a decoded message, Retryable, Terminal or Shed without touching the breaker;
// counting is left to the callers. An error frame in a 2xx reply comes back as a message for the
// caller to interpret. For other statuses the code decides, and a frame is read only to add detail
// to 401 and 429.
Classification CloudOnlyClient::classify(const std::expected<http::Response, http::HttpError>& sent) const {
    if (!sent) return classified::Retryable{fmt::format("transport: {}", sent.error().to_string())};
    const http::Response& response = *sent;
    if (response.status == 401) {
        const auto frame = error_frame_of(response);
        const std::string detail = frame && !frame->msg.empty() ? " " + for_log(frame->msg) : std::string();
        logging::warn(LOG_TARGET,
                      "[cloud-only] endpoint rejected our credentials (HTTP 401{}); this batch scans "
                      "locally and the next one will try again — the client holds no re-readable "
                      "token source, so it cannot refresh and retry",
                      detail);
        return classified::Terminal{JobEnd::Unauthorized};
    }
    if (response.status == 429) {
        const auto frame = error_frame_of(response);
        // The overload mark only changes the log text. The wait is the same whether the 429 comes
        // from the endpoint itself or from something in between.
        return classified::Shed{retry_after_wait(response), frame && frame->code == protocol::ErrorCode::Overload};
    }
    if (response.status == 413) return classified::Terminal{JobEnd::PayloadTooLarge};
    if (response.status >= 200 && response.status <= 299) {
        if (!response.body) {
            if (response.body.error().kind == http::BodyError::Kind::TooLarge) {
                return classified::Retryable{fmt::format("response body over {} bytes", MAX_RESPONSE_BODY + 1)};
            }
            return classified::Retryable{fmt::format("body read: {}", response.body.error().to_string())};
        }
        const std::string& body = *response.body;
        if (body.size() > MAX_RESPONSE_BODY) return classified::Retryable{fmt::format("response body {} bytes", body.size())};
        auto decoded =
            protocol::decode_frame(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
        if (!decoded) return classified::Retryable{fmt::format("malformed frame: {}", decoded.error().to_string())};
        return std::move(*decoded);
    }
    // Takes in the statuses not handled above, redirects and server errors alike. Their bodies are
    // not decoded, so an error frame sent with a 500 is treated as a plain HTTP failure.
    return classified::Retryable{fmt::format("HTTP {}", http::status_text(response.status))};
}

// The count lives in the shared breaker, so failures of other jobs that use it add up with this
// one. The logged number can pass the threshold when several jobs fail at the same time.
void CloudOnlyClient::record_error(std::string_view text) const {
    const std::uint32_t n = breaker->consecutive_errors.fetch_add(1) + 1;
    logging::warn(LOG_TARGET, "[cloud-only] error {}/{}: {}", n, BREAKER_THRESHOLD, text);
    if (n >= BREAKER_THRESHOLD) {
        // Only the failure that flips the flag says so: an operator needs to see once
        // why cloud-only scanning stopped, not once per later failure.
        if (!breaker->open.exchange(true)) {
            logging::warn(LOG_TARGET, "[cloud-only] circuit breaker opened after {} consecutive errors", n);
        }
    }
}

void CloudOnlyClient::note_shed(milliseconds wait, bool overload, std::string_view phase) const {
    // A 429 shows that the endpoint is reachable and answering, so it clears the error count and
    // closes the breaker if it was open.
    breaker->record_success();
    logging::warn(LOG_TARGET,
                  "[cloud-only] {}: endpoint is shedding (HTTP 429{}), waiting {} before retry; this is not counted "
                  "against the circuit breaker",
                  phase, overload ? ", OVERLOAD frame" : ", no frame — may be an intermediary", duration_text(wait));
}

// Each index from 0 to file_count - 1 lands in exactly one of the two lists. Verdicts that arrived
// before a deadline or an interrupt are kept, and a file the server rejected stays unresolved even
// if a verdict came for it. Without an `end`, unresolved files are still possible.
JobOutcome CloudOnlyClient::finish(const std::vector<std::optional<JobVerdict>>& verdicts,
                                   const std::vector<bool>& rejected, std::size_t file_count,
                                   std::optional<JobEnd> end) const {
    JobOutcome outcome;
    for (std::size_t i = 0; i < file_count; ++i) {
        const bool has = i < verdicts.size() && verdicts[i].has_value();
        const bool refused = i < rejected.size() && rejected[i];
        if (has && !refused) {
            outcome.verdicts.push_back(*verdicts[i]);
        } else {
            outcome.unresolved.push_back(static_cast<std::uint32_t>(i));
        }
    }
    outcome.end = end;
    // Another attempt with the same protocol and dictionary would meet the same refusal, so the
    // breaker opens at once instead of waiting for the error count.
    if (end == JobEnd::VersionMismatch || end == JobEnd::DictMismatch) {
        if (!breaker->open.exchange(true)) {
            logging::warn(LOG_TARGET, "[cloud-only] circuit breaker opened: Some({}) is not retryable", to_string(*end));
        }
    }
    return outcome;
}

JobOutcome CloudOnlyClient::submit_and_poll_interruptible(CloudOnlyScan& scan,
                                                          std::span<const batch::CandidateFile> files,
                                                          Clock::time_point deadline_at,
                                                          const std::function<bool()>& interrupt) const {
    const std::size_t n = files.size();
    if (n == 0) return {};
    // Set before the first request leaves, so that a cancel from another thread is not skipped
    // while the upload is under way. It remains set when the job ends below without sending
    // anything.
    scan.submitted.store(true);
    std::vector<std::optional<JobVerdict>> verdicts(n);
    std::vector<bool> rejected(n, false);
    const auto done = [&](std::optional<JobEnd> end) { return finish(verdicts, rejected, n, end); };
    // One request, its time cut to what is left before the deadline; nothing when the
    // caller cancelled it.
    const auto send_before_deadline = [&](const http::Request& request) -> std::optional<Classification> {
        http::ClientOptions options = http_options;
        // The timeout is computed anew for each request, as the time left shrinks with every
        // attempt and wait.
        options.request_timeout = request_timeout(deadline_at, http_options.request_timeout);
        auto timed = http::Client::create(options);
        if (!timed) return classified::Retryable{fmt::format("transport: {}", timed.error().to_string())};
        auto sent = timed->send(request);
        if (!sent && sent.error().cancelled) return std::nullopt;
        return classify(sent);
    };
    if (breaker->open.load()) return done(JobEnd::BreakerOpen);
    // The encoders write lengths in their field widths as given; a value that does not
    // fit would make a frame that lies about its records, so such a submission is
    // never sent and its files scan locally.
    if (!fits_frame_limits(files)) {
        logging::warn(LOG_TARGET, "[cloud-only] submission of {} file(s) exceeds the frame's limits; not sent", n);
        return done(JobEnd::PayloadTooLarge);
    }

    const std::string submit_url = base + "/api/v2/jobs";
    milliseconds backoff = poll_floor;
    std::optional<std::vector<std::uint8_t>> buffered;
    std::optional<protocol::SubmitResp> accepted;

    for (bool first = true;; first = false) {
        if (!first && breaker->open.load()) return done(JobEnd::BreakerOpen);
        if (Clock::now() >= deadline_at) return done(JobEnd::DeadlineExceeded);
        // Decided on each pass, because this job or another one may have switched to buffered
        // uploads since the last attempt.
        const bool streamed = stream->enabled && !stream->buffered_only.load();
        Classification result;
        if (streamed) {
            auto sent = post_streamed(submit_url, scan.scan_id, files, deadline_at, interrupt);
            if (!sent && sent.error().kind == StreamedSendError::Kind::Transport && sent.error().transport.cancelled) {
                return done(JobEnd::Interrupted);
            }
            if (!sent && sent.error().kind == StreamedSendError::Kind::WriterAborted) {
                // A writer that died leaves a truncated body, so the attempt counts as a failure
                // and is sent again from the start.
                result = classified::Retryable{"streamed body producer panicked; submission truncated"};
            } else if (!sent) {
                result = classify(std::unexpected(sent.error().transport));
            } else {
                result = classify(std::move(*sent));
            }
        } else {
            // Built on the first buffered attempt and reused by later ones, so a retry does not
            // compress the files again. request.body only views these bytes, which is why
            // `buffered` is declared outside the loop.
            if (!buffered) {
                std::vector<std::string> paths;
                const auto views = wire_views(files, paths);
                const auto inner = protocol::encode_scan_submit_inner_borrowed(scan.scan_id, views);
                auto compressed = compress_with_dict(dict.prepared.get(), inner);
                if (!compressed) {
                    logging::error(LOG_TARGET, "[cloud-only] cannot compress submission: {}", compressed.error());
                    // Failure to compress is treated as a dictionary fault, and through finish()
                    // this end opens the breaker as well.
                    return done(JobEnd::DictMismatch);
                }
                buffered = protocol::frame(protocol::MSG_SCAN_SUBMIT, protocol::FLAG_COMPRESSED, *compressed);
            }
            http::Request request;
            request.method = "POST";
            request.url = submit_url;
            request.headers = request_headers(true);
            request.body = std::string_view(reinterpret_cast<const char*>(buffered->data()), buffered->size());
            request.cancel = interrupt;
            auto sent = send_before_deadline(request);
            if (!sent) return done(JobEnd::Interrupted);
            result = std::move(*sent);
        }

        std::optional<std::string> failure;
        std::optional<milliseconds> shed_wait;
        if (auto* message = std::get_if<protocol::Message>(&result)) {
            if (auto* resp = std::get_if<protocol::SubmitResp>(message)) {
                accepted = std::move(*resp);
                // Once one streamed upload has been accepted, a later INTERNAL error is taken as
                // an ordinary failure and no longer as a sign that streaming is unsupported.
                if (streamed) stream->proven.store(true);
                break;
            }
            if (auto* frame = std::get_if<protocol::ErrorFrame>(message)) {
                // Only the job that flips buffered_only gets here; it retries at once, without a
                // wait or a counted error. A job that finds the flag already set falls through,
                // counts the error, backs off and then sends buffered on its next pass.
                if (frame->code == protocol::ErrorCode::Internal && streamed && !stream->proven.load() &&
                    !stream->buffered_only.exchange(true)) {
                    logging::warn(LOG_TARGET,
                                  "[cloud-only] streamed submission refused with INTERNAL; the endpoint likely "
                                  "predates msg_type 11 — falling back to buffered uploads for the life of this "
                                  "process");
                    continue;
                }
                if (frame->code == protocol::ErrorCode::VersionMismatch ||
                    frame->code == protocol::ErrorCode::DictMismatch) {
                    logging::warn(LOG_TARGET, "[cloud-only] terminal error from server: {} {}",
                                  protocol::to_string(frame->code), for_log(frame->msg));
                    return done(frame->code == protocol::ErrorCode::VersionMismatch ? JobEnd::VersionMismatch
                                                                                   : JobEnd::DictMismatch);
                }
                failure = fmt::format("server error {}: {}", protocol::to_string(frame->code), for_log(frame->msg));
            } else {
                failure = fmt::format("unexpected response message {}", kind_of(*message));
            }
        } else if (auto* retry = std::get_if<classified::Retryable>(&result)) {
            failure = retry->text;
        } else if (auto* terminal = std::get_if<classified::Terminal>(&result)) {
            return done(terminal->end);
        } else {
            const auto& shed = std::get<classified::Shed>(result);
            note_shed(shed.wait, shed.overload, "submit");
            shed_wait = shed.wait;
        }
        if (failure) record_error(*failure);
        // The error just counted, or one from another job, may have opened the breaker; checking
        // here avoids a pointless wait.
        if (breaker->open.load()) return done(JobEnd::BreakerOpen);
        switch (sleep_until(shed_wait.value_or(backoff), deadline_at, interrupt)) {
            case SleepOutcome::Deadline: return done(JobEnd::DeadlineExceeded);
            case SleepOutcome::Interrupted: return done(JobEnd::Interrupted);
            case SleepOutcome::Slept: break;
        }
        // Doubles only after real failures: from 500 ms the waits run 500, 1000, 2000 up to
        // MAX_BACKOFF. A shed wait is used once and leaves this sequence where it was.
        if (!shed_wait) backoff = std::min(backoff * 2, MAX_BACKOFF);
    }

    // Resets the count but leaves the open flag alone, so a breaker that another job has opened
    // meanwhile still stops the polling below.
    breaker->consecutive_errors.store(0);
    for (const auto& r : accepted->rejected) {
        // The index comes from the server and the vector does not check it, so an index of n or
        // more must be dropped before the write.
        if (r.index < n) {
            rejected[r.index] = true;
        } else {
            logging::warn(LOG_TARGET, "[cloud-only] server rejected out-of-range index {}", r.index);
        }
    }
    const std::string job = hex16(accepted->job_id);
    const std::string poll_url = base + "/api/v2/jobs/" + job;
    // The server proposes the first wait and the limits correct it: with a floor of 500 ms a
    // proposal of 100 becomes 500, and a very large one becomes MAX_BACKOFF. The cap is applied
    // last and wins over the floor.
    milliseconds wait = std::min(std::max(milliseconds(accepted->poll_after_ms), poll_floor), MAX_BACKOFF);
    for (;;) {
        switch (sleep_until(wait, deadline_at, interrupt)) {
            case SleepOutcome::Deadline: return done(JobEnd::DeadlineExceeded);
            case SleepOutcome::Interrupted: return done(JobEnd::Interrupted);
            case SleepOutcome::Slept: break;
        }
        if (breaker->open.load()) return done(JobEnd::BreakerOpen);
        http::Request request;
        request.method = "GET";
        request.url = poll_url;
        request.headers = request_headers(false);
        request.cancel = interrupt;
        auto sent = send_before_deadline(request);
        if (!sent) return done(JobEnd::Interrupted);
        Classification result = std::move(*sent);
        std::optional<milliseconds> shed_wait;
        std::optional<std::string> failure;
        if (const auto* message = std::get_if<protocol::Message>(&result)) {
            if (const auto* poll = std::get_if<protocol::PollResp>(message)) {
                breaker->consecutive_errors.store(0);
                for (const auto& v : poll->verdicts) {
                    if (v.index >= n) {
                        logging::warn(LOG_TARGET, "[cloud-only] verdict for out-of-range index {}", v.index);
                        continue;
                    }
                    // A later answer overwrites an earlier one for the same file, so a poll may
                    // repeat verdicts without creating duplicates.
                    verdicts[v.index] = JobVerdict{v.index, v.verdict, v.class_name};
                }
                switch (poll->state) {
                    case protocol::JobState::Pending:
                    case protocol::JobState::Partial:
                        logging::debug(LOG_TARGET, "[cloud-only] job {} still {}", job, protocol::to_string(poll->state));
                        break;
                    // Complete ends the job without a JobEnd even if some files got no verdict;
                    // finish() lists those as unresolved.
                    case protocol::JobState::Complete: return done(std::nullopt);
                    case protocol::JobState::Failed: return done(JobEnd::JobFailed);
                    case protocol::JobState::UnknownJob: return done(JobEnd::UnknownJob);
                }
            } else if (const auto* frame = std::get_if<protocol::ErrorFrame>(message)) {
                if (frame->code == protocol::ErrorCode::VersionMismatch) return done(JobEnd::VersionMismatch);
                if (frame->code == protocol::ErrorCode::DictMismatch) return done(JobEnd::DictMismatch);
                failure = fmt::format("server error {}: {}", protocol::to_string(frame->code), for_log(frame->msg));
            } else {
                failure = fmt::format("unexpected response message {}", kind_of(*message));
            }
        } else if (const auto* retry = std::get_if<classified::Retryable>(&result)) {
            failure = retry->text;
        } else if (const auto* terminal = std::get_if<classified::Terminal>(&result)) {
            return done(terminal->end);
        } else {
            const auto& shed = std::get<classified::Shed>(result);
            note_shed(shed.wait, shed.overload, "poll");
            shed_wait = shed.wait;
        }
        if (failure) record_error(*failure);
        if (breaker->open.load()) return done(JobEnd::BreakerOpen);
        // The wait also doubles after a normal Pending or Partial answer. Unlike in the submit
        // loop, a shed wait replaces the running value: after 1000 ms and a shed of 5000 ms, the
        // next step starts from 5000 and doubles it, up to the cap.
        wait = shed_wait ? *shed_wait : std::min(wait * 2, MAX_BACKOFF);
    }
}

// Makes one attempt at cancelling and reports the cancelled jobs and files only if the server
// confirms them. Each failure gives nothing and a debug line, and none of them touches the
// breaker.
std::optional<std::pair<std::uint32_t, std::uint32_t>> CloudOnlyClient::cancel_scan(
    CloudOnlyScan& scan, const std::function<bool()>& interrupt) const {
    if (!scan.submitted.load()) {
        logging::debug(LOG_TARGET, "[cloud-only] nothing to cancel: scan sent no submission");
        return std::nullopt;
    }
    // The flag is set before the request is sent, so concurrent callers send one cancel between
    // them. It is not reset on failure, which means a failed cancel is not repeated for this scan.
    if (scan.cancelled.exchange(true)) return std::nullopt;
    const std::string id = hex16(scan.scan_id);
    http::ClientOptions options = http_options;
    // Cancelling gets at most 2 s, even when the normal request timeout is longer, so that it does
    // not hold up its caller.
    options.request_timeout = std::clamp(http_options.request_timeout, milliseconds(1), milliseconds(2000));
    auto http = http::Client::create(options);
    if (!http) {
        logging::debug(LOG_TARGET, "[cloud-only] cancel for scan {} failed: {}", id, http.error().to_string());
        return std::nullopt;
    }
    // request.body views these bytes without owning them, so `body` has to live until send()
    // returns.
    const auto body = protocol::frame(protocol::MSG_CANCEL, 0,
                                      protocol::encode_cancel(protocol::CancelTarget::Scan, scan.scan_id));
    http::Request request;
    request.method = "POST";
    request.url = base + "/api/v2/cancel";
    request.headers = request_headers(true);
    request.cancel = interrupt;
    request.body = std::string_view(reinterpret_cast<const char*>(body.data()), body.size());
    auto sent = http->send(request);
    if (!sent) {
        logging::debug(LOG_TARGET, "[cloud-only] cancel for scan {} failed: {}", id, sent.error().to_string());
        return std::nullopt;
    }
    if (sent->status < 200 || sent->status > 299) {
        logging::debug(LOG_TARGET, "[cloud-only] cancel for scan {} failed: HTTP {}", id, http::status_text(sent->status));
        return std::nullopt;
    }
    const auto answer = read_body_capped(*sent);
    if (!answer) {
        logging::debug(LOG_TARGET, "[cloud-only] cancel for scan {} failed: {}", id,
                       sent->body ? fmt::format("response body {} bytes", sent->body->size())
                                  : sent->body.error().to_string());
        return std::nullopt;
    }
    auto decoded =
        protocol::decode_frame(std::span(reinterpret_cast<const std::uint8_t*>(answer->data()), answer->size()));
    if (!decoded) {
        logging::debug(LOG_TARGET, "[cloud-only] cancel for scan {} answered with {}", id, decoded.error().to_string());
        return std::nullopt;
    }
    if (const auto* resp = std::get_if<protocol::CancelResp>(&*decoded)) {
        logging::debug(LOG_TARGET, "[cloud-only] cancelled scan {}: jobs={} files={}", id, resp->cancelled_jobs,
                       resp->cancelled_files);
        return std::pair{resp->cancelled_jobs, resp->cancelled_files};
    }
    logging::debug(LOG_TARGET, "[cloud-only] cancel for scan {} answered with {}", id, kind_of(*decoded));
    return std::nullopt;
}

// The chunks of a streamed body between the writer thread and the HTTP client. Either
// side may go away first: closing the reading end wakes a blocked writer, and the end
// of the writer (or its error) ends the body.
class BodyChannel {
public:
    // Bounds the memory of an upload: when the network is slower than the compressor, the writer
    // blocks in send() instead of piling up chunks.
    static constexpr std::size_t CAPACITY = 2;

    std::expected<void, std::string> send(std::vector<std::uint8_t> chunk) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return reader_gone_ || chunks_.size() < CAPACITY; });
        if (reader_gone_) return std::unexpected(std::string(READER_GONE));
        chunks_.push_back(std::move(chunk));
        // Writer and reader wait on the same condition variable for different things, so every
        // change wakes all waiters and each checks its own predicate.
        changed_.notify_all();
        return {};
    }
    void fail(std::string error) {
        std::lock_guard lock(mutex_);
        error_ = std::move(error);
        changed_.notify_all();
    }
    void close_writer() {
        std::lock_guard lock(mutex_);
        writer_done_ = true;
        changed_.notify_all();
    }
    void close_reader() {
        std::lock_guard lock(mutex_);
        reader_gone_ = true;
        // Queued chunks have no reader any more and are released now. A send() that is blocked or
        // comes later returns READER_GONE.
        chunks_.clear();
        changed_.notify_all();
    }

    // Fills `out` from the current chunk, waiting for the next one when it is used up.
    std::expected<std::size_t, std::string> read(char* out, std::size_t size) {
        // Runs in a loop because the chunk just fetched may be empty; returning 0 for it would end
        // the body early.
        while (offset_ >= current_.size()) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return !chunks_.empty() || error_ || writer_done_; });
            if (!chunks_.empty()) {
                current_ = std::move(chunks_.front());
                chunks_.pop_front();
                offset_ = 0;
                changed_.notify_all();
                continue;
            }
            // Queued chunks are delivered first, then the error, and only then the normal end. The
            // error must be tested before 0 is returned, since a failed writer also closes its
            // side and the truncated body would otherwise pass as complete.
            if (error_) return std::unexpected(*error_);
            return 0;
        }
        // A chunk may be larger than the caller's buffer: 10 bytes read through a buffer of 4 come
        // out as 4, 4 and 2, with offset_ holding the place between calls.
        const std::size_t n = std::min(size, current_.size() - offset_);
        std::memcpy(out, current_.data() + offset_, n);
        offset_ += n;
        return n;
    }

    static constexpr std::string_view READER_GONE = "streamed body reader went away";

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<std::uint8_t>> chunks_;
    std::optional<std::string> error_;
    bool writer_done_ = false;
    bool reader_gone_ = false;
    // Reader side only.
    std::vector<std::uint8_t> current_;
    std::size_t offset_ = 0;
};

std::expected<std::size_t, std::string> ChunkWriter::write(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return 0;
    // The bytes are copied into a chunk of their own, because the compressor reuses its output
    // buffer as soon as this returns.
    if (auto sent = channel_->send({bytes.begin(), bytes.end()}); !sent) return std::unexpected(sent.error());
    return bytes.size();
}

// Writes the submission as it is compressed: a plain frame header, then one zstd frame holding the
// scan id, the file count and a record for each file. Both `prepared` and `files` are borrowed for
// the whole call. file_count goes out as given, so it has to match the number of records that
// follow.
std::expected<void, std::string> CloudOnlyClient::write_streamed_submission(
    const ZSTD_CDict_s* prepared, const std::array<std::uint8_t, 16>& scan_id,
    std::span<const batch::CandidateFile> files, std::size_t file_count, ChunkWriter& sink) {
    // The header leaves before anything is compressed, when the payload's length is not yet known,
    // so it carries UNANNOUNCED_LEN in place of a length.
    const auto header =
        protocol::header_bytes(protocol::MSG_SCAN_SUBMIT_STREAM, protocol::FLAG_COMPRESSED, protocol::UNANNOUNCED_LEN);
    if (auto w = sink.write(header); !w) return std::unexpected(w.error());

    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
    if (!cctx) return std::unexpected(std::string("cannot create the zstd encoder"));
    // The context refers to the dictionary without copying it, so the dictionary must outlive the
    // context.
    if (const auto ref = ZSTD_CCtx_refCDict(cctx.get(), prepared); ZSTD_isError(ref)) {
        return std::unexpected(std::string(ZSTD_getErrorName(ref)));
    }
    std::vector<std::uint8_t> out(ZSTD_CStreamOutSize());
    const auto pump = [&](std::span<const std::uint8_t> data, ZSTD_EndDirective mode) -> std::expected<void, std::string> {
        ZSTD_inBuffer in{data.data(), data.size(), 0};
        for (;;) {
            ZSTD_outBuffer buf{out.data(), out.size(), 0};
            const std::size_t left = ZSTD_compressStream2(cctx.get(), &buf, &in, mode);
            if (ZSTD_isError(left)) return std::unexpected(std::string(ZSTD_getErrorName(left)));
            if (buf.pos > 0) {
                if (auto w = sink.write({out.data(), buf.pos}); !w) return std::unexpected(w.error());
            }
            // While data is still coming, a step is done once its input is consumed, though zstd
            // may hold some output back. At the end, only a return value of 0 means that
            // everything has been flushed; stopping sooner would cut the frame short.
            const bool drained = mode == ZSTD_e_end ? left == 0 : in.pos == in.size;
            if (drained) return {};
        }
    };
    const protocol::ByteSink compress = [&](std::span<const std::uint8_t> data) { return pump(data, ZSTD_e_continue); };

    std::array<std::uint8_t, 20> lead{};
    std::copy(scan_id.begin(), scan_id.end(), lead.begin());
    const auto count = static_cast<std::uint32_t>(file_count);
    // The count follows the 16 id bytes in little-endian order: 300 files give 2C 01 00 00.
    for (std::size_t i = 0; i < 4; ++i) lead[16 + i] = static_cast<std::uint8_t>(count >> (8 * i));
    if (auto w = compress(lead); !w) return w;
    for (const auto& f : files) {
        // The view borrows this string, so it must stay alive until the record has been written.
        const std::string path = wire_path(f.path);
        const protocol::FileView view{path, &f.sha256, f.content, f.size};
        if (auto w = protocol::write_submit_file_record(compress, view); !w) return w;
    }
    // Ends the zstd frame with no further input; without this step the last buffered bytes would
    // never reach the sink.
    return pump({}, ZSTD_e_end);
}

// Sends one streamed attempt: a writer thread fills the channel while the HTTP client pulls from
// it on this thread. Each call has its own channel and thread, so a retry compresses the files
// again from the first byte.
std::expected<http::Response, StreamedSendError> CloudOnlyClient::post_streamed(
    const std::string& url, const std::array<std::uint8_t, 16>& scan_id,
    std::span<const batch::CandidateFile> files, Clock::time_point deadline_at,
    const std::function<bool()>& interrupt) const {
    auto channel = std::make_shared<BodyChannel>();
    std::atomic<bool> aborted{false};
    const ZSTD_CDict_s* prepared = dict.prepared.get();
    std::thread writer;
    try {
        // The thread borrows `aborted`, the dictionary and the file contents from this call and
        // its caller, so it has to be joined before the function returns.
        writer = std::thread([channel, &aborted, prepared, scan_id, files] {
            try {
                ChunkWriter sink(channel);
                auto written = write_streamed_submission(prepared, scan_id, files, files.size(), sink);
                // READER_GONE means the HTTP side finished first, for instance because the server
                // answered early. That is no fault of the writer, so it is not reported as one.
                if (!written && written.error() != BodyChannel::READER_GONE) channel->fail(written.error());
            } catch (...) {
                // An exception leaving a thread function would terminate the process, so it is
                // caught here. The flag lets the caller tell this case from a transport error, and
                // fail() keeps the partial body from ending normally.
                aborted.store(true);
                channel->fail("streamed body producer ended abnormally");
            }
            channel->close_writer();
        });
    } catch (const std::system_error& e) {
        // Failure to start a thread is reported as a transport error, which classify() makes
        // Retryable, so it is counted and tried again like a lost connection.
        return std::unexpected(StreamedSendError{StreamedSendError::Kind::Transport,
                                                 http::HttpError{http::HttpError::Kind::Setup,
                                                                 fmt::format("cannot start the body writer: {}",
                                                                             e.code().message())}});
    }
    // Whatever way the send ends, the reading end goes first: a writer blocked on a
    // full channel then wakes up and ends, so the join below cannot hang.
    struct JoinGuard {
        BodyChannel& channel;
        std::thread& writer;
        ~JoinGuard() {
            channel.close_reader();
            if (writer.joinable()) writer.join();
        }
    };
    std::expected<http::Response, http::HttpError> sent = std::unexpected(http::HttpError{});
    {
        // Lives in its own block so that the writer has ended before `aborted` is read below, on a
        // normal return and on an exception alike.
        JoinGuard guard{*channel, writer};
        http::Request request;
        request.method = "POST";
        request.url = url;
        request.headers = request_headers(true);
        request.body_source = [&channel](char* buffer, std::size_t size) { return channel->read(buffer, size); };
        request.cancel = interrupt;
        http::ClientOptions options = http_options;
        options.request_timeout = request_timeout(deadline_at, http_options.request_timeout);
        auto timed = http::Client::create(options);
        if (timed) {
            sent = timed->send(request);
        } else {
            sent = std::unexpected(timed.error());
        }
    }
    // Checked before `sent`, because a dead writer usually shows up there too, as a failed body
    // read, and would be reported as a transport fault.
    if (aborted.load()) return std::unexpected(StreamedSendError{StreamedSendError::Kind::WriterAborted, {}});
    if (!sent) return std::unexpected(StreamedSendError{StreamedSendError::Kind::Transport, sent.error()});
    return std::move(*sent);
}

}  // namespace cloudonly::client
