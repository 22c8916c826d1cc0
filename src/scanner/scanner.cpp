/*
 * Turns a scan configuration into one ready Scanner and answers the small questions the scan
 * stages ask of it. The helpers in the unnamed namespace each derive one part from the
 * configuration: roots, whitelist, file filter, cloud client. Scanner::create calls them in a
 * fixed order, because the finder is made from the finished filter and the configuration is moved
 * into the scanner last. Only an engine build can make create fail; a bad root, an absent
 * whitelist or a failed cloud client is logged and the scan goes on with less. Afterwards the
 * scanner is used through const methods, and the mutex here guards the one slot they write.
 */
#include "scanner/scanner.hpp"

#include <cstdlib>
#include <limits>
#include <set>
#include <system_error>

#include "base/environment.hpp"
#include "cloud/cloudonly/client.hpp"
#include "cloud/cloudonly/cloudonly.hpp"
#include "cloud/cloudscan/cloudscan.hpp"
#include "base/feature_flags.hpp"
#include "filters/vardex.hpp"
#include "cloud/hash_verdicts.hpp"
#include "base/logging.hpp"
#include "scanner/log_target.hpp"
#include "scanner/config.hpp"
#include "scanner/engines.hpp"
#include "scanner/inline_verify_stats.hpp"
#include "utils/text.hpp"
#include "utils/utils.hpp"
#include "whitelist/ignore_lists.hpp"
#include "whitelist/whitelist_db.hpp"

namespace scanner {

namespace {

constexpr std::uint32_t SMALLEST_ORDINARY_UID = 1000;
constexpr std::uint64_t DEFAULT_CLOUDSCAN_TIMEOUT_SECS = 60;

using utils::quoted_path;

// Unset, blank and unrecognised values all give nullopt, which sends resolve_engine_load on to its
// next source. The match is exact after trimming: " on " means Lazy, while "ON" is warned about
// and ignored.
std::optional<engines::EngineLoad> lazy_engines_setting(const std::optional<std::string>& raw) {
    if (!raw) return std::nullopt;
    std::string_view value = utils::trim_unicode_whitespace(*raw);
    if (value.empty()) return std::nullopt;
    if (value == "1" || value == "on" || value == "yes" || value == "true") return engines::EngineLoad::Lazy;
    if (value == "0" || value == "off" || value == "no" || value == "false") return engines::EngineLoad::Eager;
    logging::warn(LOG_TARGET, "Ignoring unrecognised MALVEX_LAZY_ENGINES={}", utils::quoted(value));
    return std::nullopt;
}

// The result is never empty. A path that cannot be resolved is dropped, and if none is left
// config.path goes in unresolved, so two bad paths still give one root.
std::vector<std::filesystem::path> canonicalize_roots(const config::ScanConfig& config) {
    std::vector<std::filesystem::path> roots;
    for (const auto& requested : config.paths) {
        std::error_code ec;
        auto canonical = std::filesystem::canonical(requested, ec);
        if (ec) {
            logging::warn(LOG_TARGET, "Failed to canonicalize scan path {}: {}", quoted_path(requested),
                          utils::os_error_text(ec));
            continue;
        }
        logging::debug(LOG_TARGET, "Canonical scan root: {}", quoted_path(canonical));
        roots.push_back(std::move(canonical));
    }
    if (roots.empty()) {
        logging::warn(LOG_TARGET, "No valid scan paths after canonicalization (from {}), scan will find 0 files",
                      quoted_path(config.path));
        roots.push_back(config.path);
    }
    return roots;
}

// Looks for the whitelist in the signature database's own directory. The returned pointer is never
// null: without a database path, or with a bare file name that has no parent, it points to an
// empty OptionalWhitelist.
std::shared_ptr<const whitelist::OptionalWhitelist> load_whitelist(const config::ScanConfig& config) {
    auto none = std::make_shared<const whitelist::OptionalWhitelist>();
    if (!config.signature_db || !config.signature_db->has_parent_path()) return none;
    auto candidate = config.signature_db->parent_path() / whitelist::WHITELIST_FILE_NAME;
    std::error_code ec;
    [[maybe_unused]] auto status = std::filesystem::status(candidate, ec);
    // Any failed status ends here, an unreadable directory as well as an absent file, and costs
    // only a debug line.
    if (ec) {
        logging::debug(LOG_TARGET, "Whitelist not found at {}", quoted_path(candidate));
        return none;
    }
    auto loaded = whitelist::OptionalWhitelist::load_if_exists(candidate);
    if (loaded.db) logging::info(LOG_TARGET, "Whitelist loaded with {} known files", loaded.db->count);
    return std::make_shared<const whitelist::OptionalWhitelist>(std::move(loaded));
}

filters::FileFilter build_file_filter(const config::ScanConfig& config) {
    auto filter = filters::FileFilter::create(config.fast);
    // The walk has one size limit for both local and cloud scanning, so with a token the larger
    // one counts: limits of 10 MB and 50 MB let files up to 50 MB through, and without a token
    // only up to 10 MB.
    filter.max_size = config.cloud_token ? std::max(config.max_file_size, config.cloudscan_max_size)
                                         : config.max_file_size;
    filter = std::move(filter)
                 .with_skip_extensions(config.skip_extensions)
                 .with_ignore_filename_patterns(config.ignore_filename_patterns)
                 .with_only_filepath_patterns(config.only_filepath_patterns);
    filter.follow_symlinks = config.follow_symlinks;
    filter.uid_min = SMALLEST_ORDINARY_UID;
    // The owner check stays off whatever --skip-system-owner says.
    filter.skip_system_owner = false;
    if (config.scan_extensions) filter = std::move(filter).with_extensions(*config.scan_extensions);
    return filter;
}

// The caller must have checked that cloud_token is set, as it is dereferenced here. Returns null
// when the client cannot be built, so a token alone does not promise a cloud scanner.
std::shared_ptr<cloudscan::SharedCloudScanner> build_cloud_scanner(const config::ScanConfig& config,
                                                                   const ScannerHooks& hooks) {
    hash_verdicts::init(hash_verdicts::Config::create_default(), config.flags_path);
    cloudscan::config::CloudScanConfig cloud;
    cloud.token = *config.cloud_token;
    // An empty URL counts as none and leaves the one CloudScanConfig starts with.
    if (config.cloudscan_url && !config.cloudscan_url->empty()) cloud.url = *config.cloudscan_url;
    cloud.max_file_size = config.cloudscan_max_size;
    cloud.max_elf_size = config.cloudscan_max_elf_size;
    cloud.files_per_batch = 5000;
    cloud.hashes_per_request = 1000;
    // The default replaces only a missing timeout; a configured 0 is passed on as 0.
    cloud.timeout_secs = config.cloudscan_timeout_secs.value_or(DEFAULT_CLOUDSCAN_TIMEOUT_SECS);

    std::expected<std::shared_ptr<cloudscan::SharedCloudScanner>, utils::Error> built;
    // A hook takes the place of the real client entirely. `cloud` is moved in whichever branch is
    // tried, so it must not be read after this point.
    if (hooks.new_cloud_scanner) {
        built = hooks.new_cloud_scanner(std::move(cloud));
    } else if (auto real = cloudscan::CloudScanner::create(std::move(cloud))) {
        auto shared = std::make_shared<cloudscan::SharedCloudScanner>();
        shared->scanner = std::move(*real);
        built = std::move(shared);
    } else {
        built = std::unexpected(std::move(real.error()));
    }
    if (!built) {
        logging::warn(LOG_TARGET, "Failed to initialise persistent CloudScan client: {}. Continuing without cloud assistance.",
                      built.error().to_string());
        return nullptr;
    }
    logging::info(LOG_TARGET, "CloudScan client initialised (shared across scans)");
    return std::move(*built);
}

}  // namespace

engines::EngineLoad resolve_engine_load(const config::ScanConfig& config) {
    auto load = lazy_engines_setting(config.lazy_engines);
    if (!load && config.cloud_only_override) {
        load = *config.cloud_only_override ? engines::EngineLoad::Lazy : engines::EngineLoad::Eager;
    }
    if (!load) {
        // The flags file is read only when neither the setting nor the override has decided, so an
        // explicit choice does not depend on it.
        auto [flag_on, params] = feature_flags::read_flag_with_params_from(config.flags_path, "cloud_only_scan", false);
        auto activation = cloudonly::decide_cloud_only_activation(flag_on, params, config.cloud_only_scan_url,
                                                                  config.cloud_token, true);
        load = activation.enabled() ? engines::EngineLoad::Lazy : engines::EngineLoad::Eager;
    }
    logging::info(LOG_TARGET, "Scan engines: {} load", engines::debug_name(*load));
    return *load;
}

// `config` and `hooks` are owned here and moved into the scanner at the very end; until then each
// step reads the local copies, and scanner->config is still null. An early error return frees the
// half-built scanner.
std::expected<std::unique_ptr<Scanner>, utils::Error> Scanner::create(config::ScanConfig config, ScannerHooks hooks) {
    auto scanner = std::make_unique<Scanner>();
    scanner->scan_paths = config.paths;
    scanner->canonical_roots = canonicalize_roots(config);

    engines::EngineParams params{
        .signature_db = config.signature_db,
        .hyperscan_dir = config.hyperscan_dir,
        .disable_prefilter = config.disable_prefilter,
        .hyperscan_enabled = config.hyperscan_enabled,
        .mode = config.mode,
    };
    bool lazy = resolve_engine_load(config) == engines::EngineLoad::Lazy;
    auto engines = engines::LazyEngines::create(std::move(params), lazy);
    if (!engines) return std::unexpected(utils::Error(engines.error().to_string()));
    scanner->engines = std::move(*engines);

    scanner->whitelist = load_whitelist(config);

    // The list is constructed in place from the returned value, which needs no move constructor;
    // std::make_unique would need one.
    scanner->ignore_hashes.reset(
        new whitelist::ReloadableIgnoreHashList(whitelist::ReloadableIgnoreHashList::load_default()));
    if (auto count = scanner->ignore_hashes->hashes()->size(); count > 0) {
        logging::info(LOG_TARGET, "Ignore-hash list loaded with {} SHA256 hashes", count);
    }

    scanner->file_filter = build_file_filter(config);

    if (config.use_filters) {
        auto admin_paths = filters::vardex::load_admin_ignore_paths_from(
            std::filesystem::path(filters::vardex::DEFAULT_BASE_DIR) / filters::vardex::ADMIN_PATHS_FILE);
        if (!admin_paths.empty()) {
            logging::info(LOG_TARGET, "Vardex Ignore List: fed {} path(s) into the walk-time directory prune (QTK-43650)",
                          admin_paths.size());
            scanner->file_filter = std::move(scanner->file_filter).with_vardex_dir_prunes(admin_paths);
        }
        // Kept even when it turns out disabled, so the pointer is null only when use_filters is
        // off.
        auto vardex = std::make_shared<const filters::vardex::VardexFilter>(filters::vardex::VardexFilter::create());
        if (vardex->enabled()) {
            logging::info(LOG_TARGET, "Vardex filter enabled: will skip .log, .ini, and other internal patterns");
        } else {
            logging::debug(LOG_TARGET, "Vardex filter disabled: no filter config files found");
        }
        scanner->vardex_filter = std::move(vardex);
    }

    if (config.detached_id && config.json_report) {
        scanner->decision_stats = std::make_shared<finder::SharedDecisionStats>();
    }

    // The finder is made from file_filter, so the directory prunes must already be in it.
    scanner->finder = finder::Finder::create(scanner->file_filter);
    if (config.elf_mode == config::ElfMode::Heuristics || config.elf_mode == config::ElfMode::HeuristicsSuspicious) {
        // A configured size of 0 means no limit, so it becomes the largest 64-bit value; taken
        // literally, 0 would be the smallest limit instead.
        scanner->finder.cloud_elf_limit = config.cloudscan_max_elf_size == 0
                                              ? std::numeric_limits<std::uint64_t>::max()
                                              : config.cloudscan_max_elf_size;
    }
    // Comes after the Vardex block because it hands over vardex_filter, which is null here when
    // use_filters is off.
    if (scanner->decision_stats) {
        scanner->finder = std::move(scanner->finder).with_decision_stats(scanner->decision_stats, scanner->vardex_filter);
    }

    scanner->smart_filter = filters::SmartFilter::create();
    if (config.smart) logging::info(LOG_TARGET, "Smart mode enabled: will skip non-critical files");

    if (config.cloud_token) scanner->cloud_scanner = build_cloud_scanner(config, hooks);

    scanner->inline_verify_stats = std::make_shared<InlineVerifyAggregateStats>();
    scanner->breaker = std::make_shared<cloudonly::client::BreakerState>();
    scanner->stream_state = std::make_shared<cloudonly::client::StreamState>();
    scanner->stream_state->enabled = config.cloud_only_env.stream_upload;
    // Moved only now, since build_cloud_scanner reads the hooks above.
    scanner->hooks = std::move(hooks);
    // Must stay the last use of `config`: it is emptied by the move, and from here on the scanner
    // shares it as const.
    scanner->config = std::make_shared<const config::ScanConfig>(std::move(config));
    return scanner;
}

// Runs the whole of create and then swaps three parts for empty ones. A failed eager engine build
// is therefore still returned as an error, and the other members, the cloud scanner included, stay
// as the configuration made them.
std::expected<std::unique_ptr<Scanner>, utils::Error> Scanner::new_for_content_views(config::ScanConfig config) {
    auto scanner = create(std::move(config));
    if (!scanner) return scanner;
    (*scanner)->engines = engines::LazyEngines::preloaded_empty();
    (*scanner)->whitelist = std::make_shared<const whitelist::OptionalWhitelist>();
    (*scanner)->ignore_hashes.reset(
        new whitelist::ReloadableIgnoreHashList(whitelist::ReloadableIgnoreHashList::load_from({})));
    return scanner;
}

// Defined here rather than in the header, which only forward-declares ReloadableIgnoreHashList;
// the unique_ptr holding it needs the complete type to delete it.
Scanner::Scanner() = default;
Scanner::~Scanner() = default;

std::string Scanner::db_version() const { return engines->db_version(); }

bool Scanner::engines_were_loaded() const { return engines->load_attempted(); }

std::optional<std::string> Scanner::engines_load_failure() const { return engines->load_failure(); }

// Const because the stages hold the scanner by const reference; the slot and its mutex are mutable
// for this. After "a" and then "b", the slot still holds "a".
void Scanner::set_scan_list_failure(std::string failure) const {
    std::lock_guard lock(scan_list_failure_mutex);
    if (!scan_list_failure_slot) scan_list_failure_slot = std::move(failure);
}

// Returns a copy made under the lock, so the caller keeps no reference into the guarded slot.
std::optional<std::string> Scanner::scan_list_failure() const {
    std::lock_guard lock(scan_list_failure_mutex);
    return scan_list_failure_slot;
}

std::filesystem::path Scanner::resolve_report_path(const std::filesystem::path& path) const {
    // Either setting alone is enough to resolve the path; with both off the file system is not
    // touched.
    if (!file_filter.follow_symlinks && !config->resolve_report_paths) return path;
    std::error_code ec;
    auto canonical = std::filesystem::canonical(path, ec);
    return ec ? path : canonical;
}

// With detections A, B and C and only B's hash listed, `detections` becomes A, C and the result is
// B. An empty ignore list returns early and leaves `detections` untouched.
std::vector<detection::Detection> Scanner::extract_ignored(std::vector<detection::Detection>& detections) const {
    std::vector<detection::Detection> ignored;
    auto hashes = ignore_hashes->hashes();
    if (hashes->size() == 0) return ignored;
    std::vector<detection::Detection> kept;
    kept.reserve(detections.size());
    for (auto& d : detections) {
        if (hashes->contains(d.sha256)) {
            logging::debug(LOG_TARGET, "Detection on {} (sig {}) suppressed by SHA256 ignore-list",
                           utils::quoted(d.path), d.signature_name);
            // The category is set, and the log line written, before the move, because `d` must not
            // be read after it.
            d.category = detection::DetectionCategory::IgnoredByHash;
            ignored.push_back(std::move(d));
        } else {
            kept.push_back(std::move(d));
        }
    }
    // Every element was moved from in the loop, so the old vector has to be replaced even when
    // nothing was ignored.
    detections = std::move(kept);
    return ignored;
}

}  // namespace scanner
