#pragma once
// The signature database: from the product's scrambled database file (or the cache
// file kept beside it, or the built-in set) to twelve families of compiled PCRE2
// signatures with names and ids.
//
//   auto decoded = SignatureDatabase::decode_file(path);        // read + unscramble once
//   auto db = SignatureDatabase::load_decoded(path, *decoded);   // cache or regenerate
//   SignatureDatabase::premerge_by_mode(*db, mode);
//   auto lookup = SignatureDatabase::build_unmerged_signature_lookup_decoded(path, *decoded, mode);
//
// The file is decoded once per engine build and the decoded form is handed to every
// reader; the path-taking operations remain for callers that need one value.
//
// Threads: loading runs on one thread. The finished database is immutable and shared
// read-only by the scan threads; each signature shares its compiled pattern.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "signatures/compiler.hpp"
#include "signatures/error.hpp"
#include "signatures/pattern_merger.hpp"

namespace signatures::loader {

// Two layers of the database file, shared with the cleaner's own database: ROT13 of
// the ASCII letters, in place, and raw DEFLATE (no header) up to the end of the
// stream, where input that ends before the stream does is an error (the text is
// zlib's reason).
void rot13_ascii(std::string& text);
std::expected<std::string, std::string> inflate_raw(std::string_view input);

using compiler::CompiledSignature;

// Line numbers of the pattern lists in the database text.
inline constexpr std::size_t LIST_COUNT = 12;
inline constexpr std::size_t NAMES_LINE = 14;
inline constexpr std::size_t IDS_LINE = 15;
inline constexpr std::size_t METADATA_LINE = 16;

// The twelve list names in database line order (0..11).
inline constexpr std::array<std::string_view, LIST_COUNT> LIST_NAMES = {
    "_DBShe",      "X_DBShe",    "_FlexDBShe",   "X_FlexDBShe", "XX_FlexDBShe", "_ExceptFlex",
    "_AdwareSig",  "_PhishingSig", "_JSVirSig",  "X_JSVirSig",  "_SusDB",       "_CronDB",
};
// Category of each list, in line order: 0 PHP, 1 JavaScript, 2 phishing, 3 adware,
// 4 suspicious.
inline constexpr std::array<std::uint8_t, LIST_COUNT> LIST_CATEGORIES = {0, 0, 0, 0, 0, 0, 3, 2, 1, 1, 4, 0};

// Positions within raw_counts.
enum RawCount : std::size_t {
    RAW_DB_SHE, RAW_X_DB_SHE, RAW_FLEX_DB_SHE, RAW_X_FLEX_DB_SHE, RAW_XX_FLEX_DB_SHE,
    RAW_JS_VIR_SIG, RAW_X_JS_VIR_SIG, RAW_CRON_DB, RAW_SUS_DB, RAW_COUNT_SLOTS,
};
// The database line each raw_counts slot counts.
inline constexpr std::array<std::size_t, RAW_COUNT_SLOTS> RAW_COUNT_LINES = {0, 1, 2, 3, 4, 8, 9, 11, 10};

using Mnemo = std::unordered_map<std::uint64_t, std::string>;
using SignatureList = std::vector<CompiledSignature>;

// The file after the four layers are removed.
struct DecodedDatabase {
    std::string text;        // the database text
    std::string version;     // from the metadata line; empty when absent
    std::string build_date;  // likewise
    std::string names_text;  // decoded names line; empty when missing or undecodable
    Mnemo mnemo;             // id -> name
    std::string ids_text;    // decoded ids line
};

struct Metadata {
    std::string version;
    std::string build_date;
    Mnemo mnemo;
};

struct RawPatterns {
    std::array<std::vector<std::string>, LIST_COUNT> lists;  // preprocessed, line order
    std::array<std::size_t, RAW_COUNT_SLOTS> raw_counts{};
};

struct OptimizedPatterns {
    std::array<std::vector<std::string>, LIST_COUNT> lists;  // "~...~msi" entries
};

// Hyperscan pattern id -> the unmerged signature that confirms it.
using UnmergedLookup = std::unordered_map<std::uint64_t, std::shared_ptr<const CompiledSignature>>;

struct SignatureDatabase {
    SignatureList db_she;
    SignatureList x_db_she;
    SignatureList flex_db_she;
    SignatureList x_flex_db_she;
    SignatureList xx_flex_db_she;
    SignatureList except_flex;
    SignatureList adware_sig;
    SignatureList phishing_sig;
    SignatureList js_vir_sig;
    SignatureList x_js_vir_sig;
    SignatureList sus_db;
    SignatureList cron_db;
    std::string version;
    std::string build_date;
    Mnemo mnemo;
    // Entry counts before optimisation, in RawCount order.
    std::array<std::size_t, RAW_COUNT_SLOTS> raw_counts{};
    bool from_cache = false;

    // The twelve lists in database line order.
    SignatureList& list(std::size_t line);
    const SignatureList& list(std::size_t line) const;

    // Sum of the first eight raw counts (every family but _SusDB).
    std::size_t malware_raw_count() const;
    // Summed lengths of the eight malware lists (db_she .. xx_flex, js, x_js, cron).
    std::size_t malware_compiled_count() const;

    // ---- file format ----
    // Reads and unscrambles the file. Errors: "Failed to read {path}" over the system
    // error, "Base64 decode failed", "Deflate decompression failed" (also for a stream
    // that is cut off before its end).
    static std::expected<DecodedDatabase, Error> decode_file(const std::filesystem::path& path);
    static std::expected<DecodedDatabase, Error> parse_database_raw(std::string_view file_bytes);
    static std::expected<Metadata, Error> parse_metadata_only(std::string_view file_bytes);
    // Error: "Invalid database format: expected at least 12 parts, got {}".
    static std::expected<RawPatterns, Error> parse_avdb_raw_patterns(std::string_view text);
    static Mnemo parse_mnemo_parts(std::string_view names_line_b64, std::string_view ids_line_b64);
    static std::vector<std::pair<std::size_t, std::uint64_t>> extract_all_sig_ids(std::string_view body);

    // ---- loading ----
    // Logs "Loading signature database from {path}", then decode_file + load_decoded.
    // `decoded_out`, when given, receives the decoded file for later readers (the
    // inline-verify lookup), so that the file is decoded once.
    static std::expected<SignatureDatabase, Error> load_from_file(const std::filesystem::path& path,
                                                                  DecodedDatabase* decoded_out = nullptr);
    // The first half of load_from_file: the log line, then decode_file. A caller that
    // wants the decoded file before the database is built (to read it on another
    // thread meanwhile) follows it with load_decoded.
    static std::expected<DecodedDatabase, Error> begin_load_from_file(const std::filesystem::path& path);
    // Builds from the cache beside `path` when it belongs to `decoded`, else regenerates
    // and rewrites the cache (a failed write is only logged). Each entry that is
    // dropped (does not compile, cannot carry its id group) is named in a warning.
    // Error NoUsableSignature when no list but _ExceptFlex ends up with a signature;
    // no cache is written for such a database.
    static std::expected<SignatureDatabase, Error> load_decoded(const std::filesystem::path& path,
                                                                const DecodedDatabase& decoded);
    // An entry that cannot be used is skipped with a warning naming each signature it
    // carries (by its id groups) in the list `list_name`.
    static SignatureList compile_cached_patterns(const std::vector<std::string>& entries,
                                                 std::uint8_t category, const Mnemo& mnemo,
                                                 std::string_view list_name = {});
    // The per-list optimisation of one list (merge, delimit); an entry it leaves out is
    // added to `dropped` when given.
    static std::vector<std::string> optimize_patterns_for_cache(
        const std::vector<std::string>& list, std::vector<pattern_merger::DroppedEntry>* dropped = nullptr);
    // Reads the entries of one list array back from the cache text.
    // Errors: "Array {} not found", "Failed to compile IDX_PATTERN".
    static std::expected<std::vector<std::string>, Error> extract_php_array(std::string_view text,
                                                                            std::string_view key);

    static std::expected<std::string, Error> read_version(const std::filesystem::path& path);
    static std::expected<std::vector<std::pair<std::uint64_t, std::string>>, Error>
    read_signature_names(const std::filesystem::path& path);

    // ---- mode premerge and built-in set ----
    static void premerge_by_mode(SignatureDatabase& db, std::uint8_t mode);
    static SignatureDatabase builtin();

    // ---- inline-verify lookup ----
    static std::expected<UnmergedLookup, Error> build_unmerged_signature_lookup(
        const std::filesystem::path& path, std::uint8_t expert_mode);
    // `path` only names the file in the log line.
    static std::expected<UnmergedLookup, Error> build_unmerged_signature_lookup_decoded(
        const std::filesystem::path& path, const DecodedDatabase& decoded, std::uint8_t expert_mode);
};

// The cache file of a database: its final extension replaced by "cache.db"
// ("sigs.db" -> "sigs.cache.db", "sigs" -> "sigs.cache.db").
std::filesystem::path cache_path_for(const std::filesystem::path& database_path);

}  // namespace signatures::loader
