#pragma once
// scanner::detached: detached scans, which the host agent starts in the background
// and watches from outside. DetachedMode keeps the scan's work directory (named after
// the scan id) with its "pid" file, its default report paths and the "done" marker,
// the empty file that tells the waiting agent the scan has ended. At a normal end
// complete() writes the marker and sends a one-line completion message to the
// agent's sensor socket.
//
//   auto mode = scanner::detached::DetachedMode::create(id, base, {}, json, csv);
//   if (!mode) return fail(mode.error());
//   mode->install_crash_handlers();
//   ... scan, reports into mode->json_report and mode->csv_report ...
//   (void)mode->complete();
//
// The marker must appear even when the process dies abruptly (memory budget breach,
// fatal signal, uncaught exception), so its path is kept in a fixed buffer and
// written with nothing but open and close. Only an ending process writes it: a
// failure that is caught while the scan goes on never does.
//
// set_done_marker_path, install_crash_handling and the installers are meant for
// start-up, before other threads run; write_done_marker_signal_safe and
// crash_signal_handler may run on any thread, inside a signal handler, and while the
// memory budget is exhausted.
//
// Also here: the resident-memory probe used around engine loading and scans.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "utils/display.hpp"

namespace scanner::detached {

inline constexpr std::string_view DEFAULT_BASE_DIR = "/var/vardexpro/skanvor/run";
inline constexpr std::string_view DEFAULT_SENSOR_SOCKET = "/var/run/vardexagent/generic_sensor.sock.2";

// Why a detached-mode step failed. The outermost layer names the step and, for a
// file or socket, its path; the cause follows it in the display text.
struct Error {
    enum class Kind : std::uint8_t {
        EmptyScanId,
        UnsafeScanId,        // "..", a separator or a NUL byte, or "."
        CreateWorkdir,       // `path`, `os`
        RemoveStale,         // a file of an earlier scan: `path`, `os`
        WritePid,            // `path`, `os`
        CreateDoneFile,      // `path`, `os`
        SetNonblocking,      // the socket's flags: `os`
        Connect,             // the socket `path`: `os`
        ConnectPathTooLong,  // the socket `path` does not fit an address
        SocketWrite,         // `os`
        ShortWrite,          // the peer took no bytes
    };
    Kind kind = Kind::EmptyScanId;
    std::string path;
    std::error_code os;

    // "Failed to write PID file: \"/x/pid\"", the step alone.
    std::string outermost() const;
    // "Not a directory (os error 20)"; none for the scan-id refusals.
    std::optional<std::string> cause() const;
    // The step, then ": " and the cause when there is one.
    std::string to_string() const;
};

// Owned by the front end for the life of the scan; used from its main thread. Paths
// are byte strings. The work directory and its files are left for the agent.
struct DetachedMode {
    std::string workdir;        // base directory joined with the scan id
    std::string scan_id;        // as given
    std::string pid_file;       // workdir/pid
    std::string json_report;    // given path, else workdir/report.json
    std::string csv_report;     // given path, else workdir/report.csv
    std::string done_file;      // workdir/done
    std::string sensor_socket;  // given path, else DEFAULT_SENSOR_SOCKET

    // Checks the scan id (not empty, not "."; no "..", "/", "\" or NUL byte),
    // creates the work directory (an existing one is reused; every directory created
    // here gets mode 0700, since the directory holds the scan's reports), removes the
    // done marker and the default reports an earlier scan of the same id left there,
    // and writes the pid file. A refused id creates nothing; a later failure leaves
    // the directory.
    static std::expected<DetachedMode, Error> create(
        std::string_view scan_id, std::optional<std::string> base_dir = std::nullopt,
        std::optional<std::string> sensor_socket = std::nullopt,
        std::optional<std::string> json_report = std::nullopt,
        std::optional<std::string> csv_report = std::nullopt);

    // Writes this process's id in decimal, without a line feed, to pid_file
    // (created or truncated, mode 0644; a symlink in its place is refused).
    std::expected<void, Error> save_pid() const;

    // Stores done_file for the crash path, installs crash_signal_handler for
    // SIGSEGV, SIGBUS and SIGABRT and the terminate handler. Call once, right after
    // create(). A done path of DONE_MARKER_PATH_MAX + 1 bytes or more stops the
    // program: a detached scan must never run without a working crash marker.
    void install_crash_handlers() const;

    // The normal end: creates (or truncates) done_file, mode 0666 less the umask,
    // then sends the completion notification. Only a marker that cannot be created
    // is an error; notification failures are logged.
    std::expected<void, Error> complete() const;

    // Sends {"method":"MALWARE_SCAN_COMPLETE","scan_id":...} and a line feed to
    // sensor_socket without waiting on a slow peer. A missing socket file is normal
    // (debug log); connection and write failures are logged at error level.
    void send_complete_notification() const;
};

// Longest path the fixed buffer keeps: 4096 bytes with the terminating NUL.
inline constexpr std::size_t DONE_MARKER_PATH_MAX = 4095;

// Records the done-marker path; an empty path clears it. False (the previous path
// kept) when the path is longer than DONE_MARKER_PATH_MAX or holds a NUL byte,
// since open could not name that file.
bool set_done_marker_path(std::string_view path);

// Marks the detached-scan crash handling as installed; only then does a fatal exit
// write the done marker.
void install_crash_handling();

// When crash handling is installed and a path is recorded: creates the marker, or
// truncates it to empty, with mode 0644 (less the umask) and closes it; a symlink
// in its place is not followed. Otherwise, and on any error, it does nothing.
void write_done_marker_signal_safe() noexcept;

// Handler for SIGSEGV, SIGBUS and SIGABRT: writes the done marker, one line naming
// the signal and the VmRSS line to standard error, then re-raises the signal with
// its default action. A second fatal signal reaching it ends the process at once
// with exit status 128 plus the signal number.
void crash_signal_handler(int signo);

// Installs a std::terminate handler that creates `done_file` (mode 0666 less the
// umask), reports that on standard error and then runs the previous handler, which
// normally aborts (so crash_signal_handler also sees the SIGABRT).
void install_panic_crash_handler(std::string done_file);

// The resident set size in kB from the "VmRSS:" line of /proc/self/status (or of
// the given file); none when it cannot be read or the line is missing or malformed.
std::optional<std::uint64_t> current_rss_kb();
std::optional<std::uint64_t> current_rss_kb(const std::string& status_path);

// Info line "[RSS] <label> — <MB> MB" when the resident size is known.
void log_rss(std::string_view label);
void log_rss(std::string_view label, const std::string& status_path);

}  // namespace scanner::detached

template <>
struct fmt::formatter<scanner::detached::Error> : utils::DisplayFormatter {
    auto format(const scanner::detached::Error& e, format_context& ctx) const { return write(e.to_string(), ctx); }
};
