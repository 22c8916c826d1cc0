/*
 * Tests the base64 encoder and its two decoders with tables of texts and a round trip. The strict
 * decoder takes canonical text alone and gives no reason for a refusal; the lenient one also
 * accepts missing or short padding and stray spare bits, and explains what it refuses. Valid text
 * must decode alike in both.
 */
#include "utils/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace base64 = utils::base64;

TEST(Base64, EncodesRfc4648Vectors) {
    // The last pair reaches both non-alphanumeric symbols: the bits of FF EF split into 63, 62 and
    // 60, which are '/', '+' and '8'.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFF\xEF", "/+8="},
    };
    for (const auto& [plain, encoded] : cases) {
        SCOPED_TRACE(encoded);
        EXPECT_EQ(base64::encode(plain), encoded);
        EXPECT_EQ(base64::decode_strict(encoded), plain);
        EXPECT_EQ(base64::decode_lenient(encoded), plain);
    }
}

TEST(Base64, StrictAndLenientRules) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> strict;
        // Decoded bytes, or the error text when `lenient_ok` is false.
        bool lenient_ok;
        std::string lenient;
    };
    // In "YR==" the R is 010001, of which two bits finish the byte 'a' and 0001 is spare; lenient
    // decoding drops those bits. Symbols are reported as unsigned byte values, so C3 is 195. For
    // data after padding, the first '=' is the one blamed, at offset 2.
    const std::vector<Case> cases = {
        {"canonical", "YQ==", "a", true, "a"},
        {"padding missing", "YQ", std::nullopt, true, "a"},
        {"padding short", "YQ=", std::nullopt, true, "a"},
        {"two bytes unpadded", "YWI", std::nullopt, true, "ab"},
        {"non-zero spare bits (one byte)", "YR==", std::nullopt, true, "a"},
        {"non-zero spare bits (two bytes)", "YWJ=", std::nullopt, true, "ab"},
        {"leading space", " YQ==", std::nullopt, false, "Invalid symbol 32, offset 0."},
        {"trailing line feed", "YQ==\n", std::nullopt, false, "Invalid symbol 10, offset 4."},
        {"url-safe minus", "YW-j", std::nullopt, false, "Invalid symbol 45, offset 2."},
        {"url-safe underscore", "YW_j", std::nullopt, false, "Invalid symbol 95, offset 2."},
        {"non-ascii byte", "YQ\xC3\xA4", std::nullopt, false, "Invalid symbol 195, offset 2."},
        {"data after padding", "YQ==YQ==", std::nullopt, false, "Invalid symbol 61, offset 2."},
        {"single data character", "Y", std::nullopt, false, "Invalid input length."},
        {"single character in last group", "YWJjZ===", std::nullopt, false, "Invalid input length."},
        {"padding too long", "YQ===", std::nullopt, false, "Invalid padding."},
        {"padding after a full group", "YWJj=", std::nullopt, false, "Invalid padding."},
        {"padding only", "==", std::nullopt, false, "Invalid padding."},
        {"empty", "", "", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base64::decode_strict(c.text), c.strict);
        const auto lenient = base64::decode_lenient(c.text);
        // Fatal on a mismatch, because the next line reads the value or the error according to
        // lenient_ok.
        ASSERT_EQ(lenient.has_value(), c.lenient_ok);
        EXPECT_EQ(c.lenient_ok ? *lenient : lenient.error(), c.lenient);
    }
}

TEST(Base64, RoundTripsEveryByteValueAtEveryTailLength) {
    std::string all;
    for (int b = 0; b < 256; ++b) {
        all += static_cast<char>(b);
    }
    // Lengths 253 to 256 leave 1, 2, 0 and 1 bytes in the last group of three, which covers each
    // form of padding. The byte 255 takes part at length 256.
    for (std::size_t len = 253; len <= all.size(); ++len) {
        SCOPED_TRACE(len);
        const std::string plain = all.substr(0, len);
        const std::string encoded = base64::encode(plain);
        EXPECT_EQ(encoded.size() % 4, 0u);
        EXPECT_EQ(base64::decode_strict(encoded), plain);
        EXPECT_EQ(base64::decode_lenient(encoded), plain);
    }
}

}  // namespace
