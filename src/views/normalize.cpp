#include "views/normalize.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "deobfuscator/helpers/replacements.hpp"
#include "deobfuscator/helpers/string_ops.hpp"
#include "pcre2_utils/quick.hpp"
#include "views/byte_scan.hpp"
#include "views/php_tokenizer.hpp"
#include "utils/text.hpp"

namespace views::normalize {

namespace {

using pcre2_utils::GroupList;

constexpr std::string_view CHR_CALL_PATTERN = R"re((?i)\bchr\s*\(\s*([0-9a-fA-FxX^]+)\s*\))re";
// The whole element, so the title text is rewritten wherever it recurs in it.
constexpr std::string_view TITLE_ELEMENT_PATTERN =
    R"re((?si)<title[^>]{0,99}>\s*(.{0,300}?)</title>)re";
// Ends where the title text ends, which the replacement relies on.
constexpr std::string_view TITLE_TEXT_PATTERN =
    R"re((?msi)<title[^>]{0,99}>\s*(.{0,300}?)(?=</title>))re";
constexpr std::string_view GLOBALS_PATTERN =
    R"re(\$\{\$\{"GLOBALS"\}\[["'](\w+)["']\]\}|\$\{"GLOBALS"\}\[["'](\w+)["']\]|\$GLOBALS\[["'](\w+)["']\])re";

std::string_view group_or_empty(const GroupList& groups, std::size_t index) {
    if (index < groups.size() && groups[index]) return *groups[index];
    return {};
}

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

using byte_scan::next_either;

bool is_word_byte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

using utils::ascii_lower;
using utils::contains;

// A blank after one of these joins nothing worth keeping apart.
constexpr bool is_left_glue(unsigned char c) {
    switch (c) {
        case '#': case '%': case '&': case '(': case ',': case '.': case ';': case '<':
        case '=': case '>': case '?': case '^': case '_': case '{': case '}':
            return true;
        default:
            return false;
    }
}

constexpr bool is_right_glue(unsigned char c) {
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '(': case ')': case ',':
        case '.': case ';': case '<': case '=': case '>': case '?': case '^': case '_':
        case '{': case '}':
            return true;
        default:
            return false;
    }
}

// The glue sets as tables, for the blank squeezing's inner loop.
constexpr auto glue_table(bool (*is_glue)(unsigned char)) {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) table[static_cast<std::size_t>(c)] = is_glue(static_cast<unsigned char>(c));
    return table;
}

constexpr auto LEFT_GLUE = glue_table(is_left_glue);
constexpr auto RIGHT_GLUE = glue_table(is_right_glue);


using utils::starts_with_ascii_ci;

bool contains_ascii_ci(std::string_view text, std::string_view lower_needle) {
    if (text.size() < lower_needle.size()) return false;
    for (std::size_t i = 0; i + lower_needle.size() <= text.size(); ++i) {
        if (starts_with_ascii_ci(text.substr(i), lower_needle)) return true;
    }
    return false;
}

// Two memchr scans; find_first_of would run one per byte of the text.
bool contains_either(std::string_view text, char a, char b) {
    return text.find(a) != std::string_view::npos || text.find(b) != std::string_view::npos;
}

// contains_ascii_ci for a needle that starts with '<': jumps from '<' to '<'.
bool contains_tag_ci(std::string_view text, std::string_view lower_needle) {
    for (std::size_t pos = text.find('<'); pos != std::string_view::npos; pos = text.find('<', pos + 1)) {
        if (starts_with_ascii_ci(text.substr(pos), lower_needle)) return true;
    }
    return false;
}

bool has_byte_above(std::string_view text, unsigned char limit) {
    return std::any_of(text.begin(), text.end(),
                       [limit](char c) { return static_cast<unsigned char>(c) > limit; });
}

using utils::replace_literal;

// U+914D and U+5185 (CJK ideographs used as padding) become one space, U+FEFF three.
// Their encodings cannot overlap one another, so one pass equals three in a row. Only
// their lead bytes can start one, so the scan jumps from lead byte to lead byte and
// copies what lies between in one piece.
// False, with `out` unspecified, when the text holds none.
bool replace_filler_characters_into(std::string_view text, std::string& out) {
    const std::size_t n = text.size();
    std::size_t copied = 0;
    bool replaced = false;
    for (std::size_t i = byte_scan::next_filler_lead(text, 0); i + 3 <= n; i = byte_scan::next_filler_lead(text, i + 1)) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const auto b1 = static_cast<unsigned char>(text[i + 1]);
        const auto b2 = static_cast<unsigned char>(text[i + 2]);
        std::string_view to;
        if (lead == 0xE9 && b1 == 0x85 && b2 == 0x8D) {
            to = " ";
        } else if (lead == 0xE5 && b1 == 0x86 && b2 == 0x85) {
            to = " ";
        } else if (lead == 0xEF && b1 == 0xBB && b2 == 0xBF) {
            to = "   ";
        } else {
            continue;
        }
        if (!replaced) {
            out.clear();
            out.reserve(n);
            replaced = true;
        }
        out.append(text, copied, i - copied);
        out.append(to);
        i += 2;
        copied = i + 1;
    }
    if (!replaced) return false;
    out.append(text, copied);
    return true;
}

std::string replace_filler_characters(std::string_view text) {
    std::string out;
    if (!replace_filler_characters_into(text, out)) return std::string(text);
    return out;
}

void append_latin1(std::string& out, std::uint8_t value) { utils::append_utf8(out, value); }

std::string quoted_char(std::uint8_t value) {
    std::string out = "'";
    append_latin1(out, value);
    out.push_back('\'');
    return out;
}

std::string chr_replacement(std::optional<std::int64_t> value) {
    if (value && *value >= 1 && *value <= 255) return quoted_char(static_cast<std::uint8_t>(*value));
    return "'?'";
}

// A signed 64-bit number in `base`: one optional sign, at least one digit, no
// overflow.
std::optional<std::int64_t> read_signed(std::string_view text, int base) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// A PHP integer literal as it stands (no trimming): "0x.." base 16, "0.." base 8.
std::optional<std::int64_t> read_php_int(std::string_view text) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        return read_signed(text.substr(2), 16);
    }
    if (text.size() >= 2 && text[0] == '0') return read_signed(text, 8);
    return read_signed(text, 10);
}

// The argument of a chr call in decode_chr_calls.
std::string chr_call_replacement(std::string_view arg) {
    const std::int64_t value =
        contains(arg, "^") ? compute_xor_expression(arg) : parse_php_int(arg);
    return chr_replacement(value);
}

constexpr bool is_chr_argument_byte(unsigned char c) {
    return byte_scan::is_hex_digit(c) || c == 'x' || c == 'X' || c == '^';
}

// At a "c" or "C" that starts a word: "chr" in any case, blanks, "(", blanks, a run
// of hex digits, "x" and "^", blanks, ")".
std::size_t chr_call_at(std::string_view text, std::size_t pos, std::string& out) {
    const std::size_t n = text.size();
    if (pos > 0 && is_word_byte(static_cast<unsigned char>(text[pos - 1]))) return 0;
    if (pos + 3 > n || ascii_lower(text[pos + 1]) != 'h' || ascii_lower(text[pos + 2]) != 'r') return 0;
    std::size_t j = pos + 3;
    const auto skip_blanks = [&] {
        while (j < n && is_ascii_space(static_cast<unsigned char>(text[j]))) ++j;
    };
    skip_blanks();
    if (j == n || text[j] != '(') return 0;
    ++j;
    skip_blanks();
    const std::size_t arg = j;
    while (j < n && is_chr_argument_byte(static_cast<unsigned char>(text[j]))) ++j;
    if (j == arg) return 0;
    const std::size_t arg_end = j;
    skip_blanks();
    if (j == n || text[j] != ')') return 0;
    out += chr_call_replacement(text.substr(arg, arg_end - arg));
    return j + 1;
}

// The argument of a chr call in normalize_regex_based: only the part before the
// first "^" counts.
std::string chr_call_first_operand_replacement(const GroupList& groups) {
    std::string_view arg = "0";
    if (groups.size() > 1 && groups[1]) arg = *groups[1];
    arg = arg.substr(0, arg.find('^'));
    return chr_replacement(read_php_int(arg));
}

// A byte value as its character, or "?" for none.
void append_value_or_unknown(std::string& out, std::optional<std::uint8_t> value) {
    if (value) {
        append_latin1(out, *value);
    } else {
        out.push_back('?');
    }
}

// An escape (match_escape) or a percent code (match_percent) as its character.
template <byte_scan::CodeMatch (*match)(std::string_view, std::size_t)>
std::size_t code_at(std::string_view text, std::size_t pos, std::string& out) {
    const byte_scan::CodeMatch code = match(text, pos);
    if (code.end != 0) {
        append_value_or_unknown(out, deobfuscator::helpers::replacements::parse_byte(code.digits, code.radix));
    }
    return code.end;
}

constexpr auto escape_at = code_at<byte_scan::match_escape>;
constexpr auto percent_at = code_at<byte_scan::match_percent>;

// A title is rewritten only when a non-ASCII byte is glued to an ASCII word byte:
// a look-alike letter hidden inside a Latin word, not a title in another script.
bool title_mixes_scripts(std::string_view title) {
    if (title.size() < 2) return false;
    for (std::size_t i = 0; i + 1 < title.size(); ++i) {
        const auto a = static_cast<unsigned char>(title[i]);
        const auto b = static_cast<unsigned char>(title[i + 1]);
        if ((a >= 0x80 && is_word_byte(b)) || (is_word_byte(a) && b >= 0x80)) return true;
    }
    return false;
}

std::string title_element_replacement(const GroupList& groups) {
    const std::string_view whole = group_or_empty(groups, 0);
    const std::string_view title = group_or_empty(groups, 1);
    if (!title_mixes_scripts(title)) return std::string(whole);
    return replace_literal(whole, title, homoglyph_normalize(title));
}

std::string title_text_replacement(const GroupList& groups) {
    const std::string_view whole = group_or_empty(groups, 0);
    const std::string_view title = group_or_empty(groups, 1);
    if (!title_mixes_scripts(title) || title.size() > whole.size()) return std::string(whole);
    std::string out(whole.substr(0, whole.size() - title.size()));
    out += homoglyph_normalize(title);
    return out;
}

std::string globals_replacement(const GroupList& groups) {
    std::string out = "$";
    for (std::size_t k = 1; k <= 3; ++k) {
        if (k < groups.size() && groups[k]) {
            out += *groups[k];
            break;
        }
    }
    return out;
}

// "chr" in any case.
bool has_chr_letters(std::string_view text) {
    for (std::size_t i = byte_scan::next_ch(text, 0); i + 2 < text.size(); i = byte_scan::next_ch(text, i + 1)) {
        if (ascii_lower(text[i + 2]) == 'r') return true;
    }
    return false;
}

bool has_escape_start(std::string_view text) {
    for (std::size_t pos = text.find('\\'); pos != std::string_view::npos && pos + 1 < text.size();
         pos = text.find('\\', pos + 1)) {
        const char next = text[pos + 1];
        if (next == 'x' || next == 'X' || (next >= '0' && next <= '7')) return true;
    }
    return false;
}

bool has_percent_code(std::string_view text) {
    for (std::size_t pos = text.find('%'); pos != std::string_view::npos && pos + 2 < text.size();
         pos = text.find('%', pos + 1)) {
        if (utils::is_ascii_hex_digit(text[pos + 1]) && utils::is_ascii_hex_digit(text[pos + 2])) {
            return true;
        }
    }
    return false;
}

// Whether the blank standing for a stretch of blanks is written: `next` is the byte
// after the stretch and `last` the last one written (0 for none, or at the end).
// `Html` adds the three cases in which a blank run vanishes between tags.
template <bool Html>
bool keeps_blank(unsigned char last, unsigned char next, bool at_start) {
    bool write = !RIGHT_GLUE[next] && !LEFT_GLUE[last];
    if constexpr (Html) write = write && !at_start && last != '>' && next != '<';
    return write;
}

// A run of blanks and "@" holding some "@": "@" before a stretch of blanks is
// dropped, "@" after the blanks goes with them. Returns the new output length.
template <bool Html>
[[gnu::noinline]] std::size_t squeeze_run_with_at(std::string_view in, std::size_t k, std::size_t end, char* buf,
                                                  std::size_t w) {
    const std::size_t n = in.size();
    while (k < end) {
        if (in[k] == '@') {
            ++k;
            continue;
        }
        const std::size_t run_start = k;
        while (k < end && in[k] != '@') ++k;
        while (k < end && in[k] == '@') ++k;
        const auto next = k < n ? static_cast<unsigned char>(in[k]) : 0;
        const auto last = w == 0 ? 0 : static_cast<unsigned char>(buf[w - 1]);
        buf[w] = ' ';
        w += keeps_blank<Html>(last, next, run_start == 0) ? 1 : 0;
    }
    return w;
}

// The output is never longer than the input, so it is written through a pointer.
template <bool Html>
void squeeze_blanks(std::string_view in, std::string& out) {
    const std::size_t n = in.size();
    out.resize_and_overwrite(n, [&](char* buf, std::size_t) {
        return byte_scan::squeeze_runs<byte_scan::BLANKS_AT>(in, buf, [&](std::size_t k, std::size_t end,
                                                                          std::size_t& w, bool may_hold_at) {
            if (may_hold_at) {
                w = squeeze_run_with_at<Html>(in, k, end, buf, w);
                return;
            }
            const auto next = end < n ? static_cast<unsigned char>(in[end]) : 0;
            const auto last = w == 0 ? 0 : static_cast<unsigned char>(buf[w - 1]);
            buf[w] = ' ';
            w += keeps_blank<Html>(last, next, k == 0) ? 1 : 0;
        });
    });
}

void squeeze_blanks(std::string_view in, bool html, std::string& out) {
    if (html) {
        squeeze_blanks<true>(in, out);
    } else {
        squeeze_blanks<false>(in, out);
    }
}

std::string squeeze_blanks(std::string_view in, bool html) {
    std::string out;
    squeeze_blanks(in, html, out);
    return out;
}

// Every run of ASCII white space becomes one space; with `nbsp`, each C2 A0 pair
// (U+00A0) counts as two white-space bytes.
void collapse_blank_runs(std::string_view bytes, bool nbsp, std::string& out) {
    out.resize_and_overwrite(bytes.size(), [&](char* buf, std::size_t) {
        const auto on_run = [buf](std::size_t, std::size_t, std::size_t& w, bool) { buf[w++] = ' '; };
        return nbsp ? byte_scan::squeeze_runs<byte_scan::BLANKS_NBSP, true>(bytes, buf, on_run)
                    : byte_scan::squeeze_runs<byte_scan::BLANKS, true>(bytes, buf, on_run);
    });
}

std::string collapse_blank_runs(std::string_view bytes, bool nbsp) {
    std::string out;
    collapse_blank_runs(bytes, nbsp, out);
    return out;
}

// How many bytes after `lead` continue it validly, and whether they complete it.
// The ranges exclude overlong forms, surrogates and values above U+10FFFF.
struct Utf8Prefix {
    std::size_t continuation_bytes = 0;
    bool complete = false;
};

Utf8Prefix valid_utf8_prefix(std::string_view bytes, std::size_t lead_pos, std::size_t length) {
    const auto lead = static_cast<unsigned char>(bytes[lead_pos]);
    Utf8Prefix prefix;
    if (lead < 0xC2 || lead > 0xF4) return prefix;
    for (std::size_t k = 1; k < length; ++k) {
        if (lead_pos + k >= bytes.size()) return prefix;
        const auto b = static_cast<unsigned char>(bytes[lead_pos + k]);
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (k == 1) {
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

char32_t decode_valid_sequence(std::string_view seq) {
    const auto lead = static_cast<unsigned char>(seq[0]);
    char32_t cp = seq.size() == 2 ? (lead & 0x1F) : seq.size() == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < seq.size(); ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(seq[k]) & 0x3F);
    }
    return cp;
}

// "<?php" with blanks between its letters, in any case, written "<?php " (the spaced
// tag and then every "<?php" followed by a space). Blanks and letters are disjoint,
// so a tag has one reading; "<?php" cannot overlap itself, so writing the space with
// the tag equals adding it in a second pass.
void space_open_tags_into(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size() + 16);
    const std::size_t n = text.size();
    std::size_t copied = 0;
    for (std::size_t pos = text.find("<?"); pos != std::string_view::npos;
         pos = text.find("<?", pos + 1)) {
        std::size_t j = pos + 2;
        bool tag = true;
        for (const char letter : {'p', 'h', 'p'}) {
            while (j < n && is_ascii_space(static_cast<unsigned char>(text[j]))) ++j;
            if (j == n || ascii_lower(text[j]) != letter) {
                tag = false;
                break;
            }
            ++j;
        }
        if (!tag) continue;
        out.append(text, copied, pos - copied);
        out.append("<?php ");
        copied = j;
        pos = j - 1;
    }
    out.append(text, copied);
}

}  // namespace

std::int64_t parse_php_int(std::string_view text) {
    return read_php_int(utils::trim_unicode_whitespace(text)).value_or(0);
}

std::int64_t compute_xor_expression(std::string_view text) {
    std::int64_t value = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t caret = text.find('^', start);
        value ^= parse_php_int(text.substr(start, caret - start));
        if (caret == std::string_view::npos) return value;
        start = caret + 1;
    }
}

std::string decode_chr_calls(std::string_view text) {
    std::string out(text);
    if (contains_either(text, 'c', 'C')) byte_scan::replace_matches(out, 'c', chr_call_at, 'C');
    return out;
}

std::string decode_escape_sequences(std::string_view text) {
    std::string out(text);
    byte_scan::replace_matches(out, '\\', escape_at);
    return out;
}

std::string url_decode_content(std::string_view text) {
    std::string out(text);
    // Twice, so one level of double encoding is undone; the second pass can only
    // match where a "%" is left.
    byte_scan::replace_matches(out, '%', percent_at);
    byte_scan::replace_matches(out, '%', percent_at);
    return out;
}

std::string homoglyph_normalize_titles(std::string_view text) {
    if (text.size() <= 5 || !contains_ascii_ci(text, "<title")) return std::string(text);
    return pcre2_utils::quick::replace_all(TITLE_TEXT_PATTERN, text, title_text_replacement);
}

std::string collapse_and_normalize(std::string_view bytes) { return squeeze_blanks(bytes, false); }

std::string normalize_html_whitespace(std::string_view bytes) { return squeeze_blanks(bytes, true); }

std::string normalize_php_content_bytes(std::string_view bytes) {
    std::string out;
    normalize_php_content_bytes_into(bytes, out);
    return out;
}

void normalize_php_content_bytes_into(std::string_view bytes, std::string& out) {
    const std::size_t n = bytes.size();
    // The output is never longer than the input, so it is written through a pointer.
    out.resize_and_overwrite(n, [&](char* buf, std::size_t) {
        std::size_t w = 0;
        std::size_t i = 0;
        while (i < n) {
            const std::size_t stop = byte_scan::next_either(bytes, i, ' ', '@');
            byte_scan::copy_bytes(buf + w, bytes.data() + i, stop - i);
            w += stop - i;
            if (stop == n) break;
            if (bytes[stop] == '@') {
                i = stop + 1;
                continue;
            }
            // Every space of a run has the same nearest non-space neighbours.
            std::size_t end = stop + 1;
            while (end < n && bytes[end] == ' ') ++end;
            const bool glued_left = stop > 0 && LEFT_GLUE[static_cast<unsigned char>(bytes[stop - 1])];
            const bool glued_right = end < n && RIGHT_GLUE[static_cast<unsigned char>(bytes[end])];
            if (!glued_left && !glued_right) {
                std::memset(buf + w, ' ', end - stop);
                w += end - stop;
            }
            i = end;
        }
        return w;
    });
}

std::string collapse_whitespace_fast(std::string_view bytes) { return collapse_blank_runs(bytes, false); }

bool is_quote(char c) { return c == '\'' || c == '"'; }

// At a quote: blanks, a run of "+" and ".", blanks and a quote make a piece of the
// joining; the position of its last quote, or 0 for none. Blanks and the two byte
// sets are disjoint, so such a piece has one reading and needs no backtracking.
std::size_t concatenation_end(std::string_view text, std::size_t q) {
    const std::size_t n = text.size();
    std::size_t j = q + 1;
    while (j < n && is_ascii_space(static_cast<unsigned char>(text[j]))) ++j;
    const std::size_t ops = j;
    while (j < n && (text[j] == '+' || text[j] == '.')) ++j;
    if (j == ops) return 0;
    while (j < n && is_ascii_space(static_cast<unsigned char>(text[j]))) ++j;
    if (j == n || !is_quote(text[j])) return 0;
    return j;
}

// One pass of the joining: the pieces at the quotes `next_candidate` offers, left to
// right and not overlapping, cut out of `text` into `out`; `junctions` gets the
// positions in `out` where two stretches of `text` now meet. False when nothing was
// cut. next_candidate(from) is the first quote at or after `from` worth examining,
// or the size.
template <class NextCandidate>
bool cut_concatenations(std::string_view text, std::string& out, std::vector<std::size_t>& junctions,
                        NextCandidate next_candidate) {
    out.clear();
    junctions.clear();
    const std::size_t n = text.size();
    std::size_t copied = 0;
    for (std::size_t q = next_candidate(0); q < n; q = next_candidate(q + 1)) {
        const std::size_t j = concatenation_end(text, q);
        if (j == 0) continue;
        if (junctions.empty()) out.reserve(n);
        out.append(text, copied, q - copied);
        junctions.push_back(out.size());
        copied = j + 1;
        q = j;
    }
    if (junctions.empty()) return false;
    out.append(text, copied);
    return true;
}

// Repeated passes until nothing changes; a pass that changes the text removes at
// least three bytes, so this ends. A piece the next pass can cut must read across a
// junction of this one: a quote whose examination stays within one stretch saw the
// same bytes in this pass and failed. Reading from a quote up to a junction passes
// only blanks, "+" and ".", so the one quote worth examining per junction is the
// first byte before it outside those; every other quote is left alone.
void join_concatenations(std::string& current, std::string& next) {
    std::vector<std::size_t> junctions;
    // A quote followed by anything else fails at once: only the others are looked at.
    if (!cut_concatenations(current, next, junctions,
                            [&](std::size_t from) { return byte_scan::next_quote_before_join(current, from); })) {
        return;
    }
    current.swap(next);
    std::vector<std::size_t> candidates;
    while (!junctions.empty()) {
        candidates.clear();
        for (const std::size_t junction : junctions) {
            std::size_t k = junction;
            while (k > 0 && (is_ascii_space(static_cast<unsigned char>(current[k - 1])) ||
                             current[k - 1] == '+' || current[k - 1] == '.')) {
                --k;
            }
            if (k == 0 || !is_quote(current[k - 1])) continue;
            if (candidates.empty() || candidates.back() != k - 1) candidates.push_back(k - 1);
        }
        if (candidates.empty()) return;
        std::size_t next_index = 0;
        const auto next_candidate = [&](std::size_t from) {
            while (next_index < candidates.size() && candidates[next_index] < from) ++next_index;
            return next_index < candidates.size() ? candidates[next_index] : current.size();
        };
        if (!cut_concatenations(current, next, junctions, next_candidate)) return;
        current.swap(next);
    }
}

std::string remove_string_concat(std::string_view text) {
    if (!contains_either(text, '.', '+')) return std::string(text);
    std::string current(text);
    std::string spare;
    join_concatenations(current, spare);
    return current;
}

utils::CowBytes strip_multibyte_utf8(std::string_view bytes) {
    std::size_t i = byte_scan::next_byte_above(bytes, 0, 0xBF);
    if (i == bytes.size()) return utils::CowBytes::borrowed(bytes);
    std::string out;
    out.reserve(bytes.size());
    out.append(bytes, 0, i);
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0xC0) {
            // Up to the next lead byte in one piece.
            const std::size_t next = byte_scan::next_byte_above(bytes, i, 0xBF);
            out.append(bytes, i, next - i);
            i = next;
            continue;
        }
        const std::size_t announced = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        const Utf8Prefix prefix = valid_utf8_prefix(bytes, i, announced);
        if (prefix.complete) {
            const auto latin = transliterate_to_latin(decode_valid_sequence(bytes.substr(i, announced)));
            out.push_back(latin.value_or('?'));
            i += announced;
        } else {
            // Only the bytes that really continue the lead go with it: whatever
            // follows a broken sequence (ASCII code above all) stays in the view.
            out.push_back('?');
            i += 1 + prefix.continuation_bytes;
        }
    }
    return utils::CowBytes::owned(std::move(out));
}

void normalize_like_php_into(std::string_view text, std::string& out, ViewBuffers& buffers) {
    // A step that changes the text writes it to *spare, which then becomes the
    // current text; until the first one does, the steps look at the input itself.
    std::string* current = &buffers.first;
    std::string* spare = &buffers.second;
    std::string_view source = text;
    const auto took = [&] {
        std::swap(current, spare);
        source = *current;
    };
    if (replace_filler_characters_into(source, *spare)) took();
    // A chr call starts with "ch" in some case.
    if (has_chr_letters(source) && byte_scan::replace_matches_at(source, *spare, byte_scan::next_ch, chr_call_at)) {
        took();
    }
    if (has_escape_start(source) && byte_scan::replace_matches_into(source, *spare, '\\', escape_at, '\\')) took();
    if (has_percent_code(source)) {
        // As url_decode_content: twice.
        for (int round = 0; round < 2; ++round) {
            if (byte_scan::replace_matches_into(source, *spare, '%', percent_at, '%')) took();
        }
    }
    squeeze_blanks(source, false, *spare);
    took();
    // `out` is free until the last step.
    if (contains(source, '&') && decode_html_entities_into(source, *spare, out)) took();
    if (contains_either(source, '.', '+') && contains_either(source, '\'', '"')) {
        join_concatenations(*current, *spare);
        source = *current;
    }
    // The element pattern starts with "<title", so without one it cannot match.
    if (contains_tag_ci(source, "<title")) {
        *spare = pcre2_utils::quick::replace_all(TITLE_ELEMENT_PATTERN, source, title_element_replacement);
        took();
    }
    if (contains(source, "<?")) {
        space_open_tags_into(source, *spare);
        took();
    }
    // No-break spaces count as two blanks in the collapse.
    collapse_blank_runs(source, true, out);
    const std::string_view trimmed = utils::trim_unicode_whitespace(out);
    if (trimmed.size() == out.size()) return;
    const auto front = static_cast<std::size_t>(trimmed.data() - out.data());
    const std::size_t length = trimmed.size();
    out.resize(front + length);
    out.erase(0, front);
}

std::string normalize_like_php(std::string_view text) {
    ViewBuffers buffers;
    std::string out;
    normalize_like_php_into(text, out, buffers);
    return out;
}

std::string normalize_regex_based(std::string_view text) {
    std::string current(text);
    if (has_byte_above(current, 0xDF)) current = replace_filler_characters(current);
    if (contains_either(current, 'c', 'C')) {
        current = pcre2_utils::quick::replace_all(CHR_CALL_PATTERN, current,
                                                  chr_call_first_operand_replacement);
    }
    current = decode_escape_sequences(current);
    current = url_decode_content(current);
    if (contains(current, "&")) current = decode_html_entities(current);
    return collapse_and_normalize(current);
}

std::string normalize_deobfuscated_content(std::string_view bytes) {
    std::string current = normalize_regex_based(utils::decode_utf8_lossy(bytes));
    current = deobfuscator::helpers::string_ops::concat_strings_in_content(current);
    if (contains(current, "GLOBALS")) {
        current = pcre2_utils::quick::replace_all(GLOBALS_PATTERN, current, globals_replacement);
    }
    return current;
}

bool is_likely_php(std::string_view content) {
    if (content.starts_with("<?")) return true;
    const std::string_view window = content.substr(0, std::min<std::size_t>(content.size(), 1024));
    // Any opening tag other than an XML declaration counts, "<?php" among them.
    for (std::size_t pos = window.find("<?"); pos != std::string_view::npos;
         pos = window.find("<?", pos + 2)) {
        if (window.size() - pos < 5 || window.substr(pos, 5) != "<?xml") return true;
    }
    // The markers in one pass: the calls are matched backwards from their "(", the
    // superglobals forwards from their "$", "function " backwards from its space.
    // "function " alone counts only with a "$" or "(" somewhere in the window.
    static constexpr std::array<std::string_view, 17> CALLS = {
        "eval(",         "base64_decode(",     "gzinflate(",        "gzuncompress(", "str_rot13(",
        "preg_replace(", "assert(",            "create_function(",  "call_user_func(",
        "file_get_contents(", "file_put_contents(", "fwrite(",      "fopen(",        "include(",
        "require(",      "if(isset(",          "if (isset(",
    };
    static constexpr std::array<std::string_view, 7> SUPERGLOBALS = {
        "$_GET", "$_POST", "$_REQUEST", "$_COOKIE", "$_SERVER", "$_FILES", "$_SESSION",
    };
    constexpr std::string_view FUNCTION_WORD = "function";
    bool call_or_variable = false;
    bool function_word = false;
    for (std::size_t i = 0; i < window.size(); ++i) {
        const char c = window[i];
        if (c == '(') {
            call_or_variable = true;
            const std::string_view before = window.substr(0, i + 1);
            if (std::any_of(CALLS.begin(), CALLS.end(), [before](std::string_view m) { return before.ends_with(m); })) {
                return true;
            }
        } else if (c == '$') {
            call_or_variable = true;
            const std::string_view from = window.substr(i);
            if (from.size() > 1 && from[1] == '_' &&
                std::any_of(SUPERGLOBALS.begin(), SUPERGLOBALS.end(),
                            [from](std::string_view m) { return from.starts_with(m); })) {
                return true;
            }
        } else if (c == ' ' && !function_word) {
            function_word = window.substr(0, i).ends_with(FUNCTION_WORD);
        } else {
            continue;
        }
        if (function_word && call_or_variable) return true;
    }
    return false;
}

bool is_likely_html(std::string_view content) {
    static constexpr std::array<std::string_view, 30> MARKERS = {
        "!doctype", "html",   "head",   "body",   "title",   "script", "iframe", "div",
        "form",     "input",  "meta",   "table",  "style",   "svg",    "img",    "link",
        "nav",      "section", "footer", "header", "noscript", "a ",   "h1",     "h2",
        "h3",       "h4",     "h5",     "h6",     "p ",      "p>",
    };
    const std::string_view window = content.substr(0, std::min<std::size_t>(content.size(), 2048));
    for (std::size_t pos = window.find('<'); pos != std::string_view::npos;
         pos = window.find('<', pos + 1)) {
        const std::string_view after = window.substr(pos + 1);
        for (std::string_view marker : MARKERS) {
            if (starts_with_ascii_ci(after, marker)) return true;
        }
    }
    return false;
}

std::uint32_t decode_utf8_char(std::string_view bytes) {
    if (bytes.empty() || !utils::is_valid_utf8(bytes)) return NO_CODE_POINT;
    const auto lead = static_cast<unsigned char>(bytes[0]);
    std::size_t len = 1;
    std::uint32_t cp = lead;
    if (lead >= 0xF0) {
        len = 4;
        cp = lead & 0x07U;
    } else if (lead >= 0xE0) {
        len = 3;
        cp = lead & 0x0FU;
    } else if (lead >= 0xC0) {
        len = 2;
        cp = lead & 0x1FU;
    }
    // More than one character is not "the" character.
    if (bytes.size() != len) return NO_CODE_POINT;
    for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3FU);
    return cp;
}

std::string strip_php_whitespace(std::string_view bytes) {
    return utils::decode_utf8_lossy(php_tokenizer::PhpTokenizer::normalize(bytes).view());
}

std::string normalize_php_content(std::string_view bytes) { return normalize_php_content_bytes(bytes); }

}  // namespace views::normalize
