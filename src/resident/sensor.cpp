/*
 * Nudges a listener on a Unix stream socket with one short line. A call looks for the socket file,
 * opens a fresh non-blocking socket, connects it within a fixed time budget and then writes until
 * the message is out or an error ends it. Nothing is kept between calls, and the descriptor closes
 * on every way out. No reply is read.
 */
#include "resident/sensor.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "base/logging.hpp"
#include "utils/error.hpp"
#include "utils/unique_fd.hpp"
#include "utils/utils.hpp"

namespace resident::socket {

namespace {

constexpr std::string_view TARGET = "resident::socket";

// The budget for one whole connection attempt, retries and waiting included.
constexpr std::chrono::milliseconds CONNECT_LIMIT{1000};
// A Unix socket whose listener's backlog is full refuses a non-blocking connect with
// EAGAIN and offers nothing to wait on: the attempt is repeated at this pace.
constexpr std::chrono::milliseconds CONNECT_RETRY_PAUSE{10};

std::unexpected<std::error_code> last_error() {
    return std::unexpected(utils::errno_code(errno));
}

// Connects the non-blocking `fd`, waiting at most CONNECT_LIMIT in all: an agent
// that stopped accepting must not hold the daemon's loop.
std::expected<void, std::error_code> connect_within_limit(int fd, const sockaddr_un& addr) {
    // Fixed once before the loop, so retries share one budget instead of each starting a new one.
    const auto deadline = std::chrono::steady_clock::now() + CONNECT_LIMIT;
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return {};
        // Saved at once, because later calls may overwrite errno.
        const int error = errno;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A repeated connect can find that an earlier, interrupted one has completed in the
        // meantime; that is success.
        if (error == EISCONN) return {};
        // The attempt goes on in the kernel, so it is waited for rather than started again.
        if (error == EINPROGRESS || error == EALREADY) {
            pollfd wait{fd, POLLOUT, 0};
            // A negative time-out would make poll wait for ever, so a deadline already passed
            // becomes 0, a single check without waiting.
            const int ready = ::poll(&wait, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (ready == 0) return std::unexpected(std::make_error_code(std::errc::timed_out));
            if (ready < 0) return last_error();
            // Being writable only means that the attempt has ended; SO_ERROR tells whether it
            // ended in a connection or a failure.
            int so_error = 0;
            socklen_t length = sizeof so_error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length) != 0) return last_error();
            if (so_error != 0) return std::unexpected(utils::errno_code(so_error));
            return {};
        }
        // Only a full backlog and an interrupted call are worth another try; a refusal, for one,
        // is returned at once.
        if (error != EAGAIN && error != EINTR) return std::unexpected(utils::errno_code(error));
        if (left <= std::chrono::milliseconds::zero()) {
            return std::unexpected(std::make_error_code(std::errc::timed_out));
        }
        // The pause is cut to the time left: with 4 ms remaining it sleeps 4 ms, not 10. An
        // interrupted call is repeated without a pause.
        if (error == EAGAIN) std::this_thread::sleep_for(std::min(CONNECT_RETRY_PAUSE, left));
    }
}

}  // namespace

std::expected<void, std::error_code> notify_sensor_socket(const std::filesystem::path& socket_path) {
    struct stat st {};
    if (::stat(socket_path.c_str(), &st) != 0) {
        logging::debug(TARGET, "Sensor socket {} does not exist, skipping notification",
                       utils::quoted_path(socket_path));
        return {};
    }
    const std::string& name = socket_path.native();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Equality is refused too, since the path needs a terminating NUL: with Linux's 108-byte
    // sun_path the longest accepted name has 107 bytes. The zeroed addr supplies that NUL after
    // the copy.
    if (name.size() >= sizeof addr.sun_path) return std::unexpected(std::make_error_code(std::errc::filename_too_long));
    std::memcpy(addr.sun_path, name.data(), name.size());

    // Non-blocking from the start: a blocking connect to a listener that stopped
    // accepting waits for ever, before any time-out could be set.
    utils::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return last_error();
    const timeval one_second{1, 0};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &one_second, sizeof one_second) != 0) return last_error();
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &one_second, sizeof one_second) != 0) return last_error();
    if (auto connected = connect_within_limit(fd.get(), addr); !connected) return connected;

    const std::string message = std::string(SENSOR_MESSAGE) + "\n";
    std::string_view rest = message;
    // A stream socket may take only part of the message, so each turn sends what is left. An
    // interrupted send took nothing and is simply repeated.
    while (!rest.empty()) {
        // MSG_NOSIGNAL: an agent that went away must not end the daemon with SIGPIPE.
        const ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            logging::debug(TARGET, "Socket write would block, message may be pending");
            return {};
        }
        if (n <= 0) {
            // errno is meaningful only after a negative result; a send that took 0 bytes gets a
            // general I/O error, which also keeps the loop from spinning.
            const std::error_code error = n < 0 ? utils::errno_code(errno) : std::make_error_code(std::errc::io_error);
            logging::warn(TARGET, "Failed to send to socket {}: {}", utils::quoted_path(socket_path),
                          utils::os_error_text(error));
            return std::unexpected(error);
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    logging::debug(TARGET, "Sent to socket {}: {}", utils::quoted_path(socket_path), SENSOR_MESSAGE);
    return {};
}

}  // namespace resident::socket
