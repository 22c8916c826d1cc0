#pragma once
// Files deeper than the kernel takes a path to, for tests: the directories are made
// one at a time relative to their parent's descriptor, as nothing else can reach
// them. std::filesystem::remove_all (and so TempDir) removes them again.

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace support {

// Makes directories of 200-byte names below `base` (which must exist) until
// `base/<dirs>/<leaf>` is at least `min_length` bytes long, writes `content` to the
// leaf and returns its path. A step that fails fails the test and gives an empty path.
std::filesystem::path write_deep_file(const std::filesystem::path& base, std::size_t min_length,
                                      std::string_view leaf, std::string_view content);

}  // namespace support
