/*
 * Turns a JSON file into a map of typed flag values and answers lookups from the one parsed copy
 * it keeps. Both cached readers go through with_state, which refreshes the copy when needed
 * through load_state and build_state, then runs the caller's lambda on it. Values keep their JSON
 * kind until lookup, where interpret reduces them to a bool with that caller's default, so one
 * cached state serves callers with different defaults.
 */
#include "base/feature_flags.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/environment.hpp"
#include "base/logging.hpp"
#include "utils/text.hpp"
#include "utils/unique_fd.hpp"
#include "utils/utils.hpp"

namespace feature_flags {

namespace {

constexpr std::string_view LOG_TARGET = "feature_flags";

using ModifiedTime = std::pair<std::int64_t, std::int64_t>;  // seconds, nanoseconds

struct CachedFlags {
    std::filesystem::path path;
    std::optional<ModifiedTime> modified;
    FlagState state;
};

// Holds a single entry, so callers alternating between two paths cause a reload at each switch.
struct Cache {
    std::mutex mutex;
    std::optional<CachedFlags> entry;  // guarded by mutex
};

// Constant-initialised, so lookups made during other static initialisation are safe.
constinit Cache CACHE;

// Gives nullopt when stat fails. That result is cached and compared like a time, so a missing file
// is not tried again until stat succeeds.
std::optional<ModifiedTime> modified_time(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return ModifiedTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

FlagValue to_flag_value(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) return value.get<std::string>();
    if (value.is_array()) return ArrayValue{};
    if (value.is_object()) return ObjectValue{};
    return NullValue{};
}

// Elements that are not strings are skipped, and a repeated name simply sets the same entry again.
void add_named_flags(const nlohmann::json& names, FlagState& state) {
    for (const auto& element : names) {
        if (element.is_string()) state.flags.insert_or_assign(element.get<std::string>(), true);
    }
}

void add_params(const nlohmann::json& object, FlagState& state) {
    const auto params = object.find("params");
    if (params == object.end() || !params->is_object()) return;
    for (const auto& [name, list] : params->items()) {
        if (!list.is_array()) continue;
        std::vector<std::string> texts;
        for (const auto& element : list) {
            if (element.is_string()) texts.push_back(element.get<std::string>());
        }
        // A list left without strings is dropped, which keeps stored lists non-empty: {"a": ["x",
        // 3], "b": [7]} stores only a, as ["x"].
        if (!texts.empty()) state.params.insert_or_assign(name, std::move(texts));
    }
}

FlagState build_state(const nlohmann::json& root) {
    FlagState state;
    if (root.is_array()) {
        add_named_flags(root, state);
    } else if (root.is_object()) {
        const auto names = root.find("flags");
        if (names != root.end() && names->is_array()) {
            add_named_flags(*names, state);
        } else {
            // Without a "flags" array every top-level key becomes a flag, "params" included: {"a":
            // 1, "params": {}} gives a = 1.0 and params = ObjectValue, which reads as the caller's
            // default.
            for (const auto& [name, value] : root.items()) {
                state.flags.insert_or_assign(name, to_flag_value(value));
            }
        }
        add_params(root, state);
    }
    return state;
}

// Holds the cache lock while it stats, and if need be reads, the file: two threads
// never read it at once, and the time is taken first so a file rewritten during the
// read is read again next time.
template <typename Fn>
auto with_state(const std::filesystem::path& path, Fn&& fn) {
    const std::lock_guard lock(CACHE.mutex);
    const auto modified = modified_time(path);
    auto& entry = CACHE.entry;
    // Any difference in time triggers a reload, so a file put back with an older timestamp is
    // noticed too. An unparseable file is cached as an empty state, so its warning is not repeated
    // on every lookup.
    if (!entry || entry->path != path || entry->modified != modified) {
        entry = CachedFlags{path, modified, load_state(path)};
    }
    // fn runs with the mutex held, so it must not call back into with_state, and it must return
    // copies: a later reload replaces the state it sees.
    return fn(entry->state);
}

bool lookup(const FlagState& state, std::string_view name, bool default_value) {
    const auto it = state.flags.find(name);
    return interpret(it == state.flags.end() ? nullptr : &it->second, default_value);
}

}  // namespace

std::filesystem::path flags_path(const environment::Snapshot& env) {
    if (const char* value = env.c_str(environment::Var::MalvexFlagsPath); value != nullptr) {
        const std::string_view raw(value);
        if (utils::is_valid_utf8(raw)) {
            const auto trimmed = utils::trim_unicode_whitespace(raw);
            // The trimmed view is copied into a string, so the returned path does not depend on
            // the environment's storage.
            if (!trimmed.empty()) return std::filesystem::path(std::string(trimmed));
        }
    }
    return std::filesystem::path(std::string(DEFAULT_FLAGS_PATH));
}

FlagState load_state(const std::filesystem::path& path) {
    const auto content = utils::read_file(path);
    if (!content || content->empty()) return {};
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(*content);
    } catch (const nlohmann::json::exception& e) {
        logging::warn(LOG_TARGET,
                      "feature flags file {} is unparseable ({}); all flags fall back to defaults",
                      utils::quoted(path.native()), e.what());
        return {};
    }
    // Outside the try block because build_state checks each value's kind before converting it; a
    // top-level scalar yields an empty state.
    return build_state(root);
}

bool interpret(const FlagValue* value, bool default_value) {
    if (value == nullptr) return default_value;
    if (const auto* b = std::get_if<bool>(value)) return *b;
    if (const auto* n = std::get_if<double>(value)) return *n != 0.0;
    if (const auto* s = std::get_if<std::string>(value)) {
        // An empty string is off even when the default is true. Other text is not trimmed: "Yes"
        // is on, but " yes" gives the default.
        if (s->empty()) return false;
        const std::string lower = utils::to_ascii_lowercase(*s);
        if (lower == "1" || lower == "true" || lower == "on" || lower == "yes") return true;
        if (lower == "0" || lower == "false" || lower == "off" || lower == "no") return false;
        return default_value;
    }
    return default_value;  // null, array, object
}

bool read_flag_from(const std::filesystem::path& path, std::string_view name, bool default_value) {
    return with_state(path, [&](const FlagState& state) { return lookup(state, name, default_value); });
}

std::pair<bool, std::vector<std::string>> read_flag_with_params_from(const std::filesystem::path& path,
                                                                     std::string_view name,
                                                                     bool default_value) {
    // Flag and list are taken under one lock, so both come from the same load of the file. The
    // list is returned even when the flag is off or absent.
    return with_state(path, [&](const FlagState& state) {
        std::vector<std::string> params;
        if (const auto it = state.params.find(std::string(name)); it != state.params.end()) {
            params = it->second;
        }
        return std::pair{lookup(state, name, default_value), std::move(params)};
    });
}

}  // namespace feature_flags
