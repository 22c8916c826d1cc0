#pragma once
// resident::systemd: the daemon's link to the service manager. It sends the
// notification datagrams ("MAINPID=<pid>\nREADY=1", "WATCHDOG=1", "STOPPING=1") to
// the socket named by NOTIFY_SOCKET, keeps an inherited activation socket (fd 3)
// empty, and feeds the watchdog from its own thread "mx-watchdog" or, without one,
// from the event loop's `keepalive`.
//
//   resident::systemd::SystemdIntegration systemd(config.systemd_env);
//   systemd.notify_ready();
//   auto watchdog = systemd.spawn_watchdog_thread(shutdown_flag, loop_progress);
//   ... if (!watchdog) systemd.keepalive();   // once per loop round
//   systemd.notify_stopping();
//
// Nothing here can stop the daemon: every failure only loses notifications. Work is
// never read from the activation socket; a datagram there only starts the daemon.
// The object belongs to the event loop's thread; the watchdog thread works on its
// own duplicate of the notification socket.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/environment.hpp"
#include "utils/unique_fd.hpp"

namespace resident::systemd {

inline constexpr int ACTIVATION_FD = 3;
inline constexpr std::uint64_t DEFAULT_WATCHDOG_USEC = 1000000;
// Receive attempts of one drain pass, so that a flood cannot hold the caller.
inline constexpr std::size_t DRAIN_CAP = 4096;

// What the watchdog thread waits between checks of the shutdown flag: half the
// interval, kept between 50 and 500 ms.
std::chrono::microseconds watchdog_tick(std::chrono::microseconds half);

// An unsigned decimal with an optional leading "+"; nothing for anything else.
std::optional<std::uint64_t> parse_env_unsigned(std::string_view text);

// Receives and discards every datagram waiting on `fd`, at most DRAIN_CAP attempts;
// returns the number received. Hitting the cap warns at most once a minute.
std::size_t drain_fd(int fd);

// The watchdog thread's clock and its wait between checks; tests replace them to
// drive its ticks one by one.
struct WatchdogHooks {
    std::function<std::chrono::steady_clock::time_point()> now;  // empty: the steady clock
    // Called instead of the tick's sleep (after it the activation socket is still drained).
    std::function<void(std::chrono::microseconds)> wait;
};

// What the service manager passed in the environment, each variable as set when it is
// UTF-8, else absent. The daemon's configuration takes it from the start-up snapshot
// (config::ResidentConfig::systemd_env).
struct SystemdEnv {
    std::optional<std::string> notify_socket;  // NOTIFY_SOCKET
    std::optional<std::string> listen_fds;     // LISTEN_FDS
    std::optional<std::string> listen_pid;     // LISTEN_PID
    std::optional<std::string> watchdog_usec;  // WATCHDOG_USEC

    static SystemdEnv from(const environment::Snapshot& env);
};

class SystemdIntegration {
public:
    // Connects to env's notify socket and takes the activation socket it names.
    // Never fails.
    explicit SystemdIntegration(const SystemdEnv& env);

    void send_notify(std::string_view message) const;
    void notify_ready() const;
    void notify_stopping() const;

    // The started watchdog thread, or nothing when no thread is needed or it could
    // not be started (the loop's keepalive then feeds the watchdog). The thread pings
    // only when `progress` has moved since its last ping: the event loop raises it as
    // it works, so a loop that is stuck lets systemd restart the daemon.
    std::optional<std::thread> spawn_watchdog_thread(std::shared_ptr<std::atomic<bool>> shutdown,
                                                     std::shared_ptr<const std::atomic<std::uint64_t>> progress,
                                                     WatchdogHooks hooks = {});

    // Drains the activation socket and pings the watchdog when half the interval has
    // passed since the last ping (every call with an interval of 0).
    void keepalive();

    bool enabled() const { return notify_.valid() || activation_fd_.has_value(); }
    bool has_notify_socket() const { return notify_.valid(); }
    std::optional<int> activation_fd() const { return activation_fd_; }
    std::chrono::microseconds watchdog_interval() const { return watchdog_interval_; }

private:
    utils::UniqueFd notify_;
    std::optional<int> activation_fd_;
    std::chrono::microseconds watchdog_interval_{DEFAULT_WATCHDOG_USEC};
    std::chrono::steady_clock::time_point last_ping_;
};

}  // namespace resident::systemd
