#pragma once
// purivo::crontab: a user's crontab, read, replaced, removed and probed only through
// the system's `crontab` command (found through PATH), never by opening the spool
// file. A user who is the process's effective user is not named on the command line;
// anyone else is named with "-u". Each call runs one child and waits for it; nothing
// is kept between calls, and the calls may come from any one thread at a time.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "utils/error.hpp"

namespace purivo::crontab {

// A read that produced more than `cap` bytes; the child was killed there.
struct CrontabOversize {
    std::string username;
    std::uint64_t cap = 0;

    std::string to_string() const;
};

using ReadError = std::variant<CrontabOversize, utils::Error>;
std::string to_string(const ReadError& error);

// The spool file's last component when it is a plausible user name: non-empty ASCII
// letters, digits, ".", "_" and "-", not starting with "-" and not "." or "..".
std::optional<std::string> username_from_path(const std::filesystem::path& path);

// The crontab's bytes; empty when the command says "no crontab for".
std::expected<std::string, ReadError> read_crontab(std::string_view user, std::uint64_t cap);
// Installs `text`; the command's exit code (-1 when a signal ended it).
std::expected<int, utils::Error> write_crontab(std::string_view user, std::string_view text);
// Removes the crontab; a user without one is a success.
std::expected<void, utils::Error> clear_crontab(std::string_view user);
bool crontab_exists(std::string_view user);

}  // namespace purivo::crontab
