#pragma once
// Feature flags: switches and small parameters the host agent hands the scanner
// through a JSON file. Lookups never fail: a missing, empty or broken file gives
// every flag the default the caller passes.
//
//   const auto path = feature_flags::flags_path();   // once, by the program at start
//   if (feature_flags::read_flag_from(path, "cloud_only_scan", false)) ...
//   auto [on, params] = feature_flags::read_flag_with_params_from(path, "cis_upload_concurrency", false);
//
// The file may be a list of names (each on), an object with a "flags" list of names,
// or an object mapping names to values; a top-level object may carry "params", an
// object mapping names to lists of strings.
//
// The parsed file is cached process-wide under one mutex and re-read only when the
// path asked for or the file's modification time changes, so callers may ask as
// often as they like. Every function is thread-safe.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/environment.hpp"

namespace feature_flags {

inline constexpr std::string_view FLAGS_PATH_ENV = environment::name_of(environment::Var::MalvexFlagsPath);
inline constexpr std::string_view DEFAULT_FLAGS_PATH = "/var/vardexpro/feature_flags.json";

// What a flag's JSON value says about it; the content of arrays and objects never
// matters, so only their kind is kept.
struct NullValue {
    bool operator==(const NullValue&) const = default;
};
struct ArrayValue {
    bool operator==(const ArrayValue&) const = default;
};
struct ObjectValue {
    bool operator==(const ObjectValue&) const = default;
};
// Numbers of every JSON kind are held as floating-point values.
using FlagValue = std::variant<NullValue, bool, double, std::string, ArrayValue, ObjectValue>;

// The parsed content of one flag file. Parameter lists are never empty.
struct FlagState {
    std::map<std::string, FlagValue, std::less<>> flags;
    std::unordered_map<std::string, std::vector<std::string>> params;
};

// MALVEX_FLAGS_PATH trimmed of white space, when set to valid UTF-8 that is not blank;
// otherwise DEFAULT_FLAGS_PATH. The programs read it once into their configuration
// and hand the path down; the file itself is read again whenever it changes.
std::filesystem::path flags_path(const environment::Snapshot& env = environment::process());

// Reads and parses one flag file, bypassing the cache. Unreadable or empty: an empty
// state, silently; unparseable: an empty state and a warning.
FlagState load_state(const std::filesystem::path& path);

// The meaning of a flag's value; `value` is nullptr when the flag is absent. Null,
// arrays and objects give the default; numbers are on when not zero; strings are
// matched case-insensitively (ASCII) against 1/true/on/yes and 0/false/off/no, the
// empty string is off and any other string gives the default.
bool interpret(const FlagValue* value, bool default_value);

bool read_flag_from(const std::filesystem::path& path, std::string_view name, bool default_value);

// The flag's value and its parameter list (empty when it has none).
std::pair<bool, std::vector<std::string>> read_flag_with_params_from(const std::filesystem::path& path,
                                                                     std::string_view name,
                                                                     bool default_value);

}  // namespace feature_flags
