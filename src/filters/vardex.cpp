/*
 * Decides from list files in one base directory whether a path is scanned or ignored. Building the
 * filter only tests whether a pattern file exists; the first check() that needs a list loads it,
 * under that list's own once flag, and the result is kept for the filter's lifetime. A check asks
 * the administrator's pattern, then the administrator's paths, then the internal pattern, and the
 * first hit decides. Watched patterns are consulted only after an internal hit and turn it back
 * into a scan. A list that cannot be read or compiled stays empty, so it ignores nothing.
 */
#include "filters/vardex.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "filters/glob.hpp"
#include "base/logging.hpp"
#include "utils/base64.hpp"
#include "utils/error.hpp"
#include "utils/text.hpp"

namespace filters::vardex {

namespace {

constexpr std::string_view LOG_TARGET = "filters::vardex";

// The whole file as UTF-8 text; a file that is not UTF-8 counts as unreadable.
std::expected<std::string, std::string> read_text(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(utils::os_error_text(errno));
    std::string out;
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal may interrupt the read before any data arrives; the loop then simply tries
            // again.
            if (errno == EINTR) continue;
            // Saved first, because close() may overwrite errno.
            const int err = errno;
            ::close(fd);
            return std::unexpected(utils::os_error_text(err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!utils::is_valid_utf8(out)) return std::unexpected("stream did not contain valid UTF-8");
    return out;
}

// Each line without its line feed (and one carriage return before it), trimmed.
template <typename Fn>
void for_each_trimmed_line(std::string_view text, Fn&& fn) {
    // Blank lines reach the callback as empty views, so callers test for them; a final line feed
    // adds no extra line. "a\r\n\nb\n" gives "a", "" and "b".
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        fn(utils::trim_unicode_whitespace(line));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

// Only a strict decode yields a path. The lenient one runs after a failure, just to choose the
// error text.
std::expected<std::string, std::string> decode_path(std::string_view line) {
    if (auto bytes = utils::base64::decode_strict(line)) return std::move(*bytes);
    auto lenient = utils::base64::decode_lenient(line);
    // The lenient decoder names the fault when there is a gross one; what it accepts
    // beyond the strict rules is a padding fault.
    return std::unexpected(lenient ? std::string("Invalid padding.") : lenient.error());
}

// Empty pieces vanish, so "/a//b/" and "a/b" both give "a" and "b"; "." and ".." are kept as
// ordinary pieces. The admin tree is built and searched through this same split, which keeps both
// sides consistent. The pieces are views into the path and must not outlive it.
std::vector<std::string_view> split_components(std::string_view path) {
    std::vector<std::string_view> pieces;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view piece = path.substr(0, slash);
        if (!piece.empty()) pieces.push_back(piece);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return pieces;
}

// Writes the error text only on failure; on success the caller's string is left alone.
std::optional<pcre2_utils::Pcre2Code> compile_pattern(std::string_view text, std::string& error) {
    auto code = pcre2_utils::Pcre2Code::create(text, true, true, true, true);
    if (!code) {
        error = code.error().to_string();
        return std::nullopt;
    }
    return std::move(*code);
}

// A match call that fails counts as no match, so an error in the regex engine never makes a file
// ignored.
bool pattern_matches(const pcre2_utils::Pcre2Code& code, std::string_view path) {
    const auto rc = code.match_at(VARDEX_CTX, path, 0);
    return rc && *rc >= 0;
}

// The error_code overload turns a missing or unreachable file into false instead of an exception.
// A symbolic link is judged by its target.
bool is_regular(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

// One context per thread, so concurrent checks can share the compiled patterns without sharing
// match state.
thread_local pcre2_utils::Pcre2MatchContext VARDEX_CTX = pcre2_utils::Pcre2MatchContext::for_scanning();

std::string_view debug_name(VardexFilterResult r) {
    switch (r) {
        case VardexFilterResult::Scan: return "Scan";
        case VardexFilterResult::IgnoredByAdminPattern: return "IgnoredByAdminPattern";
        case VardexFilterResult::IgnoredByAdminPath: return "IgnoredByAdminPath";
        case VardexFilterResult::IgnoredByInternalPattern: return "IgnoredByInternalPattern";
        case VardexFilterResult::WatchedByAdminPattern: return "WatchedByAdminPattern";
    }
    return "";
}

// A second set of names beside debug_name(); the watched value spells out both facts behind it,
// the internal hit and the watched pattern that overrode it.
std::string_view subreason(VardexFilterResult r) {
    switch (r) {
        case VardexFilterResult::Scan: return "SCAN";
        case VardexFilterResult::IgnoredByAdminPattern: return "ignored_by_admin_pattern";
        case VardexFilterResult::IgnoredByAdminPath: return "ignored_by_admin_path";
        case VardexFilterResult::IgnoredByInternalPattern: return "ignored_by_internal_pattern";
        case VardexFilterResult::WatchedByAdminPattern:
            return "watched_by_admin_pattern___ignored_by_internal_pattern";
    }
    return "";
}

// A watched file counts as scanned although the internal pattern matched it.
bool is_scanned(VardexFilterResult r) {
    return r == VardexFilterResult::Scan || r == VardexFilterResult::WatchedByAdminPattern;
}

// Reads one base64 path per line into a flat list, independent of any filter instance. Unlike the
// tree in get_admin_paths it keeps duplicates and paths that lie below other listed ones. An
// unreadable file gives an empty list.
std::vector<std::string> load_admin_ignore_paths_from(const std::filesystem::path& file) {
    auto text = read_text(file);
    if (!text) {
        logging::trace(LOG_TARGET, "Could not read {} for dir prune: {}", file.native(), text.error());
        return {};
    }
    std::vector<std::string> paths;
    for_each_trimmed_line(*text, [&](std::string_view line) {
        if (line.empty()) return;
        auto path = decode_path(line);
        // A line that does not decode, or decodes to something other than UTF-8, is dropped
        // without a log entry; the remaining lines still count.
        if (path && utils::is_valid_utf8(*path)) paths.push_back(std::move(*path));
    });
    return paths;
}

// The lazily loaded lists, each beside the flag that guards it. They live behind a pointer because
// a once_flag cannot be moved while the filter can. After its flag has fired a list is only read,
// so checks need no further lock.
struct VardexFilter::Lists {
    std::once_flag admin_pattern_once;
    std::optional<pcre2_utils::Pcre2Code> admin_pattern;
    std::once_flag admin_paths_once;
    // A leaf stands for a listed path and covers everything below it.
    PathTreeNode admin_paths;
    std::once_flag internal_once;
    std::optional<pcre2_utils::Pcre2Code> internal_pattern;
    std::once_flag watched_once;
    std::vector<glob::WildcardPattern> watched;
    std::once_flag basedirs_once;
    std::vector<std::string> basedirs;

    void get_admin_pattern(const std::filesystem::path& base);
    void get_admin_paths(const std::filesystem::path& base);
    void load_internal_pattern_from_files(const std::filesystem::path& base);
    void get_basedirs(const std::filesystem::path& base);
    void get_watched_patterns(const std::filesystem::path& base);
};

void VardexFilter::Lists::get_admin_pattern(const std::filesystem::path& base) {
    const auto file = base / ADMIN_PATTERN_FILE;
    auto text = read_text(file);
    if (!text) {
        logging::trace(LOG_TARGET, "Could not read av-admin.txt: {}", text.error());
        return;
    }
    // A view into the text read above, which must stay alive until the pattern is compiled.
    const std::string_view pattern = utils::trim_unicode_whitespace(*text);
    // "^$" can only match an empty subject, so it is treated like an empty file.
    if (pattern.empty() || pattern == "^$") {
        logging::debug(LOG_TARGET, "av-admin.txt is empty or trivial, no admin pattern");
        return;
    }
    std::string error;
    admin_pattern = compile_pattern(pattern, error);
    if (admin_pattern) {
        logging::debug(LOG_TARGET, "Loaded admin pattern from av-admin.txt");
    } else {
        // Named by its full path: an operator must find the list that is not in force.
        logging::warn(LOG_TARGET, "Failed to compile admin pattern from {}: {}", file.native(), error);
    }
}

// Prefers the optimized file and turns to the plain one when the first is unreadable, blank or
// does not compile. If both fail there is no internal pattern, and watched patterns are then never
// consulted either.
void VardexFilter::Lists::load_internal_pattern_from_files(const std::filesystem::path& base) {
    const auto optimized = base / INTERNAL_OPTIMIZED_FILE;
    if (auto text = read_text(optimized)) {
        const std::string_view pattern = utils::trim_unicode_whitespace(*text);
        if (!pattern.empty()) {
            std::string error;
            internal_pattern = compile_pattern(pattern, error);
            if (internal_pattern) {
                logging::debug(LOG_TARGET, "Loaded internal pattern from {}", optimized.native());
                return;
            }
            logging::warn(LOG_TARGET, "Failed to compile pattern from {}: {}, falling back", optimized.native(),
                          error);
        }
    }
    const auto plain = base / INTERNAL_FILE;
    auto text = read_text(plain);
    if (!text) {
        logging::trace(LOG_TARGET, "Could not read {}: {}", plain.native(), text.error());
        return;
    }
    const std::string_view pattern = utils::trim_unicode_whitespace(*text);
    if (pattern.empty()) {
        logging::debug(LOG_TARGET, "{} is empty, no internal pattern", plain.native());
        return;
    }
    std::string error;
    internal_pattern = compile_pattern(pattern, error);
    if (internal_pattern) {
        logging::debug(LOG_TARGET, "Loaded internal pattern from {}", plain.native());
    } else {
        logging::warn(LOG_TARGET, "Failed to compile internal pattern from {}: {}", plain.native(), error);
    }
}

// Builds a tree keyed by path component, so a lookup costs one step per component however many
// paths are listed. A bad line is skipped and the rest still load.
void VardexFilter::Lists::get_admin_paths(const std::filesystem::path& base) {
    auto text = read_text(base / ADMIN_PATHS_FILE);
    if (!text) {
        logging::trace(LOG_TARGET, "Could not read av-admin-paths.txt: {}", text.error());
        return;
    }
    std::size_t decoded = 0;
    for_each_trimmed_line(*text, [&](std::string_view line) {
        if (line.empty()) return;
        auto path = decode_path(line);
        if (!path) {
            logging::trace(LOG_TARGET, "Failed to decode base64 path: {}", path.error());
            return;
        }
        if (!utils::is_valid_utf8(*path)) return;
        // Counted before the tree drops covered or repeated paths, so the logged number can exceed
        // the number of leaves.
        ++decoded;
        const auto pieces = split_components(*path);
        // A path such as "/" has no components and is skipped; it does not ignore the whole file
        // system.
        if (pieces.empty()) return;
        PathTreeNode* node = &admin_paths;
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
            PathTreeNode& child = node->children[std::string(pieces[i])];
            // With "/a/b" already listed, "/a/b/c" walks to "a", finds "b" to be a leaf and stops.
            if (child.leaf) return;  // a shorter path already covers this one
            node = &child;
        }
        PathTreeNode& last = node->children[std::string(pieces.back())];
        last.leaf = true;
        // The reverse order: when "/a/b" arrives after "/a/b/c", "b" becomes a leaf and the deeper
        // entry is no longer needed. Leaves thus have no children, whatever the order of the
        // lines.
        last.children.clear();
    });
    logging::debug(LOG_TARGET, "Loaded {} admin paths from av-admin-paths.txt", decoded);
}

// Runs only when the watched list holds a line starting with "+".
void VardexFilter::Lists::get_basedirs(const std::filesystem::path& base) {
    auto text = read_text(base / BASEDIRS_FILE);
    if (!text) {
        logging::trace(LOG_TARGET, "Could not read basedirs-list.txt: {}", text.error());
        return;
    }
    for_each_trimmed_line(*text, [&](std::string_view line) {
        if (!line.empty()) basedirs.emplace_back(line);
    });
    logging::debug(LOG_TARGET, "Loaded {} base directories from basedirs-list.txt", basedirs.size());
}

// Compiles one wildcard per plain line and, for a "+" line, one per base directory. Blank lines
// and those starting with "#" are skipped.
void VardexFilter::Lists::get_watched_patterns(const std::filesystem::path& base) {
    const auto file = base / WATCHED_FILE;
    auto text = read_text(file);
    if (!text) {
        logging::trace(LOG_TARGET, "Could not read watched.txt: {}", text.error());
        return;
    }
    auto add = [&](std::string_view pattern) {
        auto compiled = glob::WildcardPattern::create(pattern);
        // One malformed pattern costs only itself; the others stay in force.
        if (!compiled) {
            logging::warn(LOG_TARGET, "Ignoring watched pattern {} from {}: {}", utils::quoted(pattern),
                          file.native(), compiled.error());
            return;
        }
        watched.push_back(std::move(*compiled));
    };
    for_each_trimmed_line(*text, [&](std::string_view line) {
        if (line.empty() || line.starts_with('#')) return;
        if (!line.starts_with('+')) {
            add(line);
            return;
        }
        const std::string_view relative = line.substr(1);
        // Runs inside the call guarded by watched_once. The separate flag keeps this nested call
        // from waiting on itself and reads the directories once for all "+" lines.
        std::call_once(basedirs_once, [&] { get_basedirs(base); });
        // Without base directories the pattern is used as written, minus the "+".
        if (basedirs.empty()) {
            add(relative);
            return;
        }
        std::string_view rest = relative;
        if (rest.starts_with('/')) rest.remove_prefix(1);
        const std::string suffix = rest.starts_with('/') ? std::string(rest) : "/" + std::string(rest);
        for (const auto& dir : basedirs) add(dir + suffix);
    });
    logging::debug(LOG_TARGET, "Loaded {} watched patterns from watched.txt", watched.size());
}

// Reads no list; loading is left to check().
VardexFilter::VardexFilter(std::filesystem::path base_dir, bool enabled)
    : base_dir_(std::move(base_dir)), enabled_(enabled), lists_(std::make_unique<Lists>()) {}

// Defaulted here, where Lists is a complete type, as destroying it through its pointer requires. A
// moved-from filter has lost its lists, so check() must not be called on it.
VardexFilter::VardexFilter(VardexFilter&&) noexcept = default;
VardexFilter& VardexFilter::operator=(VardexFilter&&) noexcept = default;
VardexFilter::~VardexFilter() = default;

VardexFilter VardexFilter::create() {
    return create_in(std::filesystem::path(DEFAULT_BASE_DIR));
}

// Only the pattern files switch the filter on; a list of admin paths or watched patterns does not
// do so by itself. The answer is fixed here, so a pattern file created later needs a new filter.
VardexFilter VardexFilter::create_in(const std::filesystem::path& base_dir) {
    const bool admin = is_regular(base_dir / ADMIN_PATTERN_FILE);
    const bool internal =
        is_regular(base_dir / INTERNAL_OPTIMIZED_FILE) || is_regular(base_dir / INTERNAL_FILE);
    if (admin || internal) {
        logging::debug(LOG_TARGET, "VardexFilter enabled: admin_pattern={}, internal_pattern={}", admin, internal);
    } else {
        logging::debug(LOG_TARGET, "VardexFilter disabled: no filter files found");
    }
    return VardexFilter(base_dir, admin || internal);
}

// The order is part of the result: a path hit by both an admin list and the internal pattern is
// reported under the admin list, and watched patterns cannot bring it back. Threads arriving
// during a first load wait in call_once until the list is complete.
VardexFilterResult VardexFilter::check(std::string_view path) const {
    if (!enabled_) return VardexFilterResult::Scan;
    Lists& lists = *lists_;

    std::call_once(lists.admin_pattern_once, [&] { lists.get_admin_pattern(base_dir_); });
    if (lists.admin_pattern && pattern_matches(*lists.admin_pattern, path)) {
        logging::trace(LOG_TARGET, "File ignored by admin pattern: {}", path);
        return VardexFilterResult::IgnoredByAdminPattern;
    }

    std::call_once(lists.admin_paths_once, [&] { lists.get_admin_paths(base_dir_); });
    // Walks the tree along the path and stops at the first leaf. Whole components are compared:
    // with "/a/b" listed, "/a/b/c.php" is ignored at "b", while "/a/bc" is not found and goes on
    // to the next list.
    const PathTreeNode* node = &lists.admin_paths;
    for (const auto piece : split_components(path)) {
        // Avoids building a key string when nothing can match, above all when no admin paths are
        // loaded.
        if (node->children.empty()) break;
        const auto it = node->children.find(std::string(piece));
        if (it == node->children.end()) break;
        if (it->second.leaf) {
            logging::trace(LOG_TARGET, "File ignored by admin path: {}", path);
            return VardexFilterResult::IgnoredByAdminPath;
        }
        node = &it->second;
    }

    std::call_once(lists.internal_once, [&] { lists.load_internal_pattern_from_files(base_dir_); });
    if (lists.internal_pattern && pattern_matches(*lists.internal_pattern, path)) {
        // Loaded only on the first internal hit, since watched patterns have no effect on other
        // paths.
        std::call_once(lists.watched_once, [&] { lists.get_watched_patterns(base_dir_); });
        for (const auto& watched : lists.watched) {
            if (watched.matches(path)) {
                logging::trace(LOG_TARGET, "File matches internal pattern but is watched, scanning: {}", path);
                return VardexFilterResult::WatchedByAdminPattern;
            }
        }
        logging::trace(LOG_TARGET, "File ignored by internal pattern: {}", path);
        return VardexFilterResult::IgnoredByInternalPattern;
    }
    return VardexFilterResult::Scan;
}

}  // namespace filters::vardex
