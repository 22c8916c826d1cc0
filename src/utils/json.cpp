#include "utils/json.hpp"

#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace utils {

std::expected<nlohmann::json, std::string> parse_json_unique_keys(std::string_view text) {
    using json = nlohmann::json;
    // The reader takes a NUL byte for the end of the text, so anything could follow a
    // complete document unread; no JSON text holds one.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        return std::unexpected(fmt::format("a NUL byte at offset {} is not JSON", nul));
    }
    // Keys already seen, one set per object being read.
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> duplicate;
    const json::parser_callback_t track = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) {
            open_objects.emplace_back();
        } else if (event == json::parse_event_t::object_end) {
            if (!open_objects.empty()) open_objects.pop_back();
        } else if (event == json::parse_event_t::key && !open_objects.empty() && !duplicate &&
                   !open_objects.back().insert(parsed.get<std::string>()).second) {
            duplicate = parsed.get<std::string>();
        }
        return true;
    };
    json doc;
    try {
        doc = json::parse(text.begin(), text.end(), track, /*allow_exceptions=*/true);
    } catch (const json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (duplicate) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
    return doc;
}

}  // namespace utils
