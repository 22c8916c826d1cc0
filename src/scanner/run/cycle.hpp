#pragma once
// The cycle every scan takes its files through, in this order: the re-scan cache check
// (when the plan has a cache), the cloud hash lookup, the cloud-only upload of what the
// lookup did not know, the local scanning of the rest, and the cache record of what the
// local scanning found. Every stage gives each entry its EntryOutcome by the entry's
// index, and the cache record reads each entry's own outcome: nothing is flattened and
// joined back to its entry by path, and no file is read again to hash it.
//
// One description, two drivers. A job scan runs the whole cycle in one call, run_cycle,
// on the calling thread. The one-shot scan runs the same steps, each its one copy, but
// spread over its chain of cycles in flight: check_with_rescan_cache
// (scanner/rescan/rescan_cache.hpp) and cloud_hash_step on the scan thread as batches
// come in, cloud_only_step when a cycle is formed, ChainedLocalScan::start to hand its
// local files to the pool, and, once ChainedLocalScan::finish_oldest gives its outcome,
// finish_local_step, which folds it into the result and records the cache.
//
//   scanner::CycleHooks hooks{.lookup = ..., .local = ..., .cloud_only = ...};
//   auto cycle = scanner::run_cycle(scanner, plan, std::move(entries), config, hooks, result);
//   if (cycle.unavailable) ... the engines failed;
//   for (std::size_t i = 0; i < cycle.entries.size(); ++i) ... cycle.outcomes[i].fate ...
//
// What differs between the drivers comes in through the hooks: what a settled file and
// a file left over become, the log lines of job scanning, the interruption check,
// progress and CIS uploads, and whether local scanning runs on the calling thread or
// on a pool.
//
// Threads: the lookup step, the sequential local form and run_cycle run on the calling
// thread. With a pool, the local hooks' per-file members are called from the pool's
// workers at once.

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
#include "scanner/detection.hpp"
#include "scanner/engines.hpp"
#include "scanner/file_records.hpp"
#include "scanner/finder.hpp"
#include "scanner/io_pacer.hpp"
#include "scanner/result.hpp"
#include "scanner/run/scan_plan.hpp"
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

// What became of one entry of a cycle, set by the stage that settled it.
enum class EntryFate : std::uint8_t {
    NotReached,        // no stage settled it: the cycle was interrupted before its turn
    CacheHit,          // the re-scan cache vouched for it; `findings` holds its replayed finding, if any
    SettledByLookup,   // the cloud hash lookup settled it; its findings are the lookup's, in the result
    CloudOnlyVerdict,  // the cloud-only service, or its prescan, settled it; its findings are the stage's
    Scanned,           // scanned to the end: `findings` holds its own, none when clean
    PassedOver,        // the local prescan passed over it (not for its size): neither clean nor failed
    Failed,            // it could not be scanned: `error` says why
    SkippedForSize,    // left unread for its size: `error` holds its error entry
};

struct EntryOutcome {
    EntryFate fate = EntryFate::NotReached;
    // Why the lookup left it to the later stages; meaningful for an entry the lookup
    // ran over and did not settle.
    ResidueReason residue = ResidueReason::NoToken;
    // Offered to the cloud-only service, which gave it back to local scanning.
    bool cloud_only_fallback = false;
    std::vector<detection::Detection> findings;
    std::optional<std::string> error;
    // The digest of the whole content its local scan read, for its cache record: taken
    // only when the plan has a re-scan cache, and only when the read held the whole file.
    std::optional<WholeFileDigest> digest;
};

// What the local scanning of one cycle tells its caller. With a pool, every member is
// called from the pool's workers, several at once. An empty member is not called:
// nothing interrupts, every file is taken.
struct LocalScanHooks {
    // Asked before every file; true leaves the local scanning.
    std::function<bool()> interrupted;
    // Before a file is scanned; false passes it over unscanned.
    std::function<bool(const finder::FileEntry& entry)> take;
    // An entry an earlier stage of the cycle settled, reached in its turn (sequential
    // form only): it is not scanned.
    std::function<void(const finder::FileEntry& entry)> settled;
    // The file was read and scanned to the end, or passed over by the prescan (not for
    // its size: a file left unread for its size is neither scanned nor failed, but
    // counted in the outcome's skipped_size with its error kept).
    std::function<void(const finder::FileEntry& entry)> scanned;
    // The file's findings, before the cycle keeps them.
    std::function<void(std::vector<detection::Detection>& findings)> found;
    // The file could not be scanned; the message becomes its outcome's error.
    std::function<void(const finder::FileEntry& entry, const std::string& message)> failed;
};

// What the local scanning of one cycle hands back: its entries, each with its outcome
// by index, and the sums of their scans.
struct LocalOutcome {
    std::vector<finder::FileEntry> entries;
    std::vector<EntryOutcome> outcomes;  // outcomes[i] is entries[i]'s
    decision_stats::DecisionStats stats;
    PerfTimings timings;
    // Set when the engines turned out to be unavailable and ended a sequential cycle.
    std::optional<engines::EnginesUnavailable> unavailable;
    // Files the prescan left unread for their size; each has its error in its outcome.
    std::uint64_t skipped_size = 0;
};

// Scans `entries` with `config`, on the calling thread (pool null: the pacer, when
// given, paces every file, and engines that turn out unavailable end the cycle) or on
// the pool's threads (files are passed over once the engines failed). `settled`, when
// not empty, holds the outcomes earlier stages gave the entries, by index: an entry
// whose fate is set is not scanned. The files' timings, and their decision records when
// the plan keeps them, are summed into the outcome in entry order; with a re-scan cache
// in the plan, each scanned file's outcome carries the digest of what its scan read.
LocalOutcome scan_locally(const Scanner& scanner, std::vector<finder::FileEntry> entries,
                          std::vector<EntryOutcome> settled, const config::ScanConfig& config, ScanPool* pool,
                          io_pacer::IoPacer* pacer, const LocalScanHooks& hooks, const ScanPlan& plan);

// The end of a cycle's local scanning: its decision records, timings, errors and
// skipped files added to `result`, then, in entry order, the cache record of every
// scanned entry from its own findings and digest (with the plan's re-scan cache), and
// its findings added to the result.
void finish_local_step(const Scanner& scanner, const ScanPlan& plan, LocalOutcome& local,
                       result::ScanResult& result);

// The local scanning of the one-shot scan's cycles on a pool, with no barrier between
// them: the pool's threads go on to the next started cycle as soon as the one before
// has no entry left to hand out (its last files still being scanned), while the
// caller prepares the cycle after. Cycles finish oldest first, each with the outcome
// of its entries by index (scan_locally on a pool is one such cycle).
//
//   ChainedLocalScan chain(scanner, config, pool, hooks, plan);
//   chain.start(std::move(first));
//   ... prepare the next cycle ...
//   chain.start(std::move(second));
//   LocalOutcome done = chain.finish_oldest();  // the caller scans too meanwhile
//
// Threads: start and finish_oldest are called from one thread only, which scans
// along with the pool while it waits in finish_oldest; the hooks are called from the
// pool's threads and from that one, several at once.
class ChainedLocalScan {
public:
    ChainedLocalScan(const Scanner& scanner, const config::ScanConfig& config, ScanPool& pool,
                     const LocalScanHooks& hooks, const ScanPlan& plan);
    // Passes over the entries of unfinished cycles and waits for the pool's threads
    // to leave them.
    ~ChainedLocalScan();
    ChainedLocalScan(const ChainedLocalScan&) = delete;
    ChainedLocalScan& operator=(const ChainedLocalScan&) = delete;

    // Hands `entries` to the pool after the cycles started before; `settled` as for
    // scan_locally.
    void start(std::vector<finder::FileEntry> entries, std::vector<EntryOutcome> settled = {});
    // Waits, scanning, until the oldest started cycle is complete, and gives its
    // outcome; rethrows what its scanning threw.
    LocalOutcome finish_oldest();

    struct Cycle;
    struct State;

private:
    std::shared_ptr<State> state_;
};

// A driver's cloud-only stage: given the files the lookup did not know, it runs
// cloud_only_stage with the driver's client, identity and budget, or gives nothing
// when the driver has no client. The cycle's funnel comes with it.
using CloudOnlyRun = std::function<std::optional<CloudOnlyStageResult>(std::vector<finder::FileEntry> candidates,
                                                                       cloudonly::funnel::CloudOnlyFunnel& funnel)>;

// The cloud-only stage of a cycle, over `entries` and their outcomes by index: copies
// of the entries no stage settled and the lookup did not know (residue CloudUnknown)
// go to `run`; those it settles become CloudOnlyVerdict, those it gives back are marked
// as its fallback. Its decision records and timings go into `result`; its findings,
// decided files and fallback entries (in its order) come back. Nothing when `run` has
// no client.
std::optional<CloudOnlyStageResult> cloud_only_step(std::span<const finder::FileEntry> entries,
                                                    std::span<EntryOutcome> outcomes, const CloudOnlyRun& run,
                                                    cloudonly::funnel::CloudOnlyFunnel& funnel,
                                                    result::ScanResult& result);

// What the caller of run_cycle tells each stage. An empty member is not called.
struct CycleHooks {
    LookupHooks lookup;
    LocalScanHooks local;
    // Without it the cloud-only stage does not run, whatever the plan says.
    CloudOnlyRun cloud_only;
    // Asked before the cloud-only stage; true skips it.
    std::function<bool()> interrupted;
};

// One cycle of a batch, stage by stage, on the calling thread.
struct CycleRun {
    std::vector<finder::FileEntry> entries;
    std::vector<EntryOutcome> outcomes;  // outcomes[i] is entries[i]'s
    // What the cloud-only stage found and settled, in the stage's order.
    std::vector<detection::Detection> cloud_only_findings;
    cloudonly::funnel::CloudOnlyFunnel funnel;
    std::uint64_t cache_hits = 0;
    std::optional<engines::EnginesUnavailable> unavailable;
};

// Runs `entries` through the cycle as `plan` says, in its order: the re-scan cache
// check (plan.rescan_cache), the cloud hash lookup (plan.cloud), the cloud-only stage
// (HashLookupThenCloudOnly with a cloud_only hook, only when the lookup answered for
// every file), the local scanning of every entry no stage settled, in entry order, and
// finish_local_step. Findings go into `result` as each stage makes them: the lookup's,
// the cache's replays, the cloud-only stage's, then the local scanning's.
CycleRun run_cycle(const Scanner& scanner, const ScanPlan& plan, std::vector<finder::FileEntry> entries,
                   const config::ScanConfig& config, const CycleHooks& hooks, result::ScanResult& result);

}  // namespace scanner
