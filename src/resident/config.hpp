#pragma once
// resident::config: the daemon's settings, its directory layout, and the host's
// effective memory with the memory tiers that tune two defaults on small hosts.
// Plain values and pure functions; the memory readers look at the environment and
// the system files anew on every call and may run on any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/allocator_runtime.hpp"
#include "base/environment.hpp"
#include "resident/stats_reporter.hpp"
#include "resident/systemd.hpp"

namespace resident::config {

inline constexpr std::uint64_t DEFAULT_STAY_ALIVE_SECS = 300;
inline constexpr std::uint64_t DEFAULT_SESSION_CAP = 500;
inline constexpr std::uint64_t SMALL_TIER_STAY_ALIVE_SECS = 180;
inline constexpr std::uint64_t SMALL_TIER_SESSION_CAP = 300;
// Effective memory is counted in kB; these are the tier boundaries.
inline constexpr std::uint64_t MEDIUM_TIER_KB = 2097152;  // 2 GiB
inline constexpr std::uint64_t LARGE_TIER_KB = 4194304;   // 4 GiB

// How much of the job directories the daemon takes into memory ahead of the work.
// Job files come from every tenant of the host (the upload directory is writable by
// all), so none of these may grow with what a tenant writes. Tests shrink them.
struct QueueLimits {
    // Largest job file that is read at all; a larger one is moved aside unread. The
    // agent's own jobs list a request's uploads or a notify batch, far below this.
    std::uint64_t max_job_file_bytes = 4194304;  // 4 MiB
    // Jobs taken into the queue in one poll, and bytes of job files read in one
    // poll (at least one file is read): both bound the time one poll may take before
    // the loop gets back to the jobs it holds, whatever is waiting on disk.
    std::size_t max_jobs_per_poll = 32;
    std::uint64_t max_read_bytes_per_poll = 8388608;  // 8 MiB
    // Memory the queued jobs of one kind may hold together (their paths, as counted
    // by job::Job::held_bytes); each kind has its own, so that waiting notify jobs
    // never keep an upload out. A small share of the lowest restart threshold, so that
    // files already waiting at start-up cannot push the daemon into a restart before
    // any job has begun. A job always fits when none of its kind is queued.
    std::uint64_t max_queued_bytes = 33554432;  // 32 MiB
    // Upload jobs of one owner queued at once: the one to run next and one behind it.
    // The rest stay on disk, so one tenant's backlog neither fills the queue budget
    // nor stands between another tenant's upload and the round-robin turn.
    std::size_t max_queued_per_owner = 2;
};

struct ResidentConfig {
    std::filesystem::path resident_dir = "/var/vardexpro/skanvor/resident";
    std::filesystem::path sensor_socket = "/var/run/vardexagent/generic_sensor.sock.2";
    std::optional<std::filesystem::path> avdb;
    std::uint64_t stay_alive = DEFAULT_STAY_ALIVE_SECS;
    std::uint64_t max_files = 500;
    std::uint64_t session_cap = DEFAULT_SESSION_CAP;
    std::uint64_t archive_max_size = 20971520;
    std::uint64_t archive_max_files = 100;
    std::uint64_t archive_max_folders = 1000;
    bool scan_archive = false;
    bool detect_admin_tools = false;
    bool encode_b64_filenames = true;
    bool report_detections = false;
    QueueLimits queue_limits;
    // The program's version, which the reports and the stats carry; set by the
    // program that builds these settings.
    std::string version;
    // MALVEX_RESIDENT_CIS as the daemon started with it (resident::cis_route::
    // routing_env); every job's routing decision reads it from here.
    std::optional<std::string> cis_routing_env;
    // CLOUD_ONLY_DICT_PATH as the daemon started with it (cis_route::dict_path_env):
    // the dictionary the CIS routers load instead of the one beside the signatures.
    std::optional<std::string> cis_dict_path;
    // What the service manager passed, from the start-up snapshot.
    systemd::SystemdEnv systemd_env = systemd::SystemdEnv::from(environment::process());
    // The statistics' endpoint and invocation id, from the start-up snapshot.
    stats_reporter::StatsEnv stats_env = stats_reporter::StatsEnv::from(environment::process());
    // Milliseconds between heap trims (MALVEX_TRIM_INTERVAL_MS), from the start-up snapshot.
    std::uint64_t trim_interval_ms = allocator_runtime::trim_interval_ms(environment::process());

    // The defaults are those of a default-constructed value.
    ResidentConfig with_resident_dir(std::filesystem::path dir) &&;
    ResidentConfig with_sensor_socket(std::filesystem::path socket) &&;
    ResidentConfig with_avdb(std::filesystem::path path) &&;

    std::filesystem::path input_dir() const { return resident_dir / "in"; }
    std::filesystem::path upload_dir() const { return resident_dir / "in/upload-jobs"; }
    std::filesystem::path upload_jobs_dir() const { return upload_dir(); }
    std::filesystem::path notify_dir() const { return resident_dir / "in/notify-jobs"; }
    std::filesystem::path output_dir() const { return resident_dir / "out"; }

    // On a small host, lowers session_cap and stay_alive when they are still at
    // their defaults; an unknown effective memory changes nothing.
    ResidentConfig apply_ram_aware_defaults() &&;
    // The same with a given effective memory (kB, 0 unknown).
    ResidentConfig apply_ram_aware_defaults(std::uint64_t effective_kb) &&;
};

// Where the memory readers look; tests point them at files of their own.
struct MemorySources {
    std::filesystem::path cgroup_v2_max = "/sys/fs/cgroup/memory.max";
    std::filesystem::path cgroup_v1_limit = "/sys/fs/cgroup/memory/memory.limit_in_bytes";
    std::filesystem::path meminfo = "/proc/meminfo";
    // MEMORY_LIMIT_MB_OVERRIDE as set.
    std::optional<std::string> override_mb = environment::process().get(environment::Var::MemoryLimitMbOverride);
};

// kB, 0 when unknown: MEMORY_LIMIT_MB_OVERRIDE when it is a number, else the least
// of the cgroup limits and MemTotal.
std::uint64_t effective_memory_kb();
std::uint64_t effective_memory_kb(const MemorySources& sources);
// MemTotal in kB, 0 when unknown.
std::uint64_t detect_total_ram_kb();
std::uint64_t detect_total_ram_kb(const std::filesystem::path& meminfo);

// "small" below 2 GiB (and for an unknown 0), "medium" below 4 GiB, else "large".
std::string_view tier_name(std::uint64_t effective_kb);

}  // namespace resident::config
