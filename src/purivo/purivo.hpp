#pragma once
// purivo: the cleaner. The program entry (bin/purivox.cpp) parses the command line
// (cli), builds the configuration (config), installs logging, optionally switches to
// another user and then hands the configuration to `Purivo`, which owns the whole run
// on the "purivo-main" worker thread.
//
// Until the cleaning stages exist a run reads its input list, cleans nothing and
// writes an empty report.
//
// Nothing here is shared between threads: `Purivo` is used by the worker alone.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "purivo/config.hpp"
#include "purivo/report.hpp"
#include "purivo/signatures.hpp"
#include "purivo/stats.hpp"
#include "utils/error.hpp"

namespace purivo {

inline constexpr std::string_view TOKEN_FILE_PATH = "/var/vardexpro/vxid-token";
inline constexpr std::string_view WORKER_THREAD_NAME = "purivo-main";
inline constexpr std::size_t WORKER_STACK_BYTES = 256u << 20;
// The process umask a cleaning run sets, unless told not to.
inline constexpr std::uint32_t RUN_UMASK = 0027;

struct PurivoResult {
    std::uint64_t cleaned = 0;
    std::uint64_t deleted = 0;
    std::uint64_t errors = 0;
    std::uint64_t skipped = 0;
    std::uint64_t skipped_system_owned = 0;
    std::uint64_t total_files = 0;
};

class Purivo {
public:
    static std::expected<Purivo, utils::Error> create(config::PurivoConfig config);

    // The whole pass over the list.
    std::expected<PurivoResult, utils::Error> run();

    // Loads the cleaning signatures (and the rescan patterns when asked for) once; a
    // failed load is not retried and makes every later call fail.
    std::expected<void, utils::Error> ensure_signatures();
    const signatures::SignatureSet& signature_set() const { return signatures_; }

    const config::PurivoConfig& config() const { return config_; }

private:
    Purivo(config::PurivoConfig config, std::filesystem::path signature_path)
        : config_(std::move(config)),
          signature_path_(std::move(signature_path)),
          report_(config_.db_location, config_.extended_report, config_.report_hashes) {}

    config::PurivoConfig config_;
    std::filesystem::path signature_path_;  // empty when the set comes inline
    signatures::SignatureSet signatures_;
    std::optional<std::vector<signatures::RescanPattern>> rescan_patterns_;
    bool signatures_loaded_ = false;
    bool signatures_failed_ = false;
    report::PurivoReport report_;
    stats::PurivoStats stats_;
};

// The cloud token: CLOUD_TOKEN without surrounding blanks when that leaves text,
// else the token file's text the same way; none otherwise. Never logged.
std::optional<std::string> read_cloud_token();
std::optional<std::string> read_cloud_token_from(const std::filesystem::path& token_file);

// Switches the process to `username` (groups, gid, then uid) and checks that the
// switch took. The error is the one-line message for standard error.
std::expected<void, std::string> switch_user(std::string_view username);

// The closing log line of a finished run.
std::string completion_line(const PurivoResult& result, bool dry_run);

}  // namespace purivo
