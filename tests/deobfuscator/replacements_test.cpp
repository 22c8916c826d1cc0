/*
 * Checks the helpers that read a byte from its digits and that fold hex2bin and pack calls on
 * literal strings into the string they yield. The two call helpers run as callbacks of a regex
 * replace: the pattern captures the arguments, and the callback returns the new text, or the whole
 * match when it cannot decode. Hand-built groups cover the unset captures that these patterns
 * cannot produce.
 */
#include "deobfuscator/helpers/replacements.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pcre2_utils/quick.hpp"

namespace deobfuscator::helpers::replacements {
namespace {

using pcre2_utils::GroupList;
namespace quick = pcre2_utils::quick;

TEST(Replacements, ParseByte) {
    struct Case {
        std::string_view text;
        unsigned radix;
        std::optional<std::uint8_t> expected;
    };
    // At most one plus sign may come first, then only digits of the radix, with a value that fits
    // one byte. Leading zeros do not count: 0000ff is 255, while octal 400 is 256 and gives no
    // value.
    const std::vector<Case> cases = {
        {"41", 16, 0x41},
        {"fF", 16, 0xFF},
        {"+7f", 16, 0x7F},
        {"0000ff", 16, 0xFF},
        {"100", 16, std::nullopt},
        {"101", 8, 0101},
        {"377", 8, 0377},
        {"400", 8, std::nullopt},
        {"8", 8, std::nullopt},
        {"255", 10, 255},
        {"256", 10, std::nullopt},
        {"", 16, std::nullopt},
        {"+", 16, std::nullopt},
        {"-1", 16, std::nullopt},
        {"++1", 16, std::nullopt},
        {" 1", 16, std::nullopt},
        {"1g", 16, std::nullopt},
        {"99999999999999999999", 10, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " radix " << c.radix);
        EXPECT_EQ(parse_byte(c.text, c.radix), c.expected);
    }
}

// Group 1 holds the digits and may be empty. The capitals in a case below match too, so the
// replace ignores case.
constexpr std::string_view HEX2BIN_CALL = R"(hex2bin\s*\(\s*['"]([^'"]*)['"]\s*\))";
constexpr std::string_view PACK_CALL = R"(pack\s*\(\s*['"]([^'"]*)['"]\s*,\s*['"]([^'"]*)['"]\s*\))";

TEST(Replacements, Hex2binCalls) {
    struct Case {
        std::string_view subject;
        std::string_view expected;
    };
    const std::vector<Case> cases = {
        {"echo hex2bin('414243');", "echo 'ABC';"},
        {"$a = HEX2BIN( \"6869\" ) . hex2bin('');", "$a = 'hi' . '';"},
        // A quote in the decoded text is escaped for the single-quoted literal.
        {"hex2bin('612762')", R"('a\'b')"},
        // An odd number of digits has no answer: the call stays.
        {"hex2bin('abc')", "hex2bin('abc')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        EXPECT_EQ(quick::replace_all(HEX2BIN_CALL, c.subject, hex2bin_call_replacement), c.expected);
    }
    // An unset group counts as no digits.
    EXPECT_EQ(hex2bin_call_replacement(GroupList{"hex2bin()", std::nullopt}), "''");
}

TEST(Replacements, PackCalls) {
    struct Case {
        std::string_view subject;
        std::string_view expected;
    };
    const std::vector<Case> cases = {
        {"pack('H*', '4142');", "'AB';"},
        {"pack(\"H*\",\"27\")", R"('\'')"},
        // Only the exact format "H*" is decoded here.
        {"pack('H', '41')", "pack('H', '41')"},
        {"pack('h*', '41')", "pack('h*', '41')"},
        {"pack('H*', '414')", "pack('H*', '414')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        EXPECT_EQ(quick::replace_all(PACK_CALL, c.subject, pack_call_replacement), c.expected);
    }
    EXPECT_EQ(pack_call_replacement(GroupList{"pack()", "H*", std::nullopt}), "''");
    // A format other than H* hands back group 0, which is unset here, hence the empty text.
    EXPECT_EQ(pack_call_replacement(GroupList{std::nullopt, "H", "41"}), "");
}

}  // namespace
}  // namespace deobfuscator::helpers::replacements
