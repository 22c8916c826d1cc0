#pragma once
// Injected links to known bad sites: the black and white URL databases beside the
// cleaning signature database, and the removal of script, iframe, object, anchor,
// embed and image tags, BBCode url tags, bare URLs and eval(base64_decode(...))
// statements whose URL the black database names and the white one does not.
//
//   auto [black, white] = purivo::black_urls::load_url_dbs_from_avdb_dir(db_path);
//   if (black) auto removed = remove_black_urls(text, *black, white ? &*white : nullptr);
//
// Database lines are "id-pattern"; a pattern starting with "//" also matches the
// domain behind "www.". The databases are read-only after loading.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "pcre2_utils/pcre2_utils.hpp"
#include "purivo/clean.hpp"
#include "utils/error.hpp"

namespace purivo::black_urls {

inline constexpr std::string_view BLACK_DB_NAME = "blacklistedUrls.db";
inline constexpr std::string_view WHITE_DB_NAME = "whitelistUrls.db";

struct UrlEntry {
    std::shared_ptr<const pcre2_utils::Pcre2Code> pattern;
    std::uint32_t id = 0;
};

std::expected<std::vector<UrlEntry>, utils::Error> load_url_entries(const std::filesystem::path& path);

struct WhiteUrlDb {
    std::vector<UrlEntry> entries;

    static std::expected<WhiteUrlDb, utils::Error> load(const std::filesystem::path& path);
    bool matches(std::string_view url, pcre2_utils::Pcre2MatchContext& ctx) const;
};

struct BlackUrl {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string reason;  // "CMW-URL-{id}"
};

struct BlackUrlDb {
    std::vector<UrlEntry> entries;
    std::shared_ptr<const pcre2_utils::Pcre2Code> url_grab;
    std::shared_ptr<const pcre2_utils::Pcre2Code> nested_urls;

    static std::expected<BlackUrlDb, utils::Error> load(const std::filesystem::path& path);
    // Builds the database around entries already loaded (tests, and load itself).
    static std::expected<BlackUrlDb, utils::Error> from_entries(std::vector<UrlEntry> entries);

    // The next tag (or bare URL, or BBCode url tag) from `start` to remove.
    std::optional<BlackUrl> find_black_url(std::string_view text, std::size_t start, const WhiteUrlDb* white,
                                           pcre2_utils::Pcre2MatchContext& ctx) const;
};

std::pair<std::optional<BlackUrlDb>, std::optional<WhiteUrlDb>> load_url_dbs_from_avdb_dir(
    const std::filesystem::path& signature_db_path);

std::vector<clean::MatchedSignature> remove_black_urls(std::string& text, const BlackUrlDb& black,
                                                       const WhiteUrlDb* white);

// The tag-grabbing pattern's text, exposed for tests.
std::string url_grab_pattern();

}  // namespace purivo::black_urls
