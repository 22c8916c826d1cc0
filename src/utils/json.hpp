#pragma once
// Strict reading of JSON texts that come from outside: an object that holds a key
// twice is refused, where the JSON library would keep the last value and let a
// reply say two things at once.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace utils {

// The parsed text, or the reader's error text ("duplicate field `k`" for a repeated key).
// The whole text is read: a NUL byte anywhere is an error, not the end of the text.
std::expected<nlohmann::json, std::string> parse_json_unique_keys(std::string_view text);

}  // namespace utils
