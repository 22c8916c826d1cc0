#pragma once
// utils::BoundedChannel: a fixed-capacity queue between producer and consumer threads.
// Producers either try once (and learn that it is full) or wait for a slot; consumers
// wait for an item. close() lets consumers take what is queued and then see the end.
//
//   utils::BoundedChannel<Job> jobs(10);
//   if (jobs.try_send(std::move(job)) == utils::SendResult::Full) drop(job);
//   while (auto job = jobs.receive()) run(*job);   // none: closed and empty
//
// Threads: any number of producers and consumers; every member is thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace utils {

enum class SendResult { Sent, Full, Closed };

template <typename T>
class BoundedChannel {
public:
    explicit BoundedChannel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    // One attempt; on Full or Closed `item` is left as it was.
    SendResult try_send(T& item) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return SendResult::Closed;
            if (items_.size() >= capacity_) return SendResult::Full;
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
        return SendResult::Sent;
    }

    // The next item, waiting for one; none once the channel is closed and empty.
    std::optional<T> receive() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return closed_ || !items_.empty(); });
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    bool closed_ = false;
};

}  // namespace utils
