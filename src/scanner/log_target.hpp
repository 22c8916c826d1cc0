#pragma once
// The log target of the scanner's own stages. One definition, since the library's
// files are compiled in batches that share their file-local names.

#include <string_view>

namespace scanner {

inline constexpr std::string_view LOG_TARGET = "scanner";

}  // namespace scanner
