#include "views/content_views_dump.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "utils/text.hpp"

namespace views::content_views {

namespace {

// The strict JSON writer throws on invalid UTF-8, so byte members must pass through here first.
nlohmann::json text_of(std::string_view bytes) { return utils::decode_utf8_lossy(bytes); }

// Null means never recorded; a recorded empty text becomes an empty string instead.
nlohmann::json optional_text_of(const std::optional<std::string>& bytes) {
    return bytes ? text_of(*bytes) : nlohmann::json(nullptr);
}

}  // namespace

std::string ContentViews::to_json() const {
    // nlohmann::json keeps object members in a std::map, so the output is in
    // ascending byte order of the keys whatever the insertion order.
    nlohmann::json views = nlohmann::json::object();
    views["deobfuscated_normalized"] = optional_text_of(deobfuscated_normalized);
    views["raw"] = text_of(raw);
    views["raw_goto_unwrapped_normalized"] = optional_text_of(raw_goto_unwrapped_normalized);
    views["raw_normalized"] = text_of(raw_normalized);
    views["vm_eval_normalized"] = optional_text_of(vm_eval_normalized);

    nlohmann::json doc = nlohmann::json::object();
    doc["content_type"] = std::string(content_type);
    // Tests presence, not content, so even an empty recorded view makes this true.
    doc["deobfuscated"] = deobfuscated_normalized.has_value() || vm_eval_normalized.has_value() ||
                          raw_goto_unwrapped_normalized.has_value();
    // Already decoded by for_file; code that sets path directly must keep it valid UTF-8.
    doc["path"] = path;
    doc["size"] = size;
    doc["views"] = std::move(views);
    // Every string is valid UTF-8 by now, so the default (strict) writer cannot throw.
    return doc.dump(2);
}

ContentViews ContentViews::for_file(std::string_view path, std::string_view raw) {
    ContentViews views;
    views.path = utils::decode_utf8_lossy(path);
    views.raw = std::string(raw);
    // Counts the original bytes, so it can differ from the length of the decoded text, where
    // U+FFFD takes three bytes.
    views.size = raw.size();
    return views;
}

void record_normalization(ContentViews* views, bool is_php, bool is_html, bool was_deobfuscated,
                          std::string_view pre_deobfuscation_normalized, std::string_view normalized) {
    if (views == nullptr) return;
    // content_type is a non-owning view, which is sound here because string literals live for the
    // whole program.
    views->content_type = is_php ? "php" : is_html ? "html" : "other";
    if (was_deobfuscated) {
        views->raw_normalized = std::string(pre_deobfuscation_normalized);
        views->deobfuscated_normalized = std::string(normalized);
    } else {
        views->raw_normalized = std::string(normalized);
        views->deobfuscated_normalized.reset();
    }
}

void record_deobfuscated_normalized(ContentViews* views, std::string_view bytes) {
    if (views != nullptr) views->deobfuscated_normalized = std::string(bytes);
}

void record_vm_eval_normalized(ContentViews* views, std::string_view bytes) {
    if (views != nullptr) views->vm_eval_normalized = std::string(bytes);
}

void record_goto_unwrapped_normalized(ContentViews* views, std::string_view bytes) {
    if (views != nullptr) views->raw_goto_unwrapped_normalized = std::string(bytes);
}

}  // namespace views::content_views
