#pragma once
// deobfuscator::wrapper_trim: judgements on the obfuscator's own scaffolding around an
// eval call, for the source reconstruction: what to drop after the call (clean-up
// resets, decoder declarations, the wrapper's "return '...'; }" epilogue, data after
// __halt_compiler), whether the code before it is only decoder declarations, and where
// a clean prologue of ordinary statements ends.
//
//   std::string_view tail = wrapper_trim::strip_obfuscation_wrapper(file.substr(span.end));
//
// Built on the scanners of text_scan.hpp and their conventions (whitespace, identifier
// bytes, quoted strings, comments). Every function is linear in its input. Pure; the
// returned views point into the input.

#include <cstddef>
#include <string_view>

namespace deobfuscator::wrapper_trim {

// The text after its leading clean-up: resets written without spaces ("$a=0",
// "$a=null", "$a='...'", each with an optional ";"), eval calls that only lead to a
// "__halt_compiler", and function declarations (bare or assigned to a variable). The
// text itself, leading whitespace included, when none of these leads it.
std::string_view strip_obfuscation_cleanup(std::string_view text);

// What remains of the text after an eval call once the wrapper's epilogue is removed:
// empty for halted data and for a returned short literal that closes the wrapper
// block, the text after a lone closing "}", or the cleaned text.
std::string_view strip_obfuscation_wrapper(std::string_view text);

// Whether the text holds one of the obfuscation markers (eval, base64_decode,
// gzinflate, str_rot13, gzuncompress, strrev, "chr(", urldecode, create_function,
// preg_replace, "$OOO0", in any case), a read of the file itself ("$_F=__FILE__",
// "file(__file__)" in any case) or a "\x" escape.
bool contains_obfuscation_pattern(std::string_view text);

// Whether the code between the open tag and an eval call holds at least one function
// declaration and otherwise only comments and, after the first declaration,
// assignments.
bool is_obfuscation_only_prefix(std::string_view text);

// The length of the clean prologue before the first decoder call (or long quoted
// string) of the text: up to the last ";" before it, when that part holds 15 to 299
// non-whitespace bytes, at least `min_semicolons` semicolons and no obfuscation
// marker. 0 when there is none.
std::size_t find_clean_prefix_boundary_inner(std::string_view text, std::size_t min_semicolons);

}  // namespace deobfuscator::wrapper_trim
