#pragma once
// views::byte_scan: the skipping shared by the single-pass content views. They
// jump to the next byte they act on instead of testing every byte against every
// case: 16 or 64 bytes at a time with SSE2 compares (eight-byte integer tests, or a
// byte loop, where SSE2 is missing), then byte by byte for the last few. Pure inline
// functions over bytes.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace views::byte_scan {

// Byte classes of the single-pass scanners.
inline constexpr std::uint8_t SPACE_CLASS = 1;  // ASCII white space, bytes 9-13 and 32

inline constexpr std::array<std::uint8_t, 256> BYTE_CLASS = [] {
    std::array<std::uint8_t, 256> table{};
    for (int c = 9; c <= 13; ++c) table[static_cast<std::size_t>(c)] = SPACE_CLASS;
    table[' '] = SPACE_CLASS;
    return table;
}();

// Word-at-a-time skipping: eight bytes are tested with a few integer operations. A
// test can flag a byte wrongly only above (after, in little-endian order) a byte
// that really matches, so the lowest flagged byte of a word is always a real one.
static_assert(std::endian::native == std::endian::little, "the word tests read bytes in little-endian order");

inline constexpr std::uint64_t ONES = 0x0101010101010101ULL;
inline constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;

inline std::uint64_t load_word(const char* p) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// High bit set in each byte of `w` that is zero (and possibly in bytes above one).
inline constexpr std::uint64_t zero_bytes(std::uint64_t w) { return (w - ONES) & ~w & HIGHS; }

// The index of the lowest flagged byte of a non-zero flag word.
inline std::size_t first_flagged(std::uint64_t flags) {
    return static_cast<std::size_t>(std::countr_zero(flags)) / 8;
}

// Member bits over the 64 bytes at a position: bit k stands for the byte k places on.
// `Set` picks the members: ASCII white space (bytes 9-13 and 32), '@' and, with
// NBSP, each C2 A0 pair (both bytes), a pair reaching past the 64 bytes included.
enum MemberSet : unsigned { BLANKS = 1, BLANKS_AT = 2, BLANKS_NBSP = 3 };

#if defined(__SSE2__)
template <MemberSet Set>
inline std::uint64_t member_mask_64(std::string_view in, std::size_t i, std::uint64_t& at_bits,
                                    std::uint64_t& space_bits) {
    const char* p = in.data() + i;
    std::uint64_t blank = 0;
    std::uint64_t spaces = 0;
    std::uint64_t at = 0;
    std::uint64_t c2 = 0;
    std::uint64_t a0 = 0;
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i four = _mm_set1_epi8(4);
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        const __m128i low = _mm_sub_epi8(v, nine);  // 9-13 become 0-4
        const __m128i is_space = _mm_cmpeq_epi8(v, space);
        const __m128i is_blank = _mm_or_si128(is_space, _mm_cmpeq_epi8(_mm_min_epu8(low, four), low));
        blank |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(is_blank))) << (16 * k);
        spaces |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(is_space))) << (16 * k);
        if constexpr (Set == BLANKS_AT) {
            const __m128i is_at = _mm_cmpeq_epi8(v, _mm_set1_epi8('@'));
            at |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(is_at))) << (16 * k);
        }
        if constexpr (Set == BLANKS_NBSP) {
            const __m128i is_c2 = _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xC2)));
            const __m128i is_a0 = _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xA0)));
            c2 |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(is_c2))) << (16 * k);
            a0 |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(is_a0))) << (16 * k);
        }
    }
    at_bits = at;
    space_bits = spaces;
    if constexpr (Set == BLANKS_AT) return blank | at;
    if constexpr (Set == BLANKS_NBSP) {
        // The caller guarantees the byte after the 64 exists.
        const std::uint64_t next_a0 = static_cast<unsigned char>(p[64]) == 0xA0 ? 1ULL << 63 : 0;
        const std::uint64_t pair = c2 & ((a0 >> 1) | next_a0);
        return blank | pair | (pair << 1);
    }
    return blank;
}
#else
template <MemberSet Set>
inline std::uint64_t member_mask_64(std::string_view in, std::size_t i, std::uint64_t& at_bits,
                                    std::uint64_t& space_bits) {
    std::uint64_t mask = 0;
    at_bits = 0;
    space_bits = 0;
    for (std::size_t k = 0; k < 64; ++k) {
        const auto c = static_cast<unsigned char>(in[i + k]);
        if (c == ' ') space_bits |= 1ULL << k;
        bool member = (BYTE_CLASS[c] & SPACE_CLASS) != 0;
        if constexpr (Set == BLANKS_AT) {
            if (c == '@') at_bits |= 1ULL << k;
            member = member || c == '@';
        }
        if constexpr (Set == BLANKS_NBSP) {
            member = member || (c == 0xC2 && static_cast<unsigned char>(in[i + k + 1]) == 0xA0) ||
                     (c == 0xA0 && k > 0 && static_cast<unsigned char>(in[i + k - 1]) == 0xC2 &&
                      ((mask >> (k - 1)) & 1) != 0);
        }
        if (member) mask |= 1ULL << k;
    }
    return mask;
}
#endif

// The length of the member starting at `i` (0 for none): what member_mask_64 marks,
// read one member at a time.
template <MemberSet Set>
inline std::size_t member_length(std::string_view in, std::size_t i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if ((BYTE_CLASS[c] & SPACE_CLASS) != 0) return 1;
    if constexpr (Set == BLANKS_AT) return c == '@' ? 1 : 0;
    if constexpr (Set == BLANKS_NBSP) {
        return c == 0xC2 && i + 1 < in.size() && static_cast<unsigned char>(in[i + 1]) == 0xA0 ? 2 : 0;
    }
    return 0;
}

// Copies `in` to `buf`, handing each maximal run of members to on_run(start, end, w,
// may_hold_at), which writes what the run becomes at buf[w] and advances `w` (with
// may_hold_at false the run is blanks only); it may write at most
// as many bytes as the run has, so that the output never overtakes the input. The
// runs are found 64 bytes at a time and the plain bytes between them copied in
// pieces of 16 and 32 bytes: `buf` must have room for as many bytes as `in`.
// Returns the output's length.
//
// With KeepLoneSpaces, a run that is one ' ' alone may instead be copied as it
// stands, for an on_run that writes one space for every run.
template <MemberSet Set, bool KeepLoneSpaces = false, class OnRun>
[[gnu::always_inline]] inline std::size_t squeeze_runs(std::string_view in, char* buf, OnRun on_run) {
    const std::size_t n = in.size();
    const char* src = in.data();
    std::size_t i = 0;
    std::size_t w = 0;
    const auto run_end = [&](std::size_t j) {
        while (j < n) {
            const std::size_t len = member_length<Set>(in, j);
            if (len == 0) break;
            j += len;
        }
        return j;
    };
    // Ahead of each stretch of plain bytes its first 32 bytes are stored at once, the
    // rest (rarely any) in 16-byte pieces once the stretch's end is known. Loads and
    // stores reach up to 32 bytes past the 64 at hand: the 32 spare bytes of input,
    // and the output lagging the input, keep them inside both strings.
    const auto put_ahead = [&](std::size_t from) { std::memcpy(buf + w, src + from, 32); };
    const auto finish_gap = [&](std::size_t from, std::size_t len) {
        for (std::size_t k = 32; k < len; k += 16) std::memcpy(buf + w + k, src + from + k, 16);
        w += len;
    };
    while (i + 96 <= n) {
        std::uint64_t at = 0;
        std::uint64_t spaces = 0;
        std::uint64_t m = member_mask_64<Set>(in, i, at, spaces);
        if constexpr (KeepLoneSpaces) {
            // A space with no member on either side. No run reaches into these 64
            // bytes from before (a run is always read to its end); the byte after
            // them is unknown, so the last space stays a member.
            m &= ~(spaces & ~(m << 1) & ~(m >> 1) & ~(1ULL << 63));
        }
        if (m == 0) {
            std::memcpy(buf + w, src + i, 64);
            i += 64;
            w += 64;
            continue;
        }
        put_ahead(i);
        std::size_t pos = 0;
        bool open = false;
        while (m != 0) {
            const auto s = static_cast<std::size_t>(std::countr_zero(m));
            finish_gap(i + pos, s - pos);
            const std::uint64_t rest = ~m >> s;
            if (rest == 0) {
                // The run may go on past these 64 bytes.
                const std::size_t e = run_end(i + s);
                on_run(i + s, e, w, true);
                i = e;
                open = true;
                break;
            }
            const std::size_t e = s + static_cast<std::size_t>(std::countr_zero(rest));
            on_run(i + s, i + e, w, ((at >> s) & ~(~0ULL << (e - s))) != 0);
            put_ahead(i + e);
            pos = e;
            m &= ~0ULL << e;
        }
        if (open) continue;
        finish_gap(i + pos, 64 - pos);
        i += 64;
    }
    while (i < n) {
        if (member_length<Set>(in, i) == 0) {
            buf[w++] = src[i++];
            continue;
        }
        const std::size_t e = run_end(i);
        on_run(i, e, w, true);
        i = e;
    }
    return w;
}

#if defined(__SSE2__)
// Moves `i` to the first byte that hits_at(k), a 16-byte compare at k, flags, and
// returns true; long stretches without one go 64 bytes at a time. False, with `i`
// where fewer than 16 bytes are left, when none is flagged before that.
template <class HitsAt>
[[gnu::always_inline]] inline bool first_flagged_sse2(std::size_t& i, std::size_t n, HitsAt hits_at) {
    while (i + 64 <= n) {
        const __m128i any = _mm_or_si128(_mm_or_si128(hits_at(i), hits_at(i + 16)),
                                         _mm_or_si128(hits_at(i + 32), hits_at(i + 48)));
        if (_mm_movemask_epi8(any) != 0) break;
        i += 64;
    }
    while (i + 16 <= n) {
        const auto hits = static_cast<unsigned>(_mm_movemask_epi8(hits_at(i)));
        if (hits != 0) {
            i += static_cast<std::size_t>(std::countr_zero(hits));
            return true;
        }
        i += 16;
    }
    return false;
}
#endif

// The first position at or after `i` holding `a` or `b`, or the size.
[[gnu::always_inline]] inline std::size_t next_either(std::string_view in, std::size_t i, char a, char b) {
    const std::size_t n = in.size();
    // Codes often stand side by side.
    if (i < n && (in[i] == a || in[i] == b)) return i;
#if defined(__SSE2__)
    const __m128i wa = _mm_set1_epi8(a);
    const __m128i wb = _mm_set1_epi8(b);
    const auto hits_at = [&](std::size_t k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + k));
        return _mm_or_si128(_mm_cmpeq_epi8(v, wa), _mm_cmpeq_epi8(v, wb));
    };
    if (first_flagged_sse2(i, n, hits_at)) return i;
#else
    const std::uint64_t wa = ONES * static_cast<unsigned char>(a);
    const std::uint64_t wb = ONES * static_cast<unsigned char>(b);
    while (i + 8 <= n) {
        const std::uint64_t w = load_word(in.data() + i);
        const std::uint64_t flags = zero_bytes(w ^ wa) | zero_bytes(w ^ wb);
        if (flags != 0) return i + first_flagged(flags);
        i += 8;
    }
#endif
    while (i < n && in[i] != a && in[i] != b) ++i;
    return i;
}

// The first position at or after `i` holding `c`, or the size: a short search that
// does not pay for a library call.
inline std::size_t next_byte(std::string_view in, std::size_t i, char c) { return next_either(in, i, c, c); }

// The first quote (' or ") at or after `i` that is followed by ASCII white space,
// '+' or '.', or the size: the only quotes a string-joining piece can start at.
inline std::size_t next_quote_before_join(std::string_view in, std::size_t i) {
    const std::size_t n = in.size();
    const auto joins_after = [](unsigned char c) { return c == '+' || c == '.' || c == ' ' || (c >= 9 && c <= 13); };
#if defined(__SSE2__)
    const __m128i single = _mm_set1_epi8('\'');
    const __m128i dbl = _mm_set1_epi8('"');
    const __m128i plus = _mm_set1_epi8('+');
    const __m128i dot = _mm_set1_epi8('.');
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i four = _mm_set1_epi8(4);
    // 17 bytes looked at, 16 passed.
    while (i + 17 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + i));
        const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + i + 1));
        const __m128i quote = _mm_or_si128(_mm_cmpeq_epi8(v, single), _mm_cmpeq_epi8(v, dbl));
        const __m128i low = _mm_sub_epi8(after, nine);
        const __m128i join = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(after, plus), _mm_cmpeq_epi8(after, dot)),
            _mm_or_si128(_mm_cmpeq_epi8(after, space), _mm_cmpeq_epi8(_mm_min_epu8(low, four), low)));
        const auto hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(quote, join)));
        if (hits != 0) return i + static_cast<std::size_t>(std::countr_zero(hits));
        i += 16;
    }
#endif
    for (; i + 1 < n; ++i) {
        if ((in[i] == '\'' || in[i] == '"') && joins_after(static_cast<unsigned char>(in[i + 1]))) return i;
    }
    return n;
}

// The first position at or after `i` holding "ch" in any ASCII case, or the size:
// where a chr call can start.
inline std::size_t next_ch(std::string_view in, std::size_t i) {
    const std::size_t n = in.size();
#if defined(__SSE2__)
    // Setting bit 5 folds exactly 'C' into 'c' and 'H' into 'h'.
    const __m128i fold = _mm_set1_epi8(0x20);
    const __m128i c = _mm_set1_epi8('c');
    const __m128i h = _mm_set1_epi8('h');
    while (i + 17 <= n) {
        const __m128i v = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + i)), fold);
        const __m128i after =
            _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + i + 1)), fold);
        const auto hits =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(v, c), _mm_cmpeq_epi8(after, h))));
        if (hits != 0) return i + static_cast<std::size_t>(std::countr_zero(hits));
        i += 16;
    }
#endif
    for (; i + 1 < n; ++i) {
        if ((in[i] | 0x20) == 'c' && (in[i + 1] | 0x20) == 'h') return i;
    }
    return n;
}

// The first position at or after `i` where `c` stands twice in a row, or the size.
inline std::size_t next_pair(std::string_view in, std::size_t i, char c) {
    const std::size_t n = in.size();
#if defined(__SSE2__)
    const __m128i wanted = _mm_set1_epi8(c);
    // 17 bytes looked at, 16 passed: a pair across two blocks is still seen.
    while (i + 17 <= n) {
        const auto* p = reinterpret_cast<const __m128i*>(in.data() + i);
        const auto here = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(p), wanted)));
        const auto after = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + i + 1)), wanted)));
        if (const unsigned pairs = here & after; pairs != 0) return i + static_cast<std::size_t>(std::countr_zero(pairs));
        i += 16;
    }
#endif
    for (; i + 1 < n; ++i) {
        if (in[i] == c && in[i + 1] == c) return i;
    }
    return n;
}

// next_byte_above without SSE2: ASCII words are passed over whole. Always built, so
// that the tests hold the two forms against each other.
inline std::size_t next_byte_above_portable(std::string_view text, std::size_t i, unsigned char limit) {
    const std::size_t n = text.size();
    while (i + 8 <= n && (load_word(text.data() + i) & HIGHS) == 0) i += 8;
    while (i < n && static_cast<unsigned char>(text[i]) <= limit) ++i;
    return i;
}

// The first position at or after `i` holding a byte above `limit` (at least 0x7F),
// or the size. Text in another script has such bytes everywhere, so the search is
// one that stays cheap when it stops often.
inline std::size_t next_byte_above(std::string_view text, std::size_t i, unsigned char limit) {
#if defined(__SSE2__)
    const std::size_t n = text.size();
    // A byte is at most `limit` exactly when its unsigned maximum with `limit` is `limit`.
    const __m128i top = _mm_set1_epi8(static_cast<char>(limit));
    const auto load = [&](std::size_t k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + k)); };
    const auto above = [&](__m128i v) {
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, top), top))) ^ 0xFFFFU;
    };
    while (i + 64 <= n) {
        const __m128i most = _mm_max_epu8(_mm_max_epu8(load(i), load(i + 16)), _mm_max_epu8(load(i + 32), load(i + 48)));
        if (above(most) != 0) break;
        i += 64;
    }
    while (i + 16 <= n) {
        if (const unsigned hits = above(load(i)); hits != 0) return i + static_cast<std::size_t>(std::countr_zero(hits));
        i += 16;
    }
#endif
    return next_byte_above_portable(text, i, limit);
}

// Any byte above `limit` (at least 0x7F).
inline bool has_byte_above_ascii(std::string_view text, unsigned char limit) {
    return next_byte_above(text, 0, limit) < text.size();
}

// next_filler_lead without SSE2, always built like next_byte_above_portable.
inline std::size_t next_filler_lead_portable(std::string_view text, std::size_t i) {
    const std::size_t n = text.size();
    while (i + 8 <= n && (load_word(text.data() + i) & HIGHS) == 0) i += 8;
    for (; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0xE5 || c == 0xE9 || c == 0xEF) return i;
    }
    return n;
}

// The first position at or after `i` holding E5, E9 or EF, or the size: the lead
// bytes of the three padding characters the views blank out.
inline std::size_t next_filler_lead(std::string_view text, std::size_t i) {
#if defined(__SSE2__)
    const std::size_t n = text.size();
    const __m128i e5 = _mm_set1_epi8(static_cast<char>(0xE5));
    const __m128i e9 = _mm_set1_epi8(static_cast<char>(0xE9));
    const __m128i ef = _mm_set1_epi8(static_cast<char>(0xEF));
    const auto hits_at = [&](std::size_t k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + k));
        return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, e5), _mm_cmpeq_epi8(v, e9)), _mm_cmpeq_epi8(v, ef));
    };
    if (first_flagged_sse2(i, n, hits_at)) return i;
#endif
    return next_filler_lead_portable(text, i);
}

// memcpy for the short stretches between the codes a view rewrites: up to 16 bytes
// with two overlapping fixed-size moves instead of a library call.
inline void copy_bytes(char* dst, const char* src, std::size_t len) {
    if (len > 16) {
        std::memcpy(dst, src, len);
    } else if (len >= 8) {
        std::memcpy(dst, src, 8);
        std::memcpy(dst + len - 8, src + len - 8, 8);
    } else if (len >= 4) {
        std::memcpy(dst, src, 4);
        std::memcpy(dst + len - 4, src + len - 4, 4);
    } else {
        for (std::size_t k = 0; k < len; ++k) dst[k] = src[k];
    }
}

// The UTF-8 form of a scalar value (not a surrogate, at most U+10FFFF) written to
// `buf`; its length, one to four.
inline std::size_t encode_scalar(char32_t cp, char* buf) {
    if (cp < 0x80) {
        buf[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        buf[0] = static_cast<char>(0xC0 | (cp >> 6));
        buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        buf[0] = static_cast<char>(0xE0 | (cp >> 12));
        buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// The small fixed-form codes two views decode, matched at their first byte. Their
// parts are disjoint byte sets, so each has one reading at a position and the match
// is the one a backtracking regular expression would find.
struct CodeMatch {
    std::size_t end = 0;      // one past the code; 0 for no code here
    std::string_view digits;  // the value's digits
    unsigned radix = 0;
};

constexpr bool is_hex_digit(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr bool is_octal_digit(unsigned char c) { return c >= '0' && c <= '7'; }

// The length of the run of bytes satisfying `pred` at `pos`, at most `max`.
template <class Pred>
std::size_t run_length(std::string_view text, std::size_t pos, std::size_t max, Pred pred) {
    std::size_t k = 0;
    while (k < max && pos + k < text.size() && pred(static_cast<unsigned char>(text[pos + k]))) ++k;
    return k;
}

// At a backslash: "x" or "X" and one or two hex digits, else two or three octal digits.
inline CodeMatch match_escape(std::string_view text, std::size_t pos) {
    if (pos + 1 < text.size() && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
        const std::size_t digits = run_length(text, pos + 2, 2, is_hex_digit);
        if (digits > 0) return {pos + 2 + digits, text.substr(pos + 2, digits), 16};
    }
    const std::size_t digits = run_length(text, pos + 1, 3, is_octal_digit);
    if (digits < 2) return {};
    return {pos + 1 + digits, text.substr(pos + 1, digits), 8};
}

// At a "%": two hex digits.
inline CodeMatch match_percent(std::string_view text, std::size_t pos) {
    if (run_length(text, pos + 1, 2, is_hex_digit) < 2) return {};
    return {pos + 3, text.substr(pos + 1, 2), 16};
}

// Replaces, left to right and without overlap, each match that `match_at` finds at a
// position holding `lead` (or `other_lead`), writing the result to `out` (which must
// not alias `text`): match_at(text, pos, replacement) returns the match's end and
// appends its replacement, or returns 0 for no match there.
// False, with `out` unspecified, when nothing matched. The patterns these stand for
// have one reading at each position (their parts are disjoint byte sets), so the
// first match at the leftmost position is the one a regular expression engine would
// take.
//
// replace_matches_at is the same with the candidate positions from
// next_candidate(text, from) (the first at or after `from`, or the size), which must
// include every position a match can start at.
template <class NextCandidate, class MatchAt>
bool replace_matches_at(std::string_view text, std::string& out, NextCandidate next_candidate, MatchAt match_at) {
    const auto next = [&](std::size_t from) -> std::size_t {
        const std::size_t pos = next_candidate(text, from);
        return pos < text.size() ? pos : std::string::npos;
    };
    std::size_t pos = next(0);
    if (pos == std::string::npos) return false;
    std::string replacement;
    std::size_t copied = 0;
    bool replaced = false;
    for (; pos != std::string::npos; pos = next(pos + 1)) {
        replacement.clear();
        const std::size_t end = match_at(text, pos, replacement);
        if (end == 0) continue;
        if (!replaced) {
            out.clear();
            out.reserve(text.size());
        }
        replaced = true;
        out.append(text, copied, pos - copied);
        out.append(replacement);
        copied = end;
        pos = end - 1;
    }
    if (!replaced) return false;
    out.append(text, copied);
    return true;
}

template <class MatchAt>
bool replace_matches_into(std::string_view text, std::string& out, char lead, MatchAt match_at, char other_lead) {
    return replace_matches_at(
        text, out, [=](std::string_view t, std::size_t from) { return next_either(t, from, lead, other_lead); },
        match_at);
}

// replace_matches_into on `text` itself.
template <class MatchAt>
void replace_matches(std::string& text, char lead, MatchAt match_at, char other_lead) {
    std::string out;
    if (replace_matches_into(text, out, lead, match_at, other_lead)) text = std::move(out);
}

template <class MatchAt>
void replace_matches(std::string& text, char lead, MatchAt match_at) {
    replace_matches(text, lead, match_at, lead);
}

}  // namespace views::byte_scan
