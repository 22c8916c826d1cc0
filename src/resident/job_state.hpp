#pragma once
// resident::ResidentJobState: what the daemon keeps from one job to the next, the
// clients of its cloud stages: the CIS client of notify jobs and the cloud-only client
// with the endpoint it was built for. The scanner builds the clients; the daemon
// decides when one is reused, replaced or dropped.
//
//   resident::ResidentJobState state;               // one per daemon, shared by its jobs
//   const auto mode = resident::resident_pipeline_mode(scanner, state, true);
//   auto client = resident::cloud_only_client(scanner, state, std::chrono::seconds(10));
//   resident::apply_cis_stage(scanner, state, result, interrupted);
//
// Threads: the functions below may be called from several threads; the mutex is held
// only to look a client up and to store one (and, for the CIS client, while it is
// built), never across a call that takes it again.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "scanner/result.hpp"
#include "scanner/run/scan_plan.hpp"
#include "scanner/scanner.hpp"

namespace cis::client {
struct CisClient;
}
namespace cloudonly::client {
struct CloudOnlyClient;
}

namespace resident {

struct ResidentJobState {
    std::mutex mutex;  // guards every field below
    std::shared_ptr<cis::client::CisClient> resident_cis_client;  // kept between jobs
    bool cis_missing_token_warned = false;  // the daemon says once that CIS has no token
    // The cached cloud-only client and the endpoint it was built for.
    std::optional<std::pair<std::string, std::shared_ptr<cloudonly::client::CloudOnlyClient>>> cloud_only_client;
};

// At the start of every resident job: the cloud stages of its kind (none for an upload
// job; the hash lookup for a notify job, then the cloud-only stage when that is on).
// Releases the cached cloud-only client once cloud-only scanning is off; builds none.
scanner::CloudStages resident_pipeline_mode(const scanner::Scanner& scanner, ResidentJobState& state, bool notify);

// Evaluates activation on every call; answers the cached client for the endpoint or
// builds one and keeps it. Null when cloud-only scanning is off, which releases the
// cached client. `request_limit`, when given, is the longest one request of the
// client may take; a cached client built with another limit is replaced.
std::shared_ptr<cloudonly::client::CloudOnlyClient> cloud_only_client(
    const scanner::Scanner& scanner, ResidentJobState& state,
    std::optional<std::chrono::milliseconds> request_limit = std::nullopt);
// Drops the cached cloud-only client; work already holding it keeps it until done.
void release_cloud_only_client(ResidentJobState& state);

// Activation and the cached CIS client for one notify job; null when the job gets no
// CIS. A client is built only for a job with a suspicious detection, and kept until
// CIS is switched off.
std::shared_ptr<cis::client::CisClient> resident_cis_client(const scanner::Scanner& scanner, ResidentJobState& state,
                                                            bool job_has_suspicious);
// The CIS stage of one notify job whose scan was not interrupted, with the daemon's
// client: the verdicts on the job's suspicious files become cloud-hash detections.
void apply_cis_stage(const scanner::Scanner& scanner, ResidentJobState& state, scanner::result::ScanResult& result,
                     const std::function<bool()>& interrupted);

}  // namespace resident
