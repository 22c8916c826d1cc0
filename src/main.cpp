// The scanner program. The command line, help and version work; the scan modes
// come later.
#include <cstdio>
#include <string>
#include <vector>

#include "allocator_runtime.hpp"
#include "cli.hpp"
#include "diagnostic_allocator.hpp"

int main(int argc, char** argv) {
    allocator_runtime::configure_mallopt();
    // Before anything can exhaust the memory budget: its report takes a backtrace
    // and must not have to load the unwinder then.
    diagnostic_allocator::warm_up_unwinder();

    const std::vector<std::string> args(argv, argv + argc);
    const auto parsed = cli::parse_cli(args, cli::process_env);
    if (!parsed) {
        const cmdline::ParseError& outcome = parsed.error();
        std::FILE* out = outcome.stream() == cmdline::Stream::Stdout ? stdout : stderr;
        std::fwrite(outcome.text.data(), 1, outcome.text.size(), out);
        std::fflush(out);
        return outcome.exit_status();
    }

    std::fputs("malvex: scanning is not available yet\n", stderr);
    return 3;
}
