#pragma once
// scanner::detached: the detached scan's done marker, the empty file that tells the
// waiting agent the scan has ended. The marker must appear even when the process
// dies abruptly (memory budget breach, fatal signal), so its path is kept in a fixed
// buffer and written with nothing but open and close.
//
// set_done_marker_path and install_crash_handling are meant for start-up, before
// other threads run; write_done_marker_signal_safe may be called from any thread, a
// signal handler included, and while the memory budget is exhausted.

#include <cstddef>
#include <string_view>

namespace scanner::detached {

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
// truncates it to empty, with mode 0644 (less the umask) and closes it. Otherwise,
// and on any error, it does nothing.
void write_done_marker_signal_safe() noexcept;

}  // namespace scanner::detached
