#pragma once
// The cleaner's progress file: one compact JSON object saying which file of the work
// list is being taken up and what the counts were then. Written at most once per
// second, each time replaced in one step (a link planted at the path is replaced,
// never followed), and removed at the end of a finished run. Used by the worker
// thread alone.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace purivo::progress {

class ProgressWriter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using WallClock = std::function<std::int64_t()>;  // seconds since the Unix epoch

    // The clocks are for tests; by default the steady and the system clock.
    ProgressWriter(std::string path, std::uint64_t total, Clock now = {}, WallClock wall = {});

    // Stores the values and writes the file when a second has passed since the last
    // write (the first call always writes). A failed write is only logged.
    void update(std::string_view file, std::uint64_t current, std::uint64_t cleaned, std::uint64_t skipped,
                std::uint64_t skipped_system_owner);
    // Removes the file, ignoring every error.
    void cleanup();

    // The object written for the stored values at the given time.
    std::string render(std::string_view file, std::int64_t timestamp) const;

private:
    std::string path_;
    Clock now_;
    WallClock wall_;
    std::chrono::steady_clock::time_point last_write_;
    std::uint64_t total_ = 0;
    std::uint64_t current_ = 0;
    std::uint64_t cleaned_ = 0;
    std::uint64_t skipped_ = 0;
    std::uint64_t skipped_system_owner_ = 0;
};

}  // namespace purivo::progress
