#include "utils/digest.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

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

// The digests' implementations are looked up once and shared: threads hashing at
// the same time, the first of them doing that lookup, all get the right digests.
TEST(Digest, ThreadsHashingAtOnceGetTheKnownDigests) {
    constexpr int THREADS = 4;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&wrong] {
            for (int i = 0; i < 200; ++i) {
                const bool right =
                    utils::hex::encode(utils::sha256("abc")) ==
                        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" &&
                    utils::hex::encode(utils::sha1("abc")) == "a9993e364706816aba3e25717850c26c9cd0d89d";
                if (!right) wrong.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
