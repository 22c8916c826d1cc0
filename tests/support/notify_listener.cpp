/*
 * Binds a Unix datagram socket and hands out what arrives on it, one datagram per call. The
 * constructor picks the address and binds at once, so a sender can use the stored name as soon as
 * the object exists, and messages queue until next() polls for them.
 */
#include "support/notify_listener.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace support {

NotifyListener::NotifyListener(bool abstract) {
    static std::atomic<unsigned> serial{0};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socklen_t length = 0;
    if (abstract) {
        // The process id and a process-wide counter keep names of parallel processes and listeners
        // apart.
        name = fmt::format("@malvex-test-notify-{}-{}", ::getpid(), serial.fetch_add(1));
        std::memcpy(address.sun_path + 1, name.data() + 1, name.size() - 1);
        // The '@' stands for the leading zero byte left in sun_path, so the lengths agree. An
        // abstract name is every byte within the length: sizeof address would add trailing zeros
        // to it.
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    } else {
        name = (dir.path() / "notify.sock").string();
        std::memcpy(address.sun_path, name.data(), name.size());
        length = sizeof address;
    }
    fd.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length), 0) << std::strerror(errno);
}

std::optional<std::string> NotifyListener::next(std::chrono::milliseconds wait) const {
    pollfd p{fd.get(), POLLIN, 0};
    // A timeout gives 0 and an error -1; both read as no datagram.
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    char buffer[256];
    const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (got < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(got));
}

}  // namespace support
