#include "scanner/run/cycle.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <latch>
#include <mutex>
#include <numeric>
#include <optional>
#include <utility>
#include <variant>

#include "scanner/cloud/cloud_hash_stage.hpp"
#include "scanner/config.hpp"
#include "scanner/rescan/rescan_cache.hpp"
#include "scanner/scan_pool.hpp"

namespace scanner {

namespace local_cycle {

// What one entry's local scan adds to its cycle's sums. On the pool every entry keeps
// its own until the cycle gathers them in entry order.
struct FileSums {
    decision_stats::DecisionStats stats;
    PerfTimings timings;
};

}  // namespace local_cycle

namespace {

using Clock = std::chrono::steady_clock;
using detection::Detection;
using finder::FileEntry;
using local_cycle::FileSums;

ReadDigest read_digest(const ScanPlan& plan) {
    return plan.rescan_cache ? ReadDigest::Take : ReadDigest::Skip;
}

// Scans one entry into `out`: its findings kept, a file error kept, a file left unread
// for its size marked as such, the digest of a whole read kept when asked for. Its
// timings go to `timings` whatever the outcome, its decision records to `decisions`,
// when given. The engines-unavailable error is handed back.
std::optional<engines::EnginesUnavailable> scan_one(const Scanner& scanner, const FileEntry& entry,
                                                    const config::ScanConfig& config, ReadDigest digest,
                                                    EntryOutcome& out, PerfTimings& timings,
                                                    const LocalScanHooks& hooks,
                                                    decision_stats::DecisionStats* decisions) {
    auto [scanned, records] = scanner.scan_file(entry, config, decisions, digest);
    timings = records.timings;
    if (!scanned) {
        if (auto* unavailable = std::get_if<engines::EnginesUnavailable>(&scanned.error())) {
            return std::move(*unavailable);
        }
        if (auto* size = std::get_if<SkippedForSize>(&scanned.error())) {
            out.fate = EntryFate::SkippedForSize;
            out.error = std::move(size->error.message);
            return std::nullopt;
        }
        std::string message = std::get<utils::Error>(scanned.error()).to_string();
        if (hooks.failed) hooks.failed(entry, message);
        out.fate = EntryFate::Failed;
        out.error = std::move(message);
        return std::nullopt;
    }
    if (hooks.scanned) hooks.scanned(entry);
    if (!scanned->has_value()) {
        out.fate = EntryFate::PassedOver;
        return std::nullopt;
    }
    out.fate = EntryFate::Scanned;
    out.findings = std::move(**scanned);
    out.digest = records.whole_file;
    if (hooks.found) hooks.found(out.findings);
    return std::nullopt;
}

// The order the pool's threads take a cycle's entries in: the most content to read
// first. A big file taken last would keep the cycle open while every other thread
// waits for it; taken first, the small ones fill in around it. Files that are not
// read at all (above the size limit without a content cap) count as empty.
std::vector<std::size_t> largest_first(const std::vector<FileEntry>& entries, const config::ScanConfig& config) {
    const auto work = [&](const FileEntry& entry) -> std::uint64_t {
        if (entry.size <= config.max_file_size) return entry.size;
        return config.content_cap ? std::min(entry.size, *config.content_cap) : 0;
    };
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::stable_sort(order, std::greater{}, [&](std::size_t i) { return work(entries[i]); });
    return order;
}

// One entry on a pool thread: counted by the hooks, and scanned unless an earlier stage
// settled it or the engines failed (an engines-unavailable error is dropped).
void scan_on_pool_thread(const Scanner& scanner, const FileEntry& entry, const config::ScanConfig& config,
                         EntryOutcome& outcome, FileSums& sums, const LocalScanHooks& hooks, const ScanPlan& plan) {
    if (outcome.fate != EntryFate::NotReached) return;
    if ((!hooks.take || hooks.take(entry)) && !engines_failed(scanner)) {
        (void)scan_one(scanner, entry, config, read_digest(plan), outcome, sums.timings, hooks,
                       decision_sink(sums.stats, plan.decisions));
    }
}

// The outcomes of `entries`: those earlier stages gave, or all unsettled.
std::vector<EntryOutcome> outcomes_for(const std::vector<FileEntry>& entries, std::vector<EntryOutcome> settled) {
    settled.resize(entries.size());
    return settled;
}

}  // namespace

bool engines_failed(const Scanner& scanner) {
    return scanner.engines_were_loaded() && scanner.engines_load_failure().has_value();
}

bool cloud_hash_step(const Scanner& scanner, std::span<FileEntry> entries, const LookupHooks& hooks,
                     DecisionRecords decisions, cloudonly::funnel::CloudOnlyFunnel& funnel,
                     result::ScanResult& result) {
    const auto all_to = [&](ResidueReason reason, std::uint64_t& counter) {
        counter += entries.size();
        for (auto& entry : entries) {
            if (hooks.residue) hooks.residue(entry, reason);
        }
        return false;
    };
    if (!scanner.cloud_scanner) return all_to(ResidueReason::NoToken, funnel.residue_no_token);
    std::lock_guard lock(scanner.cloud_scanner->mutex);
    auto& lookup = scanner.cloud_scanner->scanner;
    if (lookup.backing_off()) {
        if (hooks.backing_off) hooks.backing_off(entries.size());
        return all_to(ResidueReason::CasDisabled, funnel.residue_cas_disabled);
    }

    if (hooks.before_lookup) hooks.before_lookup(entries.size());
    const auto started = Clock::now();
    const auto answer = process_files(lookup, entries);
    if (hooks.answered) hooks.answered(answer);
    add_duration(result.cas_time, std::chrono::duration_cast<result::Duration>(Clock::now() - started));
    result.cas_white += answer.white_count;
    result.cas_white_extended += answer.white_extended_count;
    result.cas_black += answer.black_count;
    result.cas_injection += answer.injection_count;
    add_cloud_detections(scanner, result, cloud_detections_from_result(scanner, answer, cloud_entry_meta(entries)));
    if (hooks.findings_added) hooks.findings_added(answer, entries.size());

    const std::uint64_t cloud_size_limit = std::max(scanner.config->cloudscan_max_size,
                                                    scanner.config->cloudscan_max_elf_size);
    for (auto& entry : entries) {
        if (decisions == DecisionRecords::Kept) {
            const char* decision = answer.black.contains(entry.path)        ? "black"
                                   : answer.injection.contains(entry.path)  ? "injection"
                                   : answer.vulnerable.contains(entry.path) ? "vulnerable"
                                   : answer.white.contains(entry.path)      ? "white"
                                                                            : "SCAN";
            result.decision_stats.add("cloud_assisted_scan", decision, entry.path, false, entry.size);
        }
        if (answer.settles(entry.path)) {
            ++funnel.resolved_cas;
            if (hooks.settled) hooks.settled(entry);
            continue;
        }
        if (answer.incomplete) {
            ++funnel.residue_cas_disabled;
            if (hooks.residue) hooks.residue(entry, ResidueReason::CasDisabled);
        } else if (entry.size > cloud_size_limit) {
            ++funnel.residue_oversize;
            if (hooks.residue) hooks.residue(entry, ResidueReason::Oversize);
        } else {
            ++funnel.residue_cloud_unknown;
            if (hooks.residue) hooks.residue(entry, ResidueReason::CloudUnknown);
        }
    }
    return !answer.incomplete;
}

LocalOutcome scan_locally(const Scanner& scanner, std::vector<FileEntry> entries, std::vector<EntryOutcome> settled,
                          const config::ScanConfig& config, ScanPool* pool, io_pacer::IoPacer* pacer,
                          const LocalScanHooks& hooks, const ScanPlan& plan) {
    if (pool) {
        // One cycle of the chained form: the threads take the entries largest first,
        // and the outcomes are gathered in entry order.
        ChainedLocalScan chain(scanner, config, *pool, hooks, plan);
        chain.start(std::move(entries), std::move(settled));
        return chain.finish_oldest();
    }
    LocalOutcome local;
    local.outcomes = outcomes_for(entries, std::move(settled));
    // One after another, the files' records go straight into the cycle's sum.
    decision_stats::DecisionStats* const sink = decision_sink(local.stats, plan.decisions);
    const ReadDigest digest = read_digest(plan);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (hooks.interrupted && hooks.interrupted()) break;
        const FileEntry& entry = entries[i];
        EntryOutcome& outcome = local.outcomes[i];
        if (outcome.fate != EntryFate::NotReached) {
            if (hooks.settled) hooks.settled(entry);
            continue;
        }
        if (pacer) pacer->pace();
        if (hooks.take && !hooks.take(entry)) continue;
        PerfTimings timings;
        local.unavailable = scan_one(scanner, entry, config, digest, outcome, timings, hooks, sink);
        add_timings(local.timings, timings);
        if (outcome.fate == EntryFate::SkippedForSize) ++local.skipped_size;
        if (local.unavailable) break;
    }
    local.entries = std::move(entries);
    return local;
}

void finish_local_step(const Scanner& scanner, const ScanPlan& plan, LocalOutcome& local,
                       result::ScanResult& result) {
    result.decision_stats.merge(local.stats);
    add_timings(result, local.timings);
    result.skipped_size += local.skipped_size;
    for (std::size_t i = 0; i < local.entries.size(); ++i) {
        auto& outcome = local.outcomes[i];
        if (outcome.error) result.errors.push_back({local.entries[i].path, std::move(*outcome.error)});
    }
    for (std::size_t i = 0; i < local.entries.size(); ++i) {
        auto& outcome = local.outcomes[i];
        if (outcome.fate != EntryFate::Scanned) continue;
        // Each entry's record is made from its own findings: a link and its target
        // report theirs under one path, and each keeps its own.
        if (plan.rescan_cache) {
            record_scanned_file(scanner, *plan.rescan_cache, local.entries[i], outcome.findings, outcome.digest);
        }
        // Copied: the outcome keeps them for its caller; findings are few.
        for (const auto& d : outcome.findings) result.add_detection(d);
    }
}

// One started cycle: its entries handed out one at a time in largest-first order.
struct ChainedLocalScan::Cycle {
    Cycle(std::vector<FileEntry> from, std::vector<EntryOutcome> settled, const config::ScanConfig& config)
        : entries(std::move(from)),
          outcomes(outcomes_for(entries, std::move(settled))),
          sums(entries.size()),
          order(largest_first(entries, config)),
          unsettled(static_cast<std::ptrdiff_t>(entries.size())) {}

    bool handed_out() const { return next.load() >= order.size(); }

    std::vector<FileEntry> entries;
    std::vector<EntryOutcome> outcomes;
    std::vector<FileSums> sums;
    const std::vector<std::size_t> order;
    std::atomic<std::size_t> next{0};
    // Set once a thread saw a stop request: the entries after it are neither scanned
    // nor counted, as in scan_locally.
    std::atomic<bool> stopped{false};
    // Entries handed out and not yet done with; a cycle is complete at zero.
    std::latch unsettled;
    std::mutex failure_mutex;
    std::exception_ptr failure;  // the first exception its scanning threw
};

struct ChainedLocalScan::State {
    State(const Scanner& s, const config::ScanConfig& c, ScanPool& p, const LocalScanHooks& h, const ScanPlan& pl)
        : scanner(s),
          config(c),
          pool(p),
          hooks(h),
          plan(pl),
          // The arena keeps a slot for the thread that calls finish_oldest.
          workers(static_cast<std::size_t>(std::max(1, p.arena.max_concurrency() - 1))) {}

    // Hands out one entry of `cycle` and deals with it; false when none was left.
    bool take_one(Cycle& cycle) {
        const std::size_t k = cycle.next.fetch_add(1);
        if (k >= cycle.order.size()) return false;
        if (!cycle.stopped.load() && !abandoned.load()) {
            if (hooks.interrupted && hooks.interrupted()) {
                cycle.stopped.store(true);
            } else {
                const std::size_t i = cycle.order[k];
                try {
                    scan_on_pool_thread(scanner, cycle.entries[i], config, cycle.outcomes[i], cycle.sums[i], hooks,
                                        plan);
                } catch (...) {
                    std::lock_guard lock(cycle.failure_mutex);
                    if (!cycle.failure) cycle.failure = std::current_exception();
                }
            }
        }
        cycle.unsettled.count_down();
        return true;
    }

    // A pool thread's task: entries of the oldest cycle that has any left, until no
    // started cycle has.
    void work() {
        std::shared_ptr<Cycle> cycle;
        for (;;) {
            {
                std::lock_guard lock(mutex);
                cycle.reset();
                for (const auto& c : cycles) {
                    if (!c->handed_out()) {
                        cycle = c;
                        break;
                    }
                }
                if (!cycle) {
                    if (--tasks == 0) all_left.notify_all();
                    return;
                }
            }
            while (take_one(*cycle)) {
            }
        }
    }

    const Scanner& scanner;
    const config::ScanConfig& config;
    ScanPool& pool;
    const LocalScanHooks& hooks;
    const ScanPlan& plan;
    const std::size_t workers;
    std::atomic<bool> abandoned{false};

    std::mutex mutex;
    std::condition_variable all_left;
    // Started and not finished, oldest first; changed only by the caller's thread,
    // under the mutex.
    std::deque<std::shared_ptr<Cycle>> cycles;
    std::size_t tasks = 0;  // pool tasks queued or running
};

ChainedLocalScan::ChainedLocalScan(const Scanner& scanner, const config::ScanConfig& config, ScanPool& pool,
                                   const LocalScanHooks& hooks, const ScanPlan& plan)
    : state_(std::make_shared<State>(scanner, config, pool, hooks, plan)) {}

ChainedLocalScan::~ChainedLocalScan() {
    State& s = *state_;
    s.abandoned.store(true);
    std::unique_lock lock(s.mutex);
    s.all_left.wait(lock, [&] { return s.tasks == 0; });
}

void ChainedLocalScan::start(std::vector<FileEntry> entries, std::vector<EntryOutcome> settled) {
    State& s = *state_;
    auto cycle = std::make_shared<Cycle>(std::move(entries), std::move(settled), s.config);
    std::size_t wanted = 0;
    {
        std::lock_guard lock(s.mutex);
        s.cycles.push_back(std::move(cycle));
        wanted = s.workers - std::min(s.workers, s.tasks);
        s.tasks += wanted;
    }
    // Threads still busy with the cycle before take this one up when they are done
    // with it; only the idle ones need a task.
    for (; wanted > 0; --wanted) {
        try {
            s.pool.arena.enqueue([state = state_] { state->work(); });
        } catch (...) {
            std::lock_guard lock(s.mutex);
            s.tasks -= wanted;
            throw;
        }
    }
}

LocalOutcome ChainedLocalScan::finish_oldest() {
    State& s = *state_;
    const std::shared_ptr<Cycle> oldest = s.cycles.front();
    // One file at a time, so that the wait ends soon after the oldest cycle's last
    // file: what is left of it first, then of the cycle after.
    s.pool.arena.execute([&] {
        while (!oldest->unsettled.try_wait()) {
            const bool took = std::ranges::any_of(s.cycles, [&](const auto& c) { return s.take_one(*c); });
            if (!took) {
                oldest->unsettled.wait();
                break;
            }
        }
    });
    {
        std::lock_guard lock(s.mutex);
        s.cycles.pop_front();
    }
    if (oldest->failure) std::rethrow_exception(oldest->failure);
    LocalOutcome local;
    for (std::size_t i = 0; i < oldest->entries.size(); ++i) {
        const FileSums& sums = oldest->sums[i];
        if (!sums.stats.empty()) local.stats.merge(sums.stats);
        add_timings(local.timings, sums.timings);
        if (oldest->outcomes[i].fate == EntryFate::SkippedForSize) ++local.skipped_size;
    }
    local.entries = std::move(oldest->entries);
    local.outcomes = std::move(oldest->outcomes);
    return local;
}

std::optional<CloudOnlyStageResult> cloud_only_step(std::span<const FileEntry> entries,
                                                    std::span<EntryOutcome> outcomes, const CloudOnlyRun& run,
                                                    cloudonly::funnel::CloudOnlyFunnel& funnel,
                                                    result::ScanResult& result) {
    // Copies: the entries stay where they are, for a local scanning that walks them all.
    std::vector<std::size_t> offered;
    std::vector<FileEntry> candidates;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (outcomes[i].fate == EntryFate::NotReached && outcomes[i].residue == ResidueReason::CloudUnknown) {
            offered.push_back(i);
            candidates.push_back(entries[i]);
        }
    }
    auto stage = run(std::move(candidates), funnel);
    if (!stage) return stage;
    for (const std::size_t slot : stage->finished_slots) outcomes[offered[slot]].fate = EntryFate::CloudOnlyVerdict;
    for (const std::size_t slot : stage->fallback_slots) outcomes[offered[slot]].cloud_only_fallback = true;
    result.decision_stats.merge(stage->decision_stats);
    add_timings(result, stage->timings);
    return stage;
}

CycleRun run_cycle(const Scanner& scanner, const ScanPlan& plan, std::vector<FileEntry> entries,
                   const config::ScanConfig& config, const CycleHooks& hooks, result::ScanResult& result) {
    CycleRun run;
    run.outcomes.resize(entries.size());
    auto& outcomes = run.outcomes;
    // The cache and the lookup skip what a stage before them settled: they run over
    // the entries still open, with their indices.
    std::vector<std::size_t> open(entries.size());
    std::iota(open.begin(), open.end(), std::size_t{0});

    if (plan.rescan_cache) {
        auto pacer = io_pacer::IoPacer::unarmed();
        run.cache_hits = check_with_rescan_cache(
            scanner, *plan.rescan_cache, entries, nullptr, pacer, result, plan.decisions,
            [&](std::size_t i, std::optional<Detection> replayed) {
                outcomes[i].fate = EntryFate::CacheHit;
                if (replayed) {
                    result.add_detection(*replayed);
                    outcomes[i].findings.push_back(std::move(*replayed));
                }
            });
        std::erase_if(open, [&](std::size_t i) { return outcomes[i].fate != EntryFate::NotReached; });
    }

    bool answered_for_all = false;
    if (plan.cloud != CloudStages::None) {
        // The lookup walks what it is given in order: a file's place in it is its index
        // in `open`. Copies only when the cache settled some.
        std::vector<FileEntry> copies;
        std::span<FileEntry> asked = entries;
        if (open.size() != entries.size()) {
            copies.reserve(open.size());
            for (const std::size_t i : open) copies.push_back(entries[i]);
            asked = copies;
        }
        const auto index_of = [&](const FileEntry& entry) {
            return open[static_cast<std::size_t>(&entry - asked.data())];
        };
        LookupHooks lookup = hooks.lookup;
        lookup.settled = [&](FileEntry& entry) {
            outcomes[index_of(entry)].fate = EntryFate::SettledByLookup;
            if (hooks.lookup.settled) hooks.lookup.settled(entry);
        };
        lookup.residue = [&](FileEntry& entry, ResidueReason reason) {
            outcomes[index_of(entry)].residue = reason;
            if (hooks.lookup.residue) hooks.lookup.residue(entry, reason);
        };
        answered_for_all = cloud_hash_step(scanner, asked, lookup, plan.decisions, run.funnel, result);

        if (plan.cloud == CloudStages::HashLookupThenCloudOnly && answered_for_all && hooks.cloud_only &&
            !(hooks.interrupted && hooks.interrupted())) {
            if (auto stage = cloud_only_step(entries, outcomes, hooks.cloud_only, run.funnel, result)) {
                for (const auto& d : stage->detections) result.add_detection(d);
                run.cloud_only_findings = std::move(stage->detections);
                if (plan.rescan_cache) record_cloud_only_results(scanner, *plan.rescan_cache, stage->decided);
            }
        }
    }

    auto local = scan_locally(scanner, std::move(entries), std::move(outcomes), config, nullptr, nullptr, hooks.local,
                              plan);
    if (local.unavailable) {
        run.unavailable = std::move(local.unavailable);
        return run;
    }
    finish_local_step(scanner, plan, local, result);
    run.entries = std::move(local.entries);
    run.outcomes = std::move(local.outcomes);
    return run;
}

}  // namespace scanner
