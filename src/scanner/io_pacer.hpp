#pragma once
// scanner::io_pacer: holds a scan back while a rotating disk that holds its roots is
// saturated. The pacer watches the kernel's busy-time counter of the whole-disk
// devices behind the scan roots (only those whose queue says it is rotational) and,
// when the busiest has been busy for at least `threshold` percent of the recent wall
// time, sleeps on the thread that drives the scan, in bounded episodes.
//
// An IoPacer belongs to one scan and is used from the one thread that drives it: it
// has no locks and must not be shared. The clock and the sleep go through `Hooks` so
// tests can run episodes without really sleeping.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/environment.hpp"

namespace scanner::io_pacer {

enum class IoPacingMode : std::uint8_t { Auto, Off };

// Trims, folds ASCII capitals, "auto" or "off"; anything else (empty too) is nothing.
std::optional<IoPacingMode> parse_io_pacing_mode(std::string_view text);

// Not finite: 85.0; otherwise clamped to 10.0..100.0 (percent).
double sanitize_threshold(double threshold);

inline constexpr double DEFAULT_THRESHOLD = 85.0;

using Clock = std::chrono::steady_clock;
using Counts = std::vector<std::optional<std::uint64_t>>;

// The busy time in milliseconds (13th field) of each id ("major:minor") in the
// disk-statistics file, one entry per id in the same order; nothing when the file
// cannot be read as text. A later line with the same id overwrites an earlier one.
std::optional<Counts> read_io_ticks_ms(const std::filesystem::path& diskstats_path,
                                       const std::vector<std::string>& device_ids);

// What the environment tells the pacer, taken from the start-up snapshot with the rest
// of the scan's configuration (ScanConfig::io_pacing_env).
struct PacerEnv {
    std::filesystem::path sysfs_root{"/sys"};                 // MALVEX_SYSFS_ROOT
    std::filesystem::path diskstats_path{"/proc/diskstats"};  // MALVEX_DISKSTATS_PATH
    // MALVEX_IO_PACE_INTERVALS_MS as set: "sample,poll" in milliseconds.
    std::optional<std::string> intervals_ms;

    static PacerEnv from(const environment::Snapshot& env);
};

struct Hooks {
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    std::function<void(Clock::duration)> sleep;  // empty: std::this_thread::sleep_for
};

struct IoPacer {
    // Whole-disk ids watched, each once, in the order the roots found them; empty
    // means unarmed and `pace` never pauses.
    std::vector<std::string> devices;
    std::filesystem::path diskstats_path;
    std::optional<std::pair<Clock::time_point, Counts>> last_sample;
    Clock::time_point started;
    Clock::duration paused_total{};
    Clock::duration sample_interval = std::chrono::seconds(5);
    Clock::duration poll_interval = std::chrono::seconds(1);
    Clock::duration max_pause = std::chrono::seconds(30);
    double threshold = DEFAULT_THRESHOLD;
    // True only inside an episode of `pace`; always false between calls.
    bool paused = false;
    std::uint64_t pause_count = 0;
    double max_pause_fraction = 0.5;
    Hooks hooks;

    // Resolves the rotational whole disks behind `roots` through env's sysfs_root and
    // diskstats_path. Never fails: a root that cannot be resolved is left unwatched.
    // With `off` nothing is read and the pacer is unarmed. env's intervals_ms
    // ("sample,poll" in milliseconds) overrides the intervals except in the off mode.
    static IoPacer for_scan(const std::vector<std::filesystem::path>& roots, bool off,
                            double threshold, const PacerEnv& env, Hooks hooks = {});

    // An unarmed pacer with the defaults, for scans that look at no device (a listing
    // file drives them).
    static IoPacer unarmed(Hooks hooks = {});

    // Called at the scan loop's checkpoints: cheap until `sample_interval` has passed,
    // then samples and may sleep for one pause episode.
    void pace();

    // Takes one sample at `now` and gives the highest device utilisation (percent)
    // since the previous one; nothing for the first sample or an unreadable file.
    std::optional<double> sample_util(Clock::time_point now);

private:
    Clock::time_point clock_now() const;
    void sleep_for(Clock::duration d) const;
    double resume_level() const;
    bool budget_allows(Clock::time_point now, Clock::duration extra) const;
};

}  // namespace scanner::io_pacer
