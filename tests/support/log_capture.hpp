#pragma once
// Collects log lines for the life of a scope, under a filter of the test's choosing.
//
//   support::LogCapture log("signatures::loader=trace");
//   load();
//   EXPECT_TRUE(log.contains("DEBUG signatures::loader: Loaded")) << log.lines();
//
// Lines have the form "LEVEL some::target: message\n" (see logging::capture_for_tests).
// On destruction capturing stops and the filter goes back to "info". Only one
// capture may be active at a time.

#include <cstddef>
#include <string>
#include <string_view>

namespace support {

class LogCapture {
public:
    explicit LogCapture(std::string_view filter = "trace");
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::string& lines() const { return lines_; }
    bool contains(std::string_view text) const;
    // Occurrences of `text`, overlapping ones included.
    std::size_t count(std::string_view text) const;
    // True when `message` was logged as a whole line's message (nothing after it).
    bool has_message(std::string_view message) const;
    // Forgets what was captured so far, to look at a later step alone.
    void clear() { lines_.clear(); }

private:
    std::string lines_;
};

}  // namespace support
