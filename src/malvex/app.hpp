#pragma once
// app: the modes of the scanner program once the command line is parsed: the
// content-view dump (content_views.cpp), the one-shot scan with its reports and
// exit status (one_shot.cpp), and the resident daemon's settings (resident.cpp), which
// its assembly, resident::program, runs on.
// main() (main.cpp) prepares the process, parses the command line into cli::Cli and
// hands it to exactly one mode; they live apart from main() so that tests can drive
// the pieces.
//
//   auto cli = cli::parse_cli(args, cli::process_env);
//   return app::run_one_shot(*cli);          // 0 clean, 1 suspicious, 2 malware, 3 failed
//
// Threads: every function runs on the program's main thread. run_one_shot and
// run_resident install the handlers of the stop signals, set the process-wide memory
// budget and start the scanning threads; call one of them once per process.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace cli {
struct Cli;
}
namespace diagnostic_allocator {
class DiagnosticAllocator;
}
namespace scanner::config {
struct ScanConfig;
}
namespace resident::config {
struct ResidentConfig;
}
namespace resident::program {
struct ResidentBudget;
}
namespace scanner::result {
struct ScanResult;
}

namespace app {

// The target the modes' log lines carry, which MALVEX_LOG filters by.
inline constexpr std::string_view TARGET = "malvex";

// Exit statuses of the modes; 2 is also a refused command line, the memory budget
// ends the process with 7 on its own, and a scan stopped by SIGTERM, SIGINT or
// SIGHUP ends with 128 plus the signal's number.
inline constexpr std::uint8_t STATUS_CLEAN = 0;
inline constexpr std::uint8_t STATUS_SUSPICIOUS = 1;
inline constexpr std::uint8_t STATUS_MALWARE = 2;
inline constexpr std::uint8_t STATUS_FAILED = 3;

// Whether some argument, the program name included, is exactly "--resident". Parses
// nothing: it only picks the default log filter before the command line is read.
bool raw_resident_flag(std::span<const std::string> args);
// The log filter used when MALVEX_LOG holds none: the daemon logs less.
std::string_view default_log_filter(bool resident);

// Prints, as two-space indented JSON on standard output, the views the signature
// matcher would see for `file`: 0, or 3 with an error line. Loads no signatures and
// matches nothing; `cli`'s scan target becomes `file`. Only a regular file is read,
// and of it at most the --size limit.
std::uint8_t run_content_views(cli::Cli& cli, const std::string& file);

// The one-shot scan: stop signals, detached set-up, memory budget, configuration,
// the scan on the "scanner" thread, reports, completion or summary. A detached run
// replaces the report paths of `cli` with the detached ones. A configuration that
// cannot be used (a memory budget that cannot be set included) still writes the
// reports with its error; a stop signal ends the scan early, and the reports then
// carry the error "Scan interrupted by SIGTERM" (or the signal's name).
std::uint8_t run_one_shot(cli::Cli& cli);

// The value of a key in a section of the agent's merged configuration, or none.
using ConfigReader = std::function<std::optional<std::string>(std::string_view section, std::string_view key)>;
// Applies the merged configuration's MALWARE_SCAN_INTENSITY io_pacing and
// io_pacing_threshold to `config`; values found there win over the command line,
// unusable ones are ignored (a bad mode with a warning).
void read_vdxp_io_pacing(scanner::config::ScanConfig& config, const ConfigReader& read);

// Writes the reports the command line asks for. Unlike report::write_reports, a
// JSON report file that cannot be written is an error even when the copy on standard
// output (and the CSV report) was still written: the file is what the caller asked for.
std::expected<void, utils::Error> write_reports(const scanner::result::ScanResult& result, const cli::Cli& cli);

// The resident daemon: its settings, its jobs' scan configuration and its heap
// budget from `cli` and the agent's merged configuration, then resident::program's
// daemon over them; 0 after a clean shutdown, 3 on a failure.
std::uint8_t run_resident(const cli::Cli& cli);
// The resident daemon's settings from its command line, with the merged
// configuration's MALWARE_SCANNING.detect_admin_tools, the small-host defaults, the
// program's version and MALVEX_RESIDENT_CIS.
resident::config::ResidentConfig resident_config_from_cli(const cli::Cli& cli, const ConfigReader& read);
// The merged configuration's Hyperscan switch, cloud hash-lookup size limit and
// lookup deadline for the daemon's scan configuration (bad values keep the command
// line's, with a warning where the deadline is concerned).
void apply_resident_overrides(scanner::config::ScanConfig& config, const cli::Cli& cli, const ConfigReader& read);
// The smallest --memory a one-shot scan takes: the built-in signature set and a small
// site need about 128K of heap, and a budget below that would end the scan (exit 7)
// before its first file.
inline constexpr std::uint64_t MIN_MEMORY_BUDGET = 1ULL << 20;
// The smallest budget accepted while the program holds `allocated` bytes of heap:
// MIN_MEMORY_BUDGET, or what it holds rounded up to whole MiB when that is more.
std::uint64_t smallest_memory_budget(std::uint64_t allocated);
// Sets `budget`'s limit from --memory and logs it with its source. A budget below
// smallest_memory_budget is refused with a message that names the value given and
// that smallest one; the scan never runs without the limit it was given. A text that
// does not parse sets nothing: the configuration refuses it with its own message.
std::expected<void, std::string> set_memory_budget(const cli::Cli& cli,
                                                   diagnostic_allocator::DiagnosticAllocator& budget);
// Where the --memory budget comes from, as the log names it: "CLI --memory" when the
// option was given, else "default" (its 1G).
std::string_view memory_budget_source(const cli::Cli& cli);
// The daemon's heap budget in bytes and where it came from: MALWARE_SCAN_INTENSITY
// resident_ram in MiB, else --memory (or its default).
resident::program::ResidentBudget resident_memory_budget(const cli::Cli& cli, const ConfigReader& read);

// 3 when the run failed, else 2 with PHP, JavaScript or cloud-hash malware, else 1
// with suspicious findings, else 0. Other lists never count.
std::uint8_t exit_status(const scanner::result::ScanResult& result, bool failed);

}  // namespace app
