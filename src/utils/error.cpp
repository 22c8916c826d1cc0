/*
 * Renders a layered error as one line or as a list, puts operating system error numbers into
 * words, and ends the process on fatal conditions.
 */
#include "utils/error.hpp"

#include <cstdio>
#include <cstdlib>

namespace utils {

std::vector<std::string> Error::chain() const {
    std::vector<std::string> out(contexts_.rbegin(), contexts_.rend());
    out.push_back(message_);
    return out;
}

std::string Error::to_string() const {
    std::string out;
    // Contexts are stored innermost first, hence the reverse walk: message "open" with contexts
    // "read", then "load" gives "load: read: open".
    for (auto it = contexts_.rbegin(); it != contexts_.rend(); ++it) {
        out += *it;
        out += ": ";
    }
    out += message_;
    return out;
}

void fatal(std::string_view message) {
    // A string_view need not end in NUL, so the precision bounds the print.
    std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

std::string os_error_text(int err) { return os_error_text(std::error_code(err, std::system_category())); }

std::string errno_text(int err) { return std::system_category().message(err); }

std::string os_error_text(const std::error_code& ec) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace utils
