/*
 * Pins the text normalisation that prepares PHP and HTML content for matching, as well as the two
 * guesses at what kind of content a text holds. The first tests take single steps: integer
 * parsing, decoding of chr calls, escapes and percent codes, blank handling, literal joining,
 * title look-alikes and the folding of multi-byte characters. Later ones run the combined
 * normalisers, whose results depend on the order of those steps and differ from one another on
 * purpose-built inputs. Most tests are tables of label, input and expected output, run by one
 * shared helper.
 */
#include "views/normalize.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace views::normalize {
namespace {

// The label only names the row in a failure message. Input and expectation own their bytes, so
// rows can hold embedded NULs and strings built at run time.
struct TextCase {
    std::string_view label;
    std::string input;
    std::string expected;
};

using TextFn = std::string (*)(std::string_view);

// Takes a plain function pointer, so it serves only functions that map a string_view to a
// std::string. strip_multibyte_utf8 returns another type and needs its own loop further down.
void expect_table(TextFn fn, const std::vector<TextCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.label << ": [" << c.input << "]");
        EXPECT_EQ(fn(c.input), c.expected);
    }
}

// Copies by the view's length, so a view made with an explicit size keeps its NUL bytes.
std::string bytes(std::string_view b) { return std::string(b); }

TEST(ParsePhpInt, ReadsPhpIntegerLiterals) {
    struct IntCase {
        std::string_view text;
        std::int64_t expected;
    };
    // The prefix picks the base: 0x41 is 4 * 16 + 1 = 65 and 0101 is 64 + 1 = 65, while "08" fails
    // because 8 is no octal digit. Failure and overflow both give 0, which callers cannot tell
    // from a real zero. The smallest value must still parse, though its digits without the sign
    // would exceed INT64_MAX.
    const std::vector<IntCase> cases = {
        {"65", 65},
        {"0x41", 65},
        {"0X41", 65},
        {"0101", 65},
        {"0", 0},
        {"", 0},
        {"  65\t", 65},
        {"\u00A065\u3000", 65},
        {"+65", 65},
        {"-65", -65},
        {"4a", 0},
        {"08", 0},
        {"0x", 0},
        {"0xg", 0},
        {"+", 0},
        {"+-1", 0},
        {"6 5", 0},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", 0},
        {"-9223372036854775808", INT64_MIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_php_int(c.text), c.expected);
    }
}

TEST(ComputeXorExpression, CombinesEveryPiece) {
    struct IntCase {
        std::string_view text;
        std::int64_t expected;
    };
    // Pieces between carets are parsed like PHP integers and combined. An empty or unreadable
    // piece counts as 0, which leaves an exclusive-or unchanged, so "65^zz" is 65. For "65^1",
    // 1000001 xor 0000001 in binary gives 64.
    const std::vector<IntCase> cases = {
        {"65^1", 64},
        {"^65", 65},
        {"65^", 65},
        {" 0x41 ^ 01 ", 64},
        {"1^2^4", 7},
        {"65^zz", 65},
        {"65", 65},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(compute_xor_expression(c.text), c.expected);
    }
}

TEST(DecodeChrCalls, QuotesTheCharacterOrAPlaceholder) {
    // The result keeps its quotes so that neighbouring calls remain valid literals that a later
    // step can join. Only 1 to 255 yields a character. Zero is also what failed parsing returns,
    // so it shares the "?" placeholder with "4a". 233 is treated as code point E9 and comes out as
    // its two UTF-8 bytes.
    expect_table(decode_chr_calls, {
        {"decimal", "chr(65)", "'A'"},
        {"hex and octal", "chr(0x41).chr(0102)", "'A'.'B'"},
        {"spaced, upper case", "CHR ( 65 )", "'A'"},
        {"above 0x7F as two bytes", "chr(233)", "'\xC3\xA9'"},
        {"xor", "chr(65^1)", "'@'"},
        {"xor with empty piece", "chr(^65)", "'A'"},
        {"zero", "chr(0)", "'?'"},
        {"too large", "chr(256)", "'?'"},
        {"not a number", "chr(4a)", "'?'"},
        {"not at a word start", "xchr(65)", "xchr(65)"},
        {"no argument", "chr()", "chr()"},
        {"negative is not matched", "chr(-1)", "chr(-1)"},
        {"nothing to do", "echo 1;", "echo 1;"},
        {"empty", "", ""},
    });
}

TEST(DecodeEscapeSequences, DecodesHexAndOctal) {
    // Octal takes two or three digits: \1234 is read as \123, which is 64 + 16 + 3 = 83 or "S",
    // followed by a plain "4". \400 is 256 and no longer fits a byte, hence "?". Doubled
    // backslashes get no special treatment, so the first one stays and the second starts the
    // escape.
    expect_table(decode_escape_sequences, {
        {"hex, octal, upper-case X", R"(\x41\101\X41)", "AAA"},
        {"one hex digit", R"(\x4g)", "\x04g"},
        {"three octal digits at most", R"(\1234)", "S4"},
        {"octal above 255", R"(\400)", "?"},
        {"above 0x7F as two bytes", R"(\xe9)", "\xC3\xA9"},
        {"single octal digit stays", R"(\0\7)", R"(\0\7)"},
        {"escaped backslash", R"(\\x41)", R"(\A)"},
        {"x without digits", R"(\xg)", R"(\xg)"},
        {"no backslash", "plain text", "plain text"},
        {"empty", "", ""},
    });
}

TEST(UrlDecodeContent, UndoesOneLevelOfDoubleEncoding) {
    // Decoding goes two levels deep at most. "%2541" turns into "%41" and then "A", whereas
    // "%252541" needs three rounds and stops at "%41".
    expect_table(url_decode_content, {
        {"tags", "%3Cscript%3E", "<script>"},
        {"double encoded", "%2541", "A"},
        {"triple encoded keeps one level", "%252541", "%41"},
        {"above 0x7F as two bytes", "%E9", "\xC3\xA9"},
        {"NUL", "%00", bytes(std::string_view("\0", 1))},
        {"unicode form stays", "%u0041", "%u0041"},
        {"one digit", "%4", "%4"},
        {"not hex", "100% %zz", "100% %zz"},
        {"no percent", "abc", "abc"},
        {"empty", "", ""},
    });
}

TEST(CollapseAndNormalize, SqueezesBlanksAndDropsAt) {
    // A blank run vanishes next to glue characters such as parentheses, "=", ";" or "$", and
    // otherwise shrinks to one space. The at sign is removed without merging the runs on either
    // side, so "a @ b" ends up with two spaces.
    expect_table(collapse_and_normalize, {
        {"around parentheses", "foo ( $x )", "foo($x)"},
        {"at sign", "@eval ($a)", "eval($a)"},
        {"before dollar", "echo $a", "echo$a"},
        {"run to one space", "a \t\r\n b", "a b"},
        {"at after a run", "a @ b", "a  b"},
        {"assignment", "$a = 'x' . 'y';", "$a='x'.'y';"},
        {"leading run", "  a", " a"},
        {"leading run before glue", "  (a", "(a"},
        {"trailing run", "a  ", "a "},
        {"trailing run after glue", "a;  ", "a;"},
        {"only blanks", " \n ", " "},
        {"already squeezed", "if($a){echo$b;}", "if($a){echo$b;}"},
        {"binary", bytes(std::string_view("\0\xFF @\x80", 5)), bytes(std::string_view("\0\xFF \x80", 4))},
        {"non-ASCII kept", "\xC3\xA9  \xC3\xA9", "\xC3\xA9 \xC3\xA9"},
        {"empty", "", ""},
    });
}

TEST(NormalizeHtmlWhitespace, AlsoDropsBlanksBetweenTags) {
    // Here angle brackets count as glue too, which also removes blanks between a tag and the text
    // beside it. "bold  </b>" becomes "bold</b>", while blanks between two words still leave one
    // space.
    expect_table(normalize_html_whitespace, {
        {"between tags", " <div> <p>x </p>", "<div><p>x</p>"},
        {"after a tag", "<b>  bold", "<b>bold"},
        {"before a tag", "bold  </b>", "bold</b>"},
        {"between words", "a \n b", "a b"},
        {"leading run", "\n\nx", "x"},
        {"at sign", "<i> @x", "<i>x"},
        {"empty", "", ""},
    });
}

TEST(NormalizePhpContentBytes, JudgesEverySpaceByItsInputNeighbours) {
    // Unlike collapse_and_normalize, this form touches only plain spaces and never shortens a run:
    // one beside a glue character goes entirely, another stays at full length. In "( @ x" the
    // second space has the at sign to its left and "x" to its right, neither of them glue, so it
    // survives.
    expect_table(normalize_php_content_bytes, {
        {"assignment", "a = b", "a=b"},
        {"at sign in parentheses", "if ( @$x )", "if($x)"},
        {"runs keep their length", "a  b", "a  b"},
        {"tabs and line ends stay", "a\t=\nb", "a\t=\nb"},
        {"glue across a run", "a   =   b", "a=b"},
        {"leading and trailing", "  x  ", "  x  "},
        {"leading before glue", "  (x", "(x"},
        // The at sign is dropped, yet it is still the left neighbour of the space.
        {"neighbour from the input", "( @ x", "( x"},
        {"binary", bytes(std::string_view("\0 \xFF = \x80", 7)), bytes(std::string_view("\0 \xFF=\x80", 5))},
        {"empty", "", ""},
    });
}

TEST(CollapseWhitespaceFast, OneSpacePerRun) {
    // Works on bytes and knows only the six ASCII blanks. The no-break space C2 A0 therefore stays
    // and also keeps the space after it from being merged.
    expect_table(collapse_whitespace_fast, {
        {"mixed run", "a \t\n\x0b\x0c\r b", "a b"},
        {"ends", "  a  ", " a "},
        {"no-break space is not ASCII", "a\xC2\xA0 b", "a\xC2\xA0 b"},
        {"unchanged", "a b", "a b"},
        {"empty", "", ""},
    });
}

TEST(RemoveStringConcat, JoinsUntilNothingChanges) {
    // The two quotes around an operator need not be of the same kind, which is why "'a'.\"b\""
    // ends with unmatched quotes. Removing one join can create another, so a single pass would
    // stop too early on inputs such as the "second pass" row.
    expect_table(remove_string_concat, {
        {"dot", "'ev'.'al'", "'eval'"},
        {"plus with spaces", "'a' + 'b'", "'ab'"},
        {"mixed quotes", "'a'.\"b\"", "'ab\""},
        {"chain", "'a'.'b'.'c'", "'abc'"},
        {"several dots", "'a'..'b'", "'ab'"},
        // The first pass leaves x'.'y behind, the second joins it.
        {"second pass", "x''.'.'y", "xy"},
        {"no quotes", "a.b + c", "a.b + c"},
        {"no operator", "'a' 'b'", "'a' 'b'"},
        {"empty", "", ""},
    });
}

// U+043E and U+0430 are Cyrillic look-alikes of "o" and "a".
TEST(HomoglyphNormalizeTitles, RewritesMixedScriptTitlesOnly) {
    const std::string long_title = "<title>L\u043Egin" + std::string(300, 'a') + "</title>";
    // Only a title mixing Latin letters with look-alikes is rewritten. One written wholly in
    // Cyrillic is left alone, so genuine text in that script is not garbled.
    expect_table(homoglyph_normalize_titles, {
        {"look-alike in a Latin word", "<title>L\u043Egin</title>", "<title>Login</title>"},
        {"attributes, blanks, case", "<TITLE lang=\"x\">\n P\u0430ypal</Title>",
         "<TITLE lang=\"x\">\n Paypal</Title>"},
        {"only the title text", "<title x=\"L\u043Egin\">L\u043Egin</title>",
         "<title x=\"L\u043Egin\">Login</title>"},
        {"Cyrillic only", "<title>\u0430\u043E \u0430\u043E</title>",
         "<title>\u0430\u043E \u0430\u043E</title>"},
        {"title text over 300 bytes", long_title, long_title},
        {"no closing tag", "<title>L\u043Egin", "<title>L\u043Egin"},
        {"no title", "L\u043Egin", "L\u043Egin"},
        {"empty", "", ""},
    });
}

TEST(StripMultibyteUtf8, FoldsEachCharacterToOneByte) {
    // A broken lead byte consumes only the bytes that could really continue it. E2 82 before "A"
    // becomes a single "?", because 82 is a possible second byte. After E0 the second byte must be
    // at least A0, so in E0 80 the lead alone is replaced and 80 stays as a stray byte.
    const std::vector<TextCase> cases = {
        {"transliterated", "caf\xC3\xA9", "cafe"},
        {"no transliteration", "\xE6\x97\xA5\xE6\x9C\xAC", "??"},
        {"four-byte character", "x\xF0\x9F\x98\x80y", "x?y"},
        // A broken lead byte takes no ASCII with it.
        {"broken two-byte lead", "\xC3" "A", "?A"},
        {"broken lead before code", "\xE2" "eval(", "?eval("},
        {"cut three-byte sequence", "\xE2\x82" "A", "?A"},
        {"cut at the end", "a\xE2\x82", "a?"},
        {"lead at the end", "a\xC3", "a?"},
        // Bytes that cannot continue the lead stay, as stray continuation bytes do.
        {"overlong lead", "\xC0\x80" "A", "?\x80" "A"},
        {"overlong three-byte", "\xE0\x80" "A", "?\x80" "A"},
        {"surrogate", "\xED\xA0\x80", "?\xA0\x80"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "?\x90\x80\x80"},
        {"never a lead", "\xFF" "A", "?A"},
        {"stray continuation beside a lead", "\x80\xC3\xA9", "\x80" "e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const utils::CowBytes result = strip_multibyte_utf8(c.input);
        // Something was replaced in each of these rows, so the result must own its buffer.
        EXPECT_FALSE(result.is_borrowed());
        EXPECT_EQ(result.view(), c.expected);
    }

    // Without a lead byte there is nothing to fold, and stray continuation bytes alone do not
    // force a copy.
    for (std::string_view input : {std::string_view("plain ASCII"), std::string_view(""),
                                   std::string_view("\x80\xBF\x00", 3)}) {
        SCOPED_TRACE(input);
        const utils::CowBytes result = strip_multibyte_utf8(input);
        EXPECT_TRUE(result.is_borrowed());
        // The same pointer proves that nothing was copied. Such a result is usable only as long as
        // the input's storage lives.
        EXPECT_EQ(result.view().data(), input.data());
        EXPECT_EQ(result.view().size(), input.size());
    }
}

TEST(NormalizeLikePhp, GoldenTable) {
    // The rows show how the steps feed each other. "chr(0x41).chr(0102)" first becomes 'A'.'B' and
    // is then joined to 'AB', so calls must be decoded before literals are joined. In "chr(66^3)"
    // the exclusive-or is fully evaluated: 66 xor 3 is 65, the letter "A". Blanks at both ends are
    // trimmed last enough to catch those produced by entities.
    expect_table(normalize_like_php, {
        {"empty", "", ""},
        {"white space only", " \t\r\n ", ""},
        {"open tag and line end", "<?php\necho 1;", "<?php echo 1;"},
        {"spaced open tag", "< ? P h p", "<?php"},
        {"upper-case open tag", "<?PHP echo 1;", "<?php echo 1;"},
        {"chr calls joined", "chr(0x41).chr(0102)", "'AB'"},
        {"chr xor", "echo chr(66^3);", "echo 'A';"},
        {"escapes", R"(\x41\101\X41)", "AAA"},
        {"percent codes", "%3Cscript%3E", "<script>"},
        {"unicode percent form stays", "%u0041", "%u0041"},
        // Escapes are decoded before percent codes, so "%5C" does not start one.
        {"step order", "%5Cx41", R"(\x41)"},
        {"numeric entity", "&#x65;val", "eval"},
        {"no-break entity at the end", "&nbsp;x&nbsp;", "x"},
        {"concatenation", "$a = 'x' . 'y';", "$a='xy';"},
        {"at and blanks", "@eval ( $_POST['x'] );", "eval($_POST['x']);"},
        {"title look-alike", "<title>L\u043Egin</title>", "<title>Login</title>"},
        // The whole element is rewritten, attributes included.
        {"title text everywhere in the element", "<title x=\"L\u043Egin\">L\u043Egin</title>",
         "<title x=\"Login\">Login</title>"},
        {"Cyrillic title stays", "<title>\u0430\u043E \u0430\u043E</title>",
         "<title>\u0430\u043E \u0430\u043E</title>"},
        {"no-break space", "a\u00A0b", "a b"},
        {"byte-order mark", "\uFEFF<?php", "<?php"},
        {"CJK fillers", "x\u914Dy\u5185z", "x y z"},
        {"trims Unicode white space", "\u3000x\u2003", "x"},
        {"already normalised", "<?php eval($x);", "<?php eval($x);"},
        {"controls kept", bytes(std::string_view("a\0\x01" "b", 4)),
         bytes(std::string_view("a\0\x01" "b", 4))},
    });
}

TEST(NormalizeRegexBased, LighterDecodingWithoutTrimming) {
    // This variant reads the chr argument only up to the caret, so "chr(65^1)" gives 'A' where
    // decode_chr_calls gives '@', and an empty first operand becomes the placeholder. It also
    // leaves literals unjoined, keeps outer blanks and does not touch the case of the open tag.
    expect_table(normalize_regex_based, {
        {"chr reads up to the caret", "chr(65^1)", "'A'"},
        {"chr empty first operand", "chr(^65)", "'?'"},
        {"chr hex", "chr(0x41)", "'A'"},
        {"escapes", R"(\x41\101)", "AA"},
        {"percent codes", "%252541", "%41"},
        {"entities", "&lt;b&gt;", "<b>"},
        {"blanks", " a  = b ", " a=b "},
        {"no concatenation", "'a'.'b'", "'a'.'b'"},
        {"open tag untouched", "<?PHP", "<?PHP"},
        {"fillers", "x\u914Dy", "x y"},
        {"empty", "", ""},
    });
}

TEST(NormalizeDeobfuscatedContent, RewritesGlobalsAccesses) {
    // Every spelling of a globals access is reduced to the plain variable. The chr row traces
    // three steps: the argument is read as 65 and gives 'A', \x42 gives 'B', and the literals are
    // joined to 'AB'. Invalid bytes are replaced by U+FFFD here, not passed through.
    expect_table(normalize_deobfuscated_content, {
        {"array access", "$GLOBALS['x']", "$x"},
        {"brace form", "${\"GLOBALS\"}['x']", "$x"},
        {"nested brace form", "${${\"GLOBALS\"}[\"x\"]}", "$x"},
        // Once "GLOBALS" occurs anywhere, other letter cases are rewritten too.
        {"case-insensitive once present", "$globals['a'];$GLOBALS['b'];", "$a;$b;"},
        {"lower case alone", "$globals['a'];", "$globals['a'];"},
        {"literals joined", "'ev' . 'al'", "'eval'"},
        {"chr and escapes", R"(chr(65^1).'\x42')", "'AB'"},
        {"invalid UTF-8", bytes("a\xFF" "b"), "a\uFFFDb"},
        {"empty", "", ""},
    });
}

TEST(IsLikelyPhp, LooksAtTheFirstKilobyte) {
    struct BoolCase {
        std::string_view label;
        std::string content;
        bool expected;
    };
    // The window is 1024 bytes. 1019 bytes of padding plus the five of "eval(" fill it exactly,
    // and one more byte in front pushes the parenthesis out.
    const std::string pad(1019, 'a');
    // An XML declaration counts as an open tag only at the very start. Later in the text it is
    // ignored, unless a different tag occurs as well. Function names need their parenthesis and
    // are matched in the given letter case.
    const std::vector<BoolCase> cases = {
        {"empty", "", false},
        {"open tag alone", "<?", true},
        {"short echo tag", "<?=", true},
        {"XML declaration at the start", "<?xml version=\"1.0\"?>", true},
        {"later XML declaration only", "hello <?xml version=\"1.0\"?> world", false},
        {"later XML declaration and another tag", "hi <?xml version=\"1.0\"?> <?= 1 ?>", true},
        {"tag near the window end", "abc<?x", true},
        {"php tag later", "text <?php", true},
        {"eval", "x = eval($y)", true},
        {"eval just inside", pad + "eval(", true},
        {"eval cut by the window", pad + "aeval(", false},
        {"eval outside", std::string(1030, 'a') + "eval($x)", false},
        {"fopen with parenthesis", "then fopen( it", true},
        {"fopen without parenthesis", "then fopen it", false},
        {"function keyword", "function f() {}", true},
        {"superglobal", "echo $_GET;", true},
        {"isset", "if (isset($a))", true},
        {"case-sensitive", "EVAL($x)", false},
        {"dollar without markers", "costs $5 (maybe)", false},
        {"binary", bytes(std::string_view("\0\xFF$(\x80", 5)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(is_likely_php(c.content), c.expected);
    }
}

TEST(IsLikelyHtml, LooksForATagInTheFirstTwoKilobytes) {
    struct BoolCase {
        std::string_view label;
        std::string content;
        bool expected;
    };
    // Some markers are complete tags and others only prefixes: "<p" and the headings need their
    // closing bracket, while "<div", "<head" and "<form" also match longer names. The anchor needs
    // a space after it, so a tab does not count. The window is 2048 bytes: "<div" after 2044 bytes
    // ends exactly at the limit, after 2045 it is cut.
    const std::vector<BoolCase> cases = {
        {"empty", "", false},
        {"doctype", "<!DOCTYPE html>", true},
        {"bare anchor", "<a>", false},
        {"anchor with attribute", "<a href=\"x\">", true},
        {"anchor with tab", "<a\thref", false},
        {"unknown tag", "<span>", false},
        {"heading", "<H3>", true},
        {"no such heading", "<h7>", false},
        {"paragraph", "<p>", true},
        {"paragraph with line end", "<p\n", false},
        {"prefix div", "<divx", true},
        {"prefix head", "<heading", true},
        {"prefix form", "<formula", true},
        {"upper-case script", "x <SCRIPT>", true},
        {"second angle bracket", "<<div", true},
        {"comparison", "a < b", false},
        {"lone angle bracket", "<", false},
        {"marker ends outside", std::string(2045, 'x') + "<div", false},
        {"marker ends inside", std::string(2044, 'x') + "<div", true},
        {"binary", bytes(std::string_view("\0<\xFF<img", 7)), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(is_likely_html(c.content), c.expected);
    }
}

}  // namespace
}  // namespace views::normalize
