#pragma once
// Character-level services of views::normalize used by the normalised views:
//   decode_html_entities / decode_single_entity  numeric and named HTML entities,
//       applied repeatedly so nested encodings such as "&amp;lt;" come apart;
//   homoglyph_normalize  look-alike characters folded to ASCII (see confusables.hpp);
//   transliterate_to_latin  one character to one ASCII byte, for the ASCII-folded view.
// All are pure functions over generated read-only tables (scripts/
// gen_content_tables.py); any number of threads may call them. Inputs are bytes:
// none of them requires valid UTF-8, and bytes they do not decode pass through.

#include <optional>
#include <string>
#include <string_view>

namespace views::normalize {

// Upper bound on the decoding passes of decode_html_entities; each pass undoes one
// level of nesting.
inline constexpr int MAX_ENTITY_PASSES = 10;

// Replaces every "&...;" reference of 2 to 20 name bytes ("#", ASCII word bytes or
// spaces, then up to two spaces) by what decode_single_entity makes of it ("&nbsp;"
// in any case gives one ordinary space), pass after pass until a pass changes
// nothing or MAX_ENTITY_PASSES have run. Text without "&" or without ";" is returned
// as it is.
std::string decode_html_entities(std::string_view text);

// decode_html_entities written to `out`, with `scratch` for the passes (neither may
// hold `text`); false, with both unspecified, when the text comes back as it is.
bool decode_html_entities_into(std::string_view text, std::string& out, std::string& scratch);

// One reference such as "&#65;", "&#x41;", "&amp;" or "&Mu;" (white space around it
// and around its name tolerated) as the character it stands for, in UTF-8; U+0000
// included. Anything it cannot decode (unknown name, not a scalar value, malformed
// number, no "&"/";" at the ends) comes back unchanged, untrimmed. Names are matched
// case-insensitively except the Greek letter names, which are case-sensitive.
std::string decode_single_entity(std::string_view entity);

// The text with each character that has a look-alike row replaced by it. Bytes that
// are not valid UTF-8 are copied unchanged.
std::string homoglyph_normalize(std::string_view text);

// The ASCII byte that stands for one non-ASCII character (accented Latin letters,
// some Greek and Cyrillic letters, typographic punctuation, full-width forms), or
// none; ASCII itself gives none.
std::optional<char> transliterate_to_latin(char32_t c);

}  // namespace views::normalize
