#pragma once
// The scanner's command line, parsed once by the program entry into `cli::Cli`, and
// the reader of the product's merged configuration file.
//
// `Cli` holds one field per option, in the order the options are declared (which is
// also the order of the help screen). Texts are UTF-8; paths are the raw bytes the
// operating system gave (not necessarily UTF-8). Sizes, modes and comma-separated
// lists stay text here: the parts that read them interpret them and report bad
// values themselves.
//
// After the parse the record is only read, except by the program entry, which may
// overwrite `file`, `json_report` and `csv_report` before handing it on. It may then
// be shared read-only between threads.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/cmdline.hpp"

#ifndef MALVEX_VERSION
#error "MALVEX_VERSION is not defined: compile against the malvex_core_headers target"
#endif

namespace cli {

// The build's version, CMake's project version: every target compiled against the
// library's headers gets it as MALVEX_VERSION.
inline constexpr std::string_view VERSION = MALVEX_VERSION;
inline constexpr std::string_view VDXP_MERGED_CONFIG_PATH =
    "/etc/sysconfig/vardexpro/vardexpro-merged.config";

struct Cli {
    // At most one of path, file and listing is present (they exclude each other).
    std::optional<std::string> path;
    std::optional<std::string> file;
    std::optional<std::string> listing;
    std::uint8_t mode = 2;  // 0..=2
    bool fast = false;
    bool all = false;
    bool smart = false;
    bool do_not_skip_die = false;
    bool deobfuscate = false;
    bool with_suspicious = false;
    bool use_filters = false;
    bool use_heuristics = false;
    bool use_heuristics_suspicious = false;
    bool use_heuristics_ignore = false;
    bool detect_admin_tools = false;
    bool skip_vardexpro_storage = false;
    bool skip_system_owner = false;
    bool ignore_quarantine = false;
    bool use_template_in_path = false;
    bool no_html = false;
    std::string memory;    // size text
    bool memory_given = false;  // --memory was on the command line: `memory` is not the default
    std::string max_size;  // size text (--size)
    std::optional<std::string> json_report;
    bool json_stdout = false;
    bool extended_report = false;
    std::optional<std::string> csv_report;
    std::optional<std::string> content_views;
    std::optional<std::string> avdb;
    std::optional<std::string> signatures;
    std::optional<std::string> hyperscan_db;  // --hs
    bool disable_inline_verify = false;
    bool disable_prefilter = false;
    std::optional<std::string> cloud_assist;
    std::optional<std::string> debug_ca;
    std::string cloudscan_size;
    std::string cloudscan_max_elf_size;
    std::optional<std::uint64_t> cloudscan_timeout;  // seconds, 1..=3600
    std::optional<std::string> cloud_instant_scan;   // falls back to CIS_URL
    std::optional<std::string> cloud_only_scan_url;  // falls back to CLOUD_ONLY_SCAN_URL
    std::string max_decompress_size;
    std::string io_pacing;
    double io_pacing_threshold = 85.0;
    bool scan_archive = false;
    std::string archive_max_size;
    std::size_t max_num_files_in_archive = 100;
    std::size_t archive_max_folders_count = 1000;
    std::optional<std::string> quickmark_account_scan;
    std::string quickmark_account_scan_type;
    std::optional<std::uint32_t> quickmark_scan_rescan_frequency;
    std::optional<std::string> detached;
    // MALVEX_DETACHED_BASEDIR as set, an empty value included: where a detached scan
    // makes its work folder.
    std::optional<std::string> detached_basedir;
    // MALVEX_TRIM_INTERVAL_MS as set (allocator_runtime::parse_trim_interval_ms reads it).
    std::optional<std::string> trim_interval;
    bool resident = false;
    std::string resident_dir;
    std::uint64_t resident_stay_alive = 300;  // seconds, 0: no timeout
    std::size_t resident_max_files = 500;
    std::string resident_sensor_socket;
    bool resident_report_detections = false;
    bool cloud_only_daemon = false;
    bool encode_b64_filenames = false;
    std::size_t batch_size = 100;  // at least 1
    bool parallel = false;
    std::optional<std::size_t> jobs;
    std::optional<std::string> scan_extensions;  // --scan
    std::optional<std::string> skip_extensions;  // --skip
    std::optional<std::string> ignore_filenames;
    std::optional<std::string> only_filepaths;
    bool follow_symlinks = false;
    std::optional<std::string> progress_file;  // --progress
    std::optional<std::int32_t> shared_mem_progress;
    bool create_shared_mem = false;
    bool quiet = false;
    bool verbose = false;
    std::string format;

    // `path` when present, else `file` when present, else nothing; `listing` is not
    // a scan target here.
    std::optional<std::string> scan_target() const;
};

// The command definition: the 72 options in declaration order. Built afresh on each
// call; cheap enough for the one parse per process.
cmdline::Command command();

// The environment of this process, for `parse_cli`.
std::optional<std::string> process_env(std::string_view name);

// Parses `args` (args[0] is the program path) into a `Cli`. The error carries the
// text to print, its stream and the exit status: a refused command line (stderr,
// status 2) or a help or version request (stdout, status 0). `env` is read for the
// two options with an environment fallback, for detached_basedir and for
// trim_interval. A --json_report and a --csv_report that name one file (the same
// name in the same directory, however the directory is written) are refused: the
// second report would replace the first.
std::expected<Cli, cmdline::ParseError> parse_cli(std::span<const std::string> args,
                                                  const cmdline::EnvLookup& env);

// The value of `key` in `section` of the agent's merged configuration file, read
// afresh on each call. Every kind of failure (no file, unreadable, no section, no
// key) is simply no value; callers keep their own defaults. Thread-safe.
std::optional<std::string> read_vdxp_config(std::string_view section, std::string_view key);
// The same reader on another file, for tests.
std::optional<std::string> read_vdxp_config_from(const std::filesystem::path& path,
                                                 std::string_view section,
                                                 std::string_view key);

}  // namespace cli
