/*
 * Picks the token for the cloud lookup from the command line or the environment, logging which
 * source was used but not the token itself.
 */
#include "cloud/cloudscan/config.hpp"

#include <cstdlib>

#include "base/environment.hpp"
#include "base/logging.hpp"
#include "utils/text.hpp"

namespace cloudscan::config {
namespace {
constexpr std::string_view TARGET = "cloudscan::config";
}  // namespace

std::optional<std::string> CloudScanConfig::resolve_token(const std::optional<std::string>& cli_value,
                                                            const environment::Snapshot& vars) {
    // An empty argument falls through to the environment instead of ending the search.
    if (cli_value && !cli_value->empty()) {
        logging::debug(TARGET, "CloudScan: Using token from CLI argument");
        return *cli_value;
    }
    const char* env = vars.c_str(environment::Var::CloudAssist);
    // An unset, empty or non-UTF-8 variable gives the same nullopt and log line.
    if (env != nullptr && *env != '\0' && utils::is_valid_utf8(env)) {
        logging::debug(TARGET, "CloudScan: Using token from CLOUD_ASSIST environment variable");
        return std::string(env);
    }
    logging::debug(TARGET, "CloudScan: No token provided, cloud scanning disabled");
    return std::nullopt;
}

}  // namespace cloudscan::config
