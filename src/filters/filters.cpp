/*
 * Decides which files are worth scanning, from their size, path, owner, first and last bytes and
 * content. A FileFilter is put together by create and a chain of with_ calls that each move the
 * object on; its tests then return the first reason to skip, or nothing. SmartFilter makes a
 * separate decision from extension, header and content, using regexes that are compiled on first
 * use and run through filter_match with a match context per thread. The account and login.defs
 * readers at the end supply the service uid and the uid threshold that the ownership tests rely
 * on.
 */
#include "filters/filters.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/environment.hpp"
#include "base/logging.hpp"
#include "utils/error.hpp"
#include "utils/text.hpp"
#include "utils/utils.hpp"

namespace filters {

namespace {

constexpr std::string_view LOG_TARGET = "filters";

// Compiles each glob alone first, so one bad template costs only itself.
glob::GlobSet build_glob_set(const std::vector<std::string>& patterns, std::string_view what) {
    std::vector<std::string> usable;
    usable.reserve(patterns.size());
    for (const auto& pattern : patterns) {
        if (auto re = glob::translate_glob(pattern); !re) {
            logging::warn(LOG_TARGET, "Ignoring {} glob {}: {}", what, utils::quoted(pattern), re.error());
            continue;
        }
        usable.push_back(pattern);
    }
    auto set = glob::GlobSet::build(usable);
    if (!set) {
        logging::warn(LOG_TARGET, "Failed to build {} glob set, the list is not in force: {}", what,
                      set.error());
        // A set that can't be built is logged and replaced by a default-constructed one, so a bad
        // configuration does not stop the program.
        return {};
    }
    return std::move(*set);
}

// A path made only of slashes becomes empty; both callers test for that.
std::string_view strip_trailing_slashes(std::string_view text) {
    while (text.ends_with('/')) text.remove_suffix(1);
    return text;
}

// The directory a path template names, when it names one literally enough to prune:
// "/home/*/tmp/**" gives "/home/*/tmp", "*/**" nothing.
std::optional<std::string> derive_dir_prune(std::string_view pattern) {
    std::string_view text = pattern;
    if (text.size() >= 3 && text.ends_with("/**")) {
        text.remove_suffix(3);
    } else if (text.ends_with("/*")) {
        text.remove_suffix(2);
    }
    text = strip_trailing_slashes(text);
    if (text.empty()) return std::nullopt;
    std::string_view rest = text;
    for (;;) {
        const std::size_t slash = rest.find('/');
        const std::string_view piece = rest.substr(0, slash);
        if (!piece.empty() && piece.find_first_of("*?[") == std::string_view::npos) {
            return std::string(text);
        }
        if (slash == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(slash + 1);
    }
}

pcre2_utils::Pcre2Code compile_or_die(std::string_view pattern, bool multiline_dotall,
                                      std::string_view failure) {
    auto code = pcre2_utils::Pcre2Code::create(pattern, true, multiline_dotall, multiline_dotall, true);
    // The patterns are part of the program, so a failure ends the run instead of being reported to
    // the caller. The next line dereferences code and relies on utils::fatal not returning.
    if (!code) utils::fatal(failure);
    return std::move(*code);
}

}  // namespace

// One per thread, so threads that call filter_match at the same time do not share a context.
thread_local pcre2_utils::Pcre2MatchContext FILTER_CTX = pcre2_utils::Pcre2MatchContext::for_scanning();

std::string_view debug_name(SkipReason r) {
    switch (r) {
        case SkipReason::TooSmall: return "TooSmall";
        case SkipReason::TooBig: return "TooBig";
        case SkipReason::Extension: return "Extension";
        case SkipReason::Excluded: return "Excluded";
        case SkipReason::IgnoredFilename: return "IgnoredFilename";
        case SkipReason::NotInOnlyFilepaths: return "NotInOnlyFilepaths";
        case SkipReason::IgnoredExtension: return "IgnoredExtension";
    }
    // Reached only by a value that has no case above. The switch has no default, which lets
    // compilers warn about an enumerator left out.
    return "";
}

std::string_view checker_key(SkipReason r) {
    switch (r) {
        // Both size reasons share one key; checker_subreason tells them apart.
        case SkipReason::TooSmall:
        case SkipReason::TooBig: return "checker_size_range";
        case SkipReason::Extension: return "checker_ext";
        case SkipReason::Excluded: return "checker_ignore_excludes";
        case SkipReason::IgnoredFilename: return "checker_ignore_filename_template";
        case SkipReason::NotInOnlyFilepaths: return "checker_only_filepath_template";
        case SkipReason::IgnoredExtension: return "checker_ignore_ext";
    }
    return "";
}

std::string_view checker_subreason(SkipReason r) {
    switch (r) {
        case SkipReason::TooSmall: return "TOO_SMALL";
        case SkipReason::TooBig: return "TOO_BIG";
        default: return "";
    }
}

// Entries must be lower case, because they are compared with the lowercased result of
// path_extension. The list is built on the first call and shared afterwards.
const std::vector<std::string>& default_extensions() {
    static const std::vector<std::string> exts = {
        "php", "php3", "php4", "php5", "php7",  "php8", "pht",   "phtml", "phps", "phar",
        "html", "htm", "shtml", "khtml", "xhtml", "tpl", "inc", "ico",  "txt",  "htaccess",
        "js",  "jsx",  "cgi",  "pl",   "py",    "asp", "aspx", "css",
    };
    return exts;
}

std::string path_extension(std::string_view path) {
    const std::optional<std::string_view> ext = utils::final_extension(path);
    // No extension and one that is not valid UTF-8 both give the empty string. With an extension
    // list in force such a file is skipped, unless the list holds an empty entry.
    if (!ext || !utils::is_valid_utf8(*ext)) return {};
    return utils::to_lowercase_unicode(*ext);
}

FileFilter FileFilter::create(bool default_exts) {
    FileFilter f;
    auto excl = glob::GlobSet::build({std::string(PRODUCT_DATA_GLOB)});
    if (!excl) utils::fatal("Failed to compile the product data exclusion glob");
    f.exclude_globs = std::move(*excl);
    // With default_exts false nothing is inserted, and non_size_reason reads an empty set as no
    // limit on extensions.
    if (default_exts) f.extensions.insert(default_extensions().begin(), default_extensions().end());
    return f;
}

// Replaces the set, defaults included, rather than adding to it, and an empty list lifts the
// extension test. Entries are stored as given, so they have to be lower case to match.
FileFilter FileFilter::with_extensions(const std::vector<std::string>& exts) && {
    extensions = std::unordered_set<std::string>(exts.begin(), exts.end());
    return std::move(*this);
}

FileFilter FileFilter::with_skip_extensions(const std::vector<std::string>& exts) && {
    skip_extensions = std::unordered_set<std::string>(exts.begin(), exts.end());
    return std::move(*this);
}

// Each pattern can serve twice: as a glob for file paths and, when derive_dir_prune finds a
// directory in it, as a prune that spares walking that directory. An empty list leaves the filter
// as it was.
FileFilter FileFilter::with_ignore_filename_patterns(const std::vector<std::string>& patterns) && {
    if (patterns.empty()) return std::move(*this);
    ignore_filename_globs = build_glob_set(patterns, "ignore-filename");
    for (const auto& pattern : patterns) {
        // A pattern without a slash speaks of names, not directories. Without this test "cache"
        // would pass derive_dir_prune as a literal piece and become a directory prune.
        if (pattern.find('/') == std::string::npos) continue;
        if (auto prune = derive_dir_prune(pattern)) skip_dir_patterns.push_back(std::move(*prune));
    }
    rebuild_skip_dir_patterns();
    return std::move(*this);
}

FileFilter FileFilter::with_only_filepath_patterns(const std::vector<std::string>& patterns) && {
    if (patterns.empty()) return std::move(*this);
    only_filepath_globs = build_glob_set(patterns, "only-filepath");
    return std::move(*this);
}

FileFilter FileFilter::with_vardex_dir_prunes(const std::vector<std::string>& paths) && {
    if (paths.empty()) return std::move(*this);
    for (const auto& path : paths) {
        const std::string_view dir = strip_trailing_slashes(path);
        // "/" is stripped to nothing and must be passed over, or the root itself would become a
        // prune.
        if (dir.empty()) continue;
        // These are literal paths, so a "[" or "*" in a directory name must not act as a wildcard.
        skip_dir_patterns.push_back(glob::escape(dir));
    }
    rebuild_skip_dir_patterns();
    return std::move(*this);
}

// skip_dir_patterns is the source and skip_dir_globs is derived from it. Two with_ methods append
// to the list, so the set is compiled anew from the whole list after each change; a change without
// this call would have no effect on matching.
void FileFilter::rebuild_skip_dir_patterns() {
    skip_dir_globs = build_glob_set(skip_dir_patterns, "directory prune");
}

std::optional<SkipReason> FileFilter::size_reason(std::uint64_t size) const {
    // Both limits are inclusive: a file of exactly min_size or max_size bytes passes. An empty
    // file is too small even when min_size is 0.
    if (size == 0 || size < min_size) return SkipReason::TooSmall;
    if (size > max_size) return SkipReason::TooBig;
    return std::nullopt;
}

std::optional<SkipReason> FileFilter::non_size_reason(std::string_view path) const {
    // The order of the tests decides which reason is reported when several apply. A file with an
    // unlisted extension inside an excluded directory is reported as Extension.
    const std::string ext = path_extension(path);
    if (!extensions.empty() && !extensions.contains(ext)) return SkipReason::Extension;
    if (exclude_globs.is_match(path)) return SkipReason::Excluded;
    if (!ignore_filename_globs.empty() && ignore_filename_globs.is_match(path)) {
        return SkipReason::IgnoredFilename;
    }
    // This list works the other way round from the ignore list: once it holds patterns, a path has
    // to match one of them to be kept.
    if (!only_filepath_globs.empty() && !only_filepath_globs.is_match(path)) {
        return SkipReason::NotInOnlyFilepaths;
    }
    if (!skip_extensions.empty() && skip_extensions.contains(ext)) return SkipReason::IgnoredExtension;
    return std::nullopt;
}

// True means skip. What remains after the exemptions is a uid below uid_min that is neither the
// web server's nor the service account's, and such a file is skipped unless its path begins with
// the cron spool.
bool FileFilter::should_skip_by_owner(std::string_view path, std::uint32_t uid) const {
    if (!skip_system_owner || uid == WWW_DATA_UID) return false;
    if (uid >= uid_min) return false;
    if (const auto service = vardex_uid(); service && *service == uid) return false;
    return !utils::decode_utf8_lossy(path).starts_with("/var/spool/cron");
}

bool FileFilter::is_cron_file(const std::filesystem::path& path) {
    // The lossy decoding lets a path with invalid UTF-8 be tested as well. "/etc/cron" is matched
    // as a substring and so covers both "/etc/crontab" and "/etc/cron.d/job".
    const std::string text = utils::decode_utf8_lossy(path.native());
    return text.contains("/etc/cron") || text.contains("/var/spool/cron") || text.ends_with("/crontab") ||
           text.contains("/crontabs/");
}

bool FileFilter::is_php_ext(std::string_view ext) {
    static constexpr std::string_view PHP_EXTS[] = {"php",  "pht",  "inc",  "php3", "php4", "php5",
                                                    "php7", "php8", "phps", "phar", "phtml"};
    // An exact comparison: the caller passes the extension in lower case and without its dot.
    for (const auto e : PHP_EXTS) {
        if (e == ext) return true;
    }
    return false;
}

std::string_view debug_name(SmartFilterReason r) {
    switch (r) {
        case SmartFilterReason::CriticalExtension: return "CriticalExtension";
        case SmartFilterReason::InterestingHeader: return "InterestingHeader";
        case SmartFilterReason::CriticalContent: return "CriticalContent";
        case SmartFilterReason::NotInteresting: return "NotInteresting";
    }
    return "";
}

SmartFilter SmartFilter::create() {
    SmartFilter f;
    // Separate from default_extensions: "so" and "sh" are only here, "txt" and "css" only there. A
    // change to one list does not reach the other.
    f.critical_extensions = {"php",  "htaccess", "cgi",      "pl",       "o",    "so",   "py",
                             "sh",   "phtml",    "php3",     "php4",     "php5", "php6", "php7",
                             "pht",  "shtml",    "susp",     "suspected", "infected", "vir", "ico",
                             "js",   "json",     "com",      "html",     "htm",  "suspicious"};
    f.esus_only_extensions = {"zip"};
    return f;
}

SmartDecision SmartFilter::should_scan_smart(std::string_view ext, std::string_view head,
                                             std::optional<std::string_view> content,
                                             std::optional<std::string_view> tail) const {
    using Kind = SmartDecision::Kind;
    // The tests run from cheap to costly, and the extension settles many cases before any bytes
    // are looked at. It is compared as given, so it should arrive in lower case.
    const std::string key(ext);
    if (critical_extensions.contains(key)) return {Kind::Scan, SmartFilterReason::CriticalExtension};
    if (esus_only_extensions.contains(key)) return {Kind::EsusOnly, SmartFilterReason::NotInteresting};

    // A complete JPEG or an ELF binary is judged by its content alone; a JPEG with
    // a cut tail may hide something after the image.
    bool judge_content_only = false;
    if (head.starts_with("\xFF\xD8")) {
        // A missing tail counts as a cut one, so a JPEG whose last two bytes were not supplied is
        // scanned.
        if (!(tail && *tail == "\xFF\xD9")) return {Kind::Scan, SmartFilterReason::InterestingHeader};
        judge_content_only = true;
    } else if (head.starts_with("\x7F" "ELF")) {
        judge_content_only = true;
    }
    if (!judge_content_only && filter_match(interesting_header_regex(), head)) {
        return {Kind::Scan, SmartFilterReason::InterestingHeader};
    }
    // Without content this test is passed over, and a complete JPEG or an ELF file then ends as
    // Skip.
    if (content && filter_match(critical_content_regex(), *content)) {
        return {Kind::Scan, SmartFilterReason::CriticalContent};
    }
    return {Kind::Skip, SmartFilterReason::NotInteresting};
}

const pcre2_utils::Pcre2Code& interesting_header_regex() {
    // Initialised once, on the first call, even when several threads arrive together. A pattern
    // that does not compile therefore ends the program at its first use, not at start-up.
    static const pcre2_utils::Pcre2Code code =
        compile_or_die(INTERESTING_HEADER_PATTERN, false, "Failed to compile interesting header regex");
    return code;
}

const pcre2_utils::Pcre2Code& critical_content_regex() {
    static const pcre2_utils::Pcre2Code code =
        compile_or_die(CRITICAL_CONTENT_PATTERN, false, "Failed to compile critical content regex");
    return code;
}

const pcre2_utils::Pcre2Code& die_guarded_log_regex() {
    // The only one of the three patterns compiled with multiline_dotall set.
    static const pcre2_utils::Pcre2Code code =
        compile_or_die(DIE_GUARDED_LOG_PATTERN, true, "Failed to compile die-guarded-log regex");
    return code;
}

bool filter_match(const pcre2_utils::Pcre2Code& code, std::string_view bytes) {
    const auto rc = code.match_at(FILTER_CTX, bytes, 0);
    // A failed match run and a negative result both read as no match, so callers can't tell an
    // error from a miss.
    return rc && *rc >= 0;
}

bool is_die_guarded_log(std::string_view head) {
    return filter_match(die_guarded_log_regex(), head);
}

std::optional<std::uint32_t> resolve_uid(std::string_view name) {
    // c_str() ends at the first NUL, so a name holding one would be looked up as its shorter
    // beginning.
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string c_name(name);
    const long reported = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system gives no limit; 1024 is then only a first guess that the
    // loop can enlarge.
    std::size_t size = reported > 0 ? static_cast<std::size_t>(reported) : 1024;
    for (;;) {
        std::string buffer(size, '\0');
        struct passwd record {};
        struct passwd* result = nullptr;
        const int rc = ::getpwnam_r(c_name.c_str(), &record, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE) {
            // ERANGE means the buffer was too small, and it is doubled up to a bound. Starting
            // from 1024, the last attempt uses 1,048,576 bytes.
            if (size > 1'048'575) return std::nullopt;
            size *= 2;
            continue;
        }
        // getpwnam_r returns 0 with a null result when there is no such account. The uid is copied
        // out before buffer, which the record's strings point into, goes out of scope.
        if (rc == 0 && result != nullptr) return static_cast<std::uint32_t>(result->pw_uid);
        return std::nullopt;
    }
}

std::optional<std::uint32_t> vardex_uid() {
    // The answer is kept for the life of the process, absence included: an account created later
    // is not noticed until a restart.
    static const std::optional<std::uint32_t> uid = resolve_uid("_vardex");
    return uid;
}

namespace {

// The cleaner's blanks: the vertical tab is not one of them.
bool is_login_defs_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim_login_defs_blanks(std::string_view text) {
    while (!text.empty() && is_login_defs_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_login_defs_blank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

// Nothing is returned only when the file can't be read or is not valid UTF-8. A readable file
// without a usable UID_MIN line gives DEFAULT_UID_MIN, and when several lines are usable the last
// one wins.
std::optional<std::uint32_t> read_uid_min_from_login_defs(const std::filesystem::path& path) {
    auto text = utils::read_file(path);
    if (!text || !utils::is_valid_utf8(*text)) return std::nullopt;
    std::uint32_t uid_min = DEFAULT_UID_MIN;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // npos + 1 wraps to 0, so without the separate case the last line would be read again
        // forever.
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim_login_defs_blanks(line);
        if (!line.starts_with("UID_MIN")) continue;
        // 7 is the length of "UID_MIN". From "UID_MIN 1000 # note" the word is "1000"; from a
        // longer key such as "UID_MIN_X 5" it is "_X", which is no number and changes nothing.
        std::string_view word = trim_login_defs_blanks(line.substr(7));
        std::size_t end = 0;
        while (end < word.size() && !is_login_defs_blank(word[end])) ++end;
        const auto value = utils::parse_u64_decimal(word.substr(0, end));
        // A value that does not fit 32 bits is ignored and the one found so far stays.
        if (value && *value <= UINT32_MAX) uid_min = static_cast<std::uint32_t>(*value);
    }
    return uid_min;
}

bool is_system_owned_for_cleanup(const std::filesystem::path& path, std::uint32_t uid, std::uint32_t uid_min) {
    std::vector<std::string> words;
    for (const auto& part : path) {
        const std::string& word = part.native();
        // Comparing components can't tell where a ".." leads, as in "/var/spool/cron/../x", so
        // such a path counts as system owned before any uid is looked at.
        if (word == "..") return true;
        // Path iteration yields an empty last part for a trailing slash. With those and "."
        // dropped, "/var/./spool/cron/" gives the same four words as SPOOL.
        if (word != "." && !word.empty()) words.push_back(word);
    }
    // These uids are exempt whatever uid_min is, so the test does not depend on login.defs.
    if (uid == 33 || uid == 48 || uid == 99) return false;
    if (uid >= uid_min) return false;
    if (const auto service = vardex_uid(); service && *service == uid) return false;
    // By components, not by text: "/var/spool/cronjobs" is not the spool.
    static const std::vector<std::string> SPOOL = {"/", "var", "spool", "cron"};
    // The size test keeps std::equal from reading past the end of words. The spool directory
    // itself counts as inside.
    const bool in_spool = words.size() >= SPOOL.size() && std::equal(SPOOL.begin(), SPOOL.end(), words.begin());
    return !in_spool;
}

std::uint32_t read_uid_min(const environment::Snapshot& env) {
    // When the override is set but can't be read, the default value is used; "/etc/login.defs" is
    // not tried as a second choice.
    const char* override_path = env.c_str(environment::Var::MalvexLoginDefsPath);
    const std::filesystem::path path = override_path != nullptr ? override_path : "/etc/login.defs";
    const auto uid_min = read_uid_min_from_login_defs(path);
    // A threshold of 0 is refused because every uid is at least 0: the ownership tests would then
    // treat no file as system owned.
    return uid_min && *uid_min != 0 ? *uid_min : DEFAULT_UID_MIN;
}

}  // namespace filters
