#include "scanner/pipeline/root_escape.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "scanner/path_at.hpp"
#include "utils/unique_fd.hpp"

namespace scanner::root_escape {

namespace {

namespace fs = std::filesystem;

// Enough for the directories that one batch interleaves on a thread (files are
// ordered by extension within a batch, so several directories take turns).
constexpr std::size_t CACHED_DIRS = 64;
// A deep tree's first file must not fill the shared map with thousands of ancestors.
constexpr std::size_t MAX_DERIVED_LEVELS = 32;

struct CachedDir {
    std::string path;       // as the entries spell it
    std::string canonical;  // the canonical form of `path` when it was cached
    bool inside = false;    // `canonical` lies within a root, so everything in it does
};

struct DirCache {
    std::vector<std::string> roots;  // the roots the `inside` flags were computed for
    std::vector<CachedDir> dirs;
    std::size_t last = 0;    // the entry that answered last
    std::size_t victim = 0;  // the next entry replaced once the cache is full
    std::string candidate;   // scratch for the canonical path of the file
};

thread_local DirCache t_cache;

// The canonical paths of directories, shared by every thread behind their own caches:
// the files of one directory are scanned on several threads, and without it each
// thread resolved the directory again. Like the threads' caches it only spares the
// resolution: every answer still rests on opening the canonical path without links
// and finding the discovered inode there.
class SharedDirs {
public:
    std::optional<std::string> find(const std::string& dir) {
        Shard& shard = shard_of(dir);
        const std::shared_lock lock(shard.mutex);
        const auto it = shard.canonical.find(dir);
        if (it == shard.canonical.end()) return std::nullopt;
        return it->second;
    }

    void insert(const std::string& dir, const std::string& canonical) {
        Shard& shard = shard_of(dir);
        const std::unique_lock lock(shard.mutex);
        // Bounded: a full shard starts over rather than tracking what is used.
        if (shard.canonical.size() >= PER_SHARD) shard.canonical.clear();
        shard.canonical.insert_or_assign(dir, canonical);
    }

    void erase(const std::string& dir) {
        Shard& shard = shard_of(dir);
        const std::unique_lock lock(shard.mutex);
        shard.canonical.erase(dir);
    }

private:
    static constexpr std::size_t SHARDS = 16;
    static constexpr std::size_t PER_SHARD = 4096;

    struct Shard {
        std::shared_mutex mutex;
        std::unordered_map<std::string, std::string> canonical;
    };

    Shard& shard_of(const std::string& dir) { return shards_[std::hash<std::string>{}(dir) % SHARDS]; }

    std::array<Shard, SHARDS> shards_;
};

SharedDirs& shared_dirs() {
    static SharedDirs dirs;
    return dirs;
}

// Cleared for good when the kernel (or a seccomp filter) refuses openat2.
std::atomic<bool> g_openat2_usable{true};

bool any_root_leads(const fs::path& path, std::span<const fs::path> roots) {
    return std::any_of(roots.begin(), roots.end(), [&](const auto& root) { return under_root(path, root); });
}

void use_roots(DirCache& cache, std::span<const fs::path> roots) {
    const bool same = cache.roots.size() == roots.size() &&
                      std::equal(roots.begin(), roots.end(), cache.roots.begin(),
                                 [](const fs::path& r, const std::string& cached) { return r.native() == cached; });
    if (same) return;
    cache.roots.clear();
    for (const auto& r : roots) cache.roots.push_back(r.native());
    cache.dirs.clear();
    cache.last = 0;
    cache.victim = 0;
}

CachedDir* find_dir(DirCache& cache, std::string_view dir) {
    if (cache.last < cache.dirs.size() && cache.dirs[cache.last].path == dir) return &cache.dirs[cache.last];
    for (std::size_t i = 0; i < cache.dirs.size(); ++i) {
        if (cache.dirs[i].path == dir) {
            cache.last = i;
            return &cache.dirs[i];
        }
    }
    return nullptr;
}

std::optional<std::string> realpath_of(const std::string& path) {
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

// The canonical form of the directory `dir`, shared with every thread. realpath
// reads every component's link (a readlink each, from the top), so a directory is
// instead taken as its parent's canonical form and its own name when one lstat shows
// that name to be a directory and not a link: one system call per directory, each
// parent resolved once. A link, a "." or ".." or an empty component, or a path
// without a parent to start from is resolved by realpath, as before. Like every
// cached form this only proposes where the file is: the quick test still opens it
// there without links and checks its identity. At most MAX_DERIVED_LEVELS unknown
// directories are derived (and kept) at once; above them, realpath starts.
std::optional<std::string> canonical_dir(const std::string& dir) {
    SharedDirs& shared = shared_dirs();
    // dir and its ancestors whose form is not known yet, innermost first; the last
    // one's parent has the form `base`.
    std::vector<std::string> unknown;
    std::optional<std::string> base;
    std::string at = dir;
    while (!(base = shared.find(at))) {
        const auto slash = at.rfind('/');
        const std::string_view name = std::string_view(at).substr(slash == std::string::npos ? at.size() : slash + 1);
        if (name.empty() || name == "." || name == ".." || unknown.size() == MAX_DERIVED_LEVELS) {
            if (!(base = realpath_of(at))) return std::nullopt;
            shared.insert(at, *base);
            break;
        }
        unknown.push_back(at);
        if (slash == 0) {
            base = "/";
            break;
        }
        at.resize(slash);
    }
    for (auto it = unknown.rbegin(); it != unknown.rend(); ++it) {
        struct stat st {};
        if (::fstatat(AT_FDCWD, it->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
        if (S_ISDIR(st.st_mode)) {
            if (base->back() != '/') *base += '/';
            *base += std::string_view(*it).substr(it->rfind('/') + 1);
        } else if (!(base = realpath_of(*it))) {
            return std::nullopt;
        }
        shared.insert(*it, *base);
    }
    return base;
}

CachedDir* resolve_dir(DirCache& cache, std::string_view dir, std::span<const fs::path> roots) {
    std::string dir_path(dir);
    std::optional<std::string> canonical = canonical_dir(dir_path);
    if (!canonical) return nullptr;
    CachedDir fresh{std::move(dir_path), std::move(*canonical), false};
    fresh.inside = any_root_leads(fs::path(fresh.canonical), roots);
    if (cache.dirs.size() < CACHED_DIRS) {
        cache.dirs.push_back(std::move(fresh));
        cache.last = cache.dirs.size() - 1;
    } else {
        cache.last = cache.victim;
        cache.dirs[cache.last] = std::move(fresh);
        cache.victim = (cache.victim + 1) % CACHED_DIRS;
    }
    return &cache.dirs[cache.last];
}

void forget(DirCache& cache, const CachedDir* dir) {
    shared_dirs().erase(dir->path);
    const auto at = static_cast<std::size_t>(dir - cache.dirs.data());
    cache.dirs.erase(cache.dirs.begin() + static_cast<std::ptrdiff_t>(at));
    cache.last = 0;
    cache.victim = 0;
}

// Opens `path` only if no component of it is a symbolic link. With O_PATH a link as
// the final name gives a descriptor of the link itself; opened for reading, it fails.
utils::UniqueFd open_without_links(const std::string& path, int flags) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) g_openat2_usable.store(false, std::memory_order_relaxed);
    return utils::UniqueFd(fd < 0 ? -1 : static_cast<int>(fd));
}

enum class Quick { Inside, Outside, Unknown };

// With `opened` given, a file that lies within is opened for reading and handed
// over there; one outside is only ever opened with O_PATH.
Quick quick_test(std::string_view path, std::uint64_t dev, std::uint64_t inode, std::span<const fs::path> roots,
                 Within* opened) {
    if (dev == 0 || inode == 0 || !g_openat2_usable.load(std::memory_order_relaxed)) return Quick::Unknown;
    if (path.empty() || path.front() != '/' || path.size() >= path_at::KERNEL_PATH_MAX) return Quick::Unknown;
    if (path.find('\0') != std::string_view::npos) return Quick::Unknown;
    const auto slash = path.rfind('/');
    const std::string_view name = path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return Quick::Unknown;
    const std::string_view dir = slash == 0 ? std::string_view("/") : path.substr(0, slash);

    DirCache& cache = t_cache;
    use_roots(cache, roots);
    CachedDir* cached = find_dir(cache, dir);
    if (cached == nullptr) cached = resolve_dir(cache, dir, roots);
    if (cached == nullptr) return Quick::Unknown;

    std::string& candidate = cache.candidate;
    candidate.assign(cached->canonical);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (candidate.size() >= path_at::KERNEL_PATH_MAX) return Quick::Unknown;

    // Otherwise a root that is the file itself, or no root at all.
    const bool inside = cached->inside || any_root_leads(fs::path(candidate), roots);
    const bool for_reading = inside && opened != nullptr;
    utils::UniqueFd fd = open_without_links(candidate, for_reading ? O_RDONLY | O_NONBLOCK : O_PATH);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        // The directory may have moved or been swapped since it was cached.
        forget(cache, cached);
        return Quick::Unknown;
    }
    if (S_ISLNK(st.st_mode)) return Quick::Unknown;
    if (static_cast<std::uint64_t>(st.st_dev) != dev || static_cast<std::uint64_t>(st.st_ino) != inode) {
        forget(cache, cached);
        return Quick::Unknown;
    }
    if (for_reading) {
        opened->file = std::move(fd);
        opened->st = st;
    }
    return inside ? Quick::Inside : Quick::Outside;
}

}  // namespace

bool under_root(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

bool lies_within_by_canonical(std::string_view path, std::span<const fs::path> roots) {
    bool inside = false;
    std::error_code ec = std::make_error_code(std::errc::filename_too_long);
    if (path.size() < path_at::KERNEL_PATH_MAX) {
        const auto canonical = fs::canonical(fs::path(path), ec);
        inside = !ec && any_root_leads(canonical, roots);
    }
    // Too long to canonicalise: the same question asked by climbing from the file.
    if (ec == std::errc::filename_too_long) inside = path_at::lies_within(path, roots);
    return inside;
}

bool lies_within(std::string_view path, std::uint64_t dev, std::uint64_t inode, std::span<const fs::path> roots) {
    switch (quick_test(path, dev, inode, roots, nullptr)) {
        case Quick::Inside: return true;
        case Quick::Outside: return false;
        case Quick::Unknown: break;
    }
    return lies_within_by_canonical(path, roots);
}

Within open_within(std::string_view path, std::uint64_t dev, std::uint64_t inode, std::span<const fs::path> roots) {
    Within within;
    switch (quick_test(path, dev, inode, roots, &within)) {
        case Quick::Inside: within.inside = true; break;
        case Quick::Outside: break;
        case Quick::Unknown: within.inside = lies_within_by_canonical(path, roots); break;
    }
    return within;
}

}  // namespace scanner::root_escape
