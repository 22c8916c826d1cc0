/*
 * Pins down how raw bytes are classified as UTF-8, UTF-16 or UTF-32, decoded to UTF-8 text and
 * encoded back. The detected encoding is passed to both conversions, and from_utf8 also receives
 * the original bytes, which decide whether a byte order mark is written again. Two further tests
 * cover the lossless-looking decoding of mixed text and the SHA-256 hex digest. The tests share
 * only the bytes_of helper and can run in any order.
 */
#include "purivo/encoding.hpp"
#include "utils/digest.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>


namespace purivo_encoding_test {

using purivo::encoding::TextEncoding;

// Takes ints because a string literal converted to std::string would end at its first zero byte,
// and these inputs are full of them.
std::string bytes_of(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

TEST(TextEncoding, Detection) {
    struct Case {
        std::string bytes;
        TextEncoding expected;
    };
    // FF FE begins both little-endian marks, so the longer UTF-32 one has to win: FF FE 00 00 41
    // 00 is Utf32Le even though six bytes are not whole 32-bit units. Without a mark, the
    // positions of the zero bytes decide.
    const std::vector<Case> cases = {
        {"", TextEncoding::Utf8},
        {"A", TextEncoding::Utf8},
        {bytes_of({0xFF, 0xFE}), TextEncoding::Utf16Le},
        {bytes_of({0xFE, 0xFF}), TextEncoding::Utf16Be},
        {bytes_of({0xEF, 0xBB, 0xBF}), TextEncoding::Utf8},
        {bytes_of({0xFF, 0xFE, 0x00, 0x00, 0x41, 0x00}), TextEncoding::Utf32Le},
        {bytes_of({0x00, 0x00, 0xFE, 0xFF}), TextEncoding::Utf32Be},
        {bytes_of({0x41, 0x00, 0x42, 0x00, 0x43, 0x00, 0x44, 0x00}), TextEncoding::Utf16Le},
        {bytes_of({0x00, 0x41, 0x00, 0x42, 0x00, 0x43, 0x00, 0x44}), TextEncoding::Utf16Be},
        {bytes_of({0x41, 0x00, 0x00, 0x00, 0x42, 0x00, 0x00, 0x00}), TextEncoding::Utf32Le},
        {bytes_of({0x00, 0x00, 0x00, 0x41, 0x00, 0x00, 0x00, 0x42}), TextEncoding::Utf32Be},
        // Short content: only the UTF-16 patterns count.
        {bytes_of({0x41, 0x00, 0x42, 0x00}), TextEncoding::Utf16Le},
        {bytes_of({0x00, 0x41, 0x00, 0x42, 0x00}), TextEncoding::Utf16Be},
        {bytes_of({0x41, 0x00, 0x00, 0x00, 0x42}), TextEncoding::Utf8},
        {bytes_of({0x41, 0x00, 0x42}), TextEncoding::Utf8},
        {"<?php echo 1; ?>", TextEncoding::Utf8},
    };
    // The inputs hold zero and unprintable bytes, so a failure is identified by digest and size.
    for (const Case& c : cases)
        EXPECT_EQ(purivo::encoding::detect_encoding(c.bytes), c.expected) << utils::sha256_hex(c.bytes) << " size " << c.bytes.size();
}

TEST(TextEncoding, ToUtf8) {
    using purivo::encoding::to_utf8;
    // U+00E9 and U+1F600 (a surrogate pair).
    const std::string le = bytes_of({0xFF, 0xFE, 0x41, 0x00, 0xE9, 0x00, 0x3D, 0xD8, 0x00, 0xDE});
    // The mark is dropped, and D83D DE00 joins into one character: 0x10000 + (0x3D << 10) + 0x200
    // = 0x1F600.
    EXPECT_EQ(to_utf8(le, TextEncoding::Utf16Le), "A\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(to_utf8(bytes_of({0x00, 0x41, 0x00, 0xE9}), TextEncoding::Utf16Be), "A\xC3\xA9");
    // Half a code unit at the end fails the whole conversion; the complete "A" before it is not
    // returned.
    EXPECT_EQ(to_utf8(bytes_of({0x41, 0x00, 0x42}), TextEncoding::Utf16Le), std::nullopt);
    // Unpaired surrogates fail as well: here a high one at the end, then a low one with no high
    // before it, then a high one followed by a plain letter.
    EXPECT_EQ(to_utf8(bytes_of({0x41, 0x00, 0x3D, 0xD8}), TextEncoding::Utf16Le), std::nullopt);
    EXPECT_EQ(to_utf8(bytes_of({0x00, 0xDE, 0x41, 0x00}), TextEncoding::Utf16Le), std::nullopt);
    EXPECT_EQ(to_utf8(bytes_of({0x3D, 0xD8, 0x41, 0x00}), TextEncoding::Utf16Le), std::nullopt);

    // UTF-32 is more lenient than UTF-16: the units 0xD800 and 0x110000 are no valid characters,
    // yet each becomes U+FFFD (EF BF BD) instead of failing the conversion.
    EXPECT_EQ(to_utf8(bytes_of({0xFF, 0xFE, 0x00, 0x00, 0x41, 0x00, 0x00, 0x00, 0x00, 0xD8, 0x00, 0x00,
                                0x00, 0x00, 0x11, 0x00}),
                      TextEncoding::Utf32Le),
              "A\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(to_utf8(bytes_of({0x00, 0x00, 0x00, 0x41, 0x00, 0x01, 0xF6, 0x00}), TextEncoding::Utf32Be),
              "A\xF0\x9F\x98\x80");
    EXPECT_EQ(to_utf8(bytes_of({0x41, 0x00, 0x00}), TextEncoding::Utf32Le), std::nullopt);

    EXPECT_EQ(to_utf8(bytes_of({0xEF, 0xBB, 0xBF}), TextEncoding::Utf8), "");
    // Only the mark is stripped; the invalid 0xFF passes through unchanged.
    EXPECT_EQ(to_utf8("\xEF\xBB\xBFx\xFF", TextEncoding::Utf8), "x\xFF");
}

TEST(TextEncoding, RoundTripsByteForByte) {
    struct Case {
        std::string name;
        std::string bytes;
        TextEncoding encoding;
    };
    // The unmarked UTF-16BE case has a surrogate pair in half of its four units, so detection must
    // not expect a zero high byte in each unit.
    const std::vector<Case> cases = {
        {"utf16le with mark", bytes_of({0xFF, 0xFE, 0x3C, 0x00, 0x3F, 0x00, 0xE9, 0x00, 0x3D, 0xD8, 0x00, 0xDE}),
         TextEncoding::Utf16Le},
        {"utf16le without mark", bytes_of({0x3C, 0x00, 0x3F, 0x00, 0x70, 0x00, 0xE9, 0x00}), TextEncoding::Utf16Le},
        {"utf16be with mark", bytes_of({0xFE, 0xFF, 0x00, 0x3C, 0x00, 0x3F, 0x20, 0xAC}), TextEncoding::Utf16Be},
        {"utf16be without mark", bytes_of({0x00, 0x3C, 0x00, 0x3F, 0xD8, 0x3D, 0xDE, 0x00}), TextEncoding::Utf16Be},
        {"utf32le with mark", bytes_of({0xFF, 0xFE, 0x00, 0x00, 0x41, 0x00, 0x00, 0x00, 0x00, 0xF6, 0x01, 0x00}),
         TextEncoding::Utf32Le},
        {"utf32be without mark", bytes_of({0x00, 0x00, 0x00, 0x41, 0x00, 0x00, 0x00, 0xE9}), TextEncoding::Utf32Be},
        {"utf8 with mark", "\xEF\xBB\xBF<?php \xC3\xA9", TextEncoding::Utf8},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(purivo::encoding::detect_encoding(c.bytes), c.encoding) << c.name;
        const auto text = purivo::encoding::to_utf8(c.bytes, c.encoding);
        // Must stop the test here, since the next line dereferences the optional.
        ASSERT_TRUE(text.has_value()) << c.name;
        EXPECT_EQ(purivo::encoding::from_utf8(*text, c.encoding, c.bytes), c.bytes) << c.name;
    }
    // A mark is put back only where the file had one.
    EXPECT_EQ(purivo::encoding::from_utf8("A", TextEncoding::Utf16Le, "A"), bytes_of({0x41, 0x00}));
    EXPECT_EQ(purivo::encoding::from_utf8("A", TextEncoding::Utf8, "A"), "A");
    // Invalid UTF-8 handed back for a wide encoding becomes U+FFFD.
    EXPECT_EQ(purivo::encoding::from_utf8("A\xFF", TextEncoding::Utf16Be, ""), bytes_of({0x00, 0x41, 0xFF, 0xFD}));
    // The UTF-8 path keeps invalid bytes as they are.
    EXPECT_EQ(purivo::encoding::from_utf8("A\xFF", TextEncoding::Utf8, ""), "A\xFF");
}

// Valid UTF-8 sequences stay, and each stray byte becomes the character of the same value, so E9
// turns into C3 A9. A real C3 A9 gives the same text, so the text alone cannot tell which bytes it
// came from.
TEST(TextEncoding, BytePreservingText) {
    using purivo::encoding::bytes_to_string_byte_preserving;
    struct Case {
        std::string bytes;
        std::string text;
    };
    // Literals such as "a\xE9" "b" are split because a hex escape swallows every hex digit after
    // it, and b is one.
    const std::vector<Case> cases = {
        {"a\xE9" "b", "a\xC3\xA9" "b"},
        {"\xE9\x80", "\xC3\xA9\xC2\x80"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\x80\xFF", "\xC2\x80\xC3\xBF"},
        // Latin-1 text with a valid sequence in between.
        {"caf\xE9 \xE2\x82\xAC na\xEFve", "caf\xC3\xA9 \xE2\x82\xAC na\xC3\xAFve"},
        // Overlong, surrogate and out-of-range forms are stray bytes.
        {"\xC0\xAF", "\xC3\x80\xC2\xAF"},
        {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},
        {"\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},
        {"\xF0\x9F\x98", "\xC3\xB0\xC2\x9F\xC2\x98"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(bytes_to_string_byte_preserving(c.bytes), c.text) << c.text;
}

TEST(ContentDigest, Sha256Hex) {
    // The comparison is exact, so the digest must be 64 lowercase hex digits without separators.
    EXPECT_EQ(utils::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(utils::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace purivo_encoding_test
