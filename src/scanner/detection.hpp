#pragma once
// scanner::detection: one finding of a scan. Producers fill what they know: the
// signature matchers set the signature fields, the match position and the category;
// the per-file pipeline adds the path, the digests, the size and the times.
//
// A plain value; copy or move it freely between threads.

#include <cstdint>
#include <string>

namespace scanner::detection {

struct Detection {
    std::string path;            // reported path (raw bytes)
    std::string signature_name;
    std::string sha256;          // SHA-256 of the file content, lower-case hex
    std::string hash;            // SHA-1 of the normalised content, lower-case hex
    std::uint32_t signature_id = 0;
    std::uint64_t match_offset = 0;  // of the confirming match within the scanned view
    std::uint64_t match_length = 0;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;  // Unix seconds
    std::int64_t ctime = 0;  // Unix seconds; 0 when the file system keeps no birth time
    // 0 PHP malware, 1 JavaScript malware, 2 phishing, 3 adware, 4 suspicious.
    std::uint8_t category = 0;

    bool operator==(const Detection&) const = default;
};

}  // namespace scanner::detection
