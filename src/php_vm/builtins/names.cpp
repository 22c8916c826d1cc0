#include "php_vm/builtins/names.hpp"

#include <algorithm>

namespace php_vm::builtins {

namespace {

// The dispatcher's names, by the family that answers them.
constexpr std::string_view FILES_NAMES[] = {
    "basename", "chdir", "chmod", "clearstatcache", "closedir", "copy", "current", "dirname", "disk_free_space",
    "disk_total_space", "diskfreespace", "each", "end", "fclose", "feof", "fflush", "fgets", "file",
    "file_exists", "file_get_contents", "file_put_contents", "fileatime", "filectime", "filegroup", "filemtime",
    "fileowner", "fileperms", "filesize", "flock", "fopen", "fputs", "fread", "fseek", "ftell", "ftruncate",
    "fwrite", "getcwd", "glob", "is_dir", "is_executable", "is_file", "is_link", "is_readable",
    "is_uploaded_file", "is_writable", "is_writeable", "key", "link", "mkdir", "move_uploaded_file", "next",
    "opendir", "pathinfo", "pos", "prev", "readdir", "readfile", "readlink", "realpath", "rename", "reset",
    "rewind", "rmdir", "scandir", "stream_context_create", "stream_get_contents", "symlink", "sys_get_temp_dir",
    "tempnam", "touch", "unlink"
};
constexpr std::string_view NETWORK_NAMES[] = {
    "checkdnsrr", "curl_close", "curl_errno", "curl_error", "curl_exec", "curl_getinfo", "curl_init",
    "curl_setopt", "curl_setopt_array", "dns_get_record", "exec", "fsockopen", "gethostbyaddr", "gethostbyname",
    "gethostname", "getmxrr", "header", "header_remove", "headers_list", "headers_sent", "http_response_code",
    "mail", "mysql_close", "mysql_connect", "mysql_db_query", "mysql_free_result", "mysql_num_rows",
    "mysql_query", "mysql_real_escape_string", "mysql_select_db", "mysqli_close", "mysqli_connect",
    "mysqli_free_result", "mysqli_num_rows", "mysqli_query", "mysqli_real_escape_string", "mysqli_select_db",
    "passthru", "pclose", "pcntl_exec", "pcntl_fork", "pcntl_signal", "pcntl_waitpid", "pfsockopen", "popen",
    "proc_close", "proc_open", "session_cache_limiter", "session_destroy", "session_id", "session_name",
    "session_regenerate_id", "session_save_path", "session_start", "session_write_close", "setcookie",
    "setrawcookie", "shell_exec", "socket_close", "socket_connect", "socket_create", "socket_last_error",
    "socket_read", "socket_strerror", "socket_write", "system"
};
constexpr std::string_view RUNTIME_NAMES[] = {
    "__halt_compiler", "array_multisort", "array_walk", "arsort", "asort", "assert_options", "class_exists",
    "compact", "date", "date_default_timezone_get", "date_default_timezone_set", "debug_backtrace",
    "debug_print_backtrace", "error_log", "error_reporting", "extension_loaded", "flush", "func_get_arg",
    "func_get_args", "func_num_args", "function_exists", "get_cfg_var", "get_class", "get_class_methods",
    "get_current_user", "get_defined_functions", "get_defined_vars", "get_magic_quotes_gpc",
    "get_magic_quotes_runtime", "get_object_vars", "get_parent_class", "getenv", "getlastmod", "getmygid",
    "getmypid", "getmyuid", "gmdate", "gmmktime", "ignore_user_abort", "ini_alter", "ini_get", "ini_restore",
    "ini_set", "interface_exists", "is_a", "json_decode", "krsort", "ksort", "mb_convert_encoding",
    "memory_get_peak_usage", "memory_get_usage", "method_exists", "microtime", "mktime", "mt_srand", "ob_clean",
    "ob_end_clean", "ob_end_flush", "ob_flush", "ob_get_clean", "ob_get_contents", "ob_get_flush",
    "ob_get_length", "ob_get_level", "ob_implicit_flush", "ob_start", "openssl_encrypt", "php_sapi_name",
    "php_uname", "phpinfo", "phpversion", "posix_getegid", "posix_geteuid", "posix_getgid", "posix_getgrgid",
    "posix_getgrnam", "posix_getpid", "posix_getppid", "posix_getpwnam", "posix_getpwuid", "posix_getuid",
    "posix_uname", "preg_last_error", "printf", "property_exists", "putenv", "register_shutdown_function",
    "restore_error_handler", "restore_exception_handler", "rsort", "set_error_handler", "set_exception_handler",
    "set_magic_quotes_runtime", "set_time_limit", "settype", "sleep", "sort", "spl_autoload_register",
    "spl_autoload_unregister", "srand", "strtotime", "time", "time_nanosleep", "trait_exists", "trigger_error",
    "uasort", "uksort", "uniqid", "user_error", "usleep", "usort", "var_dump", "wordwrap"
};
constexpr std::string_view STRING_CASE_NAMES[] = {
    "chop", "chr", "chunk_split", "lcfirst", "ltrim", "mb_detect_encoding", "mb_internal_encoding", "mb_strlen",
    "mb_strtolower", "mb_strtoupper", "mb_substr", "nl2br", "ord", "rtrim", "str_pad", "str_repeat",
    "str_shuffle", "strlen", "strrev", "strtolower", "strtoupper", "substr", "trim", "ucfirst", "ucwords"
};
constexpr std::string_view STRING_SEARCH_NAMES[] = {
    "addcslashes", "addslashes", "mb_strpos", "str_contains", "str_ends_with", "str_ireplace", "str_replace",
    "str_starts_with", "strcasecmp", "strchr", "strcmp", "strcspn", "strip_tags", "stripcslashes", "stripos",
    "stristr", "strncasecmp", "strncmp", "strpos", "strrchr", "strripos", "strrpos", "strspn", "strstr",
    "strtok", "strtr", "substr_count", "substr_replace", "version_compare"
};
constexpr std::string_view STRING_FORMAT_NAMES[] = {
    "explode", "implode", "join", "number_format", "sprintf", "str_getcsv", "str_split", "str_word_count"
};
constexpr std::string_view REGEX_NAMES[] = {
    "ereg", "ereg_replace", "eregi", "eregi_replace", "preg_match", "preg_match_all", "preg_quote", "preg_split"
};
constexpr std::string_view ARRAYS_NAMES[] = {
    "array_chunk", "array_column", "array_combine", "array_count_values", "array_diff", "array_diff_key",
    "array_fill", "array_fill_keys", "array_flip", "array_intersect", "array_intersect_key", "array_key_exists",
    "array_key_first", "array_key_last", "array_keys", "array_map", "array_merge", "array_merge_recursive",
    "array_pad", "array_pop", "array_product", "array_push", "array_rand", "array_replace", "array_reverse",
    "array_search", "array_shift", "array_slice", "array_splice", "array_sum", "array_unique", "array_unshift",
    "array_values", "count", "extract", "in_array", "range", "sizeof"
};
constexpr std::string_view ENCODING_NAMES[] = {
    "base_convert", "bin2hex", "convert_uudecode", "convert_uuencode", "filter_var", "hex2bin",
    "html_entity_decode", "htmlentities", "htmlspecialchars", "htmlspecialchars_decode", "http_build_query",
    "ip2long", "long2ip", "parse_str", "parse_url", "quoted_printable_decode", "quoted_printable_encode",
    "rawurldecode", "rawurlencode", "str_rot13", "urldecode", "urlencode"
};
constexpr std::string_view HASHES_NAMES[] = {
    "compress", "crc32", "crypt", "gzcompress", "gzdeflate", "gzencode", "hash", "hash_hmac", "md5",
    "openssl_decrypt", "sha1"
};
constexpr std::string_view PACKING_NAMES[] = {
    "pack", "unpack"
};
constexpr std::string_view SERIALISATION_NAMES[] = {
    "json_encode", "print_r", "serialize", "unserialize", "var_export"
};
constexpr std::string_view MATH_NAMES[] = {
    "abs", "bindec", "ceil", "ctype_alnum", "ctype_alpha", "ctype_digit", "decbin", "dechex", "decoct",
    "floatval", "floor", "fmod", "gettype", "hexdec", "intdiv", "intval", "is_array", "is_bool", "is_double",
    "is_float", "is_int", "is_integer", "is_long", "is_null", "is_numeric", "is_object", "is_real",
    "is_resource", "is_string", "log", "max", "min", "mt_rand", "octdec", "pow", "rand", "round", "sqrt",
    "strval"
};

struct FamilyNames {
    Family family;
    std::span<const std::string_view> names;
};
constexpr FamilyNames BY_FAMILY[] = {
    {Family::Files, FILES_NAMES},
    {Family::Network, NETWORK_NAMES},
    {Family::Runtime, RUNTIME_NAMES},
    {Family::StringCase, STRING_CASE_NAMES},
    {Family::StringSearch, STRING_SEARCH_NAMES},
    {Family::StringFormat, STRING_FORMAT_NAMES},
    {Family::Regex, REGEX_NAMES},
    {Family::Arrays, ARRAYS_NAMES},
    {Family::Encoding, ENCODING_NAMES},
    {Family::Hashes, HASHES_NAMES},
    {Family::Packing, PACKING_NAMES},
    {Family::Serialisation, SERIALISATION_NAMES},
    {Family::Math, MATH_NAMES},
};

constexpr std::size_t DISPATCHER_SIZE = [] {
    std::size_t n = 0;
    for (const auto& group : BY_FAMILY) n += group.names.size();
    return n;
}();
static_assert(DISPATCHER_SIZE == 437);

constexpr std::array<names::NamedId<Family>, DISPATCHER_SIZE> DISPATCHER = [] {
    std::array<names::NamedId<Family>, DISPATCHER_SIZE> out{};
    std::size_t k = 0;
    for (const auto& group : BY_FAMILY)
        for (const auto name : group.names) out[k++] = {name, group.family};
    return out;
}();

constexpr std::array<std::string_view, DISPATCHER_SIZE> DISPATCHER_NAMES = [] {
    std::array<std::string_view, DISPATCHER_SIZE> out{};
    for (std::size_t i = 0; i < DISPATCHER_SIZE; ++i) out[i] = DISPATCHER[i].name;
    return out;
}();

// The other two sets are written as the dispatcher's names less some, plus a few of
// their own: the names `has` leaves out (the array-pointer walkers, the output
// buffers, the stream functions and the like) ...
constexpr std::string_view NOT_DIRECT[] = {
    "__halt_compiler", "addslashes", "array_walk", "assert_options", "chop", "clearstatcache", "closedir",
    "convert_uuencode", "current", "date_default_timezone_get", "date_default_timezone_set", "end", "error_log",
    "exec", "extension_loaded", "feof", "fflush", "file", "fileatime", "filectime", "filegroup", "filemtime",
    "fileowner", "fileperms", "filesize", "flock", "flush", "fseek", "fsockopen", "ftell", "ftruncate",
    "function_exists", "get_cfg_var", "get_current_user", "get_magic_quotes_gpc", "get_magic_quotes_runtime",
    "getcwd", "gethostbyaddr", "gethostbyname", "gethostname", "getlastmod", "getmygid", "getmypid", "getmyuid",
    "gmmktime", "hash", "hash_hmac", "html_entity_decode", "htmlentities", "htmlspecialchars",
    "htmlspecialchars_decode", "http_response_code", "ignore_user_abort", "ini_alter", "ini_restore", "ip2long",
    "is_resource", "is_uploaded_file", "key", "long2ip", "mail", "mb_convert_encoding", "mb_detect_encoding",
    "mb_internal_encoding", "mb_strlen", "mb_strpos", "mb_strtolower", "mb_strtoupper", "mb_substr", "mktime",
    "move_uploaded_file", "next", "ob_clean", "ob_end_clean", "ob_end_flush", "ob_flush", "ob_get_clean",
    "ob_get_contents", "ob_get_flush", "ob_get_length", "ob_get_level", "ob_implicit_flush", "ob_start",
    "opendir", "passthru", "pclose", "pfsockopen", "popen", "pos", "preg_split", "prev", "proc_close",
    "proc_open", "readdir", "readfile", "register_shutdown_function", "reset", "rewind", "scandir",
    "session_write_close", "set_magic_quotes_runtime", "setcookie", "setrawcookie", "shell_exec", "sleep",
    "spl_autoload_register", "spl_autoload_unregister", "str_getcsv", "strcasecmp", "strchr", "strcmp",
    "stream_get_contents", "stripos", "stristr", "strncasecmp", "strncmp", "strripos", "strstr", "strtotime",
    "substr_replace", "system", "time_nanosleep", "trigger_error", "unpack", "user_error", "usleep", "var_dump",
    "version_compare"
};
// ... and the names it adds.
constexpr std::string_view DIRECT_ONLY[] = {
    "array_walk_recursive", "instanceof", "is_callable", "preg_replace_callback"
};
// The dispatcher's names that function_exists leaves out, and the ones it adds.
constexpr std::string_view NOT_KNOWN[] = {
    "__halt_compiler", "curl_setopt_array", "date_default_timezone_get", "date_default_timezone_set", "each",
    "error_log", "hash", "is_resource", "ob_clean", "ob_get_clean", "ob_get_flush", "ob_get_length",
    "ob_get_level", "var_dump"
};
constexpr std::string_view KNOWN_ONLY[] = {
    "array_filter", "array_walk_recursive", "assert", "base64_decode", "base64_encode", "call_user_func",
    "call_user_func_array", "create_function", "define", "defined", "echo", "eval", "gzdecode", "gzinflate",
    "gzuncompress", "is_callable", "preg_replace", "preg_replace_callback", "print", "stripslashes"
};

template <std::size_t N>
constexpr std::array<names::NamedId<bool>, N> as_set(const std::string_view (&list)[N]) {
    std::array<names::NamedId<bool>, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = {list[i], true};
    return out;
}

constexpr auto NOT_DIRECT_SET = as_set(NOT_DIRECT);
constexpr auto DIRECT_ONLY_SET = as_set(DIRECT_ONLY);
constexpr auto NOT_KNOWN_SET = as_set(NOT_KNOWN);
constexpr auto KNOWN_ONLY_SET = as_set(KNOWN_ONLY);

constexpr bool contains(std::span<const std::string_view> list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// The exceptions must be dispatcher names and the additions must not be: the set
// sizes then follow from the list sizes.
constexpr bool exceptions_consistent() {
    for (const auto name : NOT_DIRECT) if (!contains(DISPATCHER_NAMES, name)) return false;
    for (const auto name : NOT_KNOWN) if (!contains(DISPATCHER_NAMES, name)) return false;
    for (const auto name : DIRECT_ONLY) if (contains(DISPATCHER_NAMES, name)) return false;
    for (const auto name : KNOWN_ONLY) if (contains(DISPATCHER_NAMES, name)) return false;
    return true;
}
static_assert(exceptions_consistent());
static_assert(DISPATCHER_SIZE - std::size(NOT_DIRECT) + std::size(DIRECT_ONLY) == 313);
static_assert(DISPATCHER_SIZE - std::size(NOT_KNOWN) + std::size(KNOWN_ONLY) == 443);

}  // namespace

std::optional<Family> dispatcher_family(std::string_view lower_name) noexcept {
    return names::find<DISPATCHER>(lower_name);
}

bool is_direct_builtin(std::string_view name) noexcept {
    if (dispatcher_family(name)) return !names::find<NOT_DIRECT_SET>(name);
    return names::find<DIRECT_ONLY_SET>(name).has_value();
}

bool is_known_function(std::string_view name) noexcept {
    if (dispatcher_family(name)) return !names::find<NOT_KNOWN_SET>(name);
    return names::find<KNOWN_ONLY_SET>(name).has_value();
}

std::span<const std::string_view> dispatcher_names() noexcept { return DISPATCHER_NAMES; }
std::span<const std::string_view> direct_only_names() noexcept { return DIRECT_ONLY; }
std::span<const std::string_view> known_only_names() noexcept { return KNOWN_ONLY; }

}  // namespace php_vm::builtins
