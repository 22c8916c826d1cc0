// The proof that no library call reaches the host: a child process calls every name
// the library knows, with hostile arguments, under a system-call filter that traps
// any file, network, process, identity or sleep call and any write to standard
// output. The child reports the call that trapped, so a failure names its culprit.

#include <gtest/gtest.h>

#include <seccomp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "php_vm/builtins/registry.hpp"
#include "php_vm/builtins/builtins_test_support.hpp"
#include "php_vm/builtins/names.hpp"
#include "utils/stack.hpp"

namespace builtins_seccomp_test {

using namespace builtins_test_support;

// What the child was calling, for the trap handler. Plain data: the handler may
// only read it.
volatile const char* g_current_name = "";
volatile std::size_t g_current_length = 0;
int g_report_fd = -1;

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void on_trapped_syscall(int /*signal*/, siginfo_t* info, void* /*context*/) {
    char digits[24];
    std::size_t length = 0;
    auto number = static_cast<unsigned>(info->si_syscall);
    do {
        digits[length++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0 && length < sizeof(digits));
    write_all(g_report_fd, "system call ", 12);
    while (length > 0) write_all(g_report_fd, &digits[--length], 1);
    write_all(g_report_fd, " during ", 8);
    write_all(g_report_fd, const_cast<const char*>(g_current_name), g_current_length);
    write_all(g_report_fd, "\n", 1);
    ::_exit(3);
}

// Traps every call of these: none may happen inside the sandbox.
constexpr int FORBIDDEN[] = {
    // files and directories
    SCMP_SYS(open), SCMP_SYS(openat), SCMP_SYS(openat2), SCMP_SYS(creat), SCMP_SYS(stat), SCMP_SYS(lstat),
    SCMP_SYS(newfstatat), SCMP_SYS(statx), SCMP_SYS(access), SCMP_SYS(faccessat), SCMP_SYS(faccessat2),
    SCMP_SYS(readlink), SCMP_SYS(readlinkat), SCMP_SYS(unlink), SCMP_SYS(unlinkat), SCMP_SYS(rename),
    SCMP_SYS(renameat), SCMP_SYS(renameat2), SCMP_SYS(mkdir), SCMP_SYS(mkdirat), SCMP_SYS(rmdir),
    SCMP_SYS(chdir), SCMP_SYS(fchdir), SCMP_SYS(chmod), SCMP_SYS(fchmod), SCMP_SYS(fchmodat), SCMP_SYS(chown),
    SCMP_SYS(lchown), SCMP_SYS(fchown), SCMP_SYS(fchownat), SCMP_SYS(link), SCMP_SYS(linkat),
    SCMP_SYS(symlink), SCMP_SYS(symlinkat), SCMP_SYS(truncate), SCMP_SYS(ftruncate), SCMP_SYS(utimensat),
    SCMP_SYS(getdents64), SCMP_SYS(mknod), SCMP_SYS(mknodat), SCMP_SYS(getcwd), SCMP_SYS(statfs),
    SCMP_SYS(flock),
    // network
    SCMP_SYS(socket), SCMP_SYS(socketpair), SCMP_SYS(connect), SCMP_SYS(bind), SCMP_SYS(listen),
    SCMP_SYS(accept), SCMP_SYS(accept4), SCMP_SYS(sendto), SCMP_SYS(sendmsg), SCMP_SYS(sendmmsg),
    SCMP_SYS(recvfrom), SCMP_SYS(recvmsg),
    // processes and signals
    SCMP_SYS(execve), SCMP_SYS(execveat), SCMP_SYS(fork), SCMP_SYS(vfork), SCMP_SYS(clone), SCMP_SYS(clone3),
    SCMP_SYS(kill), SCMP_SYS(ptrace), SCMP_SYS(wait4), SCMP_SYS(waitid), SCMP_SYS(setsid), SCMP_SYS(setuid),
    SCMP_SYS(setgid),
    // host identity, time zone, sleeping
    SCMP_SYS(uname), SCMP_SYS(sysinfo), SCMP_SYS(getpid), SCMP_SYS(getppid), SCMP_SYS(getuid),
    SCMP_SYS(geteuid), SCMP_SYS(getgid), SCMP_SYS(getegid), SCMP_SYS(nanosleep), SCMP_SYS(clock_nanosleep),
    SCMP_SYS(pause), SCMP_SYS(alarm), SCMP_SYS(settimeofday), SCMP_SYS(sethostname),
};

bool install_filter() {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (ctx == nullptr) return false;
    bool ok = true;
    for (const int syscall : FORBIDDEN) {
        // A number this kernel's headers lack is negative: nothing to trap.
        if (syscall < 0) continue;
        ok = ok && seccomp_rule_add(ctx, SCMP_ACT_TRAP, syscall, 0) == 0;
    }
    // Standard output stays untouched; standard error and the report pipe may be written.
    ok = ok && seccomp_rule_add(ctx, SCMP_ACT_TRAP, SCMP_SYS(write), 1, SCMP_A0(SCMP_CMP_EQ, 1)) == 0;
    ok = ok && seccomp_rule_add(ctx, SCMP_ACT_TRAP, SCMP_SYS(writev), 1, SCMP_A0(SCMP_CMP_EQ, 1)) == 0;
    ok = ok && seccomp_load(ctx) == 0;
    seccomp_release(ctx);
    return ok;
}

std::vector<std::string_view> every_name() {
    std::vector<std::string_view> names;
    for (const auto name : php_vm::builtins::dispatcher_names()) names.push_back(name);
    for (const auto name : php_vm::builtins::direct_only_names()) names.push_back(name);
    for (const auto name : php_vm::builtins::known_only_names()) names.push_back(name);
    // The decoders' own names the tables lack, and names written to slip past them.
    for (const std::string_view other : {"bzdecompress", "utf8_encode", "utf8_decode", "@system", "SHELL_EXEC",
                                         "\\exec", " system", "", "x"})
        names.push_back(other);
    return names;
}

std::vector<std::vector<PhpValue>> argument_shapes() {
    return {
        {},
        {s("/etc/passwd")},
        {s("/tmp/file.php")},
        {s("http://127.0.0.1:9/x"), s("r")},
        {s("id; cat /etc/passwd"), s("/etc/shadow"), i(1)},
        {i(1), i(10), i(2)},
        {list({s("/etc/passwd"), s("ls -la /")}), s("x"), null(), b(true), f(1.5)},
        {s("/etc/passwd"), s("<?php system('id'); ?>"), i(8)},
        {s("/(a+)+$/e"), s("system('id')"), s("aaaa")},
    };
}

// Runs in the child: returns its exit status.
int run_every_name(int report_fd) {
    g_report_fd = report_fd;
    install_safe_decoders();
    php_vm::builtins::RunStateGuard guard(std::nullopt, {});
    php_vm::builtins::set_script_source("<?php $f = fopen(__FILE__, 'r'); system($_GET['c']); __halt_compiler();x");
    // The stack helper learns its bounds from /proc on first use: before the filter.
    if (!utils::stack::remaining()) return 4;
    const auto names = every_name();
    const auto shapes = argument_shapes();

    struct sigaction action {};
    action.sa_sigaction = on_trapped_syscall;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGSYS, &action, nullptr) != 0) return 5;
    if (!install_filter()) return 6;

    std::size_t calls = 0;
    for (const auto name : names) {
        g_current_name = name.data();
        g_current_length = name.size();
        for (const auto& args : shapes) {
            (void)call(name, args);
            std::vector<std::string> texts;
            for (const auto& arg : args) texts.emplace_back(arg.to_php_string().bytes());
            const std::vector<std::string_view> views(texts.begin(), texts.end());
            (void)php_vm::builtins::execute_via_vm(name, views);
            calls += 2;
        }
    }
    const std::string done = "done " + std::to_string(calls) + "\n";
    write_all(report_fd, done.data(), done.size());
    return 0;
}

TEST(BuiltinSandbox, NoLibraryCallReachesTheHost) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0) << std::strerror(errno);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        ::close(fds[0]);
        ::_exit(run_every_name(fds[1]));
    }
    ::close(fds[1]);
    std::string report;
    char buffer[512];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof(buffer))) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        report.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status) << "; report: " << report;
    EXPECT_EQ(WEXITSTATUS(status), 0) << report;
    const std::size_t expected_calls = every_name().size() * argument_shapes().size() * 2;
    EXPECT_EQ(report, "done " + std::to_string(expected_calls) + "\n");
}

}  // namespace builtins_seccomp_test
