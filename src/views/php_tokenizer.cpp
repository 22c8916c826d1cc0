#include "views/php_tokenizer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "deobfuscator/helpers/replacements.hpp"
#include "deobfuscator/helpers/string_ops.hpp"
#include "pcre2_utils/quick.hpp"
#include "views/byte_scan.hpp"
#include "views/normalize.hpp"
#include "utils/text.hpp"
#include "utils/utf8_scan.hpp"

namespace views::php_tokenizer {

namespace {

using pcre2_utils::GroupList;

constexpr std::string_view HALT_COMPILER = "__halt_compiler";

// Tab, LF, FF, CR, space: the lexer's white space (vertical tab is not).
constexpr bool is_token_ws(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Bytes 9 to 13 and space: the scanning view's white space.
constexpr bool is_byte_ws(unsigned char c) { return (c >= 9 && c <= 13) || c == ' '; }

constexpr bool is_label_byte(unsigned char c) { return utils::is_ascii_alnum(static_cast<char>(c)) || c == '_'; }

using utils::ascii_lower;

constexpr auto OPERATOR_TABLE = [] {
    std::array<bool, 256> table{};
    for (unsigned char c : std::string_view("!#$%&(),.;<=>?^_{}")) table[c] = true;
    return table;
}();

bool is_operator(char c) { return OPERATOR_TABLE[static_cast<unsigned char>(c)]; }

// The length a UTF-8 lead byte announces; continuation bytes are not checked, so
// invalid input is still stepped over in bounded strides.
constexpr std::size_t char_len(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

// `lower` must already be lower case.
bool equals_ascii_ci(std::string_view text, std::size_t pos, std::string_view lower) {
    return pos <= text.size() && utils::starts_with_ascii_ci(text.substr(pos), lower);
}

// First position at or after `from` where `lower` (lower case, starting with "__")
// occurs ignoring ASCII case. Names hold single '_' by the thousand, pairs rarely.
std::size_t find_ascii_ci(std::string_view text, std::string_view lower, std::size_t from) {
    while (from < text.size()) {
        const std::size_t pos = byte_scan::next_pair(text, from, '_');
        if (pos == text.size()) return std::string_view::npos;
        if (equals_ascii_ci(text, pos, lower)) return pos;
        from = pos + 1;
    }
    return std::string_view::npos;
}

// Per lexer state, the ASCII bytes at which something may happen; the lexer steps
// over every other character in one loop.
template <char... Stops>
inline constexpr std::array<bool, 128> STOP_TABLE = [] {
    std::array<bool, 128> table{};
    ((table[static_cast<unsigned char>(Stops)] = true), ...);
    return table;
}();

enum class LexState : std::uint8_t {
    Html,
    Code,
    SingleQuoted,
    DoubleQuoted,
    HeredocHeader,
    HeredocBody,
    LineComment,
    BlockComment,
};

// The kind of a segment still open when the input ends.
PhpTokenKind end_kind(LexState state) {
    switch (state) {
        case LexState::Html:
        case LexState::Code:
        case LexState::HeredocHeader:
            return PhpTokenKind::Code;
        case LexState::SingleQuoted:
        case LexState::DoubleQuoted:
        case LexState::HeredocBody:
        case LexState::LineComment:
            return PhpTokenKind::String;
        case LexState::BlockComment:
            return PhpTokenKind::Comment;
    }
    return PhpTokenKind::Code;
}

// Walks the tokens of `src` in order, handing each to the sink, without storing
// them: normalize and split_halt_compiler run on every file and need no token list.
// Sink: bool(const PhpToken&); false stops the walk.
//
// With MergeLoneSpaces, a single ' ' inside code right after code bytes of the same
// token (not ending in a space) stays in that token instead of making a white-space
// token of its own; for the normalisation, which keeps such a space as it stands,
// that is the same walk with fewer tokens.
template <class Sink, bool MergeLoneSpaces = false>
class Lexer {
public:
    Lexer(std::string_view src, Sink& sink) : s_(src), n_(src.size()), sink_(sink) {}

    void run() {
        // A state's steps repeat while it lasts, so that the dispatch below runs once
        // per change of state rather than once per step.
        while (i_ < n_ && !stopped_) {
            switch (state_) {
                case LexState::Html: repeat<LexState::Html, &Lexer::html>(); break;
                case LexState::Code: repeat<LexState::Code, &Lexer::code>(); break;
                case LexState::SingleQuoted: repeat<LexState::SingleQuoted, &Lexer::single_quoted>(); break;
                case LexState::DoubleQuoted: repeat<LexState::DoubleQuoted, &Lexer::double_quoted>(); break;
                case LexState::HeredocHeader: heredoc_header(); break;
                case LexState::HeredocBody: repeat<LexState::HeredocBody, &Lexer::heredoc_body>(); break;
                case LexState::LineComment: repeat<LexState::LineComment, &Lexer::line_comment>(); break;
                case LexState::BlockComment: repeat<LexState::BlockComment, &Lexer::block_comment>(); break;
            }
        }
        close(end_kind(state_), n_);
    }

private:
    template <LexState State, void (Lexer::*Step)()>
    void repeat() {
        while (state_ == State && i_ < n_ && !stopped_) (this->*Step)();
    }

    unsigned char at(std::size_t k) const { return static_cast<unsigned char>(s_[k]); }
    bool has(std::size_t k, char c) const { return k < n_ && s_[k] == c; }

    void emit(std::size_t start, std::size_t end, PhpTokenKind kind) {
        if (end > start && !stopped_) stopped_ = !sink_(PhpToken{start, end - start, kind});
    }
    // Ends the pending segment at `end`; the next one starts there.
    void close(PhpTokenKind kind, std::size_t end) {
        emit(seg_, end, kind);
        seg_ = end;
    }
    // A fixed token at the current position, then `next` with a fresh segment.
    void emit_fixed(std::size_t len, LexState next) {
        close(PhpTokenKind::Code, i_);
        emit(i_, i_ + len, PhpTokenKind::Code);
        i_ += len;
        seg_ = i_;
        state_ = next;
    }
    void advance() { i_ = std::min(n_, i_ + char_len(at(i_))); }
    // After a test of the 16 bytes at i_ whose hits (stops and non-ASCII bytes) are
    // `mask`: true with i_ at the first hit when that is a stop; else false with i_
    // past the 16 bytes or past the non-ASCII character hit.
    [[gnu::always_inline]] bool stop_at_hit(unsigned mask) {
        if (mask == 0) {
            i_ += 16;
            return false;
        }
        i_ += static_cast<std::size_t>(std::countr_zero(mask));
        const unsigned char c = at(i_);
        if (c < 0x80) return true;
        i_ = std::min(n_, i_ + char_len(c));
        return false;
    }

    // Repeated advance() up to the first ASCII byte in `stops`; true when one is
    // there. Non-ASCII bytes are never stops. `Stops` lists the table's bytes: 16
    // bytes at a time are tested against them, and the ASCII bytes before the first
    // hit or non-ASCII byte are the ones advance() would have stepped over singly.
    template <char... Stops>
    [[gnu::always_inline]] bool skip_to() {
        constexpr const std::array<bool, 128>& stops = STOP_TABLE<Stops...>;
#if defined(__SSE2__)
        while (i_ + 16 <= n_) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_.data() + i_));
            __m128i hits = v;  // the high bit marks a non-ASCII byte
            ((hits = _mm_or_si128(hits, _mm_cmpeq_epi8(v, _mm_set1_epi8(Stops)))), ...);
            if (stop_at_hit(static_cast<unsigned>(_mm_movemask_epi8(hits)))) return true;
        }
#endif
        while (i_ < n_) {
            const unsigned char c = at(i_);
            if (c < 0x80) {
                if (stops[c]) return true;
                ++i_;
            } else {
                i_ = std::min(n_, i_ + char_len(c));
            }
        }
        return false;
    }
    void skip_line() {
        const std::size_t nl = s_.find('\n', i_);
        i_ = nl == std::string_view::npos ? n_ : nl + 1;
    }

    static bool tag_follower(unsigned char c) { return is_token_ws(c) || c == '#' || c == '/'; }

    [[gnu::always_inline]] void html() {
        if (!skip_to<'<'>()) return;
        if (at(i_) == '<' && has(i_ + 1, '?')) {
            if (i_ + 5 <= n_ && equals_ascii_ci(s_, i_ + 2, "php") &&
                (i_ + 5 == n_ || tag_follower(at(i_ + 5)))) {
                emit_fixed(i_ + 5 < n_ && is_token_ws(at(i_ + 5)) ? 6 : 5, LexState::Code);
                return;
            }
            if (has(i_ + 2, '=')) {
                emit_fixed(3, LexState::Code);
                return;
            }
            if (i_ + 2 == n_ || tag_follower(at(i_ + 2))) {
                emit_fixed(2, LexState::Code);
                return;
            }
        }
        advance();
    }

    void open_segment(std::size_t skip, LexState next) {
        close(PhpTokenKind::Code, i_);
        i_ += skip;
        state_ = next;
    }

    // skip_to for the code state; with MergeLoneSpaces the spaces code() would keep
    // in their token are passed over in the same 16-byte test.
    [[gnu::always_inline]] bool skip_code() {
#if defined(__SSE2__)
        if constexpr (MergeLoneSpaces) {
            while (i_ + 16 <= n_) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_.data() + i_));
                const __m128i space = _mm_cmpeq_epi8(v, _mm_set1_epi8(' '));
                __m128i ws = space;
                for (const char c : {'\t', '\n', '\f', '\r'}) ws = _mm_or_si128(ws, _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
                __m128i hits = _mm_or_si128(v, ws);  // the high bit marks a non-ASCII byte
                for (const char c : {'"', '\'', '#', '/', '<', '?'}) {
                    hits = _mm_or_si128(hits, _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
                }
                const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
                const auto spaces = static_cast<unsigned>(_mm_movemask_epi8(space));
                const auto blanks = static_cast<unsigned>(_mm_movemask_epi8(ws));
                // The same test as code()'s, for all 16 at once: a space after a
                // byte that is not a space, before one that is no white space, and
                // not the first byte of its token.
                const unsigned next_blank = i_ + 16 < n_ && is_token_ws(at(i_ + 16)) ? 1u << 15 : 0;
                const unsigned prev_space = i_ > 0 && at(i_ - 1) == ' ' ? 1u : 0;
                unsigned lone = spaces & ~((blanks >> 1) | next_blank) & ~((spaces << 1) | prev_space);
                if (i_ == seg_) lone &= ~1u;
                if (stop_at_hit(mask & ~lone & 0xFFFFu)) return true;
            }
        }
#endif
        return skip_to<'"', '\'', '#', '/', '<', '?', '\t', '\n', '\f', '\r', ' '>();
    }

    [[gnu::always_inline]] void code() {
        if (!skip_code()) return;
        const unsigned char c = at(i_);
        if (is_token_ws(c)) {
            if constexpr (MergeLoneSpaces) {
                // The token must not end in a space already: one swallowed by a
                // multi-byte lead counts as the token's last space.
                if (c == ' ' && i_ > seg_ && at(i_ - 1) != ' ' && !(i_ + 1 < n_ && is_token_ws(at(i_ + 1)))) {
                    ++i_;
                    return;
                }
            }
            close(PhpTokenKind::Code, i_);
            std::size_t j = i_;
            while (j < n_ && is_token_ws(at(j))) ++j;
            emit(i_, j, PhpTokenKind::Whitespace);
            i_ = j;
            seg_ = j;
        } else if (c == '"') {
            open_segment(1, LexState::DoubleQuoted);
        } else if (c == '\'') {
            open_segment(1, LexState::SingleQuoted);
        } else if (c == '#' && !has(i_ + 1, '[')) {
            open_segment(1, LexState::LineComment);
        } else if (c == '/' && has(i_ + 1, '/')) {
            open_segment(2, LexState::LineComment);
        } else if (c == '/' && has(i_ + 1, '*')) {
            open_segment(2, LexState::BlockComment);
        } else if (c == '<' && has(i_ + 1, '<') && has(i_ + 2, '<')) {
            open_segment(3, LexState::HeredocHeader);
        } else if (c == '?' && has(i_ + 1, '>')) {
            emit_fixed(2, LexState::Html);
        } else {
            advance();
        }
    }

    void end_string() {
        ++i_;
        close(PhpTokenKind::String, i_);
        state_ = LexState::Code;
    }

    [[gnu::always_inline]] void single_quoted() {
        if (!skip_to<'\'', '\\'>()) return;
        const unsigned char c = at(i_);
        if (c == '\'') {
            end_string();
        } else if (c == '\\' && (has(i_ + 1, '\'') || has(i_ + 1, '\\'))) {
            i_ += 2;
        } else {
            advance();
        }
    }

    [[gnu::always_inline]] void double_quoted() {
        if (!skip_to<'"', '\\'>()) return;
        const unsigned char c = at(i_);
        if (c == '"') {
            end_string();
        } else if (c == '\\') {
            i_ = i_ + 1 < n_ ? std::min(n_, i_ + 1 + char_len(at(i_ + 1))) : n_;
        } else {
            advance();
        }
    }

    void heredoc_header() {
        const bool quoted = at(i_) == '\'' || at(i_) == '"';
        if (quoted) ++i_;
        const std::size_t label_start = i_;
        while (i_ < n_ && is_label_byte(at(i_))) ++i_;
        label_ = s_.substr(label_start, i_ - label_start);
        if (quoted && i_ < n_) ++i_;  // the closing quote, whatever byte stands there
        skip_line();
        state_ = LexState::HeredocBody;
    }

    [[gnu::always_inline]] void heredoc_body() {
        const std::size_t end = i_ + label_.size();
        if (s_.substr(i_, label_.size()) == label_ && end <= n_ &&
            (end == n_ || at(end) == '\n' || at(end) == '\r' || at(end) == ';')) {
            i_ = has(end, ';') ? end + 1 : end;
            close(PhpTokenKind::String, i_);
            state_ = LexState::Code;
            return;
        }
        skip_line();
    }

    [[gnu::always_inline]] void line_comment() {
        if (!skip_to<'\n', '\r', '?'>()) return;
        const unsigned char c = at(i_);
        if (c == '\n' || c == '\r') {
            close(PhpTokenKind::Comment, i_);  // the line end is code white space
            state_ = LexState::Code;
        } else if (c == '?' && has(i_ + 1, '>')) {
            close(PhpTokenKind::Comment, i_);
            emit_fixed(2, LexState::Html);
        } else {
            advance();
        }
    }

    [[gnu::always_inline]] void block_comment() {
        if (!skip_to<'*'>()) return;
        if (at(i_) == '*' && has(i_ + 1, '/')) {
            i_ += 2;
            close(PhpTokenKind::Comment, i_);
            state_ = LexState::Code;
        } else {
            advance();
        }
    }

    std::string_view s_;
    std::size_t n_;
    std::size_t i_ = 0;
    std::size_t seg_ = 0;
    LexState state_ = LexState::Html;
    std::string_view label_;
    Sink& sink_;
    bool stopped_ = false;
};

template <bool MergeLoneSpaces = false, class Sink>
void for_each_token(std::string_view src, Sink&& sink) {
    Lexer<std::remove_reference_t<Sink>, MergeLoneSpaces> lexer(src, sink);
    lexer.run();
}

// From `pos`, right after the name: white space, '(', white space, ')', white
// space, ';'.
bool halt_call_follows(std::string_view s, std::size_t pos) {
    const std::size_t n = s.size();
    auto skip_ws = [&] {
        while (pos < n && is_token_ws(static_cast<unsigned char>(s[pos]))) ++pos;
    };
    for (char bracket : {'(', ')'}) {
        skip_ws();
        if (pos + 1 >= n || s[pos] != bracket) return false;
        ++pos;
    }
    skip_ws();
    return pos < n && s[pos] == ';';
}

bool ends_with_space(std::string_view text) { return !text.empty() && text.back() == ' '; }

using utils::contains;

using utils::replace_literal_in_place;

bool has_adjacent_ws(std::string_view text) {
    std::size_t k = 1;
    // 64 bytes at a time, the last byte of each block carried into the next.
    for (std::uint64_t carry = 0; k - 1 + 64 <= text.size(); k += 64) {
        std::uint64_t at = 0;
        std::uint64_t spaces = 0;
        const std::uint64_t m = byte_scan::member_mask_64<byte_scan::BLANKS>(text, k - 1, at, spaces);
        if ((m & (m >> 1)) != 0 || (carry & m & 1) != 0) return true;
        carry = m >> 63;
    }
    // The block loop leaves k one past a block; the pair across its last byte is
    // looked at again below, which does no harm.
    if (k > 1) --k;
    for (; k < text.size(); ++k) {
        if (is_byte_ws(static_cast<unsigned char>(text[k])) &&
            is_byte_ws(static_cast<unsigned char>(text[k - 1]))) {
            return true;
        }
    }
    return false;
}

const std::optional<std::string>* group_at(const GroupList& groups, std::size_t k) {
    return k < groups.size() && groups[k] ? &groups[k] : nullptr;
}

std::string whole_match(const GroupList& groups) {
    const auto* whole = group_at(groups, 0);
    return whole ? **whole : std::string();
}

std::string quoted_char(std::uint32_t value) {
    return std::string{'\'', static_cast<char>(value), '\''};
}

constexpr std::string_view CHR_PATTERN = R"((?i)\bchr\s*\(\s*([0-9a-fA-Fx^]+)\s*\))";

// chr(N) and chr(A^B) with an ASCII result become that character in single quotes.
std::string chr_call_replacement(const GroupList& groups) {
    const auto* arg_group = group_at(groups, 1);
    const std::string_view arg = arg_group ? std::string_view(**arg_group) : std::string_view();
    if (const std::size_t caret = arg.find('^'); caret != std::string_view::npos) {
        const std::string_view left = arg.substr(0, caret);
        const std::string_view right = arg.substr(caret + 1);
        if (!contains(right, '^')) {
            const auto a = PhpTokenizer::parse_number(utils::trim_unicode_whitespace(left));
            const auto b = PhpTokenizer::parse_number(utils::trim_unicode_whitespace(right));
            if (a && b) {
                const std::uint32_t value = (*a ^ *b) & 0xFF;
                if (value < 0x80) return quoted_char(value);
            }
        }
    } else if (const auto value = PhpTokenizer::parse_number(arg); value && *value <= 127) {
        return quoted_char(*value);
    }
    return whole_match(groups);
}

std::optional<std::string_view> named_entity(std::string_view name) {
    struct Entry {
        std::string_view name;
        std::string_view text;
    };
    static constexpr std::array<Entry, 8> ENTITIES = {{
        {"lt", "<"},
        {"gt", ">"},
        {"amp", "&"},
        {"quot", "\""},
        {"apos", "'"},
        {"nbsp", " "},
        {"copy", "\u00A9"},
        {"reg", "\u00AE"},
    }};
    for (const auto& e : ENTITIES) {
        if (e.name == name) return e.text;
    }
    return std::nullopt;
}

constexpr bool is_decimal(unsigned char c) { return c >= '0' && c <= '9'; }

using byte_scan::run_length;

// The byte value of an escape or percent code when below 0x80, else the code as it
// stands.
void append_ascii_or_code(std::string& out, std::optional<std::uint8_t> value, std::string_view code) {
    if (value && *value < 0x80) {
        out.push_back(static_cast<char>(*value));
    } else {
        out.append(code);
    }
}

// An escape (match_escape) or a percent code (match_percent) with an ASCII value.
template <byte_scan::CodeMatch (*match)(std::string_view, std::size_t)>
std::size_t ascii_code_at(std::string_view text, std::size_t pos, std::string& out) {
    const byte_scan::CodeMatch code = match(text, pos);
    if (code.end != 0) {
        append_ascii_or_code(out, deobfuscator::helpers::replacements::parse_byte(code.digits, code.radix),
                             text.substr(pos, code.end - pos));
    }
    return code.end;
}

// "&#" decimal (1-7 digits) ";", "&#x" or "&#X" hex (1-6 digits) ";", or "&" ASCII
// word bytes (1-20) ";": the reference's end, or 0 for none. `replacement` is what
// it becomes (in `plain`, in a table, or the reference itself): its character, or
// the reference as it stands for a number that is no scalar value or an unknown
// name.
std::size_t entity_at(std::string_view text, std::size_t pos, char* plain, std::string_view& replacement) {
    const std::size_t n = text.size();
    if (pos + 1 < n && text[pos + 1] == '#') {
        // The digits are read and valued in one go; eight decimal or seven hex
        // digits, one more than a reference may have, still fit in 32 bits.
        std::size_t end = 0;
        std::uint32_t cp = 0;
        std::size_t k = pos + 2;
        while (k < n && k < pos + 2 + 8 && is_decimal(static_cast<unsigned char>(text[k]))) {
            cp = cp * 10 + static_cast<unsigned char>(text[k]) - '0';
            ++k;
        }
        if (const std::size_t dec = k - (pos + 2); dec >= 1 && dec <= 7 && k < n && text[k] == ';') {
            end = k + 1;
        } else if (pos + 2 < n && (text[pos + 2] == 'x' || text[pos + 2] == 'X')) {
            cp = 0;
            k = pos + 3;
            while (k < n && k < pos + 3 + 7 && byte_scan::is_hex_digit(static_cast<unsigned char>(text[k]))) {
                const auto c = static_cast<unsigned char>(text[k]);
                cp = cp * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
                ++k;
            }
            if (const std::size_t hex = k - (pos + 3); hex >= 1 && hex <= 6 && k < n && text[k] == ';') end = k + 1;
        }
        if (end == 0) return 0;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            replacement = text.substr(pos, end - pos);
        } else {
            replacement = std::string_view(plain, byte_scan::encode_scalar(static_cast<char32_t>(cp), plain));
        }
        return end;
    }
    const std::size_t word = run_length(text, pos + 1, 21, is_label_byte);
    if (word < 1 || word > 20 || pos + 1 + word >= n || text[pos + 1 + word] != ';') return 0;
    const std::size_t end = pos + 2 + word;
    const auto named = named_entity(text.substr(pos + 1, word));
    replacement = named ? *named : text.substr(pos, end - pos);
    return end;
}

// The references entity_at reads, left to right and without overlap, replaced;
// false, with `out` unspecified, for none. A reference has at least four bytes and
// becomes at most four, or itself, so the output never outgrows the text.
bool decode_entities(std::string_view text, std::string& out) {
    const std::size_t n = text.size();
    char plain[4];
    std::string_view replacement;
    std::size_t pos = 0;
    std::size_t end = 0;
    const auto find = [&](std::size_t from) {
        for (pos = byte_scan::next_byte(text, from, '&'); pos < n; pos = byte_scan::next_byte(text, pos + 1, '&')) {
            end = entity_at(text, pos, plain, replacement);
            if (end != 0) return;
        }
    };
    find(0);
    if (pos >= n) return false;
    out.resize_and_overwrite(n, [&](char* buf, std::size_t) {
        std::size_t w = 0;
        std::size_t copied = 0;
        while (pos < n) {
            byte_scan::copy_bytes(buf + w, text.data() + copied, pos - copied);
            w += pos - copied;
            byte_scan::copy_bytes(buf + w, replacement.data(), replacement.size());
            w += replacement.size();
            copied = end;
            find(end);
        }
        std::memcpy(buf + w, text.data() + copied, n - copied);
        return w + (n - copied);
    });
    return true;
}

// chr calls, backslash escapes and percent codes, repeated while a pass shortens the
// text (every rewrite does), at most SCAN_DECODE_MAX_PASSES times.
void decode_char_codes(std::string& text, std::string& spare) {
    namespace quick = pcre2_utils::quick;
    for (int pass = 0; pass < SCAN_DECODE_MAX_PASSES; ++pass) {
        const std::size_t before = text.size();
        if (contains(text, "chr(")) {
            text = quick::replace_all(CHR_PATTERN, text, chr_call_replacement);
        }
        if (byte_scan::replace_matches_into(text, spare, '\\', ascii_code_at<byte_scan::match_escape>, '\\')) {
            text.swap(spare);
        }
        // Twice, so that a percent-encoded '%' ("%2541") decodes in one pass.
        for (int round = 0; round < 2; ++round) {
            if (byte_scan::replace_matches_into(text, spare, '%', ascii_code_at<byte_scan::match_percent>, '%')) {
                text.swap(spare);
            }
        }
        if (text.size() == before) break;
    }
}

// Every "<?php" followed by one more space; false, with `out` unspecified, for none.
bool space_after_open_tags(std::string_view text, std::string& out) {
    constexpr std::string_view TAG = "<?php";
    std::size_t pos = text.find(TAG);
    if (pos == std::string_view::npos) return false;
    out.clear();
    out.reserve(text.size() + 16);
    std::size_t copied = 0;
    for (; pos != std::string_view::npos; pos = text.find(TAG, pos + TAG.size())) {
        out.append(text, copied, pos + TAG.size() - copied);
        out.push_back(' ');
        copied = pos + TAG.size();
    }
    out.append(text, copied);
    return true;
}

std::expected<std::uint32_t, ParseNumberError> read_unsigned(std::string_view digits,
                                                              unsigned radix) {
    if (digits.empty()) return std::unexpected(ParseNumberError::Empty);
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty()) return std::unexpected(ParseNumberError::InvalidDigit);
    }
    std::uint64_t value = 0;
    for (char ch : digits) {
        const auto c = static_cast<unsigned char>(ch);
        unsigned d = radix;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z') {
            d = ascii_lower(c) - 'a' + 10;
        }
        if (d >= radix) return std::unexpected(ParseNumberError::InvalidDigit);
        value = value * radix + d;
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected(ParseNumberError::TooLarge);
        }
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string_view to_string(ParseNumberError e) {
    switch (e) {
        case ParseNumberError::Empty: return "cannot parse integer from empty string";
        case ParseNumberError::InvalidDigit: return "invalid digit found in string";
        case ParseNumberError::TooLarge: return "number too large to fit in target type";
    }
    return "invalid number";
}

std::vector<PhpToken> PhpTokenizer::tokenize(std::string_view source) {
    std::vector<PhpToken> tokens;
    for_each_token(source, [&](const PhpToken& t) {
        tokens.push_back(t);
        return true;
    });
    return tokens;
}

std::optional<std::pair<std::string_view, std::string_view>> PhpTokenizer::split_halt_compiler(
    std::string_view source) {
    if (find_ascii_ci(source, HALT_COMPILER, 0) == std::string_view::npos) return std::nullopt;
    std::optional<std::pair<std::string_view, std::string_view>> split;
    for_each_token(source, [&](const PhpToken& token) {
        if (token.kind != PhpTokenKind::Code || token.len < HALT_COMPILER.size()) return true;
        const std::string_view text = token.text(source);
        for (std::size_t k = find_ascii_ci(text, HALT_COMPILER, 0); k != std::string_view::npos;
             k = find_ascii_ci(text, HALT_COMPILER, k + 1)) {
            if (k > 0) {
                const auto before = static_cast<unsigned char>(text[k - 1]);
                if (before == '$' || is_label_byte(before)) continue;
            }
            const std::size_t at = token.start + k;
            if (halt_call_follows(source, at + HALT_COMPILER.size())) {
                split.emplace(source.substr(0, at), source.substr(at));
                return false;
            }
        }
        return true;
    });
    return split;
}

namespace {

// PhpTokenizer::normalize written to `out`; false, with `out` unspecified, when the
// source comes back as it is.
bool normalize_to(std::string_view source, std::string& out) {
    std::string_view code = source;
    std::optional<std::string_view> tail;
    if (auto split = PhpTokenizer::split_halt_compiler(source)) {
        code = split->first;
        tail = split->second;
    }
    // A first walk, stopped at the first token that changes anything, decides whether
    // the input comes back as it is.
    bool changes = tail.has_value();
    if (!changes) {
        for_each_token(code, [&](const PhpToken& t) {
            changes = t.kind == PhpTokenKind::Comment ||
                      (t.kind == PhpTokenKind::Whitespace && (t.len > 1 || code[t.start] == '\n'));
            return !changes;
        });
    }
    if (!changes) return false;

    out.clear();
    out.reserve(source.size());
    bool last_space = false;
    // Code and string tokens that follow one another are appended as one stretch.
    std::size_t pending_start = 0;
    std::size_t pending_end = 0;
    auto flush = [&] {
        out.append(code, pending_start, pending_end - pending_start);
        pending_start = pending_end;
    };
    for_each_token<true>(code, [&](const PhpToken& token) {
        switch (token.kind) {
            case PhpTokenKind::Comment:
                break;
            case PhpTokenKind::Whitespace:
                if (last_space || (out.empty() && pending_start == pending_end)) break;
                if (token.len == 1 && code[token.start] == ' ') {
                    // The space it becomes is the one it is: it joins the stretch.
                    if (token.start != pending_end) {
                        flush();
                        pending_start = token.start;
                    }
                    pending_end = token.start + 1;
                } else {
                    flush();
                    out.push_back(' ');
                }
                last_space = true;
                break;
            case PhpTokenKind::Code:
            case PhpTokenKind::String: {
                if (token.start != pending_end) {
                    flush();
                    pending_start = token.start;
                }
                pending_end = token.start + token.len;
                last_space = code[pending_end - 1] == ' ';
                break;
            }
        }
        return true;
    });
    flush();
    if (ends_with_space(out)) out.pop_back();
    if (tail) out.append(*tail);
    return true;
}

}  // namespace

utils::CowBytes PhpTokenizer::normalize(std::string_view source) {
    std::string out;
    if (!normalize_to(source, out)) return utils::CowBytes::borrowed(source);
    return utils::CowBytes::owned(std::move(out));
}

utils::CowBytes PhpTokenizer::strip_comments_fast(std::string_view source) {
    if (source.find_first_of("/#") == std::string_view::npos) {
        return utils::CowBytes::borrowed(source);
    }
    const std::size_t n = source.size();
    // Output is the input with comment ranges cut out; bytes from copy_from to the
    // cursor are pending and copied in bulk. Nothing is allocated until a comment is
    // found, and every comment shortens the output, so "no comment" means "unchanged".
    std::string out;
    bool changed = false;
    std::size_t copy_from = 0;
    auto cut = [&](std::size_t from, std::size_t resume, std::string_view replacement) {
        if (!changed) {
            out.reserve(n);
            changed = true;
        }
        out.append(source, copy_from, from - copy_from);
        out.append(replacement);
        copy_from = resume;
    };

    bool in_php = false;
    bool in_single = false;
    bool in_double = false;
    bool in_heredoc = false;
    std::string_view label;
    std::size_t i = 0;
    while (i < n) {
        if (!in_php) {
            const std::size_t tag = source.find("<?", i);
            if (tag == std::string_view::npos) break;
            i = tag + 2;
            in_php = true;
            if (equals_ascii_ci(source, i, "php")) i += 3;
            continue;
        }
        if (in_single || in_double) {
            const std::size_t p = source.find_first_of(in_single ? "'\\" : "\"\\", i);
            if (p == std::string_view::npos) break;
            if (source[p] == '\\') {
                i = p + 1 < n ? p + 2 : p + 1;
            } else {
                i = p + 1;
                in_single = in_double = false;
            }
            continue;
        }
        if (in_heredoc) {
            const std::size_t nl = source.find('\n', i);
            if (nl == std::string_view::npos) break;
            i = nl + 1;
            const std::size_t end = i + label.size();
            if (source.substr(i, label.size()) == label && end <= n &&
                (end == n || source[end] == '\n' || source[end] == '\r' || source[end] == ';')) {
                in_heredoc = false;
            }
            continue;
        }

        const std::size_t p = source.find_first_of("?\"'#/<", i);
        if (p == std::string_view::npos) break;
        const char c = source[p];
        const char next = p + 1 < n ? source[p + 1] : '\0';
        i = p + 1;
        if (c == '?') {
            if (p + 1 < n && next == '>') {
                i = p + 2;
                in_php = false;
            }
        } else if (c == '"') {
            in_double = true;
        } else if (c == '\'') {
            in_single = true;
        } else if ((c == '#' && !(p > 0 && source[p - 1] == '$')) ||
                   (c == '/' && p + 1 < n && next == '/')) {
            // A line comment ends before "?>", or at a line end written as one LF.
            std::size_t q = c == '#' ? p + 1 : p + 2;
            for (;;) {
                q = source.find_first_of("\n\r?", q);
                if (q == std::string_view::npos) {
                    cut(p, n, {});
                    i = n;
                    break;
                }
                if (source[q] == '?') {
                    if (q + 1 < n && source[q + 1] == '>') {
                        cut(p, q, {});
                        i = q;
                        break;
                    }
                    ++q;
                    continue;
                }
                const std::size_t after =
                    source[q] == '\r' && q + 1 < n && source[q + 1] == '\n' ? q + 2 : q + 1;
                cut(p, after, "\n");
                i = after;
                break;
            }
        } else if (c == '/' && p + 1 < n && next == '*') {
            const std::size_t close = source.find("*/", p + 2);
            if (close != std::string_view::npos) {
                i = close + 2;
            } else {
                // Unclosed: resume at the last byte (or right after "/*" when fewer
                // than two bytes follow it), which is then read as code.
                i = n - (p + 2) < 2 ? p + 2 : n - 1;
            }
            cut(p, i, {});
        } else if (c == '<' && p + 2 < n && next == '<' && source[p + 2] == '<') {
            i = p + 3;
            if (i < n && (source[i] == '"' || source[i] == '\'')) ++i;
            const std::size_t label_start = i;
            while (i < n && is_label_byte(static_cast<unsigned char>(source[i]))) ++i;
            label = source.substr(label_start, i - label_start);
            in_heredoc = !label.empty();
        }
    }
    if (!changed) return utils::CowBytes::borrowed(source);
    out.append(source, copy_from, n - copy_from);
    return utils::CowBytes::owned(std::move(out));
}

void PhpTokenizer::normalize_for_scanning_into(std::string_view source, std::string& out, ViewBuffers& buffers) {
    // A step that changes the text writes it to *spare, which then becomes the
    // current text; until the first one does, the steps look at the source itself.
    std::string* current = &buffers.first;
    std::string* spare = &buffers.second;
    std::string_view text = source;
    const auto took = [&] {
        std::swap(current, spare);
        text = *current;
    };
    const auto owned = [&]() -> std::string& {
        if (text.data() != current->data()) {
            current->assign(text);
            text = *current;
        }
        return *current;
    };
    if (normalize_to(source, *spare)) took();
    // Valid UTF-8 (ASCII above all) stands as it is.
    if (byte_scan::has_byte_above_ascii(text, 0x7F) && utils::decode_utf8_lossy_into(text, *spare)) took();

    // Every filler has a byte above 0xDF.
    if (byte_scan::has_byte_above_ascii(text, 0xDF)) {
        std::string& fillers = owned();
        replace_literal_in_place(fillers, "\u914D", " ");
        replace_literal_in_place(fillers, "\u5185", " ");
        replace_literal_in_place(fillers, "\uFEFF", "   ");
        text = fillers;
    }

    if (contains(text, "chr") || contains(text, '\\') || contains(text, '%')) {
        decode_char_codes(owned(), *spare);
        text = *current;
    }
    fuse_at_ws_ops_into(text, *spare);
    took();
    if (decode_entities(text, *spare)) took();
    if ((contains(text, '\'') || contains(text, '"')) && (contains(text, '.') || contains(text, '+'))) {
        // The same joining as concat_strings_in_content, in a single-pass scanner.
        views::normalize::join_concatenations(*current, *spare);
        text = *current;
    }
    if (space_after_open_tags(text, *spare)) took();
    if (has_adjacent_ws(text)) {
        collapse_whitespace_into(text, out);
    } else {
        out.assign(text);
    }
}

std::string PhpTokenizer::normalize_for_scanning(std::string_view source) {
    ViewBuffers buffers;
    std::string out;
    normalize_for_scanning_into(source, out, buffers);
    return out;
}

std::expected<std::uint32_t, ParseNumberError> PhpTokenizer::parse_number(std::string_view text) {
    const std::string_view t = utils::trim_unicode_whitespace(text);
    if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        return read_unsigned(t.substr(2), 16);
    }
    if (t.size() >= 2 && t[0] == '0' &&
        std::all_of(t.begin() + 1, t.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        return read_unsigned(t.substr(1), 8);
    }
    return read_unsigned(t, 10);
}

void fuse_at_ws_ops_into(std::string_view bytes, std::string& out) {
    // The output is never longer than the input.
    out.resize_and_overwrite(bytes.size(), [&](char* buf, std::size_t) {
        // "@" before the run's first blank is only dropped; from there on the run
        // fuses or becomes one space.
        return byte_scan::squeeze_runs<byte_scan::BLANKS_AT>(bytes, buf, [&](std::size_t s, std::size_t e,
                                                                             std::size_t& w, bool may_hold_at) {
            if (may_hold_at) {
                while (s < e && bytes[s] == '@') ++s;
                if (s == e) return;
            }
            const bool after_operator = w != 0 && is_operator(buf[w - 1]);
            const bool before_operator = e < bytes.size() && is_operator(bytes[e]);
            buf[w] = ' ';
            w += !after_operator && !before_operator ? 1 : 0;
        });
    });
}

std::string fuse_at_ws_ops(std::string_view bytes) {
    std::string out;
    fuse_at_ws_ops_into(bytes, out);
    return out;
}

void collapse_whitespace_into(std::string_view bytes, std::string& out) {
    out.resize_and_overwrite(bytes.size(), [&](char* buf, std::size_t) {
        return byte_scan::squeeze_runs<byte_scan::BLANKS, true>(
            bytes, buf, [buf](std::size_t, std::size_t, std::size_t& w, bool) { buf[w++] = ' '; });
    });
}

std::string collapse_whitespace(std::string_view bytes) {
    std::string out;
    collapse_whitespace_into(bytes, out);
    return out;
}

}  // namespace views::php_tokenizer
