#include "purivo/clean.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "deobfuscator/helpers/decode_ops.hpp"
#include "deobfuscator/helpers/safe_exec.hpp"
#include "base/logging.hpp"
#include "purivo/encoding.hpp"
#include "views/entities.hpp"
#include "views/php_tokenizer.hpp"
#include "utils/text.hpp"

namespace purivo::clean {

namespace {

constexpr std::string_view LOG_TARGET = "purivo::clean";

using scanner::php_tokenizer::PhpTokenizer;

constexpr bool is_blank(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool all_blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return is_blank(static_cast<unsigned char>(c)); });
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && is_blank(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr bool is_octal(unsigned char c) { return c >= '0' && c <= '7'; }

bool is_limit_error(const pcre2_utils::MatchError& e) {
    return e.kind == pcre2_utils::MatchError::Kind::MatchLimitExceeded ||
           e.kind == pcre2_utils::MatchError::Kind::DepthLimitExceeded;
}

void note_limit(const pcre2_utils::MatchError& e, bool* limit_hit) {
    if (limit_hit != nullptr && is_limit_error(e)) *limit_hit = true;
}

// The code point of `bytes` when they are exactly one valid UTF-8 character, else a
// value outside Unicode.
char32_t decode_one_utf8(std::string_view bytes) {
    constexpr char32_t NONE = 0x110000;
    if (bytes.empty() || !utils::is_valid_utf8(bytes)) return NONE;
    std::size_t pos = 0;
    const char32_t cp = utils::next_code_point(bytes, pos);
    return pos == bytes.size() ? cp : NONE;
}

std::size_t utf8_lead_length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

// The Latin byte of the character starting at r[pos] (a lead byte of 0xC0 or above),
// and how many bytes the character takes; "?" when the bytes are not valid UTF-8.
std::pair<unsigned char, bool> latin_byte_at(std::string_view r, std::size_t pos, std::size_t& len) {
    len = std::min(utf8_lead_length(static_cast<unsigned char>(r[pos])), r.size() - pos);
    const char32_t cp = decode_one_utf8(r.substr(pos, len));
    if (cp > 0x10FFFF) return {'?', false};
    const auto latin = scanner::normalize::transliterate_to_latin(cp);
    return {latin ? static_cast<unsigned char>(*latin) : static_cast<unsigned char>('?'), true};
}

// The two-byte UTF-8 form of a byte from 0x80, as a view holds a Latin-1 byte.
std::pair<unsigned char, unsigned char> utf8_of_byte(unsigned char b) {
    return {static_cast<unsigned char>(0xC0 | (b >> 6)), static_cast<unsigned char>(0x80 | (b & 0x3F))};
}

std::optional<pcre2_utils::Captures> captures_from_start(const pcre2_utils::Pcre2Code& pattern,
                                                          pcre2_utils::Pcre2MatchContext& ctx, std::string_view text,
                                                          bool* limit_hit,
                                                          std::optional<pcre2_utils::MatchError>* error = nullptr) {
    if (ctx.raw_match_data() == nullptr) return std::nullopt;
    auto r = pattern.captures_with_offsets_at(ctx, text, 0);
    if (!r) {
        note_limit(r.error(), limit_hit);
        if (error != nullptr) *error = r.error();
        return std::nullopt;
    }
    return std::move(*r);
}

// The whole-match span of a plain match from offset 0; errors are misses, a limit
// one also noted on `limit_hit`.
std::optional<Span> plain_match(const pcre2_utils::Pcre2Code& pattern, pcre2_utils::Pcre2MatchContext& ctx,
                                std::string_view text, bool* limit_hit) {
    if (ctx.raw_match_data() == nullptr) return std::nullopt;
    auto r = pattern.captures_offsets_at(ctx, text, 0);
    if (!r) note_limit(r.error(), limit_hit);
    if (!r || !*r || (*r)->empty() || !(**r)[0]) return std::nullopt;
    return *(**r)[0];
}

}  // namespace

// ---------------------------------------------------------------- edit primitives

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

// ---------------------------------------------------------------- mapping

namespace {

constexpr std::size_t MAX_NEEDLE = 100'000;
constexpr std::size_t MAX_COMMENT_SPAN = 10'000;
constexpr std::size_t MAX_BLANK_RUN = 200;
// Candidates tried between two looks at the clock.
constexpr std::size_t BUDGET_CHECK_EVERY = 64;

}  // namespace

MappingBudget::MappingBudget(std::chrono::milliseconds budget)
    : deadline_(std::chrono::steady_clock::now() + budget) {}

bool MappingBudget::spent() {
    if (!exhausted_ && std::chrono::steady_clock::now() >= deadline_) exhausted_ = true;
    return exhausted_;
}

std::optional<std::pair<unsigned char, std::size_t>> try_parse_hex_escape(std::string_view r, std::size_t pos) {
    if (pos + 3 > r.size() || r[pos] != '\\' || (r[pos + 1] != 'x' && r[pos + 1] != 'X')) return std::nullopt;
    const int d1 = hex_value(static_cast<unsigned char>(r[pos + 2]));
    if (d1 < 0) return std::nullopt;
    int value = d1;
    std::size_t len = 3;
    if (pos + 3 < r.size()) {
        if (const int d2 = hex_value(static_cast<unsigned char>(r[pos + 3])); d2 >= 0) {
            value = value * 16 + d2;
            len = 4;
        }
    }
    if (value >= 0x80) return std::nullopt;
    return std::pair{static_cast<unsigned char>(value), len};
}

std::optional<std::pair<unsigned char, std::size_t>> try_parse_octal_escape(std::string_view r, std::size_t pos) {
    if (pos + 3 > r.size() || r[pos] != '\\') return std::nullopt;
    const auto a = static_cast<unsigned char>(r[pos + 1]);
    const auto b = static_cast<unsigned char>(r[pos + 2]);
    if (!is_octal(a) || !is_octal(b)) return std::nullopt;
    int value = (a - '0') * 8 + (b - '0');
    std::size_t len = 3;
    if (pos + 3 < r.size() && is_octal(static_cast<unsigned char>(r[pos + 3]))) {
        value = value * 8 + (r[pos + 3] - '0');
        len = 4;
    }
    if (value >= 0x80) return std::nullopt;
    return std::pair{static_cast<unsigned char>(value), len};
}

std::optional<std::pair<unsigned char, std::size_t>> try_parse_url_encoding(std::string_view r, std::size_t pos) {
    if (pos + 3 > r.size() || r[pos] != '%') return std::nullopt;
    const int d1 = hex_value(static_cast<unsigned char>(r[pos + 1]));
    const int d2 = hex_value(static_cast<unsigned char>(r[pos + 2]));
    if (d1 < 0 || d2 < 0 || d1 * 16 + d2 >= 0x80) return std::nullopt;
    return std::pair{static_cast<unsigned char>(d1 * 16 + d2), std::size_t{3}};
}

bool is_string_concat_boundary(std::string_view r, std::size_t pos) {
    if (pos + 2 >= r.size() || (r[pos] != '\'' && r[pos] != '"')) return false;
    std::size_t q = pos + 1;
    while (q < r.size() && r[q] == ' ') ++q;
    if (q >= r.size() || (r[q] != '.' && r[q] != '+')) return false;
    ++q;
    while (q < r.size() && r[q] == ' ') ++q;
    return q < r.size() && (r[q] == '\'' || r[q] == '"');
}

std::size_t string_concat_skip_len(std::string_view r, std::size_t end, std::size_t pos) {
    end = std::min(end, r.size());
    std::size_t q = pos + 1;
    while (q < end && r[q] == ' ') ++q;
    if (q < end) ++q;  // the operator
    while (q < end && r[q] == ' ') ++q;
    return std::min(q + 1, end) - pos;
}

std::size_t backtrack_over_whitespace_and_comments(std::string_view r, std::size_t pos) {
    pos = std::min(pos, r.size());
    std::size_t q = pos;
    while (q > 0 && is_blank(static_cast<unsigned char>(r[q - 1]))) --q;
    if (q == 0) return 0;
    --q;  // the last byte before `pos` that is not blank
    if (q == 0) return 1;
    if (r[q - 1] == '*' && r[q] == '/') {
        if (q >= 3) {
            if (const auto k = r.rfind("/*", q - 3); k != std::string_view::npos) {
                std::size_t b = k;
                while (b > 0 && is_blank(static_cast<unsigned char>(r[b - 1]))) --b;
                return b;
            }
        }
        return q + 1;
    }
    return q + 1;
}

std::optional<Span> try_fuzzy_match_at(std::string_view r, std::string_view s, std::size_t p) {
    const std::size_t n = r.size();
    const std::size_t m = s.size();
    std::size_t i = p;
    std::size_t k = 0;
    std::optional<std::size_t> start;
    const auto mark = [&] {
        if (!start) start = i;
    };
    const auto at = [&](std::size_t idx) { return static_cast<unsigned char>(r[idx]); };
    while (k < m) {
        if (i >= n) return std::nullopt;
        const unsigned char rc = at(i);
        const auto c = static_cast<unsigned char>(s[k]);
        if (rc == '/' && i + 1 < n && r[i + 1] == '*') {
            const auto close = r.find("*/", i + 2);
            if (close != std::string_view::npos) {
                if (close + 2 - i > MAX_COMMENT_SPAN) return std::nullopt;
                i = close + 2;
                continue;
            }
            // Unterminated: an ordinary "/" below.
        }
        if (is_blank(rc)) {
            std::size_t rr = i;
            while (rr < n && is_blank(at(rr))) ++rr;
            if (rr - i > MAX_BLANK_RUN) return std::nullopt;
            if (is_blank(c)) {
                mark();
                std::size_t kk = k;
                while (kk < m && is_blank(static_cast<unsigned char>(s[kk]))) ++kk;
                if (kk - k > MAX_BLANK_RUN) return std::nullopt;
                k = kk;
            }
            i = rr;
            continue;
        }
        if (is_blank(c)) {
            std::size_t kk = k;
            while (kk < m && is_blank(static_cast<unsigned char>(s[kk]))) ++kk;
            if (kk - k > MAX_BLANK_RUN) return std::nullopt;
            k = kk;
            continue;
        }
        if (rc == '@' && c != '@') {
            ++i;
            continue;
        }
        if (rc == c) {
            mark();
            ++i;
            ++k;
            continue;
        }
        if (rc == '/' && i + 1 < n && r[i + 1] == '/') {
            const auto lf = r.find('\n', i);
            i = lf == std::string_view::npos ? n : lf;
            continue;
        }
        if (rc == '#' && c != '#') {
            const bool after_boundary = i == 0 || [&] {
                const unsigned char prev = at(i - 1);
                return prev == '\t' || prev == '\n' || prev == '\r' || prev == ' ' || prev == ')' || prev == ';' ||
                       prev == '}' || prev == '{';
            }();
            if (after_boundary) {
                const auto lf = r.find('\n', i);
                i = lf == std::string_view::npos ? n : lf;
                continue;
            }
        }
        if (is_string_concat_boundary(r, i)) {
            i += string_concat_skip_len(r, n, i);
            continue;
        }
        if (rc >= 0xC0) {
            std::size_t len = 0;
            const auto [latin, valid] = latin_byte_at(r, i, len);
            if (valid && latin == c) {
                mark();
                i += len;
                ++k;
                continue;
            }
            if (!valid && c == 0xC3 && k + 1 < m &&
                static_cast<unsigned char>(s[k + 1]) == static_cast<unsigned char>(rc & ~0x40U)) {
                mark();
                ++i;
                k += 2;
                continue;
            }
        }
        std::optional<std::pair<unsigned char, std::size_t>> escape = try_parse_hex_escape(r, i);
        if (!escape || escape->first != c) escape = try_parse_octal_escape(r, i);
        if (!escape || escape->first != c) escape = try_parse_url_encoding(r, i);
        if (escape && escape->first == c) {
            mark();
            i += escape->second;
            ++k;
            continue;
        }
        if (((rc >= 0x80 && rc <= 0xBF) || rc >= 0xF8) && k + 1 < m) {
            const auto [b1, b2] = utf8_of_byte(rc);
            if (c == b1 && static_cast<unsigned char>(s[k + 1]) == b2) {
                mark();
                ++i;
                k += 2;
                continue;
            }
        }
        return std::nullopt;
    }
    return Span{start.value_or(i), i};
}

std::optional<Span> find_normalized_text_in_raw(std::string_view r, std::string_view s, MappingBudget* budget) {
    if (!s.empty() && s.size() <= r.size()) {
        if (const auto p = r.find(s); p != std::string_view::npos) return Span{p, p + s.size()};
    }
    if (s.size() > MAX_NEEDLE || all_blank(s)) return std::nullopt;
    const auto a = static_cast<unsigned char>(*std::find_if_not(
        s.begin(), s.end(), [](char c) { return is_blank(static_cast<unsigned char>(c)); }));

    std::size_t tried = 0;
    bool out_of_time = budget != nullptr && budget->spent();
    const auto attempt = [&](std::size_t j) -> std::optional<Span> {
        if (budget != nullptr && ++tried % BUDGET_CHECK_EVERY == 0 && budget->spent()) out_of_time = true;
        if (out_of_time) return std::nullopt;
        const std::size_t back = backtrack_over_whitespace_and_comments(r, j);
        if (auto hit = try_fuzzy_match_at(r, s, back)) return hit;
        if (back != j) return try_fuzzy_match_at(r, s, j);
        return std::nullopt;
    };

    for (std::size_t j = 0; j < r.size() && !out_of_time; ++j) {
        if (static_cast<unsigned char>(r[j]) != a) continue;
        if (auto hit = attempt(j)) return hit;
    }
    for (std::size_t j = 0; j < r.size() && !out_of_time; ++j) {
        const auto rc = static_cast<unsigned char>(r[j]);
        bool candidate = false;
        if (rc == '%') {
            const auto e = try_parse_url_encoding(r, j);
            candidate = e && e->first == a;
        } else if (rc == '\\') {
            if (const auto hex = try_parse_hex_escape(r, j)) {
                candidate = hex->first == a;
            } else if (const auto oct = try_parse_octal_escape(r, j)) {
                candidate = oct->first == a;
            }
        } else if (rc >= 0xC0) {
            std::size_t len = 0;
            candidate = latin_byte_at(r, j, len).first == a;
        }
        if (!candidate) continue;
        if (auto hit = attempt(j)) return hit;
    }
    if (s.size() >= 2) {
        for (std::size_t j = 0; j < r.size() && !out_of_time; ++j) {
            const auto rc = static_cast<unsigned char>(r[j]);
            if (rc < 0x80) continue;
            const auto [b1, b2] = utf8_of_byte(rc);
            if (b1 != a || b2 != static_cast<unsigned char>(s[1])) continue;
            if (auto hit = attempt(j)) return hit;
        }
    }
    return std::nullopt;
}

namespace {

// The groups of a match seen in a view, as the file's own bytes that read as them, so
// that a template keeping a group writes the file's text back and not the view's:
// each group the template uses is located in w[raw) after the part of the match
// before it, or else anywhere in that range (the whole file when `raw` is none, where
// group 0 has no place). None when a used group has no such bytes, or only bytes that
// overlap `not_in` (decoded text spliced into w).
std::optional<pcre2_utils::GroupList> groups_in_raw(std::string_view tmpl, const pcre2_utils::Captures& caps,
                                                    std::string_view view, std::string_view w,
                                                    std::optional<Span> raw, MappingBudget* budget,
                                                    std::optional<Span> not_in = std::nullopt) {
    const auto overlaps_not_in = [&](Span at) {
        return not_in && at.first < not_in->second && at.second > not_in->first;
    };
    pcre2_utils::GroupList groups = caps.groups;
    const std::size_t match_start = caps.offsets[0]->first;
    const Span range = raw.value_or(Span{0, w.size()});
    for (std::size_t i = 0; i + 1 < tmpl.size(); ++i) {
        if (tmpl[i] != '$' || !utils::is_ascii_digit(tmpl[i + 1])) continue;
        const auto d = static_cast<std::size_t>(tmpl[++i] - '0');
        if (d >= groups.size() || !groups[d] || groups[d]->empty() || d >= caps.offsets.size() || !caps.offsets[d]) {
            continue;
        }
        if (d == 0) {
            if (!raw || overlaps_not_in(*raw)) return std::nullopt;
            groups[0] = std::string(w.substr(raw->first, raw->second - raw->first));
            continue;
        }
        const auto [gs, ge] = *caps.offsets[d];
        std::optional<Span> at;
        if (raw && gs >= match_start) {
            std::optional<std::size_t> from = raw->first;
            if (gs > match_start) {
                const auto before = try_fuzzy_match_at(w, view.substr(match_start, gs - match_start), raw->first);
                from = before ? std::optional(before->second) : std::nullopt;
            }
            if (from) at = try_fuzzy_match_at(w, view.substr(gs, ge - gs), *from);
            if (at && at->second > raw->second) at.reset();
        }
        if (!at) {
            const std::string_view inside = w.substr(range.first, range.second - range.first);
            if (const auto found = find_normalized_text_in_raw(inside, view.substr(gs, ge - gs), budget)) {
                at = Span{range.first + found->first, range.first + found->second};
            }
        }
        if (!at || overlaps_not_in(*at)) return std::nullopt;
        groups[d] = std::string(w.substr(at->first, at->second - at->first));
    }
    return groups;
}

}  // namespace

MapResult try_normalized_match_inner(std::string& w, const pcre2_utils::Pcre2Code& pattern, std::string_view tmpl,
                                     std::string_view view, pcre2_utils::Pcre2MatchContext& ctx, bool whole_lines,
                                     int& no_progress, bool whole_file_allowed, MappingBudget& budget,
                                     bool* limit_hit) {
    std::optional<pcre2_utils::MatchError> error;
    const auto caps = captures_from_start(pattern, ctx, view, limit_hit, &error);
    if (error) {
        if (is_limit_error(*error)) logging::trace(LOG_TARGET, "Match limit exceeded during normalized cleanup");
        return MapResult::MatchedNotMappable;
    }
    if (!caps || caps->offsets.empty() || !caps->offsets[0]) return MapResult::NoMatch;
    const auto [s, e] = *caps->offsets[0];
    if (s == e) return MapResult::MatchedNotMappable;
    if (const auto found = find_normalized_text_in_raw(w, view.substr(s, e - s), &budget)) {
        const auto [g, h] = *found;
        if (h - g < (e - s) / 2) return MapResult::MatchedNotMappable;
        const auto groups = groups_in_raw(tmpl, *caps, view, w, found, &budget);
        if (!groups) return MapResult::MatchedNotMappable;
        const std::string expansion = expand_backreferences(tmpl, *groups);
        auto edited = try_apply_replacement(w, expansion, g, h, whole_lines);
        if (!edited) return MapResult::MatchedNotMappable;
        const bool same = std::string_view(w).substr(g, h - g) == expansion;
        w = std::move(*edited);
        no_progress = same ? no_progress + 1 : 0;
        return MapResult::Replaced;
    }
    // Replacing the whole file is a guess from how much of the view matched; a search
    // cut short by the time budget has not shown that the text is absent.
    if (whole_file_allowed && !budget.exhausted() && !view.empty() &&
        static_cast<double>(e - s) / static_cast<double>(view.size()) >= 0.9) {
        const auto groups = groups_in_raw(tmpl, *caps, view, w, std::nullopt, &budget);
        if (!groups) return MapResult::MatchedNotMappable;
        w = expand_backreferences(tmpl, *groups);
        no_progress = 0;
        return MapResult::Replaced;
    }
    return MapResult::MatchedNotMappable;
}

// ---------------------------------------------------------------- encoded blocks

namespace {

enum class BlockForm : std::uint8_t { Zlib, RawDeflate, Plain };

struct BlockOpening {
    BlockForm form;
    std::string_view text;
    std::size_t closing;
};

constexpr std::array<BlockOpening, 3> BLOCK_OPENINGS = {{
    {BlockForm::Zlib, "eval(gzuncompress(base64_decode(", 3},
    {BlockForm::RawDeflate, "eval(gzinflate(base64_decode(", 3},
    {BlockForm::Plain, "eval(base64_decode(", 2},
}};

constexpr std::size_t MIN_BLOCK_LITERAL = 11;
constexpr std::uint64_t MAX_BLOCK_INFLATED = 1'999'999;
constexpr int MAX_BLOCK_LAYERS = 20;
constexpr std::size_t BLOCK_SKIP = 5;

struct EncodedBlock {
    BlockForm form = BlockForm::Plain;
    std::size_t end = 0;
    std::string_view literal;
};

bool is_base64_literal_byte(char c) { return utils::is_ascii_alnum(c) || c == '+' || c == '/' || c == '='; }

std::optional<EncodedBlock> parse_block_at(std::string_view w, std::size_t b) {
    for (const auto& opening : BLOCK_OPENINGS) {
        if (!w.substr(b).starts_with(opening.text)) continue;
        std::size_t i = b + opening.text.size();
        if (i >= w.size() || (w[i] != '\'' && w[i] != '"')) return std::nullopt;
        const char quote = w[i];
        const auto close = w.find(quote, i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view literal = w.substr(i + 1, close - i - 1);
        if (literal.size() < MIN_BLOCK_LITERAL ||
            !std::all_of(literal.begin(), literal.end(), is_base64_literal_byte)) {
            return std::nullopt;
        }
        i = close + 1;
        for (std::size_t k = 0; k < opening.closing; ++k, ++i) {
            if (i >= w.size() || w[i] != ')') return std::nullopt;
        }
        if (i < w.size() && w[i] == ';') ++i;
        return EncodedBlock{opening.form, i, literal};
    }
    return std::nullopt;
}

std::optional<std::string> decode_block(const EncodedBlock& block) {
    using deobfuscator::helpers::safe_exec::Compression;
    auto bytes = deobfuscator::helpers::decode_ops::decode_base64_bytes(
        deobfuscator::helpers::decode_ops::bytes_to_latin1(block.literal));
    if (!bytes) return std::nullopt;
    if (block.form == BlockForm::Plain) return bytes;
    auto inflated = deobfuscator::helpers::safe_exec::decompress_bytes(
        block.form == BlockForm::Zlib ? Compression::Zlib : Compression::RawDeflate, *bytes, MAX_BLOCK_INFLATED);
    if (!inflated || inflated->empty() || inflated->size() > MAX_BLOCK_INFLATED) return std::nullopt;
    return inflated;
}

// The code a payload that is itself a PHP file holding one more loader ends up as.
std::string unwrap_nested_layers(std::string decoded) {
    for (int layer = 0; layer < MAX_BLOCK_LAYERS; ++layer) {
        if (!decoded.starts_with("<?php") || decoded.size() <= 5) break;
        std::size_t at = 5;
        if (is_blank(static_cast<unsigned char>(decoded[at]))) ++at;
        const auto inner = parse_block_at(decoded, at);
        if (!inner) break;
        auto next = decode_block(*inner);
        if (!next) break;
        decoded = std::move(*next);
    }
    return decoded;
}

std::size_t next_block_opening(std::string_view w, std::size_t from) {
    std::size_t best = std::string_view::npos;
    for (const auto& opening : BLOCK_OPENINGS) best = std::min(best, w.find(opening.text, from));
    return best;
}

}  // namespace

bool try_base64_block_replacement(std::string& w, const pcre2_utils::Pcre2Code& pattern, std::string_view tmpl,
                                  pcre2_utils::Pcre2MatchContext& ctx, bool whole_lines, bool* limit_hit) {
    std::size_t s = 0;
    while (true) {
        const std::size_t b = next_block_opening(w, s);
        if (b == std::string_view::npos) return false;
        s = b + BLOCK_SKIP;
        const auto block = parse_block_at(w, b);
        if (!block) continue;
        auto first_layer = decode_block(*block);
        if (!first_layer) continue;
        const std::string decoded = unwrap_nested_layers(std::move(*first_layer));

        const std::string normalized = PhpTokenizer::normalize_for_scanning(decoded);
        const std::string* matched_text = &normalized;
        auto caps = captures_from_start(pattern, ctx, normalized, limit_hit);
        if (!caps) {
            matched_text = &decoded;
            caps = captures_from_start(pattern, ctx, decoded, limit_hit);
        }
        if (caps && !caps->offsets.empty() && caps->offsets[0]) {
            // A group of the decoded code has no bytes of its own in the file.
            const auto groups = groups_in_raw(tmpl, *caps, *matched_text, w, Span{b, block->end}, nullptr);
            if (!groups) continue;
            auto edited = try_apply_replacement(w, expand_backreferences(tmpl, *groups), b, block->end, whole_lines);
            if (!edited) continue;
            w = std::move(*edited);
            return true;
        }

        std::string spliced = w.substr(0, b);
        spliced += decoded;
        spliced += std::string_view(w).substr(block->end);
        const std::string n2 = PhpTokenizer::normalize_for_scanning(spliced);
        if (auto c2 = captures_from_start(pattern, ctx, n2, limit_hit); c2 && !c2->offsets.empty() && c2->offsets[0]) {
            // The spliced text only shows where the match is: the edit goes into the
            // file's own bytes, over the whole block where the match reaches into it.
            const auto [m, e] = *c2->offsets[0];
            const auto found = m == e ? std::nullopt
                                      : find_normalized_text_in_raw(spliced, std::string_view(n2).substr(m, e - m));
            if (!found || found->second - found->first < (e - m) / 2) continue;
            const std::size_t decoded_end = b + decoded.size();
            const auto to_raw = [&](std::size_t at, std::size_t inside) {
                if (at <= b) return at;
                if (at >= decoded_end) return at - decoded_end + block->end;
                return inside;
            };
            const auto groups = groups_in_raw(tmpl, *c2, n2, spliced, found, nullptr, Span{b, decoded_end});
            if (!groups) continue;
            auto edited = try_apply_replacement(w, expand_backreferences(tmpl, *groups), to_raw(found->first, b),
                                                to_raw(found->second, block->end), whole_lines);
            if (!edited) continue;
            w = std::move(*edited);
            return true;
        }
    }
}

bool try_goto_block_replacement(std::string& w, const pcre2_utils::Pcre2Code& pattern, std::string_view goto_view,
                                pcre2_utils::Pcre2MatchContext& ctx, bool* limit_hit) {
    const auto span = plain_match(pattern, ctx, goto_view, limit_hit);
    if (!span || span->first == span->second || goto_view.empty()) return false;
    if (static_cast<double>(span->second - span->first) / static_cast<double>(goto_view.size()) < 0.5) return false;
    w.clear();
    return true;
}

// ---------------------------------------------------------------- the engine

namespace {

constexpr int MAX_NO_PROGRESS = 20;
constexpr int MAX_PASSES = 2000;

class Engine {
public:
    Engine(std::string_view content, bool deobfuscate, bool whole_lines, const CleanLimits& limits)
        : deobfuscate_(deobfuscate),
          whole_lines_(whole_lines),
          decode_(limits.decode),
          budget_(limits.mapping_budget),
          mask_ctx_(pcre2_utils::Pcre2MatchContext::for_scanning()),
          pattern_ctx_(pcre2_utils::Pcre2MatchContext::for_scanning()),
          current_(content),
          input_object_(encoding::bytes_to_string_byte_preserving(content), deobfuscate, decode_) {
        rebuild_current_object();
    }

    CleanOutcome run(std::string_view path, const std::vector<signatures::CleanSignature>& sigs) {
        for (const auto& sig : sigs) {
            if (!sig.pattern || !sig.file_mask.matches(path, mask_ctx_)) continue;
            limit_hit_ = false;
            const bool go_on = sig.sig_type == 1 || sig.sig_type == 3 ? detect(sig) : edit(sig);
            if (limit_hit_ && std::ranges::find(outcome_.unevaluated, sig.id) == outcome_.unevaluated.end()) {
                outcome_.unevaluated.push_back(sig.id);
            }
            if (!go_on) return condemned(path);
        }
        if (!outcome_.matched.empty()) current_ = remove_empty_php_tags_bytes(current_);
        outcome_.whitespace_only = all_blank(current_);
        outcome_.content = std::move(current_);
        return finish(path);
    }

private:
    CleanOutcome condemned(std::string_view path) {
        outcome_.content.reset();
        outcome_.whitespace_only = true;
        return finish(path);
    }

    CleanOutcome finish(std::string_view path) {
        outcome_.mapping_timed_out = budget_.exhausted();
        if (outcome_.mapping_timed_out) {
            logging::warn(LOG_TARGET, "Time budget for locating signature matches spent on {}: matches left uncleaned",
                          utils::quoted(path));
        }
        return std::move(outcome_);
    }

    void rebuild_current_object() {
        current_object_.emplace(encoding::bytes_to_string_byte_preserving(current_), deobfuscate_, decode_);
    }

    // Where a match of `text` at `span` stands in the current bytes: found as it is,
    // or through the mapping of normalised text.
    std::optional<std::size_t> position_in_current(std::string_view text, Span span) {
        const auto [s, e] = span;
        if (s == e) return std::nullopt;
        const auto found = find_normalized_text_in_raw(current_, text.substr(s, e - s), &budget_);
        if (!found || found->second - found->first < (e - s) / 2) return std::nullopt;
        return found->first;
    }

    // The position in the current bytes a detect signature acts at, or none when it
    // matched nowhere (`matched` false) or only where no position can be had.
    std::optional<std::size_t> detect_position(const signatures::CleanSignature& sig, bool& matched) {
        const auto& pat = *sig.pattern;
        matched = false;
        if (sig.sig_type == 1) {
            if (const auto hit = plain_match(pat, pattern_ctx_, current_, &limit_hit_)) {
                matched = true;
                return hit->first;
            }
            const content::ContentObject& obj = *current_object_;
            for (const std::optional<std::string>* view :
                 {&obj.decoded_normalized(), &obj.base64_expanded(), &obj.goto_unwrapped()}) {
                if (!*view) continue;
                if (const auto hit = plain_match(pat, pattern_ctx_, **view, &limit_hit_)) {
                    matched = true;
                    return position_in_current(**view, *hit);
                }
            }
            if (const auto hit = plain_match(pat, pattern_ctx_, input_object_.raw(), &limit_hit_)) {
                matched = true;
                return position_in_current(input_object_.raw(), *hit);
            }
            if (const auto& view = input_object_.decoded_normalized()) {
                if (const auto hit = plain_match(pat, pattern_ctx_, *view, &limit_hit_)) {
                    matched = true;
                    return position_in_current(*view, *hit);
                }
            }
            return std::nullopt;
        }
        for (const content::ContentObject* obj : {&*current_object_, &input_object_}) {
            const std::string* texts[] = {&obj->normalized(), nullptr, nullptr, nullptr};
            if (const auto& v = obj->decoded_normalized()) texts[1] = &*v;
            if (const auto& v = obj->base64_expanded()) texts[2] = &*v;
            if (const auto& v = obj->goto_unwrapped()) texts[3] = &*v;
            for (const std::string* text : texts) {
                if (text == nullptr) continue;
                if (const auto hit = plain_match(pat, pattern_ctx_, *text, &limit_hit_)) {
                    matched = true;
                    return position_in_current(*text, *hit);
                }
            }
        }
        return std::nullopt;
    }

    // False when the file is condemned.
    bool detect(const signatures::CleanSignature& sig) {
        bool matched = false;
        const auto position = detect_position(sig, matched);
        if (!matched) return true;
        if (!position) {
            // A match in another text that has no place in the current bytes: acting on
            // its offset here would empty or condemn something unrelated.
            outcome_.matched_unchanged = true;
            return true;
        }
        if (auto cleared = clear_serialized_value(current_, *position)) {
            current_ = std::move(*cleared);
            outcome_.matched.push_back({sig.id, false, sig.sig_type});
            rebuild_current_object();
            return true;
        }
        outcome_.matched.push_back({sig.id, true, sig.sig_type});
        return false;
    }

    struct EditState {
        std::string w;
        int no_progress = 0;
        bool first = true;
        bool changed = false;
        bool emptied = false;
        bool unmapped = false;
    };

    enum class Step : std::uint8_t { Stop, NextPass };

    // After an edit: stop when nothing meaningful is left.
    Step after_edit(EditState& st) {
        st.changed = true;
        if (apply_empty_tag_removal(st.w)) {
            if (st.first) st.emptied = true;
            return Step::Stop;
        }
        return Step::NextPass;
    }

    Step after_block_edit(EditState& st) {
        if (after_edit(st) == Step::Stop) return Step::Stop;
        st.no_progress = 0;
        return Step::NextPass;
    }

    Step raw_step(EditState& st, const pcre2_utils::Pcre2Code& pat, std::string_view tmpl, bool& matched) {
        matched = false;
        std::optional<pcre2_utils::MatchError> error;
        const auto caps = captures_from_start(pat, pattern_ctx_, st.w, &limit_hit_, &error);
        if (error) {
            if (is_limit_error(*error)) logging::trace(LOG_TARGET, "Match limit exceeded during raw cleanup");
            matched = true;
            return Step::Stop;
        }
        if (!caps || caps->offsets.empty() || !caps->offsets[0]) return Step::NextPass;
        matched = true;
        const auto [s, e] = *caps->offsets[0];
        if (s == e) return Step::Stop;
        const std::string expansion = expand_backreferences(tmpl, caps->groups);
        auto edited = try_apply_replacement(st.w, expansion, s, e, whole_lines_);
        if (!edited) {
            // The match cuts through serialized data; editing it would corrupt the blob.
            st.unmapped = true;
            return Step::Stop;
        }
        const bool same = std::string_view(st.w).substr(s, e - s) == expansion;
        st.w = std::move(*edited);
        st.no_progress = same ? st.no_progress + 1 : 0;
        return after_edit(st);
    }

    Step view_steps_after_miss(EditState& st, const pcre2_utils::Pcre2Code& pat, std::string_view tmpl) {
        const content::ContentObject& obj = *current_object_;
        if (const auto& b = obj.base64_expanded(); b && *b != st.w) {
            switch (try_normalized_match_inner(st.w, pat, tmpl, *b, pattern_ctx_, whole_lines_, st.no_progress,
                                               false, budget_, &limit_hit_)) {
                case MapResult::Replaced: return after_edit(st);
                case MapResult::MatchedNotMappable:
                    if (try_base64_block_replacement(st.w, pat, tmpl, pattern_ctx_, whole_lines_, &limit_hit_)) {
                        return after_block_edit(st);
                    }
                    st.unmapped = true;
                    return Step::Stop;
                case MapResult::NoMatch: break;
            }
        }
        if (const auto& g = obj.goto_unwrapped(); g && *g != st.w) {
            switch (try_normalized_match_inner(st.w, pat, tmpl, *g, pattern_ctx_, whole_lines_, st.no_progress,
                                               false, budget_, &limit_hit_)) {
                case MapResult::Replaced: return after_edit(st);
                case MapResult::MatchedNotMappable:
                    if (try_goto_block_replacement(st.w, pat, *g, pattern_ctx_, &limit_hit_)) {
                        return after_block_edit(st);
                    }
                    st.unmapped = true;
                    return Step::Stop;
                case MapResult::NoMatch: break;
            }
        }
        const auto& d = obj.decoded();
        if (!d || d->text == st.w) return Step::Stop;
        const auto caps = captures_from_start(pat, pattern_ctx_, d->text, &limit_hit_);
        if (!caps || caps->offsets.empty() || !caps->offsets[0]) return Step::Stop;
        const auto [s, e] = *caps->offsets[0];
        if (s == e) return Step::Stop;
        // The decoded code is only where the match was seen: the edit goes into the
        // file's own bytes at the range that reads as the match, or nowhere.
        const auto found = find_normalized_text_in_raw(st.w, std::string_view(d->text).substr(s, e - s), &budget_);
        std::optional<std::string> edited;
        if (found && found->second - found->first >= (e - s) / 2) {
            if (const auto groups = groups_in_raw(tmpl, *caps, d->text, st.w, found, &budget_)) {
                edited = try_apply_replacement(st.w, expand_backreferences(tmpl, *groups), found->first,
                                               found->second, whole_lines_);
            }
        }
        if (!edited) {
            st.unmapped = true;
            return Step::Stop;
        }
        st.w = std::move(*edited);
        return after_block_edit(st);
    }

    Step view_steps_without_normalized(EditState& st, const pcre2_utils::Pcre2Code& pat, std::string_view tmpl) {
        const content::ContentObject& obj = *current_object_;
        if (const auto& b = obj.base64_expanded(); b && *b != st.w) {
            if (plain_match(pat, pattern_ctx_, *b, &limit_hit_)) {
                if (try_base64_block_replacement(st.w, pat, tmpl, pattern_ctx_, whole_lines_, &limit_hit_)) {
                    return after_block_edit(st);
                }
                st.unmapped = true;
            }
        }
        if (const auto& g = obj.goto_unwrapped(); g && *g != st.w) {
            if (try_goto_block_replacement(st.w, pat, *g, pattern_ctx_, &limit_hit_)) return after_block_edit(st);
        }
        return Step::Stop;
    }

    Step pass(EditState& st, const pcre2_utils::Pcre2Code& pat, std::string_view tmpl) {
        bool raw_matched = false;
        if (const Step raw = raw_step(st, pat, tmpl, raw_matched); raw_matched) return raw;

        const std::string later_view =
            st.first ? std::string()
                     : utils::decode_utf8_lossy(PhpTokenizer::normalize_for_scanning(
                           encoding::bytes_to_string_byte_preserving(st.w)));
        const std::string& n = st.first ? current_object_->normalized() : later_view;
        if (n.empty() || n == st.w) {
            return st.first ? view_steps_without_normalized(st, pat, tmpl) : Step::Stop;
        }
        switch (try_normalized_match_inner(st.w, pat, tmpl, n, pattern_ctx_, whole_lines_, st.no_progress, true,
                                           budget_, &limit_hit_)) {
            case MapResult::Replaced: return after_edit(st);
            case MapResult::MatchedNotMappable: st.unmapped = true; return Step::Stop;
            case MapResult::NoMatch: break;
        }
        return st.first ? view_steps_after_miss(st, pat, tmpl) : Step::Stop;
    }

    // False when the file is left with nothing.
    bool edit(const signatures::CleanSignature& sig) {
        std::string tmpl(trim_blanks(sig.replacement.value_or(std::string())));
        if (tmpl == "<?php") tmpl = "<?php ";
        EditState st{.w = current_};
        for (int passes = 0; passes < MAX_PASSES && st.no_progress < MAX_NO_PROGRESS; ++passes) {
            if (pass(st, *sig.pattern, tmpl) == Step::Stop) break;
            st.first = false;
        }
        if (st.changed) {
            current_ = std::move(st.w);
            outcome_.matched.push_back({sig.id, st.emptied, sig.sig_type});
            if (all_blank(current_)) return false;
            rebuild_current_object();
        } else if (st.unmapped) {
            outcome_.matched_unchanged = true;
        }
        return true;
    }

    bool deobfuscate_;
    bool whole_lines_;
    content::DecodeFn decode_;
    MappingBudget budget_;
    pcre2_utils::Pcre2MatchContext mask_ctx_;
    pcre2_utils::Pcre2MatchContext pattern_ctx_;
    std::string current_;
    content::ContentObject input_object_;
    std::optional<content::ContentObject> current_object_;
    // Set by any match of the current signature that ran into the match or depth limit.
    bool limit_hit_ = false;
    CleanOutcome outcome_;
};

}  // namespace

CleanOutcome clean_content(std::string_view content, std::string_view path,
                           const std::vector<signatures::CleanSignature>& signatures, bool deobfuscate,
                           bool whole_lines, const CleanLimits& limits) {
    Engine engine(content, deobfuscate, whole_lines, limits);
    return engine.run(path, signatures);
}

CleanOutcome clean_content(std::string_view content, std::string_view path,
                           const std::vector<signatures::CleanSignature>& signatures, bool deobfuscate,
                           bool whole_lines) {
    return clean_content(content, path, signatures, deobfuscate, whole_lines, CleanLimits{});
}

}  // namespace purivo::clean
