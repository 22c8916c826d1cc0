#pragma once
// scanner::detection: one finding of a scan. Producers fill what they know: the
// signature matchers set the signature fields, the match position and the category;
// the per-file pipeline adds the path, the digests, the size and the times.
//
// A plain value; copy or move it freely between threads.

#include <cstdint>
#include <string>
#include <string_view>

namespace scanner::detection {

// Which report list a finding belongs to. The values are stored and exchanged as
// one byte (signature databases carry them), so they never change.
enum class DetectionCategory : std::uint8_t {
    PhpMalware = 0,
    JsMalware = 1,
    Phishing = 2,
    Adware = 3,
    Suspicious = 4,
    ExtendedSuspicious = 5,
    CloudHash = 6,
    IgnoredByHash = 7,
};
inline constexpr std::size_t DETECTION_CATEGORY_COUNT = 8;

// The variant name ("PhpMalware", ...).
std::string_view debug_name(DetectionCategory c);

// PHP malware, JavaScript malware and cloud-hash findings: the ones that make a file
// malicious rather than suspicious.
constexpr bool is_malware(DetectionCategory c) {
    return c == DetectionCategory::PhpMalware || c == DetectionCategory::JsMalware || c == DetectionCategory::CloudHash;
}

struct Detection {
    std::string path;            // reported path: the operating system's raw bytes
    std::string signature_name;
    std::string sha256;          // SHA-256 of the file content, lower-case hex
    std::string hash;            // SHA-1 of the normalised content, lower-case hex
    // A 32-bit signature id, zero-extended; 0 when no numbered signature fired.
    std::uint64_t signature_id = 0;
    std::uint64_t match_offset = 0;  // of the confirming match within the scanned view
    std::uint64_t match_length = 0;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;  // Unix seconds
    std::int64_t ctime = 0;  // Unix seconds; 0 when the file system keeps no birth time
    DetectionCategory category = DetectionCategory::PhpMalware;

    bool operator==(const Detection&) const = default;
};

}  // namespace scanner::detection
