/*
 * Maps a finding category to its fixed text through a switch without a default, keeping no state.
 */
#include "scanner/detection.hpp"

namespace scanner::detection {

std::string_view debug_name(DetectionCategory c) {
    switch (c) {
        case DetectionCategory::PhpMalware: return "PhpMalware";
        case DetectionCategory::JsMalware: return "JsMalware";
        case DetectionCategory::Phishing: return "Phishing";
        case DetectionCategory::Adware: return "Adware";
        case DetectionCategory::Suspicious: return "Suspicious";
        case DetectionCategory::ExtendedSuspicious: return "ExtendedSuspicious";
        case DetectionCategory::CloudHash: return "CloudHash";
        case DetectionCategory::IgnoredByHash: return "IgnoredByHash";
    }
    // Reached only by a value outside the eight enumerators, such as 8 cast from a stored byte.
    return "Unknown";
}

}  // namespace scanner::detection
