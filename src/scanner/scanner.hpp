#pragma once
// scanner::Scanner: what every stage of a scan works on. It owns the configuration,
// the engines, the whitelists, the file filters, the finder and the cloud clients,
// and is shared read-only by all workers of a scan; only its few mutex-guarded
// caches and its atomic counters change while it is in use.
//
//   auto scanner = Scanner::create(std::move(config));   // fails only on an eager engine build
//   ...scan...
//   if (auto why = (*scanner)->engines_load_failure()) ... the run failed
//
// The Scanner is data plus the entry points other modules call: construction, the
// accessors of the model itself, and the scans of a file, a content, a job and the
// configured roots. Each entry point is defined in the stage that does the work and
// names its file. Everything else a stage does is a free function of that stage over
// `const Scanner&`, declared in the stage's header; this header includes none of them.
//
// Threads: create() runs on one thread; the scanner is then shared by reference. The
// scan-list failure has its own mutex.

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
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "filters/filters.hpp"
#include "progress/progress.hpp"
#include "scanner/detection.hpp"
#include "scanner/engines.hpp"
#include "scanner/file_records.hpp"
#include "scanner/finder.hpp"
#include "scanner/result.hpp"
#include "utils/error.hpp"

namespace cis::client {
struct CisClient;
struct CisCloseOutcome;
}  // namespace cis::client
namespace cis::response {
struct CisVerdict;
}
namespace cloudonly {
struct CloudOnlyConfig;
struct LoadedDict;
}  // namespace cloudonly
namespace cloudonly::batch {
struct CandidateFile;
}
namespace cloudonly::client {
struct BreakerState;
struct CloudOnlyClient;
struct CloudOnlyScan;
struct JobOutcome;
struct StreamState;
}  // namespace cloudonly::client
namespace cloudscan {
struct SharedCloudScanner;
}
namespace cloudscan::config {
struct CloudScanConfig;
}
namespace filters::vardex {
class VardexFilter;
}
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
struct EnginesUnavailable;
class LazyEngines;
}  // namespace engines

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
    // Told of every file a one-shot scan takes for local scanning, on the thread that
    // is about to scan it; tests hold a file back with it.
    std::function<void(const std::string&)> local_file_taken;
    // The one-shot scan's progress reporter's terminal and clocks.
    progress::Hooks progress;
};

// The identity of a scan towards the cloud-only service.
using CloudOnlyScanIdentity = cloudonly::client::CloudOnlyScan;

// Files and bytes the cloud-only stage has used in the current scan.
struct CloudOnlyUsage {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

// A file left unread for its size: its error entry, already warned about. Counted as
// skipped for its size, not as scanned.
struct SkippedForSize {
    result::ScanError error;
};

// A file that could not be scanned: a failed engine build, the file's own error, or
// its size.
using FileScanError = std::variant<engines::EnginesUnavailable, utils::Error, SkippedForSize>;
// Nothing when the file was skipped; an empty list when it was scanned to the end
// and found clean (only such files may be recorded as clean).
using FileScanOutcome = std::expected<std::optional<std::vector<detection::Detection>>, FileScanError>;

// One file's scan: what it found, and what its stages noted on the way, also for a
// file skipped or failed part-way.
struct FileScanResult {
    FileScanOutcome outcome;
    FileRecords records;
};

// A content yields nothing or exactly one detection. The only failure is a failed
// engine build, which the scan drivers treat apart from file errors.
using ContentScanOutcome = std::expected<std::optional<detection::Detection>, engines::EnginesUnavailable>;

// One buffer's scan: what it found and what the stages noted on the way.
struct ContentScanResult {
    ContentScanOutcome outcome;
    FileRecords records;
};

// The description of one scan (scanner/run/scan_plan.hpp), which its caller builds.
struct ScanPlan;

// A listed path whose metadata could not be read: the job scan drops it, the archive
// scanner and the CIS router report it. `entries_before` places it in the list.
struct MissingFile {
    std::string path;
    std::error_code os;
    std::size_t entries_before = 0;  // entries made from the paths listed before it
};

// The files of one job: the entries to scan, in list order, the errors of the listed
// files whose entries could not be made, and the listed paths that did not exist.
// Callers that hold open files give their entries (with their handles) only; callers
// that hold paths use job_files.
struct JobFiles {
    std::vector<finder::FileEntry> entries;
    std::vector<result::ScanError> errors;
    std::vector<MissingFile> missing;

    // How many files the job listed.
    std::size_t listed() const { return entries.size() + errors.size() + missing.size(); }
};

// The entries of listed paths, following symbolic links, made without opening them: a
// path that does not exist is missing (a debug line); one whose entry cannot be made,
// as when the file vanished meanwhile, is an error. Defined in run/job_scan.cpp.
JobFiles job_files(std::span<const std::filesystem::path> paths);

// Visits the entries (by index) and the missing paths of `files` in list order, until
// a visit answers false; true when every one was visited. Defined in run/job_scan.cpp.
bool for_each_listed(const JobFiles& files, const std::function<bool(std::size_t entry)>& visit_entry,
                     const std::function<bool(const MissingFile&)>& visit_missing);

// A job scan fails only when the engines cannot be built.
using JobScanResult = std::expected<result::ScanResult, engines::EnginesUnavailable>;

// Eager or lazy engine building for a configuration: MALVEX_LAZY_ENGINES first, then
// the configuration's cloud-only override, then the cloud-only feature flag.
engines::EngineLoad resolve_engine_load(const config::ScanConfig& config);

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

    std::shared_ptr<cloudonly::client::BreakerState> breaker;
    std::shared_ptr<cloudonly::client::StreamState> stream_state;
    mutable std::mutex scan_list_failure_mutex;
    mutable std::optional<std::string> scan_list_failure_slot;  // the first failure only

    ScannerHooks hooks;

    // ---- construction and the model's accessors: scanner.cpp ----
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

    // ---- one file: pipeline/prescan.cpp ----
    // The file's decision records are added to `decisions` (decision_sink), none when
    // it is null. With ReadDigest::Take, the records carry the digest of the whole
    // content the scan read, when it read the whole file.
    FileScanResult scan_file(const finder::FileEntry& entry, const config::ScanConfig& config,
                             decision_stats::DecisionStats* decisions = nullptr,
                             ReadDigest digest = ReadDigest::Skip) const;
    // The one way a stage opens a discovered file for reading: through the entry's
    // handle, else by its path without following a final link unless links are
    // followed; refused unless it is the regular file the entry describes. Discovery
    // opens the oversize ELF binaries it reports with it, below the pipeline.
    std::expected<utils::UniqueFd, utils::Error> open_file_entry(const finder::FileEntry& entry) const;

    // ---- one buffer: pipeline/content_core.cpp ----
    // One buffer that is not a file on disk (the content-view dump, archive members):
    // the detection carries `path`, the content's length and no times. Contents above
    // the size limit are skipped. `views`, when given, captures the content views;
    // `decisions`, when given, receives the decision records.
    ContentScanResult scan_content(std::string_view content, std::string_view path, std::string_view extension,
                                   ::views::content_views::ContentViews* views = nullptr,
                                   decision_stats::DecisionStats* decisions = nullptr) const;

    // ---- job scanning (resident daemon): run/job_scan.cpp ----
    // Scans the files of one job as `plan` (scanner/run/scan_plan.hpp) describes: the
    // cloud stages it runs, whether the listed files pass the walk's filter, its
    // content cap. The errors of `files` open the result's errors, its missing paths
    // are dropped; an entry with a handle is read through it only, never through its
    // path. `interrupted` is asked between stages and before every file.
    JobScanResult scan_files_with_interrupt_cloud_mode(JobFiles files, const std::function<bool()>& interrupted,
                                                       const ScanPlan& plan) const;

    // ---- one-shot scan: run/scan_loop.cpp ----
    // The whole scan of the configured roots or listing. A listing or scan-list
    // failure is kept for scan_list_failure().
    result::ScanResult scan() const;
};

}  // namespace scanner
