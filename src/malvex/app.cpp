// What the modes of the scanner program share: the program entry's choice of log
// filter and the reader of the merged configuration's I/O pacing. The modes live
// beside it: one_shot.cpp, content_views.cpp and resident.cpp.
#include "malvex/app.hpp"

#include <charconv>
#include <cmath>

#include "base/logging.hpp"
#include "scanner/config.hpp"
#include "scanner/io_pacer.hpp"
#include "utils/text.hpp"
#include "utils/utils.hpp"

namespace app {

namespace {

using scanner::config::ScanConfig;

constexpr std::string_view PACING_SECTION = "MALWARE_SCAN_INTENSITY";

// A decimal floating-point text as the configuration writes it: an optional sign,
// digits with an optional fraction and exponent, or inf/nan; nothing else.
std::optional<double> parse_f64(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;
    }
    double value = 0.0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

bool raw_resident_flag(std::span<const std::string> args) {
    for (const std::string& arg : args) {
        if (arg == "--resident") return true;
    }
    return false;
}

std::string_view default_log_filter(bool resident) { return resident ? "warn" : "info"; }

void read_vdxp_io_pacing(ScanConfig& config, const ConfigReader& read) {
    if (auto mode = read(PACING_SECTION, "io_pacing")) {
        if (auto parsed = scanner::io_pacer::parse_io_pacing_mode(*mode)) {
            config.io_pacing = *parsed;
        } else {
            logging::warn(TARGET,
                          "MALWARE_SCAN_INTENSITY.io_pacing={} is not a valid mode (auto|off); keeping the "
                          "CLI/default value",
                          utils::quoted(*mode));
        }
    }
    if (auto text = read(PACING_SECTION, "io_pacing_threshold")) {
        if (auto value = parse_f64(utils::trim_unicode_whitespace(*text)); value && std::isfinite(*value)) {
            config.io_pacing_threshold = scanner::io_pacer::sanitize_threshold(*value);
        }
    }
}

}  // namespace app
