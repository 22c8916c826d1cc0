/*
 * Times the phases of a run as named states, each holding files, each of those holding named
 * substates. The free functions at the end go through traced(), which checks an atomic switch,
 * takes the global lock, creates the one shared StateTracker on first use and calls the method of
 * the same name on it. Progress goes to standard error as it happens; ending a state also writes
 * its file list, and finalize() writes the summaries. Starting a state or file closes the one
 * before it, so callers need not pair the calls strictly, but finalize() has to come last for its
 * totals to cover everything.
 */
#include "base/state_tracker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/environment.hpp"
#include "utils/clock.hpp"
#include "utils/text.hpp"
#include "utils/unique_fd.hpp"
#include "utils/utils.hpp"

namespace state_tracker {

namespace {

namespace fs = std::filesystem;

// The trace lists scanned paths, which other local users may read but not change.
constexpr mode_t DIR_MODE = 0755;
constexpr mode_t FILE_MODE = 0666;

bool write_stderr(std::string_view text) {
    return std::fwrite(text.data(), 1, text.size(), stderr) == text.size();
}

// Creates `dir` and its missing parents. Directories made here get DIR_MODE
// exactly, whatever the umask; the mode is set through a descriptor so a path
// swapped for a link in between is not followed.
bool make_directories(const fs::path& dir) {
    // Walks the path one component at a time: "/a/b" tries "/", "/a" and "/a/b". A trailing slash
    // gives an empty last part, which is skipped.
    fs::path prefix;
    for (const auto& part : dir) {
        prefix /= part;
        if (part.empty()) continue;
        if (::mkdir(prefix.c_str(), DIR_MODE) == 0) {
            // mkdir() applies the umask to the mode it is given, so the exact mode has to be set
            // afterwards.
            const utils::UniqueFd fd(::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd || ::fchmod(fd.get(), DIR_MODE) != 0) return false;
            continue;
        }
        if (errno != EEXIST) return false;
        // Something already there is accepted if it is a directory, and its mode is left alone.
        // stat() follows links, so a linked parent is allowed here; prepare_output_dir() checks
        // the final component with lstat() instead.
        struct stat st {};
        if (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
    return true;
}

// Returns the directory to write into, creating it when lstat() finds nothing, or nothing when the
// path is empty, a link, not a directory or cannot be made. The tracker then still times states
// and reports on standard error, but writes no files.
std::optional<fs::path> prepare_output_dir(const fs::path& dir) {
    if (dir.empty()) return std::nullopt;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (!make_directories(dir)) return std::nullopt;
        return dir;
    }
    if (S_ISLNK(st.st_mode)) {
        write_stderr(fmt::format("[STATE] refusing to use symlinked output path: {}\n", dir.native()));
        return std::nullopt;
    }
    if (!S_ISDIR(st.st_mode)) {
        write_stderr(fmt::format("[STATE] output path exists and is not a directory: {}\n", dir.native()));
        return std::nullopt;
    }
    return dir;
}

// Replaces the content of an earlier file of that name. O_NOFOLLOW makes the open fail when the
// name itself is a link, and callers skip the output when the descriptor is empty.
utils::UniqueFd open_output(const fs::path& dir, std::string_view name) {
    const fs::path path = dir / std::string(name);
    return utils::UniqueFd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, FILE_MODE));
}

std::string dump(const nlohmann::ordered_json& value, int indent) {
    // Names are bytes; invalid UTF-8 in them must not make the dump throw.
    return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string substates_json(const std::map<std::string, double>& substates) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& [name, seconds] : substates) object[name] = seconds;
    return dump(object, -1);
}

// A slash left in the name would point into a subdirectory: "load a/b" becomes
// "state_load_a_b_files.txt".
std::string list_file_name(std::string_view state) {
    std::string name(state);
    std::replace_if(name.begin(), name.end(), [](char c) { return c == ' ' || c == '/'; }, '_');
    return fmt::format("state_{}_files.txt", name);
}

void write_file_list(const fs::path& dir, std::string_view state, double duration,
                     const std::vector<FileTiming>& files) {
    const utils::UniqueFd fd = open_output(dir, list_file_name(state));
    if (!fd) return;
    std::string out = fmt::format("# State: {}\n# Duration: {:.3f}s\n# Files: {}\n\n", state, duration,
                                  files.size());
    for (const auto& file : files) {
        // One line per file with three tab-separated columns: seconds, path, substates as JSON.
        // The path is escaped and the JSON is kept on one line, so neither can break the columns
        // or rows.
        out += fmt::format("{:.6f}\t{}\t{}\n", file.duration, escape_path(file.path),
                           substates_json(file.substates));
    }
    (void)utils::write_all(fd.get(), out);
}

std::vector<std::string> summary_lines(double total, const std::vector<const StateTiming*>& ordered) {
    std::vector<std::string> lines;
    lines.push_back("=== MALVEX STATE TIMING SUMMARY ===\n");
    lines.push_back(fmt::format("Total duration: {:.3f}s\n", total));
    lines.push_back("\n");
    lines.push_back(fmt::format("{:<30} {:>10} {:>8} {:>10}\n", "State", "Duration", "Percent", "Files"));
    lines.push_back(std::string(60, '-') + "\n");
    for (const StateTiming* s : ordered) {
        // The share is taken of the tracker's whole lifetime, including time between states, so
        // the column need not add up to 100. A 2 s state in an 8 s run shows 25.0%.
        lines.push_back(fmt::format("{:<30} {:>10.3f}s {:>7.1f}% {:>10}\n", s->name, s->duration,
                                    s->duration / total * 100.0, s->files_count));
    }
    return lines;
}

void write_lines(int fd, const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        if (!utils::write_all(fd, line)) return;
    }
}

double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return utils::to_seconds(to - from);
}

struct Global {
    std::mutex mutex;
    // Guarded by mutex; absent until configured or first needed.
    std::optional<Settings> settings;
    // Guarded by mutex. A failed operation leaves the tracker in an unknown state, so
    // every later call skips it.
    std::optional<StateTracker> tracker;
    bool poisoned = false;
};

// constinit requires initialisation at compile time, so code that runs during the start-up of
// other globals can already use it.
constinit Global STATE_TRACKER;

// The settings' switch, for the check every call makes without the lock; written
// under the lock.
enum class Switch : std::uint8_t { Unread, Off, On };
constinit std::atomic<Switch> SWITCH{Switch::Unread};

void store_switch(const Settings& settings) {
    // Callers hold the mutex and have filled in the settings first, so a thread that sees On can
    // rely on the settings being present.
    SWITCH.store(settings.enabled ? Switch::On : Switch::Off, std::memory_order_release);
}

bool tracing_on() {
    const Switch state = SWITCH.load(std::memory_order_acquire);
    if (state != Switch::Unread) return state == Switch::On;
    Global& g = STATE_TRACKER;
    const std::lock_guard lock(g.mutex);
    // Another thread may have configured the settings between the load above and taking the lock,
    // so the environment is read only if they are still absent. The lock is released on return;
    // traced() takes it again, which a std::mutex would not allow while it was held.
    if (!g.settings) g.settings = Settings::from_env();
    store_switch(*g.settings);
    return g.settings->enabled;
}

// Runs `fn` on the shared tracker under the lock, so operations from several threads are applied
// one after another. The tracker is created by the first call that gets here, which is also when
// its clock starts.
template <typename Fn>
void traced(Fn&& fn) {
    if (!tracing_on()) return;
    Global& g = STATE_TRACKER;
    const std::lock_guard lock(g.mutex);
    if (g.poisoned) return;
    try {
        // The switch is on only once the settings are there.
        if (!g.tracker) g.tracker = StateTracker::create(g.settings->output_dir);
        fn(*g.tracker);
    } catch (...) {
        // Tracing must never fail the scan it observes.
        g.poisoned = true;
    }
}

}  // namespace

Settings Settings::from_env() {
    Settings settings;
    const environment::Snapshot& env = environment::process();
    const char* trace = env.c_str(environment::Var::MalvexStateTrace);
    // Only the exact text "1" turns tracing on; "true" or "01" leaves it off. An output path that
    // is not valid UTF-8 is ignored and the default directory stays.
    settings.enabled = trace != nullptr && std::string_view(trace) == "1";
    const char* output = env.c_str(environment::Var::MalvexStateOutput);
    if (output != nullptr && utils::is_valid_utf8(output)) settings.output_dir = fs::path(output);
    return settings;
}

// Has to run before the first traced call for the output directory to count: a tracker that
// already exists keeps the one it was created with, and only the on/off switch still takes effect.
void configure(Settings settings) {
    Global& g = STATE_TRACKER;
    const std::lock_guard lock(g.mutex);
    g.settings = std::move(settings);
    store_switch(*g.settings);
}

// The backslash is escaped as well, so the result can be turned back without doubt: a tab becomes
// one backslash and "t", while a real backslash followed by "t" becomes two backslashes and "t".
std::string escape_path(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (const char c : path) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
    return out;
}

StateTracker StateTracker::create(const std::filesystem::path& output_dir, Clock clock) {
    StateTracker tracker;
    tracker.output_dir = prepare_output_dir(output_dir);
    // Read after the directory is prepared, so that work is not counted, and before `clock` is
    // moved from on the next line.
    tracker.start = clock();
    tracker.clock = std::move(clock);
    return tracker;
}

void StateTracker::start_state(std::string_view name) {
    end_state();
    // Taken after end_state() has written the previous state's file list, so that writing counts
    // towards neither state, only towards the total.
    const auto now = clock();
    write_stderr(fmt::format("[STATE] {:.3f}s: Starting '{}'\n", seconds_between(start, now), name));
    current_state = std::string(name);
    state_start = now;
    // Drops files that ended while no state was open, so they are not counted in this one.
    files.clear();
}

void StateTracker::end_state() {
    if (!current_state) return;
    const std::string name = std::move(*current_state);
    const auto began = state_start.value_or(start);
    current_state.reset();
    state_start.reset();
    // Closes a file still open before the clock is read, so its timing joins `files` and lies
    // within the state's duration.
    end_file();

    const auto now = clock();
    const double duration = seconds_between(began, now);
    const double end_offset = seconds_between(start, now);
    const std::uint64_t files_count = files.size();
    write_stderr(fmt::format("[STATE] {:.3f}s: Ended '{}' (duration: {:.3f}s, files: {})\n", end_offset, name,
                             duration, files_count));
    std::vector<FileTiming> ended = std::exchange(files, {});
    if (output_dir) write_file_list(*output_dir, name, duration, ended);
    // The start offset is derived from the other two: a state that ends at 5.5 s after 3.5 s began
    // at 2.0 s. A name used again replaces its earlier entry, just as its file list is
    // overwritten.
    states.insert_or_assign(name, StateTiming{name, std::move(ended), duration, end_offset - duration,
                                              end_offset, files_count});
}

void StateTracker::start_file(std::string_view path) {
    end_file();
    current_file = std::string(path);
    file_start = clock();
    // Substates recorded while no file was open are still held here; clearing them keeps them out
    // of this file.
    file_substates.clear();
}

void StateTracker::end_file() {
    if (current_file) {
        const auto began = file_start.value_or(start);
        // Exchanging rather than copying leaves the substates empty for the next file. With no
        // file open nothing is recorded.
        files.push_back(FileTiming{std::move(*current_file), std::exchange(file_substates, {}),
                                   seconds_between(began, clock())});
    }
    current_file.reset();
    file_start.reset();
}

void StateTracker::record_substate(std::string_view name, double seconds) {
    // A name recorded twice for one file keeps the latest value; the seconds are not added up.
    file_substates.insert_or_assign(std::string(name), seconds);
}

void StateTracker::finalize() {
    // Comes first so that a state still open is in `states` and its time is part of the total.
    end_state();
    const double total = seconds_between(start, clock());

    std::vector<const StateTiming*> ordered;
    for (const auto& [name, timing] : states) ordered.push_back(&timing);
    // Orders the text summary by start time, while the JSON keeps the order of `states`. The
    // pointers refer to entries of `states`, which must not change until the lines are built.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const StateTiming* a, const StateTiming* b) { return a->start_offset < b->start_offset; });
    const auto lines = summary_lines(total, ordered);

    if (output_dir) {
        if (const utils::UniqueFd fd = open_output(*output_dir, "state_summary.json")) {
            nlohmann::ordered_json summary = nlohmann::ordered_json::object();
            for (const auto& [name, timing] : states) {
                summary[name] = {{"duration", timing.duration},
                                 {"percentage", timing.duration / total * 100.0},
                                 {"files_count", timing.files_count},
                                 {"start_offset", timing.start_offset},
                                 {"end_offset", timing.end_offset}};
            }
            const nlohmann::ordered_json root = {{"total_duration", total}, {"states", std::move(summary)}};
            (void)utils::write_all(fd.get(), dump(root, 2));
        }
        if (const utils::UniqueFd fd = open_output(*output_dir, "state_summary.txt")) {
            write_lines(fd.get(), lines);
        }
    }

    // A lambda so that the first failed write skips the rest of the table without leaving
    // finalize().
    [&] {
        if (!write_stderr("\n")) return;
        for (const auto& line : lines) {
            if (!write_stderr(line)) return;
        }
        write_stderr("\n");
    }();
    if (output_dir) {
        write_stderr(fmt::format("State trace written to: {}\n", output_dir->native()));
    } else {
        write_stderr("State trace not written to disk (output path rejected).\n");
    }
}

// Like the functions below, does nothing when tracing is off or an earlier operation failed. Once
// the switch has been read, a call with tracing off costs one atomic load and takes no lock.
void start_state(std::string_view name) {
    traced([&](StateTracker& t) { t.start_state(name); });
}

void end_state() {
    traced([](StateTracker& t) { t.end_state(); });
}

void start_file(std::string_view path) {
    traced([&](StateTracker& t) { t.start_file(path); });
}

void end_file() {
    traced([](StateTracker& t) { t.end_file(); });
}

void record_substate(std::string_view name, double seconds) {
    traced([&](StateTracker& t) { t.record_substate(name, seconds); });
}

// Leaves the tracker and its states in place, so a second call writes both summaries again with a
// later total.
void finalize() {
    traced([](StateTracker& t) { t.finalize(); });
}

}  // namespace state_tracker
