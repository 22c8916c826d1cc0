#pragma once
// resident::socket: the nudge that tells the host agent a notify report is waiting.
// The agent listens on a Unix stream socket; the message is a no-operation request
// whose arrival makes it look at the output directory. Best effort: callers log a
// failure and go on.
//
//   if (auto sent = resident::socket::notify_sensor_socket(config.sensor_socket); !sent) warn(...);

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace resident::socket {

// The request, without its line feed.
inline constexpr std::string_view SENSOR_MESSAGE = R"({"method": "NOOP"})";

// Connects afresh (waiting at most one second for a listener that does not accept),
// writes the message and a line feed without waiting, closes. A missing socket file
// is success (no agent); a refused or timed-out connection or a failed write is the
// error.
std::expected<void, std::error_code> notify_sensor_socket(const std::filesystem::path& socket_path);

}  // namespace resident::socket
