#pragma once
// views::php_tokenizer: a coarse PHP lexer and the content forms derived from it.
//
//   auto tokens = PhpTokenizer::tokenize(bytes);          // tiles `bytes` exactly
//   auto code = PhpTokenizer::normalize(bytes);           // comments out, spaces squeezed
//   auto plain = PhpTokenizer::strip_comments_fast(bytes);
//   std::string view = PhpTokenizer::normalize_for_scanning(bytes);
//
// The whitelist keys are digests of strip_comments_fast output and detection records
// carry a digest of normalize output, so both must stay byte-for-byte stable, quirks
// included (a trailing line comment without a line end survives normalize; an
// unclosed block comment leaves the input's last byte behind in strip_comments_fast).
//
// Inputs are bytes that need not be UTF-8. Every function is pure (the _into forms
// write only to what they are given), keeps no state and may run on any number of
// threads at once. Malformed PHP (unterminated strings,
// comments or heredocs, stray tags) is processed to the end; nothing reports an error
// except parse_number, which returns its error as a value.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "views/view_buffers.hpp"
#include "utils/utils.hpp"

namespace views::php_tokenizer {

enum class PhpTokenKind : std::uint8_t {
    Code = 0,        // PHP code outside strings and comments, HTML text, open/close tags
    String = 1,      // quoted string or heredoc/nowdoc with its delimiters
    Comment = 2,     // line or block comment with its markers
    Whitespace = 3,  // a run of tab, LF, FF, CR or space inside PHP code
};

// A byte range of the tokenized input; never empty.
struct PhpToken {
    std::size_t start = 0;
    std::size_t len = 0;
    PhpTokenKind kind = PhpTokenKind::Code;

    std::string_view text(std::string_view input) const { return input.substr(start, len); }
    bool operator==(const PhpToken&) const = default;
};

enum class ParseNumberError : std::uint8_t { Empty, InvalidDigit, TooLarge };

// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
std::string_view to_string(ParseNumberError e);

// Passes of the chr/escape/percent decoding in normalize_for_scanning.
inline constexpr int SCAN_DECODE_MAX_PASSES = 10;

struct PhpTokenizer {
    PhpTokenizer() = delete;

    // The input cut into tokens that tile it: concatenating their texts in order
    // gives the input back. Ranges refer into `source`.
    static std::vector<PhpToken> tokenize(std::string_view source);

    // The first real `__halt_compiler ( ) ;` in code (not in a string or comment, not
    // part of a longer name): code = the bytes before it, tail = the bytes from its
    // first '_' to the end. Both view `source`.
    static std::optional<std::pair<std::string_view, std::string_view>> split_halt_compiler(
        std::string_view source);

    // Comments removed and white space squeezed to single spaces, a __halt_compiler
    // tail kept verbatim. Borrows `source` when nothing changed.
    static utils::CowBytes normalize(std::string_view source);

    // One-pass comment removal that keeps everything else byte for byte (a line end
    // that ends a line comment becomes one LF). Borrows `source` when nothing changed.
    static utils::CowBytes strip_comments_fast(std::string_view source);

    // The token-normalised scanning view: normalize, then cheap de-obfuscations (chr
    // calls, escapes and percent codes below 0x80, HTML entities, joined string
    // literals, '@' removal, no spaces around operator characters). Always valid UTF-8.
    static std::string normalize_for_scanning(std::string_view source);

    // normalize_for_scanning written to `out`, its steps written to buffers.first
    // and buffers.second; none of them may hold `source`.
    static void normalize_for_scanning_into(std::string_view source, std::string& out, ViewBuffers& buffers);

    // A PHP-style unsigned number after trimming Unicode white space: "0x.." hex,
    // "0" followed only by octal digits octal, else decimal; one leading '+' allowed.
    static std::expected<std::uint32_t, ParseNumberError> parse_number(std::string_view text);
};

// Drops every '@'; a run of white space (bytes 9-13, 32) and '@' becomes nothing when
// an operator character ("!#$%&(),.;<=>?^_{}") is on either side of it, else one space.
std::string fuse_at_ws_ops(std::string_view bytes);
void fuse_at_ws_ops_into(std::string_view bytes, std::string& out);  // `out` must not hold `bytes`

// Every maximal run of white space (bytes 9-13, 32) becomes one space; no trimming.
std::string collapse_whitespace(std::string_view bytes);
void collapse_whitespace_into(std::string_view bytes, std::string& out);  // `out` must not hold `bytes`

}  // namespace views::php_tokenizer
