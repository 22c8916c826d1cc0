// The library's regular-expression family beyond what php-cli can tell us: the old
// POSIX names (gone from PHP 8), calls without their arguments, the run's deadline
// and size limits, and binary subjects keeping their bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "php_vm/builtins/registry.hpp"
#include "php_vm/builtins/families.hpp"
#include "php_vm/php_vm.hpp"
#include "php_vm/run_work.hpp"
#include "php_vm/value.hpp"
#include "php_vm/builtins/builtins_test_support.hpp"
#include "support/metered_run.hpp"

namespace regex_library {

namespace b = php_vm::builtins;
using builtins_test_support::render;
using php_vm::value::PhpValue;

PhpValue str(std::string_view bytes) { return PhpValue::from_bytes(bytes); }

std::string run_regex(std::string_view name, const std::vector<PhpValue>& args) {
    return render(b::call_in<b::REGEX_FUNCTIONS>(name, args));
}

struct RegexCallCase {
    std::string_view name;
    std::vector<PhpValue> args;
    std::string expected;  // as builtins_test_support::render writes it
};

void expect_regex_calls(const std::vector<RegexCallCase>& cases) {
    for (const auto& c : cases) {
        std::string call = std::string(c.name) + "(";
        for (std::size_t k = 0; k < c.args.size(); ++k) call += (k ? ", " : "") + render(c.args[k]);
        EXPECT_EQ(run_regex(c.name, c.args), c.expected) << call << ")";
    }
}

// Sets limits for the scope and puts the old ones back however the test leaves.
class RegexLimits {
public:
    RegexLimits(std::uint64_t max_len, std::uint64_t max_entries) : saved_(b::vm_builtin_limits()) {
        b::set_vm_builtin_limits({max_len, max_entries});
    }
    ~RegexLimits() { b::set_vm_builtin_limits(saved_); }
    RegexLimits(const RegexLimits&) = delete;
    RegexLimits& operator=(const RegexLimits&) = delete;

private:
    b::BuiltinLimits saved_;
};

TEST(LibraryRegex, EregReplaceExpandsDollarReferences) {
    expect_regex_calls({
        {"ereg_replace", {str("a"), str("o"), str("banana")}, "\"bonono\""},
        {"eregi_replace", {str("A"), str("x"), str("aA")}, "\"xx\""},
        {"ereg_replace", {str("A"), str("x"), str("aA")}, "\"ax\""},
        {"ereg_replace", {str("(a)"), str("$1$1"), str("ba")}, "\"baa\""},
        {"ereg_replace", {str("(a)"), str("\\1"), str("ba")}, "\"b\\\\1\""},
        {"ereg_replace", {str("(a)"), str("[$0]"), str("ba")}, "\"b[a]\""},
        {"ereg_replace", {str("(a)"), str("${1}x"), str("ba")}, "\"bax\""},
        // The name is the longest run of name bytes: group "1a", which does not exist.
        {"ereg_replace", {str("(a)"), str("$1a"), str("ba")}, "\"b\""},
        {"ereg_replace", {str("(?P<v>a)"), str("<$v>"), str("ba")}, "\"b<a>\""},
        {"ereg_replace", {str("(?P<v>a)"), str("<${v}>"), str("ba")}, "\"b<a>\""},
        {"ereg_replace", {str("(?P<v>a)"), str("<$w>"), str("ba")}, "\"b<>\""},
        {"ereg_replace", {str("(a)"), str("$9"), str("ba")}, "\"b\""},
        {"ereg_replace", {str("(a)"), str("$99999999999999999999999"), str("ba")}, "\"b\""},
        {"ereg_replace", {str("(a)|(b)"), str("[$2]"), str("a")}, "\"[]\""},
        // Two dollars are one dollar sign, also before a reference's digits.
        {"ereg_replace", {str("(a)"), str("$$1"), str("ba")}, "\"b$1\""},
        {"ereg_replace", {str("(a)"), str("$$$1"), str("ba")}, "\"b$a\""},
        // A dollar that starts no reference is itself.
        {"ereg_replace", {str("a"), str("$"), str("ba")}, "\"b$\""},
        {"ereg_replace", {str("a"), str("$-"), str("ba")}, "\"b$-\""},
        {"ereg_replace", {str("a"), str("${"), str("ba")}, "\"b${\""},
        {"ereg_replace", {str("a"), str("${}"), str("ba")}, "\"b${}\""},
        {"ereg_replace", {str("a"), str("${1"), str("ba")}, "\"b${1\""},
        // The pattern is used as it is: no delimiters, the dot stops at a line feed.
        {"ereg_replace", {str("/a/"), str("x"), str("a/a/")}, "\"ax\""},
        {"ereg_replace", {str("a.b"), str("x"), str("a\nb")}, "\"a\\x0Ab\""},
        {"ereg_replace", {str("a.b"), str("x"), str("a-b")}, "\"x\""},
        {"ereg_replace", {str(""), str("-"), str("ab")}, "\"-a-b-\""},
        {"ereg_replace", {str("x*"), str("-"), str("abxd")}, "\"-a-b--d-\""},
        {"ereg_replace", {str("z"), str("x"), str("abc")}, "\"abc\""},
        {"ereg_replace", {PhpValue::from_int(1), PhpValue::from_int(2), PhpValue::from_int(313)}, "\"323\""},
        // Patterns the engine rejects.
        {"ereg_replace", {str("("), str("x"), str("a")}, "false"},
        {"eregi_replace", {str("(a)\\1"), str("x"), str("aa")}, "false"},
    });
}

TEST(LibraryRegex, EregTestsForALowerCasedSubstring) {
    expect_regex_calls({
        {"ereg", {str("B."), str("AB.C")}, "1"},
        {"ereg", {str("b."), str("abc")}, "false"},
        {"eregi", {str("B."), str("AB.C")}, "1"},
        {"eregi", {str("b."), str("abc")}, "false"},
        {"ereg", {str(""), str("abc")}, "1"},
        {"ereg", {str(""), str("")}, "1"},
        {"ereg", {str("x"), str("")}, "false"},
        {"ereg", {str("[a-z]+"), str("[A-Z]+ and more")}, "1"},
        {"ereg", {str("\xc3\x89T\xc3\x89"), str("un \xc3\xa9t\xc3\xa9 chaud")}, "1"},
        {"eregi", {PhpValue::from_int(12), PhpValue::from_int(3124)}, "1"},
        // Bytes that are not UTF-8 are compared as themselves.
        {"ereg", {str("\xff"), str("a\xff")}, "1"},
        {"ereg", {str("\xff"), str("a\xfe")}, "false"},
        {"ereg", {str("a"), str("a"), str("third argument ignored")}, "1"},
    });
}

TEST(LibraryRegex, MissingArgumentsAnswerAsEachNameSays) {
    expect_regex_calls({
        {"preg_match", {}, "false"},
        {"preg_match", {str("/a/")}, "false"},
        {"preg_match_all", {str("/a/")}, "false"},
        {"preg_split", {str("/a/")}, "false"},
        {"ereg_replace", {str("a"), str("b")}, "false"},
        {"eregi_replace", {str("a"), str("b")}, "false"},
        {"preg_quote", {}, "not handled"},
        {"ereg", {str("a")}, "not handled"},
        {"eregi", {}, "not handled"},
        {"preg_replace", {str("/a/"), str("b"), str("a")}, "not handled"},
    });
}

TEST(LibraryRegex, APassedDeadlineLeavesTheMatchingNamesUnhandled) {
    const b::RunStateGuard run(std::chrono::steady_clock::now() - std::chrono::seconds(1), {});
    expect_regex_calls({
        {"preg_match", {str("/a/"), str("a")}, "not handled"},
        {"preg_match_all", {str("/a/"), str("a")}, "not handled"},
        {"preg_split", {str("/a/"), str("bab")}, "not handled"},
        {"ereg_replace", {str("a"), str("b"), str("a")}, "not handled"},
        {"eregi_replace", {str("a"), str("b"), str("a")}, "not handled"},
        // Missing arguments are answered before the clock is read.
        {"preg_match", {str("/a/")}, "false"},
        // The names that run no pattern still answer.
        {"preg_quote", {str("a.b")}, "\"a\\\\.b\""},
        {"ereg", {str("a"), str("a")}, "1"},
    });
}

TEST(LibraryRegex, ADeadlineStillAheadLetsTheCallRun) {
    const b::RunStateGuard run(std::chrono::steady_clock::now() + std::chrono::hours(1), {});
    expect_regex_calls({
        {"preg_match_all", {str("/a/"), str("aa")}, "[0=>[0=>\"a\", 1=>\"a\"]]"},
        {"preg_split", {str("/a/"), str("bab")}, "[0=>\"b\", 1=>\"b\"]"},
    });
}

using support::ClockRead;
using support::MeteredRun;

// A call turned away by the passed deadline stops the run with it. The interpreter
// reads the clock on every 1024th step only, and a run whose last call it was would
// otherwise end as one that completed.
TEST(LibraryRegex, ACallTurnedAwayByThePassedDeadlineStopsTheRun) {
    const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    const std::vector<RegexCallCase> rows = {
        {"preg_match", {str("/a/"), str("a")}, ""},
        {"preg_match_all", {str("/a/"), str("a")}, ""},
        {"preg_split", {str("/a/"), str("bab")}, ""},
        {"ereg_replace", {str("a"), str("b"), str("a")}, ""},
    };
    for (const auto& row : rows) {
        const b::RunStateGuard state(past, {});
        const MeteredRun run(past);  // its meter has not read the clock yet
        EXPECT_EQ(run_regex(row.name, row.args), "not handled") << row.name;
        EXPECT_TRUE(php_vm::run_work::stopped()) << row.name;
    }
}

// A search over a long subject counts some steps of the run per kilobyte it scans, and
// a run that has stopped on its work leaves every name unhandled, those that run no
// pattern too.
TEST(LibraryRegex, WorkOnALongSubjectCountsAsStepsAndEndsWithTheRun) {
    constexpr std::size_t LONG = std::size_t{1} << 18;
    std::string subject;
    for (std::size_t i = 0; i < LONG / 2; ++i) subject += "ab";
    const std::vector<RegexCallCase> rows = {
        {"preg_match", {str("/z/"), str(subject)}, "0"},
        {"preg_match_all", {str("/z/"), str(subject)}, "[0=>[]]"},
        {"preg_split", {str("/z/"), str(subject)}, ""},
        {"preg_split", {str("/a/"), str(subject), PhpValue::from_int(2)}, ""},
        {"preg_quote", {str(subject), str("a")}, ""},
        {"ereg", {str("z"), str(subject)}, "false"},
        {"ereg_replace", {str("z"), str("y"), str(subject)}, ""},
        {"eregi_replace", {str("A"), str(""), str(subject)}, ""},
    };
    for (const auto& row : rows) {
        {
            const MeteredRun run(std::chrono::steady_clock::now() + std::chrono::hours(1), ClockRead::Now);
            const std::uint64_t before = run.steps();
            const std::string answer = run_regex(row.name, row.args);
            if (!row.expected.empty()) {
                EXPECT_EQ(answer, row.expected) << row.name;
            }
            EXPECT_NE(answer, "not handled") << row.name;
            EXPECT_GE(run.steps() - before, LONG / php_vm::run_work::UNITS_PER_STEP / 2) << row.name;
        }
        const MeteredRun stopped(std::chrono::steady_clock::now() - std::chrono::seconds(1), ClockRead::Now);
        EXPECT_EQ(run_regex(row.name, row.args), "not handled") << row.name;
    }
}

TEST(LibraryRegex, BinarySubjectsKeepTheirBytes) {
    expect_regex_calls({
        {"preg_match", {str("/a(.)c/"), str("a\xff" "c")}, "[0=>\"a\\xFFc\", 1=>\"\\xFF\"]"},
        {"preg_match", {str("/\xff+/"), str("a\xff\xff" "b")}, "[0=>\"\\xFF\\xFF\"]"},
        // A UTF-8 pattern still finds its bytes in a subject that is not UTF-8.
        {"preg_match", {str("/caf\xc3\xa9/"), str("\xfe" "caf\xc3\xa9")}, "[0=>\"caf\\xC3\\xA9\"]"},
        {"preg_match_all", {str("/\\x00./"), str(std::string_view("\x00\x80\x00\x81", 4))},
         "[0=>[0=>\"\\x00\\x80\", 1=>\"\\x00\\x81\"]]"},
        {"preg_split", {str("/,/"), str(std::string_view("\x00\xff,\x80", 4))}, "[0=>\"\\x00\\xFF\", 1=>\"\\x80\"]"},
        {"preg_split", {str("/,/"), str("\xc0,\xc1,\xc2"), PhpValue::from_int(1)}, "[0=>\"\\xC0\", 1=>\"\\xC1\\xC2\"]"},
        {"ereg_replace", {str("b"), str("\x01\xfe"), str("\xff" "b\xfe")}, "\"\\xFF\\x01\\xFE\\xFE\""},
        {"preg_quote", {str(std::string_view("\xff.\x00", 3))}, "\"\\xFF\\\\.\\x00\""},
        // A delimiter that is no string is converted first.
        {"preg_quote", {PhpValue::from_int(4321), PhpValue::from_int(31)}, "\"4\\\\32\\\\1\""},
    });
}

TEST(LibraryRegex, Utf8TextMatchesByCharacter) {
    expect_regex_calls({
        {"preg_match", {str("/^.$/"), str("\xc3\xa9")}, "[0=>\"\\xC3\\xA9\"]"},
        {"preg_match", {str("/\xc3\x89/i"), str("caf\xc3\xa9")}, "[0=>\"\\xC3\\xA9\"]"},
        {"preg_split", {str("//"), str("\xc3\xa9t\xc3\xa9")},
         "[0=>\"\", 1=>\"\\xC3\\xA9\", 2=>\"t\", 3=>\"\\xC3\\xA9\", 4=>\"\"]"},
        {"eregi_replace", {str("\xc3\x89"), str("e"), str("\xc3\xa9t\xc3\xa9")}, "\"ete\""},
    });
}

TEST(LibraryRegex, NamedGroupsInEitherSpelling) {
    expect_regex_calls({
        {"preg_match", {str("/(?<y>\\d+)-(?P<m>\\d+)/"), str("2024-01")}, "[0=>\"2024-01\", 1=>\"2024\", 2=>\"01\"]"},
        {"preg_match", {str("/(?<_y1>a)/"), str("a")}, "[0=>\"a\", 1=>\"a\"]"},
        {"ereg_replace", {str("(?<v>a)"), str("<$v>"), str("ba")}, "\"b<a>\""},
        // Not a group name: in a class, escaped, quoted, or a look-behind.
        {"preg_match", {str("/[(?<a>]+/"), str("x<?a")}, "[0=>\"<?a\"]"},
        {"preg_match", {str("/[]a(?<b>]+/"), str("x]<")}, "[0=>\"]<\"]"},
        {"preg_match", {str("/[[:alpha:](?<b>]+/"), str("-?<b")}, "[0=>\"?<b\"]"},
        {"preg_match", {str("/\\(?<a>/"), str("<a>")}, "[0=>\"<a>\"]"},
        {"preg_match", {str("/\\Q(?<a>)\\E/"), str("x(?<a>)")}, "[0=>\"(?<a>)\"]"},
        {"preg_match", {str("/(?<!a)b/"), str("cb")}, "false"},
        {"preg_match", {str("/(?<1a>b)/"), str("b")}, "false"},
    });
}

TEST(LibraryRegex, MatchArraysStayWithinTheEntryLimit) {
    const RegexLimits limits(1000, 10);
    expect_regex_calls({
        // One group list plus nine matches is ten entries; a tenth match is one too many.
        {"preg_match_all", {str("/a/"), str("aaaaaaaaa")}, "[0=>[0=>\"a\", 1=>\"a\", 2=>\"a\", 3=>\"a\", 4=>\"a\", "
                                                            "5=>\"a\", 6=>\"a\", 7=>\"a\", 8=>\"a\"]]"},
        {"preg_match_all", {str("/a/"), str("aaaaaaaaaa")}, "not handled"},
        // Two lists and four matches of two groups.
        {"preg_match_all", {str("/(a)/"), str("aaaa")},
         "[0=>[0=>\"a\", 1=>\"a\", 2=>\"a\", 3=>\"a\"], 1=>[0=>\"a\", 1=>\"a\", 2=>\"a\", 3=>\"a\"]]"},
        {"preg_match_all", {str("/(a)/"), str("aaaaa")}, "not handled"},
        {"preg_match_all", {str("/z/"), str("aaaaaaaaaaaaaaaaaaaaaaaaaaa")}, "[0=>[]]"},
        {"preg_match", {str("/(((((((((((a)))))))))))/"), str("a")}, "not handled"},
        {"preg_match", {str("/((((((((((a))))))))))/"), str("xa")}, "not handled"},
        {"preg_match", {str("/(((((((((a)))))))))/"), str("a")},
         "[0=>\"a\", 1=>\"a\", 2=>\"a\", 3=>\"a\", 4=>\"a\", 5=>\"a\", 6=>\"a\", 7=>\"a\", 8=>\"a\", 9=>\"a\"]"},
        // Ten pieces fit, eleven do not; with a limit the answer is only three entries.
        {"preg_split", {str("/,/"), str("a,b,c,d,e,f,g,h,i,j")},
         "[0=>\"a\", 1=>\"b\", 2=>\"c\", 3=>\"d\", 4=>\"e\", 5=>\"f\", 6=>\"g\", 7=>\"h\", 8=>\"i\", 9=>\"j\"]"},
        {"preg_split", {str("/,/"), str("a,b,c,d,e,f,g,h,i,j,k")}, "not handled"},
        {"preg_split", {str("/,/"), str("a,b,c,d,e,f,g,h,i,j,k,l,m"), PhpValue::from_int(2)},
         "[0=>\"a\", 1=>\"b\", 2=>\"cdefghijklm\"]"},
        {"preg_split", {str("/,/"), str("a,b,c,d,e,f,g,h,i,j,k"), PhpValue::from_int(10)},
         "not handled"},
    });
}

TEST(LibraryRegex, StringsStayWithinTheStringLimit) {
    const RegexLimits limits(8, 1000);
    expect_regex_calls({
        {"ereg_replace", {str("a"), str("xx"), str("aaaa")}, "\"xxxxxxxx\""},
        {"ereg_replace", {str("a"), str("xx"), str("aaaab")}, "not handled"},
        {"ereg_replace", {str("a"), str("$0$0$0"), str("aaa")}, "not handled"},
        {"preg_quote", {str("a.b.cd")}, "\"a\\\\.b\\\\.cd\""},
        {"preg_quote", {str("a.b.c.d")}, "not handled"},
        // The texts of a match together: a whole match and two groups of four bytes.
        {"preg_match", {str("/(aaa)(aa)/"), str("aaaaa")}, "not handled"},
        {"preg_match", {str("/a(aa)(a)/"), str("aaaa")}, "[0=>\"aaaa\", 1=>\"aa\", 2=>\"a\"]"},
        {"preg_match_all", {str("/(a)/"), str("aaaa")},
         "[0=>[0=>\"a\", 1=>\"a\", 2=>\"a\", 3=>\"a\"], 1=>[0=>\"a\", 1=>\"a\", 2=>\"a\", 3=>\"a\"]]"},
        {"preg_match_all", {str("/(a)/"), str("aaaaa")}, "not handled"},
        // The pieces past the limit, joined, are one string too.
        {"preg_split", {str("/,/"), str("a,b,c,d,e,f,g,h,i,j"), PhpValue::from_int(1)}, "not handled"},
        {"preg_split", {str("/,/"), str("a,b,c,d,e,f,g,h,i"), PhpValue::from_int(1)}, "[0=>\"a\", 1=>\"bcdefghi\"]"},
    });
}

TEST(LibraryRegex, TheRegistryReachesTheFamily) {
    EXPECT_EQ(render(b::BuiltinRegistry{}.call("PREG_Quote", std::vector<PhpValue>{str("a+b")})), "\"a\\\\+b\"");
    EXPECT_EQ(render(b::BuiltinRegistry{}.call("preg_split", std::vector<PhpValue>{str("/-/"), str("a-b")})),
              "[0=>\"a\", 1=>\"b\"]");
}

}  // namespace regex_library
