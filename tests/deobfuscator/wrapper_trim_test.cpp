// The judgements on an obfuscator's scaffolding around an eval call: what the
// trimmers drop after the call, and what the tests accept before it.
#include "deobfuscator/wrapper_trim.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace wrap = deobfuscator::wrapper_trim;

namespace wrapper_trim_test {

// A count of zero gives an empty string. The boundary test relies on the exact byte length:
// "$a=1;" is 5 bytes, so 59 copies make 295 bytes and 60 make 300.
std::string times(std::string_view part, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out.append(part);
    return out;
}

// A row whose two strings are equal says that the trimmer must hand its input back untouched.
struct TrimCase {
    std::string text;
    std::string expected;
};

// Whitespace goes only along with something that was dropped: "$a=0;$b=0;  \n" ends up empty,
// while "  \n" alone comes back whole. A string that never closes and a function without a body
// stop the trimming where they stand. The ")" inside the quotes of eval(')') must not be taken for
// the end of the call, or the halt after it would not be reached.
TEST(WrapperTrimTest, StripObfuscationCleanupDropsResetsAndDeclarations) {
    const std::vector<TrimCase> cases = {
        {"$a=0;$b=NULL;$c='x';function f(){return 1;}echo 1;", "echo 1;"},
        {"$a = 0; echo 1;", "$a = 0; echo 1;"},  // spaces around "=": not a reset
        {"$a=0;$b=0;  \n", ""},
        {"$a=\"q\\\"q\" echo 1;", "echo 1;"},
        {"$a='abc", "$a='abc"},
        {"\n$f=function($x){return $x;};rest", "rest"},
        {"FUNCTION f(){}  function g(){};\nrest", "rest"},
        {"function f();rest", "function f();rest"},
        // Eval calls are skipped only on the way to halted data.
        {"  eval(x);__halt_compiler();data", "__halt_compiler();data"},
        {"eval(a(b));eval(')');\n__halt_compiler();xx", "__halt_compiler();xx"},
        {"eval(x); echo 1;", "eval(x); echo 1;"},
        {"eval(x __halt_compiler();", "eval(x __halt_compiler();"},
        {"", ""},
        {"  \n", "  \n"},
    };
    for (const auto& c : cases) EXPECT_EQ(wrap::strip_obfuscation_cleanup(c.text), c.expected) << c.text;
}

TEST(WrapperTrimTest, StripObfuscationWrapperDropsTheEpilogue) {
    // The two literals sit on either side of the length limit: a returned string of 60 characters
    // between its quotes still counts as epilogue and goes, one of 61 is taken for real content
    // and the whole text stays.
    const std::string literal60 = "'" + std::string(60, 'x') + "'";
    const std::string literal61 = "'" + std::string(61, 'x') + "'";
    const std::vector<TrimCase> cases = {
        {";return 'ab';}function f(){}", ""},
        {";return " + literal60 + ";}function f(){}", ""},
        {";return " + literal61 + ";}function f(){}", ";return " + literal61 + ";}function f(){}"},
        {"return \"a\\\"b\" ; ;}\n$g=function(){};\n", ""},
        {"return 'x';}\n?>\n<html>", "?>\n<html>"},
        {"return 'x';}\r\n?>\r\n<html>", "?>\r\n<html>"},
        {"return 'x';} ?>  ", "?>  "},
        {"return 'x';} echo 2;", "return 'x';} echo 2;"},
        {"return 'x'; echo 2;", "return 'x'; echo 2;"},
        // Halted data goes; code after the halt stays.
        {"__halt_compiler();binarydata\x01\x02", ""},
        {"__halt_compiler;   ", ""},
        {"__halt_compiler();echo 'x';", "__halt_compiler();echo 'x';"},
        {"__halt_compiler() ?>html", "__halt_compiler() ?>html"},
        // A closing brace of the wrapper.
        {"}\n\n", "\n\n"},
        {"}\n?>\n", "\n?>\n"},
        {"} echo 1;", "} echo 1;"},
        {"); echo 1;", ""},
        {"$a=0; }", ""},
        {"", ""},
        {"  ", "  "},
    };
    for (const auto& c : cases) EXPECT_EQ(wrap::strip_obfuscation_wrapper(c.text), c.expected) << c.text;
}

// Function names and the "\x" escape match in either case, but a name must touch its parenthesis:
// "ChR(65)" counts and "chr (65)" does not.
TEST(WrapperTrimTest, ContainsObfuscationPattern) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"$x = BASE64_DECODE($y);", true},
        {"echo \"\\x41\";", true},
        {"echo \"\\X41\";", true},
        {"chr (65)", false},
        {"ChR(65)", true},
        {"$ooO0 = 1;", true},
        {"$OOO1 = 1;", false},
        {"$_F=__FILE__;", true},
        {"$_f=__file__;", false},  // that one is exact case
        {"$l = FILE(__FILE__);", true},
        {"echo strrev('x');", true},
        {"$a = 'hello world';", false},
        {"", false},
    };
    for (const auto& [text, found] : cases) EXPECT_EQ(wrap::contains_obfuscation_pattern(text), found) << text;
}

// Every accepted row declares at least one function with a closed body; comments or blanks alone
// are not enough. Assignments may follow the function, but one that comes before it makes the
// answer false.
TEST(WrapperTrimTest, IsObfuscationOnlyPrefix) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"$a = 1; function f(){}", false},
        {"function d($s){ return base64_decode($s); } $a = 'x';", true},
        {"function d($s){}\n$a .= 'x'", true},
        {"FUNCTION F(){}", true},
        {"/* c */ function f(){}", true},
        {"// c\nfunction f(){}\n# d\n", true},
        {"function f(){} // trailing", true},
        {"function f(){} /*", true},
        {"function f(){} /* x", false},  // the last byte is judged
        {"function f(){} /* $", false},
        {"function f(){} echo 1;", false},
        {"function f() {", false},
        {"function", false},
        {"# only a comment", false},
        {"", false},
        {"  \n", false},
    };
    for (const auto& [text, only] : cases) EXPECT_EQ(wrap::is_obfuscation_only_prefix(text), only) << text;
}

TEST(WrapperTrimTest, FindCleanPrefixBoundaryInner) {
    // The length is the count of bytes up to and including the last semicolon kept; zero means
    // that no clean prefix was accepted.
    struct BoundaryCase {
        std::string text;
        std::size_t min_semicolons;
        std::size_t length;
    };
    // Each statement is 13 bytes and a line break, 28 in all. The expected size() - 1 = 27
    // therefore ends right after the second semicolon and leaves the last line break out.
    const std::string two = "$a = 'hello';\n$b = 'world';\n";
    // Ends inside an open quote so that the rows can append a run of letters. Its second semicolon
    // is byte 23, the expected length once the run reaches 60 letters; with 59 the literal does
    // not end the prologue and the result is 0.
    const std::string strings = "$alpha = 1; $beta = 22; $s = '";
    const std::vector<BoundaryCase> cases = {
        {two + "eval($x);", 2, two.size() - 1},
        {two + "BASE64_DECODE($x);", 2, two.size() - 1},
        {"$a = 'hello world';\neval($x);", 2, 0},
        {"$a = 'hello world';\neval($x);", 1, 19},
        {strings + std::string(60, 'A') + "'; rest;", 2, 23},
        {strings + std::string(59, 'A') + "'; rest;", 2, 0},
        {"eval($x); $a = 1;", 1, 0},
        {"$a = 'strrev'; $b = 'xyzxyz'; eval(1);", 1, 0},
        {"$a=1;$b=2;eval(1);", 1, 0},  // fewer than 15 bytes
        {times("$a=1;", 59) + "eval(1);", 2, 295},
        {times("$a=1;", 60) + "eval(1);", 2, 0},  // 300 bytes
        {two + "echo 1;", 1, 0},                  // nothing ends the prologue
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wrap::find_clean_prefix_boundary_inner(c.text, c.min_semicolons), c.length) << c.text;
    }
}

// No clock is checked here: a judgement that rescans or copies the remaining text for each of the
// 300,000 pieces shows up as a test that hardly ends, and one that recurses per piece can exhaust
// the stack.
TEST(WrapperTrimTest, JudgementsEndOnHostileInput) {
    constexpr std::size_t COUNT = 300'000;
    EXPECT_EQ(wrap::strip_obfuscation_cleanup(times("$a=0;", COUNT) + "x"), "x");
    EXPECT_EQ(wrap::strip_obfuscation_cleanup(times("function f(){}", COUNT) + "x"), "x");
    // None of these calls closes, so a search for the closing parenthesis that starts anew at each
    // one would run to the end of the text every time. The text must come back unchanged.
    const std::string open_evals = times("eval(", COUNT);
    EXPECT_EQ(wrap::strip_obfuscation_cleanup(open_evals), open_evals);
    EXPECT_TRUE(wrap::is_obfuscation_only_prefix("function f(){}" + times("$a=1;", COUNT)));
    EXPECT_FALSE(wrap::is_obfuscation_only_prefix("function f()" + std::string(COUNT, '{')));
    // The even count of quotes pairs up into empty literals, so "eval(" stands outside any string,
    // yet no semicolon comes before it and the length is 0.
    EXPECT_EQ(wrap::find_clean_prefix_boundary_inner(times("'", COUNT) + "eval(", 1), 0u);
}

}  // namespace wrapper_trim_test
