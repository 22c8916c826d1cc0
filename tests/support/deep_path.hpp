#pragma once
// Files deeper than the kernel takes a path to, for tests: the directories are made
// one at a time relative to their parent's descriptor, as nothing else can reach
// them. std::filesystem::remove_all (and so TempDir) removes them again.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace support {

// Makes directories of 200-byte names below `base` (which must exist) until
// `base/<dirs>/<leaf>` is at least `min_length` bytes long, writes `content` to the
// leaf and returns its path. A step that fails fails the test and gives an empty path.
std::filesystem::path write_deep_file(const std::filesystem::path& base, std::size_t min_length,
                                      std::string_view leaf, std::string_view content);

// `depth` nested directories, each named `name`, below `base` (which must exist), with
// the file `leaf` holding `content` at the bottom; made relative to each other's
// descriptor and removed the same way on destruction, whatever the depth. A step that
// fails fails the test.
class DirChain {
public:
    DirChain(const std::filesystem::path& base, std::size_t depth, std::string name, std::string leaf = "shell.php",
             std::string_view content = "");
    DirChain(const DirChain&) = delete;
    DirChain& operator=(const DirChain&) = delete;
    ~DirChain();

private:
    std::filesystem::path base_;
    std::string name_;
    std::string leaf_;
    std::size_t made_ = 0;
};

}  // namespace support
