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
#include "scanner/scan_pool.hpp"

namespace scanner {

namespace local_cycle {

// What the scan of one entry left for its cycle.
struct EntryOutcome {
    std::vector<detection::Detection> findings;
    std::optional<std::string> error;
    bool skipped_for_size = false;
    bool completed = false;
    decision_stats::DecisionStats stats;  // on the pool; in order, the cycle's sum takes them
    PerfTimings timings;
};

}  // namespace local_cycle

namespace {

using Clock = std::chrono::steady_clock;
using detection::Detection;
using finder::FileEntry;
using local_cycle::EntryOutcome;

// Everything a cycle gathers, entry by entry in entry order.
struct Accumulator {
    std::vector<Detection> findings;
    std::vector<result::ScanError> errors;
    std::vector<FileEntry> completed;
    decision_stats::DecisionStats stats;
    PerfTimings timings;
    std::uint64_t skipped_size = 0;

    void add(FileEntry&& entry, EntryOutcome&& outcome) {
        findings.insert(findings.end(), std::make_move_iterator(outcome.findings.begin()),
                        std::make_move_iterator(outcome.findings.end()));
        if (outcome.error) errors.push_back({entry.path, std::move(*outcome.error)});
        if (outcome.skipped_for_size) ++skipped_size;
        if (outcome.completed) completed.push_back(std::move(entry));
        if (!outcome.stats.empty()) stats.merge(outcome.stats);
        add_timings(timings, outcome.timings);
    }
};

// Scans one entry into `out`: its findings kept, a completed scan remembered, a file
// error kept for the error report, a file left unread for its size marked as such,
// its timings kept whatever the outcome. Its decision records go to `decisions`, when
// given. The engines-unavailable error is handed back.
std::optional<engines::EnginesUnavailable> scan_one(const Scanner& scanner, const FileEntry& entry,
                                                    const config::ScanConfig& config, EntryOutcome& out,
                                                    const LocalScanHooks& hooks, decision_stats::DecisionStats* decisions) {
    auto [scanned, records] = scanner.scan_file(entry, config, decisions);
    out.timings = records.timings;
    if (!scanned) {
        if (auto* unavailable = std::get_if<engines::EnginesUnavailable>(&scanned.error())) {
            return std::move(*unavailable);
        }
        if (auto* size = std::get_if<SkippedForSize>(&scanned.error())) {
            out.error = std::move(size->error.message);
            out.skipped_for_size = true;
            return std::nullopt;
        }
        std::string message = std::get<utils::Error>(scanned.error()).to_string();
        if (hooks.failed) hooks.failed(entry, message);
        out.error = std::move(message);
        return std::nullopt;
    }
    if (hooks.scanned) hooks.scanned(entry);
    if (!scanned->has_value()) return std::nullopt;
    out.findings = std::move(**scanned);
    if (hooks.found) hooks.found(out.findings);
    out.completed = true;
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

// One entry on a pool thread: counted by the hooks, and scanned unless the engines
// failed (an engines-unavailable error is dropped). The entry keeps its own decision
// records until the cycle gathers them in entry order.
void scan_on_pool_thread(const Scanner& scanner, const FileEntry& entry, const config::ScanConfig& config,
                         EntryOutcome& outcome, const LocalScanHooks& hooks, DecisionRecords decisions) {
    if ((!hooks.take || hooks.take(entry)) && !engines_failed(scanner)) {
        (void)scan_one(scanner, entry, config, outcome, hooks, decision_sink(outcome.stats, decisions));
    }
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

CycleOutcome scan_locally(const Scanner& scanner, std::vector<FileEntry> entries, const config::ScanConfig& config,
                          ScanPool* pool, io_pacer::IoPacer* pacer, const LocalScanHooks& hooks, DecisionRecords decisions) {
    if (pool) {
        // One cycle of the chained form: the threads take the entries largest first,
        // and the outcomes are gathered in entry order.
        ChainedLocalScan chain(scanner, config, *pool, hooks, decisions);
        chain.start(std::move(entries));
        return chain.finish_oldest();
    }
    Accumulator total;
    // One after another, the files' records go straight into the cycle's sum.
    decision_stats::DecisionStats* const sink = decision_sink(total.stats, decisions);
    std::optional<engines::EnginesUnavailable> unavailable;
    for (auto& entry : entries) {
        if (hooks.interrupted && hooks.interrupted()) break;
        if (pacer) pacer->pace();
        if (hooks.take && !hooks.take(entry)) continue;
        EntryOutcome outcome;
        unavailable = scan_one(scanner, entry, config, outcome, hooks, sink);
        total.add(std::move(entry), std::move(outcome));
        if (unavailable) break;
    }
    return CycleOutcome{std::move(total.findings), std::move(total.errors), std::move(total.completed),
                        std::move(total.stats), total.timings, std::move(unavailable), total.skipped_size};
}

// One started cycle: its entries handed out one at a time in largest-first order.
struct ChainedLocalScan::Cycle {
    Cycle(std::vector<FileEntry> from, const config::ScanConfig& config)
        : entries(std::move(from)),
          outcomes(entries.size()),
          order(largest_first(entries, config)),
          unsettled(static_cast<std::ptrdiff_t>(entries.size())) {}

    bool handed_out() const { return next.load() >= order.size(); }

    std::vector<FileEntry> entries;
    std::vector<EntryOutcome> outcomes;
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
    State(const Scanner& s, const config::ScanConfig& c, ScanPool& p, const LocalScanHooks& h, DecisionRecords d)
        : scanner(s),
          config(c),
          pool(p),
          hooks(h),
          decisions(d),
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
                    scan_on_pool_thread(scanner, cycle.entries[i], config, cycle.outcomes[i], hooks, decisions);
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
    const DecisionRecords decisions;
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
                                   const LocalScanHooks& hooks, DecisionRecords decisions)
    : state_(std::make_shared<State>(scanner, config, pool, hooks, decisions)) {}

ChainedLocalScan::~ChainedLocalScan() {
    State& s = *state_;
    s.abandoned.store(true);
    std::unique_lock lock(s.mutex);
    s.all_left.wait(lock, [&] { return s.tasks == 0; });
}

void ChainedLocalScan::start(std::vector<FileEntry> entries) {
    State& s = *state_;
    auto cycle = std::make_shared<Cycle>(std::move(entries), s.config);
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

CycleOutcome ChainedLocalScan::finish_oldest() {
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
    Accumulator total;
    for (std::size_t i = 0; i < oldest->entries.size(); ++i) {
        total.add(std::move(oldest->entries[i]), std::move(oldest->outcomes[i]));
    }
    return CycleOutcome{std::move(total.findings), std::move(total.errors), std::move(total.completed),
                        std::move(total.stats), total.timings, std::nullopt, total.skipped_size};
}

}  // namespace scanner
