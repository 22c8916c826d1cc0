#pragma once
// Clock conversions shared by the progress reporters and the timing figures.

#include <chrono>

namespace utils {

// A duration in seconds, as a float.
template <class Rep, class Period>
constexpr double to_seconds(std::chrono::duration<Rep, Period> d) {
    return std::chrono::duration<double>(d).count();
}

// Unix time in seconds. Whole seconds and the fraction are converted apart, so the
// fraction survives exactly as far as a double allows. Before 1970: 0.0.
inline double unix_seconds(std::chrono::system_clock::time_point tp) {
    const auto since_epoch = tp.time_since_epoch();
    if (since_epoch.count() < 0) return 0.0;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - whole);
    return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

}  // namespace utils
