// The cloud instant scan (CIS) of a one-shot scan: which clients the scan gets, and
// how their verdicts become findings once scanning is over.

#include "scanner/cloud/cis_stage.hpp"

#include <sys/stat.h>

#include <map>
#include <set>
#include <variant>

#include "cloud/cis/cis.hpp"
#include "cloud/cis/client.hpp"
#include "cloud/cis/xauth.hpp"
#include "base/feature_flags.hpp"
#include "base/logging.hpp"
#include "scanner/log_target.hpp"
#include "scanner/config.hpp"
#include "scanner/file_helpers.hpp"
#include "scanner/result.hpp"
#include "scanner/scanner.hpp"
#include "utils/text.hpp"

namespace scanner {

namespace {

constexpr std::string_view SYNC_UPLOAD_FLAG = "cis_sync_upload";
// Used when the cap flag gives no count or a refused one, and stored as well when the scan does
// not extend to ESUS at all.
constexpr std::uint64_t DEFAULT_ESUS_CAP = 200;

using cis::client::CisClient;
using detection::Detection;
using detection::DetectionCategory;

std::string_view sync_suffix(bool synchronous) { return synchronous ? " (synchronous uploads)" : ""; }

// Filled once by setup_one_shot_cis() and passed unchanged to both build_client() calls, so a
// dedicated ESUS client gets the same token, upload mode, X-Auth path and concurrency as the
// primary; only the URL differs.
struct ClientSettings {
    std::string token;
    bool synchronous = false;
    std::optional<std::filesystem::path> xauth;
    std::size_t concurrency = 1;
};

// Turns a failure into text the caller can log. The hook, when set, replaces CisClient::create()
// entirely and gets the same arguments.
std::expected<std::shared_ptr<CisClient>, std::string> build_client(const Scanner& scanner, const std::string& url,
                                                                    const ClientSettings& settings) {
    const auto& hooks = scanner.hooks.cis;
    auto built =
        hooks.new_client
            ? hooks.new_client(url, settings.token, settings.synchronous, settings.xauth, settings.concurrency)
            : CisClient::create(url, settings.token, settings.synchronous, settings.xauth, settings.concurrency);
    if (!built) return std::unexpected(built.error().to_string());
    // A success that holds a null pointer becomes an error too, so callers may dereference the
    // client without a further check.
    if (!*built) return std::unexpected(std::string("no client"));
    return std::move(*built);
}

// The close hook stands in for client.close(); either way the outcome carries the verdicts and the
// submitted, error and skipped counts that finalize_one_shot_cis() reads.
cis::client::CisCloseOutcome close_client(const Scanner& scanner, CisClient& client) {
    return scanner.hooks.cis.close ? scanner.hooks.cis.close(client) : client.close();
}

// Size and modification time of a file, 0 each when it cannot be read.
std::pair<std::uint64_t, std::int64_t> size_and_mtime(const std::string& path) {
    struct stat st {};
    // stat() follows symbolic links, so a link yields the size and time of its target.
    if (::stat(path.c_str(), &st) != 0) return {0, 0};
    // A time before 1970 is clamped: a tv_sec of -5 gives 0, while 1000 stays 1000.
    return {static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec > 0 ? st.st_mtim.tv_sec : 0};
}

}  // namespace

// Decides whether CIS is active, builds the primary client, then settles the ESUS scope. A null
// return means the scan goes on without CIS, which finalize_one_shot_cis() accepts. Each null
// return comes before the ESUS part, so a failure there narrows the scope but keeps the primary
// client.
std::unique_ptr<CisSetup> setup_one_shot_cis(const Scanner& scanner) {
    const auto& config = *scanner.config;
    const auto& flags = config.flags_path;
    const auto [concurrency_on, concurrency_params] =
        feature_flags::read_flag_with_params_from(flags, CIS_UPLOAD_CONCURRENCY_FLAG, false);
    ClientSettings settings;
    settings.concurrency = parse_cis_upload_concurrency(concurrency_on, concurrency_params, false);

    const auto [enabled, params] = feature_flags::read_flag_with_params_from(flags, cis::CIS_ENABLED_FLAG, true);
    const auto activation = cis::decide_activation(enabled, params, config.cloud_instant_scan_url, config.cloud_token);
    std::string url;
    if (const auto* on = std::get_if<cis::CisActivation::Enabled>(&activation.outcome)) {
        url = on->url;
    } else if (std::holds_alternative<cis::CisActivation::FlagDisabled>(activation.outcome)) {
        logging::info(LOG_TARGET, "CIS disabled: {} feature flag is explicitly off.", cis::CIS_ENABLED_FLAG);
        return nullptr;
    } else if (std::holds_alternative<cis::CisActivation::UrlKillSwitch>(activation.outcome)) {
        logging::info(LOG_TARGET, "CIS disabled: {} feature flag carries an empty URL (kill switch).",
                      cis::CIS_ENABLED_FLAG);
        return nullptr;
    } else if (const auto* bad = std::get_if<cis::CisActivation::InvalidUrl>(&activation.outcome)) {
        // Only picks the wording of the warning: the override is named when its trimmed text
        // equals the refused value, so " abc " matches a refused "abc"; otherwise the flag is
        // named.
        const bool from_override = config.cloud_instant_scan_url &&
                                   utils::trim_unicode_whitespace(*config.cloud_instant_scan_url) == bad->value;
        const std::string source = from_override ? std::string("--cloud-instant-scan/CIS_URL override")
                                                 : fmt::format("{} feature flag value", cis::CIS_ENABLED_FLAG);
        logging::warn(LOG_TARGET, "CIS disabled: {} {} is not a usable trusted http(s) URL.", source,
                      utils::quoted(bad->value));
        return nullptr;
    } else {
        logging::debug(LOG_TARGET, "CIS disabled: --cloud-assist token is missing.");
        return nullptr;
    }

    settings.synchronous = feature_flags::read_flag_from(flags, SYNC_UPLOAD_FLAG, false);
    if (feature_flags::read_flag_from(flags, CIS_XAUTH_FLAG, false)) {
        const auto source = cis::xauth::XAuthTokenSource::default_source();
        if (auto token = source.read()) {
            logging::info(LOG_TARGET, "CIS X-Auth (vxid-JWT) authentication enabled");
        } else {
            logging::warn(LOG_TARGET,
                          "{} is set but the vxid token is not usable ({}). CIS will send X-Server-ID only until it "
                          "becomes readable.",
                          CIS_XAUTH_FLAG, token.error().to_string());
        }
        // Set even when the read above failed: the client is given the path and not the token, so
        // a token that becomes readable later can still be used.
        settings.xauth = source.path;
    }
    settings.token = config.cloud_token.value_or(std::string());

    auto primary = build_client(scanner, url, settings);
    if (!primary) {
        logging::warn(LOG_TARGET, "Failed to initialize CIS client: {}. Continuing without CIS.", primary.error());
        return nullptr;
    }
    // The default URL with asynchronous uploads is logged at debug level only; another URL or
    // synchronous uploads raise the line to info.
    if (url == cis::DEFAULT_CIS_URL && !settings.synchronous) {
        logging::debug(LOG_TARGET, "Cloud Instant Scan enabled: {}", url);
    } else {
        logging::info(LOG_TARGET, "Cloud Instant Scan enabled: {}{}", url, sync_suffix(settings.synchronous));
    }
    auto setup = std::make_unique<CisSetup>();
    setup->primary = std::move(*primary);

    const auto [esus_on, esus_params] =
        feature_flags::read_flag_with_params_from(flags, cis::CIS_EXTENDED_SUSPICIOUS_FLAG, false);
    const auto routing = cis::decide_esus_routing(esus_on, esus_params, url);
    if (const auto* bad = std::get_if<cis::EsusRouting::Invalid>(&routing.outcome)) {
        logging::warn(LOG_TARGET, "ESUS submission disabled: {} feature flag value {} is not a usable http(s) URL.",
                      cis::CIS_EXTENDED_SUSPICIOUS_FLAG, utils::quoted(bad->value));
    } else if (std::holds_alternative<cis::EsusRouting::SharedClient>(routing.outcome)) {
        logging::info(LOG_TARGET, "CIS scope extended to ExtendedSuspicious ({} feature flag).",
                      cis::CIS_EXTENDED_SUSPICIOUS_FLAG);
        // esus_client stays null in this case, so finalize_one_shot_cis() closes one client only
        // and leaves the separate ESUS counters untouched.
        setup->include_esus = true;
    } else if (const auto* dedicated = std::get_if<cis::EsusRouting::Dedicated>(&routing.outcome)) {
        // The scope is extended only once the dedicated client exists. On failure neither field is
        // touched, so nothing is marked for ESUS without a client to take it.
        if (auto esus = build_client(scanner, dedicated->url, settings)) {
            logging::info(LOG_TARGET, "CIS scope extended to ExtendedSuspicious; ESUS uploads routed to {}{}",
                          dedicated->url, sync_suffix(settings.synchronous));
            setup->esus_client = std::move(*esus);
            setup->include_esus = true;
        } else {
            logging::warn(LOG_TARGET,
                          "Failed to initialize dedicated ESUS CIS client: {}. Continuing with Suspicious-only scope.",
                          esus.error());
        }
    }

    return setup;
}

// Stores the number of ESUS submissions the scan may make. The flag is read only when ESUS is in
// scope, but the store at the end happens in every case. A flag that yields a count of 50 stores
// 50; an invalid value is logged and leaves 200. The setup is taken by reference, so a null result
// of setup_one_shot_cis() must be handled before the call.
void apply_esus_cap(CisSetup& setup, const std::filesystem::path& flags_file) {
    std::uint64_t cap = DEFAULT_ESUS_CAP;
    if (setup.include_esus) {
        const auto [cap_on, cap_params] =
            feature_flags::read_flag_with_params_from(flags_file, cis::CIS_ESUS_SUBMISSION_CAP_FLAG, false);
        const auto decision = cis::decide_esus_cap(cap_on, cap_params);
        if (const auto* set = std::get_if<cis::EsusCapDecision::Cap>(&decision.outcome)) {
            cap = set->count;
            logging::info(LOG_TARGET, "Per-scan ESUS submission cap set to {} ({} feature flag).", cap,
                          cis::CIS_ESUS_SUBMISSION_CAP_FLAG);
        } else if (const auto* bad = std::get_if<cis::EsusCapDecision::Invalid>(&decision.outcome)) {
            logging::warn(LOG_TARGET,
                          "Ignoring {} feature flag value {}: not a decimal file count. Using the default cap of {}.",
                          cis::CIS_ESUS_SUBMISSION_CAP_FLAG, utils::quoted(bad->value), DEFAULT_ESUS_CAP);
        }
    }
    setup.esus_remaining.store(cap);
}

// Closes the clients, adds up their counts and turns their verdicts into CloudHash findings. With
// a null setup the counters stay as they are and only cis_time is written. The scan's own findings
// must already be in the result, because the SHA-256 of each answered file is looked up there.
void finalize_one_shot_cis(const Scanner& scanner, CisSetup* cis, result::ScanResult& result,
                           std::chrono::steady_clock::time_point stage_start, std::chrono::nanoseconds submit_time) {
    std::vector<cis::response::CisVerdict> verdicts;
    if (cis && cis->primary) {
        auto closed = close_client(scanner, *cis->primary);
        verdicts = std::move(closed.verdicts);
        result.cis_submitted = closed.submitted;
        result.cis_errors = closed.errors;
        result.cis_skipped = closed.skipped;
        if (cis->esus_client) {
            auto esus = close_client(scanner, *cis->esus_client);
            verdicts.insert(verdicts.end(), std::make_move_iterator(esus.verdicts.begin()),
                            std::make_move_iterator(esus.verdicts.end()));
            // The cis_* totals cover both clients while the cis_esus_* fields hold the ESUS share
            // alone: 10 primary and 4 ESUS submissions give cis_submitted 14 and
            // cis_esus_submitted 4.
            result.cis_submitted += esus.submitted;
            result.cis_errors += esus.errors;
            result.cis_skipped += esus.skipped;
            result.cis_esus_submitted = esus.submitted;
            result.cis_esus_errors = esus.errors;
        }
        result.cis_capped = cis->esus_skipped.load();
    }

    // Verdicts come only from clients closed above, so cis cannot be null inside this block and
    // include_esus may be read.
    if (!verdicts.empty()) {
        std::map<std::string, std::string> sha_by_path;
        for (std::size_t c = 0; c < detection::DETECTION_CATEGORY_COUNT; ++c) {
            const auto category = static_cast<DetectionCategory>(c);
            const bool wanted = category == DetectionCategory::Suspicious ||
                                (cis->include_esus && category == DetectionCategory::ExtendedSuspicious);
            if (!wanted) continue;
            // A path listed more than once keeps the SHA-256 of the entry visited last.
            for (const auto& d : result.list_for(category)) sha_by_path[d.path] = d.sha256;
        }
        // The main and the ESUS client may both answer for one file, and a client may
        // hand back a late verdict twice: one finding per path.
        std::set<std::string> added;
        for (auto& verdict : verdicts) {
            // The primary client's verdicts stand first in the list, so they win: with /a and /b
            // from the primary and /b and /c from ESUS, the second /b is dropped and three
            // findings remain.
            if (!added.insert(verdict.path).second) continue;
            Detection d;
            const auto known = sha_by_path.find(verdict.path);
            // A path without a recorded finding passes nullopt. Otherwise the view points into
            // sha_by_path, which outlives the loop.
            d.sha256 = sha256_or_warn(
                known == sha_by_path.end() ? std::nullopt : std::optional<std::string_view>(known->second),
                "CIS finalization", verdict.path);
            d.hash = d.sha256;
            const auto [size, mtime] = size_and_mtime(verdict.path);
            d.size = size;
            d.mtime = mtime;
            // The path is moved out only here because the lookup, the hash step and
            // size_and_mtime() above still need it.
            d.path = std::move(verdict.path);
            d.signature_name = std::move(verdict.class_name);
            d.category = DetectionCategory::CloudHash;
            result.add_detection(std::move(d));
        }
    }
    // Submission time is measured by the caller and added on top of the time since stage_start: 2
    // s here and 300 ms of submitting give 2.3 s. The closing of the clients counts, provided
    // stage_start was taken before this call.
    result.cis_time =
        std::chrono::duration_cast<result::Duration>(std::chrono::steady_clock::now() - stage_start) + submit_time;
}

}  // namespace scanner
