#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "cloud/cloudonly/client.hpp"
#include "cloud/cloudonly/funnel.hpp"
#include "cloud/hash_verdicts.hpp"
#include "base/logging.hpp"
#include "scanner/log_target.hpp"
#include "scanner/cloud/cloud_hash_stage.hpp"
#include "scanner/cloud/cloud_only_stage.hpp"
#include "scanner/config.hpp"
#include "scanner/engines.hpp"
#include "scanner/file_helpers.hpp"
#include "scanner/inline_verify_stats.hpp"
#include "scanner/run/cycle.hpp"
#include "scanner/run/scan_plan.hpp"
#include "scanner/scanner.hpp"
#include "scanner/file_records.hpp"
#include "utils/error.hpp"
#include "utils/text.hpp"
#include "whitelist/ignore_lists.hpp"

namespace scanner {

namespace {

using Clock = std::chrono::steady_clock;
using detection::Detection;
using finder::FileEntry;

// Paths come from the job's caller, so the set's hash is keyed per call to keep
// crafted names from piling into one bucket.
struct SeededPathHash {
    std::uint64_t seed = 0;

    static std::uint64_t mix(std::uint64_t x) {
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebULL;
        x ^= x >> 31;
        return x;
    }
    std::size_t operator()(const std::string& path) const {
        std::uint64_t h = mix(seed ^ path.size());
        std::size_t i = 0;
        for (; i + 8 <= path.size(); i += 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, path.data() + i, 8);
            h = mix(h ^ word) + seed;
        }
        std::uint64_t tail = 0;
        std::memcpy(&tail, path.data() + i, path.size() - i);
        return static_cast<std::size_t>(mix(h ^ tail ^ std::rotl(seed, 17)));
    }
};
using HandledSet = std::unordered_set<std::string, SeededPathHash>;

HandledSet new_handled_set() {
    const auto bytes = cloudonly::client::random_scan_id();
    std::uint64_t seed = 0;
    std::memcpy(&seed, bytes.data(), sizeof seed);
    return HandledSet(0, SeededPathHash{seed});
}

bool engines_have_hyperscan(const engines::LazyEngines& engines) {
    if (!engines.load_attempted() || engines.load_failure()) return false;
    const auto* built = std::get_if<std::shared_ptr<const engines::EngineSet>>(&engines.get());
    return built != nullptr && *built != nullptr && (*built)->hyperscan != nullptr;
}

// Job scanning's side of the cloud hash step: its log lines, with the count of the
// paths the lookup's answer settled.
class JobLookupHooks {
public:
    explicit JobLookupHooks(HandledSet& handled) : handled_(handled) {}

    LookupHooks hooks() {
        return {
            .backing_off = [this](std::size_t files) { backing_off(files); },
            .before_lookup = [this](std::size_t files) { before_lookup(files); },
            .answered = [this](const cloudscan::response::CloudScanResult& answer) { answered(answer); },
            .findings_added = [this](const cloudscan::response::CloudScanResult& answer,
                                     std::size_t files) { findings_added(answer, files); },
            .settled = {},
            .residue = {},
        };
    }

private:
    void backing_off(std::size_t files) {
        logging::debug(LOG_TARGET, "CloudScan disabled (backoff active), skipping for scan_files ({} files)", files);
    }
    void before_lookup(std::size_t files) {
        logging::info(LOG_TARGET, "Cloud-assisted scanning enabled for scan_files ({} files)", files);
    }
    void answered(const cloudscan::response::CloudScanResult& answer) {
        if (answer.incomplete) {
            logging::info(LOG_TARGET, "Cloud-only skipped for this job: CAS did not answer for part of the batch");
        }
    }
    void findings_added(const cloudscan::response::CloudScanResult& answer, std::size_t files) {
        for (const auto& [path, name] : answer.black) handled_.insert(path);
        for (const auto& [path, name] : answer.injection) handled_.insert(path);
        // Vulnerable files count as settled even when their content gave no finding.
        for (const auto& [path, ids] : answer.vulnerable) handled_.insert(path);
        for (const auto& path : answer.white) handled_.insert(path);
        const std::size_t detected = answer.black.size() + answer.injection.size() + answer.vulnerable.size();
        const std::size_t remaining = files > handled_.size() ? files - handled_.size() : 0;
        logging::info(LOG_TARGET, "CloudScan: {} handled ({} white, {} detected), {} remaining for local scan",
                      handled_.size(), answer.white.size(), detected, remaining);
    }
    HandledSet& handled_;
};

// Job scanning's side of the local scanning: the caller's interruption check, and the
// processed counter, which counts the settled files the scan reaches too.
class JobLocalHooks {
public:
    JobLocalHooks(const std::function<bool()>& stop, std::size_t files) : stop_(stop), files_(files) {}

    LocalScanHooks hooks() {
        return {
            .interrupted = [this] { return interrupted(); },
            .take = {},
            .settled = [this](const FileEntry&) { ++processed; },
            .scanned = [this](const FileEntry&) { ++processed; },
            .found = {},
            .failed = {},
        };
    }

    std::uint64_t processed = 0;
    bool stopped = false;

private:
    bool interrupted() {
        if (!stop_()) return false;
        logging::debug(LOG_TARGET, "scan_files_with_interrupt: interrupted after {}/{} files", processed, files_);
        stopped = true;
        return true;
    }
    const std::function<bool()>& stop_;
    std::size_t files_;
};

// A cancelled scan under a fresh id; refused credentials stay refused.
void renew_after_cancel(CloudOnlyScanIdentity& scan) {
    scan.scan_id = cloudonly::client::random_scan_id();
    scan.counter = 0;
    scan.submitted.store(false);
    scan.cancelled.store(false);
}

// The job's cloud-only stage: the daemon's request deadline bounds every cloud request
// of a job, as it bounds the hash lookup's, and the scans of one daemon job share its
// identity and budget (a job scan without a share has its own).
CloudOnlyRun job_cloud_only(const Scanner& scanner, const ScanPlan& plan, const std::function<bool()>& stop,
                            const HandledSet& handled, std::size_t files, result::ScanResult& result) {
    return [&scanner, &plan, &stop, &handled, files, &result](
               std::vector<FileEntry> candidates,
               cloudonly::funnel::CloudOnlyFunnel& funnel) -> std::optional<CloudOnlyStageResult> {
        // Asked only now: the client is wanted once the lookup answered for every file.
        auto client = plan.cloud_only_client ? plan.cloud_only_client() : nullptr;
        if (!client) return std::nullopt;
        funnel.walked = files;
        funnel.resolved_cas = handled.size();
        const auto deadline = Clock::now() + client->deadline;

        const auto share = plan.cloud_only_job ? plan.cloud_only_job : std::make_shared<CloudOnlyJobShare>();
        CloudOnlyUsage usage;
        {
            std::lock_guard lock(share->mutex);
            usage = share->usage;
        }
        auto stage = cloud_only_stage(scanner, std::move(candidates), *client, share->scan_id, deadline, funnel, stop,
                                      usage, plan.decisions);
        {
            std::lock_guard lock(share->mutex);
            share->usage = usage;
            // The job's later scans (a notify job that gave way goes on) keep its
            // budget but submit under an identity the service has not dropped.
            if (share->scan_id.cancelled.load()) renew_after_cancel(share->scan_id);
        }
        result.cloud_esus_verdicts += static_cast<std::uint64_t>(std::ranges::count(
            stage.detections, detection::DetectionCategory::ExtendedSuspicious, &Detection::category));
        funnel.log_summary(plan.funnel_summary);
        return stage;
    };
}

// Listed files were not found by a walk, so the walk's filter has not seen them: the
// ones it refuses are dropped. One that only its size keeps out is not clean but
// unread: the result says so.
void apply_walk_filter(const Scanner& scanner, std::vector<FileEntry>& entries, const config::ScanConfig& config,
                       result::ScanResult& result) {
    const auto& file_filter = scanner.file_filter;
    const std::size_t before = entries.size();
    std::erase_if(entries, [&](const FileEntry& e) {
        const auto size_reason = file_filter.size_reason(e.size);
        if (!size_reason) return file_filter.non_size_reason(e.path).has_value();
        if (*size_reason == filters::SkipReason::TooBig && !file_filter.non_size_reason(e.path)) {
            result.errors.push_back(skipped_for_size(e.path, e.size, config.max_file_size));
            ++result.skipped_size;
        }
        return true;
    });
    if (entries.size() != before) {
        logging::debug(LOG_TARGET, "scan_files_with_interrupt: FileFilter dropped {} of {} files before CAS",
                       before - entries.size(), before);
    }
}

// The job scan of `files`: the walk's filter over its listed files when the plan asks
// for it, then one cycle.
JobScanResult scan_job(const Scanner& scanner, JobFiles files, const std::function<bool()>& interrupted,
                       const ScanPlan& plan) {
    const auto& config = scanner.config;
    // The stages below may call the check themselves; an empty one never interrupts.
    const std::function<bool()> stop = interrupted ? interrupted : std::function<bool()>([] { return false; });

    scanner.ignore_hashes->maybe_reload();
    const auto start = Clock::now();
    result::ScanResult result;
    result.db_version = scanner.db_version();
    hash_verdicts::refresh_gate_from(config->flags_path);
    // A quiet daemon still delivers a partial batch once it is five minutes old.
    if (const auto reporter = hash_verdicts::current()) reporter->flush_older_than(std::chrono::seconds(300));

    std::optional<config::ScanConfig> capped;
    if (plan.content_cap) {
        capped = *config;
        capped->content_cap = plan.content_cap;
    }
    const config::ScanConfig& scan_config = capped ? *capped : *config;

    std::vector<FileEntry> entries = std::move(files.entries);
    result.errors = std::move(files.errors);

    if (plan.listed == ListedFiles::Filtered) apply_walk_filter(scanner, entries, scan_config, result);
    result.total_files = entries.size() + result.skipped_size;

    if (stop()) {
        logging::debug(LOG_TARGET, "scan_files_with_interrupt: interrupted before CloudScan stage");
        result.interrupted = true;
        result.scan_time = Clock::now() - start;
        return result;
    }

    if (plan.cloud == CloudStages::None) {
        logging::debug(LOG_TARGET,
                       "Cloud-assisted scanning explicitly disabled for this scan_files invocation ({} files)",
                       entries.size());
    }
    HandledSet handled = new_handled_set();
    JobLookupHooks lookup_hooks(handled);
    JobLocalHooks local_hooks(stop, entries.size());
    const CycleHooks hooks{
        .lookup = lookup_hooks.hooks(),
        .local = local_hooks.hooks(),
        .cloud_only = job_cloud_only(scanner, plan, stop, handled, entries.size(), result),
        .interrupted = stop,
    };
    auto cycle = run_cycle(scanner, plan, std::move(entries), scan_config, hooks, result);
    if (cycle.unavailable) return std::unexpected(std::move(*cycle.unavailable));

    result.scan_time = Clock::now() - start;
    result.scanned_files = local_hooks.processed;
    result.interrupted = local_hooks.stopped;
    if (engines_have_hyperscan(*scanner.engines)) scanner.inline_verify_stats->report();
    return result;
}

}  // namespace

// Both metadata reads follow symbolic links: the first tells a missing path from
// one that vanished while the entry was being built.
JobFiles job_files(std::span<const std::filesystem::path> paths) {
    JobFiles files;
    files.entries.reserve(paths.size());
    for (const auto& path : paths) {
        const std::string& raw = path.native();
        struct stat st {};
        if (::stat(raw.c_str(), &st) != 0) {
            const std::error_code os(errno, std::system_category());
            logging::debug(LOG_TARGET, "File {} does not exist, skipping", utils::quoted(raw));
            files.missing.push_back(MissingFile{raw, os, files.entries.size()});
            continue;
        }
        auto entry = FileEntry::from_path(raw, true);
        if (!entry) {
            std::string message = utils::os_error_text(entry.error().os);
            logging::debug(LOG_TARGET, "Failed to create FileEntry for {}: {}", utils::quoted(raw), message);
            files.errors.push_back(result::ScanError{raw, std::move(message)});
            continue;
        }
        files.entries.push_back(std::move(*entry));
    }
    return files;
}

bool for_each_listed(const JobFiles& files, const std::function<bool(std::size_t entry)>& visit_entry,
                     const std::function<bool(const MissingFile&)>& visit_missing) {
    auto missing = files.missing.begin();
    for (std::size_t e = 0; e <= files.entries.size(); ++e) {
        for (; missing != files.missing.end() && missing->entries_before <= e; ++missing) {
            if (!visit_missing(*missing)) return false;
        }
        if (e < files.entries.size() && !visit_entry(e)) return false;
    }
    for (; missing != files.missing.end(); ++missing) {
        if (!visit_missing(*missing)) return false;
    }
    return true;
}

JobScanResult Scanner::scan_files_with_interrupt_cloud_mode(JobFiles files, const std::function<bool()>& interrupted,
                                                            const ScanPlan& plan) const {
    return scan_job(*this, std::move(files), interrupted, plan);
}

}  // namespace scanner
