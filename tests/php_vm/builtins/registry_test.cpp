// The registry's front door: lower-casing, the hand-over to the safe decoders, the
// text entry used by the decoders, and the per-thread run state.

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "php_vm/builtins/registry.hpp"
#include "php_vm/builtins/builtins_test_support.hpp"
#include "php_vm/builtins/names.hpp"

namespace builtins_registry_test {

using namespace builtins_test_support;
using php_vm::builtins::BuiltinLimits;
using php_vm::builtins::BuiltinRegistry;
using php_vm::builtins::execute_via_vm;
using php_vm::builtins::RunStateGuard;

// Decoders that answer one name and record what reached them.
struct FakeDecoders {
    // The library takes the decoders as plain function pointers with no object behind them, so the
    // records are static and have to be cleared before each test that reads them.
    static inline std::vector<std::string> asked;
    static inline std::vector<std::string> ran;
    static inline std::chrono::steady_clock::time_point spin_until{};

    static std::optional<std::string_view> find(std::string_view name) {
        asked.emplace_back(name);
        if (name == "zz" || name == "nothing" || name == "slow") return name;
        return std::nullopt;
    }
    static std::optional<std::string> run(std::string_view name, std::span<const std::string_view> args) {
        ran.emplace_back(name);
        if (name == "nothing") return std::nullopt;
        // Waits until the clock is strictly past spin_until, so a deadline set to the same instant
        // has certainly passed on return.
        if (name == "slow")
            while (std::chrono::steady_clock::now() <= spin_until) {
            }
        std::string out;
        for (const auto arg : args) out += arg;
        return out;
    }
};

class BuiltinRegistryTest : public ::testing::Test {
protected:
    // The installed decoders outlast a test, so the real ones are put back on both sides of it,
    // whatever the body installed or removed.
    void SetUp() override { install_safe_decoders(); }
    void TearDown() override { install_safe_decoders(); }

    static void install_fakes() {
        FakeDecoders::asked.clear();
        FakeDecoders::ran.clear();
        php_vm::builtins::install_safe_decoders({&FakeDecoders::find, &FakeDecoders::run});
    }
};

TEST_F(BuiltinRegistryTest, NamesAreLowerCasedInAsciiOnly) {
    ScriptRun run("<?php");
    EXPECT_EQ(render(call("StrLen", {s("abc")})), render(call("strlen", {s("abc")})));
    EXPECT_EQ(render(call("GETMYPID")), "1000");
    EXPECT_EQ(render(call("File_Get_Contents", {s("/tmp/file.php")})), R"("<?php")");
    // A capital outside ASCII is not a capital: the name stays unknown.
    EXPECT_EQ(render(call("getmypi\xC3\x90")), "not handled");
}

TEST_F(BuiltinRegistryTest, UnknownAndOutOfRangeNamesGoStraightToTheDecoders) {
    install_fakes();
    EXPECT_EQ(render(call("zz", {s("a"), s("b")})), R"("ab")");
    EXPECT_EQ(render(call("ZZ", {s("c")})), R"("c")");
    EXPECT_EQ(render(call(std::string(27, 'a'))), "not handled");
    EXPECT_EQ(render(call("no_such_function")), "not handled");
    // ZZ arrives as zz, and the name of 27 letters is asked for as well. The call of getmypid that
    // follows leaves the list at four.
    EXPECT_EQ(FakeDecoders::asked, (std::vector<std::string>{"zz", "zz", std::string(27, 'a'), "no_such_function"}));
    // A name the library answers never reaches them.
    EXPECT_EQ(render(call("getmypid")), "1000");
    EXPECT_EQ(FakeDecoders::asked.size(), 4U);
}

TEST_F(BuiltinRegistryTest, TheDecodersAnswerFalseWhenTheyHaveNothing) {
    install_fakes();
    // A decoder that knows the name but has no result gives false; only a name that nothing knows
    // is not handled.
    EXPECT_EQ(render(call("nothing", {s("x")})), "false");
    EXPECT_EQ(FakeDecoders::ran, std::vector<std::string>{"nothing"});
}

TEST_F(BuiltinRegistryTest, APassedDeadlineStopsTheDecodersBeforeAndAfter) {
    install_fakes();
    {
        // This deadline has already passed, so the decoder must not run at all. The block ends
        // this guard before the second one starts.
        RunStateGuard guard(std::chrono::steady_clock::now() - std::chrono::seconds(1), {});
        EXPECT_EQ(render(call("zz", {s("a")})), "not handled");
        EXPECT_TRUE(FakeDecoders::ran.empty());
    }
    // The decoder waits for the same instant that the guard uses as its deadline: the call starts
    // with up to 20 ms left, finishes late, and its answer is dropped although the decoder did
    // return one.
    FakeDecoders::spin_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    RunStateGuard guard(FakeDecoders::spin_until, {});
    EXPECT_EQ(render(call("slow", {s("a")})), "not handled");
    EXPECT_EQ(FakeDecoders::ran, std::vector<std::string>{"slow"});
}

TEST_F(BuiltinRegistryTest, BytesCrossTheDecodersUnchanged) {
    install_fakes();
    // Other types arrive as PHP text: -7 as its digits, true as 1 and null as nothing, which gives
    // the tail -71. The length 5 is needed because the bytes contain a zero.
    EXPECT_EQ(render(call("zz", {s(std::string("\xFF\x00\x80\xC3\xA9", 5)), i(-7), b(true), null()})),
              R"("\xFF\x00\x80\xC3\xA9-71")");
    install_safe_decoders();
    EXPECT_EQ(render(call("hex2bin", {s("ff0080")})), R"("\xFF\x00\x80")");
    EXPECT_EQ(render(call("HEX2BIN", {s("c3a941")})), R"("\xC3\xA9A")");
}

// A program started without the decoders would quietly lose every payload they
// decode: the first name that needs them ends the process with a message instead.
// Names of the library's own rows need no decoders.
TEST_F(BuiltinRegistryTest, AMissingWiringEndsTheProcess) {
    // EXPECT_DEATH runs its statement in a child process, so taking the decoders away in here does
    // not reach the test itself; that is why they are removed once more before the last two
    // checks.
    const auto uninstalled = [](auto ask) {
        php_vm::builtins::install_safe_decoders({});
        ask();
    };
    const std::string message = "started without its safe decoders";
    EXPECT_DEATH(uninstalled([] { (void)BuiltinRegistry{}.has("base64_decode"); }), message);
    EXPECT_DEATH(uninstalled([] { (void)call("gzinflate", {s("x")}); }), message);
    EXPECT_DEATH(uninstalled([] { (void)BuiltinRegistry{}.may_answer("no_such_function"); }), message);
    php_vm::builtins::install_safe_decoders({});
    EXPECT_TRUE(BuiltinRegistry{}.has("strlen"));
    EXPECT_EQ(render(call("strlen", {s("abc")})), "3");
}

TEST_F(BuiltinRegistryTest, HasAsksTheDirectTableAndTheAllowList) {
    const BuiltinRegistry registry;
    struct Row {
        std::string name;
        bool expected;
    };
    // Whether has() says yes and whether a call is answered are different questions. next and
    // current are false here although calls to them give values in the run-state tests, and
    // is_callable is true although its call is not handled.
    const std::vector<Row> rows = {
        {"base64_decode", true}, {"@base64_decode", true}, {"BASE64_DECODE", true},
        {"strlen", true},        {"StrLen", true},         {"each", true},
        {"is_callable", true},   {"preg_replace_callback", true},
        {"current", false},      {"key", false},           {"next", false},
        {"prev", false},         {"reset", false},         {"end", false},
        {"pos", false},          {"no_such_function", false}, {"eval", false},
        {"register_shutdown_function", false},
    };
    for (const auto& row : rows) EXPECT_EQ(registry.has(row.name), row.expected) << row.name;
}

TEST_F(BuiltinRegistryTest, MayAnswerIsFalseOnlyForNamesNothingAnswers) {
    const BuiltinRegistry registry;
    for (const std::string_view name : php_vm::builtins::dispatcher_names())
        EXPECT_TRUE(registry.may_answer(name)) << name;
    struct Row {
        std::string name;
        bool expected;
    };
    const std::vector<Row> rows = {
        {"base64_decode", true}, {"gzinflate", true},        {"str_rot13", true},
        {"readline", false},     {"readline_add_history", false}, {"no_such_function", false},
        {"", false},             {"eval", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(registry.may_answer(row.name), row.expected) << row.name;
        // A false answer is a promise, so the call itself must go unhandled as well. True promises
        // nothing, which is why those rows are not called.
        if (!row.expected) {
            EXPECT_EQ(render(call(row.name, {s("a")})), "not handled") << row.name;
        }
    }
    // The answer follows the decoders installed at the moment: with the fakes in place, their
    // find() decides about names the library lacks.
    install_fakes();
    EXPECT_TRUE(registry.may_answer("zz"));
    EXPECT_FALSE(registry.may_answer("yy"));
}

TEST_F(BuiltinRegistryTest, CallablesTheDispatcherLacksAreNotHandled) {
    install_fakes();
    EXPECT_EQ(render(call("is_callable", {s("strlen")})), "not handled");
    EXPECT_EQ(render(call("preg_replace_callback", {s("/a/"), s("f"), s("a")})), "not handled");
}

TEST_F(BuiltinRegistryTest, ExecuteViaVmAnswersText) {
    ScriptRun run(std::string("\xFF\x41", 2));
    const std::vector<std::string_view> path = {"/tmp/file.php"};
    EXPECT_EQ(execute_via_vm("getmypid", {}), "1000");
    EXPECT_EQ(execute_via_vm("putenv", {}), "1");
    EXPECT_EQ(execute_via_vm("is_dir", path), "");
    EXPECT_EQ(execute_via_vm("closedir", {}), "");
    EXPECT_EQ(execute_via_vm("microtime", {}), "1704067200");
    EXPECT_EQ(execute_via_vm("scandir", {}), "Array");
    // The invalid byte FF comes out as the three bytes of U+FFFD, the replacement character. The
    // literal is split because the A would otherwise be read as part of the hex escape before it.
    EXPECT_EQ(execute_via_vm("file_get_contents", path), "\xEF\xBF\xBD" "A");
    EXPECT_EQ(execute_via_vm("no_such_function", {}), std::nullopt);
    const std::vector<std::string_view> bytes = {std::string_view("a\0b", 3)};
    EXPECT_EQ(execute_via_vm("basename", bytes), std::string("a\0b", 3));
}

TEST(BuiltinRegexDelimiters, PatternLiteralsLoseTheirDelimiters) {
    struct Row {
        std::string literal;
        std::string pattern;
        bool caseless;
    };
    // The closing delimiter is the last one in the literal: /a/b/si gives a/b, and {a{1}} gives
    // a{1}. Only a lower-case i after it sets caseless. A literal without an accepted opening
    // delimiter or without a closing one comes back whole, so the i in |a|i is not taken as an
    // option.
    const std::vector<Row> rows = {
        {"/abc/", "abc", false},       {"/abc/i", "abc", true},     {"/a/b/si", "a/b", true},
        {"#x#ms", "x", false},         {"~a~", "a", false},         {"!a!", "a", false},
        {"%a%", "a", false},           {"@a@", "a", false},         {"_a_", "a", false},
        {"(a(b))x", "a(b)", false},    {"[a]i", "a", true},         {"{a{1}}", "a{1}", false},
        {"/unclosed", "/unclosed", false}, {"/", "/", false},       {"//", "", false},
        {"abc", "abc", false},         {"", "", false},             {"|a|i", "|a|i", false},
        {"/a/I", "a", false},
    };
    for (const auto& row : rows) {
        const auto bare = php_vm::builtins::strip_php_regex_delimiters(row.literal);
        EXPECT_EQ(bare.pattern, row.pattern) << row.literal;
        EXPECT_EQ(bare.caseless, row.caseless) << row.literal;
    }
}

TEST(BuiltinRunState, SetVmDeadlineClearsTheRunButNotTheLimits) {
    // Earlier tests on this thread may have lexed a text outside any run.
    php_vm::builtins::set_vm_deadline(std::nullopt);
    php_vm::builtins::set_vm_builtin_limits({100, 5});
    php_vm::builtins::set_script_source("first");
    php_vm::builtins::set_script_source("second");
    EXPECT_EQ(*php_vm::builtins::vm_file_source(), "first");

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
    // Setting a deadline starts a new run: the source is dropped, while the limits set earlier
    // stay.
    php_vm::builtins::set_vm_deadline(deadline);
    EXPECT_EQ(php_vm::builtins::vm_deadline(), deadline);
    EXPECT_EQ(php_vm::builtins::vm_file_source(), nullptr);
    EXPECT_EQ(php_vm::builtins::vm_builtin_limits().max_string_len, 100U);

    // No guard is used here, so the test itself clears the deadline and the limits, which would
    // otherwise carry over to later tests on this thread.
    php_vm::builtins::set_vm_deadline(std::nullopt);
    php_vm::builtins::set_vm_builtin_limits({});
}

TEST(BuiltinRunState, TheGuardClearsEverythingOnEveryWayOut) {
    const PhpValue abc = list({s("a"), s("b")});
    try {
        RunStateGuard guard(std::chrono::steady_clock::now() + std::chrono::hours(1), {64, 8});
        php_vm::builtins::set_script_source("<?php secret");
        // This moves the array's position to the second element. After the guard is gone, current
        // gives a again, so the position belonged to the run and not to the value.
        EXPECT_EQ(render(call("next", {abc})), R"("b")");
        EXPECT_EQ(php_vm::builtins::vm_builtin_limits().max_array_entries, 8U);
        // The block is left by an exception, so only the guard's destructor can do the clearing
        // checked below.
        throw std::runtime_error("the run failed early");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(php_vm::builtins::vm_deadline(), std::nullopt);
    EXPECT_EQ(php_vm::builtins::vm_file_source(), nullptr);
    EXPECT_EQ(php_vm::builtins::vm_builtin_limits().max_string_len, BuiltinLimits{}.max_string_len);
    EXPECT_EQ(php_vm::builtins::vm_builtin_limits().max_array_entries, BuiltinLimits{}.max_array_entries);
    EXPECT_EQ(render(call("current", {abc})), R"("a")");
    EXPECT_EQ(render(call("file_get_contents", {s("/tmp/file.php")})), "false");
}

TEST(BuiltinRunState, CodeLexedLaterDoesNotReplaceTheScript) {
    ScriptRun run("<?php eval($x);");
    // ScriptRun has already set the source and the first one wins, so this later text must not
    // show up when the script reads its own file.
    php_vm::builtins::set_script_source("echo 1;");
    EXPECT_EQ(render(call("file_get_contents", {s("/tmp/file.php")})), R"("<?php eval($x);")");
}

}  // namespace builtins_registry_test
