#include "base/diagnostic_allocator.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

// Start of the program image, from the linker; lets offline tools turn the report's
// return addresses into offsets in the program file.
extern "C" char __executable_start;  // NOLINT(bugprone-reserved-identifier)

namespace diagnostic_allocator {

constinit DiagnosticAllocator ALLOCATOR;

namespace {

constexpr std::size_t MALLOC_ALIGNMENT = 16;
constexpr std::uint64_t MIB = 1024 * 1024;
constexpr int BACKTRACE_FRAMES = 64;

// In front of every block of new_block, directly before the address handed out.
struct BlockHeader {
    std::uint64_t size;    // the requested (charged) size
    std::uint64_t offset;  // from the C library's block to the address handed out
};
static_assert(sizeof(BlockHeader) == MALLOC_ALIGNMENT);

bool served_by_malloc(std::size_t size, std::size_t alignment) {
    return alignment <= MALLOC_ALIGNMENT && alignment <= size;
}

// The C library's zero-size results differ between functions; one byte keeps every
// block a distinct, freeable address.
void* take_block(std::size_t size, std::size_t alignment, bool zeroed) {
    const std::size_t bytes = std::max<std::size_t>(size, 1);
    if (served_by_malloc(size, alignment)) {
        return zeroed ? std::calloc(bytes, 1) : std::malloc(bytes);
    }
    void* block = nullptr;
    if (::posix_memalign(&block, std::max<std::size_t>(alignment, sizeof(void*)), bytes) != 0) {
        return nullptr;
    }
    if (zeroed) std::memset(block, 0, bytes);
    return block;
}

// Resizing without touching the counters; null leaves `block` as it was.
void* resize_block(void* block, std::size_t old_size, std::size_t alignment,
                   std::size_t new_size) {
    if (served_by_malloc(new_size, alignment)) {
        // realloc to 0 would free the block and still return null.
        return std::realloc(block, std::max<std::size_t>(new_size, 1));
    }
    void* moved = take_block(new_size, alignment, false);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, std::min(old_size, new_size));
    std::free(block);
    return moved;
}

// Formats the report on the stack: the out-of-memory path must not touch the heap.
class StackText {
public:
    void put(std::string_view text) {
        const std::size_t n = std::min(text.size(), sizeof(buf_) - len_);
        std::memcpy(buf_ + len_, text.data(), n);
        len_ += n;
    }
    void put_decimal(std::uint64_t value) {
        char digits[20];
        std::size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n > 0 && len_ < sizeof(buf_)) buf_[len_++] = digits[--n];
    }
    void put_hex(std::uint64_t value) {
        char digits[16];
        std::size_t n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value & 0xF];
            value >>= 4;
        } while (value != 0);
        put("0x");
        while (n > 0 && len_ < sizeof(buf_)) buf_[len_++] = digits[--n];
    }
    // Errors are ignored: there is nothing left to report them to.
    void write_to_stderr() {
        std::size_t done = 0;
        while (done < len_) {
            const ssize_t n = ::write(STDERR_FILENO, buf_ + done, len_ - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        len_ = 0;
    }

private:
    char buf_[2048];
    std::size_t len_ = 0;
};

}  // namespace

bool DiagnosticAllocator::try_charge(std::uint64_t bytes) noexcept {
    std::uint64_t current = remaining_.load();
    do {
        if (current < bytes) return false;
    } while (!remaining_.compare_exchange_weak(current, current - bytes));
    return true;
}

void DiagnosticAllocator::uncharge(std::uint64_t bytes) noexcept { remaining_.fetch_add(bytes); }

void* DiagnosticAllocator::alloc(std::size_t size, std::size_t alignment) {
    if (!try_charge(size)) oom_exit(size);
    void* block = take_block(size, alignment, false);
    if (block == nullptr) uncharge(size);
    return block;
}

void* DiagnosticAllocator::alloc_zeroed(std::size_t size, std::size_t alignment) {
    if (!try_charge(size)) oom_exit(size);
    void* block = take_block(size, alignment, true);
    if (block == nullptr) uncharge(size);
    return block;
}

void DiagnosticAllocator::dealloc(void* block, std::size_t size, std::size_t /*alignment*/) {
    std::free(block);
    uncharge(size);
}

void* DiagnosticAllocator::realloc(void* block, std::size_t old_size, std::size_t alignment,
                                   std::size_t new_size) {
    if (new_size > old_size) {
        const std::uint64_t growth = new_size - old_size;
        if (!try_charge(growth)) oom_exit(new_size);
        void* moved = resize_block(block, old_size, alignment, new_size);
        if (moved == nullptr) uncharge(growth);
        return moved;
    }
    void* moved = resize_block(block, old_size, alignment, new_size);
    if (moved != nullptr) uncharge(old_size - new_size);
    return moved;
}

void* DiagnosticAllocator::new_block(std::size_t size, std::size_t alignment) {
    // The header region keeps the address handed out aligned as asked.
    const std::size_t front = std::max(alignment, MALLOC_ALIGNMENT);
    if (!try_charge(size)) oom_exit(size);
    if (size > SIZE_MAX - front) {
        uncharge(size);
        return nullptr;
    }
    auto* raw = static_cast<unsigned char*>(take_block(size + front, front, false));
    if (raw == nullptr) {
        uncharge(size);
        return nullptr;
    }
    unsigned char* user = raw + front;
    const BlockHeader header{size, front};
    std::memcpy(user - sizeof(BlockHeader), &header, sizeof header);
    return user;
}

void DiagnosticAllocator::delete_block(void* block) noexcept {
    if (block == nullptr) return;
    auto* user = static_cast<unsigned char*>(block);
    BlockHeader header;
    std::memcpy(&header, user - sizeof(BlockHeader), sizeof header);
    std::free(user - header.offset);
    uncharge(header.size);
}

bool DiagnosticAllocator::set_limit(std::uint64_t new_limit) noexcept {
    for (;;) {
        std::uint64_t current = limit_.load();
        if (new_limit >= current) {
            if (limit_.compare_exchange_strong(current, new_limit)) {
                uncharge(new_limit - current);
                return true;
            }
            continue;
        }
        const std::uint64_t cut = current - new_limit;
        if (!try_charge(cut)) return false;
        if (limit_.compare_exchange_strong(current, new_limit)) return true;
        uncharge(cut);
    }
}

std::uint64_t DiagnosticAllocator::allocated() const noexcept {
    // A consistent pair is all but certain on the first try; the bound only matters
    // while another thread keeps changing the limit, and then a near figure will do.
    constexpr int ATTEMPTS = 64;
    std::uint64_t limit = 0;
    std::uint64_t remaining = 0;
    for (int i = 0; i < ATTEMPTS; ++i) {
        limit = limit_.load();
        remaining = remaining_.load();
        if (limit_.load() == limit && limit >= remaining) return limit - remaining;
    }
    return limit >= remaining ? limit - remaining : 0;
}

void DiagnosticAllocator::write_report(std::uint64_t requested, Cause cause) noexcept {
    StackText text;
    text.put(cause == Cause::BudgetExceeded
                 ? "\nFATAL: Malvex memory limit exceeded!\nAllocated: "
                 : "\nFATAL: Malvex could not allocate memory: the system refused a request!\nAllocated: ");
    text.put_decimal(allocated() / MIB);
    text.put("MB, Limit: ");
    text.put_decimal(limit() / MIB);
    text.put("MB, Requested: ");
    text.put_decimal(requested);
    if (cause == Cause::BudgetExceeded) {
        text.put(
            " bytes\n"
            "This is equivalent to PHP's \"Allowed memory size exhausted\" error.\n"
            "To increase, raise the Vardexpro heap cap for this scan mode\n"
            "(MALWARE_SCAN_INTENSITY.resident_ram for the realtime resident,\n"
            "user_scan_ram for on-demand scans), or use the --memory CLI flag\n"
            "(e.g. --memory=2G).\n");
    } else {
        text.put(
            " bytes\n"
            "The memory budget (--memory) still covered the request: a limit of the system\n"
            "(an address-space limit such as ulimit -v, a cgroup's memory limit) or the\n"
            "host's memory ran out first.\n");
    }
    text.write_to_stderr();

    void* frames[BACKTRACE_FRAMES] = {};
    const int count = std::clamp(::backtrace(frames, BACKTRACE_FRAMES), 0, BACKTRACE_FRAMES);
    text.put("OOM-BT base=");
    text.put_hex(reinterpret_cast<std::uintptr_t>(&__executable_start));
    text.put(" frames=");
    text.put_decimal(static_cast<std::uint64_t>(count));
    text.put(" v" MALVEX_VERSION "\n");
    for (int i = 0; i < count; ++i) {
        text.put("OOM-BT ");
        text.put_hex(reinterpret_cast<std::uintptr_t>(frames[i]));
        text.put("\n");
    }
    text.write_to_stderr();
}

void DiagnosticAllocator::report_oom(std::uint64_t requested) noexcept {
    if (reporting_.exchange(true)) return;
    write_report(requested, Cause::BudgetExceeded);
    reporting_.store(false);
}

void DiagnosticAllocator::oom_exit(std::uint64_t requested) noexcept {
    end_process(requested, Cause::BudgetExceeded);
}

void DiagnosticAllocator::refused_exit(std::uint64_t requested) noexcept {
    end_process(requested, Cause::SystemRefused);
}

void DiagnosticAllocator::end_process(std::uint64_t requested, Cause cause) noexcept {
    if (const OomExitHook hook = oom_exit_hook_.load()) hook();
    // The flag stays claimed: the process is ending, and a thread that breaches the
    // budget after this report has finished must not print a second one.
    if (!reporting_.exchange(true)) write_report(requested, cause);
    ::_exit(7);
}

void warm_up_unwinder() noexcept {
    void* frames[2] = {};
    ::backtrace(frames, 2);
}

}  // namespace diagnostic_allocator
