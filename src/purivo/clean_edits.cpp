#include "purivo/clean_edits.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "purivo/clean_internal.hpp"
#include "views/php_tokenizer.hpp"
#include "utils/text.hpp"

namespace purivo::clean {

namespace {

using scanner::php_tokenizer::PhpTokenizer;

}  // namespace

std::string expand_backreferences(std::string_view tmpl, const pcre2_utils::GroupList& groups) {
    std::string out;
    out.reserve(tmpl.size());
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
        if (tmpl[i] == '$' && i + 1 < tmpl.size() && utils::is_ascii_digit(tmpl[i + 1])) {
            const auto group = static_cast<std::size_t>(tmpl[i + 1] - '0');
            if (group < groups.size() && groups[group]) out += *groups[group];
            ++i;
            continue;
        }
        out += tmpl[i];
    }
    return out;
}

namespace {

// One serialized string s:N:"value"; (or s:N:\"value\"; in escaped dumps) whose
// declared length is borne out by the text: the value's N bytes are followed by the
// closing quote, escaped like the opening one, and the ";".
struct SerializedString {
    std::size_t header = 0;        // the "s"
    std::size_t digits_start = 0;
    std::size_t digits_len = 0;
    std::uint64_t declared = 0;
    std::size_t value_start = 0;   // just after the opening quote
    std::size_t value_end = 0;     // the closing quote (or its backslash)
    std::size_t end = 0;           // just after the ";"
};

std::optional<SerializedString> serialized_string_at(std::string_view text, std::size_t at) {
    std::size_t d = at + 2;
    while (d < text.size() && utils::is_ascii_digit(text[d])) ++d;
    if (d == at + 2 || d >= text.size() || text[d] != ':') return std::nullopt;
    std::size_t q = d + 1;
    const bool escaped = q < text.size() && text[q] == '\\';
    if (escaped) ++q;
    if (q >= text.size() || text[q] != '"') return std::nullopt;
    std::uint64_t declared = 0;
    for (std::size_t k = at + 2; k < d; ++k) {
        const auto digit = static_cast<std::uint64_t>(text[k] - '0');
        if (declared > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        declared = declared * 10 + digit;
    }
    if (declared >= text.size() - q) return std::nullopt;
    const std::size_t value_end = q + 1 + static_cast<std::size_t>(declared);
    const std::string_view closing = escaped ? std::string_view("\\\";") : std::string_view("\";");
    if (text.substr(value_end, closing.size()) != closing) return std::nullopt;
    return SerializedString{at, at + 2, d - (at + 2), declared, q + 1, value_end, value_end + closing.size()};
}

// Every serialized string with a header before `limit`, nearest first.
template <typename Visit>
void walk_back_serialized(std::string_view text, std::size_t limit, Visit&& visit) {
    limit = std::min(limit, text.size());
    if (limit < 1) return;
    for (std::size_t at = text.rfind("s:", limit - 1); at != std::string_view::npos;
         at = at == 0 ? std::string_view::npos : text.rfind("s:", at - 1)) {
        if (const auto str = serialized_string_at(text, at)) {
            if (!visit(*str)) return;
        }
    }
}

// The edit replaced [start, end) by `inserted` bytes: the strings whose values hold
// the whole range (nested ones inside each other) get their declared lengths fixed,
// innermost first, each counting the digits its inner ones gained or lost.
void fix_enclosing_lengths(std::string& out, const std::vector<SerializedString>& enclosing, std::size_t start,
                           std::size_t end, std::size_t inserted) {
    auto delta = static_cast<std::int64_t>(inserted) - static_cast<std::int64_t>(end - start);
    for (const auto& str : enclosing) {  // nearest (innermost) first, so later digits never move
        const std::int64_t value = static_cast<std::int64_t>(str.declared) + delta;
        if (value < 0) return;
        const std::string digits = std::to_string(value);
        out.replace(str.digits_start, str.digits_len, digits);
        delta += static_cast<std::int64_t>(digits.size()) - static_cast<std::int64_t>(str.digits_len);
    }
}

bool value_holds_range(const SerializedString& str, std::size_t start, std::size_t end) {
    return str.value_start <= start && end <= str.value_end;
}

}  // namespace

std::optional<SerializedLength> get_serialized_length(std::string_view text, std::size_t pos) {
    std::optional<SerializedLength> found;
    walk_back_serialized(text, pos, [&](const SerializedString& str) {
        if (str.value_start <= pos && pos < str.value_end) {
            found = SerializedLength{str.declared, str.digits_start, str.digits_len};
            return false;
        }
        return true;
    });
    return found;
}

std::optional<std::string> try_apply_replacement(std::string_view text, std::string_view replacement,
                                                 std::size_t start, std::size_t end, bool whole_lines) {
    start = std::min(start, text.size());
    end = std::clamp(end, start, text.size());
    if (whole_lines) {
        const std::size_t line_start = start == 0 ? 0 : [&] {
            const auto lf = text.rfind('\n', start - 1);
            return lf == std::string_view::npos ? std::size_t{0} : lf + 1;
        }();
        // A match that already ends with its line's line feed ends there: searching
        // on from `end` would take the next line too.
        const auto lf = end > start && text[end - 1] == '\n' ? end - 1 : text.find('\n', end);
        const std::size_t line_end = lf == std::string_view::npos ? text.size() : lf + 1;
        std::string out(text.substr(0, line_start));
        out += text.substr(line_end);
        return out;
    }
    std::vector<SerializedString> enclosing;
    bool breaks = false;
    walk_back_serialized(text, std::max(end, start + 1), [&](const SerializedString& str) {
        if (value_holds_range(str, start, end)) {
            enclosing.push_back(str);
        } else if (start < str.end && str.header < end && !(start <= str.header && str.end <= end)) {
            // Part of a string's header, value or closing, but not all of it: no
            // declared length can be made right.
            breaks = true;
        }
        return !breaks;
    });
    if (breaks) return std::nullopt;
    std::string out(text.substr(0, start));
    out += replacement;
    out += text.substr(end);
    fix_enclosing_lengths(out, enclosing, start, end, replacement.size());
    return out;
}

std::string apply_replacement(std::string_view text, std::string_view replacement, std::size_t start,
                              std::size_t end, bool whole_lines) {
    if (auto out = try_apply_replacement(text, replacement, start, end, whole_lines)) return std::move(*out);
    std::string out(text.substr(0, std::min(start, text.size())));
    out += replacement;
    out += text.substr(std::clamp(end, std::min(start, text.size()), text.size()));
    return out;
}

std::optional<std::string> clear_serialized_value(std::string_view text, std::size_t pos) {
    std::vector<SerializedString> strings;
    walk_back_serialized(text, pos, [&](const SerializedString& str) {
        if (str.value_start <= pos && pos < str.value_end) strings.push_back(str);
        return true;
    });
    if (strings.empty()) return std::nullopt;
    const SerializedString inner = strings.front();
    std::vector<SerializedString> lengths;
    for (const auto& str : strings) {
        if (value_holds_range(str, inner.value_start, inner.value_end)) lengths.push_back(str);
    }
    std::string out(text.substr(0, inner.value_start));
    out += text.substr(inner.value_end);
    // The string's own length becomes 0; the strings around it lose its value.
    fix_enclosing_lengths(out, lengths, inner.value_start, inner.value_end, 0);
    return out;
}

namespace {

struct EmptyTagPattern {
    pcre2_utils::Pcre2Code code;
    std::string_view replacement;
};

const std::vector<EmptyTagPattern>& empty_php_tag_patterns() {
    // The byte-order mark is written as its UTF-8 bytes: matching is byte-wise, and a
    // code point above 0xFF would not compile outside UTF mode.
    static const std::vector<EmptyTagPattern> PATTERNS = [] {
        constexpr std::array<std::pair<std::string_view, std::string_view>, 8> TABLE = {{
            {R"(<\?php\s*\?>)", ""},
            {R"(<\?\s*\?>)", ""},
            {R"(\A\s*<\?php\s*\z)", ""},
            {R"(\A\s*<\?php\s*<\?php\s*\z)", ""},
            {R"(\A\s*<\?\s*\z)", ""},
            {R"(\A\s*\?>\s*\z)", ""},
            {R"(\A\s+<\?)", "<?"},
            {R"(\A\xEF\xBB\xBF\s*\z)", ""},
        }};
        std::vector<EmptyTagPattern> list;
        for (const auto& [pattern, replacement] : TABLE) {
            if (auto code = pcre2_utils::Pcre2Code::create(pattern, true, true, true, true)) {
                list.push_back({std::move(*code), replacement});
            }
        }
        return list;
    }();
    return PATTERNS;
}

constexpr int EMPTY_TAG_MAX_PASSES = 10;

// Whether a token of PHP code or text outside PHP holds anything but open and close
// tags and blanks.
bool code_token_is_meaningful(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (is_blank(c)) {
            ++i;
        } else if (utils::starts_with_ascii_ci(text.substr(i), "<?php")) {
            i += 5;
        } else if (text.substr(i).starts_with("<?=")) {
            i += 3;
        } else if (text.substr(i).starts_with("<?") || text.substr(i).starts_with("?>")) {
            i += 2;
        } else {
            return true;
        }
    }
    return false;
}

// Nothing meaningful: no PHP statement and no text outside PHP (HTML, JavaScript,
// anything else) is left, only comments, blanks and tags.
bool nothing_meaningful(std::string_view w) {
    for (const auto& token : PhpTokenizer::tokenize(w)) {
        const std::string_view text = token.text(w);
        switch (token.kind) {
            case scanner::php_tokenizer::PhpTokenKind::Comment:
            case scanner::php_tokenizer::PhpTokenKind::Whitespace:
                break;
            case scanner::php_tokenizer::PhpTokenKind::String:
                // Line comments come as string tokens; a string literal starts with
                // its quote or heredoc marker, never with these.
                if (!text.starts_with("//") && !text.starts_with("#")) return false;
                break;
            case scanner::php_tokenizer::PhpTokenKind::Code:
                if (code_token_is_meaningful(text)) return false;
                break;
        }
    }
    return true;
}

}  // namespace

std::string remove_empty_php_tags_bytes(std::string_view bytes) {
    auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    std::string current(bytes);
    if (ctx.raw_match_data() == nullptr) return current;
    for (int pass = 0; pass < EMPTY_TAG_MAX_PASSES; ++pass) {
        bool changed = false;
        for (const auto& p : empty_php_tag_patterns()) {
            auto hit = p.code.is_match(ctx, current);
            if (!hit || !*hit) continue;
            std::string next = p.code.replace_all_str_fast(ctx, current, p.replacement);
            if (next != current) {
                current = std::move(next);
                changed = true;
            }
        }
        if (!changed) break;
    }
    return current;
}

bool apply_empty_tag_removal(std::string& w) {
    w = remove_empty_php_tags_bytes(w);
    if (nothing_meaningful(w)) {
        w.clear();
        return true;
    }
    return false;
}

}  // namespace purivo::clean
