// The string family of case, trimming, padding and slicing.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "php_vm/builtins/strings.hpp"
#include "php_vm/builtins/strings_case.hpp"
#include "php_vm/checked_int.hpp"
#include "php_vm/conversions.hpp"
#include "php_vm/run_work.hpp"

namespace php_vm::builtins {

using value::PhpString;
using value::PhpValue;

namespace {

constexpr std::string_view TRIM_SET{" \t\n\r\0\x0b", 6};
constexpr std::string_view WORD_DELIMITERS{" \t\r\n\x0b", 5};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c; }

// A copy of `bytes` with `f` applied to every byte, a window at a time.
template <class Map>
BuiltinResult map_each_byte(std::string_view bytes, Map f) {
    if (!run_work::charge(bytes.size())) return std::nullopt;
    std::string s(bytes);
    const bool done = for_each_window(s.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) s[i] = f(s[i]);
    });
    if (!done) return std::nullopt;
    return string_result(std::move(s));
}

BuiltinResult map_bytes(Args args, char (*f)(char)) {
    const PhpString s = args[0].to_php_string();
    return map_each_byte(s.bytes(), f);
}

BuiltinResult map_first(Args args, char (*f)(char)) {
    const PhpString s = args[0].to_php_string();
    if (s.is_empty() || f(s.bytes()[0]) == s.bytes()[0]) return PhpValue(s);
    if (!run_work::charge(s.size())) return std::nullopt;
    std::string out(s.bytes());
    out[0] = f(out[0]);
    return string_result(std::move(out));
}

BuiltinResult ucwords(Args args) {
    const PhpString subject = args[0].to_php_string();
    const PhpString list = args.size() > 1 ? args[1].to_php_string() : PhpString();
    const auto delimiters = charged_byte_set(args.size() > 1 ? list.bytes() : WORD_DELIMITERS);
    if (!delimiters) return std::nullopt;
    bool after_delimiter = true;
    return map_each_byte(subject.bytes(), [&](char c) {
        const bool is_delimiter = delimiters->contains(c);
        const char mapped = !is_delimiter && after_delimiter ? upper(c) : c;
        after_delimiter = is_delimiter;
        return mapped;
    });
}

enum class TrimEnds : unsigned char { Both, Left, Right };

BuiltinResult trim(Args args, TrimEnds ends) {
    const PhpString s = args[0].to_php_string();
    const PhpString list = args.size() > 1 ? args[1].to_php_string() : PhpString();
    const auto set = charged_byte_set(args.size() > 1 ? list.bytes() : TRIM_SET);
    if (!set) return std::nullopt;
    const std::string_view b = s.bytes();
    std::size_t start = 0;
    std::size_t end = b.size();
    // Both ends count as one walk: the bytes passed so far.
    WalkCharge walk;
    if (ends != TrimEnds::Right) {
        while (start < end && set->contains(b[start])) {
            if (!walk.at(start)) return std::nullopt;
            ++start;
        }
    }
    if (ends != TrimEnds::Left) {
        while (end > start && set->contains(b[end - 1])) {
            if (!walk.at(start + (b.size() - end))) return std::nullopt;
            --end;
        }
    }
    if (start == 0 && end == b.size()) return PhpValue(s);
    if (!run_work::charge(end - start)) return std::nullopt;
    return PhpValue::from_bytes(b.substr(start, end - start));
}

BuiltinResult strrev(Args args) {
    const PhpString s = args[0].to_php_string();
    const std::string_view b = s.bytes();
    std::string out(b.size(), '\0');
    // Window [begin, end) of the result is b[size - end, size - begin) reversed.
    const bool done = for_each_window(b.size(), [&](std::size_t begin, std::size_t end) {
        std::reverse_copy(b.begin() + static_cast<std::ptrdiff_t>(b.size() - end),
                          b.begin() + static_cast<std::ptrdiff_t>(b.size() - begin),
                          out.begin() + static_cast<std::ptrdiff_t>(begin));
    });
    if (!done) return std::nullopt;
    return string_result(std::move(out));
}

BuiltinResult nl2br(Args args) {
    const PhpString s = args[0].to_php_string();
    const std::string_view b = s.bytes();
    std::uint64_t lines = 0;
    const bool counted = for_each_window(b.size(), [&](std::size_t begin, std::size_t end) {
        lines += static_cast<std::uint64_t>(std::count(b.begin() + begin, b.begin() + end, '\n'));
    });
    if (!counted) return std::nullopt;
    if (b.size() + lines * 6 > vm_builtin_limits().max_string_len) return std::nullopt;
    if (lines == 0) return PhpValue(s);
    std::string out;
    out.reserve(b.size() + lines * 6);
    const bool built = for_each_window(b.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            if (b[i] == '\n') out += "<br />";
            out += b[i];
        }
    });
    if (!built) return std::nullopt;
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
    // Charged by what is written, and by the appends: every chunk writes its bytes and
    // the end string.
    WalkCharge walk;
    std::uint64_t appends = 0;
    for (std::size_t pos = 0; pos < b.size();) {
        if (!walk.at(out.size() + ++appends * run_work::ENTRY)) return std::nullopt;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, b.size() - pos));
        out.append(b.substr(pos, n));
        out.append(end.bytes());
        pos += n;
    }
    return string_result(std::move(out));
}

BuiltinResult str_shuffle(Args args) {
    const PhpString subject = args[0].to_php_string();
    if (!run_work::charge(subject.size())) return std::nullopt;
    std::string s(subject.bytes());
    if (s.size() < 2) return string_result(std::move(s));
    constexpr std::uint32_t MULTIPLIER = 1103515245U;
    std::uint32_t state = 0x2545F491U;
    const bool seeded = for_each_window(s.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) state = state * MULTIPLIER + static_cast<unsigned char>(s[i]);
    });
    if (!seeded) return std::nullopt;
    WalkCharge walk;
    for (std::size_t i = s.size() - 1; i >= 1; --i) {
        if (!walk.at(s.size() - i)) return std::nullopt;
        state = state * MULTIPLIER + 12345U;
        const std::size_t j = state % (i + 1);
        std::swap(s[i], s[j]);
    }
    return string_result(std::move(s));
}

}  // namespace

BuiltinResult builtin_mb_internal_encoding(Args args) {
    if (args.empty()) return PhpValue::from_bytes("UTF-8");
    return PhpValue::from_bool(true);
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
    if (!run_work::charge(r.end - r.start)) return std::nullopt;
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
    // Charged by what is written.
    WalkCharge walk;
    // Appends m bytes of the pad repeated from its start: one copy of it, then the run
    // so far copied after itself, a whole number of pads at a time until the last.
    auto run = [&](std::string& out, std::size_t m) {
        const std::size_t begin = out.size();
        const std::size_t first = std::min(m, p.size());
        if (!walk.at(out.size() + first)) return false;
        out.append(p.substr(0, first));
        while (out.size() - begin < m) {
            const std::size_t have = out.size() - begin;
            const std::size_t more = std::min(have, m - have);
            if (!walk.at(out.size() + more)) return false;
            out.append(out, begin, more);
        }
        return true;
    };
    std::string out;
    out.reserve(static_cast<std::size_t>(target));
    bool done = true;
    if (type == 0) {
        done = run(out, k) && walk.at(out.size() + s.size());
        out.append(s.bytes());
    } else if (type == 2) {
        done = run(out, k / 2) && walk.at(out.size() + s.size());
        out.append(s.bytes());
        done = done && run(out, k - k / 2);
    } else {
        done = walk.at(s.size());
        out.append(s.bytes());
        done = done && run(out, k);
    }
    if (!done) return std::nullopt;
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
    const auto size = static_cast<std::size_t>(*total);
    std::string out;
    out.reserve(size);
    // One copy, then the copies so far copied after themselves: a few long copies
    // instead of one short one per count. Charged by what is written.
    WalkCharge walk;
    if (!walk.at(s.size())) return std::nullopt;
    out.append(s.bytes());
    while (out.size() < size) {
        const std::size_t more = std::min(out.size(), size - out.size());
        if (!walk.at(out.size() + more)) return std::nullopt;
        out.append(out, 0, more);
    }
    return string_result(std::move(out));
}

// Each of these needs its subject.
BuiltinResult builtin_strtolower(Args args) { return args.empty() ? std::nullopt : map_bytes(args, lower); }
BuiltinResult builtin_strtoupper(Args args) { return args.empty() ? std::nullopt : map_bytes(args, upper); }
BuiltinResult builtin_ucfirst(Args args) { return args.empty() ? std::nullopt : map_first(args, upper); }
BuiltinResult builtin_lcfirst(Args args) { return args.empty() ? std::nullopt : map_first(args, lower); }
BuiltinResult builtin_ucwords(Args args) { return args.empty() ? std::nullopt : ucwords(args); }
BuiltinResult builtin_trim(Args args) { return args.empty() ? std::nullopt : trim(args, TrimEnds::Both); }
BuiltinResult builtin_ltrim(Args args) { return args.empty() ? std::nullopt : trim(args, TrimEnds::Left); }
BuiltinResult builtin_rtrim(Args args) { return args.empty() ? std::nullopt : trim(args, TrimEnds::Right); }
BuiltinResult builtin_strrev(Args args) { return args.empty() ? std::nullopt : strrev(args); }
BuiltinResult builtin_nl2br(Args args) { return args.empty() ? std::nullopt : nl2br(args); }
BuiltinResult builtin_chunk_split(Args args) { return args.empty() ? std::nullopt : chunk_split(args); }
BuiltinResult builtin_str_shuffle(Args args) { return args.empty() ? std::nullopt : str_shuffle(args); }

}  // namespace php_vm::builtins
