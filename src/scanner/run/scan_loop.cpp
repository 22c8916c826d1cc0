// The one-shot scan: discovery, then the scan list batch by batch through the re-scan
// cache, the cloud stages and the local pipeline, then the CIS verdicts and the
// totals. Every stage is bracketed in the state trace under its fixed name.

#include "scanner/run/scan_loop.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "base/allocator_runtime.hpp"
#include "cloud/cis/client.hpp"
#include "cloud/cloudonly/client.hpp"
#include "cloud/cloudonly/funnel.hpp"
#include "cloud/hash_verdicts.hpp"
#include "base/logging.hpp"
#include "scanner/log_target.hpp"
#include "progress/progress.hpp"
#include "quickmarkscan/key.hpp"
#include "quickmarkscan/quickmarkscan.hpp"
#include "scanner/cloud/cloud_hash_stage.hpp"
#include "scanner/cloud/cloud_only_stage.hpp"
#include "scanner/config.hpp"
#include "scanner/discovery/discovery_stage.hpp"
#include "scanner/discovery/scan_list.hpp"
#include "scanner/engines.hpp"
#include "scanner/file_helpers.hpp"
#include "scanner/inline_verify_stats.hpp"
#include "scanner/rescan/rescan_cache.hpp"
#include "scanner/scan_pool.hpp"
#include "base/state_tracker.hpp"
#include "utils/stop.hpp"
#include "utils/text.hpp"

namespace scanner {

namespace {

using Clock = std::chrono::steady_clock;
using detection::Detection;
using finder::FileEntry;

// The one-shot scan's side of a cycle's local scanning: every file counted as
// processed, findings counted and submitted to CIS, file errors logged.
class OneShotLocalHooks {
public:
    OneShotLocalHooks(const Scanner& scanner, BatchProgress& sink, CisSetup* cis,
                      std::atomic<std::uint64_t>& cis_submit_nanos)
        : scanner_(scanner), sink_(sink), cis_(cis), cis_submit_nanos_(cis_submit_nanos) {}

    LocalScanHooks hooks() {
        return {
            .interrupted = [] { return utils::stop::requested(); },
            .take = [this](const FileEntry& entry) { return take(entry); },
            .settled = {},
            .scanned = {},
            .found = [this](std::vector<Detection>& findings) { found(findings); },
            .failed = [](const FileEntry&, const std::string& message) {
                // A file left unread makes the scan incomplete: said in the log, not
                // only in the report.
                logging::warn(LOG_TARGET, "{}", message);
            },
        };
    }

private:
    bool take(const FileEntry& entry) {
        if (scanner_.hooks.local_file_taken) scanner_.hooks.local_file_taken(entry.path);
        sink_.count_processed(entry.path);
        return true;
    }

    void found(std::vector<Detection>& findings) {
        if (sink_.progress) {
            for (const auto& d : findings) {
                (detection::is_malware(d.category) ? sink_.progress->critical_detections
                                                 : sink_.progress->other_detections)
                    .fetch_add(1);
            }
        }
        if (cis_ && cis_->primary && !findings.empty()) {
            const auto started = Clock::now();
            submit_detections_to_cis(scanner_, *cis_->primary, cis_->esus_client.get(), findings, cis_->include_esus,
                                     cis_->esus_remaining, cis_->esus_skipped, utils::stop::requested);
            cis_submit_nanos_.fetch_add(static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count()));
        }
    }

    const Scanner& scanner_;
    BatchProgress& sink_;
    CisSetup* cis_;
    std::atomic<std::uint64_t>& cis_submit_nanos_;
};

}  // namespace

std::size_t scan_threads(const config::ScanConfig& config) {
    // An arena asked for more threads than TBB lets the process run (the processors
    // it may use, unless a global_control says otherwise) runs only that many: the
    // pool is built with the count that runs, and that is the count the log names.
    const std::size_t runnable =
        std::max<std::size_t>(1, tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
    const std::size_t threads = std::min(config::scan_thread_count(config), runnable);
    if (config.jobs && *config.jobs > threads) {
        logging::warn(LOG_TARGET, "--jobs {} is more than the scan pool supports; scanning with {} threads",
                      *config.jobs, threads);
    }
    return threads;
}

LocalOutcome scan_cycle_locally(const Scanner& scanner, std::vector<FileEntry> entries, ScanPool* pool,
                                io_pacer::IoPacer& pacer, BatchProgress& sink, CisSetup* cis,
                                std::atomic<std::uint64_t>& cis_submit_nanos, const ScanPlan& plan) {
    OneShotLocalHooks hooks(scanner, sink, cis, cis_submit_nanos);
    return scan_locally(scanner, std::move(entries), {}, *scanner.config, pool, &pacer, hooks.hooks(), plan);
}

namespace {

// fn(i) for every i below n, on the pool's threads when there is a pool (those not
// busy scanning the cycle before); the calling thread waits for all of them.
template <typename Fn>
void for_each_index(ScanPool* pool, std::size_t n, const Fn& fn) {
    if (!pool || n < 2 * READ_AHEAD_GRAIN) {
        for (std::size_t i = 0; i < n; ++i) fn(i);
        return;
    }
    pool->arena.execute([&] {
        // While it waits, the calling thread must not take up a local scanning task
        // queued in the arena: it would scan a whole cycle before this returns.
        tbb::this_task_arena::isolate([&] {
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, READ_AHEAD_GRAIN),
                              [&](const tbb::blocked_range<std::size_t>& range) {
                                  for (std::size_t i = range.begin(); i != range.end(); ++i) fn(i);
                              });
        });
    });
}

// The metadata of a batch's paths (taken out of the batch), read on the pool when
// there is one: a rescan that finds every file unchanged does little else per file.
std::vector<std::expected<FileEntry, finder::Error>> read_batch_metadata(std::vector<std::string>& batch,
                                                                         ScanPool* pool) {
    std::vector<std::expected<FileEntry, finder::Error>> read(batch.size());
    for_each_index(pool, batch.size(),
                   [&](std::size_t i) { read[i] = FileEntry::from_path(std::move(batch[i]), true); });
    return read;
}

// Cycles handed to the pool and not yet folded into the result. Two keep the pool
// supplied while the older one's last files finish; more would only hold more
// entries and results in memory.
constexpr std::size_t MAX_CYCLES_IN_FLIGHT = 2;

// The one-shot scan's side of a cloud hash step: settled files are counted as
// processed, every other one goes to the work list with its residue reason; the
// lookup is paced like any other read.
class OneShotLookupHooks {
public:
    OneShotLookupHooks(std::vector<std::pair<FileEntry, ResidueReason>>& work, io_pacer::IoPacer& pacer,
                       BatchProgress& sink)
        : work_(work), pacer_(pacer), sink_(sink) {}

    LookupHooks hooks() {
        return {
            .backing_off = {},
            .before_lookup = [this](std::size_t) { pacer_.pace(); },
            .answered = {},
            .findings_added = {},
            .settled = [this](FileEntry& entry) { sink_.count_processed(entry.path); },
            .residue = [this](FileEntry& entry,
                              ResidueReason reason) { work_.emplace_back(std::move(entry), reason); },
        };
    }

private:
    std::vector<std::pair<FileEntry, ResidueReason>>& work_;
    io_pacer::IoPacer& pacer_;
    BatchProgress& sink_;
};

bool no_root_exists(const std::vector<std::filesystem::path>& roots) {
    return !roots.empty() && std::none_of(roots.begin(), roots.end(), [](const auto& p) {
        std::error_code ec;
        return std::filesystem::exists(p, ec);
    });
}

// The list of the discovered files; beyond its memory budget it spills to a disk
// beside the reports or the cache, else to the temporary directory.
scan_list::ScanList new_scan_list(const config::ScanConfig& cfg) {
    const auto native = [](const std::optional<std::filesystem::path>& p) {
        return p ? std::optional<std::string>(p->native()) : std::nullopt;
    };
    return scan_list::ScanList::create(scan_list_spill_dirs(native(cfg.json_report), native(cfg.csv_report),
                                                            native(cfg.quickmark_account_scan_dir), cfg.tmpdir),
                                       cfg.memory_limit, cfg.scan_list_budget);
}

// Without its list the scan cannot claim anything about the files: the failure is
// kept for scan_list_failure() and is an error of the result, never an empty result
// that reads as clean.
void fail_scan_list(const Scanner& scanner, result::ScanResult& result, const std::string& failure) {
    scanner.set_scan_list_failure(failure);
    result.errors.push_back({result.scan_path, failure});
}

// The cloud stages of one scan: the CIS uploads, the cloud-only service, and what the
// cloud-only stage has used and counted so far. Built on the scan thread after
// discovery; the workers share `cis`.
struct CloudSetup {
    std::unique_ptr<CisSetup> cis;                                  // null: CIS off
    std::shared_ptr<cloudonly::client::CloudOnlyClient> co_client;  // null: cloud-only off
    Clock::time_point co_deadline{};
    CloudOnlyScanIdentity scan_identity;
    CloudOnlyUsage usage;
    cloudonly::funnel::CloudOnlyFunnel funnel;

    explicit CloudSetup(const Scanner& scanner) {
        if (scanner.cloud_scanner) logging::info(LOG_TARGET, "Cloud-assisted scanning enabled");
        cis = setup_one_shot_cis(scanner);
        co_client = cloud_only_client(scanner);
        if (co_client) co_deadline = Clock::now() + co_client->deadline;
        scan_identity.scan_id = cloudonly::client::random_scan_id();
        scan_identity.counter = 0;
        if (cis) apply_esus_cap(*cis, scanner.config->flags_path);
    }
};

// The worker threads for --jobs above 1; none (a sequential scan) when they cannot
// be made. Built in place: the arena must not move once initialised.
void start_pool(std::optional<ScanPool>& pool, std::size_t threads) {
    if (threads <= 1) return;
    logging::info(LOG_TARGET, "Scanning with {} parallel threads", threads);
    try {
        pool.emplace(static_cast<int>(threads));
        pool->arena.initialize();
    } catch (const std::exception& e) {
        logging::warn(LOG_TARGET, "Failed to create thread pool: {}. Falling back to sequential.", e.what());
        pool.reset();
    }
}

// What the whole scan counts for its result, beside the result itself.
struct ScanCounters {
    std::atomic<std::uint64_t> processed{0};
    std::atomic<std::uint64_t> cis_submit_nanos{0};
    // Taken like every other file, but not scanned: above the size limit.
    std::uint64_t unread_for_size = 0;
    std::uint64_t cache_hits = 0;
};

// A cycle handed to the pool whose end is not folded into the result yet.
struct CycleInFlight {
    CycleInFlight(std::vector<Detection> findings, std::vector<CloudOnlyDecided> records,
                  std::unordered_set<std::int64_t> keys, const std::string& db_version, const BatchProgress& like)
        : cloud_findings(std::move(findings)),
          decided(std::move(records)),
          cache_keys(std::move(keys)),
          after_sink{after.errors, like.processed, like.total, like.progress, like.shm} {
        after.db_version = db_version;
    }
    std::vector<Detection> cloud_findings;
    std::vector<CloudOnlyDecided> decided;
    // The cache keys of the files its end records: a later cycle that checks one
    // of them waits for that record, so that the store is written in the same order.
    std::unordered_set<std::int64_t> cache_keys;
    // What later cycles' preparation added while this was the newest cycle in flight.
    result::ScanResult after;
    BatchProgress after_sink;
};

// Runs the local scanning of the scan's cycles and folds each cycle's end into the
// result. With a pool, a cycle's local scanning runs on while the next cycles are
// prepared, and the pool's threads go on to the next cycle's files without waiting
// for the last ones of this one. Up to MAX_CYCLES_IN_FLIGHT cycles run at once, so
// that a slow last file of one cycle (an interpreter run, say) does not leave the
// pool without files while the scan thread waits for it. The results still come in
// cycle order: what a cycle's preparation adds goes to into(), the newest cycle in
// flight's `after`, until that cycle's end is folded in.
//
// Built in place and never moved: the chain holds its local hooks.
struct CycleRunner {
    const Scanner& scanner;
    result::ScanResult& result;
    BatchProgress& sink;
    ScanCounters& counters;
    const ScanPlan& plan;
    ScanPool* pool;  // null: cycles run on the scan thread
    io_pacer::IoPacer& pacer;
    CisSetup* cis;
    OneShotLocalHooks one_shot_local{scanner, sink, cis, counters.cis_submit_nanos};
    const LocalScanHooks local_hooks = one_shot_local.hooks();
    std::optional<ChainedLocalScan> chain = chain_on(pool);  // with a pool only
    std::deque<std::unique_ptr<CycleInFlight>> in_flight;    // oldest first

    std::optional<ChainedLocalScan> chain_on(ScanPool* threads) {
        if (!threads) return std::nullopt;
        return std::optional<ChainedLocalScan>(std::in_place, scanner, *scanner.config, *threads, local_hooks,
                                               plan);
    }

    result::ScanResult& into() { return in_flight.empty() ? result : in_flight.back()->after; }
    BatchProgress& into_sink() { return in_flight.empty() ? sink : in_flight.back()->after_sink; }

    // Only cycles on the pool end after later ones have checked the cache.
    bool records_cache_keys() const { return chain && plan.rescan_cache; }

    // Whether a batch is taken depends on the engines, which the cycles in flight may
    // be the first to build.
    void wait_for_engines() {
        while (!in_flight.empty() && !scanner.engines->load_attempted()) finish_oldest();
        if (!in_flight.empty()) (void)scanner.engines->get();
    }

    // Ends the newest cycle in flight that records one of `entries` in the cache, and
    // all before it, so that their records are read after they are written.
    void end_cycles_recording(std::span<const FileEntry> entries) {
        std::size_t must_end = 0;
        for (std::size_t i = in_flight.size(); i > 0 && must_end == 0; --i) {
            const auto& keys = in_flight[i - 1]->cache_keys;
            if (!keys.empty() && std::ranges::any_of(entries, [&](const FileEntry& entry) {
                    return keys.contains(quickmarkscan::key::compute_key(entry.path, entry.inode));
                })) {
                must_end = i;
            }
        }
        for (; must_end > 0; --must_end) finish_oldest();
    }

    // Scans a cycle's local files: on the scan thread at once without a pool, else
    // taken up on the pool as soon as the cycles before have none left to hand out;
    // beyond MAX_CYCLES_IN_FLIGHT, the oldest ends first.
    void run(std::vector<FileEntry> local, std::vector<Detection> cloud_findings,
             std::vector<CloudOnlyDecided> decided, std::unordered_set<std::int64_t> cache_keys) {
        if (!chain) {
            end_cycle(scan_cycle_locally(scanner, std::move(local), nullptr, pacer, sink, cis,
                                         counters.cis_submit_nanos, plan),
                      cloud_findings, decided);
            return;
        }
        chain->start(std::move(local));
        in_flight.push_back(std::make_unique<CycleInFlight>(std::move(cloud_findings), std::move(decided),
                                                            std::move(cache_keys), result.db_version, sink));
        if (in_flight.size() > MAX_CYCLES_IN_FLIGHT) finish_oldest();
    }

    void finish_all() {
        while (!in_flight.empty()) finish_oldest();
    }

    void finish_oldest() {
        CycleInFlight& oldest = *in_flight.front();
        end_cycle(chain->finish_oldest(), oldest.cloud_findings, oldest.decided);
        result.merge(std::move(oldest.after));
        in_flight.pop_front();
    }

    // What a cycle's end adds to the result and records in the cache.
    void end_cycle(LocalOutcome local, std::vector<Detection>& cloud_findings,
                   const std::vector<CloudOnlyDecided>& decided) {
        counters.unread_for_size += local.skipped_size;
        finish_local_step(scanner, plan, local, result);
        if (auto* const cache = plan.rescan_cache) record_cloud_only_results(scanner, *cache, decided);
        for (auto& d : cloud_findings) result.add_detection(std::move(d));
        // Rate-limited: between cycles the pool may wait for this thread.
        allocator_runtime::glibc_malloc_trim_rate_limited();
    }
};

template <typename T>
std::vector<T> reserved(std::size_t n) {
    std::vector<T> v;
    v.reserve(n);
    return v;
}

// Takes the scan list's batches into cycles: each batch's metadata, then the re-scan
// cache, the cloud hash lookup and the cloud-only service. A cycle gathers batches
// until one of its lists holds a batch's worth of files, so that cache hits and
// cloud verdicts do not leave the pool half idle.
struct CycleFeed {
    const Scanner& scanner;
    CycleRunner& runner;
    CloudSetup& cloud;
    ScanCounters& counters;
    std::uint64_t batch_size;
    const ScanPlan& plan;
    // Sized once: growing them entry by entry is the first cycle's serial part, while
    // the pool waits for its first files.
    std::size_t cycle_files;
    std::vector<FileEntry> pending = reserved<FileEntry>(cycle_files);
    std::vector<FileEntry> to_scan = reserved<FileEntry>(cycle_files);
    std::vector<std::pair<FileEntry, ResidueReason>> work;
    std::vector<bool> vouched;  // by index of `pending`, while the cache checks it

    // One batch of paths; the last batch (`more_batches` false) ends the cycle whatever
    // its lists hold.
    void take(std::vector<std::string>& batch, bool more_batches) {
        if (batch.size() >= 2) order_by_file_type(batch);
        for (auto& read : read_batch_metadata(batch, runner.pool)) {
            if (auto entry = batch_step(std::move(read), runner.into_sink())) pending.push_back(std::move(*entry));
        }
        if (more_batches && pending.size() < batch_size) return;

        check_pending();
        if (more_batches && to_scan.size() < batch_size) return;

        OneShotLookupHooks lookup_hooks(work, runner.pacer, runner.into_sink());
        cloud_hash_step(scanner, to_scan, lookup_hooks.hooks(), plan.decisions, cloud.funnel, runner.into());
        to_scan.clear();
        if (more_batches && work.size() < batch_size) return;

        start_cycle(more_batches);
    }

    // The pending entries through the re-scan cache, into `to_scan` unless it vouches
    // for them.
    void check_pending() {
        auto* cache = plan.rescan_cache;
        if (!cache) {
            std::move(pending.begin(), pending.end(), std::back_inserter(to_scan));
            pending.clear();
            return;
        }
        runner.end_cycles_recording(pending);
        // Vouched-for entries are done with here; the rest go on to the lookup.
        vouched.assign(pending.size(), false);
        counters.cache_hits += check_with_rescan_cache(
            scanner, *cache, pending, runner.pool, runner.pacer, runner.into(), plan.decisions,
            [this](std::size_t i, std::optional<Detection> replayed) {
                vouched[i] = true;
                if (replayed) runner.into().add_detection(std::move(*replayed));
                runner.into_sink().count_processed(pending[i].path);
            });
        for (std::size_t i = 0; i < pending.size(); ++i) {
            if (!vouched[i]) to_scan.push_back(std::move(pending[i]));
        }
        pending.clear();
    }

    // The one-shot scan's cloud-only stage: the client, identity, deadline and budget
    // of the whole scan.
    CloudOnlyRun cloud_only_run() {
        return [this](std::vector<FileEntry> candidates,
                      cloudonly::funnel::CloudOnlyFunnel& funnel) -> std::optional<CloudOnlyStageResult> {
            return cloud_only_stage(scanner, std::move(candidates), *cloud.co_client, cloud.scan_identity,
                                    cloud.co_deadline, funnel, utils::stop::requested, cloud.usage, plan.decisions);
        };
    }

    // The work gathered so far becomes a cycle: files the cloud hash lookup did not
    // know go to the cloud-only service, the rest and its fallback to local scanning.
    void start_cycle(bool more_batches) {
        auto cycle_work = std::exchange(work, {});
        if (more_batches) work.reserve(cycle_files);
        std::unordered_set<std::int64_t> cache_keys;
        if (runner.records_cache_keys()) {
            for (const auto& item : cycle_work) {
                cache_keys.insert(quickmarkscan::key::compute_key(item.first.path, item.first.inode));
            }
        }
        std::vector<FileEntry> local;
        std::vector<Detection> cloud_findings;
        std::vector<CloudOnlyDecided> decided;
        if (cloud.co_client) {
            std::vector<FileEntry> entries;
            std::vector<EntryOutcome> outcomes(cycle_work.size());
            entries.reserve(cycle_work.size());
            for (std::size_t i = 0; i < cycle_work.size(); ++i) {
                entries.push_back(std::move(cycle_work[i].first));
                outcomes[i].residue = cycle_work[i].second;
            }
            auto staged = cloud_only_step(entries, outcomes, cloud_only_run(), cloud.funnel, runner.into());
            // What the stage was not offered goes to the local scanning first, then what
            // it gave back, in its order.
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (outcomes[i].residue != ResidueReason::CloudUnknown) local.push_back(std::move(entries[i]));
            }
            if (staged) {
                for (const auto& entry : staged->finished) runner.into_sink().count_processed(entry.path);
                cloud_findings = std::move(staged->detections);
                decided = std::move(staged->decided);
                std::move(staged->fallback.begin(), staged->fallback.end(), std::back_inserter(local));
            }
        } else {
            local.reserve(cycle_work.size());
            for (auto& item : cycle_work) local.push_back(std::move(item.first));
        }
        runner.run(std::move(local), std::move(cloud_findings), std::move(decided), std::move(cache_keys));
    }
};

// The end of the scanning state: whether the scan was stopped or its list failed,
// the last progress line and the shared-memory record's end.
void end_scanning(const Scanner& scanner, result::ScanResult& result, const std::optional<std::string>& list_failure,
                  progress::Progress& progress, const std::shared_ptr<config::SharedShmProgress>& shm,
                  std::uint64_t files_total) {
    result.interrupted = utils::stop::requested();
    if (result.interrupted) logging::warn(LOG_TARGET, "Scan stopped before its end: stop requested");
    if (list_failure && !result.interrupted) {
        logging::error(LOG_TARGET, "{}", *list_failure);
        fail_scan_list(scanner, result, *list_failure);
    } else {
        progress.remove_progress_file();
    }
    if (progress.console_enabled()) {
        // A scan that stopped early shows where it stopped, not a full bar.
        const bool stopped_early = result.interrupted || list_failure;
        progress.display_progress(stopped_early ? progress.processed.load() : files_total);
        progress::write_stdout("\n");
    }
    if (shm) {
        std::lock_guard lock(shm->mutex);
        shm->progress.done();
    }
    state_tracker::end_state();
}

// The result's totals and the closing log lines; the re-scan cache is written out
// unless the scan was stopped.
void finish_result(const Scanner& scanner, result::ScanResult& result, Clock::time_point start,
                   const ScanCounters& counters, CloudSetup& cloud, std::uint64_t files_total,
                   const io_pacer::IoPacer& pacer, std::optional<quickmarkscan::QuickmarkAccountScan>& cache) {
    state_tracker::start_state("result_processing");
    const std::uint64_t processed = counters.processed.load();
    result.scan_time = std::chrono::duration_cast<result::Duration>(Clock::now() - start);
    result.scanned_files = processed - std::min(processed, counters.unread_for_size);
    result.skipped_smart = 0;
    if (cloud.co_client) {
        cloud.funnel.walked = files_total;
        cloud.funnel.resolved_quickmark = counters.cache_hits;
        cloud.funnel.log_summary();
    }
    result.io_paused = std::chrono::duration_cast<result::Duration>(pacer.paused_total);
    result.io_pause_count = pacer.pause_count;
    if (pacer.pause_count != 0) {
        logging::info(LOG_TARGET, "io_pacer: scan paused {:.1f}s across {} episode(s) on disk pressure",
                      std::chrono::duration<double>(pacer.paused_total).count(), pacer.pause_count);
    }
    finish_rescan_cache(cache, counters.cache_hits, result.interrupted);
    if (scanner.inline_verify_stats && scanner.engines->built_with_hyperscan()) scanner.inline_verify_stats->report();
    state_tracker::end_state();
}

}  // namespace

result::ScanResult Scanner::scan() const {
    const auto& cfg = *config;
    hash_verdicts::refresh_gate_from(cfg.flags_path);
    // Decision records are kept only for a detached scan with a JSON report.
    ScanPlan plan;
    plan.listed = ListedFiles::AsGiven;  // discovery applied the filter
    if (cfg.detached_id && cfg.json_report) plan.decisions = DecisionRecords::Kept;

    const auto start = Clock::now();
    result::ScanResult result;
    auto pacer = cfg.listing ? io_pacer::IoPacer::unarmed()
                             : io_pacer::IoPacer::for_scan(scan_paths, cfg.io_pacing == io_pacer::IoPacingMode::Off,
                                                           cfg.io_pacing_threshold, cfg.io_pacing_env);
    result.scan_path = cfg.path.native();
    result.db_version = db_version();

    auto progress = progress::Progress::create(0, cfg.quiet || cfg.detached_id.has_value(), hooks.progress);
    progress->set_progress_file(cfg.progress_file);
    const auto shm = cfg.shm_progress;

    // A root that does not exist would give an empty scan that reads as clean.
    if (!cfg.listing && no_root_exists(scan_paths)) {
        const std::string failure = fmt::format("Scan path does not exist: {}", utils::quoted(cfg.path.native()));
        logging::error(LOG_TARGET, "{}", failure);
        fail_scan_list(*this, result, failure);
        return result;
    }

    state_tracker::start_state("file_discovery");
    if (shm) {
        std::lock_guard lock(shm->mutex);
        shm->progress.set_stage(shm_progress::ProgressStage::List);
    }
    const auto discovery_start = Clock::now();
    auto list = new_scan_list(cfg);
    DiscoveryInputs discovery{pacer, *progress, shm, list, discovery_start, plan.decisions};
    auto discovered = run_discovery_stage(*this, discovery, result);
    if (!discovered) {
        fail_scan_list(*this, result, discovered.error().to_string());
        return result;
    }
    const std::uint64_t files_total = *discovered;
    const std::uint64_t batch_size = std::max<std::uint64_t>(cfg.batch_size, std::min(files_total, hooks.max_auto_batch));

    CloudSetup cloud(*this);
    plan.cloud = cloud.co_client ? CloudStages::HashLookupThenCloudOnly : CloudStages::HashLookup;
    auto cache = open_rescan_cache(*this);
    plan.rescan_cache = cache ? &*cache : nullptr;

    state_tracker::start_state("file_scanning");
    progress->reset_timer();
    progress->total_files.store(files_total);
    if (shm) {
        std::lock_guard lock(shm->mutex);
        shm->progress.reset_scan_timer();
        shm->progress.set_stage(shm_progress::ProgressStage::Scan);
        shm->progress.set_files_total(files_total);
    }
    std::optional<ScanPool> pool;
    start_pool(pool, scan_threads(cfg));

    const std::uint64_t batch_count = files_total == 0 ? 0 : (files_total + batch_size - 1) / batch_size;
    auto batches = std::move(list).into_batches(batch_size);
    if (!batches) {
        const std::string failure =
            fmt::format("cannot read back the discovered file list: {}", batches.error().to_string());
        logging::error(LOG_TARGET, "{}", failure);
        fail_scan_list(*this, result, failure);
        state_tracker::end_state();
        return result;
    }

    ScanCounters counters;
    BatchProgress sink{result.errors, counters.processed, files_total, progress.get(), shm};
    {
        CycleRunner runner{*this, result, sink, counters, plan, pool ? &*pool : nullptr, pacer,
                           cloud.cis.get()};
        CycleFeed feed{*this, runner, cloud, counters, batch_size, plan,
                       static_cast<std::size_t>(std::min(batch_size, files_total))};
        std::uint64_t batches_taken = 0;
        while (auto batch = batches->next()) {
            runner.wait_for_engines();
            if (engines_failed(*this) || utils::stop::requested()) break;
            ++batches_taken;
            feed.take(*batch, batches_taken < batch_count);
        }
        runner.finish_all();
    }
    end_scanning(*this, result, batches->failure(), *progress, shm, files_total);

    state_tracker::start_state("cis_finalization");
    finalize_one_shot_cis(*this, cloud.cis.get(), result, Clock::now(),
                          std::chrono::nanoseconds(counters.cis_submit_nanos.load()));
    state_tracker::end_state();

    finish_result(*this, result, start, counters, cloud, files_total, pacer, cache);
    state_tracker::finalize();
    return result;
}

}  // namespace scanner
