#include "views/content_views_dump.hpp"

#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "utils/error.hpp"
#include "utils/text.hpp"

namespace scanner::content_views {

namespace detail {
constinit thread_local bool CAPTURING = false;
}  // namespace detail

namespace {

// Owns the capture and frees it if the thread ends mid-capture. Touched only when
// a capture starts, ends or is being filled, never on the idle hook path.
thread_local std::unique_ptr<ContentViews> t_capture;
constinit thread_local bool t_borrowed = false;

// Single-writer borrow of the thread's slot. The hooks never nest, so finding the
// slot borrowed means the pipeline is broken; carrying on could corrupt the views.
class SlotBorrow {
public:
    SlotBorrow() {
        if (t_borrowed) utils::fatal("content views capture is already borrowed");
        t_borrowed = true;
    }
    ~SlotBorrow() { t_borrowed = false; }
    SlotBorrow(const SlotBorrow&) = delete;
    SlotBorrow& operator=(const SlotBorrow&) = delete;
};

nlohmann::json text_of(std::string_view bytes) { return utils::decode_utf8_lossy(bytes); }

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
    doc["deobfuscated"] = deobfuscated_normalized.has_value() || vm_eval_normalized.has_value() ||
                          raw_goto_unwrapped_normalized.has_value();
    doc["path"] = path;
    doc["size"] = size;
    doc["views"] = std::move(views);
    // Every string is valid UTF-8 by now, so the default (strict) writer cannot throw.
    return doc.dump(2);
}

void begin_for(std::string_view path, std::string_view raw) {
    auto views = std::make_unique<ContentViews>();
    views->path = utils::decode_utf8_lossy(path);
    views->raw = std::string(raw);
    views->size = raw.size();
    t_capture = std::move(views);
    detail::CAPTURING = true;
}

std::optional<ContentViews> take() {
    SlotBorrow borrow;
    detail::CAPTURING = false;
    std::unique_ptr<ContentViews> views = std::exchange(t_capture, nullptr);
    if (!views) return std::nullopt;
    return std::move(*views);
}

namespace detail {

void record_normalization(bool is_php, bool is_html, bool was_deobfuscated,
                          std::string_view pre_deobfuscation_normalized,
                          std::string_view normalized) {
    SlotBorrow borrow;
    if (!t_capture) return;
    ContentViews& views = *t_capture;
    views.content_type = is_php ? "php" : is_html ? "html" : "other";
    if (was_deobfuscated) {
        views.raw_normalized = std::string(pre_deobfuscation_normalized);
        views.deobfuscated_normalized = std::string(normalized);
    } else {
        views.raw_normalized = std::string(normalized);
        views.deobfuscated_normalized.reset();
    }
}

void record_deobfuscated_normalized(std::string_view bytes) {
    SlotBorrow borrow;
    if (t_capture) t_capture->deobfuscated_normalized = std::string(bytes);
}

void record_vm_eval_normalized(std::string_view bytes) {
    SlotBorrow borrow;
    if (t_capture) t_capture->vm_eval_normalized = std::string(bytes);
}

void record_goto_unwrapped_normalized(std::string_view bytes) {
    SlotBorrow borrow;
    if (t_capture) t_capture->raw_goto_unwrapped_normalized = std::string(bytes);
}

}  // namespace detail

}  // namespace scanner::content_views
