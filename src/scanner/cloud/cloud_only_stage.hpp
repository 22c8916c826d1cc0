#pragma once
// The cloud-only stage: files the cloud hash lookup did not know uploaded to the
// cloud-only service, whose verdicts settle them. Defined in cloud_only_stage.cpp.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "scanner/detection.hpp"
#include "scanner/file_records.hpp"
#include "scanner/finder.hpp"
#include "scanner/scanner.hpp"

namespace cloudonly::client {
struct CloudOnlyClient;
}
namespace cloudonly::funnel {
struct CloudOnlyFunnel;
}

namespace scanner {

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
    // The index among the stage's input of each entry of `fallback` and `finished`.
    std::vector<std::size_t> fallback_slots;
    std::vector<std::size_t> finished_slots;
    std::vector<CloudOnlyDecided> decided;
    // What the prescans of the stage's files noted, summed over the files.
    PerfTimings timings;
    decision_stats::DecisionStats decision_stats;
};

// The endpoint activation gives cloud-only scanning on every call, from the feature
// flag and the settings; nothing, after a line that says why, when it is off.
std::optional<std::string> cloud_only_endpoint(const Scanner& scanner);
// A new client for `endpoint`, sharing the scanner's breaker and stream state; null,
// after a warning, when the dictionary or the HTTP client cannot be made.
// `request_limit`, when given, is the longest one request of the client may take
// (the daemon's request deadline, so that a dead endpoint holds a job no longer than
// the hash lookup would).
std::shared_ptr<cloudonly::client::CloudOnlyClient> build_cloud_only_client(
    const Scanner& scanner, const std::string& endpoint,
    std::optional<std::chrono::milliseconds> request_limit = std::nullopt);
// A one-shot scan's client, built for that scan; null when cloud-only scanning is off.
std::shared_ptr<cloudonly::client::CloudOnlyClient> cloud_only_client(const Scanner& scanner);
// Whether cloud-only scanning is on for `config`, by the feature flag and the
// settings, as cloud_only_endpoint decides it; builds nothing and logs nothing.
bool cloud_only_active(const config::ScanConfig& config);
// Uploads what it can of `entries` and maps the verdicts to findings. `usage` is
// read at the start and written back at the end; `funnel` is updated in place. The
// prescans' decision records go into the result's statistics when `decisions` keeps
// them.
CloudOnlyStageResult cloud_only_stage(const Scanner& scanner, std::vector<finder::FileEntry> entries,
                                      cloudonly::client::CloudOnlyClient& client, CloudOnlyScanIdentity& scan,
                                      std::chrono::steady_clock::time_point deadline,
                                      cloudonly::funnel::CloudOnlyFunnel& funnel,
                                      const std::function<bool()>& interrupted, CloudOnlyUsage& usage,
                                      DecisionRecords decisions = DecisionRecords::Off);
// Logs when finished + fallback is not the input count or an entry is left in its slot.
void assert_cloud_only_buckets(std::span<const std::optional<finder::FileEntry>> slots, std::size_t fallback,
                               std::size_t finished, std::size_t input);

}  // namespace scanner
