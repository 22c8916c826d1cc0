#include "purivo/crontab.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "filters/filters.hpp"
#include "base/logging.hpp"
#include "utils/text.hpp"
#include "utils/unique_fd.hpp"
#include "utils/utils.hpp"

extern char** environ;

namespace purivo::crontab {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view LOG_TARGET = "purivo::crontab";
constexpr std::size_t CHUNK = 64 * 1024;
// The command's complaints are kept for the message only; more than this is noise.
constexpr std::size_t STDERR_KEPT = 64 * 1024;
// Where the system cannot signal a child's exit through a descriptor, how often the
// wait looks again.
constexpr int EXIT_CHECK_MS = 10;
constexpr std::uint64_t UNLIMITED = std::numeric_limits<std::uint64_t>::max();

bool acceptable_username(std::string_view name) {
    if (name.empty() || name.starts_with('-') || name == "." || name == "..") return false;
    return std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

bool same_user(std::string_view user) {
    const auto uid = filters::resolve_uid(user);
    return uid && *uid == ::geteuid();
}

std::vector<std::string> command_line(std::string_view op, std::string_view user, bool bare) {
    // The "-u" pair comes last except for the write, whose "-" must end the line.
    std::vector<std::string> argv = {"crontab"};
    if (op == "-") {
        if (!bare) argv.insert(argv.end(), {"-u", std::string(user)});
        argv.emplace_back("-");
        return argv;
    }
    argv.emplace_back(op);
    if (!bare) argv.insert(argv.end(), {"-u", std::string(user)});
    return argv;
}

class FileActions {
public:
    FileActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
};

class SpawnAttributes {
public:
    SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_{};
};

// The command's three streams: standard input from `in` (/dev/null when invalid),
// standard output and error captured or sent to /dev/null.
struct Io {
    int in = -1;
    bool capture_out = false;
    bool capture_err = false;
};

// A started command. It never outlives its owner: unless it was seen to exit, the
// destructor kills its whole process group and reaps it.
struct Child {
    pid_t pid = -1;
    bool reaped = false;
    int status = 0;
    utils::UniqueFd out;    // our end of its standard output, when captured
    utils::UniqueFd err;    // our end of its standard error, when captured
    utils::UniqueFd pidfd;  // readable once it exits; invalid where the system has none

    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid <= 0 || reaped) return;
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }

    // True once the command has exited (and is reaped); the error is errno.
    std::expected<bool, int> poll_exit() {
        if (reaped) return true;
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got < 0 && errno == EINTR) return false;
        if (got < 0) return std::unexpected(errno);
        if (got == 0) return false;
        reaped = true;
        // Whatever it left running in its group goes with it.
        ::kill(-pid, SIGKILL);
        return true;
    }
    int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// Starts "crontab" from PATH; the error is errno.
std::expected<void, int> spawn(Child& child, const std::vector<std::string>& args, const Io& io) {
    FileActions actions;
    std::array<utils::UniqueFd, 3> child_ends;
    if (io.in >= 0) {
        ::posix_spawn_file_actions_adddup2(actions.get(), io.in, 0);
    } else {
        ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    }
    for (const int target : {1, 2}) {
        const bool capture = target == 1 ? io.capture_out : io.capture_err;
        if (!capture) {
            ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", O_WRONLY, 0);
            continue;
        }
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
        (target == 1 ? child.out : child.err).reset(fds[0]);
        child_ends[target].reset(fds[1]);
        // dup2 onto the standard stream clears close-on-exec there; our ends keep it.
        ::posix_spawn_file_actions_adddup2(actions.get(), fds[1], target);
    }
    // Nothing else of the cleaner's (a log file opened without close-on-exec) reaches it.
    ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
    SpawnAttributes attributes;
    ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(attributes.get(), 0);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = ::posix_spawnp(&child.pid, "crontab", actions.get(), attributes.get(), argv.data(), environ);
    if (rc != 0) {
        child.pid = -1;
        return std::unexpected(rc);
    }
#ifdef SYS_pidfd_open
    child.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0U)));
#endif
    return {};
}

// Appends what one read gives, keeping at most `keep` bytes in all; false at the end
// of the stream. The error is errno.
std::expected<bool, int> drain_once(int fd, std::string& sink, std::size_t keep) {
    char buffer[CHUNK];
    ssize_t n = 0;
    do {
        n = ::read(fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return false;
    const std::size_t room = keep > sink.size() ? keep - sink.size() : 0;
    sink.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    return true;
}

enum class Failure : std::uint8_t { Start, Output, Wait, TimedOut };

struct RunError {
    Failure kind = Failure::Start;
    int error = 0;  // errno; 0 for a deadline
};

struct Finished {
    std::string out;
    std::string err;
    int code = -1;           // -1 when a signal ended the command
    bool over_limit = false;  // the output passed the limit; the command was killed there
};

// Runs the command to its exit, reading its standard output (up to `limit` bytes, and
// one more that tells the limit was passed) and standard error side by side so that
// neither pipe can fill and stall it, all before the deadline.
std::expected<Finished, RunError> run(const std::vector<std::string>& args, const Io& io, std::uint64_t limit,
                                      const CommandLimits& limits) {
    const Clock::time_point deadline = Clock::now() + limits.timeout;
    Child child;
    if (auto started = spawn(child, args, io); !started) return std::unexpected(RunError{Failure::Start, started.error()});
    Finished got;
    const std::size_t out_keep = static_cast<std::size_t>(
        std::min<std::uint64_t>(limit == UNLIMITED ? limit : limit + 1, std::numeric_limits<std::size_t>::max()));
    for (;;) {
        auto exited = child.poll_exit();
        if (!exited) return std::unexpected(RunError{Failure::Wait, exited.error()});
        if (*exited && !child.out.valid() && !child.err.valid()) break;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::unexpected(RunError{Failure::TimedOut, 0});
        int wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), std::numeric_limits<int>::max()));
        std::array<pollfd, 3> fds{};
        nfds_t count = 0;
        if (child.out.valid()) fds[count++] = {child.out.get(), POLLIN, 0};
        if (child.err.valid()) fds[count++] = {child.err.get(), POLLIN, 0};
        if (!*exited && child.pidfd.valid()) fds[count++] = {child.pidfd.get(), POLLIN, 0};
        if (!*exited && !child.pidfd.valid()) wait_ms = std::min(wait_ms, EXIT_CHECK_MS);
        if (::poll(fds.data(), count, wait_ms) < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(RunError{Failure::Wait, errno});
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0 || fds[i].fd == child.pidfd.get()) continue;
            const bool is_out = fds[i].fd == child.out.get();
            auto more = drain_once(fds[i].fd, is_out ? got.out : got.err, is_out ? out_keep : STDERR_KEPT);
            if (!more && is_out) return std::unexpected(RunError{Failure::Output, more.error()});
            if (!more || !*more) (is_out ? child.out : child.err).reset();
            if (is_out && limit != UNLIMITED && got.out.size() > limit) {
                got.over_limit = true;
                return got;  // the child's destructor kills it
            }
        }
    }
    got.code = child.exit_code();
    return got;
}

std::string did_not_finish(std::string_view what, std::string_view user, const CommandLimits& limits) {
    return fmt::format("crontab {} for {} did not finish within {} ms; it was killed", what, user,
                       limits.timeout.count());
}

bool says_no_crontab(const std::string& err_text) {
    return utils::decode_utf8_lossy(err_text).find("no crontab for") != std::string::npos;
}

utils::Error refused_name(std::string_view user) {
    return utils::Error(fmt::format("refusing crontab user name {}: not a plain user name", utils::quoted(user)));
}

}  // namespace

std::string CrontabOversize::to_string() const {
    return fmt::format("crontab -l for {} exceeded size cap ({} bytes); refusing unbounded read", username, cap);
}

std::string to_string(const ReadError& error) {
    return std::visit([](const auto& e) { return e.to_string(); }, error);
}

std::optional<std::string> username_from_path(const std::filesystem::path& path) {
    std::string name = path.filename().native();
    if (!acceptable_username(name)) return std::nullopt;
    return name;
}

std::expected<std::string, ReadError> read_crontab(std::string_view user, std::uint64_t cap,
                                                   const CommandLimits& limits) {
    if (!acceptable_username(user)) return std::unexpected(refused_name(user));
    const bool bare = same_user(user);
    logging::debug(LOG_TARGET, "Reading crontab for user {} ({}), cap {} bytes", user, bare ? "bare" : "-u", cap);
    auto done = run(command_line("-l", user, bare), Io{.capture_out = true, .capture_err = true}, cap, limits);
    if (!done) {
        const RunError& e = done.error();
        if (e.kind == Failure::TimedOut) return std::unexpected(utils::Error(did_not_finish("-l", user, limits)));
        std::string context = e.kind == Failure::Start  ? fmt::format("Failed to execute crontab -l for user {}", user)
                              : e.kind == Failure::Output ? fmt::format("Failed to read crontab -l output for {}", user)
                                                          : fmt::format("Failed to wait for crontab -l for user {}", user);
        return std::unexpected(utils::Error(utils::os_error_text(e.error)).context(std::move(context)));
    }
    if (done->over_limit) return std::unexpected(CrontabOversize{std::string(user), cap});
    if (done->code == 0) return std::move(done->out);
    if (says_no_crontab(done->err)) return std::string();
    return std::unexpected(utils::Error(fmt::format("crontab -l failed for {}: {}", user, done->err)));
}

std::expected<int, utils::Error> write_crontab(std::string_view user, std::string_view bytes,
                                               const CommandLimits& limits) {
    if (!acceptable_username(user)) return std::unexpected(refused_name(user));
    const bool bare = same_user(user);
    logging::debug(LOG_TARGET, "Writing crontab for user {} ({})", user, bare ? "bare" : "-u");
    const auto failed = [&](const std::error_code& code) {
        return std::unexpected(utils::Error(utils::os_error_text(code)).context("Failed to write to crontab stdin"));
    };
    // Every byte is in place before the command starts, so whatever happens to the
    // cleaner from then on, the command reads all of them or none.
    utils::UniqueFd input(::memfd_create("purivox-crontab", MFD_CLOEXEC));
    if (!input) return failed(utils::errno_code(errno));
    if (auto written = utils::write_all(input.get(), bytes); !written) return failed(written.error());
    if (::lseek(input.get(), 0, SEEK_SET) != 0) return failed(utils::errno_code(errno));

    auto done = run(command_line("-", user, bare), Io{.in = input.get(), .capture_err = true}, UNLIMITED, limits);
    if (!done) {
        const RunError& e = done.error();
        if (e.kind == Failure::TimedOut) return std::unexpected(utils::Error(did_not_finish("-", user, limits)));
        return std::unexpected(utils::Error(utils::os_error_text(e.error))
                                   .context(fmt::format("Failed to spawn crontab for user {}", user)));
    }
    if (done->code != 0) return done->code;
    // The command shares the file's offset: short of the end, it installed something
    // other than these bytes (or nothing) and still said it succeeded.
    const off_t consumed = ::lseek(input.get(), 0, SEEK_CUR);
    if (consumed < 0) return failed(utils::errno_code(errno));
    if (static_cast<std::uint64_t>(consumed) < bytes.size())
        return std::unexpected(utils::Error(fmt::format("the command read {} of {} bytes", consumed, bytes.size()))
                                   .context("Failed to write to crontab stdin"));
    return 0;
}

std::expected<void, utils::Error> clear_crontab(std::string_view user, const CommandLimits& limits) {
    if (!acceptable_username(user)) return std::unexpected(refused_name(user));
    const bool bare = same_user(user);
    logging::debug(LOG_TARGET, "Clearing crontab for user {} ({})", user, bare ? "bare" : "-u");
    // What it prints on standard output is not needed; its complaints are.
    auto done = run(command_line("-r", user, bare), Io{.capture_err = true}, UNLIMITED, limits);
    if (!done) {
        if (done.error().kind == Failure::TimedOut) return std::unexpected(utils::Error(did_not_finish("-r", user, limits)));
        return std::unexpected(utils::Error(utils::os_error_text(done.error().error))
                                   .context(fmt::format("Failed to clear crontab for user {}", user)));
    }
    if (done->code == 0 || says_no_crontab(done->err)) return {};
    return std::unexpected(utils::Error(fmt::format("crontab -r failed for {}: {}", user, done->err)));
}

bool crontab_exists(std::string_view user, const CommandLimits& limits) {
    if (!acceptable_username(user)) return false;
    auto done = run(command_line("-l", user, same_user(user)), Io{}, UNLIMITED, limits);
    return done && done->code == 0;
}

}  // namespace purivo::crontab
