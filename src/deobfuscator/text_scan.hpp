#pragma once
// deobfuscator::text_scan: the lexical scanners that the source reconstruction and the
// wrapper trimmers use in place of a parser: they know just enough of PHP's surface
// (quotes, comments, open and close tags, braces, parentheses) to find the outer eval
// call, the closing tag, the open tag, clean statements and comments in text that may
// not parse at all.
//
//   if (auto span = deobfuscator::text_scan::find_eval_span(file)) replace(file, span->start, span->end);
//
// Conventions shared by every scanner (and by wrapper_trim.hpp):
// - whitespace is tab, line feed, form feed, carriage return and space, unless a
//   scanner names a narrower set;
// - an identifier byte is an ASCII letter, a digit or "_";
// - "in any case" compares ASCII letters without regard to case;
// - a quoted string is single- or double-quoted; a backslash inside takes the next
//   byte with it and only the same quote ends it (an unclosed one runs to the end);
// - line comments run from "//" or "#" to the next line feed, block comments from
//   "/*" to the next "*/".
//
// The input is hostile (a scanned file, or code a scanned file decoded): every scanner
// is a single forward pass, or a few, over its input, and none recurses. The one
// scanner that must match parentheses from many starting points, find_eval_span,
// shares the work between them and has a fixed work budget besides.
//
// Pure functions: no state survives a call, any thread may call them. Returned views
// point into the input.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace deobfuscator::text_scan {

// The first eval call of a text: `start` is the position of its "e", `end` the
// position after its closing ")" and after one ";" that follows it at once.
struct EvalSpan {
    std::size_t start = 0;
    std::size_t end = 0;
    bool operator==(const EvalSpan&) const = default;
};

// What skip_brace_block found: whether a balanced block was there, and the position
// after it (after the whitespace and one ";" that follow it); when none was found, the
// position where the search stopped.
struct BraceBlock {
    bool found = false;
    std::size_t end = 0;
    bool operator==(const BraceBlock&) const = default;
};

// The first "eval" call outside quoted strings and comments: the word in any case,
// not inside an identifier (a "$" before it is allowed: a variable called as a
// function), then spaces, tabs, line breaks and block comments, then "(" and
// parentheses that balance outside quoted strings. A call whose parentheses never
// balance is passed over. None when there is no call, when a line comment runs to
// the end of the text before one is found, or when matching parentheses would take
// more than PAREN_WORK_FACTOR times the text's length plus PAREN_WORK_SLACK bytes
// (only text built to defeat the scan gets there).
std::optional<EvalSpan> find_eval_span(std::string_view text);
inline constexpr std::size_t PAREN_WORK_FACTOR = 4;
inline constexpr std::size_t PAREN_WORK_SLACK = 1 << 20;

// The position of the first "?>" outside quoted strings and comments, after a leading
// "<?php" or "<?" of the text; a "?>" inside a line comment is not seen.
std::optional<std::size_t> find_top_level_close_tag(std::string_view text);

// The text up to and including its first "<?" and, when "php" in any case follows,
// that "php" and the spaces after it. Everything before the tag belongs to it. Empty
// when the text has no "<?".
std::string_view extract_php_open_tag(std::string_view text);

// From `start`, the block of braces that opens at the first "{" of text[..end]; a ";"
// or "?>" before that "{" means no block. Braces are matched outside quoted strings.
// Used to step over a function declaration from its word "function" on.
BraceBlock skip_brace_block(std::string_view text, std::size_t end, std::size_t start);

// The text without its PHP comments, PHP and HTML regions told apart: in PHP mode
// quoted strings are kept whole, "?>" switches to HTML mode (and a "#" comment ends
// before it); in HTML mode only block comments are dropped and "<?" switches back.
// The text starts in PHP mode when it begins with "<?" or "?>" or holds no "<". A
// comment that runs to the end drops the rest, except that an unclosed block comment
// keeps the text's last byte when that byte lies after its "/*".
std::string strip_block_comments(std::string_view text);

// The "//" or "#" comment that follows the text's last ";" outside quoted strings
// (whitespace between them allowed), up to the next line break. None otherwise.
std::optional<std::string> find_trailing_comment(std::string_view text);

// Whether the text from a top-level "?>" on holds real code: at least 15 bytes that
// are neither whitespace nor comments, once leading ")", "," and ";", a final "?>"
// and the surrounding whitespace are set aside. A text that begins with "}" does not.
bool has_meaningful_suffix(std::string_view text);

// The position, after a ";" or "}" outside quoted strings and comments, of the first
// clean statement opening ("define(", "defined(", "require_once", "require(",
// "include_once", "include(", "global ", exact case) followed by at least 20
// non-whitespace bytes up to the end of the text.
std::optional<std::size_t> find_clean_code_suffix(std::string_view text);

// In the text before a closing tag: when "die" or "exit" in any case, not preceded by
// an identifier byte, begins within its last 30 bytes (and at least 4 bytes before the
// end), the statement that holds it: from after the nearest ";" or "}" before it to
// the end, or the whole text when there is none.
std::optional<std::string_view> find_pre_close_statement(std::string_view text);

// The byte classes and small steps the scanners share with the wrapper trimmers.

constexpr bool is_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
inline constexpr std::size_t NPOS = std::string_view::npos;
constexpr bool is_quote(char c) { return c == '\'' || c == '"'; }
// Whether `part` stands in `text` at `i`. The first byte decides most calls, so it is
// looked at before any comparison call.
inline bool at(std::string_view text, std::size_t i, std::string_view part) {
    if (i < text.size() && !part.empty() && text[i] != part.front()) return false;
    return text.substr(i).starts_with(part);
}
// Tab, line feed, carriage return and space: the narrower set some rules name.
constexpr bool is_blank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
constexpr bool is_identifier_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The position after the quoted string whose opening quote is at `open`, or the text's
// length when it is not closed.
std::size_t end_of_quoted(std::string_view text, std::size_t open);
// The position after the "*/" that closes the block comment whose "/*" is at `open`,
// or npos when it is not closed.
std::size_t end_of_block_comment(std::string_view text, std::size_t open);
// The first position at or after `from` that is not whitespace, or the length.
std::size_t skip_space(std::string_view text, std::size_t from);
// The text without its leading and trailing whitespace.
std::string_view trim(std::string_view text);
// Whether the text, once its leading (trailing) whitespace is ignored, begins (ends)
// with `part`.
bool begins_with(std::string_view text, std::string_view part);
bool ends_with(std::string_view text, std::string_view part);
// The number of bytes that are not whitespace.
std::size_t count_non_space(std::string_view text);

}  // namespace deobfuscator::text_scan
