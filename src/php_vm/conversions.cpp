/*
 * Reads numbers out of script bytes, writes floats as text, and runs PHP's loose conversions,
 * arithmetic and comparisons on top of these readers. Operators first bring their operands to a
 * Number, an integer or a float, and then choose integer or float arithmetic by what both sides
 * hold. Comparisons settle a pair of plain values at once and walk nested arrays and objects with
 * a work list. The number scans and the array walk share the run's work meter: once it refuses a
 * charge they stop early with a placeholder answer, so a result counts only while the run is still
 * going.
 */
#include "php_vm/conversions.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "php_vm/checked_int.hpp"
#include "php_vm/run_work.hpp"
#include "utils/text.hpp"

namespace php_vm::value {

namespace {

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Gives -1 for any other byte, so callers test the sign before they cast the result to an unsigned
// type.
constexpr int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes a number scan reads between two charges of the run's work meter.
constexpr std::size_t NUMERIC_SCAN_WINDOW = 16 * 1024;

// The index of the first byte from `i` on that `accept` refuses, charging the run for
// the bytes read. A scan whose run has stopped ends where it stands: the number read
// is then of no account, as the run ends at its next step.
template <class Accept>
std::size_t numeric_scan(std::string_view s, std::size_t i, Accept&& accept) noexcept {
    // Charging by window keeps the meter cheap, yet lets a very long run of digits be stopped
    // midway. A run of 40,000 digits is charged at 16,384, at 32,768 and at its end.
    while (i < s.size()) {
        const std::size_t from = i;
        const std::size_t window_end = s.size() - i > NUMERIC_SCAN_WINDOW ? i + NUMERIC_SCAN_WINDOW : s.size();
        while (i < window_end && accept(s[i])) ++i;
        // Stopping short of the window's end means `accept` refused a byte; a window read in full
        // goes round again. The charge stands first in the test so that the bytes of a partly read
        // window are counted too.
        if (!run_work::charge(i - from) || i < window_end) return i;
    }
    return i;
}

// Returns `s.size()` for blank or empty text, so callers must check for that before they index the
// result.
std::size_t skip_space(std::string_view s, std::size_t i = 0) { return numeric_scan(s, i, is_space); }

// The end of `s` without its trailing white space, not before `start`; charged as
// numeric_scan is.
std::size_t numeric_trim_end(std::string_view s, std::size_t start) noexcept {
    std::size_t end = s.size();
    while (end > start) {
        const std::size_t from = end;
        // The same windows as in numeric_scan, taken from the back. The clamp to `start` keeps
        // `end` from passing it when the text is all white space.
        const std::size_t window_start = end - start > NUMERIC_SCAN_WINDOW ? end - NUMERIC_SCAN_WINDOW : start;
        while (end > window_start && is_space(s[end - 1])) --end;
        if (!run_work::charge(from - end) || end > window_start) return end;
    }
    return end;
}

// Decimal digits to a signed 64-bit integer; nothing when the value does not fit.
// REQUIRES: `digits` is a non-empty run of decimal digits.
std::optional<std::int64_t> decimal_value(std::string_view digits, bool negative) {
    // Leading zeros add nothing, and more than 19 digits after them never fit.
    digits.remove_prefix(numeric_scan(digits, 0, [](char c) { return c == '0'; }));
    // The largest value, 9223372036854775807, has 19 digits. The cut also keeps `v` below 10^19,
    // which an unsigned 64-bit integer holds, so the loop cannot wrap. Text of zeros alone is
    // empty by now and gives 0.
    if (digits.size() > 19) return std::nullopt;
    const std::uint64_t limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
    std::uint64_t v = 0;
    for (char c : digits) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying whether v * 10 + d would pass the limit. For a positive number
        // with v = 922337203685477580, the digit 7 allows exactly that v and is taken, while 8
        // allows only 922337203685477579 and is refused; a negative number still takes the 8.
        if (v > (limit - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    if (negative) return static_cast<std::int64_t>(0 - v);  // 2^63 maps to PHP_INT_MIN
    return static_cast<std::int64_t>(v);
}

// The length of the longest prefix of `s` in the decimal float syntax: an optional
// sign; digits with an optional '.' and fraction digits, or '.' and digits; an
// optional exponent of 'e' or 'E', an optional sign and at least one digit.
// `marked` tells whether that prefix holds a '.' or an exponent.
std::size_t float_syntax_length(std::string_view s, bool* marked = nullptr) {
    std::size_t i = 0;
    bool has_mark = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t int_start = i;
    i = numeric_scan(s, i, is_digit);
    // Digits on both sides of the point count together, so "5." and ".5" are numbers while "." and
    // "+" are not.
    std::size_t mantissa_digits = i - int_start;
    if (i < s.size() && s[i] == '.') {
        has_mark = true;
        const std::size_t frac_start = ++i;
        i = numeric_scan(s, i, is_digit);
        mantissa_digits += i - frac_start;
    }
    // Leaves `marked` unwritten, so callers set it to false beforehand.
    if (mantissa_digits == 0) return 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        // Tries the exponent with a separate index and moves `i` only once a digit is found.
        // "1.5e+" therefore has length 3, and "12e" has length 2 with no mark.
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        const std::size_t exp_start = j;
        j = numeric_scan(s, j, is_digit);
        if (j > exp_start) {
            has_mark = true;
            i = j;
        }
    }
    if (marked) *marked = has_mark;
    return i;
}

// The nearest float to text in the decimal float syntax (whole text). Beyond the
// float range: an infinity, or a zero for values too small, with the sign of the text.
double decimal_to_float(std::string_view text) {
    // from_chars reads every digit, and so may the range check below.
    if (!run_work::charge(text.size())) return 0.0;
    // std::from_chars takes no leading '+', so the sign is cut off here and put back at the end.
    // That also keeps the sign of a zero: "-0.0" gives negative zero.
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    (void)ptr;
    // On this error from_chars leaves `value` as it was, and the error code is the same for too
    // large and too small, so the text itself has to decide.
    if (ec == std::errc::result_out_of_range) {
        // Overflow or underflow: the decimal order of magnitude tells which.
        std::int64_t order = 0;
        // Finds the power of ten of the first nonzero digit. "250" gives 2, one step for each
        // integer digit after the first nonzero one; "0.004" gives -3, one step down for each
        // place after the point up to the 4.
        std::size_t i = 0;
        bool seen_nonzero = false, after_point = false;
        for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
            if (text[i] == '.') {
                after_point = true;
            } else if (!seen_nonzero && text[i] != '0') {
                seen_nonzero = true;
                if (after_point) --order;
            } else if (!seen_nonzero && after_point) {
                --order;
            } else if (seen_nonzero && !after_point) {
                ++order;
            }
        }
        std::int64_t exponent = 0;
        if (i < text.size()) {
            std::string_view e = text.substr(i + 1);
            const bool exp_negative = !e.empty() && e[0] == '-';
            if (!e.empty() && (e[0] == '+' || e[0] == '-')) e.remove_prefix(1);
            // The cap keeps a long row of exponent digits from overflowing the integer; a value
            // that large has already settled the direction.
            for (char c : e) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
            if (exp_negative) exponent = -exponent;
        }
        // Only the sign of the sum matters, because a value out of range lies far from 1 either
        // way. "1e400" gives 0 + 400 and becomes infinity; "0.001e-400" gives -3 - 400 and becomes
        // zero.
        value = order + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return negative ? -value : value;
}

// Adds vertical tab to the set that the other readers skip; only the two php7 readers use it.
constexpr bool is_php7_space(char c) { return is_space(c) || c == '\v'; }

// The decimal number that starts at `start`: how many bytes it takes (0 for none) and
// its value.
struct Php7Number {
    std::size_t length = 0;
    Number value = std::int64_t{0};
};
// Works on the longest number from `start` and ignores what follows, leaving each caller to decide
// whether a rest is allowed. `start` may equal the size of `s`, which gives length 0.
Php7Number php7_number_at(std::string_view s, std::size_t start) {
    const std::string_view rest = s.substr(start);
    bool marked = false;
    const std::size_t length = float_syntax_length(rest, &marked);
    if (length == 0) return {};
    const std::string_view text = rest.substr(0, length);
    // Without a point or exponent the text is a sign and at least one digit, which meets
    // decimal_value's precondition once the sign is cut. An integer that does not fit falls
    // through to the float below: "9223372036854775808" becomes about 9.22e18.
    if (!marked) {
        const bool signed_text = text[0] == '+' || text[0] == '-';
        if (auto v = decimal_value(text.substr(signed_text ? 1 : 0), text[0] == '-')) return {length, *v};
    }
    return {length, decimal_to_float(text)};
}

}  // namespace

std::optional<Number> php7_numeric_string(std::string_view s) noexcept {
    const std::size_t start = numeric_scan(s, 0, is_php7_space);
    if (start == s.size()) return std::nullopt;
    const Php7Number n = php7_number_at(s, start);
    // The number must reach the last byte. For "12 " it ends at 2 while the size is 3, so the
    // trailing space makes the text non-numeric.
    if (n.length == 0 || start + n.length != s.size()) return std::nullopt;
    return n.value;
}

std::optional<Number> php7_number_prefix(std::string_view s) noexcept {
    const Php7Number n = php7_number_at(s, numeric_scan(s, 0, is_php7_space));
    if (n.length == 0) return std::nullopt;
    return n.value;
}

std::int64_t parse_leading_int(std::string_view s) noexcept {
    std::size_t i = skip_space(s);
    if (i == s.size()) return 0;
    bool negative = false;
    if (s[i] == '+' || s[i] == '-') {
        negative = s[i] == '-';
        ++i;
    }
    // Takes the hexadecimal branch even when no digit follows, so "0x" alone ends in the check
    // below with 0. The sign was read before the prefix: "-0x1A" gives -26.
    if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        std::uint64_t v = 0;
        // The predicate builds the value while numeric_scan moves along and charges, so the digits
        // are read only once. Unsigned arithmetic wraps without undefined behaviour: sixteen F
        // digits end as -1.
        const std::size_t j = numeric_scan(s, i + 2, [&v](char c) {
            const int d = hex_digit(c);
            if (d < 0) return false;
            v = v * 16 + static_cast<std::uint64_t>(d);
            return true;
        });
        if (j == i + 2) return 0;
        const auto value = static_cast<std::int64_t>(v);
        // The smallest 64-bit integer has no positive counterpart, so a plain minus could overflow
        // here.
        return negative ? checked_int::wrapping_neg(value) : value;
    }
    const std::size_t j = numeric_scan(s, i, is_digit);
    if (j == i) return 0;
    return decimal_value(s.substr(i, j - i), negative).value_or(0);
}

double parse_leading_float(std::string_view s) noexcept {
    std::size_t i = skip_space(s);
    const std::size_t start = i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool seen_point = false, seen_exp = false, sign_may_follow = false;
    // The predicate carries state from byte to byte and relies on numeric_scan offering each byte
    // once, in order. A sign is taken only straight after the exponent letter, and a second point
    // or exponent ends the run: "1.2.3" is read as "1.2", and "1.5e3.2" as "1.5e3".
    i = numeric_scan(s, i, [&](char c) {
        const bool exponent_sign = sign_may_follow && (c == '+' || c == '-');
        sign_may_follow = false;
        if (is_digit(c) || exponent_sign) return true;
        if (c == '.' && !seen_point && !seen_exp) {
            seen_point = true;
            return true;
        }
        if ((c == 'e' || c == 'E') && !seen_exp) {
            seen_exp = true;
            sign_may_follow = true;
            return true;
        }
        return false;
    });
    const std::string_view scanned = s.substr(start, i - start);
    // The scanned run must be a number as a whole: "1e" is not 1.
    if (scanned.empty() || float_syntax_length(scanned) != scanned.size()) return 0.0;
    return decimal_to_float(scanned);
}

std::optional<Number> parse_numeric_string(std::string_view s) noexcept {
    const std::size_t start = skip_space(s);
    const std::size_t end = numeric_trim_end(s, start);
    // Empty or blank text spells no number; past this check `t` has at least one byte, so t[0] can
    // be read.
    if (start == end) return std::nullopt;
    // Every form below is ASCII, so bytes that are not valid UTF-8 never make a number.
    const std::string_view t = s.substr(start, end - start);

    const bool negative = t[0] == '-';
    const std::size_t digits_at = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    const std::string_view digits = t.substr(digits_at);
    // The emptiness test matters for a lone sign: with no digits the scan would also count as
    // complete and break decimal_value's precondition.
    if (!digits.empty() && numeric_scan(digits, 0, is_digit) == digits.size()) {
        // An integer too large for 64 bits falls through, and with no point or exponent it ends as
        // no number at all. The php7 readers turn the same text into a float instead.
        if (auto v = decimal_value(digits, negative)) return Number{*v};
    }
    // A text wholly in the float syntax holds '.', 'e' or 'E' exactly when its syntax
    // has a point or an exponent.
    bool marked = false;
    // The call fills `marked`, so it has to stand to the left of the test that reads it.
    if (float_syntax_length(t, &marked) == t.size() && marked) return Number{decimal_to_float(t)};
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        std::string_view hex = t.substr(2);
        // The sign is looked for after the prefix, so "0x-10" gives -16. hex[0] exists because `t`
        // is longer than two bytes.
        const bool hex_negative = hex[0] == '-';
        if (hex[0] == '+' || hex[0] == '-') hex.remove_prefix(1);
        // Any byte that is no hexadecimal digit, or a value beyond 64 bits, makes no
        // number.
        const std::uint64_t limit = hex_negative ? 9223372036854775808ULL : 9223372036854775807ULL;
        std::uint64_t v = 0;
        bool fits = true;
        const std::size_t read = numeric_scan(hex, 0, [&](char c) {
            const int digit = hex_digit(c);
            if (digit < 0) return false;
            const auto d = static_cast<std::uint64_t>(digit);
            // The same test before multiplying as in decimal_value, with base 16. After
            // 0x0800000000000000 a further 0 is refused for a positive value, whose bound is
            // 0x07FFFFFFFFFFFFFF, and taken for a negative one.
            fits = v <= (limit - d) / 16;
            if (fits) v = v * 16 + d;
            return fits;
        });
        // `hex` can be empty when only a sign followed the prefix, as in "0x-"; the scan alone
        // would accept that as fully read.
        if (hex.empty() || !fits || read != hex.size()) return std::nullopt;
        // Negates while still unsigned, so a magnitude of 2^63 reaches the smallest integer
        // without overflow.
        return Number{static_cast<std::int64_t>(hex_negative ? 0 - v : v)};
    }
    return std::nullopt;
}

std::string float_to_php_string(double x) {
    if (std::isnan(x)) return "NAN";
    if (std::isinf(x)) return x > 0 ? "INF" : "-INF";
    // Below 1e15 a whole float converts to an integer exactly and prints with at most 15 digits.
    // Negative zero also comes this way and prints as "0".
    if (std::fabs(x) < 1e15 && x == std::trunc(x)) {
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(x));
        return std::string(buf, r.ptr);
    }
    // The shortest round-trip digits, in scientific form: d[.ddd]e±XX.
    char buf[64];
    // Formats the magnitude only; the sign is put back when `out` is started, so the digits can be
    // cut without minding it.
    const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    const std::size_t e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_at + 1);
    const bool exp_negative = exp_text[0] == '-';
    // The exponent comes with a '+' or a '-', and from_chars for integers refuses '+', so the sign
    // byte is dropped either way and applied by hand.
    exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    if (exp_negative) exponent = -exponent;

    // Digits before the point.
    const int point = exponent + 1;
    std::string out = x < 0 ? "-" : "";
    // For 0.00015 the digits are "15" and the exponent is -4, so `point` is -3 and three zeros go
    // between "0." and the digits.
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits;
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        // The point falls inside the digits: 1234.5 has the digits "12345" and `point` 4.
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    }
    return out;
}

const CachedStrings& cached_strings() {
    static thread_local const CachedStrings cache = [] {
        CachedStrings c;
        c.empty = PhpString(std::string());
        for (int d = 0; d < 10; ++d) c.digits[d] = PhpString(std::string(1, static_cast<char>('0' + d)));
        c.array = PhpString(std::string("Array"));
        c.closure = PhpString(std::string("Closure"));
        return c;
    }();
    return cache;
}

// Conversions

bool PhpValue::to_bool() const noexcept {
    switch (kind()) {
        case Kind::Null: return false;
        case Kind::Bool: return bool_value();
        case Kind::Int: return int_value() != 0;
        case Kind::Float: {
            const double d = float_value();
            return !(d == 0.0 || std::isnan(d));
        }
        case Kind::String: {
            const std::string_view b = string().bytes();
            // Only these two strings are false; "0.0" and " 0" are true, since the bytes are
            // compared and not a number read from them.
            return !(b.empty() || b == "0");
        }
        case Kind::Array: return !array().is_empty();
        case Kind::Object:
        case Kind::Closure: return true;
    }
    return false;
}

std::int64_t PhpValue::to_int() const noexcept {
    switch (kind()) {
        case Kind::Null: return 0;
        case Kind::Bool: return bool_value() ? 1 : 0;
        case Kind::Int: return int_value();
        case Kind::Float: return checked_int::float_to_int_saturating(float_value());
        // Reads the integer digits only, so "1e3" becomes 1 here while to_float makes 1000.0 of
        // it.
        case Kind::String: return parse_leading_int(string().bytes());
        case Kind::Array: return array().is_empty() ? 0 : 1;
        case Kind::Object:
        case Kind::Closure: return 1;
    }
    return 0;
}

double PhpValue::to_float() const noexcept {
    switch (kind()) {
        case Kind::Null: return 0.0;
        case Kind::Bool: return bool_value() ? 1.0 : 0.0;
        case Kind::Int: return static_cast<double>(int_value());
        case Kind::Float: return float_value();
        case Kind::String: return parse_leading_float(string().bytes());
        case Kind::Array: return array().is_empty() ? 0.0 : 1.0;
        case Kind::Object:
        case Kind::Closure: return 1.0;
    }
    return 0.0;
}

// An empty result tells less_than to compare as strings. Null, arrays, objects and closures give
// none, and neither does a string with anything but a number in it.
std::optional<Number> PhpValue::as_numeric() const noexcept {
    switch (kind()) {
        case Kind::Bool: return Number{std::int64_t{bool_value() ? 1 : 0}};
        case Kind::Int: return Number{int_value()};
        case Kind::Float: return Number{float_value()};
        case Kind::String: return parse_numeric_string(string().bytes());
        default: return std::nullopt;
    }
}

// Unlike as_numeric it has an answer for every value, so operators need no failure path: null,
// arrays, objects and closures count as the integer 0.
Number PhpValue::arithmetic_numeric() const noexcept {
    switch (kind()) {
        case Kind::Bool: return std::int64_t{bool_value() ? 1 : 0};
        case Kind::Int: return int_value();
        case Kind::Float: return float_value();
        case Kind::String: {
            const std::string_view s = string().bytes();
            if (auto n = parse_numeric_string(s)) return *n;
            const double f = parse_leading_float(s);
            const std::int64_t i = parse_leading_int(s);
            // The float reader gives 0.0 for an incomplete number where the integer reader still
            // finds digits: "12e" is 12 here. Text without a leading number, such as "abc", gives
            // the integer 0.
            if (f == 0.0 && (s.empty() || s[0] != '0')) return i;
            // Keeps the result an integer when both readers agree, as for "12abc". They differ for
            // "1.5abc", and for twenty nines, where the integer reader gives 0; the float is then
            // the answer.
            if (f == static_cast<double>(i)) return i;
            return f;
        }
        default: return std::int64_t{0};
    }
}

PhpString PhpValue::to_php_string() const {
    const CachedStrings& cache = cached_strings();
    switch (kind()) {
        case Kind::Null: return cache.empty;
        case Kind::Bool: return bool_value() ? cache.digits[1] : cache.empty;
        case Kind::Int: {
            const std::int64_t i = int_value();
            // The range test guards the index into the ten cached digits; other integers are
            // formatted anew.
            if (i >= 0 && i <= 9) return cache.digits[i];
            char buf[24];
            const auto r = std::to_chars(buf, buf + sizeof buf, i);
            return PhpString(std::string(buf, r.ptr));
        }
        case Kind::Float: return PhpString(float_to_php_string(float_value()));
        case Kind::String: return string();
        case Kind::Array: return cache.array;
        case Kind::Object: return PhpString(object().class_name);
        case Kind::Closure: return cache.closure;
    }
    return cache.empty;
}

// Operators

namespace {

// A Number holds its integer at index 0 and its float at index 1; the index() tests in the
// operators and comparisons rely on this.
double as_double(const Number& n) {
    return n.index() == 0 ? static_cast<double>(std::get<0>(n)) : std::get<1>(n);
}

// One float operand is enough to make the result a float. Two integers stay an integer whatever
// the outcome, so `int_op` has to deal with overflow itself.
template <class IntOp, class FloatOp>
PhpValue arithmetic(const PhpValue& a, const PhpValue& b, IntOp int_op, FloatOp float_op) {
    const Number x = a.arithmetic_numeric();
    const Number y = b.arithmetic_numeric();
    if (x.index() == 0 && y.index() == 0) return PhpValue::from_int(int_op(std::get<0>(x), std::get<0>(y)));
    return PhpValue::from_float(float_op(as_double(x), as_double(y)));
}

}  // namespace

PhpValue PhpValue::add(const PhpValue& rhs) const noexcept {
    return arithmetic(*this, rhs, checked_int::wrapping_add, [](double p, double q) { return p + q; });
}

PhpValue PhpValue::sub(const PhpValue& rhs) const noexcept {
    return arithmetic(*this, rhs, checked_int::wrapping_sub, [](double p, double q) { return p - q; });
}

PhpValue PhpValue::mul(const PhpValue& rhs) const noexcept {
    return arithmetic(*this, rhs, checked_int::wrapping_mul, [](double p, double q) { return p * q; });
}

PhpValue PhpValue::div(const PhpValue& rhs) const noexcept {
    const Number x = arithmetic_numeric();
    const Number y = rhs.arithmetic_numeric();
    // Tests whichever kind the divisor holds; -0.0 equals 0.0 and counts as zero too. A divisor
    // such as "abc" reads as the integer 0, so the result is false.
    if (y.index() == 0 ? std::get<0>(y) == 0 : std::get<1>(y) == 0.0) return from_bool(false);
    if (x.index() == 0 && y.index() == 0) {
        // The divisor is not zero, so there is a quotient.
        return from_number(*checked_int::divide(std::get<0>(x), std::get<0>(y)));
    }
    return from_float(as_double(x) / as_double(y));
}

// Takes both operands through to_int rather than arithmetic_numeric, so fractions are dropped
// first: "7.9" counts as 7. When there is no remainder to give, the result is false.
PhpValue PhpValue::modulo(const PhpValue& rhs) const noexcept {
    if (auto r = checked_int::remainder(to_int(), rhs.to_int())) return from_int(*r);
    return from_bool(false);
}

PhpValue PhpValue::concat(const PhpValue& rhs) const {
    return PhpValue(PhpString::concat(to_php_string(), rhs.to_php_string()));
}

// Two strings combine byte by byte and the result is as long as the shorter one: "ab" with a
// single space gives "A". Any other pair is combined as integers, so "5" with 3 gives 6.
PhpValue PhpValue::bitwise_xor(const PhpValue& rhs) const {
    if (is_string() && rhs.is_string()) {
        const std::string_view a = string().bytes();
        const std::string_view b = rhs.string().bytes();
        (void)run_work::charge(std::min(a.size(), b.size()));
        std::string out(std::min(a.size(), b.size()), '\0');
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(a[i] ^ b[i]);
        return PhpValue(PhpString(std::move(out)));
    }
    return from_int(to_int() ^ rhs.to_int());
}

namespace {

// Two integers compare exactly: as floats, integers beyond 2^53 that differ would
// compare equal.
bool numbers_equal(const Number& x, const Number& y) {
    if (x.index() == 0 && y.index() == 0) return std::get<0>(x) == std::get<0>(y);
    return as_double(x) == as_double(y);
}

bool number_less(const Number& x, const Number& y) {
    if (x.index() == 0 && y.index() == 0) return std::get<0>(x) < std::get<0>(y);
    return as_double(x) < as_double(y);
}

// Nested means undecided: the pair's entries still have to be compared.
enum class Verdict : std::uint8_t { Equal, NotEqual, Nested };

Verdict verdict(bool equal) { return equal ? Verdict::Equal : Verdict::NotEqual; }

// Loose equality of one pair, except that two non-empty arrays of equal size, or two
// objects, are left to the caller's walk over their entries.
Verdict compare_shallow(const PhpValue& first, const PhpValue& second) {
    using Kind = PhpValue::Kind;
    // Puts the lower kind first, so each mixed pair is handled in one place. This needs the
    // enumerators of Kind to run in the order of the cases below; in another order, pairs would
    // land in a default branch and count as unequal.
    const bool swap = first.kind() > second.kind();
    const PhpValue& a = swap ? second : first;
    const PhpValue& b = swap ? first : second;
    switch (a.kind()) {
        case Kind::Null:
            switch (b.kind()) {
                case Kind::Null: return Verdict::Equal;
                case Kind::Bool: return verdict(!b.bool_value());
                case Kind::Int: return verdict(b.int_value() == 0);
                case Kind::Float: return verdict(b.float_value() == 0.0);
                case Kind::String: return verdict(b.string().is_empty());
                case Kind::Array: return verdict(b.array().is_empty());
                default: return Verdict::NotEqual;
            }
        // A bool compares by truth value with whatever stands opposite, objects and closures
        // included.
        case Kind::Bool: return verdict(a.bool_value() == b.to_bool());
        case Kind::Int:
            switch (b.kind()) {
                case Kind::Int: return verdict(a.int_value() == b.int_value());
                case Kind::Float: return verdict(static_cast<double>(a.int_value()) == b.float_value());
                // The string is read as a leading integer, so 12 equals "12abc" and 0 equals
                // "abc".
                case Kind::String: return verdict(a.int_value() == parse_leading_int(b.string().bytes()));
                case Kind::Array: return verdict(a.int_value() == 0 && b.array().is_empty());
                default: return Verdict::NotEqual;
            }
        case Kind::Float:
            switch (b.kind()) {
                case Kind::Float: return verdict(a.float_value() == b.float_value());
                case Kind::String: return verdict(parse_leading_float(b.string().bytes()) == a.float_value());
                case Kind::Array: return verdict(a.float_value() == 0.0 && b.array().is_empty());
                default: return Verdict::NotEqual;
            }
        case Kind::String:
            if (b.kind() != Kind::String) return Verdict::NotEqual;
            {
                // Strings compare as numbers only when both are numeric in full: "1e1" equals
                // "10", and "10" equals "10 ". The second is not parsed when the first is no
                // number, as the bytes decide then.
                const auto x = parse_numeric_string(a.string().bytes());
                const auto y = x ? parse_numeric_string(b.string().bytes()) : std::nullopt;
                if (x && y) return verdict(numbers_equal(*x, *y));
                return verdict(a.string() == b.string());
            }
        case Kind::Array:
            if (b.kind() != Kind::Array) return Verdict::NotEqual;
            // Arrays on the same storage hold the same entries, which saves the walk.
            if (a.array().shares_storage_with(b.array())) return Verdict::Equal;
            // The walk relies on this check: with equal sizes, finding every key of one array in
            // the other proves that neither has a key more.
            if (a.array().size() != b.array().size()) return Verdict::NotEqual;
            return a.array().is_empty() ? Verdict::Equal : Verdict::Nested;
        case Kind::Object:
            if (b.kind() != Kind::Object) return Verdict::NotEqual;
            return Verdict::Nested;
        case Kind::Closure: return Verdict::NotEqual;
    }
    return Verdict::NotEqual;
}

// PHP class names are case-insensitive.
bool same_class(const PhpObject& a, const PhpObject& b) {
    // The sizes are compared first because std::equal takes no end for the second range and would
    // read past a shorter name.
    return a.class_name.size() == b.class_name.size() &&
           std::equal(a.class_name.begin(), a.class_name.end(), b.class_name.begin(),
                      [](char x, char y) { return utils::ascii_lower(x) == utils::ascii_lower(y); });
}

}  // namespace

bool PhpValue::eq_loose(const PhpValue& rhs) const {
    const Verdict first = compare_shallow(*this, rhs);
    if (first != Verdict::Nested) return first == Verdict::Equal;

    // Arrays and objects nest without bound: walk them with a work list. Each entry is
    // charged as it is visited (its strings charge their own bytes), and a walk whose
    // run has stopped answers "not equal": the run ends at its next step.
    std::vector<std::pair<const PhpValue*, const PhpValue*>> work{{this, &rhs}};
    // Returns false once the pair is known to differ. A nested pair is queued and returns true,
    // meaning only that nothing differs so far. The list holds pointers into the operands, so
    // neither may change during the walk.
    const auto compare_entry = [&work](const PhpValue& x, const PhpValue* y) {
        // A null `y` stands for a key or property that the other side lacks.
        if (!y || !run_work::charge(run_work::ENTRY)) return false;
        switch (compare_shallow(x, *y)) {
            case Verdict::Equal: return true;
            case Verdict::NotEqual: return false;
            case Verdict::Nested: work.emplace_back(&x, y); return true;
        }
        return false;
    };
    while (!work.empty()) {
        // Copies the pair out before it is popped, since comparing entries may grow the list and
        // move its storage.
        const auto [x, y] = work.back();
        work.pop_back();
        // Only two arrays or two objects are ever queued, so the kind of `x` settles that of `y`.
        if (x->is_array()) {
            const ArrayMap& ym = y->array().map();
            // Entries are matched by key, so their order in the two arrays makes no difference.
            for (const auto& [key, value] : x->array().map()) {
                if (!compare_entry(value, ym.find(key))) return false;
            }
        } else {
            const PhpObject& xo = x->object();
            const PhpObject& yo = y->object();
            // compare_shallow queues objects without looking at their class or size, so both are
            // checked here; the equal count again rules out extra properties in `y`.
            if (!same_class(xo, yo) || xo.properties.size() != yo.properties.size()) return false;
            for (const auto& [name, value] : xo.properties) {
                (void)charge_bytes(name.size());
                const auto it = yo.properties.find(name);
                if (!compare_entry(value, it == yo.properties.end() ? nullptr : &it->second)) return false;
            }
        }
    }
    return true;
}

bool PhpValue::less_than(const PhpValue& rhs) const {
    const auto x = as_numeric();
    const auto y = x ? rhs.as_numeric() : std::nullopt;
    // Only two numeric operands compare as numbers. "10" against "9" is therefore 10 against 9 and
    // not less, while "10" against "9a" goes to the string comparison below. Null is not numeric
    // here and takes part as the empty string.
    if (x && y) return number_less(*x, *y);
    const PhpString a = to_php_string();
    const PhpString b = rhs.to_php_string();
    return compare_bytes(a.bytes(), b.bytes()) < 0;
}

}  // namespace php_vm::value
