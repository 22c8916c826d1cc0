#pragma once
// deobfuscator::postprocess: the cleaner's rewrite of decoded code. What the sandbox
// peeled off an obfuscated file still carries the obfuscator's leftovers (split
// literals, escapes, chr() and hex2bin() calls, create_function indirections, the
// sandbox's script name, eval chains it did not run). The rewrite turns them into
// plain code so that the cleaning signatures see what the code does:
//
//   std::string plain = deobfuscator::postprocess::postprocess_deob_result(decoded);
//
// Ten stages run in a fixed order, each only when a cheap test says it can apply;
// a stage that does not apply returns its input. Everything works on bytes and never
// fails. The text is only ever matched against: the rewrite never produces text that
// reads differently from the input (an escaped "$" stays escaped, so a literal never
// becomes an interpolation).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace deobfuscator::postprocess {

std::string postprocess_deob_result(std::string_view decoded);

// Where `name` (with its "$") first occurs in `window` not followed by a letter,
// digit or underscore and followed, after optional blanks, by "()"; none when the
// window is shorter than the name plus 2.
std::optional<std::size_t> find_var_call(std::string_view window, std::string_view name);

// Stage 9: up to 20 inline eval(base64_decode(...)) chains (with gzinflate,
// gzuncompress or str_rot13 layers) replaced by their decoded payload.
std::string inline_decode_remaining_evals(std::string_view text);

// The stages one by one, in the order postprocess_deob_result runs them.
namespace stages {

inline constexpr std::size_t MAX_INLINE_DECODED = 10'485'760;
inline constexpr int MAX_INLINE_EVAL_PASSES = 20;

std::string fold_comment_heavy(std::string_view text);        // 1
std::string drop_repeated_open_tags(std::string_view text);   // 2
std::string decode_string_escapes(std::string_view text);     // 3
std::string inline_chr_calls(std::string_view text);          // 4
std::string inline_hex2bin_calls(std::string_view text);      // 5
std::string escape_byte_order_marks(std::string_view text);   // 6
std::string unwrap_create_function(std::string_view text);    // 7
std::string restore_file_constant(std::string_view text);     // 8
// 9 is inline_decode_remaining_evals
std::string drop_trailing_open_tag(std::string_view text);    // 10

// PHP comments removed outside string literals; the line break after a line comment stays.
std::string strip_comments(std::string_view text);
// Raw DEFLATE (gzinflate) and zlib-wrapped DEFLATE (gzuncompress); none on any stream
// error or once the output would pass MAX_INLINE_DECODED.
std::optional<std::string> inflate_raw(std::string_view data);
std::optional<std::string> inflate_zlib(std::string_view data);

}  // namespace stages

}  // namespace deobfuscator::postprocess
