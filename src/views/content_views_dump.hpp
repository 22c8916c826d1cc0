#pragma once
// views::content_views: shows an operator the intermediate texts the content core
// scans for one file (normalised, deobfuscated, eval payload, goto-unwrapped), to
// explain why a signature matched or missed.
//
//   auto views = content_views::ContentViews::for_file(path, bytes);
//   scanner.scan_content(bytes, path, extension, &views);  // the core calls the record_* hooks
//   fmt::print("{}\n", views.to_json());
//
// The capture is a sink the caller owns and hands to the one scan that fills it;
// ordinary scans pass none, and each hook then costs one null test and copies
// nothing. Byte views passed to the hooks are copied; the caller keeps ownership.
// Not shared between threads: only the scan it was handed to writes it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace views::content_views {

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

    // A capture for the file at `path` (its bytes) whose content is `raw`, with
    // nothing recorded yet.
    static ContentViews for_file(std::string_view path, std::string_view raw);

    // The JSON document, indented by two spaces, without a trailing line feed. Keys
    // are sorted by bytes at both levels; every byte view is decoded lossily as
    // UTF-8 and absent optional views are null.
    std::string to_json() const;
};

// Recording hooks for the content core, called with the scan's capture, which may
// be null (no capture: nothing is recorded). A later call of the same hook replaces
// the earlier value.

// content_type: "php" if PHP, else "html" if HTML, else "other". When deobfuscated,
// raw_normalized takes the pre-deobfuscation text and deobfuscated_normalized the
// normalised text; otherwise raw_normalized takes the normalised text and
// deobfuscated_normalized is cleared.
void record_normalization(ContentViews* views, bool is_php, bool is_html, bool was_deobfuscated,
                          std::string_view pre_deobfuscation_normalized, std::string_view normalized);

// The normalised view produced by inline expansion of encoded eval payloads, when
// the expansion changed it.
void record_deobfuscated_normalized(ContentViews* views, std::string_view bytes);

void record_vm_eval_normalized(ContentViews* views, std::string_view bytes);

void record_goto_unwrapped_normalized(ContentViews* views, std::string_view bytes);

}  // namespace views::content_views
