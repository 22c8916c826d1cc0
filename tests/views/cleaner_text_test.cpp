// The normalisation module's text helpers that only the cleaner uses.
#include <gtest/gtest.h>

#include <string>

#include "views/normalize.hpp"
#include "views/php_tokenizer.hpp"

namespace cleaner_text_test {

using views::normalize::decode_utf8_char;
using views::normalize::NO_CODE_POINT;

// The whole input has to be one well-formed character, so leftover bytes fail just as a cut
// sequence does. C3 A9 decodes as (0x03 << 6) | 0x29 = 0xE9, while the same bytes followed by "x"
// give NO_CODE_POINT.
TEST(CleanerText, DecodeUtf8Char) {
    struct Case {
        std::string bytes;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"", NO_CODE_POINT},
        {"A", 0x41},
        {"\xC3\xA9", 0xE9},
        {"\xE2\x82\xAC", 0x20AC},
        {"\xF0\x9F\x98\x80", 0x1F600},
        {"\xC3", NO_CODE_POINT},          // cut short
        {"\xFF", NO_CODE_POINT},          // never valid
        {"\xC0\x80", NO_CODE_POINT},      // overlong
        {"\xED\xA0\x80", NO_CODE_POINT},  // surrogate
        {"ab", NO_CODE_POINT},            // two characters
        {"\xC3\xA9x", NO_CODE_POINT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(decode_utf8_char(c.bytes), c.expected);
    }
}

TEST(CleanerText, StripPhpWhitespaceIsTheTokenNormalisationAsText) {
    const std::string code = "<?php\n/* c */ $a  =  1; // d\n";
    // The expected text comes from the tokenizer instead of being spelled out, so this pins that
    // the two agree and not what the result looks like.
    EXPECT_EQ(views::normalize::strip_php_whitespace(code),
              std::string(views::php_tokenizer::PhpTokenizer::normalize(code).view()));
    // Invalid UTF-8 comes out replaced.
    const std::string out = views::normalize::strip_php_whitespace("<?php echo '\xff';");
    // EF BF BD is U+FFFD. The byte 0xFF never occurs in valid UTF-8, so finding it would mean that
    // the input passed through unrepaired.
    EXPECT_NE(out.find("\xEF\xBF\xBD"), std::string::npos) << out;
    EXPECT_EQ(out.find('\xff'), std::string::npos);
}

TEST(CleanerText, NormalizePhpContentIsTheByteForm) {
    // These inputs are plain ASCII, so UTF-8 repair cannot make the two forms differ.
    for (const char* text : {"", "<?php  @eval ( $x ) ;", "a\tb\n  c"}) {
        EXPECT_EQ(views::normalize::normalize_php_content(text), views::normalize::normalize_php_content_bytes(text));
    }
}

}  // namespace cleaner_text_test
