// The evaluator's pattern replacement: pattern literals, back-references, preg_replace
// with and without the e modifier, preg_replace_callback, str_replace over arrays and
// the run's cache of compiled patterns.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "php_vm/eval/eval_internal.hpp"
#include "pcre2_utils/pcre2_utils.hpp"
#include "php_vm/php_vm.hpp"
#include "support/php_run.hpp"

namespace eval_preg_test {

using php_vm::evaluator::Evaluator;
using php_vm::evaluator::expand_backreferences;
using php_vm::evaluator::strip_php_regex;
using php_vm::value::PhpArray;
using php_vm::value::PhpValue;
using php_vm::value::VmError;
using support::render;
using namespace std::string_view_literals;

PhpValue preg_str(std::string_view bytes) { return PhpValue::from_bytes(bytes); }

PhpValue preg_list(std::vector<PhpValue> values) {
    php_vm::value::ArrayMap map;
    std::int64_t k = 0;
    for (auto& v : values) map.insert(k++, std::move(v));
    return PhpValue(PhpArray(std::move(map)));
}

// preg_replace(pattern, replacement, subject) in a fresh run; the rendered result or
// "error: " and its text.
std::string preg_replace_of(php_vm::PhpVm& vm, PhpValue pattern, PhpValue replacement, PhpValue subject) {
    Evaluator ev(vm);
    const std::vector<PhpValue> args{std::move(pattern), std::move(replacement), std::move(subject)};
    auto r = ev.eval_preg_replace(args);
    return r ? render(*r) : "error: " + r.error().to_string();
}

std::string preg_replace_of(std::string_view pattern, std::string_view replacement, std::string_view subject) {
    php_vm::PhpVm vm;
    return preg_replace_of(vm, preg_str(pattern), preg_str(replacement), preg_str(subject));
}

TEST(PregTest, PatternLiteralsTakenApart) {
    struct Row {
        std::string_view literal;
        std::optional<std::pair<std::string, std::string>> expected;
    };
    using P = std::pair<std::string, std::string>;
    const Row rows[] = {
        {"/ab+/i", P{"ab+", "i"}},
        {"#a/b#ms", P{"a/b", "ms"}},
        {"~x~", P{"x", ""}},
        {"!a!e", P{"a", "e"}},
        {"@a@", P{"a", ""}},
        {"%a%", P{"a", ""}},
        {"_a_", P{"a", ""}},
        {"(a(b))x", P{"a(b)", "x"}},
        // Brackets are not balanced: the last closing one ends the pattern.
        {"{a}x}", P{"a}x", ""}},
        {"[a-z]+]i", P{"a-z]+", "i"}},
        {"/a/b/", P{"a/b", ""}},
        {"//", P{"", ""}},
        {"", std::nullopt},
        {"/", std::nullopt},
        {"/abc", std::nullopt},
        {"|a|", std::nullopt},
        {"a/b/", std::nullopt},
        {"+a+", std::nullopt},
        {" /a/", std::nullopt},
        {"{a", std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(strip_php_regex(row.literal), row.expected) << row.literal;
}

TEST(PregTest, BackreferencesExpandedGroupNineFirst) {
    struct Row {
        std::string_view replacement;
        std::vector<std::string_view> captures;
        std::string_view expected;
    };
    const Row rows[] = {
        {"[\\1|$1|${1}]", {"ab", "X"}, "[X|X|${1}]"},
        {"$0-$2", {"whole", "one"}, "whole-"},
        {"$12", {"m", "X"}, "X2"},
        {"$$1", {"m", "X"}, "$X"},
        {"$a $ \\", {"m"}, "$a $ \\"},
        {"$9\\9", {"m"}, ""},
        // Group 2 inserts "$1", which group 1 then replaces.
        {"<$2>", {"m", "one", "$1"}, "<one>"},
        // Group 0 comes last, so a "$1" it inserts stays.
        {"<$0>", {"$1", "one"}, "<$1>"},
        {"", {"m"}, ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(expand_backreferences(row.replacement, row.captures, 1000), std::optional<std::string>(row.expected))
            << row.replacement;
}

TEST(PregTest, BackreferencesThatReexpandStopAtTheLimit) {
    // Each group holds two references to the next lower one: ten levels would make
    // 2^9 copies of the replacement's expansion, each a copy of group 0.
    std::vector<std::string> groups{std::string(1000, 'x')};
    for (int n = 1; n <= 9; ++n) groups.push_back("$" + std::to_string(n - 1) + "$" + std::to_string(n - 1));
    std::vector<std::string_view> views(groups.begin(), groups.end());
    EXPECT_EQ(expand_backreferences("$9$9$9$9", views, 1 << 20), std::nullopt);
    // Within the limit the same nesting expands completely.
    const auto small = expand_backreferences("$3", views, 1 << 20);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->size(), 8u * 1000u);
    // A replacement already over the limit is refused too.
    EXPECT_EQ(expand_backreferences("abcd", {}, 3), std::nullopt);
    EXPECT_EQ(expand_backreferences("abc", {}, 3), std::optional<std::string>("abc"));
}

TEST(PregTest, ExponentialBackreferencesInAReplacementStopWithinTheStringLimit) {
    // Group n captures "$n-1$n-1" from the subject itself; group 0 is the whole
    // subject. The replacement names group 9 eight times: 8 * 2^9 copies of group 0.
    std::string subject;
    std::string pattern = "/";
    for (int n = 1; n <= 9; ++n) {
        const std::string ref = "$" + std::to_string(n - 1);
        subject += ref + ref;
        pattern += "(\\" + ref + "\\" + ref + ")";
    }
    pattern += "/";
    // 8 * 2^9 copies of the 36-byte subject: 147,456 bytes.
    const std::size_t full = 8u * 512u * subject.size();
    for (const std::size_t limit : {std::size_t{4096}, full - 1, full}) {
        php_vm::PhpVm vm;
        vm.max_string_bytes = limit;
        Evaluator ev(vm);
        const std::vector<PhpValue> args{preg_str(pattern), preg_str("$9$9$9$9$9$9$9$9"), preg_str(subject)};
        auto r = ev.eval_preg_replace(args);
        ASSERT_TRUE(r) << limit;
        // Past the limit the call stops before building the expansion and hands back
        // the subject; at the limit the whole expansion fits.
        if (limit < full) {
            EXPECT_EQ(r->string().bytes(), subject) << limit;
        } else {
            EXPECT_EQ(r->string().size(), full);
            EXPECT_EQ(r->string().bytes().substr(0, subject.size()), subject);
        }
    }
}

TEST(PregTest, PregReplaceTable) {
    struct Row {
        std::string_view pattern, replacement, subject, expected;
    };
    const Row rows[] = {
        {"/b+/", "X", "abbbcb", "\"aXcX\""},
        {"/(\\w)(\\d)/", "$2$1", "a1 b2", "\"1a 2b\""},
        {"/(a)|(b)/", "[$2]", "ab", "\"[][b]\""},
        {"/A/i", "x", "aAa", "\"xxx\""},
        {"/^b/m", "x", "a\nb", "\"a\\x0ax\""},
        {"/a.b/s", "x", "a\nb", "\"x\""},
        {"/a.b/", "x", "a\nb", "\"a\\x0ab\""},
        // An empty match everywhere: before each byte, not after the last.
        {"/x*/", "-", "ab", "\"-a-b\""},
        {"/x*/", "-", "", "\"-\""},
        // Bytes stay bytes, in the subject, the replacement and the captures.
        {"/(\\x01.)/", "[$1\xfe]", "\xff\x01\x80\x00"sv, "\"\\xff[\\x01\\x80\\xfe]\\x00\""},
        {"/(\\x00)/", "[$1\xfe]", "\xff\x00\x80"sv, "\"\\xff[\\x00\\xfe]\\x80\""},
        // No pattern literal, or no compiled pattern: the subject comes back.
        {"|a|", "x", "aaa", "\"aaa\""},
        {"abc", "x", "abc", "\"abc\""},
        {"/(/", "x", "a(b", "\"a(b\""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(preg_replace_of(row.pattern, row.replacement, row.subject), row.expected) << row.pattern;
}

TEST(PregTest, ArraysBecomeTheTextArray) {
    php_vm::PhpVm vm;
    EXPECT_EQ(preg_replace_of(vm, preg_list({preg_str("/a/")}), preg_str("x"), preg_str("aa")), "\"aa\"");
    EXPECT_EQ(preg_replace_of(vm, preg_str("/r/"), preg_str("R"), preg_list({preg_str("a")})), "\"ARRay\"");
    EXPECT_EQ(preg_replace_of(vm, preg_list({}), preg_str("x"), preg_list({})), "\"Array\"");
}

TEST(PregTest, MatchesPastTheCapStayUnreplaced) {
    const std::string subject(10'002, 'a');
    const std::string plain = preg_replace_of("/a/", "b", subject);
    EXPECT_EQ(plain, "\"" + std::string(10'000, 'b') + "aa\"");

    const std::string with_e = preg_replace_of("/a/e", "'b'", std::string(1'002, 'a'));
    EXPECT_EQ(with_e, "\"" + std::string(1'000, 'b') + "aa\"");
}

TEST(PregTest, CatastrophicBacktrackingStopsAtTheMatchLimit) {
    // Every start position of "aaa...ab" costs exponential backtracking: PCRE2's match
    // limit ends the match, and the call returns the subject untouched.
    const std::string subject = std::string(40, 'a') + "b";
    php_vm::PhpVm vm;
    vm.set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    EXPECT_EQ(preg_replace_of(vm, preg_str("/(a+)+$/"), preg_str("x"), preg_str(subject)), render(preg_str(subject)));
    // A match before the failing one stands.
    EXPECT_EQ(preg_replace_of(vm, preg_str("/^c|(a+)+$/"), preg_str("x"), preg_str("c" + subject)),
              render(preg_str("x" + subject)));
}

TEST(PregTest, EveryMatchCountsSteps) {
    php_vm::PhpVm vm;
    vm.set_instruction_limit(5);
    // Three matches on a long subject: a step for each and one between them.
    EXPECT_EQ(preg_replace_of(vm, preg_str("/a/"), preg_str("b"), preg_str("aaaaaa")),
              "error: instruction limit exceeded (5)");
    vm.reset();
    vm.set_instruction_limit(5);
    EXPECT_EQ(preg_replace_of(vm, preg_str("/a/"), preg_str("b"), preg_str("xaxax")), "\"xbxbx\"");
}

TEST(PregTest, PassedDeadlineEndsTheCallAtTheFirstMatch) {
    php_vm::PhpVm vm;
    vm.set_deadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
    EXPECT_EQ(preg_replace_of(vm, preg_str("/a/"), preg_str("b"), preg_str("xa")), "error: wall-clock timeout exceeded");
}

// The work charged inside a call ends it once the run's deadline has passed, long
// before the call would end: str_replace over arrays in its first long search, a
// back-reference expansion in its first pass over a long replacement.
TEST(PregTest, APassedDeadlineEndsLongWorkInsideTheCall) {
    const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    {
        php_vm::PhpVm vm;
        vm.set_deadline(past);
        Evaluator ev(vm);
        std::vector<PhpValue> terms;
        for (int i = 0; i < 1000; ++i) terms.push_back(preg_str("y" + std::to_string(i)));
        const std::vector<PhpValue> args{preg_list(std::move(terms)), preg_str("z"),
                                         preg_str(std::string(std::size_t{1} << 17, 'x'))};
        EXPECT_EQ(render(ev.eval_str_replace_arrays("str_replace", args)), "null");
        const auto halted = ev.check_memory();
        ASSERT_FALSE(halted.has_value());
        EXPECT_EQ(halted.error(), VmError::timeout());
    }
    {
        php_vm::PhpVm vm;
        vm.set_deadline(past);
        const Evaluator ev(vm);
        std::string replacement;
        for (int i = 0; i < (1 << 16); ++i) replacement += "$9";
        EXPECT_EQ(expand_backreferences(replacement, {}, std::size_t{1} << 20), std::nullopt);
    }
}

TEST(PregTest, ResultStaysWithinTheStringLimit) {
    php_vm::PhpVm vm;
    vm.max_string_bytes = 10;
    // The third replacement would pass 10 bytes: replacing stops there, the rest
    // of the subject follows and the whole is cut to the limit.
    EXPECT_EQ(preg_replace_of(vm, preg_str("/a/"), preg_str("1234"), preg_str("aaaa")), "\"12341234aa\"");
    EXPECT_EQ(preg_replace_of(vm, preg_str("/x/"), preg_str("1234"), preg_str("xyyyyyyyyy")), "\"1234yyyyyy\"");
}

TEST(PregTest, EModifierRunsTheExpandedReplacementAsCode) {
    EXPECT_EQ(preg_replace_of("/(\\d+)/e", "$1*2", "a21b4"), "\"a42b8\"");
    // Statements run in the current scope; the last one's value is used.
    php_vm::PhpVm vm;
    Evaluator ev(vm);
    const std::vector<PhpValue> args{preg_str("/(\\d)/e"), preg_str("$n = $n . '$1'; $n"), preg_str("1-2")};
    auto r = ev.eval_preg_replace(args);
    ASSERT_TRUE(r);
    EXPECT_EQ(render(*r), "\"1-12\"");
    EXPECT_EQ(render(ev.get_var("n")), "\"12\"");
    // The code is not recorded as captured code.
    EXPECT_TRUE(vm.eval_results.empty());
}

TEST(PregTest, EModifierCodeThatFailsGivesTheEmptyStringAndErrorsEndTheCall) {
    // Code that does not parse becomes the empty string and the call goes on.
    EXPECT_EQ(preg_replace_of("/a/e", ")))", "xay"), "\"xy\"");
    php_vm::PhpVm vm;
    vm.set_instruction_limit(50);
    EXPECT_EQ(preg_replace_of(vm, preg_str("/a/e"), preg_str("while (true) {}"), preg_str("a")),
              "error: instruction limit exceeded (50)");
    // A thrown exception of the code ends the call with it.
    php_vm::PhpVm vm2;
    EXPECT_EQ(preg_replace_of(vm2, preg_str("/a/e"), preg_str("throw 1;"), preg_str("a")).substr(0, 7), "error: ");
    // A return ends the code with its value.
    EXPECT_EQ(preg_replace_of("/a/e", "'k'; return 5; 'z'", "a"), "\"5\"");
}

TEST(PregTest, CallbackReplacesEachMatchByteByByte) {
    php_vm::PhpVm vm;
    Evaluator ev(vm);
    // A name nothing defines answers null: every match becomes the empty string, one
    // byte at a time, also inside a multi-byte character.
    const std::vector<PhpValue> args{preg_str("/[\\x80-\\xff]/"), preg_str("NoSuchFunction"), preg_str("a\xc3\xa9z")};
    auto r = ev.eval_preg_replace_callback(args);
    ASSERT_TRUE(r);
    EXPECT_EQ(render(*r), "\"az\"");
    const std::vector<PhpValue> no_pattern{preg_str("abc"), preg_str("f"), preg_list({})};
    EXPECT_EQ(render(*ev.eval_preg_replace_callback(no_pattern)), "\"Array\"");
}

TEST(PregTest, CallbackByLowerCaseNameAndClosure) {
    EXPECT_EQ(support::php_global_after("function up($m) { return strtoupper($m[0]); }"
                                        "$r = preg_replace_callback('/\\w/', 'UP', 'ab-c');"),
              "\"AB-C\"");
    // The match array ends at the highest group that took part.
    EXPECT_EQ(support::php_global_after(
                  "$r = preg_replace_callback('/(a)(x)?/', function ($m) { return count($m) . $m[1]; }, 'ab');"),
              "\"2ab\"");
}

TEST(PregTest, EModifierCodeThatCallsEvalIsCaptured) {
    const auto run = support::run_php("$r = preg_replace('/(\\w+)/e', 'eval(\"\\$x = \\'$1\\';\")', 'abc');");
    EXPECT_EQ(render(run.global("x")), "\"abc\"");
    // What the code evals is captured; the e-modifier code itself is not.
    bool captured = false;
    for (const std::string& s : run.eval_strings) {
        captured = captured || s.find("$x = 'abc';") != std::string::npos;
        EXPECT_EQ(s.find("eval("), std::string::npos) << s;
    }
    EXPECT_TRUE(captured);
}

TEST(PregTest, StrReplaceDirectAndByCallbackAgree) {
    const char* code =
        "$a = str_replace(['a', 'b'], 'x', 'abc'); $b = call_user_func('str_replace', ['a', 'b'], 'x', 'abc');"
        "$r = $a . '|' . $b;";
    EXPECT_EQ(support::php_global_after(code), "\"xxc|xxc\"");
}

std::string str_replace_of(std::string_view name, PhpValue search, PhpValue replacement, PhpValue subject,
                           std::size_t limit = php_vm::PhpVm::DEFAULT_STRING_SIZE_LIMIT) {
    php_vm::PhpVm vm;
    vm.max_string_bytes = limit;
    Evaluator ev(vm);
    const std::vector<PhpValue> args{std::move(search), std::move(replacement), std::move(subject)};
    return render(ev.eval_str_replace_arrays(name, args));
}

TEST(PregTest, StrReplaceWithArrays) {
    const auto s = preg_str;
    // One replacement string stands for every term.
    EXPECT_EQ(str_replace_of("str_replace", preg_list({s("a"), s("b")}), s("x"), s("abc")), "\"xxc\"");
    // A list pairs by position; missing entries are empty.
    EXPECT_EQ(str_replace_of("str_replace", preg_list({s("a"), s("b")}), preg_list({s("1")}), s("abc")), "\"1c\"");
    // Each term works on the result of the one before.
    EXPECT_EQ(str_replace_of("str_replace", preg_list({s("a"), s("b")}), preg_list({s("b"), s("c")}), s("ab")),
              "\"cc\"");
    // Empty terms are skipped; occurrences do not overlap.
    EXPECT_EQ(str_replace_of("str_replace", preg_list({s(""), s("aa")}), s("x"), s("aaa")), "\"xa\"");
    EXPECT_EQ(str_replace_of("str_ireplace", preg_list({s("AB")}), s("-"), s("xaBcAbab")), "\"x-c--\"");
    EXPECT_EQ(str_replace_of("str_replace", preg_list({s("AB")}), s("-"), s("xaBcAb")), "\"xaBcAb\"");
    // An array subject keeps its keys; every value becomes a string.
    php_vm::value::ArrayMap subject;
    subject.insert(php_vm::value::PhpArrayKey::from_bytes("k"), s("a1"));
    subject.insert(std::int64_t{7}, PhpValue::from_int(12));
    EXPECT_EQ(str_replace_of("str_replace", preg_list({s("1")}), s("x"), PhpValue(PhpArray(std::move(subject)))),
              "[\"k\" => \"ax\", 7 => \"x2\"]");
    // Bytes are bytes.
    EXPECT_EQ(str_replace_of("str_ireplace", preg_list({s("\xc3")}), s("\x00"sv), s("\xc3\xa9")), "\"\\x00\\xa9\"");
}

// An array subject with a string search, in a direct call or through a name, gives the
// array of replaced strings; a count variable gets every replacement.
TEST(PregTest, StrReplaceOfAnArraySubjectAndItsCount) {
    EXPECT_EQ(support::php_global_after("$r = str_replace('a', 'b', ['x' => 'aa', 'ba']);"),
              "[\"x\" => \"bb\", 0 => \"bb\"]");
    EXPECT_EQ(support::php_global_after("$f = 'str_ireplace'; $r = $f('A', '', ['aXa', 'b']);"),
              "[0 => \"X\", 1 => \"b\"]");
    EXPECT_EQ(support::php_global_after("$r = call_user_func('str_replace', 'a', 'b', ['aa']);"), "[0 => \"bb\"]");
    EXPECT_EQ(support::php_global_after("$s = str_replace(['a', 'b'], 'x', ['ab', 'ba', 'c'], $n); $r = [$s, $n];"),
              "[0 => [0 => \"xx\", 1 => \"xx\", 2 => \"c\"], 1 => 4]");
    EXPECT_EQ(support::php_global_after("$n = 9; $s = str_ireplace('A', 'x', 'aAb', $n); $r = [$s, $n];"),
              "[0 => \"xxb\", 1 => 2]");
    EXPECT_EQ(support::php_global_after("$s = str_replace('q', 'x', 'abc', $n); $r = [$s, $n];"),
              "[0 => \"abc\", 1 => 0]");
}

TEST(PregTest, StrReplaceResultPastTheLimitIsNull) {
    const auto s = preg_str;
    EXPECT_EQ(str_replace_of("str_replace", preg_list({s("a")}), s("xyz"), s("aaaa"), 11), "null");
    EXPECT_EQ(str_replace_of("str_replace", preg_list({s("a")}), s("xyz"), s("aaaa"), 12), "\"xyzxyzxyzxyz\"");
    EXPECT_EQ(str_replace_of("str_ireplace", preg_list({s("a")}), s("xyz"), s("AAAA"), 11), "null");
}

TEST(PregTest, PatternCacheKeysByFlagsAndEmptiesWhenFull) {
    php_vm::PhpVm vm;
    const auto plain = vm.get_pcre("ab", false, false, false);
    const auto caseless = vm.get_pcre("ab", true, false, false);
    ASSERT_TRUE(plain && caseless);
    EXPECT_NE(plain, caseless);
    EXPECT_EQ(vm.get_pcre("ab", false, false, false), plain);
    EXPECT_EQ(vm.pcre_cache.size(), 2u);
    // The pattern "abi" is not the caseless pattern "ab".
    const auto abi = vm.get_pcre("abi", false, false, false);
    EXPECT_NE(abi, caseless);
    EXPECT_EQ(vm.pcre_cache.size(), 3u);

    // A pattern that does not compile is not cached and is asked for again.
    EXPECT_EQ(vm.get_pcre("(", false, false, false), nullptr);
    EXPECT_EQ(vm.get_pcre("(", false, false, false), nullptr);
    EXPECT_EQ(vm.pcre_cache.size(), 3u);

    for (int i = 0; vm.pcre_cache.size() < 32; ++i) ASSERT_TRUE(vm.get_pcre("p" + std::to_string(i), false, true, true));
    // A hit on a full cache keeps it; the 33rd pattern empties it first.
    EXPECT_EQ(vm.get_pcre("ab", false, false, false), plain);
    EXPECT_EQ(vm.pcre_cache.size(), 32u);
    const auto fresh = vm.get_pcre("new", false, false, false);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(vm.pcre_cache.size(), 1u);
    // A handle given out before stays valid.
    EXPECT_NE(plain->raw(), nullptr);
    EXPECT_FALSE(plain->jit());
}

}  // namespace eval_preg_test
