// The library's regular-expression family against PHP's own answers.
// golden/regex_cases.txt lists the calls; golden/gen_regex.php, run with php-cli
// (PHP 8), wrote golden/regex.txt. The library runs on a linear-time engine with
// rules of its own, so every call where it answers otherwise on purpose is a row of
// the deviations table below, with our answer and the reason. Any other difference
// is a bug.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "php_vm/builtins/families.hpp"
#include "support/php_library_golden.hpp"

namespace regex_golden {

using php_vm::builtins::Args;
using php_vm::builtins::BuiltinResult;

// Runs the regex handlers on a recorded list of calls, with a table of accepted differences
// between their answers and PHP's. The test reads the cases, refuses an empty list, then hands
// them to the shared checker together with DEVIATIONS and call_regex_family, the function that
// runs a call. Reasons that recur are named once here, so rows with the same cause carry the same
// text; the others are written in their rows.
constexpr std::string_view MATCH_ARRAY = "preg_match answers the match array, not 1";
// PHP drops trailing groups that took no part: for /(a)(b)?/ on 'a' it stops at key 1, while the
// answer here goes on to key 2 with an empty string.
constexpr std::string_view ALL_GROUPS = "every group has an entry: one that took no part is empty, the last ones too";
// A refused pattern answers F, which is false, and so differs from the i0 of a valid pattern that
// found nothing.
constexpr std::string_view NO_LOOK_AROUND = "the engine has no look-around: the pattern does not compile";
constexpr std::string_view NO_BACK_REFERENCES = "the engine has no back-references: the pattern does not compile";
constexpr std::string_view DOT_ALL = "the dot always matches a line feed";
constexpr std::string_view ONLY_I = "i is the only modifier honoured; the others are ignored";
constexpr std::string_view NO_NAME_KEYS = "named groups have no keys of their own";
// The outer keys are groups and the inner keys are matches: /a(\d)/ over 'a1 a2' puts a1 and a2
// under key 0, and the digits 1 and 2 under key 1. Without a match, key 0 still holds an empty
// array.
constexpr std::string_view MATCHES_ALL = "preg_match_all answers the match array, not a count";
// With limit 2, 'a1b2c3d' split at its digits gives a and b, then cd under key 2: one entry more
// than the limit. PHP counts the unsplit rest as one of the n pieces.
constexpr std::string_view SPLIT_LIMIT =
    "a limit n keeps n pieces and joins the remaining ones, without their separators, under key n";
constexpr std::string_view SPLIT_NEGATIVE = "any limit below 1 keeps every piece";

// Each row holds the call, our answer and the reason. The call is PHP source inside a C++ literal,
// so \\d here is \d in PHP. In an answer, a2 opens an array of two entries, each a key followed by
// its value, i marks an integer and s a byte string: a2 i0 s"a" i1 s"bc" is a under key 0 and bc
// under key 1.
constexpr support::LibraryDeviation DEVIATIONS[] = {
    // preg_match
    {"preg_match('/b/', 'abc')", R"(a1 i0 s"b")", MATCH_ARRAY},
    {"preg_match('/(?<=a)b/', 'ab')", "F", NO_LOOK_AROUND},
    {"preg_match('/(a)(b)?/', 'a', 'm')", R"(a3 i0 s"a" i1 s"a" i2 s"")", ALL_GROUPS},
    {"preg_match('/(a)(x)?/', 'a', 'm')", R"(a3 i0 s"a" i1 s"a" i2 s"")", ALL_GROUPS},
    {"preg_match(\"/a.c/\", \"a\\nc\", 'm')", R"(a1 i0 s"a\x0ac")", DOT_ALL},
    {"preg_match('abc', 'xabcx', 'm')", R"(a1 i0 s"abc")",
     "a literal without a known opening delimiter is the whole pattern"},
    {"preg_match('/abc', 'x/abcx', 'm')", R"(a1 i0 s"/abc")",
     "a literal without its closing delimiter is the whole pattern"},
    {"preg_match('[a-c]+', 'xbcay', 'm')", "i0", "the pattern ends at the last closing bracket; + is a modifier"},
    {"preg_match('/a/b/i', 'xA/Bx', 'm')", R"(a1 i0 s"A/B")",
     "the pattern ends at the last delimiter, so an unescaped one inside is kept"},
    {"preg_match('/a/I', 'A', 'm')", "i0", "modifiers are not checked; only a small i means caseless"},
    {"preg_match('', 'abc', 'm')", R"(a1 i0 s"")", "the empty literal is the empty pattern"},
    {"preg_match('/(?P<year>\\d{4})-(\\d\\d)/', 'on 2024-01-02', 'm')", R"(a3 i0 s"2024-01" i1 s"2024" i2 s"01")",
     NO_NAME_KEYS},
    {"preg_match('/^.$/', \"\\xc3\\xa9\", 'm')", R"(a1 i0 s"\xc3\xa9")",
     "UTF-8 text is matched by character: the dot takes a whole character"},
    {"preg_match('/a$/', \"a\\n\", 'm')", "i0", "$ matches only at the very end, not before a last line feed"},
    {"preg_match('/a b/x', 'ab', 'm')", "i0", ONLY_I},
    {"preg_match('/(a)\\1/', 'aa', 'm')", "F", NO_BACK_REFERENCES},
    {"preg_match('/a(?=b)/', 'ab', 'm')", "F", NO_LOOK_AROUND},
    // preg_match_all
    {"preg_match_all('/a(\\d)/', 'a1 a2')", R"(a2 i0 a2 i0 s"a1" i1 s"a2" i1 a2 i0 s"1" i1 s"2")", MATCHES_ALL},
    {"preg_match_all('/z/', 'abc')", "a1 i0 a0", MATCHES_ALL},
    {"preg_match_all(\"/a.b/\", \"a\\nb a-b\", 'm')", R"(a1 i0 a2 i0 s"a\x0ab" i1 s"a-b")", DOT_ALL},
    {"preg_match_all('/(?<k>\\w)=(\\w)/', 'a=1,b=2', 'm')",
     R"(a3 i0 a2 i0 s"a=1" i1 s"b=2" i1 a2 i0 s"a" i1 s"b" i2 a2 i0 s"1" i1 s"2")", NO_NAME_KEYS},
    {"preg_match_all('/(?<=a)b/', 'ab', 'm')", "F", NO_LOOK_AROUND},
    // preg_split
    {"preg_split('/,/', 'a,b,c', 1)", R"(a2 i0 s"a" i1 s"bc")", SPLIT_LIMIT},
    {"preg_split('/,/', 'a,b,c', 2)", R"(a3 i0 s"a" i1 s"b" i2 s"c")", SPLIT_LIMIT},
    {"preg_split('/\\d/', 'a1b2c3d', 2)", R"(a3 i0 s"a" i1 s"b" i2 s"cd")", SPLIT_LIMIT},
    {"preg_split('/\\d/', 'a1b2c3d', '2')", R"(a3 i0 s"a" i1 s"b" i2 s"cd")", SPLIT_LIMIT},
    {"preg_split('/,/', 'a,b', 1)", R"(a2 i0 s"a" i1 s"b")", SPLIT_LIMIT},
    {"preg_split('/,/', 'a,b,c', 1, 0)", R"(a2 i0 s"a" i1 s"bc")", SPLIT_LIMIT},
    {"preg_split('/,/', 'a,b,c', -5)", R"(a3 i0 s"a" i1 s"b" i2 s"c")", SPLIT_NEGATIVE},
    // preg_quote
    {"preg_quote('a.b*c]')", R"(s"a\x5c.b\x5c*c]")", "] is not escaped (it is literal outside a class)"},
    {"preg_quote('a.b*c]', '/#')", R"(s"a\x5c.b\x5c*c]")", "] is not escaped (it is literal outside a class)"},
    {"preg_quote(\"a\\x00b\")", R"(s"a\x00b")", "NUL is not escaped"},
    {"preg_quote('axbyc', 'xy')", R"(s"a\x5cxb\x5cyc")", "every byte of the delimiter argument is escaped"},
};

// Fixing the family as a template argument leaves a plain function of name and arguments, which is
// what the checker is given to call.
BuiltinResult call_regex_family(const std::string& name, Args args) {
    return php_vm::builtins::call_in<php_vm::builtins::REGEX_FUNCTIONS>(name, args);
}

TEST(LibraryRegexGolden, AgreesWithPhpWhereTheRulesDoNotDiffer) {
    const auto cases = support::read_library_cases(std::string(MALVEX_PHP_VM_GOLDEN_DIR) + "/regex_cases.txt",
                                                   std::string(MALVEX_PHP_VM_GOLDEN_DIR) + "/regex.txt");
    // An empty list would leave nothing to compare, and the test would pass without having run a
    // handler.
    ASSERT_FALSE(cases.empty());
    support::check_library_cases(cases, DEVIATIONS, call_regex_family);
}

}  // namespace regex_golden
