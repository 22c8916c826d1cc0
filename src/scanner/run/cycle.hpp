#pragma once
// The cycle every scan takes its files through: the cloud hash lookup, the cloud-only
// upload of what the lookup did not know, and the local scanning of the rest. The
// one-shot scan runs it once per batch of work, job scanning once per job (and the
// archive scanner through job scanning for every file that is not an archive).
//
// The runner does what all of them do; what differs comes in through the hooks: what a
// settled file and a file left over become, the log lines of job scanning, the
// interruption check, progress and CIS uploads, and whether local scanning runs on the
// calling thread or on a pool.
//
//   LookupHooks lookup_hooks{.residue = ...};  // e.g. residues into a work list
//   cloud_hash_step(scanner, entries, lookup_hooks, plan.decisions, funnel, result);
//   ... cloud_only_stage with the CloudUnknown residues ...
//   auto cycle = scan_locally(scanner, std::move(local), config, nullptr, &pacer, local_hooks, plan.decisions);
//   result.decision_stats.merge(cycle.stats);
//   add_timings(result, cycle.timings);
//
// Threads: the lookup step and the sequential form run on the calling thread. With a
// pool, the local hooks' per-file members are called from the pool's workers at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cloud/cloudscan/cloudscan.hpp"
#include "cloud/cloudonly/funnel.hpp"
#include "scanner/cloud/cloud_only_stage.hpp"
#include "scanner/finder.hpp"
#include "scanner/engines.hpp"
#include "scanner/file_records.hpp"
#include "scanner/result.hpp"
#include "scanner/scanner.hpp"
#include "scanner/io_pacer.hpp"
#include "scanner/scanner.hpp"

namespace scanner {

// The worker threads of a parallel scan (scanner/scan_pool.hpp).
struct ScanPool;

// The scanner's engines were built, and the build failed: no file can be scanned.
bool engines_failed(const Scanner& scanner);

// What the cloud hash step tells its caller; every member runs on the calling thread,
// the ones about the lookup with the lookup's mutex held. An empty member is not called.
struct LookupHooks {
    // The lookup is switched off; the files all go on as CasDisabled residues.
    std::function<void(std::size_t files)> backing_off;
    // Just before the lookup is asked.
    std::function<void(std::size_t files)> before_lookup;
    // Right after its answer came, before any finding is made from it.
    std::function<void(const cloudscan::response::CloudScanResult& answer)> answered;
    // After the answer's findings were added to the result.
    std::function<void(const cloudscan::response::CloudScanResult& answer, std::size_t files)> findings_added;
    // One file the lookup settled: it is not scanned locally.
    std::function<void(finder::FileEntry& entry)> settled;
    // One file left for the later stages, with the reason it was not settled; the
    // entry may be moved from. Every caller sets it: an empty one drops the residues.
    std::function<void(finder::FileEntry& entry, ResidueReason reason)> residue;
};

// The cloud hash lookup of `entries`: without a lookup every file is a NoToken
// residue, while it backs off a CasDisabled one. Otherwise the findings of its answer
// are added to `result` (its duration to `cas_time`), and each file, in order, is
// settled or a residue: CasDisabled when the answer is incomplete, Oversize above the
// cloud size limit, else CloudUnknown. The funnel counts each route; when `decisions`
// keeps them, every file gets a "cloud_assisted_scan" decision record. True when the
// lookup ran and answered for every file.
bool cloud_hash_step(const Scanner& scanner, std::span<finder::FileEntry> entries, const LookupHooks& hooks,
                     DecisionRecords decisions, cloudonly::funnel::CloudOnlyFunnel& funnel,
                     result::ScanResult& result);

// What the local scanning of one cycle tells its caller. With a pool, every member is
// called from the pool's workers, several at once. An empty member is not called:
// nothing interrupts, every file is taken.
struct LocalScanHooks {
    // Asked before every file; true leaves the local scanning.
    std::function<bool()> interrupted;
    // Before a file is scanned; false passes it over unscanned.
    std::function<bool(const finder::FileEntry& entry)> take;
    // The file was read and scanned to the end, or skipped by the prescan (not for its
    // size: a file left unread for its size is neither scanned nor failed, but counted
    // in the outcome's skipped_size with its error kept).
    std::function<void(const finder::FileEntry& entry)> scanned;
    // The file's findings, before the cycle keeps them.
    std::function<void(std::vector<detection::Detection>& findings)> found;
    // The file could not be scanned; the message goes into the cycle's errors.
    std::function<void(const finder::FileEntry& entry, const std::string& message)> failed;
};

// What the local scanning of one cycle hands back.
struct CycleOutcome {
    std::vector<detection::Detection> findings;  // in entry order
    std::vector<result::ScanError> errors;
    // The entries that were scanned to the end (clean or not): the only ones the
    // re-scan cache may record.
    std::vector<finder::FileEntry> completed;
    decision_stats::DecisionStats stats;
    PerfTimings timings;
    // Set when the engines turned out to be unavailable and ended a sequential cycle.
    std::optional<engines::EnginesUnavailable> unavailable;
    // Files the prescan left unread for their size; each has its entry in `errors`.
    std::uint64_t skipped_size = 0;
};

// Scans `entries` with `config`, on the calling thread (pool null: the pacer, when
// given, paces every file, and engines that turn out unavailable end the cycle) or on
// the pool's threads (files are passed over once the engines failed). The files'
// timings, and their decision records when `decisions` keeps them, are summed into
// the outcome. Findings keep the order of the entries.
CycleOutcome scan_locally(const Scanner& scanner, std::vector<finder::FileEntry> entries,
                          const config::ScanConfig& config, ScanPool* pool, io_pacer::IoPacer* pacer,
                          const LocalScanHooks& hooks, DecisionRecords decisions);

// The local scanning of the one-shot scan's cycles on a pool, with no barrier between
// them: the pool's threads go on to the next started cycle as soon as the one before
// has no entry left to hand out (its last files still being scanned), while the
// caller prepares the cycle after. Cycles finish oldest first, each with the outcome
// of its entries gathered in entry order (scan_locally on a pool is one such cycle).
//
//   ChainedLocalScan chain(scanner, config, pool, hooks, DecisionRecords::Kept);
//   chain.start(std::move(first));
//   ... prepare the next cycle ...
//   chain.start(std::move(second));
//   CycleOutcome done = chain.finish_oldest();  // the caller scans too meanwhile
//
// Threads: start and finish_oldest are called from one thread only, which scans
// along with the pool while it waits in finish_oldest; the hooks are called from the
// pool's threads and from that one, several at once.
class ChainedLocalScan {
public:
    ChainedLocalScan(const Scanner& scanner, const config::ScanConfig& config, ScanPool& pool,
                     const LocalScanHooks& hooks, DecisionRecords decisions);
    // Passes over the entries of unfinished cycles and waits for the pool's threads
    // to leave them.
    ~ChainedLocalScan();
    ChainedLocalScan(const ChainedLocalScan&) = delete;
    ChainedLocalScan& operator=(const ChainedLocalScan&) = delete;

    // Hands `entries` to the pool after the cycles started before.
    void start(std::vector<finder::FileEntry> entries);
    // Waits, scanning, until the oldest started cycle is complete, and gives its
    // outcome; rethrows what its scanning threw.
    CycleOutcome finish_oldest();

    struct Cycle;
    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace scanner
