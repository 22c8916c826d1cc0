/*
 * Pins down how bytes and characters are converted into each other, which damaged base64 is
 * repaired and which refused, and how neighbouring PHP literals are joined. Each table test passes
 * a row's input to one function and compares the answer, with SCOPED_TRACE naming the row in a
 * failure.
 */
#include "deobfuscator/helpers/decode_ops.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "deobfuscator/helpers/string_ops.hpp"

namespace decode_ops = deobfuscator::helpers::decode_ops;
namespace string_ops = deobfuscator::helpers::string_ops;

namespace {

// The fields are views and must point at storage that outlives the table. A text with a NUL needs
// an explicit length, as a view made from a plain literal stops there.
struct TextCase {
    std::string_view label;
    std::string_view input;
    std::string_view expected;
};

TEST(BytesToLatin1, KeepsValidUtf8AndWidensEverythingElse) {
    const std::vector<TextCase> cases = {
        {"valid UTF-8 unchanged", "h\xC3\xA9", "h\xC3\xA9"},
        {"lone high byte", "h\xE9", "h\xC3\xA9"},
        {"cut sequence", "h\xC3", "h\xC3\x83"},
        // One bad byte turns the whole buffer into Latin-1, valid parts included.
        {"mixed", "\xC3\xA9\xFF", "\xC3\x83\xC2\xA9\xC3\xBF"},
        {"empty", "", ""},
        {"ASCII with NUL", std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(decode_ops::bytes_to_latin1(c.input), c.expected);
    }
}

// Higher bits are lost: U+0141 ends in 41, which is A, and U+1F600 ends in 00.
TEST(ByteView, TakesTheLowByteOfEachCodePoint) {
    const std::vector<TextCase> cases = {
        {"Latin-1 character", "\u00E9", "\xE9"},
        {"above U+00FF", "\u0141", "A"},
        {"four-byte character", "\U0001F600", std::string_view("\0", 1)},
        {"ASCII", "abc", "abc"},
        {"invalid byte as U+FFFD", "a\xFF", "a\xFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(decode_ops::byte_view(c.input), c.expected);
    }
}

TEST(ByteView, InvertsLatin1TextForEveryByte) {
    std::string bytes;
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
    const std::string text = decode_ops::latin1_text(bytes);
    // The 128 ASCII bytes take one byte each in UTF-8 and the 128 high ones two, 384 in all.
    EXPECT_EQ(text.size(), 128u + 2u * 128u);
    EXPECT_EQ(decode_ops::byte_view(text), bytes);
}

struct Base64Case {
    std::string_view input;
    std::optional<std::string> expected;
};

// Characters outside the standard alphabet are dropped, not translated, so Y-Q_ becomes YQ and
// then one byte. A lone Y carries six bits, too few for a byte.
TEST(DecodeBase64Bytes, RepairsBlanksAndMissingPadding) {
    const std::vector<Base64Case> cases = {
        {"YQ==", "a"},
        {"YWJj", "abc"},
        {"YQ", "a"},
        {"aGVsbG8", "hello"},
        {" Y Q = = ", "a"},
        {"aGVs\r\nbG8=", "hello"},
        {"Y-Q_", "a"},
        // Too much padding is cut back and the payload padded again.
        {"YQ===", "a"},
        {"6Q==", "\xE9"},
        {"Y", std::nullopt},
        {"***", std::nullopt},
        {"====", std::nullopt},
        // Non-zero unused bits are refused by every attempt.
        {"YR==", std::nullopt},
        {"YR", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(decode_ops::decode_base64_bytes(c.input), c.expected);
    }
}

// A quote, operator and quote are cut out without tracking which quote opens a literal, so '.'
// vanishes even as an argument. In the last row ''.'.'' becomes '.'' and then a single quote.
TEST(ConcatStringsInContent, JoinsConcatenatedLiterals) {
    const std::vector<TextCase> cases = {
        {"single-quoted pair", "$f = 'ev' . 'al';", "$f = 'eval';"},
        {"chain of three", R"($f = "ba" . "se64" . "_decode";)", R"($f = "base64_decode";)"},
        {"mixed quotes with plus", R"("a"+ 'b')", R"("ab')"},
        {"line breaks around the dot", "'a'\n.\n'b'", "'ab'"},
        {"doubled operator", "'a'..'b'", "'ab'"},
        {"no quote", "$a . $b + 1;", "$a . $b + 1;"},
        {"variable between literals", "'a' . $x . 'b'", "'a' . $x . 'b'"},
        {"literal of dots only", "implode('.', $a)", "implode(, $a)"},
        // The first pass removes the middle join and exposes another one.
        {"join exposed by a pass", "''.'.''", "'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(string_ops::concat_strings_in_content(c.input), c.expected);
    }
}

}  // namespace
