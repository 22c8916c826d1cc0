#pragma once
// cloudonly::client: the state the cloud clients share. `BreakerState` is the
// consecutive-error circuit breaker: one instance, held by std::shared_ptr, is
// handed to every cloud client of a scanner so that a failing service stops
// receiving traffic from all of them at once. Every field is updated without a
// lock, so any thread may touch it at any time.
//
// `CloudOnlyClient` carries one submission of a scan's files to the cloud-only
// service and brings back the verdicts. The HTTP side is not part of this build
// yet: with_breaker() always fails, so the programs never hold a real client and
// scan locally; the operations of a client made otherwise (tests build them with
// std::make_shared<CloudOnlyClient>()) are inert: nothing is sent, every file comes
// back unresolved and no cancellation is confirmed.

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
#include <vector>

#include "cloudonly/batch.hpp"
#include "cloudonly/cloudonly.hpp"
#include "cloudonly/protocol.hpp"
#include "utils/error.hpp"

namespace cloudonly::client {

struct BreakerState {
    // Time of the opening or of the latest probe, in milliseconds on the process clock.
    std::atomic<std::uint64_t> opened_at_ms{0};
    // Least time between two probes while open.
    std::uint64_t probe_interval_ms = 60'000;
    // Failures since the last success.
    std::atomic<std::uint32_t> consecutive_errors{0};
    std::atomic<bool> open{false};
};

// Whether submissions may be streamed. `enabled` is read from
// MALVEX_CLOUDONLY_STREAM_UPLOAD when the state is made and never changes.
struct StreamState {
    bool enabled = enabled_by_env();
    std::atomic<bool> proven{false};
    std::atomic<bool> buffered_only{false};

    // Unset or blank: on; "0", "no", "off", "false" (any case): off; anything else: on.
    static bool enabled_by_env();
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
    std::shared_ptr<BreakerState> breaker;
    std::shared_ptr<StreamState> stream;

    // Fails with "the cloud-only client is not available in this build" until the
    // HTTP side exists.
    static std::expected<std::shared_ptr<CloudOnlyClient>, utils::Error> with_breaker(
        const CloudOnlyConfig& config, LoadedDict dict, std::shared_ptr<BreakerState> breaker);

    // Uploads `files` as one job and polls it until it ends, `deadline` passes or
    // `interrupt` answers true. Inert: every file unresolved, no end.
    JobOutcome submit_and_poll_interruptible(CloudOnlyScan& scan, std::span<const batch::CandidateFile> files,
                                             std::chrono::steady_clock::time_point deadline,
                                             const std::function<bool()>& interrupt) const;

    // Cancels the scan's work on the service: (cancelled jobs, cancelled files) when the
    // service confirmed it. Inert: nothing.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> cancel_scan(CloudOnlyScan& scan) const;
};

}  // namespace cloudonly::client
