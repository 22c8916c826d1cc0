#include "deobfuscator/wrapper_trim.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "deobfuscator/text_scan.hpp"
#include "utils/text.hpp"

namespace deobfuscator::wrapper_trim {

namespace {

using namespace text_scan;

// Searched for in a lowercased copy of the text, so an entry with a capital letter would not
// match. These are plain substrings: "eval" is also found inside "medieval".
constexpr std::array<std::string_view, 11> OBFUSCATION_MARKERS = {
    "eval",    "base64_decode",   "gzinflate",    "str_rot13", "gzuncompress", "strrev",
    "chr(",    "urldecode",       "create_function", "preg_replace", "$ooo0"};
// The parenthesis belongs to the entry, so a word with a space before its "(" does not count as a
// call here. Lower case for the same reason as the markers.
constexpr std::array<std::string_view, 8> DECODER_CALLS = {"base64_decode(", "gzinflate(",       "str_rot13(",
                                                           "gzuncompress(",  "create_function(", "preg_replace(",
                                                           "assert(",        "eval("};
// A returned literal longer than this is content, not the wrapper's sign-off.
constexpr std::size_t MAX_RETURNED_LITERAL = 60;
// A quoted string with at least this many content bytes ends a clean prologue.
constexpr std::size_t LONG_STRING_CONTENT = 60;
// Both limits are inclusive and count non-whitespace bytes: 15 and 299 are accepted, 14 and 300
// are not.
constexpr std::size_t MIN_PROLOGUE_BYTES = 15;
constexpr std::size_t MAX_PROLOGUE_BYTES = 299;


// The position after the identifier bytes at `i` (i itself when there are none).
std::size_t skip_identifier(std::string_view text, std::size_t i) {
    while (i < text.size() && is_identifier_byte(text[i])) ++i;
    return i;
}

// The position after the closed quoted string at `open`, or NPOS when it never closes.
std::size_t closed_quote_end(std::string_view text, std::size_t open) {
    // Unlike end_of_quoted, an unclosed string gives NPOS, so a caller can tell it from one that
    // closes at the very end of the text.
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            // Together with the loop's own step this passes over the escaped byte, so an escaped
            // quote does not end the string.
            ++i;
        } else if (text[i] == text[open]) {
            return i + 1;
        }
    }
    return NPOS;
}

// The position after the parentheses that open at `open`, matched outside quoted
// strings, or NPOS.
std::size_t balanced_parens_end(std::string_view text, std::size_t open) {
    std::size_t depth = 0;
    for (std::size_t i = open; i < text.size();) {
        const char c = text[i];
        if (is_quote(c)) {
            // Parentheses inside a string must not count; an unclosed string moves i to the end
            // and the result is NPOS.
            i = end_of_quoted(text, i);
            continue;
        }
        ++i;
        if (c == '(') {
            // The depth test comes before the decrement because depth is unsigned and a stray ")"
            // would wrap it. From 0, "(a(b)c)" takes depth through 1, 2, 1, 0 and returns 7.
            ++depth;
        } else if (c == ')' && depth > 0 && --depth == 0) {
            return i;
        }
    }
    return NPOS;
}

// A reset written without spaces at `i`: "$name=" and 0, null in any case or a quoted
// string, then an optional ";". The position after it, or NPOS.
std::size_t reset_end(std::string_view text, std::size_t i) {
    if (!at(text, i, "$")) return NPOS;
    std::size_t j = skip_identifier(text, i + 1);
    // j == i + 1 means that no name followed the "$". For "$ab=null;" the "=" is at 3, the value
    // starts at 4 and ends before 8, and the ";" makes the result 9.
    if (j == i + 1 || !at(text, j, "=")) return NPOS;
    ++j;
    if (at(text, j, "0")) {
        ++j;
    } else if (utils::starts_with_ascii_ci(text.substr(j), "null")) {
        j += 4;
    } else if (j < text.size() && is_quote(text[j])) {
        j = closed_quote_end(text, j);
        if (j == NPOS) return NPOS;
    } else {
        return NPOS;
    }
    return at(text, j, ";") ? j + 1 : j;
}

// A function declaration at `i`, bare or assigned ("$name=" and optional whitespace
// before it): the position after its block, or NPOS.
std::size_t declaration_end(std::string_view text, std::size_t i) {
    std::size_t word = i;
    if (at(text, i, "$")) {
        const std::size_t j = skip_identifier(text, i + 1);
        if (j == i + 1 || !at(text, j, "=")) return NPOS;
        word = skip_space(text, j + 1);
    }
    if (!utils::starts_with_ascii_ci(text.substr(word), "function")) return NPOS;
    const BraceBlock block = skip_brace_block(text, text.size(), word);
    return block.found ? block.end : NPOS;
}

// From `i`, whitespace and declarations as long as they come.
std::size_t skip_declarations(std::string_view text, std::size_t i) {
    // Returns the position after the whitespace even when no declaration follows, so a caller
    // can't read a moved index as proof that a declaration was found.
    while (true) {
        i = skip_space(text, i);
        const std::size_t end = declaration_end(text, i);
        if (end == NPOS) return i;
        i = end;
    }
}

std::size_t skip_space_and_semicolons(std::string_view text, std::size_t i) {
    while (i < text.size() && (is_space(text[i]) || text[i] == ';')) ++i;
    return i;
}

}  // namespace

std::string_view strip_obfuscation_cleanup(std::string_view text) {
    const std::size_t base = skip_space(text, 0);
    if (base == text.size()) return text;
    const std::string_view rest = text.substr(base);
    const std::size_t n = rest.size();

    std::size_t p = 0;
    while (true) {
        while (p < n && is_blank(rest[p])) ++p;
        const std::size_t end = reset_end(rest, p);
        if (end == NPOS) break;
        p = end;
    }

    // Eval calls are scaffolding only when they lead to halted data.
    std::size_t q = p;
    // q looks ahead over the eval calls while p stays put; p takes the value of q only once the
    // halt word is seen.
    bool met_eval = false;
    while (true) {
        while (q < n && (is_blank(rest[q]) || rest[q] == ';')) ++q;
        if (!at(rest, q, "eval(")) break;
        met_eval = true;
        // q + 4 is the "(" of "eval(". When it never balances, q stays on the call, so the halt
        // test below fails and the call is kept.
        const std::size_t close = balanced_parens_end(rest, q + 4);
        if (close == NPOS) break;
        q = at(rest, close, ";") ? close + 1 : close;
    }
    if (met_eval && at(rest, skip_space(rest, q), "__halt_compiler")) p = q;

    // rest begins with a non-space byte, so p is still 0 here exactly when no reset, halted eval
    // or declaration was found. The caller then gets the text back with its leading whitespace.
    p = skip_declarations(rest, p);
    return p == 0 ? text : text.substr(base + p);
}

std::string_view strip_obfuscation_wrapper(std::string_view text) {
    const std::string_view cleaned = strip_obfuscation_cleanup(text);
    const std::size_t begin = skip_space(cleaned, 0);
    if (begin == cleaned.size()) return cleaned;
    const std::string_view rest = cleaned.substr(begin);
    const std::size_t n = rest.size();
    const char first = rest.front();

    constexpr std::string_view HALT = "__halt_compiler";
    // "__halt_compiler();" is 18 bytes long, so the length test lets in that full statement and
    // anything longer.
    if (n > 17 && rest.starts_with(HALT)) {
        std::size_t j = HALT.size();
        if (at(rest, j, "(")) {
            ++j;
            if (at(rest, j, ")")) ++j;
        }
        if (at(rest, j, ";")) ++j;
        j = skip_space(rest, j);
        if (j == n) return {};
        static constexpr std::array<std::string_view, 9> CODE_AFTER_HALT = {"echo",   "$",     "?>",  "exit", "die",
                                                                            "return", "print", "if(", "<?"};
        // What follows the halt statement is dropped as data unless it opens like code, in exact
        // case. If it does, the cleaned text is returned whole, halt statement included.
        const std::string_view after = rest.substr(j);
        const bool code = std::any_of(CODE_AFTER_HALT.begin(), CODE_AFTER_HALT.end(),
                                      [&](std::string_view word) { return after.starts_with(word); });
        return code ? cleaned : std::string_view{};
    }

    // A leading ")" is taken as a leftover of the call's own nesting, and everything after it is
    // dropped too.
    if (first == ')') return {};

    // "return 'short';" and the "}" that closes the wrapper, then declarations only.
    std::size_t j = skip_space(rest, at(rest, 0, ";") ? 1 : 0);
    if (at(rest, j, "return") && j + 6 < n) {
        std::size_t k = skip_space(rest, j + 6);
        const std::size_t close = k < n && is_quote(rest[k]) ? closed_quote_end(rest, k) : NPOS;
        // The 2 takes off both quotes: in "return 'ok';}" the literal opens at 7 and closes before
        // 11, which gives 11 - 7 - 2 = 2 content bytes.
        if (close != NPOS && close - k - 2 <= MAX_RETURNED_LITERAL) {
            k = skip_space_and_semicolons(rest, close);
            if (at(rest, k, "}")) {
                k = skip_space_and_semicolons(rest, skip_declarations(rest, k + 1));
                const std::string_view remainder = rest.substr(k);
                if (remainder.empty()) return {};
                // A closing tag may stand alone or be followed by a line break and page text; both
                // are kept from the tag on. With any other remainder the checks below decide.
                if (trim(remainder) == "?>" || remainder.starts_with("?>\n") || remainder.starts_with("?>\r\n")) {
                    return remainder;
                }
            }
        }
    }

    // The brace is dropped only when nothing or just a closing tag follows. Before other code it
    // stays, since it may close a block of that code.
    if (first == '}') {
        const std::string_view after = trim(rest.substr(1));
        if (after.empty() || after == "?>") return cleaned.substr(begin + 1);
    }
    return cleaned;
}

bool contains_obfuscation_pattern(std::string_view text) {
    const std::string lower = utils::to_ascii_lowercase(text);
    const std::string_view lowered = lower;
    for (std::string_view marker : OBFUSCATION_MARKERS) {
        if (lowered.find(marker) != NPOS) return true;
    }
    // The size tests only save a search, as the needles are 12 and 14 bytes long. This needle is
    // matched in its exact case, the next one in any case.
    if (text.size() >= 12 && text.find("$_F=__FILE__") != NPOS) return true;
    if (text.size() >= 14 && lowered.find("file(__file__)") != NPOS) return true;
    return lowered.find("\\x") != NPOS;
}

bool is_obfuscation_only_prefix(std::string_view text) {
    const std::string_view t = trim(text);
    const std::size_t n = t.size();
    if (n == 0) return false;
    // Set by the first function declaration. Until then an assignment makes the answer false, and
    // a text made only of comments ends as false too.
    bool seen = false;
    std::size_t i = 0;
    while (i < n) {
        const char c = t[i];
        if (is_space(c)) {
            ++i;
            continue;
        }
        if (at(t, i, "/*")) {
            const std::size_t close = end_of_block_comment(t, i);
            if (close != NPOS) {
                i = close;
            } else if (i + 2 >= n) {
                return seen;
            } else {
                i = n - 1;  // the last byte is judged like any other
            }
            continue;
        }
        if (c == '#' || at(t, i, "//")) {
            // i lands on the line feed itself, which the whitespace step then passes over.
            i = t.find('\n', i);
            if (i == NPOS) return seen;
            continue;
        }
        if (n - i >= 8 && utils::starts_with_ascii_ci(t.substr(i), "function")) {
            const BraceBlock block = skip_brace_block(t, n, i);
            if (!block.found) return false;
            seen = true;
            i = block.end;
            continue;
        }
        if (seen && c == '$') {
            const std::size_t name_end = skip_identifier(t, i + 1);
            const std::size_t op = skip_space(t, name_end);
            if (name_end > i + 1 && (at(t, op, "=") || at(t, op, ".="))) {
                // The assignment's value is not examined: the scan resumes after the next ";", or
                // finishes when there is none.
                const std::size_t semicolon = t.find(';', op);
                i = semicolon == NPOS ? n : semicolon + 1;
                continue;
            }
        }
        return false;
    }
    return seen;
}

std::size_t find_clean_prefix_boundary_inner(std::string_view text, std::size_t min_semicolons) {
    const std::size_t n = text.size();
    const std::string lower = utils::to_ascii_lowercase(text);
    std::size_t boundary = n;
    // A call that is missing gives npos, which std::min discards, so boundary stays n when no call
    // is found.
    for (std::string_view call : DECODER_CALLS) boundary = std::min(boundary, std::string_view(lower).find(call));

    // Quotes are paired without escapes here: a long literal is a blob either way.
    std::size_t open = NPOS;
    for (std::size_t i = 0; i < n; ++i) {
        if (open == NPOS) {
            // The check is made only outside a literal. One that opens before the boundary is read
            // to its closing quote, so a long string holding a decoder name moves the boundary
            // back to its opening quote.
            if (i >= boundary) break;
            if (is_quote(text[i])) open = i;
        } else if (text[i] == text[open]) {
            // With quotes at 10 and 71 the content is 71 - 10 - 1 = 60 bytes, just enough to move
            // the boundary to 10.
            if (i - open - 1 >= LONG_STRING_CONTENT && open < boundary) boundary = open;
            open = NPOS;
        }
    }
    if (boundary == n || boundary == 0) return 0;

    // Cutting after a ";" keeps a half-written statement such as "$x = " out of the prologue. In
    // "$a=1; $b=2; $c=3; eval(" the boundary is 18, the length 17 and the non-whitespace count 15,
    // which passes.
    const std::size_t semicolon = text.substr(0, boundary).rfind(';');
    if (semicolon == NPOS) return 0;
    const std::size_t length = semicolon + 1;
    const std::string_view prologue = text.substr(0, length);
    const std::size_t bytes = count_non_space(prologue);
    if (bytes < MIN_PROLOGUE_BYTES || bytes > MAX_PROLOGUE_BYTES) return 0;
    if (static_cast<std::size_t>(std::count(prologue.begin(), prologue.end(), ';')) < min_semicolons) return 0;
    return contains_obfuscation_pattern(prologue) ? 0 : length;
}

}  // namespace deobfuscator::wrapper_trim
