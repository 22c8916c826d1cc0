#pragma once
// scanner::content_views: shows an operator the intermediate texts the content core
// scans for one file (normalised, deobfuscated, eval payload, goto-unwrapped), to
// explain why a signature matched or missed.
//
//   content_views::begin_for(path, bytes);
//   scanner.scan_content(...);            // the core calls the record_* hooks
//   auto views = content_views::take();   // capture over
//   fmt::print("{}\n", views->to_json());
//
// Everything is per thread and lock-free: a capture lives on the thread that called
// `begin_for` and only that thread's hooks fill it. Without an active capture each
// hook is one thread-local test and copies nothing, so ordinary scans pay nothing
// else. Byte views passed to the hooks are copied; the caller keeps ownership.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace scanner::content_views {

// The views of one file. Byte members hold arbitrary bytes (not necessarily UTF-8).
struct ContentViews {
    std::string path;  // display text: invalid UTF-8 replaced by U+FFFD
    std::string raw;   // the file content as read
    std::string raw_normalized;  // before any deobfuscation; empty until recorded
    // After sandbox deobfuscation, or after inline expansion of encoded evals when
    // that changed the normalised text.
    std::optional<std::string> deobfuscated_normalized;
    std::optional<std::string> vm_eval_normalized;
    std::optional<std::string> raw_goto_unwrapped_normalized;
    std::string_view content_type;  // "php", "html", "other"; empty until recorded
    std::uint64_t size = 0;         // length of `raw`

    // The JSON document, indented by two spaces, without a trailing line feed. Keys
    // are sorted by bytes at both levels; every byte view is decoded lossily as
    // UTF-8 and absent optional views are null.
    std::string to_json() const;
};

// Starts a fresh capture on this thread, discarding any previous one. `path` is the
// file path as bytes.
void begin_for(std::string_view path, std::string_view raw);

// Ends this thread's capture and returns it; nothing when none was active.
std::optional<ContentViews> take();

namespace detail {
// Set exactly while this thread has a capture; trivial so reading it needs no
// thread-local initialisation guard.
extern constinit thread_local bool CAPTURING;

void record_normalization(bool is_php, bool is_html, bool was_deobfuscated,
                          std::string_view pre_deobfuscation_normalized,
                          std::string_view normalized);
void record_deobfuscated_normalized(std::string_view bytes);
void record_vm_eval_normalized(std::string_view bytes);
void record_goto_unwrapped_normalized(std::string_view bytes);
}  // namespace detail

// Recording hooks for the content core, called on the scanning thread. A later call
// of the same hook replaces the earlier value.

// content_type: "php" if PHP, else "html" if HTML, else "other". When deobfuscated,
// raw_normalized takes the pre-deobfuscation text and deobfuscated_normalized the
// normalised text; otherwise raw_normalized takes the normalised text and
// deobfuscated_normalized is cleared.
inline void record_normalization(bool is_php, bool is_html, bool was_deobfuscated,
                                 std::string_view pre_deobfuscation_normalized,
                                 std::string_view normalized) {
    if (detail::CAPTURING) {
        detail::record_normalization(is_php, is_html, was_deobfuscated,
                                     pre_deobfuscation_normalized, normalized);
    }
}

// The normalised view produced by inline expansion of encoded eval payloads, when
// the expansion changed it.
inline void record_deobfuscated_normalized(std::string_view bytes) {
    if (detail::CAPTURING) detail::record_deobfuscated_normalized(bytes);
}

inline void record_vm_eval_normalized(std::string_view bytes) {
    if (detail::CAPTURING) detail::record_vm_eval_normalized(bytes);
}

inline void record_goto_unwrapped_normalized(std::string_view bytes) {
    if (detail::CAPTURING) detail::record_goto_unwrapped_normalized(bytes);
}

}  // namespace scanner::content_views
