#pragma once
// Literals for the prefilter: from one signature pattern (PCRE2 syntax, usually
// "~body~flags") to a short list of lower-cased texts of which at least one occurs
// in every text the pattern matches. An empty list means "no usable literal: always
// test the pattern".
//
//   auto lits = prefilter::literal_extractor::extract_literals("~\\beval\\s*\\(~msi");
//   // {"eval"}
//
// The extractor is a single-pass character scanner, not a regular-expression parser.
// Its choices are fixed because they decide which signatures get tested. Where a
// pattern uses a construct the scanner cannot follow soundly (a top-level '|',
// negative assertions, conditionals, calls and back-references by name, verbs,
// comments, extended mode, hexadecimal or octal escapes, \Q...\E, POSIX classes and
// the like), extract_literals gives the empty list: a pattern is never filtered out
// on a literal that a match does not need. The other operations are its steps and
// assume a pattern that passed that check.
//
// Literals are lower-cased in ASCII only. The patterns are matched without UTF mode,
// so caseless matching folds only ASCII letters: "É" matches only itself, and a
// Unicode lower-casing to "é" would name bytes the text need not hold.
//
// Positions count characters (UTF-8 scalar values; a byte that is not UTF-8 counts
// as one). All functions are pure and thread-safe; returned views point into the
// argument.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace prefilter::literal_extractor {

// Minimum byte length of a literal, compared before lower-casing.
inline constexpr std::size_t MIN_LITERAL_BYTES = 4;
// Alternatives may fall back to shorter literals.
inline constexpr std::size_t MIN_ALTERNATIVE_LITERAL_BYTES = 3;
// A list taken from alternatives holds at most this many literals; more give none,
// since dropping one would leave its alternative unfiltered.
inline constexpr std::size_t MAX_ALTERNATIVE_LITERALS = 50;
// Alternation groups are followed at most this many levels below the first split.
inline constexpr std::size_t MAX_BRANCH_DEPTH = 3;

// The literal list of one signature pattern, longest first; empty = always test.
std::vector<std::string> extract_literals(std::string_view pattern);

// The longest literal of at least `min_bytes` bytes that the pattern collects
// outside classes and optional groups; empty when there is none.
std::vector<std::string> extract_literals_core_with_min(std::string_view pattern, std::size_t min_bytes);

// The top-level alternatives of `text` (split at each '|' outside classes and
// groups), in order and untrimmed. A text without one is a single alternative; an
// empty text gives one empty alternative.
std::vector<std::string_view> split_content_at_pipes(std::string_view text);

// One literal per alternative (at least 3 bytes), or the literals of its alternation
// group followed down to MAX_BRANCH_DEPTH; empty as soon as one alternative has
// none. Longest first, at most MAX_ALTERNATIVE_LITERALS.
std::vector<std::string> extract_from_branches_recursive(std::span<const std::string_view> alternatives,
                                                         std::size_t depth);

}  // namespace prefilter::literal_extractor
