#pragma once
// The one description of a scan, built once by its caller and read by every stage of
// its cycle: which cloud stages run, whether listed files first pass the filter a
// walk applies, an optional content cap, whether decision records are kept, how loud
// the cloud-only funnel's summary is, and the re-scan cache of a one-shot scan.
//
//   scanner::ScanPlan plan;                       // an upload job: files as listed
//   plan.content_cap = 16 << 20;
//   const scanner::ScanPlan notify{.cloud = scanner::CloudStages::HashLookupThenCloudOnly,
//                                  .listed = scanner::ListedFiles::Filtered};

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "cloud/cloudonly/client.hpp"
#include "cloud/cloudonly/funnel.hpp"
#include "scanner/file_records.hpp"
#include "scanner/scanner.hpp"

namespace quickmarkscan {
class QuickmarkAccountScan;
}

namespace scanner {

// Which cloud stages a scan's files go through before the local scan.
enum class CloudStages : std::uint8_t {
    None,                     // neither: every file is scanned locally
    HashLookup,               // the cloud hash lookup; what it does not settle is scanned locally
    HashLookupThenCloudOnly,  // the lookup, then the cloud-only service for the files it did not know
};

// Whether the files a job lists go through the filter a walk applies before the cloud
// stages (a one-shot scan's files were found by a walk or a listing and passed it).
enum class ListedFiles : std::uint8_t {
    AsGiven,   // every listed file is scanned, whatever its size, name or extension
    Filtered,  // files the filter refuses are dropped; one only its size keeps out is counted as unread
};

// What the scans of one daemon job share towards the cloud-only service: one scan
// identity and one budget, however many scans the job makes (a notify job makes one
// per step and may give way between its steps; an archive job one per plain file).
// The daemon makes one for every job and keeps it until the job is done.
struct CloudOnlyJobShare {
    std::mutex mutex;      // guards `usage`
    CloudOnlyUsage usage;  // files and bytes uploaded so far
    CloudOnlyScanIdentity scan_id{cloudonly::client::random_scan_id()};
};

struct ScanPlan {
    CloudStages cloud = CloudStages::None;
    ListedFiles listed = ListedFiles::AsGiven;
    // Files above the size limit are scanned on their first this many bytes instead
    // of being passed over.
    std::optional<std::uint64_t> content_cap;
    // Decision records go into the result's statistics, or are not made.
    DecisionRecords decisions = DecisionRecords::Off;
    cloudonly::funnel::SummaryLevel funnel_summary = cloudonly::funnel::SummaryLevel::Info;
    // The one-shot scan's re-scan cache, when it opened; job scans have none.
    quickmarkscan::QuickmarkAccountScan* rescan_cache = nullptr;
    // Where a job scan's cloud-only stage takes its client from (the daemon's, which
    // it keeps between jobs), asked once the hash lookup has answered for every file;
    // empty, or a null answer, and the stage does not run.
    std::function<std::shared_ptr<cloudonly::client::CloudOnlyClient>()> cloud_only_client;
    // A job scan's share of the daemon job's cloud-only identity and budget; without
    // one, a job scan has an identity and a budget of its own.
    std::shared_ptr<CloudOnlyJobShare> cloud_only_job;
};

}  // namespace scanner
