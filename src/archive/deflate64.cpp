/*
 * Decompresses a raw Deflate64 stream, taking compressed chunks from a pull callback and handing
 * unpacked bytes to a push callback. Each block's header selects stored, fixed or dynamic
 * decoding; the two Huffman kinds end up in one shared symbol loop. All of them draw on the same
 * bit buffer and append to the same output buffer, whose last 64 KiB serve as history for matches,
 * also across blocks. Reading past the end of input yields counted zero bits, so decoding steps
 * must check for overrun before they trust what they read. Output is pushed when the buffer runs
 * short of room and once after the final block.
 */
#include "archive/deflate64.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace archive::deflate64 {
namespace {

constexpr unsigned MAX_BITS = 15;
constexpr unsigned FAST_BITS = 10;
constexpr std::size_t WINDOW = 64 * 1024;
// History plus room for the longest match (65538 bytes) and then some, so a match is
// copied without wrapping.
constexpr std::size_t OUT_CAP = 4 * WINDOW;
constexpr unsigned LITLEN_CODES = 288;
constexpr unsigned DIST_CODES = 32;

// Indexed by symbol minus 257. The last entry is where Deflate64 differs from Deflate: symbol 285
// is base 3 plus 16 extra bits, so lengths reach 3 + 65535 = 65538.
constexpr std::array<std::uint16_t, 29> LENGTH_BASE = {
    3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31,
    35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> LENGTH_EXTRA = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
    3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// All 32 distance codes are in use here. The last one reaches 49153 + 16383 = 65536, exactly
// WINDOW.
constexpr std::array<std::uint32_t, 32> DIST_BASE = {
    1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577,
    32769, 49153};
constexpr std::array<std::uint8_t, 32> DIST_EXTRA = {
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6,
    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr std::array<std::uint8_t, 19> CODE_LENGTH_ORDER = {
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A canonical Huffman code: a direct table for codes up to FAST_BITS long, and the
// per-length counts for the rare longer ones.
struct Huffman {
    std::array<std::uint16_t, 1u << FAST_BITS> fast{};  // symbol << 4 | length; 0 = slow
    std::array<std::uint16_t, MAX_BITS + 1> count{};
    std::array<std::uint16_t, LITLEN_CODES> symbol{};

    // False when the lengths over-subscribe the code space. Incomplete codes are
    // accepted; a bit pattern outside the code is caught when decoded.
    bool build(const std::uint8_t* lengths, unsigned n) {
        count.fill(0);
        fast.fill(0);
        for (unsigned s = 0; s < n; ++s) ++count[lengths[s]];
        count[0] = 0;
        // Counts the unused codes at each length. Two 1-bit codes leave 0, which is a full set;
        // three would give 2 - 3 = -1 and are refused.
        int left = 1;
        for (unsigned len = 1; len <= MAX_BITS; ++len) {
            left = (left << 1) - count[len];
            if (left < 0) return false;
        }
        std::array<std::uint16_t, MAX_BITS + 2> offs{};
        // Start of each length's run in symbol, which ends up sorted by length and then by symbol
        // value. The slow path of decode() depends on that order.
        for (unsigned len = 1; len <= MAX_BITS; ++len) offs[len + 1] = offs[len] + count[len];
        std::array<std::uint16_t, MAX_BITS + 2> next_code{};
        unsigned code = 0;
        // First canonical code of each length. Lengths {2, 1, 3, 3} for symbols 0 to 3 give first
        // codes 0, 10 and 110 in binary, so symbol 3 gets 111.
        for (unsigned len = 1; len <= MAX_BITS; ++len) {
            code = (code + count[len - 1]) << 1;
            next_code[len] = static_cast<std::uint16_t>(code);
        }
        for (unsigned s = 0; s < n; ++s) {
            const unsigned len = lengths[s];
            if (len == 0) continue;
            symbol[offs[len]++] = static_cast<std::uint16_t>(s);
            const unsigned c = next_code[len]++;
            if (len > FAST_BITS) continue;
            // Codes arrive with their first bit lowest in the bit buffer, so the table is indexed
            // by the reversed code. Each entry is repeated for all values of the bits after it:
            // code 110 reverses to 011 and fills slots 3, 11, 19 and so on, 128 in all.
            unsigned rev = 0;
            for (unsigned b = 0; b < len; ++b) rev |= ((c >> b) & 1u) << (len - 1 - b);
            for (unsigned i = rev; i < (1u << FAST_BITS); i += 1u << len)
                fast[i] = static_cast<std::uint16_t>(s << 4 | len);
        }
        return true;
    }
};

// Holds the state of one stream and is meant for a single run(). The bit position, history and
// total carry over from block to block, since a match may reach into an earlier block.
class Inflater {
public:
    Inflater(const Pull& pull, const Push& push) : pull_(pull), push_(push), out_(OUT_CAP) {}

    Result run() {
        bool final_block = false;
        while (!final_block) {
            if (!need(3)) return fail_result();
            final_block = take(1) != 0;
            const auto type = take(2);
            Result r;
            switch (type) {
                case 0: r = stored_block(); break;
                case 1: r = fixed_block(); break;
                case 2: r = dynamic_block(); break;
                default: return {Status::Invalid, "invalid block type"};
            }
            // A block that does not finish ends the run with its own status, and output still
            // waiting in the buffer is not pushed.
            if (r.status != Status::Done) return r;
        }
        if (!flush()) return {Status::Stopped, {}};
        return {Status::Done, {}};
    }

private:
    // Makes at least n (<= 57) bits available. Past the end of the input it supplies
    // zero bytes and counts them, so a read past the real end is seen by overrun().
    bool need(unsigned n) {
        while (bitcnt_ < n) {
            if (in_ == in_end_ && !refill()) return false;
            // Still empty after refill() means the input has ended. Zeros are supplied rather than
            // an error because decode() asks for 15 bits even when the last code is shorter.
            if (in_ == in_end_) {
                ++zero_fill_;
                bitcnt_ += 8;
                continue;
            }
            // Loads eight bytes at once but advances only past the whole bytes that fit. With 13
            // bits held, in_ moves by (63 - 13) >> 3 = 6 bytes and the count becomes 13 + 48 = 61,
            // which is 13 | 56. Bits stored above the count belong to the byte at in_, so reading
            // that byte again ORs in the same values.
            if (bitcnt_ <= 56 && in_end_ - in_ >= 8) {
                std::uint64_t v;
                std::memcpy(&v, in_, 8);  // little-endian hosts only, as the rest of the tree
                bitbuf_ |= v << bitcnt_;
                in_ += (63 - bitcnt_) >> 3;
                bitcnt_ |= 56;
            } else {
                bitbuf_ |= static_cast<std::uint64_t>(*in_++) << bitcnt_;
                bitcnt_ += 8;
            }
        }
        return true;
    }
    // An absent chunk is an input failure and an empty one is the end, after which pull_ is not
    // called again. in_ points into the chunk after this returns, so its bytes must stay valid
    // until the next pull.
    bool refill() {
        if (input_ended_) return true;
        auto chunk = pull_();
        if (!chunk) {
            input_failed_ = true;
            return false;
        }
        if (chunk->empty()) {
            input_ended_ = true;
            return true;
        }
        in_ = reinterpret_cast<const unsigned char*>(chunk->data());
        in_end_ = in_ + chunk->size();
        return true;
    }
    std::uint32_t take(unsigned n) {
        const auto v = static_cast<std::uint32_t>(bitbuf_ & ((std::uint64_t{1} << n) - 1));
        bitbuf_ >>= n;
        bitcnt_ -= n;
        return v;
    }
    // True when more bits were consumed than the input held.
    bool overrun() const { return zero_fill_ * 8 > bitcnt_; }
    Result fail_result() const {
        if (input_failed_) return {Status::InputError, {}};
        return {Status::Truncated, {}};
    }

    // Decodes one symbol, or returns -1 for a pattern outside the code.
    int decode(const Huffman& h) {
        if (!need(MAX_BITS)) return -2;
        // A filled entry is never 0, even for symbol 0, because its low four bits hold a length of
        // at least 1.
        const auto e = h.fast[bitbuf_ & ((1u << FAST_BITS) - 1)];
        if (e != 0) {
            take(e & 15u);
            return e >> 4;
        }
        // Walks the lengths upwards, where first is the first code of the current length and index
        // is that length's start in symbol. For lengths {2, 1, 3, 3}, code 111 reaches length 3
        // with first 6 and index 2, giving symbol[2 + 7 - 6] = 3.
        int code = 0, first = 0, index = 0;
        for (unsigned len = 1; len <= MAX_BITS; ++len) {
            code |= static_cast<int>((bitbuf_ >> (len - 1)) & 1u);
            const int cnt = h.count[len];
            if (code - first < cnt) {
                take(len);
                return h.symbol[static_cast<std::size_t>(index + code - first)];
            }
            index += cnt;
            first = (first + cnt) << 1;
            code <<= 1;
        }
        return -1;
    }

    bool flush() {
        if (pos_ > flushed_) {
            const bool go_on = push_(std::string_view(
                reinterpret_cast<const char*>(out_.data() + flushed_), pos_ - flushed_));
            flushed_ = pos_;
            if (!go_on) return false;
        }
        return true;
    }
    // Pushes pending output and keeps the last WINDOW bytes as history, so `room`
    // more bytes fit contiguously.
    bool make_room(std::size_t room) {
        if (pos_ + room <= OUT_CAP) return true;
        if (!flush()) return false;
        // Needs pos_ to be at least WINDOW, which holds because requests are at most 65538 bytes
        // and the buffer is four windows long. Setting flushed_ along with pos_ keeps the history
        // from being pushed twice.
        std::memmove(out_.data(), out_.data() + pos_ - WINDOW, WINDOW);
        pos_ = flushed_ = WINDOW;
        return true;
    }

    Result stored_block() {
        // Stored data starts on a byte boundary. The buffer is filled in whole bytes, so the count
        // modulo 8 is what remains of the current byte: 53 bits held means 5 are dropped.
        take(bitcnt_ % 8);
        if (!need(32)) return fail_result();
        const auto len = take(16);
        const auto nlen = take(16);
        if (overrun()) return {Status::Truncated, {}};
        // The second field is the complement of the first, so a length of 5 must come with 0xfffa.
        if ((len ^ 0xffffu) != nlen) return {Status::Invalid, "invalid stored block lengths"};
        if (!make_room(len)) return {Status::Stopped, {}};
        // The payload goes through the bit buffer because need() may already have loaded its first
        // bytes there.
        for (std::uint32_t i = 0; i < len; ++i) {
            if (!need(8)) return fail_result();
            out_[pos_++] = static_cast<unsigned char>(take(8));
        }
        if (overrun()) return {Status::Truncated, {}};
        total_ += len;
        return {Status::Done, {}};
    }

    Result fixed_block() {
        if (!fixed_built_) {
            std::array<std::uint8_t, LITLEN_CODES> l{};
            for (unsigned i = 0; i < 144; ++i) l[i] = 8;
            for (unsigned i = 144; i < 256; ++i) l[i] = 9;
            for (unsigned i = 256; i < 280; ++i) l[i] = 7;
            for (unsigned i = 280; i < LITLEN_CODES; ++i) l[i] = 8;
            std::array<std::uint8_t, DIST_CODES> d{};
            d.fill(5);
            // These lengths fill the code space exactly, so build() cannot refuse them. Symbols
            // 286 and 287 get codes too, and codes() rejects them.
            fixed_lit_.build(l.data(), LITLEN_CODES);
            fixed_dist_.build(d.data(), DIST_CODES);
            fixed_built_ = true;
        }
        return codes(fixed_lit_, fixed_dist_);
    }

    Result dynamic_block() {
        if (!need(14)) return fail_result();
        const unsigned hlit = take(5) + 257;
        const unsigned hdist = take(5) + 1;
        const unsigned hclen = take(4) + 4;
        std::array<std::uint8_t, 19> cl{};
        for (unsigned i = 0; i < hclen; ++i) {
            if (!need(3)) return fail_result();
            cl[CODE_LENGTH_ORDER[i]] = static_cast<std::uint8_t>(take(3));
        }
        if (overrun()) return {Status::Truncated, {}};
        Huffman clh;
        if (!clh.build(cl.data(), 19)) return {Status::Invalid, "invalid code lengths set"};
        // Literal and distance lengths form one sequence, so a repeat may run from the first set
        // into the second. The largest counts, 288 and 32, just fit the array.
        std::array<std::uint8_t, LITLEN_CODES + DIST_CODES> lengths{};
        unsigned n = 0;
        while (n < hlit + hdist) {
            const int sym = decode(clh);
            if (sym == -2) return fail_result();
            if (overrun()) return {Status::Truncated, {}};
            if (sym < 0) return {Status::Invalid, "invalid code lengths set"};
            if (sym < 16) {
                lengths[n++] = static_cast<std::uint8_t>(sym);
                continue;
            }
            unsigned repeat = 0;
            std::uint8_t value = 0;
            // Seven bits cover the longest of the three repeat fields.
            if (!need(7)) return fail_result();
            if (sym == 16) {
                if (n == 0) return {Status::Invalid, "invalid bit length repeat"};
                value = lengths[n - 1];
                repeat = 3 + take(2);
            } else if (sym == 17) {
                repeat = 3 + take(3);
            } else {
                repeat = 11 + take(7);
            }
            if (n + repeat > hlit + hdist) return {Status::Invalid, "invalid bit length repeat"};
            while (repeat-- > 0) lengths[n++] = value;
        }
        // hlit is at least 257, so this entry is always a literal/length one. Without a code for
        // symbol 256 the block could not end.
        if (lengths[256] == 0) return {Status::Invalid, "missing end-of-block code"};
        if (!lit_.build(lengths.data(), hlit))
            return {Status::Invalid, "invalid literal/lengths set"};
        if (!dist_.build(lengths.data() + hlit, hdist))
            return {Status::Invalid, "invalid distances set"};
        return codes(lit_, dist_);
    }

    // Decodes until symbol 256, for fixed and dynamic blocks alike. Overrun is checked before a
    // symbol is judged, so a cut-off stream reports Truncated and not Invalid.
    Result codes(const Huffman& lit, const Huffman& dist) {
        for (;;) {
            const int sym = decode(lit);
            if (sym == -2) return fail_result();
            if (overrun()) return {Status::Truncated, {}};
            if (sym < 0) return {Status::Invalid, "invalid literal/length code"};
            if (sym < 256) {
                if (pos_ == OUT_CAP && !make_room(1)) return {Status::Stopped, {}};
                out_[pos_++] = static_cast<unsigned char>(sym);
                ++total_;
                continue;
            }
            if (sym == 256) return {Status::Done, {}};
            const unsigned li = static_cast<unsigned>(sym) - 257;
            if (li >= LENGTH_BASE.size()) return {Status::Invalid, "invalid literal/length code"};
            if (!need(16)) return fail_result();
            const std::size_t len = LENGTH_BASE[li] + take(LENGTH_EXTRA[li]);
            const int dsym = decode(dist);
            if (dsym == -2) return fail_result();
            if (overrun()) return {Status::Truncated, {}};
            if (dsym < 0) return {Status::Invalid, "invalid distance code"};
            if (!need(14)) return fail_result();
            const std::size_t d = DIST_BASE[static_cast<std::size_t>(dsym)] +
                                  take(DIST_EXTRA[static_cast<std::size_t>(dsym)]);
            if (overrun()) return {Status::Truncated, {}};
            // Compares against all output so far, so a match cannot read bytes that were never
            // written.
            if (d > total_) return {Status::Invalid, "invalid distance too far back"};
            if (!make_room(len)) return {Status::Stopped, {}};
            unsigned char* dst = out_.data() + pos_;
            const unsigned char* src = dst - d;
            // When the distance is shorter than the length, the match reads bytes it has just
            // written, so it must go forward byte by byte. Distance 1 and length 5 repeats the
            // last byte five times.
            if (d >= len) {
                std::memcpy(dst, src, len);
            } else {
                for (std::size_t i = 0; i < len; ++i) dst[i] = src[i];
            }
            pos_ += len;
            total_ += len;
        }
    }

    // Held by reference, so both callables must outlive the object.
    const Pull& pull_;
    const Push& push_;
    const unsigned char* in_ = nullptr;
    const unsigned char* in_end_ = nullptr;
    bool input_ended_ = false;
    bool input_failed_ = false;
    // The next bit of the stream is the lowest one.
    std::uint64_t bitbuf_ = 0;
    unsigned bitcnt_ = 0;
    unsigned zero_fill_ = 0;  // zero bytes supplied past the end of the input
    std::vector<unsigned char> out_;
    std::size_t pos_ = 0;
    // Bytes of out_ before this index have been pushed already; those from here to pos_ are
    // pending.
    std::size_t flushed_ = 0;
    std::uint64_t total_ = 0;
    // The first two are rebuilt for each dynamic block, while the fixed pair is built on first use
    // and kept.
    Huffman lit_, dist_, fixed_lit_, fixed_dist_;
    bool fixed_built_ = false;
};

}  // namespace

Result inflate(const Pull& pull, const Push& push) {
    auto inflater = std::make_unique<Inflater>(pull, push);
    return inflater->run();
}

}  // namespace archive::deflate64
