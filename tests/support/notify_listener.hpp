#pragma once
// support::NotifyListener: the service manager's end of the notification protocol, a
// datagram socket bound in a temporary folder (or in the abstract namespace), with
// its address written the way NOTIFY_SOCKET names it.
//
//   support::NotifyListener listener;
//   support::EnvVar env("NOTIFY_SOCKET", listener.name);
//   ... EXPECT_EQ(listener.next(), "STOPPING=1");

#include <chrono>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"
#include "utils/unique_fd.hpp"

namespace support {

struct NotifyListener {
    TempDir dir;
    utils::UniqueFd fd;
    std::string name;  // a path, or "@" and the abstract name

    explicit NotifyListener(bool abstract = false);

    // The next datagram, or nothing within `wait`.
    std::optional<std::string> next(std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) const;
};

}  // namespace support
