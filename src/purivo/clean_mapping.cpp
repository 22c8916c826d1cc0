/*
 * Takes matches that a pattern found in a normalised view, works out which raw bytes each one came
 * from, and edits those bytes. map_view_matches drives this: it walks the view left to right,
 * tries an exact find before a fuzzy one, has groups_in_raw fetch the captured text from the raw
 * side, and makes the collected edits in one splice. The fuzzy search picks candidate positions by
 * the needle's first significant byte and leaves the comparison to try_fuzzy_match_at, which steps
 * through both texts together. View offsets and raw offsets are different scales and must not be
 * mixed. A MappingBudget limits the fuzzy search by time; a WorkMeter limits the pass by bytes
 * handled.
 */
#include "purivo/clean_mapping.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/logging.hpp"
#include "purivo/clean_edits.hpp"
#include "purivo/clean_internal.hpp"
#include "views/entities.hpp"
#include "utils/text.hpp"

namespace purivo::clean {

namespace {

// Gives -1 for a byte that is no hex digit, so callers must test the sign before doing arithmetic:
// 'f' gives 15, 'g' gives -1.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr bool is_octal(unsigned char c) { return c >= '0' && c <= '7'; }

// The code point of `bytes` when they are exactly one valid UTF-8 character, else a
// value outside Unicode.
char32_t decode_one_utf8(std::string_view bytes) {
    // One past the last code point, 0x10FFFF, so latin_byte_at can tell failure from every real
    // character, U+0000 included.
    constexpr char32_t NONE = 0x110000;
    if (bytes.empty() || !utils::is_valid_utf8(bytes)) return NONE;
    std::size_t pos = 0;
    const char32_t cp = utils::next_code_point(bytes, pos);
    return pos == bytes.size() ? cp : NONE;
}

// Goes by the lead byte alone, so the length is only what the byte announces: 0xE2 gives 3 even if
// nothing follows. The caller has to clamp and validate it.
std::size_t utf8_lead_length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

// The Latin byte of the character starting at r[pos] (a lead byte of 0xC0 or above),
// and how many bytes the character takes; "?" when the bytes are not valid UTF-8.
std::pair<unsigned char, bool> latin_byte_at(std::string_view r, std::size_t pos, std::size_t& len) {
    // Clamped to the bytes left, so a character cut off at the end of r is checked as the short
    // piece it is and found invalid.
    len = std::min(utf8_lead_length(static_cast<unsigned char>(r[pos])), r.size() - pos);
    const char32_t cp = decode_one_utf8(r.substr(pos, len));
    // The flag separates this "?" from the one below, which stands for a valid character without a
    // Latin form. try_fuzzy_match_at treats the two differently.
    if (cp > 0x10FFFF) return {'?', false};
    const auto latin = views::normalize::transliterate_to_latin(cp);
    return {latin ? static_cast<unsigned char>(*latin) : static_cast<unsigned char>('?'), true};
}

// The two-byte UTF-8 form of a byte from 0x80, as a view holds a Latin-1 byte.
std::pair<unsigned char, unsigned char> utf8_of_byte(unsigned char b) {
    // The top two bits go into the first byte and the low six into the second: 0xE9 becomes 0xC3
    // 0xA9.
    return {static_cast<unsigned char>(0xC0 | (b >> 6)), static_cast<unsigned char>(0x80 | (b & 0x3F))};
}

// A longer needle gets no fuzzy search at all; the exact search has no such limit. The next two
// limits make a single fuzzy attempt fail when it meets a longer comment (delimiters included) or
// a longer run of blanks.
constexpr std::size_t MAX_NEEDLE = 100'000;
constexpr std::size_t MAX_COMMENT_SPAN = 10'000;
constexpr std::size_t MAX_BLANK_RUN = 200;
// Candidates tried between two looks at the clock.
constexpr std::size_t BUDGET_CHECK_EVERY = 64;

}  // namespace


// The time runs from construction, not from the first search. The steady clock keeps it unaffected
// by changes to the system time.
MappingBudget::MappingBudget(std::chrono::milliseconds budget)
    : deadline_(std::chrono::steady_clock::now() + budget) {}

// Once the deadline has been seen to pass, the answer stays true and the clock is not read again.
// exhausted() only repeats what an earlier call of this method found, so it can still be false
// after the deadline.
bool MappingBudget::spent() {
    if (!exhausted_ && std::chrono::steady_clock::now() >= deadline_) exhausted_ = true;
    return exhausted_;
}

// Accepts one or two digits and returns the byte with the length consumed: "\x41" gives 0x41 and
// 4, while "\x4" before a non-digit gives 4 and 3.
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
    // Only ASCII results count, here and in the two parsers below, so an escape always stands for
    // a single needle byte.
    if (value >= 0x80) return std::nullopt;
    return std::pair{static_cast<unsigned char>(value), len};
}

// Needs two octal digits and takes a third if there is one: "\101" gives 65 with length 4, "\47"
// gives 39 with length 3. A backslash with a single digit is not accepted.
std::optional<std::pair<unsigned char, std::size_t>> try_parse_octal_escape(std::string_view r, std::size_t pos) {
    if (pos + 3 > r.size() || r[pos] != '\\') return std::nullopt;
    const auto a = static_cast<unsigned char>(r[pos + 1]);
    const auto b = static_cast<unsigned char>(r[pos + 2]);
    if (!is_octal(a) || !is_octal(b)) return std::nullopt;
    // Kept in an int because three digits can reach 511, which must still be seen as too large
    // below.
    int value = (a - '0') * 8 + (b - '0');
    std::size_t len = 3;
    if (pos + 3 < r.size() && is_octal(static_cast<unsigned char>(r[pos + 3]))) {
        value = value * 8 + (r[pos + 3] - '0');
        len = 4;
    }
    if (value >= 0x80) return std::nullopt;
    return std::pair{static_cast<unsigned char>(value), len};
}

// Both digits are required, so the length is fixed at 3: "%41" gives 65.
std::optional<std::pair<unsigned char, std::size_t>> try_parse_url_encoding(std::string_view r, std::size_t pos) {
    if (pos + 3 > r.size() || r[pos] != '%') return std::nullopt;
    const int d1 = hex_value(static_cast<unsigned char>(r[pos + 1]));
    const int d2 = hex_value(static_cast<unsigned char>(r[pos + 2]));
    if (d1 < 0 || d2 < 0 || d1 * 16 + d2 >= 0x80) return std::nullopt;
    return std::pair{static_cast<unsigned char>(d1 * 16 + d2), std::size_t{3}};
}

// Recognises a closing quote, an operator "." or "+", and an opening quote, with spaces allowed
// around the operator. Only the space character is skipped, not tabs or newlines, and the two
// quotes may be of different kinds.
bool is_string_concat_boundary(std::string_view r, std::size_t pos) {
    if (pos + 2 >= r.size() || (r[pos] != '\'' && r[pos] != '"')) return false;
    std::size_t q = pos + 1;
    while (q < r.size() && r[q] == ' ') ++q;
    if (q >= r.size() || (r[q] != '.' && r[q] != '+')) return false;
    ++q;
    while (q < r.size() && r[q] == ' ') ++q;
    return q < r.size() && (r[q] == '\'' || r[q] == '"');
}

// Meant for a position where is_string_concat_boundary holds, since it does not check the bytes
// again. It counts through the second quote: a quote, space, dot, space and quote give 5.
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
    // A lone byte at index 0 cannot end a comment, and r[q - 1] below would be out of range.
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
    // Must be called before i moves, or the span would start after its first matched byte.
    const auto mark = [&] {
        if (!start) start = i;
    };
    const auto at = [&](std::size_t idx) { return static_cast<unsigned char>(r[idx]); };
    while (k < m) {
        // Running out of raw text fails the attempt even if the needle has only blanks left.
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
        // A raw run of blanks matches a needle run of any length, and is skipped when the needle
        // has none here.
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
        // The needle has blanks where the raw text has none. Only k moves, so "a b" also matches
        // "ab".
        if (is_blank(c)) {
            std::size_t kk = k;
            while (kk < m && is_blank(static_cast<unsigned char>(s[kk]))) ++kk;
            if (kk - k > MAX_BLANK_RUN) return std::nullopt;
            k = kk;
            continue;
        }
        // An "@" in the raw text is dropped unless the needle wants one at this point.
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
        // Comes after the plain comparison, so a "//" that the needle also has, as in a URL, is
        // matched and not skipped. The newline is left for the blank rule on the next turn.
        if (rc == '/' && i + 1 < n && r[i + 1] == '/') {
            const auto lf = r.find('\n', i);
            i = lf == std::string_view::npos ? n : lf;
            continue;
        }
        if (rc == '#' && c != '#') {
            // A "#" opens a comment only at the start of r or after a blank, a bracket of these
            // kinds or a semicolon; in "a#b" it does not.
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
        // Joins split literals: at the quote after ev in 'ev'.'al' the skip is 3, which lands on
        // the a, so the needle "eval" goes on matching.
        if (is_string_concat_boundary(r, i)) {
            i += string_concat_skip_len(r, n, i);
            continue;
        }
        // One raw character of several bytes can stand for one Latin needle byte, so i moves by
        // len and k by one.
        if (rc >= 0xC0) {
            std::size_t len = 0;
            const auto [latin, valid] = latin_byte_at(r, i, len);
            if (valid && latin == c) {
                mark();
                i += len;
                ++k;
                continue;
            }
            // The byte is not valid UTF-8, so it may be Latin-1 that the view holds in two bytes:
            // raw 0xE9 matches 0xC3 0xA9, as clearing bit 0x40 gives 0xA9.
            if (!valid && c == 0xC3 && k + 1 < m &&
                static_cast<unsigned char>(s[k + 1]) == static_cast<unsigned char>(rc & ~0x40U)) {
                mark();
                ++i;
                k += 2;
                continue;
            }
        }
        // Each form is tried only if the one before did not yield the wanted byte. With "%65" and
        // a needle "e", i moves by 3 and k by 1.
        std::optional<std::pair<unsigned char, std::size_t>> escape = try_parse_hex_escape(r, i);
        if (!escape || escape->first != c) escape = try_parse_octal_escape(r, i);
        if (!escape || escape->first != c) escape = try_parse_url_encoding(r, i);
        if (escape && escape->first == c) {
            mark();
            i += escape->second;
            ++k;
            continue;
        }
        // These bytes cannot start a UTF-8 character, so they are compared in their two-byte form:
        // raw 0xA9 matches 0xC2 0xA9.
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
    // Nothing was marked if the needle is empty, or is all blanks and met none; the span is then
    // empty.
    return Span{start.value_or(i), i};
}

namespace {

// The search past the exact one: from every position whose byte (or escape, or
// character) can give the needle's first significant byte.
std::optional<Span> find_fuzzy_text_in_raw(std::string_view r, std::string_view s, MappingBudget* budget) {
    // The dereference below relies on there being a byte that is not blank.
    if (s.size() > MAX_NEEDLE || all_blank(s)) return std::nullopt;
    const auto a = static_cast<unsigned char>(*std::find_if_not(
        s.begin(), s.end(), [](char c) { return is_blank(static_cast<unsigned char>(c)); }));

    std::size_t tried = 0;
    // A null budget means no time limit. With a budget already spent, none of the three passes
    // tries a candidate.
    bool out_of_time = budget != nullptr && budget->spent();
    const auto attempt = [&](std::size_t j) -> std::optional<Span> {
        if (budget != nullptr && ++tried % BUDGET_CHECK_EVERY == 0 && budget->spent()) out_of_time = true;
        if (out_of_time) return std::nullopt;
        // The byte at j is the needle's first non-blank one, so blanks that open the needle must
        // be looked for before j: " eval" in "x  eval" has j at 3 and matches from 1. If that
        // start fails, say because the blank run is too long, j itself is tried.
        const std::size_t back = backtrack_over_whitespace_and_comments(r, j);
        if (auto hit = try_fuzzy_match_at(r, s, back)) return hit;
        if (back != j) return try_fuzzy_match_at(r, s, j);
        return std::nullopt;
    };

    // Literal first bytes are tried across all of r before any encoded one, so a later literal
    // match wins over an earlier escaped one.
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
            // The validity flag can be ignored here, because a false candidate costs one attempt
            // and try_fuzzy_match_at decides.
            std::size_t len = 0;
            candidate = latin_byte_at(r, j, len).first == a;
        }
        if (!candidate) continue;
        if (auto hit = attempt(j)) return hit;
    }
    // Last come raw Latin-1 bytes whose two-byte form opens the needle, such as 0xE9 for 0xC3
    // 0xA9.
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

}  // namespace

// The exact find is not subject to the budget. It is also the only way to find a needle made of
// blanks alone.
std::optional<Span> find_normalized_text_in_raw(std::string_view r, std::string_view s, MappingBudget* budget) {
    if (!s.empty() && s.size() <= r.size()) {
        if (const auto p = r.find(s); p != std::string_view::npos) return Span{p, p + s.size()};
    }
    return find_fuzzy_text_in_raw(r, s, budget);
}

// Returns the captures with each group that tmpl names replaced by its raw text; groups it does
// not name keep the view's text. The result is none if a named, non-empty group cannot be located
// or overlaps not_in. caps must have its overall match set, as its offset is read unchecked.
std::optional<pcre2_utils::GroupList> groups_in_raw(std::string_view tmpl, const pcre2_utils::Captures& caps,
                                                    std::string_view view, std::string_view w,
                                                    std::optional<Span> raw, MappingBudget* budget,
                                                    std::optional<Span> not_in) {
    const auto overlaps_not_in = [&](Span at) {
        // Spans are half-open, so [2, 5) and [5, 8) touch without overlapping.
        return not_in && at.first < not_in->second && at.second > not_in->first;
    };
    pcre2_utils::GroupList groups = caps.groups;
    const std::size_t match_start = caps.offsets[0]->first;
    const Span range = raw.value_or(Span{0, w.size()});
    for (std::size_t i = 0; i + 1 < tmpl.size(); ++i) {
        if (tmpl[i] != '$' || !utils::is_ascii_digit(tmpl[i + 1])) continue;
        // Reads a single digit, so "$12" counts as group 1 followed by a "2".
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
        // A group captured in a lookbehind can start before the match. There is then no raw
        // position to walk from, and the search below takes over.
        if (raw && gs >= match_start) {
            std::optional<std::size_t> from = raw->first;
            if (gs > match_start) {
                // Matches the view text between the match start and the group, so its end is the
                // group's raw start. A plain search could settle on an earlier copy of the same
                // text inside the match.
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

namespace {

// The first exact occurrence of a needle at or after a position, remembered per needle:
// the matches of one view are located left to right, and injected code repeats the
// same text, so each stretch of w is searched for a needle once, not once per match.
class ExactFinds {
public:
    // Entries hold offsets into w without noting which text they belong to, so w must stay
    // unchanged for the life of the object.
    std::size_t find(std::string_view w, std::string_view needle, std::size_t from, WorkMeter* meter) {
        if (needle.empty() || needle.size() > w.size()) return std::string_view::npos;
        auto it = found_.find(needle);
        // A remembered answer holds if its search began no later than this one and its hit is not
        // behind it. A search from 0 that found 50 answers from 30, but not from 51.
        if (it != found_.end() && it->second.from <= from &&
            (it->second.at == std::string_view::npos || it->second.at >= from)) {
            return it->second.at;
        }
        const std::size_t at = w.find(needle, from);
        // Only bytes really searched are charged; a remembered answer costs nothing.
        if (meter != nullptr) meter->charge((at == std::string_view::npos ? w.size() : at + needle.size()) - from);
        if (it == found_.end()) {
            found_.emplace(std::string(needle), Found{from, at});
        } else {
            it->second = Found{from, at};
        }
        return at;
    }

private:
    struct Found {
        std::size_t from;
        std::size_t at;
    };
    // The transparent comparison lets a string_view be looked up without building a string.
    std::map<std::string, Found, std::less<>> found_;
};

}  // namespace

// Edits are collected against an unchanged w, so their spans all refer to the same text, and they
// are in order and disjoint because each search starts where the last span ended.
ViewPass map_view_matches(std::string& w, const pcre2_utils::Pcre2Code& pattern, std::string_view tmpl,
                          std::string_view view, pcre2_utils::Pcre2MatchContext& ctx, bool whole_lines,
                          int& no_progress, bool whole_file_allowed, MappingBudget& budget, bool* limit_hit,
                          WorkMeter* meter, std::size_t max_matches) {
    const auto charge = [&](std::size_t steps) {
        if (meter != nullptr) meter->charge(steps);
    };
    std::vector<Replacement> edits;
    bool all_same = true;
    bool rest_unmappable = false;
    std::size_t at = 0;    // in the view: where the next match is looked for
    std::size_t from = 0;  // in w: where the next match is located
    ExactFinds exact_finds;
    while (edits.size() < max_matches) {
        if (meter != nullptr && !edits.empty() && !meter->allows()) break;
        if (meter != nullptr) meter->count_match();
        std::optional<pcre2_utils::MatchError> error;
        const auto caps = captures_at(pattern, ctx, view, at, limit_hit, &error);
        if (error) {
            if (is_limit_error(*error)) logging::trace(LOG_TARGET, "Match limit exceeded during normalized cleanup");
            if (edits.empty()) return {MapResult::MatchedNotMappable};
            rest_unmappable = true;
            break;
        }
        if (!caps || caps->offsets.empty() || !caps->offsets[0]) {
            charge(view.size() - at);
            break;
        }
        const auto [s, e] = *caps->offsets[0];
        charge(e - at);
        // An empty match would leave the view position where it is and be found again forever.
        if (s == e) {
            if (edits.empty()) return {MapResult::MatchedNotMappable};
            rest_unmappable = true;
            break;
        }
        const std::string_view needle = view.substr(s, e - s);
        std::optional<Span> found;
        // The fuzzy search sees only the text from `from` on, so its offsets are shifted back
        // before use.
        if (const std::size_t exact = exact_finds.find(w, needle, from, meter); exact != std::string_view::npos) {
            found = Span{exact, exact + needle.size()};
        } else if (auto fuzzy = find_fuzzy_text_in_raw(std::string_view(w).substr(from), needle, &budget)) {
            found = Span{fuzzy->first + from, fuzzy->second + from};
            charge(found->second - from);
        } else {
            charge(w.size() - from);
        }
        std::optional<pcre2_utils::GroupList> groups;
        // A span under half the length of the view's match is not accepted: 40 bytes matched in
        // the view need at least 20 raw ones.
        if (found && found->second - found->first >= (e - s) / 2) {
            groups = groups_in_raw(tmpl, *caps, view, w, found, &budget);
        }
        if (!groups) {
            if (!edits.empty()) {
                rest_unmappable = true;
                break;
            }
            // Replacing the whole file is a guess from how much of the view matched; a
            // search cut short by the time budget has not shown that the text is absent.
            if (!found && whole_file_allowed && !budget.exhausted() && !view.empty() &&
                static_cast<double>(e - s) / static_cast<double>(view.size()) >= 0.9) {
                // Without a raw span the groups are searched for in all of w, and a template that
                // uses $0 is refused.
                const auto whole = groups_in_raw(tmpl, *caps, view, w, std::nullopt, &budget);
                if (!whole) return {MapResult::MatchedNotMappable};
                w = expand_backreferences(tmpl, *whole);
                charge(w.size());
                no_progress = 0;
                return {MapResult::Replaced, 1, false};
            }
            return {MapResult::MatchedNotMappable};
        }
        const auto [g, h] = *found;
        std::string expansion = expand_backreferences(tmpl, *groups);
        charge(expansion.size());
        // Compared before the expansion is moved into the edit below.
        all_same = all_same && std::string_view(w).substr(g, h - g) == expansion;
        edits.push_back({g, h, std::move(expansion)});
        from = h;
        at = e;
    }
    // Matches left for the meter are no miss: the caller asks the meter.
    if (edits.empty()) return {MapResult::NoMatch};
    Splice splice = apply_replacements(w, edits, whole_lines, meter);
    if (splice.applied == 0) return {splice.refused ? MapResult::MatchedNotMappable : MapResult::NoMatch};
    if (splice.refused) rest_unmappable = true;
    // all_same covered every edit, so it is worked out again for those applied. This must precede
    // the assignment to w, because the spans refer to the old text.
    if (splice.applied < edits.size()) all_same = keep_their_text(w, edits, splice.applied);
    w = std::move(splice.text);
    // Counts passes in a row whose replacements equalled the text they replaced; a real change
    // resets it.
    no_progress = all_same ? no_progress + 1 : 0;
    return {MapResult::Replaced, splice.applied, rest_unmappable};
}

// Passes no meter, so nothing is charged or stopped by one, and drops the edit count and the
// rest_unmappable flag.
MapResult try_normalized_match_inner(std::string& w, const pcre2_utils::Pcre2Code& pattern, std::string_view tmpl,
                                     std::string_view view, pcre2_utils::Pcre2MatchContext& ctx, bool whole_lines,
                                     int& no_progress, bool whole_file_allowed, MappingBudget& budget,
                                     bool* limit_hit) {
    return map_view_matches(w, pattern, tmpl, view, ctx, whole_lines, no_progress, whole_file_allowed, budget,
                            limit_hit, nullptr, 1)
        .result;
}

}  // namespace purivo::clean
