#pragma once
// views::normalize::confusables: the look-alike map behind homoglyph_normalize.
// Characters of other scripts and symbol blocks that read as an ASCII letter, digit
// or punctuation mark map to it (a few to a Latin-1 character such as "£" or "ß"),
// so text spelled with Cyrillic or mathematical letters reads as plain Latin.
// The table is generated (scripts/gen_content_tables.py), read-only and lock-free.

#include <optional>

namespace views::normalize::confusables {

// The replacement for one scalar value, or none when it has no look-alike row.
// No key maps to itself; plain ASCII has rows only for "0", "1" and "`".
std::optional<char32_t> confusable_to_ascii(char32_t c);

}  // namespace views::normalize::confusables
