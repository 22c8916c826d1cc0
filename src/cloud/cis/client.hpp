#pragma once
// cis::client::CisClient: the uploader of the cloud instant scan. Callers hand it the
// content of files the local engines found suspicious; its uploader threads send them,
// one POST per file, and buffer the verdicts that come back, which callers collect
// with the drains or with close().
//
//   auto client = CisClient::create(url, token, false, std::nullopt, 4);
//   if (client) (*client)->submit(path, std::move(bytes), uid, sha256_hex);
//   auto verdicts = (*client)->drain_pending(std::chrono::seconds(5), interrupted);
//   auto rest = (*client)->close();
//
// Failures never reach the scan: a file that cannot be queued is counted as skipped,
// a failed upload as an error, and five failed uploads in a row anywhere in the pool
// switch the client off for good.
//
// Threads: shared between all scan workers through std::shared_ptr; submit, the drains
// and the counters may be used from any thread, close() from one. The uploader threads
// own what they share with the client, so dropping a client never waits for them and
// never leaves them with freed state. A default-constructed client has no uploaders:
// tests build clients with the state they need that way.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cis/response.hpp"
#include "utils/error.hpp"
#include "utils/thread.hpp"

namespace cis::client {

// The largest content the service accepts.
inline constexpr std::uint64_t MAX_UPLOAD_BYTES = 5 * 1024 * 1024;
inline constexpr std::size_t QUEUE_CAPACITY = 10;
inline constexpr std::size_t MAX_RESPONSE_BYTES = 65536;
inline constexpr std::uint32_t BREAKER_THRESHOLD = 5;

struct CisCloseOutcome {
    std::vector<response::CisVerdict> verdicts;  // still held when the uploaders finished
    std::uint64_t submitted = 0;
    std::uint64_t errors = 0;
    std::uint64_t skipped = 0;
};

struct CisStats {
    std::atomic<std::uint64_t> submitted{0};  // uploads answered with a usable 2xx answer
    std::atomic<std::uint64_t> errors{0};     // uploads that failed in any way
    std::atomic<std::uint64_t> skipped{0};    // files refused or dropped without an upload
    std::atomic<std::uint64_t> bytes{0};      // content bytes accepted into the queue
    std::atomic<std::uint64_t> in_flight{0};  // queued or being uploaded
};

struct CisSubmission {
    std::string path;
    std::string content;
    std::string sha256;
    std::uint32_t owner_uid = 0;
};

// Replacements for tests; each unset member keeps the real behaviour.
struct CisClientHooks {
    // Runs on the uploader thread before each upload; an exception ends that thread.
    std::function<void(const CisSubmission&)> before_upload;
    std::optional<std::chrono::milliseconds> request_timeout;       // 20 s
    std::optional<std::chrono::milliseconds> slow_upload_threshold;  // 10 s
    std::optional<std::chrono::milliseconds> close_watchdog_limit;  // see close()
    // The clock of close() and its watchdog; empty: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> close_clock;
};

struct CisClient {
    struct Shared;

    // Set when the breaker trips, when every uploader died, by the close watchdog and
    // by callers that switch CIS off; never cleared.
    std::shared_ptr<std::atomic<bool>> disabled = std::make_shared<std::atomic<bool>>(false);
    // Shared with the uploader threads; readable also after close().
    std::shared_ptr<CisStats> stats = std::make_shared<CisStats>();
    // The counters of `stats` under their own names.
    std::atomic<std::uint64_t>& submitted = stats->submitted;
    std::atomic<std::uint64_t>& errors = stats->errors;
    std::atomic<std::uint64_t>& skipped = stats->skipped;
    std::atomic<std::uint64_t>& bytes = stats->bytes;
    std::atomic<std::uint64_t>& in_flight = stats->in_flight;
    std::size_t workers = 1;    // uploader threads, at least 1
    bool synchronous = false;   // submit waits for a queue slot instead of dropping
    // Limit their notices to once per arming; callers re-arm them before each
    // resident job. The slow-endpoint flag is shared with the uploader threads.
    std::atomic<bool> drain_give_up_noticed{false};
    std::shared_ptr<std::atomic<bool>> slow_endpoint_noticed = std::make_shared<std::atomic<bool>>(false);

    CisClient();
    CisClient(const CisClient&) = delete;
    CisClient& operator=(const CisClient&) = delete;
    // Closes the queue without waiting; undelivered verdicts are logged as discarded.
    ~CisClient();

    // `token` is the --cloud-assist token sent as X-Server-ID; it must be free of
    // control bytes. `xauth_token_path` names the identity-token file sent as X-Auth,
    // read by the uploaders; `concurrency` is the number of uploader threads (0
    // counts as 1).
    static std::expected<std::shared_ptr<CisClient>, utils::Error> create(
        std::string_view endpoint, std::string_view token, bool synchronous,
        std::optional<std::filesystem::path> xauth_token_path, std::size_t concurrency,
        CisClientHooks hooks = {});

    bool is_disabled() const { return disabled->load(); }
    void rearm_notices();

    // Queues one file; a disabled client or a size outside 1..MAX_UPLOAD_BYTES counts
    // it in `skipped`, and so does a full queue unless the client is synchronous, in
    // which case submit waits for a slot.
    void submit(std::string path, std::string content, std::uint32_t owner_uid, std::string sha256_hex);
    // Waits until nothing is in flight, `limit` passes or `interrupted` answers true,
    // and returns the verdicts received so far.
    std::vector<response::CisVerdict> drain_pending(std::chrono::milliseconds limit,
                                                    const std::function<bool()>& interrupted);
    // The verdicts received so far, without waiting.
    std::vector<response::CisVerdict> drain_verdicts();
    // Stops the uploaders once their queue is empty and hands back what remains. A
    // watchdog disables the client when the uploaders take too long, so the rest of
    // the queue is dropped as skipped.
    CisCloseOutcome close();

private:
    std::shared_ptr<Shared> shared_;  // none: the client has no uploaders
    std::vector<utils::JoinHandle> threads_;
};

// The X-Filename form of a path: printable ASCII as it is except "%", every other
// byte of its lossy UTF-8 text as "%XX".
std::string encode_filename(std::string_view path);
// Seconds to wait after a 503 "auth_unavailable": the Retry-After value when it is a
// plain decimal, else 5.
std::uint64_t parse_retry_after(std::optional<std::string_view> value);

}  // namespace cis::client
