#pragma once
// The operator's ignore lists, written by the host-security agent and only read here:
//  - the ignore-hash list: lower-case hex SHA-256 digests of contents whose
//    detections are not reported (ReloadableIgnoreHashList, shared by all scan
//    workers, re-read when the file's modification time changes);
//  - the ignore-path list: base64-encoded destination paths (files or whole
//    directories) whose upload-job files the resident daemon does not scan
//    (CachedIgnorePathList, owned by the daemon's job thread).
// A missing or bad list never fails a scan: it gives an empty list.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>

#include "base/environment.hpp"
#include "whitelist/error.hpp"

namespace whitelist {

inline constexpr std::string_view IGNORE_HASHES_PATH_ENV = environment::name_of(environment::Var::PathIgnSus);
inline constexpr std::string_view DEFAULT_IGNORE_HASHES_PATH = "/etc/vardexpro/malware-ignore-hashes.txt";
inline constexpr std::string_view DEFAULT_IGNORE_PATHS_PATH = "/etc/vardexpro/malware-ignore-paths.txt";
// Only this much of the ignore-path file is ever read.
inline constexpr std::size_t IGNORE_PATHS_READ_CAP = 1024 * 1024;

// A file modification time; compared by seconds and nanoseconds.
struct FileTime {
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
    bool operator==(const FileTime&) const = default;
};

// Hashing for string sets that are looked up by string_view without a copy.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

// The value of PATH_IGN_SUS when it is set to valid UTF-8 (even when empty), else
// DEFAULT_IGNORE_HASHES_PATH.
std::filesystem::path default_ignore_hashes_path(const environment::Snapshot& env = environment::process());

struct IgnoreHashList {
    // Entries as written (trimmed); only lower-case ones can ever match.
    StringSet hashes;

    // One entry per line, trimmed of Unicode white space; blank lines and lines
    // starting with '#' are skipped. Errors: "Failed to open ignore-hashes file:
    // \"path\"", or "Failed to read line from \"path\"" for a read error or a line
    // that is not UTF-8 (the whole file then fails).
    static std::expected<IgnoreHashList, Error> load(const std::filesystem::path& path);

    bool contains(std::string_view sha256_hex) const { return hashes.find(sha256_hex) != hashes.end(); }
    std::size_t size() const { return hashes.size(); }
};

// A set and the file time it was read at (absent when the file was missing or gave
// no time). The set is never null.
struct IgnoreHashState {
    std::shared_ptr<const IgnoreHashList> hashes;
    std::optional<FileTime> mtime;
};

// Shared by all scan workers and the job loop. The lock guards only the swap of the
// set reference and the time: lookups copy the reference under the read lock and
// then read the immutable set without any lock, so they always see one whole set.
// Not movable (it owns the lock); share it by reference or shared_ptr.
class ReloadableIgnoreHashList {
public:
    static ReloadableIgnoreHashList load_default(const environment::Snapshot& env = environment::process());
    static ReloadableIgnoreHashList load_from(std::filesystem::path path);

    ReloadableIgnoreHashList(const ReloadableIgnoreHashList&) = delete;
    ReloadableIgnoreHashList& operator=(const ReloadableIgnoreHashList&) = delete;

    // Re-reads the file when its modification time differs from the one the current
    // set was read at (a file that appeared or vanished counts as a change).
    // Concurrent reloads are safe; the last writer wins.
    void maybe_reload();

    // The current set; stays valid and unchanged however long the caller keeps it.
    std::shared_ptr<const IgnoreHashList> hashes() const;
    bool contains(std::string_view sha256_hex) const { return hashes()->contains(sha256_hex); }
    const std::filesystem::path& path() const { return path_; }

    // Reads the file's state; never fails. A missing file gives an empty set with no
    // time; a file that fails to load gives an empty set with its time, so the same
    // unchanged file is not read again.
    static IgnoreHashState read(const std::filesystem::path& path);

private:
    ReloadableIgnoreHashList(std::filesystem::path path, IgnoreHashState state);

    const std::filesystem::path path_;
    mutable std::shared_mutex mutex_;
    std::shared_ptr<const IgnoreHashList> hashes_;  // guarded by mutex_
    std::optional<FileTime> mtime_;                 // guarded by mutex_
};

// "." and ".." resolved without touching the file system: a/../../b gives ../b and
// /x/./y/.. gives /x.
std::filesystem::path lexical_normalize(const std::filesystem::path& path);

// Paths compared component by component: repeated or trailing separators and "."
// components after the first do not matter. Immutable once loaded.
struct IgnorePathList {
    // Each path in its component form ("/a//b/." is stored as "/a/b").
    StringSet paths;

    // load_capped with IGNORE_PATHS_READ_CAP.
    static std::expected<IgnorePathList, Error> load(const std::filesystem::path& path);
    // Reads at most `cap` bytes; one base64 path per line. A line cut by the cap is
    // dropped; undecodable lines and paths holding a NUL are skipped. Each path is
    // stored as written, in the form is_ignored looks it up in (so that a file that
    // does not exist yet under a symlinked parent still matches) and, when it exists,
    // in its canonical (symlink-resolved) form too. Errors: "Failed to
    // open ignore-paths file: \"path\"", "Failed to read \"path\"".
    static std::expected<IgnorePathList, Error> load_capped(const std::filesystem::path& path,
                                                                   std::size_t cap);

    // True when the path or any of its ancestors, up to the root, is in the set. The
    // longest part of the path's parent that exists is canonicalised first and the
    // rest resolved with lexical_normalize, so a destination reached through a
    // symlinked parent still matches.
    bool is_ignored(const std::filesystem::path& path) const;

    // Adds one path in its component form.
    void insert(std::string_view path);
    bool contains(std::string_view path) const;
    std::size_t size() const { return paths.size(); }
    bool empty() const { return paths.empty(); }
};

// The ignore-path list of the resident daemon, re-read only when the file's size,
// inode or modification time changed. Belongs to one thread; not shareable.
class CachedIgnorePathList {
public:
    // For DEFAULT_IGNORE_PATHS_PATH, nothing loaded yet.
    static CachedIgnorePathList create();
    // For another file (tests).
    static CachedIgnorePathList with_path(std::filesystem::path path);

    // Refreshes the list when needed and gives it; the reference lives until the next
    // get() or refresh().
    const IgnorePathList& get();
    void refresh();

    const std::filesystem::path& path() const { return path_; }
    bool valid() const { return valid_; }

private:
    struct NotLoaded {};
    struct FileMissing {};
    struct FileSignature {
        std::uint64_t size = 0;
        std::uint64_t inode = 0;
        std::optional<FileTime> mtime;
        bool operator==(const FileSignature&) const = default;
    };

    explicit CachedIgnorePathList(std::filesystem::path path) : path_(std::move(path)) {}

    std::filesystem::path path_;
    std::variant<NotLoaded, FileMissing, FileSignature> signature_;
    IgnorePathList list_;
    bool valid_ = false;
};

}  // namespace whitelist
