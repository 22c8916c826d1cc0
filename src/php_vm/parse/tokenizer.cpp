/*
 * Turns PHP source text into one flat vector of tokens that ends with Eof. tokenize_with_deadline
 * converts UTF-16LE input if needed and finds where code starts; run_main_loop then repeats one
 * cycle: move queued tokens to the output, skip blanks and comments, and let lex_one read at the
 * shared position pos. An interpolated string expands to several tokens: the first is returned and
 * the rest wait in pending, which the loop empties before it reads further, so source order holds.
 * Readers that try a form and fail set pos back themselves. The loop also enforces the deadline
 * and the run's memory limit.
 */
#include "php_vm/parse/tokenizer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "php_vm/builtins/registry.hpp"
#include "php_vm/run_memory.hpp"
#include "utils/text.hpp"

namespace php_vm::tokenizer {

namespace {

using Clock = std::chrono::steady_clock;

// How often the clock is read: every this many main-loop iterations, and at every
// open-tag scan position that is a multiple of the scan stride.
constexpr std::uint32_t DEADLINE_CHECK_ITERATIONS = 1024;
constexpr std::size_t DEADLINE_CHECK_SCAN_STRIDE = 4096;
// Iterations in a row without progress before the main loop gives up.
constexpr std::uint32_t STALL_LIMIT = 99;
// Token text the lexer makes between two questions to the run's memory: real code
// rarely gets there, so the question costs nothing per token.
constexpr std::size_t TEXT_ASK_STEP = 64 * 1024;

// Bit flags, so one table byte can put a character in several classes at once: 'a' is NAME, LETTER
// and HEX (1 + 2 + 16 = 19), '7' is NAME, DIGIT and HEX (21), '_' is NAME alone.
enum ByteClass : std::uint8_t { NAME = 1, LETTER = 2, DIGIT = 4, SPACE = 8, HEX = 16 };

// Evaluated at compile time, so the classes do not depend on the locale as the <cctype> functions
// do. The counter is an int because an 8-bit one would wrap before reaching 256 and the loop would
// not end.
constexpr std::array<std::uint8_t, 256> make_byte_classes() {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        std::uint8_t k = 0;
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (letter) k |= LETTER;
        if (digit) k |= DIGIT;
        // Bytes from 0x80 count as name bytes, so a UTF-8 name is taken as one run without
        // decoding it.
        if (letter || digit || c == '_' || c >= 0x80) k |= NAME;
        // Vertical tab and form feed are not in this class; in code they reach the end of lex_one,
        // which steps over them without a token.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') k |= SPACE;
        if (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) k |= HEX;
        t[static_cast<std::size_t>(c)] = k;
    }
    return t;
}
constexpr std::array<std::uint8_t, 256> BYTE_CLASSES = make_byte_classes();

// The cast matters where plain char is signed: a byte such as 0xC3 would otherwise become a
// negative index into the table.
constexpr bool has_class(char c, std::uint8_t k) { return (BYTE_CLASSES[static_cast<unsigned char>(c)] & k) != 0; }
constexpr bool is_name_byte(char c) { return has_class(c, NAME); }
constexpr bool is_letter(char c) { return has_class(c, LETTER); }
constexpr bool is_digit(char c) { return has_class(c, DIGIT); }
constexpr bool is_space(char c) { return has_class(c, SPACE); }
constexpr bool is_hex(char c) { return has_class(c, HEX); }
// What may start a name after "$" or "->": a letter, "_" or a byte from 0x80.
constexpr bool is_name_start(char c) { return is_name_byte(c) && !is_digit(c); }

// The argument must already be a hexadecimal digit. There is no error value: whatever is not 0-9
// or a-f is computed as if it were A-F. 'f' and 'F' both give 15.
constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

struct Keyword {
    std::string_view text;
    TokenKind kind;
};

constexpr Keyword KEYWORDS[] = {
    {"if", TokenKind::If}, {"else", TokenKind::Else}, {"elseif", TokenKind::ElseIf},
    {"while", TokenKind::While}, {"for", TokenKind::For}, {"foreach", TokenKind::ForEach},
    {"as", TokenKind::As}, {"do", TokenKind::Do}, {"return", TokenKind::Return},
    {"function", TokenKind::Function}, {"eval", TokenKind::Eval}, {"assert", TokenKind::Assert},
    {"echo", TokenKind::Echo}, {"print", TokenKind::Print}, {"define", TokenKind::Define},
    {"list", TokenKind::List}, {"switch", TokenKind::Switch}, {"case", TokenKind::Case},
    {"default", TokenKind::Default}, {"break", TokenKind::Break}, {"continue", TokenKind::Continue},
    {"goto", TokenKind::Goto}, {"global", TokenKind::Global}, {"static", TokenKind::Static},
    {"isset", TokenKind::Isset}, {"unset", TokenKind::Unset}, {"empty", TokenKind::Empty},
    {"die", TokenKind::Die}, {"exit", TokenKind::Die}, {"create_function", TokenKind::CreateFunction},
    {"class", TokenKind::Class}, {"interface", TokenKind::Interface}, {"trait", TokenKind::Trait},
    {"abstract", TokenKind::Abstract}, {"extends", TokenKind::Extends},
    {"implements", TokenKind::Implements}, {"try", TokenKind::Try}, {"catch", TokenKind::Catch},
    {"finally", TokenKind::Finally}, {"throw", TokenKind::Throw}, {"final", TokenKind::Final},
    {"namespace", TokenKind::Namespace}, {"use", TokenKind::Use},
    {"instanceof", TokenKind::Instanceof}, {"new", TokenKind::New}, {"include", TokenKind::Include},
    {"include_once", TokenKind::IncludeOnce}, {"require", TokenKind::Require},
    {"require_once", TokenKind::RequireOnce}, {"endif", TokenKind::EndIf},
    {"endwhile", TokenKind::EndWhile}, {"endfor", TokenKind::EndFor},
    {"endforeach", TokenKind::EndForEach}, {"endswitch", TokenKind::EndSwitch},
    {"public", TokenKind::Public}, {"private", TokenKind::Private},
    {"protected", TokenKind::Protected}, {"const", TokenKind::Const}, {"and", TokenKind::KeywordAnd},
    {"or", TokenKind::KeywordOr}, {"xor", TokenKind::KeywordXor},
};
// The total also has to fit the one-byte offsets kept in KeywordsByLength::first.
static_assert(std::size(KEYWORDS) == 61);
// Bounds both the length table and the stack buffer in keyword_kind. A longer keyword added
// without raising this would not be copied into the sorted table, so it would lex as an
// identifier.
constexpr std::size_t LONGEST_KEYWORD = 15;  // "create_function"

// The keywords grouped by length, so a word is compared only with those of its length.
struct KeywordsByLength {
    std::array<Keyword, std::size(KEYWORDS)> sorted{};
    // Two more entries than the longest length: one because lengths count from 0, one for the end
    // of the last group, so first[len + 1] is valid even for length 15.
    std::array<std::uint8_t, LONGEST_KEYWORD + 2> first{};  // first[len]..first[len + 1]
};

// Walks the whole table once per length and notes where the group starts. No keyword has length 0
// or 1, so first[2] is 0; "if", "as", "do" and "or" fill four places, so first[3] is 4. Within a
// group the order of KEYWORDS is kept.
constexpr KeywordsByLength make_keywords_by_length() {
    KeywordsByLength t;
    std::size_t at = 0;
    for (std::size_t len = 0; len <= LONGEST_KEYWORD; ++len) {
        t.first[len] = static_cast<std::uint8_t>(at);
        for (const auto& k : KEYWORDS) {
            if (k.text.size() == len) t.sorted[at++] = k;
        }
    }
    t.first[LONGEST_KEYWORD + 1] = static_cast<std::uint8_t>(at);
    return t;
}
constexpr KeywordsByLength KEYWORDS_BY_LENGTH = make_keywords_by_length();

// Matches without regard to ASCII case by lowering the word into a stack buffer, so no memory is
// allocated per word. The length test comes first because it also keeps the copy inside that
// buffer. Different words may share a kind: "exit" and "die" both give Die.
std::optional<TokenKind> keyword_kind(std::string_view word) {
    if (word.size() < 2 || word.size() > LONGEST_KEYWORD) return std::nullopt;
    char lower[LONGEST_KEYWORD];
    for (std::size_t i = 0; i < word.size(); ++i) lower[i] = utils::ascii_lower(word[i]);
    const std::string_view w(lower, word.size());
    const auto& t = KEYWORDS_BY_LENGTH;
    for (std::size_t i = t.first[w.size()]; i < t.first[w.size() + 1]; ++i) {
        if (t.sorted[i].text == w) return t.sorted[i].kind;
    }
    return std::nullopt;
}

// The size test turns the prefix comparison into a test for equality.
bool equals_ascii_ci(std::string_view text, std::string_view lower) {
    return text.size() == lower.size() && utils::starts_with_ascii_ci(text, lower);
}

// An integer literal too large for 64 bits is a float, accumulated digit by digit in
// double arithmetic as PHP reads hexadecimal, octal and binary literals. PHP adds an
// octal or binary digit as its character code and then takes '0' away, two roundings
// per digit; the same steps give the same double.
double accumulate_digits(std::string_view digits, int base) {
    double v = 0.0;
    for (char c : digits) {
        if (base == 16) {
            v = v * 16 + hex_value(c);
        } else {
            // With "11" in base 2 the second step is 1 * 2 + 49 = 51, and taking away 48 leaves 3.
            // Folding this into one addition could round differently once v has passed 53 bits.
            v = v * base + static_cast<unsigned char>(c);
            v -= '0';
        }
    }
    return v;
}

// A decimal text known to be a valid double: beyond the double range it is infinite
// (or zero), as PHP reads it.
double decimal_to_double(std::string_view text) {
    double d = 0.0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), d);
    // On a range error from_chars leaves d as it was and does not say which end was passed. strtod
    // tells them apart: 1e999 gives infinity, 1e-999 gives zero. It needs a terminated string,
    // hence the copy of the view.
    if (res.ec == std::errc::result_out_of_range) return std::strtod(std::string(text).c_str(), nullptr);
    return d;
}

// Returns nothing when the value does not fit a signed 64-bit integer. An empty digit string gives
// 0, which is how a bare "0x" or "0b" becomes the integer 0. Callers pass digits that are valid
// for the base; they are not checked here.
std::optional<std::int64_t> parse_int(std::string_view digits, int base) {
    std::uint64_t v = 0;
    constexpr auto MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const auto b = static_cast<std::uint64_t>(base);
    for (char c : digits) {
        const auto d = static_cast<std::uint64_t>(hex_value(c));
        // Tested before multiplying, so v cannot pass the limit even for a moment. In base 10 with
        // v = 922337203685477580, a next digit 7 is accepted and gives exactly the maximum, while
        // 8 lowers the bound to 922337203685477579 and is refused.
        if (v > (MAX - d) / b) return std::nullopt;
        v = v * b + d;
    }
    return static_cast<std::int64_t>(v);
}

// Tries the exact integer first and falls back to a float on overflow: 9223372036854775807 stays
// an integer, 9223372036854775808 becomes a float. Decimal text is converted as a whole, which
// rounds once; the other bases go digit by digit.
Token integer_token(std::string_view digits, int base) {
    if (auto v = parse_int(digits, base)) return Token::int_literal(*v);
    if (base == 10) return Token::float_literal(decimal_to_double(digits));
    return Token::float_literal(accumulate_digits(digits, base));
}

Token float_token(std::string_view text) {
    // Text that is not a whole valid double («1e», «1e+») reads as 0.0.
    double d = 0.0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), d);
    // The end pointer marks how much of the text matched, even when the value is out of range. So
    // "1e999" passes this test and becomes infinity below, while "1e" matches just its "1" and
    // stops short.
    if (res.ptr != text.data() + text.size()) return Token::float_literal(0.0);
    return Token::float_literal(decimal_to_double(text));
}

// A variable read inside an interpolated string joins the parts as a concatenation:
// the text before it (if any) and a Dot, the group's tokens, then a Dot.
void emit_group(std::string& buf, std::vector<Token>& parts, std::vector<Token>& group) {
    if (!buf.empty()) {
        parts.push_back(Token::string_literal(std::move(buf)));
        // A moved-from string holds an unspecified value, so it is emptied before more text is
        // added.
        buf.clear();
        parts.emplace_back(TokenKind::Dot);
    }
    for (auto& t : group) parts.push_back(std::move(t));
    parts.emplace_back(TokenKind::Dot);
}

// Surrogates and values above 0x10FFFF have no UTF-8 form and become U+FFFD. read_escape relies on
// this by passing 0xFFFFFFFF for an escape it could not read.
void append_utf8_or_replacement(std::string& out, std::uint32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        out += "\xEF\xBF\xBD";
        return;
    }
    utils::append_utf8(out, static_cast<char32_t>(cp));
}

}  // namespace

// Without a deadline the answer is false and the clock is not read.
bool Tokenizer::deadline_passed() const { return deadline && Clock::now() > *deadline; }

// Returns a view into input of the name bytes from the given position, empty if there are none.
// The first byte may be a digit; callers that must rule this out test is_name_start beforehand.
std::string_view Tokenizer::name_run_at(std::size_t at) const {
    std::size_t end = at;
    while (end < input.size() && is_name_byte(input[end])) ++end;
    // A start past the end is allowed, since callers look ahead with pos + 1 or pos + 2. The
    // clamps make this an empty view, where substr with an offset beyond the size would throw.
    return input.substr(std::min(at, input.size()), end - std::min(at, end));
}

// Copies the bytes unchanged when high_name_bytes counts none. Otherwise the size of the other
// spelling is asked for before the string is built. On refusal the empty result is a placeholder:
// text_refused makes the main loop end with a memory error at its next check.
std::string Tokenizer::name_text(std::string_view bytes) {
    const std::size_t high = high_name_bytes(bytes);
    if (high == 0) return std::string(bytes);
    if (run_bytes_per_token != 0 &&
        !run_has_room(0, run_memory::string_heap(spelled_name_size(bytes.size(), high)))) {
        text_refused = true;
        return {};
    }
    return spelled_name(bytes, high);
}

// Names up to TEXT_ASK_STEP bytes are converted without a question, so at most 3 * 64 KiB = 192
// KiB is built unasked. Longer ones are asked for at their worst-case size, with the same
// text_refused signal as name_text.
std::string Tokenizer::quoted_name_text(std::string_view bytes) {
    // Each invalid byte becomes a three-byte replacement character.
    if (run_bytes_per_token != 0 && bytes.size() > TEXT_ASK_STEP &&
        !run_has_room(0, run_memory::string_heap(3 * bytes.size()))) {
        text_refused = true;
        return {};
    }
    return utils::decode_utf8_lossy(bytes);
}

// Asks whether the run may hold this many tokens plus all text counted so far and more_text, with
// text counted twice. With 1000 tokens of 64 bytes and 10000 bytes of text it asks for 64000 +
// 20000 = 84000. run_bytes_per_token must not be zero, because it is a divisor below; every caller
// tests that first.
bool Tokenizer::run_has_room(std::size_t token_capacity, std::size_t more_text) const {
    constexpr std::size_t TEXT_COPIES = 2;
    const std::size_t text = text_bytes + more_text;
    // Keeps each of the two products within half of SIZE_MAX, so neither they nor their sum can
    // wrap round to a small request. Larger needs are asked for as SIZE_MAX.
    if (token_capacity > SIZE_MAX / 2 / run_bytes_per_token || text > SIZE_MAX / 2 / TEXT_COPIES)
        return run_memory::allow(SIZE_MAX);
    return run_memory::allow(token_capacity * run_bytes_per_token + TEXT_COPIES * text);
}

TokenResult Tokenizer::tokenize_with_deadline(Deadline run_deadline) {
    deadline = run_deadline;
    // Only the byte order mark FF FE selects the conversion; UTF-16 text without it is read as
    // plain bytes.
    if (input.size() >= 2 && static_cast<unsigned char>(input[0]) == 0xFF &&
        static_cast<unsigned char>(input[1]) == 0xFE) {
        // UTF-16LE: one byte per code unit, "?" for anything above 0xFF.
        std::string converted;
        converted.reserve((input.size() - 2) / 2);
        // The bound needs a whole pair, so a last odd byte is dropped. The units 3C 00 and AC 20
        // become "<" and "?", the second because its high byte is not zero.
        for (std::size_t i = 2; i + 1 < input.size(); i += 2) {
            converted.push_back(input[i + 1] == '\0' ? input[i] : '?');
        }
        // The inner tokenizer reads a buffer that dies when this block returns, which works
        // because tokens own their text. It takes over the caller's storage, so the reused
        // capacity is not lost on this path.
        Tokenizer inner{.input = converted, .storage = storage};
        return inner.tokenize_with_deadline(run_deadline);
    }
    // Comes before apply_no_open_tag_rule, which may cut the end off input, so the full text is
    // handed over.
    builtins::set_script_source(input);
    pos = 0;
    // Only the two flags are used here: text before the first open tag yields no InlineHtml token,
    // unlike text after a close tag in run_main_loop.
    const OpenTagScan first = skip_to_php_open();
    if (first.timed_out) return std::unexpected(value::VmError::timeout());
    // A failed scan leaves pos at the end of input. Unless the rule moves it back to a place that
    // looks like code, the main loop finds nothing and returns a lone Eof.
    if (!first.found) apply_no_open_tag_rule();
    return run_main_loop();
}

// Moves pos just past the next open tag and returns a view of what was passed over, with flags for
// found and timed out. Used for the first tag and again after each close tag. The view points into
// input.
Tokenizer::OpenTagScan Tokenizer::skip_to_php_open() {
    const std::size_t start = pos;
    const std::size_t n = input.size();
    if (pos >= n) return {input.substr(n), false, false};
    const char* data = input.data();
    std::size_t p = pos;
    while (p < n) {
        // The search below stops at stride boundaries, so p lands on every multiple of the stride
        // it reaches and long text without "<" still gets its clock checks. From p = 5000 the
        // search goes no further than 8192.
        if (p % DEADLINE_CHECK_SCAN_STRIDE == 0 && deadline_passed()) {
            pos = p;
            return {input.substr(start, p - start), false, true};
        }
        // Look for the next "<" no further than the next clock stride.
        const std::size_t stride_end = std::min(n, (p / DEADLINE_CHECK_SCAN_STRIDE + 1) * DEADLINE_CHECK_SCAN_STRIDE);
        const void* hit = std::memchr(data + p, '<', stride_end - p);
        if (hit == nullptr) {
            p = stride_end;
            continue;
        }
        p = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
        if (n - p >= 5 && std::memcmp(data + p, "<?php", 5) == 0) {
            pos = p + 5;
            return {input.substr(start, p - start), true, false};
        }
        if (n - p >= 3 && std::memcmp(data + p, "<?=", 3) == 0) {
            // Queued and not added to the output, because the caller still has to add the skipped
            // text, which must come before this Echo.
            pending.emplace_back(TokenKind::Echo);
            pos = p + 3;
            return {input.substr(start, p - start), true, false};
        }
        // A "<" as the last byte cannot open a tag, and the next test would read beyond the end.
        if (p + 1 == n) break;
        // Tested after the two longer forms, which also begin with these two bytes and would
        // otherwise leave "php" or "=" behind as code.
        if (data[p + 1] == '?') {
            pos = p + 2;
            return {input.substr(start, p - start), true, false};
        }
        ++p;
    }
    pos = n;
    return {input.substr(start), false, false};
}

// Decides whether a script without any open tag is code after all. It looks past a byte order
// mark, blanks and one leading markup tag, then judges by the next character. If that does not
// look like code it returns with pos still at the end. For "<html>$x=1;" the "$" passes and pos
// becomes 6.
void Tokenizer::apply_no_open_tag_rule() {
    const std::size_t n = input.size();
    const std::size_t s = (n >= 3 && input.starts_with("\xEF\xBB\xBF")) ? 3 : 0;
    auto skip_ws = [&](std::size_t q) {
        while (q < n && is_space(input[q])) ++q;
        return q;
    };
    // Past one leading markup tag such as «<html>» (not an open tag).
    auto skip_tag = [&](std::size_t q) {
        if (q < n && input[q] == '<' && !(q + 1 < n && input[q + 1] == '?')) {
            const std::size_t gt = input.find('>', q + 1);
            // A tag that is not closed takes the rest of the text with it, so the end test below
            // returns.
            q = gt == std::string_view::npos ? n : gt + 1;
        }
        return q;
    };
    const std::size_t code_start = skip_tag(skip_ws(s));
    const std::size_t q = skip_ws(code_start);
    if (q >= n) return;
    if (input[q] == '<' && q + 1 < n && input[q + 1] == '?') return;
    const char c = input[q];
    // A coarse test: an ASCII letter is enough, so plain prose is taken for code as well. A single
    // "/" is not, it must start "//".
    const bool code = c == '$' || is_letter(c) || c == '@' || c == '_' || c == '(' || c == '#' ||
                      (c == '/' && q + 1 < n && input[q + 1] == '/');
    if (!code) return;
    pos = code_start;

    // A closing markup tag at the very end («</script>») is not code.
    std::size_t last = n;
    while (last > 0 && is_space(input[last - 1])) --last;
    // The shortest closing tag, such as "</a>", has four bytes. The bound also keeps gt - 1 from
    // wrapping below zero.
    if (last >= 4 && input[last - 1] == '>') {
        const std::size_t gt = last - 1;
        const std::size_t lt = input.rfind('<', gt - 1);
        if (lt != std::string_view::npos && gt - lt > 1 && input[lt + 1] == '/') {
            // Shortens the shared view itself, so every later reader sees the end of input there.
            // In "echo 1;</script>" plus a line break the "<" is at 7, and seven bytes remain.
            input = input.substr(0, lt);
            // The cut can fall before code_start: in "</p>$a>" the last "<" is the one at 0, which
            // leaves an empty input while pos was 4.
            pos = std::min(pos, input.size());
        }
    }
}

// Each turn passes the clock, memory and stall checks, then either moves the queued tokens, reads
// at most one new one or finishes. A memory refusal is an error value of its own; a stalled loop
// is reported as a timeout.
TokenResult Tokenizer::run_main_loop() {
    std::vector<Token> out;
    if (storage != nullptr) {
        // Takes over the caller's vector for its capacity; clear drops the old tokens but keeps
        // the memory.
        out = std::move(*storage);
        out.clear();
    }
    // Real code averages eight to twelve bytes a token, obfuscated code fewer: this
    // first guess saves most regrowth, and the cap keeps a large script of few tokens
    // (mostly HTML) from asking the memory budget for much more than it needs.
    std::size_t first_guess = std::min<std::size_t>(input.size() / 8 + 16, 1u << 18);
    // A script of 1 MiB gives a guess of 131072 + 16 tokens, and the cap of 262144 applies from
    // about 2 MiB. Within a run the guess is also held to what the remaining memory can carry,
    // since reserve happens before the first question is asked.
    if (run_bytes_per_token != 0) first_guess = std::min(first_guess, run_memory::room() / run_bytes_per_token);
    out.reserve(first_guess);
    std::uint32_t iteration = 0;
    std::uint32_t stall = 0;
    std::size_t last_pos = pos;
    const auto timeout = [] { return std::unexpected(value::VmError::timeout()); };
    // The storage doubles when it grows: the run is asked for the tokens it will hold,
    // and again as their texts grow, in steps. The texts of the tokens made since the
    // last iteration are counted here, a few at a time.
    std::size_t counted = 0;
    std::size_t text_asked = 0;
    // The index remembers how far the count has come, so no text is counted twice. It runs at the
    // top of a turn, after a CloseTag of the turn before has been popped, so counted cannot pass
    // out.size(). Capacity is used because that is what the text really occupies.
    const auto count_texts = [&] {
        for (; counted < out.size(); ++counted) text_bytes += run_memory::string_heap(out[counted].text.capacity());
    };
    const auto room_for_more = [&] {
        if (run_bytes_per_token == 0) return true;
        if (text_refused) return false;
        count_texts();
        // Covers the queued tokens plus the one lex_one may add. With capacity 100, 90 tokens and
        // 5 pending need 96 and fit; 100 tokens and none pending need 101, so room for 200 is
        // asked.
        const bool grows = out.size() + pending.size() + 1 > out.capacity();
        if (!grows && text_bytes - text_asked < TEXT_ASK_STEP) return true;
        // Noted before asking, so the next question about text comes a full TEXT_ASK_STEP later.
        text_asked = text_bytes;
        // Storage an earlier call left is not asked for again: only what grows, and
        // the tokens made so far beside the texts.
        return run_has_room(grows ? std::max(out.capacity() * 2, out.size() + pending.size() + 1) : out.size(), 0);
    };
    // Settles what the steps left open: up to one step of text that was not asked for, and a name
    // refused during the last turn. run_memory::current() is used only when a run sets
    // run_bytes_per_token.
    const auto done = [&]() -> TokenResult {
        if (run_bytes_per_token != 0) {
            count_texts();
            if (text_refused || !run_has_room(out.size(), 0))
                return std::unexpected(value::VmError::memory_limit(run_memory::current()->limit()));
        }
        // The move has to be written out: out is captured by reference, so a plain return would
        // copy the whole vector.
        return std::move(out);
    };
    for (;;) {
        ++iteration;
        if (iteration % DEADLINE_CHECK_ITERATIONS == 0 && deadline_passed()) return timeout();
        if (!room_for_more()) {
            // Only a run has no room.
            return std::unexpected(value::VmError::memory_limit(run_memory::current()->limit()));
        }
        // Turns that only empty pending or step into the loop for the first time count as stalled
        // too, which is why the limit is generous. After 100 turns in a row at one position, the
        // next one gives up.
        if (pos == last_pos) {
            if (stall > STALL_LIMIT) return timeout();
            ++stall;
        } else {
            stall = 0;
            last_pos = pos;
        }
        if (!pending.empty()) {
            // The turn ends after this, so memory is checked again before another token is read.
            for (auto& t : pending) out.push_back(std::move(t));
            pending.clear();
            continue;
        }
        skip_whitespace_and_comments();
        const std::size_t n = input.size();
        if (pos >= n) {
            out.emplace_back(TokenKind::Eof);
            return done();
        }
        // Open tags met inside code are dropped.
        while (pos < n && input[pos] == '<') {
            if (n - pos >= 5 && input.compare(pos, 5, "<?php") == 0) {
                pos += 5;
                while (pos < n && is_space(input[pos])) ++pos;
            } else if (pos + 1 < n && input[pos + 1] == '?' &&
                       (pos + 2 >= n || !(input[pos + 2] == '=' || is_letter(input[pos + 2])))) {
                // A bare "<?" is dropped, but not before "=" or a letter: "<?=" is left for
                // lex_one, which makes it an Echo.
                pos += 2;
            } else {
                break;
            }
        }
        if (pos >= n) {
            out.emplace_back(TokenKind::Eof);
            return done();
        }
        // False means that nothing was added, either for a byte that starts no token or for a
        // string that could not be read. out.back() below is valid only after true.
        if (!lex_one(out)) continue;
        const Token& token = out.back();
        // Reading stops here for good. The identifier stays in the output, "(", ")" and ";" are
        // passed over where present without tokens, and Eof follows, so whatever data comes after
        // is not lexed.
        if (token.kind == TokenKind::Identifier && equals_ascii_ci(token.text, "__halt_compiler")) {
            skip_whitespace_and_comments();
            if (pos < input.size() && input[pos] == '(') {
                ++pos;
                skip_whitespace_and_comments();
                if (pos < input.size() && input[pos] == ')') ++pos;
            }
            skip_whitespace_and_comments();
            if (pos < input.size() && input[pos] == ';') ++pos;
            out.emplace_back(TokenKind::Eof);
            return done();
        }
        if (token.kind == TokenKind::CloseTag) {
            // CloseTag only signals the switch to HTML and does not stay in the output. If no
            // further open tag exists, the scan leaves pos at the end, the remaining text becomes
            // the InlineHtml, and the next turn adds Eof.
            out.pop_back();
            const OpenTagScan scan = skip_to_php_open();
            if (scan.timed_out) return timeout();
            if (!scan.skipped.empty()) out.push_back(Token::inline_html(std::string(scan.skipped)));
        }
    }
}

// Advances pos to the first byte that is neither blank nor comment, or to the end. The memo keeps
// the extent of the last line and block comment found, because read_variable and the string
// readers may go back and cross the same comment again. Without it a text full of "$ #" could be
// rescanned once per "$". It holds as long as input does not change.
void Tokenizer::skip_whitespace_and_comments() {
    const std::size_t n = input.size();
    auto& memo = comment_memo;
    while (pos < n) {
        const char c = input[pos];
        if (is_space(c)) {
            ++pos;
        } else if (c == '#' || (c == '/' && pos + 1 < n && input[pos + 1] == '/')) {
            // A line comment ends at the line break or before a close tag.
            if (pos >= memo.line_from && pos < memo.line_to) {
                pos = memo.line_to;
                continue;
            }
            memo.line_from = pos;
            while (pos < n) {
                const char d = input[pos];
                if (d == '\n' || d == '\r') break;
                if (d == '?' && pos + 1 < n && input[pos + 1] == '>') break;
                ++pos;
            }
            memo.line_to = pos;
        } else if (c == '/' && pos + 1 < n && input[pos + 1] == '*') {
            std::size_t close;
            if (memo.block_from != std::string_view::npos && pos >= memo.block_from &&
                (memo.block_close == std::string_view::npos || pos + 2 <= memo.block_close)) {
                close = memo.block_close;
            } else {
                close = input.find("*/", pos + 2);
                memo.block_from = pos;
                memo.block_close = close;
            }
            pos = close == std::string_view::npos ? n : close + 2;
        } else {
            return;
        }
    }
}

// Reads at pos, which must be inside input, and returns true exactly when it added one token.
// Operators are tried longest first; testing "=" before "==" would split "===" into pieces. The
// case order inside a group therefore matters.
bool Tokenizer::lex_one(std::vector<Token>& out) {
    const std::size_t n = input.size();
    const char c = input[pos];
    auto next_is = [&](std::size_t off, char want) { return pos + off < n && input[pos + off] == want; };
    auto op = [&](std::size_t len, TokenKind kind) {
        pos += len;
        out.emplace_back(kind);
        return true;
    };
    // A failed read adds nothing and the loop goes on from where the reader left pos. For an
    // unclosed quote that is the end of input, so Eof follows.
    auto from_read = [&](Read<Token> r) {
        if (!r) return false;
        out.push_back(std::move(*r));
        return true;
    };
    auto push = [&](Token t) {
        out.push_back(std::move(t));
        return true;
    };
    switch (c) {
        case '!':
            if (next_is(1, '=')) return next_is(2, '=') ? op(3, TokenKind::NotIdentical) : op(2, TokenKind::NotEq);
            return op(1, TokenKind::Exclaim);
        case '"': return from_read(read_double_quoted_string());
        case '$': return push(read_variable());
        case '%': return next_is(1, '=') ? op(2, TokenKind::PercentAssign) : op(1, TokenKind::Percent);
        case '&':
            if (next_is(1, '&')) return op(2, TokenKind::DoubleAmp);
            return next_is(1, '=') ? op(2, TokenKind::AmpAssign) : op(1, TokenKind::Amp);
        case '\'': return from_read(read_single_quoted_string());
        case '(': return op(1, TokenKind::OpenParen);
        case ')': return op(1, TokenKind::CloseParen);
        case '*':
            if (next_is(1, '*')) return next_is(2, '=') ? op(3, TokenKind::PowerAssign) : op(2, TokenKind::Power);
            return next_is(1, '=') ? op(2, TokenKind::StarAssign) : op(1, TokenKind::Star);
        case '+':
            if (next_is(1, '+')) return op(2, TokenKind::Increment);
            return next_is(1, '=') ? op(2, TokenKind::PlusAssign) : op(1, TokenKind::Plus);
        case ',': return op(1, TokenKind::Comma);
        case '-':
            if (next_is(1, '-')) return op(2, TokenKind::Decrement);
            if (next_is(1, '=')) return op(2, TokenKind::MinusAssign);
            return next_is(1, '>') ? op(2, TokenKind::ObjectOp) : op(1, TokenKind::Minus);
        case '.':
            if (next_is(1, '=')) return op(2, TokenKind::DotAssign);
            // Three dots are tested before a number and a single dot, so "..." is not split. ".5"
            // is a number because a digit follows at once.
            if (next_is(1, '.') && next_is(2, '.')) return op(3, TokenKind::Ellipsis);
            if (pos + 1 < n && is_digit(input[pos + 1])) return push(read_number());
            return op(1, TokenKind::Dot);
        case '/': return next_is(1, '=') ? op(2, TokenKind::SlashAssign) : op(1, TokenKind::Slash);
        case ':': return next_is(1, ':') ? op(2, TokenKind::DoubleColon) : op(1, TokenKind::Colon);
        case ';': return op(1, TokenKind::Semicolon);
        case '<':
            if (next_is(1, '?') && next_is(2, '=')) return op(3, TokenKind::Echo);
            if (next_is(1, '<') && next_is(2, '<')) {
                pos += 3;
                return from_read(read_heredoc());
            }
            if (next_is(1, '<')) return next_is(2, '=') ? op(3, TokenKind::ShiftLeftAssign) : op(2, TokenKind::ShiftLeft);
            if (next_is(1, '=')) return op(2, TokenKind::LtEq);
            return next_is(1, '>') ? op(2, TokenKind::NotEq) : op(1, TokenKind::Lt);
        case '=':
            if (next_is(1, '=')) return next_is(2, '=') ? op(3, TokenKind::Identical) : op(2, TokenKind::Eq);
            return next_is(1, '>') ? op(2, TokenKind::Arrow) : op(1, TokenKind::Assign);
        case '>':
            if (next_is(1, '=')) return op(2, TokenKind::GtEq);
            if (next_is(1, '>')) return next_is(2, '=') ? op(3, TokenKind::ShiftRightAssign) : op(2, TokenKind::ShiftRight);
            return op(1, TokenKind::Gt);
        case '?':
            if (next_is(1, '>')) return op(2, TokenKind::CloseTag);
            if (next_is(1, '?')) return next_is(2, '=') ? op(3, TokenKind::NullCoalesceAssign) : op(2, TokenKind::DoubleQuestion);
            return op(1, TokenKind::Question);
        case '@': return op(1, TokenKind::At);
        case '[': return op(1, TokenKind::OpenBracket);
        case ']': return op(1, TokenKind::CloseBracket);
        case '\\': return op(1, TokenKind::Backslash);
        case '^': return next_is(1, '=') ? op(2, TokenKind::CaretAssign) : op(1, TokenKind::Caret);
        case '`': return push(read_backtick_string());
        case '{': return op(1, TokenKind::OpenBrace);
        case '}': return op(1, TokenKind::CloseBrace);
        case '|':
            if (next_is(1, '=')) return op(2, TokenKind::PipeAssign);
            return next_is(1, '|') ? op(2, TokenKind::DoublePipe) : op(1, TokenKind::Pipe);
        case '~': return op(1, TokenKind::Tilde);
        default: break;
    }
    if (is_digit(c)) return push(read_number());
    if (is_name_start(c)) return push(read_identifier());
    ++pos;  // a byte that starts no token
    return false;
}

// "$$a" becomes VariableVariable and then, on the next turn, the identifier a. For "${" the brace
// is left in place to be lexed as OpenBrace. A "$" that leads to none of these forms becomes the
// string "$".
Token Tokenizer::read_variable() {
    ++pos;  // "$"
    const std::size_t after_dollar = pos;
    if (pos < input.size() && input[pos] == '$') {
        ++pos;
        return Token(TokenKind::VariableVariable);
    }
    const std::string_view name = name_run_at(pos);
    if (!name.empty()) {
        pos += name.size();
        return Token::variable(name_text(name));
    }
    if (pos < input.size() && input[pos] == '{') return Token(TokenKind::VariableVariable);
    skip_whitespace_and_comments();
    if (pos < input.size() && input[pos] == '{') return Token(TokenKind::VariableVariable);
    // Nothing usable followed, so the blanks and comments just passed are given back and the main
    // loop skips them itself.
    pos = after_dollar;
    return Token::string_literal("$");
}

// The token before is not looked at, so a keyword after "->" keeps its keyword kind: "$a->list"
// gives List after ObjectOp. Keyword tokens are made from the kind alone; other words carry their
// text.
Token Tokenizer::read_identifier() {
    const std::string_view word = name_run_at(pos);
    pos += word.size();
    if (auto kind = keyword_kind(word)) return Token(*kind);
    return Token::identifier(name_text(word));
}

// Starts at a digit or at a "." with a digit after it. The prefixes are tested first, since "0x1F"
// would otherwise be read as 0 and a name.
Token Tokenizer::read_number() {
    const std::size_t n = input.size();
    const std::size_t start = pos;
    auto take = [&](std::size_t from, auto&& pred) {
        std::size_t q = from;
        while (q < n && pred(input[q])) ++q;
        return q;
    };
    if (input[pos] == '0' && pos + 1 < n && (input[pos + 1] == 'x' || input[pos + 1] == 'X')) {
        const std::size_t end = take(pos + 2, is_hex);
        pos = end;
        return integer_token(input.substr(start + 2, end - start - 2), 16);
    }
    if (input[pos] == '0' && pos + 1 < n && (input[pos + 1] == 'b' || input[pos + 1] == 'B')) {
        const std::size_t end = take(pos + 2, [](char d) { return d == '0' || d == '1'; });
        pos = end;
        return integer_token(input.substr(start + 2, end - start - 2), 2);
    }
    std::size_t q;
    // A leading zero means octal only if an octal digit follows: "017" is 15, while "08" goes to
    // the decimal branch and is 8.
    if (input[pos] == '0' && pos + 1 < n && input[pos + 1] >= '0' && input[pos + 1] <= '7') {
        q = take(pos + 1, [](char d) { return d >= '0' && d <= '7'; });
        // A "." or exponent after the digits turns the number decimal, so "017.5" falls through
        // with q behind "017" and reads as 17.5.
        if (!(q < n && (input[q] == '.' || input[q] == 'e' || input[q] == 'E'))) {
            pos = q;
            return integer_token(input.substr(start + 1, q - start - 1), 8);
        }
    } else {
        q = take(pos, is_digit);
    }
    bool is_float = false;
    // The dot belongs to the number only with a digit behind it. In "1.$x" it is left for the
    // concatenation.
    if (q + 1 < n && input[q] == '.' && is_digit(input[q + 1])) {
        q = take(q + 1, is_digit);
        is_float = true;
    }
    // The exponent mark is taken even if no digits follow; float_token then gives 0.0 for such
    // text.
    if (q < n && (input[q] == 'e' || input[q] == 'E')) {
        ++q;
        if (q < n && (input[q] == '+' || input[q] == '-')) ++q;
        q = take(q, is_digit);
        is_float = true;
    }
    pos = q;
    const std::string_view text = input.substr(start, q - start);
    return is_float ? float_token(text) : integer_token(text, 10);
}

// Expects pos on the opening quote and leaves it after the closing one. Without a closing quote
// the text read so far is dropped and pos goes to the end.
Tokenizer::Read<Token> Tokenizer::read_single_quoted_string() {
    const std::size_t n = input.size();
    ++pos;  // "'"
    std::string out;
    while (pos < n) {
        // Copy the plain run up to the next quote or backslash at once.
        std::size_t q = pos;
        while (q < n && input[q] != '\'' && input[q] != '\\') ++q;
        out.append(input.substr(pos, q - pos));
        pos = q;
        if (pos >= n) break;
        if (input[pos] == '\'') {
            ++pos;
            return Token::string_literal(std::move(out));
        }
        // Just these two sequences are escapes here, so 'a\nb' keeps both the backslash and the n.
        if (pos + 1 < n && (input[pos + 1] == '\'' || input[pos + 1] == '\\')) {
            out.push_back(input[pos + 1]);
            pos += 2;
        } else {
            // Steps over the backslash alone; the byte after it is copied by the next plain run.
            out.push_back('\\');
            ++pos;
        }
    }
    pos = n;
    return std::unexpected(ReadFailure{});
}

// Keeps the command text raw: escapes are stepped over so that an escaped backtick does not end
// it, but they are not decoded, and variables are not expanded. A missing end is accepted, with
// the rest of the input as the text.
Token Tokenizer::read_backtick_string() {
    const std::size_t n = input.size();
    const std::size_t start = ++pos;
    while (pos < n && input[pos] != '`') pos += input[pos] == '\\' ? 2 : 1;
    // A backslash as the last byte makes the scan jump one beyond the end, so both positions are
    // clamped.
    const std::size_t end = std::min(pos, n);
    pos = std::min(pos + 1, n);
    return Token::string_literal(std::string(input.substr(start, end - start)));
}

// Called with pos just after the backslash; decodes one escape into out and moves pos past it. An
// unknown escape keeps its backslash. At the end of input the backslash itself is added.
void Tokenizer::read_escape(std::string& out, char quote) {
    const std::size_t n = input.size();
    if (pos >= n) {
        out.push_back('\\');
        return;
    }
    const char c = input[pos];
    auto simple = [&](char byte) {
        out.push_back(byte);
        ++pos;
    };
    switch (c) {
        case '$': return simple('$');
        case '\\': return simple('\\');
        case 'e': return simple('\x1B');
        case 'f': return simple('\x0C');
        case 'n': return simple('\n');
        case 'r': return simple('\r');
        case 't': return simple('\t');
        case 'v': return simple('\x0B');
        default: break;
    }
    // In a heredoc, where quote is '\0', this does not apply and \" keeps its backslash.
    if (c == '"' && quote == '"') return simple('"');
    // Takes one or two digits: \x41 gives byte 65, and \x4g gives byte 4 with the g left as text.
    if ((c == 'x' || c == 'X') && pos + 1 < n && is_hex(input[pos + 1])) {
        int v = hex_value(input[pos + 1]);
        pos += 2;
        if (pos < n && is_hex(input[pos])) {
            v = v * 16 + hex_value(input[pos]);
            ++pos;
        }
        out.push_back(static_cast<char>(v));
        return;
    }
    if (c >= '0' && c <= '7') {
        int v = 0;
        for (int i = 0; i < 3 && pos < n && input[pos] >= '0' && input[pos] <= '7'; ++i, ++pos) {
            v = v * 8 + (input[pos] - '0');
        }
        // Three octal digits can pass one byte: \101 is 65, but \777 is 511 and is cut to 255.
        out.push_back(static_cast<char>(v & 0xFF));
        return;
    }
    if (c == 'u' && pos + 1 < n && input[pos + 1] == '{') {
        const std::size_t digits_at = pos + 2;
        const std::size_t close = input.find('}', digits_at);
        const std::size_t digits_end = close == std::string_view::npos ? n : close;
        const std::string_view digits = input.substr(digits_at, digits_end - digits_at);
        pos = close == std::string_view::npos ? n : close + 1;
        std::uint32_t cp = 0;
        bool valid = !digits.empty();
        for (char d : digits) {
            // Checking cp before the next digit keeps the product far below 32 bits, however many
            // digits follow. The last digit may still carry it past 0x10FFFF, which
            // append_utf8_or_replacement catches.
            if (!is_hex(d) || cp > 0x10FFFF) {
                valid = false;
                break;
            }
            cp = cp * 16 + static_cast<std::uint32_t>(hex_value(d));
        }
        append_utf8_or_replacement(out, valid ? cp : 0xFFFFFFFFu);
        return;
    }
    // Not an escape: the backslash and the byte stay.
    out.push_back('\\');
    out.push_back(c);
    ++pos;
}

Tokenizer::Read<Token> Tokenizer::read_double_quoted_string() {
    ++pos;  // the opening quote
    return read_interpolated('"');
}

// Splits a string at its variables into a concatenation. With quote '"' it ends at that quote and
// fails if there is none; with '\0' it reads to the end of input and a quote is plain text.
// "a{$b[0]}c" gives 'a', Dot, $b, "[", 0, "]", Dot, 'c', of which 'a' is returned and the rest
// goes to pending.
Tokenizer::Read<Token> Tokenizer::read_interpolated(char quote) {
    const std::size_t n = input.size();
    std::string buf;
    std::vector<Token> parts;
    for (;;) {
        // The plain run up to the next byte that means something here.
        std::size_t q = pos;
        while (q < n) {
            const char d = input[q];
            if (d == '\\' || d == '$' || d == '{' || (d == '"' && quote == '"')) break;
            ++q;
        }
        buf.append(input.substr(pos, q - pos));
        pos = q;
        if (pos >= n) {
            if (quote == '"') return std::unexpected(ReadFailure{});
            break;
        }
        const char c = input[pos];
        // Reached only with quote '"', because otherwise the plain run above does not stop at this
        // byte.
        if (c == '"') {
            ++pos;
            break;
        }
        if (c == '\\') {
            ++pos;
            read_escape(buf, quote);
            continue;
        }
        if (c == '{') {
            if (pos + 1 < n && input[pos + 1] == '$') {
                // «{$name[index]...}»: the braced form.
                const std::size_t brace = pos;
                const std::string_view name = name_run_at(pos + 2);
                if (!name.empty()) {
                    std::vector<Token> group;
                    group.push_back(Token::variable(name_text(name)));
                    pos = brace + 2 + name.size();
                    auto chain = read_index_chain(group);
                    if (!chain) return std::unexpected(ReadFailure{});
                    if (pos < n && input[pos] == '}') {
                        ++pos;
                        emit_group(buf, parts, group);
                        continue;
                    }
                }
                // The braced form did not read whole. The group is local and buf is untouched, so
                // going back is enough: the brace becomes text and the "$" is read in the simple
                // form. "{$a->b()}" gives '{', Dot, $a, "->", b, Dot, '()}'.
                pos = brace;
            }
            buf.push_back('{');
            ++pos;
            continue;
        }
        // "$"
        auto done = read_dollar_in_string(buf, parts);
        if (!done) return std::unexpected(ReadFailure{});
    }
    // Without variables the result is one plain literal, which for "" is empty.
    if (parts.empty()) return Token::string_literal(std::move(buf));
    if (!buf.empty()) {
        parts.push_back(Token::string_literal(std::move(buf)));
    } else {
        // For "$a" the parts are $a and Dot, so what remains is the bare variable with no string
        // around it.
        parts.pop_back();  // the Dot after the last group
    }
    Token first = std::move(parts.front());
    for (std::size_t i = 1; i < parts.size(); ++i) pending.push_back(std::move(parts[i]));
    return first;
}

// After the name in «{$name» or «${$name»: «[index]» steps, each kept as far as it reads.
Tokenizer::Read<bool> Tokenizer::read_index_chain(std::vector<Token>& group) {
    const std::size_t n = input.size();
    while (pos < n && input[pos] == '[') {
        ++pos;
        group.emplace_back(TokenKind::OpenBracket);
        auto index = read_interpolation_index();
        if (!index) return std::unexpected(ReadFailure{});
        // Two layers are unwrapped: the read succeeded, and it found an index. Empty brackets give
        // no token between "[" and "]".
        if (*index) group.push_back(std::move(**index));
        if (pos < n && input[pos] == ']') {
            ++pos;
            group.emplace_back(TokenKind::CloseBracket);
        } else {
            break;
        }
    }
    return true;
}

// «$name[0]», «$name[key]», «$name[-1]», «$name[$i]» and «$name->prop» right after a
// simple «$name» in a string: one index or one property, as PHP reads them there. A
// form that does not read whole leaves its bytes as text.
bool Tokenizer::read_simple_offset(std::vector<Token>& group) {
    const std::size_t n = input.size();
    // A name must follow the arrow, so in "$a->1" the "->1" stays text.
    if (pos + 2 < n && input[pos] == '-' && input[pos + 1] == '>' && is_name_start(input[pos + 2])) {
        const std::string_view prop = name_run_at(pos + 2);
        group.emplace_back(TokenKind::ObjectOp);
        group.push_back(Token::identifier(name_text(prop)));
        pos += 2 + prop.size();
        return true;
    }
    if (!(pos + 1 < n && input[pos] == '[')) return false;
    std::size_t q = pos + 1;
    std::optional<Token> key;
    if (input[q] == '$' && q + 1 < n && is_name_start(input[q + 1])) {
        const std::string_view name = name_run_at(q + 1);
        key = Token::variable(name_text(name));
        q += 1 + name.size();
    } else if (is_name_start(input[q])) {
        const std::string_view word = name_run_at(q);
        // A bare word is a string key even if it is a keyword: "$a[list]" looks up 'list'. The
        // keyword table is not consulted.
        key = Token::string_literal(std::string(word));
        q += word.size();
    } else {
        const bool negative = input[q] == '-';
        const std::size_t digits_at = q + (negative ? 1 : 0);
        if (digits_at >= n || !is_digit(input[digits_at])) return false;
        // The longest decimal, "0x" or "0b" number, digit groups joined by single "_".
        std::size_t e = digits_at;
        auto digit_ok = [](char d) { return is_digit(d); };
        auto hex_ok = [](char d) { return is_hex(d); };
        auto bin_ok = [](char d) { return d == '0' || d == '1'; };
        auto run = [&](std::size_t from, auto&& ok) {
            std::size_t r = from;
            while (r < n && ok(input[r])) ++r;
            // Returning the start tells the caller that no digit matched. A "_" is taken only
            // between two digits, so "1_000" is one run and "1__0" stops after the 1.
            if (r == from) return from;
            while (r + 1 < n && input[r] == '_' && ok(input[r + 1])) {
                ++r;
                while (r < n && ok(input[r])) ++r;
            }
            return r;
        };
        const bool prefixed = input[digits_at] == '0' && digits_at + 2 < n;
        std::size_t alt = digits_at;
        if (prefixed && (input[digits_at + 1] == 'x' || input[digits_at + 1] == 'X')) {
            alt = run(digits_at + 2, hex_ok);
        } else if (prefixed && (input[digits_at + 1] == 'b' || input[digits_at + 1] == 'B')) {
            alt = run(digits_at + 2, bin_ok);
        }
        if (alt == digits_at + 2) alt = digits_at;  // "0x" without digits
        // Takes the longer reading. For "0x1F" the decimal run covers just the "0" and the
        // prefixed one all four bytes.
        e = std::max(run(digits_at, digit_ok), alt);
        const std::string_view text = input.substr(digits_at, e - digits_at);
        // Only plain decimal text without a leading zero becomes an integer key. "007", "0x1F" and
        // "1_000" stay strings with their exact spelling, and so do numbers too large for 64 bits.
        const bool canonical = text == "0" || (text[0] != '0' && text.find_first_not_of("0123456789") == std::string_view::npos);
        std::optional<std::int64_t> v = canonical ? parse_int(text, 10) : std::nullopt;
        // "-0" stays a string because integer 0 would be a different key. Negating is free of
        // overflow, since v is at most the positive maximum.
        if (v && !(negative && *v == 0)) {
            key = Token::int_literal(negative ? -*v : *v);
        } else {
            key = Token::string_literal((negative ? "-" : "") + std::string(text));
        }
        q = e;
    }
    if (!(q < n && input[q] == ']')) return false;
    group.emplace_back(TokenKind::OpenBracket);
    group.push_back(std::move(*key));
    group.emplace_back(TokenKind::CloseBracket);
    pos = q + 1;
    return true;
}

// At a "$" inside an interpolated string: a variable form becomes a group of parts;
// anything else leaves the "$" as text.
Tokenizer::Read<bool> Tokenizer::read_dollar_in_string(std::string& buf, std::vector<Token>& parts) {
    const std::size_t n = input.size();
    ++pos;  // "$"
    const std::size_t after_dollar = pos;
    std::vector<Token> group;
    auto emit = [&] {
        emit_group(buf, parts, group);
        return true;
    };
    const char c = pos < n ? input[pos] : '\0';
    if (pos < n && is_name_start(c)) {
        const std::string_view name = name_run_at(pos);
        group.push_back(Token::variable(name_text(name)));
        pos += name.size();
        // The result is not needed: with or without an index or property, the group is complete.
        read_simple_offset(group);
        return emit();
    }
    if (pos < n && c == '{') {
        const std::string_view name = name_run_at(pos + 1);
        const char after = pos + 1 < n ? input[pos + 1] : '\0';
        if (!name.empty() && pos + 1 + name.size() < n && input[pos + 1 + name.size()] == '}') {
            group.push_back(Token::variable(name_text(name)));
            pos += name.size() + 2;
            return emit();
        }
        if (pos + 1 < n && after == '"') {
            pos += 2;
            std::string quoted_name;
            while (pos < n && input[pos] != '"') {
                if (input[pos] == '\\') {
                    ++pos;
                    read_escape(quoted_name, '"');
                } else {
                    quoted_name.push_back(input[pos++]);
                }
            }
            // Without both the closing quote and the brace control drops to the end of the method,
            // which sets pos back and treats "${" as text.
            if (pos + 1 < n && input[pos] == '"' && input[pos + 1] == '}') {
                pos += 2;
                group.push_back(Token::variable(quoted_name_text(quoted_name)));
                return emit();
            }
        } else if (pos + 1 < n && after == '\'') {
            // Steps onto the quote, where read_single_quoted_string expects to start.
            pos += 1;
            auto quoted_name = read_single_quoted_string();
            if (!quoted_name) return std::unexpected(ReadFailure{});
            if (pos < n && input[pos] == '}') {
                ++pos;
                group.push_back(Token::variable(quoted_name_text(quoted_name->text)));
                return emit();
            }
        } else if (pos + 1 < n && after == '$') {
            const std::string_view inner = name_run_at(pos + 2);
            if (!inner.empty()) {
                // "${$x[0]}" becomes VariableVariable, the identifier x and the index tokens, the
                // same pair that "$$x" gives outside a string.
                group.emplace_back(TokenKind::VariableVariable);
                group.push_back(Token::identifier(name_text(inner)));
                pos += 2 + inner.size();
                auto chain = read_index_chain(group);
                if (!chain) return std::unexpected(ReadFailure{});
                if (pos < n && input[pos] == '}') {
                    ++pos;
                    return emit();
                }
            }
        }
    }
    // Not a variable: the "$" is text, and so is a "{" after it.
    buf.push_back('$');
    pos = after_dollar;
    if (pos < n && input[pos] == '{') {
        // The brace is taken together with the "$". Left in place, the "{$a" within "${$a+b}"
        // would be tried again as a braced form.
        buf.push_back('{');
        ++pos;
    }
    return false;
}

// Has three outcomes: an index token, an empty optional if no index starts here (such as at "]" or
// the end), or failure for an unclosed single quote. Blanks and comments before the index are
// skipped.
Tokenizer::Read<std::optional<Token>> Tokenizer::read_interpolation_index() {
    const std::size_t n = input.size();
    skip_whitespace_and_comments();
    if (pos >= n) return std::optional<Token>();
    const char c = input[pos];
    if (c == '"') {
        ++pos;
        std::string key;
        while (pos < n && input[pos] != '"') {
            if (input[pos] == '\\') {
                ++pos;
                read_escape(key, '"');
            } else {
                key.push_back(input[pos++]);
            }
        }
        // An unclosed double-quoted key is no failure here: pos is already at the end, so the
        // caller finds no "]" and gives up the form.
        if (pos < n) ++pos;
        return std::optional<Token>(Token::string_literal(std::move(key)));
    }
    if (c == '\'') {
        auto s = read_single_quoted_string();
        if (!s) return std::unexpected(ReadFailure{});
        return std::optional<Token>(std::move(*s));
    }
    if (is_digit(c)) return std::optional<Token>(read_number());
    // May return a keyword token, as read_identifier does not know that it is inside a string.
    if (is_letter(c) || c == '_') return std::optional<Token>(read_identifier());
    if (c == '$') {
        ++pos;
        const std::string_view name = name_run_at(pos);
        pos += name.size();
        if (name.empty()) return std::optional<Token>();
        return std::optional<Token>(Token::variable(name_text(name)));
    }
    return std::optional<Token>();
}

// Starts after "<<<". The body is gathered line by line up to the closing label, or to the end of
// input if there is none. A single quote round the label keeps the body as it is; otherwise it is
// read again for escapes and variables.
Tokenizer::Read<Token> Tokenizer::read_heredoc() {
    const std::size_t n = input.size();
    char quote = '\0';
    if (pos < n && (input[pos] == '"' || input[pos] == '\'')) quote = input[pos++];
    std::size_t label_end = pos;
    while (label_end < n && (utils::is_ascii_alnum(input[label_end]) || input[label_end] == '_')) ++label_end;
    const std::string_view label = input.substr(pos, label_end - pos);
    // Nothing is given back: pos stays after "<<<" and a quote if there was one, and lexing goes
    // on from there without a token.
    if (label.empty()) return std::unexpected(ReadFailure{});
    pos = label_end;
    if (quote != '\0' && pos < n && input[pos] == quote) ++pos;
    // The rest of the opening line.
    while (pos < n && input[pos] != '\n' && input[pos] != '\r') ++pos;
    if (pos >= n) return Token::string_literal({});
    // Treats "\r\n" as one line end, so the "\n" does not become an empty first body line.
    if (input[pos] == '\r' && pos + 1 < n && input[pos + 1] == '\n') ++pos;
    ++pos;

    std::string body;
    while (pos < n) {
        std::size_t q = pos;
        while (q < n && (input[q] == ' ' || input[q] == '\t')) ++q;
        if (input.compare(q, label.size(), label) == 0) {
            const std::size_t after = q + label.size();
            // The label must stand alone on its line or before ";". Without this test a body line
            // such as "EOTX" would close the label EOT.
            if (after >= n || input[after] == '\n' || input[after] == '\r' || input[after] == ';') {
                pos = after;
                if (pos < n && input[pos] == ';') ++pos;
                if (pos < n && input[pos] == '\r') ++pos;
                if (pos < n && input[pos] == '\n') ++pos;
                break;
            }
        }
        // A body line, with its line ending.
        std::size_t eol = pos;
        while (eol < n && input[eol] != '\n' && input[eol] != '\r') ++eol;
        if (eol < n) eol += (input[eol] == '\r' && eol + 1 < n && input[eol + 1] == '\n') ? 2 : 1;
        body.append(input.substr(pos, eol - pos));
        pos = eol;
    }
    // The line break before the closing label belongs to the label, so exactly one is removed: a
    // body of "a\n\n" becomes "a\n".
    if (body.ends_with("\r\n")) {
        body.resize(body.size() - 2);
    } else if (body.ends_with('\n') || body.ends_with('\r')) {
        body.pop_back();
    }
    if (quote == '\'') return Token::string_literal(std::move(body));
    // A heredoc body reads like a double-quoted string without the quotes.
    Tokenizer inner{.input = body, .deadline = deadline};
    auto first = inner.read_interpolated('\0');
    if (!first) return first;
    // The tokens after the first are carried over to this tokenizer's queue. A body "Hi $n"
    // returns 'Hi ' and queues Dot and $n for the main loop.
    for (auto& t : inner.pending) pending.push_back(std::move(t));
    return first;
}

}  // namespace php_vm::tokenizer
