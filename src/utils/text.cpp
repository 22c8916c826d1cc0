#include "utils/text.hpp"

#include "utils/utf8_scan.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace utils {

namespace {

struct LowerCaseRange {
    char32_t first;
    char32_t last;
    std::int32_t delta;
    std::uint32_t stride;  // 2 for blocks that alternate upper/lower case
};

struct CodePointRange {
    char32_t first;
    char32_t last;
};

#include "utils/unicode_case_table.inc"

constexpr char32_t REPLACEMENT = 0xFFFD;

// One unit of the input: a well-formed character, or a maximal invalid subpart
// (a lead byte followed by the continuation bytes that could still have completed
// it, or a single stray byte).
struct Unit {
    char32_t cp;
    std::size_t len;
    bool valid;
};

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

Unit decode_at(std::string_view s, std::size_t pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        return {b0, 1, true};
    }
    std::size_t trailing = 0;
    char32_t cp = 0;
    // The second byte's range excludes overlongs (E0, F0), surrogates (ED) and
    // values above U+10FFFF (F4), so those are cut at the second byte.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        trailing = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        trailing = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) {
            lo = 0xA0;
        } else if (b0 == 0xED) {
            hi = 0x9F;
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        trailing = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) {
            lo = 0x90;
        } else if (b0 == 0xF4) {
            hi = 0x8F;
        }
    } else {
        return {REPLACEMENT, 1, false};
    }
    std::size_t len = 1;
    for (std::size_t i = 0; i < trailing; ++i) {
        if (pos + len >= s.size()) {
            return {REPLACEMENT, len, false};
        }
        const auto b = static_cast<unsigned char>(s[pos + len]);
        if (b < lo || b > hi) {
            return {REPLACEMENT, len, false};
        }
        cp = (cp << 6) | (b & 0x3F);
        ++len;
        lo = 0x80;
        hi = 0xBF;
    }
    return {cp, len, true};
}

// The unit that ends at `end`, when it is a well-formed character. Every byte that
// is not a continuation byte starts a unit in forward decoding, so finding the lead
// and decoding forward to exactly `end` gives the same units as a forward pass.
struct UnitBefore {
    Unit unit;
    std::size_t start;
};

UnitBefore decode_before(std::string_view s, std::size_t end) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(s[start])) {
        --start;
    }
    const Unit unit = decode_at(s, start);
    if (unit.valid && start + unit.len == end) {
        return {unit, start};
    }
    return {{REPLACEMENT, 1, false}, end - 1};
}

// Per byte that starts a multi-byte character: the character's length (0 for bytes
// that never start one) and the range of its second byte, which keeps out overlongs
// (E0, F0), surrogates (ED) and values above U+10FFFF (F4), as decode_at does.
struct Utf8Lead {
    std::uint8_t len;
    std::uint8_t lo;
    std::uint8_t hi;
};

constexpr std::array<Utf8Lead, 256> UTF8_LEADS = [] {
    std::array<Utf8Lead, 256> table{};
    for (std::size_t b = 0xC2; b <= 0xDF; ++b) table[b] = {2, 0x80, 0xBF};
    for (std::size_t b = 0xE0; b <= 0xEF; ++b) table[b] = {3, 0x80, 0xBF};
    for (std::size_t b = 0xF0; b <= 0xF4; ++b) table[b] = {4, 0x80, 0xBF};
    table[0xE0].lo = 0xA0;
    table[0xED].hi = 0x9F;
    table[0xF0].lo = 0x90;
    table[0xF4].hi = 0x8F;
    return table;
}();

// The length of the well-formed character starting at `p`, whose first byte is not
// ASCII, or 0 when it is not one. `avail` bytes are readable from `p`.
inline std::size_t utf8_multibyte_length(const unsigned char* p, std::size_t avail) {
    const Utf8Lead lead = UTF8_LEADS[p[0]];
    if (lead.len == 0 || lead.len > avail) return 0;
    if (p[1] < lead.lo || p[1] > lead.hi) return 0;
    if (lead.len >= 3 && (p[2] & 0xC0) != 0x80) return 0;
    if (lead.len == 4 && (p[3] & 0xC0) != 0x80) return 0;
    return lead.len;
}

// The length of the maximal invalid subpart at `pos`, where a well-formed character
// does not start: the same unit decode_at takes there.
std::size_t utf8_invalid_subpart_length(std::string_view s, std::size_t pos) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
    const std::size_t avail = s.size() - pos;
    const Utf8Lead lead = UTF8_LEADS[p[0]];
    if (lead.len == 0 || avail < 2 || p[1] < lead.lo || p[1] > lead.hi) return 1;
    std::size_t len = 2;
    while (len < lead.len && len < avail && (p[len] & 0xC0) == 0x80) ++len;
    return len;
}

enum class AsciiSkip { WORDS, SSE2 };

constexpr std::uint64_t UTF8_HIGH_BITS = 0x8080808080808080ULL;

inline std::uint64_t utf8_load_word(const unsigned char* p) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// The first byte at or after `i` that is not ASCII, or `n`.
template <AsciiSkip Skip>
inline std::size_t skip_ascii(const unsigned char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
    if constexpr (Skip == AsciiSkip::SSE2) {
        const auto load = [p](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)); };
        while (i + 64 <= n) {
            const __m128i any = _mm_or_si128(_mm_or_si128(load(i), load(i + 16)), _mm_or_si128(load(i + 32), load(i + 48)));
            if (_mm_movemask_epi8(any) != 0) break;
            i += 64;
        }
        while (i + 16 <= n) {
            const auto high = static_cast<unsigned>(_mm_movemask_epi8(load(i)));
            if (high != 0) return i + static_cast<std::size_t>(std::countr_zero(high));
            i += 16;
        }
    }
#endif
    if constexpr (Skip == AsciiSkip::WORDS) {
        static_assert(std::endian::native == std::endian::little, "the word scan reads bytes in little-endian order");
        while (i + 32 <= n) {
            const std::uint64_t any = utf8_load_word(p + i) | utf8_load_word(p + i + 8) |
                                      utf8_load_word(p + i + 16) | utf8_load_word(p + i + 24);
            if ((any & UTF8_HIGH_BITS) != 0) break;
            i += 32;
        }
        while (i + 8 <= n) {
            const std::uint64_t high = utf8_load_word(p + i) & UTF8_HIGH_BITS;
            if (high != 0) return i + static_cast<std::size_t>(std::countr_zero(high)) / 8;
            i += 8;
        }
    }
    while (i < n && p[i] < 0x80) ++i;
    return i;
}

template <AsciiSkip Skip>
std::size_t utf8_valid_prefix_of(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    for (;;) {
        i = skip_ascii<Skip>(p, i, n);
        if (i == n) return n;
        // Text in other scripts is runs of multi-byte characters: stay here until
        // ASCII comes back.
        do {
            const std::size_t len = utf8_multibyte_length(p + i, n - i);
            if (len == 0) return i;
            i += len;
        } while (i < n && p[i] >= 0x80);
    }
}

bool in_ranges(std::span<const CodePointRange> ranges, char32_t cp) {
    const auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                                     [](char32_t c, const CodePointRange& r) { return c < r.first; });
    return it != ranges.begin() && cp <= std::prev(it)->last;
}

char32_t simple_lowercase(char32_t cp) {
    const std::span<const LowerCaseRange> ranges(LOWER_CASE_RANGES);
    const auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                                     [](char32_t c, const LowerCaseRange& r) { return c < r.first; });
    if (it == ranges.begin()) {
        return cp;
    }
    const LowerCaseRange& r = *std::prev(it);
    if (cp > r.last || (cp - r.first) % r.stride != 0) {
        return cp;
    }
    return static_cast<char32_t>(static_cast<std::int32_t>(cp) + r.delta);
}

bool is_cased(char32_t cp) {
    return in_ranges(CASED_RANGES, cp);
}

bool is_case_ignorable(char32_t cp) {
    return in_ranges(CASE_IGNORABLE_RANGES, cp);
}

// Final_Sigma: a cased letter before the sigma (case-ignorable characters skipped)
// and none after it. Invalid bytes end the search as a non-cased character would.
// Each search stops at the next non-ignorable character, at the latest the next
// sigma, so a whole text costs linear time.
bool is_final_sigma(std::string_view text, std::size_t start, std::size_t end) {
    bool cased_before = false;
    for (std::size_t pos = start; pos > 0;) {
        const UnitBefore before = decode_before(text, pos);
        if (before.unit.valid && is_case_ignorable(before.unit.cp)) {
            pos = before.start;
            continue;
        }
        cased_before = before.unit.valid && is_cased(before.unit.cp);
        break;
    }
    if (!cased_before) {
        return false;
    }
    for (std::size_t pos = end; pos < text.size();) {
        const Unit after = decode_at(text, pos);
        if (after.valid && is_case_ignorable(after.cp)) {
            pos += after.len;
            continue;
        }
        return !(after.valid && is_cased(after.cp));
    }
    return true;
}

void append_hex(std::string& out, std::uint32_t value, bool upper, std::size_t min_digits) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char buf[8];
    std::size_t n = 0;
    do {
        buf[n++] = digits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    while (n < min_digits) {
        buf[n++] = '0';
    }
    while (n > 0) {
        out += buf[--n];
    }
}

void append_unicode_escape(std::string& out, char32_t cp) {
    out += "\\u{";
    append_hex(out, cp, false, 1);
    out += '}';
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

std::size_t valid_utf8_prefix(std::string_view bytes) {
#if defined(__SSE2__)
    return utf8_valid_prefix_of<AsciiSkip::SSE2>(bytes);
#else
    return utf8_valid_prefix_of<AsciiSkip::WORDS>(bytes);
#endif
}

std::size_t valid_utf8_prefix_portable(std::string_view bytes) {
    return utf8_valid_prefix_of<AsciiSkip::WORDS>(bytes);
}

bool decode_utf8_lossy_into(std::string_view bytes, std::string& out) {
    std::size_t valid_end = valid_utf8_prefix(bytes);
    if (valid_end == bytes.size()) return false;
    constexpr std::string_view REPLACEMENT_UTF8 = "\xEF\xBF\xBD";
    out.clear();
    out.reserve(bytes.size() + 8);
    std::size_t pos = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (;;) {
        out.append(bytes.data() + pos, valid_end - pos);
        if (valid_end == bytes.size()) return true;
        // Binary data is runs of invalid units: replaced here without restarting
        // the block scan for each.
        pos = valid_end;
        do {
            pos += utf8_invalid_subpart_length(bytes, pos);
            out.append(REPLACEMENT_UTF8);
        } while (pos < bytes.size() && p[pos] >= 0x80 && utf8_multibyte_length(p + pos, bytes.size() - pos) == 0);
        valid_end = pos + valid_utf8_prefix(bytes.substr(pos));
    }
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    if (!decode_utf8_lossy_into(bytes, out)) out.assign(bytes);
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        cp = REPLACEMENT;
    }
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
    if (pos >= text.size()) {
        return REPLACEMENT;
    }
    const Unit unit = decode_at(text, pos);
    pos += unit.len;
    return unit.cp;
}

bool is_unicode_whitespace(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view trim_start_unicode_whitespace(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Unit unit = decode_at(text, pos);
        if (!unit.valid || !is_unicode_whitespace(unit.cp)) {
            break;
        }
        pos += unit.len;
    }
    return text.substr(pos);
}

std::string_view trim_end_unicode_whitespace(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        const UnitBefore before = decode_before(text, end);
        if (!before.unit.valid || !is_unicode_whitespace(before.unit.cp)) {
            break;
        }
        end = before.start;
    }
    return text.substr(0, end);
}

std::size_t floor_char_boundary(std::string_view text, std::size_t limit) {
    if (limit >= text.size()) return text.size();
    std::size_t p = limit;
    while (p > 0 && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
    return p;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    return trim_end_unicode_whitespace(trim_start_unicode_whitespace(text));
}

std::string to_lowercase_unicode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto b = static_cast<unsigned char>(text[pos]);
        if (b < 0x80) {
            out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b + ('a' - 'A')) : static_cast<char>(b);
            ++pos;
            continue;
        }
        const Unit unit = decode_at(text, pos);
        if (!unit.valid) {
            out.append(text.substr(pos, unit.len));
        } else if (unit.cp == 0x130) {
            // The one lower-case mapping that is longer than a character.
            out += "i\xCC\x87";
        } else if (unit.cp == 0x3A3) {
            append_utf8(out, is_final_sigma(text, pos, pos + unit.len) ? 0x3C2 : 0x3C3);
        } else {
            const char32_t lower = simple_lowercase(unit.cp);
            if (lower == unit.cp) {
                out.append(text.substr(pos, unit.len));
            } else {
                append_utf8(out, lower);
            }
        }
        pos += unit.len;
    }
    return out;
}

namespace {

// Appends `text` to `out` with `from` (not empty) replaced by `to`, starting from
// `pos`, the first occurrence.
void append_replaced(std::string& out, std::string_view text, std::size_t pos, std::string_view from,
                     std::string_view to) {
    std::size_t last = 0;
    for (; pos != std::string_view::npos; pos = text.find(from, last)) {
        out.append(text, last, pos - last);
        out.append(to);
        last = pos + from.size();
    }
    out.append(text, last);
}

}  // namespace

std::string replace_literal(std::string_view text, std::string_view from, std::string_view to) {
    const std::size_t pos = from.empty() ? std::string_view::npos : text.find(from);
    if (pos == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    append_replaced(out, text, pos, from, to);
    return out;
}

void replace_literal_in_place(std::string& text, std::string_view from, std::string_view to) {
    const std::size_t pos = from.empty() ? std::string::npos : text.find(from);
    if (pos == std::string::npos) return;
    std::string out;
    out.reserve(text.size() + (to.size() > from.size() ? text.size() / from.size() : 0));
    append_replaced(out, text, pos, from, to);
    text = std::move(out);
}

std::string to_ascii_lowercase(std::string_view bytes) {
    std::string out(bytes);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + ('a' - 'A'));
        }
    }
    return out;
}

std::string shortened(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) --end;
    return std::string(text.substr(0, end)) + "...";
}

std::string quoted(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 2);
    out += '"';
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Unit unit = decode_at(bytes, pos);
        if (!unit.valid) {
            for (std::size_t i = 0; i < unit.len; ++i) {
                out += "\\x";
                append_hex(out, static_cast<unsigned char>(bytes[pos + i]), true, 2);
            }
        } else {
            switch (unit.cp) {
                case '\0': out += "\\0"; break;
                case '\t': out += "\\t"; break;
                case '\r': out += "\\r"; break;
                case '\n': out += "\\n"; break;
                case '\\': out += "\\\\"; break;
                case '"': out += "\\\""; break;
                default:
                    if (unit.cp < 0x20 || unit.cp == 0x7F ||
                        (unit.cp >= 0x80 && in_ranges(DEBUG_ESCAPED_RANGES, unit.cp))) {
                        append_unicode_escape(out, unit.cp);
                    } else {
                        out.append(bytes.substr(pos, unit.len));
                    }
                    break;
            }
        }
        pos += unit.len;
    }
    out += '"';
    return out;
}

}  // namespace utils
