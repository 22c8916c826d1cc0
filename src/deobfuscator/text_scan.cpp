#include "deobfuscator/text_scan.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "php_vm/byte_set.hpp"
#include "utils/text.hpp"

namespace deobfuscator::text_scan {

std::size_t end_of_quoted(std::string_view text, std::size_t open) {
    const char quote = text[open];
    std::size_t i = open + 1;
    while (i < text.size()) {
        if (text[i] == '\\') {
            i += 2;
            continue;
        }
        if (text[i] == quote) return i + 1;
        ++i;
    }
    return text.size();
}

std::size_t end_of_block_comment(std::string_view text, std::size_t open) {
    const std::size_t close = text.find("*/", open + 2);
    return close == std::string_view::npos ? std::string_view::npos : close + 2;
}

std::size_t skip_space(std::string_view text, std::size_t from) {
    while (from < text.size() && is_space(text[from])) ++from;
    return from;
}

std::string_view trim(std::string_view text) {
    const std::size_t begin = skip_space(text, 0);
    std::size_t end = text.size();
    while (end > begin && is_space(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

bool begins_with(std::string_view text, std::string_view part) {
    return text.substr(skip_space(text, 0)).starts_with(part);
}

bool ends_with(std::string_view text, std::string_view part) {
    std::size_t end = text.size();
    while (end > 0 && is_space(text[end - 1])) --end;
    return text.substr(0, end).ends_with(part);
}

std::size_t count_non_space(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !is_space(c); }));
}

namespace {

using php_vm::ByteSet;

bool line_comment_at(std::string_view text, std::size_t i) { return text[i] == '#' || at(text, i, "//"); }

// At a quoted string or a comment: the position after it (after an unclosed string,
// the length; after a line comment, its line feed), or NPOS when a comment runs to
// the end of the text. `i` itself anywhere else.
std::size_t skip_string_or_comment(std::string_view text, std::size_t i) {
    const char c = text[i];
    if (is_quote(c)) return end_of_quoted(text, i);
    if (c == '#') return text.find('\n', i);
    if (c != '/' || i + 1 >= text.size()) return i;
    if (text[i + 1] == '/') return text.find('\n', i);
    if (text[i + 1] == '*') return end_of_block_comment(text, i);
    return i;
}

// The first position from `i` on whose byte is in `set`, or the length.
std::size_t next_in(std::string_view text, std::size_t i, const ByteSet& set) {
    while (i < text.size() && !set.contains(text[i])) ++i;
    return i;
}

// The first position from `i` on that is outside quoted strings and comments: the
// length or more when there is none, NPOS when a comment runs to the end of the text.
std::size_t next_code_position(std::string_view text, std::size_t i) {
    while (i < text.size()) {
        const std::size_t next = skip_string_or_comment(text, i);
        if (next == i) return i;
        i = next;  // NPOS ends the loop too
    }
    return i;
}

// Matches the parentheses of the eval candidates of one text. Each candidate is its
// own run from its "(", but two runs that are at the same byte outside a quoted
// string see the same bytes from there on, only at different depths: so a "(" that a
// failed run counted and never closed cannot be closed by a run of its own either.
// The open parentheses of the last failed run are kept to answer those at once; text
// such as a million "eval(" is then one pass, not a million. Runs that start inside
// what an earlier run took for a quoted string still need their own pass, and the
// work budget bounds those.
struct ParenMatcher {
    std::string_view text;
    std::size_t budget;
    std::vector<std::size_t> left_open;  // ascending
    std::size_t next_open = 0;
    bool exhausted = false;

    // The position after the ")" that closes the "(" at `open`, or NPOS.
    std::size_t closing(std::size_t open) {
        while (next_open < left_open.size() && left_open[next_open] < open) ++next_open;
        if (next_open < left_open.size() && left_open[next_open] == open) return NPOS;

        std::vector<std::size_t> stack;
        std::size_t i = open;
        while (i < text.size()) {
            const std::size_t from = i;
            const char c = text[i];
            if (is_quote(c)) {
                i = end_of_quoted(text, i);
            } else {
                if (c == '(') {
                    stack.push_back(i);
                } else if (c == ')') {
                    stack.pop_back();
                    if (stack.empty()) return i + 1;
                }
                ++i;
            }
            const std::size_t cost = i - from;
            if (cost > budget) {
                exhausted = true;
                return NPOS;
            }
            budget -= cost;
        }
        left_open = std::move(stack);
        next_open = 0;
        return NPOS;
    }
};

}  // namespace

std::optional<EvalSpan> find_eval_span(std::string_view text) {
    const std::size_t n = text.size();
    ParenMatcher parens{.text = text, .budget = PAREN_WORK_FACTOR * n + PAREN_WORK_SLACK};
    // Any other byte is code that starts no call.
    static constexpr ByteSet INTERESTING("'\"#/eE");
    std::size_t i = 0;
    while ((i = next_code_position(text, next_in(text, i, INTERESTING))) < n) {
        const char c = text[i];
        if ((c == 'e' || c == 'E') && n - i >= 4 && utils::starts_with_ascii_ci(text.substr(i), "eval") &&
            (i == 0 || !is_identifier_byte(text[i - 1])) && (i + 4 == n || !is_identifier_byte(text[i + 4]))) {
            std::size_t j = i + 4;
            while (j < n) {
                if (is_blank(text[j])) {
                    ++j;
                } else if (at(text, j, "/*")) {
                    j = end_of_block_comment(text, j);
                    if (j == NPOS) j = n;
                } else {
                    break;
                }
            }
            if (j < n && text[j] == '(') {
                std::size_t end = parens.closing(j);
                if (end != NPOS) {
                    if (end < n && text[end] == ';') ++end;
                    return EvalSpan{.start = i, .end = end};
                }
                if (parens.exhausted) return std::nullopt;
            }
        }
        ++i;
    }
    return std::nullopt;
}

std::optional<std::size_t> find_top_level_close_tag(std::string_view text) {
    const std::size_t n = text.size();
    static constexpr ByteSet INTERESTING("'\"#/?");
    std::size_t i = at(text, 0, "<?php") ? 5 : at(text, 0, "<?") ? 2 : 0;
    while ((i = next_code_position(text, next_in(text, i, INTERESTING))) < n) {
        if (at(text, i, "?>")) return i;
        ++i;
    }
    return std::nullopt;
}

std::string_view extract_php_open_tag(std::string_view text) {
    const std::size_t tag = text.find("<?");
    if (tag == NPOS) return {};
    std::size_t end = tag + 2;
    if (text.size() - tag >= 5 && utils::starts_with_ascii_ci(text.substr(end), "php")) {
        end += 3;
        while (end < text.size() && text[end] == ' ') ++end;
    }
    return text.substr(0, end);
}

BraceBlock skip_brace_block(std::string_view text, std::size_t end, std::size_t start) {
    text = text.substr(0, std::min(end, text.size()));
    const std::size_t n = text.size();
    for (std::size_t i = start; i < n; ++i) {
        if (text[i] == ';' || at(text, i, "?>")) return BraceBlock{.found = false, .end = i};
        if (text[i] != '{') continue;
        std::size_t depth = 0;
        std::size_t j = i;
        while (j < n) {
            const char c = text[j];
            if (is_quote(c)) {
                j = end_of_quoted(text, j);
                continue;
            }
            ++j;
            if (c == '{') {
                ++depth;
            } else if (c == '}' && --depth == 0) {
                j = skip_space(text, j);
                if (j < n && text[j] == ';') ++j;
                return BraceBlock{.found = true, .end = j};
            }
        }
        return BraceBlock{.found = false, .end = n};
    }
    return BraceBlock{.found = false, .end = n};
}

std::string strip_block_comments(std::string_view text) {
    const std::size_t n = text.size();
    bool php = at(text, 0, "?>") || at(text, 0, "<?") || text.find('<') == NPOS;
    std::string out;
    out.reserve(n);
    // Bytes that are copied as they are whatever follows them, a run at a time.
    static constexpr ByteSet PHP_SPECIAL("/'\"#?");
    static constexpr ByteSet HTML_SPECIAL("/<");
    std::size_t i = 0;
    while (i < n) {
        if (const std::size_t special = next_in(text, i, php ? PHP_SPECIAL : HTML_SPECIAL); special > i) {
            out.append(text.substr(i, special - i));
            i = special;
            if (i == n) break;
        }
        const char c = text[i];
        if (at(text, i, "/*")) {
            const std::size_t close = end_of_block_comment(text, i);
            if (close == NPOS) {
                if (n - 1 >= i + 2) out += text[n - 1];
                break;
            }
            i = close;
            continue;
        }
        if (php) {
            if (is_quote(c)) {
                const std::size_t close = end_of_quoted(text, i);
                out.append(text.substr(i, close - i));
                i = close;
                continue;
            }
            if (at(text, i, "//")) {
                i = text.find('\n', i);
                if (i == NPOS) break;
                continue;
            }
            if (c == '#') {
                std::size_t j = i + 1;
                while (j < n && text[j] != '\n' && !at(text, j, "?>")) ++j;
                if (j == n) break;
                i = j;
                continue;
            }
            if (at(text, i, "?>")) {
                out += "?>";
                i += 2;
                php = false;
                continue;
            }
        } else if (at(text, i, "<?")) {
            out += "<?";
            i += 2;
            php = true;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

std::optional<std::string> find_trailing_comment(std::string_view text) {
    std::size_t last = NPOS;
    for (std::size_t i = 0; i < text.size();) {
        if (is_quote(text[i])) {
            i = end_of_quoted(text, i);
            continue;
        }
        if (text[i] == ';') last = i;
        ++i;
    }
    if (last == NPOS) return std::nullopt;
    const std::size_t begin = skip_space(text, last + 1);
    if (begin >= text.size() || !line_comment_at(text, begin)) return std::nullopt;
    const std::size_t end = std::min(text.find_first_of("\n\r", begin), text.size());
    return std::string(text.substr(begin, end - begin));
}

bool has_meaningful_suffix(std::string_view text) {
    constexpr std::size_t MEANINGFUL_BYTES = 15;
    const std::string_view trimmed = trim(text);
    if (trimmed.empty() || trimmed == "?>" || trimmed.front() == '}') return false;

    std::size_t begin = 0;
    while (begin < text.size() && (text[begin] == ')' || text[begin] == ',' || text[begin] == ';')) ++begin;
    begin = skip_space(text, begin);
    if (begin == text.size()) return false;
    std::size_t end = text.size();
    while (end > begin && is_space(text[end - 1])) --end;
    if (end - begin >= 2 && text.substr(end - 2, 2) == "?>") {
        end -= 2;
        while (end > begin && is_space(text[end - 1])) --end;
        if (end == begin) return false;
    }

    const std::string_view rest = text.substr(begin, end - begin);
    const std::size_t m = rest.size();
    std::size_t count = 0;
    std::size_t j = 0;
    while (j < m) {
        const char c = rest[j];
        if (is_space(c)) {
            ++j;
            continue;
        }
        const bool hash_comment = c == '#' && !(begin + j > 0 && text[begin + j - 1] == '$');
        if (hash_comment || at(rest, j, "//")) {
            j = std::min(rest.find('\n', j), m);
            continue;
        }
        if (at(rest, j, "/*")) {
            const std::size_t close = end_of_block_comment(rest, j);
            // An unclosed comment still leaves the last byte to be judged.
            j = close != NPOS ? close : std::max(j + 2, m - 1);
            continue;
        }
        if (++count >= MEANINGFUL_BYTES) return true;
        ++j;
    }
    return false;
}

std::optional<std::size_t> find_clean_code_suffix(std::string_view text) {
    static constexpr std::array<std::string_view, 7> OPENINGS = {
        "define(", "defined(", "require_once", "require(", "include_once", "include(", "global "};
    constexpr std::size_t MIN_STATEMENT_BYTES = 20;
    const std::size_t n = text.size();

    // Non-whitespace bytes from a position to the end, with one cursor that only moves
    // forward: candidates come in ascending order.
    const std::size_t total = count_non_space(text);
    std::size_t cursor = 0;
    std::size_t before_cursor = 0;
    auto non_space_from = [&](std::size_t pos) {
        if (pos < cursor) cursor = before_cursor = 0;
        for (; cursor < pos; ++cursor) before_cursor += is_space(text[cursor]) ? 0 : 1;
        return total - before_cursor;
    };

    static constexpr ByteSet INTERESTING("'\"#/;}");
    std::size_t i = 0;
    while ((i = next_code_position(text, next_in(text, i, INTERESTING))) < n) {
        const char c = text[i++];
        if (c != ';' && c != '}') continue;
        std::size_t j = i;
        while (true) {
            j = skip_space(text, j);
            if (j >= n) break;
            if (line_comment_at(text, j)) {
                j = text.find('\n', j);
                if (j == NPOS) return std::nullopt;
            } else if (at(text, j, "/*")) {
                j = end_of_block_comment(text, j);
                if (j == NPOS) return std::nullopt;
            } else {
                break;
            }
        }
        const bool opening = std::any_of(OPENINGS.begin(), OPENINGS.end(),
                                         [&](std::string_view word) { return at(text, j, word); });
        if (opening && non_space_from(j) >= MIN_STATEMENT_BYTES) return j;
    }
    return std::nullopt;
}

std::optional<std::string_view> find_pre_close_statement(std::string_view text) {
    constexpr std::size_t WINDOW = 30;
    const std::size_t n = text.size();
    if (n < 4) return std::nullopt;
    for (std::size_t p = n - std::min(n, WINDOW); p <= n - 4; ++p) {
        const std::string_view rest = text.substr(p);
        if (!utils::starts_with_ascii_ci(rest, "die") && !utils::starts_with_ascii_ci(rest, "exit")) continue;
        if (p > 0 && is_identifier_byte(text[p - 1])) continue;
        const std::size_t cut = text.substr(0, p).find_last_of(";}");
        return cut == NPOS ? text : text.substr(cut + 1);
    }
    return std::nullopt;
}

}  // namespace deobfuscator::text_scan
