/*
 * Words a daemon error for display, tells storage trouble apart from other report-write failures,
 * and keeps the work counters behind the usage report. Upload jobs feed the counters one at a
 * time, the quantiles are computed from the stored samples on request, and a reset starts a new
 * period without moving the time of the last report.
 */
#include "resident/resident.hpp"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "utils/error.hpp"
#include "utils/utils.hpp"

namespace resident {

// The switch has no default, so the compiler can warn when a new kind lacks a text; the return
// after it serves only a value outside the enumeration.
std::string ResidentError::to_string() const {
    const std::string shown = path.string();
    switch (kind) {
        case Kind::Init: return fmt::format("Initialization failed: {}", text);
        case Kind::CreateDir: return fmt::format("Failed to create directory {}: {}", shown, utils::os_error_text(error));
        case Kind::JobParse: return fmt::format("Failed to parse job file {}: {}", shown, text);
        case Kind::Signal: return fmt::format("Failed to send signal to PID {}: {}", pid, utils::os_error_text(error));
        case Kind::ReportWrite:
            return fmt::format("Failed to write report to {}: {}", utils::quoted_path(path),
                               utils::os_error_text(error));
        case Kind::SocketConnect:
            return fmt::format("Failed to connect to socket {}: {}", shown, utils::os_error_text(error));
        case Kind::Inotify: return fmt::format("inotify error: {}", text);
        case Kind::Scanner: return fmt::format("Scanner error: {}", text);
        case Kind::Systemd: return fmt::format("systemd integration error: {}", text);
    }
    return text;
}

bool ResidentError::storage_failure() const {
    if (kind != Kind::ReportWrite) return false;
    // The numbers below are errno values only in these two categories; in another one ENOSPC's
    // number could mean anything.
    if (error.category() != std::system_category() && error.category() != std::generic_category()) return false;
    switch (error.value()) {
        case ENOSPC:
        case EDQUOT:
        case EIO:
        case EROFS: return true;
        default: return false;
    }
}

void ResidentStats::record_upload_job(std::uint64_t latency_ms) {
    ++upload_jobs;
    upload_latency_total_ms += latency_ms;
    if (latency_ms > LATENCY_OVERFLOW_MS) ++upload_job_latency_overflow;
    // Past the cap the count and total still grow, so the average covers every job of the period
    // but the quantiles only its first 100000.
    if (upload_latencies_ms.size() < MAX_LATENCY_SAMPLES) upload_latencies_ms.push_back(latency_ms);
}

bool ResidentStats::should_send_stats(std::chrono::steady_clock::time_point now) const {
    return now - last_sent >= REPORT_INTERVAL;
}

void ResidentStats::reset_counters() {
    // A fresh ResidentStats sets last_sent to the current time, which would restart the report
    // interval.
    const auto kept = last_sent;
    *this = ResidentStats{};
    last_sent = kept;
}

// Takes a copy because sorting reorders it. The index is n * percent / 100 rounded down: 4 samples
// give indexes 2 and 3, 20 give 10 and 19.
std::pair<std::uint64_t, std::uint64_t> ResidentStats::upload_latency_quantiles_from(std::vector<std::uint64_t> samples) {
    const std::size_t n = samples.size();
    if (n == 0) return {0, 0};
    std::sort(samples.begin(), samples.end());
    const auto at = [&](std::size_t percent) {
        std::size_t scaled = 0;
        if (__builtin_mul_overflow(n, percent, &scaled)) scaled = static_cast<std::size_t>(-1);
        return samples[std::min(n - 1, scaled / 100)];
    };
    return {at(50), at(95)};
}

}  // namespace resident
