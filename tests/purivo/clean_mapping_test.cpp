/*
 * Checks the step that carries a match seen in normalised text back to a byte range in the raw
 * file. The search walks the raw bytes while skipping blanks, comments, string joins and escapes
 * that normalising would have resolved, and gives up when it would have to skip too much. The
 * replacing step builds on that range and refuses one that is too short to be believable.
 */
#include "purivo/clean_mapping.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pcre2_utils/pcre2_utils.hpp"
#include "purivo/clean.hpp"

namespace purivo_clean_test {

namespace clean = purivo::clean;

struct MappingCase {
    std::string raw;
    std::string needle;
    std::optional<std::string> found;  // the raw text of the range
};

TEST(Mapping, FindsNormalizedTextInRaw) {
    // Ranges run from the first to the last raw byte that the needle accounts for, so 'a' . 'b' .
    // 'c' yields the inner quotes and dots but not the outer quotes. A very long comment or run of
    // blanks ends the search without a result.
    const std::vector<MappingCase> cases = {
        {"x eval( $x ) ; y", "eval($x);", "eval( $x ) ;"},
        {"x @eval(/* c */$x); y", "eval($x);", "eval(/* c */$x);"},
        {"$v = 'a' . 'b' . 'c';", "abc", "a' . 'b' . 'c"},
        {"\"\\x61bc\"", "abc", "\\x61bc"},
        {"\"\\141bc\"", "abc", "\\141bc"},
        {"%61bc", "abc", "%61bc"},
        {"caf\xE9!", "caf\xC3\xA9!", "caf\xE9!"},
        {"eval(/*" + std::string(20'000, '-') + "*/$x);", "eval($x);", std::nullopt},
        {"eval(" + std::string(300, ' ') + "$x);", "eval( $x);", std::nullopt},
        {"nothing alike", "eval($x);", std::nullopt},
        {"   ", "   ", "   "},
    };
    for (const auto& c : cases) {
        const auto span = clean::find_normalized_text_in_raw(c.raw, c.needle);
        std::optional<std::string> got;
        if (span) got = c.raw.substr(span->first, span->second - span->first);
        EXPECT_EQ(got, c.found) << c.raw.substr(0, 40) << " / " << c.needle;
    }
}

TEST(Mapping, ImplausiblyShortRangeIsNotMapped) {
    auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    auto code = pcre2_utils::Pcre2Code::create(R"(a\s+b)", true, true, true, false);
    ASSERT_TRUE(code);
    clean::MappingBudget budget(clean::DEFAULT_MAPPING_BUDGET);
    int no_progress = 5;
    // Three raw bytes for a view match of nine.
    std::string w = "a b";
    EXPECT_EQ(clean::try_normalized_match_inner(w, *code, "Z", "a       b", ctx, false, no_progress, false, budget),
              clean::MapResult::MatchedNotMappable);
    // A refused range must leave the bytes as they were.
    EXPECT_EQ(w, "a b");
    w = "a  b";
    EXPECT_EQ(clean::try_normalized_match_inner(w, *code, "Z", "a  b", ctx, false, no_progress, false, budget),
              clean::MapResult::Replaced);
    EXPECT_EQ(w, "Z");
    // The counter started at 5: an edit that changes the bytes resets it to 0.
    EXPECT_EQ(no_progress, 0);
    w = "x a b";
    EXPECT_EQ(clean::try_normalized_match_inner(w, *code, "a b", "a b", ctx, false, no_progress, false, budget),
              clean::MapResult::Replaced);
    // Replacing "a b" with "a b" changes nothing, so the counter goes from 0 to 1 although the
    // result is still Replaced.
    EXPECT_EQ(no_progress, 1);
    EXPECT_EQ(clean::try_normalized_match_inner(w, *code, "Z", "no match", ctx, false, no_progress, false, budget),
              clean::MapResult::NoMatch);
}

TEST(Mapping, EscapeParsers) {
    EXPECT_EQ(clean::try_parse_hex_escape("\\x41", 0), (std::pair<unsigned char, std::size_t>{0x41, 4}));
    EXPECT_EQ(clean::try_parse_hex_escape("\\x4z", 0), (std::pair<unsigned char, std::size_t>{0x4, 3}));
    // 0xE9 lies above the ASCII range and is refused; octal 351 below is the same value.
    EXPECT_EQ(clean::try_parse_hex_escape("\\xE9", 0), std::nullopt);
    EXPECT_EQ(clean::try_parse_octal_escape("\\101", 0), (std::pair<unsigned char, std::size_t>{0x41, 4}));
    EXPECT_EQ(clean::try_parse_octal_escape("\\351", 0), std::nullopt);
    EXPECT_EQ(clean::try_parse_url_encoding("%41", 0), (std::pair<unsigned char, std::size_t>{0x41, 3}));
    EXPECT_EQ(clean::try_parse_url_encoding("%4", 0), std::nullopt);
    // From the x at 12 it steps back over two blanks, the comment and one more blank, to the
    // position just after "ab".
    EXPECT_EQ(clean::backtrack_over_whitespace_and_comments("ab /* c */  x", 12), 2U);
    EXPECT_EQ(clean::backtrack_over_whitespace_and_comments("   x", 3), 0U);
}

}  // namespace purivo_clean_test
