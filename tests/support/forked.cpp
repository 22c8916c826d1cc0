/*
 * Runs test callbacks in forked children and hands back the wait status, plus a string sent
 * through a pipe where one is wanted. in_small_tmpfs builds on text_of_child: its wrapper mounts
 * the file system inside the child before calling the scenario. Children leave through _exit, so
 * they neither run the parent's exit handlers nor flush its copied stdio buffers.
 */
#include "support/forked.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace support {

namespace {

// Exit status that in_small_tmpfs reads as "no mount possible", so a scenario must not end with it
// for another reason.
constexpr int UNAVAILABLE = 77;

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

void write_all_to(int fd, const std::string& text) {
    std::size_t done = 0;
    // A pipe may take only part of the text at once, so continue from the first unsent byte.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

int run_in_child(const std::function<void()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return -1;
    }
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    return wait_for(pid);
}

ChildText text_of_child(const std::function<std::string()>& scenario) {
    ChildText out;
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return out;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return out;
    }
    if (pid == 0) {
        ::close(pipe_fds[0]);
        write_all_to(pipe_fds[1], scenario());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    char buffer[4096];
    // Read to the end before waiting: a child whose text exceeds the pipe's capacity blocks until
    // it is drained. End of file arrives only because the parent closed its own write end above.
    for (;;) {
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    out.status = wait_for(pid);
    return out;
}

std::optional<std::string> in_small_tmpfs(const std::filesystem::path& mount_point, const char* size,
                                          const std::function<std::string()>& scenario) {
    std::filesystem::create_directories(mount_point);
    const ChildText child = text_of_child([&] {
        // Private propagation keeps the tmpfs mount from reaching the parent's namespace.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(UNAVAILABLE);
        const std::string options = std::string("size=") + size;
        if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, options.c_str()) != 0) ::_exit(UNAVAILABLE);
        std::string text = scenario();
        ::umount2(mount_point.c_str(), MNT_DETACH);
        return text;
    });
    if (!WIFEXITED(child.status) || WEXITSTATUS(child.status) == UNAVAILABLE) return std::nullopt;
    EXPECT_EQ(WEXITSTATUS(child.status), 0);
    return child.text;
}

}  // namespace support
