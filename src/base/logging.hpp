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
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace logging {

enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

struct Settings {
    std::string default_filter = "info";
    // Optional file that receives every event too, never coloured. Opened for
    // appending by init().
    std::optional<std::string> log_file;
};

// The text init() returns when a logger is already installed.
inline constexpr std::string_view ALREADY_INSTALLED = "failed to set global default subscriber";

// Installs the process-wide logger, once: standard error (coloured as colour_enabled
// decides for it at this call) plus the optional log file, opened for appending and
// created with mode 0666 less the umask; a symbolic link in its place is refused
// (ELOOP), never followed. The filter is MALVEX_LOG when that holds a
// valid filter, else `settings.default_filter`.
// Returns nothing on success; otherwise the full message for the caller to print and
// stop on: "Failed to open log file \"path\": No such file or directory" (path in
// utils::quoted form, then the system's error text), or ALREADY_INSTALLED. A failed
// call installs nothing. Before init() events go to standard error under "info".
std::optional<std::string> init(const Settings& settings);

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
