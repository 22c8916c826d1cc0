/*
 * Pins the decoding of HTML character references and the two character tables that map look-alike
 * or accented characters to simpler ones. decode_single_entity handles a string that is one
 * reference, while decode_html_entities finds references inside longer text and repeats until
 * nested encodings are undone or a pass limit is reached. Text that cannot be decoded comes back
 * unchanged, so in the tables a row with equal input and expectation means "left alone". The
 * character tables get spot checks by key, then a walk over the whole code point range that fixes
 * their size and the values they may return.
 */
#include "views/entities.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "views/confusables.hpp"
#include "utils/text.hpp"

namespace views::normalize {
namespace {

// Lets the expectations name a character by its code point instead of its encoded bytes.
std::string utf8(char32_t cp) {
    std::string out;
    utils::append_utf8(out, cp);
    return out;
}

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

struct EntityCase {
    std::string input;
    std::string expected;
};

// A reference is decoded only if its number is a Unicode scalar value, so the surrogates D800 to
// DFFF and values above 10FFFF are refused. Both edges of each range are listed: D7FF and E000
// decode, D800 and 57343 (DFFF) do not.
TEST(DecodeSingleEntity, NumericReferences) {
    // Blanks are accepted only in certain places. "&#x 41;" decodes because the blank precedes the
    // digits, but "&# x41;" does not, as the x must directly follow the number sign. The oversized
    // rows guard against wrap-around: 4294967296 is 2^32 and would become 0 in 32 bits.
    const std::vector<EntityCase> cases = {
        {"&#65;", "A"},
        {"&#x41;", "A"},
        {"&#X41;", "A"},
        {"&#xfF;", utf8(0xFF)},
        {"&#+65;", "A"},
        {"&#x+41;", "A"},
        {"&#00065;", "A"},
        {"&#0;", std::string(1, '\0')},
        {"&#1114111;", utf8(0x10FFFF)},
        {"&#x10FFFF;", utf8(0x10FFFF)},
        {"&#xD7FF;", utf8(0xD7FF)},
        {"&#xE000;", utf8(0xE000)},
        // White space around the reference, the name and the digits is tolerated.
        {"&# 65 ;", "A"},
        {"&#x 41;", "A"},
        {" \t&#65;\n", "A"},
        // Not numbers, not scalar values, or beyond 32 bits: unchanged.
        {"&#-65;", "&#-65;"},
        {"&#;", "&#;"},
        {"&#x;", "&#x;"},
        {"&#+;", "&#+;"},
        {"&#++65;", "&#++65;"},
        {"&# x41;", "&# x41;"},
        {"&#6 5;", "&#6 5;"},
        {"&#x4G;", "&#x4G;"},
        {"&#65a;", "&#65a;"},
        {"&#xD800;", "&#xD800;"},
        {"&#57343;", "&#57343;"},
        {"&#1114112;", "&#1114112;"},
        {"&#x110000;", "&#x110000;"},
        {"&#4294967295;", "&#4294967295;"},
        {"&#4294967296;", "&#4294967296;"},
        {"&#99999999999;", "&#99999999999;"},
        {"&#xFFFFFFFFF;", "&#xFFFFFFFFF;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(decode_single_entity(c.input), c.expected);
    }
}

TEST(DecodeSingleEntity, NamedReferences) {
    // Letter case is ignored for most names, which is why "&Eacute;" gives the small letter E9 and
    // not the capital. For Greek names the case selects the letter: "Mu" is 039C and "mu" is 03BC,
    // so "MU" matches neither and stays. A failed lookup returns the input with its surrounding
    // blanks, although blanks around a known name are dropped.
    const std::vector<EntityCase> cases = {
        {"&amp;", "&"},
        {"&AMP;", "&"},
        {"&Amp;", "&"},
        {"& amp ;", "&"},
        {"&lt;", "<"},
        {"&gt;", ">"},
        {"&quot;", "\""},
        {"&apos;", "'"},
        {"&nbsp;", " "},
        {"&NBSP;", " "},
        {"&tab;", "\t"},
        {"&newline;", "\n"},
        {"&at;", "@"},
        {"&eq;", "="},
        {"&midast;", "*"},
        {"&dash;", "-"},
        {"&hyphen;", "-"},
        {"&dot;", "."},
        {"&circ;", "^"},
        {"&hat;", "^"},
        {"&tilde;", "~"},
        {"&bsol;", "\\"},
        {"&verbar;", "|"},
        // The ends of the Latin-1 runs.
        {"&iexcl;", utf8(0xA1)},
        {"&iquest;", utf8(0xBF)},
        {"&agrave;", utf8(0xE0)},
        {"&divide;", utf8(0xF7)},
        {"&yuml;", utf8(0xFF)},
        {"&times;", utf8(0xD7)},
        {"&szlig;", utf8(0xDF)},
        {"&eacute;", utf8(0xE9)},
        {"&Eacute;", utf8(0xE9)},
        {"&hellip;", utf8(0x2026)},
        {"&euro;", utf8(0x20AC)},
        {"&TRADE;", utf8(0x2122)},
        // Greek letter names are case-sensitive.
        {"&Mu;", utf8(0x039C)},
        {"&mu;", utf8(0x03BC)},
        {"&MU;", "&MU;"},
        {"&Alpha;", utf8(0x0391)},
        {"&ALPHA;", "&ALPHA;"},
        {"&Omega;", utf8(0x03A9)},
        {"&omega;", utf8(0x03C9)},
        {"&Upsilon;", utf8(0x03A5)},
        {"&sigma;", utf8(0x03C3)},
        // Unknown, too short, too long, malformed: unchanged, untrimmed.
        {"&foo;", "&foo;"},
        {" &foo; ", " &foo; "},
        {"&a;", "&a;"},
        {"&;", "&;"},
        {"&thetasym;", "&thetasym;"},
        {"&amp", "&amp"},
        {"amp;", "amp;"},
        {"x&amp;", "x&amp;"},
        {"", ""},
        {"&am\xffp;", "&am\xffp;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(decode_single_entity(c.input), c.expected);
    }
}

// The in-text pattern is narrower than what decode_single_entity accepts: "&#+65;" decodes there
// but stays as it is here. Blanks next to the name or number are still allowed, as in "& amp;".
TEST(DecodeHtmlEntities, GoldenTable) {
    // Replacement text is not rescanned within the same pass, so nesting is undone one level at a
    // time: "&amp;#65;" becomes "&#65;" and then "A". Strings with embedded NULs carry an explicit
    // length, for example 7 for one byte, the four of "&lt;", the NUL and one more byte.
    const std::vector<EntityCase> cases = {
        {"", ""},
        {"no references here", "no references here"},
        {"a & b", "a & b"},
        {"a; b", "a; b"},
        {"x &lt;&gt; y", "x <> y"},
        {"&#65;&#x41;&#X41;&#00065;", "AAAA"},
        {"&#x65;val(", "eval("},
        {"&AMP; &Eacute; &Mu; &mu; &MU; &foo;", "& " + utf8(0xE9) + " " + utf8(0x039C) + " " + utf8(0x03BC) +
                                                     " &MU; &foo;"},
        {"[&nbsp;][&NBSP;][&NbSp;]", "[ ][ ][ ]"},
        {"& amp;|&amp ;|&amp  ;|&# 65 ;", "&|&|&|A"},
        {"&# x41;", "&# x41;"},
        {"&lt a;", "&lt a;"},
        {"&&lt;", "&<"},
        {"&#1114111;", utf8(0x10FFFF)},
        {"a&#0;b", std::string("a\0b", 3)},
        // Outside the pattern: one name byte, 23 name bytes, a sign, a minus.
        {"&a;", "&a;"},
        {"&abcdefghijklmnopqrstuvw;", "&abcdefghijklmnopqrstuvw;"},
        {"&abcdefghijklmnopqrst;", "&abcdefghijklmnopqrst;"},
        {"&#+65;", "&#+65;"},
        {"&#-65;", "&#-65;"},
        {"&#;&#x;&#xD800;&#1114112;&#99999999999;", "&#;&#x;&#xD800;&#1114112;&#99999999999;"},
        // Nested encodings come apart pass by pass.
        {"&amp;lt;script&amp;gt;", "<script>"},
        {"&amp;amp;amp;lt;", "<"},
        {"&amp;#65;", "A"},
        {"&#38;lt;", "<"},
        {"&#x26;#x26;amp;", "&"},
        // Non-UTF-8 bytes and other characters around references are kept.
        {std::string("\xff&lt;\x00\xfe", 7), std::string("\xff<\x00\xfe", 4)},
        {utf8(0xE9) + "&amp;" + utf8(0x1F600), utf8(0xE9) + "&" + utf8(0x1F600)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(decode_html_entities(c.input), c.expected);
    }
}

TEST(DecodeHtmlEntities, StopsAfterTenPasses) {
    // Each pass strips one "amp;" level; the final "&lt;" needs one more pass.
    const std::vector<EntityCase> cases = {
        {"&" + repeat("amp;", 9) + "lt;", "<"},
        {"&" + repeat("amp;", 10) + "lt;", "&lt;"},
        {"&" + repeat("amp;", 12) + "lt;", "&amp;amp;lt;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(decode_html_entities(c.input), c.expected);
    }
}

// The mapping works character by character and also rewrites plain ASCII: "0" becomes "O", "1"
// becomes "l" and the backtick an apostrophe. The result is therefore meant for matching and not
// for display, since ordinary digits change as well.
TEST(HomoglyphNormalize, GoldenTable) {
    // Some literals are split, as in "\xff" "b", because a hex escape takes in every hex digit
    // that follows and would swallow the "b". Invalid bytes do not stop the mapping around them:
    // in D0 92 FF D0 B0 both Cyrillic letters are converted and FF stays between them.
    const std::vector<EntityCase> cases = {
        {"", ""},
        {"Hello, World! <title>abc</title>", "Hello, World! <title>abc</title>"},
        {"0", "O"},
        {"1", "l"},
        {"`", "'"},
        {"m", "m"},
        // Cyrillic Ve and a, then Latin n and k.
        {"\u0412\u0430nk", "Bank"},
        // Greek Rho and Cyrillic a.
        {"\u03A1\u0430y\u03A1\u0430l", "PayPal"},
        {"\u00E9", "e"},
        {"\u00E8", "\u00E8"},
        {"\u00C2", " "},
        {"a\u00A0b\u2003c", "a b c"},
        {"\uFF21\uFF24", "A\uFF24"},
        {"\u20A4 \u2797 \u03B2", "\u00A3 \u00F7 \u00DF"},
        {"\u201Cq\u201D", "\u201Cq\u201D"},
        // Mathematical bold "PayPal"; bold I and the bold digits 0 and 1.
        {"\U0001D40F\U0001D41A\U0001D432\U0001D40F\U0001D41A\U0001D425", "PayPal"},
        {"\U0001D408\U0001D7CE\U0001D7CF\U0001D7D0", "lOl2"},
        {"\U0001D426", "\U0001D426"},
        {"\U0001D6A8\U0001D6C3", "A\u00DF"},
        {"\U0001D6A4\U0001D6A5", "i\U0001D6A5"},
        {"\U0001D7CA\U0001D7CB", "F\U0001D7CB"},
        {"\U0001F768\U0001F769", "T\U0001F769"},
        // Invalid UTF-8 passes through byte for byte.
        {"a\xff" "b\xc3", "a\xff" "b\xc3"},
        {"\xd0\x92\xff\xd0\xb0", "B\xff" "a"},
        {"\xe2\x80", "\xe2\x80"},
        {"\xc0\xaf" "0", "\xc0\xaf" "O"},
        {"\xed\xa0\x80", "\xed\xa0\x80"},
        {"\xef\xbf\xbd", "\xef\xbf\xbd"},
        {std::string("\0" "1", 2), std::string("\0" "l", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(homoglyph_normalize(c.input), c.expected);
    }
}

TEST(ConfusableToAscii, SpotChecks) {
    struct Case {
        char32_t key;
        std::optional<char32_t> expected;
    };
    // nullopt means "no entry", which is different from mapping to the same character. The last
    // two keys lie beyond the Unicode range and must be answered with nullopt too, since a
    // char32_t can hold them.
    const std::vector<Case> cases = {
        {U'0', U'O'},      {U'1', U'l'},        {U'`', U'\''},       {U'A', std::nullopt},
        {U'"', std::nullopt}, {0x00, std::nullopt}, {0x2F, std::nullopt}, {0x7F, std::nullopt},
        {0x00A0, U' '},    {0x00C2, U' '},      {0x00E9, U'e'},      {0x00ED, U'i'},
        {0x00E8, std::nullopt}, {0x0430, U'a'}, {0x0410, U'A'},      {0x03BF, U'o'},
        {0x2000, U' '},    {0x200A, U' '},      {0x200B, std::nullopt}, {0x201C, std::nullopt},
        {0xFF21, U'A'},    {0xFF24, std::nullopt}, {0x16F51, U'\''}, {0x16F52, U'\''},
        {0x16F53, std::nullopt}, {0x1D400, U'A'}, {0x1D408, U'l'},  {0x1D426, std::nullopt},
        {0x1D6A8, U'A'},   {0x1D7FF, U'9'},     {0x1D455, std::nullopt}, {0x1F768, U'T'},
        {0x1F769, std::nullopt}, {0xD800, std::nullopt}, {0x10FFFF, std::nullopt},
        {0x110000, std::nullopt}, {0xFFFFFFFF, std::nullopt},
    };
    for (const auto& c : cases) {
        // The cast makes the key print as a hex number; C++20 deletes stream output of char32_t.
        SCOPED_TRACE(testing::Message() << std::hex << static_cast<std::uint32_t>(c.key));
        EXPECT_EQ(confusables::confusable_to_ascii(c.key), c.expected);
    }
}

// Walks every code point so that an accidental change anywhere in the map shows up. Adding or
// removing an entry means updating the counts below, and a new result value may also need a place
// in the set of permitted ones.
TEST(ConfusableToAscii, WholeMapShape) {
    // Despite the function's name, some results are not ASCII. These are the Latin-1 values
    // permitted besides printable ASCII; U+03B2, for example, maps to U+00DF.
    const std::set<char32_t> latin1 = {0xA3, 0xA9, 0xAE, 0xB0, 0xB6, 0xB7, 0xBA,
                                       0xC5, 0xD6, 0xDE, 0xDF, 0xE5, 0xF7, 0xFE};
    std::size_t rows = 0;
    std::size_t math_rows = 0;
    std::set<char32_t> results;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        const auto to = confusables::confusable_to_ascii(cp);
        if (!to) {
            continue;
        }
        SCOPED_TRACE(testing::Message() << std::hex << static_cast<std::uint32_t>(cp));
        ++rows;
        // 1D400 to 1D7FF is the block of mathematical letters and digits. Its rows are counted
        // separately so that a loss there cannot be hidden by a gain elsewhere.
        math_rows += (cp >= 0x1D400 && cp <= 0x1D7FF) ? 1 : 0;
        results.insert(*to);
        // An entry that maps a character to itself would be pointless and would blur the meaning
        // of nullopt.
        EXPECT_NE(*to, cp);
        EXPECT_TRUE((*to >= 0x20 && *to < 0x7F) || latin1.contains(*to));
    }
    EXPECT_EQ(rows, 1565U);
    EXPECT_EQ(math_rows, 811U);
    EXPECT_EQ(results.size(), 96U);
    // "0", "1" and the backtick are keys themselves, so having one as a result would make a second
    // application change the text again.
    for (const char32_t absent : {U'"', U'#', U'$', U'%', U'0', U'1', U'@', U'I', U'[', U']', U'`', U'm', U'|'}) {
        EXPECT_FALSE(results.contains(absent)) << static_cast<char>(absent);
    }
}

TEST(TransliterateToLatin, SpotChecks) {
    struct Case {
        char32_t key;
        std::optional<char> expected;
    };
    // Each key yields at most one byte, so characters usually spelled with several letters are
    // shortened: C6 gives "A", 0132 gives "I" and the ellipsis 2026 a single dot. The full-width
    // rows follow a fixed offset of FEE0: FF01 becomes 21 ("!") and FF5E becomes 7E ("~"), with
    // FF00 and FF5F just outside.
    const std::vector<Case> cases = {
        {U'A', std::nullopt},  {0x00, std::nullopt},  {0x7F, std::nullopt},  {0x9F, std::nullopt},
        {0x00A0, ' '},         {0x00A1, std::nullopt}, {0x00AB, '"'},        {0x00BB, '"'},
        {0x00B7, '.'},         {0x00D8, 'O'},         {0x00D7, std::nullopt}, {0x00F7, std::nullopt},
        {0x00C6, 'A'},         {0x0152, 'O'},         {0x0153, 'o'},         {0x00DF, 's'},
        {0x0132, 'I'},         {0x0138, 'k'},         {0x0149, 'n'},         {0x017F, 's'},
        {0x00DE, 'P'},         {0x00FE, 'p'},         {0x0396, 'Z'},         {0x03C2, std::nullopt},
        {0x03C3, std::nullopt}, {0x0445, 'x'},        {0x0458, 'j'},         {0x045F, std::nullopt},
        {0x0460, std::nullopt}, {0x1E60, 'S'},        {0x1E6B, 't'},         {0x2010, '-'},
        {0x2012, std::nullopt}, {0x2018, '\''},       {0x201B, std::nullopt}, {0x201E, '"'},
        {0x2022, '*'},         {0x2026, '.'},         {0x20AC, std::nullopt}, {0x2212, '-'},
        {0xFF00, std::nullopt}, {0xFF01, '!'},        {0xFF21, 'A'},         {0xFF5E, '~'},
        {0xFF5F, std::nullopt}, {0x10FFFF, std::nullopt}, {0xFFFFFFFF, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << static_cast<std::uint32_t>(c.key));
        EXPECT_EQ(transliterate_to_latin(c.key), c.expected);
    }
}

// As with the look-alike map, the full walk fixes the number of entries, so a deliberate table
// change has to adjust the count at the end.
TEST(TransliterateToLatin, WholeTableShape) {
    std::size_t rows = 0;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        const auto byte = transliterate_to_latin(cp);
        if (!byte) {
            continue;
        }
        SCOPED_TRACE(testing::Message() << std::hex << static_cast<std::uint32_t>(cp));
        ++rows;
        // ASCII must have no entries, otherwise ordinary text would be altered.
        EXPECT_GE(cp, 0x80U);
        // The lower bound also rejects bytes of 0x80 and above where char is signed, because they
        // compare as negative.
        EXPECT_TRUE(*byte >= 0x20 && *byte < 0x7F);
    }
    EXPECT_EQ(rows, 392U);
}

}  // namespace
}  // namespace views::normalize
