#pragma once
// What the content core takes about a file and what it gives back. The core itself is
// Scanner::scan_content / Scanner::scan_content_core (defined in content_core.cpp).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "scanner/detection.hpp"

namespace scanner {

namespace engines {
struct EnginesUnavailable;
}

// What a finished detection carries about its file.
struct DetectionMeta {
    std::string path;  // the report path, raw bytes; empty when the caller sets it on the finding
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    std::int64_t ctime = 0;
};

// A content yields nothing or exactly one detection. The only failure is a failed
// engine build, which the scan drivers treat apart from file errors.
using ContentScanResult = std::expected<std::optional<detection::Detection>, engines::EnginesUnavailable>;

}  // namespace scanner
