#pragma once
// environment: the environment variables the programs read, taken once at start-up.
// Each program's main takes the snapshot before it builds its configurations, and the
// configurations take their values from it as they take command-line options; code
// that runs before any configuration exists (the log filter, the interpreter's debug
// traces) reads the same snapshot. Nothing else reads the process environment, so a
// change to it after start-up is not seen. VARIABLES is the one list of the names and
// what each one means.
//
//   environment::install(environment::Snapshot::capture());   // first thing in main
//   const environment::Snapshot& env = environment::process();
//   if (const char* filter = env.c_str(environment::Var::MalvexLog)) ...
//
// Threads: a Snapshot is a plain value. install() runs in main before other threads
// start (a test may install another between its cases); a snapshot process() returned
// stays valid and unchanged for the life of the process.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace environment {

enum class Var : std::uint8_t {
    MalvexLog,
    NoColor,
    VmDebug,
    VmTraceGlobals,
    MalvexStateTrace,
    MalvexStateOutput,
    MalvexFlagsPath,
    MalvexTrimIntervalMs,
    PathIgnSus,
    MalvexLoginDefsPath,
    MalvexDetachedBasedir,
    MalvexLazyEngines,
    MalvexScanlistMemBudget,
    Tmpdir,
    MalvexIoPaceIntervalsMs,
    MalvexSysfsRoot,
    MalvexDiskstatsPath,
    CloudAssist,
    CloudscanUrl,
    CisUrl,
    CloudOnlyScanUrl,
    CloudOnlyDictPath,
    CloudOnlyMaxScanBytes,
    CloudOnlyMaxScanFiles,
    CloudOnlyMaxSubmissionBytes,
    CloudOnlyDeadlineSecs,
    CloudOnlyPollFloorMs,
    MalvexCloudonlyStreamUpload,
    HashVerdictsApiUrl,
    HashVerdictsTokenPath,
    MalvexResidentCis,
    MalvexResidentCisDeadlineMs,
    MalvexResidentCisConnectMs,
    MalvexResidentCisProfile,
    ResidentStatsApiUrl,
    InvocationId,
    MemoryLimitMbOverride,
    NotifySocket,
    ListenFds,
    ListenPid,
    WatchdogUsec,
    CloudToken,
    SkanvorBuildPath,
};

struct Variable {
    Var var;
    std::string_view name;
    std::string_view meaning;
};

// One line per variable, in the order of Var.
inline constexpr std::array VARIABLES = {
    Variable{Var::MalvexLog, "MALVEX_LOG", "log filter of both programs; an invalid one gives the program's default"},
    Variable{Var::NoColor, "NO_COLOR", "non-empty UTF-8: no colour on standard error"},
    Variable{Var::VmDebug, "VM_DEBUG", "set: trace the calls nothing answers; UTF-8: dropped statements, eval code too"},
    Variable{Var::VmTraceGlobals, "VM_TRACE_GLOBALS", "UTF-8: trace every read of a $GLOBALS[...] element"},
    Variable{Var::MalvexStateTrace, "MALVEX_STATE_TRACE", "\"1\": the scan records per-file state timings"},
    Variable{Var::MalvexStateOutput, "MALVEX_STATE_OUTPUT", "folder of the state-timing files (/var/lib/malvex/state_trace)"},
    Variable{Var::MalvexFlagsPath, "MALVEX_FLAGS_PATH", "the feature-flag file (/var/vardexpro/feature_flags.json)"},
    Variable{Var::MalvexTrimIntervalMs, "MALVEX_TRIM_INTERVAL_MS", "milliseconds between malloc_trim calls (1000)"},
    Variable{Var::PathIgnSus, "PATH_IGN_SUS", "the ignore-hash list; empty: no list"},
    Variable{Var::MalvexLoginDefsPath, "MALVEX_LOGIN_DEFS_PATH", "the file that gives UID_MIN (/etc/login.defs)"},
    Variable{Var::MalvexDetachedBasedir, "MALVEX_DETACHED_BASEDIR", "where detached scans make their work folders"},
    Variable{Var::MalvexLazyEngines, "MALVEX_LAZY_ENGINES", "on/off: load the matching engines on first use"},
    Variable{Var::MalvexScanlistMemBudget, "MALVEX_SCANLIST_MEM_BUDGET", "bytes the scan list keeps in memory (64 MiB)"},
    Variable{Var::Tmpdir, "TMPDIR", "the last folder the scan list may spill to (/tmp)"},
    Variable{Var::MalvexIoPaceIntervalsMs, "MALVEX_IO_PACE_INTERVALS_MS", "\"sample,poll\" intervals of I/O pacing"},
    Variable{Var::MalvexSysfsRoot, "MALVEX_SYSFS_ROOT", "where I/O pacing reads /sys"},
    Variable{Var::MalvexDiskstatsPath, "MALVEX_DISKSTATS_PATH", "where I/O pacing reads /proc/diskstats"},
    Variable{Var::CloudAssist, "CLOUD_ASSIST", "the cloud token when --cloud-assist gives none"},
    Variable{Var::CloudscanUrl, "CLOUDSCAN_URL", "endpoint of the cloud hash lookup"},
    Variable{Var::CisUrl, "CIS_URL", "stands in for --cloud-instant-scan"},
    Variable{Var::CloudOnlyScanUrl, "CLOUD_ONLY_SCAN_URL", "stands in for --cloud-only-scan-url"},
    Variable{Var::CloudOnlyDictPath, "CLOUD_ONLY_DICT_PATH", "the cloud-only compression dictionary"},
    Variable{Var::CloudOnlyMaxScanBytes, "CLOUD_ONLY_MAX_SCAN_BYTES", "cloud-only budget: bytes per scan"},
    Variable{Var::CloudOnlyMaxScanFiles, "CLOUD_ONLY_MAX_SCAN_FILES", "cloud-only budget: files per scan"},
    Variable{Var::CloudOnlyMaxSubmissionBytes, "CLOUD_ONLY_MAX_SUBMISSION_BYTES", "cloud-only budget: bytes per submission"},
    Variable{Var::CloudOnlyDeadlineSecs, "CLOUD_ONLY_DEADLINE_SECS", "deadline of the cloud-only stage"},
    Variable{Var::CloudOnlyPollFloorMs, "CLOUD_ONLY_POLL_FLOOR_MS", "shortest pause between cloud-only polls"},
    Variable{Var::MalvexCloudonlyStreamUpload, "MALVEX_CLOUDONLY_STREAM_UPLOAD", "off: no streamed cloud-only uploads"},
    Variable{Var::HashVerdictsApiUrl, "HASH_VERDICTS_API_URL", "endpoint of the hash-verdict reports"},
    Variable{Var::HashVerdictsTokenPath, "HASH_VERDICTS_TOKEN_PATH", "token file of the hash-verdict reports"},
    Variable{Var::MalvexResidentCis, "MALVEX_RESIDENT_CIS", "which of the daemon's jobs go to CIS"},
    Variable{Var::MalvexResidentCisDeadlineMs, "MALVEX_RESIDENT_CIS_DEADLINE_MS", "deadline of one daemon CIS batch"},
    Variable{Var::MalvexResidentCisConnectMs, "MALVEX_RESIDENT_CIS_CONNECT_MS", "connect budget of the daemon's CIS"},
    Variable{Var::MalvexResidentCisProfile, "MALVEX_RESIDENT_CIS_PROFILE", "the daemon's CIS client profile"},
    Variable{Var::ResidentStatsApiUrl, "RESIDENT_STATS_API_URL", "endpoint of the daemon's statistics; empty: none"},
    Variable{Var::InvocationId, "INVOCATION_ID", "systemd's invocation id, sent with the statistics"},
    Variable{Var::MemoryLimitMbOverride, "MEMORY_LIMIT_MB_OVERRIDE", "MiB the daemon takes as its memory"},
    Variable{Var::NotifySocket, "NOTIFY_SOCKET", "systemd's notify socket"},
    Variable{Var::ListenFds, "LISTEN_FDS", "systemd socket activation: descriptors passed"},
    Variable{Var::ListenPid, "LISTEN_PID", "systemd socket activation: the process they were passed to"},
    Variable{Var::WatchdogUsec, "WATCHDOG_USEC", "systemd's watchdog interval"},
    Variable{Var::CloudToken, "CLOUD_TOKEN", "the cleaner's cloud token"},
    Variable{Var::SkanvorBuildPath, "SKANVOR_BUILD_PATH", "where the cleaner also looks for its database"},
};

inline constexpr std::size_t COUNT = VARIABLES.size();
static_assert(COUNT == static_cast<std::size_t>(Var::SkanvorBuildPath) + 1, "a line for every variable");

constexpr std::string_view name_of(Var var) { return VARIABLES[static_cast<std::size_t>(var)].name; }

// The variable of this name, when the programs read one.
std::optional<Var> var_named(std::string_view name);

// The variables as they were when captured: absent when unset, any bytes otherwise.
struct Snapshot {
    std::array<std::optional<std::string>, COUNT> values;

    // Reads every variable of VARIABLES from the process environment.
    static Snapshot capture();

    const std::optional<std::string>& get(Var var) const { return values[static_cast<std::size_t>(var)]; }
    // As getenv gives it: null when unset.
    const char* c_str(Var var) const;
    // The value of a variable named by its text (the command line's lookup form);
    // none for a name that is not in VARIABLES.
    std::optional<std::string> lookup(std::string_view name) const;
    // As c_str, by name; null for a name that is not in VARIABLES.
    const char* c_str(std::string_view name) const;
    Snapshot& set(Var var, std::optional<std::string> value);
};

// The snapshot main installed; captured on first use when none was.
const Snapshot& process();
void install(Snapshot snapshot);

}  // namespace environment
