#include "cloudscan/cloudscan.hpp"

namespace cloudscan {

std::expected<CloudScanner, utils::Error> CloudScanner::create(config::CloudScanConfig /*config*/) {
    return std::unexpected(utils::Error("the cloud hash lookup is not available in this build"));
}

}  // namespace cloudscan
