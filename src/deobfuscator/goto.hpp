#pragma once
// deobfuscator::goto_ (the module `deobfuscator::goto`; `goto` is a C++ keyword): the
// rewriting of goto-and-label spaghetti into the order in which its statements run,
// so that the signature engines see the code a goto-scrambled file really executes.
//
//   std::string view = deobfuscator::goto_::unwrap_goto_in_functions(php_text);
//
// The rewriter works on text with PCRE2 patterns and plain string operations; it never
// runs PHP. Its output is for scanning only: labels are deleted, blocks are joined
// with spaces, loops are flattened, so it is not valid PHP in general and nothing
// writes it back to a file.
//
// Every loop is bounded (texts over 2,000,000 bytes or with more than 12,000 gotos are
// not touched; the walk takes at most min(3 x gotos + 100, 12,000) steps; the pattern
// loops stop after 100, 2000 and 200 rounds) and every match runs under the
// deobfuscation match limits, so a pathological text ends a step, never the scan.
//
// Pure and thread-safe: the two loop patterns are compiled once per process, the other
// fixed patterns go through the calling thread's own pattern cache, and the queries
// built from the text's labels are compiled for their one use and freed, so the memory
// a text costs ends with its call.

#include <cstddef>
#include <string>
#include <string_view>

#include "pcre2_utils/pcre2_utils.hpp"

namespace deobfuscator::goto_ {

// Texts longer than this are returned unchanged.
inline constexpr std::size_t MAX_TEXT_BYTES = 2'000'000;
// Texts with more gotos than this are returned unchanged by unwrap_goto.
inline constexpr std::size_t MAX_GOTOS = 12'000;
// The prefix of the labels the rewriter makes up: "tmp_spec_label1", "tmp_spec_label2", ...
inline constexpr std::string_view SYNTHETIC_LABEL_PREFIX = "tmp_spec_label";

// The text with the goto code of its function bodies made linear one body at a time,
// then the whole text. A copy of the input when it is over MAX_TEXT_BYTES or holds
// fewer than three "goto " (exact case, one space).
std::string unwrap_goto_in_functions(std::string_view text);

// The rewriter for one text. A copy of the input when its gates refuse it (no goto or
// too many, no label-like colon, no PHP variable), when it has no labels, or when a
// jump names a label that is never defined.
std::string unwrap_goto(std::string_view text);

// Positions where "goto" in any ASCII case is followed by one whitespace byte (tab,
// line feed, form feed, carriage return or space).
std::size_t count_gotos(std::string_view text);
// Non-overlapping occurrences of the exact five bytes "goto ".
std::size_t count_goto_words(std::string_view text);

// The whole match (group 0) of a capture list, or the empty text.
std::string get_capture(const pcre2_utils::GroupList& groups);

}  // namespace deobfuscator::goto_
