/*
 * Runs a program in a forked child with its output sent to files, and adds helpers that run the
 * scanner in a controlled environment. A positive pid_ means that the object still owns a child to
 * reap: start() sets it, wait() clears it, a move hands it on, and the destructor kills what is
 * left. run_scanner() chains these steps, and wait() rests on the polling loop of wait_until().
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/offline_endpoints.hpp"

namespace support {

namespace {

// For an ended child one field is filled: exit(3) gives exit_status 3, a kill gives signal 9.
ChildEnd end_of(int wstatus) {
    ChildEnd end;
    if (WIFEXITED(wstatus)) end.exit_status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) end.signal = WTERMSIG(wstatus);
    return end;
}

}  // namespace

ChildProcess ChildProcess::start(const std::vector<std::string>& argv_text, const std::vector<std::string>& env_text,
                                 const std::filesystem::path& out_dir) {
    ChildProcess child;
    child.out_dir_ = out_dir;
    const std::filesystem::path out = out_dir / "stdout";
    const std::filesystem::path err = out_dir / "stderr";
    // execve wants writable char pointers, so the texts are copied and must not change once the
    // pointers are taken. All of this happens before fork, because the child of a threaded process
    // should not allocate memory.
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
        const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // 127 reaches the test as the exit_status from wait(). _exit skips the exit handlers and
        // stream buffers copied from the test runner.
        if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(127);
        // The test runner may block or ignore signals; the program must start with
        // the default dispositions, as from a shell.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // An ignored signal stays ignored across execve, as does the signal mask, so both are
        // reset before it.
        for (const int signo : {SIGTERM, SIGINT, SIGHUP}) ::signal(signo, SIG_DFL);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return child;
    }
    child.pid_ = pid;
    return child;
}

// The source gets pid 0, so its destructor does not kill the child that has moved.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), out_dir_(std::move(other.out_dir_)) {}

ChildProcess::~ChildProcess() {
    // kill with pid 0 would signal the test's own process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int wstatus = 0;
    ::waitpid(pid_, &wstatus, 0);
}

std::optional<ChildEnd> ChildProcess::wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    std::optional<ChildEnd> end;
    const bool ended = wait_until(
        [&] {
            int wstatus = 0;
            const pid_t done = ::waitpid(pid_, &wstatus, WNOHANG);
            if (done == pid_) end = end_of(wstatus);
            // waitpid gives 0 while the child runs. An error gives -1, which also ends the polling
            // and leaves the result empty.
            return done != 0;
        },
        limit);
    if (ended) {
        // A reaped pid may be reused by the system, so it is forgotten; a second wait() then
        // returns none.
        pid_ = 0;
        return end;
    }
    ::kill(pid_, SIGKILL);
    // The status is dropped: a child that ends just before the kill also counts as late.
    int wstatus = 0;
    ::waitpid(pid_, &wstatus, 0);
    pid_ = 0;
    return std::nullopt;
}

// Reads the file as it is now, so the text may be partial until wait() has returned.
std::string ChildProcess::out() const { return read_file(out_dir_ / "stdout"); }
std::string ChildProcess::err() const { return read_file(out_dir_ / "stderr"); }

namespace {

std::optional<std::filesystem::path> built_program(std::string_view name) {
    const char* bin_dir = std::getenv("MALVEX_TEST_BIN_DIR");
    if (bin_dir == nullptr) return std::nullopt;
    std::filesystem::path bin = std::filesystem::path(bin_dir) / "src" / name;
    if (!std::filesystem::exists(bin)) return std::nullopt;
    return bin;
}

}  // namespace

std::optional<std::filesystem::path> malvex_binary() { return built_program("malvex"); }

std::optional<std::filesystem::path> purivox_binary() { return built_program("purivox"); }

std::vector<std::string> scanner_environment(const std::filesystem::path& dir, std::vector<std::string> extra) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "NO_COLOR=1",
                                    "MALVEX_FLAGS_PATH=" + (dir / "feature_flags.json").string(),
                                    "PATH_IGN_SUS=" + (dir / "ignore-hashes.txt").string(),
                                    "MALVEX_DETACHED_BASEDIR=" + (dir / "detached").string()};
    env.insert(env.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
    // Runs after extra is added, so a test's own endpoint wins. The = in the prefix keeps a name
    // from matching a longer one that starts the same way.
    for (const std::string_view name : OFFLINE_ENDPOINT_VARIABLES) {
        const std::string prefix = std::string(name) + "=";
        if (std::none_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(prefix); })) {
            env.push_back(prefix + std::string(OFFLINE_ENDPOINT));
        }
    }
    // execve passes on nothing but this list, so the runner's settings have to be copied into it.
    for (const char* name : {"TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    return env;
}

ChildEnd run_scanner(const std::filesystem::path& dir, const std::vector<std::string>& args,
                     std::vector<std::string> extra_env, std::string& err) {
    // value() throws when the program was not built, so callers check malvex_binary() first.
    std::vector<std::string> argv = {malvex_binary().value().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::filesystem::path out_dir = dir / "out";
    // The child opens its output files but creates no directories.
    std::filesystem::create_directories(out_dir);
    // A cloud token switches the instant scan on towards its built-in host; a test that
    // is not about that service keeps it on a closed loopback port.
    const auto any_starts = [](const std::vector<std::string>& list, std::string_view prefix) {
        return std::ranges::any_of(list, [&](const std::string& item) { return item.starts_with(prefix); });
    };
    // Must come before extra_env is moved away below. The prefix test also accepts an option
    // written with =value.
    const bool names_cis = any_starts(extra_env, "CIS_URL=") || any_starts(args, "--cloud-instant-scan");
    if (!names_cis && any_starts(args, "--cloud-assist")) {
        extra_env.push_back("CIS_URL=" + std::string(OFFLINE_ENDPOINT));
    }
    auto child = ChildProcess::start(argv, scanner_environment(dir, std::move(extra_env)), out_dir);
    const auto end = child.wait(std::chrono::minutes(2));
    err = child.err();
    // After a timeout both fields are empty, which differs from any real end.
    return end.value_or(ChildEnd{});
}

// The condition is tested before the deadline, so it runs at least once even with a zero limit,
// and once more after the last sleep.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace support
