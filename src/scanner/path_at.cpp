#include "scanner/path_at.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace scanner::path_at {

namespace {

constexpr int DIR_PATH_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
// A climb from a file to "/" takes one step per directory above it; a path can
// only be so deep, and this bounds a file system that answers ".." oddly.
constexpr std::size_t MAX_CLIMB_STEPS = 1 << 20;

// Opens the directory `dir` (not empty) a stretch of whole components at a time,
// each stretch shorter than the kernel's limit and relative to the one before.
std::expected<utils::UniqueFd, int> open_dir(std::string_view dir) {
    utils::UniqueFd cur;
    std::size_t pos = 0;
    while (pos < dir.size()) {
        std::size_t len = dir.size() - pos;
        if (len >= KERNEL_PATH_MAX) {
            // Names are at most 255 bytes, so a separator always lies in reach.
            const std::size_t cut = dir.rfind('/', pos + KERNEL_PATH_MAX - 1);
            if (cut == std::string_view::npos || cut <= pos) return std::unexpected(ENAMETOOLONG);
            len = cut - pos;
        }
        const std::string stretch(dir.substr(pos, len));
        utils::UniqueFd next(::openat(cur ? cur.get() : AT_FDCWD, stretch.c_str(), DIR_PATH_FLAGS));
        if (!next) return std::unexpected(errno);
        cur = std::move(next);
        pos += len;
        while (pos < dir.size() && dir[pos] == '/') ++pos;
    }
    return cur;
}

// The directory descriptor and the final name, for any length of path.
std::expected<PathAt, int> split(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return std::unexpected(EINVAL);
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return PathAt{{}, std::string(path)};
    const std::string_view dir = slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
    auto fd = open_dir(dir);
    if (!fd) return std::unexpected(fd.error());
    return PathAt{std::move(*fd), std::string(path.substr(slash + 1))};
}

bool same(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

int PathAt::dirfd() const { return dir ? dir.get() : AT_FDCWD; }

std::expected<PathAt, int> resolve(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return std::unexpected(EINVAL);
    if (path.size() < KERNEL_PATH_MAX) return PathAt{{}, std::string(path)};
    return split(path);
}

std::expected<utils::UniqueFd, int> open(std::string_view path, int flags) {
    auto at = resolve(path);
    if (!at) return std::unexpected(at.error());
    utils::UniqueFd fd(::openat(at->dirfd(), at->name.c_str(), flags | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    return fd;
}

bool lies_within(std::string_view path, std::span<const std::filesystem::path> roots) {
    std::vector<struct stat> root_ids;
    for (const auto& root : roots) {
        struct stat st {};
        if (::stat(root.c_str(), &st) == 0) root_ids.push_back(st);
    }
    const auto is_root = [&](const struct stat& st) {
        for (const auto& r : root_ids) {
            if (same(r, st)) return true;
        }
        return false;
    };
    auto at = split(path);
    if (!at) return false;
    struct stat st {};
    if (::fstatat(at->dirfd(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) return false;
    if (is_root(st)) return true;
    utils::UniqueFd cur(at->dir ? at->dir.release() : ::open(".", DIR_PATH_FLAGS));
    if (!cur || ::fstat(cur.get(), &st) != 0) return false;
    for (std::size_t step = 0; step < MAX_CLIMB_STEPS; ++step) {
        if (is_root(st)) return true;
        utils::UniqueFd up(::openat(cur.get(), "..", DIR_PATH_FLAGS));
        struct stat up_st {};
        if (!up || ::fstat(up.get(), &up_st) != 0) return false;
        if (same(up_st, st)) return false;  // "/" is its own parent
        cur = std::move(up);
        st = up_st;
    }
    return false;
}

}  // namespace scanner::path_at
