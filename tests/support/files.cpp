#include "support/files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace support {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // A fixture that silently fails to appear makes the test that needs it fail
    // somewhere far less obvious.
    if (!out) ADD_FAILURE() << "cannot write test file " << path;
}

std::uint32_t permission_bits(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        ADD_FAILURE() << "cannot stat " << path;
        return 0;
    }
    return st.st_mode & 07777;
}

std::size_t for_each_corpus_file(const std::filesystem::path& dir,
                                 const std::function<bool(const std::filesystem::path&, const std::string&)>& fn) {
    std::size_t accepted = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             dir, std::filesystem::directory_options::skip_permission_denied)) {
        if (!entry.is_regular_file() || entry.is_symlink()) continue;
        if (!fn(entry.path(), read_file(entry.path()))) break;
        ++accepted;
    }
    return accepted;
}

}  // namespace support
