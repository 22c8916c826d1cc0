#pragma once
// deobfuscator::helpers::replacements: pieces shared by replacement functions handed
// to pcre2_utils::replace_all (content views, the goto unwrapper). All functions are
// pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pcre2_utils/pcre2_utils.hpp"

namespace deobfuscator::helpers::replacements {

// Reads a byte the way an unsigned-byte number parser does: an optional leading
// '+', then one or more digits of `radix` (2 to 36, letters in either case). A lone
// sign, no digits, any other character or a value above 255 gives none.
std::optional<std::uint8_t> parse_byte(std::string_view text, unsigned radix);

// For a match of a hex2bin(...) call: group 1 decoded by PHP's hex2bin, returned as
// a single-quoted PHP literal (every "'" preceded by a backslash); the whole match
// when hex2bin has no answer.
std::string hex2bin_call_replacement(const pcre2_utils::GroupList& groups);

// For a match of a pack(format, data) call: with the format in group 1 exactly
// "H*", group 2 decoded and quoted as hex2bin_call_replacement does; the whole
// match for any other format or when hex2bin has no answer.
std::string pack_call_replacement(const pcre2_utils::GroupList& groups);

}  // namespace deobfuscator::helpers::replacements
