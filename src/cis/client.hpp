#pragma once
// cis::client::CisClient: the uploader of the cloud instant scan. Callers hand it the
// content of files the local engines found suspicious; its uploader threads send them
// and buffer the verdicts that come back, which callers collect with the drains or
// with close().
//
//   auto client = CisClient::create(url, token, false, std::nullopt, 4);
//   if (client) (*client)->submit(path, std::move(bytes), uid, sha256_hex);
//   auto verdicts = (*client)->drain_pending(std::chrono::seconds(5), interrupted);
//
// The network uploader is not part of this build yet: create() always fails, so no
// real client exists in the programs, and the operations below are inert (submit
// only counts the file as skipped; the drains and close() answer no verdicts). The
// state is the uploader's contract with its callers, and tests build clients with
// the state they need through std::make_shared<CisClient>().
//
// Threads: shared between all scan workers through std::shared_ptr; the counters and
// flags are atomic, the rest is fixed once the client is built.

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

#include "cis/response.hpp"
#include "utils/error.hpp"

namespace cis::client {

// The largest content the service accepts.
inline constexpr std::uint64_t MAX_UPLOAD_BYTES = 5 * 1024 * 1024;

struct CisCloseOutcome {
    std::vector<response::CisVerdict> verdicts;  // still held when the uploaders finished
    std::uint64_t submitted = 0;
    std::uint64_t errors = 0;
    std::uint64_t skipped = 0;
};

struct CisClient {
    // Set when the breaker trips or an uploader dies, and by callers that switch CIS
    // off; shared with the uploader threads, which outlive no client.
    std::shared_ptr<std::atomic<bool>> disabled = std::make_shared<std::atomic<bool>>(false);
    std::atomic<std::uint64_t> submitted{0};
    std::atomic<std::uint64_t> errors{0};
    std::atomic<std::uint64_t> skipped{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> in_flight{0};  // queued or being uploaded
    std::size_t workers = 1;                  // uploader threads, at least 1
    bool synchronous = false;                 // submit waits for a queue slot instead of dropping
    // Limit their notices to once per arming; callers re-arm them before each
    // resident job. The slow-endpoint flag is shared with the uploader threads.
    std::atomic<bool> drain_give_up_noticed{false};
    std::shared_ptr<std::atomic<bool>> slow_endpoint_noticed = std::make_shared<std::atomic<bool>>(false);

    // `xauth_token_path` names the identity-token file sent as X-Auth, read by the
    // uploaders; `concurrency` is the number of uploader threads (0 counts as 1).
    static std::expected<std::shared_ptr<CisClient>, utils::Error> create(
        std::string_view endpoint, std::string_view token, bool synchronous,
        std::optional<std::filesystem::path> xauth_token_path, std::size_t concurrency);

    bool is_disabled() const { return disabled->load(); }
    void rearm_notices();

    // Queues one file; a disabled client or a size outside 1..MAX_UPLOAD_BYTES counts
    // it in `skipped`.
    void submit(std::string path, std::string content, std::uint32_t owner_uid, std::string sha256_hex);
    // Waits until nothing is in flight, `limit` passes or `interrupted` answers true,
    // and returns the verdicts received so far.
    std::vector<response::CisVerdict> drain_pending(std::chrono::milliseconds limit,
                                                    const std::function<bool()>& interrupted);
    // The verdicts received so far, without waiting.
    std::vector<response::CisVerdict> drain_verdicts();
    // Stops the uploaders once their queue is empty and hands back what remains.
    CisCloseOutcome close();
};

}  // namespace cis::client
