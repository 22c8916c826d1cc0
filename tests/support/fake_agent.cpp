/*
 * Forks children that wait for verdict signals, and serves Unix sockets in the agent's place. A
 * child reports through its exit status, which reap_within collects once; pid_ and reaped_
 * together say whether there is still a child to kill or reap. The verdict signals are blocked
 * before a job file can name the child, because an unblocked SIGUSR1 would end it. SensorListener
 * shares its message list with its thread under a mutex, while StalledSensor needs no thread and
 * just holds connections open.
 */
#include "support/fake_agent.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/files.hpp"

namespace support {

namespace {

namespace fs = std::filesystem;

// A helper child that outlives its owner is ended and reaped, never left behind.
void kill_unreaped(pid_t pid, bool reaped) {
    if (pid <= 0 || reaped) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// Waits up to `limit` for a helper child to end and reaps it, killing it first when it
// has not ended: its exit status, or none when it was killed, ended on a signal or was
// reaped already.
std::optional<int> reap_within(pid_t pid, bool& reaped, std::chrono::milliseconds limit) {
    if (pid <= 0 || reaped) return std::nullopt;
    int status = 0;
    pid_t done = 0;
    // waitpid gives 0 while the child runs, its pid once it has ended and -1 on an error; the last
    // two both stop the waiting.
    wait_until(
        [&] {
            done = ::waitpid(pid, &status, WNOHANG);
            return done != 0;
        },
        limit);
    // Set on each path from here, so a later wait or the destructor cannot signal a pid the system
    // may have given to another process.
    reaped = true;
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return std::nullopt;
    }
    if (done < 0 || !WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

// The text is complete before the final name exists, because a rename within one directory is
// atomic. For "4321.upload_job" it is first written to ".4321.upload_job.part".
fs::path write_job(const fs::path& dir, const std::string& name, const std::string& text) {
    const fs::path temp = dir / ("." + name + ".part");
    const fs::path path = dir / name;
    write_file(temp, text);
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (ec) ADD_FAILURE() << "cannot place job file " << path << ": " << ec.message();
    return path;
}

}  // namespace

fs::path write_upload_job(const fs::path& dir, pid_t pid, const std::vector<std::string>& files,
                          const std::vector<std::string>& dest_paths) {
    return write_job(dir, std::to_string(pid) + ".upload_job", job_file_text(files, dest_paths));
}

fs::path write_notify_job(const fs::path& dir, const std::string& name, const std::vector<std::string>& files) {
    return write_job(dir, name + ".notify_job", job_file_text(files));
}

// Returns only after the child has reported over a pipe that its signals are blocked, so a verdict
// sent right after start() stays pending instead of killing the child.
VerdictWaiter VerdictWaiter::start(std::optional<uid_t> as_uid, std::chrono::seconds patience) {
    VerdictWaiter waiter;
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return waiter;
    }
    sigset_t verdicts;
    sigemptyset(&verdicts);
    sigaddset(&verdicts, SIGUSR1);
    sigaddset(&verdicts, SIGUSR2);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        ::close(ready[0]);
        ::close(ready[1]);
        return waiter;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on: the test program has threads.
        ::close(ready[0]);
        if (::sigprocmask(SIG_BLOCK, &verdicts, nullptr) != 0) ::_exit(90);
        // Groups go first and the user last, since after setuid the child would no longer have the
        // right to change its groups.
        if (as_uid && (::setgroups(0, nullptr) != 0 || ::setgid(*as_uid) != 0 || ::setuid(*as_uid) != 0)) ::_exit(91);
        const char ok = 'k';
        if (::write(ready[1], &ok, 1) != 1) ::_exit(92);
        ::close(ready[1]);
        const timespec limit{static_cast<time_t>(patience.count()), 0};
        // The exit status carries the result: 10 for SIGUSR1, 12 for SIGUSR2, 0 when patience ran
        // out. wait() maps the first two back and treats the rest, including the start failures 90
        // to 92, as no signal.
        const int got = ::sigtimedwait(&verdicts, nullptr, &limit);
        ::_exit(got == SIGUSR1 ? 10 : got == SIGUSR2 ? 12 : 0);
    }
    ::close(ready[1]);
    waiter.pid_ = pid;
    char ok = 0;
    // The parent's write end is closed by now, so a child that exits early gives end of file here,
    // not a read that blocks forever.
    const ssize_t n = ::read(ready[0], &ok, 1);
    ::close(ready[0]);
    if (n != 1) ADD_FAILURE() << "the verdict waiter did not start";
    return waiter;
}

// The source is left with pid 0 and marked reaped, so its destructor leaves the child alone.
VerdictWaiter::VerdictWaiter(VerdictWaiter&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), reaped_(std::exchange(other.reaped_, true)) {}

VerdictWaiter::~VerdictWaiter() { kill_unreaped(pid_, reaped_); }

std::optional<int> VerdictWaiter::wait(std::chrono::milliseconds limit) {
    const auto code = reap_within(pid_, reaped_, limit);
    if (!code) return std::nullopt;
    switch (*code) {
        case 10: return SIGUSR1;
        case 12: return SIGUSR2;
        default: return std::nullopt;
    }
}

namespace {

// Appends `text` at `at` within `end`; for a forked child, where formatting
// functions are not safe to call.
char* put(char* at, const char* end, std::string_view text) {
    for (const char c : text) {
        // Keeps one byte for the terminator; text that does not fit is cut.
        if (at + 1 >= end) break;
        *at++ = c;
    }
    *at = '\0';
    return at;
}

char* put_number(char* at, const char* end, unsigned long value) {
    char digits[24];
    int n = 0;
    // Digits come out lowest first and are copied backwards: 407 is stored as 7, 0, 4. The loop
    // runs at least once, so 0 gives "0".
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0 && at + 1 < end) *at++ = digits[--n];
    *at = '\0';
    return at;
}

}  // namespace

BackToBackUploader BackToBackUploader::start(const fs::path& dir, const std::vector<std::string>& files, int count,
                                             std::chrono::seconds patience) {
    BackToBackUploader uploader;
    // The count travels in an 8-bit exit status, and 251 to 254 are taken by the child's own
    // failures.
    if (count < 0 || count > 250) {
        ADD_FAILURE() << "at most 250 jobs";
        return uploader;
    }
    // Both strings are built before the fork, because allocating memory in the child is not safe.
    const std::string text = job_file_text(files);
    const std::string folder = dir.string() + "/";
    sigset_t verdicts;
    sigemptyset(&verdicts);
    sigaddset(&verdicts, SIGUSR1);
    sigaddset(&verdicts, SIGUSR2);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return uploader;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on: the test program has threads.
        if (::sigprocmask(SIG_BLOCK, &verdicts, nullptr) != 0) ::_exit(251);
        char temp[4096];
        char job[4096];
        const unsigned long self = static_cast<unsigned long>(::getpid());
        // For a child with pid 4321 the names are ".4321.part" and "4321.upload_job" in the
        // folder.
        put(put_number(put(put(temp, temp + sizeof temp, folder), temp + sizeof temp, "."), temp + sizeof temp, self),
            temp + sizeof temp, ".part");
        put(put_number(put(job, job + sizeof job, folder), job + sizeof job, self), job + sizeof job, ".upload_job");
        const timespec limit{static_cast<time_t>(patience.count()), 0};
        int answered = 0;
        while (answered < count) {
            const int fd = ::open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) ::_exit(252);
            if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(253);
            ::close(fd);
            if (::rename(temp, job) != 0) ::_exit(254);
            // A verdict that arrives between the rename and this call is not lost: the signal is
            // blocked and stays pending.
            const int got = ::sigtimedwait(&verdicts, nullptr, &limit);
            // A missing verdict ends the loop early, and the exit status then tells how many came
            // before it.
            if (got != SIGUSR1 && got != SIGUSR2) break;
            ++answered;
        }
        ::_exit(answered);
    }
    uploader.pid_ = pid;
    return uploader;
}

BackToBackUploader::BackToBackUploader(BackToBackUploader&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), reaped_(std::exchange(other.reaped_, true)) {}

BackToBackUploader::~BackToBackUploader() { kill_unreaped(pid_, reaped_); }

bool BackToBackUploader::finished() const {
    if (pid_ <= 0 || reaped_) return true;
    siginfo_t info{};
    // WNOWAIT leaves the ended child in place for wait() to collect. While it still runs, waitid
    // also returns 0 but si_pid stays 0, hence the comparison.
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

std::optional<int> BackToBackUploader::wait(std::chrono::milliseconds limit) {
    const auto code = reap_within(pid_, reaped_, limit);
    // A status above 250 is a failure code, not a count.
    if (!code || *code > 250) return std::nullopt;
    return code;
}

SensorListener::SensorListener(fs::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& name = path_.native();
    // A name must be shorter than sun_path, so that the zeroed address still ends in a null byte.
    if (fd_ < 0 || name.size() >= sizeof addr.sun_path) {
        ADD_FAILURE() << "cannot make the sensor socket " << path_;
        return;
    }
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
        ADD_FAILURE() << "cannot listen on " << path_ << ": " << std::strerror(errno);
        return;
    }
    // Started last, when the socket already listens, so a client can connect as soon as the
    // constructor returns.
    thread_ = std::thread([this] { serve(); });
}

// The thread is joined before the descriptor is closed, as serve() polls it until it sees stop_.
SensorListener::~SensorListener() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

void SensorListener::serve() {
    while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        // The short timeout lets the loop look at stop_ about every 20 ms when nobody connects.
        if (::poll(&p, 1, 20) <= 0) continue;
        const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        std::string message;
        char buffer[256];
        // Connections are read one after another, so a silent sender holds up the next. What a
        // cut-off sender wrote is still kept as a message.
        for (;;) {
            pollfd c{conn, POLLIN, 0};
            if (::poll(&c, 1, 2000) <= 0) break;  // a sender that never closes is cut off
            const ssize_t n = ::read(conn, buffer, sizeof buffer);
            if (n <= 0) break;
            message.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(conn);
        const std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message));
    }
}

std::vector<std::string> SensorListener::messages() const {
    const std::lock_guard lock(mutex_);
    return messages_;
}

bool SensorListener::wait_for(std::size_t count, std::chrono::milliseconds limit) const {
    return wait_until([&] { return messages().size() >= count; }, limit);
}

StalledSensor::StalledSensor(fs::path path) : path_(std::move(path)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& name = path_.native();
    if (name.size() >= sizeof addr.sun_path) {
        ADD_FAILURE() << "socket path too long: " << path_;
        return;
    }
    std::memcpy(addr.sun_path, name.data(), name.size());
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 0) != 0) {
        ADD_FAILURE() << "cannot listen on " << path_ << ": " << std::strerror(errno);
        return;
    }
    // Connections nobody accepts, until the backlog takes no more.
    for (int i = 0; i < 64; ++i) {
        // Non-blocking, so that a full backlog answers EAGAIN instead of hanging the constructor.
        utils::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            // EAGAIN is the wanted end of the loop: the backlog is full.
            if (errno != EAGAIN) ADD_FAILURE() << "filling the backlog of " << path_ << ": " << std::strerror(errno);
            return;
        }
        queued_.push_back(std::move(client));
    }
    ADD_FAILURE() << "the backlog of " << path_ << " did not fill";
}

}  // namespace support
