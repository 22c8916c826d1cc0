// The string family of case, trimming, padding and slicing.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "php_vm/builtins/families.hpp"
#include "php_vm/builtins/strings.hpp"
#include "php_vm/checked_int.hpp"
#include "php_vm/conversions.hpp"
#include "php_vm/text_scan.hpp"

namespace php_vm::builtins {

using value::PhpString;
using value::PhpValue;

namespace {

constexpr std::string_view TRIM_SET{" \t\n\r\0\x0b", 6};
constexpr std::string_view WORD_DELIMITERS{" \t\r\n\x0b", 5};


// One byte-membership table per call: a character list may be long.
using text_scan::ByteSet;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c; }

BuiltinResult map_bytes(Args args, char (*f)(char)) {
    std::string s(args[0].to_php_string().bytes());
    std::transform(s.begin(), s.end(), s.begin(), f);
    return string_result(std::move(s));
}

BuiltinResult map_first(Args args, char (*f)(char)) {
    const PhpString s = args[0].to_php_string();
    if (s.is_empty() || f(s.bytes()[0]) == s.bytes()[0]) return PhpValue(s);
    std::string out(s.bytes());
    out[0] = f(out[0]);
    return string_result(std::move(out));
}

BuiltinResult ucwords(Args args) {
    std::string s(args[0].to_php_string().bytes());
    const ByteSet delimiters(args.size() > 1 ? args[1].to_php_string().bytes() : WORD_DELIMITERS);
    bool after_delimiter = true;
    for (char& c : s) {
        const bool is_delimiter = delimiters.contains(c);
        if (!is_delimiter && after_delimiter) c = upper(c);
        after_delimiter = is_delimiter;
    }
    return string_result(std::move(s));
}

enum class TrimEnds : unsigned char { Both, Left, Right };

BuiltinResult trim(Args args, TrimEnds ends) {
    const PhpString s = args[0].to_php_string();
    const PhpString list = args.size() > 1 ? args[1].to_php_string() : PhpString();
    const ByteSet set(args.size() > 1 ? list.bytes() : TRIM_SET);
    const std::string_view b = s.bytes();
    std::size_t start = 0;
    std::size_t end = b.size();
    if (ends != TrimEnds::Right)
        while (start < end && set.contains(b[start])) ++start;
    if (ends != TrimEnds::Left)
        while (end > start && set.contains(b[end - 1])) --end;
    if (start == 0 && end == b.size()) return PhpValue(s);
    return PhpValue::from_bytes(b.substr(start, end - start));
}

BuiltinResult strrev(Args args) {
    std::string s(args[0].to_php_string().bytes());
    std::reverse(s.begin(), s.end());
    return string_result(std::move(s));
}

BuiltinResult nl2br(Args args) {
    const PhpString s = args[0].to_php_string();
    const std::string_view b = s.bytes();
    const auto lines = static_cast<std::uint64_t>(std::count(b.begin(), b.end(), '\n'));
    if (b.size() + lines * 6 > vm_builtin_limits().max_string_len) return std::nullopt;
    if (lines == 0) return PhpValue(s);
    std::string out;
    out.reserve(b.size() + lines * 6);
    for (const char c : b) {
        if (c == '\n') out += "<br />";
        out += c;
    }
    return string_result(std::move(out));
}

BuiltinResult chunk_split(Args args) {
    const PhpString body = args[0].to_php_string();
    const std::int64_t length = args.size() > 1 ? args[1].to_int() : 76;
    const PhpString end = args.size() > 2 ? args[2].to_php_string() : PhpString::from_latin1("\r\n");
    if (length == 0) return PhpValue::from_bool(false);
    const std::string_view b = body.bytes();
    if (b.empty()) return PhpValue(PhpString::empty());
    const auto chunk = static_cast<std::uint64_t>(length);
    const std::uint64_t chunks = (b.size() - 1) / chunk + 1;
    // chunks <= the body's length, so the product cannot pass 2^64 before the test.
    const std::uint64_t limit = vm_builtin_limits().max_string_len;
    if (end.size() != 0 && chunks > (limit - std::min<std::uint64_t>(limit, b.size())) / end.size())
        return std::nullopt;
    std::string out;
    out.reserve(b.size() + chunks * end.size());
    for (std::size_t pos = 0; pos < b.size();) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, b.size() - pos));
        out.append(b.substr(pos, n));
        out.append(end.bytes());
        pos += n;
    }
    return string_result(std::move(out));
}

BuiltinResult str_shuffle(Args args) {
    std::string s(args[0].to_php_string().bytes());
    if (s.size() < 2) return string_result(std::move(s));
    constexpr std::uint32_t MULTIPLIER = 1103515245U;
    std::uint32_t state = 0x2545F491U;
    for (const char c : s) state = state * MULTIPLIER + static_cast<unsigned char>(c);
    for (std::size_t i = s.size() - 1; i >= 1; --i) {
        state = state * MULTIPLIER + 12345U;
        const std::size_t j = state % (i + 1);
        std::swap(s[i], s[j]);
    }
    return string_result(std::move(s));
}

BuiltinResult mb_internal_encoding(Args args) {
    if (args.empty()) return PhpValue::from_bytes("UTF-8");
    return PhpValue::from_bool(true);
}

}  // namespace

bool deadline_passed() {
    const auto deadline = vm_deadline();
    return deadline && std::chrono::steady_clock::now() > *deadline;
}

std::string_view trim_ascii(std::string_view bytes) noexcept {
    constexpr std::string_view WHITE_SPACE = " \t\n\f\r";
    const std::size_t start = bytes.find_first_not_of(WHITE_SPACE);
    if (start == std::string_view::npos) return {};
    const std::size_t end = bytes.find_last_not_of(WHITE_SPACE);
    return bytes.substr(start, end - start + 1);
}

ByteRange substr_range(std::size_t length, std::int64_t start, std::optional<std::int64_t> piece_length) noexcept {
    const auto n = static_cast<std::int64_t>(length);
    std::int64_t from = start;
    if (from < 0) from = std::max<std::int64_t>(0, checked_int::saturating_add(n, from));
    if (from >= n) return {length, length};
    std::int64_t to = n;
    if (piece_length) {
        if (*piece_length < 0) {
            to = std::max(from, checked_int::saturating_add(n, *piece_length));
        } else {
            to = std::min(n, checked_int::saturating_add(from, *piece_length));
        }
    }
    return {static_cast<std::size_t>(from), static_cast<std::size_t>(std::max(from, to))};
}

BuiltinResult builtin_strlen(Args args) {
    if (args.empty()) return std::nullopt;
    if (args[0].is_string()) return PhpValue::from_int(static_cast<std::int64_t>(args[0].string().size()));
    return PhpValue::from_int(static_cast<std::int64_t>(args[0].to_php_string().size()));
}

BuiltinResult builtin_substr(Args args) {
    if (args.size() < 2) return std::nullopt;
    const PhpString s = args[0].to_php_string();
    std::optional<std::int64_t> length;
    if (args.size() > 2) length = args[2].to_int();
    const ByteRange r = substr_range(s.size(), args[1].to_int(), length);
    if (r.start == 0 && r.end == s.size()) return PhpValue(s);
    return PhpValue::from_bytes(s.bytes().substr(r.start, r.end - r.start));
}

BuiltinResult builtin_str_pad(Args args) {
    if (args.size() < 2) return std::nullopt;
    const PhpString s = args[0].to_php_string();
    const std::int64_t target = args[1].to_int();
    const PhpString pad = args.size() > 2 ? args[2].to_php_string() : PhpString::from_latin1(" ");
    const std::int64_t type = args.size() > 3 ? args[3].to_int() : 1;
    if (target < 0 || static_cast<std::uint64_t>(target) > vm_builtin_limits().max_string_len ||
        s.size() >= static_cast<std::uint64_t>(target) || pad.is_empty())
        return PhpValue(s);
    const std::size_t k = static_cast<std::size_t>(target) - s.size();
    if (!memory_for_strings(static_cast<std::size_t>(target))) return std::nullopt;
    const std::string_view p = pad.bytes();
    auto run = [&](std::string& out, std::size_t m) {
        for (std::size_t i = 0; i < m; ++i) out += p[i % p.size()];
    };
    std::string out;
    out.reserve(static_cast<std::size_t>(target));
    if (type == 0) {
        run(out, k);
        out.append(s.bytes());
    } else if (type == 2) {
        run(out, k / 2);
        out.append(s.bytes());
        run(out, k - k / 2);
    } else {
        out.append(s.bytes());
        run(out, k);
    }
    return string_result(std::move(out));
}

BuiltinResult builtin_chr(Args args) {
    if (args.empty()) return std::nullopt;
    const auto byte = static_cast<char>(static_cast<std::uint64_t>(args[0].to_int()) & 0xFF);
    return PhpValue::from_bytes(std::string_view(&byte, 1));
}

BuiltinResult builtin_ord(Args args) {
    if (args.empty()) return std::nullopt;
    auto first = [](const PhpString& s) { return PhpValue::from_int(s.is_empty() ? 0 : s[0]); };
    if (args[0].is_string()) return first(args[0].string());
    return first(args[0].to_php_string());
}

BuiltinResult builtin_str_repeat(Args args) {
    if (args.size() < 2) return std::nullopt;
    const PhpString s = args[0].to_php_string();
    const std::int64_t count = args[1].to_int();
    if (count <= 0 || s.is_empty()) return PhpValue(PhpString::empty());
    const auto total = checked_int::checked_mul(static_cast<std::int64_t>(s.size()), count);
    if (!total || static_cast<std::uint64_t>(*total) > vm_builtin_limits().max_string_len)
        return PhpValue(PhpString::empty());
    if (!memory_for_strings(static_cast<std::size_t>(*total))) return std::nullopt;
    std::string out;
    out.reserve(static_cast<std::size_t>(*total));
    for (std::int64_t i = 0; i < count; ++i) out.append(s.bytes());
    return string_result(std::move(out));
}

BuiltinResult call_string_case(std::string_view name, Args args) {
    if (name == "mb_internal_encoding") return mb_internal_encoding(args);
    if (name == "mb_detect_encoding") return PhpValue::from_bytes("UTF-8");
    if (name == "str_pad") return builtin_str_pad(args);
    if (name == "str_repeat") return builtin_str_repeat(args);
    if (name == "substr" || name == "mb_substr") return builtin_substr(args);
    if (args.empty()) return std::nullopt;
    if (name == "strlen" || name == "mb_strlen") return builtin_strlen(args);
    if (name == "strtolower" || name == "mb_strtolower") return map_bytes(args, lower);
    if (name == "strtoupper" || name == "mb_strtoupper") return map_bytes(args, upper);
    if (name == "ucfirst") return map_first(args, upper);
    if (name == "lcfirst") return map_first(args, lower);
    if (name == "ucwords") return ucwords(args);
    if (name == "trim") return trim(args, TrimEnds::Both);
    if (name == "ltrim") return trim(args, TrimEnds::Left);
    if (name == "rtrim" || name == "chop") return trim(args, TrimEnds::Right);
    if (name == "strrev") return strrev(args);
    if (name == "chr") return builtin_chr(args);
    if (name == "ord") return builtin_ord(args);
    if (name == "nl2br") return nl2br(args);
    if (name == "chunk_split") return chunk_split(args);
    if (name == "str_shuffle") return str_shuffle(args);
    return std::nullopt;
}

}  // namespace php_vm::builtins
