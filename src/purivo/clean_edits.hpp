#pragma once
// The cleaning engine's edit primitives: template expansion, splicing with
// serialized-length upkeep and empty PHP tag removal. Pure functions over the text
// they are given.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pcre2_utils/pcre2_utils.hpp"

namespace purivo::clean {

std::string expand_backreferences(std::string_view tmpl, const pcre2_utils::GroupList& groups);
// text[0, start) + replacement + text[end, ...); with whole_lines the lines of the
// range are removed instead. A serialized string s:N:"..."; whose value holds the
// whole range (and every one around it, for serialized data inside a string) gets
// its declared length corrected. An edit that takes only part of such a string's
// header, value or closing would leave no right length: try_apply_replacement
// refuses it (none), apply_replacement makes it without touching any length.
std::optional<std::string> try_apply_replacement(std::string_view text, std::string_view replacement,
                                                 std::size_t start, std::size_t end, bool whole_lines);
std::string apply_replacement(std::string_view text, std::string_view replacement, std::size_t start,
                              std::size_t end, bool whole_lines);

struct SerializedLength {
    std::uint64_t declared = 0;
    std::size_t digits_start = 0;
    std::size_t digits_len = 0;
};
// The serialized string nearest before `pos` whose value holds it and whose declared
// length the text bears out.
std::optional<SerializedLength> get_serialized_length(std::string_view text, std::size_t pos);
// That string emptied to s:0:""; (lengths of strings around it corrected).
std::optional<std::string> clear_serialized_value(std::string_view text, std::size_t pos);

std::string remove_empty_php_tags_bytes(std::string_view bytes);
// Removes empty PHP tags from `w`; true (and `w` emptied) when no PHP code and no
// text outside PHP is left.
bool apply_empty_tag_removal(std::string& w);

}  // namespace purivo::clean
