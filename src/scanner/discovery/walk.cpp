#include "scanner/discovery/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

// The first metadata call of one entry, made ahead of the walk by a reader thread or
// by the walk itself, whichever claims it first.
enum class AheadState : std::uint8_t { Free, Taken, Done, Unneeded };

struct AheadStat {
    std::atomic<AheadState> state{AheadState::Free};
    bool pruned = false;  // by prune_entries, decided when the directory was listed
    int err = 0;          // of the call; 0 when `st` holds the metadata
    struct stat st {};
};

// What visit's first metadata call would be for an entry of this type; false when it
// makes none (directories, special files, links that are not followed).
bool walk_stat_flags(unsigned char type, bool follow_symlinks, int& flags) {
    if (type == DT_LNK && follow_symlinks) {
        flags = 0;
        return true;
    }
    flags = AT_SYMLINK_NOFOLLOW;
    return type == DT_REG || type == DT_UNKNOWN;
}

// A directory's entries. On the heap so that reader threads can use it while the
// walk's stack of frames grows and moves.
struct DirListing {
    std::string names;  // every entry name, each ended by '\0'
    std::vector<Entry> entries;
    // Only while reading ahead: one per entry, and the descriptor the readers use.
    std::unique_ptr<AheadStat[]> ahead;
    int fd = -1;
    // Readers take entries from the last one down while the walk takes them from the
    // first one up, so the two meet once and rarely contend.
    std::atomic<std::ptrdiff_t> back{-1};
    std::atomic<bool> withdrawn{false};
    std::size_t readers = 0;  // threads inside it; guarded by the pool's mutex
};

struct Frame {
    utils::UniqueFd fd;  // closed while beyond the open-descriptor bound
    std::string name;    // name in the parent directory; a whole path for the bottom frame
    bool via_link = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::size_t path_len = 0;  // this directory's path is walk path [0, path_len)
    std::unique_ptr<DirListing> listing = std::make_unique<DirListing>();
    std::size_t next = 0;
};

// Threads that read the metadata of listed entries ahead of the walk. They only ever
// make the walk's own first metadata call (fstatat relative to a directory the walk
// opened, with the flags it would use) and record the result; the walk consumes
// the results in its own order and decides, reports and counts everything itself.
// A listing is withdrawn before its descriptor is closed or the listing freed.
class StatAheadPool {
public:
    StatAheadPool(std::size_t threads, bool follow_symlinks) : follow_(follow_symlinks) {
        readers_.reserve(threads);
        for (std::size_t i = 0; i < threads; ++i) readers_.emplace_back([this] { read_loop(); });
    }

    ~StatAheadPool() {
        stop_flag_.store(true, std::memory_order_relaxed);
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        for (auto& t : readers_) t.join();
    }

    StatAheadPool(const StatAheadPool&) = delete;
    StatAheadPool& operator=(const StatAheadPool&) = delete;

    // Sets the listing up for reading ahead on `fd`, which must stay open until
    // withdraw(listing) returns. `pruned(i)` tells whether the walk skips entry i
    // unread: readers leave it alone too.
    template <typename Pruned>
    void offer(DirListing& listing, int fd, const Pruned& pruned) {
        const std::size_t n = listing.entries.size();
        listing.ahead = std::make_unique<AheadStat[]>(n);
        std::ptrdiff_t last_needed = -1;
        for (std::size_t i = 0; i < n; ++i) {
            int flags = 0;
            listing.ahead[i].pruned = pruned(i);
            if (!listing.ahead[i].pruned && walk_stat_flags(listing.entries[i].type, follow_, flags)) {
                last_needed = static_cast<std::ptrdiff_t>(i);
            } else {
                listing.ahead[i].state.store(AheadState::Unneeded, std::memory_order_relaxed);
            }
        }
        if (last_needed < 0) return;
        listing.fd = fd;
        listing.back.store(last_needed, std::memory_order_relaxed);
        {
            const std::lock_guard lock(mutex_);
            jobs_.push_back(&listing);
        }
        work_.notify_one();
    }

    // Once this returns no reader touches the listing or its descriptor again, and
    // no entry is left half read.
    void withdraw(DirListing& listing) {
        if (!listing.ahead) return;
        listing.withdrawn.store(true, std::memory_order_relaxed);
        std::unique_lock lock(mutex_);
        std::erase(jobs_, &listing);
        left_.wait(lock, [&] { return listing.readers == 0; });
    }

private:
    void read_loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            // The newest listing: the walk is in it or below it, so its later
            // entries are the next ones it needs.
            DirListing& listing = *jobs_.back();
            ++listing.readers;
            lock.unlock();
            const bool exhausted = read_ahead(listing);
            lock.lock();
            if (exhausted) std::erase(jobs_, &listing);
            if (--listing.readers == 0) left_.notify_all();
        }
    }

    // True when nothing is left for the readers in this listing.
    bool read_ahead(DirListing& listing) {
        for (;;) {
            if (listing.withdrawn.load(std::memory_order_relaxed)) return true;
            const std::ptrdiff_t i = listing.back.fetch_sub(1, std::memory_order_relaxed);
            if (i < 0) return true;
            AheadStat& slot = listing.ahead[static_cast<std::size_t>(i)];
            AheadState expected = AheadState::Free;
            if (!slot.state.compare_exchange_strong(expected, AheadState::Taken, std::memory_order_acquire)) {
                if (expected == AheadState::Unneeded) continue;
                return true;  // the walk got here first, and so has everything before
            }
            int flags = 0;
            walk_stat_flags(listing.entries[static_cast<std::size_t>(i)].type, follow_, flags);
            const char* name = listing.names.data() + listing.entries[static_cast<std::size_t>(i)].name_offset;
            slot.err = ::fstatat(listing.fd, name, &slot.st, flags) == 0 ? 0 : errno;
            slot.state.store(AheadState::Done, std::memory_order_release);
            if (stop_flag_.load(std::memory_order_relaxed)) return true;
        }
    }

    const bool follow_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable left_;
    std::vector<DirListing*> jobs_;
    bool stopping_ = false;
    std::atomic<bool> stop_flag_{false};
    std::vector<std::thread> readers_;
};

class Walker {
public:
    Walker(const WalkOptions& options, const FileCallback& callback)
        : options_(options),
          callback_(callback),
          max_open_(options.max_open_dirs == 0 ? 1 : options.max_open_dirs),
          dents_(DENTS_BUFFER_BYTES / sizeof(std::uint64_t)) {
        if (options.read_ahead_threads > 0) {
            pool_ = std::make_unique<StatAheadPool>(options.read_ahead_threads, options.follow_symlinks);
        }
    }

    WalkCounts run(std::string_view root) {
        path_.assign(root);
        if (!start_root()) return counts_;
        for (;;) {
            if (options_.interrupted && options_.interrupted()) break;
            if (stack_.empty() && !enter_next_linked()) break;
            Frame& top = stack_.back();
            DirListing& listing = *top.listing;
            if (top.next == listing.entries.size()) {
                pop();
                continue;
            }
            const std::size_t index = top.next++;
            const Entry entry = listing.entries[index];
            const char* name = listing.names.data() + entry.name_offset;
            set_path(top.path_len, name);
            AheadStat* ahead = listing.ahead ? &listing.ahead[index] : nullptr;
            if (ahead != nullptr ? ahead->pruned : matches(options_.prune_entries, path_)) continue;
            visit(top.fd.get(), name, entry.type, ahead);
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

    // The entry's first metadata call, or its result when a reader made it already:
    // 0 or the errno.
    static int first_stat(int dirfd, const char* name, int flags, AheadStat* ahead, struct stat& st) {
        if (ahead != nullptr) {
            AheadState seen = AheadState::Free;
            if (!ahead->state.compare_exchange_strong(seen, AheadState::Taken, std::memory_order_acquire)) {
                // A reader is in the call or done with it; the wait is one call long.
                while (seen != AheadState::Done) {
                    std::this_thread::yield();
                    seen = ahead->state.load(std::memory_order_acquire);
                }
                st = ahead->st;
                return ahead->err;
            }
        }
        return ::fstatat(dirfd, name, &st, flags) == 0 ? 0 : errno;
    }

    void visit(int dirfd, const char* name, unsigned char type, AheadStat* ahead) {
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
        if (const int err = first_stat(dirfd, name, via_link ? 0 : AT_SYMLINK_NOFOLLOW, ahead, st); err != 0) {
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
        if (pool_) offer_listing(frame);
        ++open_;
        ++counts_.dirs;
        stack_.push_back(std::move(frame));
        return true;
    }

    // Hands the listing to the readers, with the entries prune_entries skips decided
    // now (once, as the walk would later) so that readers never touch those.
    void offer_listing(const Frame& frame) {
        const DirListing& listing = *frame.listing;
        pool_->offer(*frame.listing, frame.fd.get(), [&](std::size_t i) {
            set_path(frame.path_len, listing.names.data() + listing.entries[i].name_offset);
            return matches(options_.prune_entries, path_);
        });
        path_.resize(frame.path_len);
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
                DirListing& listing = *frame.listing;
                listing.entries.push_back({listing.names.size(), d->d_type});
                listing.names.append(nm, std::strlen(nm) + 1);
            }
        }
    }

    void close_shallowest() {
        for (Frame& f : stack_) {
            if (f.fd) {
                if (pool_) pool_->withdraw(*f.listing);
                f.fd.reset();
                --open_;
                return;
            }
        }
    }

    void pop() {
        Frame child = std::move(stack_.back());
        stack_.pop_back();
        if (pool_) pool_->withdraw(*child.listing);
        if (child.fd) --open_;
        if (stack_.empty()) return;
        Frame& parent = stack_.back();
        if (!parent.fd) reopen_parent(child);
        // The loop needs the current directory open; one that could not be
        // reopened loses its remaining entries.
        if (!parent.fd) parent.next = parent.listing->entries.size();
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
    // Last, so that its threads are gone before the frames they read are freed.
    std::unique_ptr<StatAheadPool> pool_;
};

}  // namespace

WalkCounts walk_regular_files(std::string_view root, const WalkOptions& options,
                              const FileCallback& callback) {
    return Walker(options, callback).run(root);
}

}  // namespace scanner::walk
