#include "support/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

namespace support {

std::string read_file(const std::filesystem::path& path) {
    // Plain reads rather than a stream: the stream library throws on a read error
    // (a thread's /proc entry read as the thread ends), and callers are promised an
    // empty answer for a file that cannot be read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string bytes;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            bytes.clear();
            break;
        }
        if (n == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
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
