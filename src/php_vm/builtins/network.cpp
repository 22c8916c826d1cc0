// Network, mail, HTTP, sessions, databases and processes of the fake host. Each call
// answers at once with a fixed value that looks like a plausible failure or an empty
// success, so the script runs on and the code it builds can still be captured;
// nothing is sent, started or opened. Only the MySQL escape computes anything.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "php_vm/builtins/families.hpp"
#include "php_vm/builtins/names.hpp"
#include "php_vm/run_work.hpp"

namespace php_vm::builtins {

namespace {

using value::PhpArray;
using value::PhpString;
using value::PhpValue;

enum class NetworkArm : std::uint8_t {
    False,
    True,
    Null,
    Zero,
    MinusOne,
    EmptyString,
    EmptyArray,
    Ok200,
    NotPermitted,
    Localhost,
    SessionSavePath,
    NoCache,
    EscapeString,
};

constexpr std::array<names::NamedId<NetworkArm>, 66> NETWORK_ARMS = {{
    {"curl_init", NetworkArm::False},
    {"curl_exec", NetworkArm::False},
    {"curl_setopt", NetworkArm::False},
    {"curl_setopt_array", NetworkArm::False},
    {"curl_errno", NetworkArm::Zero},
    {"curl_error", NetworkArm::EmptyString},
    {"curl_getinfo", NetworkArm::EmptyString},
    {"curl_close", NetworkArm::Null},
    {"fsockopen", NetworkArm::False},
    {"pfsockopen", NetworkArm::False},
    {"socket_create", NetworkArm::False},
    {"socket_connect", NetworkArm::False},
    {"socket_write", NetworkArm::False},
    {"socket_read", NetworkArm::EmptyString},
    {"socket_close", NetworkArm::Null},
    {"socket_last_error", NetworkArm::Zero},
    {"socket_strerror", NetworkArm::NotPermitted},
    {"gethostbyname", NetworkArm::Localhost},
    {"gethostbyaddr", NetworkArm::Localhost},
    {"gethostname", NetworkArm::Localhost},
    {"dns_get_record", NetworkArm::EmptyArray},
    {"checkdnsrr", NetworkArm::False},
    {"getmxrr", NetworkArm::False},
    {"mail", NetworkArm::False},
    {"header", NetworkArm::Null},
    {"header_remove", NetworkArm::Null},
    {"headers_list", NetworkArm::EmptyArray},
    {"headers_sent", NetworkArm::False},
    {"http_response_code", NetworkArm::Ok200},
    {"setcookie", NetworkArm::False},
    {"setrawcookie", NetworkArm::False},
    {"session_start", NetworkArm::True},
    {"session_destroy", NetworkArm::True},
    {"session_regenerate_id", NetworkArm::True},
    {"session_write_close", NetworkArm::True},
    {"session_id", NetworkArm::EmptyString},
    {"session_name", NetworkArm::EmptyString},
    {"session_save_path", NetworkArm::SessionSavePath},
    {"session_cache_limiter", NetworkArm::NoCache},
    {"mysql_connect", NetworkArm::False},
    {"mysqli_connect", NetworkArm::False},
    {"mysql_select_db", NetworkArm::False},
    {"mysqli_select_db", NetworkArm::False},
    {"mysql_db_query", NetworkArm::False},
    {"mysql_query", NetworkArm::False},
    {"mysqli_query", NetworkArm::False},
    {"mysql_num_rows", NetworkArm::Zero},
    {"mysqli_num_rows", NetworkArm::Zero},
    {"mysql_free_result", NetworkArm::True},
    {"mysqli_free_result", NetworkArm::True},
    {"mysql_close", NetworkArm::False},
    {"mysqli_close", NetworkArm::False},
    {"mysql_real_escape_string", NetworkArm::EscapeString},
    {"mysqli_real_escape_string", NetworkArm::EscapeString},
    {"exec", NetworkArm::Null},
    {"system", NetworkArm::Null},
    {"passthru", NetworkArm::Null},
    {"shell_exec", NetworkArm::Null},
    {"popen", NetworkArm::Null},
    {"proc_open", NetworkArm::Null},
    {"pclose", NetworkArm::Zero},
    {"proc_close", NetworkArm::Zero},
    {"pcntl_exec", NetworkArm::False},
    {"pcntl_signal", NetworkArm::False},
    {"pcntl_fork", NetworkArm::MinusOne},
    {"pcntl_waitpid", NetworkArm::MinusOne},
}};

// Both names escape their first argument, which for the mysqli form is the
// connection, not the string: the fake host's answer, kept as it is so that a
// script takes the same path on every version of the scanner.
// Bytes escaped between two charges to the run's work meter (run_work.hpp).
constexpr std::size_t ESCAPE_WINDOW = 16 * 1024;

BuiltinResult escape_string(Args args) {
    if (args.empty()) return std::nullopt;
    const PhpString text = args[0].to_php_string();
    const std::string_view b = text.bytes();
    std::size_t escaped = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i % ESCAPE_WINDOW == 0 && !run_work::charge(std::min(ESCAPE_WINDOW, b.size() - i))) return std::nullopt;
        const char c = b[i];
        switch (c) {
            case '\0': case '\n': case '\r': case '\x1a': case '"': case '\'': case '\\': ++escaped; break;
            default: break;
        }
    }
    if (text.size() + escaped > vm_builtin_limits().max_string_len) return std::nullopt;
    std::string out;
    out.reserve(text.size() + escaped);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i % ESCAPE_WINDOW == 0 && !run_work::charge(std::min(ESCAPE_WINDOW, b.size() - i))) return std::nullopt;
        const char c = b[i];
        switch (c) {
            case '\0': out += "\\0"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\x1a': out += "\\Z"; break;
            case '"': case '\'': case '\\':
                out.push_back('\\');
                out.push_back(c);
                break;
            default: out.push_back(c); break;
        }
    }
    return PhpValue(PhpString(std::move(out)));
}

}  // namespace

BuiltinResult call_network(std::string_view name, Args args) {
    const auto arm = names::find<NETWORK_ARMS>(name);
    if (!arm) return std::nullopt;
    switch (*arm) {
        case NetworkArm::False: return PhpValue::from_bool(false);
        case NetworkArm::True: return PhpValue::from_bool(true);
        case NetworkArm::Null: return PhpValue::null();
        case NetworkArm::Zero: return PhpValue::from_int(0);
        case NetworkArm::MinusOne: return PhpValue::from_int(-1);
        case NetworkArm::EmptyString: return PhpValue(PhpString::empty());
        case NetworkArm::EmptyArray: return PhpValue(PhpArray());
        case NetworkArm::Ok200: return PhpValue::from_int(200);
        case NetworkArm::NotPermitted: return PhpValue::from_bytes("Operation not permitted");
        case NetworkArm::Localhost: return PhpValue::from_bytes("127.0.0.1");
        case NetworkArm::SessionSavePath: return PhpValue::from_bytes("/tmp");
        case NetworkArm::NoCache: return PhpValue::from_bytes("nocache");
        case NetworkArm::EscapeString: return escape_string(args);
    }
    return std::nullopt;
}

}  // namespace php_vm::builtins
