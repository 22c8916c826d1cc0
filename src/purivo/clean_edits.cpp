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

using views::php_tokenizer::PhpTokenizer;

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

namespace {

// The lines [first, last) that a whole-line edit of [start, end) removes.
std::pair<std::size_t, std::size_t> edit_lines(std::string_view text, std::size_t start, std::size_t end) {
    const std::size_t line_start = start == 0 ? 0 : [&] {
        const auto lf = text.rfind('\n', start - 1);
        return lf == std::string_view::npos ? std::size_t{0} : lf + 1;
    }();
    // A match that already ends with its line's line feed ends there: searching
    // on from `end` would take the next line too.
    const auto lf = end > start && text[end - 1] == '\n' ? end - 1 : text.find('\n', end);
    const std::size_t line_end = lf == std::string_view::npos ? text.size() : lf + 1;
    return {line_start, line_end};
}

Splice remove_edit_lines(std::string_view text, const std::vector<Replacement>& edits, WorkMeter* meter) {
    Splice out;
    std::size_t kept_from = 0;  // the text before it is written or removed
    std::size_t prev_end = 0;
    for (const auto& edit : edits) {
        const std::size_t start = std::min(edit.start, text.size());
        const std::size_t end = std::clamp(edit.end, start, text.size());
        if (out.applied > 0 && start < prev_end) {
            out.refused = true;
            break;
        }
        const auto [first, last] = edit_lines(text, start, end);
        // Two edits on one line remove it once.
        if (first > kept_from) out.text += text.substr(kept_from, first - kept_from);
        kept_from = std::max(kept_from, last);
        prev_end = end;
        ++out.applied;
    }
    if (kept_from < text.size()) out.text += text.substr(kept_from);
    if (meter != nullptr) meter->charge(out.text.size() + out.applied);
    return out;
}

// A serialized string that may hold one of the edits still to come, with its declared
// length as the edits so far have made it.
struct OpenString {
    SerializedString str;
    std::uint64_t length = 0;
    std::size_t digits = 0;
    bool touched = false;
};

std::size_t decimal_digits(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

}  // namespace

Splice apply_replacements(std::string_view text, const std::vector<Replacement>& edits, bool whole_lines,
                          WorkMeter* meter) {
    if (whole_lines) return remove_edit_lines(text, edits, meter);
    Splice out;
    out.text.reserve(text.size());
    // The strings whose header lies before the current edit and that end after its
    // start, ascending by header (so the innermost of nested ones come last); those
    // that end before an edit starts are done with, as edits only move on.
    std::vector<OpenString> open;
    std::vector<OpenString> done;
    std::size_t scanned = 0;  // every "s:" before it has been looked at
    std::size_t prev_end = 0;
    std::uint64_t steps = 0;   // strings looked at and bytes to write, not yet charged
    std::uint64_t looks = 0;   // strings looked at, in all
    std::uint64_t written = 0; // the bytes of the text up to prev_end once the edits are made
    for (const auto& edit : edits) {
        const std::size_t start = std::min(edit.start, text.size());
        const std::size_t end = std::clamp(edit.end, start, text.size());
        if (out.applied > 0 && start < prev_end) {
            out.refused = true;
            break;
        }
        if (meter != nullptr) {
            meter->charge(steps);
            steps = 0;
            if (!meter->fits(written + (start - prev_end) + edit.text.size() + (text.size() - end))) break;
            // Ordinary data is looked at about once per byte; more is a crafted file.
            if (looks > text.size() + out.applied && !meter->allows()) break;
        }
        // As the edit made alone: the strings with a header before this limit count.
        const std::size_t limit = std::min(std::max(end, start + 1), text.size());
        for (std::size_t at = text.find("s:", scanned); at != std::string_view::npos && at < limit;
             at = text.find("s:", at + 1)) {
            ++steps;
            ++looks;
            if (const auto str = serialized_string_at(text, at); str && str->end > start) {
                open.push_back({*str, str->declared, str->digits_len, false});
            }
        }
        scanned = std::max(scanned, limit);
        std::erase_if(open, [&](const OpenString& o) {
            if (o.str.end > start) return false;
            if (o.touched) done.push_back(o);
            return true;
        });
        steps += open.size() + (start - prev_end) + edit.text.size();
        looks += open.size();
        const bool breaks = std::ranges::any_of(open, [&](const OpenString& o) {
            const SerializedString& str = o.str;
            // Part of a string's header, value or closing, but not all of it: no
            // declared length can be made right.
            return !value_holds_range(str, start, end) && start < str.end && str.header < end &&
                   !(start <= str.header && str.end <= end);
        });
        if (breaks) {
            out.refused = true;
            break;
        }
        // Innermost first, each counting the digits its inner ones gained or lost.
        auto delta = static_cast<std::int64_t>(edit.text.size()) - static_cast<std::int64_t>(end - start);
        for (auto it = open.rbegin(); it != open.rend(); ++it) {
            if (!value_holds_range(it->str, start, end)) continue;
            const std::int64_t value = static_cast<std::int64_t>(it->length) + delta;
            if (value < 0) break;
            const std::size_t digits = decimal_digits(static_cast<std::uint64_t>(value));
            delta += static_cast<std::int64_t>(digits) - static_cast<std::int64_t>(it->digits);
            it->length = static_cast<std::uint64_t>(value);
            it->digits = digits;
            it->touched = true;
        }
        written += (start - prev_end) + edit.text.size();
        prev_end = end;
        ++out.applied;
    }
    for (const auto& o : open) {
        if (o.touched) done.push_back(o);
    }
    // The new lengths' digits lie before the values they count, never inside an edit
    // that was made: both go in by position.
    std::ranges::sort(done, {}, [](const OpenString& o) { return o.str.digits_start; });
    std::size_t copied = 0;
    std::size_t next_fix = 0;
    const auto write_fixes_before = [&](std::size_t pos) {
        for (; next_fix < done.size() && done[next_fix].str.digits_start < pos; ++next_fix) {
            const auto& fix = done[next_fix];
            if (fix.str.digits_start < copied) continue;  // inside a made edit: cannot occur
            out.text += text.substr(copied, fix.str.digits_start - copied);
            out.text += std::to_string(fix.length);
            copied = fix.str.digits_start + fix.str.digits_len;
        }
    };
    for (std::size_t i = 0; i < out.applied; ++i) {
        const std::size_t start = std::min(edits[i].start, text.size());
        const std::size_t end = std::clamp(edits[i].end, start, text.size());
        write_fixes_before(start);
        out.text += text.substr(copied, start - copied);
        out.text += edits[i].text;
        copied = end;
    }
    write_fixes_before(text.size());
    out.text += text.substr(copied);
    if (meter != nullptr) meter->charge(steps + (text.size() - prev_end));
    return out;
}

std::optional<std::string> try_apply_replacement(std::string_view text, std::string_view replacement,
                                                 std::size_t start, std::size_t end, bool whole_lines) {
    Splice splice = apply_replacements(text, {Replacement{start, end, std::string(replacement)}}, whole_lines);
    if (splice.applied == 0) return std::nullopt;
    return std::move(splice.text);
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
            case views::php_tokenizer::PhpTokenKind::Comment:
            case views::php_tokenizer::PhpTokenKind::Whitespace:
                break;
            case views::php_tokenizer::PhpTokenKind::String:
                // Line comments come as string tokens; a string literal starts with
                // its quote or heredoc marker, never with these.
                if (!text.starts_with("//") && !text.starts_with("#")) return false;
                break;
            case views::php_tokenizer::PhpTokenKind::Code:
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
