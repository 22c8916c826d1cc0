#pragma once
// Whole-file reads and writes for tests, in binary mode.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace support {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Creates or truncates `path` and writes `bytes` to it.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// The permission bits (mode & 07777) of the entry itself, links not followed; a
// missing entry records a failure and gives 0.
std::uint32_t permission_bits(const std::filesystem::path& path);

}  // namespace support
