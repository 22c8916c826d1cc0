/*
 * Checks how signatures reach code hidden inside eval and base64 blocks, and that a hit replaces
 * the block as a whole or leaves the bytes alone. The table sends full inputs through
 * clean_content, while the later tests call the block helpers directly with a compiled pattern.
 * Those helpers edit the string they are given in place and report through their return value, so
 * the tests check both the answer and the string afterwards. A block that is turned down must come
 * back byte for byte.
 */
#include "purivo/clean_blocks.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pcre2_utils/pcre2_utils.hpp"
#include "purivo/clean.hpp"
#include "purivo/clean_test_support.hpp"
#include "support/deflate.hpp"
#include "utils/base64.hpp"

namespace purivo_clean_test {

namespace clean = purivo::clean;

// Wraps the core in the given number of eval layers from the inside out, each layer's code opened
// by a PHP tag and after_tag. The table adds the outermost layer itself, so a depth of 19 makes 20
// layers in the input.
std::string nested_payload(int depth, std::string_view core, std::string_view after_tag = " ") {
    std::string code(core);
    for (int i = 0; i < depth; ++i) code = "<?php" + std::string(after_tag) + eval_b64(code);
    return code;
}

struct BlockCase {
    std::string name;
    std::string input;
    std::optional<std::string> expected;  // absent: left as it was
    // Set where the signature is seen in some view of the input and yet nothing is edited, which
    // the outcome keeps apart from no match at all.
    bool matched_unchanged = false;
};

class EncodedBlockTable : public ::testing::TestWithParam<BlockCase> {};

TEST_P(EncodedBlockTable, ReplacesTheWholeBlock) {
    const BlockCase& c = GetParam();
    // The pattern reads plain code, which the base64 text of the inputs does not contain, so a hit
    // shows that the block was decoded first.
    const auto sigs = load_set({{.id = "B", .pattern = R"(system\(\$_GET\['c'\]\);)", .replacement = "/*x*/"}});
    const auto out = clean::clean_content(c.input, "/w/a.php", sigs, false, false);
    EXPECT_EQ(out.content, c.expected.value_or(c.input));
    EXPECT_EQ(out.matched.size(), c.expected ? 1U : 0U);
    EXPECT_EQ(out.matched_unchanged, c.matched_unchanged);
}

// The text that the table's pattern has to match once decoded; change the two together.
const std::string BAD_CODE = "system($_GET['c']);";

// Nineteen nested layers plus the outer one make 20 and are still replaced; 22 plus one make 23
// and are left. The block's semicolon is optional: the second row cuts off the last character and
// expects the same output. With two blocks, the harmless first one must survive in its encoded
// form.
INSTANTIATE_TEST_SUITE_P(
    Engine, EncodedBlockTable,
    ::testing::Values(
        BlockCase{"PlainBlockWithSemicolon", "<?php " + eval_b64(BAD_CODE) + "\necho 'ok';",
                  "<?php /*x*/\necho 'ok';"},
        BlockCase{"PlainBlockWithoutSemicolon",
                  "<?php " + eval_b64(BAD_CODE).substr(0, eval_b64(BAD_CODE).size() - 1) + "\necho 'ok';",
                  "<?php /*x*/\necho 'ok';"},
        BlockCase{"DoubleQuotedLiteral", "<?php " + eval_b64(BAD_CODE, "\"") + "\necho 'ok';",
                  "<?php /*x*/\necho 'ok';"},
        BlockCase{"GzinflateBlock",
                  "<?php eval(gzinflate(base64_decode('" + utils::base64::encode(support::deflate_bytes(BAD_CODE)) +
                      "')));\necho 'ok';",
                  "<?php /*x*/\necho 'ok';"},
        BlockCase{"GzuncompressBlock",
                  "<?php eval(gzuncompress(base64_decode('" +
                      utils::base64::encode(support::deflate_bytes(BAD_CODE, {.window_bits = 15})) +
                      "')));\necho 'ok';",
                  "<?php /*x*/\necho 'ok';"},
        BlockCase{"OnlyTheSecondOfTwoBlocksMatches",
                  "<?php " + eval_b64("echo 'harmless code';") + "\n" + eval_b64(BAD_CODE) + "\necho 'ok';",
                  "<?php " + eval_b64("echo 'harmless code';") + "\n/*x*/\necho 'ok';"},
        BlockCase{"NestedLayersToTheDepthLimit", "<?php " + eval_b64(nested_payload(19, BAD_CODE)) + "\necho 1;",
                  "<?php /*x*/\necho 1;"},
        BlockCase{"TooDeeplyNestedIsLeft", "<?php " + eval_b64(nested_payload(22, BAD_CODE)) + "\necho 1;",
                  std::nullopt},
        BlockCase{"TwoBlanksAfterTheInnerTagAreNotUnwrapped",
                  "<?php " + eval_b64(nested_payload(1, BAD_CODE, "  ")) + "\necho 1;", std::nullopt, true}),
    [](const ::testing::TestParamInfo<BlockCase>& param_info) { return param_info.param.name; });

TEST(EncodedBlocks, GotoViewShareDecidesEmptying) {
    auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    auto code = pcre2_utils::Pcre2Code::create("x+", true, true, true, false);
    ASSERT_TRUE(code);
    // The match covers 500 of 1000 bytes, exactly half of the view, and that is enough to empty
    // the string.
    const std::string view = std::string(500, 'x') + std::string(500, '-');
    std::string w = "file";
    EXPECT_TRUE(clean::try_goto_block_replacement(w, *code, view, ctx));
    EXPECT_EQ(w, "");
    w = "file";
    // Dropping one x and adding a dash keeps the length at 1000 but leaves 499 bytes matched, just
    // under half, so the string stays.
    EXPECT_FALSE(clean::try_goto_block_replacement(w, *code, view.substr(1) + "-", ctx));
    EXPECT_EQ(w, "file");
}

// A match that only shows once the block is decoded in place, reaching from the
// file's own code into the block: the raw code it covers and the whole block go, the
// rest of the file keeps its bytes (not the normalised form the match was seen in).
TEST(EncodedBlocks, MatchReachingIntoABlockEditsTheRawBytes) {
    auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    auto code = pcre2_utils::Pcre2Code::create(R"(\$a=1;system\()", true, true, true, false);
    ASSERT_TRUE(code);
    std::string w = "<?php  $a = 1; " + eval_b64(BAD_CODE) + "\necho  'ok'; // note";
    EXPECT_TRUE(clean::try_base64_block_replacement(w, *code, "/*x*/", ctx, false));
    // The match begins at $a, so both blanks after the open tag stay.
    EXPECT_EQ(w, "<?php  /*x*/\necho  'ok'; // note");

    // A kept group comes back as the file's own bytes; one that lies in the decoded
    // code has none, and the block is left alone.
    auto keep = pcre2_utils::Pcre2Code::create(R"((\$a=1;)system\()", true, true, true, false);
    auto keep_decoded = pcre2_utils::Pcre2Code::create(R"((system)\(\$_GET)", true, true, true, false);
    ASSERT_TRUE(keep && keep_decoded);
    const std::string input = "<?php  $a = 1; " + eval_b64(BAD_CODE) + "\necho  'ok';";
    w = input;
    EXPECT_TRUE(clean::try_base64_block_replacement(w, *keep, "$1", ctx, false));
    EXPECT_EQ(w, "<?php  $a = 1;\necho  'ok';");
    // The call before this one edited w, so the refusal has to start from fresh input.
    w = input;
    EXPECT_FALSE(clean::try_base64_block_replacement(w, *keep_decoded, "/*$1*/", ctx, false));
    EXPECT_EQ(w, input);
}

TEST(EncodedBlocks, MalformedBlocksAreSkipped) {
    auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    auto code = pcre2_utils::Pcre2Code::create("system", true, true, true, false);
    ASSERT_TRUE(code);
    const std::string payload = utils::base64::encode("system('x');");
    // Raw deflate data, so the row that uses it is malformed only by its missing parenthesis.
    const std::string raw_payload = utils::base64::encode(support::deflate_bytes("system('x');"));
    // The searched word sits behind two million filler bytes that compress to a short payload, so
    // the row turns on the inflated size and not on the length of the literal.
    const std::string huge = utils::base64::encode(support::deflate_bytes(std::string(2'000'000, 'a') + "system"));
    for (const std::string& w0 : {
             std::string("eval(base64_decode('c3lzdGVtAA')); "),       // 10 characters
             "eval(base64_decode(`" + payload + "`));",               // backtick
             "eval(gzinflate(base64_decode('" + raw_payload + "'));", // two closing parentheses
             "eval(gzinflate(base64_decode('" + huge + "')));",       // inflates too far
         }) {
        // The helper edits its argument, so each row works on a copy and is compared with the
        // original.
        std::string w = w0;
        EXPECT_FALSE(clean::try_base64_block_replacement(w, *code, "", ctx, false)) << w0.substr(0, 40);
        EXPECT_EQ(w, w0);
    }
}

}  // namespace purivo_clean_test
