/*
 * Maps PHP function names to C++ handlers through one compile-time table. Rows whose answer is
 * fixed name a shared answer_ handler, with any value it needs baked in as a template argument;
 * rows that need logic of their own point at a builtin_ function declared above the table. The
 * constants come first because the rows use them as template arguments, so changing one changes
 * every row built on it. Being inline constexpr, the constants and the table can sit in a header
 * that several source files include.
 */
#pragma once
// The fake host's runtime information, configuration, errors, time and
// introspection (runtime.cpp): Linux "localhost", PHP 7.4.0 on the command line, the
// user www-data (every id FAKE_ID), the clock standing at FAKE_NOW, 2 MiB in use, no
// extension, no environment; and the library's answers for functions the evaluator
// normally handles itself (output buffers, sorting, handlers), for calls that reach
// the library directly.

#include <cstdint>

#include "php_vm/builtins/function.hpp"

namespace php_vm::builtins {

// One number stands for the process, its parent, the user and the group, so real and effective ids
// agree and posix_getpid equals posix_getppid. getlastmod answers it too, where PHP means a Unix
// time: 1000 reads as 1970-01-01 00:16:40.
inline constexpr std::int64_t FAKE_ID = 1000;
// 2024-01-01 00:00:00 UTC.
inline constexpr std::int64_t FAKE_NOW = 1704067200;
// 2 * 1024 * 1024 bytes. The current and the peak figure share it, so the peak is never below the
// current use and two readings differ by 0.
inline constexpr std::int64_t FAKE_MEMORY_USAGE = 2097152;

// A BuiltinResult holds a PHP value or std::nullopt, and the two are not interchangeable: PHP's
// false is a value, while nullopt means the handler gave none.
BuiltinResult builtin_posix_uname(Args args);
// Also bound to posix_getpwuid, so the first argument may be a user name or a numeric id.
BuiltinResult builtin_posix_getpwnam(Args args);
// Also bound to posix_getgrgid, so it has to accept a group id as well as a group name.
BuiltinResult builtin_posix_getgrnam(Args args);
BuiltinResult builtin_function_exists(Args args);
BuiltinResult builtin_get_class(Args args);
BuiltinResult builtin_microtime(Args args);
BuiltinResult builtin_date(Args args);
BuiltinResult builtin_gmdate(Args args);
BuiltinResult builtin_uniqid(Args args);

// The array's length follows from its rows, and a new handler must be declared above before a row
// can name it. The type of an answer matters as much as its value, since PHP's === tells false,
// null, 0 and an empty string apart: getenv answers false but ini_get an empty string. Related
// rows should stay consistent: ob_get_level and ob_get_length are both 0 and ob_get_contents is
// empty, as with no buffer open. time, mktime, gmmktime and strtotime share FAKE_NOW, so
// subtracting one from another gives 0, and sleep does not move them.
inline constexpr BuiltinFunction RUNTIME_FUNCTIONS[] = {
    {"php_uname", answer_text<"Linux">},
    {"phpversion", answer_text<"7.4.0">},
    {"php_sapi_name", answer_text<"cli">},
    {"get_current_user", answer_text<"www-data">},
    {"getmypid", answer_int<FAKE_ID>},
    {"getmyuid", answer_int<FAKE_ID>},
    {"getmygid", answer_int<FAKE_ID>},
    {"getlastmod", answer_int<FAKE_ID>},
    {"posix_getpid", answer_int<FAKE_ID>},
    {"posix_getppid", answer_int<FAKE_ID>},
    {"posix_getuid", answer_int<FAKE_ID>},
    {"posix_geteuid", answer_int<FAKE_ID>},
    {"posix_getgid", answer_int<FAKE_ID>},
    {"posix_getegid", answer_int<FAKE_ID>},
    {"posix_uname", builtin_posix_uname},
    {"posix_getpwnam", builtin_posix_getpwnam},
    {"posix_getpwuid", builtin_posix_getpwnam},
    {"posix_getgrnam", builtin_posix_getgrnam},
    {"posix_getgrgid", builtin_posix_getgrnam},
    {"memory_get_usage", answer_int<FAKE_MEMORY_USAGE>},
    {"memory_get_peak_usage", answer_int<FAKE_MEMORY_USAGE>},

    {"getenv", answer_bool<false>},
    {"putenv", answer_bool<true>},
    {"extension_loaded", answer_bool<false>},
    {"get_magic_quotes_gpc", answer_bool<false>},
    {"get_magic_quotes_runtime", answer_bool<false>},
    {"set_magic_quotes_runtime", answer_bool<false>},
    {"assert_options", answer_bool<false>},
    {"phpinfo", answer_bool<false>},
    {"ini_get", answer_empty_string},
    {"ini_set", answer_empty_string},
    {"get_cfg_var", answer_empty_string},
    {"ini_alter", answer_null},
    {"ini_restore", answer_null},
    {"set_time_limit", answer_null},
    {"ignore_user_abort", answer_int<0>},
    {"error_reporting", answer_int<0>},

    {"error_log", answer_bool<false>},
    {"trigger_error", answer_bool<false>},
    {"user_error", answer_bool<false>},
    {"set_error_handler", answer_null},
    {"set_exception_handler", answer_null},
    {"restore_error_handler", answer_bool<true>},
    {"restore_exception_handler", answer_bool<true>},
    {"register_shutdown_function", answer_null},
    {"spl_autoload_register", answer_null},
    {"spl_autoload_unregister", answer_null},
    {"__halt_compiler", answer_null},
    {"debug_backtrace", answer_empty_array},
    {"debug_print_backtrace", answer_empty_array},
    {"preg_last_error", answer_int<0>},

    {"class_exists", answer_bool<false>},
    {"interface_exists", answer_bool<false>},
    {"trait_exists", answer_bool<false>},
    {"method_exists", answer_bool<false>},
    {"property_exists", answer_bool<false>},
    {"get_parent_class", answer_bool<false>},
    {"is_a", answer_bool<false>},
    {"get_class_methods", answer_empty_array},
    {"get_object_vars", answer_empty_array},
    {"get_defined_functions", answer_empty_array},
    {"get_defined_vars", answer_empty_array},
    {"compact", answer_empty_array},
    {"func_get_args", answer_empty_array},
    {"func_num_args", answer_int<0>},
    {"func_get_arg", answer_bool<false>},
    {"settype", answer_bool<true>},
    {"function_exists", builtin_function_exists},
    {"get_class", builtin_get_class},

    {"time", answer_int<FAKE_NOW>},
    {"mktime", answer_int<FAKE_NOW>},
    {"gmmktime", answer_int<FAKE_NOW>},
    {"strtotime", answer_int<FAKE_NOW>},
    {"microtime", builtin_microtime},
    {"date", builtin_date},
    {"gmdate", builtin_gmdate},
    {"date_default_timezone_get", answer_text<"UTC">},
    {"date_default_timezone_set", answer_bool<true>},
    {"sleep", answer_int<0>},
    {"usleep", answer_int<0>},
    {"time_nanosleep", answer_int<0>},
    {"uniqid", builtin_uniqid},

    {"ob_start", answer_bool<true>},
    {"ob_clean", answer_bool<true>},
    {"ob_end_clean", answer_bool<true>},
    {"ob_end_flush", answer_bool<true>},
    {"ob_flush", answer_bool<true>},
    {"ob_get_clean", answer_empty_string},
    {"ob_get_contents", answer_empty_string},
    {"ob_get_flush", answer_empty_string},
    {"ob_get_length", answer_int<0>},
    {"ob_get_level", answer_int<0>},
    {"ob_implicit_flush", answer_null},
    {"flush", answer_null},
    {"printf", answer_int<0>},
    {"var_dump", answer_null},

    {"json_decode", answer_null},
    {"openssl_encrypt", answer_bool<false>},
    {"mt_srand", answer_null},
    {"srand", answer_null},
    {"sort", answer_bool<false>},
    {"rsort", answer_bool<false>},
    {"asort", answer_bool<false>},
    {"arsort", answer_bool<false>},
    {"ksort", answer_bool<false>},
    {"krsort", answer_bool<false>},
    {"array_walk", answer_bool<false>},
    {"usort", answer_bool<true>},
    {"uasort", answer_bool<true>},
    {"uksort", answer_bool<true>},
    {"array_multisort", answer_bool<true>},
    {"mb_convert_encoding", answer_first_argument},
    {"wordwrap", answer_first_argument},
};

}  // namespace php_vm::builtins
