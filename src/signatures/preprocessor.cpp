/*
 * Rewrites a pattern text through replacement tables in a fixed order: whole-text, literal, then
 * regex, each step working on the output of the one before. Sort keys come from separate tables,
 * so computing one does not change the pattern itself. Neither function keeps state between calls.
 */
#include "signatures/preprocessor.hpp"

#include <fmt/format.h>

#include "base/logging.hpp"
#include "pcre2_utils/quick.hpp"
#include "utils/text.hpp"

namespace signatures::preprocessor {

namespace {

constexpr std::string_view LOG_TARGET = "signatures::preprocessor";

using utils::replace_literal;

}  // namespace

std::string preprocess_pattern(std::string_view text) {
    std::string result(text);

    for (const auto& [find, replace] : EXACT_REPLACEMENTS) {
        if (result == find) {
            logging::trace(LOG_TARGET, "Exact replacement: {} -> {}", find, replace);
            result = std::string(replace);
            break;
        }
    }

    // Table order matters: the entry with `\s*` at both ends contains the one after it, which
    // would otherwise match first and leave `\s*.+?\s*`.
    for (const auto& [find, replace] : STRING_REPLACEMENTS) {
        if (result.find(find) != std::string::npos) {
            logging::trace(LOG_TARGET, "String replacement in pattern: {} -> {}", find, replace);
            result = replace_literal(result, find, replace);
        }
    }

    // Each entry gets one turn, in table order, so `@*\s*foo` ends as `foo`, but `\s*@*foo` stops
    // at `@*foo`.
    for (const auto& [regex, replace] : REGEX_REPLACEMENTS) {
        if (!pcre2_utils::quick::is_match(regex, result)) continue;
        std::string replaced = pcre2_utils::quick::replace_all_str(regex, result, replace);
        if (replaced == result) continue;
        logging::trace(LOG_TARGET, "Regex replacement in pattern: ({}, {})", utils::quoted(regex),
                       utils::quoted(replace));
        result = std::move(replaced);
    }

    return result;
}

std::string compute_sort_key(std::string_view text) {
    std::string key(text);
    for (const auto& [find, replace] : OPTSIG_STRING_REPLACEMENTS) {
        key = replace_literal(key, find, replace);
    }
    for (const auto& [regex, replace] : OPTSIG_REGEX_REPLACEMENTS) {
        key = pcre2_utils::quick::replace_all_str(regex, key, replace);
    }
    // Removes a mixed run in one match: `\s*@*Foo` ends with the key `foo`.
    key = pcre2_utils::quick::replace_all_str(LEADING_OPTIONAL_RUN, key, "");
    return utils::to_lowercase_unicode(key);
}

}  // namespace signatures::preprocessor
