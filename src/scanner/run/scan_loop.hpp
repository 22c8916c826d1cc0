#pragma once
// The pieces of a one-shot scan that the scan loop runs around its cycles: the thread
// count and the local scanning of one cycle (the re-scan cache is its own stage, in
// scanner/rescan/rescan_cache.hpp; the cloud instant scan set-up and finalisation are
// in scanner/cloud/cis_stage.hpp). Exposed for the scan loop and its tests only.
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

#include "scanner/cloud/cis_stage.hpp"
#include "scanner/config.hpp"
#include "scanner/discovery/batch_steps.hpp"
#include "scanner/run/cycle.hpp"
#include "scanner/run/scan_plan.hpp"
#include "scanner/io_pacer.hpp"
#include "scanner/scanner.hpp"
#include "scanner/file_records.hpp"

namespace scanner {

// The worker threads of a parallel scan.
struct ScanPool;

using config::MAX_SCAN_THREADS;

// config::scan_thread_count, at most the threads TBB lets the process run at once,
// with a warning when --jobs is capped.
std::size_t scan_threads(const config::ScanConfig& config);

// The one-shot form of the cycle's local scanning: scans `entries` on the calling
// thread (pool null) or on the pool's threads, counting every file as processed,
// raising the progress finding counters and uploading findings to CIS. Each entry's
// outcome is given by its index; decision records and digests as the plan says.
LocalOutcome scan_cycle_locally(const Scanner& scanner, std::vector<finder::FileEntry> entries, ScanPool* pool,
                                io_pacer::IoPacer& pacer, BatchProgress& sink, CisSetup* cis,
                                std::atomic<std::uint64_t>& cis_submit_nanos, const ScanPlan& plan);

}  // namespace scanner
