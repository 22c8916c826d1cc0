#pragma once
// The cleaner's input list: the infected files to work on, in plain (one path per
// line), CSV (the scanner's CSV report as its writer wrote it, quoted paths included,
// or "kind,path" lines) or JSON form (an object of kind lists, as the scanner's JSON
// report). The result keeps list order and holds every path once, with the kind of
// its first occurrence. Report rows of findings that ask for no cleaning
// (suspicious, extended-suspicious, ignored by hash) are left out, as in the JSON
// form. Malformed lines and elements are skipped; only an unreadable list, broken
// JSON or a JSON root that is not an object fail the load.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "purivo/config.hpp"
#include "utils/error.hpp"

namespace purivo::input {

// Detection kind codes and the names the JSON and CSV forms use for them.
inline constexpr std::uint8_t KIND_COUNT = 6;
inline constexpr std::string_view KIND_NAMES[KIND_COUNT] = {"php_malware", "js_malware", "cloudhash",
                                                            "phishing",    "adware",     "vulnerable"};
inline constexpr std::string_view KIND_SHORT_NAMES[KIND_COUNT] = {"p", "j", "c", "h", "a", "v"};

struct InputEntry {
    std::string path;
    std::uint8_t kind = 0;

    bool operator==(const InputEntry&) const = default;
};

std::expected<std::vector<InputEntry>, utils::Error> load_input(const std::string& path,
                                                               config::InputFormat format, bool base64);

// One candidate path: trimmed when `trim` or `base64` is set, then base64-decoded
// when `base64` is set (the decoded bytes must be UTF-8). None for an empty text and,
// with a warning, for bad base64 or a decoded path that is not UTF-8.
std::optional<std::string> decode_path(std::string_view text, bool base64, bool trim);

// The kind code of a CSV kind field (exact, case-sensitive); 0 for anything unknown.
std::uint8_t kind_from_csv(std::string_view text);

}  // namespace purivo::input
