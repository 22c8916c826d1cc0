#include "utils/stop.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>

#include <fmt/format.h>

namespace utils::stop {

namespace {

// -1: no request; 0: a request without a signal; otherwise the first signal's number.
std::atomic<int> stop_state{-1};
std::atomic<int> wake_fd{-1};
std::mutex wake_fd_mutex;

static_assert(std::atomic<int>::is_always_lock_free, "read and written from signal handlers");

constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

// The eventfd is made once and kept until the process ends; it is never read, so
// once written it stays readable and every later wait returns at once.
int ensure_wake_fd() {
    int fd = wake_fd.load();
    if (fd >= 0) return fd;
    std::lock_guard lock(wake_fd_mutex);
    fd = wake_fd.load();
    if (fd < 0) {
        fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) return -1;
        wake_fd.store(fd);
        // A request that came before the descriptor existed could not write to it.
        if (stop_state.load() != -1) {
            const std::uint64_t one = 1;
            (void)!::write(fd, &one, sizeof one);
        }
    }
    return fd;
}

void handle_stop_signal(int signo) {
    const int saved = errno;
    request(signo);
    errno = saved;
}

}  // namespace

std::expected<void, std::error_code> install_signal_handlers() {
    if (ensure_wake_fd() < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    struct sigaction action {};
    action.sa_handler = handle_stop_signal;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls resume: every loop that must stop polls the flag.
    action.sa_flags = SA_RESTART;
    for (const int signo : STOP_SIGNALS) {
        if (::sigaction(signo, &action, nullptr) != 0) {
            return std::unexpected(std::error_code(errno, std::system_category()));
        }
    }
    return {};
}

void request(int signo) noexcept {
    int expected = -1;
    if (!stop_state.compare_exchange_strong(expected, signo) && expected == 0 && signo != 0) {
        // A stop requested without a signal still learns the signal that came after.
        stop_state.compare_exchange_strong(expected, signo);
    }
    if (const int fd = wake_fd.load(); fd >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    }
}

bool requested() noexcept { return stop_state.load(std::memory_order_relaxed) != -1; }

int signal_number() noexcept {
    const int state = stop_state.load();
    return state > 0 ? state : 0;
}

bool wait_for(std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const int fd = ensure_wake_fd();
    const auto deadline = Clock::now() + timeout;
    while (!requested()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        if (fd < 0) {
            // No eventfd (descriptors exhausted): sleep in short steps instead.
            ::usleep(static_cast<useconds_t>(std::min<std::int64_t>(left.count(), 50) * 1000));
            continue;
        }
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        const int timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
        if (::poll(&p, 1, timeout_ms) < 0 && errno != EINTR) return requested();
    }
    return true;
}

std::string signal_name(int signo) {
    switch (signo) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGHUP: return "SIGHUP";
        default: return fmt::format("signal {}", signo);
    }
}

void clear_for_tests() noexcept {
    stop_state.store(-1);
    if (const int fd = wake_fd.load(); fd >= 0) {
        std::uint64_t count = 0;
        (void)!::read(fd, &count, sizeof count);
    }
}

}  // namespace utils::stop
