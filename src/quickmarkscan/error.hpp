#pragma once
// quickmarkscan::Error: why a re-scan cache operation failed. Callers branch on the
// kind; the message is the display text. Every failure of the cache leaves the scan
// running without it or without one record, so nothing here is fatal.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "utils/display.hpp"

namespace quickmarkscan {

enum class ErrorKind : std::uint8_t {
    NotFound,     // a parent directory that cannot be examined
    InvalidData,  // a stored value that does not decode; a path the store cannot take
    Io,           // a filesystem call failed; `os` holds its error
    Busy,         // another scan holds the cache directory's lock
    Other,        // the store library refused (its status text is the message)
};

struct Error {
    ErrorKind kind = ErrorKind::Other;
    std::string message;
    std::error_code os{};

    static Error make(ErrorKind kind, std::string message, std::error_code os = {}) {
        return Error{kind, std::move(message), os};
    }
    const std::string& to_string() const { return message; }
};

}  // namespace quickmarkscan

template <>
struct fmt::formatter<quickmarkscan::Error> : utils::DisplayFormatter {
    auto format(const quickmarkscan::Error& e, format_context& ctx) const {
        return write(e.message, ctx);
    }
};
