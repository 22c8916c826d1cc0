#pragma once
// The cloud instant scan (CIS) stage: suspicious files uploaded for a verdict. The
// uploads, the resident job's stage and the building of its client are defined in
// cis_stage.cpp; the one-shot set-up and finalisation in cis_one_shot.cpp. The daemon
// keeps its client between jobs itself (resident/job_state.hpp).
//
// Threads: a CisSetup is shared by all workers of a one-shot scan; its counters are
// atomics. The set-up and finalisation run on the scan's calling thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cis::client {
struct CisClient;
}

namespace scanner {

// The feature flags that shape the inspection uploads.
inline constexpr std::string_view CIS_XAUTH_FLAG = "cis_xauth_enabled";
inline constexpr std::string_view CIS_UPLOAD_CONCURRENCY_FLAG = "cis_upload_concurrency";

struct Scanner;
namespace detection {
struct Detection;
}
namespace result {
struct ScanResult;
}

// The cloud instant scan set-up of a one-shot scan, held by the scan loop from
// set-up to finalisation and shared by all workers.
struct CisSetup {
    std::shared_ptr<cis::client::CisClient> primary;      // null: CIS off
    std::shared_ptr<cis::client::CisClient> esus_client;  // null: ESUS uploads use the primary
    bool include_esus = false;                            // extended-suspicious files are uploaded too
    std::atomic<std::uint64_t> esus_remaining{200};       // ESUS uploads this scan may still make
    std::atomic<std::uint64_t> esus_skipped{0};           // ESUS files dropped because the allowance ran out
};

// Uploads the files behind the suspicious (and, with `include_esus`, the
// extended-suspicious) detections, one upload per path; category-5 files go to
// `esus_client` when given. Returns the number of files handed to a client and,
// when `submitted` is given, appends their (path, SHA-256 hex) there, so that the
// caller can tell its verdicts from other callers'. Safe to call from all workers
// at once. `interrupted` is asked before every file.
std::uint64_t submit_detections_to_cis(const Scanner& scanner, cis::client::CisClient& primary,
                                       cis::client::CisClient* esus_client,
                                       std::span<const detection::Detection> detections, bool include_esus,
                                       std::atomic<std::uint64_t>& esus_remaining,
                                       std::atomic<std::uint64_t>& esus_skipped,
                                       const std::function<bool()>& interrupted,
                                       std::vector<std::pair<std::string, std::string>>* submitted = nullptr);
// The detections to upload, in upload order, pointing into `detections`. When no
// client can take uploads, counts the candidate paths as skipped and chooses none.
std::vector<const detection::Detection*> select_cis_submissions(cis::client::CisClient& primary,
                                                                cis::client::CisClient* esus_client,
                                                                std::span<const detection::Detection> detections,
                                                                bool include_esus,
                                                                std::atomic<std::uint64_t>& esus_remaining,
                                                                std::atomic<std::uint64_t>& esus_skipped);
// Whether a job's result holds a suspicious detection, the files the CIS stage uploads.
bool job_has_suspicious(const result::ScanResult& result);
// The CIS stage of one resident notify job with the daemon's client: uploads the
// job's suspicious files and adds the verdicts on them to `result` as cloud-hash
// detections. Failures are logged and leave `result` as it was.
void apply_cis_stage(const Scanner& scanner, cis::client::CisClient& client, result::ScanResult& result,
                     const std::function<bool()>& interrupted);
// A new CIS client of the resident daemon for `url`, with the feature flags' X-Auth
// and upload concurrency; null, after a warning, when it cannot be made.
std::shared_ptr<cis::client::CisClient> build_resident_cis_client(const Scanner& scanner, const std::string& url);

// The number of CIS uploader threads the cis_upload_concurrency flag asks for, 1 to
// 16; an unusable parameter gives 1. Logs the value when it is 2 or more.
std::size_t parse_cis_upload_concurrency(bool flag_on, const std::vector<std::string>& params, bool resident);

// Activation of the scan's CIS clients with their messages; null when CIS is off.
std::unique_ptr<CisSetup> setup_one_shot_cis(const Scanner& scanner);
// The per-scan allowance of extended-suspicious uploads (200 unless a flag in
// `flags_file` sets it).
void apply_esus_cap(CisSetup& setup, const std::filesystem::path& flags_file);
// Closes the clients, fills the cis_ counters and cis_time, and adds one cloud-hash
// finding per path that got a verdict.
void finalize_one_shot_cis(const Scanner& scanner, CisSetup* cis, result::ScanResult& result,
                           std::chrono::steady_clock::time_point stage_start, std::chrono::nanoseconds submit_time);

}  // namespace scanner
