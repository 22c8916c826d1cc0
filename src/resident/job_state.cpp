/*
 * Decides which cloud stages a job's scan runs and keeps the clients for them in the
 * ResidentJobState, so that later jobs reuse them. The activation settings are looked at again on
 * each call, and a client whose feature has gone inactive is dropped then. The state's mutex
 * guards both cached clients; callers get shared pointers, so a client dropped from the state
 * lives on until its last user lets go. A null client means that the stage is skipped or could not
 * be set up.
 */
#include "resident/job_state.hpp"

#include <type_traits>
#include <variant>

#include "base/feature_flags.hpp"
#include "base/logging.hpp"
#include "cloud/cis/cis.hpp"
#include "cloud/cis/client.hpp"
#include "cloud/cloudonly/client.hpp"
#include "scanner/cloud/cis_stage.hpp"
#include "scanner/cloud/cloud_only_stage.hpp"
#include "scanner/config.hpp"
#include "scanner/log_target.hpp"

namespace resident {

using cis::client::CisClient;
using cloudonly::client::CloudOnlyClient;
// The cloud stages' lines keep the target they have always been logged under.
using scanner::LOG_TARGET;

// The release comes before the check of the job kind, so an upload job, which gets no cloud stages
// here, still drops a cached client once cloud-only scanning is inactive.
scanner::CloudStages resident_pipeline_mode(const scanner::Scanner& scanner, ResidentJobState& state, bool notify) {
    const bool enabled = scanner::cloud_only_active(*scanner.config);
    if (!enabled) release_cloud_only_client(state);
    if (!notify) return scanner::CloudStages::None;
    return enabled ? scanner::CloudStages::HashLookupThenCloudOnly : scanner::CloudStages::HashLookup;
}

std::shared_ptr<CloudOnlyClient> cloud_only_client(const scanner::Scanner& scanner, ResidentJobState& state,
                                                   std::optional<std::chrono::milliseconds> request_limit) {
    const auto endpoint = scanner::cloud_only_endpoint(scanner);
    if (!endpoint) {
        release_cloud_only_client(state);
        return nullptr;
    }
    {
        std::lock_guard lock(state.mutex);
        const auto& cached = state.cloud_only_client;
        // A hit needs the same endpoint and, when a limit is given, the same timeout. A client
        // built with 30 s serves a call without a limit, but a call asking for 10 s builds a new
        // one that replaces it.
        if (cached && cached->first == *endpoint &&
            (!request_limit || cached->second->http_options.request_timeout == *request_limit)) {
            return cached->second;
        }
    }
    // Built outside the lock: two threads building at once both build, the later store wins.
    auto client = scanner::build_cloud_only_client(scanner, *endpoint, request_limit);
    if (!client) {
        release_cloud_only_client(state);
        return nullptr;
    }
    std::lock_guard lock(state.mutex);
    state.cloud_only_client.emplace(*endpoint, client);
    return client;
}

// The client is moved out under the lock and destroyed on return, after the mutex is free.
// Repeated calls are harmless: with nothing cached, nothing is logged.
void release_cloud_only_client(ResidentJobState& state) {
    std::optional<std::pair<std::string, std::shared_ptr<CloudOnlyClient>>> released;
    {
        std::lock_guard lock(state.mutex);
        released = std::exchange(state.cloud_only_client, std::nullopt);
    }
    if (released) logging::info(LOG_TARGET, "Cloud-only scanning deactivated; released the cached client.");
}

std::shared_ptr<CisClient> resident_cis_client(const scanner::Scanner& scanner, ResidentJobState& state,
                                               bool job_has_suspicious) {
    const auto& config = *scanner.config;
    const auto [enabled, params] =
        feature_flags::read_flag_with_params_from(config.flags_path, cis::CIS_ENABLED_FLAG, true);
    const auto activation = cis::decide_activation(enabled, params, config.cloud_instant_scan_url, config.cloud_token);

    // Held through the build below, so two callers cannot both create a client.
    std::lock_guard lock(state.mutex);
    return std::visit(
        [&](const auto& outcome) -> std::shared_ptr<CisClient> {
            using Outcome = std::decay_t<decltype(outcome)>;
            if constexpr (std::is_same_v<Outcome, cis::CisActivation::MissingToken>) {
                // The exchange sets the mark and yields its old value, so the warning appears once
                // per state.
                if (!std::exchange(state.cis_missing_token_warned, true)) {
                    logging::warn(LOG_TARGET,
                                  "{} feature flag is set but no cloud-assist token is available. CIS disabled for "
                                  "this daemon session.",
                                  cis::CIS_ENABLED_FLAG);
                }
                return nullptr;
            } else if constexpr (std::is_same_v<Outcome, cis::CisActivation::Enabled>) {
                // A cached client keeps its endpoint until a deactivation drops it.
                if (state.resident_cis_client) return state.resident_cis_client;
                // The first client is built only for a job with something suspicious. A failed
                // build is not stored, so the next such job tries again.
                if (!job_has_suspicious) return nullptr;
                auto built = scanner::build_resident_cis_client(scanner, outcome.url);
                if (built) state.resident_cis_client = built;
                return built;
            } else {
                if (auto old = std::exchange(state.resident_cis_client, nullptr)) {
                    // Dropping the state's pointer would not reach others still holding this
                    // client; the shared flag does.
                    old->disabled->store(true);
                    logging::info(LOG_TARGET, "Cloud Instant Scan deactivated ({} flag off / kill-switch / bad URL)",
                                  cis::CIS_ENABLED_FLAG);
                }
                return nullptr;
            }
        },
        activation.outcome);
}

void apply_cis_stage(const scanner::Scanner& scanner, ResidentJobState& state, scanner::result::ScanResult& result,
                     const std::function<bool()>& interrupted) {
    // Asked even when nothing is suspicious, since this call also notices a deactivation.
    const auto client = resident_cis_client(scanner, state, scanner::job_has_suspicious(result));
    if (client) scanner::apply_cis_stage(scanner, *client, result, interrupted);
}

}  // namespace resident
