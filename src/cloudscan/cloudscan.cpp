#include "cloudscan/cloudscan.hpp"

namespace cloudscan::response {

bool CloudScanResult::settles(std::string_view path) const {
    const std::string key(path);
    return black.contains(key) || injection.contains(key) || vulnerable.contains(key) || white.contains(key);
}

}  // namespace cloudscan::response

namespace cloudscan {

std::expected<CloudScanner, utils::Error> CloudScanner::create(config::CloudScanConfig /*config*/) {
    return std::unexpected(utils::Error("the cloud hash lookup is not available in this build"));
}

response::CloudScanResult CloudScanner::process_files(std::span<const scanner::finder::FileEntry> entries) {
    if (process_files_hook) return process_files_hook(entries);
    // No client to ask: an empty batch is fully answered, any other is not, so that
    // callers never treat an unasked file as known-unknown.
    response::CloudScanResult result;
    result.incomplete = !entries.empty();
    return result;
}

}  // namespace cloudscan
