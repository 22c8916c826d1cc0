#pragma once
// The pieces of a one-shot scan that the scan loop runs around its cycles: the replay
// and the recording of cached verdicts and the local scanning of one cycle (the cloud instant scan
// set-up and finalisation are in scanner/cloud/cis_stage.hpp). Exposed for the scan
// loop and its tests only.
//
// Threads: everything here runs on the scan's calling thread, apart from the local
// scanning, which fans out over the pool it is given.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quickmarkscan/record.hpp"
#include "scanner/cloud/cis_stage.hpp"
#include "scanner/config.hpp"
#include "scanner/discovery/batch_steps.hpp"
#include "scanner/run/cycle.hpp"
#include "scanner/io_pacer.hpp"
#include "scanner/scanner.hpp"
#include "scanner/file_records.hpp"

namespace quickmarkscan {
class QuickmarkAccountScan;
}

namespace scanner {

// The worker threads of a parallel scan.
struct ScanPool;

// The finding a cached record stands for, or nothing when its verdict carries none.
std::optional<detection::Detection> replay_cached_record(const Scanner& scanner, const finder::FileEntry& entry,
                                                         const quickmarkscan::record::QuickmarkScanRecord& record);

// Records the cache verdict of every scanned entry: its first finding in
// `findings`, or clean.
void record_quickmarkscan_results(const Scanner& scanner, quickmarkscan::QuickmarkAccountScan& cache,
                                  std::span<const finder::FileEntry> entries,
                                  std::span<const detection::Detection> findings);

using config::MAX_SCAN_THREADS;

// config::scan_thread_count, at most the threads TBB lets the process run at once,
// with a warning when --jobs is capped.
std::size_t scan_threads(const config::ScanConfig& config);

// The one-shot form of the cycle's local scanning: scans `entries` on the calling
// thread (pool null) or on the pool's threads, counting every file as processed,
// raising the progress finding counters and uploading findings to CIS. Findings keep
// the order of the entries.
CycleOutcome scan_cycle_locally(const Scanner& scanner, std::vector<finder::FileEntry> entries, ScanPool* pool,
                                io_pacer::IoPacer& pacer, BatchProgress& sink, CisSetup* cis,
                                std::atomic<std::uint64_t>& cis_submit_nanos);

}  // namespace scanner
