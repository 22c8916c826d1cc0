#pragma once
// cloudscan: the cloud hash lookup, which asks the product's service about the
// hashes of a batch of files before they are scanned locally. The network client is
// not part of this build yet: create() answers an error, so a scanner with a cloud
// token logs that it continues without cloud assistance and scans everything itself.
//
// Threads: the scanner keeps one SharedCloudScanner; a caller holds its mutex for a
// whole lookup.

#include <expected>
#include <memory>
#include <mutex>

#include "cloudscan/config.hpp"
#include "utils/error.hpp"

namespace cloudscan {

struct CloudScanner {
    config::CloudScanConfig config;
    // True after repeated lookup failures; the lookup is off until it recovers.
    bool backing_off = false;

    static std::expected<CloudScanner, utils::Error> create(config::CloudScanConfig config);
};

struct SharedCloudScanner {
    std::mutex mutex;
    CloudScanner scanner;
};

}  // namespace cloudscan
