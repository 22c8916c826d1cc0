/*
 * Content bytes pass through chains of small text rewrites in three namespaces: one decodes HTML
 * references, one decodes character codes and squeezes blanks, and one walks PHP source token by
 * token to build its views. The second calls the first; the third has its own patterns and
 * stricter replacements, so helpers of the same name do not behave alike. Nothing is kept between
 * calls, and only a Lexer holds state, for one walk. Single entities, xor expressions, look-alike
 * letters and the numbers in chr calls still go through the live views code, so a change there
 * moves both sides of a comparison. The order of steps within a chain is part of the result.
 */
#pragma once
// The content views as they were before the single-pass rewrite, kept verbatim as
// the reference the fast code is compared with byte for byte: the view bytes feed
// the whitelist and detection digests, so any difference is a fault. Only the
// enclosing namespaces and "inline" differ from the old code. Used by the
// differential tests and the fuzz harnesses; no GoogleTest here.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "deobfuscator/helpers/string_ops.hpp"
#include "pcre2_utils/quick.hpp"
#include "deobfuscator/helpers/replacements.hpp"
#include "views/entities.hpp"
#include "views/normalize.hpp"
#include "views/php_tokenizer.hpp"
#include "utils/text.hpp"
#include "utils/utils.hpp"

namespace reference_views {

namespace entities {

using views::normalize::decode_single_entity;
using views::normalize::MAX_ENTITY_PASSES;

// The body is 2 to 20 characters and may hold blanks, so "& lt ;" matches while "&a;" is too
// short. There are no capture groups; replace_entity works on the whole match.
inline constexpr std::string_view ENTITY_PATTERN = R"((?i)&[#\w ]{2,20} {0,2};)";
inline bool is_nbsp_reference(std::string_view s) {
    constexpr std::string_view NBSP = "&nbsp;";
    // The size test must come first, because this form of std::equal reads as many bytes from NBSP
    // as s has. Only s is folded to lower case.
    return s.size() == NBSP.size() && std::equal(s.begin(), s.end(), NBSP.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

inline std::string replace_entity(const pcre2_utils::GroupList& groups) {
    const std::string_view whole = !groups.empty() && groups[0] ? std::string_view(*groups[0]) : std::string_view();
    const std::string_view trimmed = utils::trim_unicode_whitespace(whole);
    // A no-break space becomes an ordinary space here, before the general decoder sees it, so the
    // blank rules that follow treat it like any other blank.
    if (is_nbsp_reference(trimmed)) {
        return " ";
    }
    return decode_single_entity(trimmed);
}

inline bool contains(std::string_view s, char c) {
    return s.find(c) != std::string_view::npos;
}


// Passes repeat because decoding can uncover a new reference, as "&amp;lt;" does once its first
// part is decoded. They end when nothing changes or the pass limit is reached.
inline std::string decode_html_entities(std::string_view text) {
    const pcre2_utils::ReplaceFn replacement = replace_entity;
    std::string current;
    bool decoded_once = false;
    for (int pass = 0; pass < MAX_ENTITY_PASSES; ++pass) {
        // The first pass reads the caller's text and later ones the previous result, so text
        // without references is copied only once, on return.
        const std::string_view source = decoded_once ? std::string_view(current) : text;
        // A match needs both characters, so this cheap search often saves the regular expression.
        if (!contains(source, '&') || !contains(source, ';')) {
            break;
        }
        std::string next = pcre2_utils::quick::replace_all(ENTITY_PATTERN, source, replacement);
        if (next == source) {
            break;
        }
        // The move must wait until after the comparison, because source may be a view into
        // current.
        current = std::move(next);
        decoded_once = true;
    }
    return decoded_once ? current : std::string(text);
}

}  // namespace entities

namespace normalize {

using entities::decode_html_entities;
using views::normalize::compute_xor_expression;
using views::normalize::homoglyph_normalize;
using views::normalize::parse_php_int;
using views::normalize::transliterate_to_latin;

using pcre2_utils::GroupList;

// The argument may hold hex digits, 'x' and '^' but no blanks: "chr( 65^1 )" matches, "chr(65 ^
// 1)" does not. The word boundary keeps "mychr(65)" out.
inline constexpr std::string_view CHR_CALL_PATTERN = R"re((?i)\bchr\s*\(\s*([0-9a-fA-FxX^]+)\s*\))re";
// Group 1 holds hex digits and group 2 octal ones; escape_replacement tells the two forms apart by
// which group is set. A single octal digit, as in "\0", does not match.
inline constexpr std::string_view ESCAPE_PATTERN = R"re(\\x([a-fA-F0-9]{1,2})|\\([0-7]{2,3}))re";
inline constexpr std::string_view PERCENT_PATTERN = R"re(%([0-9a-fA-F]{2}))re";
// The two quotes need not be of the same kind, and a run such as ".+." counts as one operator.
inline constexpr std::string_view CONCAT_PATTERN = R"re((?si)['"]\s*?[+.]+\s*?['"])re";
inline constexpr std::string_view OPEN_TAG_PATTERN = R"re((?i)<\?\s*p\s*h\s*p)re";
// The whole element, so the title text is rewritten wherever it recurs in it.
inline constexpr std::string_view TITLE_ELEMENT_PATTERN =
    R"re((?si)<title[^>]{0,99}>\s*(.{0,300}?)</title>)re";
// Ends where the title text ends, which the replacement relies on.
inline constexpr std::string_view TITLE_TEXT_PATTERN =
    R"re((?msi)<title[^>]{0,99}>\s*(.{0,300}?)(?=</title>))re";
inline constexpr std::string_view GLOBALS_PATTERN =
    R"re(\$\{\$\{"GLOBALS"\}\[["'](\w+)["']\]\}|\$\{"GLOBALS"\}\[["'](\w+)["']\]|\$GLOBALS\[["'](\w+)["']\])re";

// The view points into the strings held by groups, so it must not outlive them. A group that took
// no part in the match reads as empty.
inline std::string_view group_or_empty(const GroupList& groups, std::size_t index) {
    if (index < groups.size() && groups[index]) return *groups[index];
    return {};
}

inline bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

inline bool is_word_byte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

inline bool is_hex_digit(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A blank after one of these joins nothing worth keeping apart.
inline bool is_left_glue(unsigned char c) {
    switch (c) {
        case '#': case '%': case '&': case '(': case ',': case '.': case ';': case '<':
        case '=': case '>': case '?': case '^': case '_': case '{': case '}':
            return true;
        default:
            return false;
    }
}

// The counterpart for a blank that stands before the byte. '!', '$' and ')' are listed here only,
// so "a )b" becomes "a)b" while "a) b" keeps its blank.
inline bool is_right_glue(unsigned char c) {
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '(': case ')': case ',':
        case '.': case ';': case '<': case '=': case '>': case '?': case '^': case '_':
        case '{': case '}':
            return true;
        default:
            return false;
    }
}

inline bool contains(std::string_view text, std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
}

inline bool contains_any_of(std::string_view text, std::string_view bytes) {
    return text.find_first_of(bytes) != std::string_view::npos;
}

inline bool starts_with_ascii_ci(std::string_view text, std::string_view lower_prefix) {
    if (text.size() < lower_prefix.size()) return false;
    for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
        if (ascii_lower(text[i]) != lower_prefix[i]) return false;
    }
    return true;
}

inline bool contains_ascii_ci(std::string_view text, std::string_view lower_needle) {
    if (text.size() < lower_needle.size()) return false;
    for (std::size_t i = 0; i + lower_needle.size() <= text.size(); ++i) {
        if (starts_with_ascii_ci(text.substr(i), lower_needle)) return true;
    }
    return false;
}

inline bool has_byte_above(std::string_view text, unsigned char limit) {
    return std::any_of(text.begin(), text.end(),
                       [limit](char c) { return static_cast<unsigned char>(c) > limit; });
}

// Inserted text is not searched again, so "<?php" can be replaced by "<?php " without looping. The
// needle must not be empty, since an empty one is found again at the same place for ever.
inline std::string replace_literal(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t last = 0;
    for (std::size_t pos = text.find(from); pos != std::string_view::npos;
         pos = text.find(from, last)) {
        out.append(text, last, pos - last);
        out.append(to);
        last = pos + from.size();
    }
    out.append(text, last);
    return out;
}

// U+914D and U+5185 (CJK ideographs used as padding) become one space, U+FEFF three.
// Their encodings cannot overlap one another, so one pass equals three in a row.
inline std::string replace_filler_characters(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> FILLERS = {{
        {"\xE9\x85\x8D", " "},
        {"\xE5\x86\x85", " "},
        {"\xEF\xBB\xBF", "   "},
    }};
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        bool replaced = false;
        for (const auto& [from, to] : FILLERS) {
            // compare shortens its range at the end of the text, so a character cut off there does
            // not match and is copied byte by byte.
            if (text.compare(i, from.size(), from) == 0) {
                out.append(to);
                i += from.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out.push_back(text[i++]);
    }
    return out;
}

inline void append_latin1(std::string& out, std::uint8_t value) { utils::append_utf8(out, value); }

// The value is taken as a code point, so from 128 up it takes two bytes: 0xE9 gives C3 A9 between
// the quotes.
inline std::string quoted_char(std::uint8_t value) {
    std::string out = "'";
    append_latin1(out, value);
    out.push_back('\'');
    return out;
}

// No value, zero, a negative number or one above 255 gives a quoted question mark, so a matched
// call does not stay in the text. The chr replacement of the tokenizer namespace keeps such a call
// instead.
inline std::string chr_replacement(std::optional<std::int64_t> value) {
    if (value && *value >= 1 && *value <= 255) return quoted_char(static_cast<std::uint8_t>(*value));
    return "'?'";
}

// A signed 64-bit number in `base`: one optional sign, at least one digit, no
// overflow.
inline std::optional<std::int64_t> read_signed(std::string_view text, int base) {
    // std::from_chars takes a minus sign but no plus, so the plus is removed by hand. The check
    // after it refuses "+-5", which would otherwise be read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    // Digits must reach the end of the text: "12x" stops early and gives no value. Empty text and
    // overflow are reported through ec.
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// A PHP integer literal as it stands (no trimming): "0x.." base 16, "0.." base 8.
inline std::optional<std::int64_t> read_php_int(std::string_view text) {
    // "0101" is read in base 8 as 65, and "08" gives no value because 8 is not an octal digit.
    // "0x" alone leaves nothing to read and fails too. A lone "0" has one byte and falls through
    // to base 10.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        return read_signed(text.substr(2), 16);
    }
    if (text.size() >= 2 && text[0] == '0') return read_signed(text, 8);
    return read_signed(text, 10);
}

// The argument of a chr call in decode_chr_calls.
inline std::string chr_call_replacement(const GroupList& groups) {
    std::string_view arg = "0";
    if (groups.size() > 1 && groups[1]) arg = *groups[1];
    // An argument with '^' goes to the xor helper as a whole; anything else is read as one number.
    const std::int64_t value =
        contains(arg, "^") ? compute_xor_expression(arg) : parse_php_int(arg);
    return chr_replacement(value);
}

// The argument of a chr call in normalize_regex_based: only the part before the
// first "^" counts.
inline std::string chr_call_first_operand_replacement(const GroupList& groups) {
    std::string_view arg = "0";
    if (groups.size() > 1 && groups[1]) arg = *groups[1];
    // Without a '^' the find returns npos and the argument stays whole. "65^1" is cut to "65" and
    // gives 'A', so the xor is not computed in this view, while "^65" leaves nothing and gives
    // '?'.
    arg = arg.substr(0, arg.find('^'));
    return chr_replacement(read_php_int(arg));
}

inline std::string escape_replacement(const GroupList& groups) {
    std::optional<std::uint8_t> value;
    if (groups.size() > 1 && groups[1]) {
        value = deobfuscator::helpers::replacements::parse_byte(*groups[1], 16);
    } else if (groups.size() > 2 && groups[2]) {
        value = deobfuscator::helpers::replacements::parse_byte(*groups[2], 8);
    }
    // A sequence that matched but has no byte value becomes a question mark instead of staying as
    // written.
    if (!value) return "?";
    std::string out;
    append_latin1(out, *value);
    return out;
}

inline std::string percent_replacement(const GroupList& groups) {
    const auto value = deobfuscator::helpers::replacements::parse_byte(group_or_empty(groups, 1), 16);
    if (!value) return "?";
    std::string out;
    append_latin1(out, *value);
    return out;
}

// A title is rewritten only when a non-ASCII byte is glued to an ASCII word byte:
// a look-alike letter hidden inside a Latin word, not a title in another script.
inline bool title_mixes_scripts(std::string_view title) {
    if (title.size() < 2) return false;
    for (std::size_t i = 0; i + 1 < title.size(); ++i) {
        const auto a = static_cast<unsigned char>(title[i]);
        const auto b = static_cast<unsigned char>(title[i + 1]);
        // Adjacent bytes are compared in both orders. In "p\xD0\xB0y" the 'p' touches 0xD0, so the
        // title counts as mixed; a space between two scripts would keep them apart. Digits and
        // underscores are word bytes as well.
        if ((a >= 0x80 && is_word_byte(b)) || (is_word_byte(a) && b >= 0x80)) return true;
    }
    return false;
}

inline std::string title_element_replacement(const GroupList& groups) {
    const std::string_view whole = group_or_empty(groups, 0);
    const std::string_view title = group_or_empty(groups, 1);
    if (!title_mixes_scripts(title)) return std::string(whole);
    // The title cannot be empty here, because a mixed one has at least two bytes, so the needle
    // rule of replace_literal holds.
    return replace_literal(whole, title, homoglyph_normalize(title));
}

inline std::string title_text_replacement(const GroupList& groups) {
    const std::string_view whole = group_or_empty(groups, 0);
    const std::string_view title = group_or_empty(groups, 1);
    if (!title_mixes_scripts(title) || title.size() > whole.size()) return std::string(whole);
    std::string out(whole.substr(0, whole.size() - title.size()));
    out += homoglyph_normalize(title);
    return out;
}

inline std::string globals_replacement(const GroupList& groups) {
    std::string out = "$";
    for (std::size_t k = 1; k <= 3; ++k) {
        if (k < groups.size() && groups[k]) {
            out += *groups[k];
            break;
        }
    }
    return out;
}

inline bool has_chr_letters(std::string_view text) {
    // Only a cheap gate before the regular expression, so a hit on "chr" in some other word costs
    // one search and changes nothing. Writing the bound as i + 2 keeps short text from wrapping
    // below zero.
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        if (ascii_lower(text[i]) == 'c' && ascii_lower(text[i + 1]) == 'h' &&
            ascii_lower(text[i + 2]) == 'r') {
            return true;
        }
    }
    return false;
}

inline bool has_escape_start(std::string_view text) {
    for (std::size_t pos = text.find('\\'); pos != std::string_view::npos && pos + 1 < text.size();
         pos = text.find('\\', pos + 1)) {
        const char next = text[pos + 1];
        if (next == 'x' || next == 'X' || (next >= '0' && next <= '7')) return true;
    }
    return false;
}

inline bool has_percent_code(std::string_view text) {
    // The two bytes after the sign are read, so the loop stops at the first '%' that has fewer
    // than two. Any later one would have fewer still.
    for (std::size_t pos = text.find('%'); pos != std::string_view::npos && pos + 2 < text.size();
         pos = text.find('%', pos + 1)) {
        if (is_hex_digit(static_cast<unsigned char>(text[pos + 1])) &&
            is_hex_digit(static_cast<unsigned char>(text[pos + 2]))) {
            return true;
        }
    }
    return false;
}

// `html` adds the three cases in which a blank run vanishes between tags.
inline std::string squeeze_blanks(std::string_view in, bool html) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (c == '@') {
            ++i;
            continue;
        }
        if (!is_ascii_space(c)) {
            out.push_back(in[i++]);
            continue;
        }
        // The run takes blanks first and then '@' signs, and ends there. In "a @ = b" the blank
        // before '@' is written, because what follows is another blank; only the next one meets
        // '='. The result is "a =b", where fuse_at_ws_ops gives "a=b".
        const std::size_t run_start = i;
        while (i < in.size() && is_ascii_space(static_cast<unsigned char>(in[i]))) ++i;
        while (i < in.size() && in[i] == '@') ++i;
        const bool has_next = i < in.size();
        const auto next = has_next ? static_cast<unsigned char>(in[i]) : 0;
        // The left neighbour is the last byte written, so an '@' already dropped does not hide it:
        // "(@ b" gives "(b".
        const auto last = out.empty() ? 0 : static_cast<unsigned char>(out.back());
        // '>' is already left glue and '<' right glue, so the two modes differ only for a blank
        // run at the very start: "  a" gives "a" with html and " a" without.
        bool write = true;
        if (has_next && is_right_glue(next)) {
            write = false;
        } else if (!out.empty() && is_left_glue(last)) {
            write = false;
        } else if (html && (run_start == 0 || (!out.empty() && last == '>') ||
                            (has_next && next == '<'))) {
            write = false;
        }
        if (write) out.push_back(' ');
    }
    return out;
}

// How many bytes after `lead` continue it validly, and whether they complete it.
// The ranges exclude overlong forms, surrogates and values above U+10FFFF.
struct Utf8Prefix {
    // Counts the good bytes even when the sequence breaks off: E2 82 followed by "a" gives 1, with
    // complete still false.
    std::size_t continuation_bytes = 0;
    bool complete = false;
};

inline Utf8Prefix valid_utf8_prefix(std::string_view bytes, std::size_t lead_pos, std::size_t length) {
    const auto lead = static_cast<unsigned char>(bytes[lead_pos]);
    Utf8Prefix prefix;
    // C0 and C1 could only start overlong forms, and F5 and above lie past the Unicode range. No
    // bytes are counted for them, so the caller replaces the lead alone.
    if (lead < 0xC2 || lead > 0xF4) return prefix;
    for (std::size_t k = 1; k < length; ++k) {
        if (lead_pos + k >= bytes.size()) return prefix;
        const auto b = static_cast<unsigned char>(bytes[lead_pos + k]);
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (k == 1) {
            // Only the second byte has a narrower range. E0 80 80 stops right here, because 80 is
            // below A0.
            if (lead == 0xE0) lo = 0xA0;
            if (lead == 0xED) hi = 0x9F;
            if (lead == 0xF0) lo = 0x90;
            if (lead == 0xF4) hi = 0x8F;
        }
        if (b < lo || b > hi) return prefix;
        ++prefix.continuation_bytes;
    }
    prefix.complete = true;
    return prefix;
}

inline char32_t decode_valid_sequence(std::string_view seq) {
    const auto lead = static_cast<unsigned char>(seq[0]);
    // The length decides how many low bits of the lead carry data. E2 82 AC starts with 2, grows
    // to 0x82 and ends as 0x20AC. The sequence must already be valid and 2 to 4 bytes long.
    char32_t cp = seq.size() == 2 ? (lead & 0x1F) : seq.size() == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < seq.size(); ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(seq[k]) & 0x3F);
    }
    return cp;
}

// strip_multibyte_utf8 and is_likely_php as they were before their scans were
// rewritten (one byte at a time, one search per marker).
inline std::string strip_multibyte_utf8(std::string_view bytes) {
    if (!has_byte_above(bytes, 0xBF)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // ASCII is copied, and so is a stray continuation byte, which can therefore remain in the
        // result.
        if (c < 0xC0) {
            out.push_back(bytes[i++]);
            continue;
        }
        const std::size_t announced = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        const Utf8Prefix prefix = valid_utf8_prefix(bytes, i, announced);
        if (prefix.complete) {
            const auto latin =
                views::normalize::transliterate_to_latin(decode_valid_sequence(bytes.substr(i, announced)));
            // A whole character shrinks to one byte: its Latin look-alike if the table has one,
            // otherwise a question mark.
            out.push_back(latin.value_or('?'));
            i += announced;
        } else {
            out.push_back('?');
            // A broken sequence gives one question mark for its lead and good continuation bytes
            // together. Reading goes on at the byte that broke it, so E2 82 "a" becomes "?a".
            i += 1 + prefix.continuation_bytes;
        }
    }
    return out;
}

inline bool is_likely_php(std::string_view content) {
    // This runs before the "<?xml" exception below, so content that begins with "<?xml" is
    // accepted as well.
    if (content.starts_with("<?")) return true;
    // Every later test sees only the first 1024 bytes, which bounds the cost for large content.
    const std::string_view window = content.substr(0, std::min<std::size_t>(content.size(), 1024));
    if (contains(window, "<?php")) return true;
    for (std::size_t pos = window.find("<?"); pos != std::string_view::npos;
         pos = window.find("<?", pos + 2)) {
        // A "<?" with fewer than three bytes after it in the window cannot be told from "<?xml"
        // and counts as PHP.
        if (window.size() - pos < 5 || window.substr(pos, 5) != "<?xml") return true;
    }
    // The marker "function " contains neither of these bytes, so it counts only when one of them
    // occurs elsewhere in the window.
    if (!contains_any_of(window, "$(")) return false;
    if (contains(window, "eval(")) return true;
    static constexpr std::array<std::string_view, 24> MARKERS = {
        "$_GET",          "$_POST",          "$_REQUEST",         "$_COOKIE",
        "$_SERVER",       "$_FILES",         "$_SESSION",         "base64_decode(",
        "gzinflate(",     "gzuncompress(",   "str_rot13(",        "preg_replace(",
        "assert(",        "create_function(", "call_user_func(", "file_get_contents(",
        "file_put_contents(", "fwrite(",     "fopen(",            "include(",
        "require(",       "function ",       "if(isset(",         "if (isset(",
    };
    return std::any_of(MARKERS.begin(), MARKERS.end(),
                       [window](std::string_view m) { return contains(window, m); });
}

inline std::string decode_chr_calls(std::string_view text) {
    if (!contains_any_of(text, "cC")) return std::string(text);
    return pcre2_utils::quick::replace_all(CHR_CALL_PATTERN, text, chr_call_replacement);
}

inline std::string decode_escape_sequences(std::string_view text) {
    if (!contains(text, "\\")) return std::string(text);
    return pcre2_utils::quick::replace_all(ESCAPE_PATTERN, text, escape_replacement);
}

inline std::string url_decode_content(std::string_view text) {
    if (!contains(text, "%")) return std::string(text);
    // A second round is needed because the first may produce a new code: "%2541" becomes "%41" and
    // then "A".
    std::string once = pcre2_utils::quick::replace_all(PERCENT_PATTERN, text, percent_replacement);
    // The second pass can only match where a "%" is left.
    if (!contains(once, "%")) return once;
    return pcre2_utils::quick::replace_all(PERCENT_PATTERN, once, percent_replacement);
}
inline std::string collapse_and_normalize(std::string_view bytes) { return squeeze_blanks(bytes, false); }

inline std::string normalize_html_whitespace(std::string_view bytes) { return squeeze_blanks(bytes, true); }

inline std::string normalize_php_content_bytes(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const char c = bytes[i];
        if (c == '@') {
            ++i;
            continue;
        }
        if (c != ' ') {
            out.push_back(c);
            ++i;
            continue;
        }
        // Every space of a run has the same nearest non-space neighbours.
        std::size_t end = i;
        while (end < bytes.size() && bytes[end] == ' ') ++end;
        // The left neighbour is the raw input byte and not the last one written. In "(@ b" that
        // byte is '@', so the blank stays and the result is "( b", where squeeze_blanks drops it.
        const bool glued_left = i > 0 && is_left_glue(static_cast<unsigned char>(bytes[i - 1]));
        const bool glued_right =
            end < bytes.size() && is_right_glue(static_cast<unsigned char>(bytes[end]));
        // A run is kept at full length or dropped whole, never shortened: "a  b" keeps both
        // spaces. Tabs and line ends are not touched by this view.
        if (!glued_left && !glued_right) out.append(end - i, ' ');
        i = end;
    }
    return out;
}

inline std::string collapse_whitespace_fast(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (!is_ascii_space(static_cast<unsigned char>(bytes[i]))) {
            out.push_back(bytes[i++]);
            continue;
        }
        while (i < bytes.size() && is_ascii_space(static_cast<unsigned char>(bytes[i]))) ++i;
        out.push_back(' ');
    }
    return out;
}

inline std::string remove_string_concat(std::string_view text) {
    if (!contains_any_of(text, ".+")) return std::string(text);
    std::string current(text);
    // A pass that changes the text removes at least three bytes, so this ends.
    for (;;) {
        // Matches cannot overlap, so one pass may leave a new match behind. In "''.'.'" the first
        // pass removes the middle three bytes and leaves "'.'", which the second removes.
        std::string next = pcre2_utils::quick::replace_all_str(CONCAT_PATTERN, current, "");
        if (next == current) return current;
        current = std::move(next);
    }
}
// The order matters. Fillers become spaces first, so one between "chr" and its bracket no longer
// blocks the match. Codes are decoded before the blank rules, which then also see decoded blanks
// and operators, and strings are joined after entities, which may supply the quotes. The tests in
// front of the steps only avoid needless searches.
inline std::string normalize_like_php(std::string_view text) {
    std::string current(text);
    // The fillers start with E5, E9 or EF, so text without a byte above DF cannot contain one.
    if (has_byte_above(current, 0xDF)) current = replace_filler_characters(current);
    if (has_chr_letters(current)) current = decode_chr_calls(current);
    if (has_escape_start(current)) current = decode_escape_sequences(current);
    if (has_percent_code(current)) current = url_decode_content(current);
    current = collapse_and_normalize(current);
    if (contains(current, "&")) current = decode_html_entities(current);
    if (contains_any_of(current, ".+") && contains_any_of(current, "'\"")) {
        current = remove_string_concat(current);
    }
    if (contains(current, "<")) {
        current = pcre2_utils::quick::replace_all(TITLE_ELEMENT_PATTERN, current,
                                                  title_element_replacement);
    }
    if (contains(current, "<?")) {
        current = pcre2_utils::quick::replace_all_str(OPEN_TAG_PATTERN, current, "<?php");
        // The blank rules may have removed the space after the tag, so one is put back after every
        // "<?php", even inside a longer word. If a blank is already there, the collapse further
        // down merges the two.
        if (contains(current, "<?php")) current = replace_literal(current, "<?php", "<?php ");
    }
    if (contains(current, "\xC2")) {
        // Same length, so in place.
        for (std::size_t pos = current.find("\xC2\xA0"); pos != std::string::npos;
             pos = current.find("\xC2\xA0", pos + 2)) {
            // Both bytes of the no-break space become spaces; the collapse below makes one of
            // them.
            current[pos] = ' ';
            current[pos + 1] = ' ';
        }
    }
    current = collapse_whitespace_fast(current);
    return std::string(utils::trim_unicode_whitespace(current));
}

// Unlike normalize_like_php, this decodes entities before the blank rules run, so blanks that come
// from entities are squeezed as well. Strings are not joined and the ends are not trimmed.
inline std::string normalize_regex_based(std::string_view text) {
    std::string current(text);
    if (has_byte_above(current, 0xDF)) current = replace_filler_characters(current);
    if (contains_any_of(current, "cC")) {
        current = pcre2_utils::quick::replace_all(CHR_CALL_PATTERN, current,
                                                  chr_call_first_operand_replacement);
    }
    current = decode_escape_sequences(current);
    current = url_decode_content(current);
    if (contains(current, "&")) current = decode_html_entities(current);
    return collapse_and_normalize(current);
}

}  // namespace normalize

namespace tokenizer {

using views::php_tokenizer::PhpToken;
using views::php_tokenizer::PhpTokenizer;
using views::php_tokenizer::PhpTokenKind;
using views::php_tokenizer::ParseNumberError;
using views::php_tokenizer::ParseNumberError;
using views::php_tokenizer::SCAN_DECODE_MAX_PASSES;

using pcre2_utils::GroupList;

// Lower case and beginning with an underscore, as find_ascii_ci requires.
inline constexpr std::string_view HALT_COMPILER = "__halt_compiler";

// Tab, LF, FF, CR, space: the lexer's white space (vertical tab is not).
constexpr bool is_token_ws(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Bytes 9 to 13 and space: the scanning view's white space.
constexpr bool is_byte_ws(unsigned char c) { return (c >= 9 && c <= 13) || c == ' '; }

constexpr bool is_ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool is_label_byte(unsigned char c) { return is_ascii_alnum(c) || c == '_'; }

constexpr unsigned char ascii_lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Built at compile time with one entry per byte value. '+', '-', '*', '/' and '@' are not in it;
// fuse_at_ws_ops treats '@' separately.
constexpr auto OPERATOR_TABLE = [] {
    std::array<bool, 256> table{};
    for (unsigned char c : std::string_view("!#$%&(),.;<=>?^_{}")) table[c] = true;
    return table;
}();

// Without the cast a byte of 0x80 or more could be negative where char is signed, and index before
// the table.
inline bool is_operator(char c) { return OPERATOR_TABLE[static_cast<unsigned char>(c)]; }

// The length a UTF-8 lead byte announces; continuation bytes are not checked, so
// invalid input is still stepped over in bounded strides.
constexpr std::size_t char_len(unsigned char lead) {
    if (lead < 0x80) return 1;
    // A stray continuation byte, 0x80 to 0xBF, lands here too and takes the byte after it along.
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

// `lower` must already be lower case.
inline bool equals_ascii_ci(std::string_view text, std::size_t pos, std::string_view lower) {
    // The position is checked first so that the subtraction cannot wrap around.
    if (pos > text.size() || text.size() - pos < lower.size()) return false;
    for (std::size_t k = 0; k < lower.size(); ++k) {
        if (ascii_lower(static_cast<unsigned char>(text[pos + k])) !=
            static_cast<unsigned char>(lower[k])) {
            return false;
        }
    }
    return true;
}

// First position at or after `from` where `lower` (lower case, starting with '_')
// occurs ignoring ASCII case.
inline std::size_t find_ascii_ci(std::string_view text, std::string_view lower, std::size_t from) {
    while (from < text.size()) {
        // The plain search for the first byte is enough because an underscore has no upper case;
        // with a letter in front, capitals would be missed.
        const std::size_t pos = text.find(lower.front(), from);
        if (pos == std::string_view::npos) return pos;
        if (equals_ascii_ci(text, pos, lower)) return pos;
        from = pos + 1;
    }
    return std::string_view::npos;
}

// One value per handler of Lexer. A new state needs a case both in run and in end_kind.
enum class LexState : std::uint8_t {
    Html,
    Code,
    SingleQuoted,
    DoubleQuoted,
    HeredocHeader,
    HeredocBody,
    LineComment,
    BlockComment,
};

// The kind of a segment still open when the input ends.
PhpTokenKind end_kind(LexState state) {
    switch (state) {
        case LexState::Html:
        case LexState::Code:
        case LexState::HeredocHeader:
            return PhpTokenKind::Code;
        case LexState::SingleQuoted:
        case LexState::DoubleQuoted:
        case LexState::HeredocBody:
        case LexState::LineComment:
            // A line comment without a line end is reported as String too, which makes normalize
            // keep its text, while an unclosed block comment is dropped.
            return PhpTokenKind::String;
        case LexState::BlockComment:
            return PhpTokenKind::Comment;
    }
    return PhpTokenKind::Code;
}

// Walks the tokens of `src` in order, handing each to the sink, without storing
// them: normalize and split_halt_compiler run on every file and need no token list.
// Sink: bool(const PhpToken&); false stops the walk.
template <class Sink>
class Lexer {
public:
    // The lexer stores a view and a reference, so the source and the sink must outlive the walk.
    Lexer(std::string_view src, Sink& sink) : s_(src), n_(src.size()), sink_(sink) {}

    void run() {
        // Each handler either moves i_ forward or switches to a state whose handler will, so the
        // walk ends. Handlers may read at(i_) unchecked because of this condition.
        while (i_ < n_ && !stopped_) {
            switch (state_) {
                case LexState::Html: html(); break;
                case LexState::Code: code(); break;
                case LexState::SingleQuoted: single_quoted(); break;
                case LexState::DoubleQuoted: double_quoted(); break;
                case LexState::HeredocHeader: heredoc_header(); break;
                case LexState::HeredocBody: heredoc_body(); break;
                case LexState::LineComment: line_comment(); break;
                case LexState::BlockComment: block_comment(); break;
            }
        }
        // Hands out what is still pending at the end of the input. After a stop it does nothing,
        // since emit then ignores the call.
        close(end_kind(state_), n_);
    }

private:
    unsigned char at(std::size_t k) const { return static_cast<unsigned char>(s_[k]); }
    bool has(std::size_t k, char c) const { return k < n_ && s_[k] == c; }

    void emit(std::size_t start, std::size_t end, PhpTokenKind kind) {
        // Empty ranges are dropped here, so callers can close a segment without checking whether
        // it holds anything. Once the sink has returned false it is not called again.
        if (end > start && !stopped_) stopped_ = !sink_(PhpToken{start, end - start, kind});
    }
    // Ends the pending segment at `end`; the next one starts there.
    void close(PhpTokenKind kind, std::size_t end) {
        emit(seg_, end, kind);
        seg_ = end;
    }
    // A fixed token at the current position, then `next` with a fresh segment.
    void emit_fixed(std::size_t len, LexState next) {
        // Text pending before the tag goes out first, which keeps the tokens in source order.
        close(PhpTokenKind::Code, i_);
        emit(i_, i_ + len, PhpTokenKind::Code);
        i_ += len;
        seg_ = i_;
        state_ = next;
    }
    // The announced length may reach past the end when a character is cut off, hence the limit.
    void advance() { i_ = std::min(n_, i_ + char_len(at(i_))); }
    void skip_line() {
        // Only LF ends a line here; a lone CR does not, so heredoc text separated by CR alone
        // counts as one line.
        const std::size_t nl = s_.find('\n', i_);
        i_ = nl == std::string_view::npos ? n_ : nl + 1;
    }

    static bool tag_follower(unsigned char c) { return is_token_ws(c) || c == '#' || c == '/'; }

    void html() {
        if (at(i_) == '<' && has(i_ + 1, '?')) {
            if (i_ + 5 <= n_ && equals_ascii_ci(s_, i_ + 2, "php") &&
                (i_ + 5 == n_ || tag_follower(at(i_ + 5)))) {
                // One white-space byte after the tag belongs to it: "<?php x" gives a token of 6
                // bytes. In "<?php#x" the token has 5, so that '#' can start a comment of its own.
                emit_fixed(i_ + 5 < n_ && is_token_ws(at(i_ + 5)) ? 6 : 5, LexState::Code);
                return;
            }
            if (has(i_ + 2, '=')) {
                emit_fixed(3, LexState::Code);
                return;
            }
            // The short tag needs a following blank, '#', '/' or the end of input, so "<?xml"
            // stays HTML text.
            if (i_ + 2 == n_ || tag_follower(at(i_ + 2))) {
                emit_fixed(2, LexState::Code);
                return;
            }
        }
        advance();
    }

    // Closes the code before an opening mark and steps over the mark without closing again, so the
    // mark belongs to the new string or comment.
    void open_segment(std::size_t skip, LexState next) {
        close(PhpTokenKind::Code, i_);
        i_ += skip;
        state_ = next;
    }

    void code() {
        const unsigned char c = at(i_);
        if (is_token_ws(c)) {
            close(PhpTokenKind::Code, i_);
            std::size_t j = i_;
            while (j < n_ && is_token_ws(at(j))) ++j;
            // A run of blanks is one token, whatever mix of blanks it holds.
            emit(i_, j, PhpTokenKind::Whitespace);
            i_ = j;
            seg_ = j;
        } else if (c == '"') {
            open_segment(1, LexState::DoubleQuoted);
        } else if (c == '\'') {
            open_segment(1, LexState::SingleQuoted);
        } else if (c == '#' && !has(i_ + 1, '[')) {
            // "#[" opens an attribute and falls through to plain code, so its contents are lexed
            // as code as well.
            open_segment(1, LexState::LineComment);
        } else if (c == '/' && has(i_ + 1, '/')) {
            open_segment(2, LexState::LineComment);
        } else if (c == '/' && has(i_ + 1, '*')) {
            open_segment(2, LexState::BlockComment);
        } else if (c == '<' && has(i_ + 1, '<') && has(i_ + 2, '<')) {
            open_segment(3, LexState::HeredocHeader);
        } else if (c == '?' && has(i_ + 1, '>')) {
            emit_fixed(2, LexState::Html);
        } else {
            advance();
        }
    }

    void end_string() {
        ++i_;
        close(PhpTokenKind::String, i_);
        state_ = LexState::Code;
    }

    void single_quoted() {
        const unsigned char c = at(i_);
        if (c == '\'') {
            end_string();
        } else if (c == '\\' && (has(i_ + 1, '\'') || has(i_ + 1, '\\'))) {
            // Only an escaped quote or backslash is stepped over as a pair. In 'b\\' the pair is
            // the two backslashes, so the quote after them still closes the string.
            i_ += 2;
        } else {
            advance();
        }
    }

    void double_quoted() {
        const unsigned char c = at(i_);
        if (c == '"') {
            end_string();
        } else if (c == '\\') {
            // The backslash hides the whole next character by its announced length, so one
            // followed by C3 A9 skips three bytes. A backslash at the very end runs to the end of
            // input.
            i_ = i_ + 1 < n_ ? std::min(n_, i_ + 1 + char_len(at(i_ + 1))) : n_;
        } else {
            advance();
        }
    }

    void heredoc_header() {
        const bool quoted = at(i_) == '\'' || at(i_) == '"';
        if (quoted) ++i_;
        const std::size_t label_start = i_;
        while (i_ < n_ && is_label_byte(at(i_))) ++i_;
        // The label may be empty, for instance when a blank follows "<<<". It is a view into the
        // source, so nothing is copied.
        label_ = s_.substr(label_start, i_ - label_start);
        if (quoted && i_ < n_) ++i_;  // the closing quote, whatever byte stands there
        // The rest of the opening line is ignored, so the body handler always starts at the
        // beginning of a line.
        skip_line();
        state_ = LexState::HeredocBody;
    }

    void heredoc_body() {
        // Called only at line starts, which is why an indented label is not seen. In "EOTx" the
        // byte after the label is neither a line end nor ';', so the heredoc goes on. With an
        // empty label the first line that begins with such a byte closes it.
        const std::size_t end = i_ + label_.size();
        if (s_.substr(i_, label_.size()) == label_ && end <= n_ &&
            (end == n_ || at(end) == '\n' || at(end) == '\r' || at(end) == ';')) {
            // The semicolon is taken into the string token; a line end is left for the white-space
            // rule of the code state.
            i_ = has(end, ';') ? end + 1 : end;
            close(PhpTokenKind::String, i_);
            state_ = LexState::Code;
            return;
        }
        skip_line();
    }

    void line_comment() {
        const unsigned char c = at(i_);
        if (c == '\n' || c == '\r') {
            close(PhpTokenKind::Comment, i_);  // the line end is code white space
            state_ = LexState::Code;
        } else if (c == '?' && has(i_ + 1, '>')) {
            // Closing first leaves nothing pending, so emit_fixed does not hand out the comment a
            // second time as code.
            close(PhpTokenKind::Comment, i_);
            emit_fixed(2, LexState::Html);
        } else {
            advance();
        }
    }

    void block_comment() {
        if (at(i_) == '*' && has(i_ + 1, '/')) {
            i_ += 2;
            close(PhpTokenKind::Comment, i_);
            state_ = LexState::Code;
        } else {
            advance();
        }
    }

    std::string_view s_;
    std::size_t n_;
    std::size_t i_ = 0;
    // Start of the segment that has not been handed out yet. Everything before it has been, and it
    // does not run ahead of i_ when a handler returns.
    std::size_t seg_ = 0;
    LexState state_ = LexState::Html;
    std::string_view label_;
    Sink& sink_;
    // Set once the sink declines more tokens; it ends the loop in run and silences emit.
    bool stopped_ = false;
};

template <class Sink>
inline void for_each_token(std::string_view src, Sink&& sink) {
    // The reference is stripped so that both named and temporary callables work. A temporary lives
    // until this call returns, which covers the whole walk.
    Lexer<std::remove_reference_t<Sink>> lexer(src, sink);
    lexer.run();
}

// From `pos`, right after the name: white space, '(', white space, ')', white
// space, ';'.
inline bool halt_call_follows(std::string_view s, std::size_t pos) {
    const std::size_t n = s.size();
    auto skip_ws = [&] {
        while (pos < n && is_token_ws(static_cast<unsigned char>(s[pos]))) ++pos;
    };
    for (char bracket : {'(', ')'}) {
        skip_ws();
        // A byte must remain after the bracket, because a semicolon has yet to come. Comments
        // between the parts are not skipped, so a call that contains one is not recognised.
        if (pos + 1 >= n || s[pos] != bracket) return false;
        ++pos;
    }
    skip_ws();
    return pos < n && s[pos] == ';';
}

inline bool ends_with_space(std::string_view text) { return !text.empty() && text.back() == ' '; }

inline bool contains(std::string_view text, std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
}
inline bool contains(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

// Plain substring replacement; leaves `text` alone (no copy) when `from` is absent.
inline void replace_literal(std::string& text, std::string_view from, std::string_view to) {
    std::size_t pos = text.find(from);
    if (pos == std::string::npos) return;
    std::string out;
    // When the new text is longer, this leaves room for one extra byte per possible match, which
    // is exactly what adding a space after "<?php" needs.
    out.reserve(text.size() + (to.size() > from.size() ? text.size() / from.size() : 0));
    std::size_t last = 0;
    do {
        out.append(text, last, pos - last);
        out.append(to);
        last = pos + from.size();
        pos = text.find(from, last);
    } while (pos != std::string::npos);
    out.append(text, last);
    text = std::move(out);
}

inline bool has_adjacent_ws(std::string_view text) {
    for (std::size_t k = 1; k < text.size(); ++k) {
        if (is_byte_ws(static_cast<unsigned char>(text[k])) &&
            is_byte_ws(static_cast<unsigned char>(text[k - 1]))) {
            return true;
        }
    }
    return false;
}

inline const std::optional<std::string>* group_at(const GroupList& groups, std::size_t k) {
    // The pointer refers to an element of groups, so callers dereference twice: once for the
    // pointer, once for the optional.
    return k < groups.size() && groups[k] ? &groups[k] : nullptr;
}

inline std::string whole_match(const GroupList& groups) {
    const auto* whole = group_at(groups, 0);
    return whole ? **whole : std::string();
}

inline std::string quoted_char(std::uint32_t value) {
    // Writes the value as one raw byte, so it must be below 0x80 to keep the text valid UTF-8.
    // Both callers check that.
    return std::string{'\'', static_cast<char>(value), '\''};
}

inline constexpr std::string_view CHR_PATTERN = R"((?i)\bchr\s*\(\s*([0-9a-fA-Fx^]+)\s*\))";
inline constexpr std::string_view ESCAPE_PATTERN = R"(\\x([0-9a-fA-F]{1,2})|\\([0-7]{2,3}))";
inline constexpr std::string_view PERCENT_PATTERN = "%([0-9a-fA-F]{2})";
inline constexpr std::string_view ENTITY_PATTERN = R"(&(?:#(\d{1,7})|#x([0-9a-fA-F]{1,6})|(\w{1,20}));)";

// chr(N) and chr(A^B) with an ASCII result become that character in single quotes.
inline std::string chr_call_replacement(const GroupList& groups) {
    const auto* arg_group = group_at(groups, 1);
    const std::string_view arg = arg_group ? std::string_view(**arg_group) : std::string_view();
    if (const std::size_t caret = arg.find('^'); caret != std::string_view::npos) {
        const std::string_view left = arg.substr(0, caret);
        const std::string_view right = arg.substr(caret + 1);
        // Only a single xor is computed; "65^1^2" has a second '^' on the right and stays as it
        // is.
        if (!contains(right, '^')) {
            const auto a = PhpTokenizer::parse_number(utils::trim_unicode_whitespace(left));
            const auto b = PhpTokenizer::parse_number(utils::trim_unicode_whitespace(right));
            if (a && b) {
                // Only the low byte counts: 65 ^ 256 is 321, and the mask brings it back to 65. A
                // plain argument is not masked, so chr(321) stays a call.
                const std::uint32_t value = (*a ^ *b) & 0xFF;
                if (value < 0x80) return quoted_char(value);
            }
        }
    } else if (const auto value = PhpTokenizer::parse_number(arg); value && *value <= 127) {
        return quoted_char(*value);
    }
    return whole_match(groups);
}

// Bytes of 0x80 and above stay in their written form, because a lone high byte would break the
// UTF-8 text.
inline std::string ascii_byte_or_whole(std::optional<std::uint8_t> value, const GroupList& groups) {
    if (value && *value < 0x80) return std::string(1, static_cast<char>(*value));
    return whole_match(groups);
}

inline std::string escape_replacement(const GroupList& groups) {
    std::optional<std::uint8_t> value;
    if (const auto* hex = group_at(groups, 1)) {
        value = deobfuscator::helpers::replacements::parse_byte(**hex, 16);
    } else if (const auto* oct = group_at(groups, 2)) {
        value = deobfuscator::helpers::replacements::parse_byte(**oct, 8);
    }
    return ascii_byte_or_whole(value, groups);
}

inline std::string percent_replacement(const GroupList& groups) {
    const auto* hex = group_at(groups, 1);
    if (hex == nullptr) return whole_match(groups);
    return ascii_byte_or_whole(deobfuscator::helpers::replacements::parse_byte(**hex, 16), groups);
}

inline std::optional<std::string> scalar_text(std::string_view digits, int base) {
    std::uint32_t cp = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    // Surrogates and values past U+10FFFF have no UTF-8 form, so "&#1114112;", which is 0x110000,
    // stays as written.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    std::string out;
    utils::append_utf8(out, static_cast<char32_t>(cp));
    return out;
}

inline std::optional<std::string_view> named_entity(std::string_view name) {
    struct Entry {
        std::string_view name;
        std::string_view text;
    };
    static constexpr std::array<Entry, 8> ENTITIES = {{
        {"lt", "<"},
        {"gt", ">"},
        {"amp", "&"},
        {"quot", "\""},
        {"apos", "'"},
        {"nbsp", " "},
        {"copy", "\u00A9"},
        {"reg", "\u00AE"},
    }};
    for (const auto& e : ENTITIES) {
        // Names are compared exactly, so "LT" is not found and the reference is left in place.
        if (e.name == name) return e.text;
    }
    return std::nullopt;
}

inline std::string entity_replacement(const GroupList& groups) {
    std::optional<std::string> text;
    if (const auto* dec = group_at(groups, 1)) {
        text = scalar_text(**dec, 10);
    } else if (const auto* hex = group_at(groups, 2)) {
        text = scalar_text(**hex, 16);
    } else if (const auto* name = group_at(groups, 3)) {
        if (auto named = named_entity(**name)) text = std::string(*named);
    }
    // An unknown name or an impossible number gives back the whole reference unchanged.
    return text ? std::move(*text) : whole_match(groups);
}

// chr calls, backslash escapes and percent codes, repeated while a pass shortens the
// text (every rewrite does), at most SCAN_DECODE_MAX_PASSES times.
inline void decode_char_codes(std::string& text) {
    namespace quick = pcre2_utils::quick;
    for (int pass = 0; pass < SCAN_DECODE_MAX_PASSES; ++pass) {
        const std::size_t before = text.size();
        // The test looks for lower case only, although the pattern ignores case, so a text whose
        // only call is "CHR(65)" is not decoded.
        if (contains(text, "chr(")) {
            text = quick::replace_all(CHR_PATTERN, text, chr_call_replacement);
        }
        if (contains(text, '\\')) {
            text = quick::replace_all(ESCAPE_PATTERN, text, escape_replacement);
        }
        // Twice, so that a percent-encoded '%' ("%2541") decodes in one pass.
        for (int round = 0; round < 2 && contains(text, '%'); ++round) {
            text = quick::replace_all(PERCENT_PATTERN, text, percent_replacement);
        }
        // An equal length means that nothing was rewritten. "chr(\x36\x35)" needs two passes: the
        // first turns it into "chr(65)" and the second into 'A'.
        if (text.size() == before) break;
    }
}

inline std::expected<std::uint32_t, ParseNumberError> read_unsigned(std::string_view digits,
                                                              unsigned radix) {
    if (digits.empty()) return std::unexpected(ParseNumberError::Empty);
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty()) return std::unexpected(ParseNumberError::InvalidDigit);
    }
    std::uint64_t value = 0;
    for (char ch : digits) {
        const auto c = static_cast<unsigned char>(ch);
        unsigned d = radix;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z') {
            d = ascii_lower(c) - 'a' + 10;
        }
        if (d >= radix) return std::unexpected(ParseNumberError::InvalidDigit);
        value = value * radix + d;
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected(ParseNumberError::TooLarge);
        }
    }
    return static_cast<std::uint32_t>(value);
}


inline std::vector<PhpToken> tokenize(std::string_view source) {
    std::vector<PhpToken> tokens;
    for_each_token(source, [&](const PhpToken& t) {
        tokens.push_back(t);
        return true;
    });
    return tokens;
}

inline std::optional<std::pair<std::string_view, std::string_view>> split_halt_compiler(
    std::string_view source) {
    if (!contains(source, "__")) return std::nullopt;
    // Most sources stop at these two searches and are not tokenized at all.
    if (find_ascii_ci(source, HALT_COMPILER, 0) == std::string_view::npos) return std::nullopt;
    std::optional<std::pair<std::string_view, std::string_view>> split;
    for_each_token(source, [&](const PhpToken& token) {
        // Strings and comments are passed over because of their kind. Text outside PHP has kind
        // Code, so a call there counts.
        if (token.kind != PhpTokenKind::Code || token.len < HALT_COMPILER.size()) return true;
        const std::string_view text = token.text(source);
        for (std::size_t k = find_ascii_ci(text, HALT_COMPILER, 0); k != std::string_view::npos;
             k = find_ascii_ci(text, HALT_COMPILER, k + 1)) {
            if (k > 0) {
                const auto before = static_cast<unsigned char>(text[k - 1]);
                if (before == '$' || is_label_byte(before)) continue;
            }
            const std::size_t at = token.start + k;
            // The check reads the source and not the token, because white space splits the call
            // into several tokens.
            if (halt_call_follows(source, at + HALT_COMPILER.size())) {
                split.emplace(source.substr(0, at), source.substr(at));
                return false;
            }
        }
        return true;
    });
    return split;
}

inline utils::CowBytes normalize(std::string_view source) {
    std::string_view code = source;
    std::optional<std::string_view> tail;
    if (auto split = split_halt_compiler(source)) {
        code = split->first;
        tail = split->second;
    }
    // A first walk, stopped at the first token that changes anything, decides whether
    // the input comes back as it is.
    bool changes = tail.has_value();
    if (!changes) {
        for_each_token(code, [&](const PhpToken& t) {
            // A single tab, CR, FF or space is no reason to rewrite, but an LF or a longer run is.
            // The walk stops at the first token that is.
            changes = t.kind == PhpTokenKind::Comment ||
                      (t.kind == PhpTokenKind::Whitespace && (t.len > 1 || code[t.start] == '\n'));
            return !changes;
        });
    }
    if (!changes) return utils::CowBytes::borrowed(source);

    std::string out;
    out.reserve(source.size());
    bool last_space = false;
    for_each_token(code, [&](const PhpToken& token) {
        switch (token.kind) {
            case PhpTokenKind::Comment:
                // A dropped comment leaves last_space as it was, so the blanks on both sides of it
                // merge into one.
                break;
            case PhpTokenKind::Whitespace:
                // A blank is added only if the text does not already end in a space. The tag token
                // "<?php " ends in one and absorbs the blanks after it; "<?php" joined with an LF
                // does not.
                if (!last_space && !out.empty()) {
                    out.push_back(' ');
                    last_space = true;
                }
                break;
            case PhpTokenKind::Code:
            case PhpTokenKind::String: {
                const std::string_view text = token.text(code);
                out.append(text);
                last_space = ends_with_space(text);
                break;
            }
        }
        return true;
    });
    // Cuts the one space that the code part may end in, before the halt call is appended byte for
    // byte, data included.
    if (ends_with_space(out)) out.pop_back();
    if (tail) out.append(*tail);
    return utils::CowBytes::owned(std::move(out));
}
inline std::string fuse_at_ws_ops(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const std::size_t n = bytes.size();
    for (std::size_t i = 0; i < n;) {
        const char c = bytes[i];
        if (c == '@') {
            ++i;
            continue;
        }
        if (!is_byte_ws(static_cast<unsigned char>(c))) {
            out.push_back(c);
            ++i;
            continue;
        }
        // Here blanks and '@' form one run in any order, judged once by the bytes on its two
        // sides.
        std::size_t j = i;
        while (j < n && (bytes[j] == '@' || is_byte_ws(static_cast<unsigned char>(bytes[j])))) ++j;
        const bool after_operator = !out.empty() && is_operator(out.back());
        const bool before_operator = j < n && is_operator(bytes[j]);
        if (!after_operator && !before_operator) out.push_back(' ');
        i = j;
    }
    return out;
}

inline std::string collapse_whitespace(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    bool in_run = false;
    for (char c : bytes) {
        if (is_byte_ws(static_cast<unsigned char>(c))) {
            if (!in_run) out.push_back(' ');
            in_run = true;
        } else {
            out.push_back(c);
            in_run = false;
        }
    }
    return out;
}

inline std::string normalize_for_scanning(std::string_view source) {
    namespace quick = pcre2_utils::quick;
    // The tokenizer works on raw bytes, and every later step on valid UTF-8. The temporary result
    // of normalize lives until this statement ends, so its view is valid during the decoding.
    std::string text = utils::decode_utf8_lossy(normalize(source).view());

    replace_literal(text, "\u914D", " ");
    replace_literal(text, "\u5185", " ");
    replace_literal(text, "\uFEFF", "   ");

    if (contains(text, "chr") || contains(text, '\\') || contains(text, '%')) {
        decode_char_codes(text);
    }
    // This runs before the entities are decoded, so a blank or operator that an entity brings back
    // is not fused: "a&#10;b" keeps its LF.
    text = fuse_at_ws_ops(text);
    // One round only: "&amp;lt;" ends as "&lt;".
    if (contains(text, '&')) text = quick::replace_all(ENTITY_PATTERN, text, entity_replacement);
    if (contains(text, '\'') || contains(text, '"')) {
        // Joining comes after the entities, so quotes written as references take part as well.
        text = deobfuscator::helpers::string_ops::concat_strings_in_content(text);
    }
    // Fusing removes the space in "<?php $a", and this puts it back. In "<?php echo" it makes two
    // spaces, which the next step merges.
    replace_literal(text, "<?php", "<?php ");
    // Collapsing would also turn a lone tab or LF into a space, so it runs only when two blanks
    // are adjacent somewhere. It then applies to the whole text, single blanks included.
    if (has_adjacent_ws(text)) text = collapse_whitespace(text);
    return text;
}

}  // namespace tokenizer

}  // namespace reference_views
