#include "purivo/input.hpp"

#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "logging.hpp"
#include "utils/base64.hpp"
#include "utils/text.hpp"
#include "utils/utils.hpp"

namespace purivo::input {

namespace {

constexpr std::string_view LOG_TARGET = "purivo::input";

// Appends paths in order, dropping those already taken.
struct EntryCollector {
    std::vector<InputEntry> entries;
    std::unordered_set<std::string> seen;

    void add(std::optional<std::string> path, std::uint8_t kind) {
        if (!path || seen.contains(*path)) return;
        seen.insert(*path);
        entries.push_back(InputEntry{std::move(*path), kind});
    }
};

std::expected<std::string, utils::Error> read_list(const std::string& path, std::string_view form) {
    auto text = utils::read_file(path);
    if (!text) {
        return std::unexpected(utils::Error(utils::os_error_text(text.error()))
                                   .context(fmt::format("Failed to read {} list: {}", form, utils::quoted(path))));
    }
    if (!utils::is_valid_utf8(*text)) {
        return std::unexpected(utils::Error("stream did not contain valid UTF-8")
                                   .context(fmt::format("Failed to read {} list: {}", form, utils::quoted(path))));
    }
    return std::move(*text);
}

// Lines split at "\n", one "\r" before it dropped; a last line without "\n" counts.
template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        fn(line);
    }
}

std::vector<InputEntry> parse_plain(std::string_view text, bool base64) {
    EntryCollector out;
    for_each_line(text, [&](std::string_view line) { out.add(decode_path(line, base64, true), 0); });
    return std::move(out.entries);
}

std::vector<InputEntry> parse_csv(std::string_view text, bool base64) {
    EntryCollector out;
    for_each_line(text, [&](std::string_view raw) {
        const std::string_view line = utils::trim_unicode_whitespace(raw);
        if (line.empty() || line.starts_with('#')) return;
        const std::size_t comma = line.find(',');
        if (comma == std::string_view::npos) return;
        const std::uint8_t kind = kind_from_csv(utils::trim_unicode_whitespace(line.substr(0, comma)));
        out.add(decode_path(line.substr(comma + 1), base64, true), kind);
    });
    return std::move(out.entries);
}

std::expected<std::vector<InputEntry>, utils::Error> parse_json(const std::string& text, const std::string& path,
                                                               bool base64) {
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(utils::Error(e.what()).context("Failed to parse JSON list"));
    }
    // A root of another shape is some other file (the cleaner's own report is an
    // array): running over none of its paths would look like a clean success.
    if (!root.is_object()) {
        return std::unexpected(utils::Error(fmt::format("the root is {}, not an object of detection lists",
                                                        root.type_name()))
                                   .context(fmt::format("Invalid JSON list {}", utils::quoted(path))));
    }
    EntryCollector out;
    for (std::uint8_t kind = 0; kind < KIND_COUNT; ++kind) {
        auto member = root.find(KIND_NAMES[kind]);
        if (member == root.end()) member = root.find(KIND_SHORT_NAMES[kind]);
        if (member == root.end() || !member->is_array()) continue;
        for (const nlohmann::json& element : *member) {
            const nlohmann::json* candidate = nullptr;
            if (element.is_string()) {
                candidate = &element;
            } else if (element.is_object()) {
                auto key = element.find("fn");
                if (key == element.end()) key = element.find("f");
                if (key != element.end() && key->is_string()) candidate = &*key;
            }
            if (candidate == nullptr) continue;
            out.add(decode_path(candidate->get_ref<const std::string&>(), base64, false), kind);
        }
    }
    return std::move(out.entries);
}

}  // namespace

std::uint8_t kind_from_csv(std::string_view text) {
    for (std::uint8_t kind = 1; kind < KIND_COUNT; ++kind) {
        if (text == KIND_NAMES[kind] || text == KIND_SHORT_NAMES[kind]) return kind;
    }
    return 0;
}

std::optional<std::string> decode_path(std::string_view text, bool base64, bool trim) {
    if (trim || base64) text = utils::trim_unicode_whitespace(text);
    if (text.empty()) return std::nullopt;
    if (!base64) return std::string(text);
    auto decoded = utils::base64::decode_strict(text);
    if (!decoded) {
        logging::warn(LOG_TARGET, "Invalid base64 in path: {}", text);
        return std::nullopt;
    }
    if (!utils::is_valid_utf8(*decoded)) {
        logging::warn(LOG_TARGET, "Invalid UTF-8 in base64-decoded path: {}", text);
        return std::nullopt;
    }
    return decoded;
}

std::expected<std::vector<InputEntry>, utils::Error> load_input(const std::string& path,
                                                               config::InputFormat format, bool base64) {
    switch (format) {
        case config::InputFormat::Plain: {
            auto text = read_list(path, "plain");
            if (!text) return std::unexpected(std::move(text.error()));
            auto entries = parse_plain(*text, base64);
            logging::debug(LOG_TARGET, "Loaded {} entries from plain list", entries.size());
            return entries;
        }
        case config::InputFormat::Csv: {
            auto text = read_list(path, "CSV");
            if (!text) return std::unexpected(std::move(text.error()));
            auto entries = parse_csv(*text, base64);
            logging::debug(LOG_TARGET, "Loaded {} entries from CSV list", entries.size());
            return entries;
        }
        case config::InputFormat::Json: {
            auto text = read_list(path, "JSON");
            if (!text) return std::unexpected(std::move(text.error()));
            auto entries = parse_json(*text, path, base64);
            if (entries) logging::debug(LOG_TARGET, "Loaded {} entries from JSON list", entries->size());
            return entries;
        }
    }
    return std::unexpected(utils::Error("unknown input list format"));
}

}  // namespace purivo::input
