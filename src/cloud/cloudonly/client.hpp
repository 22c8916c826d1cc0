#pragma once
// cloudonly::client: the state the cloud clients share. `BreakerState` is the
// consecutive-error circuit breaker: one instance, held by std::shared_ptr, is
// handed to every cloud client of a scanner so that a failing service stops
// receiving traffic from all of them at once. Every field is updated without a
// lock, so any thread may touch it at any time.
//
// `CloudOnlyClient` carries one submission of a scan's files to the cloud-only
// service as one framed, dictionary-compressed job, polls the job until it ends and
// brings back the verdicts; files without one are left to the local engine. Its
// failures count against the shared breaker. A submission is either buffered (one
// type-8 frame built once per call) or streamed (a type-11 frame produced by a writer
// thread while the request is sent, so memory stays bounded whatever the files' size).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cloud/cloudonly/batch.hpp"
#include "cloud/cloudonly/cloudonly.hpp"
#include "cloud/cloudonly/protocol.hpp"
#include "cloud/http/http.hpp"
#include "utils/error.hpp"

namespace cloudonly::client {

// Milliseconds since the first use of the process clock in this process (monotonic).
std::uint64_t process_clock_ms();

// Consecutive failures that open the breaker.
inline constexpr std::uint32_t BREAKER_THRESHOLD = 5;

struct BreakerState {
    // Time of the opening or of the latest probe, in milliseconds on the process clock.
    std::atomic<std::uint64_t> opened_at_ms{0};
    // Least time between two probes while open.
    std::uint64_t probe_interval_ms = 60'000;
    // Failures since the last success.
    std::atomic<std::uint32_t> consecutive_errors{0};
    std::atomic<bool> open{false};

    // Counts one failure and answers the new count; the failure that reaches the
    // threshold while closed opens the breaker (and alone says so).
    std::uint32_t record_error() { return record_error(process_clock_ms()); }
    std::uint32_t record_error(std::uint64_t now_ms);
    // Closed: yes. Open: no until a probe interval has passed since the opening or the
    // latest probe; then exactly one caller gets a probe.
    bool allows_request() { return allows_request(process_clock_ms()); }
    bool allows_request(std::uint64_t now_ms);
    // Closes the breaker and clears the count.
    void record_success();
};

// Whether submissions may be streamed. `enabled` is set from the scan's
// configuration (MALVEX_CLOUDONLY_STREAM_UPLOAD) when the state is made and never
// changes.
struct StreamState {
    bool enabled = true;
    std::atomic<bool> proven{false};
    std::atomic<bool> buffered_only{false};

    // The variable's value `raw` (null: unset). Unset or blank: on; "0", "no", "off",
    // "false" (any case): off; anything else: on.
    static bool enabled_by(const char* raw);
};

// 16 bytes from /dev/urandom; should that fail, the clock and the process id (with
// a warning).
std::array<std::uint8_t, 16> random_scan_id();

// The record of one scan towards the service, owned by the scan and passed by
// reference to every call of it. The flags are atomic: calls may overlap.
struct CloudOnlyScan {
    std::array<std::uint8_t, 16> scan_id{};
    std::uint16_t counter = 0;
    std::atomic<bool> submitted{false};  // a submission with at least one file began
    std::atomic<bool> cancelled{false};  // the one cancellation of the scan was sent
    // The service refused our credentials: a token does not heal within a scan, so
    // the rest of the scan uploads nothing.
    std::atomic<bool> unauthorized{false};

    CloudOnlyScan() = default;
    explicit CloudOnlyScan(std::array<std::uint8_t, 16> id) : scan_id(id) {}
    CloudOnlyScan(const CloudOnlyScan&) = delete;
    CloudOnlyScan& operator=(const CloudOnlyScan&) = delete;
};

// Why a submission stopped before its job completed.
enum class JobEnd : std::uint8_t {
    VersionMismatch,
    DictMismatch,
    BreakerOpen,
    PayloadTooLarge,
    JobFailed,
    UnknownJob,
    DeadlineExceeded,
    Interrupted,
    Unauthorized,
};

// The variant name ("VersionMismatch", ...).
std::string_view to_string(JobEnd end);

struct JobVerdict {
    std::uint32_t index = 0;  // position within the submission
    protocol::Verdict verdict = protocol::Verdict::CleanHash;
    std::string class_name;  // may be empty
};

struct JobOutcome {
    std::vector<JobVerdict> verdicts;     // at most one per file, ascending index
    std::vector<std::uint32_t> unresolved;  // ascending; files without an accepted verdict
    std::optional<JobEnd> end;            // none: the job completed
};

// Largest answer body the client reads.
inline constexpr std::size_t MAX_RESPONSE_BODY = 8'388'608;
// Longest wait between two attempts or polls.
inline constexpr std::chrono::milliseconds MAX_BACKOFF{10'000};

// Waits `wait` scaled by a jitter of 80..120 %, in slices of at most 100 ms, asking
// `interrupt` before and after each slice. A wait that would reach `deadline` does
// not start.
enum class SleepOutcome : std::uint8_t { Slept, Deadline, Interrupted };
SleepOutcome sleep_until(std::chrono::milliseconds wait, std::chrono::steady_clock::time_point deadline,
                         const std::function<bool()>& interrupt);
// The jitter applied by sleep_until: wait × (800 + r) / 1000 for r in 0..400.
std::chrono::milliseconds jittered(std::chrono::milliseconds wait, std::uint32_t r);

// The body of an answer, when it arrived whole and within MAX_RESPONSE_BODY.
std::optional<std::string_view> read_body_capped(const http::Response& response);
// A fixed name of a message for diagnostics ("SubmitResp", ...).
std::string_view kind_of(const protocol::Message& message);

// What one HTTP exchange amounted to.
namespace classified {
struct Retryable {
    std::string text;
};
struct Shed {
    std::chrono::milliseconds wait{0};
    bool overload = false;
};
struct Terminal {
    JobEnd end;
};
}  // namespace classified
using Classification = std::variant<protocol::Message, classified::Retryable, classified::Shed, classified::Terminal>;

// The answer of a streamed send: the response, a transport error, or the mark that
// the writer thread ended abnormally.
struct StreamedSendError {
    enum class Kind : std::uint8_t { Transport, WriterAborted };
    Kind kind = Kind::Transport;
    http::HttpError transport;
};

// The request body side of a streamed upload: a bounded queue of byte chunks between
// the writer thread and the HTTP client's body reader.
class BodyChannel;

// The writing end: each write is copied into one chunk; blocks while two chunks wait.
// Once the reading end is gone, writes fail with "streamed body reader went away".
class ChunkWriter {
public:
    explicit ChunkWriter(std::shared_ptr<BodyChannel> channel) : channel_(std::move(channel)) {}
    std::expected<std::size_t, std::string> write(std::span<const std::uint8_t> bytes);

private:
    std::shared_ptr<BodyChannel> channel_;
};

// Built once, then shared by reference between threads; it takes no lock, and
// several threads may submit and cancel at once.
struct CloudOnlyClient {
    std::string base;  // endpoint without trailing "/"
    LoadedDict dict;
    std::optional<std::string> server_id;  // X-Server-ID header
    std::optional<std::string> xauth;      // X-Auth header
    // Budget of a scan's whole cloud-only work; callers build their deadline from it.
    std::chrono::milliseconds deadline{std::chrono::seconds(900)};
    std::chrono::milliseconds poll_floor{500};
    std::shared_ptr<BreakerState> breaker = std::make_shared<BreakerState>();
    std::shared_ptr<StreamState> stream = std::make_shared<StreamState>();
    // One past the body cap, so that an answer just over it is seen and refused
    // without the rest being buffered.
    http::ClientOptions http_options{std::chrono::milliseconds(5000), std::chrono::milliseconds(20000),
                                     MAX_RESPONSE_BODY + 1};

    static std::expected<std::shared_ptr<CloudOnlyClient>, utils::Error> with_breaker(
        const CloudOnlyConfig& config, LoadedDict dict, std::shared_ptr<BreakerState> breaker);

    // Uploads `files` as one job and polls it until it ends, `deadline` passes or
    // `interrupt` answers true (asked only on this thread, during waits and while a
    // request runs, so that a server that never answers cannot hold the caller for a
    // request's whole timeout). Each request takes at most the time left and at most
    // http_options.request_timeout.
    JobOutcome submit_and_poll_interruptible(CloudOnlyScan& scan, std::span<const batch::CandidateFile> files,
                                             std::chrono::steady_clock::time_point deadline,
                                             const std::function<bool()>& interrupt) const;

    // Cancels the scan's work on the service, once per scan: (cancelled jobs,
    // cancelled files) when the service confirmed it. The request gives way to
    // `interrupt` like the others (it is then not sent, or cut short), and takes at
    // most 2 s or http_options.request_timeout when that is shorter.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> cancel_scan(
        CloudOnlyScan& scan, const std::function<bool()>& interrupt = {}) const;

    // The steps of submit_and_poll_interruptible.
    Classification classify(const std::expected<http::Response, http::HttpError>& sent) const;
    void record_error(std::string_view text) const;
    void note_shed(std::chrono::milliseconds wait, bool overload, std::string_view phase) const;
    JobOutcome finish(const std::vector<std::optional<JobVerdict>>& verdicts, const std::vector<bool>& rejected,
                      std::size_t file_count, std::optional<JobEnd> end) const;

    // Sends a type-11 submission produced on a writer thread while the request runs;
    // the writer has always ended when this returns.
    std::expected<http::Response, StreamedSendError> post_streamed(const std::string& url,
                                                                   const std::array<std::uint8_t, 16>& scan_id,
                                                                   std::span<const batch::CandidateFile> files,
                                                                   std::chrono::steady_clock::time_point deadline,
                                                                   const std::function<bool()>& interrupt = {}) const;
    // The header, then the zstd stream of the type-8 payload, into `sink`.
    static std::expected<void, std::string> write_streamed_submission(const ZSTD_CDict_s* dict,
                                                                      const std::array<std::uint8_t, 16>& scan_id,
                                                                      std::span<const batch::CandidateFile> files,
                                                                      std::size_t file_count, ChunkWriter& sink);

    // The headers every request carries, in order.
    std::vector<http::Header> request_headers(bool with_content_type) const;
    // A server's text (an error frame's message) as it may go into a log line:
    // quoted, cut, without the identities the requests carry.
    std::string for_log(std::string_view server_text) const;
};

// The path as it goes on the wire: UTF-8, invalid sequences replaced by U+FFFD.
std::string wire_path(std::string_view path);

// The encoders write lengths in their field widths as given: whether the file count,
// every content length and every wire path fit the frame's limits.
bool fits_frame_limits(std::span<const batch::CandidateFile> files);
// The wire views of the files; `paths` holds the converted paths they point into.
std::vector<protocol::FileView> wire_views(std::span<const batch::CandidateFile> files,
                                           std::vector<std::string>& paths);
// The wait a 429 asks for: Retry-After as whole seconds (visible ASCII and tabs,
// trimmed, optional "+"), at most MAX_BACKOFF; 5 s when missing or unreadable.
std::chrono::milliseconds retry_after_wait(const http::Response& response);
// The error frame an answer's body holds, if it holds one.
std::optional<protocol::ErrorFrame> error_frame_of(const http::Response& response);

}  // namespace cloudonly::client
