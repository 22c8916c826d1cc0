#pragma once
// The signature cache file kept beside a database: the optimised (merged) pattern
// lists, so that later loads skip the merger. Layers: base64 (standard alphabet,
// padded, no line breaks) of a zlib stream (level 6) of a PHP-serialised array.
// The file is replaced atomically, so concurrent loaders never see half a cache.
//
// Threads: pure functions apart from the file operations; run on the loading thread.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "signatures/error.hpp"
#include "signatures/loader.hpp"

namespace signatures::cache {

// The thirteen list keys in the order they are written (not the database's order).
inline constexpr std::size_t CACHE_LIST_COUNT = 13;
inline constexpr std::array<std::string_view, CACHE_LIST_COUNT> CACHE_LIST_KEYS = {
    "_DBShe",  "X_DBShe", "_FlexDBShe", "X_FlexDBShe", "XX_FlexDBShe", "_JSVirSig",   "X_JSVirSig",
    "_SusDB",  "_CronDB", "_ExceptFlex", "_AdwareSig", "_PhishingSig", "_DeMapper",
};

struct CacheMetaInfo {
    std::string version;
    std::string build_date;
};

struct CacheData {
    // Indexed like CACHE_LIST_KEYS; the last (_DeMapper) is always empty.
    std::array<std::vector<std::string>, CACHE_LIST_COUNT> lists;
    loader::Mnemo mnemo;
    CacheMetaInfo meta;
    std::uint64_t count = 0;       // optimised patterns of the flex and JS lists
    std::uint64_t count_susp = 0;  // optimised patterns of _SusDB
    std::string hash;              // 64 lower-case hex digits

    // The lists of an OptimizedPatterns (database line order) under their cache keys;
    // every other field is the caller's to fill.
    static CacheData from_optimized(const loader::OptimizedPatterns& optimized);
};

std::string serialize_string_array(std::string_view key, const std::vector<std::string>& items);
std::string serialize_cache_data(const CacheData& data);

// Writes the cache (mode 0644) through a temporary file and a rename; the mode is
// set before the rename, so a failure there is a failed write.
// Errors: "Failed to compress cache data", "Failed to finish compression" (over the
// zlib message), "Failed to write cache file {}" (the quoted path, over the system
// error).
std::expected<void, Error> write_cache_file(const std::filesystem::path& path, const CacheData& data);

// Never fails; a failed removal is logged at debug level.
void delete_cache_silently(const std::filesystem::path& path);

// SHA-256 (hex) of the names/ids pairs serialised as a PHP array.
std::string compute_mnemo_hash_from_raw(std::string_view names_text, std::string_view ids_text);

// The hash a cache must carry to belong to a database: it covers the pattern lines
// as well as the names and ids lines, so a database whose patterns changed never
// reuses an old cache. 64 lower-case hex digits; the exact input is described at the
// definition.
std::string compute_cache_hash(const loader::DecodedDatabase& decoded);

// The cache text after validation's layers: base64 (strict, nothing trimmed), then
// zlib, then UTF-8. Errors: "Cache base64 decode failed", "Cache zlib decompress failed".
std::expected<std::string, Error> decode_cache_bytes(std::string_view file_bytes);

// Reads one list array back from the cache text: up to the declared count of items
// from the array's header on (not bounded by its closing brace), keeping those of
// more than two bytes that begin with '~'. A count of 0 or one that does not parse
// gives an empty list. Linear in the text's length.
// Errors: "Array {} not found", "Failed to compile IDX_PATTERN".
std::expected<std::vector<std::string>, Error> extract_php_array(std::string_view text, std::string_view key);

}  // namespace signatures::cache
