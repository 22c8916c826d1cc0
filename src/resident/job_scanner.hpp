#pragma once
// resident::JobScanner: what the daemon's job processors scan with, for notify and
// upload jobs alike. It builds the plan of the job kind's scans and hands the job's
// files to the scanner's job scanning, or to the archive scanner when archives are
// opened. It holds what the daemon keeps between jobs (its cloud clients).
//
//   auto scan = resident::JobScanner::from_config(scanner, settings);
//   auto job = std::make_shared<scanner::CloudOnlyJobShare>();  // one per job
//   auto result = scan.scan(scanner::JobFiles{.entries = std::move(opened)}, interrupted, false, UPLOAD_SIZE_CAP, job);
//
// Runs on the daemon thread; the scanner is shared read-only.

#include <cstdint>
#include <functional>
#include <memory>

#include "resident/config.hpp"
#include "resident/job_state.hpp"
#include "scanner/finder.hpp"
#include "scanner/run/scan_plan.hpp"
#include "scanner/scanner.hpp"

namespace resident {

// What the job processors scan with: the daemon's one scanner, the archive switch
// and limits of the settings, and the state the daemon keeps between jobs, which the
// copies of a JobScanner share.
struct JobScanner {
    std::shared_ptr<const scanner::Scanner> scanner;  // never null
    bool scan_archive = false;
    std::uint64_t archive_max_size = 0;
    std::uint64_t archive_max_files = 0;
    std::uint64_t archive_max_folders = 0;
    std::shared_ptr<ResidentJobState> jobs = std::make_shared<ResidentJobState>();  // never null

    static JobScanner from_config(std::shared_ptr<const scanner::Scanner> scanner,
                                  const config::ResidentConfig& config);

    // One job's local scan, or one step of it: the plan of the job kind (its cloud
    // stages, its filter, the daemon's cloud-only client, and the job's cloud-only
    // identity and budget `job`, which all the job's scans share), zip archives opened
    // when the switch is on, files above `size_cap` (0: none) scanned on their first
    // `size_cap` bytes. An entry with a handle is read through it only, never through
    // its path; callers that hold paths make the files with scanner::job_files. Logs
    // the heap budget first.
    scanner::JobScanResult scan(scanner::JobFiles batch, const std::function<bool()>& interrupted, bool notify_job,
                                std::uint64_t size_cap, std::shared_ptr<scanner::CloudOnlyJobShare> job) const;
};

}  // namespace resident
