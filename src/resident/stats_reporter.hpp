#pragma once
// resident::stats_reporter: the daemon's usage report. Every three hours and once
// more at shutdown the event loop hands the counters of the period and a sample of
// the process figures to `send`, which posts one compact JSON report (members
// sorted by name) and forgets it: a report that cannot be delivered is logged and
// dropped, never retried or stored.
//
//   auto reporter = StatsReporter::create(settings.version, scanner.db_version(), now, settings.stats_env);
//   if (stats.should_send_stats()) reporter->send(stats, proc_stats::ProcStats::collect());
//
// A reporter belongs to the daemon thread; `send` blocks it for at most the 10 s
// request time-out.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/environment.hpp"
#include "cloud/http/http.hpp"
#include "base/proc_stats.hpp"
#include "resident/resident.hpp"

namespace resident::stats_reporter {

inline constexpr std::string_view ENDPOINT_ENV = environment::name_of(environment::Var::ResidentStatsApiUrl);
inline constexpr std::string_view DEFAULT_ENDPOINT = "https://stats.vardexpro.invalid/api/send-message";
inline constexpr std::string_view METHOD = "SKANVOR_RESIDENT_STATS";
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{10};
// The most of an error answer's body that is logged.
inline constexpr std::size_t LOGGED_BODY_BYTES = 200;
// The longest answer body taken: it is only logged, and only its head.
inline constexpr std::size_t MAX_RESPONSE_BODY = 65536;

// The HTTP client's limits: the request time-out for connecting and for the whole
// exchange, and the response body cap.
inline constexpr http::ClientOptions CLIENT_OPTIONS{
    .connect_timeout = REQUEST_TIMEOUT, .request_timeout = REQUEST_TIMEOUT, .max_body = MAX_RESPONSE_BODY};

// The hash-verdict reporter's cumulative counters, all 0 when none runs.
struct HashVerdictCounts {
    std::uint64_t recorded = 0;
    std::uint64_t batches_sent = 0;
    std::uint64_t batches_failed = 0;
    std::uint64_t dropped = 0;

    static HashVerdictCounts current();
    bool operator==(const HashVerdictCounts&) const = default;
};

// INVOCATION_ID trimmed when set and not blank, else the content of `uuid_file`
// trimmed when readable and not blank, else "time-<epoch seconds>-pid-<pid>".
std::string resolve_invocation_id(const std::optional<std::string>& env_value, const std::filesystem::path& uuid_file,
                                  std::chrono::system_clock::time_point now, pid_t pid);

// What the environment tells the reporter, taken from the start-up snapshot with the
// daemon's configuration (config::ResidentConfig::stats_env).
struct StatsEnv {
    std::optional<std::string> endpoint;       // RESIDENT_STATS_API_URL as set
    std::optional<std::string> invocation_id;  // INVOCATION_ID as set

    static StatsEnv from(const environment::Snapshot& env);
};

class StatsReporter {
public:
    // Fails only when the HTTP client cannot be built. The endpoint is env's as it is
    // (an empty value included) or the built-in one.
    static std::expected<StatsReporter, http::HttpError> create(std::string scanner_version,
                                                                std::string signatures_version,
                                                                std::chrono::steady_clock::time_point started,
                                                                const StatsEnv& env,
                                                                const http::ClientOptions& client = CLIENT_OPTIONS);

    // Posts one report of `stats` and `figures`; answers true after every attempt,
    // delivered or not. A report counts as delivered only with a success status and
    // its whole answer: one whose answer broke off or ran past the cap is logged as a
    // failure, and is not sent again, since the service may have taken it. The
    // hash-verdict baselines and the time of the last report move on in every case.
    bool send(const ResidentStats& stats, const proc_stats::ProcStats& figures,
              std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    // The same with the hash-verdict counters given (`send` reads the running
    // reporter's).
    bool send_with(const ResidentStats& stats, const proc_stats::ProcStats& figures,
                   const HashVerdictCounts& hash_verdicts, std::chrono::steady_clock::time_point now);

    // The report body: {"method", "payload" (26 members), "server_id"}, compact, the
    // members of each object sorted by name. The hash-verdict members are the
    // increases of `hash_verdicts` over the baselines of the last send.
    std::string build_body_with(const ResidentStats& stats, const proc_stats::ProcStats& figures,
                                const HashVerdictCounts& hash_verdicts,
                                std::chrono::steady_clock::time_point now) const;

    const std::string& endpoint() const { return endpoint_; }
    const std::string& invocation_id() const { return invocation_id_; }

private:
    StatsReporter(http::Client client, std::string endpoint, std::string scanner_version, std::string signatures_version,
                  std::string invocation_id, std::chrono::steady_clock::time_point started);

    http::Client client_;
    std::string endpoint_;
    std::string scanner_version_;
    std::string signatures_version_;
    std::string invocation_id_;
    std::chrono::steady_clock::time_point started_;
    std::optional<std::chrono::steady_clock::time_point> last_report_;
    // Sent empty: the only server identity the daemon holds is the cloud-assist
    // token, a credential that has no place in usage statistics.
    std::string server_id_;
    HashVerdictCounts hash_verdict_baseline_;
};

}  // namespace resident::stats_reporter
