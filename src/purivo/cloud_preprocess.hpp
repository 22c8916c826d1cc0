#pragma once
// purivo::cloud_preprocess: before the per-file loop, every listed file's content is
// hashed once and each distinct digest is put to the hash-check service and then
// (unless already judged black, or white and not vulnerable, and never for ELF
// executables) to the clean-copy service. The answers are kept per path.
//
//   auto states = cloud_preprocess(paths, config.max_file_size, cas ? &*cas : nullptr,
//                                  cloudav ? &*cloudav : nullptr);
//
// Each state keeps the digest of the content the answers were given for (`hash`).
// The file may change between this pass and its cleaning, so a caller about to act on
// a verdict (delete, restore, patch, or skip as known clean) hashes the file again and
// acts only when the digest is still the same; otherwise it cleans the file by its
// content as if the services had said nothing.
//
// Nothing here fails: missing, unreadable, empty, oversized, non-regular, symbolic-link
// and crontab targets are not asked about, and a failing service gives fewer answers.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "purivo/cloud_cas.hpp"
#include "purivo/cloud_clean.hpp"

namespace purivo {

struct CloudFileState {
    std::vector<std::string> vulnerability_ids;
    std::optional<std::string> verdict;
    std::optional<std::string> clean_hash;
    std::optional<std::string> patch_hash;
    bool black = false;
    bool white = false;
    bool vulnerable = false;
    // Lower-case SHA-256 of the content the answers above are about; empty for a
    // state that no service answer made (the force-clean marking).
    std::string hash;

    bool operator==(const CloudFileState&) const = default;
};

using CloudStates = std::unordered_map<std::string, CloudFileState>;

// Files larger than `max_file_size` are not read past it and not asked about.
CloudStates cloud_preprocess(std::span<const std::string> work_list, std::uint64_t max_file_size,
                             cloud_cas::CasClient* cas, cloud_clean::CloudAvClient* cloudav);

// A listed file as the preprocessing read it, once: its SHA-256 and whether it is an
// ELF executable (which is never offered to the clean-copy lookup).
struct PreprocessedFile {
    std::string hash;
    bool elf = false;
};

// None for a missing path, a path through a symbolic link or with a ".." component,
// a crontab, anything but a regular file, an unreadable or empty file, or one larger
// than `max_file_size`. The file is reached by the no-follow walk and read through a
// non-blocking descriptor, at most `max_file_size` + 1 bytes.
std::optional<PreprocessedFile> preprocess_file(const std::string& path, std::uint64_t max_file_size);

}  // namespace purivo
