#pragma once
// The per-thread caches of a scan worker: the buffer that file contents are read
// into and the buffers of the content views, reused from file to file. What a file's
// scan notes travels with its result instead, and its decision records go to the
// statistics its caller hands down (file_records.hpp).
//
// Threads: each thread has its own buffers, made on first use.

#include <cstddef>
#include <string>

#include "views/view_buffers.hpp"

namespace scanner {

// A buffer larger than this is freed when it comes back rather than kept: one big
// file must not leave every thread holding its size for the rest of the scan.
inline constexpr std::size_t RETAINED_CONTENT_BYTES = 2 * 1024 * 1024;

// The string a file's content is read into: the one this thread gave back last,
// emptied but with its capacity, or a new one. Reading every file into the same
// memory spares the heap (and its lock) an allocation and a release per file.
//
//   std::string bytes = take_content_buffer();
//   ... read and scan ...
//   return_content_buffer(std::move(bytes));
std::string take_content_buffer();
// Keeps `buffer` for the next take on this thread when its capacity is at most
// RETAINED_CONTENT_BYTES and more than that of the buffer kept already; frees it
// otherwise. The memory kept stays charged to the memory budget like any other.
void return_content_buffer(std::string buffer);

// This thread's content-view buffers, reused from file to file (view_buffers.hpp);
// like the content buffer, one per thread, made on first use.
views::ViewBuffers& view_buffers();

}  // namespace scanner
