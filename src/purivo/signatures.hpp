#pragma once
// The cleaner's own signature set: cleaning signatures and rescan patterns, read from
// the cleaning database file (four reversible layers over TSV text) or from the same
// TSV text given inline as base64. Each line is "id, mask, type, pattern[,
// replacement]"; placeholders in the pattern are expanded before compiling. Bad lines
// are skipped with a message, but a set in which every signature line is bad is an
// error: cleaning with it would silently do nothing.
//
// A loaded set is immutable and may be shared read-only; matching needs a match
// context per thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pcre2_utils/pcre2_utils.hpp"
#include "utils/error.hpp"

namespace purivo::signatures {

inline constexpr std::string_view INTERNAL_DB_NAME = "mendra2.db";
inline constexpr std::string_view INTERNAL_DB_DIR = "/opt/skanvor";
inline constexpr std::string_view METADATA_ID = "System-Data";
inline constexpr std::string_view NO_VERSION = "n/a";

struct FileMask {
    enum class Kind : std::uint8_t { Any, Php, Html, Js, Ss, Custom };
    Kind kind = Kind::Any;
    std::shared_ptr<const pcre2_utils::Pcre2Code> custom;  // Custom only

    // Whether a signature with this mask applies to the file at `path`.
    bool matches(std::string_view path, pcre2_utils::Pcre2MatchContext& ctx) const;
};

// What a signature does with a match. The numbers are the ones the database stores
// and must not change; no other number names a type. A detect empties the serialized
// string that holds its match, or else condemns the file; an edit replaces each match
// by the signature's template.
enum class SigType : std::uint8_t {
    Edit = 0,
    DetectRaw = 1,         // looked for in the bytes first, then in the views
    DetectNormalized = 3,  // looked for in the normalised views only
    Edit4 = 4,             // edits as Edit does; only the report tells them apart
    Edit5 = 5,             // the same
};

// The type a database number stands for; none for a number no type has.
constexpr std::optional<SigType> sig_type_from_number(std::uint8_t number) {
    switch (static_cast<SigType>(number)) {
        case SigType::Edit:
        case SigType::DetectRaw:
        case SigType::DetectNormalized:
        case SigType::Edit4:
        case SigType::Edit5:
            return static_cast<SigType>(number);
    }
    return std::nullopt;
}

// Whether the type detects (and clears or condemns) rather than edits.
constexpr bool is_detect(SigType type) {
    switch (type) {
        case SigType::DetectRaw:
        case SigType::DetectNormalized:
            return true;
        case SigType::Edit:
        case SigType::Edit4:
        case SigType::Edit5:
            return false;
    }
    return false;
}

// The number the database and the report write for the type.
constexpr std::uint8_t sig_type_number(SigType type) { return std::to_underlying(type); }

struct CleanSignature {
    std::string id;
    std::optional<std::string> replacement;
    std::shared_ptr<const pcre2_utils::Pcre2Code> pattern;
    FileMask file_mask;
    SigType sig_type = SigType::Edit;
};

struct SignatureSet {
    std::vector<CleanSignature> signatures;
    std::string version = std::string(NO_VERSION);
    // CRC-32 keys (8 lower-case hex digits) of the pattern fields left out by the
    // standard-only filter.
    std::set<std::string> skipped_advanced;
};

struct RescanPattern {
    std::string key;
    std::shared_ptr<const pcre2_utils::Pcre2Code> pattern;
};

std::expected<SignatureSet, utils::Error> load_signatures(const std::filesystem::path& path, bool standard_only);
std::expected<SignatureSet, utils::Error> load_from_base64(std::string_view text, bool standard_only);
std::expected<std::vector<RescanPattern>, utils::Error> load_rescan_patterns(const std::filesystem::path& path);
std::expected<std::vector<RescanPattern>, utils::Error> load_rescan_patterns_from_base64(std::string_view text);

// The built-in database: the first of /opt/skanvor, `build_path` (SKANVOR_BUILD_PATH,
// when set) and the executable's directory that holds "mendra2.db".
std::expected<std::filesystem::path, utils::Error> resolve_internal_db_path(
    const std::optional<std::string>& build_path);
std::expected<std::filesystem::path, utils::Error> resolve_internal_db_path_among(
    const std::vector<std::filesystem::path>& directories);

// The steps of the loaders, exposed for tests.
std::expected<std::string, utils::Error> decode_database(std::string_view file_bytes);
std::expected<SignatureSet, utils::Error> parse_tsv_signatures(std::string_view text, bool standard_only);
std::vector<RescanPattern> parse_rescan_patterns_from_tsv(std::string_view text);
// None when a custom mask does not compile (the error is the compiler's message).
std::expected<FileMask, std::string> parse_file_mask(std::string_view field);
std::string expand_placeholders(std::string_view pattern);
bool is_advanced_signature(std::string_view id);
bool has_php_extension(std::string_view lower_path);
std::string pattern_key(std::string_view pattern_field);

}  // namespace purivo::signatures
