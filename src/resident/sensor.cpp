#include "resident/sensor.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "logging.hpp"
#include "utils/error.hpp"
#include "utils/unique_fd.hpp"
#include "utils/utils.hpp"

namespace resident::socket {

namespace {

constexpr std::string_view TARGET = "resident::socket";

std::unexpected<std::error_code> last_error() {
    return std::unexpected(utils::errno_code(errno));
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
    if (name.size() >= sizeof addr.sun_path) return std::unexpected(std::make_error_code(std::errc::filename_too_long));
    std::memcpy(addr.sun_path, name.data(), name.size());

    utils::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return last_error();
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return last_error();
    const timeval one_second{1, 0};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &one_second, sizeof one_second) != 0) return last_error();
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &one_second, sizeof one_second) != 0) return last_error();
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return last_error();

    const std::string message = std::string(SENSOR_MESSAGE) + "\n";
    std::string_view rest = message;
    while (!rest.empty()) {
        // MSG_NOSIGNAL: an agent that went away must not end the daemon with SIGPIPE.
        const ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            logging::debug(TARGET, "Socket write would block, message may be pending");
            return {};
        }
        if (n <= 0) {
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
