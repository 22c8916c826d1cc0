#pragma once
// The re-scan cache stage of the one-shot scan: the cache opened for the scan, each
// batch's entries checked against it (the findings of the files it vouches for
// replayed), the verdicts of the files a cycle scanned or the cloud-only service
// settled recorded, and the cache written out at the scan's end. Job scans have no
// re-scan cache. The cycle (scanner/run/cycle.hpp) calls the check and the records.
//
//   auto cache = open_rescan_cache(scanner);
//   hits += check_with_rescan_cache(scanner, *cache, entries, pool, pacer, result, decisions,
//                                   [&](std::size_t i, std::optional<Detection> replayed) { ... });
//   ... the cloud stages and the local scanning of the entries it did not vouch for ...
//   record_scanned_file(scanner, *cache, entry, its_findings, its_digest);  // each scanned entry
//   record_cloud_only_results(scanner, *cache, decided);
//   finish_rescan_cache(cache, hits, result.interrupted);
//
// Threads: everything runs on the scan's calling thread; with a pool, the store reads
// ahead of the checks fan out over its threads, the calling thread waiting for them
// without taking up a scanning task.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "quickmarkscan/quickmarkscan.hpp"
#include "quickmarkscan/record.hpp"
#include "scanner/cloud/cloud_only_stage.hpp"
#include "scanner/detection.hpp"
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

// Told of an entry, by its index, that the cache vouches for: it needs no scan, and
// `replayed` is the finding its record stands for, if any.
using CacheVouched = std::function<void(std::size_t index, std::optional<detection::Detection> replayed)>;

// Checks every entry against the cache, in order; the entries it vouches for go to
// `vouched`, the others need a scan. The pacer paces every check; when `decisions`
// keeps them, each check gets a "quickmark_scan" decision record in `result`. Gives
// the number of cache hits (entries vouched for by a record).
std::uint64_t check_with_rescan_cache(const Scanner& scanner, quickmarkscan::QuickmarkAccountScan& cache,
                                      std::span<const finder::FileEntry> entries, ScanPool* pool,
                                      io_pacer::IoPacer& pacer, result::ScanResult& result,
                                      DecisionRecords decisions, const CacheVouched& vouched);

// The finding a cached record stands for, or nothing when its verdict carries none.
std::optional<detection::Detection> replay_cached_record(const Scanner& scanner, const finder::FileEntry& entry,
                                                         const quickmarkscan::record::QuickmarkScanRecord& record);

// Records the cache verdict of one entry its local scan read to the end: its one
// finding, or clean when `findings` is empty (a file with more than one, or with one
// no record can stand for, is not recorded). `digest` is that of the content the scan
// read: a file above the cache's size limit is not recorded, nor one whose scan did
// not read its whole content (no digest, or one of more bytes than the limit).
void record_scanned_file(const Scanner& scanner, quickmarkscan::QuickmarkAccountScan& cache,
                         const finder::FileEntry& entry, std::span<const detection::Detection> findings,
                         const std::optional<WholeFileDigest>& digest);

// Records the cache verdicts of the files the cloud-only service settled.
void record_cloud_only_results(const Scanner& scanner, quickmarkscan::QuickmarkAccountScan& cache,
                               std::span<const CloudOnlyDecided> decided);

// Writes the cache out and logs its summary, unless the scan was interrupted: an
// interrupted scan leaves its partial store for the next scan to recover, so that the
// records of the files it never reached are not dropped.
void finish_rescan_cache(std::optional<quickmarkscan::QuickmarkAccountScan>& cache, std::uint64_t cache_hits,
                         bool interrupted);

}  // namespace scanner
