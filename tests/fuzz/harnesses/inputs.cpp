/*
 * Runs the listing reader, the feature-flag loader and the command-line parser on one input. The
 * first two read it from a scratch file; the parser gets it in memory, as arguments and
 * environment values.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "malvex/cli.hpp"
#include "base/feature_flags.hpp"
#include "fuzz/harness.hpp"
#include "scanner/discovery/listing.hpp"

namespace fuzz {

int listing(const std::uint8_t* data, std::size_t size) {
    const auto& path = scratch_file("input", as_text(data, size));
    for (const bool base64 : {false, true}) {
        std::uint64_t seen = 0;
        auto stats = scanner::listing::read_listing(path.native(), base64, [&](std::string) { ++seen; });
        require(stats.has_value(), "listing of a readable file is read");
        // The callback keeps its own count to hold against the reader's; lines may be higher, as a
        // line need not yield a path.
        require(stats->collected == seen && seen <= stats->lines, "listing counts");
    }
    return 0;
}

int feature_flags(const std::uint8_t* data, std::size_t size) {
    const auto& path = scratch_file("input", as_text(data, size));
    const auto state = feature_flags::load_state(path);
    for (const auto& [name, value] : state.flags) (void)feature_flags::interpret(&value, false);
    for (const auto& [name, params] : state.params) require(!params.empty(), "parameter lists are never empty");
    if (!state.flags.empty()) {
        (void)feature_flags::read_flag_with_params_from(path, state.flags.begin()->first, true);
    }
    return 0;
}

// The arguments are the NUL-separated pieces of the input after the program path;
// every variable of the environment reads as the first piece.
int command_line(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = as_text(data, size);
    std::vector<std::string> args{"/usr/bin/malvex"};
    // With <=, a trailing NUL yields an empty last argument: "a\0" gives "a" and "". Empty input
    // still runs the loop once, which keeps args[1] below valid. The program path counts toward
    // the 64.
    for (std::size_t start = 0; start <= text.size() && args.size() < 64;) {
        const auto end = std::min(text.find('\0', start), text.size());
        args.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    const std::string env_value = args[1];
    const cmdline::EnvLookup env = [&](std::string_view) -> std::optional<std::string> {
        // An empty first piece makes the variables read as unset rather than as empty strings.
        if (env_value.empty()) return std::nullopt;
        return env_value;
    };
    auto parsed = cli::parse_cli(args, env);
    if (!parsed) require(parsed.error().text.ends_with('\n'), "command-line message ends in a line feed");
    return 0;
}

}  // namespace fuzz
