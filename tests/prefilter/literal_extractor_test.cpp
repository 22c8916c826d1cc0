#include "prefilter/literal_extractor.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using prefilter::literal_extractor::extract_from_branches_recursive;
using prefilter::literal_extractor::extract_literals;
using prefilter::literal_extractor::extract_literals_core_with_min;
using prefilter::literal_extractor::split_content_at_pipes;

using List = std::vector<std::string>;

struct LiteralCase {
    std::string pattern;
    List expected;
};

void expect_cases(const std::vector<LiteralCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(extract_literals(c.pattern), c.expected);
    }
}

TEST(ExtractLiterals, CoreScanPicksTheLongestRequiredLiteral) {
    expect_cases({
        {R"(~\beval\s*\(\s*\$_(POST|GET|REQUEST|COOKIE)~i)", {"eval"}},
        {R"(/base64_decode\s*\(\s*gzinflate/)", {"base64_decode"}},
        {"abcdx?", {"abcd"}},
        {"abcd{0,2}efgh", {"efgh"}},
        {"abcde{00,3}xyz", {"abcd"}},  // a zero minimum written with two digits
        {"Hello[0-9]+World", {"hello"}},
        {"EVAL", {"eval"}},
        {"  ~abcd~msi \n", {"abcd"}},
        {"abcd(?:efgh)?ijklm", {"ijklm"}},
        {"abcd(efgh)*", {"abcd"}},
        {"abcd(efghij){0}", {"abcd"}},
        {"(?<name>evalx)", {"evalx"}},
        {"(?P<name>evalx)", {"evalx"}},
        {"(?=abcde)", {"abcde"}},
        {"(?<=abcde)x", {"abcde"}},
        {R"(\$_POST)", {"$_post"}},
        {R"(abc\.php)", {"abc.php"}},
        {R"(ab\ncd)", {"ab\ncd"}},
        {"abcd}", {"abcd}"}},
        {"a{2}bcde", {"bcde"}},
        {"[(|)]abcd", {"abcd"}},
        {R"(abcd\(efg)", {"abcd"}},
        {"abcd.efgh", {"abcd"}},
        {R"((a)\1bcde)", {"bcde"}},  // a one-digit back-reference only ends the literal
        {R"([\x00-\x1f]abcd)", {"abcd"}},  // escapes inside a class add nothing
        // Option settings are no text of the match.
        {"(?i)evalx", {"evalx"}},
        {"(?-i:abcde)", {"abcde"}},
        {"(?>abcde)", {"abcde"}},
        // Non-ASCII letters keep their case: the patterns fold ASCII only.
        {"\xc3\x89VALX", {"\xc3\x89valx"}},
        // Too short, or only classes and quantifiers.
        {"abc", {}},
        {R"([a-z]+\d*\s?)", {}},
        {"", {}},
    });
}

TEST(ExtractLiterals, AlternativesGiveOneLiteralEach) {
    expect_cases({
        {R"(~(?:system|passthru|shell_exec)\s*\(~)", {"shell_exec", "passthru", "system"}},
        {R"(\A(?:abc|defg)x)", {"defg", "abc"}},
        {R"(\A\s*(?:abc|defg))", {"defg", "abc"}},
        {"ab(c|d)ef", {}},
        {"(?:Eval|eval)", {"eval"}},
        // Nested alternation groups are followed three levels below the first split.
        {R"(x((((abc|def)\d|hhh)\d|jjj)\d|nnn))", {"abc", "def", "hhh", "jjj", "nnn"}},
        {R"(x(((((abc|def)\d|hhh)\d|jjj)\d|lll)\d|nnn))", {}},
        // A chosen group of another "(?" kind gives nothing.
        {"(?=abcd|efgh)", {}},
        {"(?<n>abcd|efgh)", {}},
    });
}

TEST(ExtractLiterals, ConstructsTheScannerCannotFollowGiveNoLiteral) {
    expect_cases({
        // Top-level alternation.
        {"abcdef|ghijkl", {}},
        {"/abcd|efgh/i", {}},
        // Negative assertions, comments, references and calls by name, conditionals,
        // verbs, extended mode, quoted-name groups.
        {"(?!abcd)efgh", {}},
        {"(?<!abcd)efgh", {}},
        {"(?#abcdef)ghij", {}},
        {"(?P<name>ab)(?P=name)cdef", {}},
        {"(?P<name>ab)(?P>name)cdef", {}},
        {"(?<name>ab)(?&name)cdef", {}},
        {"(?R)abcd", {}},
        {"(a)(?1)bcde", {}},
        {"(a)?(?(1)bcdefg)hij", {}},
        {"(*UTF)abcd", {}},
        {"ab(*ACCEPT)cdefgh", {}},
        {"(?x) e v a l", {}},
        {"(?'n'abcdef)", {}},
        // Hexadecimal and octal escapes.
        {R"(\x41bcd)", {}},
        {R"(\x{41}bcde)", {}},
        {R"(\0abcd)", {}},
        {R"(\101bcde)", {}},
        {R"((a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)\12abcd)", {}},
        {R"(\o{101}bcde)", {}},
        // Escapes whose letter is no text of the match.
        {R"(\eabcd)", {}},
        {R"(\fabcd)", {}},
        {R"(\aabcd)", {}},
        {R"(abcd\Kefgh)", {}},
        {R"(\Gabcd)", {}},
        {R"(\Qabcd\E)", {}},
        {R"(\Nabcd)", {}},
        {R"(\Rabcd)", {}},
        {R"(\Xabcd)", {}},
        {R"(\Cabcd)", {}},
        {R"(\cJabcd)", {}},
        {R"((?<n>ab)\k<n>cdef)", {}},
        {R"((ab)\g1cdef)", {}},
        {R"(\pLabcd)", {}},
        {R"(\P{L}abcd)", {}},
        // Classes whose end the scanner would misplace.
        {"[]abcd]efgh", {}},
        {"[^]abcd]efgh", {}},
        {"[[:alpha:]]abcd", {}},
        {R"([\Q]\E]abcd)", {}},
        {R"([\c]]abcd)", {}},
        // Alternations the match may skip.
        {"(abcd|efgh)?ij", {}},
        {"(x(abcd|efgh))*yy", {}},
        {R"(\A(?:abcd|efgh)?ij)", {}},
        {R"(\A(?:(?:abc|cde)?x|efgh))", {}},
        // Delimiters the compiler strips but the scanner would keep, and text after a
        // closing delimiter that makes the compiler take the whole text.
        {"#abcde#i", {}},
        {"%abcde%", {}},
        {"~abcd~|efgh", {}},
    });
}

TEST(ExtractLiterals, MoreThanFiftyAlternativesGiveNoLiteral) {
    auto alternation = [](std::size_t n) {
        std::string body = "(?:";
        List expected;
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) body += '|';
            body += fmt::format("lit{:03}", i);
            expected.push_back(fmt::format("lit{:03}", i));
        }
        return std::pair{"~" + body + ")~msi", expected};
    };
    auto [fifty, fifty_literals] = alternation(50);
    EXPECT_EQ(extract_literals(fifty), fifty_literals);
    EXPECT_EQ(extract_literals(alternation(51).first), List{});
}

TEST(SplitContentAtPipes, SplitsOnlyTopLevelBars) {
    struct SplitCase {
        std::string text;
        std::vector<std::string_view> expected;
    };
    const std::vector<SplitCase> cases = {
        {R"(a|b(c|d)|[|]|\|)", {"a", "b(c|d)", "[|]", R"(\|)"}},
        {"", {""}},
        {"abc|", {"abc", ""}},
        {")a|b", {")a", "b"}},  // depth never goes below zero
        {" x | y ", {" x ", " y "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split_content_at_pipes(c.text), c.expected);
    }
}

TEST(CoreAndBranches, MinimumsAndDuplicates) {
    EXPECT_EQ(extract_literals_core_with_min("abc", 3), List{"abc"});
    EXPECT_EQ(extract_literals_core_with_min("abc", 4), List{});
    // The minimum counts bytes before lower-casing.
    EXPECT_EQ(extract_literals_core_with_min("\xc3\xa9t", 3), List{"\xc3\xa9t"});
    // Only the first of equal lengths survives the cut to one.
    EXPECT_EQ(extract_literals_core_with_min("abcd efgh", 4), List{"abcd efgh"});
    EXPECT_EQ(extract_literals_core_with_min("abcd$efgh", 4), List{"abcd"});

    const std::vector<std::string_view> duplicates = {"ABC", "abc", "wxyz"};
    EXPECT_EQ(extract_from_branches_recursive(duplicates, 0), (List{"wxyz", "abc"}));
    const std::vector<std::string_view> one_without = {"abcd", "ab"};
    EXPECT_EQ(extract_from_branches_recursive(one_without, 0), List{});
}

}  // namespace
