// The scanner's replacement of the whole global operator new/delete family: every
// allocation is charged against diagnostic_allocator::ALLOCATOR. A budget breach ends
// the process with exit code 7 inside new_block, for the nothrow forms too: the
// budget is fatal by design. When the C library itself fails, the throwing forms end
// the process with the same status (nothing in the scanner expects std::bad_alloc)
// and a report that names the refusal, not a breach; the nothrow forms return null
// as the language requires.
//
// Every release, sized or not, gives back the size recorded in the block's header,
// so a size passed to a sized delete is not needed.

#include <cstddef>
#include <new>

#include "base/diagnostic_allocator.hpp"

namespace {

using diagnostic_allocator::ALLOCATOR;

void* allocate_or_exit(std::size_t size, std::size_t alignment) {
    void* block = ALLOCATOR.new_block(size, alignment);
    if (block == nullptr) ALLOCATOR.refused_exit(size);
    return block;
}

constexpr std::size_t DEFAULT_ALIGNMENT = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

}  // namespace

void* operator new(std::size_t size) { return allocate_or_exit(size, DEFAULT_ALIGNMENT); }
void* operator new[](std::size_t size) { return allocate_or_exit(size, DEFAULT_ALIGNMENT); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocate_or_exit(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocate_or_exit(size, static_cast<std::size_t>(alignment));
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return ALLOCATOR.new_block(size, DEFAULT_ALIGNMENT);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return ALLOCATOR.new_block(size, DEFAULT_ALIGNMENT);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return ALLOCATOR.new_block(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
    return ALLOCATOR.new_block(size, static_cast<std::size_t>(alignment));
}

void operator delete(void* block) noexcept { ALLOCATOR.delete_block(block); }
void operator delete[](void* block) noexcept { ALLOCATOR.delete_block(block); }
void operator delete(void* block, std::size_t) noexcept { ALLOCATOR.delete_block(block); }
void operator delete[](void* block, std::size_t) noexcept { ALLOCATOR.delete_block(block); }
void operator delete(void* block, std::align_val_t) noexcept { ALLOCATOR.delete_block(block); }
void operator delete[](void* block, std::align_val_t) noexcept { ALLOCATOR.delete_block(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
    ALLOCATOR.delete_block(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
    ALLOCATOR.delete_block(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    ALLOCATOR.delete_block(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    ALLOCATOR.delete_block(block);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    ALLOCATOR.delete_block(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    ALLOCATOR.delete_block(block);
}
