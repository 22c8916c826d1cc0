#include "resident/cis_router.hpp"

#include <cstdlib>
#include <utility>

#include "cis/cis.hpp"
#include "cloudonly/cloudonly.hpp"
#include "logging.hpp"
#include "utils/text.hpp"

namespace resident::cis_route {

namespace {

constexpr std::string_view LOG_TARGET = "resident::cis_route";
constexpr std::string_view XAUTH_FLAG = "cis_xauth_enabled";
constexpr std::string_view DICT_PATH_ENV = "CLOUD_ONLY_DICT_PATH";

std::optional<std::string> dict_path_override() {
    const char* value = std::getenv(DICT_PATH_ENV.data());
    if (value == nullptr || !utils::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::shared_ptr<ResidentCisRouter> ResidentCisRouter::create(std::shared_ptr<cis::batch::BatchCisClient> client,
                                                             std::shared_ptr<ResidentCisStats> stats,
                                                             std::string database_version,
                                                             std::uint64_t per_file_cap) {
    auto router = std::make_shared<ResidentCisRouter>();
    router->client = std::move(client);
    router->database_version = std::move(database_version);
    // The list can be neither copied nor moved: built in place from the loader's result.
    router->ignore_hashes.reset(
        new whitelist::ReloadableIgnoreHashList(whitelist::ReloadableIgnoreHashList::load_default()));
    router->stats = std::move(stats);
    router->per_file_cap = per_file_cap;
    return router;
}

std::shared_ptr<ResidentCisRouter> build_resident_cis_router(RouterInputs inputs) {
    if (inputs.routing == ResidentCisRouting::Off) return nullptr;
    const std::string_view jobs = to_string(inputs.routing);

    const auto [cis_on, cis_params] =
        feature_flags::read_flag_with_params_from(inputs.flags_file, cis::CIS_ENABLED_FLAG, true);
    const auto activation = cis::decide_activation(cis_on, cis_params, inputs.endpoint, inputs.cloud_token);
    const auto* enabled = std::get_if<cis::CisActivation::Enabled>(&activation.outcome);
    if (enabled == nullptr) {
        logging::warn(LOG_TARGET,
                      "Resident CIS routing requested ({}) but CIS is not active: {}. Falling back to the local "
                      "pipeline.",
                      jobs, activation.debug_string());
        return nullptr;
    }

    const auto dict_path = cloudonly::resolve_dict_path(dict_path_override(), inputs.signatures_path);
    auto dict = cloudonly::load_dict(dict_path);
    if (!dict) {
        logging::warn(LOG_TARGET, "Resident CIS routing disabled: cannot load the shared zstd dictionary from {}: {}",
                      dict_path.string(), dict.error().to_string());
        return nullptr;
    }

    auto settings = cis::batch::BatchConfig::create(enabled->url);
    settings.server_id = inputs.cloud_token;
    if (feature_flags::read_flag_from(inputs.flags_file, XAUTH_FLAG, false)) {
        if (auto token = inputs.xauth.read()) {
            settings.token = std::move(*token);
        } else {
            logging::warn(LOG_TARGET,
                          "[cis-route] X-Auth enabled but the vxid token is unavailable ({}); sending X-Server-ID only",
                          token.error().to_string());
        }
    }

    auto client = cis::batch::BatchCisClient::create(settings, std::move(*dict), std::move(inputs.breaker));
    if (!client) {
        logging::warn(LOG_TARGET, "Resident CIS routing disabled: cannot build the HTTP client: {}",
                      client.error().to_string());
        return nullptr;
    }
    logging::info(LOG_TARGET, "Resident CIS routing ON: jobs={} profile={} deadline={}ms endpoint={}", jobs,
                  cis::batch::header_text(settings.profile), settings.deadline.count(), settings.endpoint());
    return ResidentCisRouter::create(std::move(*client), std::move(inputs.stats), std::move(inputs.database_version),
                                     ROUTED_FILE_CAP);
}

}  // namespace resident::cis_route
