#pragma once
// deobfuscator::helpers::string_ops: text rewrites that undo how obfuscated PHP
// splits up its strings. Pure and thread-safe (pattern matching goes through the
// calling thread's own pattern cache).

#include <string>
#include <string_view>

namespace deobfuscator::helpers::string_ops {

// Joins quoted literals that are concatenated with '.' or '+' ('ev' . 'al' becomes
// 'eval'), repeating until nothing changes. It looks only at the quote, operator,
// quote sequence, not at whether the quotes really close and open literals, so the
// result is for scanning, never for running. Never fails: if the pattern cannot be
// used the text comes back unchanged.
std::string concat_strings_in_content(std::string_view text);

}  // namespace deobfuscator::helpers::string_ops
