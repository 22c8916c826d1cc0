#pragma once
// filters: decisions about which files a scan looks at, and how.
//  - FileFilter decides from a path, a size and an owner alone whether a discovered
//    file enters a scan (the SkipReason says why not).
//  - SmartFilter decides in smart mode, from the extension and the first, last and
//    whole bytes of a file, whether it is worth scanning.
//  - Small tests other modules share: cron files, PHP extensions, die-guarded logs,
//    user name to uid.
// The host-security product's own lists are filters::vardex::VardexFilter.
//
// Threads: FileFilter and SmartFilter are read-only once built and may be shared by
// any number of threads. The fixed patterns are compiled once, on first use; each
// thread matches with its own FILTER_CTX.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/environment.hpp"
#include "filters/glob.hpp"
#include "pcre2_utils/pcre2_utils.hpp"

namespace filters {

// Reasons a file filter refuses a file, in the order they are tested (sizes first).
enum class SkipReason : std::uint8_t {
    TooSmall,
    TooBig,
    Extension,
    Excluded,
    IgnoredFilename,
    NotInOnlyFilepaths,
    IgnoredExtension,
};
std::string_view debug_name(SkipReason r);
// Decision-statistics checker key: "checker_size_range", "checker_ext", ...
std::string_view checker_key(SkipReason r);
// "TOO_SMALL" / "TOO_BIG" for the size reasons, empty for the others.
std::string_view checker_subreason(SkipReason r);

inline constexpr std::uint64_t DEFAULT_MAX_SIZE = 1'048'576;
inline constexpr std::uint64_t DEFAULT_MIN_SIZE = 12;
inline constexpr std::uint32_t DEFAULT_UID_MIN = 1000;
// The web server's usual uid; never refused by the owner check.
inline constexpr std::uint32_t WWW_DATA_UID = 33;
inline constexpr std::string_view PRODUCT_DATA_GLOB = "/var/vardexpro/**";

// The scanned extensions of a fast scan, in their fixed order.
const std::vector<std::string>& default_extensions();

// The extension of a path's final component, lower-cased: empty for none (no dot, or
// only a leading one) and for one that is not UTF-8.
std::string path_extension(std::string_view path);

struct FileFilter {
    glob::GlobSet exclude_globs;
    glob::GlobSet skip_dir_globs;
    std::vector<std::string> skip_dir_patterns;  // source of skip_dir_globs; only appended to
    glob::GlobSet ignore_filename_globs;
    glob::GlobSet only_filepath_globs;
    std::unordered_set<std::string> extensions;  // empty admits every extension
    std::unordered_set<std::string> skip_extensions;
    std::uint64_t max_size = DEFAULT_MAX_SIZE;
    std::uint64_t min_size = DEFAULT_MIN_SIZE;
    std::uint32_t uid_min = DEFAULT_UID_MIN;
    bool follow_symlinks = false;  // read by discovery, not by the tests here
    bool skip_system_owner = false;

    // The defaults; `default_exts` fills `extensions` with default_extensions().
    static FileFilter create(bool default_exts);

    FileFilter with_extensions(const std::vector<std::string>& exts) &&;
    FileFilter with_skip_extensions(const std::vector<std::string>& exts) &&;
    // Both leave the filter unchanged for an empty list; globs that do not compile
    // are dropped. Ignore templates that name directories also add directory prunes.
    FileFilter with_ignore_filename_patterns(const std::vector<std::string>& patterns) &&;
    FileFilter with_only_filepath_patterns(const std::vector<std::string>& patterns) &&;
    // Each path (trailing "/" removed) becomes a literal directory prune.
    FileFilter with_vardex_dir_prunes(const std::vector<std::string>& paths) &&;
    void rebuild_skip_dir_patterns();

    // TooSmall for 0 or below min_size, TooBig above max_size; callers test it first.
    std::optional<SkipReason> size_reason(std::uint64_t size) const;
    std::optional<SkipReason> non_size_reason(std::string_view path) const;
    bool should_skip_by_owner(std::string_view path, std::uint32_t uid) const;

    // True for paths under the system's cron tables: the path (invalid UTF-8
    // replaced) contains "/etc/cron", "/var/spool/cron" or "/crontabs/", or ends
    // with "/crontab". Needs no filter instance.
    static bool is_cron_file(const std::filesystem::path& path);
    // Byte-exact, no case folding.
    static bool is_php_ext(std::string_view ext);
};

enum class SmartFilterReason : std::uint8_t {
    CriticalExtension,
    InterestingHeader,
    CriticalContent,
    NotInteresting,
};
// The variant name, as the prescan shows it.
std::string_view debug_name(SmartFilterReason r);

struct SmartDecision {
    enum class Kind : std::uint8_t { Scan, EsusOnly, Skip };
    Kind kind = Kind::Skip;
    // Scan: one of the first three reasons; Skip: NotInteresting; EsusOnly: unused.
    SmartFilterReason reason = SmartFilterReason::NotInteresting;
    bool operator==(const SmartDecision&) const = default;
};

struct SmartFilter {
    std::unordered_set<std::string> critical_extensions;
    std::unordered_set<std::string> esus_only_extensions;

    static SmartFilter create();

    // `ext` lower-cased; `head` the first bytes (17 from the prescan); `tail` the
    // last two bytes when the content has two.
    SmartDecision should_scan_smart(std::string_view ext, std::string_view head,
                                    std::optional<std::string_view> content,
                                    std::optional<std::string_view> tail) const;
};

inline constexpr std::string_view INTERESTING_HEADER_PATTERN =
    R"(<(?:\?|html)|#!/|[\x09\x0A\x0D\x20-\x7E]{10})";
inline constexpr std::string_view CRITICAL_CONTENT_PATTERN =
    R"((?i)\bcurl_exec\b|\blmp_block_info\b|\bmail\s*\(|\bfputs\b|EICAR-STANDARD-ANTIVIRUS-TEST-FILE|bank|chr\b|create_function|fsockopen|popen|<\s*html|eval\b|setInterval|setTimeou|account|assert|<(?:object|script)|<\s*body|copy\b|print|<\s*form|system[\s\(]|exec\b|array_|mysql|file_(?:get|put)_|RewriteCond|<embed|navigator\.|document\.|location\.|window\.|\$this\.|\$(?:GLOBALS|_FILES|_SERVER|_GET|_POST|_REQUEST)|<\?(?:php|=)|base64_dec|fromCharCod|<\s*title|<iframe|move_|fwrit|reg_replac)";
// Only what PHP itself runs as an immediate exit: "<?php" needs one of PHP's own
// white-space bytes (space, tab, CR, LF) after it, a bare "<?" is plain text while
// short_open_tag is off (the default), and a string argument holds no backslash or
// "$", which could end it elsewhere or run code inside it.
inline constexpr std::string_view DIE_GUARDED_LOG_PATTERN =
    R"re(\A\s*<\?php[\t\n\r ]+(?:exit|die)(?:[\t\n\r ]*\([\t\n\r ]*(?:(?:\d+|(['"])[^'"$\\]{0,199}\1)[\t\n\r ]*)?\))?[\t\n\r ]*;)re";
static_assert(INTERESTING_HEADER_PATTERN.size() == 44);
static_assert(CRITICAL_CONTENT_PATTERN.size() == 487);
static_assert(DIE_GUARDED_LOG_PATTERN.size() == 119);

// The compiled fixed patterns (built once; a failure stops the program).
const pcre2_utils::Pcre2Code& interesting_header_regex();
const pcre2_utils::Pcre2Code& critical_content_regex();
const pcre2_utils::Pcre2Code& die_guarded_log_regex();

// This thread's match context for the filters (scanning limits), created on first use.
extern thread_local pcre2_utils::Pcre2MatchContext FILTER_CTX;

// True when the pattern matches the bytes; a failed match counts as no match.
bool filter_match(const pcre2_utils::Pcre2Code& code, std::string_view bytes);

// A PHP file that stops at once ("<?php die;", "<?php exit('x');"); the prescan
// passes the first 200 bytes.
bool is_die_guarded_log(std::string_view head);

// The uid of a user name through the re-entrant user database; none on any failure.
std::optional<std::uint32_t> resolve_uid(std::string_view name);
// The uid of the product's service user "_vardex", looked up once.
std::optional<std::uint32_t> vardex_uid();

// The lowest uid of ordinary users for the cleaner's owner rule: UID_MIN of the login
// definitions file named by MALVEX_LOGIN_DEFS_PATH, else of "/etc/login.defs"; 1000
// when that gives nothing or 0.
std::uint32_t read_uid_min(const environment::Snapshot& env = environment::process());
// UID_MIN of one login definitions file: the last "UID_MIN <n>" line whose number
// parses wins, 1000 without one; none when the file cannot be read as UTF-8 text.
std::optional<std::uint32_t> read_uid_min_from_login_defs(const std::filesystem::path& path);

// The cleaner's owner rule: true when the file must be left alone as system-owned.
// A path with a ".." component is refused whoever owns it, since the exemption of the
// cron spool is decided on the path's words; otherwise the web-server uids 33, 48 and
// 99, ordinary users (uid >= uid_min), the service account and paths inside
// /var/spool/cron are exempt.
bool is_system_owned_for_cleanup(const std::filesystem::path& path, std::uint32_t uid, std::uint32_t uid_min);

}  // namespace filters
