/*
 * Each thread has one slot for a spare content string and one set of view buffers; a take empties
 * the slot until a return refills it.
 */
#include "scanner/thread_state.hpp"

#include <utility>

namespace scanner {

namespace {
thread_local std::string retained_content;
thread_local views::ViewBuffers view_buffers_of_thread;
}  // namespace

std::string take_content_buffer() {
    return std::exchange(retained_content, std::string());
}

void return_content_buffer(std::string buffer) {
    // With 1 MiB kept, a returned 512 KiB buffer is dropped and a 2 MiB one replaces it.
    if (buffer.capacity() > RETAINED_CONTENT_BYTES || buffer.capacity() <= retained_content.capacity()) return;
    buffer.clear();
    retained_content = std::move(buffer);
}

views::ViewBuffers& view_buffers() { return view_buffers_of_thread; }

}  // namespace scanner
