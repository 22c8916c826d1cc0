/*
 * Lends lines_ to the logger for the object's lifetime and searches the collected text. The
 * destructor withdraws the pointer before lines_ is destroyed.
 */
#include "support/log_capture.hpp"

#include "base/logging.hpp"

namespace support {

LogCapture::LogCapture(std::string_view filter) {
    logging::set_filter(filter);
    logging::capture_for_tests(&lines_);
}

LogCapture::~LogCapture() {
    logging::capture_for_tests(nullptr);
    logging::set_filter("info");
}

bool LogCapture::contains(std::string_view text) const { return lines_.find(text) != std::string::npos; }

std::size_t LogCapture::count(std::string_view text) const {
    std::size_t n = 0;
    // Stepping by one finds overlaps: "aa" occurs three times in "aaaa".
    for (auto pos = lines_.find(text); pos != std::string::npos; pos = lines_.find(text, pos + 1)) ++n;
    return n;
}

bool LogCapture::has_message(std::string_view message) const {
    for (std::size_t at = lines_.find(message); at != std::string::npos; at = lines_.find(message, at + 1)) {
        // "Loaded" matches a line ending in "Loaded", but not "Loaded 3".
        const std::size_t end = at + message.size();
        if (end == lines_.size() || lines_[end] == '\n') return true;
    }
    return false;
}

}  // namespace support
