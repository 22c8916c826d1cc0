/*
 * Hands cli::parse_cli the arguments behind a made-up program path and a lookup that answers
 * nullopt for any name, so no variable reaches the parser through it.
 */
#include "support/command_line.hpp"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace support {

cli::Cli parse_command_line(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/malvex");
    const auto parsed = cli::parse_cli(args, [](std::string_view) { return std::optional<std::string>(); });
    if (!parsed) {
        ADD_FAILURE() << "command line refused: " << parsed.error().text;
        return {};
    }
    return *parsed;
}

}  // namespace support
