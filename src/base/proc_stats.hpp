#pragma once
// One sample of the running process's own CPU time, I/O counters and memory, from
// /proc/self/stat, /proc/self/io and /proc/self/status.
//
//   const auto stats = proc_stats::ProcStats::collect();
//
// A sample never fails: whatever cannot be read or parsed stays 0 (an unreadable io
// or status file, and a stat line with too few fields, log a warning). The parsers
// take the files' contents, so they work on any text. Everything here is
// thread-safe and keeps no state between calls.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace proc_stats {

// Clock ticks per second used when sysconf(_SC_CLK_TCK) gives 0 or less.
inline constexpr long FALLBACK_CLOCK_TICKS = 100;

struct ProcStats {
    double cpu_user = 0;    // utime / clock ticks per second: user CPU seconds
    double cpu_system = 0;  // stime / clock ticks per second
    std::uint64_t utime = 0;  // clock ticks (field 14 of stat)
    std::uint64_t stime = 0;  // clock ticks (field 15 of stat)
    std::uint64_t rchar = 0;
    std::uint64_t wchar = 0;
    std::uint64_t syscr = 0;
    std::uint64_t syscw = 0;
    std::uint64_t read_bytes = 0;
    std::uint64_t write_bytes = 0;
    std::uint64_t cancelled_write_bytes = 0;
    std::uint64_t mem_peak = 0;  // vmhwm * 1024: peak resident bytes
    std::uint64_t vmrss = 0;     // kB
    std::uint64_t vmhwm = 0;     // kB

    static ProcStats collect();
    // The same from another directory laid out like /proc/self (for tests).
    static ProcStats collect_from(const std::filesystem::path& self_dir);

    bool operator==(const ProcStats&) const = default;
};

// Sets utime, stime, cpu_user and cpu_system from the content of /proc/self/stat.
// `clock_ticks` is what sysconf(_SC_CLK_TCK) returned; 0 or less means
// FALLBACK_CLOCK_TICKS. Fields are counted after the last ")", since the command
// name may hold spaces and parentheses. Leaves all four 0 when the line is malformed.
void parse_stat(std::string_view text, long clock_ticks, ProcStats& stats);

// Sets the seven I/O counters from the "key: value" lines of /proc/self/io; unknown
// keys and unparsable lines are skipped, and a later line overrides an earlier one.
void parse_io(std::string_view text, ProcStats& stats);

// Sets vmhwm, vmrss and mem_peak from the content of /proc/self/status.
void parse_status(std::string_view text, ProcStats& stats);

// The kB value of the first line starting with `key` ("VmHWM:", "VmRSS:") whose rest,
// trimmed and stripped of trailing "kB", is an unsigned decimal number; 0 when none is.
std::uint64_t parse_status_kb(std::string_view text, std::string_view key);

}  // namespace proc_stats
