#pragma once
// The scanner's command line parsed from a test's arguments, as if given after the
// program name and with an empty environment:
//
//   const cli::Cli cli = support::parse_command_line({"--path", dir.string()});
//
// A refused command line fails the calling test and gives the defaults.

#include <string>
#include <vector>

#include "malvex/cli.hpp"

namespace support {

cli::Cli parse_command_line(std::vector<std::string> args);

}  // namespace support
