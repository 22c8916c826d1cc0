#pragma once
// resident::cis_route: the setting up of the router that sends routed resident jobs to
// the CIS batch service. `build_resident_cis_router` checks that CIS may be used at
// all, loads the shared compression dictionary, assembles the batch client with its
// identity headers and the daemon's circuit breaker, and says in one line how jobs are
// routed. Every step that fails is one warning and no router: the job is then scanned
// locally.
//
//   auto router = build_resident_cis_router({.database_version = version, .endpoint = url,
//                                            .cloud_token = token, .routing = ResidentCisRouting::Both,
//                                            .stats = stats, .breaker = breaker});
//   if (!router) scan_locally(job);
//
// Called on the daemon thread under the router cache's lock, so one router is built
// at a time; the feature flags and the token file are read on every call.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "cloud/cis/batch.hpp"
#include "cloud/cis/xauth.hpp"
#include "cloud/cloudonly/client.hpp"
#include "base/feature_flags.hpp"
#include "resident/cis_route.hpp"
#include "scanner/detection.hpp"
#include "scanner/engines.hpp"
#include "scanner/result.hpp"
#include "scanner/scanner.hpp"
#include "whitelist/ignore_lists.hpp"

namespace resident::cis_route {

// Largest file a routed job submits.
inline constexpr std::uint64_t ROUTED_FILE_CAP = 5'242'880;

// What a routed job is judged with; shared by the router cache and the scans using it.
struct ResidentCisRouter {
    std::shared_ptr<cis::batch::BatchCisClient> client;
    std::string database_version;  // copied into every result
    // Loaded from its default place when the router is made. Not movable, hence held.
    std::unique_ptr<whitelist::ReloadableIgnoreHashList> ignore_hashes;
    std::shared_ptr<ResidentCisStats> stats;
    std::uint64_t per_file_cap = ROUTED_FILE_CAP;

    static std::shared_ptr<ResidentCisRouter> create(std::shared_ptr<cis::batch::BatchCisClient> client,
                                                     std::shared_ptr<ResidentCisStats> stats,
                                                     std::string database_version, std::uint64_t per_file_cap);

    // Answers whether a file with these metadata (read through the open handle) may
    // be submitted; empty: every file may.
    using ReadCheck = std::function<bool(const struct stat&)>;

    // Reads, checks and hashes the job's files, sends what is left in one batch and
    // turns the answers into detections and scan errors. A file that is not sent or
    // gets no verdict becomes a scan error beginning with "cis-route", in list order;
    // nothing falls back to the local scan. An entry with a handle is read through it,
    // never through its path; one without is opened by its path. `interrupted` is
    // asked before each file and before the send; true returns the result marked
    // interrupted, with nothing sent. A file refused by `may_read` is never read.
    scanner::JobScanResult scan_job_interruptible(const scanner::JobFiles& files, JobKind kind,
                                                  const std::function<bool()>& interrupted,
                                                  const ReadCheck& may_read = {}) const;

    // The detection of a verdict for a submitted file; its times are read from the
    // file (following links), 0 when that fails.
    static scanner::detection::Detection detection(const cloudonly::batch::CandidateFile& candidate,
                                                   const std::string& class_name,
                                                   scanner::detection::DetectionCategory category,
                                                   const std::optional<std::string>& hash);

private:
    using ReadFile = std::function<std::expected<cloudonly::batch::CandidateFile, std::string>(std::size_t)>;
    using PathOf = std::function<const std::string&(std::size_t)>;
    // The scan of `count` files: file number i is read by `read` and named by `path_of`.
    scanner::JobScanResult scan_read(std::size_t count, const ReadFile& read, const PathOf& path_of, JobKind kind,
                                     const std::function<bool()>& interrupted) const;
};

struct RouterInputs {
    std::string database_version;
    // Where the dictionary is looked for beside the signatures.
    std::optional<std::filesystem::path> signatures_path;
    // The dictionary to load instead (the settings' CLOUD_ONLY_DICT_PATH).
    std::optional<std::string> dict_path;
    // The scan context's endpoint override, else the routing decision's endpoint.
    std::optional<std::string> endpoint;
    // The server's identity, sent as X-Server-ID.
    std::optional<std::string> cloud_token;
    ResidentCisRouting routing = ResidentCisRouting::Off;
    std::shared_ptr<ResidentCisStats> stats;
    std::shared_ptr<cloudonly::client::BreakerState> breaker;
    // Where the feature flags and the identity token are read from.
    std::filesystem::path flags_file{feature_flags::DEFAULT_FLAGS_PATH};
    cis::xauth::XAuthTokenSource xauth = cis::xauth::XAuthTokenSource::default_source();
};

// The router, or null (after a warning, except for routing Off). The shares of the
// statistics and the breaker end up in the router and its client, or are released.
std::shared_ptr<ResidentCisRouter> build_resident_cis_router(RouterInputs inputs);

}  // namespace resident::cis_route
