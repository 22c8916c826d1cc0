#pragma once
// resident::notify: notify jobs. The agent lists files to scan; nobody waits for the
// answer, but a report file is left in the output directory (and the agent's sensor
// socket is nudged) when something was found. A notify job gives way to upload
// jobs: it stops before or during its scan when the interrupt check says so, and
// the event loop queues it again.
//
//   auto outcome = resident::notify::process_notify_job(job, config, scan, stats, interrupted);
//
// Runs on the daemon thread; the scanner is shared read-only.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "resident/config.hpp"
#include "resident/context.hpp"
#include "resident/job.hpp"
#include "resident/job_scanner.hpp"
#include "resident/notify.hpp"
#include "resident/resident.hpp"
#include "scanner/result.hpp"
#include "scanner/run/scan_plan.hpp"
#include "scanner/engines.hpp"
#include "scanner/scanner.hpp"

namespace resident::notify {

// The job's UUID, else the current time in nanoseconds as 16 hexadecimal digits.
std::string notify_job_id(const job::Job& job);

// Whether a scan result calls for a report file: with `report_detections` any
// reported detection or scan error; without, only malware or a file the cloud
// router could not judge.
bool should_write_report(const scanner::result::ScanResult& result, bool report_detections);

// The counters both job kinds raise for a finished scan: scanned files, malware and
// suspicious detections (the cloud's extended-suspicious verdicts among the latter),
// the hash lookup's time and its white and black answers.
void count_scan_result(const scanner::result::ScanResult& result, ResidentStats& stats);

// Files a notify job scans between two questions whether it must give way: what an
// arriving upload may have to wait for once the job has given way before, and the
// unit of work a job keeps when it gives way.
inline constexpr std::size_t NOTIFY_FILES_PER_STEP = 8;

// How far a notify job got before it gave way, kept by the caller between its runs:
// the first listed file not yet scanned, what the finished steps found, and the job's
// cloud-only identity and budget, which all its steps share.
struct NotifyProgress {
    std::size_t next_file = 0;
    std::size_t files_done = 0;  // existing files the finished steps took
    scanner::result::ScanResult found;
    std::shared_ptr<scanner::CloudOnlyJobShare> cloud_only = std::make_shared<scanner::CloudOnlyJobShare>();
    // The last run gave way: the next one finishes at least one step before it asks
    // again, so that a steady trickle of uploads cannot hold the job at one file.
    bool gave_way = false;
};

// `interrupted` answers true when the job must stop (an upload job is pending or
// the daemon is shutting down). With a context, the routing decision may send the
// job to the CIS router kept there instead of the local scan. With `progress`, a
// job that gives way goes on where it stopped at its next run; its report covers
// every run.
std::expected<NotifyJobResult, ResidentError> process_notify_job(const job::Job& job,
                                                                 const config::ResidentConfig& config,
                                                                 const JobScanner& scan, ResidentStats& stats,
                                                                 const std::function<bool()>& interrupted,
                                                                 ResidentScanContext* routing = nullptr,
                                                                 NotifyProgress* progress = nullptr);

// The progress of every notify job that gave way, by the path of its file, for the
// daemon's notify processor: a job's next run goes on from where the last one
// stopped; a job that finishes or fails leaves nothing behind.
class NotifyProgressBook {
public:
    std::expected<NotifyJobResult, ResidentError> run(const job::Job& job, const config::ResidentConfig& config,
                                                      const JobScanner& scan, ResidentStats& stats,
                                                      const std::function<bool()>& interrupted,
                                                      ResidentScanContext* routing = nullptr);
    // Jobs that gave way and have not run to their end since.
    std::size_t waiting() const { return progress_.size(); }

private:
    std::map<std::string, NotifyProgress> progress_;
};

}  // namespace resident::notify
