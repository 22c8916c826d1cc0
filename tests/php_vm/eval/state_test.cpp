// The fake environment a run starts in, and how variables are read and stored across
// the global scope, function scopes and the superglobals.
#include <gtest/gtest.h>

#include <string>

#include "php_vm/eval/eval_internal.hpp"
#include "php_vm/php_vm.hpp"
#include "support/php_run.hpp"

namespace eval_state_test {

using php_vm::evaluator::Evaluator;
using php_vm::value::PhpValue;
using support::render;
using support::run_php;

// The code must leave its answer in $r. The expected text is compared character by character, so
// strings carry their quotes and a newline reads as \x0a.
struct Case {
    const char* code;
    const char* expected;  // render() of $r
};

class FakeEnvironment : public ::testing::TestWithParam<Case> {};

TEST_P(FakeEnvironment, GivesTheFixedValue) {
    EXPECT_EQ(support::php_global_after(GetParam().code), GetParam().expected) << GetParam().code;
}

// PHP_VERSION_ID follows from the version parts: 7 * 10000 + 4 * 100 + 0 = 70400, so these cases
// change together. The last case joins the first letter of each $_SERVER key in iteration order;
// "SPRHDSRH" therefore pins eight keys and their order, and adding, dropping or moving one changes
// it.
INSTANTIATE_TEST_SUITE_P(Constants, FakeEnvironment, ::testing::Values(
    Case{"$r = $undefined;", "null"},
    Case{"$r = $_SERVER['PHP_SELF'];", "\"/file.php\""},
    Case{"$r = $_SERVER['HTTP_HOST'];", "\"localhost\""},
    Case{"$r = $_GET;", "[]"},
    Case{"$r = PHP_VERSION_ID;", "70400"},
    Case{"$r = PHP_OS;", "\"Linux\""},
    Case{"$r = E_ALL;", "32767"},
    Case{"$r = STDIN;", "null"},
    Case{"$r = __LINE__;", "1"},
    Case{"$r = __FILE__ . '|' . __DIR__;", "\"/tmp/file.php|/tmp\""},
    Case{"$r = PHP_EOL;", "\"\\x0a\""},
    Case{"$r = PHP_INT_MIN;", "-9223372036854775808"},
    // The version constants agree with phpversion().
    Case{"$r = [PHP_VERSION, PHP_MAJOR_VERSION, PHP_MINOR_VERSION, PHP_RELEASE_VERSION, PHP_VERSION_ID, "
         "PHP_EXTRA_VERSION, PHP_VERSION === phpversion()];",
         "[0 => \"7.4.0\", 1 => 7, 2 => 4, 3 => 0, 4 => 70400, 5 => \"\", 6 => true]"},
    Case{"$r = version_compare(PHP_VERSION, '7.0.0') >= 0 ? 'new' : 'old';", "\"new\""},
    // An undefined constant reads as its own name.
    Case{"$r = PHP_VERSION_X;", "\"PHP_VERSION_X\""},
    Case{"$r = php_os;", "\"php_os\""},
    Case{"$k = ''; foreach ($_SERVER as $key => $v) { $k .= $key[0]; } $r = $k;", "\"SPRHDSRH\""}));

TEST(EvaluatorStateTest, FreshEvaluatorHasEightSuperglobalsAnd50Constants) {
    php_vm::PhpVm vm;
    const Evaluator ev(vm);
    EXPECT_EQ(ev.global_scope().vars.size(), 8u);
    EXPECT_EQ(ev.constants.size(), 50u);
    EXPECT_EQ(ev.scopes.size(), 1u);
    // GLOBALS is a superglobal name, yet a plain variable read of it in a fresh evaluator gives
    // null.
    EXPECT_TRUE(ev.get_var("GLOBALS").is_null());
}

TEST(EvaluatorStateTest, SuperglobalNamesAreExact) {
    using php_vm::evaluator::is_superglobal;
    // Ten names are accepted although a fresh evaluator holds only eight variables, so a name can
    // be a superglobal without having a value.
    for (const char* name : {"_GET", "_ENV", "_POST", "_FILES", "_COOKIE", "_SERVER", "GLOBALS", "_REQUEST",
                             "_SESSION", "_GLOBALS"})
        EXPECT_TRUE(is_superglobal(name)) << name;
    // The comparison is by exact bytes: another case, a missing underscore or a trailing space
    // makes an ordinary name.
    for (const char* name : {"_globals", "globals", "_Get", "GET", "_SERVER "}) EXPECT_FALSE(is_superglobal(name)) << name;
}

TEST(EvaluatorStateTest, FunctionScopesSeeSuperglobalsAndDeclaredGlobalsOnly) {
    php_vm::PhpVm vm;
    Evaluator ev(vm);
    ev.set_var("a", PhpValue::from_int(7));
    // Pushing a scope by hand stands in for entering a function: reads and writes now go to this
    // scope first.
    ev.scopes.emplace_back();
    EXPECT_TRUE(ev.get_var("a").is_null());
    // The 19 characters are the bracket, the quoted 15-letter key and a space, which shows that
    // the real global array is read and not an empty one.
    EXPECT_EQ(render(ev.get_var("_SERVER")).substr(0, 19), "[\"SCRIPT_FILENAME\" ");
    EXPECT_TRUE(ev.get_var("_POST").is_array());

    // A local $_GET hides the global one in this scope only.
    ev.set_var("_GET", PhpValue::from_int(5));
    EXPECT_EQ(render(ev.get_var("_GET")), "5");

    // Only "a" has a global value here, so "a" reads 7 through the declaration while "b" reads
    // null.
    ev.current_scope().globals.push_back("a");
    ev.current_scope().globals.push_back("b");
    EXPECT_EQ(render(ev.get_var("a")), "7");
    EXPECT_TRUE(ev.get_var("b").is_null());
    // Both writes must pass through to the global scope. After the pop "a" is 8, and "b" exists
    // there only because this write created it, while the local $_GET is gone with its scope.
    ev.set_var("a", PhpValue::from_int(8));
    ev.set_var("b", PhpValue::from_int(9));
    ev.scopes.pop_back();
    EXPECT_EQ(render(ev.get_var("a")), "8");
    EXPECT_EQ(render(ev.get_var("b")), "9");
    EXPECT_EQ(render(ev.get_var("_GET")), "[]");
}

TEST(EvaluatorStateTest, GlobalsAliasReadsTheGlobalTableUntilReassigned) {
    const auto run = run_php(
        "$x = 'v'; $g = $GLOBALS; $r1 = $g['x']; $g = 1; $r3 = $g;");
    ASSERT_TRUE(run.result.has_value()) << run.error_text();
    EXPECT_EQ(render(run.global("r1")), "\"v\"");
    EXPECT_EQ(render(run.global("r3")), "1");

    // Assigning the alias on to another variable has to give a real array holding both user
    // variables and superglobals.
    const auto snapshot = run_php("$x = 1; $g = $GLOBALS; $all = $g;");
    ASSERT_TRUE(snapshot.result.has_value());
    const PhpValue all = snapshot.global("all");
    ASSERT_TRUE(all.is_array());
    const auto* x = all.array().map().find_str("x");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(render(*x), "1");
    EXPECT_NE(all.array().map().find_str("_SERVER"), nullptr);
}

TEST(EvaluatorStateTest, StoredClassCopiesAreIndependent) {
    const auto run = run_php("class Foo extends Bar { public $p = 1; function m() {} }");
    // Bar is never declared, and the run must still finish without an error.
    ASSERT_TRUE(run.result.has_value());
    php_vm::PhpVm vm;
    Evaluator ev(vm);
    php_vm::evaluator::StoredClass stored{"Foo", "Bar", {}, {}, {}};
    // The key is the lower-case name, while the entry keeps the spelling "Foo".
    ev.classes.emplace("foo", stored);
    // Plain auto makes a copy; with auto& the two changes below would reach the stored entry and
    // the checks would fail.
    auto copy = ev.classes.at("foo");
    copy.name = "Changed";
    copy.properties.push_back({});
    EXPECT_EQ(ev.classes.at("foo").name, "Foo");
    EXPECT_TRUE(ev.classes.at("foo").properties.empty());
}

}  // namespace eval_state_test
