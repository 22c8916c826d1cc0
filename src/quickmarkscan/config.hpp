#pragma once
// quickmarkscan::config: settings of the re-scan cache that the scan configuration
// reads from the command line. Plain values; every function is pure and thread-safe.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "utils/display.hpp"

namespace quickmarkscan::config {

// Which files that already have a cached verdict are scanned again. The numeric
// values are the ones operators may type, so they are fixed.
enum class RescanMode : std::uint8_t {
    NONE = 0,  // only new or changed files
    ALL = 1,
    SUSPICIOUS = 2,
};

// A setting that does not parse; `input` is the text as entered.
struct Error {
    enum class Kind : std::uint8_t { InvalidRescanMode };
    Kind kind = Kind::InvalidRescanMode;
    std::string input;

    // "Invalid rescan mode '<input>'. Valid values: NONE, ALL, SUSPICIOUS".
    std::string to_string() const;
};

// Case-insensitive "NONE"/"0", "ALL"/"1", "SUSPICIOUS"/"2"; anything else is an
// InvalidRescanMode error.
std::expected<RescanMode, Error> parse_rescan_mode(std::string_view text);

// "NONE", "ALL" or "SUSPICIOUS".
std::string_view to_string(RescanMode mode);

}  // namespace quickmarkscan::config

template <>
struct fmt::formatter<quickmarkscan::config::Error> : utils::DisplayFormatter {
    auto format(const quickmarkscan::config::Error& e, format_context& ctx) const {
        return write(e.to_string(), ctx);
    }
};
