// The library's math, number conversion and type family: arithmetic helpers, base
// conversions, type and character-class tests, and the deterministic rand.
#include "php_vm/builtins/math.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "php_vm/builtins/strings.hpp"
#include "php_vm/checked_int.hpp"
#include "php_vm/run_work.hpp"
#include "utils/text.hpp"

namespace php_vm::builtins {

using value::PhpString;
using value::PhpValue;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_caseless(std::string_view text, std::string_view lower_word) {
    if (text.size() != lower_word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 0x20) : text[i];
        if (c != lower_word[i]) return false;
    }
    return true;
}

// Whether a well-formed decimal number that from_chars found out of range is too large
// rather than too small: the place of its first significant digit relative to the
// point, plus its exponent, is positive.
bool beyond_float_range(std::string_view text) {
    const std::size_t e = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(0, e);
    const std::size_t first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos) return false;
    const std::size_t point = mantissa.find('.');
    const std::size_t int_end = point == std::string_view::npos ? mantissa.size() : point;
    std::int64_t scale = first < int_end ? static_cast<std::int64_t>(int_end - first)
                                         : -static_cast<std::int64_t>(first - int_end - 1);
    if (e != std::string_view::npos) {
        std::string_view exponent = text.substr(e + 1);
        const bool minus = exponent.starts_with('-');
        if (minus || exponent.starts_with('+')) exponent.remove_prefix(1);
        while (exponent.starts_with('0')) exponent.remove_prefix(1);
        // An exponent of more than 18 digits outweighs any mantissa the input can hold.
        if (exponent.size() > 18) return !minus;
        std::int64_t magnitude = 0;
        for (const char c : exponent) magnitude = magnitude * 10 + (c - '0');
        scale += minus ? -magnitude : magnitude;
    }
    return scale > 0;
}

// Math

PhpValue float_result(double x) { return PhpValue::from_float(x); }

// 10 to the power `p`, by repeated multiplication as the rounding rule has it, but
// stopping once the factor is infinite: a precision of two billion costs 309 steps.
double power_of_ten(std::int32_t p) {
    const std::uint32_t magnitude = p < 0 ? 0U - static_cast<std::uint32_t>(p) : static_cast<std::uint32_t>(p);
    double d = 1.0;
    for (std::uint32_t i = 0; i < magnitude && std::isfinite(d); ++i) d *= 10.0;
    return p < 0 ? 1.0 / d : d;
}

// The float conversion of each argument, and the comparison of max and min. Each
// candidate is charged to the run's work meter as it is read (its conversion charges
// its own bytes); not handled once the meter stops.
BuiltinResult extreme(Args args, bool want_max) {
    std::span<const PhpValue> candidates = args;
    std::vector<PhpValue> values;
    if (args.size() == 1) {
        if (!args[0].is_array()) return args[0];
        const auto& map = args[0].array().map();
        if (map.empty()) return std::nullopt;
        if (!run_work::charge_entries(map.size())) return std::nullopt;
        values.reserve(map.size());
        for (const auto& [key, item] : map) values.push_back(item);
        candidates = values;
    }
    std::size_t chosen = 0;
    double best = candidates[0].to_float();
    for (std::size_t i = 1; i < candidates.size(); ++i) {
        if (!run_work::charge_entries(1)) return std::nullopt;
        const double x = candidates[i].to_float();
        // max: a later equal (or unordered) candidate wins; min: the earlier one stays.
        const bool replace = want_max ? !(best > x) : best > x;
        if (replace) {
            chosen = i;
            best = x;
        }
    }
    return candidates[chosen];
}

// The midpoint of low and high, rounded toward zero, without overflow.
std::int64_t midpoint(std::int64_t low, std::int64_t high) {
    if ((low < 0) != (high < 0)) return (low + high) / 2;
    // Same signs: the halves cannot overflow, and the remainders (both 0 or 1, or
    // both 0 or -1) add the half that truncation toward zero keeps.
    return low / 2 + high / 2 + (low % 2 + high % 2) / 2;
}

// Number conversion

// The 64-bit pattern of `n` in base 2, 8 or 16 with lower-case digits.
PhpValue unsigned_digits(std::int64_t n, int base) {
    char digits[65];
    const auto r = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(n), base);
    return PhpValue::from_bytes(std::string_view(digits, r.ptr));
}

// hexdec and its kin: the ASCII-trimmed string form, read whole in the base; 0 for
// anything else (a prefix such as "0x" included).
PhpValue parse_base(const PhpValue& v, int base) {
    const PhpString s = v.to_php_string();
    // The trim reads the text once (parse_whole_int charges its own pass).
    (void)value::charge_bytes(s.size());
    const auto n = parse_whole_int(trim_ascii(s.bytes()), base);
    return PhpValue::from_int(n.value_or(0));
}

std::string_view without_repeated(std::string_view text, std::string_view prefix) {
    while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    return text;
}

// Type tests

bool every_byte(const PhpValue& v, bool (*accept)(char)) {
    const PhpString s = v.to_php_string();
    if (s.is_empty()) return false;
    // At most one pass: charged whole before it (its answer no longer matters once the
    // run has stopped).
    if (!value::charge_bytes(s.size())) return false;
    for (const char c : s.bytes())
        if (!accept(c)) return false;
    return true;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

}  // namespace

std::optional<std::int64_t> parse_whole_int(std::string_view text, int base) noexcept {
    // One pass over the digits, charged before it; none once the run has stopped.
    if (!value::charge_bytes(text.size())) return std::nullopt;
    const bool negative = text.starts_with('-');
    if (negative || text.starts_with('+')) text.remove_prefix(1);
    // from_chars would take a second sign itself.
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    constexpr auto MAX_POSITIVE = static_cast<std::uint64_t>(checked_int::I64_MAX);
    if (magnitude > MAX_POSITIVE + (negative ? 1U : 0U)) return std::nullopt;
    return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

std::optional<double> parse_decimal_float(std::string_view text) noexcept {
    // A syntax pass, from_chars and the range check: charged before them; none once
    // the run has stopped.
    if (!value::charge_bytes(3 * text.size())) return std::nullopt;
    bool negative = false;
    if (text.starts_with('-') || text.starts_with('+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    constexpr double INF = std::numeric_limits<double>::infinity();
    if (equals_caseless(text, "inf") || equals_caseless(text, "infinity")) return negative ? -INF : INF;
    if (equals_caseless(text, "nan")) return std::numeric_limits<double>::quiet_NaN();
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        const std::size_t exponent_start = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        if (i == exponent_start) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    double x = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), x);
    if (r.ec == std::errc::result_out_of_range) {
        x = beyond_float_range(text) ? INF : 0.0;
    } else if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return negative ? -x : x;
}

BuiltinResult builtin_abs(Args args) {
    if (args.empty()) return std::nullopt;
    const PhpValue& v = args[0];
    if (v.is_int()) return PhpValue::from_int(checked_int::wrapping_abs(v.int_value()));
    if (v.is_float()) return float_result(std::fabs(v.float_value()));
    const double x = v.to_float();
    const std::int64_t i = checked_int::float_to_int_saturating(x);
    if (static_cast<double>(i) == x) return PhpValue::from_int(checked_int::wrapping_abs(i));
    return float_result(std::fabs(x));
}

BuiltinResult builtin_pow(Args args) {
    if (args.size() < 2) return std::nullopt;
    const PhpValue& base = args[0];
    const PhpValue& exponent = args[1];
    if (base.is_int() && exponent.is_int() && exponent.int_value() >= 0 && exponent.int_value() <= 63) {
        std::int64_t result = 1;
        std::int64_t factor = base.int_value();
        for (std::int64_t e = exponent.int_value(); e > 0; e >>= 1) {
            if (e & 1) result = checked_int::wrapping_mul(result, factor);
            factor = checked_int::wrapping_mul(factor, factor);
        }
        return PhpValue::from_int(result);
    }
    return float_result(std::pow(base.to_float(), exponent.to_float()));
}

BuiltinResult builtin_round(Args args) {
    if (args.empty()) return std::nullopt;
    const double v = args[0].to_float();
    const auto p = args.size() > 1 ? static_cast<std::int32_t>(static_cast<std::uint64_t>(args[1].to_int()) & 0xffffffffU)
                                   : std::int32_t{0};
    const double d = power_of_ten(p);
    // A place below the smallest float digit of v leaves v as it is, and one above
    // any float's magnitude rounds it to 0; the plain formula would answer NaN or an
    // infinity there (0 times an infinite factor, an infinity over one).
    if (!std::isfinite(v)) return float_result(v);
    if (d == 0.0) return float_result(0.0);
    const double scaled = v * d;
    if (!std::isfinite(scaled)) return float_result(v);
    return float_result(std::round(scaled) / d);
}

BuiltinResult builtin_intval(Args args) {
    if (args.empty()) return std::nullopt;
    const std::int64_t base = args.size() > 1 ? args[1].to_int() : 10;
    if (base == 10) return PhpValue::from_int(args[0].to_int());
    const std::string text = args[0].to_php_string().to_string_lossy();
    // The trims and prefix skips below read at most the whole text once more.
    if (!value::charge_bytes(text.size())) return std::nullopt;
    std::string_view rest = utils::trim_unicode_whitespace(text);
    std::optional<std::int64_t> n;
    switch (base) {
        case 16: n = parse_whole_int(without_repeated(without_repeated(rest, "0x"), "0X"), 16); break;
        case 8: {
            while (rest.starts_with('0')) rest.remove_prefix(1);
            n = parse_whole_int(rest, 8);
            break;
        }
        case 2: n = parse_whole_int(without_repeated(without_repeated(rest, "0b"), "0B"), 2); break;
        default: {
            const auto x = parse_decimal_float(rest);
            if (x) n = checked_int::float_to_int_saturating(*x);
        }
    }
    return PhpValue::from_int(n.value_or(0));
}

BuiltinResult builtin_max(Args args) {
    if (args.empty()) return std::nullopt;
    return extreme(args, true);
}

BuiltinResult builtin_min(Args args) {
    if (args.empty()) return std::nullopt;
    return extreme(args, false);
}

BuiltinResult builtin_gettype(Args args) {
    if (args.empty()) return std::nullopt;
    switch (args[0].kind()) {
        case PhpValue::Kind::Null: return PhpValue::from_bytes("NULL");
        case PhpValue::Kind::Bool: return PhpValue::from_bytes("boolean");
        case PhpValue::Kind::Int: return PhpValue::from_bytes("integer");
        case PhpValue::Kind::Float: return PhpValue::from_bytes("double");
        case PhpValue::Kind::String: return PhpValue::from_bytes("string");
        case PhpValue::Kind::Array: return PhpValue::from_bytes("array");
        case PhpValue::Kind::Object:
        case PhpValue::Kind::Closure: return PhpValue::from_bytes("object");
    }
    return std::nullopt;
}

BuiltinResult builtin_ceil(Args args) {
    if (args.empty()) return std::nullopt;
    return float_result(std::ceil(args[0].to_float()));
}

BuiltinResult builtin_floor(Args args) {
    if (args.empty()) return std::nullopt;
    return float_result(std::floor(args[0].to_float()));
}

BuiltinResult builtin_sqrt(Args args) {
    if (args.empty()) return std::nullopt;
    return float_result(std::sqrt(args[0].to_float()));
}

// The exact truncated remainder, with the sign of the dividend.
BuiltinResult builtin_fmod(Args args) {
    if (args.size() < 2) return std::nullopt;
    return float_result(std::fmod(args[0].to_float(), args[1].to_float()));
}

BuiltinResult builtin_intdiv(Args args) {
    if (args.size() < 2) return std::nullopt;
    const auto q = checked_int::intdiv(args[0].to_int(), args[1].to_int());
    if (!q) return PhpValue::from_bool(false);
    return PhpValue::from_int(*q);
}

BuiltinResult builtin_log(Args args) {
    if (args.empty()) return std::nullopt;
    const double x = std::log(args[0].to_float());
    if (args.size() < 2) return float_result(x);
    return float_result(x / std::log(args[1].to_float()));
}

BuiltinResult builtin_rand(Args args) {
    const std::int64_t low = !args.empty() ? args[0].to_int() : 0;
    const std::int64_t high = args.size() > 1 ? args[1].to_int() : 2147483647;
    return PhpValue::from_int(midpoint(low, high));
}

BuiltinResult builtin_floatval(Args args) {
    if (args.empty()) return std::nullopt;
    return float_result(args[0].to_float());
}

BuiltinResult builtin_strval(Args args) {
    if (args.empty()) return std::nullopt;
    return PhpValue(args[0].to_php_string());
}

namespace {

// The one argument read in `base` (hexdec and its kin) or written in it (dechex and
// its kin).
BuiltinResult read_in_base(Args args, int base) {
    if (args.empty()) return std::nullopt;
    return parse_base(args[0], base);
}

BuiltinResult write_in_base(Args args, int base) {
    if (args.empty()) return std::nullopt;
    return unsigned_digits(args[0].to_int(), base);
}

}  // namespace

BuiltinResult builtin_hexdec(Args args) { return read_in_base(args, 16); }
BuiltinResult builtin_octdec(Args args) { return read_in_base(args, 8); }
BuiltinResult builtin_bindec(Args args) { return read_in_base(args, 2); }
BuiltinResult builtin_dechex(Args args) { return write_in_base(args, 16); }
BuiltinResult builtin_decoct(Args args) { return write_in_base(args, 8); }
BuiltinResult builtin_decbin(Args args) { return write_in_base(args, 2); }

namespace {

// Whether the one argument passes `test`; not handled without it.
BuiltinResult type_test(Args args, bool (*test)(const PhpValue&)) {
    if (args.empty()) return std::nullopt;
    return PhpValue::from_bool(test(args[0]));
}

}  // namespace

BuiltinResult builtin_is_string(Args args) { return type_test(args, [](const PhpValue& v) { return v.is_string(); }); }
BuiltinResult builtin_is_array(Args args) { return type_test(args, [](const PhpValue& v) { return v.is_array(); }); }
BuiltinResult builtin_is_int(Args args) { return type_test(args, [](const PhpValue& v) { return v.is_int(); }); }
BuiltinResult builtin_is_float(Args args) { return type_test(args, [](const PhpValue& v) { return v.is_float(); }); }
BuiltinResult builtin_is_bool(Args args) { return type_test(args, [](const PhpValue& v) { return v.is_bool(); }); }
BuiltinResult builtin_is_null(Args args) { return type_test(args, [](const PhpValue& v) { return v.is_null(); }); }
BuiltinResult builtin_is_object(Args args) { return type_test(args, [](const PhpValue& v) { return v.is_object(); }); }
BuiltinResult builtin_is_resource(Args args) { return type_test(args, [](const PhpValue&) { return false; }); }

BuiltinResult builtin_is_numeric(Args args) {
    return type_test(args, [](const PhpValue& v) {
        return v.is_int() || v.is_float() || v.is_bool() || (v.is_string() && v.as_numeric());
    });
}

BuiltinResult builtin_ctype_alnum(Args args) {
    return type_test(args, [](const PhpValue& v) { return every_byte(v, is_alnum); });
}
BuiltinResult builtin_ctype_alpha(Args args) {
    return type_test(args, [](const PhpValue& v) { return every_byte(v, is_alpha); });
}
BuiltinResult builtin_ctype_digit(Args args) {
    return type_test(args, [](const PhpValue& v) { return every_byte(v, is_digit); });
}

}  // namespace php_vm::builtins
