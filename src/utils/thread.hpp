#pragma once
// utils::spawn_thread: named threads with a chosen stack size, over pthreads. Deep
// recursion (the PHP front end and evaluator) needs stacks larger than the default,
// and thread names show up in ps, top and core dumps.
//
//   auto handle = utils::spawn_thread("scanner", 8 << 20, [&] { run_scan(); });
//   if (!handle) return fail(handle.error());
//   if (auto joined = handle->join(); !joined) log("Scanner thread panicked: {}", joined.error());
//
// An exception escaping the thread's function is caught in that thread and reported
// by join() as an error holding its message ("unknown panic" when it is not a
// std::exception). A handle dropped without join() detaches the thread, which then
// runs to its end on its own.

#include <pthread.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace utils {

// Owns one thread until join() or destruction. Movable, not copyable; one thread
// at a time may use a handle.
class JoinHandle {
public:
    struct State;

    JoinHandle(pthread_t thread, std::shared_ptr<State> state);
    JoinHandle(const JoinHandle&) = delete;
    JoinHandle& operator=(const JoinHandle&) = delete;
    JoinHandle(JoinHandle&& other) noexcept;
    JoinHandle& operator=(JoinHandle&& other) noexcept;
    ~JoinHandle();

    bool joinable() const { return joinable_; }
    // Waits for the thread. The error is the message of the exception that ended it,
    // or a text saying the handle had no thread to wait for.
    std::expected<void, std::string> join();

private:
    void detach();

    pthread_t thread_{};
    bool joinable_ = false;
    std::shared_ptr<State> state_;
};

// Starts `fn` on a new thread named `name` (cut to the 15 bytes the kernel keeps).
// `stack_bytes` of 0 keeps the system's default stack size; other values are raised
// to the system minimum and rounded up to whole pages. The error is the system's
// reason the thread could not be created.
std::expected<JoinHandle, std::error_code> spawn_thread(std::string_view name,
                                                        std::size_t stack_bytes,
                                                        std::function<void()> fn);

}  // namespace utils
