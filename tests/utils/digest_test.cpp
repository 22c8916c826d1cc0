/*
 * Tests the hash helpers: one-shot CRC-32, MD5, SHA-1 and SHA-256, the streaming forms that read a
 * descriptor or a callback, and the SHA-1 of normalised text. Published digests anchor the
 * one-shot functions, which in turn supply the expected values for long streamed content. The
 * streaming tests also track how much was read, through a duplicated descriptor or the counters of
 * FakeSource, since reading beyond the limit would not show in the digest.
 */
#include "utils/digest.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "utils/hex.hpp"

namespace {

namespace fs = std::filesystem;

using support::write_file;

// A limit no test content reaches, so reading ends with the input.
constexpr std::uint64_t NO_LIMIT = std::numeric_limits<std::uint64_t>::max();
const std::string EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string EMPTY_SHA1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

// Repeatable content in which position matters. i * 31 alone repeats every 256 bytes; i / 251
// shifts it, so that bytes 65536 apart differ by 5 or 6 and a skipped, repeated or swapped block
// changes the digest.
std::string streamed_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 251) & 0xFF);
    return s;
}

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
    // Three zero bytes: code that stopped at the first NUL would give the digest of empty input.
    EXPECT_EQ(utils::hex::encode(utils::sha1(std::string(3, '\0'))),
              "29e2dcfbb16f63bb0254df7585a15bb6fb5e927d");
}

// The digests' implementations are looked up once and shared: threads hashing at
// the same time, the first of them doing that lookup, all get the right digests.
TEST(Digest, ThreadsHashingAtOnceGetTheKnownDigests) {
    constexpr int THREADS = 4;
    // The threads count wrong results here, and the test asserts once, after they are joined.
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


// On Linux a directory can be opened read-only and fails at the first read. The error tests use
// that to get a descriptor whose reads fail.
utils::UniqueFd open_read(const fs::path& p) {
    return utils::UniqueFd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
}

TEST(StreamSha256, FileFormHonoursTheLimitAndNeverReadsPastIt) {
    support::TempDir dir;
    const auto file = dir.path() / "data";
    const std::string content = streamed_bytes(200000);  // several 64 KiB reads
    write_file(file, content);

    struct Case {
        std::uint64_t limit;
        std::uint64_t want_count;
    };
    // The count wanted is the smaller of limit and file size. The limits lie on and one past the
    // 64 KiB read size and the end of the file, where an off-by-one would show.
    const std::vector<Case> cases = {
        {0, 0},
        {10, 10},
        {65536, 65536},
        {65537, 65537},
        {content.size(), content.size()},
        {content.size() + 1, content.size()},
        {NO_LIMIT, content.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        // Opened anew for each case: the digest takes the descriptor over, and each run must start
        // at offset 0.
        utils::UniqueFd fd = open_read(file);
        ASSERT_TRUE(fd);
        // The duplicate shares the file offset: it shows how far the digest read.
        utils::UniqueFd probe(::dup(fd.get()));
        const auto r = utils::stream_sha256(std::move(fd), c.limit);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->bytes_read, c.want_count);
        EXPECT_EQ(utils::hex::encode(r->digest),
                  utils::sha256_hex(std::string_view(content).substr(0, c.want_count)));
        // With a limit of 10 the shared offset must be 10; a reader that fetched a full block and
        // hashed only part of it would leave it further on.
        EXPECT_EQ(static_cast<std::uint64_t>(::lseek(probe.get(), 0, SEEK_CUR)), c.want_count);
    }
}

TEST(StreamSha256, FileFormReturnsTheReadError) {
    support::TempDir dir;
    const auto r = utils::stream_sha256(open_read(dir.path()), NO_LIMIT);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::errc::is_a_directory);
}

// Serves `data` in pieces, recording what was asked of it.
struct FakeSource {
    // The tests set this field by position, so it has to stay first.
    std::string data;
    std::size_t pos = 0;
    // Largest buffer offered so far, for checking the reader's block size.
    std::size_t largest_request = 0;
    // Reads that still fail as interrupted, before data or another error is given.
    int interrupts_left = 0;
    // When set, reads past the interruptions return this error and no data is served.
    std::optional<std::errc> fail_with;

    // The callable keeps a pointer to this object, so the object must outlive it and stay where it
    // is.
    utils::ByteSource source() {
        return [this](std::span<char> buf) -> std::expected<std::size_t, std::error_code> {
            largest_request = std::max(largest_request, buf.size());
            if (interrupts_left > 0) {
                --interrupts_left;
                return std::unexpected(std::make_error_code(std::errc::interrupted));
            }
            if (fail_with) return std::unexpected(std::make_error_code(*fail_with));
            // Short reads on purpose: at most 1000 bytes at a time.
            const std::size_t n = std::min({buf.size(), data.size() - pos, std::size_t{1000}});
            std::copy_n(data.data() + pos, n, buf.data());
            pos += n;
            // Zero once the data is used up, which tells the reader that the input has ended.
            return n;
        };
    }
};

TEST(StreamSha256, SourceFormRetriesInterruptedReadsAndStopsAtTheLimit) {
    struct Case {
        std::uint64_t limit;
        std::uint64_t want_count;
    };
    const std::string content = streamed_bytes(5000);
    for (const Case& c : std::vector<Case>{{0, 0}, {1234, 1234}, {NO_LIMIT, 5000}, {5001, 5000}}) {
        SCOPED_TRACE(c.limit);
        FakeSource fake{content};
        fake.interrupts_left = 2;
        const auto r = utils::stream_sha256(fake.source(), c.limit);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->bytes_read, c.want_count);
        // For the limit 1234 the first read gives 1000 bytes, so the second may ask for 234 at
        // most; asking for a full block again would move the position to 2000.
        EXPECT_EQ(fake.pos, c.want_count);
        EXPECT_LE(fake.largest_request, 65536u);
        // Interrupted reads must leave no trace: the digest is that of the plain prefix.
        EXPECT_EQ(utils::hex::encode(r->digest),
                  c.want_count == 0 ? EMPTY_SHA256
                                    : utils::sha256_hex(content.substr(0, c.want_count)));
    }
}

TEST(StreamSha256, SourceFormReturnsOtherErrorsWithoutADigest) {
    // The source has data to give, yet the error comes first; the call must return it and not the
    // digest of nothing.
    FakeSource fake{"abc"};
    fake.fail_with = std::errc::io_error;
    const auto r = utils::stream_sha256(fake.source(), NO_LIMIT);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::errc::io_error);
}

TEST(StreamSha256Sha1, KnownDigestsAndCounts) {
    support::TempDir dir;
    struct Case {
        std::string content;
        std::string sha256;
        std::string sha1;
    };
    // No published digest exists for this content, so the one-shot functions give the expected
    // values. At 150000 bytes it needs several reads.
    const std::string big = streamed_bytes(150000);
    const std::vector<Case> cases = {
        {"", EMPTY_SHA256, EMPTY_SHA1},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {big, utils::sha256_hex(big), utils::sha1_hex(big)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.size());
        const auto file = dir.path() / "f";
        write_file(file, c.content);
        const auto r = utils::stream_sha256_sha1(open_read(file));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->sha256_hex, c.sha256);
        EXPECT_EQ(r->sha1_hex, c.sha1);
        EXPECT_EQ(r->bytes_read, c.content.size());
    }
    // A read error has to come back as a failure here too, not as the digests of an empty file.
    EXPECT_FALSE(utils::stream_sha256_sha1(open_read(dir.path())).has_value());
}

TEST(Sha1Normalized, KeepsOnlyPrintableAsciiAndDel) {
    struct Case {
        std::string input;
        std::string same_as;
    };
    // Bytes 21 to 7f (hex) are kept; the cases touch both ends, with space and 80 just outside.
    // The string starting with a NUL needs its explicit length of 8, and the literal before "b" is
    // split because the b would otherwise be read as part of the escape \xff.
    const std::vector<Case> cases = {
        {"a b\r\n", "ab"},
        {std::string("\x00\x01\t\n\r \x20\x1f", 8), ""},
        {"", ""},
        {"a\x7f", "a\x7f"},
        {"!~", "!~"},
        {"a\xc3\xa9\x80\xff" "b", "ab"},
        {"<?php  echo 1;\n?>", "<?phpecho1;?>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(utils::sha1_normalized(c.input), utils::sha1_hex(c.same_as));
    }
    // Input of white space alone hashes like empty input.
    EXPECT_EQ(utils::sha1_normalized(" \n"), EMPTY_SHA1);
    EXPECT_EQ(utils::sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(utils::sha256_hex(""), EMPTY_SHA256);
}

}  // namespace
