#include "purivo/crontab.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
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

constexpr std::string_view LOG_TARGET = "purivo::crontab";
constexpr std::size_t CHUNK = 64 * 1024;
// The command's complaints are kept for the message only; more than this is noise.
constexpr std::size_t STDERR_KEPT = 64 * 1024;

enum class Stream : std::uint8_t { Inherit, Pipe, Null };

struct Child {
    pid_t pid = -1;
    utils::UniqueFd in;   // our end of the child's standard input, when piped
    utils::UniqueFd out;  // our end of its standard output, when piped
    utils::UniqueFd err;  // our end of its standard error, when piped
};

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

// Starts "crontab" from PATH with the three streams as asked; the error is errno.
std::expected<Child, int> spawn(const std::vector<std::string>& args, Stream in, Stream out, Stream err) {
    FileActions actions;
    std::array<utils::UniqueFd, 3> child_ends;
    Child child;
    const std::array<Stream, 3> streams = {in, out, err};
    for (int target = 0; target < 3; ++target) {
        if (streams[target] == Stream::Inherit) continue;
        if (streams[target] == Stream::Null) {
            ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY,
                                               0);
            continue;
        }
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
        utils::UniqueFd read_end(fds[0]);
        utils::UniqueFd write_end(fds[1]);
        // dup2 onto the standard stream clears close-on-exec there; our ends keep it.
        if (target == 0) {
            child_ends[0] = std::move(read_end);
            child.in = std::move(write_end);
        } else {
            child_ends[target] = std::move(write_end);
            (target == 1 ? child.out : child.err) = std::move(read_end);
        }
        ::posix_spawn_file_actions_adddup2(actions.get(), child_ends[target].get(), target);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = ::posix_spawnp(&child.pid, "crontab", actions.get(), nullptr, argv.data(), environ);
    if (rc != 0) return std::unexpected(rc);
    return child;
}

// The exit code, or -1 when a signal ended the child; the error is errno.
std::expected<int, int> wait_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(errno);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Appends what one read gives; false at the end of the stream (or a read error,
// reported through `error`).
bool drain_once(int fd, std::string& sink, std::size_t keep, int& error) {
    char buffer[CHUNK];
    ssize_t n = 0;
    do {
        n = ::read(fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        error = errno;
        return false;
    }
    if (n == 0) return false;
    const std::size_t room = keep > sink.size() ? keep - sink.size() : 0;
    sink.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    return true;
}

// Reads the child's standard output (up to `limit` bytes, when given) and its
// standard error side by side, so that neither pipe can fill and stall the child.
// Stops early, with the output holding more than `limit` bytes, once that many came.
struct Collected {
    std::string out;
    std::string err;
    int out_error = 0;
};
Collected collect(Child& child, std::uint64_t limit) {
    Collected got;
    int err_error = 0;
    const bool unlimited = limit == std::numeric_limits<std::uint64_t>::max();
    const std::size_t out_keep = unlimited ? std::numeric_limits<std::size_t>::max()
                                           : static_cast<std::size_t>(std::min<std::uint64_t>(
                                                 limit + 1, std::numeric_limits<std::size_t>::max()));
    while (child.out.valid() || child.err.valid()) {
        std::array<pollfd, 2> fds{};
        nfds_t count = 0;
        if (child.out.valid()) fds[count++] = {child.out.get(), POLLIN, 0};
        if (child.err.valid()) fds[count++] = {child.err.get(), POLLIN, 0};
        if (::poll(fds.data(), count, -1) < 0) {
            if (errno == EINTR) continue;
            got.out_error = errno;
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == child.out.get()) {
                if (!drain_once(child.out.get(), got.out, out_keep, got.out_error)) child.out.reset();
                if (got.out_error != 0) return got;
                if (!unlimited && got.out.size() > limit) return got;
            } else if (!drain_once(child.err.get(), got.err, STDERR_KEPT, err_error)) {
                child.err.reset();
            }
        }
    }
    return got;
}

// Writes `text` to the child's standard input while draining its standard error. A
// child that stops reading must give an error, not a SIGPIPE that ends the cleaner.
std::expected<void, int> feed(Child& child, std::string_view text, std::string& err_text) {
    sigset_t pipe_only;
    sigset_t old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    int failure = 0;
    int err_error = 0;
    (void)::fcntl(child.in.get(), F_SETFL, ::fcntl(child.in.get(), F_GETFL) | O_NONBLOCK);
    while (!text.empty() && failure == 0) {
        std::array<pollfd, 2> fds{};
        nfds_t count = 0;
        fds[count++] = {child.in.get(), POLLOUT, 0};
        if (child.err.valid()) fds[count++] = {child.err.get(), POLLIN, 0};
        if (::poll(fds.data(), count, -1) < 0) {
            if (errno != EINTR) failure = errno;
            continue;
        }
        if (count == 2 && fds[1].revents != 0 && !drain_once(child.err.get(), err_text, STDERR_KEPT, err_error))
            child.err.reset();
        if (fds[0].revents == 0) continue;
        const ssize_t n = ::write(child.in.get(), text.data(), std::min(text.size(), CHUNK));
        if (n > 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
        } else if (n == 0) {
            failure = EIO;
        } else if (errno != EINTR && errno != EAGAIN) {
            failure = errno;
        }
    }
    child.in.reset();
    // Take a SIGPIPE this thread raised before unblocking, so it is never delivered.
    const timespec zero{};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (failure != 0) return std::unexpected(failure);
    return {};
}

bool says_no_crontab(const std::string& err_text) {
    return utils::decode_utf8_lossy(err_text).find("no crontab for") != std::string::npos;
}

}  // namespace

std::string CrontabOversize::to_string() const {
    return fmt::format("crontab -l for {} exceeded size cap ({} bytes); refusing unbounded read", username, cap);
}

std::string to_string(const ReadError& error) {
    return std::visit([](const auto& e) { return e.to_string(); }, error);
}

std::optional<std::string> username_from_path(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    if (name.empty() || name.starts_with('-') || name == "." || name == "..") return std::nullopt;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return std::nullopt;
    }
    return name;
}

std::expected<std::string, ReadError> read_crontab(std::string_view user, std::uint64_t cap) {
    const bool bare = same_user(user);
    logging::debug(LOG_TARGET, "Reading crontab for user {} ({}), cap {} bytes", user, bare ? "bare" : "-u", cap);
    auto child = spawn(command_line("-l", user, bare), Stream::Inherit, Stream::Pipe, Stream::Pipe);
    if (!child)
        return std::unexpected(utils::Error(utils::os_error_text(child.error()))
                                   .context(fmt::format("Failed to execute crontab -l for user {}", user)));
    Collected got = collect(*child, cap);
    const auto reap = [&] { (void)wait_child(child->pid); };
    if (got.out_error != 0) {
        ::kill(child->pid, SIGKILL);
        reap();
        return std::unexpected(utils::Error(utils::os_error_text(got.out_error))
                                   .context(fmt::format("Failed to read crontab -l output for {}", user)));
    }
    if (cap != std::numeric_limits<std::uint64_t>::max() && got.out.size() > cap) {
        ::kill(child->pid, SIGKILL);
        reap();
        return std::unexpected(CrontabOversize{std::string(user), cap});
    }
    auto code = wait_child(child->pid);
    if (!code)
        return std::unexpected(utils::Error(utils::os_error_text(code.error()))
                                   .context(fmt::format("Failed to wait for crontab -l for user {}", user)));
    if (*code == 0) return std::move(got.out);
    if (says_no_crontab(got.err)) return std::string();
    return std::unexpected(utils::Error(fmt::format("crontab -l failed for {}: {}", user, got.err)));
}

std::expected<int, utils::Error> write_crontab(std::string_view user, std::string_view text) {
    const bool bare = same_user(user);
    logging::debug(LOG_TARGET, "Writing crontab for user {} ({})", user, bare ? "bare" : "-u");
    auto child = spawn(command_line("-", user, bare), Stream::Pipe, Stream::Inherit, Stream::Pipe);
    if (!child)
        return std::unexpected(utils::Error(utils::os_error_text(child.error()))
                                   .context(fmt::format("Failed to spawn crontab for user {}", user)));
    std::string err_text;
    if (auto fed = feed(*child, text, err_text); !fed) {
        // The child may still be reading or stuck; it must not outlive the call.
        ::kill(child->pid, SIGKILL);
        (void)wait_child(child->pid);
        return std::unexpected(
            utils::Error(utils::os_error_text(fed.error())).context("Failed to write to crontab stdin"));
    }
    (void)collect(*child, std::numeric_limits<std::uint64_t>::max());
    auto code = wait_child(child->pid);
    if (!code) return std::unexpected(utils::Error(utils::os_error_text(code.error())));
    return *code;
}

std::expected<void, utils::Error> clear_crontab(std::string_view user) {
    const bool bare = same_user(user);
    logging::debug(LOG_TARGET, "Clearing crontab for user {} ({})", user, bare ? "bare" : "-u");
    auto child = spawn(command_line("-r", user, bare), Stream::Null, Stream::Pipe, Stream::Pipe);
    const auto failed = [&](int err) {
        return std::unexpected(
            utils::Error(utils::os_error_text(err)).context(fmt::format("Failed to clear crontab for user {}", user)));
    };
    if (!child) return failed(child.error());
    Collected got = collect(*child, std::numeric_limits<std::uint64_t>::max());
    auto code = wait_child(child->pid);
    if (!code) return failed(code.error());
    if (*code == 0 || says_no_crontab(got.err)) return {};
    return std::unexpected(utils::Error(fmt::format("crontab -r failed for {}: {}", user, got.err)));
}

bool crontab_exists(std::string_view user) {
    auto child = spawn(command_line("-l", user, same_user(user)), Stream::Inherit, Stream::Null, Stream::Null);
    if (!child) return false;
    auto code = wait_child(child->pid);
    return code && *code == 0;
}

}  // namespace purivo::crontab
