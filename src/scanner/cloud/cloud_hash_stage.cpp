/*
 * Sends file entries to the cloud lookup and turns its answer into detections on a scan result.
 * The answer is keyed by path, so the size and times of the entries are kept in a map under the
 * same paths and joined to each verdict. Black and injected verdicts travel in one list and
 * vulnerable files in another, because only the first list goes through the ignore step before
 * everything is added to the result. No state is kept here between calls.
 */
#include "scanner/cloud/cloud_hash_stage.hpp"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/logging.hpp"
#include "scanner/log_target.hpp"
#include "scanner/file_helpers.hpp"
#include "scanner/scanner.hpp"
#include "utils/error.hpp"
#include "utils/text.hpp"
#include "utils/utils.hpp"

namespace scanner {

namespace {

using detection::Detection;
using detection::DetectionCategory;

const CloudEntryMeta* meta_of(const CloudEntryMetaMap& entries, const std::string& path) {
    const auto it = entries.find(path);
    return it == entries.end() ? nullptr : &it->second;
}

Detection cloud_hash_detection(const Scanner& scanner, const cloudscan::response::CloudScanResult& answer,
                               const CloudEntryMetaMap& entries, const std::string& path,
                               const std::string& verdict) {
    std::optional<std::string_view> sent;
    if (const auto it = answer.hashes.find(path); it != answer.hashes.end()) sent = it->second;
    const CloudEntryMeta* meta = meta_of(entries, path);

    Detection d;
    // Only the reported path is resolved; the lookups in `answer` and `entries` need the path as
    // it was sent.
    d.path = scanner.resolve_report_path(path).native();
    d.signature_name = verdict;
    d.sha256 = sha256_or_warn(sent, "CloudScan", path);
    d.hash = d.sha256;
    // A size in the answer wins over the one recorded in the entry; with neither, the field keeps
    // its default.
    if (const auto it = answer.sizes.find(path); it != answer.sizes.end()) {
        d.size = it->second;
    } else if (meta != nullptr) {
        d.size = meta->size;
    }
    if (meta != nullptr) {
        d.mtime = meta->mtime;
        d.ctime = meta->ctime;
    }
    d.category = DetectionCategory::CloudHash;
    return d;
}

}  // namespace

CloudEntryMetaMap cloud_entry_meta(std::span<const finder::FileEntry> entries) {
    CloudEntryMetaMap map;
    map.reserve(entries.size());
    for (const auto& e : entries) {
        // If a path occurs twice, the later entry's metadata wins.
        map.insert_or_assign(e.path, CloudEntryMeta{e.size, static_cast<std::int64_t>(e.mtime),
                                                    static_cast<std::int64_t>(e.ctime)});
    }
    return map;
}

CloudDetections cloud_detections_from_result(const Scanner& scanner, const cloudscan::response::CloudScanResult& answer,
                                             const CloudEntryMetaMap& entries) {
    CloudDetections found;
    for (const auto& [path, verdict] : answer.black) {
        found.black_and_injected.push_back(cloud_hash_detection(scanner, answer, entries, path, verdict));
    }
    for (const auto& [path, verdict] : answer.injection) {
        found.black_and_injected.push_back(cloud_hash_detection(scanner, answer, entries, path, verdict));
    }
    for (const auto& [path, names] : answer.vulnerable) {
        // The content is read again at this point because the detection is built from it. A file
        // that is unreadable or empty by now yields no detection and is not counted in
        // `cloud_esus_verdicts` either.
        auto content = utils::read_file(path);
        if (!content) {
            logging::warn(LOG_TARGET, "VULN-ESUS: failed to read {} for hash computation, skipping: {}",
                          utils::quoted(path), utils::os_error_text(content.error()));
            continue;
        }
        if (content->empty()) {
            logging::warn(LOG_TARGET, "VULN-ESUS: empty content for {}, skipping detection", utils::quoted(path));
            continue;
        }
        const CloudEntryMeta* meta = meta_of(entries, path);
        found.vulnerable.push_back(make_vuln_esus_detection(scanner.resolve_report_path(path).native(), names,
                                                            *content, meta != nullptr ? meta->mtime : 0,
                                                            meta != nullptr ? meta->ctime : 0));
    }
    return found;
}

void add_cloud_detections(const Scanner& scanner, result::ScanResult& result, CloudDetections detections) {
    // Must precede the loop below, which moves the detections out of the list.
    auto ignored = scanner.extract_ignored(detections.black_and_injected);
    for (auto& d : detections.black_and_injected) result.add_detection(std::move(d));
    result.cloud_esus_verdicts += detections.vulnerable.size();
    for (auto& d : detections.vulnerable) result.add_detection(std::move(d));
    for (auto& d : ignored) result.add_detection(std::move(d));
}

cloudscan::response::CloudScanResult process_files(cloudscan::CloudScanner& lookup,
                                                   std::span<const finder::FileEntry> entries) {
    std::vector<cloudscan::LookupFile> files;
    files.reserve(entries.size());
    for (const auto& e : entries) {
        // The descriptor is only lent: the entry still owns its handle and must keep it open until
        // process_lookup returns. Without a valid handle, -1 is passed.
        files.push_back(cloudscan::LookupFile{e.path, e.size, e.handle && e.handle->valid() ? e.handle->get() : -1});
    }
    return lookup.process_lookup(files);
}

}  // namespace scanner
