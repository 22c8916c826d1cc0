// Runtime information, configuration, errors, time and introspection of the fake
// host: Linux "localhost", PHP 7.4.0 on the command line, the user www-data (every
// id 1000), the clock standing at 2024-01-01 00:00:00 UTC, 2 MiB in use, no
// extension, no environment. A script that probes its host takes the same path on
// every run and every machine, and nothing here reads the real host.
//
// Also the library's answers for functions the evaluator normally handles itself
// (output buffers, sorting, handlers): they apply when a call reaches the library
// directly, through execute_via_vm.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "php_vm/builtins/families.hpp"
#include "php_vm/builtins/names.hpp"
#include "utils/text.hpp"

namespace php_vm::builtins {

namespace {

using value::PhpArray;
using value::PhpArrayKey;
using value::PhpString;
using value::PhpValue;

constexpr std::int64_t FAKE_ID = 1000;
constexpr std::int64_t FAKE_NOW = 1704067200;
constexpr std::int64_t FAKE_MEMORY_USAGE = 2097152;
constexpr std::string_view UNIQID_SUFFIX = "65e5a5c3e0000";

enum class RuntimeArm : std::uint8_t {
    False,
    True,
    Null,
    Zero,
    Id,
    Now,
    NowFloat,
    MemoryUsage,
    EmptyString,
    EmptyArray,
    Linux,
    PhpVersion,
    Cli,
    User,
    Utc,
    Date,
    SystemRecord,
    UserRecord,
    GroupRecord,
    Gmdate,
    FunctionExists,
    GetClass,
    Uniqid,
    FirstArgument,
};

constexpr std::array<names::NamedId<RuntimeArm>, 113> RUNTIME_ARMS = {{
    {"php_uname", RuntimeArm::Linux},
    {"phpversion", RuntimeArm::PhpVersion},
    {"php_sapi_name", RuntimeArm::Cli},
    {"get_current_user", RuntimeArm::User},
    {"getmypid", RuntimeArm::Id},
    {"getmyuid", RuntimeArm::Id},
    {"getmygid", RuntimeArm::Id},
    {"getlastmod", RuntimeArm::Id},
    {"posix_getpid", RuntimeArm::Id},
    {"posix_getppid", RuntimeArm::Id},
    {"posix_getuid", RuntimeArm::Id},
    {"posix_geteuid", RuntimeArm::Id},
    {"posix_getgid", RuntimeArm::Id},
    {"posix_getegid", RuntimeArm::Id},
    {"posix_uname", RuntimeArm::SystemRecord},
    {"posix_getpwnam", RuntimeArm::UserRecord},
    {"posix_getpwuid", RuntimeArm::UserRecord},
    {"posix_getgrnam", RuntimeArm::GroupRecord},
    {"posix_getgrgid", RuntimeArm::GroupRecord},
    {"memory_get_usage", RuntimeArm::MemoryUsage},
    {"memory_get_peak_usage", RuntimeArm::MemoryUsage},

    {"getenv", RuntimeArm::False},
    {"putenv", RuntimeArm::True},
    {"extension_loaded", RuntimeArm::False},
    {"get_magic_quotes_gpc", RuntimeArm::False},
    {"get_magic_quotes_runtime", RuntimeArm::False},
    {"set_magic_quotes_runtime", RuntimeArm::False},
    {"assert_options", RuntimeArm::False},
    {"phpinfo", RuntimeArm::False},
    {"ini_get", RuntimeArm::EmptyString},
    {"ini_set", RuntimeArm::EmptyString},
    {"get_cfg_var", RuntimeArm::EmptyString},
    {"ini_alter", RuntimeArm::Null},
    {"ini_restore", RuntimeArm::Null},
    {"set_time_limit", RuntimeArm::Null},
    {"ignore_user_abort", RuntimeArm::Zero},
    {"error_reporting", RuntimeArm::Zero},

    {"error_log", RuntimeArm::False},
    {"trigger_error", RuntimeArm::False},
    {"user_error", RuntimeArm::False},
    {"set_error_handler", RuntimeArm::Null},
    {"set_exception_handler", RuntimeArm::Null},
    {"restore_error_handler", RuntimeArm::True},
    {"restore_exception_handler", RuntimeArm::True},
    {"register_shutdown_function", RuntimeArm::Null},
    {"spl_autoload_register", RuntimeArm::Null},
    {"spl_autoload_unregister", RuntimeArm::Null},
    {"__halt_compiler", RuntimeArm::Null},
    {"debug_backtrace", RuntimeArm::EmptyArray},
    {"debug_print_backtrace", RuntimeArm::EmptyArray},
    {"preg_last_error", RuntimeArm::Zero},

    {"class_exists", RuntimeArm::False},
    {"interface_exists", RuntimeArm::False},
    {"trait_exists", RuntimeArm::False},
    {"method_exists", RuntimeArm::False},
    {"property_exists", RuntimeArm::False},
    {"get_parent_class", RuntimeArm::False},
    {"is_a", RuntimeArm::False},
    {"get_class_methods", RuntimeArm::EmptyArray},
    {"get_object_vars", RuntimeArm::EmptyArray},
    {"get_defined_functions", RuntimeArm::EmptyArray},
    {"get_defined_vars", RuntimeArm::EmptyArray},
    {"compact", RuntimeArm::EmptyArray},
    {"func_get_args", RuntimeArm::EmptyArray},
    {"func_num_args", RuntimeArm::Zero},
    {"func_get_arg", RuntimeArm::False},
    {"settype", RuntimeArm::True},
    {"function_exists", RuntimeArm::FunctionExists},
    {"get_class", RuntimeArm::GetClass},

    {"time", RuntimeArm::Now},
    {"mktime", RuntimeArm::Now},
    {"gmmktime", RuntimeArm::Now},
    {"strtotime", RuntimeArm::Now},
    {"microtime", RuntimeArm::NowFloat},
    {"date", RuntimeArm::Date},
    {"gmdate", RuntimeArm::Gmdate},
    {"date_default_timezone_get", RuntimeArm::Utc},
    {"date_default_timezone_set", RuntimeArm::True},
    {"sleep", RuntimeArm::Zero},
    {"usleep", RuntimeArm::Zero},
    {"time_nanosleep", RuntimeArm::Zero},
    {"uniqid", RuntimeArm::Uniqid},

    {"ob_start", RuntimeArm::True},
    {"ob_clean", RuntimeArm::True},
    {"ob_end_clean", RuntimeArm::True},
    {"ob_end_flush", RuntimeArm::True},
    {"ob_flush", RuntimeArm::True},
    {"ob_get_clean", RuntimeArm::EmptyString},
    {"ob_get_contents", RuntimeArm::EmptyString},
    {"ob_get_flush", RuntimeArm::EmptyString},
    {"ob_get_length", RuntimeArm::Zero},
    {"ob_get_level", RuntimeArm::Zero},
    {"ob_implicit_flush", RuntimeArm::Null},
    {"flush", RuntimeArm::Null},
    {"printf", RuntimeArm::Zero},
    {"var_dump", RuntimeArm::Null},

    {"json_decode", RuntimeArm::Null},
    {"openssl_encrypt", RuntimeArm::False},
    {"mt_srand", RuntimeArm::Null},
    {"srand", RuntimeArm::Null},
    {"sort", RuntimeArm::False},
    {"rsort", RuntimeArm::False},
    {"asort", RuntimeArm::False},
    {"arsort", RuntimeArm::False},
    {"ksort", RuntimeArm::False},
    {"krsort", RuntimeArm::False},
    {"array_walk", RuntimeArm::False},
    {"usort", RuntimeArm::True},
    {"uasort", RuntimeArm::True},
    {"uksort", RuntimeArm::True},
    {"array_multisort", RuntimeArm::True},
    {"mb_convert_encoding", RuntimeArm::FirstArgument},
    {"wordwrap", RuntimeArm::FirstArgument},
}};

PhpValue text(std::string_view bytes) { return PhpValue::from_bytes(bytes); }

PhpValue record(std::initializer_list<std::pair<std::string_view, PhpValue>> fields) {
    PhpArray array;
    auto& map = array.as_mut_map();
    for (const auto& [key, value] : fields) map.insert(PhpArrayKey::from_bytes(key), value);
    return PhpValue(std::move(array));
}

PhpValue system_record() {
    return record({{"sysname", text("Linux")},
                   {"nodename", text("localhost")},
                   {"release", text("5.4.0")},
                   {"version", text("#1")},
                   {"machine", text("x86_64")}});
}

PhpValue user_record() {
    return record({{"name", text("www-data")},
                   {"passwd", text("x")},
                   {"uid", PhpValue::from_int(FAKE_ID)},
                   {"gid", PhpValue::from_int(FAKE_ID)},
                   {"gecos", PhpValue(PhpString::empty())},
                   {"dir", text("/home/www-data")},
                   {"shell", text("/bin/bash")}});
}

PhpValue group_record() {
    return record({{"name", text("www-data")},
                   {"passwd", text("x")},
                   {"gid", PhpValue::from_int(FAKE_ID)},
                   {"members", PhpValue(PhpArray())}});
}

// The value of a gmdate format letter at the fake clock, or none for a letter that
// is copied as it is.
std::optional<std::string_view> fake_clock_letter(char letter) {
    switch (letter) {
        case 'Y': return "2024";
        case 'N': case 'j': case 'n': return "1";
        case 'd': case 'm': case 'W': return "01";
        case 'G': return "0";
        case 'H': case 'i': case 's': return "00";
        case 'g': return "12";
        case 'D': return "Mon";
        case 'A': return "AM";
        case 'l': return "Monday";
        case 'a': return "am";
        case 'F': return "January";
        case 'U': return "1704067200";
        case 'M': return "Jan";
        case 't': return "31";
        default: return std::nullopt;
    }
}

// One pass over the format: a value once written is never read again, so the M of
// "Monday" stays. The letters are ASCII, so walking the bytes of the text is walking
// its characters.
BuiltinResult gmdate(Args args) {
    if (args.empty()) return std::nullopt;
    const std::string format = args[0].to_php_string().to_string_lossy();
    // Two passes over the format, charged before them.
    if (!value::charge_bytes(2 * format.size())) return std::nullopt;
    std::size_t length = 0;
    for (const char c : format) length += fake_clock_letter(c).value_or(std::string_view(&c, 1)).size();
    if (length > vm_builtin_limits().max_string_len) return std::nullopt;
    std::string out;
    out.reserve(length);
    for (const char c : format) {
        if (const auto value = fake_clock_letter(c)) {
            out += *value;
        } else {
            out.push_back(c);
        }
    }
    return PhpValue(PhpString(std::move(out)));
}

BuiltinResult function_exists(Args args) {
    if (args.empty()) return std::nullopt;
    const PhpString name = args[0].to_php_string().to_ascii_lowercase();
    // The UTF-8 check reads the name once more.
    if (!value::charge_bytes(name.size())) return std::nullopt;
    const bool known = utils::is_valid_utf8(name.bytes()) && is_known_function(name.bytes());
    return PhpValue::from_bool(known);
}

BuiltinResult uniqid(Args args) {
    const PhpString prefix = args.empty() ? PhpString() : args[0].to_php_string();
    if (prefix.size() + UNIQID_SUFFIX.size() > vm_builtin_limits().max_string_len) return std::nullopt;
    if (!value::charge_bytes(prefix.size())) return std::nullopt;
    std::string out(prefix.bytes());
    out += UNIQID_SUFFIX;
    return PhpValue(PhpString(std::move(out)));
}

}  // namespace

BuiltinResult call_runtime(std::string_view name, Args args) {
    const auto arm = names::find<RUNTIME_ARMS>(name);
    if (!arm) return std::nullopt;
    switch (*arm) {
        case RuntimeArm::False: return PhpValue::from_bool(false);
        case RuntimeArm::True: return PhpValue::from_bool(true);
        case RuntimeArm::Null: return PhpValue::null();
        case RuntimeArm::Zero: return PhpValue::from_int(0);
        case RuntimeArm::Id: return PhpValue::from_int(FAKE_ID);
        case RuntimeArm::Now: return PhpValue::from_int(FAKE_NOW);
        case RuntimeArm::NowFloat: return PhpValue::from_float(static_cast<double>(FAKE_NOW));
        case RuntimeArm::MemoryUsage: return PhpValue::from_int(FAKE_MEMORY_USAGE);
        case RuntimeArm::EmptyString: return PhpValue(PhpString::empty());
        case RuntimeArm::EmptyArray: return PhpValue(PhpArray());
        case RuntimeArm::Linux: return text("Linux");
        case RuntimeArm::PhpVersion: return text("7.4.0");
        case RuntimeArm::Cli: return text("cli");
        case RuntimeArm::User: return text("www-data");
        case RuntimeArm::Utc: return text("UTC");
        case RuntimeArm::Date: return text("2024-01-01");
        case RuntimeArm::SystemRecord: return system_record();
        case RuntimeArm::UserRecord: return user_record();
        case RuntimeArm::GroupRecord: return group_record();
        case RuntimeArm::Gmdate: return gmdate(args);
        case RuntimeArm::FunctionExists: return function_exists(args);
        case RuntimeArm::GetClass:
            if (args.empty() || !args[0].is_string()) return PhpValue::from_bool(false);
            return args[0];
        case RuntimeArm::Uniqid: return uniqid(args);
        case RuntimeArm::FirstArgument:
            if (args.empty()) return std::nullopt;
            return args[0];
    }
    return std::nullopt;
}

}  // namespace php_vm::builtins
