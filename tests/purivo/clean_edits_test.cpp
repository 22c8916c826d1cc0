#include "purivo/clean_edits.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pcre2_utils/pcre2_utils.hpp"

namespace purivo_clean_test {

namespace clean = purivo::clean;

TEST(EditPrimitives, ExpandBackreferences) {
    const pcre2_utils::GroupList groups = {std::string("whole"), std::string("X")};
    EXPECT_EQ(clean::expand_backreferences("a$1b$9c", groups), "aXbc");
    EXPECT_EQ(clean::expand_backreferences("$", groups), "$");
    EXPECT_EQ(clean::expand_backreferences("$a", groups), "$a");
    EXPECT_EQ(clean::expand_backreferences("$12", groups), "X2");
    EXPECT_EQ(clean::expand_backreferences("$$1", groups), "$X");
    EXPECT_EQ(clean::expand_backreferences("[$0]", groups), "[whole]");
}

TEST(EditPrimitives, ReplacementKeepsSerializedLengths) {
    const std::string text = R"(s:10:"xx bad yyy";)";
    const std::size_t at = text.find("bad");
    EXPECT_EQ(clean::apply_replacement(text, "ok", at, at + 3, false), R"(s:9:"xx ok yyy";)");
    EXPECT_EQ(clean::apply_replacement(text, "", at, at + 3, false), R"(s:7:"xx  yyy";)");
    EXPECT_EQ(clean::apply_replacement("xx bad yyy", "ok", 3, 6, false), "xx ok yyy");
    EXPECT_EQ(clean::apply_replacement("a\nb mid b\nc\n", "R", 4, 6, true), "a\nc\n");
    EXPECT_EQ(clean::apply_replacement("a\nb mid", "R", 4, 6, true), "a\n");
    // A match that takes its line's line feed removes that line and not the next.
    EXPECT_EQ(clean::apply_replacement("a\nb mid\nc\n", "R", 2, 8, true), "a\nc\n");
    EXPECT_EQ(clean::apply_replacement("a\nb\n", "R", 2, 4, true), "a\n");
}

TEST(EditPrimitives, ClearSerializedValue) {
    EXPECT_EQ(clean::clear_serialized_value(R"(x;s:5:"hello";)", 8), R"(x;s:0:"";)");
    EXPECT_EQ(clean::clear_serialized_value(R"(s:5:\"hello\";)", 8), R"(s:0:\"\";)");
    EXPECT_EQ(clean::clear_serialized_value(R"(s:5:"hello";)", 2), std::nullopt);
    EXPECT_EQ(clean::clear_serialized_value("no strings here", 3), std::nullopt);
    // A declared length past the end of the text is not a string.
    EXPECT_EQ(clean::clear_serialized_value(R"(s:99:"hello";)", 8), std::nullopt);
    EXPECT_EQ(clean::clear_serialized_value(R"(s:99999999999999999999999:"hello";)", 30), std::nullopt);
}

std::string serialized_string(const std::string& value) {
    return "s:" + std::to_string(value.size()) + ":\"" + value + "\";";
}

TEST(EditPrimitives, SerializedStringIsTheNearestWhoseLengthHolds) {
    const std::string nested = serialized_string("ab" + serialized_string("xyz") + "cd");
    const auto inner = clean::get_serialized_length(nested, nested.find('y'));
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->declared, 3U);
    const auto outer = clean::get_serialized_length(nested, nested.find('b'));
    ASSERT_TRUE(outer);
    EXPECT_EQ(outer->declared, 14U);
    // A length the text does not bear out (no closing quote and ";" after it) is no string.
    EXPECT_EQ(clean::get_serialized_length(R"(s:4:"abc";x)", 6), std::nullopt);
    EXPECT_EQ(clean::get_serialized_length(R"(s:2:"abc";)", 6), std::nullopt);
    // A string that ended before the position does not hold it.
    EXPECT_EQ(clean::get_serialized_length(R"(s:1:"a";bad)", 9), std::nullopt);
}

TEST(EditPrimitives, ReplacementTouchesOnlyLengthsItCanKeepRight) {
    struct Row {
        std::string text;
        std::string needle;
        std::string replacement;
        std::optional<std::string> checked;  // none: refused
        std::string unchecked;
    };
    const std::vector<Row> rows = {
        // Inside a value: its length and the lengths of the strings around it.
        {serialized_string("ab" + serialized_string("x bad y") + "cd"), "bad", "",
         serialized_string("ab" + serialized_string("x  y") + "cd"),
         serialized_string("ab" + serialized_string("x  y") + "cd")},
        // A declared length the text does not bear out stays as it is.
        {R"(s:99:"x bad y";)", "bad", "", R"(s:99:"x  y";)", R"(s:99:"x  y";)"},
        // Outside every value.
        {R"(s:1:"a";bad)", "bad", "ok", R"(s:1:"a";ok)", R"(s:1:"a";ok)"},
        // Across the end of a value.
        {R"(s:5:"a bad";i:1;)", R"(bad";i)", "", std::nullopt, R"(s:5:"a :1;)"},
        // Into the header.
        {R"(x s:5:"a bad";)", R"(x s:5)", "", std::nullopt, R"(:"a bad";)"},
    };
    for (const auto& row : rows) {
        const auto at = row.text.find(row.needle);
        ASSERT_NE(at, std::string::npos) << row.text;
        const std::size_t end = at + row.needle.size();
        EXPECT_EQ(clean::try_apply_replacement(row.text, row.replacement, at, end, false), row.checked) << row.text;
        EXPECT_EQ(clean::apply_replacement(row.text, row.replacement, at, end, false), row.unchecked) << row.text;
    }
    // Emptying a nested string shortens the one around it by its value.
    const std::string nested = serialized_string("ab" + serialized_string("hello") + "cd");
    EXPECT_EQ(clean::clear_serialized_value(nested, nested.find('e')),
              serialized_string("ab" + serialized_string("") + "cd"));
}

// The old way, one edit at a time: the first occurrence in the text as it now stands,
// until none is left or an edit is refused.
std::string edit_one_by_one(std::string text, const std::string& needle, const std::string& replacement,
                            bool whole_lines, std::size_t& made) {
    made = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle)) {
        auto edited = clean::try_apply_replacement(text, replacement, at, at + needle.size(), whole_lines);
        if (!edited) break;
        text = std::move(*edited);
        ++made;
    }
    return text;
}

std::vector<clean::Replacement> every(const std::string& text, const std::string& needle,
                                      const std::string& replacement) {
    std::vector<clean::Replacement> edits;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
        edits.push_back({at, at + needle.size(), replacement});
    }
    return edits;
}

// One splice gives what the edits one after another gave: every serialized length
// around them right (nested strings and digits that grow or shrink included), whole
// lines removed once, and the first edit that would cut a string stops it there.
TEST(EditPrimitives, ManyEditsInOneSpliceAsOneAfterAnother) {
    struct Row {
        std::string name;
        std::string text;
        std::string needle;
        std::string replacement;
        bool whole_lines = false;
        std::size_t applied;
        bool refused = false;
    };
    const auto escaped = [](const std::string& value) {
        return "s:" + std::to_string(value.size()) + ":\\\"" + value + "\\\";";
    };
    const std::vector<Row> rows = {
        {"SeveralStrings", R"(a:3:{s:1:"a";s:10:"xx bad yyy";s:1:"b";s:3:"bad";s:1:"c";s:8:"bad bad!";})", "bad",
         "", false, 4},
        {"OneStringDigitsShrink", serialized_string("bad" + std::string(9, 'x') + "bad"), "bad", "", false, 2},
        {"OneStringDigitsGrow", serialized_string("X" + std::string(7, 'x') + "X"), "X", "YYYY", false, 2},
        {"NestedDigitsChange",
         serialized_string("ab" + serialized_string("X" + std::string(8, 'x')) + serialized_string("X") + "X"), "X",
         "YY", false, 3},
        {"EscapedDump", "INSERT " + escaped("a <b>x</b> c <b>x</b>") + " END", "<b>x</b>", "", false, 2},
        {"OutsideStrings", R"(bad s:3:"abc"; bad)", "bad", "ok", false, 2},
        {"SecondCutsAString", R"(x bad" s:5:"a bad";i:1;)", R"(bad")", "", false, 1, true},
        {"WholeLines", "keep\nbad one\nbad bad two\nkeep\nlast bad", "bad", "R", true, 4},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto edits = every(row.text, row.needle, row.replacement);
        std::size_t made = 0;
        const std::string expected = edit_one_by_one(row.text, row.needle, row.replacement, row.whole_lines, made);
        const auto splice = clean::apply_replacements(row.text, edits, row.whole_lines);
        EXPECT_EQ(splice.text, expected);
        EXPECT_EQ(splice.applied, row.applied);
        EXPECT_EQ(splice.refused, row.refused);
        if (!row.refused && !row.whole_lines) {
            EXPECT_EQ(made, edits.size());
        }
    }
}

// The work of a splice grows with the text and the edits, not with their product; and
// no edit is made past the meter's bound on steps or on the text's size.
TEST(EditPrimitives, SpliceWorkIsLinearAndBounded) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += serialized_string("bad " + std::to_string(i)) + "\n";
    const auto edits = every(text, "bad", "");
    ASSERT_EQ(edits.size(), 2000U);
    clean::WorkMeter meter;
    const auto all = clean::apply_replacements(text, edits, false, &meter);
    EXPECT_EQ(all.applied, edits.size());
    EXPECT_EQ(all.text.find("bad"), std::string::npos);
    EXPECT_LE(meter.steps(), 4 * text.size()) << "one look at each string, one copy of each byte";

    // Strings nested 300 deep around 300 edits: every edit looks at every string.
    std::string nested;
    for (int i = 0; i < 300; ++i) nested += "bad ";
    for (int i = 0; i < 300; ++i) nested = serialized_string(nested);
    const auto deep = every(nested, "bad", "");
    clean::WorkMeter unbounded;
    EXPECT_EQ(clean::apply_replacements(nested, deep, false, &unbounded).applied, deep.size());
    clean::WorkMeter small(1, clean::WorkMeter::UNBOUNDED);
    const auto some = clean::apply_replacements(nested, deep, false, &small);
    EXPECT_GT(some.applied, 0U);
    EXPECT_LT(some.applied, deep.size()) << "looked at more than once a byte, the steps stop it";
    EXPECT_FALSE(some.refused);
    EXPECT_TRUE(small.stopped());
    std::string one_by_one = nested;
    for (std::size_t i = 0; i < some.applied; ++i) {
        const auto at = one_by_one.find("bad");
        one_by_one = *clean::try_apply_replacement(one_by_one, "", at, at + 3, false);
    }
    EXPECT_EQ(some.text, one_by_one);

    // Each edit grows the text by two bytes.
    auto growing = edits;
    for (auto& edit : growing) edit.text = "worse";
    clean::WorkMeter capped(clean::WorkMeter::UNBOUNDED, text.size() + 10);
    const auto five = clean::apply_replacements(text, growing, false, &capped);
    EXPECT_EQ(five.applied, 5U);
    EXPECT_FALSE(five.refused);
    EXPECT_TRUE(capped.stopped());
    EXPECT_EQ(five.text.size(), text.size() + 10);
}

struct EmptyTagRow {
    std::string name;
    std::string input;
    std::string after_removal;
    bool nothing_left;  // apply_empty_tag_removal's answer
};

TEST(EditPrimitives, EmptyTagRemovalOnPhpHtmlAndJavaScript) {
    const std::vector<EmptyTagRow> rows = {
        {"PhpEmptyBlockBeforeCode", "<?php\n\n?>\n<?php echo 1; ?>", "<?php echo 1; ?>", false},
        {"PhpOnlyComments", "<?php\n// left by the cleaner\n/* x */\n?>\n", "<?php\n// left by the cleaner\n/* x */\n?>\n",
         true},
        {"PhpOpenTagAlone", "\n<?php \n", "", true},
        {"PhpTwoOpenTags", "<?php\n<?php\n", "", true},
        {"HtmlKeepsItsText", "<html><body><?php  ?></body></html>\n", "<html><body></body></html>\n", false},
        {"HtmlCommentIsText", "<!-- c --><? ?>", "<!-- c -->", false},
        {"HtmlLeadingBlanksBeforeATag", "  \n<?= $x ?><p>a</p>", "<?= $x ?><p>a</p>", false},
        {"JavaScriptKeepsItsCode", "var a = 1;<?php\n?>\nalert(a);\n", "var a = 1;\nalert(a);\n", false},
        {"JavaScriptEmptyShortBlock", "<? ?>document.write(1);", "document.write(1);", false},
        {"ByteOrderMarkAndBlanks", "\xEF\xBB\xBF\r\n", "", true},
        {"CloseTagAlone", " ?> ", "", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(clean::remove_empty_php_tags_bytes(row.input), row.after_removal);
        std::string w = row.input;
        EXPECT_EQ(clean::apply_empty_tag_removal(w), row.nothing_left);
        EXPECT_EQ(w, row.nothing_left ? std::string() : row.after_removal);
    }
}

TEST(EditPrimitives, EmptyPhpTags) {
    EXPECT_EQ(clean::remove_empty_php_tags_bytes("a<?php  ?>b<? ?>c"), "abc");
    EXPECT_EQ(clean::remove_empty_php_tags_bytes("  <?php \n "), "");
    EXPECT_EQ(clean::remove_empty_php_tags_bytes("\n\n<?php echo 1;"), "<?php echo 1;");
    EXPECT_EQ(clean::remove_empty_php_tags_bytes("\xEF\xBB\xBF \n"), "");
    std::string w = "<?php /* a */ // b\n ?>";
    EXPECT_TRUE(clean::apply_empty_tag_removal(w));
    EXPECT_EQ(w, "");
    w = "<?php echo 1; ?>";
    EXPECT_FALSE(clean::apply_empty_tag_removal(w));
}

}  // namespace purivo_clean_test
