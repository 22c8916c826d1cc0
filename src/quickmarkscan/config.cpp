/*
 * Turns the operator's text for the re-scan mode into a RescanMode and back, and words the error
 * for text that names none of the three modes.
 */
#include "quickmarkscan/config.hpp"

#include <fmt/format.h>

namespace quickmarkscan::config {

std::string Error::to_string() const {
    switch (kind) {
        case Kind::InvalidRescanMode:
            return fmt::format("Invalid rescan mode '{}'. Valid values: NONE, ALL, SUSPICIOUS", input);
    }
    return input;
}

std::expected<RescanMode, Error> parse_rescan_mode(std::string_view text) {
    std::string upper(text);
    // Only ASCII a to z are shifted, so the locale plays no part: "all" matches as "ALL", while "
    // all" with a leading space is refused.
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (upper == "NONE" || upper == "0") return RescanMode::NONE;
    if (upper == "ALL" || upper == "1") return RescanMode::ALL;
    if (upper == "SUSPICIOUS" || upper == "2") return RescanMode::SUSPICIOUS;
    return std::unexpected(Error{Error::Kind::InvalidRescanMode, std::string(text)});
}

std::string_view to_string(RescanMode mode) {
    switch (mode) {
        case RescanMode::NONE: return "NONE";
        case RescanMode::ALL: return "ALL";
        case RescanMode::SUSPICIOUS: return "SUSPICIOUS";
    }
    return "SUSPICIOUS";
}

}  // namespace quickmarkscan::config
