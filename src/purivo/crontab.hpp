#pragma once
// purivo::crontab: a user's crontab, read, replaced, removed and probed only through
// the system's `crontab` command (found through PATH), never by opening the spool
// file. A user who is the process's effective user is not named on the command line;
// anyone else is named with "-u". Each call runs one child and waits for it; nothing
// is kept between calls, and the calls may come from any one thread at a time.
//
// The command is started without a shell, from an argument vector, in a process group
// of its own, with no descriptor of the cleaner but the ones given: its standard input
// is /dev/null, or for an install an unnamed in-memory file that already holds every
// byte (a cleaner killed mid-install can never hand the command a cut crontab). What
// it prints is read up to a cap, and a command still running at the deadline is
// killed together with its group. Only user names that `username_from_path` accepts
// reach the command.

#include <chrono>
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

// How long one command may run, from its start to its exit; tests shorten it.
struct CommandLimits {
    std::chrono::milliseconds timeout{60'000};
};

// The spool file's last component when it is a plausible user name: non-empty ASCII
// letters, digits, ".", "_" and "-", not starting with "-" and not "." or "..".
std::optional<std::string> username_from_path(const std::filesystem::path& path);

// The crontab's bytes, exactly as the command gave them; empty when the command says
// "no crontab for".
std::expected<std::string, ReadError> read_crontab(std::string_view user, std::uint64_t cap,
                                                   const CommandLimits& limits = {});
// Installs `bytes` as they are; the command's exit code (-1 when a signal ended it).
// A command that exits 0 without having read all of them is an error.
std::expected<int, utils::Error> write_crontab(std::string_view user, std::string_view bytes,
                                               const CommandLimits& limits = {});
// Removes the crontab; a user without one is a success.
std::expected<void, utils::Error> clear_crontab(std::string_view user, const CommandLimits& limits = {});
bool crontab_exists(std::string_view user, const CommandLimits& limits = {});

}  // namespace purivo::crontab
