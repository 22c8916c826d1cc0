// The re-scan cache stage: which files of a batch are unchanged since they were last
// scanned, their findings replayed, and the verdicts recorded for the next scan.

#include "scanner/rescan/rescan_cache.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "base/logging.hpp"
#include "base/state_tracker.hpp"
#include "quickmarkscan/scan_config.hpp"
#include "scanner/config.hpp"
#include "scanner/discovery/batch_steps.hpp"
#include "scanner/file_helpers.hpp"
#include "scanner/log_target.hpp"
#include "scanner/pipeline/prescan.hpp"
#include "scanner/scan_pool.hpp"
#include "utils/hex.hpp"
#include "utils/text.hpp"

namespace scanner {

namespace {

using detection::Detection;
using detection::DetectionCategory;
using finder::FileEntry;
using QuickVerdict = quickmarkscan::verdict::Verdict;

bool has_js_extension(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    return is_js_extension(utils::to_ascii_lowercase(name.substr(dot + 1)));
}

// The category that a replay of a cached verdict gives the file at `path`; none for a
// verdict that stands for no finding.
std::optional<DetectionCategory> replayed_category(QuickVerdict v, bool cloud, std::string_view path) {
    switch (v) {
        case QuickVerdict::HEURISTIC:
        case QuickVerdict::BLACK:
        case QuickVerdict::RX_MALWARE:
            if (cloud) return DetectionCategory::CloudHash;
            return has_js_extension(path) ? DetectionCategory::JsMalware : DetectionCategory::PhpMalware;
        case QuickVerdict::RX_SUSPICIOUS_EXTENDED:
            return cloud ? DetectionCategory::Suspicious : DetectionCategory::ExtendedSuspicious;
        case QuickVerdict::RX_SUSPICIOUS: return DetectionCategory::Suspicious;
        case QuickVerdict::RX_SUSPICIOUS_IGNORED: return DetectionCategory::IgnoredByHash;
        default: return std::nullopt;
    }
}

// The verdict to record for a scanned file's finding: one whose replay gives the
// finding's own category, and so its report list and exit status. None when the
// record form has no such verdict (phishing, adware, JavaScript malware in a file
// without a JavaScript extension): the file is then not recorded and is scanned
// again next time.
std::optional<QuickVerdict> verdict_for_finding(const Detection& d, std::string_view path) {
    std::optional<QuickVerdict> verdict;
    switch (d.category) {
        case DetectionCategory::PhpMalware:
        case DetectionCategory::JsMalware:
        case DetectionCategory::CloudHash: verdict = QuickVerdict::RX_MALWARE; break;
        case DetectionCategory::ExtendedSuspicious: verdict = QuickVerdict::RX_SUSPICIOUS_EXTENDED; break;
        case DetectionCategory::IgnoredByHash: verdict = QuickVerdict::RX_SUSPICIOUS_IGNORED; break;
        case DetectionCategory::Suspicious: verdict = QuickVerdict::RX_SUSPICIOUS; break;
        case DetectionCategory::Phishing:
        case DetectionCategory::Adware: break;
    }
    if (!verdict) return std::nullopt;
    const bool cloud = d.signature_name == quickmarkscan::record::CLOUD_MARKER;
    if (replayed_category(*verdict, cloud, path) != d.category) return std::nullopt;
    return verdict;
}

std::uint64_t cache_size_limit(const quickmarkscan::QuickmarkAccountScan& cache, const config::ScanConfig& config) {
    return std::min(cache.config().max_hash_size, config.max_file_size);
}

// Pending entries whose cache store reads are made together, ahead of their checks:
// the pacer's pauses come between the checks as before, and at most this many reads
// run ahead of one.
constexpr std::size_t READ_AHEAD_CHUNK = 1024;

// Entries per sorted pass over the cache's stores when the pool reads ahead: one
// pass per task, so that the pool's threads share the reads and none of them takes
// a lock of the stores per key. Files without a record to trust are hashed there too.
constexpr std::size_t READ_AHEAD_RUN = 2 * READ_AHEAD_GRAIN;

// The cache's store reads for `entries`, made on the pool; none without a pool.
std::vector<quickmarkscan::ReadAhead> read_cache_ahead(const quickmarkscan::QuickmarkAccountScan& cache,
                                                       std::span<const FileEntry> entries, ScanPool* pool) {
    if (!pool || entries.size() < 2 * READ_AHEAD_GRAIN) return {};
    std::vector<quickmarkscan::ReadAhead> ahead(entries.size());
    const auto read_run = [&](const tbb::blocked_range<std::size_t>& range) {
        std::vector<quickmarkscan::FileRef> files;
        files.reserve(range.size());
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
            const auto& e = entries[i];
            // As check_cached will call the check: a file it would hash is hashed here.
            files.push_back({e.path, e.inode,
                             quickmarkscan::FileRef::Check{std::max(e.mtime, e.ctime), e.size, e.status_change}});
        }
        cache.read_ahead(files, std::span(ahead).subspan(range.begin(), range.size()));
    };
    pool->arena.execute([&] {
        // While it waits, the calling thread must not take up a local scanning task
        // queued in the arena: it would scan a whole cycle before this returns.
        tbb::this_task_arena::isolate([&] {
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, entries.size(), READ_AHEAD_RUN), read_run,
                              tbb::simple_partitioner());
        });
    });
    return ahead;
}

// One entry through the re-scan cache: to `vouched` when it needs no scan, its cached
// finding replayed. True for a cache hit.
bool check_cached(const Scanner& scanner, quickmarkscan::QuickmarkAccountScan& cache, const FileEntry& entry,
                  std::size_t index, const quickmarkscan::ReadAhead* ahead, result::ScanResult& result,
                  DecisionRecords decisions, const CacheVouched& vouched) {
    const std::uint64_t latest = std::max(entry.mtime, entry.ctime);
    auto checked =
        cache.check_file_with_meta(entry.path, entry.inode, latest, entry.size, entry.status_change, ahead);
    if (!checked) {
        logging::debug(LOG_TARGET, "QuickmarkScan check failed for {}: {}", utils::quoted(entry.path), checked.error());
        return false;
    }
    const auto& record = checked->record;
    if (decisions == DecisionRecords::Kept) {
        std::string decision;
        if (checked->needs_scan) {
            decision = record ? fmt::format("{}-RESCAN", record->verdict) : std::string("UNKNOWN-RESCAN");
        } else {
            decision = record ? fmt::format("{}", record->verdict) : std::string("CACHED");
        }
        result.decision_stats.add("quickmark_scan", decision, entry.path, false, entry.size);
    }
    if (checked->needs_scan) return false;
    std::optional<Detection> replayed;
    if (record) {
        replayed = replay_cached_record(scanner, entry, *record);
        // The entry's inode was read, following links, when its batch was taken.
        if (auto kept = cache.preserve_cached(entry.path, entry.inode, *record); !kept) {
            logging::debug(LOG_TARGET, "Failed to preserve cached record: {}", kept.error());
        }
    }
    vouched(index, std::move(replayed));
    return record.has_value();
}

}  // namespace

std::uint64_t check_with_rescan_cache(const Scanner& scanner, quickmarkscan::QuickmarkAccountScan& cache,
                                      std::span<const FileEntry> entries, ScanPool* pool, io_pacer::IoPacer& pacer,
                                      result::ScanResult& result, DecisionRecords decisions,
                                      const CacheVouched& vouched) {
    std::uint64_t hits = 0;
    for (std::size_t from = 0; from < entries.size(); from += READ_AHEAD_CHUNK) {
        const std::size_t n = std::min(READ_AHEAD_CHUNK, entries.size() - from);
        const auto ahead = read_cache_ahead(cache, entries.subspan(from, n), pool);
        for (std::size_t i = 0; i < n; ++i) {
            pacer.pace();
            if (check_cached(scanner, cache, entries[from + i], from + i, ahead.empty() ? nullptr : &ahead[i], result,
                             decisions, vouched)) {
                ++hits;
            }
        }
    }
    return hits;
}

void record_scanned_file(const Scanner& scanner, quickmarkscan::QuickmarkAccountScan& cache, const FileEntry& entry,
                         std::span<const Detection> findings, const std::optional<WholeFileDigest>& digest) {
    const std::uint64_t limit = cache_size_limit(cache, *scanner.config);
    if (entry.size > limit) return;
    if (!digest || digest->size > limit) {
        logging::warn(LOG_TARGET,
                      "QuickmarkScan: {} grew past {} bytes during read; not caching hash-of-prefix (would poison "
                      "mtime fast-path)",
                      utils::quoted(entry.path), limit);
        return;
    }
    QuickVerdict verdict = QuickVerdict::RX_GOOD;
    std::string_view signature;
    if (!findings.empty()) {
        // A record replays one finding only.
        const auto fitting = findings.size() == 1 ? verdict_for_finding(findings[0], entry.path) : std::nullopt;
        if (!fitting) {
            logging::debug(LOG_TARGET, "QuickmarkScan: not caching {}: its findings have no record form",
                           utils::quoted(entry.path));
            return;
        }
        verdict = *fitting;
        signature = findings[0].signature_name;
    }
    if (auto recorded = cache.record_result(entry.path, verdict, digest->sha256, signature, signature); !recorded) {
        logging::debug(LOG_TARGET, "Failed to record QuickmarkScan result: {}", recorded.error());
    }
}

void record_cloud_only_results(const Scanner& scanner, quickmarkscan::QuickmarkAccountScan& cache,
                               std::span<const CloudOnlyDecided> decided) {
    const std::uint64_t limit = cache_size_limit(cache, *scanner.config);
    for (const auto& record : decided) {
        if (record.size > limit) continue;
        static constexpr QuickVerdict BY_OUTCOME[] = {QuickVerdict::RX_GOOD, QuickVerdict::RX_MALWARE,
                                                      QuickVerdict::RX_SUSPICIOUS,
                                                      QuickVerdict::RX_SUSPICIOUS_IGNORED};
        const QuickVerdict verdict = BY_OUTCOME[std::min<std::size_t>(record.outcome, 3)];
        if (auto recorded = cache.record_result(record.path, verdict, record.sha256,
                                                quickmarkscan::record::CLOUD_MARKER, record.signature);
            !recorded) {
            logging::debug(LOG_TARGET, "Failed to record cloud-only QuickmarkScan result: {}", recorded.error());
        }
    }
}

void finish_rescan_cache(std::optional<quickmarkscan::QuickmarkAccountScan>& cache, std::uint64_t cache_hits,
                         bool interrupted) {
    if (!cache || interrupted) return;
    if (auto summary = std::move(*cache).finish()) {
        logging::info(LOG_TARGET, "QuickmarkScan complete: {} skipped (cache hit), {} rescanned, {} written",
                      cache_hits, summary->rescanned, summary->writes);
    } else {
        logging::warn(LOG_TARGET, "Failed to finalize QuickmarkScan database: {}", summary.error());
    }
}

std::optional<quickmarkscan::QuickmarkAccountScan> open_rescan_cache(const Scanner& scanner) {
    const auto& cfg = *scanner.config;
    std::optional<quickmarkscan::QuickmarkAccountScan> cache;
    if (!cfg.quickmark_account_scan_dir) return cache;
    if (!cfg.cloud_token) {
        logging::warn(LOG_TARGET, "QuickmarkScan requires --cloud-assist to be enabled. Disabling QuickmarkScan.");
        return cache;
    }
    state_tracker::start_state("quickmarkscan_init");
    quickmarkscan::config::QuickmarkScanConfig qc;
    qc.db_dir = *cfg.quickmark_account_scan_dir;
    qc.rescan_frequency = cfg.quickmark_rescan_frequency;
    qc.loaded_signatures = quickmarkscan::config::LoadedSignatures::lazy([engines = scanner.engines] {
        const auto names = engines->signature_ids();
        return names ? quickmarkscan::config::SignatureSet(names->begin(), names->end())
                     : quickmarkscan::config::SignatureSet{};
    });
    qc.max_hash_size = std::max(cfg.cloudscan_max_size, cfg.cloudscan_max_elf_size);
    qc.mode = cfg.rescan_mode;
    if (auto opened = quickmarkscan::QuickmarkAccountScan::open(std::move(qc))) {
        logging::info(LOG_TARGET, "QuickmarkScan enabled: db={}, mode={}",
                      utils::quoted(cfg.quickmark_account_scan_dir->native()),
                      quickmarkscan::config::to_string(cfg.rescan_mode));
        cache.emplace(std::move(*opened));
    } else {
        logging::warn(LOG_TARGET, "Failed to initialize QuickmarkScan: {}. Continuing without caching.",
                      opened.error());
    }
    state_tracker::end_state();
    return cache;
}

std::optional<Detection> replay_cached_record(const Scanner& scanner, const FileEntry& entry,
                                              const quickmarkscan::record::QuickmarkScanRecord& record) {
    const std::string signature = record.signature_str();
    const bool cloud = signature == quickmarkscan::record::CLOUD_MARKER;
    const auto category = replayed_category(record.verdict, cloud, entry.path);
    if (!category) return std::nullopt;
    Detection d;
    if (cloud) {
        d.signature_name = record.snippet_str();
    } else {
        // The signature field keeps only the name's first bytes; the snippet of our own
        // records holds the whole name.
        const std::string snippet = record.snippet_str();
        d.signature_name = !signature.empty() && snippet.starts_with(signature) ? snippet : signature;
    }
    d.category = *category;
    d.sha256 = utils::hex::encode(record.sha256);
    const std::uint64_t limit = scanner.config->max_file_size;
    if (entry.size > limit) {
        logging::warn(LOG_TARGET, "QuickmarkScan replay: {} grew past {} bytes (now {}), using cached sha256 for hash field",
                      utils::quoted(entry.path), limit, entry.size);
        d.hash = d.sha256;
    } else if (auto read = read_file_entry_bounded(scanner, entry, limit)) {
        d.hash = compute_sha1(read->bytes);
    } else {
        logging::warn(LOG_TARGET, "QuickmarkScan replay: failed to re-read {} for sha1, falling back to sha256: {}",
                      utils::quoted(entry.path), read.error().to_string());
        d.hash = d.sha256;
    }
    d.path = scanner.resolve_report_path(entry.path).native();
    d.size = entry.size;
    d.mtime = static_cast<std::int64_t>(entry.mtime);
    d.ctime = static_cast<std::int64_t>(entry.ctime);
    return d;
}

}  // namespace scanner
