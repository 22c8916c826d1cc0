#pragma once
// A growable set of bit positions over 64-bit words: the candidate sets of the
// prefilter and the signature checks that read them.
//
//   utils::BitSet s(10);
//   s.set(3);
//   s.for_each_set([](std::size_t i) { ... });   // ascending
//
// A plain value: copy it freely; not safe to mutate from two threads at once.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace utils {

class BitSet {
public:
    BitSet() = default;
    // `bits` positions, all clear.
    explicit BitSet(std::size_t bits) : words_((bits + 63) / 64, 0), bits_(bits) {}

    // The number of positions (set or clear).
    std::size_t size() const { return bits_; }

    // Grows to at least `bits` positions; new positions are clear. Never shrinks.
    void grow(std::size_t bits) {
        if (bits <= bits_) return;
        words_.resize((bits + 63) / 64, 0);
        bits_ = bits;
    }

    // Sets position `i`, growing the set when `i` lies past its end.
    void set(std::size_t i) {
        if (i >= bits_) grow(i + 1);
        words_[i / 64] |= std::uint64_t{1} << (i % 64);
    }

    // Sets every position.
    void set_all() {
        for (auto& w : words_) w = ~std::uint64_t{0};
        clear_tail();
    }

    // False for positions at or past the end.
    bool test(std::size_t i) const {
        return i < bits_ && (words_[i / 64] >> (i % 64) & 1) != 0;
    }

    // Sets position `i` (which must lie inside the set) and says whether it was set
    // before.
    bool test_and_set(std::size_t i) {
        const std::uint64_t mask = std::uint64_t{1} << (i % 64);
        std::uint64_t& w = words_[i / 64];
        const bool was = (w & mask) != 0;
        w |= mask;
        return was;
    }

    std::size_t count() const {
        std::size_t n = 0;
        for (auto w : words_) n += static_cast<std::size_t>(std::popcount(w));
        return n;
    }

    // Calls fn(position) for every set position in ascending order.
    template <typename F>
    void for_each_set(F&& fn) const {
        for (std::size_t wi = 0; wi < words_.size(); ++wi) {
            for (std::uint64_t w = words_[wi]; w != 0; w &= w - 1) {
                fn(wi * 64 + static_cast<std::size_t>(std::countr_zero(w)));
            }
        }
    }

    // The set positions in ascending order.
    std::vector<std::size_t> ones() const {
        std::vector<std::size_t> out;
        for_each_set([&out](std::size_t i) { out.push_back(i); });
        return out;
    }

    bool operator==(const BitSet&) const = default;

private:
    void clear_tail() {
        if (bits_ % 64 != 0) words_.back() &= (std::uint64_t{1} << (bits_ % 64)) - 1;
    }

    // Bits past `bits_` in the last word are always clear, so count() and equality
    // need no masking.
    std::vector<std::uint64_t> words_;
    std::size_t bits_ = 0;
};

}  // namespace utils
