#pragma once
// The cloud-only stage: files the cloud hash lookup did not know uploaded to the
// cloud-only service, whose verdicts settle them. Its Scanner members
// (cloud_only_client, release_cloud_only_client, resident_pipeline_mode,
// cloud_only_stage, assert_cloud_only_buckets) are defined in
// cloud_only_stage.cpp.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "scanner/detection.hpp"
#include "scanner/discovery/finder.hpp"
#include "utils/error.hpp"

namespace cloudonly {
struct CloudOnlyConfig;
struct LoadedDict;
}  // namespace cloudonly
namespace cloudonly::batch {
struct CandidateFile;
}
namespace cloudonly::client {
struct BreakerState;
struct CloudOnlyClient;
struct CloudOnlyScan;
struct JobOutcome;
}  // namespace cloudonly::client

namespace scanner {

// The cloud-only client operations the cloud-only stage calls; each empty hook means
// the cloudonly::client::CloudOnlyClient member of the same name.
struct CloudOnlyHooks {
    using WithBreaker = std::function<std::expected<std::shared_ptr<cloudonly::client::CloudOnlyClient>, utils::Error>(
        const cloudonly::CloudOnlyConfig& config, cloudonly::LoadedDict dict,
        std::shared_ptr<cloudonly::client::BreakerState> breaker)>;
    using SubmitAndPoll = std::function<cloudonly::client::JobOutcome(
        const cloudonly::client::CloudOnlyClient& client, cloudonly::client::CloudOnlyScan& scan,
        std::span<const cloudonly::batch::CandidateFile> files, std::chrono::steady_clock::time_point deadline,
        const std::function<bool()>& interrupt)>;
    using CancelScan = std::function<std::optional<std::pair<std::uint32_t, std::uint32_t>>(
        const cloudonly::client::CloudOnlyClient& client, cloudonly::client::CloudOnlyScan& scan)>;
    WithBreaker with_breaker;
    SubmitAndPoll submit_and_poll;
    CancelScan cancel_scan;
};

// The identity of a scan towards the cloud-only service.
using CloudOnlyScanIdentity = cloudonly::client::CloudOnlyScan;

// Files and bytes the cloud-only stage has used in the current scan.
struct CloudOnlyUsage {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

// Why a file entry goes to local scanning without the cloud-only stage having settled
// it; each value has its own funnel counter. Only CloudUnknown entries are offered to
// the cloud-only stage.
enum class ResidueReason : std::uint8_t {
    CloudUnknown = 0,  // the cloud hash lookup ran and did not know the file
    CasDisabled = 1,   // the lookup failed or is off for the rest of the scan
    NoToken = 2,       // the scan has no cloud hash lookup
    NoFeature = 3,     // never produced here
    Oversize = 4,      // above the cloud size limit
};

// One file the cloud-only service settled.
struct CloudOnlyDecided {
    std::string path;       // exactly as the file entry holds it
    std::string signature;  // empty for a clean file
    std::uint64_t size = 0;
    std::array<std::uint8_t, 32> sha256{};  // of the uploaded content
    std::uint8_t outcome = 0;               // 0 clean, 1 malicious, 2 suspicious, 3 ignored
};

// Every input entry of a stage run ends in exactly one of `fallback` and `finished`.
struct CloudOnlyStageResult {
    std::vector<detection::Detection> detections;
    std::vector<finder::FileEntry> fallback;  // to scan locally
    std::vector<finder::FileEntry> finished;  // settled by a verdict or by the prescan
    std::vector<CloudOnlyDecided> decided;
};

}  // namespace scanner
