#pragma once
// views::ViewBuffers: the strings the content views write their steps into, kept
// by a scan thread from one file to the next so that a view costs no allocation once
// the buffers have grown to the thread's usual file size.
//
//   ViewBuffers& buffers = view_buffers();  // the calling thread's (thread_state.hpp)
//   normalize::normalize_like_php_into(text, out, buffers);
//   buffers.release_oversized();            // after the file
//
// A view uses the buffers only while it runs: what they hold afterwards is garbage.
// Not shared between threads.

#include <cstddef>
#include <string>

namespace views {

// A buffer that grew past this after one big file is given back to the allocator.
inline constexpr std::size_t VIEW_BUFFER_KEEP_BYTES = std::size_t{4} << 20;

struct ViewBuffers {
    std::string first;   // the views' steps read one of these and write the other
    std::string second;
    std::string third;   // never touched by a view: the caller's, between views
    std::string output;  // an output string handed back by its user, for the next file

    // Frees every buffer whose capacity is above `keep` bytes.
    void release_oversized(std::size_t keep = VIEW_BUFFER_KEEP_BYTES) {
        for (std::string* s : {&first, &second, &third, &output}) {
            if (s->capacity() > keep) std::string().swap(*s);
        }
    }
};

}  // namespace views
