/*
 * Connects the daemon to systemd: it sends state messages to the notify socket, empties the
 * activation socket and keeps the service watchdog fed. The constructor works out from the
 * environment which of these are available, and the later calls do nothing for a part that is
 * absent. A separate thread can send the watchdog pings, but only while a progress counter shared
 * with the event loop keeps changing, so a hung loop is not hidden by a healthy thread. That
 * thread shares the shutdown flag and the activation descriptor with the rest of the daemon, but
 * owns its copy of the notify socket.
 */
#include "resident/systemd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/environment.hpp"
#include "base/logging.hpp"
#include "utils/error.hpp"
#include "utils/text.hpp"

namespace resident::systemd {

namespace {

constexpr std::string_view TARGET = "resident::systemd";
constexpr std::chrono::milliseconds MIN_TICK{50};
constexpr std::chrono::milliseconds MAX_TICK{500};
// While datagrams keep arriving poll returns at once; this pause holds the thread to about 50
// drains a second instead of a busy loop.
constexpr std::chrono::milliseconds PAUSE_AFTER_DRAIN{20};
constexpr std::chrono::seconds DRAIN_WARNING_EVERY{60};

// A value that is not valid UTF-8 counts as unset, so the parsing and logging below only ever see
// proper text.
std::optional<std::string> env_text(const environment::Snapshot& env, environment::Var var) {
    const auto& value = env.get(var);
    if (!value || !utils::is_valid_utf8(*value)) return std::nullopt;
    return value;
}

// A connected, non-blocking datagram socket to the NOTIFY_SOCKET address, or none.
utils::UniqueFd connect_notify_socket(const std::string& name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string raw = name;
    // "@name" is the abstract namespace: a leading NUL byte instead of the "@".
    if (raw.starts_with('@')) raw[0] = '\0';
    // An address that does not fit is refused rather than cut, since a shortened name would be a
    // different socket.
    if (raw.empty() || raw.size() >= sizeof address.sun_path) return {};
    std::memcpy(address.sun_path, raw.data(), raw.size());
    // The exact length matters for abstract names, where every byte counts: passing the whole
    // structure would make the trailing zeros part of the name. On Linux "@abc" gives 2 + 4 = 6.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + raw.size());
    utils::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return {};
    // From here on a full receive queue at the other end makes send fail with EAGAIN instead of
    // holding up the daemon.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return {};
    return fd;
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

std::string optional_debug(std::optional<std::uint64_t> value) {
    return value ? fmt::format("Some({})", *value) : "None";
}

// Whole milliseconds print without a fraction, others with three padded digits: 2000 us is "2ms",
// 1005 us is "1.005ms".
std::string duration_debug(std::chrono::microseconds d) {
    const auto us = d.count();
    if (us % 1000 == 0) return fmt::format("{}ms", us / 1000);
    return fmt::format("{}.{:03}ms", us / 1000, us % 1000);
}

// The activation descriptor, when one was handed to this very process and it is a
// socket that can be drained. A descriptor 3 inherited for another purpose, or a
// stream socket (whose readiness a drain cannot clear), is left alone.
std::optional<int> take_activation_fd(const SystemdEnv& env) {
    const auto& listen_fds_text = env.listen_fds;
    const auto listen_fds = listen_fds_text ? parse_env_unsigned(*listen_fds_text) : std::nullopt;
    // An absent, malformed, zero or more than 32-bit count means that no descriptor was passed.
    if (!listen_fds || *listen_fds == 0 || *listen_fds > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    const auto& listen_pid_text = env.listen_pid;
    auto listen_pid = listen_pid_text ? parse_env_unsigned(*listen_pid_text) : std::nullopt;
    // A PID beyond 32 bits is treated like a missing one. An empty optional never equals our_pid,
    // so both end in the mismatch branch below.
    if (listen_pid && *listen_pid > std::numeric_limits<std::uint32_t>::max()) listen_pid.reset();
    const auto our_pid = static_cast<std::uint64_t>(::getpid());

    sockaddr_storage local{};
    socklen_t local_length = sizeof local;
    // Asked before the PID is compared, so a descriptor 3 that is no socket leaves only a debug
    // line; the mismatch warning is kept for a real socket meant for another process.
    if (::getsockname(ACTIVATION_FD, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) {
        logging::debug(TARGET, "LISTEN_FDS={} but fd 3 is not a socket; ignoring", *listen_fds);
        return std::nullopt;
    }
    if (listen_pid != our_pid) {
        logging::warn(TARGET, "LISTEN_PID mismatch: env={} our_pid={}; fd 3 was not passed to this process, ignoring it",
                      optional_debug(listen_pid), our_pid);
        return std::nullopt;
    }
    int type = 0;
    socklen_t type_length = sizeof type;
    if (::getsockopt(ACTIVATION_FD, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 || type != SOCK_DGRAM) {
        logging::warn(TARGET, "LISTEN_FDS={} but fd 3 is not a datagram socket; ignoring", *listen_fds);
        return std::nullopt;
    }
    logging::debug(TARGET, "Got {} activation file descriptors (LISTEN_PID matches)", *listen_fds);
    const int flags = ::fcntl(ACTIVATION_FD, F_GETFL);
    // A failure here is only logged, because drain_fd passes MSG_DONTWAIT with every recv and does
    // not depend on the flag.
    if (flags >= 0 && (flags & O_NONBLOCK) == 0 && ::fcntl(ACTIVATION_FD, F_SETFL, flags | O_NONBLOCK) != 0) {
        logging::warn(TARGET, "Failed to set O_NONBLOCK on activation fd {}: {}", ACTIVATION_FD,
                      utils::os_error_text(errno));
    }
    // Only the first descriptor is used, even when LISTEN_FDS announces more.
    return ACTIVATION_FD;
}

// Guards the time below: drain_fd runs both on the watchdog thread and in keepalive, and the two
// share one warning limit.
std::mutex drain_warning_mutex;
std::optional<std::chrono::steady_clock::time_point> last_drain_warning;

void watchdog_loop(utils::UniqueFd notify, std::optional<int> activation, std::chrono::microseconds half,
                   std::chrono::microseconds tick, std::shared_ptr<std::atomic<bool>> shutdown,
                   std::shared_ptr<const std::atomic<std::uint64_t>> progress, const WatchdogHooks& hooks) {
    // A hook that is not set falls back to the real clock or the real wait.
    const auto clock = [&hooks] { return hooks.now ? hooks.now() : std::chrono::steady_clock::now(); };
    auto last = clock();
    // Taken before the first wait, so the loop has to advance after the thread started to earn
    // even the first ping.
    std::uint64_t seen = progress->load();
    bool stalled = false;
    for (;;) {
        // Checked once per turn, so a shutdown request is noticed after the current wait ends, not
        // in the middle of it.
        if (shutdown->load()) {
            logging::info(TARGET, "mx-watchdog thread exiting (shutdown requested)");
            return;
        }
        if (hooks.wait) {
            hooks.wait(tick);
            if (activation) drain_fd(*activation);
        } else if (activation) {
            // The poll serves as timer and wake-up in one. Its result is not needed: the drain
            // finds out whether anything arrived, and the clock decides about the ping.
            pollfd wait{*activation, POLLIN, 0};
            const auto ms = std::min<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(tick).count(),
                                                   std::numeric_limits<int>::max());
            ::poll(&wait, 1, static_cast<int>(ms));
            if (drain_fd(*activation) > 0) std::this_thread::sleep_for(PAUSE_AFTER_DRAIN);
        } else {
            std::this_thread::sleep_for(tick);
        }
        const auto now = clock();
        // Datagrams can end a wait early, so the ping depends on the time since the last one and
        // not on the number of turns.
        if (now - last < half) continue;
        // Without progress since the last ping the ping is held back, and sent at the
        // first tick that sees the loop move again.
        const std::uint64_t current = progress->load();
        // Any change counts as progress. While stalled, `last` stays where it is, so the counter
        // is checked again at every tick rather than after another half interval; the flag limits
        // the warning to one per stall.
        if (current == seen) {
            if (!stalled) {
                logging::warn(TARGET, "mx-watchdog: no progress of the event loop in the last {}; ping withheld",
                              duration_debug(std::chrono::duration_cast<std::chrono::microseconds>(now - last)));
            }
            stalled = true;
            continue;
        }
        seen = current;
        stalled = false;
        constexpr std::string_view PING = "WATCHDOG=1";
        if (::send(notify.get(), PING.data(), PING.size(), MSG_NOSIGNAL) < 0 && !would_block(errno)) {
            logging::warn(TARGET, "mx-watchdog: send failed: {}", utils::os_error_text(errno));
        }
        // Moves on even when the send failed, so the next attempt comes after another half
        // interval and a broken socket is not logged at every tick.
        last = now;
    }
}

}  // namespace

// Accepts decimal digits with at most one leading plus, and nothing around them: "+15" gives 15,
// while "", "-1", "++1", "15 " and a number beyond 64 bits give none.
std::optional<std::uint64_t> parse_env_unsigned(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// The upper bound keeps shutdown and stalls from going unnoticed for long, the lower one stops a
// tiny interval from spinning the thread. A half of 15 s ticks every 500 ms, 200 ms stays as it
// is, and 10 ms becomes 50 ms.
std::chrono::microseconds watchdog_tick(std::chrono::microseconds half) {
    return std::clamp<std::chrono::microseconds>(half, MIN_TICK, MAX_TICK);
}

// Discards queued datagrams and returns how many there were. Their content is irrelevant, so one
// longer than the buffer may be cut. The cap bounds a pass even when senders are faster than the
// loop.
std::size_t drain_fd(int fd) {
    std::size_t received = 0;
    std::size_t attempts = 0;
    char scratch[1024];
    for (; attempts < DRAIN_CAP; ++attempts) {
        const ssize_t got = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        // An empty datagram gives 0 and is counted as well; 0 does not mean the end here, as it
        // would on a stream.
        if (got >= 0) {
            ++received;
            continue;
        }
        const int error = errno;
        if (error == EINTR) continue;
        if (!would_block(error)) logging::debug(TARGET, "drain_activation_socket: recv failed: {}", utils::os_error_text(error));
        return received;
    }
    // Reached only when every attempt was used up; a queue found empty returns from inside the
    // loop.
    const std::lock_guard lock(drain_warning_mutex);
    const auto now = std::chrono::steady_clock::now();
    if (!last_drain_warning || now - *last_drain_warning >= DRAIN_WARNING_EVERY) {
        last_drain_warning = now;
        logging::warn(TARGET,
                      "activation socket drain hit the {}-datagram cap in one pass; senders may be outpacing the drain "
                      "(throttled to one line per {}s)",
                      DRAIN_CAP, DRAIN_WARNING_EVERY.count());
    }
    return received;
}

SystemdEnv SystemdEnv::from(const environment::Snapshot& env) {
    using environment::Var;
    return {.notify_socket = env_text(env, Var::NotifySocket),
            .listen_fds = env_text(env, Var::ListenFds),
            .listen_pid = env_text(env, Var::ListenPid),
            .watchdog_usec = env_text(env, Var::WatchdogUsec)};
}

SystemdIntegration::SystemdIntegration(const SystemdEnv& env) {
    if (const auto& name = env.notify_socket; name && !name->empty()) {
        notify_ = connect_notify_socket(*name);
        if (notify_) logging::debug(TARGET, "Connected to NOTIFY_SOCKET: {}", *name);
    }
    activation_fd_ = take_activation_fd(env);
    if (const auto& usec = env.watchdog_usec) {
        // A malformed value leaves the interval at its initial setting. The upper limit is checked
        // before the cast, which could otherwise turn a huge number negative.
        if (const auto value = parse_env_unsigned(*usec);
            value && *value <= static_cast<std::uint64_t>(std::chrono::microseconds::max().count())) {
            watchdog_interval_ = std::chrono::microseconds(static_cast<std::int64_t>(*value));
        }
    }
    if (enabled()) {
        logging::debug(TARGET, "systemd integration enabled: notify={}, activation_fd={}, watchdog={}us",
                       has_notify_socket(), activation_fd_ ? fmt::format("Some({})", *activation_fd_) : "None",
                       watchdog_interval_.count());
    }
    // Starting from now makes the first ping of keepalive due half an interval after construction.
    last_ping_ = std::chrono::steady_clock::now();
}

void SystemdIntegration::send_notify(std::string_view message) const {
    if (!notify_) return;
    if (::send(notify_.get(), message.data(), message.size(), MSG_NOSIGNAL) >= 0) {
        logging::debug(TARGET, "sd_notify: {}", message);
        return;
    }
    // A full queue is passed over silently: the message is dropped and not tried again here.
    if (!would_block(errno)) logging::warn(TARGET, "Failed to send sd_notify: {}", utils::os_error_text(errno));
}

void SystemdIntegration::notify_ready() const {
    // Both assignments travel in one datagram, so systemd learns the main PID together with the
    // readiness.
    send_notify(fmt::format("MAINPID={}\nREADY=1", ::getpid()));
}

void SystemdIntegration::notify_stopping() const {
    send_notify("STOPPING=1");
}

// Returns none when the thread is not needed or cannot be set up. Otherwise the caller owns a
// running thread: set `shutdown`, which must not be null, and join it, because destroying a
// joinable std::thread ends the process.
std::optional<std::thread> SystemdIntegration::spawn_watchdog_thread(
    std::shared_ptr<std::atomic<bool>> shutdown, std::shared_ptr<const std::atomic<std::uint64_t>> progress,
    WatchdogHooks hooks) {
    if (!enabled()) return std::nullopt;
    if (watchdog_interval_.count() == 0) {
        logging::debug(TARGET, "mx-watchdog: WATCHDOG_USEC is 0, not spawning thread");
        return std::nullopt;
    }
    if (!notify_ || !progress) return std::nullopt;
    // The thread gets a descriptor of its own, so its pings do not depend on how long this object
    // keeps notify_ open.
    utils::UniqueFd duplicate(::fcntl(notify_.get(), F_DUPFD_CLOEXEC, 0));
    if (!duplicate) return std::nullopt;
    // Pinging at half the interval leaves room for a late tick: an interval of 30 s gives a ping
    // about every 15 s, checked every 500 ms.
    const std::chrono::microseconds half = watchdog_interval_ / 2;
    const std::chrono::microseconds tick = watchdog_tick(half);
    std::optional<std::thread> thread;
    try {
        // The lambda owns all it needs, apart from the activation descriptor, which it holds only
        // by number; that one must stay open while the thread runs.
        thread.emplace([fd = std::move(duplicate), activation = activation_fd_, half, tick,
                        shutdown = std::move(shutdown), progress = std::move(progress),
                        hooks = std::move(hooks)]() mutable {
            ::pthread_setname_np(::pthread_self(), "mx-watchdog");
            watchdog_loop(std::move(fd), activation, half, tick, std::move(shutdown), std::move(progress), hooks);
        });
    } catch (const std::system_error&) {
        // std::thread throws when the system cannot start another thread; the daemon then carries
        // on without this one.
        return std::nullopt;
    }
    logging::debug(TARGET, "mx-watchdog thread spawned: half_interval={}, tick={}", duration_debug(half),
                   duration_debug(tick));
    return thread;
}

// Drains and, when due, pings on the caller's own thread, without looking at a progress counter.
// last_ping_ is separate from the watchdog thread's timing and has no lock, so calls belong on one
// thread.
void SystemdIntegration::keepalive() {
    if (activation_fd_) drain_fd(*activation_fd_);
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ping_ >= watchdog_interval_ / 2) {
        send_notify("WATCHDOG=1");
        last_ping_ = now;
    }
}

}  // namespace resident::systemd
