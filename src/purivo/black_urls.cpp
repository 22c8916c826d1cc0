/*
 * Cuts links, tags and bare URLs out of a text when they match a list of blacklisted URL patterns
 * and a whitelist does not clear them. The lists are looked up beside the signature database, and
 * their lines become compiled patterns with a numeric id that later names the reason for a cut.
 * Removal makes two passes over the text: one over its visible URLs, then one over eval calls on
 * base64 literals, whose decoded payload goes through the same search. One match context is
 * created per load or removal and handed down to the helpers, and scanning goes on from offsets
 * that must be reset after every cut, because the text shrinks under them.
 */
#include "purivo/black_urls.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "purivo/clean_edits.hpp"
#include "utils/base64.hpp"
#include "utils/text.hpp"
#include "utils/utils.hpp"

namespace purivo::black_urls {

namespace {

constexpr std::string_view LOG_TARGET = "purivo::black_urls";

// Accepts a scheme or none, and slashes written plain, with a backslash before them as in JSON or
// script strings, or as %2F. This part and the host part use non-capturing groups alone: a
// capturing one would shift the group numbers url_grab_pattern relies on.
constexpr std::string_view URL_SCHEME_PART = R"((?:https?:)?(?:\\?/|%2F)(?:\\?/|%2F))";
constexpr std::string_view URL_HOST_PART =
    R"((?:www\.)?[-a-zA-Z0-9@:%._\+\~#=]{2,256}\.[a-z]{2,10}\b(?:[-a-zA-Z0-9@:;\[\]\|%_\+.\~#?&/=\\\\]*))";
constexpr std::string_view NESTED_URLS_PATTERN = R"(((https?://|www\.).+?)(?=(https?://|www\.|$)))";
// Group 1 is the whole chain of quoted literals joined by dots. The quoted class admits no dot, so
// remove_black_urls can split the chain at every '.' without cutting into a literal.
constexpr std::string_view EVAL_BASE64_TEXT =
    R"(eval\s*\(\s*base64_decode\s*\(\s*)"
    R"((['"](?:[A-Za-z0-9+/=]+)['"](?:\s*\.\s*['"](?:[A-Za-z0-9+/=]+)['"])*)\s*\)\s*\)\s*;?)";

constexpr std::string_view WWW_AFTER_SLASHES = R"((www\.)?)";

bool is_blank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view trim_char(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
}

// A decimal id that fits 32 bits, with an optional leading "+".
std::optional<std::uint32_t> parse_id(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (!utils::is_ascii_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so the 64-bit value cannot wrap however long the text is:
        // 4294967295 passes, 4294967296 is refused.
        if (value > 0xFFFF'FFFFULL) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// A missing pattern, an unusable context and a match error all count as no match, so such an entry
// neither condemns a URL nor whitelists it.
bool entry_matches(const UrlEntry& entry, std::string_view text, pcre2_utils::Pcre2MatchContext& ctx) {
    if (ctx.raw_match_data() == nullptr || !entry.pattern) return false;
    const auto r = entry.pattern->match_at(ctx, text, 0);
    return r && *r >= 0;
}

// The earliest entry in file order wins, and its id is the one reported when several match. The
// pointer refers into the vector, so it holds only while that is unchanged.
const UrlEntry* first_matching(const std::vector<UrlEntry>& entries, std::string_view text,
                               pcre2_utils::Pcre2MatchContext& ctx) {
    for (const auto& entry : entries) {
        if (entry_matches(entry, text, ctx)) return &entry;
    }
    return nullptr;
}

std::string reason_for(const UrlEntry& entry) { return fmt::format("CMW-URL-{}", entry.id); }

// Compiled once, on first use. A failed compilation is remembered as well, and every later call
// returns null.
const pcre2_utils::Pcre2Code* eval_base64_pattern() {
    static const std::optional<pcre2_utils::Pcre2Code> PATTERN = []() -> std::optional<pcre2_utils::Pcre2Code> {
        auto code = pcre2_utils::Pcre2Code::create(EVAL_BASE64_TEXT, true, true, true, false);
        if (!code) return std::nullopt;
        return std::move(*code);
    }();
    return PATTERN ? &*PATTERN : nullptr;
}

// Group offsets count from the beginning of the text, not from `start`. No match, a match error
// and a start past the end all give nullopt, so callers may dereference element 0 of a result
// unchecked.
std::optional<pcre2_utils::OffsetList> offsets_from(const pcre2_utils::Pcre2Code& code,
                                                    pcre2_utils::Pcre2MatchContext& ctx, std::string_view text,
                                                    std::size_t start) {
    if (start > text.size()) return std::nullopt;
    auto r = code.captures_offsets_at(ctx, text, start);
    if (!r || !*r || (*r)->empty() || !(**r)[0]) return std::nullopt;
    return std::move(**r);
}

}  // namespace

// The (?| group restarts numbering in each alternative: for tags and [url] links, group 1 is the
// tag name, which \1 needs to find the closing tag, and group 2 is the URL with what follows it.
// The last alternative, a bare URL, has no group 2. Doubled braces are fmt escapes and come out as
// plain repeat bounds such as {0,3000}.
std::string url_grab_pattern() {
    const std::string u = fmt::format("{}{}", URL_SCHEME_PART, URL_HOST_PART);
    return fmt::format(R"((?|<(script|iframe|object|a)\s*[^<]{{0,3000}}?({}.{{0,6000}}?)(?:</\1>|/>))"
                       R"(|<(embed|img)\s*[^<>]{{0,3000}}?({}[^<>]{{0,6000}}?)(?:>|/>))"
                       R"(|\[(url)=({}.{{0,300}}?)\][^\[]+\[/\1\])"
                       R"(|({})))",
                       u, u, u, u);
}

// Reads one "id-pattern" entry per line. An unreadable file or invalid UTF-8 fails the whole load;
// a bad line is merely counted and skipped, so the result may be an empty list.
std::expected<std::vector<UrlEntry>, utils::Error> load_url_entries(const std::filesystem::path& path) {
    auto bytes = utils::read_file(path);
    const std::string where = utils::quoted(path.string());
    if (!bytes || !utils::is_valid_utf8(*bytes)) {
        const std::string cause = bytes ? std::string("stream did not contain valid UTF-8") : bytes.error().message();
        return std::unexpected(utils::Error(cause).context(fmt::format("Failed to read URL database: {}", where)));
    }
    auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    std::vector<UrlEntry> entries;
    std::size_t invalid = 0;
    std::size_t unparseable = 0;
    std::string_view rest = *bytes;
    while (!rest.empty()) {
        const auto lf = rest.find('\n');
        const std::string_view line = trim_blanks(rest.substr(0, lf));
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        if (line.empty()) continue;
        // The first dash ends the id and later ones belong to the pattern: "12-//my-site" gives id
        // 12 and "//my-site".
        const auto dash = line.find('-');
        const auto id = dash == std::string_view::npos ? std::nullopt : parse_id(line.substr(0, dash));
        // Without a dash the id is already nullopt, so the test stops before adding 1 to npos. The
        // second half refuses "12-", whose empty pattern would match any text.
        if (!id || dash + 1 >= line.size()) {
            ++unparseable;
            continue;
        }
        std::string pattern(line.substr(dash + 1));
        // Lets one entry cover both forms of a host: "//host" becomes "//(www\.)?host".
        if (pattern.starts_with("//")) pattern.insert(2, WWW_AFTER_SLASHES);
        auto code = pcre2_utils::Pcre2Code::create(pattern, true, true, true, false);
        if (!code) {
            logging::debug(LOG_TARGET, "Skipping URL pattern {}: {}", *id, code.error().to_string());
            ++invalid;
            continue;
        }
        // A pattern can compile and still fail when run. Trying it on an empty text drops it here,
        // where it is counted, instead of leaving an entry that silently never matches.
        if (const auto trial = code->match_at(ctx, "", 0); !trial) {
            ++invalid;
            continue;
        }
        entries.push_back({std::make_shared<const pcre2_utils::Pcre2Code>(std::move(*code)), *id});
    }
    if (invalid > 0) logging::debug(LOG_TARGET, "Skipped {} invalid URL patterns from {}", invalid, where);
    if (unparseable > 0) {
        logging::debug(LOG_TARGET, "Skipped {} unparseable lines from {} (no '-', non-numeric ID, or empty pattern)",
                       unparseable, where);
    }
    return entries;
}

namespace {

std::expected<std::vector<UrlEntry>, utils::Error> load_logged_entries(const std::filesystem::path& path,
                                                                      std::string_view kind) {
    auto entries = load_url_entries(path);
    if (entries) {
        logging::info(LOG_TARGET, "Loaded {} {} URL patterns from {}", entries->size(), kind,
                      utils::quoted(path.string()));
    }
    return entries;
}

// A database file that is missing is simply absent; one that fails to load is too,
// with the reason at debug level.
template <class Db>
std::optional<Db> load_if_present(const std::filesystem::path& path, std::string_view name) {
    std::error_code ec;
    // Any other status error also ends here, without a log line.
    if (std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found || ec) return std::nullopt;
    auto db = Db::load(path);
    if (!db) {
        logging::debug(LOG_TARGET, "Failed to load {}: {}", name, db.error().to_string());
        return std::nullopt;
    }
    return std::move(*db);
}

}  // namespace

std::expected<WhiteUrlDb, utils::Error> WhiteUrlDb::load(const std::filesystem::path& path) {
    auto entries = load_logged_entries(path, "whitelisted");
    if (!entries) return std::unexpected(std::move(entries.error()));
    return WhiteUrlDb{std::move(*entries)};
}

bool WhiteUrlDb::matches(std::string_view url, pcre2_utils::Pcre2MatchContext& ctx) const {
    return first_matching(entries, url, ctx) != nullptr;
}

// Compiles the two helper patterns along with taking the entries. If either fails there is no
// database at all, since find_black_url finds nothing without both.
std::expected<BlackUrlDb, utils::Error> BlackUrlDb::from_entries(std::vector<UrlEntry> entries) {
    auto grab = pcre2_utils::Pcre2Code::create(url_grab_pattern(), true, true, true, false);
    if (!grab) return std::unexpected(utils::Error(fmt::format("Failed to compile URL_GRAB: {}", grab.error())));
    auto nested = pcre2_utils::Pcre2Code::create(NESTED_URLS_PATTERN, true, true, false, false);
    if (!nested) {
        return std::unexpected(utils::Error(fmt::format("Failed to compile NESTED_URLS: {}", nested.error())));
    }
    BlackUrlDb db;
    db.entries = std::move(entries);
    db.url_grab = std::make_shared<const pcre2_utils::Pcre2Code>(std::move(*grab));
    db.nested_urls = std::make_shared<const pcre2_utils::Pcre2Code>(std::move(*nested));
    return db;
}

std::expected<BlackUrlDb, utils::Error> BlackUrlDb::load(const std::filesystem::path& path) {
    auto entries = load_logged_entries(path, "blacklisted");
    if (!entries) return std::unexpected(std::move(entries.error()));
    return from_entries(std::move(*entries));
}

// Returns the first condemned match at or after `start`. Its offsets span the whole match, tag
// included, while the lists are tested against the URL group alone, so a caller cuts the complete
// tag.
std::optional<BlackUrl> BlackUrlDb::find_black_url(std::string_view text, std::size_t start, const WhiteUrlDb* white,
                                                   pcre2_utils::Pcre2MatchContext& ctx) const {
    if (!url_grab || !nested_urls) return std::nullopt;
    std::size_t s = start;
    while (s < text.size()) {
        const auto m = offsets_from(*url_grab, ctx, text, s);
        if (!m) return std::nullopt;
        const auto [begin, end] = *(*m)[0];
        // A bare URL leaves group 2 unset; the whole match is then the URL.
        const auto& url_group = m->size() > 2 ? (*m)[2] : std::nullopt;
        const std::string_view url = url_group ? text.substr(url_group->first, url_group->second - url_group->first)
                                               : text.substr(begin, end - begin);

        // Several URLs run together: a black one among them condemns the tag whatever
        // the white list says of the whole. When none of them is black, the whole text
        // still gets its own test below.
        if (!entries.empty()) {
            std::vector<std::string_view> pieces;
            for (std::size_t at = 0; at < url.size();) {
                const auto piece = offsets_from(*nested_urls, ctx, url, at);
                if (!piece) break;
                const auto [ps, pe] = *(*piece)[0];
                pieces.push_back(url.substr(ps, pe - ps));
                at = pe > ps ? pe : pe + 1;
            }
            // A lone piece is left to the test below, where the white list can still clear it.
            if (pieces.size() >= 2) {
                for (const std::string_view piece : pieces) {
                    if (const UrlEntry* hit = first_matching(entries, piece, ctx)) {
                        return BlackUrl{begin, end, reason_for(*hit)};
                    }
                }
            }
        }
        const bool whitelisted = white != nullptr && !white->entries.empty() && white->matches(url, ctx);
        if (!whitelisted) {
            if (const UrlEntry* hit = first_matching(entries, url, ctx)) return BlackUrl{begin, end, reason_for(*hit)};
        }
        // A match that passes is stepped over whole, so URLs inside it are not searched again. An
        // empty match moves on by one byte to keep the loop going.
        s = end > begin ? end : end + 1;
    }
    return std::nullopt;
}

std::pair<std::optional<BlackUrlDb>, std::optional<WhiteUrlDb>> load_url_dbs_from_avdb_dir(
    const std::filesystem::path& signature_db_path) {
    std::pair<std::optional<BlackUrlDb>, std::optional<WhiteUrlDb>> dbs;
    const std::filesystem::path dir = signature_db_path.parent_path();
    // A bare file name has no parent part; both databases then stay absent rather than being
    // sought in the working directory.
    if (dir.empty()) return dbs;
    dbs.first = load_if_present<BlackUrlDb>(dir / BLACK_DB_NAME, BLACK_DB_NAME);
    dbs.second = load_if_present<WhiteUrlDb>(dir / WHITE_DB_NAME, WHITE_DB_NAME);
    return dbs;
}

// Edits `text` in place and returns one record per cut, in the order made, with the reason taken
// from the matching entry.
std::vector<clean::MatchedSignature> remove_black_urls(std::string& text, const BlackUrlDb& black,
                                                       const WhiteUrlDb* white) {
    auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    std::vector<clean::MatchedSignature> removed;

    for (std::size_t p = 0;;) {
        const auto hit = black.find_black_url(text, p, white, ctx);
        if (!hit) break;
        if (hit->end == hit->start) {
            p = hit->start + 1;
            continue;
        }
        text = clean::apply_replacement(text, "", hit->start, hit->end, false);
        removed.push_back({hit->reason, false, signatures::SigType::Edit});
        // Offsets beyond the cut no longer hold. After cutting bytes 5 to 12 the search resumes at
        // 5, which also catches a URL formed by the two sides coming together.
        p = hit->start;
    }

    const pcre2_utils::Pcre2Code* eval_pattern = eval_base64_pattern();
    // The cuts of the first pass are still reported when the eval pattern is unavailable.
    if (eval_pattern == nullptr) return removed;
    for (std::size_t p = 0;;) {
        const auto m = offsets_from(*eval_pattern, ctx, text, p);
        if (!m) break;
        const auto [begin, end] = *(*m)[0];
        const std::size_t next = end > begin ? end : end + 1;
        if (m->size() < 2 || !(*m)[1]) {
            p = next;
            continue;
        }
        std::string joined;
        // A view into `text`, so `text` must not change until the chain has been joined.
        std::string_view chain = std::string_view(text).substr((*m)[1]->first, (*m)[1]->second - (*m)[1]->first);
        while (true) {
            const auto dot = chain.find('.');
            // Blanks go first, then the quotes they hid: the chain 'ab' . "cd" is joined as abcd.
            joined += trim_char(trim_char(trim_blanks(chain.substr(0, dot)), '\''), '"');
            if (dot == std::string_view::npos) break;
            chain.remove_prefix(dot + 1);
        }
        // The literals are decoded as one string because a chain may be split at any character,
        // not just at base64 group boundaries. A payload that does not decode is left in the text.
        const auto decoded = utils::base64::decode_strict(joined);
        const auto hit = decoded ? black.find_black_url(*decoded, 0, white, ctx) : std::nullopt;
        if (!hit) {
            p = next;
            continue;
        }
        // The complete eval statement goes, with its trailing semicolon if present, not just the
        // URL found in the payload.
        text = clean::apply_replacement(text, "", begin, end, false);
        removed.push_back({hit->reason, false, signatures::SigType::Edit});
        p = begin;
    }
    return removed;
}

}  // namespace purivo::black_urls
