#pragma once
// Standard error as an operator meets it: a terminal (a pseudo-terminal made for the
// test) or a pipe into another program. Decisions such as colour depend on which it is.
//
//   const auto run = support::run_with_stderr(argv, env, support::StderrKind::Terminal);
//   EXPECT_NE(run.err.find('\033'), std::string::npos);
//
//   {
//       support::StderrOnTerminal terminal;   // this process's own descriptor 2
//       logging::init(settings);
//   }
//
// Output that passes a terminal has its line feeds written as "\r\n".

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace support {

enum class StderrKind { Pipe, Terminal };

struct StderrRun {
    std::optional<int> exit_status;  // none: killed by a signal, or past the limit
    std::string err;                 // what the program wrote to standard error
};

// Runs argv[0] with exactly `env`, standard input and output on /dev/null and
// standard error on a pipe or a new pseudo-terminal, until it ends or `limit` passes
// (then it is killed). A failed set-up records a GoogleTest failure.
StderrRun run_with_stderr(const std::vector<std::string>& argv, const std::vector<std::string>& env, StderrKind kind,
                          std::chrono::milliseconds limit = std::chrono::seconds(60));

// For its lifetime, this process's standard error is the slave end of a new
// pseudo-terminal; the old descriptor 2 comes back afterwards. Nothing reads the
// terminal, so only a few lines may be written to it meanwhile. ok() is false when
// no pseudo-terminal could be made (descriptor 2 is then left as it was).
class StderrOnTerminal {
public:
    StderrOnTerminal();
    ~StderrOnTerminal();
    StderrOnTerminal(const StderrOnTerminal&) = delete;
    StderrOnTerminal& operator=(const StderrOnTerminal&) = delete;

    bool ok() const { return saved_ >= 0; }

private:
    int master_ = -1;
    int saved_ = -1;
};

}  // namespace support
