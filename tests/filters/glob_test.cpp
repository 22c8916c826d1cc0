/*
 * Pins down two glob dialects that share most of their syntax but must not be mixed up. GlobSet
 * holds several globs, with braces and backslash escapes, and matches when one of them does.
 * WildcardPattern holds a single pattern, takes braces and backslashes literally and is stricter
 * about "**". In both, a match covers the whole path and `*` crosses "/". Building either one can
 * fail, so the tests check for a value before they use the result.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filters/glob.hpp"

namespace {

using filters::glob::GlobSet;
using filters::glob::WildcardPattern;

// Shared by the tables of both dialects, so that a row can be compared with its counterpart, such
// as "/x{a,b}" here and "*.{php,inc}" there.
struct MatchCase {
    std::string pattern;
    std::string path;
    bool match;
};

TEST(GlobSetTest, MatchesWholePathWithGlobSemantics) {
    const std::vector<MatchCase> cases = {
        // Whole-path matching; `*` and `?` cross "/".
        {"*.log", "/var/www/site/error.log", true},
        {"*.log", "/var/www/error.log.1", false},
        {"/srv/*", "/srv/a/b/c.php", true},
        {"/srv/?/x", "/srv/a/x", true},
        {"/srv/?/x", "/srv/ab/x", false},
        {"/a?b", "/a/b", true},
        {"/srv/é?", "/srv/éü", true},
        {"/srv/?", "/srv/\xff", true},
        // "**" as whole components.
        {"/var/vardexpro/**", "/var/vardexpro/db/x", true},
        {"/var/vardexpro/**", "/var/vardexpro/", true},
        {"/var/vardexpro/**", "/var/vardexpro", false},
        {"/var/vardexpro/**", "/var/vardexprox/a", false},
        {"**/cache", "cache", true},
        {"**/cache", "/home/u/cache", true},
        {"/a/**/b", "/a/b", true},
        {"/a/**/b", "/a/x/y/b", true},
        {"/a/**/b", "/a/xb", false},
        {"**", "/anything/at/all", true},
        {"/a**b", "/a/x/b", true},
        // Braces, nested too; commas outside braces are literal.
        {"*.{php,inc}", "/x/y.inc", true},
        {"*.{php,inc}", "/x/y.js", false},
        {"/{a,b{c,d}}/x", "/bd/x", true},
        {"/{a,}x", "/x", true},
        {"/a,b", "/a,b", true},
        // Classes: ranges, negation with ! or ^, "]" first, "-" at the ends.
        {"/f[0-9].txt", "/f7.txt", true},
        {"/f[0-9].txt", "/fa.txt", false},
        {"/f[!0-9]", "/fa", true},
        {"/f[^0-9]", "/f1", false},
        {"/f[!0-9]", "/fé", true},
        {"/f[]]", "/f]", true},
        {"/f[a-]", "/f-", true},
        {"/f[éa]", "/fé", true},
        {"/x[/]y", "/x/y", true},
        // Escapes and case.
        {"/a\\*b", "/a*b", true},
        {"/a\\*b", "/axb", false},
        {"/a\\/**", "/a/x", true},
        {"*.PHP", "/x.php", false},
        // Regex characters in a glob are literal.
        {"/a.b+(c)|d$", "/a.b+(c)|d$", true},
        {"/a.b", "/aXb", false},
        {"/new\nline", "/new\nline", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern + " vs " + c.path);
        auto set = GlobSet::build({c.pattern});
        ASSERT_TRUE(set.has_value()) << set.error().to_string();
        EXPECT_EQ(set->is_match(c.path), c.match);
    }
}

TEST(GlobSetTest, SetMatchesWhenAnyMemberMatches) {
    auto set = GlobSet::build({"*.log", "/tmp/**", "/etc/passwd"});
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->size(), 3u);
    EXPECT_TRUE(set->is_match("/x/a.log"));
    EXPECT_TRUE(set->is_match("/tmp/q"));
    EXPECT_TRUE(set->is_match("/etc/passwd"));
    EXPECT_FALSE(set->is_match("/etc/passwd2"));

    // A set without globs matches nothing, not even an empty path, so code that uses a set as an
    // allow-list has to test for emptiness first.
    const GlobSet empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_FALSE(empty.is_match(""));
    auto built_empty = GlobSet::build({});
    ASSERT_TRUE(built_empty.has_value());
    EXPECT_FALSE(built_empty->is_match("/x"));
}

TEST(GlobSetTest, MalformedGlobsFailToBuild) {
    struct BadGlob {
        std::string glob;
        std::string reason;
    };
    // "z-a" is refused because the range runs backwards. Non-ASCII characters are refused in a
    // range or a negated class, although a plain list such as "[éa]" works.
    const std::vector<BadGlob> bad = {
        {"/a[bc", "unclosed character class"},    {"/a[z-a]", "invalid character range"},
        {"/{a,b", "unclosed alternate group"},    {"/a}b", "unopened alternate group"},
        {"/a\\", "dangling '\\'"},                 {"/[é-ü]", "unsupported non-ASCII class"},
        {"/[!é]", "unsupported non-ASCII class"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.glob);
        const auto translated = filters::glob::translate_glob(c.glob);
        ASSERT_FALSE(translated.has_value());
        EXPECT_EQ(translated.error().to_string(), c.reason);
        // A set names the glob that spoilt it.
        const auto set = GlobSet::build({"*.ok", c.glob});
        // "*.ok" is valid, yet no set comes back: one bad member fails the whole build. A caller
        // that wants to keep the good globs has to sort out the bad ones beforehand.
        ASSERT_FALSE(set.has_value());
        EXPECT_EQ(set.error().to_string(), c.glob + ": " + c.reason);
    }
}

// Each special character becomes a class holding just itself. This works for "]" as well, since a
// "]" that comes first in a class is literal.
TEST(GlobEscapeTest, EscapedTextMatchesOnlyItself) {
    EXPECT_EQ(filters::glob::escape("/home/a[1]/x"), "/home/a[[]1[]]/x");
    EXPECT_EQ(filters::glob::escape("*?{}"), "[*][?][{][}]");
    const std::string literal = "/srv/we*ird?{a,b}[x]";
    auto set = GlobSet::build({filters::glob::escape(literal)});
    ASSERT_TRUE(set.has_value());
    EXPECT_TRUE(set->is_match(literal));
    // Unescaped, the pattern would match this path: `*` takes "X", `?` takes "Q", the braces give
    // "a" and the class gives "x".
    EXPECT_FALSE(set->is_match("/srv/weXirdQax"));
}

// "[^0-9]" is a class made of "^" and the digits here, so "/f^" matches, while GlobSet reads the
// same text as a negation.
TEST(WildcardPatternTest, MatchesWholePathWithWildcardSemantics) {
    const std::vector<MatchCase> cases = {
        {"/home/*/public_html/*", "/home/a/public_html/x/y.php", true},
        {"/home/a/public_html/wp-content/*", "/home/a/public_html/wp-content/p/z.php", true},
        {"/home/a/?.php", "/home/a/b.php", true},
        {"/home/a/?.php", "/home/a/bc.php", false},
        {"/a/**/b.php", "/a/b.php", true},
        {"/a/**/b.php", "/a/x/y/b.php", true},
        {"**/b.php", "b.php", true},
        {"/a/**", "/a/x", true},
        {"/f[!0-9]", "/fa", true},
        {"/f[!0-9]", "/f5", false},
        {"/f[^0-9]", "/f^", true},  // "^" is no negation here
        {"/f[]]", "/f]", true},
        // Braces and backslashes are plain characters.
        {"/x{a,b}", "/x{a,b}", true},
        {"/x{a,b}", "/xa", false},
        {"/a\\b", "/a\\b", true},
        {"/Home/*", "/home/x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern + " vs " + c.path);
        auto pattern = WildcardPattern::create(c.pattern);
        ASSERT_TRUE(pattern.has_value()) << pattern.error().to_string();
        // The original text is kept unchanged next to whatever is used for matching.
        EXPECT_EQ(pattern->text(), c.pattern);
        EXPECT_EQ(pattern->matches(c.path), c.match);
    }
}

TEST(WildcardPatternTest, RejectsRecursiveWildcardsInsideComponentsAndOpenClasses) {
    for (const std::string bad : {"/a**/b", "/a/**b", "/a/***/b", "**x", "/a[bc", "/[z-a]"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(WildcardPattern::create(bad).has_value());
    }
    EXPECT_EQ(WildcardPattern::create("/a**/b").error().to_string(), "invalid use of **");
}

}  // namespace
