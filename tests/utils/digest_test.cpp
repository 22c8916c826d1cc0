#include "utils/digest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "utils/hex.hpp"

namespace {

TEST(Digest, KnownVectors) {
    EXPECT_EQ(utils::crc32(""), 0u);
    EXPECT_EQ(utils::crc32("123456789"), 0xCBF43926u);
    EXPECT_EQ(utils::crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);

    EXPECT_EQ(utils::hex::encode(utils::sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(utils::hex::encode(utils::sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    const auto md5 = utils::md5("abc");
    EXPECT_EQ(utils::hex::encode_bytes(std::string(md5.begin(), md5.end())),
              "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(utils::hex::encode(utils::sha1(std::string(3, '\0'))),
              "29e2dcfbb16f63bb0254df7585a15bb6fb5e927d");
}

}  // namespace
