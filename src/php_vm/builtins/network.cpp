// Network, mail, HTTP, sessions, databases and processes of the fake host. Each call
// answers at once with a fixed value that looks like a plausible failure or an empty
// success, so the script runs on and the code it builds can still be captured;
// nothing is sent, started or opened. Only the MySQL escape computes anything.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "php_vm/builtins/network.hpp"
#include "php_vm/run_work.hpp"

namespace php_vm::builtins {

namespace {

using value::PhpString;
using value::PhpValue;

// Bytes escaped between two charges to the run's work meter (run_work.hpp).
constexpr std::size_t ESCAPE_WINDOW = 16 * 1024;

}  // namespace

// Both names escape their first argument, which for the mysqli form is the
// connection, not the string: the fake host's answer, kept as it is so that a
// script takes the same path on every version of the scanner.
BuiltinResult builtin_mysql_real_escape_string(Args args) {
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

}  // namespace php_vm::builtins
