#pragma once
// scanner::config::ScanConfig: every setting of one scan, built once by the program
// from its parsed command line (malvex/scan_config.hpp); the scanner construction
// takes the result over and from then on shares it read-only with every worker. Size
// texts arrive here as byte counts and glob patterns in the scan path as scan roots
// (resolve_scan_paths below), so later stages never re-check them.
//
// Paths are std::filesystem::path, which on Linux holds the operating system's bytes
// unchanged (as cli::Cli's std::string paths do).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/environment.hpp"
#include "base/feature_flags.hpp"
#include "quickmarkscan/config.hpp"
#include "scanner/io_pacer.hpp"
#include "progress/shm_progress.hpp"
#include "utils/error.hpp"

namespace scanner::config {

// The shared-memory progress record with the lock every caller takes around each
// call (the record has no lock of its own).
struct SharedShmProgress {
    explicit SharedShmProgress(shm_progress::ShmProgress p) : progress(std::move(p)) {}

    std::mutex mutex;
    shm_progress::ShmProgress progress;  // guarded by mutex
};

// How ELF binaries are handled by the prescan.
enum class ElfMode : std::uint8_t { Off, Heuristics, HeuristicsSuspicious, HeuristicsIgnore };

// A positive decimal from the environment variable `name` whose value is `raw`
// (null: unset); an invalid value is warned about once per variable name and process.
std::optional<std::uint64_t> env_u64(std::string_view name, const char* raw);

// The cloud-only stage's overrides from the environment, read once when the program
// builds the configuration; an absent value leaves the built-in one.
struct CloudOnlyEnv {
    std::optional<std::uint64_t> max_scan_bytes;        // CLOUD_ONLY_MAX_SCAN_BYTES
    std::optional<std::uint64_t> max_scan_files;        // CLOUD_ONLY_MAX_SCAN_FILES
    std::optional<std::uint64_t> max_submission_bytes;  // CLOUD_ONLY_MAX_SUBMISSION_BYTES
    std::optional<std::uint64_t> deadline_secs;         // CLOUD_ONLY_DEADLINE_SECS
    std::optional<std::uint64_t> poll_floor_ms;         // CLOUD_ONLY_POLL_FLOOR_MS
    std::optional<std::string> dict_path;               // CLOUD_ONLY_DICT_PATH, not blank
    bool stream_upload = true;                          // MALVEX_CLOUDONLY_STREAM_UPLOAD

    // The variables as the snapshot has them, warning about each unusable one: the
    // budgets as cloudonly::batch::read_env_u64 reads them, the deadline and the poll
    // floor as env_u64 does, and a blank dictionary path; streaming as
    // cloudonly::client::StreamState::enabled_by reads it.
    static CloudOnlyEnv from(const environment::Snapshot& vars);
};

// A plain value: copyable (the shared handle is shared, not copied); safe to read
// from many threads once built.
struct ScanConfig {
    // The target as the option holds it (a pattern stays the pattern text); "/" for
    // a listing scan and for the daemon.
    std::filesystem::path path;
    // The scan roots as requested: `path` unless glob expansion gave others.
    std::vector<std::filesystem::path> paths;
    std::optional<std::vector<std::string>> scan_extensions;  // lower case; absent: filter default
    std::vector<std::string> skip_extensions;                 // lower case
    std::vector<std::string> ignore_filename_patterns;        // glob templates, as written
    std::vector<std::string> only_filepath_patterns;          // non-empty: only these are scanned
    std::optional<std::filesystem::path> signature_db;        // absent: built-in signatures
    std::optional<std::filesystem::path> hyperscan_dir;       // absent: default directory
    std::optional<std::string> cloud_token;                   // absent: no cloud hash lookup
    std::optional<std::string> cloud_instant_scan_url;
    std::optional<std::string> cloud_only_scan_url;
    std::optional<std::string> detached_id;
    std::optional<std::filesystem::path> progress_file;
    std::optional<std::filesystem::path> json_report;
    std::optional<std::filesystem::path> csv_report;
    std::optional<std::filesystem::path> quickmark_account_scan_dir;  // absent: no re-scan cache
    // The feature-flag file every stage reads its flags from (the program takes
    // feature_flags::flags_path() once); the file is read again whenever it changes.
    std::filesystem::path flags_path{feature_flags::DEFAULT_FLAGS_PATH};
    CloudOnlyEnv cloud_only_env;
    std::shared_ptr<SharedShmProgress> shm_progress;  // attached by with_shm_progress
    std::optional<std::filesystem::path> listing;     // present: read instead of walking paths
    std::optional<std::uint64_t> cloudscan_timeout_secs;  // absent: 60 s
    // From the process's environment snapshot, as every configuration is made.
    // CLOUDSCAN_URL; absent or empty: the built-in endpoint.
    std::optional<std::string> cloudscan_url = environment::process().get(environment::Var::CloudscanUrl);
    // MALVEX_LAZY_ENGINES as set.
    std::optional<std::string> lazy_engines = environment::process().get(environment::Var::MalvexLazyEngines);
    // Where I/O pacing reads the kernel's counters and its interval override.
    io_pacer::PacerEnv io_pacing_env = io_pacer::PacerEnv::from(environment::process());
    // MALVEX_SCANLIST_MEM_BUDGET as set: the scan list's in-memory budget.
    std::optional<std::string> scan_list_budget = environment::process().get(environment::Var::MalvexScanlistMemBudget);
    // TMPDIR as set: the last folder the scan list may spill to.
    std::optional<std::string> tmpdir = environment::process().get(environment::Var::Tmpdir);
    std::optional<std::size_t> jobs;
    std::optional<std::uint32_t> quickmark_rescan_frequency;  // days
    // Set only by resident job scanning in content-cap mode: files above
    // max_file_size are read up to this many bytes instead of being skipped.
    std::optional<std::uint64_t> content_cap;

    std::uint64_t max_file_size = 1048576;                // bytes
    std::uint64_t memory_limit = 1ULL << 30;              // bytes
    std::uint64_t cloudscan_max_size = 650ULL * 1024;     // bytes
    std::uint64_t cloudscan_max_elf_size = 100ULL << 20;  // bytes; 0: no limit
    std::uint64_t max_decompress_size = 100ULL << 20;     // bytes
    double io_pacing_threshold = io_pacer::DEFAULT_THRESHOLD;  // percent, 10..100
    std::size_t batch_size = 100;                              // files

    bool deobfuscate = false;
    bool with_suspicious = false;
    bool fast = false;
    bool smart = false;
    bool skip_die = true;
    bool use_filters = false;
    bool detect_admin_tools = false;
    bool follow_symlinks = false;
    bool skip_system_owner = false;  // carried only; the scanner's owner check stays off
    io_pacer::IoPacingMode io_pacing = io_pacer::IoPacingMode::Auto;
    bool resolve_report_paths = false;
    bool parallel = false;
    bool quiet = false;
    bool disable_prefilter = false;
    bool encode_b64_filenames = false;
    // MALVEX_STATE_TRACE is "1": each file's states go to the state tracker.
    bool state_trace = false;
    // Unset lets the normal decision run.
    std::optional<bool> hyperscan_enabled;
    std::optional<bool> cloud_only_override;  // fixes eager/lazy engine loading
    quickmarkscan::config::RescanMode rescan_mode = quickmarkscan::config::RescanMode::SUSPICIOUS;
    ElfMode elf_mode = ElfMode::Off;
    std::uint8_t mode = 2;  // 0 basic, 1 expert, 2 paranoid

    // Replaces the shared-memory progress handle (releasing the old one).
    ScanConfig with_shm_progress(std::shared_ptr<SharedShmProgress> handle) &&;

    // Expands one scan target into roots: a path that exists is kept as it is, even
    // when it holds pattern characters; otherwise a pattern ("*", "?", "[") gives the
    // canonical directories it matches, sorted,
    // without duplicates and without directories nested in another root. Empty when
    // nothing matched.
    static std::expected<std::vector<std::filesystem::path>, utils::Error> resolve_scan_paths(
        const std::filesystem::path& target);
};

// The most threads a scan pool is built with: far more than any machine's processors,
// and well inside what the pool's arena supports.
inline constexpr std::size_t MAX_SCAN_THREADS = 4096;

// The threads a scan runs on: --jobs (at most MAX_SCAN_THREADS), else every CPU with
// --parallel, else one. Says nothing; the scan warns about a capped --jobs.
std::size_t scan_thread_count(const ScanConfig& config);

}  // namespace scanner::config
