#pragma once
// cloudscan: the cloud hash lookup, which asks the product's service about the
// hashes of a batch of files before they are scanned locally. The network client is
// not part of this build yet: create() answers an error, so a scanner with a cloud
// token logs that it continues without cloud assistance and scans everything itself,
// and process_files() answers for no file.
//
//   std::lock_guard lock(shared.mutex);
//   if (!shared.scanner.backing_off()) {
//       auto answer = shared.scanner.process_files(entries);   // never fails
//       if (answer.incomplete) ... part of the files got no answer
//   }
//
// Threads: the scanner keeps one SharedCloudScanner; a caller holds its mutex for a
// whole lookup. A CloudScanResult is a plain value owned by its caller.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloudscan/config.hpp"
#include "utils/error.hpp"

namespace scanner::finder {
struct FileEntry;
}

namespace cloudscan::response {

// What one lookup learned, keyed by the file entry's path (raw bytes, exactly as the
// entry holds it). Ordered containers, so that findings made from it come out in the
// same order on every run.
struct CloudScanResult {
    std::set<std::string> white;                                // known clean
    std::map<std::string, std::string> black;                   // path → verdict name
    std::map<std::string, std::string> injection;               // path → verdict name
    std::map<std::string, std::vector<std::string>> vulnerable;  // path → vulnerability ids, never empty
    std::map<std::string, std::string> hashes;                  // SHA-256 hex of each black and injection path
    std::map<std::string, std::uint64_t> sizes;                 // size of each black and injection path
    std::uint64_t white_count = 0;
    std::uint64_t white_extended_count = 0;
    std::uint64_t black_count = 0;
    std::uint64_t injection_count = 0;
    // Some request failed or the lookup stopped early: files missing from every list
    // may simply not have been asked about.
    bool incomplete = false;

    // Whether any of the four lists holds the path, i.e. the lookup settled the file.
    bool settles(std::string_view path) const;
};

}  // namespace cloudscan::response

namespace cloudscan {

struct CloudScanner {
    using ProcessFiles = std::function<response::CloudScanResult(std::span<const scanner::finder::FileEntry>)>;

    config::CloudScanConfig config;
    // Set after repeated lookup failures; the lookup stays off while it is set.
    bool disabled = false;
    // Lets a test answer in place of the service; empty: the network client.
    ProcessFiles process_files_hook;

    static std::expected<CloudScanner, utils::Error> create(config::CloudScanConfig config);

    // Callers skip the lookup while this is true.
    bool backing_off() const { return disabled; }
    // Looks up the files' hashes. Never fails: whatever got no answer is missing from
    // the result's lists, and `incomplete` says when that may be a failure rather than
    // an unknown file. Without the network client nothing is asked, so every non-empty
    // call answers incomplete.
    response::CloudScanResult process_files(std::span<const scanner::finder::FileEntry> entries);
};

struct SharedCloudScanner {
    std::mutex mutex;
    CloudScanner scanner;
};

}  // namespace cloudscan
