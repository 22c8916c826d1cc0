/*
 * Joins the rows of the family tables into one index at compile time, then answers three questions
 * about a name: which handler it has, whether it is direct, and whether it is known. Both
 * yes-or-no answers start from the dispatcher lookup: a name found there is true unless an
 * exception list holds it, any other name is true only if an addition list holds it. Static
 * assertions tie the lists to the index, so a change to a family table that upsets them stops the
 * build.
 */
#include "php_vm/builtins/names.hpp"

#include <algorithm>

#include "php_vm/builtins/families.hpp"

namespace php_vm::builtins {

namespace {

// Computed apart from the rows because the array type below needs its length as a constant.
constexpr std::size_t DISPATCHER_SIZE = [] {
    std::size_t n = 0;
    for (const auto family : FAMILIES) n += family.size();
    return n;
}();
// Adding or removing a family row means updating this count and the two set sizes asserted further
// down.
static_assert(DISPATCHER_SIZE == 437);

// The dispatcher's index: every family's rows, family by family.
constexpr std::array<BuiltinFunction, DISPATCHER_SIZE> DISPATCHER = [] {
    std::array<BuiltinFunction, DISPATCHER_SIZE> out{};
    std::size_t k = 0;
    // This is the same walk that produced DISPATCHER_SIZE, so k ends exactly at the array's size
    // and no blank row is left.
    for (const auto family : FAMILIES)
        for (const auto& row : family) out[k++] = row;
    return out;
}();

// Entry i names row i of DISPATCHER. It has static storage, so the span handed out by
// dispatcher_names stays valid.
constexpr std::array<std::string_view, DISPATCHER_SIZE> DISPATCHER_NAMES = names::names_of<DISPATCHER>();

// A name in two rows would leave the second unreachable.
static_assert(names::names_unique<DISPATCHER>());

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
// Three of these are in DIRECT_ONLY too, as the two sets are independent. If such a name gains a
// dispatcher row, it must leave both lists.
constexpr std::string_view KNOWN_ONLY[] = {
    "array_filter", "array_walk_recursive", "assert", "base64_decode", "base64_encode", "call_user_func",
    "call_user_func_array", "create_function", "define", "defined", "echo", "eval", "gzdecode", "gzinflate",
    "gzuncompress", "is_callable", "preg_replace", "preg_replace_callback", "print", "stripslashes"
};

// Wraps a plain name list in the row form names::find needs, with a name and an id. The id is
// always true and carries no information: callers test only whether a row was found.
template <std::size_t N>
constexpr std::array<names::NamedId<bool>, N> as_set(const std::string_view (&list)[N]) {
    std::array<names::NamedId<bool>, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = {list[i], true};
    return out;
}

// These are named constants because find takes its table as a reference template argument, which
// needs an object with static storage.
constexpr auto NOT_DIRECT_SET = as_set(NOT_DIRECT);
constexpr auto DIRECT_ONLY_SET = as_set(DIRECT_ONLY);
constexpr auto NOT_KNOWN_SET = as_set(NOT_KNOWN);
constexpr auto KNOWN_ONLY_SET = as_set(KNOWN_ONLY);

// A linear scan is enough here, since it only runs while compiling, in the check below.
constexpr bool contains(std::span<const std::string_view> list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// The exceptions must be dispatcher names and the additions must not be: the set
// sizes then follow from the list sizes.
constexpr bool exceptions_consistent() {
    for (const auto name : NOT_DIRECT) if (!contains(DISPATCHER_NAMES, name)) return false;
    for (const auto name : NOT_KNOWN) if (!contains(DISPATCHER_NAMES, name)) return false;
    // An addition that the dispatcher also had would never be consulted, because the lookups below
    // try the dispatcher first.
    for (const auto name : DIRECT_ONLY) if (contains(DISPATCHER_NAMES, name)) return false;
    for (const auto name : KNOWN_ONLY) if (contains(DISPATCHER_NAMES, name)) return false;
    return true;
}
static_assert(exceptions_consistent());
// With 128 exceptions and 4 additions: 437 - 128 + 4 = 313.
static_assert(DISPATCHER_SIZE - std::size(NOT_DIRECT) + std::size(DIRECT_ONLY) == 313);
// With 14 exceptions and 20 additions: 437 - 14 + 20 = 443.
static_assert(DISPATCHER_SIZE - std::size(NOT_KNOWN) + std::size(KNOWN_ONLY) == 443);

}  // namespace

// Null doubles as "not found", so a row must carry a non-null handler to count as present in the
// two functions below.
Handler dispatcher_handler(std::string_view lower_name) noexcept {
    return names::find<DISPATCHER>(lower_name).value_or(nullptr);
}

bool is_direct_builtin(std::string_view name) noexcept {
    // The `!` tests whether the optional is empty, not the bool inside it. "current" has a handler
    // but is listed in NOT_DIRECT, so the answer is false.
    if (dispatcher_handler(name)) return !names::find<NOT_DIRECT_SET>(name);
    return names::find<DIRECT_ONLY_SET>(name).has_value();
}

bool is_known_function(std::string_view name) noexcept {
    // "each" is direct yet not known, while "echo" has no handler and is known through KNOWN_ONLY.
    if (dispatcher_handler(name)) return !names::find<NOT_KNOWN_SET>(name);
    return names::find<KNOWN_ONLY_SET>(name).has_value();
}

std::span<const std::string_view> dispatcher_names() noexcept { return DISPATCHER_NAMES; }
// Hands out the plain list rather than its _SET form, so callers see bare names.
std::span<const std::string_view> direct_only_names() noexcept { return DIRECT_ONLY; }
std::span<const std::string_view> known_only_names() noexcept { return KNOWN_ONLY; }

}  // namespace php_vm::builtins
