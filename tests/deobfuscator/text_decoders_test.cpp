/*
 * Pins the exact output of the text decoders for backslash escapes, URL and HTML encoding,
 * uuencoding and hex. Each table pairs an input with its decoded text and goes through one shared
 * loop. Many rows hold malformed input, since the decoders keep or drop the broken part rather
 * than fail.
 */
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "deobfuscator/helpers/safe_exec.hpp"
#include "deobfuscator/helpers/string_ops.hpp"

namespace safe_exec = deobfuscator::helpers::safe_exec;
namespace string_ops = deobfuscator::helpers::string_ops;
using namespace std::string_literals;

namespace text_decoders_test {
namespace {

// Owns its strings, so a value written with the s suffix can hold a NUL byte.
struct DecoderCase {
    std::string input;
    std::string expected;
};

// The decoder's type is deduced, so functions from both helper namespaces fit as long as they
// accept a string and their result compares with one.
template <class F>
void expect_decodes(F decode, const std::vector<DecoderCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(decode(c.input), c.expected);
    }
}

TEST(TextDecoders, PhpStripslashes) {
    expect_decodes(safe_exec::php_stripslashes, {
        {"\\n\\\"\\0", "\\n\"\0"s},
        {"ab\\", "ab\\"},
        {"\\\\\\'", "\\'"},
        {"\u00E9\\'", "\u00E9'"},
    });
}

// An octal escape takes at most three digits, so "\\0123" is 012, a newline, and then a plain 3.
// 400 octal is 256, too big for a byte, and only the backslash goes.
TEST(TextDecoders, Stripcslashes) {
    expect_decodes(string_ops::stripcslashes, {
        {"\\x41\\101\\n", "AA\n"},
        {"\\xZZ", "xZZ"},
        {"\\X41", "A"},
        {"\\x4", "\x04"},
        {"\\8", "8"},
        {"\\400", "400"},
        {"\\0", "\0"s},
        {"\\012", "\n"},
        {"\\0123", "\n3"},
        {"\\e9", "e9"},
        {"\\a\\b\\f\\r\\t\\v", "\x07\x08\x0C\r\t\x0B"},
        {"end\\", "end\\"},
        {"\\xE9", "\uFFFD"},
    });
    // The three variants differ for bytes from 80 up: E9 becomes a replacement character, the
    // character U+00E9, or the raw byte.
    EXPECT_EQ(string_ops::stripcslashes_latin1("\\xE9"), "\u00E9");
    EXPECT_EQ(string_ops::stripcslashes_bytes("\\xE9\\x00"), "\xE9\x00"s);
}

// Each escape yields one character of its own, so %C3%A9 stays two characters and is not joined
// into one.
TEST(TextDecoders, Urldecode) {
    expect_decodes(string_ops::urldecode, {
        {"a+b%20c", "a b c"},
        {"%zz", "%zz"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%+f", "\x0F"},
        {"%C3%A9", "\u00C3\u00A9"},
        {"%\u00E9", "%\u00E9"},
    });
}

// Decoding &amp; can expose a further entity that is decoded too: "&amp;#65;" becomes "&#65;" and
// then "A".
TEST(TextDecoders, HtmlEntityDecode) {
    expect_decodes(safe_exec::html_entity_decode, {
        {"&#65;&#x42;&#X43;", "ABC"},
        {"&#65", "A"},
        {"&#;", "&#"},
        {"&#xZ;", "&#xZ;"},
        {"&#55296", "&#55296;"},
        {"&#x110000;", "&#x110000;"},
        {"&#4294967296;", "&#4294967296"},
        {"&#99999999999999999999999;", "&#99999999999999999999999"},
        {"&copy;", "&copy;"},
        {"&amp;#65;", "A"},
        {"&amp;lt;", "<"},
        {"&nbsp;", "\u00A0"},
        {"&&#65;", "&A"},
        {"&#0;", "\0"s},
    });
}

// The first character of a line is its length plus 32: '#' is 35, so 3 bytes, and '&' is 38, so 6.
// Four characters make a group of three bytes, and an incomplete group is dropped.
TEST(TextDecoders, Uudecode) {
    // "Cat" uuencoded, with the frame PHP's convert_uuencode writes and a CR LF.
    expect_decodes(safe_exec::uudecode, {
        {"begin 644 x\r\n#0V%T\r\n`\r\nend\r\n", "Cat"},
        {"#0V%T\n", "Cat"},
        // The length promises more than the complete groups hold.
        {"&0V%T\n", "Cat"},
        {"#0V%\n", ""},
        {"end\n#0V%T", "Cat"},
        {"", ""},
    });
}

TEST(TextDecoders, HexToBin) {
    EXPECT_EQ(safe_exec::hex_to_bin("4a 4B"), "JK");
    EXPECT_EQ(safe_exec::hex_to_bin("0x41"), std::nullopt);
    EXPECT_EQ(safe_exec::hex_to_bin("zz"), "");
}

}  // namespace
}  // namespace text_decoders_test
