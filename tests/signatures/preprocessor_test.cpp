/*
 * Pins the signature preprocessor from four sides: its stored tables, the pattern rewrite, the
 * trace lines that the rewrite logs, and the sort key. The find and replace texts are constants
 * shared by the tests, so a case puts a known fragment between literal characters and expects the
 * matching replacement in its place. The sort key cases reuse them to show where the two functions
 * differ: in the spelling of the quoted fragment each one folds, and in the lower-casing.
 */
#include "signatures/preprocessor.hpp"

#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace {

namespace pp = signatures::preprocessor;

// The tables written again in ordinary escaped literals, so that a backslash lost or
// added in the stored texts shows up as a difference.
struct Pinned {
    std::string_view find;
    std::string_view replace;
    std::size_t find_size;
};

// The length is compared with a counted literal as well, so the same escaping slip made in both
// the table and the pinned text still fails. ASSERT_EQ leaves only this helper, before a shorter
// pinned list could be read past its end; the calling test goes on with its next table.
void expect_table(std::span<const pp::Replacement> table, const std::vector<Pinned>& pinned) {
    ASSERT_EQ(table.size(), pinned.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(table[i].find, pinned[i].find);
        EXPECT_EQ(table[i].find.size(), pinned[i].find_size);
        EXPECT_EQ(table[i].replace, pinned[i].replace);
    }
}

const std::string_view EXACT_FIND = "[a-zA-Z0-9_]+?\\(\\s*[a-zA-Z0-9_]+?=\\s*\\)";
// Starts at the bracket and looks back for a single name character, where the find text begins
// with a lazy run of them.
const std::string_view EXACT_REPLACE = "\\((?<=[a-zA-Z0-9_].)\\s*[a-zA-Z0-9_]++=\\s*\\)";
const std::string_view BACKREF_FIND = "([^\\?\\s])\\({0,1}\\.[\\+\\*]\\){0,1}\\2[a-z]*e";
// Matches from the dot and looks back for the delimiter, with or without an opening bracket. In
// /(.*)/e the match starts at .* and the first branch captures the slash as d. (?J) lets both
// branches use that group name.
const std::string_view BACKREF_REPLACE =
    "(?J)\\.[+*](?<=(?<d>[^\\?\\s])\\(..|(?<d>[^\\?\\s])..)\\)?\\g{d}[a-z]*e";
const std::string_view URL_FIND = "http://.+?/.+?\\.php\\?a";
const std::string_view URL_REPLACE = "http://[^?\\s]++(?<=\\.php)\\?a";
const std::string_view QUOTED_SPACED_FIND = "\\s*['\"]\\{0,1\\}.+?['\"]\\{0,1\\}\\s*";
const std::string_view QUOTED_FIND = "['\"]\\{0,1\\}.+?['\"]\\{0,1\\}";
const std::string_view OPTSIG_QUOTED_SPACED_FIND = "\\s*[\\'\"]{0,1}.+?[\\'\"]{0,1}\\s*";
const std::string_view OPTSIG_QUOTED_FIND = "[\\'\"]{0,1}.+?[\\'\"]{0,1}";
const std::string_view DIGITS_FIND = "^\\\\d\\+&@";
// The lookbehind covers the two characters just matched and the one before them: in 5&@ it spans
// all three and tests the 5.
const std::string_view DIGITS_REPLACE = "&@(?<=\\d..)";

TEST(PreprocessorTables, HoldTheExactTexts) {
    expect_table(pp::EXACT_REPLACEMENTS, {{EXACT_FIND, EXACT_REPLACE, 39}});
    // The longer quoted spelling stands before the shorter one that it contains: its 31 characters
    // are the 25 plus \s* at each end. In the other order the short entry would match first and
    // leave both \s* in the pattern.
    expect_table(pp::STRING_REPLACEMENTS, {
                                              {BACKREF_FIND, BACKREF_REPLACE, 40},
                                              {URL_FIND, URL_REPLACE, 22},
                                              {QUOTED_SPACED_FIND, ".+?", 31},
                                              {QUOTED_FIND, ".+?", 25},
                                          });
    // Order shows in the results: the @* entry comes before the \s* entry, so \s*@*foo loses only
    // its \s* and becomes @*foo.
    expect_table(pp::REGEX_REPLACEMENTS, {
                                             {"\\[a-zA-Z0-9_\\]\\+\\?", "[a-zA-Z0-9_]+", 18},
                                             {DIGITS_FIND, DIGITS_REPLACE, 8},
                                             {"^\\['\"]\\{0,1\\}\\.?", "", 16},
                                             {"^@\\*", "", 4},
                                             {"^\\\\s\\*", "", 6},
                                         });
    expect_table(pp::OPTSIG_STRING_REPLACEMENTS, {
                                                     {BACKREF_FIND, BACKREF_REPLACE, 40},
                                                     {URL_FIND, URL_REPLACE, 22},
                                                     {OPTSIG_QUOTED_SPACED_FIND, ".+?", 29},
                                                     {OPTSIG_QUOTED_FIND, ".+?", 23},
                                                 });
    expect_table(pp::OPTSIG_REGEX_REPLACEMENTS, {{DIGITS_FIND, DIGITS_REPLACE, 8}});
    EXPECT_EQ(pp::LEADING_OPTIONAL_RUN, "^((\\['\\\"\\]|\\\\s|@)(\\{0,1\\}\\.?|[?*]))+");
    EXPECT_EQ(pp::LEADING_OPTIONAL_RUN.size(), 36U);
}

struct PreprocessCase {
    std::string input;
    std::string expected;
};

TEST(PreprocessPattern, RewritesKnownFragments) {
    const std::string s = "\\s";
    // An entry can act on what an earlier one uncovered: ['"]{0,1}@*x first loses the quote class
    // and then the @*. The anchor also matches after a line feed, so the @* goes from the second
    // line of a two-line pattern but stays in a@*foo.
    const std::vector<PreprocessCase> cases = {
        {"", ""},
        {"eval\\s*\\(", "eval\\s*\\("},
        // Exact stage: whole-text equality only. With one more character in front only
        // the regex stage acts, dropping both lazy marks.
        {std::string(EXACT_FIND), std::string(EXACT_REPLACE)},
        {"x" + std::string(EXACT_FIND), "x[a-zA-Z0-9_]+\\(\\s*[a-zA-Z0-9_]+=\\s*\\)"},
        {"[a-zA-Z0-9_]+?abc[a-zA-Z0-9_]+?", "[a-zA-Z0-9_]+abc[a-zA-Z0-9_]+"},
        // String stage: every occurrence, anywhere in the text.
        {"a" + std::string(BACKREF_FIND) + "b", "a" + std::string(BACKREF_REPLACE) + "b"},
        {"x" + std::string(URL_FIND) + "|" + std::string(URL_FIND),
         "x" + std::string(URL_REPLACE) + "|" + std::string(URL_REPLACE)},
        {"a" + std::string(QUOTED_SPACED_FIND) + "b", "a.+?b"},
        {"a" + std::string(QUOTED_FIND) + "b", "a.+?b"},
        // The other spelling belongs to the sort key only.
        {"a" + std::string(OPTSIG_QUOTED_FIND) + "b", "a" + std::string(OPTSIG_QUOTED_FIND) + "b"},
        // Regex stage, anchored entries.
        {"\\d+&@x", "&@(?<=\\d..)x"},
        {"['\"]{0,1}.eval", "eval"},
        {"['\"]{0,1}@*x", "x"},
        {"@*foo", "foo"},
        {"\\s*@*foo", "@*foo"},
        {"a@*foo", "a@*foo"},
        {"a\n@*b", "a\nb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(pp::preprocess_pattern(c.input), c.expected);
    }
}

// The exact and string stages log their texts raw, while the regex stage logs a quoted pair with
// each backslash doubled: two backslashes before the s appear as four.
TEST(PreprocessPattern, TracesEachRewrite) {
    struct LogCase {
        std::string input;
        std::vector<std::string> messages;
    };
    const std::vector<LogCase> cases = {
        {std::string(EXACT_FIND),
         {"Exact replacement: " + std::string(EXACT_FIND) + " -> " + std::string(EXACT_REPLACE)}},
        {std::string(URL_FIND),
         {"String replacement in pattern: " + std::string(URL_FIND) + " -> " + std::string(URL_REPLACE)}},
        {"\\s*@*foo", {R"x(Regex replacement in pattern: ("^\\\\s\\*", ""))x"}},
        {"[a-zA-Z0-9_]+?", {R"x(Regex replacement in pattern: ("\\[a-zA-Z0-9_\\]\\+\\?", "[a-zA-Z0-9_]+"))x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        support::LogCapture log("signatures::preprocessor=trace");
        pp::preprocess_pattern(c.input);
        // The message may stand anywhere in the captured text, so a line prefix or further lines
        // do not matter; on a miss the whole capture is printed.
        for (const auto& m : c.messages) EXPECT_NE(log.lines().find(m), std::string::npos) << log.lines();
    }

    // A regex that matches without changing anything is not reported.
    support::LogCapture log("signatures::preprocessor=trace");
    EXPECT_EQ(pp::preprocess_pattern("eval"), "eval");
    // The three message forms share this lower-case word, so one search rules them all out.
    EXPECT_EQ(log.lines().find("replacement"), std::string::npos) << log.lines();
}

// A leading optional run goes as a whole: \s*@?['"]*EVAL loses all three items, where the rewrite
// above leaves @*foo from \s*@*foo. Lower-casing reaches the replacement texts too, which is why
// (?J) is expected back as (?j).
TEST(ComputeSortKey, FoldsVariantsAndLowerCases) {
    const std::vector<PreprocessCase> cases = {
        {"", ""},
        {"eval", "eval"},
        {"@*eval", "eval"},
        {"['\"]{0,1}.Eval", "eval"},
        {"\\s*@?['\"]*EVAL", "eval"},
        {"\\s{0,1}x", "x"},
        {"a@*B", "a@*b"},
        {"a\n@*B", "a\nb"},
        {std::string(OPTSIG_QUOTED_FIND) + "abc", ".+?abc"},
        {std::string(OPTSIG_QUOTED_SPACED_FIND) + "abc", ".+?abc"},
        // The preprocessor's spelling is not folded here.
        {std::string(QUOTED_FIND) + "x", std::string(QUOTED_FIND) + "x"},
        {std::string(URL_FIND), "http://[^?\\s]++(?<=\\.php)\\?a"},
        {std::string(BACKREF_FIND), "(?j)\\.[+*](?<=(?<d>[^\\?\\s])\\(..|(?<d>[^\\?\\s])..)\\)?\\g{d}[a-z]*e"},
        {"\\d+&@X", "&@(?<=\\d..)x"},
        // Full Unicode mapping, multi-character results included.
        {"ÄÖÜ", "äöü"},
        {"ÉVAL\\(", "éval\\("},
        {"İx", "i\xCC\x87x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(pp::compute_sort_key(c.input), c.expected);
    }
}

}  // namespace
