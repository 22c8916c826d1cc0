/*
 * Tables of literal input and expected output pin down the tokenizer, the halt-compiler split, the
 * rewriting views and the helpers for white space and numbers. Most tests loop over such a table,
 * compare exact bytes and, where a view may hand back its input, also check whether it did.
 * Pseudo-random bytes cover what tables cannot: tokens that tile any input, stripping that never
 * lengthens it, and scanning output that is valid UTF-8. The tests share helpers and constants but
 * no mutable state, so they can run in any order.
 */
#include "views/php_tokenizer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/text.hpp"

namespace views::php_tokenizer {
namespace {

using namespace std::string_view_literals;

// In the tables M marks a Comment token and C a Code token, so a C must not be read as a comment.
constexpr auto C = PhpTokenKind::Code;
constexpr auto S = PhpTokenKind::String;
constexpr auto M = PhpTokenKind::Comment;
constexpr auto W = PhpTokenKind::Whitespace;

using TokenTexts = std::vector<std::pair<std::string, PhpTokenKind>>;

// A token holds only offsets and a kind, so its text must be cut from the same input that was
// tokenized. The texts are copied, and the offsets are lost here, which is why expect_tiles checks
// them separately.
TokenTexts token_texts(std::string_view input) {
    TokenTexts out;
    for (const PhpToken& t : PhpTokenizer::tokenize(input)) out.emplace_back(t.text(input), t.kind);
    return out;
}

// Tokens must be non-empty and tile the input exactly.
void expect_tiles(std::string_view input) {
    // The offset at which the next token must start. For "<?php x" the tokens are 6 and 1 bytes
    // long, so it goes 0, 6, 7.
    std::size_t pos = 0;
    for (const PhpToken& t : PhpTokenizer::tokenize(input)) {
        // A failed ASSERT leaves this helper at once, since one gap would make later offsets fail
        // too. The calling test still goes on with its next input.
        ASSERT_EQ(t.start, pos);
        ASSERT_GT(t.len, 0u);
        pos += t.len;
    }
    // The loop alone would accept a token list that stops early, or an empty list for input that
    // has bytes.
    EXPECT_EQ(pos, input.size());
}

// The raw generator output is used because the standard fixes its sequence for a given seed, while
// library distributions may differ between platforms. A failing seed can therefore be replayed
// anywhere.
std::string random_bytes(std::uint32_t seed, std::size_t size, std::string_view alphabet = {}) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (char& c : out) {
        // An empty alphabet means all 256 byte values. Testing for it first also keeps the modulo
        // from dividing by zero.
        c = alphabet.empty() ? static_cast<char>(rng() & 0xFF) : alphabet[rng() % alphabet.size()];
    }
    return out;
}

// Bytes that drive the lexer and the comment stripper through every state.
constexpr std::string_view PHP_ALPHABET = "<?php=>'\"\\#/*\n\r\t ;_EOTx[]$\xC3\xA9\xF0";

// The expected texts of a row, joined together, give its input again, because white space and
// comments are tokens too.
TEST(PhpTokenizerTokenize, GoldenTable) {
    struct Case {
        std::string_view input;
        TokenTexts expected;
    };
    // Inputs come from plain literals, so a NUL byte would end the view early; such a row needs
    // the sv suffix. In "\xF0" "a" the literal is split because "\xF0a" would be read as one
    // longer hex escape.
    const std::vector<Case> cases = {
        {"", {}},
        // Without a tag everything is one HTML token, white space included.
        {"a   b", {{"a   b", C}}},
        {"<?xml version=", {{"<?xml version=", C}}},
        {"<?phpinfo();", {{"<?phpinfo();", C}}},
        {"<?php#x\n", {{"<?php", C}, {"#x", M}, {"\n", W}}},
        {"<?php", {{"<?php", C}}},
        // One white-space byte joins the open tag, the rest is a Whitespace token.
        {"<?PHP\n\nx", {{"<?PHP\n", C}, {"\n", W}, {"x", C}}},
        {"hi <?php x", {{"hi ", C}, {"<?php ", C}, {"x", C}}},
        {"<?= $a ?>", {{"<?=", C}, {" ", W}, {"$a", C}, {" ", W}, {"?>", C}}},
        {"<? x", {{"<?", C}, {" ", W}, {"x", C}}},
        {"<?", {{"<?", C}}},
        {"<?php echo 'a\\'b'; ?>x",
         {{"<?php ", C}, {"echo", C}, {" ", W}, {"'a\\'b'", S}, {";", C}, {" ", W}, {"?>", C},
          {"x", C}}},
        {"<?php 'a\\n' 'b\\\\'c",
         {{"<?php ", C}, {"'a\\n'", S}, {" ", W}, {"'b\\\\'", S}, {"c", C}}},
        {"<?php \"a\\\"b\"c", {{"<?php ", C}, {"\"a\\\"b\"", S}, {"c", C}}},
        {"<?php <<<EOT\nabc\nEOT;\n", {{"<?php ", C}, {"<<<EOT\nabc\nEOT;", S}, {"\n", W}}},
        // An indented closing label does not close: the heredoc runs to the end.
        {"<?php <<<EOT\nabc\n  EOT;\n", {{"<?php ", C}, {"<<<EOT\nabc\n  EOT;\n", S}}},
        {"<?php <<<'X'\n$a\nX\n", {{"<?php ", C}, {"<<<'X'\n$a\nX", S}, {"\n", W}}},
        // Empty label: the first line starting with ';' (or a line end) closes it.
        {"<?php <<< \nab\n;x", {{"<?php ", C}, {"<<< \nab\n;", S}, {"x", C}}},
        {"<?php <<<", {{"<?php ", C}, {"<<<", C}}},
        // A line comment cut by the end of input is a String token; a line end or
        // "?>" makes it a Comment.
        {"<?php // c", {{"<?php ", C}, {"// c", S}}},
        {"<?php //a\r\nb", {{"<?php ", C}, {"//a", M}, {"\r\n", W}, {"b", C}}},
        {"<?php # c ?>t", {{"<?php ", C}, {"# c ", M}, {"?>", C}, {"t", C}}},
        {"<?php #[A]\n", {{"<?php ", C}, {"#[A]", C}, {"\n", W}}},
        {"<?php /*/ x */y", {{"<?php ", C}, {"/*/ x */", M}, {"y", C}}},
        {"<?php /* x", {{"<?php ", C}, {"/* x", M}}},
        {"<?php \"ab", {{"<?php ", C}, {"\"ab", S}}},
        {"<?php \"ab\\", {{"<?php ", C}, {"\"ab\\", S}}},
        // A lead byte steps over its announced length unchecked, hiding the quote.
        {"<?php \xC3\"x", {{"<?php ", C}, {"\xC3\"x", C}}},
        {"<?php \xF0" "a", {{"<?php ", C}, {"\xF0" "a", C}}},
        {"<?php \"\\\xC3\xA9\"x", {{"<?php ", C}, {"\"\\\xC3\xA9\"", S}, {"x", C}}},
        // Vertical tab is not lexer white space.
        {"<?php a\vb", {{"<?php ", C}, {"a\vb", C}}},
    };
    for (const auto& c : cases) {
        // All rows fail at the same source position, so the trace is what tells them apart.
        SCOPED_TRACE(utils::quoted(c.input));
        EXPECT_EQ(token_texts(c.input), c.expected);
    }
}

TEST(PhpTokenizerTokenize, TilesArbitraryBytes) {
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        // Raw bytes seldom contain an open tag, so these inputs mostly exercise the text outside
        // PHP.
        expect_tiles(random_bytes(seed, 4096));
        // The tag in front puts the walk inside PHP from the start, where quotes, comments and
        // heredocs matter. The joined string is a temporary that lives until the call returns.
        expect_tiles("<?php " + random_bytes(seed, 4096, PHP_ALPHABET));
    }
}

TEST(PhpTokenizerSplitHaltCompiler, Table) {
    struct Case {
        std::string_view input;
        // nullopt means no halt call was found. Otherwise the two halves add up to the whole
        // input, and the second starts at the first underscore of the name.
        std::optional<std::pair<std::string_view, std::string_view>> expected;
    };
    using P = std::pair<std::string_view, std::string_view>;
    // In "___halt_compiler" the name is found one byte in, but the underscore before it makes it
    // part of a longer name. Calls inside strings or comments do not count, and neither does one
    // that lacks the semicolon.
    const std::vector<Case> cases = {
        {"<?php echo 1; __halt_compiler(); DATA", P{"<?php echo 1; ", "__halt_compiler(); DATA"}},
        {"<?php __HALT_COMPILER ( ) ;x", P{"<?php ", "__HALT_COMPILER ( ) ;x"}},
        {"<?php __halt_compiler\n(\t)\r\n;", P{"<?php ", "__halt_compiler\n(\t)\r\n;"}},
        // HTML text outside PHP is considered too.
        {"__halt_compiler();", P{"", "__halt_compiler();"}},
        // The first occurrence is part of a longer name; the second one counts.
        {"<?php a__halt_compiler(); __halt_compiler();\x01\x02",
         P{"<?php a__halt_compiler(); ", "__halt_compiler();\x01\x02"}},
        {"<?php $__halt_compiler();", std::nullopt},
        {"<?php ___halt_compiler();", std::nullopt},
        {"<?php '__halt_compiler();'", std::nullopt},
        {"<?php // __halt_compiler();\n", std::nullopt},
        {"<?php /* __halt_compiler(); */", std::nullopt},
        {"<?php __halt_compiler()", std::nullopt},
        {"<?php __halt_compiler(", std::nullopt},
        {"<?php __halt_compiler(x);", std::nullopt},
        {"<?php __halt_compile();", std::nullopt},
        {"no underscores here", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(utils::quoted(c.input));
        // Views compare by content, so this proves the text of both halves but not that they point
        // into the input.
        EXPECT_EQ(PhpTokenizer::split_halt_compiler(c.input), c.expected);
    }
}

TEST(PhpTokenizerNormalize, GoldenTable) {
    struct Case {
        std::string_view input;
        std::string_view expected;
        // True when the result must be the input itself and not a copy. This is not the same as
        // unchanged text: "__halt_compiler();" comes back equal and yet owned.
        bool borrowed;
    };
    // The two "// note" rows differ by a line end. Without it the text is a String token and
    // stays, while the two spaces before it shrink to one. With it the comment goes, and the space
    // left at the end is cut.
    const std::vector<Case> cases = {
        {"", "", true},
        {"a   b", "a   b", true},
        {"<?php echo 1;  // note", "<?php echo 1; // note", false},
        {"<?php echo 1;  // note\n", "<?php echo 1;", false},
        {"<?php echo 1; /* x */", "<?php echo 1;", false},
        {"<?php a/**/b", "<?php ab", false},
        {"<?php a /* c */ b", "<?php a b", false},
        {"<?php echo 1; __halt_compiler(); DATA", "<?php echo 1;__halt_compiler(); DATA", false},
        {"__halt_compiler();", "__halt_compiler();", false},
        // Single white-space bytes other than LF alone do not trigger a rewrite...
        {"<?php\techo\t1;", "<?php\techo\t1;", true},
        // ...but once rewriting, every Whitespace token becomes one space.
        {"<?php\techo\n1;", "<?php\techo 1;", false},
        {"<?php \n\necho", "<?php echo", false},
        // The LF joined to the tag does not count as a written space.
        {"<?php\n\necho", "<?php\n echo", false},
        // Only a written space absorbs white space: a string ends with its quote.
        {"<?php 'a '  b", "<?php 'a ' b", false},
        {"<?php echo  'a  b';", "<?php echo 'a  b';", false},
        {"<?php x \n", "<?php x", false},
        {"<?php   x; ?>\n\n  html   text", "<?php x; ?>\n\n  html   text", false},
        {"<?php <<<EOT\n  a  \nEOT;\n\nx", "<?php <<<EOT\n  a  \nEOT; x", false},
        {"\xC3\xA9<?php \n\x80", "\xC3\xA9<?php \x80", false},
        // The lead byte 0xFF announces four bytes and so hides the open tag.
        {"\xFF\xFE<?php  x", "\xFF\xFE<?php  x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(utils::quoted(c.input));
        const utils::CowBytes out = PhpTokenizer::normalize(c.input);
        EXPECT_EQ(out.view(), c.expected);
        EXPECT_EQ(out.is_borrowed(), c.borrowed);
        if (c.borrowed) {
            // Equal text would also come from a copy; only the same address shows that nothing was
            // copied.
            EXPECT_EQ(out.view().data(), c.input.data());
        }
    }
}

TEST(PhpTokenizerStripCommentsFast, GoldenTable) {
    struct Case {
        std::string_view input;
        std::string_view expected;
        // False for each row whose text changes and true for the others, so here, unlike in the
        // normalize table, it follows from the two texts.
        bool borrowed;
    };
    const std::vector<Case> cases = {
        {"", "", true},
        {"<?php echo 1;", "<?php echo 1;", true},
        {"a/b <?php 1/2; $#a = 1;", "a/b <?php 1/2; $#a = 1;", true},
        {"<?php $a; /* open", "<?php $a; n", false},
        // With fewer than two bytes after "/*" processing resumes right after it.
        {"<?php /*", "<?php ", false},
        {"<?php /*a", "<?php a", false},
        {"<?php /*ab", "<?php b", false},
        {"<?php /*/ x */y", "<?php y", false},
        {"<?php // c\r\nx", "<?php \nx", false},
        {"<?php #a\rb", "<?php \nb", false},
        {"<?php #a\n\nb", "<?php \n\nb", false},
        {"<?php # c ?>html // kept", "<?php ?>html // kept", false},
        {"<?php #[Attr]\nx", "<?php \nx", false},
        {"<?php 'a//b' \"c#d\" x", "<?php 'a//b' \"c#d\" x", true},
        {"<?php 'it\\'s // no' // yes\n", "<?php 'it\\'s // no' \n", false},
        {"<?php \"a\\\"#\" #c", "<?php \"a\\\"#\" ", false},
        {"<?php '?>' // c", "<?php '?>' ", false},
        {"<?php ?>// x", "<?php ?>// x", true},
        {"// not php <?php // c\n", "// not php <?php \n", false},
        // Any "<?" enters PHP here, unlike the tokenizer.
        {"<?xml // x", "<?xml ", false},
        {"<?PHP//x\ny", "<?PHP\ny", false},
        {"<?php $x = <<<EOT\n// not comment\nEOT;\n// c\n",
         "<?php $x = <<<EOT\n// not comment\nEOT;\n\n", false},
        {"<?php <<<'E'\n#x\nE\n#y", "<?php <<<'E'\n#x\nE\n", false},
        // An indented label does not close the heredoc, so nothing is a comment.
        {"<?php <<<E\n E;\n#x", "<?php <<<E\n E;\n#x", true},
        // "<<<" without a label sets no heredoc.
        {"<?php <<< #x", "<?php <<< ", false},
        {"\xFF\xFE<?php \x80#\xC3\n\xC3", "\xFF\xFE<?php \x80\n\xC3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(utils::quoted(c.input));
        const utils::CowBytes out = PhpTokenizer::strip_comments_fast(c.input);
        EXPECT_EQ(out.view(), c.expected);
        EXPECT_EQ(out.is_borrowed(), c.borrowed);
        if (c.borrowed) {
            EXPECT_EQ(out.view().data(), c.input.data());
        }
    }
}

TEST(PhpTokenizerStripCommentsFast, ArbitraryBytesNeverGrow) {
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        // The strings in the braces live as long as the loop, so a result that borrows from one of
        // them stays valid.
        for (const std::string& input :
             {random_bytes(seed, 4096), "<?php " + random_bytes(seed, 4096, PHP_ALPHABET)}) {
            const utils::CowBytes out = PhpTokenizer::strip_comments_fast(input);
            EXPECT_LE(out.view().size(), input.size());
            // This checks both directions: a borrowed result equals the input, and an owned one
            // must differ from it.
            EXPECT_EQ(out.is_borrowed(), out.view() == input);
        }
    }
}

TEST(PhpTokenizerNormalizeForScanning, RewriteRules) {
    struct Case {
        std::string_view input;
        std::string_view expected;
    };
    // For "chr(356^300)" the xor is 72, which is 'H'. For "chr(65^256)" it is 321, whose low byte
    // is 65, or 'A'. "chr(200^72)" gives 128, past ASCII, so the call stays. "CHR(65)" is decoded
    // only when a lower-case "chr(" occurs in the text as well.
    const std::vector<Case> cases = {
        {"", ""},
        // chr calls, joined afterwards by the concatenation step.
        {"chr(0x41).chr(66)", "'AB'"},
        {"chr(65^256)", "'A'"},
        {"chr(356^300)", "'H'"},
        {"chr(200^72)", "chr(200^72)"},
        {"chr(65^1^2)", "chr(65^1^2)"},
        {"chr(65^)", "chr(65^)"},
        {"chr( 0101 )", "'A'"},
        {"chr(200)", "chr(200)"},
        {"chr(x41)", "chr(x41)"},
        {"CHR(65)", "CHR(65)"},
        {"CHR(65) chr(66)", "'A' 'B'"},
        // Escapes and percent codes below 0x80 only.
        {"\\x41\\101", "AA"},
        {"\\X41", "A"},
        {"\\xff", "\\xff"},
        {"\\777", "\\777"},
        {"\\xZZ", "\\xZZ"},
        {"%2541", "A"},
        {"%41%42", "AB"},
        {"%ff", "%ff"},
        {"%252541", "A"},
        // Later passes see what earlier steps decoded.
        {"chr(\\x36\\x35)", "'A'"},
        {"%5cx41", "A"},
        // HTML entities, once, after operator fusing.
        {"&lt;&#65;&#x42;&copy;&hellip;", "<AB\u00A9&hellip;"},
        {"&LT;&#X41;&reg;&quot;&apos;&gt;", "&LT;A\u00AE\"'>"},
        {"&#xD800;&#1114112;&#x10FFFF;", "&#xD800;&#1114112;\U0010FFFF"},
        {"&amp;lt;", "&lt;"},
        {"a&nbsp;&nbsp;b", "a b"},
        // Concatenation.
        {"'ev' . 'al'", "'eval'"},
        {"\"ev\"+'al'", "\"eval'"},
        // Error suppression and spacing around operators.
        {"$a = @ file ( 'x' ) ;", "$a=file('x');"},
        {"@eval($x)", "eval($x)"},
        {"'a@b'", "'ab'"},
        {"a + b", "a + b"},
        {"x  y", "x y"},
        // The open tag gets its space back; comments go with normalize.
        {"<?php $a = 1;", "<?php $a=1;"},
        {"<?php echo $x;", "<?php echo$x;"},
        {"<?php /* c */ eval( $x ); // t\n", "<?php eval($x);"},
        // Special characters become spaces.
        {"a\u914Db\u5185c", "a b c"},
        {"\uFEFFx", " x"},
        // Source white space is already fused; white space that entities bring back
        // stays when single and collapses when it forms a run.
        {"a\nb", "a b"},
        {"a&#10;b", "a\nb"},
        {"a&#10;&#9;b", "a b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(utils::quoted(c.input));
        EXPECT_EQ(PhpTokenizer::normalize_for_scanning(c.input), c.expected);
    }
}

// This holds for the listed inputs, not for every result: "&amp;lt;" becomes "&lt;", which a
// second run would turn into "<".
TEST(PhpTokenizerNormalizeForScanning, AlreadyNormalisedInputIsAFixedPoint) {
    for (std::string_view input : {"hello world", "<?php echo$x;", "<?php eval(base64_decode($a));",
                                   "'AB'", "a + b"}) {
        SCOPED_TRACE(utils::quoted(input));
        EXPECT_EQ(PhpTokenizer::normalize_for_scanning(input), input);
    }
}

TEST(PhpTokenizerNormalizeForScanning, DecodingStopsAfterTenPasses) {
    // Each pass decodes two levels of "%25"; "%" + "25" * k + "41" needs k + 1 levels.
    auto nested = [](int levels) {
        // nested(2) is "%252541", which takes three levels: "%2541", then "%41", then "A".
        std::string s = "%";
        for (int k = 0; k < levels; ++k) s += "25";
        return s + "41";
    };
    // With a limit of N passes, 2N levels can be undone. nested(2N - 1) needs exactly that many
    // and ends as "A"; one more "25" leaves "%41" behind.
    EXPECT_EQ(PhpTokenizer::normalize_for_scanning(nested(2 * SCAN_DECODE_MAX_PASSES - 1)), "A");
    EXPECT_EQ(PhpTokenizer::normalize_for_scanning(nested(2 * SCAN_DECODE_MAX_PASSES)), "%41");
}

TEST(PhpTokenizerNormalizeForScanning, BinaryInputGivesValidUtf8) {
    // The sv suffix keeps the NUL byte and what follows it in the view. Each of the two invalid
    // bytes becomes its own U+FFFD.
    EXPECT_EQ(PhpTokenizer::normalize_for_scanning("\xFF\xFE\0abc"sv), "\uFFFD\uFFFD\0abc"sv);
    for (std::uint32_t seed = 1; seed <= 10; ++seed) {
        SCOPED_TRACE(seed);
        const std::string out = PhpTokenizer::normalize_for_scanning(random_bytes(seed, 4096));
        EXPECT_TRUE(utils::is_valid_utf8(out));
    }
}

TEST(FuseAtWsOps, Table) {
    struct Case {
        std::string_view input;
        std::string_view expected;
    };
    // Blanks and '@' in a row count as one run, so "a @ @ b" keeps a single space. An '@' with no
    // blank beside it leaves nothing, as in "a@b".
    const std::vector<Case> cases = {
        {"", ""},
        {" ", " "},
        {"x ", "x "},
        {" x", " x"},
        {"; ", ";"},
        {" ;", ";"},
        {"a\t\n\v\f\rb", "a b"},
        {"a @ @ b", "a b"},
        {"a@b", "ab"},
        {"@", ""},
        {"a@ ;", "a;"},
        {"\xC3\xA9 \xC3\xA9", "\xC3\xA9 \xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(utils::quoted(c.input));
        EXPECT_EQ(fuse_at_ws_ops(c.input), c.expected);
    }
}

TEST(FuseAtWsOps, OperatorCharacters) {
    // Each of these swallows the blanks on both sides, so "a . b" becomes "a.b".
    for (char op : std::string_view("!#$%&(),.;<=>?^_{}")) {
        SCOPED_TRACE(op);
        EXPECT_EQ(fuse_at_ws_ops(std::string("a ") + op + " b"), std::string("a") + op + "b");
    }
    // Quotes, brackets, '+', '-', '*' and '/' are not operators here, so blanks around them
    // survive.
    for (char other : std::string_view("*+-/:[]|~'\"0aZ\\")) {
        SCOPED_TRACE(other);
        const std::string spaced = std::string("a ") + other + " b";
        EXPECT_EQ(fuse_at_ws_ops(spaced), spaced);
    }
}

TEST(CollapseWhitespace, Table) {
    struct Case {
        std::string_view input;
        std::string_view expected;
    };
    // Every run becomes one ordinary space, even a lone LF, and the ends are not trimmed. Vertical
    // tab counts as white space here, though not for the lexer.
    const std::vector<Case> cases = {
        {"", ""},
        {"abc", "abc"},
        {"  a \t\n b  ", " a b "},
        {"a\vb", "a b"},
        {"a\n", "a "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(utils::quoted(c.input));
        EXPECT_EQ(collapse_whitespace(c.input), c.expected);
    }
}

TEST(PhpTokenizerParseNumber, Table) {
    using E = ParseNumberError;
    struct Case {
        std::string_view text;
        std::expected<std::uint32_t, ParseNumberError> expected;
    };
    // "0101" is octal, 64 + 1 = 65, while "08" is expected to give 8. One plus may follow the "0x"
    // prefix but not an octal zero, so "0x+1F" is 31 and "0+7" is refused. Nothing after "0x"
    // counts as Empty, a lone "+" as InvalidDigit. 4294967295 is the largest value that fits.
    const std::vector<Case> cases = {
        {" 0x+1F ", 31},
        {"0X1f", 31},
        {"65", 65},
        {"+65", 65},
        {"0", 0},
        {"00", 0},
        {"08", 8},
        {"0101", 65},
        {"4294967295", 4294967295u},
        {"0xFFFFFFFF", 4294967295u},
        {"037777777777", 4294967295u},
        {"\u00A065\u2003", 65},
        {"4294967296", std::unexpected(E::TooLarge)},
        {"0x100000000", std::unexpected(E::TooLarge)},
        {"040000000000", std::unexpected(E::TooLarge)},
        {"", std::unexpected(E::Empty)},
        {"   ", std::unexpected(E::Empty)},
        {"0x", std::unexpected(E::Empty)},
        {"+", std::unexpected(E::InvalidDigit)},
        {"0x+", std::unexpected(E::InvalidDigit)},
        {"++1", std::unexpected(E::InvalidDigit)},
        {"-1", std::unexpected(E::InvalidDigit)},
        {"0x-1", std::unexpected(E::InvalidDigit)},
        {"0+7", std::unexpected(E::InvalidDigit)},
        {"1a", std::unexpected(E::InvalidDigit)},
        {"0x1g", std::unexpected(E::InvalidDigit)},
        {"6 5", std::unexpected(E::InvalidDigit)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(utils::quoted(c.text));
        EXPECT_EQ(PhpTokenizer::parse_number(c.text), c.expected);
    }
}

}  // namespace
}  // namespace views::php_tokenizer
