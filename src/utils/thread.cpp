/*
 * Runs a caller's function on a pthread and carries its outcome back to whoever joins.
 * spawn_thread puts the name and function in a shared State, passes one reference to the new
 * thread and keeps the other in the returned JoinHandle. thread_main runs the function and records
 * an escaping exception in State, where join() picks it up once the thread has ended. Dropping or
 * overwriting a handle detaches its thread instead of waiting for it.
 */
#include "utils/thread.hpp"

#include <cxxabi.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

namespace utils {

// Shared by the handle and the thread, so a detached thread keeps it alive.
struct JoinHandle::State {
    std::string name;
    std::function<void()> fn;
    std::optional<std::string> panic;  // written by the thread, read after the join
};

namespace {

// Linux allows 16 bytes including the terminating NUL; a longer name would be rejected, not
// shortened.
constexpr std::size_t THREAD_NAME_MAX = 15;

void* thread_main(void* arg) {
    // The thread's own reference; the handle may already be gone.
    std::shared_ptr<JoinHandle::State> state(
        std::move(*static_cast<std::shared_ptr<JoinHandle::State>*>(arg)));
    delete static_cast<std::shared_ptr<JoinHandle::State>*>(arg);

    ::pthread_setname_np(::pthread_self(), state->name.c_str());
    try {
        state->fn();
    } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must keep unwinding
    } catch (const std::exception& e) {
        state->panic = e.what();
    } catch (...) {
        state->panic = "unknown panic";
    }
    // Whatever the function captured goes now, not when the last handle does.
    state->fn = nullptr;
    return nullptr;
}

// With 4096-byte pages and a 16384-byte minimum, a request for 100000 becomes 102400, which is 25
// pages.
std::size_t usable_stack_size(std::size_t requested) {
    const auto minimum = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t bytes = std::max(requested, minimum);
    return (bytes + page - 1) / page * page;
}

}  // namespace

JoinHandle::JoinHandle(pthread_t thread, std::shared_ptr<State> state)
    : thread_(thread), joinable_(true), state_(std::move(state)) {}

// The source gives up joinable_, so just one of the two handles can later join or detach the
// thread.
JoinHandle::JoinHandle(JoinHandle&& other) noexcept
    : thread_(other.thread_),
      joinable_(std::exchange(other.joinable_, false)),
      state_(std::move(other.state_)) {}

JoinHandle& JoinHandle::operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
        detach();
        thread_ = other.thread_;
        joinable_ = std::exchange(other.joinable_, false);
        state_ = std::move(other.state_);
    }
    return *this;
}

JoinHandle::~JoinHandle() { detach(); }

void JoinHandle::detach() {
    if (joinable_) ::pthread_detach(thread_);
    joinable_ = false;
    state_.reset();
}

std::expected<void, std::string> JoinHandle::join() {
    if (!joinable_) return std::unexpected(std::string("thread already joined or detached"));
    // Cleared before the wait, so a failed pthread_join is not tried again and the destructor does
    // not detach the same thread.
    joinable_ = false;
    if (const int rc = ::pthread_join(thread_, nullptr); rc != 0) {
        state_.reset();
        return std::unexpected(std::system_category().message(rc));
    }
    // No lock is needed: pthread_join has returned, so the thread's write to panic happened before
    // this read.
    std::optional<std::string> panic = std::move(state_->panic);
    state_.reset();
    if (panic) return std::unexpected(std::move(*panic));
    return {};
}

std::expected<JoinHandle, std::error_code> spawn_thread(std::string_view name,
                                                        std::size_t stack_bytes,
                                                        std::function<void()> fn) {
    auto state = std::make_shared<JoinHandle::State>();
    state->name = std::string(name.substr(0, THREAD_NAME_MAX));
    state->fn = std::move(fn);

    pthread_attr_t attr;
    if (const int rc = ::pthread_attr_init(&attr); rc != 0) {
        return std::unexpected(std::error_code(rc, std::system_category()));
    }
    int rc = 0;
    if (stack_bytes != 0) rc = ::pthread_attr_setstacksize(&attr, usable_stack_size(stack_bytes));
    pthread_t thread{};
    // pthread_create passes a single void*, so the thread's reference travels in a heap-allocated
    // holder. thread_main deletes it; if no thread starts, the error path below does.
    auto* arg = new std::shared_ptr<JoinHandle::State>(state);
    if (rc == 0) rc = ::pthread_create(&thread, &attr, thread_main, arg);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete arg;
        return std::unexpected(std::error_code(rc, std::system_category()));
    }
    return JoinHandle(thread, std::move(state));
}

}  // namespace utils
