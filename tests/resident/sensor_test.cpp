#include "resident/sensor.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_agent.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace resident_sensor_test {

namespace fs = std::filesystem;
using resident::socket::notify_sensor_socket;

TEST(ResidentSensorTest, TheListenerGetsExactlyTheNoopLine) {
    const support::TempDir dir;
    support::SensorListener sensor(dir.path() / "sensor.sock");
    ASSERT_TRUE(notify_sensor_socket(sensor.path()).has_value());
    ASSERT_TRUE(sensor.wait_for(1, std::chrono::seconds(10)));
    // The sender closed its end: the listener saw the whole message, then the end.
    EXPECT_EQ(sensor.messages().at(0), "{\"method\": \"NOOP\"}\n");
    EXPECT_EQ(sensor.messages().at(0).size(), 19u);
}

TEST(ResidentSensorTest, NoAgentIsNoFailure) {
    const support::TempDir dir;
    support::LogCapture log("resident::socket=debug");
    EXPECT_TRUE(notify_sensor_socket(dir.path() / "missing.sock").has_value());
    EXPECT_TRUE(log.contains("does not exist, skipping notification")) << log.lines();
}

TEST(ResidentSensorTest, AStaleSocketFileIsAnError) {
    const support::TempDir dir;
    const fs::path path = dir.path() / "stale.sock";
    {
        // Bound and closed again: the file stays, nobody listens.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.native().size());
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    const auto sent = notify_sensor_socket(path);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), std::errc::connection_refused);
    // A plain file in the socket's place cannot be connected to either.
    support::write_file(dir.path() / "plain", "x");
    EXPECT_FALSE(notify_sensor_socket(dir.path() / "plain").has_value());
}

TEST(ResidentSensorTest, AListenerThatNeverAcceptsCostsAtMostTheTimeLimit) {
    const support::TempDir dir;
    const support::StalledSensor sensor(dir.path() / "stalled.sock");
    const auto start = std::chrono::steady_clock::now();
    const auto sent = notify_sensor_socket(sensor.path());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), std::errc::timed_out);
    // A blocking connect waited here for as long as the listener lived; the bound is
    // the one-second limit with a margin a loaded machine cannot cross.
    EXPECT_LT(took, std::chrono::seconds(30));
}

}  // namespace resident_sensor_test
