/*
 * Feeds PHP text to the separate rewriting stages, to the decoder of remaining eval chains and to
 * the whole pipeline, and compares the output with the text expected. The stages share one
 * signature, from string_view to string, so a single parameterized test body serves all their
 * tables. In many cases input and expectation are equal: they mark where a rewrite must hold back
 * because it would change the meaning of the code. Encoded payloads are built here from plain text
 * with small helpers, which keeps the expected output readable. The plain tests towards the end
 * cover limits, very repetitive input, the search and comment helpers, and the stages run
 * together.
 */
#include "deobfuscator/postprocess.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/deflate.hpp"
#include "utils/base64.hpp"

namespace pp = deobfuscator::postprocess;

namespace postprocess_test {

namespace stages = pp::stages;
using StageFn = std::string (*)(std::string_view);

// One row of a stage table. The name becomes part of the test's name, for which GoogleTest accepts
// no blanks or punctuation and no duplicates within one instantiation.
struct StageCase {
    std::string name;
    StageFn stage;
    std::string input;
    std::string expected;
};

// ROT13 is its own inverse, so this encodes what the stage decodes: "n" is 13, and (13 + 13) % 26
// = 0 gives "a". Bytes other than ASCII letters pass unchanged, which lets it run over binary
// deflate output too.
std::string rot13_text(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>('a' + (c - 'a' + 13) % 26);
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>('A' + (c - 'A' + 13) % 26);
    }
    return s;
}

std::string b64(std::string_view bytes) { return utils::base64::encode(bytes); }

// A text of `size` bytes with eight comments at its start: dense enough for the
// comment rule once it is 400 bytes long.
const std::string COMMENT_RUN = "/**//**//**//**//**//**//**//**/";

std::string comment_heavy(std::size_t size, std::string_view code) {
    std::string text = "<?php " + COMMENT_RUN + " " + std::string(code) + "\n";
    // The max means that padding is only ever added: code longer than `size` is not cut off.
    text.resize(std::max(size, text.size()), ' ');
    return text;
}

// The same text after the comments went, with `code` written as `rewritten`.
std::string comment_free(std::size_t size, std::string_view code, std::string_view rewritten) {
    // The terms are "<?php " (6), the comments, a space, the code and the line feed. The padding
    // follows from the original `code`, not from `rewritten`, because folding shortens the text
    // without adding blanks. `size` must be at least the sum, or the unsigned subtraction wraps
    // round. For 400 and the 8 bytes of $a='\''; it is 400 - (6 + 32 + 1 + 8 + 1) = 352.
    const std::size_t padding = size - (6 + COMMENT_RUN.size() + 1 + code.size() + 1);
    // Two blanks follow the tag: the one before the comments and the one after them, now side by
    // side.
    return "<?php  " + std::string(rewritten) + "\n" + std::string(padding, ' ');
}

// The fixture holds no state; each instantiation below adds the rows of one stage under its own
// prefix.
class PostprocessStageTable : public ::testing::TestWithParam<StageCase> {};

std::string stage_case_name(const ::testing::TestParamInfo<StageCase>& param_info) {
    return param_info.param.name;
}

TEST_P(PostprocessStageTable, RewritesAsExpected) {
    const StageCase& c = GetParam();
    // The whole text is compared, so a change outside the targeted form fails the case as well.
    EXPECT_EQ(c.stage(c.input), c.expected);
}

// The 60 blanks put the second tag beyond the distance at which a repeated tag is kept. Its "\r\n"
// is expected to go with it, as PHP itself swallows one line end after a tag only when closing,
// but here "echo 2;" must follow the blanks directly.
const std::string SECOND_TAG_FAR = "<?php echo 1;" + std::string(60, ' ') + "<?php\r\necho 2;";

// The rows for 399 and 400 bytes pin the length from which the rule applies. Two-character pieces
// join, as in 'ev' . 'al' . 'xy' to 'evalxy', but one piece of three characters keeps its chain as
// written, although the comments still go. Only single-quoted pieces inside PHP code are joined:
// in "a".'b'.'c' the double-quoted start stays and the rest becomes 'bc'.
INSTANTIATE_TEST_SUITE_P(
    CommentHeavy, PostprocessStageTable,
    ::testing::Values(
        StageCase{"ShortTextIsLeft", stages::fold_comment_heavy, comment_heavy(399, "$a='ev'.'al';"),
                  comment_heavy(399, "$a='ev'.'al';")},
        StageCase{"DenseTextIsStrippedAndFolded", stages::fold_comment_heavy,
                  comment_heavy(400, "$a='ev' . 'al' . 'xy';"),
                  comment_free(400, "$a='ev' . 'al' . 'xy';", "$a='evalxy';")},
        StageCase{"ChainWithALongPieceStays", stages::fold_comment_heavy, comment_heavy(400, "$a='ev'.'als';"),
                  comment_free(400, "$a='ev'.'als';", "$a='ev'.'als';")},
        StageCase{"LonePieceAndEscapesStay", stages::fold_comment_heavy, comment_heavy(400, "$a='\\'';"),
                  comment_free(400, "$a='\\'';", "$a='\\'';")},
        StageCase{"SparseCommentsAreLeft", stages::fold_comment_heavy,
                  "<?php /*a*/ /*b*/ " + std::string(400, ' ') + "/*c*/",
                  "<?php /*a*/ /*b*/ " + std::string(400, ' ') + "/*c*/"},
        StageCase{"DoubleQuotedAndHtmlAreCopied", stages::fold_comment_heavy,
                  "<p>'a'.'b'</p><?php " + COMMENT_RUN + " $x=\"a\".'b'.'c';" + std::string(400, ' '),
                  "<p>'a'.'b'</p><?php  $x=\"a\".'bc';" + std::string(400, ' ')}),
    stage_case_name);

// A repeated tag is redundant only while PHP mode is still open. After "?>" it is needed to enter
// PHP again, and inside a string it is data. The stage also leaves a text alone that doesn't begin
// with an opening tag, here because of the leading "x".
INSTANTIATE_TEST_SUITE_P(
    OpenTags, PostprocessStageTable,
    ::testing::Values(StageCase{"FarSecondTagIsDropped", stages::drop_repeated_open_tags, SECOND_TAG_FAR,
                                "<?php echo 1;" + std::string(60, ' ') + "echo 2;"},
                      StageCase{"TagAfterCloseStays", stages::drop_repeated_open_tags,
                                "<?php echo 1; ?>" + std::string(60, ' ') + "<?php\necho 2;",
                                "<?php echo 1; ?>" + std::string(60, ' ') + "<?php\necho 2;"},
                      StageCase{"NearTagStays", stages::drop_repeated_open_tags, "<?php   <?php echo 2;",
                                "<?php   <?php echo 2;"},
                      StageCase{"TagAfterAStatementWithin50Stays", stages::drop_repeated_open_tags,
                                "<?php echo 1;" + std::string(30, ' ') + "<?php x();",
                                "<?php echo 1;" + std::string(30, ' ') + "<?php x();"},
                      StageCase{"TagInAStringStays", stages::drop_repeated_open_tags,
                                "<?php $s = '" + std::string(60, ' ') + "<?php';",
                                "<?php $s = '" + std::string(60, ' ') + "<?php';"},
                      StageCase{"TextWithoutOpeningTagIsLeft", stages::drop_repeated_open_tags,
                                "x" + SECOND_TAG_FAR, "x" + SECOND_TAG_FAR}),
    stage_case_name);

// An escape is decoded only if the character can stand in double quotes without changing the
// literal: \x22 would end it and \x7b could open an interpolation. Hex takes at most two digits,
// so "\x41B" is "A" and then "B". Octal wraps at a byte: \501 is 5 * 64 + 1 = 321, and 321 - 256 =
// 65 is "A"; \351 is 233, the byte 0xE9.
INSTANTIATE_TEST_SUITE_P(
    Escapes, PostprocessStageTable,
    ::testing::Values(
        StageCase{"HexLetter", stages::decode_string_escapes, R"($a = "\x41B";)", R"($a = "AB";)"},
        StageCase{"HexQuoteAndBraceStay", stages::decode_string_escapes, R"($a = "\x22\x7b";)", R"($a = "\x22\x7b";)"},
        StageCase{"OctalLetter", stages::decode_string_escapes, R"($a = "\101";)", R"($a = "A";)"},
        StageCase{"OctalLineFeedStays", stages::decode_string_escapes, R"($a = "\12";)", R"($a = "\12";)"},
        StageCase{"OctalModulo256", stages::decode_string_escapes, R"($a = "\501";)", R"($a = "A";)"},
        StageCase{"HighByteFromOctal", stages::decode_string_escapes, R"($a = "\351";)", "$a = \"\xE9\";"},
        // A decoded "$" would turn the literal into an interpolation of $var.
        StageCase{"HexDollarStays", stages::decode_string_escapes, R"($a = "\x24var";)", R"($a = "\x24var";)"},
        StageCase{"OctalDollarStays", stages::decode_string_escapes, R"($a = "\044var";)", R"($a = "\044var";)"},
        StageCase{"SingleQuotedUnchanged", stages::decode_string_escapes, R"($a = '\x41';)", R"($a = '\x41';)"},
        StageCase{"CommentsUnchanged", stages::decode_string_escapes, "// \"\\x41\"\n# \"\\x41\"\n/* \"\\x41\" */",
                  "// \"\\x41\"\n# \"\\x41\"\n/* \"\\x41\" */"},
        StageCase{"EscapedBackslashStays", stages::decode_string_escapes, R"("\\x41")", R"("\\x41")"}),
    stage_case_name);

// The result is a single-quoted literal, so chr(39) stays, as its quote would end it. Numbers wrap
// as in PHP: 321 % 256 = 65. Calls in double-quoted text are rewritten too, and there chr(34) must
// stay because a bare double quote would close the surrounding string.
INSTANTIATE_TEST_SUITE_P(
    Chr, PostprocessStageTable,
    ::testing::Values(StageCase{"Letter", stages::inline_chr_calls, "$a = chr(65);", "$a = 'A';"},
                      StageCase{"SpacesAndCase", stages::inline_chr_calls, "$a = CHR( 65 );", "$a = 'A';"},
                      StageCase{"SingleQuoteStays", stages::inline_chr_calls, "$a = chr(39);", "$a = chr(39);"},
                      StageCase{"Modulo256", stages::inline_chr_calls, "$a = chr(321);", "$a = 'A';"},
                      StageCase{"InsideDoubleQuotes", stages::inline_chr_calls, "\"chr(65)\"", "\"'A'\""},
                      StageCase{"DoubleQuoteInDoubleQuotesStays", stages::inline_chr_calls, "\"chr(34)\"",
                                "\"chr(34)\""},
                      StageCase{"InsideSingleQuotesStays", stages::inline_chr_calls, "'chr(65)'", "'chr(65)'"},
                      StageCase{"NotANumberStays", stages::inline_chr_calls, "chr($x);", "chr($x);"}),
    stage_case_name);

// Single quotes are the normal form of the result. A decoded single quote switches it to double
// quotes, where the backslash needs escaping: 27 61 5c is a quote, "a" and a backslash, written
// "'a\\". Digits that are odd in number or not hex leave the call as it was.
INSTANTIATE_TEST_SUITE_P(
    Hex2bin, PostprocessStageTable,
    ::testing::Values(
        StageCase{"Decoded", stages::inline_hex2bin_calls, "$a = hex2bin('6576616c');", "$a = 'eval';"},
        StageCase{"BlanksAndDoubleQuotes", stages::inline_hex2bin_calls, "$a = hex2bin ( \"4142\" ) ;",
                  "$a = 'AB' ;"},
        StageCase{"OddLengthStays", stages::inline_hex2bin_calls, "$a = hex2bin('6');", "$a = hex2bin('6');"},
        StageCase{"NotHexStays", stages::inline_hex2bin_calls, "$a = hex2bin('zz');", "$a = hex2bin('zz');"},
        StageCase{"QuoteGivesDoubleQuotes", stages::inline_hex2bin_calls, "hex2bin('27615c')", R"("'a\\")"},
        // In double quotes a bare "$" would interpolate.
        StageCase{"DollarEscapedInDoubleQuotes", stages::inline_hex2bin_calls, "hex2bin('272476')", R"("'\$v")"},
        StageCase{"DollarPlainInSingleQuotes", stages::inline_hex2bin_calls, "hex2bin('2476')", "'$v'"}),
    stage_case_name);

// Only double quotes interpret \x escapes. In single quotes the escaped form would be twelve
// literal characters, so there, and outside strings, the three raw bytes stay.
INSTANTIATE_TEST_SUITE_P(
    ByteOrderMarks, PostprocessStageTable,
    ::testing::Values(StageCase{"InDoubleQuotes", stages::escape_byte_order_marks, "\"a\xEF\xBB\xBF\"",
                                R"("a\xEF\xBB\xBF")"},
                      StageCase{"OutsideStays", stages::escape_byte_order_marks, "\xEF\xBB\xBF<?php '\xEF\xBB\xBF'",
                                "\xEF\xBB\xBF<?php '\xEF\xBB\xBF'"}),
    stage_case_name);

// The eval takes the place of the assignment, and the later call is removed with its semicolon,
// which leaves its line empty. Both must match before either is touched: a parameter list or a
// call with arguments leaves the whole text alone. The name has to match in full, so $ff() is no
// call of $f, while a blank before the parentheses is allowed.
INSTANTIATE_TEST_SUITE_P(
    CreateFunction, PostprocessStageTable,
    ::testing::Values(
        StageCase{"Unwrapped", stages::unwrap_create_function,
                  "$f = create_function('', 'echo (1);');\n$x = 1;\n$f();\necho 2;",
                  "eval('echo (1);');\n$x = 1;\n\necho 2;"},
        StageCase{"NonEmptyFirstArgumentStays", stages::unwrap_create_function,
                  "$f = create_function('$a', 'echo 1;');\n$f();", "$f = create_function('$a', 'echo 1;');\n$f();"},
        StageCase{"CallWithArgumentsStays", stages::unwrap_create_function,
                  "$f = create_function('', 'echo 1;');\n$f(2);", "$f = create_function('', 'echo 1;');\n$f(2);"},
        StageCase{"LongerNameIsNotTheCall", stages::unwrap_create_function,
                  "$f = create_function(\"\", 'echo 1;'); $ff(); $f ();", "eval('echo 1;'); $ff(); "}),
    stage_case_name);

// The quotes are replaced along with the path, since __FILE__ inside quotes would be ordinary text
// and not the constant.
INSTANTIATE_TEST_SUITE_P(
    FileConstant, PostprocessStageTable,
    ::testing::Values(StageCase{"BothQuotes", stages::restore_file_constant,
                                "include '/tmp/file.php'; f(\"/tmp/file.php\");", "include __FILE__; f(__FILE__);"},
                      StageCase{"BareNameStays", stages::restore_file_constant, "x /tmp/file.php x",
                                "x /tmp/file.php x"}),
    stage_case_name);

// The blanks between "?>" and the dangling tag go as well. After code without a closing tag the
// text stays, and the tag is matched in lower case only.
INSTANTIATE_TEST_SUITE_P(
    TrailingTag, PostprocessStageTable,
    ::testing::Values(StageCase{"AfterClose", stages::drop_trailing_open_tag, "<?php echo 1; ?>\n<?php\n",
                                "<?php echo 1; ?>"},
                      StageCase{"AloneBecomesEmpty", stages::drop_trailing_open_tag, " <?php ", ""},
                      StageCase{"ShortTagAfterClose", stages::drop_trailing_open_tag, "a ?> <?", "a ?>"},
                      StageCase{"AfterCodeStays", stages::drop_trailing_open_tag, "echo 1; <?php", "echo 1; <?php"},
                      StageCase{"CaseSensitive", stages::drop_trailing_open_tag, "?> <?PHP", "?> <?PHP"}),
    stage_case_name);

// Has no stage pointer, unlike StageCase, because every row runs the same function.
struct EvalCase {
    std::string name;
    std::string input;
    std::string expected;
};

class InlineEvalTable : public ::testing::TestWithParam<EvalCase> {};

std::string eval_case_name(const ::testing::TestParamInfo<EvalCase>& param_info) { return param_info.param.name; }

TEST_P(InlineEvalTable, DecodesRemainingChains) {
    EXPECT_EQ(pp::inline_decode_remaining_evals(GetParam().input), GetParam().expected);
}

// Ends in its own semicolon, as the decoded code replaces the whole eval statement including the
// semicolon after it.
const std::string PAYLOAD = "echo 'decoded payload';";

// Layers are undone from the inside out: Rot13ThenInflate is deflated, rotated and then
// base64-encoded here, so decoding runs base64, ROT13, inflate. The window_bits of 15 gives the
// stream the zlib wrapper that gzuncompress expects, where gzinflate takes raw deflate. A payload
// held in a variable is used only if its assignment is found, and that assignment then goes
// together with its line end. If a layer fails to decode, the chain keeps its text.
INSTANTIATE_TEST_SUITE_P(
    Stage9, InlineEvalTable,
    ::testing::Values(
        EvalCase{"PlainBase64", "<?php eval(base64_decode('" + b64(PAYLOAD) + "')); x();", "<?php " + PAYLOAD + " x();"},
        EvalCase{"WithoutSemicolon", "<?php eval(base64_decode(\"" + b64(PAYLOAD) + "\"))?>",
                 "<?php " + PAYLOAD + "?>"},
        EvalCase{"Gzinflate", "eval(gzinflate(base64_decode('" + b64(support::deflate_bytes(PAYLOAD)) + "')));",
                 PAYLOAD},
        EvalCase{"Gzuncompress",
                 "eval(gzuncompress(base64_decode('" + b64(support::deflate_bytes(PAYLOAD, {.window_bits = 15})) +
                     "')));",
                 PAYLOAD},
        EvalCase{"Rot13", "eval(str_rot13(base64_decode('" + b64(rot13_text(PAYLOAD)) + "')));", PAYLOAD},
        EvalCase{"Rot13ThenInflate",
                 "eval(gzinflate(str_rot13(base64_decode('" + b64(rot13_text(support::deflate_bytes(PAYLOAD))) +
                     "'))));",
                 PAYLOAD},
        EvalCase{"VariableArgument", "$p = '" + b64(PAYLOAD) + "';\r\nx(); eval(base64_decode($p)); y();",
                 "x(); " + PAYLOAD + " y();"},
        EvalCase{"VariableWithoutAssignmentStays", "x(); eval(base64_decode($p)); y();",
                 "x(); eval(base64_decode($p)); y();"},
        EvalCase{"InsideAStringStays", "$s = 'eval(base64_decode(\\'" + b64(PAYLOAD) + "\\'));';",
                 "$s = 'eval(base64_decode(\\'" + b64(PAYLOAD) + "\\'));';"},
        EvalCase{"NotBase64Stays", "eval(base64_decode('!!!!'));      ", "eval(base64_decode('!!!!'));      "},
        EvalCase{"BrokenStreamStays", "eval(gzinflate(base64_decode('" + b64("not deflate") + "')));",
                 "eval(gzinflate(base64_decode('" + b64("not deflate") + "')));"}),
    eval_case_name);

TEST(InlineEvals, StopsAfterTwentyChains) {
    std::string text;
    // The decoded "f();" holds no further eval, so each chain uses up exactly one of the twenty
    // replacements and the 21st is left encoded.
    for (int i = 0; i < 21; ++i) text += "eval(base64_decode('" + b64("f();") + "'));";
    std::string expected;
    for (int i = 0; i < 20; ++i) expected += "f();";
    expected += "eval(base64_decode('" + b64("f();") + "'));";
    EXPECT_EQ(pp::inline_decode_remaining_evals(text), expected);
}

TEST(InlineEvals, OversizedPayloadIsNotInserted) {
    // One byte over the limit. A run of equal letters deflates to very little, so the size of the
    // encoded text gives no hint of the decoded size.
    const std::string big(stages::MAX_INLINE_DECODED + 1, 'a');
    const std::string text = "eval(gzinflate(base64_decode('" + b64(support::deflate_bytes(big)) + "')));";
    EXPECT_EQ(pp::inline_decode_remaining_evals(text), text);
    EXPECT_FALSE(stages::inflate_raw(support::deflate_bytes(big)));
    EXPECT_EQ(stages::inflate_raw(support::deflate_bytes("abc")), "abc");
    // Raw deflate data lacks the zlib header, so the zlib reader has to refuse what the raw reader
    // accepts.
    EXPECT_FALSE(stages::inflate_zlib(support::deflate_bytes("abc")));
    // A stream cut after 20 bytes gives no result at all, not the part that was decoded up to
    // there.
    EXPECT_FALSE(stages::inflate_raw(support::deflate_bytes(std::string(100'000, 'x')).substr(0, 20)));
}

// Texts made of many forms that each fail only at the end of the text: every stage
// still gives up on them in one pass instead of a search per occurrence.
TEST(PostprocessDeobResult, ManyFailingFormsAreLeftAsTheyAre) {
    std::string unassigned;
    std::string unclosed;
    std::string tags = "<?php ";
    std::string names;
    for (int i = 0; i < 100'000; ++i) {
        // Each variable has a different name, so the answer to one search for an assignment is of
        // no use for the next.
        unassigned += "eval(base64_decode($v" + std::to_string(i) + "));";
        unclosed += "$f=create_function('',(";
        tags += "x();<?php ";
        names += "'/tmp/file.php'";
    }
    // No time is measured: a search of the whole text per occurrence would show only as a very
    // long run.
    EXPECT_EQ(pp::postprocess_deob_result(unassigned), unassigned);
    EXPECT_EQ(pp::postprocess_deob_result(unclosed), unclosed);
    // The repeated tags start at offsets 10, 20, 30 and so on. The first five, up to offset 50,
    // are near enough to stay; from offset 60 on each loses its five bytes, while the blank after
    // it remains.
    EXPECT_EQ(stages::drop_repeated_open_tags(tags).size(), tags.size() - 5 * (100'000 - 5));
    // A quoted path has 15 bytes and __FILE__ has 8, so each replacement saves 7.
    EXPECT_EQ(stages::restore_file_constant(names).size(), names.size() - 7 * 100'000);
}

// The result is the offset of the "$": in "$fa(); $f()" the longer name is passed over and the
// match begins at 7. A call counts only with empty, closed parentheses, so "$f(1)", a bare "$f"
// and an unfinished "$f(" give nullopt.
TEST(FindVarCall, FirstCallOfThatName) {
    EXPECT_EQ(pp::find_var_call("x $f ();", "$f"), 2U);
    EXPECT_EQ(pp::find_var_call("$fa(); $f()", "$f"), 7U);
    EXPECT_EQ(pp::find_var_call("$f(1); $f", "$f"), std::nullopt);
    EXPECT_EQ(pp::find_var_call("$f(", "$f"), std::nullopt);
}

// A line comment ends before its line break, "\r\n" included, so lines stay apart. It also ends
// before "?>", as in PHP, because the tag still closes the code. A block comment that is never
// closed runs to the end of the text.
TEST(StripComments, KeepsStringsAndLineBreaks) {
    EXPECT_EQ(stages::strip_comments("a/* x */b // y\nc # z\r\n'/* s */' \"# t\""), "ab \nc \r\n'/* s */' \"# t\"");
    EXPECT_EQ(stages::strip_comments("<?php // c ?>x"), "<?php ?>x");
    EXPECT_EQ(stages::strip_comments("a /* open"), "a ");
}

TEST(PostprocessDeobResult, RunsTheStagesInOrder) {
    // Escapes decoded before the chr calls; the hex2bin literal, the fake file name and
    // the eval chain all rewritten; the trailing tag dropped.
    const std::string in = "<?php $a = \"\\x41\" . chr(66) . hex2bin('43'); include '/tmp/file.php'; eval(base64_decode('" +
                           b64("g();") + "')); ?>\n<?php\n";
    // The three literals remain separate pieces: joining them is part of the comment-heavy rule,
    // which needs 400 bytes and many comments.
    EXPECT_EQ(pp::postprocess_deob_result(in),
              "<?php $a = \"A\" . 'B' . 'C'; include __FILE__; g(); ?>");
    EXPECT_EQ(pp::postprocess_deob_result(""), "");
    EXPECT_EQ(pp::postprocess_deob_result("<?php echo 1;"), "<?php echo 1;");
    // A "$" never comes out of an escape.
    EXPECT_EQ(pp::postprocess_deob_result(R"(<?php echo "\x24x\44y";)"), R"(<?php echo "\x24x\44y";)");
}

}  // namespace postprocess_test
