#pragma once
// resident::JobScanner: what the daemon's job processors scan with, for notify and
// upload jobs alike. It builds the plan of the job kind's scans and hands the job's
// files to the scanner's job scanning, or to the archive scanner when archives are
// opened.
//
//   auto scan = resident::JobScanner::from_config(scanner, settings);
//   auto result = scan.scan(scanner::JobFiles{.entries = std::move(opened)}, interrupted, false, UPLOAD_SIZE_CAP);
//
// Runs on the daemon thread; the scanner is shared read-only.

#include <cstdint>
#include <functional>
#include <memory>

#include "resident/config.hpp"
#include "scanner/finder.hpp"
#include "scanner/run/scan_plan.hpp"
#include "scanner/scanner.hpp"

namespace resident {

// At the start of every resident job: the cloud stages of its kind (none for an upload
// job; the hash lookup for a notify job, then the cloud-only stage when that is on).
// Releases the cached cloud-only client once cloud-only scanning is off.
scanner::CloudStages resident_pipeline_mode(const scanner::Scanner& scanner, bool notify);

// What the job processors scan with: the daemon's one scanner and the archive
// switch and limits of the settings.
struct JobScanner {
    std::shared_ptr<const scanner::Scanner> scanner;  // never null
    bool scan_archive = false;
    std::uint64_t archive_max_size = 0;
    std::uint64_t archive_max_files = 0;
    std::uint64_t archive_max_folders = 0;

    static JobScanner from_config(std::shared_ptr<const scanner::Scanner> scanner,
                                  const config::ResidentConfig& config);

    // One job's local scan: the plan of the job kind (its cloud stages, its filter, a
    // fresh cloud-only identity and budget that the call's scans share), zip archives
    // opened when the switch is on, files above `size_cap` (0: none) scanned on their
    // first `size_cap` bytes. An entry with a handle is read through it only, never
    // through its path; callers that hold paths make the files with scanner::job_files.
    // Logs the heap budget first.
    scanner::JobScanResult scan(scanner::JobFiles batch, const std::function<bool()>& interrupted, bool notify_job,
                                std::uint64_t size_cap) const;
};

}  // namespace resident
