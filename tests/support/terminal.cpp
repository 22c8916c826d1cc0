/*
 * Runs programs with standard error on a pipe or pseudo-terminal, and can put this process's own
 * on a terminal. run_with_stderr() forks, collects output until end of file or the deadline, then
 * reaps the child. StderrOnTerminal swaps descriptor 2 in its constructor and puts it back in its
 * destructor.
 */
#include "support/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <gtest/gtest.h>

namespace support {

StderrRun run_with_stderr(const std::vector<std::string>& argv_text, const std::vector<std::string>& env_text,
                          StderrKind kind, std::chrono::milliseconds limit) {
    StderrRun run;
    int reader = -1;
    int writer = -1;
    if (kind == StderrKind::Terminal) {
        if (::openpty(&reader, &writer, nullptr, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty failed: " << errno;
            return run;
        }
    } else {
        int fds[2];
        if (::pipe(fds) != 0) {
            ADD_FAILURE() << "pipe failed: " << errno;
            return run;
        }
        reader = fds[0];
        writer = fds[1];
    }
    // execve takes non-const pointers, so these copies supply them; they must stay unchanged while
    // argv and envp point into them. Building them before the fork keeps allocation out of the
    // child.
    std::vector<std::string> args = argv_text;
    std::vector<std::string> env = env_text;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null_fd = ::open("/dev/null", O_RDWR);
        // A failed set-up or execve ends the child with 127, which the caller sees as an ordinary
        // exit status.
        if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(writer, 2) < 0) ::_exit(127);
        ::close(reader);
        // If writer already is descriptor 2, dup2 changed nothing and closing it would lose
        // standard error.
        if (writer > 2) ::close(writer);
        if (null_fd > 2) ::close(null_fd);
        // Blocked and ignored signals survive execve, so both are reset lest the program inherit
        // the test process's settings.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (const int signo : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::signal(signo, SIG_DFL);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // Only the child holds the writing end now: its exit ends the reads below (end of
    // file on a pipe, EIO on a terminal).
    ::close(writer);
    if (pid < 0) {
        ::close(reader);
        ADD_FAILURE() << "fork failed";
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool killed = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd pfd{reader, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // A timeout goes back to the deadline check above, which does the killing.
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(reader, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Both end of file and a terminal's EIO finish the loop, keeping what was read so far.
        if (n <= 0) break;
        run.err.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(reader);
    int wstatus = 0;
    // Reached after a kill too, so the child does not stay a zombie.
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (!killed && WIFEXITED(wstatus)) run.exit_status = WEXITSTATUS(wstatus);
    return run;
}

StderrOnTerminal::StderrOnTerminal() {
    int slave = -1;
    if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) {
        master_ = -1;
        return;
    }
    saved_ = ::dup(STDERR_FILENO);
    // On failure saved_ returns to -1, which makes ok() false and tells the destructor there is
    // nothing to restore.
    if (saved_ < 0 || ::dup2(slave, STDERR_FILENO) < 0) {
        if (saved_ >= 0) ::close(saved_);
        saved_ = -1;
    }
    ::close(slave);
}

StderrOnTerminal::~StderrOnTerminal() {
    // Flushing before the switch sends buffered text to the terminal instead of the old
    // descriptor.
    if (saved_ >= 0) {
        ::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    // The master closes last, since writes to the slave fail once it is gone.
    if (master_ >= 0) ::close(master_);
}

}  // namespace support
