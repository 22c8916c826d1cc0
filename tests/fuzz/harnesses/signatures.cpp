#include <pcre2.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fuzz/harness.hpp"
#include "pcre2_utils/pcre2_utils.hpp"
#include "signatures/cache.hpp"
#include "signatures/compiler.hpp"
#include "signatures/loader.hpp"
#include "signatures/pattern_merger.hpp"
#include "utils/base64.hpp"
#include "utils/digest.hpp"
#include "utils/text.hpp"

namespace fuzz {

namespace {

using signatures::loader::SignatureDatabase;
namespace cache = signatures::cache;

// The cache file's layers over a serialised text, as the loader writes them.
std::string cache_file_of(const std::string& text) {
    uLongf bound = compressBound(static_cast<uLong>(text.size()));
    std::string compressed(bound, '\0');
    const int rc = compress2(reinterpret_cast<Bytef*>(compressed.data()), &bound,
                             reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()), 6);
    require(rc == Z_OK, "zlib compression of the cache text");
    compressed.resize(bound);
    return utils::base64::encode(compressed);
}

}  // namespace

// The database file as the loader reads it: four layers, then the lines.
int database(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = as_text(data, size);
    (void)SignatureDatabase::parse_metadata_only(bytes);
    auto decoded = SignatureDatabase::parse_database_raw(bytes);
    if (!decoded) return 0;
    (void)SignatureDatabase::parse_avdb_raw_patterns(decoded->text);
    (void)cache::compute_cache_hash(*decoded);
    return 0;
}

// The database text after its layers: its lists written into a cache and read back
// must be the same lists.
int database_cache(const std::uint8_t* data, std::size_t size) {
    auto raw = SignatureDatabase::parse_avdb_raw_patterns(as_text(data, size));
    if (!raw) return 0;
    signatures::loader::OptimizedPatterns optimized;
    // Delimited as the merger delimits, without its compile-heavy merging.
    for (std::size_t line = 0; line < signatures::loader::LIST_COUNT; ++line) {
        for (const auto& entry : raw->lists[line]) optimized.lists[line].push_back("~" + entry + "~msi");
    }
    auto written = cache::CacheData::from_optimized(optimized);
    written.hash = std::string(64, '0');
    auto text = cache::decode_cache_bytes(cache_file_of(cache::serialize_cache_data(written)));
    require(text.has_value(), "cache written from a database reads back");
    for (std::size_t line = 0; line < signatures::loader::LIST_COUNT; ++line) {
        auto read = SignatureDatabase::extract_php_array(*text, signatures::loader::LIST_NAMES[line]);
        require(read.has_value(), "cache array present");
        require(*read == optimized.lists[line], "cache list read back equal");
    }
    return 0;
}

// A cache file: its layers, and the array reader on the bytes as they are, so that
// it is reached without a valid zlib stream.
int signature_cache(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = as_text(data, size);
    const auto read_arrays = [](std::string_view text) {
        for (const auto key : cache::CACHE_LIST_KEYS) {
            auto items = cache::extract_php_array(text, key);
            if (!items) continue;
            for (const auto& item : *items) require(item.size() > 2 && item.front() == '~', "cache item form");
        }
    };
    if (auto text = cache::decode_cache_bytes(bytes)) read_arrays(*text);
    read_arrays(bytes);
    return 0;
}

namespace {

// Keeps the merger's compile work per input small.
constexpr std::size_t MAX_ENTRIES = 24;

std::vector<std::string_view> lines_of(std::string_view text, std::size_t max) {
    std::vector<std::string_view> out;
    while (!text.empty() && out.size() < max) {
        const auto nl = text.find('\n');
        out.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// The verdict of a list of patterns on a subject; nothing when a match gave up.
std::optional<bool> any_match(const std::vector<pcre2_utils::Pcre2Code>& codes, pcre2_utils::Pcre2MatchContext& ctx,
                              std::string_view subject) {
    for (const auto& code : codes) {
        auto hit = code.is_match(ctx, subject);
        if (!hit) return std::nullopt;
        if (*hit) return true;
    }
    return false;
}

}  // namespace

// Entries are the lines before the first NUL byte, subjects the lines after it (and
// the entries themselves). The merged list must match exactly the subjects that the
// entries match, each compiled on its own.
int pattern_merger(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = as_text(data, size);
    const auto nul = text.find('\0');
    const auto entry_views = lines_of(text.substr(0, nul), MAX_ENTRIES);
    auto subjects = nul == std::string_view::npos ? std::vector<std::string_view>{}
                                                  : lines_of(text.substr(nul + 1), MAX_ENTRIES);
    subjects.insert(subjects.end(), entry_views.begin(), entry_views.end());

    const std::vector<std::string> entries(entry_views.begin(), entry_views.end());
    std::vector<pcre2_utils::Pcre2Code> originals;
    std::vector<std::string> id_group_names;
    for (const auto& entry : entries) {
        // The merger drops blank entries, which would match nearly everything.
        if (utils::trim_unicode_whitespace(entry).empty()) continue;
        // An entry in the delimited form stands for its body under its own flags.
        const auto parts = signatures::compiler::split_delimited(entry);
        auto code = parts ? pcre2_utils::Pcre2Code::create(parts->body, parts->caseless, parts->multiline,
                                                           parts->dotall, false)
                          : pcre2_utils::Pcre2Code::create(entry, true, true, true, false);
        if (code) {
            originals.push_back(std::move(*code));
            id_group_names.push_back(fmt::format("X{:08x}", utils::crc32(entry)));
        }
    }
    std::vector<pcre2_utils::Pcre2Code> merged;
    for (const auto& delimited : signatures::pattern_merger::optimize_list(entries)) {
        require(delimited.size() >= 5 && delimited.starts_with("~") && delimited.ends_with("~msi"),
                "merged pattern delimited");
        auto code = pcre2_utils::Pcre2Code::create(delimited.substr(1, delimited.size() - 5), true, true, true, false);
        require(code.has_value(), "merged pattern compiles");
        merged.push_back(std::move(*code));
    }
    // Each entry's id group must be a real group of some merged pattern, not text
    // swallowed by quoting or a comment.
    for (const auto& name : id_group_names) {
        const auto has_group = [&](const pcre2_utils::Pcre2Code& code) {
            return pcre2_substring_number_from_name(code.raw(), reinterpret_cast<PCRE2_SPTR>(name.c_str())) > 0;
        };
        require(std::any_of(merged.begin(), merged.end(), has_group), "every entry keeps its id group");
    }
    auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    for (const auto subject : subjects) {
        const auto expected = any_match(originals, ctx, subject);
        const auto got = any_match(merged, ctx, subject);
        if (!expected || !got) continue;
        require(*expected == *got, "merged patterns match what the entries match");
    }
    return 0;
}

}  // namespace fuzz
