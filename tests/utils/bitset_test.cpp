/*
 * Tests a bit set that grows on demand: reading past the end gives false, setting there extends
 * it, and added bits are clear. Indexes and sizes are chosen around multiples of 64, where a bit
 * moves to the next word.
 */
#include "utils/bitset.hpp"

#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

namespace {

using utils::BitSet;

TEST(BitSet, SetTestCountAndVisitAcrossWords) {
    BitSet s(130);
    EXPECT_EQ(s.size(), 130u);
    EXPECT_EQ(s.count(), 0u);
    // Set out of order, to show that ones() lists them ascending.
    for (std::size_t i : {129u, 0u, 64u, 63u, 65u}) s.set(i);
    EXPECT_EQ(s.ones(), (std::vector<std::size_t>{0, 63, 64, 65, 129}));
    EXPECT_EQ(s.count(), 5u);
    EXPECT_TRUE(s.test(63));
    EXPECT_FALSE(s.test(62));
    EXPECT_FALSE(s.test(130));  // past the end
    EXPECT_FALSE(s.test(100000));
    // Returns the bit's former value: 64 was set above, 1 was not but is afterwards.
    EXPECT_TRUE(s.test_and_set(64));
    EXPECT_FALSE(s.test_and_set(1));
    EXPECT_TRUE(s.test(1));
}

TEST(BitSet, GrowsWithClearBitsAndSetAllStaysInside) {
    BitSet s(3);
    s.set(2);
    s.grow(2);  // never shrinks
    EXPECT_EQ(s.size(), 3u);
    s.set(70);  // past the end: grows
    EXPECT_EQ(s.size(), 71u);
    EXPECT_EQ(s.ones(), (std::vector<std::size_t>{2, 70}));

    BitSet all(67);
    // Stray bits set beyond 67 would show up once the set grows.
    all.set_all();
    EXPECT_EQ(all.count(), 67u);
    all.grow(200);
    EXPECT_EQ(all.count(), 67u);  // the bits past the old end came in clear
    EXPECT_FALSE(all.test(67));

    BitSet copy = all;
    EXPECT_EQ(copy, all);
    copy.set(150);
    EXPECT_NE(copy, all);
}

}  // namespace
