#pragma once
// resident::program: the daemon's assembly, what `malvex --resident` runs once the
// program has built the daemon's settings, its scan configuration and its heap budget
// from the command line and the agent's merged configuration (app::run_resident). It
// loads the scanner on a thread of its own, sets the heap budget against what loading
// left in use, starts the stats reporter and the signal watcher, and runs the loop
// (resident::lifecycle) on the "resident-daemon" thread with the job processors over
// the one scanner.
//
//   return resident::program::run_resident(std::move(settings), std::move(config), budget);
//
// Threads: run_resident runs on the program's main thread, once per process: it
// installs the handlers of the stop signals and sets the process-wide memory budget.
// resident_panic_payload only reads its argument and may run on any thread.
#include <cstdint>
#include <expected>
#include <string>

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

// The daemon's heap budget in bytes and where it came from, as the log lines name it.
struct ResidentBudget {
    std::uint64_t bytes = 0;
    std::string source;
};

// The resident daemon over `settings` and the scan configuration of its jobs, whose
// memory limit becomes `budget`; the daemon's statuses (0 after a clean shutdown, 3
// on a failure).
std::uint8_t run_resident(resident::config::ResidentConfig settings, scanner::config::ScanConfig config,
                          const ResidentBudget& budget);

// The payload of a resident thread's panic as its "panicked" line shows it: the
// message of the exception that ended the thread, quoted with its control
// characters escaped. `joined` is what the thread's join() answered.
std::string resident_panic_payload(const std::expected<void, std::string>& joined);

}  // namespace resident::program
