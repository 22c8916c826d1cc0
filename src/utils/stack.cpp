#include "utils/stack.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define MALVEX_STACK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MALVEX_STACK_ASAN 1
#endif
#endif

#ifdef MALVEX_STACK_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

#if !defined(__x86_64__) || !defined(__linux__)
#error "utils::stack switches stacks on x86-64 Linux only"
#endif

// Calls fn(arg) with the stack pointer set to `top` (16-byte aligned) and comes back
// on the caller's stack. The frame pointer keeps the caller's stack pointer, and the
// call frame information says so, so that unwinders walk from the segment back into
// the caller.
extern "C" void malvex_stack_call_on(void* top, void (*fn)(void*), void* arg);
asm(R"(
    .text
    .globl malvex_stack_call_on
    .hidden malvex_stack_call_on
    .type malvex_stack_call_on, @function
malvex_stack_call_on:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    movq %rdi, %rsp
    movq %rdx, %rdi
    callq *%rsi
    movq %rbp, %rsp
    popq %rbp
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size malvex_stack_call_on, .-malvex_stack_call_on
)");

namespace utils::stack {

namespace detail {

thread_local char* stack_low = nullptr;

namespace {

// Below the lowest address we report, so that signal frames and the code between two
// checks never reach the guard page.
constexpr std::size_t GUARD_MARGIN = 16 * 1024;
constexpr std::size_t MAX_CACHED = 2;

std::size_t page_size() {
    static const std::size_t size = [] {
        const long v = sysconf(_SC_PAGESIZE);
        return v > 0 ? static_cast<std::size_t>(v) : std::size_t{4096};
    }();
    return size;
}

struct Segment {
    char* base = nullptr;   // the mapping, guard page first
    std::size_t size = 0;   // of the mapping
    char* usable_low() const { return base + page_size(); }
    char* top() const { return base + size; }
};

// The free segments of this thread, unmapped when the thread ends.
struct SegmentCache {
    std::array<Segment, MAX_CACHED> free{};
    std::size_t count = 0;
    ~SegmentCache() {
        for (std::size_t i = 0; i < count; ++i) munmap(free[i].base, free[i].size);
    }
};
thread_local SegmentCache cache;

Segment take_segment(std::size_t usable) {
    const std::size_t page = page_size();
    const std::size_t size = (usable + page - 1) / page * page + page;
    for (std::size_t i = cache.count; i-- > 0;) {
        if (cache.free[i].size == size) {
            const Segment found = cache.free[i];
            cache.free[i] = cache.free[--cache.count];
            return found;
        }
    }
    void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                     -1, 0);
    if (mem == MAP_FAILED) throw std::bad_alloc();
    Segment seg{static_cast<char*>(mem), size};
    if (mprotect(seg.base, page, PROT_NONE) != 0) {
        munmap(seg.base, seg.size);
        throw std::bad_alloc();
    }
    return seg;
}

void give_back(const Segment& seg) {
#ifdef MALVEX_STACK_ASAN
    // Frames left poisoned by the run must not fail the next user of the segment.
    ASAN_UNPOISON_MEMORY_REGION(seg.usable_low(), seg.size - page_size());
#endif
    if (cache.count < MAX_CACHED) {
        cache.free[cache.count++] = seg;
        return;
    }
    munmap(seg.base, seg.size);
}

struct Trampoline {
    void (*fn)(void*);
    void* arg;
#ifdef MALVEX_STACK_ASAN
    const void* caller_bottom = nullptr;
    std::size_t caller_size = 0;
    void* fake_stack = nullptr;
    const void* segment_bottom = nullptr;
    std::size_t segment_size = 0;
#endif
};

void on_segment(void* self) {
    auto& t = *static_cast<Trampoline*>(self);
#ifdef MALVEX_STACK_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &t.caller_bottom, &t.caller_size);
#endif
    // fn never throws: maybe_grow catches and carries exceptions across.
    t.fn(t.arg);
#ifdef MALVEX_STACK_ASAN
    // Null: the segment's fake frames end with it.
    __sanitizer_start_switch_fiber(nullptr, t.caller_bottom, t.caller_size);
#endif
}

}  // namespace

bool init_bounds() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
    void* addr = nullptr;
    std::size_t size = 0;
    const bool ok = pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr && size > GUARD_MARGIN;
    pthread_attr_destroy(&attr);
    if (!ok) return false;
    stack_low = static_cast<char*>(addr) + GUARD_MARGIN;
    return true;
}

void run_on_segment(std::size_t segment_size, void (*fn)(void*), void* arg) {
    const Segment seg = take_segment(segment_size);
    char* const saved_low = stack_low;
    stack_low = seg.usable_low() + GUARD_MARGIN;
    Trampoline t{fn, arg};
    char* const top = seg.top() - 64;  // 16-byte aligned: the mapping is page-aligned
#ifdef MALVEX_STACK_ASAN
    __sanitizer_start_switch_fiber(&t.fake_stack, seg.usable_low(), static_cast<std::size_t>(seg.top() - seg.usable_low()));
#endif
    malvex_stack_call_on(top, &on_segment, &t);
#ifdef MALVEX_STACK_ASAN
    __sanitizer_finish_switch_fiber(t.fake_stack, nullptr, nullptr);
#endif
    stack_low = saved_low;
    give_back(seg);
}

}  // namespace detail

std::size_t cached_segments() { return detail::cache.count; }

}  // namespace utils::stack
