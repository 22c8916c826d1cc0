#pragma once
// Writer for the product's filter directory, laid out the way
// filters::vardex::VardexFilter reads it:
//   processed/ignored/av-admin.txt, av-internal-optimized.txt, av-internal.txt
//   processed/ignored/av-admin-paths.txt  (one base64 path per line)
//   processed/basedirs-list.txt, admin/watched.txt  (one entry per line)
//
//   support::FilterDir dir;
//   dir.write({.admin_pattern = "\\.log$", .admin_paths = {{"/home/u/tmp"}}});
//   auto filter = filters::vardex::VardexFilter::create_in(dir.path());
//
// Write failures are reported as GoogleTest failures.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// Absent members write no file.
struct FilterDirSpec {
    std::optional<std::string> admin_pattern;       // file content as given
    std::optional<std::string> internal_optimized;  // file content as given
    std::optional<std::string> internal;            // file content as given
    std::optional<std::vector<std::string>> admin_paths;  // plain paths, base64-encoded
    std::optional<std::vector<std::string>> basedirs;
    std::optional<std::vector<std::string>> watched;
};

// Lines joined by "\n", with a final "\n" (none for an empty list).
std::string join_lines(const std::vector<std::string>& lines);
// The content of av-admin-paths.txt for the given paths.
std::string encode_admin_paths(const std::vector<std::string>& paths);

// A fresh temporary directory, removed with everything in it on destruction.
class FilterDir {
public:
    FilterDir();
    ~FilterDir();
    FilterDir(const FilterDir&) = delete;
    FilterDir& operator=(const FilterDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    void write(const FilterDirSpec& spec) const;
    // Writes one file below the directory (parents created), bytes as given.
    void write_file(std::string_view relative, std::string_view content) const;

private:
    std::filesystem::path path_;
};

}  // namespace support
