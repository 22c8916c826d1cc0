#include "scanner/discovery/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "filters/glob.hpp"
#include "logging.hpp"
#include "scanner/discovery/path_at.hpp"
#include "utils/error.hpp"
#include "utils/text.hpp"
#include "utils/unique_fd.hpp"

namespace scanner::walk {

namespace {

constexpr std::string_view LOG_TARGET = "scanner::walk";
constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// getdents64 reads many entries per call; one buffer serves the whole walk because
// a directory's names are copied out before its subdirectories are entered.
constexpr std::size_t DENTS_BUFFER_BYTES = 64 * 1024;

bool matches(const filters::glob::GlobSet* set, std::string_view path) {
    return set != nullptr && !set->empty() && set->is_match(path);
}

// Failures that only say an entry went away or became a link meanwhile, or that a
// followed link leads nowhere: nothing that exists was left unread.
bool nothing_missed(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

struct DirId {
    dev_t dev;
    ino_t ino;
    bool operator==(const DirId&) const = default;
};

struct DirIdHash {
    std::size_t operator()(const DirId& id) const {
        return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.ino) * 0x9E3779B97F4A7C15ULL ^
                                          static_cast<std::uint64_t>(id.dev));
    }
};

// A directory reached through a followed link, walked once the tree reachable
// without links is done, so that a directory inside the tree keeps its own path.
struct LinkedDir {
    std::string path;
    DirId id;
};

struct Entry {
    std::size_t name_offset;
    unsigned char type;  // d_type; DT_UNKNOWN on file systems that do not fill it
};

struct Frame {
    utils::UniqueFd fd;  // closed while beyond the open-descriptor bound
    std::string name;    // name in the parent directory; a whole path for the bottom frame
    bool via_link = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::size_t path_len = 0;  // this directory's path is walk path [0, path_len)
    std::string names;         // every entry name, each ended by '\0'
    std::vector<Entry> entries;
    std::size_t next = 0;
};

class Walker {
public:
    Walker(const WalkOptions& options, const FileCallback& callback)
        : options_(options),
          callback_(callback),
          max_open_(options.max_open_dirs == 0 ? 1 : options.max_open_dirs),
          dents_(DENTS_BUFFER_BYTES / sizeof(std::uint64_t)) {}

    WalkCounts run(std::string_view root) {
        path_.assign(root);
        if (!start_root()) return counts_;
        for (;;) {
            if (options_.interrupted && options_.interrupted()) break;
            if (stack_.empty() && !enter_next_linked()) break;
            Frame& top = stack_.back();
            if (top.next == top.entries.size()) {
                pop();
                continue;
            }
            const Entry entry = top.entries[top.next++];
            const char* name = top.names.data() + entry.name_offset;
            set_path(top.path_len, name);
            if (matches(options_.prune_entries, path_)) continue;
            visit(top.fd.get(), name, entry.type);
        }
        return counts_;
    }

private:
    // A failure that left something unread goes to the error callback; one that
    // missed nothing (see nothing_missed) is only logged at debug level.
    void fail(std::string_view what, std::string_view path, int err, bool missed = true) {
        ++counts_.errors;
        const std::string message = fmt::format("{} {}: {}", what, utils::quoted(path), utils::os_error_text(err));
        if (missed && options_.on_error) {
            options_.on_error(path, message);
        } else {
            logging::debug(LOG_TARGET, "{}", message);
        }
    }

    void refuse_root(std::string_view path, std::string_view why) {
        ++counts_.errors;
        const std::string message = fmt::format("Not scanning {}: {}", utils::quoted(path), why);
        if (options_.on_error) {
            options_.on_error(path, message);
        } else {
            logging::debug(LOG_TARGET, "{}", message);
        }
    }

    // Marks a directory walked; false when it was already. Only links can lead to a
    // directory twice (or a bind mount to an ancestor, which the ancestor check of
    // push catches), so only a walk that follows them keeps the set.
    bool first_visit(const DirId& id) {
        return !options_.follow_symlinks || visited_.insert(id).second;
    }

    bool enter_next_linked() {
        while (next_linked_ < linked_.size()) {
            LinkedDir dir = std::move(linked_[next_linked_++]);
            if (visited_.contains(dir.id)) continue;
            path_ = std::move(dir.path);
            auto fd = path_at::open(path_, DIR_FLAGS);
            if (!fd) {
                fail("Skipping unreadable directory", path_, fd.error(), !nothing_missed(fd.error()));
                continue;
            }
            if (!same_dir(fd->get(), dir.id.dev, dir.id.ino)) {
                logging::debug(LOG_TARGET, "Skipping {}: replaced while the walk ran", utils::quoted(path_));
                continue;
            }
            std::string name = path_;
            if (push(std::move(*fd), std::move(name), true, path_.size())) return true;
        }
        linked_.clear();
        next_linked_ = 0;
        return false;
    }

    void set_path(std::size_t dir_len, const char* name) {
        path_.resize(dir_len);
        if (dir_len == 0 || path_[dir_len - 1] != '/') path_ += '/';
        path_ += name;
    }

    bool start_root() {
        const std::string root = path_;
        if (root.empty() || root.find('\0') != std::string::npos) {
            fail("Cannot walk", root, root.empty() ? ENOENT : EINVAL);
            return false;
        }
        if (matches(options_.prune_entries, root)) return false;
        struct stat st {};
        if (::lstat(root.c_str(), &st) != 0) {
            fail("Cannot read scan root", root, errno);
            return false;
        }
        if (S_ISLNK(st.st_mode)) {
            struct stat target {};
            if (::stat(root.c_str(), &target) != 0) {
                fail("Cannot follow scan root", root, errno);
                return false;
            }
            // The root was named on purpose: a link to a directory is walked even
            // when links below it are not followed. A link to anything else is
            // refused openly, so that the named target never reads as clean.
            if (!S_ISDIR(target.st_mode) && !options_.follow_symlinks) {
                refuse_root(root, "a symbolic link, followed only with --follow-symlinks");
                return false;
            }
            st = target;
        }
        if (S_ISREG(st.st_mode)) {
            ++counts_.files;
            callback_(root, st);
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            refuse_root(root, "not a regular file or directory");
            return false;
        }
        utils::UniqueFd fd(::open(root.c_str(), DIR_FLAGS));
        if (!fd) {
            fail("Skipping unreadable directory", root, errno);
            return false;
        }
        return push(std::move(fd), root, true, root.size());
    }

    void visit(int dirfd, const char* name, unsigned char type) {
        switch (type) {
            case DT_DIR:
                descend(dirfd, name);
                return;
            case DT_REG:
            case DT_UNKNOWN:
            case DT_LNK:
                break;
            default:
                return;  // FIFOs, sockets, devices: never opened
        }
        if (type == DT_LNK && !options_.follow_symlinks) return;
        struct stat st {};
        bool via_link = type == DT_LNK;
        if (::fstatat(dirfd, name, &st, via_link ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
            const int err = errno;
            fail(via_link ? "Cannot follow link" : "Cannot read metadata of", path_, err, !nothing_missed(err));
            return;
        }
        if (S_ISLNK(st.st_mode)) {
            // Listed as something else, or by a file system without entry types.
            if (!options_.follow_symlinks) return;
            if (::fstatat(dirfd, name, &st, 0) != 0) {
                const int err = errno;
                fail("Cannot follow link", path_, err, !nothing_missed(err));
                return;
            }
            via_link = true;
        }
        if (S_ISREG(st.st_mode)) {
            ++counts_.files;
            callback_(path_, st);
        } else if (S_ISDIR(st.st_mode)) {
            if (via_link) {
                defer_linked(DirId{st.st_dev, st.st_ino});
            } else {
                descend(dirfd, name);
            }
        }
    }

    void defer_linked(const DirId& id) {
        if (matches(options_.prune_dirs, path_)) return;
        if (visited_.contains(id)) {
            logging::debug(LOG_TARGET, "Skipping {}: its directory is already walked", utils::quoted(path_));
            return;
        }
        linked_.push_back({path_, id});
    }

    void descend(int dirfd, const char* name) {
        if (matches(options_.prune_dirs, path_)) return;
        utils::UniqueFd fd(::openat(dirfd, name, DIR_FLAGS | O_NOFOLLOW));
        if (!fd) {
            const int err = errno;
            fail("Skipping unreadable directory", path_, err, !nothing_missed(err));
            return;
        }
        push(std::move(fd), name, false, path_.size());
    }

    // Reads the directory's entries and makes it the current one. False when it is
    // not entered (a loop, or its metadata cannot be read).
    bool push(utils::UniqueFd fd, std::string name, bool via_link, std::size_t path_len) {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) {
            fail("Cannot read metadata of", path_, errno);
            return false;
        }
        for (const Frame& f : stack_) {
            if (f.dev == st.st_dev && f.ino == st.st_ino) {
                ++counts_.errors;
                logging::debug(LOG_TARGET, "Skipping directory loop at {}", utils::quoted(path_));
                return false;
            }
        }
        if (!first_visit(DirId{st.st_dev, st.st_ino})) {
            logging::debug(LOG_TARGET, "Skipping {}: its directory is already walked", utils::quoted(path_));
            return false;
        }
        if (open_ >= max_open_) close_shallowest();
        Frame frame;
        frame.fd = std::move(fd);
        frame.name = std::move(name);
        frame.via_link = via_link;
        frame.dev = st.st_dev;
        frame.ino = st.st_ino;
        frame.path_len = path_len;
        read_entries(frame);
        ++open_;
        ++counts_.dirs;
        stack_.push_back(std::move(frame));
        return true;
    }

    void read_entries(Frame& frame) {
        char* buf = reinterpret_cast<char*>(dents_.data());
        const std::size_t buf_len = dents_.size() * sizeof(std::uint64_t);
        for (;;) {
            const ssize_t n = ::getdents64(frame.fd.get(), buf, buf_len);
            if (n == 0) return;
            if (n < 0) {
                if (errno == EINTR) continue;
                // Keep what was listed so far; the rest of the directory is lost.
                fail("Cannot read directory", path_, errno);
                return;
            }
            for (ssize_t off = 0; off < n;) {
                const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
                off += d->d_reclen;
                const char* nm = d->d_name;
                if (nm[0] == '.' && (nm[1] == '\0' || (nm[1] == '.' && nm[2] == '\0'))) continue;
                frame.entries.push_back({frame.names.size(), d->d_type});
                frame.names.append(nm, std::strlen(nm) + 1);
            }
        }
    }

    void close_shallowest() {
        for (Frame& f : stack_) {
            if (f.fd) {
                f.fd.reset();
                --open_;
                return;
            }
        }
    }

    void pop() {
        Frame child = std::move(stack_.back());
        stack_.pop_back();
        if (child.fd) --open_;
        if (stack_.empty()) return;
        Frame& parent = stack_.back();
        if (!parent.fd) reopen_parent(child);
        // The loop needs the current directory open; one that could not be
        // reopened loses its remaining entries.
        if (!parent.fd) parent.next = parent.entries.size();
    }

    static bool same_dir(int fd, dev_t dev, ino_t ino) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
    }
    static bool same_dir(int fd, const Frame& f) { return same_dir(fd, f.dev, f.ino); }

    void reopen_parent(const Frame& child) {
        Frame& parent = stack_.back();
        if (child.fd && !child.via_link) {
            // ".." of a directory entered by name is its parent, unless the tree
            // was moved meanwhile; the identity check tells.
            utils::UniqueFd up(::openat(child.fd.get(), "..", DIR_FLAGS));
            if (up && same_dir(up.get(), parent)) {
                parent.fd = std::move(up);
                ++open_;
                return;
            }
        }
        // Otherwise reopen name by name from the nearest open ancestor (the root's
        // path when none is open), checking each directory is the one walked.
        const std::size_t target = stack_.size() - 1;
        std::size_t start = target;
        while (start > 0 && !stack_[start - 1].fd) --start;
        utils::UniqueFd cur;
        for (std::size_t k = start; k <= target; ++k) {
            const Frame& f = stack_[k];
            const int flags = DIR_FLAGS | (f.via_link ? 0 : O_NOFOLLOW);
            utils::UniqueFd next;
            int err = 0;
            if (k == 0) {
                // The bottom frame's name is a whole path: the root, or a directory
                // reached through a link, which may be longer than the kernel takes.
                auto opened = path_at::open(f.name, flags);
                if (opened) {
                    next = std::move(*opened);
                } else {
                    err = opened.error();
                }
            } else {
                next.reset(::openat(cur ? cur.get() : stack_[k - 1].fd.get(), f.name.c_str(), flags));
                if (!next) err = errno;
            }
            if (!next || !same_dir(next.get(), f)) {
                fail("Cannot reopen directory", std::string_view(path_).substr(0, parent.path_len),
                     err != 0 ? err : ESTALE);
                return;
            }
            cur = std::move(next);
        }
        parent.fd = std::move(cur);
        ++open_;
    }

    const WalkOptions& options_;
    const FileCallback& callback_;
    const std::size_t max_open_;
    std::vector<std::uint64_t> dents_;  // 8-byte aligned, as dirent64 records are
    std::vector<Frame> stack_;
    std::size_t open_ = 0;  // frames whose descriptor is open
    std::string path_;      // the path of the entry being looked at
    WalkCounts counts_;
    // Only with links followed: every directory entered, and those met through a
    // link that wait for the walk of the tree to end.
    std::unordered_set<DirId, DirIdHash> visited_;
    std::vector<LinkedDir> linked_;
    std::size_t next_linked_ = 0;
};

}  // namespace

WalkCounts walk_regular_files(std::string_view root, const WalkOptions& options,
                              const FileCallback& callback) {
    return Walker(options, callback).run(root);
}

}  // namespace scanner::walk
