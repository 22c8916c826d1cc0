/*
 * Turns two line-based text files into string sets and answers lookups against them. The hash set
 * is built off to the side and swapped in behind a shared lock, so readers keep whatever set they
 * already hold. The path set belongs to one owner and is rebuilt in place when a stat of its file
 * differs from the remembered signature. Both loading and querying paths go through the same
 * splitting, joining and symlink-resolving helpers; a stored entry matches only because both sides
 * arrive at the same key. File times are taken before the contents are read, so that a write
 * during a read shows up as a change later.
 */
#include "whitelist/ignore_lists.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/environment.hpp"
#include "base/logging.hpp"
#include "utils/base64.hpp"
#include "utils/error.hpp"
#include "utils/text.hpp"
#include "utils/unique_fd.hpp"

namespace whitelist {
namespace {

constexpr std::string_view IGNORE_LISTS_LOG_TARGET = "whitelist";


FileTime mtime_of(const struct stat& st) { return FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}; }

// The file's modification time, following symlinks; absent when unavailable.
std::optional<FileTime> current_mtime(const std::filesystem::path& path) {
    struct stat st {};
    // Any stat failure gives no time, not just a missing file, and the hash list then treats the
    // file as absent.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return mtime_of(st);
}

// Opening and reading fail separately so that each loader can map the two cases to its own error
// kinds.
enum class ReadOutcome : std::uint8_t { Ok, OpenFailed, ReadFailed };

Error os_failure(Error::Kind kind, const std::filesystem::path& path, int err) {
    return Error{.kind = kind, .path = path.native(), .os = {err, std::system_category()}};
}

// Reads at most `cap` bytes of the file, retrying interrupted reads.
ReadOutcome read_file(const std::filesystem::path& path, std::size_t cap, std::string& out, int& err) {
    // O_CLOEXEC keeps the descriptor from being inherited by a program started through exec while
    // the file is open.
    utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        err = errno;
        return ReadOutcome::OpenFailed;
    }
    char buf[8192];
    // The cap is measured against the whole of `out`, so callers pass an empty string. With a cap
    // of 10000, a full first read takes 8192 bytes and the next asks for at most 1808.
    while (out.size() < cap) {
        const std::size_t want = std::min(sizeof buf, cap - out.size());
        const ssize_t got = ::read(fd.get(), buf, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return ReadOutcome::ReadFailed;
        }
        // Zero bytes means end of file; a file shorter than the cap is still a success.
        if (got == 0) break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return ReadOutcome::Ok;
}

// A path split into its components the way paths compare: an optional root, then
// the names, with empty and "." components dropped except a leading ".".
struct Components {
    bool absolute = false;
    // Views into the string that was split, which must outlive this value.
    std::vector<std::string_view> names;
};

// "/a//./b/" gives an absolute path with the names a and b, while "./a" keeps "." and a. A ".." is
// kept as an ordinary name, because resolving it is left to the callers.
Components split_components(std::string_view path) {
    Components c;
    std::size_t pos = 0;
    if (!path.empty() && path[0] == '/') {
        c.absolute = true;
        pos = 1;
    }
    // The bound is inclusive, so `pos` may equal the size after a trailing slash. That round
    // yields an empty name, which is dropped, and then `pos` passes the end.
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view name = path.substr(pos, end - pos);
        // A "." only counts when it opens a relative path.
        if (!name.empty() && (name != "." || pos == 0)) c.names.push_back(name);
        pos = end + 1;
    }
    return c;
}

// The first `n` components joined back into one key.
std::string join_components(const Components& c, std::size_t n) {
    // With `n` of 0 an absolute path gives "/" and a relative one an empty string. The separator
    // is added only from the second name on, so the root slash is not doubled.
    std::string out = c.absolute ? "/" : "";
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out.push_back('/');
        out.append(c.names[i]);
    }
    return out;
}

std::string component_key(std::string_view path) {
    const Components c = split_components(path);
    return join_components(c, c.names.size());
}

// A path with a NUL names no file; realpath would resolve the part before it instead.
std::optional<std::string> canonicalize(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
    // Given a null buffer, realpath allocates the result with malloc, so it has to be released
    // with free once copied.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

// The reason a strict decode failed, in the decoder's own words.
std::string base64_error_text(std::string_view text) {
    // Meant for text the strict decoder has already refused. If the lenient decoder refuses it
    // too, its message is used; otherwise the cause is narrowed down to the length or the last
    // symbol. If "QR==" passes the lenient decoder, its length of 4 is fine and the last symbol is
    // R at index 1, giving "Invalid last symbol 82, offset 1."
    auto lenient = utils::base64::decode_lenient(text);
    if (!lenient) return lenient.error();
    if (text.size() % 4 != 0) return "Invalid padding.";
    std::size_t last = text.find_last_not_of('=');
    if (last == std::string_view::npos) return "Invalid padding.";
    return fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[last]), last);
}

}  // namespace

std::filesystem::path default_ignore_hashes_path(const environment::Snapshot& env) {
    const char* value = env.c_str(environment::Var::PathIgnSus);
    if (value != nullptr && utils::is_valid_utf8(value)) return std::filesystem::path(value);
    return std::filesystem::path(DEFAULT_IGNORE_HASHES_PATH);
}

std::expected<IgnoreHashList, Error> IgnoreHashList::load(const std::filesystem::path& path) {
    const std::string shown = utils::quoted(path.native());
    std::string data;
    int err = 0;
    switch (read_file(path, std::numeric_limits<std::size_t>::max(), data, err)) {
        case ReadOutcome::OpenFailed: return std::unexpected(os_failure(Error::Kind::OpenIgnoreHashes, path, err));
        case ReadOutcome::ReadFailed: return std::unexpected(os_failure(Error::Kind::ReadIgnoreHashes, path, err));
        case ReadOutcome::Ok:
            break;
    }

    IgnoreHashList list;
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::size_t end = data.find('\n', pos);
        if (end == std::string::npos) end = data.size();
        const std::string_view line(data.data() + pos, end - pos);
        pos = end + 1;
        // Checked before the '#' test, so a bad byte inside a comment line also fails the whole
        // file.
        if (!utils::is_valid_utf8(line)) {
            return std::unexpected(Error{.kind = Error::Kind::IgnoreHashesNotUtf8, .path = path.native()});
        }
        const std::string_view entry = utils::trim_unicode_whitespace(line);
        if (entry.empty() || entry.front() == '#') continue;
        // The entry is copied, as `data` goes away on return. Duplicates collapse, so the logged
        // count is of distinct entries.
        list.hashes.emplace(entry);
    }
    logging::info(IGNORE_LISTS_LOG_TARGET, "Loaded {} ignore hashes from {}", list.hashes.size(), shown);
    return list;
}

IgnoreHashState ReloadableIgnoreHashList::read(const std::filesystem::path& path) {
    // Taken before the contents are read: if the file is modified in between, the stored time is
    // the older one and the next maybe_reload sees a difference.
    const auto mtime = current_mtime(path);
    if (!mtime) {
        logging::debug(IGNORE_LISTS_LOG_TARGET, "Ignore-hashes file not found at {}, using empty list",
                       utils::quoted(path.native()));
        return {std::make_shared<const IgnoreHashList>(), std::nullopt};
    }
    auto loaded = IgnoreHashList::load(path);
    if (!loaded) {
        // The file is there but not in force: the operator must be able to see that.
        logging::warn(IGNORE_LISTS_LOG_TARGET, "Could not load ignore-hashes from {}: {}", utils::quoted(path.native()),
                      loaded.error().outermost());
        return {std::make_shared<const IgnoreHashList>(), mtime};
    }
    return {std::make_shared<const IgnoreHashList>(std::move(*loaded)), mtime};
}

ReloadableIgnoreHashList::ReloadableIgnoreHashList(std::filesystem::path path, IgnoreHashState state)
    : path_(std::move(path)), hashes_(std::move(state.hashes)), mtime_(state.mtime) {}

ReloadableIgnoreHashList ReloadableIgnoreHashList::load_default(const environment::Snapshot& env) {
    return load_from(default_ignore_hashes_path(env));
}

ReloadableIgnoreHashList ReloadableIgnoreHashList::load_from(std::filesystem::path path) {
    // Has to come before the constructor call, which moves `path` away.
    IgnoreHashState state = read(path);
    return ReloadableIgnoreHashList(std::move(path), std::move(state));
}

void ReloadableIgnoreHashList::maybe_reload() {
    const auto now = current_mtime(path_);
    {
        std::shared_lock lock(mutex_);
        // Two absent times compare equal, so a file that stays missing causes no reload.
        if (now == mtime_) return;
    }
    // Reading happens with no lock held, so lookups are not held up by file access. Two threads
    // may both notice a change and both read; each then installs a complete set.
    IgnoreHashState state = read(path_);
    // Counted now, because the pointer is moved out of `state` below.
    const std::size_t count = state.hashes->size();
    {
        std::unique_lock lock(mutex_);
        hashes_ = std::move(state.hashes);
        mtime_ = state.mtime;
    }
    logging::info(IGNORE_LISTS_LOG_TARGET, "Reloaded ignore-hash list from {}: {} SHA256 hashes", utils::quoted(path_.native()),
                  count);
}

std::shared_ptr<const IgnoreHashList> ReloadableIgnoreHashList::hashes() const {
    std::shared_lock lock(mutex_);
    return hashes_;
}

std::filesystem::path lexical_normalize(const std::filesystem::path& path) {
    const Components c = split_components(path.native());
    std::vector<std::string_view> out;
    for (const std::string_view name : c.names) {
        // split_components keeps a leading ".", so it is dropped here: "./a" becomes "a".
        if (name == ".") continue;
        if (name == "..") {
            if (out.empty()) {
                out.push_back(name);
            } else {
                out.pop_back();
            }
            continue;
        }
        out.push_back(name);
    }
    // The names are still views into `path`, which outlives the join on the next line.
    const Components result{c.absolute, std::move(out)};
    return std::filesystem::path(join_components(result, result.names.size()));
}

namespace {

// The form is_ignored looks a path up in: its longest leading part that exists
// canonicalised, the rest appended and its "." and ".." resolved without the file
// system. The last name itself is never resolved (a link is ignored by its own
// path), nor a relative path none of whose parts exists.
std::string lookup_form(const std::string& path) {
    // Suppose /link points to /data and /link/new does not exist. For "/link/new/f" the loop
    // starts at two names, fails on "/link/new", resolves "/link" to "/data", and appends the rest
    // to give "/data/new/f".
    const Components c = split_components(path);
    // A final "." or ".." is no name of its own, so such a path is tried in full, last component
    // included.
    const bool has_name = !c.names.empty() && c.names.back() != "." && c.names.back() != "..";
    for (std::size_t len = c.names.size() - (has_name ? 1 : 0) + 1; len-- > 0;) {
        // At length 0 an absolute path resolves "/", while a relative one gives an empty string,
        // which canonicalize refuses; that case falls through to the purely lexical result.
        auto canonical = canonicalize(join_components(c, len));
        if (!canonical) continue;
        for (std::size_t i = len; i < c.names.size(); ++i) {
            if (canonical->empty() || canonical->back() != '/') canonical->push_back('/');
            canonical->append(c.names[i]);
        }
        return lexical_normalize(std::filesystem::path(*canonical)).native();
    }
    return lexical_normalize(std::filesystem::path(path)).native();
}

}  // namespace

void IgnorePathList::insert(std::string_view path) { paths.insert(component_key(path)); }

bool IgnorePathList::contains(std::string_view path) const { return paths.find(component_key(path)) != paths.end(); }

std::expected<IgnorePathList, Error> IgnorePathList::load(const std::filesystem::path& path) {
    return load_capped(path, IGNORE_PATHS_READ_CAP);
}

std::expected<IgnorePathList, Error> IgnorePathList::load_capped(const std::filesystem::path& path,
                                                                 std::size_t cap) {
    const std::string shown = utils::quoted(path.native());
    std::string data;
    int err = 0;
    switch (read_file(path, cap, data, err)) {
        case ReadOutcome::OpenFailed: return std::unexpected(os_failure(Error::Kind::OpenIgnorePaths, path, err));
        case ReadOutcome::ReadFailed: return std::unexpected(os_failure(Error::Kind::ReadIgnorePaths, path, err));
        case ReadOutcome::Ok:
            break;
    }

    // Each piece is a view into `data`. The text after the last newline is added even when empty,
    // so there is at least one piece to drop if the cap was reached.
    std::vector<std::string_view> pieces;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t end = data.find('\n', pos);
        if (end == std::string::npos) {
            pieces.emplace_back(data.data() + pos, data.size() - pos);
            break;
        }
        pieces.emplace_back(data.data() + pos, end - pos);
        pos = end + 1;
    }
    // The cap may have cut the last line in the middle.
    if (cap > 0 && data.size() == cap && data.back() != '\n') pieces.pop_back();

    IgnorePathList list;
    for (const std::string_view piece : pieces) {
        // Unlike in the hash list, a bad line here costs only itself and the rest of the file
        // still counts.
        if (!utils::is_valid_utf8(piece)) continue;
        const std::string_view text = utils::trim_unicode_whitespace(piece);
        if (text.empty() || text.front() == '#') continue;
        auto decoded = utils::base64::decode_strict(text);
        if (!decoded) {
            logging::debug(IGNORE_LISTS_LOG_TARGET, "Skipping undecodable ignore-path line in {}: {}", shown,
                           base64_error_text(text));
            continue;
        }
        if (decoded->find('\0') != std::string::npos) {
            logging::debug(IGNORE_LISTS_LOG_TARGET, "Skipping ignore-path line with a NUL in {}", shown);
            continue;
        }
        // One line can add up to three keys. If /link points to /data and /data/f is itself a link
        // to /store/f, then "/link/f" stores "/store/f" here, "/data/f" from lookup_form and
        // "/link/f" as written. Equal forms collapse in the set, so the logged total counts keys,
        // not lines.
        if (auto canonical = canonicalize(*decoded)) list.insert(*canonical);
        // A path that does not exist (yet), or whose parent is reached through a
        // symlink or "..", is also kept in the form is_ignored looks it up in.
        list.insert(lookup_form(*decoded));
        list.insert(*decoded);
    }
    logging::info(IGNORE_LISTS_LOG_TARGET, "Loaded {} ignore paths from {}", list.paths.size(), shown);
    return list;
}

bool IgnorePathList::is_ignored(const std::filesystem::path& path) const {
    // An empty list answers without touching the file system.
    if (paths.empty()) return false;
    const std::string form = lookup_form(path.native());
    const Components n = split_components(form);  // views into `form`
    // Tries the full path first, then each shorter prefix: "/a/b/c", "/a/b", "/a", "/". Whole
    // components are compared, so a stored "/a" covers "/a/b" but not "/ab", and a stored "/"
    // covers every absolute path.
    for (std::size_t len = n.names.size() + 1; len-- > 0;) {
        if (paths.find(join_components(n, len)) != paths.end()) return true;
    }
    return false;
}

CachedIgnorePathList CachedIgnorePathList::create() {
    return CachedIgnorePathList(std::filesystem::path(DEFAULT_IGNORE_PATHS_PATH));
}

CachedIgnorePathList CachedIgnorePathList::with_path(std::filesystem::path path) {
    return CachedIgnorePathList(std::move(path));
}

namespace {

enum class Presence : std::uint8_t { Exists, Missing, Unknown };

Presence stat_file(const std::filesystem::path& path, struct stat& st) {
    if (::stat(path.c_str(), &st) == 0) return Presence::Exists;
    // ENOTDIR means a parent is not a directory, so the file cannot exist either. Other errors,
    // such as a denied search, say nothing about whether it exists.
    return (errno == ENOENT || errno == ENOTDIR) ? Presence::Missing : Presence::Unknown;
}

}  // namespace

void CachedIgnorePathList::refresh() {
    struct stat first {};
    const Presence presence = stat_file(path_, first);
    // Only a list marked valid may be kept. An unknown presence matches neither case below and
    // goes on to a reload attempt.
    if (valid_) {
        if (presence == Presence::Missing && std::holds_alternative<FileMissing>(signature_)) return;
        if (presence == Presence::Exists) {
            if (const auto* sig = std::get_if<FileSignature>(&signature_)) {
                // The inode is compared too, so a replacement file with the same size and time but
                // another inode is still noticed.
                const FileSignature now{static_cast<std::uint64_t>(first.st_size),
                                        static_cast<std::uint64_t>(first.st_ino), mtime_of(first)};
                if (now == *sig) return;
            }
        }
    }

    // Looks again just before loading, so a file that vanished since the first stat is recorded as
    // missing rather than as a failed load. When the first stat did not succeed, this one supplies
    // the signature.
    struct stat second {};
    if (stat_file(path_, second) == Presence::Missing) {
        list_ = IgnorePathList{};
        signature_ = FileMissing{};
        valid_ = true;
        return;
    }
    auto loaded = IgnorePathList::load(path_);
    if (!loaded) {
        logging::debug(IGNORE_LISTS_LOG_TARGET, "Could not load ignore-paths from {}: {}", utils::quoted(path_.native()),
                       loaded.error().outermost());
        list_ = IgnorePathList{};
        signature_ = NotLoaded{};
        // Leaves the cache invalid, so the next refresh tries again even if the file has not
        // changed.
        valid_ = false;
        return;
    }
    // The signature is the one seen before reading, so a change during the read is
    // picked up by the next refresh.
    const struct stat& seen = presence == Presence::Exists ? first : second;
    list_ = std::move(*loaded);
    signature_ = FileSignature{static_cast<std::uint64_t>(seen.st_size), static_cast<std::uint64_t>(seen.st_ino),
                               mtime_of(seen)};
    valid_ = true;
}

const IgnorePathList& CachedIgnorePathList::get() {
    // Costs a single stat call when nothing has changed.
    refresh();
    return list_;
}

}  // namespace whitelist
