#include "scanner/discovery/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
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
#include "base/logging.hpp"
#include "scanner/path_at.hpp"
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
// A directory is listed in pieces of at most this many bytes of getdents64 records,
// the next piece read once the walk is through the one before: one directory of
// millions of entries holds no more memory than one of a few thousand.
constexpr std::size_t PIECE_DENTS_BYTES = 2 * DENTS_BUFFER_BYTES;
// Large enough for any one record (a 255-byte name and its header).
constexpr std::size_t MIN_DENTS_CALL = 4096;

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
    off_t next_off;      // d_off: where the directory's listing goes on after this entry
    unsigned char type;  // d_type; DT_UNKNOWN on file systems that do not fill it
};

// The first metadata call of one entry, made ahead of the walk by a reader thread or
// by the walk itself, whichever claims it first (by both when the reader that took
// it is held up; the walk then uses its own answer). For a subdirectory, a reader
// opens and lists it instead (see DirListing).
enum class AheadState : std::uint8_t { Free, Taken, Done, Unneeded };

struct DirListing;

struct AheadStat {
    std::atomic<AheadState> state{AheadState::Free};
    bool pruned = false;  // by prune_entries, decided when the directory was listed
    int err = 0;          // of the call (for a subdirectory: of its open); 0 when it succeeded
    struct stat st {};
    // A subdirectory a reader opened and listed, which the walk enters as it is.
    std::unique_ptr<DirListing> child;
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
    std::string names;  // the names of the piece listed now, each ended by '\0'
    std::vector<Entry> entries;
    // The directory has entries beyond this piece; the next piece starts at `resume`
    // (the position getdents64 gave after the last entry listed).
    bool more = false;
    off_t resume = 0;
    // Only while reading ahead: one per entry, and the descriptor the readers use.
    std::unique_ptr<AheadStat[]> ahead;
    int fd = -1;
    // Where the directory is: the listing it is an entry of (null for a listing the
    // walk starts at: the root, a directory reached through a link), its index there
    // and its own name, or a whole path when there is no parent. Readers join the path
    // from these when prune sets need it, so that a deep tree holds each name once.
    const DirListing* parent = nullptr;
    std::uint32_t index = 0;
    std::uint32_t depth = 0;
    std::string name;
    // Bytes counted against the read-ahead budget for this listing (see StatAheadPool).
    std::size_t charged = 0;
    // Readers take entries from the first one up, as the walk does, a few ahead of it;
    // an entry is made by whoever claims it first. Past `end` nothing is left to read.
    std::atomic<std::size_t> front{0};
    std::size_t end = 0;
    std::atomic<bool> withdrawn{false};
    std::size_t readers = 0;  // threads inside it; guarded by the pool's mutex
    // A directory a reader opened and listed before the walk came to it: the reader
    // holds its descriptor until the walk enters it, and keeps what the walk's own
    // fstat and getdents64 calls would have answered.
    utils::UniqueFd own_fd;
    struct stat st {};
    int stat_err = 0;  // of the fstat; then nothing was listed
    int list_err = 0;  // of a getdents64 that failed after the entries listed before it
};

// The path of `name` in the directory whose path is `dir`: one separator between,
// none added after a directory path that ends in one.
void join_path(std::string& out, std::string_view dir, const char* name) {
    out.assign(dir);
    if (dir.empty() || dir.back() != '/') out += '/';
    out += name;
}

// The listing's directory path, joined from its name and those of the listings above
// it as join_path would have joined them on the way down.
void dir_path(const DirListing& listing, std::string& out) {
    std::size_t total = 0;
    const DirListing* base = &listing;
    for (; base->parent != nullptr; base = base->parent) total += base->name.size() + 1;
    // Only the first join can meet a path that ends in a separator.
    const bool base_slash = !base->name.empty() && base->name.back() == '/';
    if (base_slash && total != 0) --total;
    total += base->name.size();
    out.resize(total);
    std::size_t end = total;
    for (const DirListing* l = &listing; l->parent != nullptr; l = l->parent) {
        end -= l->name.size();
        std::memcpy(out.data() + end, l->name.data(), l->name.size());
        if (l->parent->parent != nullptr || !base_slash) out[--end] = '/';
    }
    std::memcpy(out.data(), base->name.data(), base->name.size());
}

// Appends the next piece of the directory's entries ("." and ".." left out) to the
// listing, reading with `buf` from the descriptor's position: at most
// PIECE_DENTS_BYTES of records, `more` set when the directory may hold more. 0, or the
// errno of a getdents64 that failed: what came before it stays.
int list_entries(int fd, DirListing& listing, char* buf, std::size_t buf_len) {
    listing.more = false;
    for (std::size_t read = 0;;) {
        const std::size_t room = PIECE_DENTS_BYTES - read;
        if (room < MIN_DENTS_CALL) {
            listing.more = true;
            return 0;
        }
        const ssize_t n = ::getdents64(fd, buf, std::min(buf_len, room));
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        read += static_cast<std::size_t>(n);
        for (ssize_t off = 0; off < n;) {
            const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
            off += d->d_reclen;
            listing.resume = static_cast<off_t>(d->d_off);
            const char* nm = d->d_name;
            if (nm[0] == '.' && (nm[1] == '\0' || (nm[1] == '.' && nm[2] == '\0'))) continue;
            listing.entries.push_back({listing.names.size(), static_cast<off_t>(d->d_off), d->d_type});
            listing.names.append(nm, std::strlen(nm) + 1);
        }
    }
}

// What a listing holds in memory, as counted against the read-ahead budget.
std::size_t listing_bytes(const DirListing& listing) {
    return sizeof(DirListing) + listing.names.capacity() + listing.name.capacity() +
           listing.entries.capacity() * sizeof(Entry) + listing.entries.size() * sizeof(AheadStat);
}
// The most one piece listed ahead can hold: every record of the smallest size, and the
// names' and entries' storage grown to twice what they hold.
constexpr std::size_t MIN_DENT_RECORD = 24;
constexpr std::size_t MAX_PIECE_ENTRIES = PIECE_DENTS_BYTES / MIN_DENT_RECORD;
constexpr std::size_t MAX_PIECE_BYTES = sizeof(DirListing) + 2 * PIECE_DENTS_BYTES + 256 +
                                        MAX_PIECE_ENTRIES * (2 * sizeof(Entry) + sizeof(AheadStat));

// Whether any prune set is given: without one, no entry's path is needed ahead.
bool prunes(const WalkOptions& options) {
    return (options.prune_entries != nullptr && !options.prune_entries->empty()) ||
           (options.prune_dirs != nullptr && !options.prune_dirs->empty());
}

// Sets the listing up for reading ahead: which entries prune_entries skips, decided
// once as the walk would (on paths joined to `path`, the directory's, when prune sets
// are given), and which ones readers have something to do for: the first metadata
// call of a file or link, the opening of a subdirectory that prune_dirs keeps.
// Answers whether there is any.
bool prepare_ahead(DirListing& listing, const WalkOptions& options, std::string_view path, std::string& scratch) {
    const std::size_t n = listing.entries.size();
    listing.ahead = std::make_unique<AheadStat[]>(n);
    const bool pruning = prunes(options);
    std::size_t end = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Entry& entry = listing.entries[i];
        AheadStat& slot = listing.ahead[i];
        if (pruning) join_path(scratch, path, listing.names.data() + entry.name_offset);
        slot.pruned = pruning && matches(options.prune_entries, scratch);
        int flags = 0;
        const bool needed =
            !slot.pruned && (entry.type == DT_DIR ? !(pruning && matches(options.prune_dirs, scratch))
                                                  : walk_stat_flags(entry.type, options.follow_symlinks, flags));
        if (needed) {
            end = i + 1;
        } else {
            slot.state.store(AheadState::Unneeded, std::memory_order_relaxed);
        }
    }
    listing.end = end;
    return end != 0;
}

// Subdirectories readers hold open, listed, beyond the walk's own descriptors; while
// this many wait for the walk, readers leave further ones to it. Readers spread over
// the directories ahead, so in a tree of small directories they stay ahead of the
// walk only with a few hundred listed.
constexpr std::size_t MAX_LISTED_AHEAD = 256;

// MAX_LISTED_AHEAD, or fewer when the process may open few descriptors: readers keep
// to an eighth of them, so that the walk and everything else still get theirs.
std::size_t listed_ahead_bound() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return MAX_LISTED_AHEAD;
    return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 8), 1, MAX_LISTED_AHEAD);
}
// How far ahead of the walk readers go on when it catches up with them in a listing.
constexpr std::size_t READERS_LEAP = 32;
// How long an idle reader watches for new work before it sleeps: the walk or another
// reader offers the next directory within microseconds as a rule, and a sleeping
// reader costs a wake-up system call each time.
constexpr auto READER_SPIN = std::chrono::microseconds(20);
// Entries of the subdirectories readers hold listed, beyond which they list no more
// (a listing and its read-ahead slots take about 200 bytes an entry): a tree of
// large directories does not fill memory with listings ahead.
constexpr std::size_t MAX_LISTED_ENTRIES = 262'144;
// Directory descriptors the walk leaves to readers to close, at most.
constexpr std::size_t MAX_CLOSING = 16;

void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Threads that read the walk's metadata ahead of it. They make the walk's own first
// metadata call of an entry (fstatat relative to the directory, with the flags the
// walk would use) and record the result; a subdirectory they open (openat with
// O_NOFOLLOW), fstat and list as the walk would, and go on reading ahead below it
// from its descriptor. The walk consumes the results in its own order and decides,
// reports and counts everything itself. A listing is withdrawn before its descriptor
// is closed or the listing freed.
//
// What reading ahead holds is counted against a byte budget: the slots of every
// listing set up for it and the whole of what readers listed. A listing that would
// pass the budget is walked without readers, and readers list no further directory
// until there is room again, so a deep or wide tree falls back to the serial walk
// instead of filling memory.
class StatAheadPool {
public:
    StatAheadPool(std::size_t threads, const WalkOptions& options)
        : options_(options), paths_needed_(prunes(options)), budget_(options.read_ahead_bytes) {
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
        for (const int fd : to_close_) ::close(fd);
    }

    StatAheadPool(const StatAheadPool&) = delete;
    StatAheadPool& operator=(const StatAheadPool&) = delete;

    // Sets a listing the walk made up for reading ahead on `fd`, which must stay open
    // until withdraw(listing) returns; `path` is the directory's walk path, and the
    // listing's place (parent, index, name) is set. Left to the walk alone when the
    // budget has no room for its slots.
    void offer(DirListing& listing, int fd, std::string_view path) {
        const std::size_t cost = listing_bytes(listing);
        if (!charge(cost)) return;
        listing.charged = cost;
        if (!prepare_ahead(listing, options_, path, scratch_)) return;
        listing.fd = fd;
        publish(listing);
    }

    // Gives back what the listing was counted for (when it is freed or listed again).
    void uncharge(DirListing& listing) {
        release_bytes(listing.charged);
        listing.charged = 0;
    }

    // Once this returns no reader touches the listing or its descriptor again, and
    // no entry is left half read.
    void withdraw(DirListing& listing) {
        if (!listing.ahead) return;
        listing.withdrawn.store(true, std::memory_order_relaxed);
        std::unique_lock lock(mutex_);
        std::erase(jobs_, &listing);
        jobs_count_.store(jobs_.size(), std::memory_order_relaxed);
        left_.wait(lock, [&] { return listing.readers == 0; });
    }

    // Closes a directory's descriptor on a reader, off the walk's way, once the walk is
    // done with the directory (after withdraw). At most MAX_CLOSING wait for a reader;
    // beyond that the walk closes its own.
    void close_later(utils::UniqueFd fd) {
        {
            const std::lock_guard lock(mutex_);
            if (to_close_.size() < MAX_CLOSING) {
                to_close_.push_back(fd.release());
                return;
            }
        }
        // Closed here, once the lock is given back: readers wait on it.
    }

    // The walk enters a listed subdirectory: its descriptor is the walk's now.
    void entered(const DirListing& listing) { release_listed(listing.entries.size()); }

    // Frees a listed subdirectory the walk does not enter, and what readers listed
    // below it.
    void discard(std::unique_ptr<DirListing> listing) {
        withdraw(*listing);
        release_children(*listing);
        uncharge(*listing);
        const std::size_t entries = listing->entries.size();
        listing.reset();
        release_listed(entries);
    }

    // Frees the listed subdirectories of a withdrawn listing that the walk did not enter.
    void release_children(DirListing& listing) {
        if (!listing.ahead) return;
        for (std::size_t i = 0; i < listing.end; ++i) {
            if (listing.ahead[i].child) discard(std::move(listing.ahead[i].child));
        }
    }

private:
    enum class Progress : std::uint8_t { Exhausted, Listed, Blocked };

    // A reader's paths: an entry's, a directory's and a subdirectory's.
    struct Scratch {
        std::string entry;
        std::string dir;
        std::string child;
    };

    // One listed subdirectory fewer held for the walk, with `entries` entries; readers
    // that wait for room to list the next one are woken when there is.
    void release_listed(std::size_t entries = 0) {
        const bool entries_full = entries != 0 && listed_entries_.fetch_sub(entries, std::memory_order_relaxed) >=
                                                      MAX_LISTED_ENTRIES;
        if (listed_ahead_.fetch_sub(1, std::memory_order_relaxed) < max_listed_ && !entries_full) return;
        bool wake = false;
        {
            const std::lock_guard lock(mutex_);
            wake = sleepers_ != 0;
        }
        if (wake) work_.notify_all();
    }

    bool room_to_list() const {
        return listed_ahead_.load(std::memory_order_relaxed) < max_listed_ &&
               listed_entries_.load(std::memory_order_relaxed) < MAX_LISTED_ENTRIES &&
               bytes_fit(bytes_.load(std::memory_order_relaxed), MAX_PIECE_BYTES);
    }

    bool bytes_fit(std::size_t held, std::size_t more) const { return more <= budget_ && held <= budget_ - more; }

    // Counts `bytes` against the budget; false, counting nothing, when they do not fit.
    bool charge(std::size_t bytes) {
        const std::size_t held = bytes_.fetch_add(bytes, std::memory_order_relaxed);
        if (bytes_fit(held, bytes)) return true;
        release_bytes(bytes);
        return false;
    }

    // Readers that wait for room to list are woken when a piece fits again (not on
    // every release while the budget stays full).
    void release_bytes(std::size_t bytes) {
        if (bytes == 0) return;
        const std::size_t held = bytes_.fetch_sub(bytes, std::memory_order_relaxed);
        if (bytes_fit(held, MAX_PIECE_BYTES) || !bytes_fit(held - bytes, MAX_PIECE_BYTES)) return;
        bool wake = false;
        {
            const std::lock_guard lock(mutex_);
            wake = sleepers_ != 0;
        }
        if (wake) work_.notify_all();
    }

    // Room for one more listed subdirectory of any size, taken; false when there is
    // none, taking nothing.
    bool reserve_listing() {
        if (listed_ahead_.fetch_add(1, std::memory_order_relaxed) >= max_listed_ ||
            listed_entries_.load(std::memory_order_relaxed) >= MAX_LISTED_ENTRIES) {
            release_listed();
            return false;
        }
        if (!charge(MAX_PIECE_BYTES)) {
            release_listed();
            return false;
        }
        return true;
    }

    void unreserve_listing() {
        release_bytes(MAX_PIECE_BYTES);
        release_listed();
    }

    void publish(DirListing& listing) {
        bool wake = false;
        {
            const std::lock_guard lock(mutex_);
            jobs_.push_back(&listing);
            jobs_count_.store(jobs_.size(), std::memory_order_relaxed);
            wake = sleepers_ != 0;
        }
        if (wake) work_.notify_one();
    }

    void read_loop() {
        std::vector<std::uint64_t> dents(DENTS_BUFFER_BYTES / sizeof(std::uint64_t));
        Scratch scratch;
        std::unique_lock lock(mutex_);
        bool blocked = false;  // the next subdirectory waits for room to be listed
        std::vector<int> closing;
        for (;;) {
            if (stopping_) return;
            if (!to_close_.empty()) {
                closing.swap(to_close_);
                lock.unlock();
                for (const int fd : closing) ::close(fd);
                closing.clear();
                lock.lock();
                continue;
            }
            const auto ready = [&] {
                return blocked ? room_to_list() : jobs_count_.load(std::memory_order_relaxed) != 0;
            };
            if (jobs_.empty() || blocked) {
                lock.unlock();
                const auto until = std::chrono::steady_clock::now() + READER_SPIN;
                for (unsigned k = 1; !ready() && !stop_flag_.load(std::memory_order_relaxed); ++k) {
                    spin_pause();
                    if (k % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
                }
                lock.lock();
                if (!stopping_ && !(blocked ? room_to_list() : !jobs_.empty())) {
                    ++sleepers_;
                    work_.wait(lock, [&] { return stopping_ || (blocked ? room_to_list() : !jobs_.empty()); });
                    --sleepers_;
                }
                blocked = false;
                continue;
            }
            DirListing& listing = next_job();
            ++listing.readers;
            lock.unlock();
            const Progress progress = read_ahead(listing, dents, scratch);
            lock.lock();
            if (progress == Progress::Exhausted) {
                std::erase(jobs_, &listing);
                jobs_count_.store(jobs_.size(), std::memory_order_relaxed);
            }
            blocked = progress == Progress::Blocked;
            if (--listing.readers == 0) left_.notify_all();
        }
    }

    // The listing whose next entry the walk comes to first among those no reader is
    // in, or among all when every one has a reader: readers spread over the
    // directories the walk reaches next instead of sharing a small one's few entries,
    // nearest the walk first. Called with the mutex held.
    DirListing& next_job() const {
        DirListing* best = nullptr;
        bool best_free = false;
        for (DirListing* job : jobs_) {
            const bool free = job->readers == 0;
            if (best == nullptr || (free && !best_free) || (free == best_free && comes_first(*job, *best))) {
                best = job;
                best_free = free;
            }
        }
        return *best;
    }

    // Whether the walk comes to a's next entry before b's: their places in the walk's
    // order (the index of each listing on the way down), each followed by the index of
    // its next entry. Listings the walk started at separately compare as one order.
    static bool comes_first(const DirListing& a, const DirListing& b) {
        const DirListing* x = &a;
        const DirListing* y = &b;
        std::size_t at_x = a.front.load(std::memory_order_relaxed);
        std::size_t at_y = b.front.load(std::memory_order_relaxed);
        for (; x->depth > y->depth && x->parent != nullptr; x = x->parent) at_x = x->index;
        for (; y->depth > x->depth && y->parent != nullptr; y = y->parent) at_y = y->index;
        if (x == y) {
            // One lies below an entry of the other: below entry i comes after the other's
            // entries before i and before those from i on.
            return b.depth > a.depth ? at_x <= at_y : at_x < at_y;
        }
        while (x->parent != y->parent && x->parent != nullptr && y->parent != nullptr) {
            x = x->parent;
            y = y->parent;
        }
        return x->index < y->index;
    }

    // Exhausted when nothing is left for the readers in this listing; Listed after
    // listing a subdirectory, whose entries the walk needs sooner than the rest of
    // these; Blocked at a subdirectory while max_listed_ wait for the walk.
    Progress read_ahead(DirListing& listing, std::vector<std::uint64_t>& dents, Scratch& scratch) {
        for (;;) {
            if (listing.withdrawn.load(std::memory_order_relaxed)) return Progress::Exhausted;
            std::size_t i = listing.front.load(std::memory_order_relaxed);
            if (i >= listing.end) return Progress::Exhausted;
            AheadStat& slot = listing.ahead[i];
            const Entry& entry = listing.entries[i];
            const bool dir = entry.type == DT_DIR && slot.state.load(std::memory_order_relaxed) == AheadState::Free;
            if (dir && !reserve_listing()) {
                // Not passed over: it waits here until the walk has entered some.
                return Progress::Blocked;
            }
            AheadState expected = AheadState::Free;
            if (!listing.front.compare_exchange_weak(i, i + 1, std::memory_order_relaxed) ||
                !slot.state.compare_exchange_strong(expected, AheadState::Taken, std::memory_order_acquire)) {
                if (dir) unreserve_listing();
                continue;  // another reader took it, it is not needed, or the walk is there already
            }
            const char* name = listing.names.data() + entry.name_offset;
            bool listed = false;
            if (dir) {
                listed = list_ahead(listing, i, name, slot, dents, scratch);
            } else {
                int flags = 0;
                walk_stat_flags(entry.type, options_.follow_symlinks, flags);
                slot.err = ::fstatat(listing.fd, name, &slot.st, flags) == 0 ? 0 : errno;
            }
            slot.state.store(AheadState::Done, std::memory_order_release);
            if (stop_flag_.load(std::memory_order_relaxed)) return Progress::Exhausted;
            if (listed) return Progress::Listed;
        }
    }

    // Opens, reads and lists the subdirectory as the walk's descend and push would,
    // keeping what each call answered. True when readers have work in it.
    bool list_ahead(DirListing& parent, std::size_t index, const char* name, AheadStat& slot,
                    std::vector<std::uint64_t>& dents, Scratch& scratch) {
        utils::UniqueFd fd(::openat(parent.fd, name, DIR_FLAGS | O_NOFOLLOW));
        if (!fd) {
            slot.err = errno;
            unreserve_listing();
            return false;
        }
        auto child = std::make_unique<DirListing>();
        child->fd = fd.get();
        child->own_fd = std::move(fd);
        child->parent = &parent;
        child->index = static_cast<std::uint32_t>(index);
        child->depth = parent.depth + 1;
        child->name = name;
        bool work = false;
        if (::fstat(child->fd, &child->st) != 0) {
            child->stat_err = errno;
        } else {
            child->list_err = list_entries(child->fd, *child, reinterpret_cast<char*>(dents.data()),
                                           dents.size() * sizeof(std::uint64_t));
            listed_entries_.fetch_add(child->entries.size(), std::memory_order_relaxed);
            if (paths_needed_) {
                dir_path(parent, scratch.dir);
                join_path(scratch.child, scratch.dir, name);
            }
            work = prepare_ahead(*child, options_, scratch.child, scratch.entry);
        }
        // The piece's own size instead of the most a piece can hold.
        child->charged = std::min(listing_bytes(*child), MAX_PIECE_BYTES);
        release_bytes(MAX_PIECE_BYTES - child->charged);
        DirListing& listed = *child;
        slot.child = std::move(child);
        if (work) publish(listed);
        return work;
    }

    const WalkOptions& options_;
    const bool paths_needed_;  // a prune set is given
    const std::size_t budget_;
    std::atomic<std::size_t> bytes_{0};  // counted against budget_
    std::string scratch_;  // the walk's, for offer
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable left_;
    std::vector<DirListing*> jobs_;
    std::atomic<std::size_t> jobs_count_{0};
    std::size_t sleepers_ = 0;
    bool stopping_ = false;
    std::atomic<bool> stop_flag_{false};
    const std::size_t max_listed_ = listed_ahead_bound();
    std::atomic<std::size_t> listed_ahead_{0};
    std::atomic<std::size_t> listed_entries_{0};  // in the listed subdirectories
    std::vector<int> to_close_;  // descriptors the walk is done with; guarded by mutex_
    std::vector<std::thread> readers_;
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
    std::size_t held = 0;  // what the listing holds, as counted in the walk's held_
};

// What a listing on the walk's way down holds.
std::size_t held_bytes(const DirListing& listing) {
    return listing.names.capacity() + listing.entries.capacity() * sizeof(Entry) +
           (listing.ahead ? listing.entries.size() * sizeof(AheadStat) : 0);
}

// A listing holding less is kept whole when the walk descends from it under pressure:
// reading it again would cost more than it frees.
constexpr std::size_t MIN_TRIMMED_BYTES = 16 * 1024;

// Waits for a reader to finish the entry it took. Spinning first: the call takes a
// few microseconds, and a yield on a busy machine can give the core away for far longer.
void wait_done(const AheadStat& slot, AheadState seen) {
    for (unsigned k = 0; seen != AheadState::Done; ++k) {
        if (k < 512) {
            spin_pause();
        } else {
            std::this_thread::yield();
        }
        seen = slot.state.load(std::memory_order_acquire);
    }
}

// Whether a reader finishes the metadata call it took within a few microseconds
// (the call's own length), spinning meanwhile.
bool done_soon(const AheadStat& slot, AheadState seen) {
    for (unsigned k = 0; seen != AheadState::Done; ++k) {
        if (k == 1024) return false;
        spin_pause();
        seen = slot.state.load(std::memory_order_acquire);
    }
    return true;
}

class Walker {
public:
    Walker(const WalkOptions& options, const FileCallback& callback)
        : options_(options),
          callback_(callback),
          max_open_(options.max_open_dirs == 0 ? 1 : options.max_open_dirs),
          dents_(DENTS_BUFFER_BYTES / sizeof(std::uint64_t)) {
        if (options.read_ahead_threads > 0) {
            pool_ = std::make_unique<StatAheadPool>(options.read_ahead_threads, options);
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
                if (listing.more) {
                    next_piece(top);
                } else {
                    pop();
                }
                continue;
            }
            const std::size_t index = top.next++;
            const Entry entry = listing.entries[index];
            const char* name = listing.names.data() + entry.name_offset;
            set_path(top.path_len, name);
            AheadStat* ahead = listing.ahead ? &listing.ahead[index] : nullptr;
            if (ahead != nullptr ? ahead->pruned : matches(options_.prune_entries, path_)) continue;
            if (ahead != nullptr && ahead->state.load(std::memory_order_relaxed) == AheadState::Taken) {
                leap_readers(listing, index);
            }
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

    // The walk caught up with the readers in this listing, so they are too few to keep
    // ahead of it here: they go on further ahead, and the walk reads the entries
    // between itself instead of waiting for each in turn.
    static void leap_readers(DirListing& listing, std::size_t index) {
        const std::size_t target = index + READERS_LEAP;
        std::size_t front = listing.front.load(std::memory_order_relaxed);
        while (front < target && !listing.front.compare_exchange_weak(front, target, std::memory_order_relaxed)) {
        }
    }

    // The entry's first metadata call, or its result when a reader made it already:
    // 0 or the errno.
    static int first_stat(int dirfd, const char* name, int flags, AheadStat* ahead, struct stat& st) {
        if (ahead != nullptr) {
            AheadState seen = AheadState::Free;
            if (!ahead->state.compare_exchange_strong(seen, AheadState::Taken, std::memory_order_acquire) &&
                done_soon(*ahead, seen)) {
                st = ahead->st;
                return ahead->err;
            }
            // Not taken yet, or the reader that took it is held up (off its core, as
            // a rule): the walk makes the same call itself rather than wait. The
            // reader's result goes unused.
        }
        return ::fstatat(dirfd, name, &st, flags) == 0 ? 0 : errno;
    }

    void visit(int dirfd, const char* name, unsigned char type, AheadStat* ahead) {
        switch (type) {
            case DT_DIR:
                descend(dirfd, name, ahead);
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

    void descend(int dirfd, const char* name, AheadStat* ahead = nullptr) {
        if (matches(options_.prune_dirs, path_)) return;
        if (ahead != nullptr) {
            AheadState seen = AheadState::Free;
            if (!ahead->state.compare_exchange_strong(seen, AheadState::Taken, std::memory_order_acquire)) {
                // A reader opens it, or did; the wait is one directory's listing long.
                wait_done(*ahead, seen);
                if (ahead->child) {
                    push_listed(std::move(ahead->child), name);
                    return;
                }
                // Out of descriptors is the process's state, not the directory's: the
                // walk tries the directory itself.
                if (ahead->err != EMFILE && ahead->err != ENFILE) {
                    fail("Skipping unreadable directory", path_, ahead->err, !nothing_missed(ahead->err));
                    return;
                }
            }
        }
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
        if (!may_enter(st)) return false;
        if (open_ >= max_open_) close_shallowest();
        Frame frame;
        frame.fd = std::move(fd);
        frame.name = std::move(name);
        frame.via_link = via_link;
        frame.dev = st.st_dev;
        frame.ino = st.st_ino;
        frame.path_len = path_len;
        read_entries(frame);
        if (pool_) {
            // A directory entered by name lies below the current one's entry; one reached
            // otherwise (the root, a linked directory) starts an order of its own.
            DirListing& listing = *frame.listing;
            if (!via_link && !stack_.empty()) {
                const Frame& parent = stack_.back();
                listing.parent = parent.listing.get();
                listing.index = static_cast<std::uint32_t>(parent.next - 1);
                listing.depth = parent.listing->depth + 1;
            }
            listing.name = frame.name;
            pool_->offer(listing, frame.fd.get(), std::string_view(path_).substr(0, path_len));
        }
        enter(std::move(frame));
        return true;
    }

    // Makes the frame the current directory. When the listings on the way down would
    // hold more than listing_bytes with it, the one it is entered from gives up the
    // rest of its piece, read again from the entry after this one on the way back.
    void enter(Frame frame) {
        ++open_;
        ++counts_.dirs;
        frame.held = held_bytes(*frame.listing);
        if (!stack_.empty() && held_ + frame.held > options_.listing_bytes) trim(stack_.back());
        held_ += frame.held;
        stack_.push_back(std::move(frame));
    }

    void trim(Frame& frame) {
        DirListing& listing = *frame.listing;
        if (frame.held < MIN_TRIMMED_BYTES || frame.next == 0) return;
        if (frame.next < listing.entries.size()) {
            listing.resume = listing.entries[frame.next - 1].next_off;
            listing.more = true;
        }
        if (pool_) {
            pool_->withdraw(listing);
            pool_->release_children(listing);
            pool_->uncharge(listing);
        }
        std::string().swap(listing.names);
        std::vector<Entry>().swap(listing.entries);
        reset_listing(frame);
        held_ -= frame.held;
        frame.held = 0;
    }

    // Empties what is left of the listing's piece (its storage kept) for the next one.
    static void reset_listing(Frame& frame) {
        DirListing& listing = *frame.listing;
        listing.names.clear();
        listing.entries.clear();
        listing.ahead.reset();
        listing.fd = -1;
        listing.end = 0;
        listing.front.store(0, std::memory_order_relaxed);
        listing.withdrawn.store(false, std::memory_order_relaxed);
        frame.next = 0;
    }

    // push for a subdirectory (entered by name, path_ its path) that a reader opened,
    // read and listed already: the same checks and failures in the same order, on
    // what the reader's calls answered. The listing is given back to the pool once,
    // entered or discarded.
    void push_listed(std::unique_ptr<DirListing> listing, const char* name) {
        if (listing->stat_err != 0) {
            fail("Cannot read metadata of", path_, listing->stat_err);
            pool_->discard(std::move(listing));
            return;
        }
        if (!may_enter(listing->st)) {
            pool_->discard(std::move(listing));
            return;
        }
        if (open_ >= max_open_) close_shallowest();
        Frame frame;
        frame.fd = std::move(listing->own_fd);
        frame.name = name;
        frame.dev = listing->st.st_dev;
        frame.ino = listing->st.st_ino;
        frame.path_len = path_.size();
        if (listing->list_err != 0) {
            // What was listed before the failure is kept; the rest of the directory is lost.
            fail("Cannot read directory", path_, listing->list_err, !nothing_missed(listing->list_err));
        }
        frame.listing = std::move(listing);
        pool_->entered(*frame.listing);
        enter(std::move(frame));
    }

    // The loop and already-walked checks of a directory about to be entered.
    bool may_enter(const struct stat& st) {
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
        return true;
    }

    // The walk is through the piece of the directory listed so far: the next one
    // replaces it, read from where the last one ended (the descriptor may have been
    // reopened meanwhile).
    void next_piece(Frame& frame) {
        DirListing& listing = *frame.listing;
        if (pool_) {
            pool_->withdraw(listing);
            pool_->release_children(listing);
            pool_->uncharge(listing);
        }
        reset_listing(frame);
        listing.more = false;
        path_.resize(frame.path_len);
        held_ -= frame.held;
        frame.held = 0;
        if (::lseek(frame.fd.get(), listing.resume, SEEK_SET) < 0) {
            const int err = errno;
            fail("Cannot read directory", path_, err);
            return;
        }
        read_entries(frame);
        if (pool_) pool_->offer(listing, frame.fd.get(), path_);
        frame.held = held_bytes(listing);
        held_ += frame.held;
    }

    void read_entries(Frame& frame) {
        const int err = list_entries(frame.fd.get(), *frame.listing, reinterpret_cast<char*>(dents_.data()),
                                     dents_.size() * sizeof(std::uint64_t));
        // What was listed before a failure is kept; the rest of the directory is lost.
        // A directory removed since it was opened reads as ENOENT: nothing is missed.
        if (err != 0) fail("Cannot read directory", path_, err, !nothing_missed(err));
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
        held_ -= child.held;
        if (pool_) {
            pool_->withdraw(*child.listing);
            // Subdirectories listed ahead that the walk never entered (an interrupted
            // or abandoned directory): their descriptors close now.
            pool_->release_children(*child.listing);
            pool_->uncharge(*child.listing);
        }
        if (child.fd) --open_;
        if (!stack_.empty()) {
            Frame& parent = stack_.back();
            if (!parent.fd) reopen_parent(child);
            // The loop needs the current directory open; one that could not be
            // reopened loses its remaining entries.
            if (!parent.fd) {
                parent.next = parent.listing->entries.size();
                parent.listing->more = false;
            }
        }
        if (pool_ && child.fd) pool_->close_later(std::move(child.fd));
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
    std::size_t held_ = 0;  // by the listings of the frames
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
