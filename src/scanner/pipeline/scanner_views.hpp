#pragma once
// The normalised view of one buffer, the view the signatures are matched in; defined
// in scanner_views.cpp. Safe from any thread: the working buffers are the calling
// thread's.

#include <string>
#include <string_view>

namespace scanner {

// The normalised view of one buffer; the hints say what the caller already knows.
std::string normalize_content_with_hints(std::string_view content, bool deobfuscated, bool php, bool html);
// The same into `out` (which must not hold `content`), with the steps written to
// the calling thread's view buffers, so that a scan thread's views allocate
// nothing once those have grown; a buffer left above VIEW_BUFFER_KEEP_BYTES by
// a big file is released before it returns.
void normalize_content_with_hints_into(std::string_view content, bool deobfuscated, bool php, bool html,
                                       std::string& out);

}  // namespace scanner
