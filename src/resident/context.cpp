#include "resident/context.hpp"

#include <utility>

#include "scanner/scanner.hpp"

namespace resident {

ResidentScanContext ResidentScanContext::create(const config::ResidentConfig& settings, ContextCloudSettings cloud,
                                                std::shared_ptr<scanner::Scanner> scanner) {
    ResidentScanContext context;
    if (scanner) context.db_version = scanner->db_version();
    context.cis_endpoint_override = std::move(cloud.cis_endpoint_override);
    if (settings.avdb) context.signature_db_path = settings.avdb->string();
    context.cloud_assist_token = std::move(cloud.cloud_assist_token);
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

}  // namespace resident
