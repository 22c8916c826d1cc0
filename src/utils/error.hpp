#pragma once
// utils::Error: the top-level error value. A message plus the context strings that
// callers added on the way up; shown outermost first, joined by ": ".
//
//   return std::unexpected(utils::Error(err.to_string()).context("loading signatures"));

#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "utils/display.hpp"

namespace utils {

class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}

    // Adds an outer layer of context; the newest context is shown first.
    Error& context(std::string ctx) & {
        contexts_.push_back(std::move(ctx));
        return *this;
    }
    Error&& context(std::string ctx) && {
        contexts_.push_back(std::move(ctx));
        return std::move(*this);
    }

    // The innermost message, as it was first raised.
    const std::string& root_message() const { return message_; }
    // The outermost layer alone: the newest context, or the message when there is none.
    const std::string& outermost() const {
        return contexts_.empty() ? message_ : contexts_.back();
    }
    // Every layer from the outermost in, each separated by ": ".
    std::string to_string() const;
    // The layers from the outermost in, the message last.
    std::vector<std::string> chain() const;

private:
    std::string message_;
    std::vector<std::string> contexts_;  // innermost first
};

// The operating system's text for an error number, with the number: "No such file or
// directory (os error 2)", the form every message of the programs shows.
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);
// The same text without the number: "No such file or directory".
std::string errno_text(int err);

// Ends the process abnormally after writing the message to standard error; for
// invariant failures and exhausted memory, where no error value can be returned.
[[noreturn]] void fatal(std::string_view message);

}  // namespace utils

template <>
struct fmt::formatter<utils::Error> : utils::DisplayFormatter {
    auto format(const utils::Error& e, format_context& ctx) const {
        return write(e.to_string(), ctx);
    }
};
