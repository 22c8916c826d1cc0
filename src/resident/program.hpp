#pragma once
// resident::program: the daemon's assembly, what `malvex --resident` runs once the
// command line is parsed. It builds the daemon's settings and scan configuration from
// the command line and the agent's merged configuration, loads the scanner on a thread
// of its own, sets the heap budget against what loading left in use, starts the stats
// reporter and the signal watcher, and runs the loop (resident::lifecycle) on the
// "resident-daemon" thread with the job processors over the one scanner.
//
//   auto cli = cli::parse_cli(args, cli::process_env);
//   if (cli->resident) return resident::program::run_resident(*cli);  // 0 clean shutdown, 3 failed
//
// Threads: run_resident runs on the program's main thread, once per process: it
// installs the handlers of the stop signals and sets the process-wide memory budget.
// The other functions only read their arguments (and log), and may run on any thread.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace cli {
struct Cli;
}
namespace scanner::config {
struct ScanConfig;
}
namespace resident::config {
struct ResidentConfig;
}

namespace resident::program {

// The daemon's exit statuses: the scanner program's clean and failed ones.
inline constexpr std::uint8_t STATUS_CLEAN = 0;
inline constexpr std::uint8_t STATUS_FAILED = 3;

// The value of a key in a section of the agent's merged configuration, or none.
using ConfigReader = std::function<std::optional<std::string>(std::string_view section, std::string_view key)>;

// The resident daemon, with the daemon's statuses (0 after a clean shutdown, 3 on a
// failure).
std::uint8_t run_resident(const cli::Cli& cli);

// The payload of a resident thread's panic as its "panicked" line shows it: the
// message of the exception that ended the thread, quoted with its control
// characters escaped. `joined` is what the thread's join() answered.
std::string resident_panic_payload(const std::expected<void, std::string>& joined);

// The resident daemon's settings from its command line, with the merged
// configuration's MALWARE_SCANNING.detect_admin_tools and the small-host defaults.
resident::config::ResidentConfig resident_config_from_cli(const cli::Cli& cli, const ConfigReader& read);
// The merged configuration's Hyperscan switch, cloud hash-lookup size limit and
// lookup deadline for the daemon's scan configuration (bad values keep the command
// line's, with a warning where the deadline is concerned).
void apply_resident_overrides(scanner::config::ScanConfig& config, const cli::Cli& cli, const ConfigReader& read);
// The daemon's heap budget in bytes and where it came from: MALWARE_SCAN_INTENSITY
// resident_ram in MiB, else --memory, else 1 GiB.
struct ResidentBudget {
    std::uint64_t bytes = 0;
    std::string source;
};
ResidentBudget resident_memory_budget(const cli::Cli& cli, const ConfigReader& read);

}  // namespace resident::program
