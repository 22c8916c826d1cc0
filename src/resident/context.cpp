/*
 * Gathers what resident jobs scan with and decides for each job whether it goes to a CIS router or
 * to the local pipeline. The context is filled once from the settings; after that, router_for
 * reads the routing decision and the flag file on each call and compares them with the cached
 * router. Jobs share that router until its key changes or routing is turned off.
 */
#include "resident/context.hpp"

#include <utility>

#include "cloud/cis/cis.hpp"
#include "base/feature_flags.hpp"
#include "base/logging.hpp"
#include "resident/cis_router.hpp"
#include "scanner/scanner.hpp"

namespace resident {

ResidentScanContext ResidentScanContext::create(const config::ResidentConfig& settings, ContextCloudSettings cloud,
                                                std::shared_ptr<scanner::Scanner> scanner) {
    ResidentScanContext context;
    // Read through the pointer before it is moved into the context further down.
    if (scanner) context.db_version = scanner->db_version();
    context.cis_endpoint_override = std::move(cloud.cis_endpoint_override);
    if (settings.avdb) context.signature_db_path = settings.avdb->string();
    context.cloud_assist_token = std::move(cloud.cloud_assist_token);
    context.flags_path = std::move(cloud.flags_path);
    context.cis_routing_env = settings.cis_routing_env;
    context.cis_dict_path = settings.cis_dict_path;
    context.cis_stats = std::make_shared<cis_route::ResidentCisStats>();
    context.breaker = std::make_shared<cloudonly::client::BreakerState>();
    context.breaker->probe_interval_ms = BREAKER_PROBE_INTERVAL_MS;
    context.scanner = std::move(scanner);
    context.archive_max_size = settings.archive_max_size;
    context.archive_max_files = settings.archive_max_files;
    context.archive_max_folders = settings.archive_max_folders;
    context.scan_archive = settings.scan_archive;
    return context;
}

// Null means a local scan, whether routing is off, covers just the other kind, or the router could
// not be built.
std::shared_ptr<cis_route::ResidentCisRouter> ResidentScanContext::router_for(cis_route::JobKind kind) {
    const auto decision = cis_route::read_routing_decision_from(flags_path, cis_routing_env);
    const auto* on = std::get_if<cis_route::RoutingDecision::On>(&decision.decision);
    const auto routing = on ? on->routing : cis_route::ResidentCisRouting::Off;
    std::string endpoint;
    // The override wins over the endpoint named by the routing decision.
    if (cis_endpoint_override) {
        endpoint = *cis_endpoint_override;
    } else if (on && on->endpoint) {
        endpoint = *on->endpoint;
    }
    // The key holds the flag and the endpoint but not the routing, so going from one routed kind
    // to both keeps the router, while a flipped flag or a new endpoint replaces it.
    const std::string key =
        cis_route::router_cache_key(feature_flags::read_flag_from(flags_path, cis::CIS_ENABLED_FLAG, true), endpoint);

    // Held through the build as well, so that two jobs arriving together do not both build a
    // router.
    const std::lock_guard lock(*router_cache_mutex);
    if (routing == cis_route::ResidentCisRouting::Off) {
        if (router_cache) {
            // Drops the cache's share; a scan still running keeps the router alive through its
            // own. With the cache now empty, the message appears once per switch-off and not for
            // each job.
            router_cache.reset();
            logging::info("resident::cis_route",
                          "Resident CIS routing turned off ({}); router released, local pipeline resumes.",
                          decision.debug_string());
        }
        return nullptr;
    }
    // The other kind is routed: this job is scanned locally, the router is kept.
    if (!decision.routes(kind)) return nullptr;
    // A remembered failure matches here too and returns its null router.
    if (router_cache && router_cache->key == key) return router_cache->router;
    auto router = cis_route::build_resident_cis_router(
        {.database_version = db_version,
         .signatures_path = signature_db_path ? std::optional<std::filesystem::path>(*signature_db_path) : std::nullopt,
         .dict_path = cis_dict_path,
         .endpoint = endpoint.empty() ? std::nullopt : std::optional<std::string>(endpoint),
         .cloud_token = cloud_assist_token,
         .routing = routing,
         .stats = cis_stats,
         .breaker = breaker,
         .flags_file = flags_path});
    // A failed build is remembered too, so that it is not repeated until the key changes.
    router_cache = RouterCacheEntry{key, router};
    return router;
}

}  // namespace resident
