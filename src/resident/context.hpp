#pragma once
// resident::ResidentScanContext: what every resident job scans with. Built once at
// start-up, after the scanner, and handed by reference to each job processor:
//
//   auto context = resident::ResidentScanContext::create(settings, cloud, scanner);
//   process_upload_job(job, context, ...);
//
// The scanner, the CIS routing counters and the daemon's circuit breaker are shared
// handles: routers built for resident jobs keep their own shares. The router cache
// is the one piece of the context guarded by a lock, held only while a routing
// decision is applied; the rest is read-only after start-up or atomic.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/feature_flags.hpp"
#include "cloud/cloudonly/client.hpp"
#include "resident/cis_route.hpp"
#include "resident/config.hpp"

namespace scanner {
struct Scanner;
}

namespace resident {

namespace cis_route {
struct ResidentCisRouter;
}

// The router built for the routing inputs named by `key`, or the remembered absence
// of one, so that a failed build is not repeated for every job.
struct RouterCacheEntry {
    std::string key;
    std::shared_ptr<cis_route::ResidentCisRouter> router;  // none: the build failed
};

// The cloud settings of the scan configuration that resident jobs route with; taken
// from it before it is handed to the scanner.
struct ContextCloudSettings {
    std::optional<std::string> cis_endpoint_override;  // the --cloud-instant-scan value
    std::optional<std::string> cloud_assist_token;     // resolved
    // The feature-flag file the routing decisions read, as the program took it at start.
    std::filesystem::path flags_path{feature_flags::DEFAULT_FLAGS_PATH};
};

struct ResidentScanContext {
    // The daemon's own breaker probes an open service once a minute.
    static constexpr std::uint64_t BREAKER_PROBE_INTERVAL_MS = 60000;

    std::string db_version;
    std::optional<std::string> cis_endpoint_override;
    std::optional<std::string> signature_db_path;
    std::optional<std::string> cloud_assist_token;
    std::optional<std::string> cis_routing_env;  // the settings' MALVEX_RESIDENT_CIS
    std::optional<std::string> cis_dict_path;    // the settings' CLOUD_ONLY_DICT_PATH
    std::filesystem::path flags_path;            // the cloud settings' flag file
    std::shared_ptr<cis_route::ResidentCisStats> cis_stats;
    std::shared_ptr<cloudonly::client::BreakerState> breaker;
    std::shared_ptr<scanner::Scanner> scanner;
    // Guards `router_cache`; held in its own allocation so that the context can move
    // into the daemon thread.
    std::unique_ptr<std::mutex> router_cache_mutex = std::make_unique<std::mutex>();
    std::optional<RouterCacheEntry> router_cache;
    std::uint64_t archive_max_size = 0;
    std::uint64_t archive_max_files = 0;
    std::uint64_t archive_max_folders = 0;
    bool scan_archive = false;

    // The context for a freshly built scanner (its database version is read here; a
    // context without a scanner, for tests of the loop, has an empty version), with
    // zeroed routing counters, a closed breaker and an empty router cache.
    static ResidentScanContext create(const config::ResidentConfig& settings, ContextCloudSettings cloud,
                                      std::shared_ptr<scanner::Scanner> scanner);

    // The router a job of `kind` is judged with, or null for the local pipeline. Reads
    // the routing decision anew, then keeps, builds, replaces or drops the cached
    // router under the cache's lock; the caller scans on its own share.
    std::shared_ptr<cis_route::ResidentCisRouter> router_for(cis_route::JobKind kind);
};

}  // namespace resident
