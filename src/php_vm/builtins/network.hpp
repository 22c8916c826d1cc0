#pragma once
// The fake host's network, mail, HTTP, sessions, databases and processes
// (network.cpp): each call answers at once with a fixed value that looks like a
// plausible failure or an empty success, so the script runs on and the code it builds
// can still be captured; nothing is sent, started or opened.

#include "php_vm/builtins/function.hpp"

namespace php_vm::builtins {

// The one that computes: the MySQL escape of the first argument, for both names.
BuiltinResult builtin_mysql_real_escape_string(Args args);

inline constexpr BuiltinFunction NETWORK_FUNCTIONS[] = {
    {"curl_init", answer_bool<false>},
    {"curl_exec", answer_bool<false>},
    {"curl_setopt", answer_bool<false>},
    {"curl_setopt_array", answer_bool<false>},
    {"curl_errno", answer_int<0>},
    {"curl_error", answer_empty_string},
    {"curl_getinfo", answer_empty_string},
    {"curl_close", answer_null},
    {"fsockopen", answer_bool<false>},
    {"pfsockopen", answer_bool<false>},
    {"socket_create", answer_bool<false>},
    {"socket_connect", answer_bool<false>},
    {"socket_write", answer_bool<false>},
    {"socket_read", answer_empty_string},
    {"socket_close", answer_null},
    {"socket_last_error", answer_int<0>},
    {"socket_strerror", answer_text<"Operation not permitted">},
    {"gethostbyname", answer_text<"127.0.0.1">},
    {"gethostbyaddr", answer_text<"127.0.0.1">},
    {"gethostname", answer_text<"127.0.0.1">},
    {"dns_get_record", answer_empty_array},
    {"checkdnsrr", answer_bool<false>},
    {"getmxrr", answer_bool<false>},
    {"mail", answer_bool<false>},
    {"header", answer_null},
    {"header_remove", answer_null},
    {"headers_list", answer_empty_array},
    {"headers_sent", answer_bool<false>},
    {"http_response_code", answer_int<200>},
    {"setcookie", answer_bool<false>},
    {"setrawcookie", answer_bool<false>},
    {"session_start", answer_bool<true>},
    {"session_destroy", answer_bool<true>},
    {"session_regenerate_id", answer_bool<true>},
    {"session_write_close", answer_bool<true>},
    {"session_id", answer_empty_string},
    {"session_name", answer_empty_string},
    {"session_save_path", answer_text<"/tmp">},
    {"session_cache_limiter", answer_text<"nocache">},
    {"mysql_connect", answer_bool<false>},
    {"mysqli_connect", answer_bool<false>},
    {"mysql_select_db", answer_bool<false>},
    {"mysqli_select_db", answer_bool<false>},
    {"mysql_db_query", answer_bool<false>},
    {"mysql_query", answer_bool<false>},
    {"mysqli_query", answer_bool<false>},
    {"mysql_num_rows", answer_int<0>},
    {"mysqli_num_rows", answer_int<0>},
    {"mysql_free_result", answer_bool<true>},
    {"mysqli_free_result", answer_bool<true>},
    {"mysql_close", answer_bool<false>},
    {"mysqli_close", answer_bool<false>},
    {"mysql_real_escape_string", builtin_mysql_real_escape_string},
    {"mysqli_real_escape_string", builtin_mysql_real_escape_string},
    {"exec", answer_null},
    {"system", answer_null},
    {"passthru", answer_null},
    {"shell_exec", answer_null},
    {"popen", answer_null},
    {"proc_open", answer_null},
    {"pclose", answer_int<0>},
    {"proc_close", answer_int<0>},
    {"pcntl_exec", answer_bool<false>},
    {"pcntl_signal", answer_bool<false>},
    {"pcntl_fork", answer_int<-1>},
    {"pcntl_waitpid", answer_int<-1>},
};

}  // namespace php_vm::builtins
