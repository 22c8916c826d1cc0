#pragma once
// filters::vardex: the host-security product's own filter lists, which say which
// files its malware scanning leaves alone. VardexFilter reads them from the product's
// configuration directory (or another base directory, for tests) and classifies a
// path: admin pattern, admin path tree, internal pattern, and watched patterns that
// lift an internal exclusion. The system never writes these files.
//
//   auto filter = filters::vardex::VardexFilter::create();
//   if (filter.check(path) == VardexFilterResult::Scan) ...
//
// Threads: a VardexFilter may be shared by any number of threads. Each list is read
// on the first check that needs it, by exactly one thread (the others wait), and is
// never reloaded. Matching uses the calling thread's VARDEX_CTX.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pcre2_utils/pcre2_utils.hpp"

namespace filters::vardex {

inline constexpr std::string_view DEFAULT_BASE_DIR = "/etc/sysconfig/vardexpro/malware-filters-admin-conf/";
inline constexpr std::string_view ADMIN_PATTERN_FILE = "processed/ignored/av-admin.txt";
inline constexpr std::string_view INTERNAL_OPTIMIZED_FILE = "processed/ignored/av-internal-optimized.txt";
inline constexpr std::string_view INTERNAL_FILE = "processed/ignored/av-internal.txt";
inline constexpr std::string_view ADMIN_PATHS_FILE = "processed/ignored/av-admin-paths.txt";
inline constexpr std::string_view BASEDIRS_FILE = "processed/basedirs-list.txt";
inline constexpr std::string_view WATCHED_FILE = "admin/watched.txt";

enum class VardexFilterResult : std::uint8_t {
    Scan,
    IgnoredByAdminPattern,
    IgnoredByAdminPath,
    IgnoredByInternalPattern,
    WatchedByAdminPattern,  // internal match lifted by a watched pattern: scanned
};
std::string_view debug_name(VardexFilterResult r);
// The decision-statistics subreason: "SCAN", "ignored_by_admin_pattern", ...
std::string_view subreason(VardexFilterResult r);
// True for the results whose file is scanned.
bool is_scanned(VardexFilterResult r);

// A leaf excludes the path leading to it and everything below; a branch maps one
// path component to a child. The root is a branch.
struct PathTreeNode {
    bool leaf = false;
    std::unordered_map<std::string, PathTreeNode> children;
};

// This thread's match context for the product patterns, created on first use.
extern thread_local pcre2_utils::Pcre2MatchContext VARDEX_CTX;

// The decoded admin paths of a base64 path list, in file order; empty when the file
// cannot be read. Undecodable lines are skipped.
std::vector<std::string> load_admin_ignore_paths_from(const std::filesystem::path& file);

class VardexFilter {
public:
    // Enabled when the admin pattern file or either internal pattern file exists as
    // a regular file. Reads no list yet.
    static VardexFilter create();
    static VardexFilter create_in(const std::filesystem::path& base_dir);

    VardexFilter(VardexFilter&&) noexcept;
    VardexFilter& operator=(VardexFilter&&) noexcept;
    ~VardexFilter();

    bool enabled() const { return enabled_; }
    const std::filesystem::path& base_dir() const { return base_dir_; }

    // `path` as text (invalid UTF-8 already replaced by the caller). Never fails.
    VardexFilterResult check(std::string_view path) const;

private:
    struct Lists;
    VardexFilter(std::filesystem::path base_dir, bool enabled);

    std::filesystem::path base_dir_;
    bool enabled_ = false;
    std::unique_ptr<Lists> lists_;
};

}  // namespace filters::vardex
