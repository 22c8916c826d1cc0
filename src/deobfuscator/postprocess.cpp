/*
 * Rewrites PHP text that has already been decoded into a form that is easier to read and scan, by
 * passing it through ten text-to-text stages in a fixed order. Each stage takes a view and returns
 * a new string, so nothing is carried from one stage to the next but the text itself. A stage
 * whose trigger is absent hands back a plain copy. Stages that must tell code from string contents
 * walk the text with a small quote tracker that has to be fed from the first byte onwards. The
 * stage that unpacks eval chains repeats on its own output, because an unpacked payload may hold
 * another chain.
 */
#include "deobfuscator/postprocess.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "utils/base64.hpp"
#include "utils/inflate.hpp"

namespace deobfuscator::postprocess {

namespace stages {
namespace {

constexpr bool pp_is_blank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
// ASCII only, so a byte of 0x80 or above ends a name for the callers that collect variable names
// with it.
constexpr bool pp_is_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
constexpr bool pp_is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool pp_is_octal(char c) { return c >= '0' && c <= '7'; }
// Gives -1 for anything but a hex digit, so callers must test the sign before using the value.
constexpr int pp_hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
constexpr char pp_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `word` must already be lower case, as only the bytes of `text` are folded. A word that would run
// past the end is a mismatch, not an error.
bool pp_starts_ci(std::string_view text, std::size_t at, std::string_view word) {
    if (at + word.size() > text.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
        if (pp_lower(text[at + k]) != word[k]) return false;
    }
    return true;
}

// True for anything that starts with "<?", the short echo tag "<?=" included.
bool pp_starts_with_open_tag(std::string_view text) { return text.starts_with("<?php") || text.starts_with("<?"); }

// Returns text.size() when nothing but blanks is left, so callers must check the result before
// they index with it.
std::size_t pp_skip_blanks(std::string_view text, std::size_t i) {
    while (i < text.size() && pp_is_blank(text[i])) ++i;
    return i;
}

std::string_view pp_trim_end(std::string_view s) {
    while (!s.empty() && pp_is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// The end (just after the closing quote) of the quoted literal whose opening quote is
// at `open`, escape pairs taken together; none when it is not closed.
std::optional<std::size_t> pp_literal_end(std::string_view text, std::size_t open) {
    const char quote = text[open];
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        // Stepping over the escaped byte keeps \' from closing the literal: for 'a\'b' opened at 0
        // the result is 6. A backslash as the last byte moves `i` past the end and the literal
        // counts as unclosed.
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == quote) {
            return i + 1;
        }
    }
    return std::nullopt;
}

// The lexical state of PHP text read byte by byte: inside a string a backslash and
// the byte after it go together, and the other kind of quote does not end it.
class PpStringState {
public:
    enum class In : std::uint8_t { Code, Single, Double };

    In state() const { return in_; }
    bool in_string() const { return in_ != In::Code; }

    // Takes the byte at `i` (and the escaped one after it inside a string); returns
    // how many bytes were taken.
    std::size_t take(std::string_view text, std::size_t i) {
        // `i` must be below text.size(), and calls must follow one another without gaps. Skipping
        // bytes is harmless only when they hold no quote and no backslash, which is why callers
        // may jump over a tag or a chr call without telling the tracker.
        const char c = text[i];
        switch (in_) {
            case In::Code:
                if (c == '\'') in_ = In::Single;
                else if (c == '"') in_ = In::Double;
                return 1;
            case In::Single:
            case In::Double:
                // The pair is taken whole so that an escaped quote cannot end the string. A
                // backslash at the very end counts as one byte, which keeps callers' substr and
                // index arithmetic inside the text.
                if (c == '\\') return i + 1 < text.size() ? 2 : 1;
                if (c == (in_ == In::Single ? '\'' : '"')) in_ = In::Code;
                return 1;
        }
        return 1;
    }

private:
    In in_ = In::Code;
};

// ---------------------------------------------------------------- stage 1

std::size_t pp_count_in_window(std::string_view window, std::string_view pair) {
    // `pair` must hold two bytes. Occurrences may overlap, so "####" counts three times for "##".
    std::size_t n = 0;
    for (std::size_t i = 0; i + 1 < window.size(); ++i) {
        if (window[i] == pair[0] && window[i + 1] == pair[1]) ++n;
    }
    return n;
}

// Shorter texts are returned by fold_comment_heavy before any counting.
constexpr std::size_t COMMENT_HEAVY_MIN_LEN = 400;
constexpr std::size_t COMMENT_HEAVY_WINDOW = 500;
constexpr std::size_t COMMENT_HEAVY_MIN_COUNT = 3;
constexpr double COMMENT_HEAVY_MIN_DENSITY = 0.015;
// A piece of this many bytes or more blocks the folding of its chain, so the pieces that get
// joined have at most two bytes each, counted as written with their backslashes.
constexpr std::size_t FOLD_MAX_PIECE = 3;

// Joins a chain of short single-quoted literals ('ev' . 'al') into one.
std::string pp_fold_chains(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Text with no "<" at all is taken as bare PHP. Text that has one but does not start with an
    // open tag is treated as markup until the first "<?", so apostrophes in the markup do not
    // start a chain.
    bool php = pp_starts_with_open_tag(text) || text.find('<') == std::string_view::npos;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (!php) {
            out += c;
            if (c == '<' && i + 1 < text.size() && text[i + 1] == '?') {
                out += '?';
                php = true;
                i += 2;
            } else {
                ++i;
            }
            continue;
        }
        // Quoted literals are consumed whole further down, so a "?>" inside one does not get here
        // and cannot switch the mode.
        if (c == '?' && i + 1 < text.size() && text[i + 1] == '>') {
            out += "?>";
            php = false;
            i += 2;
            continue;
        }
        if (c == '"') {
            // Copied in one piece so that an apostrophe inside double quotes is not taken for the
            // start of a chain. An unclosed literal takes the rest of the text with it.
            const std::size_t end = pp_literal_end(text, i).value_or(text.size());
            out += text.substr(i, end - i);
            i = end;
            continue;
        }
        if (c != '\'') {
            out += c;
            ++i;
            continue;
        }
        const auto first_end = pp_literal_end(text, i);
        // With no closing quote there is no reliable place to resume, so the remainder is copied
        // as it is.
        if (!first_end) {
            out += text.substr(i);
            break;
        }
        // The end lies just past the closing quote, so taking off 2 drops both quotes: 'ev' at 0
        // ends at 4 and gives a piece of length 2.
        std::vector<std::string_view> pieces{text.substr(i + 1, *first_end - i - 2)};
        std::size_t chain_end = *first_end;
        while (true) {
            // `chain_end` moves on only after a dot and a complete literal were both found. If the
            // look-ahead fails halfway, the blanks and the dot it passed are still handled by the
            // main loop.
            std::size_t j = pp_skip_blanks(text, chain_end);
            if (j >= text.size() || text[j] != '.') break;
            j = pp_skip_blanks(text, j + 1);
            if (j >= text.size() || text[j] != '\'') break;
            const auto end = pp_literal_end(text, j);
            if (!end) break;
            pieces.push_back(text.substr(j + 1, *end - j - 2));
            chain_end = *end;
        }
        const bool long_piece = std::any_of(pieces.begin(), pieces.end(),
                                            [](std::string_view p) { return p.size() >= FOLD_MAX_PIECE; });
        // One long piece keeps the whole chain exactly as written, spacing included. A single
        // literal with no partner also goes through here unchanged.
        if (pieces.size() < 2 || long_piece) {
            out += text.substr(i, chain_end - i);
        } else {
            out += '\'';
            // The pieces are joined undecoded. Escape pairs were taken together when each end was
            // found, so no piece ends in half an escape and joining cannot create a new one.
            for (const auto piece : pieces) out += piece;
            out += '\'';
        }
        i = chain_end;
    }
    return out;
}

// ---------------------------------------------------------------- stage 3

constexpr std::array<unsigned char, 11> KEPT_HEX = {0x00, 0x02, 0x09, 0x0A, 0x0D, 0x0F, 0x22, 0x24, 0x5C, 0x7B, 0x7D};

// Tells which byte values must stay written as an octal escape. A decoded quote would close the
// string, "$" and braces could start interpolation, and a backslash could form a new escape. This
// set is wider than the hex one: \x01 is decoded while \001 stays. Bytes from 0x80 up are decoded,
// so that UTF-8 sequences come out as text.
bool pp_keeps_octal(unsigned char b) {
    if (b >= 0x80) return false;
    return b < 0x20 || b == 0x22 || b == 0x24 || b == 0x5C || b == 0x7B || b == 0x7D || b == 0x7F;
}

// One escape inside a double-quoted string at text[i] (a backslash): appends what
// it stands for, or the escape itself; returns the bytes taken.
std::size_t pp_decode_escape(std::string_view text, std::size_t i, std::string& out) {
    if (i + 1 >= text.size()) {
        out += text[i];
        return 1;
    }
    const char next = text[i + 1];
    // One or two hex digits are taken: \x41 gives "A" with length 4, and \x4 followed by a
    // non-digit gives byte 4 with length 3. Without a digit the pair falls through and is copied.
    if ((next == 'x' || next == 'X') && i + 2 < text.size() && pp_hex_value(text[i + 2]) >= 0) {
        int value = pp_hex_value(text[i + 2]);
        std::size_t len = 3;
        if (i + 3 < text.size() && pp_hex_value(text[i + 3]) >= 0) {
            value = value * 16 + pp_hex_value(text[i + 3]);
            len = 4;
        }
        const auto byte = static_cast<unsigned char>(value);
        // A kept byte is copied in its original spelling rather than a normalised one, so \x0a and
        // \x0A both stay as they were.
        if (std::find(KEPT_HEX.begin(), KEPT_HEX.end(), byte) != KEPT_HEX.end()) {
            out += text.substr(i, len);
        } else {
            out += static_cast<char>(byte);
        }
        return len;
    }
    if (pp_is_octal(next)) {
        unsigned value = 0;
        std::size_t len = 1;
        // `len` counts the backslash too, so the limit of 3 lets in three digits and the function
        // returns at most 4.
        while (len <= 3 && i + len < text.size() && pp_is_octal(text[i + len])) {
            value = value * 8 + static_cast<unsigned>(text[i + len] - '0');
            ++len;
        }
        // Three digits can exceed a byte and wrap as in PHP: \501 is 321, which gives 65, the
        // letter "A".
        const auto byte = static_cast<unsigned char>(value % 256);
        if (pp_keeps_octal(byte)) {
            out += text.substr(i, len);
        } else {
            out += static_cast<char>(byte);
        }
        return len;
    }
    // Both bytes are consumed together, so that the caller's search for the closing quote does not
    // stop at an escaped \".
    out += text.substr(i, 2);
    return 2;
}

// ---------------------------------------------------------------- stage 4

// A chr( call at `i`: the byte it gives and the call's length.
std::optional<std::pair<unsigned char, std::size_t>> pp_parse_chr(std::string_view text, std::size_t i) {
    // Accepts a plain decimal number with optional spaces around it. Anything else between the
    // parentheses, such as a sum or a variable, gives none and the call stays.
    if (!pp_starts_ci(text, i, "chr(")) return std::nullopt;
    std::size_t j = i + 4;
    while (j < text.size() && text[j] == ' ') ++j;
    const std::size_t digits = j;
    unsigned value = 0;
    while (j < text.size() && pp_is_digit(text[j])) {
        // Reducing at each digit gives the same result as reducing once at the end and cannot
        // overflow, however many digits there are: 321 goes 3, 32, 65.
        value = (value * 10 + static_cast<unsigned>(text[j] - '0')) % 256;
        ++j;
    }
    if (j == digits) return std::nullopt;
    while (j < text.size() && text[j] == ' ') ++j;
    if (j >= text.size() || text[j] != ')') return std::nullopt;
    return std::pair{static_cast<unsigned char>(value), j + 1 - i};
}

// ---------------------------------------------------------------- stage 5

// hex2bin at `i`: the call's end and its decoded bytes.
std::optional<std::pair<std::size_t, std::string>> pp_parse_hex2bin(std::string_view text, std::size_t i) {
    // The caller has already matched the seven letters of "hex2bin" at `i`. Blanks are allowed
    // around the parentheses and the literal.
    std::size_t j = pp_skip_blanks(text, i + 7);
    if (j >= text.size() || text[j] != '(') return std::nullopt;
    j = pp_skip_blanks(text, j + 1);
    if (j >= text.size() || (text[j] != '\'' && text[j] != '"')) return std::nullopt;
    // A plain search for the quote is enough here: a backslash is not a hex digit, so a literal
    // with an escaped quote is refused below in any case.
    const auto close = text.find(text[j], j + 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view hex = text.substr(j + 1, close - j - 1);
    j = pp_skip_blanks(text, close + 1);
    if (j >= text.size() || text[j] != ')') return std::nullopt;
    // An odd number of digits or a non-hex character refuses the whole call, so no partly decoded
    // bytes come back. An empty literal is accepted and gives an empty string.
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t k = 0; k < hex.size(); k += 2) {
        const int hi = pp_hex_value(hex[k]);
        const int lo = pp_hex_value(hex[k + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes += static_cast<char>(hi * 16 + lo);
    }
    return std::pair{j + 1, std::move(bytes)};
}

// A PHP literal reading exactly as `bytes`.
std::string pp_quote_literal(std::string_view bytes) {
    // Single quotes are preferred because only a backslash then needs escaping. Bytes holding an
    // apostrophe switch to double quotes, where "$" and the double quote need it too: a'$b becomes
    // "a'\$b".
    const bool dq = bytes.find('\'') != std::string_view::npos;
    const char quote = dq ? '"' : '\'';
    std::string out(1, quote);
    for (const char c : bytes) {
        // In double quotes a bare "$" would read as a variable.
        if (c == '\\' || c == quote || (dq && c == '$')) out += '\\';
        out += c;
    }
    out += quote;
    return out;
}

// ---------------------------------------------------------------- stage 7

// Searches that may run over the whole text (an unclosed create_function body, a
// variable's assignment looked for backwards) a stage makes before it gives up on
// that form: a hostile text made of thousands of them would cost a scan each.
constexpr int MAX_FAILED_LONG_SEARCHES = 32;

// The smallest useful input, $f=create_function('','');$f() with an empty body, is exactly this
// long.
constexpr std::size_t CREATE_FUNCTION_MIN_LEN = 30;
// How far after the definition its call is looked for, in bytes. The name and its "()" must both
// fit in this window.
constexpr std::size_t VAR_CALL_WINDOW = 200;

// The end of the argument list of a call whose "(" ends just before `i`: the position
// of its closing ")".
std::optional<std::size_t> pp_closing_paren(std::string_view text, std::size_t i) {
    // Starts at 1 for the parenthesis the caller has already passed. For a(b)) the depth goes 2,
    // 1, 0 and the result is 4.
    int depth = 1;
    while (i < text.size()) {
        const char c = text[i];
        // Literals are jumped over so that parentheses inside them do not change the depth. An
        // unclosed literal makes the whole search fail.
        if (c == '\'' || c == '"') {
            const auto end = pp_literal_end(text, i);
            if (!end) return std::nullopt;
            i = *end;
            continue;
        }
        if (c == '(') ++depth;
        if (c == ')' && --depth == 0) return i;
        ++i;
    }
    return std::nullopt;
}

// The name and the body are views into the parsed text, which must outlive this value. The name
// includes its "$".
struct PpCreateFunction {
    std::size_t end;  // after the definition, its ";" included
    std::string_view name;
    std::string_view body;
};

// Parses $name = create_function('', body) with text[i] being the "$". The cheap checks come
// first, so that `failed_searches` counts scans for a closing parenthesis and not every "$" in the
// text.
std::optional<PpCreateFunction> pp_parse_create_function(std::string_view text, std::size_t i,
                                                          int& failed_searches) {
    std::size_t j = i + 1;
    while (j < text.size() && pp_is_word(text[j])) ++j;
    if (j == i + 1) return std::nullopt;
    const std::string_view name = text.substr(i, j - i);
    j = pp_skip_blanks(text, j);
    if (j >= text.size() || text[j] != '=') return std::nullopt;
    j = pp_skip_blanks(text, j + 1);
    if (text.substr(j, 16) != "create_function(") return std::nullopt;
    j = pp_skip_blanks(text, j + 16);
    // Only an empty parameter list is accepted, because the body is later moved into an eval,
    // which has no way to pass arguments.
    if (text.substr(j, 2) != "''" && text.substr(j, 2) != "\"\"") return std::nullopt;
    j = pp_skip_blanks(text, j + 2);
    if (j >= text.size() || text[j] != ',') return std::nullopt;
    j = pp_skip_blanks(text, j + 1);
    // Once the limit is reached, later definitions are refused without a scan, even those that
    // would have parsed. The caller owns the counter and keeps it for the whole text.
    if (failed_searches >= MAX_FAILED_LONG_SEARCHES) return std::nullopt;
    const auto close = pp_closing_paren(text, j);
    if (!close) {
        ++failed_searches;
        return std::nullopt;
    }
    std::size_t end = *close + 1;
    if (end < text.size() && text[end] == ';') ++end;
    return PpCreateFunction{end, name, text.substr(j, *close - j)};
}

// ---------------------------------------------------------------- stage 9

struct PpEvalChain {
    // Matched byte for byte: blanks between the calls or upper case letters make a chain
    // unrecognised.
    std::string_view prefix;
    std::string_view closer;  // with ";"; the form without drops it
};

// The position in this table selects the decoding in pp_decode_chain, so entries and switch cases
// must be changed together. pp_inline_one_eval also tries the entries in this order.
constexpr std::array<PpEvalChain, 5> EVAL_CHAINS = {{
    {"eval(gzinflate(str_rot13(base64_decode(", "))));"},
    {"eval(gzinflate(base64_decode(", ")));"},
    {"eval(gzuncompress(base64_decode(", ")));"},
    {"eval(str_rot13(base64_decode(", ")));"},
    {"eval(base64_decode(", "));"},
}};

constexpr std::size_t INLINE_EVAL_MIN_LEN = 20;
// The length of "eval(base64_decode(", the shortest prefix. While more bytes than this remain
// after a position, a chain starting there can still have at least one byte of argument.
constexpr std::size_t INLINE_EVAL_TAIL = 19;
constexpr std::size_t INFLATE_CHUNK = 32 * 1024;

std::optional<std::string> pp_inflate(std::string_view data, utils::inflate::Format format) {
    std::string out;
    const auto r = utils::inflate::inflate_into(
        out, data, {.format = format, .max_output = MAX_INLINE_DECODED, .step = INFLATE_CHUNK});
    // Data that breaks off or does not finish for another reason gives none, even if part of it
    // had already been written to `out`.
    if (r.status != utils::inflate::Status::Done) return std::nullopt;
    return out;
}

// Shifts ASCII letters only, with wrap-around: "n" is 13 + 13 = 26, which gives "a". Digits and
// other bytes pass through.
std::string pp_rot13(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>('a' + (c - 'a' + 13) % 26);
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>('A' + (c - 'A' + 13) % 26);
    }
    return s;
}

std::optional<std::string> pp_decode_chain(std::size_t chain, std::string_view literal) {
    std::string b64;
    b64.reserve(literal.size());
    // Characters outside the base64 alphabet, such as line breaks or backslashes inside the
    // literal, are dropped first because the strict decoder would otherwise be given them.
    for (const char c : literal) {
        if (pp_is_word(c) && c != '_') b64 += c;
        else if (c == '+' || c == '/' || c == '=') b64 += c;
    }
    auto bytes = utils::base64::decode_strict(b64);
    if (!bytes) return std::nullopt;
    // The steps run from the innermost call outwards: base64 first, then rot13 where the chain has
    // it, then inflation. gzinflate data has no wrapper while gzuncompress data has the zlib one,
    // hence the two formats.
    switch (chain) {
        case 0: return inflate_raw(pp_rot13(std::move(*bytes)));
        case 1: return inflate_raw(*bytes);
        case 2: return inflate_zlib(*bytes);
        case 3: return pp_rot13(std::move(*bytes));
        default: return bytes;
    }
}

// The offsets cover the whole statement so that it can be cut out of the text; `end` lies past the
// ";" and the line breaks after it.
struct PpAssignment {
    std::size_t start;
    std::size_t end;
    std::string_view literal;  // between the quotes
};

// The last assignment of a quoted literal to `var` before `limit`.
std::optional<PpAssignment> pp_find_assignment(std::string_view text, std::size_t limit, std::string_view var) {
    const std::string var_s(var);
    // The spellings are tried in this order, each through its last occurrence before `limit`, and
    // the first that leads to a usable literal wins. With $a= 'x' the form "$a=" stops at a space
    // and is passed over, and "$a= " then finds the quote.
    for (const std::string& form : {var_s + " = ", var_s + "=", var_s + " =", var_s + "= "}) {
        const std::string_view before = text.substr(0, limit);
        const auto at = before.rfind(form);
        if (at == std::string_view::npos) continue;
        const std::size_t open = at + form.size();
        if (open >= limit || (text[open] != '\'' && text[open] != '"')) continue;
        const auto close_end = pp_literal_end(text, open);
        // The literal has to close before `limit`, where the eval starts. This keeps the part
        // between assignment and call from having a negative length in the caller.
        if (!close_end || *close_end > limit) continue;
        std::size_t end = *close_end;
        // The semicolon and the line breaks after it go with the assignment, so that cutting it
        // out leaves no stray ";" or empty line.
        if (const std::size_t semi = pp_skip_blanks(text, end); semi < limit && text[semi] == ';') end = semi + 1;
        while (end < limit && (text[end] == '\r' || text[end] == '\n')) ++end;
        return PpAssignment{at, end, text.substr(open + 1, *close_end - open - 2)};
    }
    return std::nullopt;
}

// One pass of stage 9: the text with its first decodable chain replaced, or none.
std::optional<std::string> pp_inline_one_eval(std::string_view text) {
    PpStringState state;
    // How far `state` has read. It only moves forward, so the whole pass lexes the text at most
    // once however many candidates it meets.
    std::size_t scanned = 0;
    std::size_t a = 0;
    int failed_lookups = 0;
    // The next place of each prefix at or after `a`, found again only once `a` passed it.
    std::array<std::size_t, EVAL_CHAINS.size()> next{};
    for (std::size_t k = 0; k < EVAL_CHAINS.size(); ++k) next[k] = text.find(EVAL_CHAINS[k].prefix);
    while (a + INLINE_EVAL_TAIL < text.size()) {
        std::size_t p = std::string_view::npos;
        std::size_t chain = 0;
        for (; chain < EVAL_CHAINS.size(); ++chain) {
            // A prefix that was not found stays at npos and is not searched for again in this
            // pass.
            if (next[chain] != std::string_view::npos && next[chain] < a) {
                next[chain] = text.find(EVAL_CHAINS[chain].prefix, a);
            }
            p = next[chain];
            // Table order decides, not position: the first entry that still occurs is taken even
            // if a later entry occurs earlier in the text.
            if (p != std::string_view::npos) break;
        }
        if (p == std::string_view::npos) return std::nullopt;
        const auto& form = EVAL_CHAINS[chain];
        while (scanned < p) scanned += state.take(text, scanned);
        // Moved on before the checks, so that each `continue` below makes progress past this
        // candidate.
        a = p + 1;
        // Reading past `p` means an escape pair inside a string swallowed its first byte. In both
        // cases the eval is string data and not code, so it is left alone.
        if (scanned > p || state.in_string()) continue;

        const std::size_t arg = p + form.prefix.size();
        if (arg >= text.size()) continue;
        const std::string_view closer_semi = form.closer;
        const std::string_view closer = form.closer.substr(0, form.closer.size() - 1);
        std::string_view literal;
        std::size_t span_end = 0;
        std::optional<PpAssignment> assignment;
        if (text[arg] == '\'' || text[arg] == '"') {
            const auto end = pp_literal_end(text, arg);
            if (!end) continue;
            // The form with ";" is tried first so that the semicolon goes away with the call when
            // there is one.
            if (text.substr(*end).starts_with(closer_semi)) {
                span_end = *end + closer_semi.size();
            } else if (text.substr(*end).starts_with(closer)) {
                span_end = *end + closer.size();
            } else {
                continue;
            }
            literal = text.substr(arg + 1, *end - arg - 2);
        } else if (text[arg] == '$') {
            std::size_t v = arg + 1;
            while (v < text.size() && pp_is_word(text[v])) ++v;
            // The variable form needs its closing parentheses and ";" directly after the name, so
            // expressions such as $a.$b are not taken for a plain variable.
            if (v == arg + 1 || !text.substr(v).starts_with(closer_semi)) continue;
            if (failed_lookups >= MAX_FAILED_LONG_SEARCHES) continue;
            span_end = v + closer_semi.size();
            // Only the text before the eval is searched, and the name passed includes the "$".
            assignment = pp_find_assignment(text, p, text.substr(arg, v - arg));
            if (!assignment) {
                ++failed_lookups;
                continue;
            }
            literal = assignment->literal;
        } else {
            continue;
        }
        const auto decoded = pp_decode_chain(chain, literal);
        // An empty or oversized result leaves the call in the text, and the search goes on with
        // the next candidate.
        if (!decoded || decoded->empty() || decoded->size() > MAX_INLINE_DECODED) continue;
        std::string out;
        out.reserve(text.size() + decoded->size());
        // The assignment is removed along with the call, and whatever stood between them is kept.
        // For $a='...';x();eval(base64_decode($a)); the result is x(); followed by the decoded
        // text.
        if (assignment) {
            out += text.substr(0, assignment->start);
            out += text.substr(assignment->end, p - assignment->end);
        } else {
            out += text.substr(0, p);
        }
        out += *decoded;
        out += text.substr(span_end);
        return out;
    }
    return std::nullopt;
}

}  // namespace

// Quoted text, backticks included, is copied whole so that "//" or "#" inside a string, as in a
// web address, does not start a comment. An unclosed quote protects the rest of the text.
std::string strip_comments(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\'' || c == '"' || c == '`') {
            std::size_t end = text.size();
            for (std::size_t k = i + 1; k < text.size(); ++k) {
                if (text[k] == '\\') {
                    ++k;
                } else if (text[k] == c) {
                    end = k + 1;
                    break;
                }
            }
            end = std::min(end, text.size());
            out += text.substr(i, end - i);
            i = end;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            const auto close = text.find("*/", i + 2);
            i = close == std::string_view::npos ? text.size() : close + 2;
        } else if (c == '#' || (c == '/' && i + 1 < text.size() && text[i + 1] == '/')) {
            // A line comment ends at the line break (kept) or at a close tag.
            std::size_t k = i;
            while (k < text.size() && text[k] != '\n' && text[k] != '\r' && text.substr(k, 2) != "?>") ++k;
            i = k;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

std::optional<std::string> inflate_raw(std::string_view data) { return pp_inflate(data, utils::inflate::Format::Raw); }
std::optional<std::string> inflate_zlib(std::string_view data) { return pp_inflate(data, utils::inflate::Format::Zlib); }

// The decision rests on the start of the text alone, but once it is made the whole text is
// stripped and folded.
std::string fold_comment_heavy(std::string_view text) {
    if (text.size() < COMMENT_HEAVY_MIN_LEN) return std::string(text);
    const std::size_t w = std::min(text.size(), COMMENT_HEAVY_WINDOW);
    const std::string_view window = text.substr(0, w);
    const std::size_t count = pp_count_in_window(window, "/*") + pp_count_in_window(window, "##");
    if (count < COMMENT_HEAVY_MIN_COUNT ||
        static_cast<double>(count) / static_cast<double>(w) < COMMENT_HEAVY_MIN_DENSITY) {
        return std::string(text);
    }
    std::string stripped = strip_comments(text);
    // Without a dot there is no concatenation, so folding could not change anything.
    if (stripped.find('.') == std::string::npos) return stripped;
    return pp_fold_chains(stripped);
}

std::string drop_repeated_open_tags(std::string_view text) {
    if (!pp_starts_with_open_tag(text)) return std::string(text);
    constexpr std::size_t NEAR = 10;
    constexpr std::size_t NEAR_WITH_STATEMENT = 50;
    std::string out;
    out.reserve(text.size());
    PpStringState state;
    bool closed = false;
    std::optional<std::size_t> first_end;
    std::size_t first_semicolon = std::string_view::npos;  // the first ";" after the first tag
    std::size_t i = 0;
    while (i < text.size()) {
        if (!state.in_string()) {
            // Once a close tag was seen outside a string, each later "<?php" may be a real
            // reopening and is kept.
            if (text.substr(i, 2) == "?>") closed = true;
            if (pp_starts_ci(text, i, "<?php")) {
                bool keep = true;
                if (!first_end) {
                    first_end = i + 5;
                    // Found once and reused for each later tag. When there is none it stays npos,
                    // and the comparison with `i` below is then false.
                    first_semicolon = text.find(';', *first_end);
                } else if (!closed) {
                    const std::size_t gap = i - *first_end;
                    const bool statement_between = first_semicolon < i;
                    // The gap is measured from the end of the first tag. A repeat 5 bytes on is
                    // kept, one 30 bytes on is kept only if a ";" lies before it, and one 60 bytes
                    // on is dropped.
                    keep = gap < NEAR || (gap < NEAR_WITH_STATEMENT && statement_between);
                }
                if (keep) {
                    out += text.substr(i, 5);
                    i += 5;
                } else {
                    i += 5;
                    // One line break, LF or CRLF, goes with the dropped tag so that no empty line
                    // remains.
                    if (i < text.size() && text[i] == '\r') ++i;
                    if (i < text.size() && text[i] == '\n') ++i;
                }
                continue;
            }
        }
        const std::size_t n = state.take(text, i);
        out += text.substr(i, n);
        i += n;
    }
    return out;
}

std::string decode_string_escapes(std::string_view text) {
    bool applies = false;
    for (std::size_t i = 0; i + 1 < text.size() && !applies; ++i) {
        // A quick look over the whole text, comments and single quotes included. A hit only starts
        // the careful pass below, which may still change nothing.
        applies = text[i] == '\\' && (text[i + 1] == 'x' || text[i + 1] == 'X' || pp_is_octal(text[i + 1]));
    }
    if (!applies) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // Comments are copied whole, because an apostrophe or quote in one would otherwise throw
        // off the recognition of strings after it.
        if (c == '/' && i + 1 < text.size() && (text[i + 1] == '/' || text[i + 1] == '*')) {
            const bool block = text[i + 1] == '*';
            const auto close = block ? text.find("*/", i + 2) : text.find('\n', i);
            const std::size_t end =
                close == std::string_view::npos ? text.size() : (block ? close + 2 : close);
            out += text.substr(i, end - i);
            i = end;
        } else if (c == '#') {
            const auto lf = text.find('\n', i);
            const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
            out += text.substr(i, end - i);
            i = end;
        } else if (c == '\'') {
            // PHP does not interpret \x or octal escapes in single quotes, so decoding here would
            // change the value.
            const std::size_t end = pp_literal_end(text, i).value_or(text.size());
            out += text.substr(i, end - i);
            i = end;
        } else if (c == '"') {
            out += c;
            ++i;
            // The closing quote is looked for in the source and not in the output, so decoded
            // bytes cannot end the string early. If the text ends first, what was read is kept
            // without a closing quote.
            while (i < text.size() && text[i] != '"') {
                if (text[i] == '\\') {
                    i += pp_decode_escape(text, i, out);
                } else {
                    out += text[i++];
                }
            }
            if (i < text.size()) out += text[i++];
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

std::string inline_chr_calls(std::string_view text) {
    // The shortest call, chr(0), has six bytes.
    if (text.size() < 6) return std::string(text);
    bool applies = false;
    for (std::size_t i = 0; i + 4 < text.size() && !applies; ++i) applies = pp_starts_ci(text, i, "chr(");
    if (!applies) return std::string(text);
    std::string out;
    out.reserve(text.size());
    PpStringState state;
    std::size_t i = 0;
    while (i < text.size()) {
        // Single-quoted text is skipped as plain data, while code and double-quoted strings are
        // both searched.
        if (state.state() != PpStringState::In::Single) {
            if (const auto chr = pp_parse_chr(text, i)) {
                const auto [byte, len] = *chr;
                const bool in_double = state.state() == PpStringState::In::Double;
                const char forbidden = in_double ? '"' : '\'';
                // In code an apostrophe would close the new literal, inside a double-quoted string
                // a double quote would close the surrounding one, and a backslash would escape the
                // quote after it. Calls such as chr(39) in code or chr(92) therefore stay as
                // written.
                if (byte != static_cast<unsigned char>(forbidden) && byte != '\\') {
                    out += '\'';
                    out += static_cast<char>(byte);
                    out += '\'';
                    i += len;
                    continue;
                }
            }
        }
        const std::size_t n = state.take(text, i);
        out += text.substr(i, n);
        i += n;
    }
    return out;
}

std::string inline_hex2bin_calls(std::string_view text) {
    // The shortest call, hex2bin(''), has 11 bytes.
    if (text.size() < 11 || text.find("hex2bin") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto at = text.find("hex2bin", i);
        if (at == std::string_view::npos) break;
        out += text.substr(i, at - i);
        if (auto call = pp_parse_hex2bin(text, at)) {
            out += pp_quote_literal(call->second);
            i = call->first;
        } else {
            // Copying one byte is enough to get past this name, and the next search then starts
            // inside it.
            out += text[at];
            i = at + 1;
        }
    }
    if (i < text.size()) out += text.substr(i);
    return out;
}

std::string escape_byte_order_marks(std::string_view text) {
    constexpr std::string_view BOM = "\xEF\xBB\xBF";
    if (text.find(BOM) == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    PpStringState state;
    std::size_t i = 0;
    while (i < text.size()) {
        // Only double quotes qualify, since single quotes would show the escape as literal text.
        // This has to run after decode_string_escapes, which would turn the escapes back into raw
        // bytes.
        if (state.state() == PpStringState::In::Double && text.substr(i, 3) == BOM) {
            out += "\\xEF\\xBB\\xBF";
            i += 3;
            continue;
        }
        const std::size_t n = state.take(text, i);
        out += text.substr(i, n);
        i += n;
    }
    return out;
}

std::string unwrap_create_function(std::string_view text) {
    if (text.size() < CREATE_FUNCTION_MIN_LEN || text.find("create_function(") == std::string_view::npos) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size());
    int failed_searches = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto at = text.find('$', i);
        if (at == std::string_view::npos) break;
        out += text.substr(i, at - i);
        i = at + 1;
        const auto def = pp_parse_create_function(text, at, failed_searches);
        if (!def) {
            out += '$';
            continue;
        }
        // The views in `def` point into `text`, not into `out`, so appending to `out` leaves them
        // valid.
        const std::string_view window = text.substr(def->end, VAR_CALL_WINDOW);
        const auto call = find_var_call(window, def->name);
        if (!call) {
            // Without a call nearby the definition is kept. Only its "$" is copied here, so
            // variables inside the definition are still examined in the following rounds.
            out += '$';
            continue;
        }
        const std::size_t call_at = def->end + *call;
        // Blanks may stand between the name and "()"; the 2 covers the parentheses that
        // find_var_call has already checked.
        std::size_t call_end = pp_skip_blanks(text, call_at + def->name.size()) + 2;
        if (call_end < text.size() && text[call_end] == ';') ++call_end;
        // The eval takes the place of the definition and the call disappears:
        // $f=create_function('',$c);x();$f(); becomes eval($c);x();. A body that is a
        // base64_decode call thus takes the shape the later eval stage looks for. Further calls of
        // the same variable stay.
        out += "eval(";
        out += def->body;
        out += ");";
        out += text.substr(def->end, call_at - def->end);
        i = call_end;
    }
    if (i < text.size()) out += text.substr(i);
    return out;
}

std::string restore_file_constant(std::string_view text) {
    constexpr std::string_view SINGLE = "'/tmp/file.php'";
    constexpr std::string_view DOUBLE = "\"/tmp/file.php\"";
    if (text.size() < SINGLE.size()) return std::string(text);
    std::string out(text);
    // The quotes are part of the search, so the path inside a longer string stays, and the
    // constant replaces the whole literal.
    for (const auto name : {SINGLE, DOUBLE}) {
        if (out.find(name) == std::string::npos) continue;
        std::string next;
        next.reserve(out.size());
        std::size_t from = 0;
        for (auto at = out.find(name); at != std::string::npos; at = out.find(name, from)) {
            next.append(out, from, at - from);
            next += "__FILE__";
            from = at + name.size();
        }
        next.append(out, from);
        out = std::move(next);
    }
    return out;
}

std::string drop_trailing_open_tag(std::string_view text) {
    const std::string_view t = pp_trim_end(text);
    std::string_view before;
    if (t.ends_with("<?php")) {
        before = t.substr(0, t.size() - 5);
    } else if (t.ends_with("<?")) {
        before = t.substr(0, t.size() - 2);
    } else {
        return std::string(text);
    }
    const std::string_view kept = pp_trim_end(before);
    // A text that is nothing but an open tag and blanks becomes empty.
    if (kept.empty()) return {};
    // The tag is dropped only when it directly follows a close tag, blanks aside, where it opens
    // an empty block. After anything else the original text is returned with its trailing blanks.
    if (kept.ends_with("?>")) return std::string(kept);
    return std::string(text);
}

}  // namespace stages

// `name` includes the "$", and the result is an offset into `window`, not into the full text. An
// empty name is refused because it would match at each position.
std::optional<std::size_t> find_var_call(std::string_view window, std::string_view name) {
    if (name.empty() || window.size() < name.size() + 2) return std::nullopt;
    for (auto at = window.find(name); at != std::string_view::npos; at = window.find(name, at + 1)) {
        const std::size_t after = at + name.size();
        // A following word character means a longer name, so $f does not match in $fx().
        if (after < window.size() && stages::pp_is_word(window[after])) continue;
        const std::size_t j = stages::pp_skip_blanks(window, after);
        if (window.substr(j, 2) == "()") return at;
    }
    return std::nullopt;
}

std::string inline_decode_remaining_evals(std::string_view text) {
    std::string current(text);
    if (current.find("eval") == std::string::npos) return current;
    // Each pass replaces one chain, so this bounds both the nesting depth and the number of
    // separate chains that get unpacked. What remains after the last pass stays as it is.
    for (int pass = 0; pass < stages::MAX_INLINE_EVAL_PASSES; ++pass) {
        if (current.size() < stages::INLINE_EVAL_MIN_LEN) break;
        auto next = stages::pp_inline_one_eval(current);
        if (!next) break;
        current = std::move(*next);
    }
    return current;
}

std::string postprocess_deob_result(std::string_view decoded) {
    using namespace stages;
    using Stage = std::string (*)(std::string_view);
    // The order matters: unwrap_create_function produces evals for inline_decode_remaining_evals,
    // and the trailing tag is dropped last because an unpacked payload may itself end in one.
    constexpr std::array<Stage, 10> STAGES = {
        fold_comment_heavy,    drop_repeated_open_tags, decode_string_escapes,         inline_chr_calls,
        inline_hex2bin_calls,  escape_byte_order_marks, unwrap_create_function,        restore_file_constant,
        inline_decode_remaining_evals, drop_trailing_open_tag,
    };
    std::string text(decoded);
    // Each stage reads a view of `text` and returns its own string, so the assignment happens only
    // after the view is no longer used.
    for (const Stage stage : STAGES) text = stage(text);
    return text;
}

}  // namespace deobfuscator::postprocess
