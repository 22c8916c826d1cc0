/*
 * Builds directory trees too deep to name in one system call, by stepping from one directory
 * descriptor to the next with mkdirat and openat. write_deep_file stops at a wanted path length
 * and leaves removal to others. DirChain stops at a wanted depth and counts what it made, and its
 * destructor relies on that count to find the bottom and climb back.
 */
#include "support/deep_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "utils/unique_fd.hpp"

namespace support {

std::filesystem::path write_deep_file(const std::filesystem::path& base, std::size_t min_length,
                                      std::string_view leaf, std::string_view content) {
    const std::string name(200, 'd');
    utils::UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        ADD_FAILURE() << "cannot open " << base;
        return {};
    }
    std::string path = base.native();
    // Each level adds 201 bytes, the slash and the name. With a 10-byte base, a 5-byte leaf and
    // min_length 4200, 21 levels are made and the returned path has 4237 bytes.
    while (path.size() + 1 + leaf.size() < min_length) {
        // A level left by an earlier call is entered again, so two deep files can share their
        // directories.
        if (::mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
            ADD_FAILURE() << "mkdirat failed at depth " << path.size();
            return {};
        }
        utils::UniqueFd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!next) {
            ADD_FAILURE() << "cannot enter a directory at depth " << path.size();
            return {};
        }
        dir = std::move(next);
        path += "/" + name;
    }
    const std::string leaf_name(leaf);
    utils::UniqueFd file(::openat(dir.get(), leaf_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file || ::write(file.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        ADD_FAILURE() << "cannot write the deep file";
        return {};
    }
    return path + "/" + leaf_name;
}

DirChain::DirChain(const std::filesystem::path& base, std::size_t depth, std::string name, std::string leaf,
                   std::string_view content)
    : base_(base), name_(std::move(name)), leaf_(std::move(leaf)) {
    utils::UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t d = 0; d < depth && dir; ++d) {
        // Here an existing directory does end the loop, so made_ counts only levels this object
        // created.
        if (::mkdirat(dir.get(), name_.c_str(), 0755) != 0) break;
        dir.reset(::openat(dir.get(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ++made_;
    }
    const utils::UniqueFd file(::openat(dir.get(), leaf_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    const bool written =
        file && ::write(file.get(), content.data(), content.size()) == static_cast<ssize_t>(content.size());
    if (made_ != depth || !written) ADD_FAILURE() << "made " << made_ << " of " << depth << " directories";
}

DirChain::~DirChain() {
    // Down to the bottom, then up through "..", removing each level on the way.
    utils::UniqueFd dir(::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t d = 0; d < made_ && dir; ++d) {
        dir.reset(::openat(dir.get(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!dir) return;
    ::unlinkat(dir.get(), leaf_.c_str(), 0);
    for (std::size_t d = 0; d < made_ && dir; ++d) {
        // The step up comes first, because a directory is removed by name from its parent, and
        // only once it is empty.
        dir.reset(::openat(dir.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir) ::unlinkat(dir.get(), name_.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace support
