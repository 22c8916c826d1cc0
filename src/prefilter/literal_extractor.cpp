#include "prefilter/literal_extractor.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_set>

#include "utils/text.hpp"

namespace prefilter::literal_extractor {

namespace {

constexpr char32_t END = 0xFFFFFFFF;
constexpr std::size_t NONE = static_cast<std::size_t>(-1);

// The option letters the pattern compiler accepts after a closing delimiter. With any
// other text there the compiler compiles the whole text, delimiters included, and the
// body alone says nothing sound about it.
constexpr std::string_view FLAG_LETTERS = "ADJSUXimnsux";
// Delimiters the compiler strips but the extractor keeps.
constexpr std::string_view OTHER_DELIMITERS = "!#%";

// Escapes that end the current literal.
constexpr std::string_view ENDING_ESCAPES = "ABDHSVWZbdhsvwxz0123456789(){}";
// Letter escapes the collection follows soundly: assertions and class shorthands,
// which end the literal, and \n \r \t, which add their control character.
constexpr std::string_view SAFE_LETTER_ESCAPES = "ABDHSVWZbdhsvwznrt";
// Inside a class these can change where the class ends.
constexpr std::string_view UNSAFE_CLASS_ESCAPES = "QEc";
// Letters of an option setting such as (?i) or (?-s:...).
constexpr std::string_view OPTION_LETTERS = "imnsxJU^-";

bool is_one_of(char32_t c, std::string_view set) {
    return c < 0x80 && set.find(static_cast<char>(c)) != std::string_view::npos;
}
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char32_t c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_name_char(char32_t c) { return is_ascii_alnum(c) || c == '_'; }

// The pattern as characters, each with its bytes in the original text (a byte that
// is not UTF-8 is one character and keeps its value).
class Chars {
public:
    explicit Chars(std::string_view text) : text_(text) {
        starts_.reserve(text.size() + 1);
        cps_.reserve(text.size());
        for (std::size_t pos = 0; pos < text.size();) {
            starts_.push_back(pos);
            cps_.push_back(utils::next_code_point(text, pos));
        }
        starts_.push_back(text.size());
    }

    std::size_t size() const { return cps_.size(); }
    // END past the last character.
    char32_t operator[](std::size_t i) const { return i < cps_.size() ? cps_[i] : END; }
    std::string_view bytes(std::size_t i) const { return slice(i, i + 1); }
    std::string_view slice(std::size_t from, std::size_t to) const {
        return text_.substr(starts_[from], starts_[to] - starts_[from]);
    }
    std::size_t find(char32_t c, std::size_t from) const {
        for (std::size_t i = from; i < cps_.size(); ++i) {
            if (cps_[i] == c) return i;
        }
        return NONE;
    }

private:
    std::string_view text_;
    std::vector<char32_t> cps_;
    std::vector<std::size_t> starts_;
};

// Calls fn(position, c) for every '(' , ')' and '|' that is neither escaped nor
// inside a class.
template <typename F>
void for_each_structural(const Chars& s, F&& fn) {
    bool escaped = false;
    bool in_class = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char32_t c = s[i];
        if (escaped) {
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (in_class) {
            if (c == ']') in_class = false;
        } else if (c == '[') {
            in_class = true;
        } else if (c == '(' || c == ')' || c == '|') {
            fn(i, c);
        }
    }
}

// One or more '0' from `i`, then ',' or '}' (or the end of the pattern when
// `end_counts`): a repeat count whose minimum is zero.
bool zero_minimum_at(const Chars& s, std::size_t i, bool end_counts) {
    std::size_t j = i;
    while (s[j] == '0') ++j;
    if (j == i) return false;
    return s[j] == ',' || s[j] == '}' || (end_counts && s[j] == END);
}

// A quantifier at `i` that lets the preceding item match zero times.
bool optional_quantifier_at(const Chars& s, std::size_t i) {
    return s[i] == '*' || s[i] == '?' || (s[i] == '{' && zero_minimum_at(s, i + 1, false));
}

// Whether the "(?" header at `open` is one whose contents the collection handles
// soundly.
bool is_sound_group_header(const Chars& s, std::size_t open) {
    const char32_t kind = s[open + 2];
    switch (kind) {
        case ':':
        case '=':
        case '>':
        case '|':
            return true;
        case '!':
            return false;
        case '<': {
            const char32_t next = s[open + 3];
            if (next == '=') return true;
            if (next == '!') return false;
            std::size_t j = open + 3;
            while (is_name_char(s[j])) ++j;
            return j > open + 3 && s[j] == '>';
        }
        case 'P': {
            if (s[open + 3] != '<') return false;
            std::size_t j = open + 4;
            while (is_name_char(s[j])) ++j;
            return j > open + 4 && s[j] == '>';
        }
        default: {
            // An option setting, unless it turns on extended mode (white space and
            // '#' comments then stop being literal).
            std::size_t j = open + 2;
            while (is_one_of(s[j], OPTION_LETTERS)) {
                if (s[j] == 'x') return false;
                ++j;
            }
            return s[j] == ')' || s[j] == ':';
        }
    }
}

// Constructs that the collection below cannot follow soundly: with one of them a
// literal could be required that a match does not contain.
bool has_unsound_construct(const Chars& s) {
    bool escaped = false;
    bool in_class = false;
    std::size_t depth = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char32_t c = s[i];
        if (escaped) {
            escaped = false;
            if (in_class) {
                if (is_one_of(c, UNSAFE_CLASS_ESCAPES)) return true;
            } else if (is_ascii_alnum(c) && !is_one_of(c, SAFE_LETTER_ESCAPES)) {
                // \1 to \9 alone are back-references; \0, longer digit runs (octal or
                // two-digit references), \x, \o and every other letter escape are not
                // followed.
                if (c == '0' || !is_digit(c) || is_digit(s[i + 1])) return true;
            }
            continue;
        }
        if (c == '\\') {
            escaped = true;
            continue;
        }
        if (in_class) {
            if (c == '[' && (s[i + 1] == ':' || s[i + 1] == '.' || s[i + 1] == '=')) return true;
            if (c == ']') in_class = false;
            continue;
        }
        switch (c) {
            case '[':
                // A leading ']' is a member, not the end of the class.
                if (s[i + 1] == ']' || (s[i + 1] == '^' && s[i + 2] == ']')) return true;
                in_class = true;
                break;
            case '(':
                if (s[i + 1] == '*') return true;  // verbs and alpha assertions
                if (s[i + 1] == '?' && !is_sound_group_header(s, i)) return true;
                ++depth;
                break;
            case ')':
                if (depth > 0) --depth;
                break;
            case '|':
                if (depth == 0) return true;
                break;
            default:
                break;
        }
    }
    return false;
}

// The position after the header of the group opened at `open` (characters the
// collection ignores).
std::size_t header_end(const Chars& s, std::size_t open) {
    if (s[open + 1] != '?') return open + 1;
    const char32_t kind = s[open + 2];
    if (kind == ':' || kind == '=' || kind == '!' || kind == '>') return open + 3;
    if (kind == '<') {
        const char32_t next = s[open + 3];
        if (next == '=' || next == '!') return open + 4;
        const std::size_t close = s.find('>', open + 3);
        return close == NONE ? open + 3 : close + 1;
    }
    if (kind == 'P' && s[open + 3] == '<') {
        const std::size_t close = s.find('>', open + 4);
        return close == NONE ? open + 1 : close + 1;
    }
    // Option letters are no text of the match.
    std::size_t j = open + 2;
    while (is_one_of(s[j], OPTION_LETTERS)) ++j;
    if (j > open + 2 && s[j] == ')') return j;
    if (s[j] == ':') return j + 1;
    return open + 2;
}

// The literal being collected, with the byte length of each character so that a
// quantifier can take back the last one.
struct CurrentLiteral {
    std::string bytes;
    std::vector<std::uint8_t> lengths;

    void append(std::string_view ch) {
        bytes.append(ch);
        lengths.push_back(static_cast<std::uint8_t>(ch.size()));
    }
    void pop_last() {
        if (lengths.empty()) return;
        bytes.resize(bytes.size() - lengths.back());
        lengths.pop_back();
    }
    void clear() {
        bytes.clear();
        lengths.clear();
    }
};

void flush_literal_min(CurrentLiteral& current, std::vector<std::string>& result,
                       std::unordered_set<std::string>& taken, std::size_t min_bytes) {
    if (current.bytes.size() >= min_bytes) {
        std::string lowered = utils::to_ascii_lowercase(current.bytes);
        if (taken.insert(lowered).second) result.push_back(std::move(lowered));
    }
    current.clear();
}

void sort_longest_first(std::vector<std::string>& list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

// The alternatives of the text's alternation group: among the groups holding a
// top-level '|', the widest (the later one on a tie). None when there is no such
// group, when it is a "(?" group other than "(?:", or when the match may skip it
// (it or a group around it may repeat zero times).
std::optional<std::vector<std::string_view>> alternation_group_alternatives(std::string_view text) {
    struct Group {
        std::size_t open;
        std::size_t close;
        std::size_t parent;
        bool marked;
    };
    const Chars s(text);
    std::vector<Group> groups;
    std::vector<std::size_t> open_groups;
    for_each_structural(s, [&](std::size_t i, char32_t c) {
        if (c == '(') {
            groups.push_back({i, NONE, open_groups.empty() ? NONE : open_groups.back(), false});
            open_groups.push_back(groups.size() - 1);
        } else if (open_groups.empty()) {
            return;
        } else if (c == ')') {
            groups[open_groups.back()].close = i;
            open_groups.pop_back();
        } else {
            groups[open_groups.back()].marked = true;
        }
    });

    std::size_t best = NONE;
    for (std::size_t k = 0; k < groups.size(); ++k) {
        if (!groups[k].marked || groups[k].close == NONE) continue;
        if (best == NONE ||
            groups[k].close - groups[k].open >= groups[best].close - groups[best].open) {
            best = k;
        }
    }
    if (best == NONE) return std::nullopt;
    for (std::size_t g = best; g != NONE; g = groups[g].parent) {
        if (groups[g].close != NONE && optional_quantifier_at(s, groups[g].close + 1)) return std::nullopt;
    }

    const std::size_t open = groups[best].open;
    std::size_t inner = open + 1;
    if (s[open + 1] == '?') {
        if (s[open + 2] != ':') return std::nullopt;
        inner = open + 3;
    }
    return split_content_at_pipes(s.slice(inner, groups[best].close));
}

// The anchored head "\A(?:a|b...)": the alternatives of its first group when some
// '|' sits at depth 1; nullopt to go on with the core scan; an empty vector when the
// head group may be skipped (no literal).
std::optional<std::vector<std::string_view>> anchored_head_alternatives(std::string_view text) {
    std::size_t group_open = 0;
    if (text.starts_with("\\A(?:")) {
        group_open = 2;
    } else if (text.starts_with("\\A\\s*(?:")) {
        group_open = 5;
    } else {
        return std::nullopt;
    }
    const Chars s(text);
    std::size_t depth = 0;
    bool split = false;
    for_each_structural(s, [&](std::size_t, char32_t c) {
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (depth > 0) --depth;
        } else if (depth == 1) {
            split = true;
        }
    });
    if (!split) return std::nullopt;

    // The body of the head group: to its matching ')' or to the end.
    const std::size_t body = group_open + 3;
    std::size_t close = NONE;
    std::size_t level = 1;
    for_each_structural(s, [&](std::size_t i, char32_t c) {
        if (i < body || close != NONE) return;
        if (c == '(') {
            ++level;
        } else if (c == ')' && --level == 0) {
            close = i;
        }
    });
    if (close != NONE && optional_quantifier_at(s, close + 1)) return std::vector<std::string_view>{};
    return split_content_at_pipes(s.slice(body, close == NONE ? s.size() : close));
}

}  // namespace

std::vector<std::string_view> split_content_at_pipes(std::string_view text) {
    const Chars s(text);
    std::vector<std::string_view> out;
    std::size_t depth = 0;
    std::size_t start = 0;
    for_each_structural(s, [&](std::size_t i, char32_t c) {
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (depth > 0) --depth;
        } else if (depth == 0) {
            out.push_back(s.slice(start, i));
            start = i + 1;
        }
    });
    out.push_back(s.slice(start, s.size()));
    return out;
}

std::vector<std::string> extract_literals_core_with_min(std::string_view pattern, std::size_t min_bytes) {
    const Chars s(pattern);
    const std::size_t n = s.size();

    // Pass 1: which groups the match may skip, by the position of their '('.
    std::vector<bool> optional_at(n, false);
    {
        std::vector<std::size_t> open_groups;
        for_each_structural(s, [&](std::size_t i, char32_t c) {
            if (open_groups.empty()) {
                if (c == '(') open_groups.push_back(i);
                return;
            }
            if (c == '(') {
                open_groups.push_back(i);
            } else if (c == ')') {
                if (optional_quantifier_at(s, i + 1)) optional_at[open_groups.back()] = true;
                open_groups.pop_back();
            } else {
                optional_at[open_groups.back()] = true;
            }
        });
    }

    // Pass 2: collect the runs of literal characters outside classes and optional
    // groups.
    std::vector<std::string> result;
    std::unordered_set<std::string> taken;
    CurrentLiteral current;
    bool escaped = false;
    bool in_class = false;
    bool in_quantifier = false;
    std::vector<bool> marks;
    std::size_t optional_open = 0;
    std::size_t skip = 0;

    auto flush = [&] { flush_literal_min(current, result, taken, min_bytes); };
    auto add = [&](std::string_view ch) {
        if (!in_class && optional_open == 0) current.append(ch);
    };

    for (std::size_t i = 0; i < n; ++i) {
        if (i < skip) continue;
        const char32_t c = s[i];
        if (escaped) {
            escaped = false;
            if (is_one_of(c, ENDING_ESCAPES)) {
                flush();
            } else if (c == 'n') {
                add("\n");
            } else if (c == 'r') {
                add("\r");
            } else if (c == 't') {
                add("\t");
            } else {
                add(s.bytes(i));
            }
            continue;
        }
        if (c == '\\') {
            escaped = true;
        } else if (c == '(' && !in_class) {
            flush();
            marks.push_back(optional_at[i]);
            if (optional_at[i]) ++optional_open;
            skip = header_end(s, i);
        } else if (c == ')' && !in_class) {
            flush();
            if (!marks.empty()) {
                if (marks.back() && optional_open > 0) --optional_open;
                marks.pop_back();
            }
        } else if (c == '[' && !in_class) {
            flush();
            in_class = true;
        } else if (c == ']' && in_class) {
            in_class = false;
        } else if ((c == '*' || c == '?') && !in_class) {
            current.pop_last();
            flush();
        } else if ((c == '+' || c == '|') && !in_class) {
            flush();
        } else if (c == '{' && !in_class && !in_quantifier) {
            if (zero_minimum_at(s, i + 1, true)) current.pop_last();
            flush();
            in_quantifier = true;
        } else if (c == '}') {
            const bool was_quantifier = in_quantifier;
            in_quantifier = false;
            if (!was_quantifier) add(s.bytes(i));
        } else if (in_quantifier) {
            // repeat counts are no text
        } else if (c == '$' || c == '.' || c == '^') {
            if (!in_class) flush();
        } else {
            add(s.bytes(i));
        }
    }
    flush();

    sort_longest_first(result);
    if (result.size() > 1) result.resize(1);
    return result;
}

std::vector<std::string> extract_from_branches_recursive(std::span<const std::string_view> alternatives,
                                                         std::size_t depth) {
    std::vector<std::string> result;
    std::unordered_set<std::string> taken;
    for (std::string_view alternative : alternatives) {
        auto literal = extract_literals_core_with_min(alternative, MIN_LITERAL_BYTES);
        if (literal.empty()) literal = extract_literals_core_with_min(alternative, MIN_ALTERNATIVE_LITERAL_BYTES);
        if (!literal.empty()) {
            if (taken.insert(literal.front()).second) result.push_back(std::move(literal.front()));
            continue;
        }
        if (depth >= MAX_BRANCH_DEPTH) return {};
        const auto nested_alternatives = alternation_group_alternatives(alternative);
        if (!nested_alternatives) return {};
        auto nested = extract_from_branches_recursive(*nested_alternatives, depth + 1);
        if (nested.empty()) return {};
        for (auto& lit : nested) {
            if (taken.insert(lit).second) result.push_back(std::move(lit));
        }
    }
    sort_longest_first(result);
    // Every alternative needs its literal in the list; cutting it short would let a
    // match through one of the dropped alternatives go untested.
    if (result.size() > MAX_ALTERNATIVE_LITERALS) return {};
    return result;
}

std::vector<std::string> extract_literals(std::string_view pattern) {
    std::string_view text = utils::trim_unicode_whitespace(pattern);

    std::string_view body = text;
    bool delimited = false;
    for (char delimiter : {'~', '/'}) {
        if (!text.starts_with(delimiter)) continue;
        const std::size_t last = text.rfind(delimiter);
        if (last == 0) break;
        if (text.substr(last + 1).find_first_not_of(FLAG_LETTERS) != std::string_view::npos) return {};
        body = text.substr(1, last - 1);
        delimited = true;
        break;
    }
    if (!delimited && !text.empty() && OTHER_DELIMITERS.find(text.front()) != std::string_view::npos &&
        text.find(text.front(), 1) != std::string_view::npos) {
        return {};
    }

    if (has_unsound_construct(Chars(body))) return {};

    if (auto head = anchored_head_alternatives(body)) {
        if (head->empty()) return {};
        return extract_from_branches_recursive(*head, 0);
    }

    auto core = extract_literals_core_with_min(body, MIN_LITERAL_BYTES);
    if (!core.empty()) return core;

    const auto alternatives = alternation_group_alternatives(body);
    if (!alternatives) return {};
    return extract_from_branches_recursive(*alternatives, 0);
}

}  // namespace prefilter::literal_extractor
