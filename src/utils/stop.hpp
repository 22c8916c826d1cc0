#pragma once
// utils::stop: the process-wide request to stop a scan, raised by SIGTERM, SIGINT or
// SIGHUP (or directly, by tests and by the owner of the scan) and polled by the long
// loops: the walk, the scan loop and its workers, the I/O pacer's pauses.
//
//   if (auto installed = utils::stop::install_signal_handlers(); !installed) warn(...);
//   ... while (!utils::stop::requested()) { one file } ...
//   if (const int signo = utils::stop::signal_number()) return 128 + signo;
//
// The handler only stores the first signal's number in a lock-free atomic and writes
// to an eventfd, both async-signal-safe; everything else (logging, reports) is left to
// the threads that see the request. wait_for sleeps on that eventfd, so a sleeper
// wakes as soon as a stop is requested instead of at the end of its pause.
//
// Every function may be called from any thread; request() also from a signal handler.

#include <chrono>
#include <expected>
#include <string>
#include <system_error>

namespace utils::stop {

// Installs the handler for SIGTERM, SIGINT and SIGHUP (replacing earlier ones). Call
// before other threads start, so that the eventfd exists before anyone waits on it.
std::expected<void, std::error_code> install_signal_handlers();

// Records a stop request; the first signal number given is kept (0 keeps none but
// still requests the stop). Wakes every wait_for. Async-signal-safe.
void request(int signo) noexcept;

bool requested() noexcept;
// The signal number of the first request that carried one; 0 when none did.
int signal_number() noexcept;

// Sleeps for `timeout` or until a stop is requested; true when a stop is requested.
bool wait_for(std::chrono::milliseconds timeout);

// "SIGTERM", "SIGINT", "SIGHUP", else "signal <n>".
std::string signal_name(int signo);

// Forgets the request, for tests that raise one.
void clear_for_tests() noexcept;

}  // namespace utils::stop
