#pragma once
// The cloud instant scan (CIS) stage: suspicious files uploaded for a verdict. Its
// Scanner members (submit_detections_to_cis, select_cis_submissions, apply_cis_stage,
// resident_cis_client) are defined in cis_stage.cpp; the one-shot set-up and
// finalisation below in cis_one_shot.cpp.
//
// Threads: a CisSetup is shared by all workers of a one-shot scan; its counters are
// atomics. The set-up and finalisation run on the scan's calling thread.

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

#include "utils/error.hpp"

namespace cis::client {
struct CisClient;
struct CisCloseOutcome;
}  // namespace cis::client
namespace cis::response {
struct CisVerdict;
}

namespace scanner {

// The feature flags that shape the inspection uploads.
inline constexpr std::string_view CIS_XAUTH_FLAG = "cis_xauth_enabled";
inline constexpr std::string_view CIS_UPLOAD_CONCURRENCY_FLAG = "cis_upload_concurrency";

struct Scanner;
namespace result {
struct ScanResult;
}

// The CIS client operations the cloud instant scan stage calls; each empty hook means
// the cis::client::CisClient member of the same name.
struct CisHooks {
    using NewClient = std::function<std::expected<std::shared_ptr<cis::client::CisClient>, utils::Error>(
        std::string_view endpoint, std::string_view token, bool synchronous,
        std::optional<std::filesystem::path> xauth_token_path, std::size_t concurrency)>;
    using Submit = std::function<void(cis::client::CisClient& client, std::string path, std::string content,
                                      std::uint32_t owner_uid, std::string sha256_hex)>;
    using DrainPending = std::function<std::vector<cis::response::CisVerdict>(
        cis::client::CisClient& client, std::chrono::milliseconds limit, const std::function<bool()>& interrupted)>;
    using DrainVerdicts = std::function<std::vector<cis::response::CisVerdict>(cis::client::CisClient& client)>;
    using Close = std::function<cis::client::CisCloseOutcome(cis::client::CisClient& client)>;
    NewClient new_client;
    Submit submit;
    DrainPending drain_pending;
    DrainVerdicts drain_verdicts;
    Close close;
};

// The cloud instant scan set-up of a one-shot scan, held by the scan loop from
// set-up to finalisation and shared by all workers.
struct CisSetup {
    std::shared_ptr<cis::client::CisClient> primary;      // null: CIS off
    std::shared_ptr<cis::client::CisClient> esus_client;  // null: ESUS uploads use the primary
    bool include_esus = false;                            // extended-suspicious files are uploaded too
    std::atomic<std::uint64_t> esus_remaining{200};       // ESUS uploads this scan may still make
    std::atomic<std::uint64_t> esus_skipped{0};           // ESUS files dropped because the allowance ran out
};

// The number of CIS uploader threads the cis_upload_concurrency flag asks for, 1 to
// 16; an unusable parameter gives 1. Logs the value when it is 2 or more.
std::size_t parse_cis_upload_concurrency(bool flag_on, const std::vector<std::string>& params, bool resident);

// Activation of the scan's CIS clients with their messages; null when CIS is off.
std::unique_ptr<CisSetup> setup_one_shot_cis(const Scanner& scanner);
// The per-scan allowance of extended-suspicious uploads (200 unless a flag sets it).
void apply_esus_cap(CisSetup& setup);
// Closes the clients, fills the cis_ counters and cis_time, and adds one cloud-hash
// finding per path that got a verdict.
void finalize_one_shot_cis(const Scanner& scanner, CisSetup* cis, result::ScanResult& result,
                           std::chrono::steady_clock::time_point stage_start, std::chrono::nanoseconds submit_time);

}  // namespace scanner
