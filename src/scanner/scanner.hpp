#pragma once
// scanner::Scanner: what every stage of a scan works on. It owns the configuration,
// the engines, the whitelists, the file filters, discovery's finder and the cloud
// clients, and is shared read-only by all workers of a scan; only its few
// mutex-guarded caches and its atomic counters change while it is in use.
//
//   auto scanner = Scanner::create(std::move(config));   // fails only on an eager engine build
//   ...scan...
//   if (auto why = (*scanner)->engines_load_failure()) ... the run failed
//
// Threads: create() runs on one thread; the scanner is then shared by reference. The
// client caches, usage counters and scan identity each have their own mutex.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cis/client.hpp"
#include "cis/response.hpp"
#include "cloudonly/client.hpp"
#include "cloudscan/cloudscan.hpp"
#include "filters/filters.hpp"
#include "scanner/config.hpp"
#include "scanner/detection.hpp"
#include "scanner/engines.hpp"
#include "scanner/file_helpers.hpp"
#include "scanner/discovery/finder.hpp"
#include "scanner/pipeline/inline_verify_stats.hpp"
#include "scanner/result.hpp"
#include "scanner/thread_state.hpp"
#include "utils/bitset.hpp"
#include "utils/error.hpp"
#include "utils/unique_fd.hpp"
#include "whitelist/ignore_lists.hpp"
#include "whitelist/whitelist_db.hpp"

namespace cloudonly::client {
struct CloudOnlyClient;
}
namespace cloudonly::funnel {
struct CloudOnlyFunnel;
}
namespace quickmarkscan {
class QuickmarkAccountScan;
}
namespace filters::vardex {
class VardexFilter;
}
namespace pcre2_utils {
class Pcre2MatchContext;
}

namespace scanner {

// The CIS client operations the cloud instant scan stage calls; each empty hook means
// the cis::client::CisClient member of the same name.
struct CisHooks {
    using NewClient = std::function<std::expected<std::shared_ptr<cis::client::CisClient>, utils::Error>(
        std::string_view endpoint, std::string_view token, bool synchronous,
        std::optional<std::filesystem::path> xauth_token_path, std::size_t concurrency)>;
    using Submit = std::function<void(cis::client::CisClient& client, std::string path, std::string content,
                                      std::uint32_t owner_uid, std::string sha256_hex)>;
    using DrainPending = std::function<std::vector<cis::response::CisVerdict>(
        cis::client::CisClient& client, std::chrono::milliseconds limit, const std::function<bool()>& interrupted)>;
    using DrainVerdicts = std::function<std::vector<cis::response::CisVerdict>(cis::client::CisClient& client)>;
    using Close = std::function<cis::client::CisCloseOutcome(cis::client::CisClient& client)>;
    NewClient new_client;
    Submit submit;
    DrainPending drain_pending;
    DrainVerdicts drain_verdicts;
    Close close;
};

// The cloud-only client operations the cloud-only stage calls; each empty hook means
// the cloudonly::client::CloudOnlyClient member of the same name.
struct CloudOnlyHooks {
    using WithBreaker = std::function<std::expected<std::shared_ptr<cloudonly::client::CloudOnlyClient>, utils::Error>(
        const cloudonly::CloudOnlyConfig& config, cloudonly::LoadedDict dict,
        std::shared_ptr<cloudonly::client::BreakerState> breaker)>;
    using SubmitAndPoll = std::function<cloudonly::client::JobOutcome(
        const cloudonly::client::CloudOnlyClient& client, cloudonly::client::CloudOnlyScan& scan,
        std::span<const cloudonly::batch::CandidateFile> files, std::chrono::steady_clock::time_point deadline,
        const std::function<bool()>& interrupt)>;
    using CancelScan = std::function<std::optional<std::pair<std::uint32_t, std::uint32_t>>(
        const cloudonly::client::CloudOnlyClient& client, cloudonly::client::CloudOnlyScan& scan)>;
    WithBreaker with_breaker;
    SubmitAndPoll submit_and_poll;
    CancelScan cancel_scan;
};

// The collaborators a test may replace; each defaults to the real one.
struct ScannerHooks {
    using NewCloudScanner = std::function<std::expected<std::shared_ptr<cloudscan::SharedCloudScanner>, utils::Error>(
        cloudscan::config::CloudScanConfig)>;
    NewCloudScanner new_cloud_scanner;  // empty: cloudscan::CloudScanner::create
    CisHooks cis;
    CloudOnlyHooks cloud_only;
    // The bound of the automatic batch size (the smaller of the file count and this);
    // tests lower it to run a scan in several cycles over a few files.
    std::uint64_t max_auto_batch = 5000;
};

// The cloud instant scan set-up of a one-shot scan, held by the scan loop from
// set-up to finalisation and shared by all workers.
struct CisSetup {
    std::shared_ptr<cis::client::CisClient> primary;      // null: CIS off
    std::shared_ptr<cis::client::CisClient> esus_client;  // null: ESUS uploads use the primary
    bool include_esus = false;                            // extended-suspicious files are uploaded too
    std::atomic<std::uint64_t> esus_remaining{200};       // ESUS uploads this scan may still make
    std::atomic<std::uint64_t> esus_skipped{0};           // ESUS files dropped because the allowance ran out
};

// The number of CIS uploader threads the cis_upload_concurrency flag asks for, 1 to
// 16; an unusable parameter gives 1. Logs the value when it is 2 or more.
std::size_t parse_cis_upload_concurrency(bool flag_on, const std::vector<std::string>& params, bool resident);

// The identity of a scan towards the cloud-only service.
using CloudOnlyScanIdentity = cloudonly::client::CloudOnlyScan;

// Files and bytes the cloud-only stage has used in the current scan.
struct CloudOnlyUsage {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

// Why a file entry goes to local scanning without the cloud-only stage having settled
// it; each value has its own funnel counter. Only CloudUnknown entries are offered to
// the cloud-only stage.
enum class ResidueReason : std::uint8_t {
    CloudUnknown = 0,  // the cloud hash lookup ran and did not know the file
    CasDisabled = 1,   // the lookup failed or is off for the rest of the scan
    NoToken = 2,       // the scan has no cloud hash lookup
    NoFeature = 3,     // never produced here
    Oversize = 4,      // above the cloud size limit
};

// One file the cloud-only service settled.
struct CloudOnlyDecided {
    std::string path;       // exactly as the file entry holds it
    std::string signature;  // empty for a clean file
    std::uint64_t size = 0;
    std::array<std::uint8_t, 32> sha256{};  // of the uploaded content
    std::uint8_t outcome = 0;               // 0 clean, 1 malicious, 2 suspicious, 3 ignored
};

// Every input entry of a stage run ends in exactly one of `fallback` and `finished`.
struct CloudOnlyStageResult {
    std::vector<detection::Detection> detections;
    std::vector<finder::FileEntry> fallback;  // to scan locally
    std::vector<finder::FileEntry> finished;  // settled by a verdict or by the prescan
    std::vector<CloudOnlyDecided> decided;
};

// A job scan fails only when the engines cannot be built.
using JobScanResult = std::expected<result::ScanResult, engines::EnginesUnavailable>;

// Eager or lazy engine building for a configuration: MALVEX_LAZY_ENGINES first, then
// the configuration's cloud-only override, then the cloud-only feature flag.
engines::EngineLoad resolve_engine_load(const config::ScanConfig& config);

// A positive decimal from the environment; an invalid value is warned about once per
// variable name and process.
std::optional<std::uint64_t> env_u64(const char* name);

// What a finished detection carries about its file.
struct DetectionMeta {
    std::string path;  // the report path, raw bytes
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    std::int64_t ctime = 0;
};

// A content yields nothing or exactly one detection. The only failure is a failed
// engine build, which the scan drivers treat apart from file errors.
using ContentScanResult = std::expected<std::optional<detection::Detection>, engines::EnginesUnavailable>;

// What the prescan of one file decided.
struct PrescanSkip {
    bool smart_skipped = false;  // the smart filter skipped it
};
struct PrescanDetections {
    std::vector<detection::Detection> detections;  // the whole result for the file
};
struct PrescanContent {
    std::string content;
    std::string extension;  // lower case; empty without one or when not UTF-8
    std::uint64_t size_at_read = 0;
    bool esus_only = false;  // admitted for the extended-suspicious check only
};
using PrescanOutcome = std::variant<PrescanSkip, PrescanDetections, PrescanContent>;

struct BoundedRead {
    std::string bytes;  // at most the limit
    bool complete = false;  // the file had no more bytes than the limit
    std::uint64_t size_at_read = 0;  // from the opened file's metadata
};

// A file that could not be scanned: a failed engine build, or the file's own error.
using FileScanError = std::variant<engines::EnginesUnavailable, utils::Error>;
// Nothing when the file was skipped; an empty list when it was scanned to the end
// and found clean (only such files may be recorded as clean).
using FileScanResult = std::expected<std::optional<std::vector<detection::Detection>>, FileScanError>;

struct Scanner {
    std::shared_ptr<const config::ScanConfig> config;
    std::shared_ptr<engines::LazyEngines> engines;
    filters::FileFilter file_filter;
    finder::Finder finder;
    std::shared_ptr<finder::SharedDecisionStats> decision_stats;  // null unless detached with a JSON report
    std::shared_ptr<const whitelist::OptionalWhitelist> whitelist;
    std::unique_ptr<whitelist::ReloadableIgnoreHashList> ignore_hashes;  // never null
    filters::SmartFilter smart_filter;
    std::shared_ptr<const filters::vardex::VardexFilter> vardex_filter;  // null unless use_filters
    std::shared_ptr<InlineVerifyAggregateStats> inline_verify_stats;
    std::vector<std::filesystem::path> scan_paths;       // as requested
    std::vector<std::filesystem::path> canonical_roots;  // the boundary of the scan-root escape test
    std::shared_ptr<cloudscan::SharedCloudScanner> cloud_scanner;  // null without a cloud token

    mutable std::mutex resident_cis_client_mutex;
    mutable std::shared_ptr<cis::client::CisClient> resident_cis_client;
    mutable std::mutex cloud_only_client_mutex;
    // The cached client and the endpoint it was built for.
    mutable std::optional<std::pair<std::string, std::shared_ptr<cloudonly::client::CloudOnlyClient>>>
        cloud_only_client_cache;  // read through cloud_only_client()
    std::shared_ptr<cloudonly::client::BreakerState> breaker;
    std::shared_ptr<cloudonly::client::StreamState> stream_state;
    mutable std::mutex scan_list_failure_mutex;
    mutable std::optional<std::string> scan_list_failure;  // the first failure only
    mutable std::mutex cloud_only_usage_mutex;
    mutable CloudOnlyUsage cloud_only_usage;
    mutable std::mutex cloud_only_scan_id_mutex;
    mutable std::shared_ptr<CloudOnlyScanIdentity> cloud_only_scan_id;

    ScannerHooks hooks;

    // Fails only when eager engines cannot be built: "scan engines unavailable
    // (signature database failed to load): ...".
    static std::expected<std::unique_ptr<Scanner>, utils::Error> create(config::ScanConfig config,
                                                                        ScannerHooks hooks = {});
    // A scanner without signatures, whitelist or ignore hashes: scanning a content with
    // it captures the content views and detects nothing.
    static std::expected<std::unique_ptr<Scanner>, utils::Error> new_for_content_views(config::ScanConfig config);

    Scanner() = default;
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    std::string db_version() const { return engines->db_version(); }
    // True once an engine build has started, also when it failed.
    bool engines_were_loaded() const { return engines->load_attempted(); }
    std::optional<std::string> engines_load_failure() const { return engines->load_failure(); }

    // Keeps the first failure only.
    void set_scan_list_failure(std::string failure) const;
    std::optional<std::string> scan_list_failure_text() const;

    // ---- per-file helpers ----
    // The path a finding on this file is reported under: canonical when symbolic links
    // are followed or the configuration asks for resolved paths (the path itself when
    // it cannot be resolved), else unchanged.
    std::filesystem::path resolve_report_path(const std::filesystem::path& path) const;
    // Moves the detections whose content hash is on the ignore-hash list out of
    // `detections`, as category IgnoredByHash; the others keep their order.
    std::vector<detection::Detection> extract_ignored(std::vector<detection::Detection>& detections) const;

    // ---- file scan ----
    FileScanResult scan_file(const finder::FileEntry& entry, const config::ScanConfig& config) const;
    std::expected<PrescanOutcome, utils::Error> prescan_file(const finder::FileEntry& entry,
                                                             const config::ScanConfig& config) const;
    std::expected<utils::UniqueFd, utils::Error> open_file_entry(const finder::FileEntry& entry) const;
    std::expected<BoundedRead, utils::Error> read_file_entry_bounded(const finder::FileEntry& entry,
                                                                     std::uint64_t limit) const;
    // Moves the entry of slots[index] to the end of `target`, leaving the slot empty.
    static void take_entry_into(std::vector<std::optional<finder::FileEntry>>& slots, std::size_t index,
                                std::vector<finder::FileEntry>& target);

    // ---- content scan ----
    // One buffer that is not a file on disk (the content-view dump, archive members):
    // the detection carries `path`, the content's length and no times. Contents above
    // the size limit are skipped.
    ContentScanResult scan_content(std::string_view content, std::string_view path, std::string_view extension) const;
    // The whole content pipeline over bytes already read. `path` names the file in
    // logs and path tests; `meta` is what the detection carries. `esus_only` moves the
    // ("checker_before_norm", "SCAN") record after the Hyperscan stage.
    ContentScanResult scan_content_core(std::string_view content, std::string_view path, std::string_view extension,
                                        bool esus_only, const DetectionMeta& meta) const;

    // ---- normalisation ----
    // The normalised view of one buffer; the hints say what the caller already knows.
    static std::string normalize_content_with_hints(std::string_view content, bool deobfuscated, bool php,
                                                    bool html);

    // ---- obfuscation heuristics (pure byte tests) ----
    static bool looks_like_obfuscated_php(std::string_view content);
    static bool is_ioncube_or_binary(std::string_view content);
    static bool has_case_insensitive_create_function(std::string_view content);
    static bool has_preg_replace_e(std::string_view content);
    static bool has_sourcecop_pattern(std::string_view content);
    static bool has_dropper_pattern(std::string_view content);
    static bool has_string_built_eval(std::string_view content);
    static bool has_concat_function_call(std::string_view content);

    // ---- signature group checks ----
    // Each answers the first signature of its family, in list order, that matches the
    // view and is not covered by an exception signature; only signature, match and
    // category fields are set. A null candidate set tries every signature.
    using Database = signatures::loader::SignatureDatabase;
    using Family = signatures::loader::SignatureList;
    static std::optional<detection::Detection> check_php_malware_first(std::string_view view, const Database& db,
                                                                       const utils::BitSet* candidates);
    static std::optional<detection::Detection> check_js_malware_first(std::string_view view, const Database& db,
                                                                      const utils::BitSet* candidates);
    static std::optional<detection::Detection> check_suspicious_first(std::string_view view, const Database& db,
                                                                      const utils::BitSet* candidates);
    static std::optional<detection::Detection> check_cron_first(std::string_view view, const Database& db,
                                                                const utils::BitSet* candidates);
    static std::optional<detection::Detection> check_adware_first(std::string_view view, const Database& db);
    static std::optional<detection::Detection> check_phishing_first(std::string_view view, const Database& db);
    static std::optional<detection::Detection> check_signatures_first_ctx(std::string_view view, const Family& family,
                                                                          const Database& db,
                                                                          const utils::BitSet* candidates,
                                                                          pcre2_utils::Pcre2MatchContext& ctx);
    static std::optional<detection::Detection> match_signature_with_offset_ctx(
        std::string_view view, const signatures::compiler::CompiledSignature& signature, const Database& db,
        pcre2_utils::Pcre2MatchContext& ctx);
    // Whether an exception signature matches the window (at most 70 bytes around a match).
    static bool exception_matches(std::string_view window, const Database& db, pcre2_utils::Pcre2MatchContext& ctx);

    // ---- cloud instant scan ----
    // Uploads the files behind the suspicious (and, with `include_esus`, the
    // extended-suspicious) detections, one upload per path; category-5 files go to
    // `esus_client` when given. Returns the number of files handed to a client and,
    // when `submitted` is given, appends their (path, SHA-256 hex) there, so that the
    // caller can tell its verdicts from other callers'. Safe to call from all workers
    // at once. `interrupted` is asked before every file.
    std::uint64_t submit_detections_to_cis(cis::client::CisClient& primary, cis::client::CisClient* esus_client,
                                           std::span<const detection::Detection> detections, bool include_esus,
                                           std::atomic<std::uint64_t>& esus_remaining,
                                           std::atomic<std::uint64_t>& esus_skipped,
                                           const std::function<bool()>& interrupted,
                                           std::vector<std::pair<std::string, std::string>>* submitted = nullptr) const;
    // The detections to upload, in upload order, pointing into `detections`. When no
    // client can take uploads, counts the candidate paths as skipped and chooses none.
    static std::vector<const detection::Detection*> select_cis_submissions(
        cis::client::CisClient& primary, cis::client::CisClient* esus_client,
        std::span<const detection::Detection> detections, bool include_esus,
        std::atomic<std::uint64_t>& esus_remaining, std::atomic<std::uint64_t>& esus_skipped);
    // The CIS stage of one resident notify job: uploads the job's suspicious files and
    // adds the verdicts on them to `result` as cloud-hash detections. Failures are
    // logged and leave `result` as it was.
    void apply_cis_stage(result::ScanResult& result, const std::function<bool()>& interrupted) const;
    // Activation and the cached client `resident_cis_client` for one resident job
    // (named apart from the field); null when the job gets no CIS. A client is built
    // only for a job with a suspicious detection.
    std::shared_ptr<cis::client::CisClient> resident_cis_client_for_job(bool job_has_suspicious) const;

    // ---- cloud-only stage ----
    // Evaluates activation on every call; answers the cached client for the endpoint or
    // builds one. Null when cloud-only scanning is off.
    std::shared_ptr<cloudonly::client::CloudOnlyClient> cloud_only_client() const;
    void release_cloud_only_client() const;
    // At the start of every resident job: 0 upload job, 1 notify job without and 2
    // notify job with the cloud-only stage. Resets the usage and the scan identity.
    std::uint8_t resident_pipeline_mode(bool notify) const;
    // Uploads what it can of `entries` and maps the verdicts to findings. `usage` is
    // read at the start and written back at the end; `funnel` is updated in place.
    CloudOnlyStageResult cloud_only_stage(std::vector<finder::FileEntry> entries,
                                          cloudonly::client::CloudOnlyClient& client, CloudOnlyScanIdentity& scan,
                                          std::chrono::steady_clock::time_point deadline,
                                          cloudonly::funnel::CloudOnlyFunnel& funnel,
                                          const std::function<bool()>& interrupted, CloudOnlyUsage& usage) const;
    // Logs when finished + fallback is not the input count or an entry is left in its slot.
    static void assert_cloud_only_buckets(std::span<const std::optional<finder::FileEntry>> slots,
                                          std::size_t fallback, std::size_t finished, std::size_t input);

    // ---- job scanning (resident daemon) ----
    // Scans an explicit list of files for one job; `interrupted` is asked between
    // stages and before every file. `pipeline_mode` is that of resident_pipeline_mode;
    // in content-cap mode files above the size limit are scanned on their first `cap`
    // bytes.
    JobScanResult scan_files_with_interrupt_cloud_mode(std::span<const std::filesystem::path> files,
                                                       const std::function<bool()>& interrupted,
                                                       std::uint8_t pipeline_mode, bool content_cap_mode,
                                                       std::uint64_t cap) const;

    // ---- one-shot scan ----
    // The whole scan of the configured roots or listing. A listing or scan-list
    // failure is kept for scan_list_failure_text().
    result::ScanResult scan() const;
    // Records the cache verdict of every scanned entry: its first finding in
    // `findings`, or clean.
    void record_quickmarkscan_results(quickmarkscan::QuickmarkAccountScan& cache,
                                      std::span<const finder::FileEntry> entries,
                                      std::span<const detection::Detection> findings) const;
};

}  // namespace scanner
