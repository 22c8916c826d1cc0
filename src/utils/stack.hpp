#pragma once
// utils::stack: on-demand stack growth for the recursive walks of the PHP sandbox (the
// parser, the evaluator, the library's nested-data routines). A recursive rule wraps
// its body in maybe_grow; when the thread's stack is nearly used up, the body runs on
// a fresh segment instead of overflowing:
//
//   return utils::stack::grow([&] { return parse_level(); });
//
// Segments come from mmap, not from the heap that a run's memory budget charges, with
// a guard page below each; a thread keeps up to two free segments for reuse. The
// bounds of the stack the thread is running on are cached per thread, so the check on
// the fast path is one comparison of the frame address.
//
// A segment is left by returning from the function: an exception thrown on it is
// carried over and rethrown on the caller's stack. Nothing may switch stacks in any
// other way (no longjmp out of a segment). Builds with AddressSanitizer tell it of
// each switch.
//
// Threads: every thread has its own bounds and free segments; nothing is shared.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace utils::stack {

// Grow when less than this is left of the current stack.
inline constexpr std::size_t RED_ZONE = 64 * 1024;
// The size of a segment added by grow().
inline constexpr std::size_t SEGMENT_SIZE = 2 * 1024 * 1024;

namespace detail {

// The lowest address the code running on this thread may use: the end of the
// thread's own stack, or of the segment it runs on. Null until init_bounds has run.
extern thread_local char* stack_low;

// Runs fn(arg) on a segment of at least `segment_size` bytes.
void run_on_segment(std::size_t segment_size, void (*fn)(void*), void* arg);
// Learns the thread's stack bounds; false when they cannot be determined.
bool init_bounds();

inline char* frame_address() { return static_cast<char*>(__builtin_frame_address(0)); }

}  // namespace detail

// The bytes left between the current frame and the end of the stack the thread runs
// on (a segment included); nullopt when that cannot be determined.
inline std::optional<std::size_t> remaining() {
    if (detail::stack_low == nullptr && !detail::init_bounds()) return std::nullopt;
    char* const here = detail::frame_address();
    return here > detail::stack_low ? static_cast<std::size_t>(here - detail::stack_low) : 0;
}

// Runs fn() here when at least `red_zone` bytes of stack remain, else on a new segment
// of `segment_size` bytes, and returns its result.
template <class F>
decltype(auto) maybe_grow(std::size_t red_zone, std::size_t segment_size, F&& fn) {
    using R = std::invoke_result_t<F&>;
    const auto low = reinterpret_cast<std::uintptr_t>(detail::stack_low);
    if (low != 0 && reinterpret_cast<std::uintptr_t>(detail::frame_address()) - low > red_zone &&
        reinterpret_cast<std::uintptr_t>(detail::frame_address()) > low)
        return fn();
    if (const auto left = remaining(); left && *left >= red_zone) return fn();
    using Fn = std::remove_reference_t<F>;
    struct Call {
        Fn* fn;
        std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
        std::exception_ptr error;
        static void run(void* self) {
            auto& call = *static_cast<Call*>(self);
            try {
                if constexpr (std::is_void_v<R>) {
                    (*call.fn)();
                    call.result.emplace(true);
                } else {
                    call.result.emplace((*call.fn)());
                }
            } catch (...) {
                call.error = std::current_exception();
            }
        }
    };
    Call call{&fn, std::nullopt, nullptr};
    detail::run_on_segment(segment_size, &Call::run, &call);
    if (call.error) std::rethrow_exception(call.error);
    if constexpr (!std::is_void_v<R>) return R(std::move(*call.result));
}

template <class F>
decltype(auto) grow(F&& fn) {
    return maybe_grow(RED_ZONE, SEGMENT_SIZE, std::forward<F>(fn));
}

// How many free segments the calling thread keeps for reuse (for tests).
std::size_t cached_segments();

}  // namespace utils::stack
