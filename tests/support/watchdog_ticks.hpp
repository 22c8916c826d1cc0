#pragma once
// The resident watchdog thread's ticks, passed one at a time by a test, for tests of
// "the loop did not move, so no ping": the thread's clock moves by one tick at each,
// so what it sees never rests on how soon a loaded machine runs it.
//
//   support::WatchdogTicks ticks(shutdown_flag);
//   auto thread = systemd.spawn_watchdog_thread(shutdown_flag, progress, ticks.hooks());
//   ASSERT_TRUE(ticks.step());   // one tick done: any ping it sent is in the socket
//
// Setting the shutdown flag lets the thread run free, so that it can end.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "resident/systemd.hpp"

namespace support {

class WatchdogTicks {
public:
    explicit WatchdogTicks(std::shared_ptr<std::atomic<bool>> shutdown) : shutdown_(std::move(shutdown)) {}

    resident::systemd::WatchdogHooks hooks() {
        resident::systemd::WatchdogHooks out;
        out.now = [this] {
            const std::lock_guard lock(mutex_);
            return clock_;
        };
        out.wait = [this](std::chrono::microseconds tick) {
            std::unique_lock lock(mutex_);
            const int mine = ++arrivals_;
            changed_.notify_all();
            // The daemon's end sets the flag without telling: look at it now and then.
            while (passed_ < mine && !shutdown_->load()) changed_.wait_for(lock, std::chrono::milliseconds(5));
            clock_ += tick;
        };
        return out;
    }

    // Lets one tick through; returns once the thread has done all it does for it and
    // waits again. False when the thread did not come back within a limit only a broken daemon reaches.
    bool step() {
        std::unique_lock lock(mutex_);
        const auto waiting = [this] { return arrivals_ == passed_ + 1; };
        if (!changed_.wait_for(lock, std::chrono::seconds(60), waiting)) return false;
        ++passed_;
        changed_.notify_all();
        return changed_.wait_for(lock, std::chrono::seconds(60), waiting);
    }

private:
    std::shared_ptr<std::atomic<bool>> shutdown_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::chrono::steady_clock::time_point clock_{};
    int arrivals_ = 0;
    int passed_ = 0;
};

}  // namespace support
