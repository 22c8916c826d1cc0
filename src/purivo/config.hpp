#pragma once
// The cleaner's validated configuration, built once from the command line by
// `PurivoConfig::from_cli` and then owned by the run. Every missing value gets its
// default here; nothing is opened or checked except whether a signature path exists.
// The environment variables the cleaner heeds are read here too, once, and handed
// down from the record. Plain data: after the entry has filled `token` it is only read.

#include <cstdint>
#include <ctime>
#include <expected>
#include <optional>
#include <string>

#include "base/environment.hpp"
#include "purivo/cli.hpp"
#include "utils/error.hpp"

namespace purivo::config {

// The form of the infected-file list; the codes are fixed.
enum class InputFormat : std::uint8_t { Plain = 0, Json = 1, Csv = 2 };

inline constexpr std::string_view DEFAULT_INPUT_PATH = "SKANVOR-DOUBLECHECK.php";
inline constexpr std::string_view DEFAULT_PROGRESS_PATH = "mendra_progress_file.json";
inline constexpr std::string_view CLOUD_ASSIST_WARNING =
    "Warning: --cloud-assist is deprecated and ignored. CAS/CloudAV are enabled by default (use "
    "--disable-cloudav / --disable-cloud-assist to turn off).\n";

// The moment the default names are made from: the Unix time for the backup
// directory and the local calendar time for the log file.
struct Now {
    std::int64_t unix_seconds = 0;
    std::tm local{};

    static Now current();
};

// The environment variables the cleaner heeds, each kept only when it is valid UTF-8.
struct Environment {
    std::optional<std::string> cloud_token;  // CLOUD_TOKEN; secret: never logged
    std::optional<std::string> build_path;   // SKANVOR_BUILD_PATH: one more place for the built-in database

    // From the process's snapshot.
    static Environment current();
    static Environment from(const environment::Snapshot& env);
};

struct PurivoConfig {
    InputFormat input_format = InputFormat::Plain;
    std::string input_path;
    std::string db_path;  // empty: no external database
    std::string backup_dir;
    std::string db_location;  // "internal" or "external"
    std::optional<std::string> signature_b64;
    std::optional<std::string> json_result;
    std::optional<std::string> csv_result;
    std::string progress_path;
    std::string log_path;
    // log_path is the default name, which anyone can work out from the date and time:
    // the log then never goes into a file already there (see logging::LogFileName).
    bool log_path_is_default = false;
    std::optional<std::string> username;
    std::optional<std::string> black_list;
    std::optional<std::string> debug_ca;
    std::optional<std::string> token;  // secret: never logged
    bool cloudav_enabled = true;
    bool cas_enabled = true;
    std::uint64_t max_file_size = 0;  // bytes
    std::uint32_t uid_min = 0;
    bool deobfuscate = false;
    bool soft = false;
    bool nobackup = false;
    bool test = false;
    bool extended_report = false;
    bool input_b64_encoded = false;
    bool forcibly_cleanup = false;
    bool rescan = false;
    bool do_not_use_umask = false;
    bool standard_only = false;
    bool report_hashes = false;
    bool patch_vulnerabilities = false;
    // Read when the record is made, so one made by hand sees the process's
    // environment as one made from the command line does.
    Environment environment = Environment::current();

    // Never fails today; callers still treat it as fallible. Writes the
    // --cloud-assist warning to standard error.
    static std::expected<PurivoConfig, utils::Error> from_cli(cli::PurivoCli cli);
    static std::expected<PurivoConfig, utils::Error> from_cli(cli::PurivoCli cli, const Now& now);
};

// "SKANVOR-MENDRA_<dd-mm-YYYY_HH_MM_SS>.log" for a local time.
std::string default_log_name(const std::tm& local);

}  // namespace purivo::config
