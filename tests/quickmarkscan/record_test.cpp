/*
 * Pins down the cache key and the byte layout of a stored scan record. The key cases compare
 * literal numbers. The record cases serialize one fixed sample, compare it with bytes assembled by
 * hand, then decode it again, so a change made alike in writer and reader still fails. The
 * remaining cases cover input that must be refused and how the raw signature and snippet bytes
 * become text.
 */
#include "quickmarkscan/record.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quickmarkscan/key.hpp"

namespace {

using quickmarkscan::ErrorKind;
using quickmarkscan::key::compute_key;
using quickmarkscan::record::QuickmarkScanRecord;
using quickmarkscan::record::RecordIdentity;
using quickmarkscan::verdict::Verdict;

TEST(ComputeKeyTest, ConcatenatesPathHashAndInodeDigits) {
    struct Case {
        std::string path;
        std::uint64_t inode;
        std::int64_t key;
    };
    // The decimal digits of the path hash are followed by those of the reduced inode, without zero
    // padding: "abc" hashes to 193485963, so inode 7 gives 1934859637 and inode 0 still adds one
    // digit.
    const std::vector<Case> cases = {
        {"abc", 7, 1934859637},
        {"abc", 1000000007, 1934859637},  // only inode mod 10^9 counts
        {"abc", 0, 1934859630},
        {"abc", 999999999, 193485963999999999},
        {"", 12, 538112},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.inode));
        EXPECT_EQ(compute_key(c.path, c.inode), c.key);
    }
    // Invalid UTF-8 is hashed as U+FFFD, so these two share the path part.
    EXPECT_EQ(compute_key("a\xff", 1), compute_key("a\xfe", 1));
    // path_hash works on the raw bytes, so the two paths differ here although their keys collide.
    EXPECT_NE(quickmarkscan::key::path_hash("a\xff"), quickmarkscan::key::path_hash("a\xfe"));
}

QuickmarkScanRecord sample_record() {
    QuickmarkScanRecord r;
    r.timestamp = 0x0102030405060708ull;
    r.verdict = Verdict::RX_SUSPICIOUS;
    for (std::size_t i = 0; i < r.sha256.size(); ++i) r.sha256[i] = static_cast<std::uint8_t>(0xA0 + i);
    r.signature = QuickmarkScanRecord::signature_field("SMW-SUS-12345");
    r.snippet = "SMW-SUS-12345";
    return r;
}

// Spelled out independently of serialize(): little-endian timestamp at bytes 0-7, verdict at 8,
// hash at 9-40, signature at 41-50, snippet from 51 to the end.
std::string plain_bytes_of_sample() {
    std::string b("\x08\x07\x06\x05\x04\x03\x02\x01", 8);
    b.push_back(8);
    for (int i = 0; i < 32; ++i) b.push_back(static_cast<char>(0xA0 + i));
    b += "SMW-SUS-12";  // 10 bytes of the signature
    b += "SMW-SUS-12345";
    return b;
}

TEST(RecordTest, PlainFormIsByteExactAndRoundTrips) {
    const QuickmarkScanRecord r = sample_record();
    const std::string bytes = r.serialize();
    EXPECT_EQ(bytes, plain_bytes_of_sample());
    const auto back = QuickmarkScanRecord::deserialize(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, r);
    EXPECT_FALSE(back->identity.has_value());
    EXPECT_EQ(back->signature_str(), "SMW-SUS-12");
}

TEST(RecordTest, IdentityTrailerFollowsTheSnippet) {
    QuickmarkScanRecord r = sample_record();
    r.identity = RecordIdentity{0x1122334455667788ull, 0x99};
    const std::string bytes = r.serialize();
    std::string expected = plain_bytes_of_sample();
    expected += std::string("\x88\x77\x66\x55\x44\x33\x22\x11", 8);
    expected += std::string("\x99\0\0\0\0\0\0\0", 8);
    expected += std::string("\x0d\0\0\0", 4);  // snippet length 13
    // The explicit length keeps the bytes from the embedded NUL on; without it the string would
    // stop after "QMKID".
    expected += std::string("\xFFQMKID\x00\x01", 8);
    EXPECT_EQ(bytes, expected);
    const auto back = QuickmarkScanRecord::deserialize(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, r);

    // A plain record whose snippet merely ends like a trailer keeps its whole snippet:
    // the stored length does not match.
    QuickmarkScanRecord odd = sample_record();
    // This snippet is 32 bytes long. Taking its last 28 as a trailer would leave 4 bytes of
    // snippet, while the length stored there says 5.
    odd.snippet = std::string(20, 'x') + std::string("\x05\0\0\0", 4) + std::string("\xFFQMKID\x00\x01", 8);
    const auto odd_back = QuickmarkScanRecord::deserialize(odd.serialize());
    ASSERT_TRUE(odd_back.has_value());
    EXPECT_EQ(odd_back->snippet, odd.snippet);
    EXPECT_FALSE(odd_back->identity.has_value());
}

TEST(RecordTest, DecodingFailuresAndEdges) {
    // 8 + 1 + 32 + 10 = 51 bytes: everything before the snippet, and the shortest input that
    // decodes.
    std::string header = plain_bytes_of_sample().substr(0, 51);
    struct Case {
        std::string name;
        std::string bytes;
        std::string error;  // empty: decodes
    };
    std::string bad_verdict = header;
    bad_verdict[8] = 20;
    std::string verdict15 = header;
    verdict15[8] = 15;
    const std::vector<Case> cases = {
        {"empty", "", "Record too short: 0 bytes, minimum 51"},
        {"50 bytes", header.substr(0, 50), "Record too short: 50 bytes, minimum 51"},
        {"verdict 20", bad_verdict, "Invalid verdict byte: 20"},
        {"verdict 15", verdict15, "Invalid verdict byte: 15"},
        {"header only", header, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = QuickmarkScanRecord::deserialize(c.bytes);
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().message;
            EXPECT_TRUE(r->snippet.empty());
        } else {
            // Must stop the test on failure, because calling error() on a result that holds a
            // value is undefined.
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

TEST(RecordTest, SignatureAndSnippetText) {
    struct Case {
        std::string stored;
        std::string text;
    };
    // The field holds ten bytes and its text ends at the first NUL. The "\x01" literal is split
    // since the c of "cloud" would otherwise be read as another hex digit.
    const std::vector<Case> cases = {
        {"", ""},
        {"short", "short"},
        {"exactly10!", "exactly10!"},
        {"longer-than-ten", "longer-tha"},
        {std::string("ab\0cd", 5), "ab"},
        {"abcdefghi\xc3\xa9", ""},  // a two-byte character cut at byte 10: not UTF-8
        {"\x01" "cloud.rx", "\x01" "cloud.rx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        QuickmarkScanRecord r;
        r.signature = QuickmarkScanRecord::signature_field(c.stored);
        EXPECT_EQ(r.signature_str(), c.text);
    }
    // Unlike the signature, which becomes empty when it is not UTF-8, a snippet keeps its valid
    // part and shows the bad byte as U+FFFD.
    QuickmarkScanRecord r;
    r.snippet = "ok\xff";
    EXPECT_EQ(r.snippet_str(), "ok\xEF\xBF\xBD");
}

}  // namespace
