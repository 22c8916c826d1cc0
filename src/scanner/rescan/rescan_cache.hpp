#pragma once
// The re-scan cache stage of the one-shot scan: the cache opened for the scan, each
// batch's entries checked against it (the findings of the files it vouches for
// replayed), the verdicts of the files a cycle scanned or the cloud-only service
// settled recorded, and the cache written out at the scan's end. Job scans have no
// re-scan cache.
//
//   auto cache = open_rescan_cache(scanner);
//   hits += check_with_rescan_cache(scanner, *cache, pending, pool, pacer, to_scan, result, sink, decisions);
//   ... the cloud stages and the local scanning of to_scan ...
//   record_quickmarkscan_results(scanner, *cache, completed, findings, pool);
//   record_cloud_only_results(scanner, *cache, decided);
//   finish_rescan_cache(cache, hits, result.interrupted);
//
// Threads: everything runs on the scan's calling thread; with a pool, the store reads
// ahead of the checks and the hashing of the records fan out over its threads, the
// calling thread waiting for them without taking up a scanning task.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quickmarkscan/quickmarkscan.hpp"
#include "quickmarkscan/record.hpp"
#include "scanner/cloud/cloud_only_stage.hpp"
#include "scanner/detection.hpp"
#include "scanner/discovery/batch_steps.hpp"
#include "scanner/file_records.hpp"
#include "scanner/finder.hpp"
#include "scanner/io_pacer.hpp"
#include "scanner/result.hpp"
#include "scanner/scanner.hpp"

namespace scanner {

// The worker threads of a parallel scan (scanner/scan_pool.hpp).
struct ScanPool;

// The re-scan cache, when the configuration asks for one and it opens; without it
// every file is scanned. Opening it is the "quickmarkscan_init" state.
std::optional<quickmarkscan::QuickmarkAccountScan> open_rescan_cache(const Scanner& scanner);

// Takes every entry out of `pending` through the cache: to `to_scan` when it needs a
// scan, else counted as processed in `sink`, its cached finding replayed into
// `result`. The pacer paces every check; when `decisions` keeps them, each check gets
// a "quickmark_scan" decision record. Gives the number of cache hits.
std::uint64_t check_with_rescan_cache(const Scanner& scanner, quickmarkscan::QuickmarkAccountScan& cache,
                                      std::vector<finder::FileEntry>& pending, ScanPool* pool,
                                      io_pacer::IoPacer& pacer, std::vector<finder::FileEntry>& to_scan,
                                      result::ScanResult& result, BatchProgress& sink, DecisionRecords decisions);

// The finding a cached record stands for, or nothing when its verdict carries none.
std::optional<detection::Detection> replay_cached_record(const Scanner& scanner, const finder::FileEntry& entry,
                                                         const quickmarkscan::record::QuickmarkScanRecord& record);

// Records the cache verdict of every scanned entry, in entry order: its finding in
// `findings` (a file with more than one, or with one no record can stand for, is not
// recorded), or clean. The entries are read back and hashed first, on the pool's
// threads when there is a pool.
void record_quickmarkscan_results(const Scanner& scanner, quickmarkscan::QuickmarkAccountScan& cache,
                                  std::span<const finder::FileEntry> entries,
                                  std::span<const detection::Detection> findings, ScanPool* pool = nullptr);

// Records the cache verdicts of the files the cloud-only service settled.
void record_cloud_only_results(const Scanner& scanner, quickmarkscan::QuickmarkAccountScan& cache,
                               std::span<const CloudOnlyDecided> decided);

// Writes the cache out and logs its summary, unless the scan was interrupted: an
// interrupted scan leaves its partial store for the next scan to recover, so that the
// records of the files it never reached are not dropped.
void finish_rescan_cache(std::optional<quickmarkscan::QuickmarkAccountScan>& cache, std::uint64_t cache_hits,
                         bool interrupted);

}  // namespace scanner
