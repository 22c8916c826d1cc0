#pragma once
// The findings a cloud hash lookup answer gives, shared by the one-shot scan loop and
// resident job scanning. The caller runs the lookup (under the lookup's mutex) and
// then, for the lookup's answer:
//
//   auto found = cloud_detections_from_result(scanner, answer, cloud_entry_meta(entries));
//   add_cloud_detections(scanner, result, std::move(found));
//   for (entry : entries) if (answer.settles(entry.path)) ... settled, not scanned locally
//
// Threads: plain functions over values the caller owns; the scanner is only read
// (the ignore-hash list under its own read lock). Vulnerable files are read from disk.

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "cloud/cloudscan/cloudscan.hpp"
#include "scanner/detection.hpp"
#include "scanner/finder.hpp"
#include "scanner/result.hpp"

namespace scanner {

struct Scanner;

// What a cloud finding takes from the file entry the lookup was asked about.
struct CloudEntryMeta {
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    std::int64_t ctime = 0;
};
// Keyed by the entry's path, raw bytes.
using CloudEntryMetaMap = std::unordered_map<std::string, CloudEntryMeta>;

CloudEntryMetaMap cloud_entry_meta(std::span<const finder::FileEntry> entries);

// Looks up the entries' hashes: hands the lookup each entry's path, discovery size
// and open handle (read by offset only). Never fails: whatever got no answer is
// missing from the result's lists, and `incomplete` says when that may be a failure
// rather than an unknown file. The caller holds the lookup's mutex.
cloudscan::response::CloudScanResult process_files(cloudscan::CloudScanner& lookup,
                                                   std::span<const finder::FileEntry> entries);

struct CloudDetections {
    // Cloud-hash findings (category 6): the black paths, then the injected ones.
    std::vector<detection::Detection> black_and_injected;
    // "VULN-ESUS-" findings for the vulnerable paths whose content could be read.
    std::vector<detection::Detection> vulnerable;
};

// Turns a lookup answer into findings. A black or injected finding carries the report
// path, the verdict name, the SHA-256 the lookup sent (in `sha256` and `hash`; a
// missing one is warned about), the size the lookup reports, else the entry's, and the
// entry's times (0 for a path that is not among `entries`). A vulnerable file is read
// whole; a read failure or an empty file is warned about and gives no finding.
CloudDetections cloud_detections_from_result(const Scanner& scanner, const cloudscan::response::CloudScanResult& answer,
                                             const CloudEntryMetaMap& entries);

// Adds the findings to `result`: the black and injected ones that are not on the
// ignore-hash list, then the vulnerable ones, then the ignored ones.
void add_cloud_detections(const Scanner& scanner, result::ScanResult& result, CloudDetections detections);

}  // namespace scanner
