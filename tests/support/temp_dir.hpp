#pragma once
// Scratch directories for tests.
//
//   support::TempDir dir;
//   write_file(dir.path() / "sigs.db", text);
//   // removed with everything in it when `dir` goes out of scope

#include <filesystem>

namespace support {

// A fresh, uniquely named directory under $TMPDIR (or /tmp); the test removes it.
// On failure a GoogleTest failure is recorded and the path is empty.
std::filesystem::path make_temp_dir();

// Owns a directory from make_temp_dir() and removes it, with its contents, on
// destruction. A directory that cannot be made aborts the test program: every
// later step would write outside any scratch area.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace support
