// The lexical scanners of the reconstruction: tables of the texts that tell quotes,
// comments, tags and calls apart, and hostile inputs (deep nesting, unclosed
// constructs, millions of candidates) that a scanner must get through in one pass.
#include "deobfuscator/text_scan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scan = deobfuscator::text_scan;

namespace text_scan_test {

using scan::BraceBlock;
using scan::EvalSpan;

// Reserves the full size first, so building inputs of several million bytes does not reallocate on
// the way.
std::string repeated(std::string_view part, std::size_t times) {
    std::string out;
    out.reserve(part.size() * times);
    for (std::size_t i = 0; i < times; ++i) out.append(part);
    return out;
}

// The span is half open: it begins at the "e" of the call and ends one past the closing
// parenthesis, or past a semicolon that follows it directly.
struct SpanCase {
    std::string text;
    std::optional<EvalSpan> span;
};

// A letter or underscore before the word makes it a different name, while a dollar sign does not,
// so "$eval('x');" matches from offset 1. In the first row the call starts at 6, its parenthesis
// closes at 15 and the semicolon at 16 is taken in, giving 17. In the second a blank follows the
// parenthesis at 14, so the span ends at 15.
TEST(TextScanTest, FindEvalSpanTellsCallsFromLookalikes) {
    const std::vector<SpanCase> cases = {
        {"<?php EVAL ('x');", EvalSpan{6, 17}},
        {"<?php eval('x') ?>", EvalSpan{6, 15}},
        {"evaluate('x');", std::nullopt},
        {"_eval('x');", std::nullopt},
        {"aeval('x');", std::nullopt},
        {"$eval('x');", EvalSpan{1, 11}},
        {"echo 'eval(1)';", std::nullopt},
        {"echo \"a\\\"eval(1)\";", std::nullopt},
        {"/* eval(1) */ x", std::nullopt},
        {"// eval(1)\nx", std::nullopt},
        {"# eval(1)\nx", std::nullopt},
        {"eval/* c */ (1)", EvalSpan{0, 15}},
        {"eval \t\r\n(1)", EvalSpan{0, 11}},
        {"eval\f(1)", std::nullopt},  // a form feed does not lead to the call
        {"eval(')(');", EvalSpan{0, 11}},
        {"eval((1)+(2))x", EvalSpan{0, 13}},
        // An unbalanced call is passed over and the scan goes on after its "e".
        {"eval(1 eval(2)", EvalSpan{7, 14}},
        {"eval(eval(eval(x)", EvalSpan{10, 17}},
        // A line comment that runs to the end stops the scan.
        {"x // c", std::nullopt},
        {"x // c eval(1)", std::nullopt},
        {"eval", std::nullopt},
        {"", std::nullopt},
        // A slash that opens no comment is plain code, also as the last byte.
        {"$a = 4 / 2; eval(1);", EvalSpan{12, 20}},
        {"x/eval(1)", EvalSpan{2, 9}},
        {"x /", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(scan::find_eval_span(c.text), c.span) << c.text;
}

// The input is about two million bytes. Rescanning to the end from each of the 400,000 candidates
// would make the time grow with the square of the length, so a slow run here is a failure as well
// as a wrong answer.
TEST(TextScanTest, FindEvalSpanStaysLinearOnHostileNesting) {
    constexpr std::size_t TIMES = 400'000;
    // Every candidate is unbalanced: one pass answers them all.
    EXPECT_EQ(scan::find_eval_span(repeated("eval(", TIMES)), std::nullopt);
    // Only the innermost balances.
    const std::string innermost = repeated("eval(", TIMES) + "x)";
    // Each "eval(" is 5 bytes, so the last one begins at 5 * 399,999 = 1,999,995, and its
    // parenthesis closes on the last byte. The outer parentheses are needed because the macro
    // would split its arguments at the comma inside the braces.
    EXPECT_EQ(scan::find_eval_span(innermost), (EvalSpan{5 * (TIMES - 1), innermost.size()}));
    EXPECT_EQ(scan::find_eval_span("eval" + std::string(TIMES, '(')), std::nullopt);
    // Quotes hidden in comments make every candidate a run of its own; the work budget
    // ends the search instead.
    EXPECT_EQ(scan::find_eval_span(repeated("eval(/*'*/", TIMES)), std::nullopt);
    // Unclosed strings and comments after a call do not cost more than one pass.
    EXPECT_EQ(scan::find_eval_span(repeated("eval('", TIMES)), std::nullopt);
    EXPECT_EQ(scan::find_eval_span(repeated("eval/*", TIMES)), std::nullopt);
}

// The answer is the offset of the "?>". In the first row the one at 11 sits in a line comment,
// which hides it up to the newline, so the one at 22 counts. A string or comment left open hides
// the rest of the text. The "<?" "?>" literal is split because two question marks before ">" form
// a trigraph in older C++ standards.
TEST(TextScanTest, FindTopLevelCloseTagSkipsStringsAndComments) {
    const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases = {
        {"<?php // x ?>\necho 1; ?>", 22},
        {"<?php echo '?>'; ?>", 17},
        {"<?php echo \"\\\"?>\"; ?>", 19},
        {"<?php /* ?> */ ?>", 15},
        {"<?php # ?>\n?>", 11},
        {"<?" "?>", 2},
        {"?>", 0},
        {"<?php echo 1;", std::nullopt},
        {"<?php /* ?>", std::nullopt},
        {"<?php // ?>", std::nullopt},
        {"<?php echo '?>", std::nullopt},
        {"<?php $a = $b ? 1 / 2 : 3; ?>", 27},
        {"<?php $a ?", std::nullopt},
    };
    for (const auto& [text, at] : cases) EXPECT_EQ(scan::find_top_level_close_tag(text), at) << text;
}

// The result runs from the start of the text through the tag, so a shebang line or HTML in front
// is kept. After "<?PHP" the blanks are included, but a tab is not. "<?=" and the incomplete
// "<?ph" both count as the short tag "<?".
TEST(TextScanTest, ExtractPhpOpenTagKeepsWhatStandsBeforeIt) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"#!/usr/bin/php\n<?PHP   echo 1;", "#!/usr/bin/php\n<?PHP   "},
        {"<?php\techo 1;", "<?php"},
        {"<?= $a ?>", "<?"},
        {"<html><? echo 1;", "<html><?"},
        {"<?ph", "<?"},
        {"<?php", "<?php"},
        {"no tag at all", ""},
        {"", ""},
    };
    for (const auto& [text, tag] : cases) EXPECT_EQ(scan::extract_php_open_tag(text), tag) << text;
}

// The flag tells whether a complete block was found, and the position tells where to go on. After
// a block, following white space and a semicolon are skipped too, so the quoted case lands on its
// final x. Without a block the position is that of the ";" or "?>" that stopped the search, or the
// given end.
TEST(TextScanTest, SkipBraceBlockStepsOverOneDeclaration) {
    struct BlockCase {
        std::string text;
        std::size_t end;
        BraceBlock block;
    };
    const std::string nested = "function f() { if (1) { } }  rest";
    // The brace inside the string must not count. If it did, the block would close at the quote
    // and the position would fall short of the x.
    const std::string quoted = "function f() { $a = '}'; } ;x";
    const std::vector<BlockCase> cases = {
        {nested, nested.size(), {true, nested.find("rest")}},
        {quoted, quoted.size(), {true, quoted.size() - 1}},
        {"function f();", 13, {false, 12}},
        {"function f() ?> {}", 18, {false, 13}},
        {"function f() { {", 16, {false, 16}},
        // The end given bounds the search.
        {nested, 20, {false, 20}},
        {"no block", 8, {false, 8}},
    };
    for (const auto& c : cases) EXPECT_EQ(scan::skip_brace_block(c.text, c.end, 0), c.block) << c.text;
    // The search starts at offset 3, but the position returned still counts from the start of the
    // text: 17, not 14.
    EXPECT_EQ(scan::skip_brace_block("x; function g(){}", 17, 3), (BraceBlock{true, 17}));
}

// The two line comment forms end differently: "#" stops at a "?>", while "//" runs through it to
// the newline. Both keep the newline. In HTML these markers are plain text, but a block comment is
// removed there as well. A text that contains "<" starts out as HTML, which is why "a < b # c"
// stays whole while "a # b" is cut.
TEST(TextScanTest, StripBlockCommentsTracksPhpAndHtml) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<?php echo '//x'; // c\necho 2;", "<?php echo '//x'; \necho 2;"},
        {"<?php echo \"/*\\\"*/\"; /* c */x", "<?php echo \"/*\\\"*/\"; x"},
        {"<?php # c ?>html", "<?php ?>html"},
        {"<?php // c ?> still comment\nx", "<?php \nx"},
        {"<html>/* c */<?php // x\n", "<html><?php \n"},
        {"<b>'//' # <?php # y\n", "<b>'//' # <?php \n"},
        {"?> // html text <?php // c\n", "?> // html text <?php \n"},
        {"a # b\nc", "a \nc"},  // no "<": PHP from the start
        {"a < b # c", "a < b # c"},
        {"x /* open", "x n"},
        {"<?php $a = 4 / 2 ? 1 : 0;", "<?php $a = 4 / 2 ? 1 : 0;"},
        {"x /*", "x "},
        {"x /*y", "x y"},
        {"x // end", "x "},
        {"x # end", "x "},
        {"'unclosed // not a comment", "'unclosed // not a comment"},
        {"", ""},
    };
    for (const auto& [text, stripped] : cases) EXPECT_EQ(scan::strip_block_comments(text), stripped) << text;
}

// Only a line comment that follows the last semicolon outside strings counts, with nothing but
// blanks between them. The comment is returned without its line break, so a CR LF leaves "# c". In
// "a; // first\nb; c();" more statements follow the comment, and the answer is none.
TEST(TextScanTest, FindTrailingCommentAfterTheLastStatement) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"foo(); // note", "// note"},
        {"foo(); \t# c\r\nx", "# c"},
        {"foo();// a\nb", "// a"},
        {"foo(); bar();", std::nullopt},
        {"echo ';// x'", std::nullopt},
        {"a; /* c */", std::nullopt},
        {"// no semicolon", std::nullopt},
        {"a; // first\nb; c();", std::nullopt},
    };
    for (const auto& [text, comment] : cases) EXPECT_EQ(scan::find_trailing_comment(text), comment) << text;
}

// The suffix needs at least 15 bytes that are neither white space nor comment. "?>" with 12
// letters makes 14 and fails, and with 13 letters makes 15 and passes. The row that begins with a
// closing brace is false although it holds far more than that.
TEST(TextScanTest, HasMeaningfulSuffixCountsCodeBytes) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"?>abcdefghijkl", false},  // the "?>" counts two: 14
        {"?>abcdefghijklm", true},
        {"?>  \n\t", false},
        {"  ?>  ", false},
        {"  } and then a lot more code than needed", false},
        {"?> # a comment that is long enough\n", false},
        {"?>$#abcdefghijk", true},  // "$#" is no comment: 2 + 2 + 11
        {"?> #abcdefghijk", false},
        {"?>/* a long comment */abcdefghijkl", false},
        {"?>/* a long comment */abcdefghijklm", true},
        {"?>abcdefghijkl /* open", true},  // the last byte of an unclosed comment counts
        {"?>abcdefghijkl /*", false},
        {");?>", false},
        {"?> abc ?>", false},
        {"?>abcdefghijklm ?>  ", true},
        {"", false},
    };
    for (const auto& [text, meaningful] : cases) EXPECT_EQ(scan::has_meaningful_suffix(text), meaningful) << text;
}

// The offset is that of the keyword, which must follow a statement boundary such as ";" or "}",
// with blanks and comments allowed between. In "x;\n// c\ndefine" the comment line is stepped over
// and the keyword is found at 8. A "define" at the very start of the text has no boundary before
// it and gives none.
TEST(TextScanTest, FindCleanCodeSuffixNeedsAStatementBoundary) {
    const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases = {
        {"}require_once 'a/b/c/d/e/f.php';", 1},
        {"}require_once 'a';", std::nullopt},  // 16 bytes
        {"define('ABCDEFGHIJ', 1234567890);", std::nullopt},
        {"x;\n// c\ndefine('ABCDEFGHIJ', 12345);", 8},
        {"x; /* c */ include('abcdefghij.php');", 11},
        {"x; global $a, $b, $c, $d, $e, $f;", 3},
        {"x; Define('ABCDEFGHIJ', 1234567890);", std::nullopt},  // exact case
        {"'; define(\"ABCDEFGHIJKLMNOP\", 1);'", std::nullopt},
        {"x; // c", std::nullopt},
        {"x; // c\ny; // d", std::nullopt},
        {"a; b; require('one/two/three.php');", 6},
    };
    for (const auto& [text, at] : cases) EXPECT_EQ(scan::find_clean_code_suffix(text), at) << text;
    // Whitespace does not count towards the 20 bytes.
    EXPECT_EQ(scan::find_clean_code_suffix("}require_once" + std::string(100, ' ') + "'x.ph';"), std::nullopt);
    // Exactly at the limit: 12 bytes of require_once, 7 of the quoted name and the semicolon make
    // 20. The name above is one letter shorter and reaches 19.
    EXPECT_EQ(scan::find_clean_code_suffix("}require_once" + std::string(100, ' ') + "'x.php';"), 1u);
}

// The result goes from just after the boundary to the end of the text, blanks included, hence "
// exit;" with its leading blank. With 26 blanks "die;" begins exactly 30 bytes before the end and
// is still seen.
TEST(TextScanTest, FindPreCloseStatementLooksAtTheLastThirtyBytes) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"foo(); bar(); exit;", " exit;"},
        {"a}exit", "exit"},
        {"EXIT", "EXIT"},
        {"die;" + std::string(26, ' '), "die;" + std::string(26, ' ')},
        {"die;" + std::string(27, ' '), std::nullopt},  // begins 31 bytes before the end
        {"xdie; ", std::nullopt},
        {"$_die;", std::nullopt},
        {"a; die", std::nullopt},  // fewer than 4 bytes left
        {"abc", std::nullopt},
    };
    for (const auto& [text, statement] : cases) {
        const auto found = scan::find_pre_close_statement(text);
        // The hit is wrapped in an optional string so that both arms of the conditional share one
        // type, and the comparison is by content.
        EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, statement) << text;
    }
}

// Each input makes almost every byte a candidate for the scanner it is given to, so going back to
// the start of the text for each one would show up as a test that hardly ends.
TEST(TextScanTest, ScannersEndOnHostileInput) {
    constexpr std::size_t TIMES = 500'000;
    const std::string braces = "function f()" + std::string(TIMES, '{');
    // No brace is closed, so the depth climbs to 500,000 and the scan stops at the given end.
    EXPECT_EQ(scan::skip_brace_block(braces, braces.size(), 0), (BraceBlock{false, braces.size()}));
    // The first candidate, right after the first semicolon, already has more than 20 bytes behind
    // it, so the answer is 1.
    EXPECT_EQ(scan::find_clean_code_suffix(repeated(";define(", TIMES)), 1u);
    EXPECT_FALSE(scan::has_meaningful_suffix(repeated("/**/", TIMES)));
    // The backslash escapes the second quote of the first piece, so that string closes only at the
    // quote that opens the next piece.
    EXPECT_EQ(scan::find_top_level_close_tag(repeated("'\\'", TIMES)), std::nullopt);
    // The first "#" opens a comment, and with no newline to end it the whole text is removed.
    EXPECT_EQ(scan::strip_block_comments(repeated("#", TIMES)), "");
    EXPECT_EQ(scan::find_trailing_comment(repeated(";", TIMES)), std::nullopt);
}

}  // namespace text_scan_test
