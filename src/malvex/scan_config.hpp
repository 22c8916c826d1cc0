#pragma once
// scan_config: the scan configuration built from the parsed command line, in the
// program layer so that the scanner never reads the command line. `from_cli` serves
// a one-shot scan and `from_cli_for_resident` the resident daemon; the scanner
// construction takes the result over. Size texts become byte counts here, glob
// patterns in the scan path become scan roots (scanner::config::ScanConfig::
// resolve_scan_paths), and the few inputs that can be wrong fail here, so later
// stages never re-check them. The agent's merged configuration is applied by the
// callers afterwards (I/O pacing for a one-shot scan, the Hyperscan switch and the
// lookup deadline for the daemon).
//
//   auto config = scan_config::from_cli(cli);
//   if (!config) logging::error(TARGET, "Configuration error: {}", config.error().outermost());
//
// Pure functions of their arguments, the file system and the environment
// (CLOUD_ASSIST, MALVEX_STATE_TRACE, MALVEX_FLAGS_PATH and the cloud-only stage's
// variables, each read once here); they log under the target "scanner::config" (the
// cloud-only variables' warnings keep their own targets) and may run on any thread.

#include <expected>
#include <filesystem>

#include "scanner/config.hpp"
#include "utils/error.hpp"

namespace cli {
struct Cli;
}

namespace scan_config {

// A one-shot scan: the listing, else --path, else --file. Errors carry the message
// as their outermost layer and, for size texts and glob failures, the parser's text
// as the cause.
std::expected<scanner::config::ScanConfig, utils::Error> from_cli(const cli::Cli& cli);
// Every field from the command line with `scan_path` as path and only root.
std::expected<scanner::config::ScanConfig, utils::Error> from_cli_with_path(const cli::Cli& cli,
                                                                          const std::filesystem::path& scan_path);
// The daemon: path "/", resolved report paths, and the cloud-only override from the
// resident routing decision in the feature-flag file.
std::expected<scanner::config::ScanConfig, utils::Error> from_cli_for_resident(const cli::Cli& cli);

}  // namespace scan_config
