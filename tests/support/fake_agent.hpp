#pragma once
// The host agent's side of the resident daemon, for tests: it writes job files the
// way the agent does, runs the process that waits for an upload verdict, and listens
// on the sensor socket.
//
//   support::VerdictWaiter waiter = support::VerdictWaiter::start();
//   support::write_upload_job(resident / "in/upload-jobs", waiter.pid(), {file});
//   EXPECT_EQ(waiter.wait(std::chrono::seconds(30)), SIGUSR1);
//
//   support::SensorListener sensor(dir / "sensor.sock");
//   ... ; EXPECT_TRUE(sensor.wait_for(1, std::chrono::seconds(10)));

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/job_file_writer.hpp"
#include "utils/unique_fd.hpp"

namespace support {

// Writes "<pid>.upload_job" or "<name>.notify_job" into `dir` through a temporary
// name and a rename, as the agent does, and returns its path.
std::filesystem::path write_upload_job(const std::filesystem::path& dir, pid_t pid,
                                       const std::vector<std::string>& files,
                                       const std::vector<std::string>& dest_paths = {});
std::filesystem::path write_notify_job(const std::filesystem::path& dir, const std::string& name,
                                       const std::vector<std::string>& files);

// A child process that blocks SIGUSR1 and SIGUSR2 and waits for one of them, as a
// process waiting for an upload verdict does. With `as_uid`, the child first
// switches to that user and its group (the caller must be root).
class VerdictWaiter {
public:
    static VerdictWaiter start(std::optional<uid_t> as_uid = std::nullopt,
                               std::chrono::seconds patience = std::chrono::seconds(120));
    VerdictWaiter(VerdictWaiter&& other) noexcept;
    VerdictWaiter& operator=(VerdictWaiter&&) = delete;
    ~VerdictWaiter();

    pid_t pid() const { return pid_; }
    // The signal the child received (SIGUSR1 or SIGUSR2), or none when `limit`
    // passed, the child's patience ran out or it could not start. Reaps the child.
    std::optional<int> wait(std::chrono::milliseconds limit);

private:
    VerdictWaiter() = default;
    pid_t pid_ = 0;
    bool reaped_ = false;
};

// A child process that submits upload jobs back to back, as a PHP-FPM worker does:
// it writes "<pid>.upload_job" into `dir` (through a temporary name and a rename),
// waits for the verdict signal and writes the next job the moment the signal is
// there. It ends after `count` verdicts (at most 250), or when one does not come
// within `patience`.
class BackToBackUploader {
public:
    static BackToBackUploader start(const std::filesystem::path& dir, const std::vector<std::string>& files,
                                    int count, std::chrono::seconds patience = std::chrono::seconds(60));
    BackToBackUploader(BackToBackUploader&& other) noexcept;
    BackToBackUploader& operator=(BackToBackUploader&&) = delete;
    ~BackToBackUploader();

    pid_t pid() const { return pid_; }
    // Whether the child has ended (without reaping it).
    bool finished() const;
    // The number of verdicts the child received, or none when `limit` passed or it
    // could not start. Reaps the child.
    std::optional<int> wait(std::chrono::milliseconds limit);

private:
    BackToBackUploader() = default;
    pid_t pid_ = 0;
    bool reaped_ = false;
};

// A Unix stream socket that accepts connections and keeps what each one sent
// until its end of stream.
class SensorListener {
public:
    explicit SensorListener(std::filesystem::path path);
    ~SensorListener();
    SensorListener(const SensorListener&) = delete;
    SensorListener& operator=(const SensorListener&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The complete messages so far, one per connection, in arrival order.
    std::vector<std::string> messages() const;
    // Waits until at least `count` messages arrived.
    bool wait_for(std::size_t count, std::chrono::milliseconds limit) const;

private:
    void serve();

    std::filesystem::path path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
    std::thread thread_;
};

// A sensor socket whose listener never accepts and whose backlog is full, as a hung
// agent leaves it: a blocking connection attempt neither succeeds nor fails.
class StalledSensor {
public:
    explicit StalledSensor(std::filesystem::path path);
    StalledSensor(const StalledSensor&) = delete;
    StalledSensor& operator=(const StalledSensor&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    utils::UniqueFd listener_;
    std::vector<utils::UniqueFd> queued_;  // the connections that fill the backlog
};

}  // namespace support
