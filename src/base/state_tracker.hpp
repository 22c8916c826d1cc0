#pragma once
// The state-timing trace: where a scan spends its time. The scan is cut into named
// states (stages); within a state files are timed one at a time, with named
// substates (steps) per file. Each ended state is announced on standard error and
// its file list written to "state_<name>_files.txt"; finalize() prints a summary of
// all states and writes "state_summary.json" and "state_summary.txt".
//
//   state_tracker::start_state("hyperscan load");
//   state_tracker::start_file(path);
//   state_tracker::record_substate("pcre", 0.012);
//   state_tracker::finalize();
//
// The free functions do nothing unless the process-wide settings say so: unless
// configure() came first, they are Settings::from_env() as the first call finds the
// environment (MALVEX_STATE_TRACE exactly "1"), read once, so a disabled trace costs
// one atomic load. When on, they drive one process-wide tracker, created on first use
// with the settings' directory (MALVEX_STATE_OUTPUT, default DEFAULT_OUTPUT_DIR),
// behind one mutex held for the whole operation. There is one current state and one current file for
// the whole process: a second thread's start_file ends the first thread's file.
//
// Rows of the file lists are "<seconds>\t<path>\t<substates as JSON>". Paths are
// written with backslash, TAB, CR and LF escaped as \\, \t, \r and \n, so every file
// stays on one row and the original bytes can be recovered.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.hpp"

namespace state_tracker {

inline constexpr std::string_view TRACE_ENV = environment::name_of(environment::Var::MalvexStateTrace);
inline constexpr std::string_view OUTPUT_ENV = environment::name_of(environment::Var::MalvexStateOutput);
inline constexpr std::string_view DEFAULT_OUTPUT_DIR = "/var/lib/malvex/state_trace";

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct FileTiming {
    std::string path;
    std::map<std::string, double> substates;  // seconds
    double duration = 0;
};

struct StateTiming {
    std::string name;
    std::vector<FileTiming> files;
    double duration = 0;
    double start_offset = 0;  // end_offset - duration
    double end_offset = 0;
    std::uint64_t files_count = 0;
};

// One tracker; the free functions below share a process-wide one. Not thread-safe
// itself. Times are seconds on the monotonic clock; offsets count from creation.
struct StateTracker {
    // Directory checks happen here: an empty path means no output directory; a
    // missing one is created (with missing parents) with mode 0755; a symbolic link
    // or a non-directory is refused with a "[STATE] " line on standard error.
    static StateTracker create(const std::filesystem::path& output_dir,
                               Clock clock = std::chrono::steady_clock::now);

    void start_state(std::string_view name);
    void end_state();
    void start_file(std::string_view path);
    void end_file();
    // Replaces an earlier value of the same name for the current file.
    void record_substate(std::string_view name, double seconds);
    // Ends the current state and writes the summary; the ended states stay, so a
    // second call writes it again.
    void finalize();

    std::optional<std::filesystem::path> output_dir;
    Clock clock;
    std::chrono::steady_clock::time_point start;
    std::optional<std::string> current_state;
    std::optional<std::chrono::steady_clock::time_point> state_start;
    std::optional<std::string> current_file;
    std::optional<std::chrono::steady_clock::time_point> file_start;
    std::map<std::string, double> file_substates;
    std::vector<FileTiming> files;  // ended within the current state, in order
    std::map<std::string, StateTiming> states;
};

// The path with backslash, TAB, CR and LF written as \\, \t, \r and \n.
std::string escape_path(std::string_view path);

// What the process-wide tracker runs with.
struct Settings {
    bool enabled = false;  // MALVEX_STATE_TRACE is exactly "1"
    // MALVEX_STATE_OUTPUT when it is set to valid UTF-8, else DEFAULT_OUTPUT_DIR.
    std::filesystem::path output_dir{DEFAULT_OUTPUT_DIR};

    // Both variables as the process has them now.
    static Settings from_env();
};

// Replaces the process-wide settings. A tracker already created keeps its directory.
void configure(Settings settings);

void start_state(std::string_view name);
void end_state();
void start_file(std::string_view path);
void end_file();
void record_substate(std::string_view name, double seconds);
void finalize();

}  // namespace state_tracker
