#include "deobfuscator/helpers/string_ops.hpp"

#include <utility>

#include "pcre2_utils/quick.hpp"

namespace deobfuscator::helpers::string_ops {

namespace {

// A closing quote, the concatenation operator and the next opening quote; the two
// quotes need not be of the same kind.
constexpr std::string_view CONCAT_PATTERN = R"(['"]\s*?[.+]+\s*?['"])";

}  // namespace

std::string concat_strings_in_content(std::string_view text) {
    std::string current(text);
    // Each pass that changes the text removes at least three bytes, so this ends.
    for (;;) {
        std::string next = pcre2_utils::quick::replace_all_str(CONCAT_PATTERN, current, "");
        if (next == current) return current;
        current = std::move(next);
    }
}

}  // namespace deobfuscator::helpers::string_ops
