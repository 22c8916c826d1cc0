#pragma once
// resident: the daemon's error type and its work counters, shared by the event
// loop and the job processors. Both belong to the daemon thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "utils/display.hpp"

namespace resident {

struct ResidentError {
    enum class Kind : std::uint8_t { Init, CreateDir, JobParse, Signal, ReportWrite, SocketConnect, Inotify, Scanner, Systemd };

    Kind kind = Kind::Init;
    std::filesystem::path path;  // CreateDir, JobParse, ReportWrite, SocketConnect
    std::string text;            // Init, JobParse, Scanner, Systemd, Inotify
    std::error_code error;       // CreateDir, ReportWrite, SocketConnect, Signal
    std::uint32_t pid = 0;       // Signal

    static ResidentError init(std::string text) { return {Kind::Init, {}, std::move(text), {}, 0}; }
    static ResidentError job_parse(std::filesystem::path path, std::string text) {
        return {Kind::JobParse, std::move(path), std::move(text), {}, 0};
    }
    static ResidentError scanner(std::string text) { return {Kind::Scanner, {}, std::move(text), {}, 0}; }
    static ResidentError signal(std::uint32_t pid, std::error_code error) {
        return {Kind::Signal, {}, {}, error, pid};
    }
    static ResidentError report_write(std::filesystem::path path, std::error_code error) {
        return {Kind::ReportWrite, std::move(path), {}, error, 0};
    }

    // The display text, e.g. "Failed to parse job file /x/1.upload_job: ...".
    std::string to_string() const;
    // A report that could not be stored because of the storage itself (full, over
    // quota, failing, remounted read-only): the job is not at fault, and the same
    // job succeeds once the storage recovers.
    bool storage_failure() const;
};

// The daemon's counters since start-up or since the last usage report.
struct ResidentStats {
    static constexpr std::size_t MAX_LATENCY_SAMPLES = 100000;
    static constexpr std::uint64_t LATENCY_OVERFLOW_MS = 10000;
    static constexpr std::chrono::seconds REPORT_INTERVAL{10800};

    std::vector<std::uint64_t> upload_latencies_ms;
    std::chrono::steady_clock::time_point last_sent = std::chrono::steady_clock::now();
    std::uint64_t upload_jobs = 0;
    std::uint64_t notify_jobs = 0;
    std::uint64_t files_upload = 0;
    std::uint64_t files_notify = 0;
    std::uint64_t files_scanned = 0;
    std::uint64_t malware_detected = 0;
    std::uint64_t suspicious_detected = 0;
    std::uint64_t upload_latency_total_ms = 0;
    std::uint64_t upload_job_latency_overflow = 0;
    double cas_time = 0.0;
    std::uint64_t white_count = 0;
    std::uint64_t white_extended_count = 0;
    std::uint64_t black_count = 0;
    // Listed files of finished notify jobs that were past --resident-max-files.
    std::uint64_t files_unscanned = 0;

    void record_upload_job(std::uint64_t latency_ms);
    bool should_send_stats(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;
    void mark_stats_sent(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
        last_sent = now;
    }
    // Zeroes every counter and empties the samples; `last_sent` stays.
    void reset_counters();
    // (p50, p95) of the samples; (0, 0) for none.
    static std::pair<std::uint64_t, std::uint64_t> upload_latency_quantiles_from(std::vector<std::uint64_t> samples);
};

}  // namespace resident

template <>
struct fmt::formatter<resident::ResidentError> : utils::DisplayFormatter {
    auto format(const resident::ResidentError& e, format_context& ctx) const { return write(e.to_string(), ctx); }
};
