#pragma once
// quickmarkscan::config: settings of the re-scan cache that the scan configuration
// reads from the command line. Plain values; every function is pure and thread-safe.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quickmarkscan::config {

// Which files that already have a cached verdict are scanned again. The numeric
// values are the ones operators may type, so they are fixed.
enum class RescanMode : std::uint8_t {
    NONE = 0,  // only new or changed files
    ALL = 1,
    SUSPICIOUS = 2,
};

// Case-insensitive "NONE"/"0", "ALL"/"1", "SUSPICIOUS"/"2". Anything else gives
// "Invalid rescan mode '<input as entered>'. Valid values: NONE, ALL, SUSPICIOUS".
std::expected<RescanMode, std::string> parse_rescan_mode(std::string_view text);

// "NONE", "ALL" or "SUSPICIOUS".
std::string_view to_string(RescanMode mode);

}  // namespace quickmarkscan::config
