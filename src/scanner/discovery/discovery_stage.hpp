#pragma once
// The "file_discovery" stage of a one-shot scan: fills the scan list from the
// listing file or by walking the requested scan roots, then reports the ELF binaries
// too large even for the cloud hash lookup as findings without scanning them, and the
// other files above the size limit as errors of the scan.
//
//   scanner::DiscoveryInputs in{pacer, *progress, config.shm_progress, list, Clock::now()};
//   state_tracker::start_state("file_discovery");
//   auto total = scanner::run_discovery_stage(scanner, in, result);
//   if (!total) ... the listing could not be read: the scan fails with total.error()
//
// The scan loop owns everything in DiscoveryInputs and starts the state; the stage
// ends it on every way out. Runs on the scan thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>

#include "scanner/file_records.hpp"
#include "scanner/result.hpp"
#include "utils/error.hpp"

namespace progress {
class Progress;
}
namespace scanner::config {
struct SharedShmProgress;
}
namespace scanner::io_pacer {
struct IoPacer;
}
namespace scanner::scan_list {
struct ScanList;
}

namespace scanner {

struct Scanner;

// What the scan loop hands the discovery stage; all of it outlives the call.
struct DiscoveryInputs {
    io_pacer::IoPacer& pacer;
    progress::Progress& progress;
    std::shared_ptr<config::SharedShmProgress> shm;  // null when not configured
    scan_list::ScanList& list;
    std::chrono::steady_clock::time_point started;  // the discovery instant
    // Whether the finder's decision records reach the result.
    DecisionRecords decisions = DecisionRecords::Off;
};

// Fills `in.list`, sets `finder_time` and `total_files`, merges the finder's decision
// statistics and adds the oversize-ELF findings to `result`. Files that only their
// size kept out (above --size) are each an error of `result`, counted in
// `skipped_size` and in `total_files`. Answers the number of files to scan. A
// directory or file the walk could not read is warned about and added to the
// result's errors. Two failures end the scan as failed, since the list
// is missing or incomplete: a listing file that cannot be opened or read, and scan
// roots none of which could be walked (each warned about here).
std::expected<std::uint64_t, utils::Error> run_discovery_stage(const Scanner& scanner, DiscoveryInputs& in,
                                                               result::ScanResult& result);

}  // namespace scanner
