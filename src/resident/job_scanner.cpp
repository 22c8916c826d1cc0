#include "resident/job_scanner.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "archive/zip_scanner.hpp"
#include "base/diagnostic_allocator.hpp"
#include "base/logging.hpp"
#include "scanner/config.hpp"

namespace resident {

namespace {

// The heap line keeps the target it has always been logged under.
constexpr std::string_view TARGET = "resident::notify";
constexpr std::uint64_t MIB = 1048576;

}  // namespace

JobScanner JobScanner::from_config(std::shared_ptr<const scanner::Scanner> scanner,
                                   const config::ResidentConfig& config) {
    return {std::move(scanner), config.scan_archive, config.archive_max_size, config.archive_max_files,
            config.archive_max_folders};
}

namespace {

// Logs the heap budget; the plan of the job kind's scans, with the daemon's cloud-only
// client and the job's share. Listed files pass the walk's filter in a notify job only;
// `size_cap` 0 is none.
scanner::ScanPlan start_job_scan(const JobScanner& scan, bool notify_job, std::uint64_t size_cap,
                                 std::shared_ptr<scanner::CloudOnlyJobShare> job) {
    const auto& budget = diagnostic_allocator::ALLOCATOR;
    const std::uint64_t allocated = budget.allocated();
    const std::uint64_t limit = budget.limit();
    const std::uint64_t remaining = limit > allocated ? limit - allocated : 0;
    logging::debug(TARGET, "Heap: {}MB allocated / {}MB limit ({}MB remaining)", allocated / MIB, limit / MIB,
                   remaining / MIB);
    scanner::ScanPlan plan;
    plan.cloud = resident_pipeline_mode(*scan.scanner, *scan.jobs, notify_job);
    if (plan.cloud != scanner::CloudStages::None) plan.listed = scanner::ListedFiles::Filtered;
    if (size_cap != 0) plan.content_cap = size_cap;
    // The daemon's request deadline bounds every cloud request of a job, as it bounds
    // the hash lookup's.
    std::optional<std::chrono::milliseconds> request_limit;
    if (const auto secs = scan.scanner->config->cloudscan_timeout_secs) request_limit = std::chrono::seconds(*secs);
    plan.cloud_only_client = [scanner = scan.scanner, jobs = scan.jobs, request_limit] {
        return cloud_only_client(*scanner, *jobs, request_limit);
    };
    plan.cloud_only_job = std::move(job);
    return plan;
}

}  // namespace

scanner::JobScanResult JobScanner::scan(scanner::JobFiles batch, const std::function<bool()>& interrupted,
                                        bool notify_job, std::uint64_t size_cap,
                                        std::shared_ptr<scanner::CloudOnlyJobShare> job) const {
    const scanner::ScanPlan plan = start_job_scan(*this, notify_job, size_cap, std::move(job));
    if (scan_archive) {
        const archive::ZipArchiveScanner zips{scanner, archive_max_size, archive_max_files, archive_max_folders};
        return zips.scan_files_with_interrupt_cloud_mode(std::move(batch), interrupted, plan);
    }
    return scanner->scan_files_with_interrupt_cloud_mode(std::move(batch), interrupted, plan);
}

}  // namespace resident
