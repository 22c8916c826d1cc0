// The fake host's network, processes, runtime information, configuration and clock.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "php_vm/builtins/registry.hpp"
#include "php_vm/builtins/builtins_test_support.hpp"

namespace builtins_fake_host_test {

using namespace builtins_test_support;

// Pins the answers of the fake host's builtins as rendered text. expect_fixed() calls each listed
// builtin with four argument lists inside one run, so a row belongs there only if its answer
// ignores both the arguments and the earlier calls. Answers that depend on the arguments sit in
// tables with their own argument lists. One test sets a small string limit to find the length at
// which an answer is refused. Results pass through render(), which quotes strings, marks floats
// with a trailing f and writes "not handled" for a call that gives no value.
struct Row {
    std::string name;
    std::string expected;
};

// A fixed answer holds whatever the arguments: none, or hostile ones.
void expect_fixed(const std::vector<Row>& rows) {
    ScriptRun run("<?php");
    // The last shape puts an array, null, a boolean and a float in the argument places, so an
    // answer that depends on argument types shows up.
    const std::vector<std::vector<PhpValue>> shapes = {
        {},
        {s("/etc/passwd")},
        {s("cat /etc/passwd; rm -rf /"), s("http://127.0.0.1/"), i(80)},
        {list({s("a")}), null(), b(true), f(1.5)},
    };
    for (const auto& row : rows) {
        for (std::size_t n = 0; n < shapes.size(); ++n)
            EXPECT_EQ(render(call(row.name, shapes[n])), row.expected) << row.name << " with argument shape " << n;
    }
}

// The answers are set per function and do not follow from one another: curl_exec gives false while
// curl_errno stays 0, and socket_strerror has a text although socket_last_error is 0. Host lookups
// give the loopback address for whatever is asked.
TEST(BuiltinFakeHost, NetworkMailAndHttpAnswerAtOnce) {
    expect_fixed({
        {"curl_init", "false"},          {"curl_exec", "false"},         {"curl_setopt", "false"},
        {"curl_setopt_array", "false"},  {"curl_errno", "0"},            {"curl_error", R"("")"},
        {"curl_getinfo", R"("")"},       {"curl_close", "null"},         {"fsockopen", "false"},
        {"pfsockopen", "false"},         {"socket_create", "false"},     {"socket_connect", "false"},
        {"socket_write", "false"},       {"socket_read", R"("")"},       {"socket_close", "null"},
        {"socket_last_error", "0"},      {"socket_strerror", R"("Operation not permitted")"},
        {"gethostbyname", R"("127.0.0.1")"}, {"gethostbyaddr", R"("127.0.0.1")"},
        {"gethostname", R"("127.0.0.1")"},   {"dns_get_record", "[]"},   {"checkdnsrr", "false"},
        {"getmxrr", "false"},            {"mail", "false"},              {"header", "null"},
        {"header_remove", "null"},       {"headers_list", "[]"},         {"headers_sent", "false"},
        {"http_response_code", "200"},   {"setcookie", "false"},         {"setrawcookie", "false"},
    });
}

// Sessions report success, while database connections and queries report failure. The process
// starters answer null, not false, so a strict comparison with false does not match. pcntl_fork
// gives -1, PHP's sign of a failed fork, so a script enters neither the child branch (0) nor the
// parent branch (a positive id).
TEST(BuiltinFakeHost, SessionsDatabasesAndProcessesDoNothing) {
    expect_fixed({
        {"session_start", "true"},       {"session_destroy", "true"},    {"session_regenerate_id", "true"},
        {"session_write_close", "true"}, {"session_id", R"("")"},        {"session_name", R"("")"},
        {"session_save_path", R"("/tmp")"}, {"session_cache_limiter", R"("nocache")"},
        {"mysql_connect", "false"},      {"mysqli_connect", "false"},    {"mysql_select_db", "false"},
        {"mysqli_select_db", "false"},   {"mysql_db_query", "false"},    {"mysql_query", "false"},
        {"mysqli_query", "false"},       {"mysql_num_rows", "0"},        {"mysqli_num_rows", "0"},
        {"mysql_free_result", "true"},   {"mysqli_free_result", "true"}, {"mysql_close", "false"},
        {"mysqli_close", "false"},       {"exec", "null"},               {"system", "null"},
        {"passthru", "null"},            {"shell_exec", "null"},         {"popen", "null"},
        {"proc_open", "null"},           {"pclose", "0"},                {"proc_close", "0"},
        {"pcntl_exec", "false"},         {"pcntl_signal", "false"},      {"pcntl_fork", "-1"},
        {"pcntl_waitpid", "-1"},
    });
}

// Both functions escape argument 0. In PHP mysqli_real_escape_string has the connection there, so
// with false and "'x'" the text escaped is false converted to a string, which is empty, and the
// second argument has no effect.
TEST(BuiltinFakeHost, MysqlEscapeEscapesTheFirstArgument) {
    struct Case {
        std::string name;
        std::vector<PhpValue> args;
        std::string expected;
    };
    // Expected texts are escaped twice: the builtin turns a line feed into a backslash and n, and
    // render() then doubles the backslash. The second row gives its length, 6, because a plain C
    // string would end at the NUL byte.
    const std::vector<Case> cases = {
        {"mysql_real_escape_string", {s("'\n\\\x1a")}, R"("\\'\\n\\\\\\Z")"},
        {"mysql_real_escape_string", {s(std::string("a\0b\r\"c", 6))}, R"("a\\0b\\r\\\"c")"},
        {"mysql_real_escape_string", {s("\xC3\xA9 plain")}, R"("\xC3\xA9 plain")"},
        {"mysql_real_escape_string", {i(42)}, R"("42")"},
        {"mysql_real_escape_string", {}, "not handled"},
        {"mysqli_real_escape_string", {b(false), s("'x'")}, R"("")"},
        {"mysqli_real_escape_string", {s("it's")}, R"("it\\'s")"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(call(c.name, c.args)), c.expected) << c.name;
}

// These values have to agree with one another: the user name matches the passwd and group entries,
// and 1000 serves as process, user and group id. The lookups return the same entry for any
// argument. The version 7.4.0 is also the one whose date() letters the golden test's deviations
// follow. The memory figure is 2 * 1024 * 1024 bytes.
TEST(BuiltinFakeHost, RuntimeIdentityIsTheFakeHost) {
    expect_fixed({
        {"php_uname", R"("Linux")"},     {"phpversion", R"("7.4.0")"},   {"php_sapi_name", R"("cli")"},
        {"get_current_user", R"("www-data")"}, {"getmypid", "1000"},     {"getmyuid", "1000"},
        {"getmygid", "1000"},            {"getlastmod", "1000"},         {"posix_getpid", "1000"},
        {"posix_getppid", "1000"},       {"posix_getuid", "1000"},       {"posix_geteuid", "1000"},
        {"posix_getgid", "1000"},        {"posix_getegid", "1000"},
        {"memory_get_usage", "2097152"}, {"memory_get_peak_usage", "2097152"},
        {"posix_uname",
         R"(["sysname"=>"Linux", "nodename"=>"localhost", "release"=>"5.4.0", "version"=>"#1", "machine"=>"x86_64"])"},
        {"posix_getpwnam", R"(["name"=>"www-data", "passwd"=>"x", "uid"=>1000, "gid"=>1000, "gecos"=>"", )"
                           R"("dir"=>"/home/www-data", "shell"=>"/bin/bash"])"},
        {"posix_getpwuid", R"(["name"=>"www-data", "passwd"=>"x", "uid"=>1000, "gid"=>1000, "gecos"=>"", )"
                           R"("dir"=>"/home/www-data", "shell"=>"/bin/bash"])"},
        {"posix_getgrnam", R"(["name"=>"www-data", "passwd"=>"x", "gid"=>1000, "members"=>[]])"},
        {"posix_getgrgid", R"(["name"=>"www-data", "passwd"=>"x", "gid"=>1000, "members"=>[]])"},
    });
}

// Setters and getters are not connected: putenv reports success, yet getenv gives false. ini_set
// answers an empty string, while PHP signals failure with false, so a script testing strictly for
// false takes the setting as accepted.
TEST(BuiltinFakeHost, ConfigurationErrorsAndIntrospectionAreInert) {
    expect_fixed({
        {"getenv", "false"},             {"putenv", "true"},             {"extension_loaded", "false"},
        {"get_magic_quotes_gpc", "false"}, {"get_magic_quotes_runtime", "false"},
        {"set_magic_quotes_runtime", "false"}, {"assert_options", "false"}, {"phpinfo", "false"},
        {"ini_get", R"("")"},            {"ini_set", R"("")"},           {"get_cfg_var", R"("")"},
        {"ini_alter", "null"},           {"ini_restore", "null"},        {"set_time_limit", "null"},
        {"ignore_user_abort", "0"},      {"error_reporting", "0"},       {"error_log", "false"},
        {"trigger_error", "false"},      {"user_error", "false"},        {"set_error_handler", "null"},
        {"set_exception_handler", "null"}, {"restore_error_handler", "true"},
        {"restore_exception_handler", "true"}, {"register_shutdown_function", "null"},
        {"spl_autoload_register", "null"}, {"spl_autoload_unregister", "null"}, {"__halt_compiler", "null"},
        {"debug_backtrace", "[]"},       {"debug_print_backtrace", "[]"}, {"preg_last_error", "0"},
        {"class_exists", "false"},       {"interface_exists", "false"},  {"trait_exists", "false"},
        {"method_exists", "false"},      {"property_exists", "false"},   {"get_parent_class", "false"},
        {"is_a", "false"},               {"get_class_methods", "[]"},    {"get_object_vars", "[]"},
        {"get_defined_functions", "[]"}, {"get_defined_vars", "[]"},     {"compact", "[]"},
        {"func_get_args", "[]"},         {"func_num_args", "0"},         {"func_get_arg", "false"},
        {"settype", "true"},
    });
}

// The number is 2024-01-01 00:00:00 UTC. mktime and strtotime ignore the date they are given and
// return the same moment, so a script that compares a parsed date with time() finds them equal.
// microtime gives a float even without arguments, where PHP gives a string.
TEST(BuiltinFakeHost, TheClockStandsStill) {
    expect_fixed({
        {"time", "1704067200"},          {"mktime", "1704067200"},       {"gmmktime", "1704067200"},
        {"strtotime", "1704067200"},     {"microtime", "1704067200f"},
        {"date_default_timezone_get", R"("UTC")"}, {"date_default_timezone_set", "true"},
        {"sleep", "0"},                  {"usleep", "0"},                {"time_nanosleep", "0"},
    });
}

// The plain sorts fail even when the first argument is an array, as in the last shape, whereas
// usort, uasort, uksort and array_multisort report success. ob_start reports success too, but the
// buffer level stays 0.
TEST(BuiltinFakeHost, OutputSortingAndOtherFixedAnswers) {
    expect_fixed({
        {"ob_start", "true"},            {"ob_clean", "true"},           {"ob_end_clean", "true"},
        {"ob_end_flush", "true"},        {"ob_flush", "true"},           {"ob_get_clean", R"("")"},
        {"ob_get_contents", R"("")"},    {"ob_get_flush", R"("")"},      {"ob_get_length", "0"},
        {"ob_get_level", "0"},           {"ob_implicit_flush", "null"},  {"flush", "null"},
        {"printf", "0"},                 {"var_dump", "null"},           {"json_decode", "null"},
        {"openssl_encrypt", "false"},    {"mt_srand", "null"},           {"srand", "null"},
        {"sort", "false"},               {"rsort", "false"},             {"asort", "false"},
        {"arsort", "false"},             {"ksort", "false"},             {"krsort", "false"},
        {"array_walk", "false"},         {"usort", "true"},              {"uasort", "true"},
        {"uksort", "true"},              {"array_multisort", "true"},
    });
}

// The date() rows with a timestamp probe conversion and calendar edges. null counts as 0 and
// "86400 seconds" as its leading number, while "later", an array and 1e30, which no 64-bit integer
// can hold, give false. An ISO week belongs to the year of its Thursday: 2021-01-02 is still in
// week 53 of 2020, so o differs from Y, and 2008-12-30 is already in week 01 of 2009. B counts
// from midnight in UTC+1, so midnight UTC is 3600 / 86.4, cut to 041.
TEST(BuiltinFakeHost, ComputedRuntimeAnswers) {
    struct Case {
        std::string name;
        std::vector<PhpValue> args;
        std::string expected;
    };
    // The format NjnGgaFtW yields 1, 1, 1, 0, 12, am, January, 31 and 01, run together as
    // 111012amJanuary3101. function_exists ignores case but accepts no leading backslash or space,
    // and it denies var_dump although that builtin has a fixed answer. wordwrap and
    // mb_convert_encoding return the first argument untouched, so the integer 42 stays an integer.
    // uniqid puts its first argument in front of a fixed text.
    const std::vector<Case> cases = {
        {"gmdate", {s("Y-m-d")}, R"("2024-01-01")"},
        {"gmdate", {s("H:i:s")}, R"("00:00:00")"},
        {"gmdate", {s("D, d M Y")}, R"("Mon, 01 Jan 2024")"},
        {"gmdate", {s("l A")}, R"("Monday AM")"},
        {"gmdate", {s("U")}, R"("1704067200")"},
        {"gmdate", {s("NjnGgaFtW")}, R"("111012amJanuary3101")"},
        {"gmdate", {s("y h S w z \\Y")}, R"("24 12 st 1 0 Y")"},
        // Format bytes are copied as bytes.
        {"gmdate", {s("\xFF" "Y")}, R"("\xFF2024")"},
        {"gmdate", {}, "not handled"},
        // date() formats the fake clock in the fake host's zone, UTC; gmdate() names
        // the zone GMT.
        {"date", {s("D, d M Y H:i:s")}, R"("Mon, 01 Jan 2024 00:00:00")"},
        {"date", {s("c|r|U")}, R"("2024-01-01T00:00:00+00:00|Mon, 01 Jan 2024 00:00:00 +0000|1704067200")"},
        {"date", {s("e T O P Z I B u v L o")}, R"("UTC UTC +0000 +00:00 0 0 041 000000 000 1 2024")"},
        {"gmdate", {s("e T")}, R"("UTC GMT")"},
        {"date", {}, "not handled"},
        // A timestamp of its own: PHP's calendar, ISO weeks at the year's edges.
        {"date", {s("Y-m-d H:i:s l N w z t L W o"), i(951782400)},
         R"("2000-02-29 00:00:00 Tuesday 2 2 59 29 1 09 2000")"},
        {"date", {s("Y-m-d D W o"), i(1609459199)}, R"("2020-12-31 Thu 53 2020")"},
        {"date", {s("Y-m-d D W o"), i(1609545600)}, R"("2021-01-02 Sat 53 2020")"},
        {"date", {s("Y-m-d D W o"), i(1230768000)}, R"("2009-01-01 Thu 01 2009")"},
        {"date", {s("Y-m-d D W o"), i(1230595200)}, R"("2008-12-30 Tue 01 2009")"},
        {"date", {s("Y-m-d H:i:s g h A jS"), i(-1)}, R"("1969-12-31 23:59:59 11 11 PM 31st")"},
        {"date", {s("D, d M Y"), i(-62135596800)}, R"("Mon, 01 Jan 0001")"},
        {"date", {s("jS jS jS jS"), i(86400)}, R"("2nd 2nd 2nd 2nd")"},
        {"date", {s("Y"), null()}, R"("1970")"},
        {"date", {s("Y"), s("86400 seconds")}, R"("1970")"},
        {"date", {s("Y"), s("later")}, "false"},
        {"date", {s("Y"), list({})}, "false"},
        {"date", {s("Y"), f(1e30)}, "false"},
        // A backslash copies the next byte; one at the end gives a NUL byte.
        {"date", {s("\\Y\\\\Y\\")}, R"("Y\\2024\x00")"},
        {"function_exists", {s("base64_decode")}, "true"},
        {"function_exists", {s("eval")}, "true"},
        {"function_exists", {s("Str_Replace")}, "true"},
        {"function_exists", {s("each")}, "false"},
        {"function_exists", {s("var_dump")}, "false"},
        {"function_exists", {s("\\strlen")}, "false"},
        {"function_exists", {s(" strlen")}, "false"},
        {"function_exists", {s("strlen\xFF")}, "false"},
        {"function_exists", {}, "not handled"},
        {"get_class", {s("stdClass")}, R"("stdClass")"},
        {"get_class", {i(1)}, "false"},
        {"get_class", {}, "false"},
        {"uniqid", {}, R"("65e5a5c3e0000")"},
        {"uniqid", {s("a"), b(true)}, R"("a65e5a5c3e0000")"},
        {"wordwrap", {i(42), i(5)}, "42"},
        {"wordwrap", {s("a long line"), i(2)}, R"("a long line")"},
        {"mb_convert_encoding", {s("\xE9"), s("UTF-8")}, R"("\xE9")"},
        {"mb_convert_encoding", {}, "not handled"},
        {"wordwrap", {}, "not handled"},
        {"posix_getpwuid", {i(0)},
         R"(["name"=>"www-data", "passwd"=>"x", "uid"=>1000, "gid"=>1000, "gecos"=>"", )"
         R"("dir"=>"/home/www-data", "shell"=>"/bin/bash"])"},
    };
    // These calls run without a ScriptRun, so a builtin added to the table must not need a stored
    // script.
    for (const auto& c : cases) EXPECT_EQ(render(call(c.name, c.args)), c.expected) << c.name;
}

TEST(BuiltinFakeHost, AnswersBeyondTheStringLimitAreNotHandled) {
    // The limit applies to the finished answer and is inclusive: 13 bytes pass, 14 do not.
    ScriptRun run("", {.max_string_len = 13, .max_array_entries = 100});
    // Ten letters and two quotes that double make 10 + 4 = 14 bytes; with nine letters it is 13.
    EXPECT_EQ(render(call("mysql_real_escape_string", {s("abcdefghij''")})), "not handled");
    EXPECT_EQ(render(call("mysql_real_escape_string", {s("abcdefghi''")})), R"("abcdefghi\\'\\'")");
    EXPECT_EQ(render(call("gmdate", {s("UUU")})), "not handled");
    // The timestamp has 10 digits, so "U:Y" needs 10 + 1 + 4 = 15 bytes and "U:a" 10 + 1 + 2 = 13.
    EXPECT_EQ(render(call("gmdate", {s("U:Y")})), "not handled");
    EXPECT_EQ(render(call("gmdate", {s("U:a")})), R"("1704067200:am")");
    EXPECT_EQ(render(call("uniqid")), R"("65e5a5c3e0000")");
    EXPECT_EQ(render(call("uniqid", {s("a")})), "not handled");
}

// A string argument to get_class comes back unchanged, but an object gives false even with its
// class name set, so a script cannot learn the class this way.
TEST(BuiltinFakeHost, GetClassOfAnObjectIsFalse) {
    php_vm::value::PhpObject object;
    object.class_name = "Foo";
    EXPECT_EQ(render(call("get_class", {PhpValue(std::move(object))})), "false");
}

}  // namespace builtins_fake_host_test
