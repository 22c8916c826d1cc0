#pragma once
// deobfuscator::helpers::decode_ops: conversions between PHP byte strings and the
// texts the deobfuscator works on, and the base64 decoding of the scanner's
// content views.
//
// PHP strings are bytes, the deobfuscator's values are UTF-8 texts. Bytes travel
// inside texts by one convention:
//  - the byte view of a text is one byte per character, the character's code point
//    reduced to its low 8 bits (U+00E9 gives E9, U+0141 gives 41);
//  - the Latin-1 text of bytes is one character per byte (E9 gives U+00E9);
//  - the UTF-8-first text of bytes (`bytes_to_latin1`) is the bytes themselves when
//    they are valid UTF-8 as a whole, else their Latin-1 text.
//
// All functions are pure and thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace deobfuscator::helpers::decode_ops {

// The byte view of UTF-8 text. A byte sequence that is not valid UTF-8 counts as
// U+FFFD (low byte FD), as if the text had been decoded lossily first.
std::string byte_view(std::string_view text);

// The Latin-1 text of bytes: each byte becomes U+0000..U+00FF written in UTF-8.
std::string latin1_text(std::string_view bytes);

// The UTF-8-first text of bytes. Never fails.
std::string bytes_to_latin1(std::string_view bytes);

// Decodes a base64 payload with the strict standard codec, forgiving what payloads
// in the wild get wrong: first the text as it is; then with every character outside
// A-Z a-z 0-9 + / = dropped; then, for a payload that lacks its trailing '='
// characters, padded again. None when all three attempts fail.
std::optional<std::string> decode_base64_bytes(std::string_view text);

}  // namespace deobfuscator::helpers::decode_ops
