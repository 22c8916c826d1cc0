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
// The members are grouped below by the stage that defines them; each group names its
// source file. A stage's own types and helpers are declared in the stage's header.
//
// Threads: create() runs on one thread; the scanner is then shared by reference. The
// resident job state and the scan-list failure each have their own mutex.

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
#include <vector>

#include "filters/filters.hpp"
#include "scanner/cloud/cis_stage.hpp"
#include "scanner/cloud/cloud_only_stage.hpp"
#include "scanner/detection.hpp"
#include "scanner/discovery/finder.hpp"
#include "scanner/pipeline/content_core.hpp"
#include "scanner/pipeline/prescan.hpp"
#include "utils/error.hpp"

namespace cloudonly::client {
struct StreamState;
}
namespace cloudonly::funnel {
struct CloudOnlyFunnel;
}
namespace cloudscan {
struct SharedCloudScanner;
}
namespace cloudscan::config {
struct CloudScanConfig;
}
namespace filters::vardex {
class VardexFilter;
}
namespace pcre2_utils {
class Pcre2MatchContext;
}
namespace quickmarkscan {
class QuickmarkAccountScan;
}
namespace signatures::compiler {
struct CompiledSignature;
}
namespace signatures::loader {
struct SignatureDatabase;
}
namespace utils {
class BitSet;
class UniqueFd;
}  // namespace utils
namespace whitelist {
struct OptionalWhitelist;
class ReloadableIgnoreHashList;
}  // namespace whitelist

namespace scanner {

struct InlineVerifyAggregateStats;
namespace config {
struct ScanConfig;
}
namespace engines {
enum class EngineLoad : std::uint8_t;
class LazyEngines;
}  // namespace engines
namespace result {
struct ScanResult;
}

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
    // Told of every file a one-shot scan takes for local scanning, on the thread that
    // is about to scan it; tests hold a file back with it.
    std::function<void(const std::string&)> local_file_taken;
};

// What the scanner keeps from one resident job to the next: the cached clients, and
// the cloud-only usage and scan identity of the current job. The one-shot scan gets
// its cloud-only client through the same cache. Nobody holds the mutex across a call
// that takes it again.
struct ResidentJobState {
    std::mutex mutex;
    std::shared_ptr<cis::client::CisClient> resident_cis_client;  // kept between jobs
    // The cached cloud-only client and the endpoint it was built for.
    std::optional<std::pair<std::string, std::shared_ptr<cloudonly::client::CloudOnlyClient>>> cloud_only_client;
    CloudOnlyUsage cloud_only_usage;
    std::shared_ptr<CloudOnlyScanIdentity> cloud_only_scan_id;
};

// A job scan fails only when the engines cannot be built.
using JobScanResult = std::expected<result::ScanResult, engines::EnginesUnavailable>;

// Eager or lazy engine building for a configuration: MALVEX_LAZY_ENGINES first, then
// the configuration's cloud-only override, then the cloud-only feature flag.
engines::EngineLoad resolve_engine_load(const config::ScanConfig& config);

// A positive decimal from the environment; an invalid value is warned about once per
// variable name and process.
std::optional<std::uint64_t> env_u64(const char* name);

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

    mutable ResidentJobState resident_jobs;
    std::shared_ptr<cloudonly::client::BreakerState> breaker;
    std::shared_ptr<cloudonly::client::StreamState> stream_state;
    mutable std::mutex scan_list_failure_mutex;
    mutable std::optional<std::string> scan_list_failure_slot;  // the first failure only

    ScannerHooks hooks;

    // ---- construction and accessors: scanner.cpp ----
    // Fails only when eager engines cannot be built: "scan engines unavailable
    // (signature database failed to load): ...".
    static std::expected<std::unique_ptr<Scanner>, utils::Error> create(config::ScanConfig config,
                                                                        ScannerHooks hooks = {});
    // A scanner without signatures, whitelist or ignore hashes: scanning a content with
    // it captures the content views and detects nothing.
    static std::expected<std::unique_ptr<Scanner>, utils::Error> new_for_content_views(config::ScanConfig config);

    Scanner();
    ~Scanner();
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    std::string db_version() const;
    // True once an engine build has started, also when it failed.
    bool engines_were_loaded() const;
    std::optional<std::string> engines_load_failure() const;

    // Keeps the first failure only.
    void set_scan_list_failure(std::string failure) const;
    std::optional<std::string> scan_list_failure() const;

    // The path a finding on this file is reported under: canonical when symbolic links
    // are followed or the configuration asks for resolved paths (the path itself when
    // it cannot be resolved), else unchanged.
    std::filesystem::path resolve_report_path(const std::filesystem::path& path) const;
    // Moves the detections whose content hash is on the ignore-hash list out of
    // `detections`, as category IgnoredByHash; the others keep their order.
    std::vector<detection::Detection> extract_ignored(std::vector<detection::Detection>& detections) const;

    // ---- prescan and file reading: pipeline/prescan.cpp ----
    FileScanResult scan_file(const finder::FileEntry& entry, const config::ScanConfig& config) const;
    std::expected<PrescanOutcome, utils::Error> prescan_file(const finder::FileEntry& entry,
                                                             const config::ScanConfig& config) const;
    std::expected<utils::UniqueFd, utils::Error> open_file_entry(const finder::FileEntry& entry) const;
    std::expected<BoundedRead, utils::Error> read_file_entry_bounded(const finder::FileEntry& entry,
                                                                     std::uint64_t limit) const;
    // Moves the entry of slots[index] to the end of `target`, leaving the slot empty.
    static void take_entry_into(std::vector<std::optional<finder::FileEntry>>& slots, std::size_t index,
                                std::vector<finder::FileEntry>& target);

    // ---- content core: pipeline/content_core.cpp ----
    // One buffer that is not a file on disk (the content-view dump, archive members):
    // the detection carries `path`, the content's length and no times. Contents above
    // the size limit are skipped.
    ContentScanResult scan_content(std::string_view content, std::string_view path, std::string_view extension) const;
    // The whole content pipeline over bytes already read. `path` names the file in
    // logs and path tests; `meta` is what the detection carries. `esus_only` moves the
    // ("checker_before_norm", "SCAN") record after the Hyperscan stage.
    ContentScanResult scan_content_core(std::string_view content, std::string_view path, std::string_view extension,
                                        bool esus_only, const DetectionMeta& meta) const;

    // ---- normalisation: views/scanner_views.cpp ----
    // The normalised view of one buffer; the hints say what the caller already knows.
    static std::string normalize_content_with_hints(std::string_view content, bool deobfuscated, bool php,
                                                    bool html);
    // The same into `out` (which must not hold `content`), with the steps written to
    // the calling thread's view buffers, so that a scan thread's views allocate
    // nothing once those have grown; a buffer left above VIEW_BUFFER_KEEP_BYTES by
    // a big file is released before it returns.
    static void normalize_content_with_hints_into(std::string_view content, bool deobfuscated, bool php, bool html,
                                                  std::string& out);

    // ---- obfuscation heuristics (pure byte tests): pipeline/obfuscation_heuristics.cpp ----
    static bool looks_like_obfuscated_php(std::string_view content);
    // The same test, with the needles of `folded` (the content as the signatures see
    // it, string concatenations joined: its normalised view) counted as the content's
    // own, so that a name built of pieces is judged like the name; sizes, counts and
    // line feeds stay the content's.
    static bool looks_like_obfuscated_php(std::string_view content, std::string_view folded);
    static bool is_ioncube_or_binary(std::string_view content);

    // ---- signature group checks: pipeline/group_checks.cpp ----
    // Each answers the first signature of its family, in list order, that matches the
    // view and is not covered by an exception signature; only signature, match and
    // category fields are set. A null candidate set tries every signature.
    using Database = signatures::loader::SignatureDatabase;
    using Family = std::vector<signatures::compiler::CompiledSignature>;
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

    // ---- cloud instant scan: cloud/cis_stage.cpp ----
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
    // Activation and the cached client (resident_jobs.resident_cis_client) for one
    // resident job; null when the job gets no CIS. A client is built only for a job
    // with a suspicious detection.
    std::shared_ptr<cis::client::CisClient> resident_cis_client(bool job_has_suspicious) const;

    // ---- cloud-only stage: cloud/cloud_only_stage.cpp ----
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

    // ---- job scanning (resident daemon): run/job_scan.cpp ----
    // Scans an explicit list of files for one job; `interrupted` is asked between
    // stages and before every file. `pipeline_mode` is that of resident_pipeline_mode;
    // in content-cap mode files above the size limit are scanned on their first `cap`
    // bytes.
    JobScanResult scan_files_with_interrupt_cloud_mode(std::span<const std::filesystem::path> files,
                                                       const std::function<bool()>& interrupted,
                                                       std::uint8_t pipeline_mode, bool content_cap_mode,
                                                       std::uint64_t cap) const;
    // The same over files the caller has opened already: every stage reads an entry's
    // content through its handle (which must be valid), never through its path.
    JobScanResult scan_opened_files_with_interrupt_cloud_mode(std::vector<finder::FileEntry> files,
                                                              const std::function<bool()>& interrupted,
                                                              std::uint8_t pipeline_mode, bool content_cap_mode,
                                                              std::uint64_t cap) const;

    // ---- one-shot scan: run/scan_loop.cpp ----
    // The whole scan of the configured roots or listing. A listing or scan-list
    // failure is kept for scan_list_failure().
    result::ScanResult scan() const;
    // Records the cache verdict of every scanned entry: its first finding in
    // `findings`, or clean.
    void record_quickmarkscan_results(quickmarkscan::QuickmarkAccountScan& cache,
                                      std::span<const finder::FileEntry> entries,
                                      std::span<const detection::Detection> findings) const;
};

}  // namespace scanner
