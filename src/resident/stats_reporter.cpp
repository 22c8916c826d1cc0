/*
 * Builds the daemon's usage report as JSON and posts it to the configured endpoint. Creation fixes
 * the HTTP client, endpoint, versions and invocation id; each send then reads the hash-verdict
 * counters, builds the body, posts it and logs the outcome. Between sends the reporter remembers
 * the time of the last report and the hash-verdict counts it contained, so that the next one
 * covers only what came after. The ResidentStats passed in are read but never reset here: starting
 * their next period is up to the caller.
 */
#include "resident/stats_reporter.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/environment.hpp"
#include "cloud/hash_verdicts.hpp"
#include "base/logging.hpp"
#include "utils/text.hpp"
#include "utils/utils.hpp"

namespace resident::stats_reporter {

namespace {

constexpr std::string_view TARGET = "resident::stats_reporter";
// Held as 64 bits so that std::min can compare it directly with the 64-bit counters.
constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// Fractions are dropped, so 1.9 s counts as 1. A `now` earlier than the reference time gives 0
// instead of wrapping to a huge unsigned number.
std::uint64_t whole_seconds(std::chrono::steady_clock::duration d) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The growth since the baseline, capped at the largest 32-bit value: 12 over a baseline of 8 gives
// 4. A counter below its baseline, say 5 against 8, gives 0, where a plain unsigned subtraction
// would wrap.
std::uint64_t increase_u32(std::uint64_t current, std::uint64_t baseline) {
    return std::min(current > baseline ? current - baseline : 0, U32_MAX);
}

// Seconds with two decimals, halves rounded away from zero.
double average_latency_secs(const ResidentStats& stats) {
    // Without jobs the division would give NaN. Otherwise 3 jobs with 3700 ms in total average
    // 1233.33 ms, that is 1.2333 s, and are reported as 1.23.
    if (stats.upload_jobs == 0) return 0.0;
    const double secs = static_cast<double>(stats.upload_latency_total_ms) / static_cast<double>(stats.upload_jobs) / 1000.0;
    return std::round(secs * 100.0) / 100.0;
}

}  // namespace

// Each counter is loaded on its own, so the four need not belong to the same instant while the
// hash-verdict reporter is working.
HashVerdictCounts HashVerdictCounts::current() {
    const auto reporter = hash_verdicts::current();
    if (!reporter || !reporter->counters) return {};
    const auto& c = *reporter->counters;
    return {c.recorded.load(), c.batches_sent.load(), c.batches_failed.load(), c.dropped.load()};
}

// Both values are passed on untouched, which keeps "unset" and "set but empty" apart; blanks in
// the invocation id are dealt with in resolve_invocation_id.
StatsEnv StatsEnv::from(const environment::Snapshot& env) {
    return {.endpoint = env.get(environment::Var::ResidentStatsApiUrl),
            .invocation_id = env.get(environment::Var::InvocationId)};
}

// A blank or unreadable source falls through to the next, so the result is never empty. The clock
// and PID are parameters, which makes the last resort predictable: 1700000000 seconds and PID 42
// give "time-1700000000-pid-42".
std::string resolve_invocation_id(const std::optional<std::string>& env_value, const std::filesystem::path& uuid_file,
                                  std::chrono::system_clock::time_point now, pid_t pid) {
    if (env_value) {
        const auto trimmed = utils::trim_unicode_whitespace(*env_value);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    if (const auto uuid = utils::read_file(uuid_file)) {
        const auto trimmed = utils::trim_unicode_whitespace(*uuid);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    // A system clock set before 1970 counts as 0, keeping a minus sign out of the id.
    const auto epoch = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return fmt::format("time-{}-pid-{}", epoch < 0 ? 0 : epoch, pid);
}

StatsReporter::StatsReporter(http::Client client, std::string endpoint, std::string scanner_version,
                             std::string signatures_version, std::string invocation_id,
                             std::chrono::steady_clock::time_point started)
    : client_(std::move(client)),
      endpoint_(std::move(endpoint)),
      scanner_version_(std::move(scanner_version)),
      signatures_version_(std::move(signatures_version)),
      invocation_id_(std::move(invocation_id)),
      started_(started) {}

std::expected<StatsReporter, http::HttpError> StatsReporter::create(std::string scanner_version,
                                                                    std::string signatures_version,
                                                                    std::chrono::steady_clock::time_point started,
                                                                    const StatsEnv& env,
                                                                    const http::ClientOptions& client_options) {
    auto client = http::Client::create(client_options);
    // The client is the only step that can fail, and it comes first, so no id is drawn or logged
    // for a reporter that never exists.
    if (!client) return std::unexpected(client.error());
    std::string endpoint = env.endpoint.value_or(std::string(DEFAULT_ENDPOINT));
    // The kernel returns a new random UUID at each read of this file. The id is therefore resolved
    // once and kept, so that all reports of this reporter carry the same one.
    std::string invocation_id = resolve_invocation_id(env.invocation_id, "/proc/sys/kernel/random/uuid",
                                                      std::chrono::system_clock::now(), ::getpid());
    logging::info(TARGET, "StatsReporter: invocation_id = {} (QTK-53335)", invocation_id);
    return StatsReporter(std::move(*client), std::move(endpoint), std::move(scanner_version),
                         std::move(signatures_version), std::move(invocation_id), started);
}

std::string StatsReporter::build_body_with(const ResidentStats& stats, const proc_stats::ProcStats& figures,
                                           const HashVerdictCounts& hash_verdicts,
                                           std::chrono::steady_clock::time_point now) const {
    // running_time counts from `started`, period from the last send. With sends at 10800 s and
    // 12000 s after the start, the first reports 10800 for both, the second a running time of
    // 12000 and a period of 1200.
    const std::uint64_t running_time = whole_seconds(now - started_);
    const std::uint64_t period = last_report_ ? whole_seconds(now - *last_report_) : running_time;
    // Quantiles stay in milliseconds and are capped at 32 bits below, while the average is in
    // seconds. A cas_time that is NaN or infinite goes out as null, because JSON has no such
    // numbers.
    const auto [p50, p95] = ResidentStats::upload_latency_quantiles_from(stats.upload_latencies_ms);
    // Only read here: the method is const and moves no baseline, so building a body twice from the
    // same arguments gives the same text.
    const auto& base = hash_verdict_baseline_;

    // nlohmann::json keeps object members in a std::map: dumped sorted by name.
    nlohmann::json payload = {
        {"skanvor_version", scanner_version_},
        {"signatures_version", signatures_version_},
        {"running_time", running_time},
        {"period", period},
        {"files_upload", stats.files_upload},
        {"files_notify", stats.files_notify},
        {"upload_job_latency_avg", average_latency_secs(stats)},
        {"upload_job_latency_overflow", stats.upload_job_latency_overflow},
        {"upload_job_latency_p50_ms", std::min(p50, U32_MAX)},
        {"upload_job_latency_p95_ms", std::min(p95, U32_MAX)},
        {"invocation_id", invocation_id_},
        {"hash_verdicts_recorded", increase_u32(hash_verdicts.recorded, base.recorded)},
        {"hash_verdicts_batches_sent", increase_u32(hash_verdicts.batches_sent, base.batches_sent)},
        {"hash_verdicts_batches_failed", increase_u32(hash_verdicts.batches_failed, base.batches_failed)},
        {"hash_verdicts_dropped", increase_u32(hash_verdicts.dropped, base.dropped)},
        {"white_count", stats.white_count},
        {"white_extended_count", stats.white_extended_count},
        {"black_count", stats.black_count},
        {"cas_time", std::isfinite(stats.cas_time) ? nlohmann::json(stats.cas_time) : nlohmann::json(nullptr)},
        {"utime", figures.utime},
        {"stime", figures.stime},
        {"vmrss", figures.vmrss},
        {"vmhwm", figures.vmhwm},
        {"syscr", figures.syscr},
        {"read_bytes", figures.read_bytes},
        {"write_bytes", figures.write_bytes},
    };
    const nlohmann::json wrapper = {{"method", METHOD}, {"payload", std::move(payload)}, {"server_id", server_id_}};
    // Version texts and identifiers come from files and the environment: bytes that
    // are not UTF-8 are replaced rather than failing the report.
    return wrapper.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool StatsReporter::send(const ResidentStats& stats, const proc_stats::ProcStats& figures,
                         std::chrono::steady_clock::time_point now) {
    // The counters are read once and handed over, so the body and the new baseline come from the
    // same figures.
    return send_with(stats, figures, HashVerdictCounts::current(), now);
}

// The outcome decides only which line is logged. Three cases are told apart: no answer at all, a
// success status whose body did not arrive whole, and any other answer, which is judged by its
// status.
bool StatsReporter::send_with(const ResidentStats& stats, const proc_stats::ProcStats& figures,
                              const HashVerdictCounts& counts, std::chrono::steady_clock::time_point now) {
    // Must come before the baseline and report time are updated at the end; afterwards every
    // hash-verdict increase and the period would come out as 0.
    const std::string body = build_body_with(stats, figures, counts, now);
    http::Request request;
    request.method = "POST";
    request.url = endpoint_;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
    auto answer = client_.send(request);
    if (!answer) {
        logging::warn(TARGET, "StatsReporter: HTTP send failed: {}", answer.error().to_string());
    } else if (answer->status >= 200 && answer->status <= 299 && !answer->body) {
        // The status alone proves nothing: the exchange failed before it was whole.
        logging::warn(TARGET, "StatsReporter: HTTP send failed after status {}: {}", http::status_text(answer->status),
                      answer->body.error().to_string());
    } else {
        // Here a missing body can only accompany a status outside 200 to 299, since the branch
        // above took the successes; it is logged as empty text.
        const std::string_view text = answer->body ? std::string_view(*answer->body) : std::string_view();
        if (answer->status < 200 || answer->status > 299) {
            // Quoted: line breaks of the server's must not start lines of its own in our log.
            logging::warn(TARGET, "StatsReporter: backend returned {}: {}", http::status_text(answer->status),
                          utils::quoted(text.substr(0, utils::floor_char_boundary(text, LOGGED_BODY_BYTES))));
        } else {
            logging::info(TARGET, "StatsReporter: sent stats (status={}, response_bytes={})",
                          http::status_text(answer->status), text.size());
        }
    }
    // Takes the counts that went into the body, not a new reading, so verdicts recorded during the
    // request fall into the next report. After a failed send the increases are not carried over:
    // with 40 recorded at the failure and 55 at the next send, that one reports 15.
    hash_verdict_baseline_ = counts;
    last_report_ = now;
    return true;
}

}  // namespace resident::stats_reporter
