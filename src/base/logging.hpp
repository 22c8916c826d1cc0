#pragma once
// The logging facade. Every event has a level and a target, the module path of the
// code that logs it ("signatures::compiler"); one line per event goes to standard
// error (and, for the cleaner, a log file) as: timestamp, level, target, message:
//   2026-12-15T05:31:50.123456Z  INFO signatures::compiler: message
// (UTC with microseconds, level right-aligned to five columns; only the level word is
// coloured, and never in the file). Thread-safe throughout.
//
// The filter comes from MALVEX_LOG: comma-separated directives, each either a bare
// level or "module::path=level". A path matches a target equal to it or starting with
// it followed by "::" ("scan" does not match "scanner::x"); the longest matching path
// wins and the bare level covers every other target (none given: those are off).
// Level names are error, warn, info, debug, trace and off, in any case. An unset or
// invalid MALVEX_LOG (unknown level, empty path, anything else) falls back to the
// program's default directive as a whole.
// Standard error is coloured only when it is a terminal, and never while NO_COLOR
// holds a non-empty value: a log redirected to a file or a pipe stays plain text.
//
//   logging::info("signatures::loader", "Loaded {} signatures", n);
//
// The level check happens before formatting, so disabled events cost one lookup.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/environment.hpp"
#include "utils/unique_fd.hpp"

namespace logging {

enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

// How a log file's name came about, which decides what may be done with a file
// already there.
enum class LogFileName : std::uint8_t {
    // The operator named it: an existing file is appended to only when it is a
    // regular file of the running user with one link; anything else is refused.
    Chosen,
    // A default anyone can predict (from the date and time): nothing already there is
    // ever appended to; when the name is taken the log goes to a fresh, unpredictable
    // name beside it instead, so that a planted name neither receives the log nor
    // stops the program.
    Predictable,
};

struct Settings {
    std::string default_filter = "info";
    // Optional file that receives every event too, never coloured. Opened by init()
    // as open_log_file() does.
    std::optional<std::string> log_file;
    LogFileName log_file_name = LogFileName::Chosen;
    // MALVEX_LOG and NO_COLOR (absent: unset), from the process's environment
    // snapshot unless the caller gives them.
    std::optional<std::string> env_filter = environment::process().get(environment::Var::MalvexLog);
    std::optional<std::string> no_color = environment::process().get(environment::Var::NoColor);
};

// A log file opened for appending, and under which name.
struct OpenedLogFile {
    utils::UniqueFd fd;
    std::string path;  // the name asked for, or the fresh one used instead of it
    bool fresh_name = false;
};

// Opens a log file the way init() does. The directory named by the path's parent is
// opened once (following links: it is the operator's path) and everything else
// happens through that descriptor: the file is created O_CREAT|O_EXCL|O_NOFOLLOW,
// mode 0600 whatever the umask (fchmod through the descriptor), so no other user can
// read a log that names other customers' files. A name already taken is handled as
// `name` says; an existing file is screened by fstatat without following links and
// then checked again by fstat of the descriptor opened O_NOFOLLOW|O_NONBLOCK, so a
// FIFO or device planted there is never opened for writing or waited on. The
// descriptor is close-on-exec: no program the caller runs inherits it.
// Errors are the full message: "Failed to open log file \"path\": reason".
std::expected<OpenedLogFile, std::string> open_log_file(const std::string& path, LogFileName name);

// The text init() returns when a logger is already installed.
inline constexpr std::string_view ALREADY_INSTALLED = "failed to set global default subscriber";

// Installs the process-wide logger, once: standard error (coloured as colour_enabled
// decides for it at this call) plus the optional log file, opened by open_log_file();
// when that had to take a fresh name, the first event logged says which, as a
// warning. The filter is MALVEX_LOG when that holds a valid filter, else
// `settings.default_filter`.
// Returns nothing on success; otherwise the full message for the caller to print and
// stop on: "Failed to open log file \"path\": No such file or directory" (path in
// utils::quoted form, then the reason), or ALREADY_INSTALLED. A failed call installs
// nothing. Before init() events go to standard error under "info".
//
// Each event is one line in both outputs: control characters in a message (line
// feeds, carriage returns, escape sequences, C1 controls, the Unicode line and
// paragraph separators; not the tab) are written escaped, as utils::quoted writes
// them. A safety net only: paths and names from outside are still quoted by the
// caller. The test capture keeps messages as they were given.
std::optional<std::string> init(const Settings& settings);

// A message as the outputs write it: `message` itself when it holds no control
// character, else a copy with each one escaped (\n, \r, \0, \u{1b}, \u{85}, \u{2028}).
std::string one_line(std::string_view message);

// The filter init() uses: `env_value` when it is a valid filter, else the default.
// An unset (nullptr), empty or blank value is not a valid filter.
std::string_view select_filter(const char* env_value, std::string_view default_directive);

// Whether standard error gets colour, given NO_COLOR's value (nullptr when unset)
// and whether standard error is a terminal: only on a terminal, and off there too
// for a non-empty NO_COLOR value that is valid UTF-8.
bool colour_enabled(const char* no_color_value, bool on_terminal);

// Replaces the filter; for tests and for programs that log before init(). An
// invalid text leaves the current filter in place.
void set_filter(std::string_view directives);

// Parses a filter text; false when it is not a valid filter.
bool is_valid_filter(std::string_view directives);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message);

// Captures emitted lines instead of writing them, for tests: each event appends
// "INFO some::target: message\n" (upper-case level, unpadded; no timestamp, no
// colour). The string is written under the logger's lock; read it once logging has
// stopped. Pass nullptr to stop capturing.
void capture_for_tests(std::string* sink);

// Events of one thread held back, to be written later, in their order, by another:
// work moved onto a helper thread keeps its lines where the one-thread order put
// them. While a DeferOnThisThread is alive, each event of its thread that passes the
// filter is kept in the DeferredEvents instead of being written.
//
//   logging::DeferredEvents events;
//   std::thread helper([&] { logging::DeferOnThisThread defer(events); work(); });
//   helper.join();
//   events.emit_all();   // or drop them: the work's result was not wanted
//
// A DeferredEvents is filled by one thread at a time and read once that is done.
class DeferredEvents {
public:
    // Writes the kept events through emit(), in their order (to the calling
    // thread's own deferral when it has one).
    void emit_all() const;
    bool empty() const { return events_.empty(); }

private:
    friend void emit(Level level, std::string_view target, std::string_view message);
    struct Event {
        Level level;
        std::string target;
        std::string message;
    };
    std::vector<Event> events_;
};

class DeferOnThisThread {
public:
    explicit DeferOnThisThread(DeferredEvents& events);
    DeferOnThisThread(const DeferOnThisThread&) = delete;
    DeferOnThisThread& operator=(const DeferOnThisThread&) = delete;
    ~DeferOnThisThread();

private:
    DeferredEvents* previous_;
};

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (!enabled(level, target)) return;
    emit(level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log(Level::Error, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log(Level::Info, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log(Level::Trace, target, f, std::forward<Args>(args)...);
}

}  // namespace logging
