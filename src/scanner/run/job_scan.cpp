#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "cloudonly/client.hpp"
#include "cloudonly/funnel.hpp"
#include "feature_flags.hpp"
#include "hash_verdicts.hpp"
#include "logging.hpp"
#include "scanner/cloud/cloud_hash_stage.hpp"
#include "scanner/config.hpp"
#include "scanner/engines.hpp"
#include "scanner/pipeline/inline_verify_stats.hpp"
#include "scanner/scanner.hpp"
#include "scanner/thread_state.hpp"
#include "utils/error.hpp"
#include "utils/text.hpp"
#include "whitelist/ignore_lists.hpp"

namespace scanner {

namespace {

constexpr std::string_view LOG_TARGET = "scanner";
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

// Both metadata reads follow symbolic links: the first tells a missing path from
// one that vanished while the entry was being built.
void collect_entries(std::span<const std::filesystem::path> files, std::vector<FileEntry>& entries,
                     result::ScanResult& result) {
    entries.reserve(files.size());
    for (const auto& path : files) {
        const std::string& raw = path.native();
        struct stat st {};
        if (::stat(raw.c_str(), &st) != 0) {
            logging::debug(LOG_TARGET, "File {} does not exist, skipping", utils::quoted(raw));
            continue;
        }
        auto entry = FileEntry::from_path(raw, true);
        if (!entry) {
            std::string message = utils::os_error_text(entry.error());
            logging::debug(LOG_TARGET, "Failed to create FileEntry for {}: {}", utils::quoted(raw), message);
            result.errors.push_back(result::ScanError{raw, std::move(message)});
            continue;
        }
        entries.push_back(std::move(*entry));
    }
}

bool engines_have_hyperscan(const engines::LazyEngines& engines) {
    if (!engines.load_attempted() || engines.load_failure()) return false;
    const auto* built = std::get_if<std::shared_ptr<const engines::EngineSet>>(&engines.get());
    return built != nullptr && *built != nullptr && (*built)->hyperscan != nullptr;
}

void add_perf_timings(result::ScanResult& result) {
    const PerfTimings t = take_perf_timings();
    add_duration(result.deobfuscate_time, t.deobfuscate_time);
    add_duration(result.scan_time_hs, t.scan_time_hs);
    add_duration(result.smart_time_hs, t.smart_time_hs);
    add_duration(result.scan_time_preg, t.scan_time_preg);
    add_duration(result.smart_time_preg, t.smart_time_preg);
}

}  // namespace

JobScanResult Scanner::scan_files_with_interrupt_cloud_mode(std::span<const std::filesystem::path> files,
                                                            const std::function<bool()>& interrupted,
                                                            std::uint8_t pipeline_mode, bool content_cap_mode,
                                                            std::uint64_t cap) const {
    // The stages below may call the check themselves; an empty one never interrupts.
    const std::function<bool()> stop = interrupted ? interrupted : std::function<bool()>([] { return false; });

    ignore_hashes->maybe_reload();
    const auto start = Clock::now();
    result::ScanResult result;
    result.db_version = db_version();
    // No hash-verdict reporter is ever armed in this build, so there is no pending
    // batch to flush here.
    hash_verdicts::refresh_gate_from(feature_flags::flags_path());

    std::optional<config::ScanConfig> capped;
    if (content_cap_mode) {
        capped = *config;
        capped->content_cap = cap;
    }
    const config::ScanConfig& scan_config = capped ? *capped : *config;

    std::vector<FileEntry> entries;
    collect_entries(files, entries, result);

    if (pipeline_mode != 0) {
        // Listed files were not found by a walk, so the walk's filter has not seen them.
        const std::size_t before = entries.size();
        std::erase_if(entries, [this](const FileEntry& e) {
            return file_filter.size_reason(e.size).has_value() || file_filter.non_size_reason(e.path).has_value();
        });
        if (entries.size() != before) {
            logging::debug(LOG_TARGET, "scan_files_with_interrupt: FileFilter dropped {} of {} files before CAS",
                           before - entries.size(), before);
        }
    }
    result.total_files = entries.size();

    if (stop()) {
        logging::debug(LOG_TARGET, "scan_files_with_interrupt: interrupted before CloudScan stage");
        result.interrupted = true;
        result.scan_time = Clock::now() - start;
        return result;
    }

    HandledSet handled = new_handled_set();
    bool answered_for_all = false;
    if (pipeline_mode == 0) {
        logging::debug(LOG_TARGET,
                       "Cloud-assisted scanning explicitly disabled for this scan_files invocation ({} files)",
                       entries.size());
    } else if (cloud_scanner) {
        std::lock_guard lock(cloud_scanner->mutex);
        auto& lookup = cloud_scanner->scanner;
        if (lookup.backing_off()) {
            logging::debug(LOG_TARGET, "CloudScan disabled (backoff active), skipping for scan_files ({} files)",
                           entries.size());
        } else {
            logging::info(LOG_TARGET, "Cloud-assisted scanning enabled for scan_files ({} files)", entries.size());
            const auto lookup_start = Clock::now();
            auto answer = lookup.process_files(entries);
            if (answer.incomplete) {
                logging::info(LOG_TARGET, "Cloud-only skipped for this job: CAS did not answer for part of the batch");
            } else {
                answered_for_all = true;
            }
            add_duration(result.cas_time, Clock::now() - lookup_start);

            add_cloud_detections(*this, result, cloud_detections_from_result(*this, answer, cloud_entry_meta(entries)));
            for (const auto& [path, name] : answer.black) handled.insert(path);
            for (const auto& [path, name] : answer.injection) handled.insert(path);
            // Vulnerable files count as settled even when their content gave no finding.
            for (const auto& [path, ids] : answer.vulnerable) handled.insert(path);
            for (const auto& path : answer.white) handled.insert(path);
            const std::size_t detected = answer.black.size() + answer.injection.size() + answer.vulnerable.size();
            const std::size_t remaining = entries.size() > handled.size() ? entries.size() - handled.size() : 0;
            logging::info(LOG_TARGET, "CloudScan: {} handled ({} white, {} detected), {} remaining for local scan",
                          handled.size(), answer.white.size(), detected, remaining);
        }
    }

    std::vector<Detection> findings;
    if (pipeline_mode == 2 && answered_for_all && !stop()) {
        if (auto client = cloud_only_client()) {
            cloudonly::funnel::CloudOnlyFunnel funnel;
            funnel.walked = entries.size();
            funnel.resolved_cas = handled.size();
            const std::uint64_t cloud_limit = std::max(config->cloudscan_max_size, config->cloudscan_max_elf_size);
            std::vector<FileEntry> candidates;
            for (const auto& e : entries) {
                if (handled.contains(e.path)) continue;
                if (e.size > cloud_limit) {
                    ++funnel.residue_oversize;
                } else {
                    ++funnel.residue_cloud_unknown;
                    candidates.push_back(e);
                }
            }
            const auto deadline = Clock::now() + client->deadline;

            CloudOnlyUsage usage;
            {
                std::lock_guard lock(resident_jobs.mutex);
                usage = resident_jobs.cloud_only_usage;
            }
            std::shared_ptr<CloudOnlyScanIdentity> scan_id;
            {
                std::lock_guard lock(resident_jobs.mutex);
                scan_id = resident_jobs.cloud_only_scan_id;
            }
            if (!scan_id) scan_id = std::make_shared<CloudOnlyScanIdentity>(cloudonly::client::random_scan_id());

            auto stage = cloud_only_stage(std::move(candidates), *client, *scan_id, deadline, funnel, stop, usage);
            {
                std::lock_guard lock(resident_jobs.mutex);
                resident_jobs.cloud_only_usage = usage;
            }
            // Fallback entries are still unsettled, so the loop below scans them anyway.
            for (const auto& e : stage.finished) handled.insert(e.path);
            findings = std::move(stage.detections);
            funnel.log_summary();
        }
    }

    std::uint64_t processed = 0;
    bool loop_interrupted = false;
    for (const auto& entry : entries) {
        if (stop()) {
            logging::debug(LOG_TARGET, "scan_files_with_interrupt: interrupted after {}/{} files", processed,
                           entries.size());
            loop_interrupted = true;
            break;
        }
        if (!handled.empty() && handled.contains(entry.path)) {
            ++processed;
            continue;
        }
        auto scanned = scan_file(entry, scan_config);
        if (scanned) {
            ++processed;
            if (*scanned) std::move((*scanned)->begin(), (*scanned)->end(), std::back_inserter(findings));
            continue;
        }
        if (auto* unavailable = std::get_if<engines::EnginesUnavailable>(&scanned.error())) {
            // Not left for the thread's next job to report as its own.
            (void)take_perf_timings();
            return std::unexpected(std::move(*unavailable));
        }
        result.errors.push_back(
            result::ScanError{entry.path, std::get<utils::Error>(scanned.error()).to_string()});
    }

    add_perf_timings(result);
    for (auto& d : findings) result.add_detection(std::move(d));
    result.scan_time = Clock::now() - start;
    result.scanned_files = processed;
    result.interrupted = loop_interrupted;
    if (engines_have_hyperscan(*engines)) inline_verify_stats->report();
    return result;
}

}  // namespace scanner
