// ScanConfig::from_cli_for_resident: the scan configuration of the daemon's jobs.
// Declared with ScanConfig; defined here, beside the routing decision it reads, so
// that the scan configuration never includes the daemon.

#include "malvex/cli.hpp"
#include "base/feature_flags.hpp"
#include "resident/cis_route.hpp"
#include "scanner/config.hpp"

namespace scanner::config {

std::expected<ScanConfig, utils::Error> ScanConfig::from_cli_for_resident(const cli::Cli& cli) {
    auto config = from_cli_with_path(cli, "/");
    if (!config) return config;
    config->resolve_report_paths = true;
    const auto decision = resident::cis_route::read_routing_decision_from(feature_flags::flags_path());
    config->cloud_only_override = decision.routes(resident::cis_route::JobKind::Upload) &&
                                  decision.routes(resident::cis_route::JobKind::Notify);
    return config;
}

}  // namespace scanner::config
