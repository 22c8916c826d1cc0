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

// PHP's stripcslashes: C escapes (\n, \x41, \101, ...) of the text's UTF-8 bytes
// resolved; the produced bytes as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string stripcslashes(std::string_view text);
// The same escapes over bytes, the produced bytes as Latin-1 text.
std::string stripcslashes_latin1(std::string_view bytes);
// The same escapes over bytes, the produced bytes as they are.
std::string stripcslashes_bytes(std::string_view bytes);

// PHP's urldecode (rawurldecode alike: '+' is a space in both); a '%' escape gives
// the Latin-1 character of its byte, a malformed escape is copied.
std::string urldecode(std::string_view text);
// The same over bytes; `latin1_escapes` false writes each escape's byte as it is.
std::string urldecode_bytes(std::string_view bytes, bool latin1_escapes);

}  // namespace deobfuscator::helpers::string_ops
