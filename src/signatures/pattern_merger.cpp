#include "signatures/pattern_merger.hpp"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <numeric>

#include <fmt/format.h>
#include <pcre2.h>

#include "base/logging.hpp"
#include "signatures/compiler.hpp"
#include "pcre2_utils/pcre2_utils.hpp"
#include "utils/digest.hpp"
#include "utils/text.hpp"

namespace signatures::pattern_merger {

namespace {

constexpr std::string_view LOG_TARGET = "signatures::pattern_merger";

// PCRE2 refuses group numbers above this; a longer digit run is not a reference.
constexpr std::int64_t MAX_GROUP_NUMBER = 65535;

using utils::ascii_lower;
using utils::is_ascii_alpha;
using utils::is_ascii_digit;
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_lower_or_underscore(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '_'; }

// Byte length of the character at `pos` (a lone invalid byte counts as one).
std::size_t char_len(std::string_view text, std::size_t pos) {
    std::size_t next = pos;
    utils::next_code_point(text, next);
    return std::max<std::size_t>(next - pos, 1);
}

// ---- a lexer that follows PCRE2's reading of a pattern ----
//
// The merger must know where a pattern can be cut without changing its meaning, how
// many groups it opens, and which escapes are numbered references. PCRE2 (not UTF,
// not extended) reads patterns with these rules; constructs that the lexer does not
// follow are flagged so the merger leaves such patterns alone.

enum class Tok : std::uint8_t {
    Literal,      // a run of plain bytes; `quoted` for the bytes of \Q...\E
    Escape,       // a backslash escape that is neither a numbered reference nor quoting
    DigitEscape,  // a backslash and a digit run starting 1-9: back-reference or octal
    GNumber,      // \g with a number: \gN \g{N} \g-N \g{-N} \g+N \g{+N}
    Quote,        // \Q or \E
    Class,        // a whole bracket expression
    Quantifier,
    Open,         // the head of a group, "(" to the start of its contents
    Close,
    Alternation,
    Option,       // an option setting such as (?i) or (?-s)
    Other,        // comments, callouts, verbs, calls, named references
};

// What an Open token starts, as far as where a pattern first consumes is concerned.
enum class Assertion : std::uint8_t { None, PositiveLookahead, Other };

struct Token {
    Tok kind = Tok::Literal;
    Assertion assertion = Assertion::None;  // Open tokens
    bool quoted = false;
    // Case-insensitive matching is in effect (for literals).
    bool caseless = true;
    // DigitEscape read as a back-reference (else an octal escape, or a literal digit
    // when the run is too long for a group number and starts with 8 or 9).
    bool backref = false;
    bool relative = false;  // GNumber written with a sign
    std::uint32_t depth = 0;        // group nesting at the token's start
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t groups_before = 0;  // capture groups opened before the token
    std::int64_t number = 0;        // DigitEscape/GNumber value (signed when relative)
};

struct Structure {
    std::vector<Token> tokens;
    std::size_t groups = 0;
    // False for constructs the lexer does not follow: extended mode, unknown (? forms,
    // unterminated names, braces or comments.
    bool modelled = true;
    // A ')' without its '(', a group or class left open, \Q left open, a trailing
    // backslash: the text does not stand on its own as an alternative.
    bool unbalanced = false;
    // The text ends inside \Q...: whatever follows it is quoted too.
    bool quote_open = false;
    // Subroutine calls, recursion and conditions on group numbers or recursion: their
    // meaning depends on the whole pattern, so a merge would change it.
    bool has_calls = false;
    // Backtracking verbs act on the alternatives around them.
    bool has_verbs = false;
    // (?n) changes which parentheses capture in text the merger counts on its own.
    bool sets_no_auto_capture = false;
    // A reference to a group number or name the text does not have (PCRE2 refuses
    // the text alone, but in a merged pattern the reference could find a group).
    bool bad_reference = false;
};

class Lexer {
public:
    // Without `keep_tokens` only the group count is worked out.
    Lexer(std::string_view text, std::size_t groups_before, bool keep_tokens)
        : t_(text), groups_(groups_before), keep_tokens_(keep_tokens) {
        frames_.push_back(Frame{});
        if (keep_tokens_) out_.tokens.reserve(text.size() / 4 + 4);
    }

    Structure run() {
        while (pos_ < t_.size()) step();
        flush_literal();
        if (quote_open_ || frames_.size() > 1) out_.unbalanced = true;
        out_.quote_open = quote_open_;
        out_.groups = groups_;
        if (keep_tokens_) check_references();
        return std::move(out_);
    }

private:
    struct Frame {
        bool caseless = true;
        bool no_capture = false;
        bool branch_reset = false;
        std::size_t reset_group = 0;
        std::size_t max_group = 0;
    };

    Frame& top() { return frames_.back(); }
    std::uint32_t depth() const { return static_cast<std::uint32_t>(frames_.size() - 1); }

    Token make(Tok kind, std::size_t start, std::size_t end) const {
        Token tok;
        tok.kind = kind;
        tok.quoted = quote_open_;
        tok.caseless = frames_.back().caseless;
        tok.depth = depth();
        tok.start = start;
        tok.end = end;
        tok.groups_before = groups_;
        return tok;
    }

    void push(const Token& tok) {
        if (keep_tokens_) out_.tokens.push_back(tok);
    }

    void flush_literal() {
        if (literal_start_ == std::string_view::npos) return;
        Token tok = make(Tok::Literal, literal_start_, pos_);
        tok.quoted = literal_quoted_;
        push(tok);
        literal_start_ = std::string_view::npos;
    }

    void literal_byte() { literal_until(pos_ + 1); }

    void literal_until(std::size_t end) {
        if (literal_start_ != std::string_view::npos && literal_quoted_ != quote_open_) flush_literal();
        if (literal_start_ == std::string_view::npos) {
            literal_start_ = pos_;
            literal_quoted_ = quote_open_;
        }
        pos_ = end;
    }

    void emit(Tok kind, std::size_t end) {
        flush_literal();
        push(make(kind, pos_, end));
        pos_ = end;
    }

    // End of a "{...}", "<...>" or "'...'" body that starts at `open`, or npos.
    std::size_t closer_end(std::size_t open) const {
        const char close = t_[open] == '{' ? '}' : t_[open] == '<' ? '>' : '\'';
        const std::size_t at = t_.find(close, open + 1);
        return at == std::string_view::npos ? at : at + 1;
    }

    void step() {
        const char c = t_[pos_];
        if (quote_open_) {
            if (c == '\\' && pos_ + 1 < t_.size() && t_[pos_ + 1] == 'E') {
                emit(Tok::Quote, pos_ + 2);
                quote_open_ = false;
            } else {
                literal_until(std::min(t_.find('\\', pos_ + 1), t_.size()));
            }
            return;
        }
        switch (c) {
            case '\\': escape(); return;
            case '[': bracket(); return;
            case '(': group_open(); return;
            case ')': group_close(); return;
            case '|': alternation(); return;
            case '*':
            case '+':
            case '?': quantifier(pos_ + 1); return;
            case '{': {
                const std::size_t end = counted_repeat_end(pos_);
                if (end != 0) {
                    quantifier(end);
                } else {
                    literal_byte();
                }
                return;
            }
            default: literal_until(std::min(t_.find_first_of(SPECIAL, pos_ + 1), t_.size())); return;
        }
    }

    static constexpr std::string_view SPECIAL = "\\[()|*+?{";

    // End of a counted repeat {n}, {n,} or {n,m} at `open`, or 0 when the brace is a
    // literal there.
    std::size_t counted_repeat_end(std::size_t open) const {
        std::size_t p = open + 1;
        const auto digits = [&] {
            const std::size_t from = p;
            while (p < t_.size() && is_ascii_digit(t_[p])) ++p;
            return p > from;
        };
        if (!digits()) return 0;
        if (p < t_.size() && t_[p] == '}') return p + 1;
        if (p >= t_.size() || t_[p] != ',') return 0;
        ++p;
        digits();
        return p < t_.size() && t_[p] == '}' ? p + 1 : 0;
    }

    void quantifier(std::size_t end) {
        if (end < t_.size() && (t_[end] == '+' || t_[end] == '?')) ++end;
        emit(Tok::Quantifier, end);
    }

    void escape() {
        const std::size_t n = t_.size();
        if (pos_ + 1 >= n) {
            out_.unbalanced = true;
            emit(Tok::Escape, n);
            return;
        }
        const char e = t_[pos_ + 1];
        std::size_t end = pos_ + 2;
        switch (e) {
            case 'Q':
                emit(Tok::Quote, end);
                quote_open_ = true;
                return;
            case 'E': emit(Tok::Quote, end); return;
            case '1': case '2': case '3': case '4': case '5':
            case '6': case '7': case '8': case '9': digit_escape(); return;
            case '0':
                for (int k = 0; k < 2 && end < n && is_octal(t_[end]); ++k) ++end;
                break;
            case 'x':
                if (end < n && t_[end] == '{') {
                    end = closer_end(end);
                } else {
                    for (int k = 0; k < 2 && end < n && utils::is_ascii_hex_digit(t_[end]); ++k) ++end;
                }
                break;
            case 'o':
            case 'p':
            case 'P':
                if (end < n && t_[end] == '{') {
                    end = closer_end(end);
                } else if (e != 'o' && end < n) {
                    ++end;
                }
                break;
            case 'c':
                // \c takes the next byte whatever it is, even a '|' or ')' that a merge adds.
                if (end < n) {
                    ++end;
                } else {
                    out_.unbalanced = true;
                }
                break;
            case 'k':
                if (end < n && (t_[end] == '{' || t_[end] == '<' || t_[end] == '\'')) {
                    const std::size_t name_start = end + 1;
                    end = closer_end(end);
                    if (end != std::string_view::npos) {
                        referenced_.push_back(t_.substr(name_start, end - 1 - name_start));
                    }
                }
                break;
            case 'g': g_escape(); return;
            default: break;
        }
        if (end == std::string_view::npos) {
            out_.modelled = false;
            end = n;
        }
        emit(Tok::Escape, end);
    }

    // Outside a class PCRE2 reads the whole digit run as a decimal number: a
    // back-reference when below 10, starting with 8 or 9, or not above the groups
    // opened so far; otherwise up to three octal digits.
    void digit_escape() {
        const std::size_t first = pos_ + 1;
        std::size_t p = first;
        std::int64_t value = 0;
        bool fits = true;
        while (p < t_.size() && is_ascii_digit(t_[p])) {
            if (fits) {
                value = value * 10 + (t_[p] - '0');
                if (value > MAX_GROUP_NUMBER) fits = false;
            }
            ++p;
        }
        flush_literal();
        Token tok = make(Tok::DigitEscape, pos_, p);
        tok.number = fits ? value : 0;
        tok.backref = fits && (value < 10 || t_[first] >= '8' || value <= static_cast<std::int64_t>(groups_));
        push(tok);
        pos_ = p;
    }

    void g_escape() {
        const std::size_t n = t_.size();
        std::size_t p = pos_ + 2;
        if (p < n && (t_[p] == '<' || t_[p] == '\'')) {
            const std::size_t end = closer_end(p);
            out_.has_calls = true;
            if (end == std::string_view::npos) {
                out_.modelled = false;
                emit(Tok::Other, n);
            } else {
                emit(Tok::Other, end);
            }
            return;
        }
        const bool braced = p < n && t_[p] == '{';
        std::size_t body = braced ? p + 1 : p;
        const std::size_t body_end = braced ? t_.find('}', body) : n;
        if (braced && body_end == std::string_view::npos) {
            out_.modelled = false;
            emit(Tok::Escape, n);
            return;
        }
        std::size_t q = body;
        const bool sign = q < body_end && (t_[q] == '-' || t_[q] == '+');
        if (sign) ++q;
        const std::size_t digits_start = q;
        std::int64_t value = 0;
        while (q < body_end && is_ascii_digit(t_[q])) {
            if (value <= MAX_GROUP_NUMBER) value = value * 10 + (t_[q] - '0');
            ++q;
        }
        const bool numeric = q > digits_start && (!braced || q == body_end);
        if (!numeric) {
            // A name (\g{name}) or a malformed form that PCRE2 refuses anyway.
            if (braced) referenced_.push_back(t_.substr(body, body_end - body));
            emit(Tok::Escape, braced ? body_end + 1 : pos_ + 2);
            return;
        }
        flush_literal();
        Token tok = make(Tok::GNumber, pos_, braced ? body_end + 1 : q);
        tok.relative = sign;
        tok.number = (sign && t_[body] == '-') ? -value : value;
        push(tok);
        pos_ = tok.end;
    }

    // PCRE2's bracket expressions: a ']' right after '[' or '[^' is a member, escapes
    // and \Q...\E take their bytes, and [:name:] items carry their own ']'.
    void bracket() {
        const std::size_t n = t_.size();
        std::size_t p = pos_ + 1;
        if (p < n && t_[p] == '^') ++p;
        if (p < n && t_[p] == ']') ++p;
        bool quoted = false;
        while (p < n) {
            const char c = t_[p];
            if (quoted) {
                if (c == '\\' && p + 1 < n && t_[p + 1] == 'E') {
                    quoted = false;
                    p += 2;
                } else {
                    ++p;
                }
                continue;
            }
            if (c == '\\') {
                if (p + 1 < n && t_[p + 1] == 'Q') quoted = true;
                p += 2;
                continue;
            }
            if (c == '[' && p + 1 < n && (t_[p + 1] == ':' || t_[p + 1] == '.' || t_[p + 1] == '=')) {
                const std::size_t item_end = posix_item_end(p);
                if (item_end != 0) {
                    p = item_end;
                    continue;
                }
            }
            if (c == ']') {
                emit(Tok::Class, p + 1);
                return;
            }
            ++p;
        }
        out_.unbalanced = true;
        emit(Tok::Class, n);
    }

    // End of a [:name:] item at `open` ('['), or 0 when it is not one.
    std::size_t posix_item_end(std::size_t open) const {
        const char terminator = t_[open + 1];
        for (std::size_t p = open + 2; p < t_.size(); ++p) {
            const char c = t_[p];
            const char next = p + 1 < t_.size() ? t_[p + 1] : '\0';
            if (c == '\\' && (next == ']' || next == '\\')) {
                ++p;
            } else if ((c == '[' && next == terminator) || c == ']') {
                return 0;
            } else if (c == terminator && next == ']') {
                return p + 2;
            }
        }
        return 0;
    }

    void open_group(std::size_t head_end, bool capturing, bool branch_reset, const Frame& options,
                    Assertion assertion = Assertion::None) {
        emit(Tok::Open, head_end);
        if (keep_tokens_) out_.tokens.back().assertion = assertion;
        if (capturing) ++groups_;
        Frame frame = options;
        frame.branch_reset = branch_reset;
        frame.reset_group = groups_;
        frame.max_group = groups_;
        frames_.push_back(frame);
    }

    // Skips to the ')' that ends a parenthesised item with no nested groups.
    void item_to_close(Tok kind) {
        const std::size_t close = t_.find(')', pos_);
        if (close == std::string_view::npos) {
            out_.modelled = false;
            emit(kind, t_.size());
        } else {
            emit(kind, close + 1);
        }
    }

    void group_open() {
        const std::size_t n = t_.size();
        const std::size_t q = pos_ + 2;
        if (pos_ + 1 >= n || (t_[pos_ + 1] != '?' && t_[pos_ + 1] != '*')) {
            open_group(pos_ + 1, !top().no_capture, false, top());
            return;
        }
        if (t_[pos_ + 1] == '*') {
            std::size_t p = q;
            while (p < n && (is_ascii_alpha(t_[p]) || t_[p] == '_')) ++p;
            const bool assertion = p > q && p < n && t_[p] == ':' &&
                                   std::all_of(t_.begin() + static_cast<std::ptrdiff_t>(q),
                                               t_.begin() + static_cast<std::ptrdiff_t>(p), is_lower_or_underscore);
            if (assertion) {
                const std::string_view name = t_.substr(q, p - q);
                const bool lookahead = name == "pla" || name == "positive_lookahead" || name == "napla" ||
                                       name == "non_atomic_positive_lookahead";
                const bool other = name == "plb" || name == "positive_lookbehind" || name == "nla" ||
                                   name == "negative_lookahead" || name == "nlb" || name == "negative_lookbehind" ||
                                   name == "naplb" || name == "non_atomic_positive_lookbehind";
                open_group(p + 1, false, false, top(),
                           lookahead ? Assertion::PositiveLookahead : other ? Assertion::Other : Assertion::None);
                return;
            }
            out_.has_verbs = true;
            item_to_close(Tok::Other);
            return;
        }
        if (q >= n) {
            out_.modelled = false;
            emit(Tok::Other, n);
            return;
        }
        const char c = t_[q];
        const char next = q + 1 < n ? t_[q + 1] : '\0';
        switch (c) {
            case '#': item_to_close(Tok::Other); return;
            case ':':
            case '>': open_group(q + 1, false, false, top()); return;
            case '=': open_group(q + 1, false, false, top(), Assertion::PositiveLookahead); return;
            case '!': open_group(q + 1, false, false, top(), Assertion::Other); return;
            case '|': open_group(q + 1, false, true, top()); return;
            case '<':
                if (next == '=' || next == '!') {
                    open_group(q + 2, false, false, top(), Assertion::Other);
                } else {
                    named_group(q + 1, '>');
                }
                return;
            case '\'': named_group(q + 1, '\''); return;
            case 'P':
                if (next == '<') {
                    named_group(q + 2, '>');
                } else if (next == '=' || next == '>') {
                    if (next == '>') out_.has_calls = true;
                    const std::size_t close = t_.find(')', q + 2);
                    if (next == '=' && close != std::string_view::npos) {
                        referenced_.push_back(t_.substr(q + 2, close - q - 2));
                    }
                    item_to_close(Tok::Other);
                } else {
                    unknown_group();
                }
                return;
            case '&':
            case 'R':
                out_.has_calls = true;
                item_to_close(Tok::Other);
                return;
            case '(': condition(q + 1); return;
            case 'C': callout(q + 1); return;
            default: break;
        }
        if (is_ascii_digit(c) || ((c == '+' || c == '-') && is_ascii_digit(next))) {
            out_.has_calls = true;
            item_to_close(Tok::Other);
            return;
        }
        option_item(q);
    }

    void unknown_group() {
        out_.modelled = false;
        open_group(pos_ + 2, false, false, top());
    }

    void named_group(std::size_t name_start, char close) {
        const std::size_t end = t_.find(close, name_start);
        if (end == std::string_view::npos || end == name_start ||
            !std::all_of(t_.begin() + static_cast<std::ptrdiff_t>(name_start),
                         t_.begin() + static_cast<std::ptrdiff_t>(end), is_name_char)) {
            unknown_group();
            return;
        }
        defined_.push_back(t_.substr(name_start, end - name_start));
        open_group(end + 1, true, false, top());
    }

    void condition(std::size_t body) {
        const std::size_t n = t_.size();
        if (body < n && (t_[body] == '?' || t_[body] == '*')) {
            // An assertion condition: the assertion follows as a group of its own.
            open_group(body, false, false, top());
            return;
        }
        const std::size_t close = t_.find(')', body);
        if (close == std::string_view::npos) {
            out_.modelled = false;
            emit(Tok::Other, n);
            return;
        }
        const std::string_view cond = t_.substr(body, close - body);
        const std::size_t digits_from = !cond.empty() && (cond[0] == '+' || cond[0] == '-') ? 1 : 0;
        const std::string_view digits = cond.substr(digits_from);
        const bool numbered = !digits.empty() && std::all_of(digits.begin(), digits.end(), is_ascii_digit);
        if (numbered || (!cond.empty() && cond[0] == 'R')) {
            out_.has_calls = true;
        } else if (cond.size() >= 2 && (cond[0] == '<' || cond[0] == '\'')) {
            referenced_.push_back(cond.substr(1, cond.size() - 2));
        } else if (cond != "DEFINE" && !cond.starts_with("VERSION")) {
            referenced_.push_back(cond);
        }
        open_group(close + 1, false, false, top());
    }

    void callout(std::size_t p) {
        const std::size_t n = t_.size();
        if (p < n && std::string_view("`'\"^%#${").find(t_[p]) != std::string_view::npos) {
            const char close = t_[p] == '{' ? '}' : t_[p];
            std::size_t q = p + 1;
            while (q < n) {
                if (t_[q] == close) {
                    if (q + 1 < n && t_[q + 1] == close) {
                        q += 2;
                        continue;
                    }
                    break;
                }
                ++q;
            }
            p = q + 1;
        } else {
            while (p < n && is_ascii_digit(t_[p])) ++p;
        }
        if (p >= n || t_[p] != ')') {
            out_.modelled = false;
            emit(Tok::Other, std::min(p, n));
            return;
        }
        emit(Tok::Other, p + 1);
    }

    // (?imnsxJU-imnsx^) settings and (?flags: groups.
    void option_item(std::size_t p) {
        const std::size_t n = t_.size();
        Frame options = top();
        bool unset = false;
        for (; p < n; ++p) {
            const char c = t_[p];
            if (c == ')' || c == ':') break;
            switch (c) {
                case '-': unset = true; break;
                case '^':
                    options.caseless = false;
                    options.no_capture = false;
                    break;
                case 'i': options.caseless = !unset; break;
                case 'n':
                    options.no_capture = !unset;
                    if (!unset) out_.sets_no_auto_capture = true;
                    break;
                case 'x':
                    if (!unset) out_.modelled = false;
                    break;
                case 'm':
                case 's':
                case 'J':
                case 'U': break;
                default:
                    unknown_group();
                    return;
            }
        }
        if (p >= n) {
            unknown_group();
            return;
        }
        if (t_[p] == ':') {
            open_group(p + 1, false, false, options);
            return;
        }
        emit(Tok::Option, p + 1);
        // A setting lasts to the end of the group it is in, across its later branches.
        const bool reset = top().branch_reset;
        const std::size_t reset_group = top().reset_group;
        const std::size_t max_group = top().max_group;
        top() = options;
        top().branch_reset = reset;
        top().reset_group = reset_group;
        top().max_group = max_group;
    }

    void group_close() {
        if (frames_.size() == 1) {
            out_.unbalanced = true;
            emit(Tok::Close, pos_ + 1);
            return;
        }
        emit(Tok::Close, pos_ + 1);
        const Frame closed = top();
        frames_.pop_back();
        if (closed.branch_reset) groups_ = std::max(groups_, closed.max_group);
    }

    void alternation() {
        emit(Tok::Alternation, pos_ + 1);
        Frame& frame = top();
        if (frame.branch_reset) {
            frame.max_group = std::max(frame.max_group, groups_);
            groups_ = frame.reset_group;
        }
    }

    void check_references() {
        for (const Token& tok : out_.tokens) {
            std::int64_t target = 0;
            if (tok.kind == Tok::DigitEscape && tok.backref) {
                target = tok.number;
            } else if (tok.kind == Tok::GNumber) {
                target = absolute_reference(tok);
            } else {
                continue;
            }
            if (target < 1 || target > static_cast<std::int64_t>(out_.groups)) out_.bad_reference = true;
        }
        for (std::string_view name : referenced_) {
            if (std::find(defined_.begin(), defined_.end(), name) == defined_.end()) out_.bad_reference = true;
        }
    }

public:
    static std::int64_t absolute_reference(const Token& tok) {
        if (!tok.relative) return tok.number;
        if (tok.number == 0) return 0;
        const auto before = static_cast<std::int64_t>(tok.groups_before);
        return tok.number < 0 ? before + tok.number + 1 : before + tok.number;
    }

private:
    std::string_view t_;
    std::size_t pos_ = 0;
    std::size_t groups_ = 0;
    bool quote_open_ = false;
    std::size_t literal_start_ = std::string_view::npos;
    bool literal_quoted_ = false;
    bool keep_tokens_ = true;
    std::vector<Frame> frames_;
    // Group names defined and referenced, to find references to names the text lacks.
    std::vector<std::string_view> defined_;
    std::vector<std::string_view> referenced_;
    Structure out_;
};

Structure analyse(std::string_view text, std::size_t groups_before = 0) {
    return Lexer(text, groups_before, true).run();
}

// True when a text may take part in a merge at a cut after `cut` bytes: the lexer
// follows all of it, it stands on its own, and the cut lies between two top-level
// items (not inside an escape such as \x41, a class, quoted text or a group, not
// before a quantifier), with no top-level '|' after it: in p(?:x|y|z) the '|' of
// "y|z" would no longer leave z free of the prefix.
bool mergeable_at(const Structure& st, std::size_t cut) {
    if (!st.modelled || st.unbalanced || st.has_calls || st.has_verbs || st.sets_no_auto_capture ||
        st.bad_reference) {
        return false;
    }
    const auto& tokens = st.tokens;
    auto it = std::upper_bound(tokens.begin(), tokens.end(), cut,
                               [](std::size_t at, const Token& tok) { return at < tok.start; });
    if (it == tokens.begin()) return false;
    --it;
    if (cut >= it->end || it->depth != 0 || it->quoted) return false;
    if (it->start == cut) {
        if (it->kind == Tok::Quantifier) return false;
    } else if (it->kind != Tok::Literal) {
        return false;
    }
    return std::none_of(it, tokens.end(),
                        [](const Token& tok) { return tok.kind == Tok::Alternation && tok.depth == 0; });
}

// PCRE2 10.42 takes the first code unit of a pattern from a leading lookahead and then
// looks for the pattern's required code unit only after that position, so it misses
// "b" with (?=b)(?:ab|b) although (?=b)b alone finds it. Merging can build that shape
// from patterns that were fine alone, so the prefix must consume something on every
// path before any lookahead, and by its end.
bool prefix_may_lead_with_lookahead(const Structure& st, std::string_view text, std::size_t prefix_len) {
    struct Level {
        bool branch_consumed = false;
        bool all_consumed = true;  // over the finished branches
    };
    std::vector<Level> levels(1);
    const auto consumed_on_path = [&] {
        return std::any_of(levels.begin(), levels.end(), [](const Level& l) { return l.branch_consumed; });
    };
    // Inside an assertion its contents consume nothing. A flag and a plain depth, not
    // an optional: GCC 12 at -O1 takes the optional's value for uninitialized.
    bool skipping = false;
    std::uint32_t skip_to_depth = 0;
    for (const Token& tok : st.tokens) {
        if (tok.start >= prefix_len) break;
        if (skipping) {
            if (tok.kind == Tok::Close && tok.depth == skip_to_depth + 1) skipping = false;
            continue;
        }
        const std::string_view bytes = text.substr(tok.start, tok.end - tok.start);
        switch (tok.kind) {
            case Tok::Open:
                if (tok.assertion != Assertion::None) {
                    if (tok.assertion == Assertion::PositiveLookahead && !consumed_on_path()) return true;
                    skip_to_depth = tok.depth;
                    skipping = true;
                } else {
                    levels.emplace_back();
                }
                break;
            case Tok::Close:
                if (levels.size() > 1) {
                    const Level inner = levels.back();
                    levels.pop_back();
                    if (inner.all_consumed && inner.branch_consumed) levels.back().branch_consumed = true;
                }
                break;
            case Tok::Alternation:
                levels.back().all_consumed = levels.back().all_consumed && levels.back().branch_consumed;
                levels.back().branch_consumed = false;
                break;
            case Tok::Literal:
                // A '^' counts too: PCRE2 then looks for line starts instead. '$' is zero-width.
                if (bytes.find_first_not_of('$') != std::string_view::npos) levels.back().branch_consumed = true;
                break;
            case Tok::Escape:
                if (bytes.size() != 2 || std::string_view("bBAzZGK").find(bytes[1]) == std::string_view::npos) {
                    levels.back().branch_consumed = true;
                }
                break;
            case Tok::Class:
            case Tok::DigitEscape:
            case Tok::GNumber: levels.back().branch_consumed = true; break;
            default: break;
        }
    }
    return !(levels.front().all_consumed && levels.front().branch_consumed);
}

// Per byte of the prefix: whether a byte of another pattern may differ from it in
// letter case there. Only literal letters under case-insensitive matching may; the
// bytes of escapes (\d vs \D), classes ([A-z] vs [a-z]), group heads and names, and
// everything under (?-i) must be equal.
std::vector<bool> case_free_bytes(const Structure& st, std::size_t prefix_len) {
    std::vector<bool> mask(prefix_len, false);
    for (const Token& tok : st.tokens) {
        if (tok.start >= prefix_len) break;
        if (tok.kind != Tok::Literal || !tok.caseless) continue;
        for (std::size_t i = tok.start; i < std::min(tok.end, prefix_len); ++i) mask[i] = true;
    }
    return mask;
}

bool ascii_case_equal(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool shares_prefix(std::string_view candidate, std::string_view prefix, const std::vector<bool>& case_free) {
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char a = candidate[i];
        const char b = prefix[i];
        if (a == b) continue;
        if (!case_free[i] || !is_ascii_alpha(a) || ascii_lower(a) != ascii_lower(b)) return false;
    }
    return true;
}

bool has_top_level_option(std::string_view text) {
    if (text.find("(?") == std::string_view::npos) return false;
    const Structure st = analyse(text);
    return std::any_of(st.tokens.begin(), st.tokens.end(),
                       [](const Token& tok) { return tok.kind == Tok::Option && tok.depth == 0 && !tok.quoted; });
}

bool compiles(const std::string& pattern) {
    // Compiled only as proof; the code is released at once.
    return pcre2_utils::Pcre2Code::create(pattern, true, true, true, false).has_value();
}

// Stable sort by the full Unicode lower-case form, each key computed once.
void sort_by_lowercase(std::vector<std::string>& list) {
    std::vector<std::string> keys;
    keys.reserve(list.size());
    for (const auto& text : list) keys.push_back(utils::to_lowercase_unicode(text));
    std::vector<std::size_t> order(list.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<std::string> sorted;
    sorted.reserve(list.size());
    for (std::size_t i : order) sorted.push_back(std::move(list[i]));
    list = std::move(sorted);
}

// One pass: each run of entries sharing an `atoms`-atom prefix becomes merged patterns.
std::vector<std::string> merge_pass(const std::vector<std::string>& list, std::size_t atoms) {
    std::vector<std::string> out;
    out.reserve(list.size());
    std::size_t i = 0;
    while (i < list.size()) {
        const std::string& s = list[i];
        const std::string_view prefix = atom_prefix(s, atoms);
        const std::size_t prefix_len = prefix.size();
        if (prefix_len == 0 || prefix_len >= s.size()) {
            out.push_back(s);
            ++i;
            continue;
        }
        // The analysis of s is needed only once a run forms; an s that cannot be
        // merged is passed on alone, and the run starts again after it.
        std::optional<Structure> s_structure;
        std::vector<bool> case_free;
        bool s_mergeable = true;
        const auto analyse_s = [&] {
            if (!s_structure) {
                s_structure = analyse(s);
                s_mergeable = mergeable_at(*s_structure, prefix_len) &&
                              !prefix_may_lead_with_lookahead(*s_structure, s, prefix_len);
                if (s_mergeable) case_free = case_free_bytes(*s_structure, prefix_len);
            }
            return s_mergeable;
        };
        std::string lower_prefix;
        bool lower_prefix_ready = false;

        std::vector<std::size_t> group{i};
        std::vector<std::size_t> unmerged;
        std::size_t l = i + 1;
        for (; l < list.size(); ++l) {
            const std::string& c = list[l];
            if (c.size() > prefix_len && ascii_case_equal(std::string_view(c).substr(0, prefix_len), prefix)) {
                if (!analyse_s()) break;
                if (shares_prefix(c, prefix, case_free)) {
                    const char after = c[prefix_len];
                    const bool quantified = after == '*' || after == '+' || after == '?' || after == '{';
                    if (quantified || !mergeable_at(analyse(c), prefix_len)) {
                        unmerged.push_back(l);
                    } else {
                        group.push_back(l);
                    }
                    continue;
                }
            }
            if (!lower_prefix_ready) {
                lower_prefix = utils::to_lowercase_unicode(prefix);
                lower_prefix_ready = true;
            }
            if (utils::to_lowercase_unicode(c).starts_with(lower_prefix)) {
                unmerged.push_back(l);
                continue;
            }
            break;
        }
        if (!s_mergeable || (group.size() == 1 && !unmerged.empty() && !analyse_s())) {
            out.push_back(s);
            ++i;
            continue;
        }

        if (group.size() > 1) {
            auto merged = merge_group_with_limit(list, group, prefix, prefix_len, MERGE_SIZE_LIMIT);
            for (auto& m : merged) out.push_back(std::move(m));
        } else {
            out.push_back(s);
        }
        for (std::size_t u : unmerged) out.push_back(list[u]);
        i = l;
    }
    return out;
}

void merge_passes(std::vector<std::string>& list) {
    for (std::size_t atoms : MERGE_PASS_ATOMS) list = merge_pass(list, atoms);
}

// True when `text` compiles and its last capture group is the one named `name`.
bool ends_with_named_group(const std::string& text, const std::string& name) {
    auto code = pcre2_utils::Pcre2Code::create(text, true, true, true, false);
    if (!code) return false;
    std::uint32_t captures = 0;
    if (pcre2_pattern_info(code->raw(), PCRE2_INFO_CAPTURECOUNT, &captures) != 0) return false;
    const int number = pcre2_substring_number_from_name(code->raw(), reinterpret_cast<PCRE2_SPTR>(name.c_str()));
    return number > 0 && static_cast<std::uint32_t>(number) == captures;
}

// The bare pattern an entry stands for under the "~...~msi" of the merged patterns:
// an entry in the delimited form gives its body, inside a group that turns off the
// options its flags leave off (so they reach neither a merged neighbour nor the id
// group); any other entry is its own body. An unterminated \Q of the body is closed
// first, and a trailing extended-mode comment gets a line feed, or the group's ")"
// would be quoted or commented out; leading start-of-pattern items stay in front.
std::string entry_body(const std::string& entry) {
    const auto parts = compiler::split_delimited(entry);
    if (!parts) return entry;
    std::string off;
    if (!parts->caseless) off += 'i';
    if (!parts->multiline) off += 'm';
    if (!parts->dotall) off += 's';
    if (off.empty()) return std::string(parts->body);
    // Items such as (*UTF) are only allowed at the very start: they stay before the group.
    std::size_t lead = 0;
    while (parts->body.substr(lead).starts_with("(*")) {
        const std::size_t close = parts->body.find(')', lead);
        if (close == std::string_view::npos) break;
        lead = close + 1;
    }
    const std::string_view head = parts->body.substr(0, lead);
    std::string body(parts->body.substr(lead));
    if (Lexer(body, 0, false).run().quote_open) body += "\\E";
    std::string scoped = fmt::format("{}(?-{}:{})", head, off, body);
    if (!compiles(scoped)) {
        std::string with_lf = fmt::format("{}(?-{}:{}\n)", head, off, body);
        if (compiles(with_lf)) return with_lf;
    }
    return scoped;
}

// The entry's pattern with its id group appended, or why the entry cannot carry one.
// Appended as plain text, the group is read in whatever state the entry leaves
// PCRE2: after an unterminated \Q it would be quoted text (the signature could never
// match), after an unclosed comment its ")" would end the comment (the entry would
// become the empty pattern and match every file). An entry that does not compile on
// its own is dropped here rather than later, so it cannot hold up its merge group.
// Costs a compile or two per entry, next to the merge's compiles.
std::expected<std::string, std::string> with_id_group(const std::string& entry, std::uint32_t id) {
    const std::string pattern = entry_body(entry);
    if (auto alone = pcre2_utils::Pcre2Code::create(pattern, true, true, true, false); !alone) {
        logging::trace(LOG_TARGET, "Failed to compile pattern (id {:08x}): {}", id, alone.error());
        return std::unexpected(fmt::format("it does not compile: {}", alone.error()));
    }
    std::string text = pattern;
    if (Lexer(pattern, 0, false).run().quote_open) text += "\\E";
    const std::string name = fmt::format("X{:08x}", id);
    const std::string group = fmt::format("(?<{}>)", name);
    if (ends_with_named_group(text + group, name)) return text + group;
    // A "#" comment of extended mode runs to the line end; there a line feed is
    // white space that the pattern ignores.
    text += '\n';
    if (ends_with_named_group(text + group, name)) return text + group;
    logging::trace(LOG_TARGET, "Pattern (id {:08x}) does not keep its id group; skipped", id);
    return std::unexpected(std::string("it cannot carry its id group"));
}

}  // namespace

std::vector<std::string> optimize_list(const std::vector<std::string>& list, std::vector<DroppedEntry>* dropped) {
    std::vector<std::string> entries;
    entries.reserve(list.size());
    for (const auto& entry : list) {
        if (utils::trim_unicode_whitespace(entry).empty()) continue;
        const std::uint32_t id = utils::crc32(entry);
        auto tagged = with_id_group(entry, id);
        if (tagged) {
            entries.push_back(std::move(*tagged));
        } else if (dropped != nullptr) {
            dropped->push_back({.id = id, .entry = entry, .reason = std::move(tagged.error())});
        }
    }
    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    sort_by_lowercase(entries);
    // Already in the order the merge passes start from.
    merge_passes(entries);
    for (auto& entry : entries) entry = fmt::format("~{}~msi", entry);
    return entries;
}

void opt_merge_prefixes(std::vector<std::string>& list) {
    if (list.empty()) return;
    if (list.size() >= 2) sort_by_lowercase(list);
    merge_passes(list);
}

std::vector<std::string> merge_group_with_limit(const std::vector<std::string>& list,
                                                const std::vector<std::size_t>& group,
                                                std::string_view prefix, std::size_t prefix_len,
                                                std::size_t limit) {
    const std::size_t prefix_groups = count_groups(prefix);
    std::vector<std::string> out;
    std::vector<std::string> batch;
    std::size_t offset = 0;
    std::size_t estimated = prefix_len;
    bool first = true;

    // False when the merged batch does not compile.
    const auto flush = [&] {
        if (batch.empty()) return true;
        auto merged = build_merged_pattern(prefix, batch);
        batch.clear();
        if (!compiles(*merged)) return false;
        out.push_back(std::move(*merged));
        return true;
    };
    const auto retry = [&] {
        if (limit > MERGE_MIN_HALVING_LIMIT) {
            return merge_group_with_limit(list, group, prefix, prefix_len, limit / 2);
        }
        std::vector<std::string> members;
        members.reserve(group.size());
        for (std::size_t idx : group) members.push_back(list[idx]);
        return members;
    };

    for (std::size_t idx : group) {
        const std::string& member = list[idx];
        if (member.size() > limit) {
            out.push_back(member);
            continue;
        }
        const std::string_view suffix = std::string_view(member).substr(prefix_len);
        const std::size_t g = first ? count_groups(member) : count_groups(suffix);
        const std::size_t new_len = estimated + suffix.size();
        if (new_len <= limit) {
            batch.push_back(recalculate_backrefs(suffix, prefix_groups, offset, g, first));
            estimated = new_len;
            offset += g;
        } else {
            if (!flush()) return retry();
            batch.emplace_back(suffix);
            estimated = member.size();
            offset = prefix_groups + g;
        }
        first = false;
    }
    if (!flush()) return retry();
    return out;
}

std::optional<std::string> build_merged_pattern(std::string_view prefix, const std::vector<std::string>& suffixes) {
    if (suffixes.empty()) return std::nullopt;
    std::string merged(prefix);
    if (suffixes.size() == 1) {
        merged += suffixes.front();
        return merged;
    }
    merged += "(?:";
    for (std::size_t i = 0; i < suffixes.size(); ++i) {
        if (i > 0) merged += '|';
        // A top-level option setting would carry on into the later alternatives;
        // its own group ends it where its pattern ended.
        const bool wrap = i + 1 < suffixes.size() && has_top_level_option(suffixes[i]);
        if (wrap) merged += "(?:";
        merged += suffixes[i];
        if (wrap) merged += ')';
    }
    merged += ')';
    return merged;
}

std::string recalculate_backrefs(std::string_view suffix, std::size_t prefix_groups, std::size_t offset,
                                 std::size_t suffix_groups, bool keep) {
    // Without a backslash there is no reference and no octal escape.
    if (keep || suffix.find('\\') == std::string_view::npos) return std::string(suffix);
    const Structure st = analyse(suffix, prefix_groups);
    const auto low = static_cast<std::int64_t>(prefix_groups);
    const auto high = static_cast<std::int64_t>(prefix_groups + suffix_groups);
    const auto shift = static_cast<std::int64_t>(offset) - low;
    const auto own_group = [&](std::int64_t n) { return n > low && n <= high; };

    std::string out;
    out.reserve(suffix.size() + 8);
    for (const Token& tok : st.tokens) {
        const std::string_view text = suffix.substr(tok.start, tok.end - tok.start);
        if (tok.kind == Tok::DigitEscape) {
            if (tok.backref) {
                if (!own_group(tok.number)) {
                    out += text;
                    continue;
                }
                const std::int64_t renumbered = tok.number + shift;
                const std::int64_t opened = static_cast<std::int64_t>(tok.groups_before) + shift;
                const std::string digits = std::to_string(renumbered);
                // The plain form stays a reference only where PCRE2 reads it as one.
                if (renumbered < 10 || digits[0] >= '8' || renumbered <= opened) {
                    out += '\\';
                    out += digits;
                } else {
                    out += fmt::format("\\g{{{}}}", renumbered);
                }
                continue;
            }
            // Not a reference here: an octal escape, or a literal digit run when it
            // starts with 8 or 9. Written so that added groups cannot make it one.
            const std::string_view run = text.substr(1);
            if (run[0] >= '8') {
                out += run;
                continue;
            }
            std::size_t octal = 0;
            while (octal < 3 && octal < run.size() && is_octal(run[octal])) ++octal;
            out += fmt::format("\\o{{{}}}", run.substr(0, octal));
            out += run.substr(octal);
            continue;
        }
        if (tok.kind == Tok::GNumber) {
            const std::int64_t target = Lexer::absolute_reference(tok);
            if (own_group(target)) {
                out += fmt::format("\\g{{{}}}", target + shift);
            } else if (tok.relative && target >= 1 && target <= low) {
                // Counted from here, a relative reference into the prefix would also
                // count the groups of the alternatives before this one.
                out += fmt::format("\\g{{{}}}", target);
            } else {
                out += text;
            }
            continue;
        }
        out += text;
    }
    return out;
}

std::size_t count_groups(std::string_view text) {
    if (text.find('(') == std::string_view::npos) return 0;
    return Lexer(text, 0, false).run().groups;
}

Quantifier extract_quantifier(std::string_view pattern, std::size_t pos) {
    if (pos >= pattern.size()) return {};
    std::size_t end = pos;
    const char c = pattern[pos];
    if (c == '*' || c == '+' || c == '?') {
        end = pos + 1;
    } else if (c == '{') {
        const std::size_t close = pattern.find('}', pos + 1);
        if (close == std::string_view::npos) return Quantifier{{}, 0, true};
        end = close + 1;
    } else {
        return {};
    }
    if (end < pattern.size() && (pattern[end] == '?' || pattern[end] == '+')) ++end;
    return Quantifier{pattern.substr(pos, end - pos), end - pos, false};
}

namespace {

// A bracket expression inside a group: to the first ']' that no backslash takes.
std::size_t inner_bracket_end(std::string_view pattern, std::size_t open) {
    std::size_t p = open + 1;
    while (p < pattern.size()) {
        if (pattern[p] == '\\') {
            p += 2;
        } else if (pattern[p] == ']') {
            return p + 1;
        } else {
            ++p;
        }
    }
    return pattern.size();
}

std::size_t group_atom_end(std::string_view pattern, std::size_t open) {
    std::size_t depth = 0;
    std::size_t p = open;
    while (p < pattern.size()) {
        const char c = pattern[p];
        if (c == '\\') {
            p += 2;
            continue;
        }
        if (c == '[') {
            p = inner_bracket_end(pattern, p);
            continue;
        }
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            --depth;
            if (depth == 0) return p + 1;
        }
        ++p;
    }
    return pattern.size();
}

std::size_t bracket_atom_end(std::string_view pattern, std::size_t open) {
    std::size_t p = open + 1;
    if (p < pattern.size() && pattern[p] == '^') ++p;
    if (p < pattern.size() && pattern[p] == ']') ++p;
    return inner_bracket_end(pattern, p - 1);
}

}  // namespace

std::string_view atom_prefix(std::string_view pattern, std::size_t atoms) {
    const std::size_t n = pattern.size();
    std::size_t pos = 0;
    for (std::size_t taken = 0; pos < n && taken < atoms; ++taken) {
        const char c = pattern[pos];
        std::size_t end = 0;
        bool quantifiable = true;
        if (c == '(') {
            end = group_atom_end(pattern, pos);
        } else if (c == '[') {
            end = bracket_atom_end(pattern, pos);
        } else if (c == '\\') {
            if (pos + 1 == n) {
                end = n;
                quantifiable = false;
            } else {
                end = pos + 1 + char_len(pattern, pos + 1);
                if (is_octal(pattern[pos + 1])) {
                    // Up to two more octal digits, each only when a character follows it.
                    for (int k = 0; k < 2 && end + 1 < n && is_octal(pattern[end]); ++k) ++end;
                }
            }
        } else {
            end = pos + char_len(pattern, pos);
        }
        if (quantifiable) {
            const Quantifier q = extract_quantifier(pattern, end);
            if (q.unclosed_brace) return pattern;
            end += q.length;
        }
        pos = std::min(end, n);
    }
    return pattern.substr(0, pos);
}

}  // namespace signatures::pattern_merger
