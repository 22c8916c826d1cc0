#pragma once
// Whole-file reads and writes for tests, in binary mode.

#include <cstdint>
#include <filesystem>
#include <functional>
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

// Hands every regular file under `dir` (links not followed, unreadable directories
// passed over) with its bytes to `fn`, in the walk's order, until `fn` answers false;
// the number of files `fn` accepted. For the opt-in tests that compare a fast form
// with its reference on a whole corpus.
std::size_t for_each_corpus_file(const std::filesystem::path& dir,
                                 const std::function<bool(const std::filesystem::path&, const std::string&)>& fn);

}  // namespace support
