#pragma once
// A program run by a test in a child process: its standard output and error go to
// files, and the test may signal it and wait for it with a deadline.
//
//   support::ChildProcess child = support::ChildProcess::start(argv, env, dir);
//   ::kill(child.pid(), SIGTERM);
//   const auto status = child.wait(std::chrono::seconds(60));   // none: still running, killed
//
// The child is killed (SIGKILL) and reaped when the object goes away unfinished.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace support {

// How a child ended: its exit status, or the signal that killed it.
struct ChildEnd {
    std::optional<int> exit_status;
    std::optional<int> signal;
};

class ChildProcess {
public:
    // Starts argv[0] with exactly `env`; "stdout" and "stderr" files in `out_dir` hold
    // its output. A failed start records a GoogleTest failure (pid() is then 0).
    static ChildProcess start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                              const std::filesystem::path& out_dir);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // Waits until the child ends or `limit` passes; past the limit the child is
    // killed, reaped, and none is returned.
    std::optional<ChildEnd> wait(std::chrono::milliseconds limit);
    std::string out() const;
    std::string err() const;

private:
    ChildProcess() = default;

    pid_t pid_ = 0;
    std::filesystem::path out_dir_;
};

// The built scanner program, found through MALVEX_TEST_BIN_DIR; none when the
// variable is unset or the program is not there.
std::optional<std::filesystem::path> malvex_binary();
// The built cleaner program, found the same way.
std::optional<std::filesystem::path> purivox_binary();

// The environment a test run of the scanner gets: a fixed PATH, no colours, the
// feature flags, ignore-hash list and detached-mode base inside `dir`, then `extra`,
// the offline cloud endpoints `extra` does not name, then the temporary-directory and
// sanitizer settings of the test itself.
std::vector<std::string> scanner_environment(const std::filesystem::path& dir, std::vector<std::string> extra = {});
// Runs the scanner with `args` in that environment (its working directory
// `dir`/"out"), waiting up to two minutes; `err` receives its standard error.
ChildEnd run_scanner(const std::filesystem::path& dir, const std::vector<std::string>& args,
                     std::vector<std::string> extra_env, std::string& err);

// Polls `ready` every few milliseconds until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit);

}  // namespace support
