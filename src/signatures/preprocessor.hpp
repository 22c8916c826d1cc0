#pragma once
// Rewrites of signature pattern texts before they are optimised and compiled, and the
// sort keys by which the signatures of a list are ordered.
//
// preprocess_pattern swaps a few known fragments of the database's patterns for
// forms that backtrack less (possessive, look-behind or named constructs) and strips
// some leading optional elements. compute_sort_key folds fragment variants onto one
// form, drops leading optional elements and lower-cases the text, so that patterns
// differing only in those respects sort next to each other.
//
// Regular expressions run through pcre2_utils::quick (caseless, multi-line, dot-all;
// replacements inserted literally), so a "^" also matches after every line feed.
// Both functions are pure and thread-safe; the tables are compile-time constants.

#include <array>
#include <string>
#include <string_view>

namespace signatures::preprocessor {

// For the regex tables `find` is a regular expression, for the others a literal text.
struct Replacement {
    std::string_view find;
    std::string_view replace;
};

// Whole-text equality; the first equal entry wins.
inline constexpr std::array<Replacement, 1> EXACT_REPLACEMENTS{{
    {R"x([a-zA-Z0-9_]+?\(\s*[a-zA-Z0-9_]+?=\s*\))x",
     R"x(\((?<=[a-zA-Z0-9_].)\s*[a-zA-Z0-9_]++=\s*\))x"},
}};

inline constexpr std::array<Replacement, 4> STRING_REPLACEMENTS{{
    {R"x(([^\?\s])\({0,1}\.[\+\*]\){0,1}\2[a-z]*e)x",
     R"x((?J)\.[+*](?<=(?<d>[^\?\s])\(..|(?<d>[^\?\s])..)\)?\g{d}[a-z]*e)x"},
    {R"x(http://.+?/.+?\.php\?a)x", R"x(http://[^?\s]++(?<=\.php)\?a)x"},
    {R"x(\s*['"]\{0,1\}.+?['"]\{0,1\}\s*)x", R"x(.+?)x"},
    {R"x(['"]\{0,1\}.+?['"]\{0,1\})x", R"x(.+?)x"},
}};

inline constexpr std::array<Replacement, 5> REGEX_REPLACEMENTS{{
    {R"x(\[a-zA-Z0-9_\]\+\?)x", R"x([a-zA-Z0-9_]+)x"},
    {R"x(^\\d\+&@)x", R"x(&@(?<=\d..))x"},
    {R"x(^\['"]\{0,1\}\.?)x", ""},
    {R"x(^@\*)x", ""},
    {R"x(^\\s\*)x", ""},
}};

// The quote class and braces here are escaped differently from STRING_REPLACEMENTS:
// the database carries both spellings.
inline constexpr std::array<Replacement, 4> OPTSIG_STRING_REPLACEMENTS{{
    {R"x(([^\?\s])\({0,1}\.[\+\*]\){0,1}\2[a-z]*e)x",
     R"x((?J)\.[+*](?<=(?<d>[^\?\s])\(..|(?<d>[^\?\s])..)\)?\g{d}[a-z]*e)x"},
    {R"x(http://.+?/.+?\.php\?a)x", R"x(http://[^?\s]++(?<=\.php)\?a)x"},
    {R"x(\s*[\'"]{0,1}.+?[\'"]{0,1}\s*)x", R"x(.+?)x"},
    {R"x([\'"]{0,1}.+?[\'"]{0,1})x", R"x(.+?)x"},
}};

inline constexpr std::array<Replacement, 1> OPTSIG_REGEX_REPLACEMENTS{{
    {R"x(^\\d\+&@)x", R"x(&@(?<=\d..))x"},
}};

// From the start of the text: one or more of the literal `['"]`, `\s` or `@`, each
// followed by the literal `{0,1}` (optionally with a dot), `?` or `*`.
inline constexpr std::string_view LEADING_OPTIONAL_RUN = R"x(^((\['\"\]|\\s|@)(\{0,1\}\.?|[?*]))+)x";

std::string preprocess_pattern(std::string_view text);

// Keys compare as byte strings.
std::string compute_sort_key(std::string_view text);

}  // namespace signatures::preprocessor
