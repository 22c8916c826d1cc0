/*
 * Turns a signature database file into compiled pattern lists, with a cache file as the shorter
 * route. The file's bytes are decoded into one text whose lines hold the lists, the names, their
 * ids and the metadata; load_decoded hashes that result and builds from the cache if the stored
 * hash agrees. Otherwise it parses the lists, optimises them, compiles them and writes a new
 * cache. Both routes compile through compile_cached_patterns, and one line index ties together a
 * list's field, name, category and raw entries. Failures travel back as Error values, except a
 * failed cache write and single unusable entries, which are only logged.
 */
#include "signatures/loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/logging.hpp"
#include "pcre2_utils/pcre2_utils.hpp"
#include "pcre2_utils/quick.hpp"
#include "signatures/cache.hpp"
#include "signatures/pattern_merger.hpp"
#include "signatures/preprocessor.hpp"
#include "utils/base64.hpp"
#include "utils/digest.hpp"
#include "utils/error.hpp"
#include "utils/inflate.hpp"
#include "utils/text.hpp"
#include "utils/unique_fd.hpp"
#include "utils/utils.hpp"

namespace signatures::loader {

namespace {

constexpr std::string_view LOG_TARGET = "signatures::loader";
constexpr std::size_t INFLATE_CHUNK_BYTES = 32 * 1024;
constexpr std::size_t HASH_LOG_CHARS = 16;
// Matches PHP's serialised form of a four-byte key followed by a 64-byte string; group 1 is the
// hash itself. Only lowercase digits match, so a hash stored in capitals counts as not found
// rather than as a mismatch.
constexpr std::string_view STORED_HASH_PATTERN = R"x(s:4:"hash";s:64:"([0-9a-f]{64})")x";

// Database line order; list(line) and every loop over the twelve lists go through it.
constexpr std::array<SignatureList SignatureDatabase::*, LIST_COUNT> LIST_FIELDS = {
    &SignatureDatabase::db_she,         &SignatureDatabase::x_db_she,
    &SignatureDatabase::flex_db_she,    &SignatureDatabase::x_flex_db_she,
    &SignatureDatabase::xx_flex_db_she, &SignatureDatabase::except_flex,
    &SignatureDatabase::adware_sig,     &SignatureDatabase::phishing_sig,
    &SignatureDatabase::js_vir_sig,     &SignatureDatabase::x_js_vir_sig,
    &SignatureDatabase::sus_db,         &SignatureDatabase::cron_db,
};

// Lines of the lists counted as malware (everything but _ExceptFlex, the adware,
// phishing and suspicious lists).
constexpr std::array<std::size_t, 8> MALWARE_LINES = {0, 1, 2, 3, 4, 8, 9, 11};
// Lines whose optimised lengths make up the cache's "count".
constexpr std::array<std::size_t, 5> CACHE_COUNT_LINES = {2, 3, 4, 8, 9};
// These zero-based positions must move together with LIST_FIELDS: LIST_FIELDS[2] is flex_db_she,
// LIST_FIELDS[8] is js_vir_sig.
constexpr std::size_t FLEX_LINE = 2;
constexpr std::size_t JS_LINE = 8;
constexpr std::size_t SUS_LINE = 10;
constexpr std::size_t CRON_LINE = 11;

// A text shorter than `chars` comes back whole. The result is a view, so the text must outlive it.
std::string_view head(std::string_view text, std::size_t chars) { return text.substr(0, chars); }

using utils::quoted_path;

Error read_error(Error::Kind kind, const std::filesystem::path& path, std::error_code ec) {
    return Error{.kind = kind, .path = path, .os = ec};
}

// The reason the strict decoder refused the text. decode_strict keeps it to itself; a
// text the lenient decoder accepts was refused for its padding or its spare bits.
std::string strict_base64_reason(std::string_view text) {
    // A text that even the lenient decoder refuses has a fault other than its padding or spare
    // bits, and that decoder's own message describes it.
    auto lenient = utils::base64::decode_lenient(text);
    if (!lenient) return lenient.error();
    // With no '=' in the text, find gives npos and min turns that into the full length.
    const std::size_t data_len = std::min(text.find('='), text.size());
    // Six data characters need (4 - 2) % 4 = 2 pad characters; eight need (4 - 0) % 4 = 0, where
    // the outer remainder turns a 4 into 0.
    const std::size_t canonical_pad = (4 - data_len % 4) % 4;
    if (text.size() - data_len != canonical_pad) return "Invalid padding.";
    return "Invalid last symbol.";
}

// Continuation bytes have the form 10xxxxxx, 0x80 to 0xBF; the first byte of a valid character
// never does.
bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Reverses valid UTF-8 text by characters.
std::string reverse_characters(std::string_view text) {
    // Walks from the end and copies one whole character at a time, its bytes in their own order.
    // For the bytes 61 C3 A9 the first round steps back from index 2 to 1 and appends C3 A9, the
    // second appends 61. Reversing byte by byte would break every multi-byte character.
    std::string out;
    out.reserve(text.size());
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && is_utf8_continuation(text[start])) --start;
        out.append(text.substr(start, end - start));
        end = start;
    }
    return out;
}

}  // namespace

// Works in place and is its own inverse: 'a' becomes 'n' and 'n' becomes 'a'. Digits, '+', '/' and
// '=' stay as they are, so base64 text remains within its alphabet.
void rot13_ascii(std::string& text) {
    for (char& c : text) {
        if ((c >= 'a' && c <= 'm') || (c >= 'A' && c <= 'M')) {
            c = static_cast<char>(c + 13);
        } else if ((c >= 'n' && c <= 'z') || (c >= 'N' && c <= 'Z')) {
            c = static_cast<char>(c - 13);
        }
    }
}

// Raw DEFLATE up to the end of the stream; bytes after it are ignored. Input that runs
// out before the stream ends is an error: a cut-off file must not pass for a database
// with fewer signatures.
std::expected<std::string, std::string> inflate_raw(std::string_view input) {
    std::string out;
    // Raw means that no zlib header or checksum is expected around the stream. Whatever was
    // inflated before a failure is thrown away with `out`.
    auto r = utils::inflate::inflate_into(out, input, {.format = utils::inflate::Format::Raw, .step = INFLATE_CHUNK_BYTES});
    switch (r.status) {
        case utils::inflate::Status::Done: return out;
        case utils::inflate::Status::Truncated: return std::unexpected(std::string("unexpected end of deflate stream"));
        default: return std::unexpected(std::move(r.detail));
    }
}

namespace {

// Lines cut at LF; a CR right before the LF goes with it; a final LF opens no line.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The lines are views into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b",
    // "a\n\n" gives "a" and an empty line, and empty text gives no lines. A last line without LF
    // keeps its CR.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::size_t end = lf;
        // The end > start test matters for an empty line, where text[end - 1] would belong to the
        // previous line or lie before the buffer.
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = lf + 1;
    }
    return lines;
}

// Pieces at every LF, CRs kept; a final LF gives a final empty piece.
std::vector<std::string_view> split_pieces(std::string_view text) {
    // Gives one piece more than there are LFs: "a\nb\n" yields "a", "b" and "", three where
    // split_lines yields two, and empty text yields one empty piece. The raw counts rest on this,
    // so the two splitters can't be swapped.
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, lf - start));
        start = lf + 1;
    }
}

// The text of a base64 line (taken as it stands), or none when it does not decode.
std::optional<std::string> decode_line_lossy(std::string_view line) {
    // Nothing is trimmed first, so a stray space or CR is left for the strict decoder to judge.
    // Bytes that decode but are not UTF-8 do not make the result none.
    auto bytes = utils::base64::decode_strict(line);
    if (!bytes) return std::nullopt;
    return utils::decode_utf8_lossy(*bytes);
}

// The decoded text of a pattern-list line when it holds a list at all: not blank,
// valid base64, at least one LF.
std::optional<std::string> list_line_text(std::string_view line) {
    if (utils::trim_unicode_whitespace(line).empty()) return std::nullopt;
    auto text = decode_line_lossy(line);
    // A text without LF gives none even if it holds an entry; warn_unread_list_lines reports that
    // case.
    if (!text || text->find('\n') == std::string::npos) return std::nullopt;
    return text;
}

// Counts blank pieces too, the one after a final LF included, so "a\nb\n" counts 3. It must agree
// with the count parse_avdb_raw_patterns takes from the same line, or a database built from its
// cache would differ from a regenerated one.
std::size_t list_line_count(std::string_view line) {
    auto text = list_line_text(line);
    return text ? split_pieces(*text).size() : 0;
}

// The raw_counts of a database text, as parse_avdb_raw_patterns counts them; lines the
// text lacks count 0.
std::array<std::size_t, RAW_COUNT_SLOTS> raw_counts_of(const std::vector<std::string_view>& lines) {
    std::array<std::size_t, RAW_COUNT_SLOTS> counts{};
    for (std::size_t slot = 0; slot < RAW_COUNT_SLOTS; ++slot) {
        const std::size_t line = RAW_COUNT_LINES[slot];
        // The cache route comes here without the line-count check of parse_avdb_raw_patterns, so
        // the bounds test is what keeps a short text from being read past its end.
        counts[slot] = line < lines.size() ? list_line_count(lines[line]) : 0;
    }
    return counts;
}

struct MetadataFields {
    std::string version;
    std::string build_date;
};

// Metadata is optional: a line that is not base64, not UTF-8 or not a JSON object leaves both
// fields empty and raises no error.
MetadataFields parse_metadata_line(std::string_view line) {
    MetadataFields fields;
    auto bytes = utils::base64::decode_strict(line);
    if (!bytes || !utils::is_valid_utf8(*bytes)) return fields;
    // The last argument turns exceptions off, so malformed JSON comes back as a discarded value,
    // tested next.
    const auto doc = nlohmann::json::parse(*bytes, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return fields;
    // The type test keeps get<std::string> from throwing; a version given as a number is ignored.
    if (auto it = doc.find("version"); it != doc.end() && it->is_string()) {
        fields.version = it->get<std::string>();
    }
    if (auto it = doc.find("build_date"); it != doc.end() && it->is_string()) {
        fields.build_date = it->get<std::string>();
    }
    return fields;
}

using utils::is_ascii_hex_digit;

// The caller must have checked that `c` is a hex digit, since anything else falls through to the
// last line and gives a meaningless value.
unsigned hex_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    return static_cast<unsigned>(c - 'A' + 10);
}

// Unsigned hex with at most one leading '+' and any number of leading zeros; none when
// it is anything else or does not fit in 64 bits.
std::optional<std::uint64_t> parse_hex_u64(std::string_view text) {
    // Just one sign is removed: "++1" fails on its second '+', and a lone '+' is left empty and
    // refused.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!is_ascii_hex_digit(c)) return std::nullopt;
        // Above UINT64_MAX >> 4 the top four bits are in use and the next shift would lose them.
        // Sixteen F digits pass, because the value before the last one equals the limit; a
        // seventeenth is refused. Leading zeros keep the value at 0 and so never count against
        // this.
        if (value > (UINT64_MAX >> 4)) return std::nullopt;
        value = value << 4 | hex_value(c);
    }
    return value;
}

// Group openings that take no capture number.
bool opens_uncounted_group(std::string_view at) {
    for (std::string_view prefix : {"(?:", "(?=", "(?!", "(?<=", "(?<!"}) {
        if (at.starts_with(prefix)) return true;
    }
    // Covers inline options such as "(?i)" and "(?-s:". The length test comes first so that at[2]
    // exists. A named group "(?<X" matches neither this test nor the prefixes and is therefore
    // counted.
    return at.size() >= 3 && at[1] == '?' && std::string_view("imsx-").find(at[2]) != std::string_view::npos;
}

// Without a name for the id the result is made from the entry's position, such as "cached_7".
std::string signature_name(const Mnemo& mnemo, std::uint64_t id, std::size_t index) {
    if (!mnemo.empty()) {
        if (auto it = mnemo.find(id); it != mnemo.end()) return it->second;
    }
    return fmt::format("cached_{}", index);
}

// How a warning names a signature: the name the names map gives its id, with the id;
// without a name, the id and, when known, the pattern (shortened).
constexpr std::size_t WARN_PATTERN_BYTES = 100;
// Ids are padded to eight hex digits, so 255 prints as 000000ff.
std::string signature_label(const Mnemo& mnemo, std::uint64_t id, std::string_view pattern) {
    if (auto it = mnemo.find(id); it != mnemo.end()) {
        return fmt::format("{} (id {:08x})", utils::quoted(it->second), id);
    }
    if (pattern.empty()) return fmt::format("{:08x}", id);
    return fmt::format("{:08x} {}", id, utils::quoted(utils::shortened(pattern, WARN_PATTERN_BYTES)));
}

void warn_dropped(const Mnemo& mnemo, std::uint64_t id, std::string_view pattern, std::string_view list_name,
                  std::string_view reason) {
    logging::warn(LOG_TARGET, "Signature {} in {} dropped: {}", signature_label(mnemo, id, pattern), list_name, reason);
}

// Adds up compiled entries, so a merged pattern counts once however many signatures it carries.
std::size_t summed_length(const SignatureDatabase& db, std::span<const std::size_t> lines) {
    std::size_t total = 0;
    for (std::size_t line : lines) total += db.list(line).size();
    return total;
}

// Builds the database from a cache whose hash matched. Only a missing _FlexDBShe array
// fails it; every other missing array leaves its list empty.
std::expected<SignatureDatabase, Error> load_from_php_cache_validated(
    std::string_view cache_text, std::string_view stored_hash, const DecodedDatabase& decoded) {
    logging::debug(LOG_TARGET, "Cache hash validated: {}", head(stored_hash, HASH_LOG_CHARS));
    SignatureDatabase db;
    // Version, build date and names come from the decoded database; only the patterns are taken
    // from the cache.
    db.version = decoded.version;
    db.build_date = decoded.build_date;
    logging::info(LOG_TARGET, "Loaded {} signature names from database", decoded.mnemo.size());

    // This list is extracted first so that a cache without it is rejected before any pattern is
    // compiled.
    auto flex = SignatureDatabase::extract_php_array(cache_text, LIST_NAMES[FLEX_LINE]);
    if (!flex) return std::unexpected(std::move(flex.error()));
    logging::info(LOG_TARGET, "Extracted {} _FlexDBShe patterns from validated cache", flex->size());
    db.flex_db_she = SignatureDatabase::compile_cached_patterns(*flex, LIST_CATEGORIES[FLEX_LINE], decoded.mnemo,
                                                                LIST_NAMES[FLEX_LINE]);

    for (std::size_t line = 0; line < LIST_COUNT; ++line) {
        // Already built above.
        if (line == FLEX_LINE) continue;
        auto entries = SignatureDatabase::extract_php_array(cache_text, LIST_NAMES[line]);
        if (!entries) continue;
        db.list(line) = SignatureDatabase::compile_cached_patterns(*entries, LIST_CATEGORIES[line], decoded.mnemo,
                                                                   LIST_NAMES[line]);
    }

    // The counts describe the database text, not the cache, so that a database built
    // from its cache equals the one regenerated from the file.
    db.raw_counts = raw_counts_of(split_lines(decoded.text));
    db.mnemo = decoded.mnemo;
    db.from_cache = true;
    logging::info(LOG_TARGET, "Loaded {} patterns from validated cache (flex: {}, js: {}, sus: {})",
                  db.malware_compiled_count(), db.flex_db_she.size(), db.js_vir_sig.size(),
                  db.sus_db.size());
    return db;
}

// The database from the cache file when the cache is readable, belongs to this
// database and holds a _FlexDBShe array; otherwise the reason it is invalid.
std::expected<SignatureDatabase, Error> try_cache(const std::filesystem::path& cache_path,
                                                  std::string_view expected_hash, const DecodedDatabase& decoded) {
    // The checks run from cheap to costly: read, decode, find the hash, compare it, and only then
    // compile. A stale cache thus costs no pattern compilation.
    auto bytes = utils::read_file(cache_path);
    if (!bytes) return std::unexpected(read_error(Error::Kind::ReadCache, cache_path, bytes.error()));
    auto text = cache::decode_cache_bytes(*bytes);
    if (!text) return std::unexpected(std::move(text.error()));
    auto groups = pcre2_utils::quick::captures(STORED_HASH_PATTERN, *text);
    // Group 0 is the whole match, so group 1 exists only with at least two entries, and it may
    // still be unset.
    if (!groups || groups->size() < 2 || !(*groups)[1]) {
        return std::unexpected(Error{.kind = Error::Kind::CacheHashNotFound});
    }
    const std::string& stored = *(*groups)[1];
    // All 64 characters are compared, but the error keeps 16 of each, so two hashes that differ
    // only later look alike in its text.
    if (stored != expected_hash) {
        return std::unexpected(Error{.kind = Error::Kind::CacheHashMismatch,
                                     .expected_hash = std::string(head(expected_hash, HASH_LOG_CHARS)),
                                     .found_hash = std::string(head(stored, HASH_LOG_CHARS))});
    }
    return load_from_php_cache_validated(*text, stored, decoded);
}

// Every entry that cannot be used is named in a warning of its own.
OptimizedPatterns optimize_all(const RawPatterns& raw, const Mnemo& mnemo) {
    OptimizedPatterns optimized;
    std::vector<pattern_merger::DroppedEntry> dropped;
    for (std::size_t line = 0; line < LIST_COUNT; ++line) {
        // The vector is reused for each list; without this, entries dropped from one list would be
        // reported again under the next one's name.
        dropped.clear();
        optimized.lists[line] = SignatureDatabase::optimize_patterns_for_cache(raw.lists[line], &dropped);
        for (const auto& entry : dropped) warn_dropped(mnemo, entry.id, entry.entry, LIST_NAMES[line], entry.reason);
    }
    logging::info(LOG_TARGET, "Optimized patterns: {} flex_db_she (merged), {} js_vir_sig",
                  optimized.lists[FLEX_LINE].size(), optimized.lists[JS_LINE].size());
    return optimized;
}

// Uses the same compile step as the cache route, so equal entries give equal signatures. Names,
// version and raw counts are left for load_decoded to fill in.
SignatureDatabase compile_optimized_patterns(const OptimizedPatterns& optimized, const Mnemo& mnemo) {
    SignatureDatabase db;
    for (std::size_t line = 0; line < LIST_COUNT; ++line) {
        db.list(line) = SignatureDatabase::compile_cached_patterns(optimized.lists[line], LIST_CATEGORIES[line], mnemo,
                                                                   LIST_NAMES[line]);
    }
    logging::info(LOG_TARGET, "Compiled {} flex_db_she, {} js_vir_sig patterns", db.flex_db_she.size(),
                  db.js_vir_sig.size());
    return db;
}

// Writes the cache of a regenerated database; a failure is only logged.
void generate_cache_consuming(const std::filesystem::path& cache_path, OptimizedPatterns optimized,
                              const DecodedDatabase& decoded, std::string hash) {
    auto data = cache::CacheData::from_optimized(optimized);
    data.mnemo = decoded.mnemo;
    data.meta = {decoded.version, decoded.build_date};
    data.hash = std::move(hash);
    // These lengths have to be read before `optimized` is emptied below.
    for (std::size_t line : CACHE_COUNT_LINES) data.count += optimized.lists[line].size();
    data.count_susp = optimized.lists[SUS_LINE].size();
    const std::uint64_t total = data.count;
    optimized = {};  // released before serialisation makes its own copies
    if (auto written = cache::write_cache_file(cache_path, data); !written) {
        // The whole chain: the cache's path and the system's reason beneath the step.
        logging::warn(LOG_TARGET, "Failed to generate cache: {}", written.error().to_string());
        return;
    }
    logging::info(LOG_TARGET, "Generated cache: {} patterns at {}", total, quoted_path(cache_path));
}

// The list lines whose entries the format ignores as a whole, each named in a warning:
// a line that is not base64, and one whose text holds no line feed (its one entry is
// then named, as a dropped signature).
void warn_unread_list_lines(const DecodedDatabase& decoded) {
    const auto lines = split_lines(decoded.text);
    // The upper bound keeps the names, ids and metadata lines out of the check and also allows for
    // a text with fewer lines.
    for (std::size_t line = 0; line < std::min(lines.size(), LIST_COUNT); ++line) {
        if (utils::trim_unicode_whitespace(lines[line]).empty()) continue;
        auto text = decode_line_lossy(lines[line]);
        if (!text) {
            logging::warn(LOG_TARGET, "List {} (line {}) is not valid base64: its entries are ignored",
                          LIST_NAMES[line], line);
            continue;
        }
        // A list whose decoded text is blank loses no entry, so it gets no warning.
        if (text->find('\n') != std::string::npos || utils::trim_unicode_whitespace(*text).empty()) continue;
        // The entry is preprocessed as parsed entries are, and the CRC-32 of the result serves as
        // its id, which lets the warning find its name.
        const std::string entry = preprocessor::preprocess_pattern(*text);
        warn_dropped(decoded.mnemo, utils::crc32(entry), entry, LIST_NAMES[line],
                     "its list holds no line feed (every entry must end with one)");
    }
}

// A database can detect something when a list other than the exceptions holds a
// signature; one that cannot would pass every file as clean.
constexpr std::size_t EXCEPT_LINE = 5;
bool has_usable_signature(const SignatureDatabase& db) {
    for (std::size_t line = 0; line < LIST_COUNT; ++line) {
        // The adware, phishing and suspicious lists count here too; one entry in one of them is
        // enough.
        if (line != EXCEPT_LINE && !db.list(line).empty()) return true;
    }
    return false;
}

Error no_usable_signature(std::string detail) {
    return Error{.kind = Error::Kind::NoUsableSignature, .detail = std::move(detail)};
}

}  // namespace

SignatureList& SignatureDatabase::list(std::size_t line) {
    // Indexing LIST_FIELDS past its end would be undefined behaviour. The returned reference is
    // the named field itself: list(2) and flex_db_she are one object.
    if (line >= LIST_COUNT) utils::fatal("signature list index out of range");
    return this->*LIST_FIELDS[line];
}

const SignatureList& SignatureDatabase::list(std::size_t line) const {
    if (line >= LIST_COUNT) utils::fatal("signature list index out of range");
    return this->*LIST_FIELDS[line];
}

std::size_t SignatureDatabase::malware_raw_count() const {
    std::size_t total = 0;
    // Sums the slots below RAW_SUS_DB, so the order of the slots decides what counts as malware
    // here; a slot placed after it is left out.
    for (std::size_t slot = 0; slot < RAW_SUS_DB; ++slot) total += raw_counts[slot];
    return total;
}

// Not comparable with malware_raw_count: that one counts text pieces, blank ones included, while
// this one counts patterns after merging and after unusable ones were dropped.
std::size_t SignatureDatabase::malware_compiled_count() const { return summed_length(*this, MALWARE_LINES); }

std::expected<DecodedDatabase, Error> SignatureDatabase::decode_file(const std::filesystem::path& path) {
    auto bytes = utils::read_file(path);
    if (!bytes) return std::unexpected(read_error(Error::Kind::ReadDatabase, path, bytes.error()));
    return parse_database_raw(*bytes);
}

// Undoes the file's layers in a fixed order: UTF-8 repair, trimming, reversal, rot13, base64, raw
// DEFLATE. A failure in base64 or DEFLATE ends it; the list lines themselves are not decoded or
// counted here.
std::expected<DecodedDatabase, Error> SignatureDatabase::parse_database_raw(std::string_view file_bytes) {
    const std::string lossy = utils::decode_utf8_lossy(file_bytes);
    // Trimming has to come before the reversal, which would otherwise put a final newline at the
    // front of the base64 text. The lossy decoding has already made the text valid UTF-8, as
    // reverse_characters requires.
    std::string scrambled = reverse_characters(utils::trim_unicode_whitespace(lossy));
    rot13_ascii(scrambled);
    auto compressed = utils::base64::decode_strict(scrambled);
    if (!compressed) {
        return std::unexpected(Error{.kind = Error::Kind::Base64, .detail = strict_base64_reason(scrambled)});
    }
    auto inflated = inflate_raw(*compressed);
    if (!inflated) {
        return std::unexpected(Error{.kind = Error::Kind::Inflate, .detail = std::move(inflated.error())});
    }

    DecodedDatabase decoded;
    decoded.text = utils::decode_utf8_lossy(*inflated);
    // These are views into decoded.text, which must not change while they are in use.
    const auto lines = split_lines(decoded.text);
    // A text too short for names simply has none; the minimum number of lines is enforced later,
    // in parse_avdb_raw_patterns.
    if (lines.size() > IDS_LINE) {
        decoded.names_text = decode_line_lossy(lines[NAMES_LINE]).value_or("");
        decoded.ids_text = decode_line_lossy(lines[IDS_LINE]).value_or("");
        decoded.mnemo = parse_mnemo_parts(lines[NAMES_LINE], lines[IDS_LINE]);
    }
    if (lines.size() > METADATA_LINE) {
        auto meta = parse_metadata_line(lines[METADATA_LINE]);
        decoded.version = std::move(meta.version);
        decoded.build_date = std::move(meta.build_date);
    }
    return decoded;
}

// Still decodes and inflates the whole file; what it saves is the parsing and compiling of the
// lists.
std::expected<Metadata, Error> SignatureDatabase::parse_metadata_only(std::string_view file_bytes) {
    auto decoded = parse_database_raw(file_bytes);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return Metadata{std::move(decoded->version), std::move(decoded->build_date), std::move(decoded->mnemo)};
}

std::expected<RawPatterns, Error> SignatureDatabase::parse_avdb_raw_patterns(std::string_view text) {
    const auto lines = split_lines(text);
    if (lines.size() < LIST_COUNT) {
        return std::unexpected(Error{.kind = Error::Kind::TooFewParts, .parts = lines.size()});
    }
    RawPatterns raw;
    std::array<std::size_t, LIST_COUNT> counts{};
    for (std::size_t line = 0; line < LIST_COUNT; ++line) {
        auto list_text = list_line_text(lines[line]);
        // An unreadable or blank list stays empty with a count of 0 and does not fail the load.
        if (!list_text) continue;
        const auto pieces = split_pieces(*list_text);
        counts[line] = pieces.size();
        for (std::string_view piece : pieces) {
            // Blank pieces are counted above but not kept: "a\nb\n" gives a count of 3 and two
            // entries.
            if (utils::trim_unicode_whitespace(piece).empty()) continue;
            raw.lists[line].push_back(preprocessor::preprocess_pattern(piece));
        }
    }
    for (std::size_t slot = 0; slot < RAW_COUNT_SLOTS; ++slot) raw.raw_counts[slot] = counts[RAW_COUNT_LINES[slot]];
    logging::info(LOG_TARGET, "Parsed raw patterns: {} flex_db_she, {} js_vir_sig, {} sus_db, {} cron_db",
                  raw.lists[FLEX_LINE].size(), raw.lists[JS_LINE].size(), raw.lists[SUS_LINE].size(),
                  raw.lists[CRON_LINE].size());
    return raw;
}

// Pairs names with ids by line position. If either line does not decode, the map is empty, since
// one half is useless alone.
Mnemo SignatureDatabase::parse_mnemo_parts(std::string_view names_line_b64, std::string_view ids_line_b64) {
    auto names_text = decode_line_lossy(names_line_b64);
    if (!names_text) return {};
    auto ids_text = decode_line_lossy(ids_line_b64);
    if (!ids_text) return {};
    const auto names = split_lines(*names_text);
    const auto ids = split_lines(*ids_text);
    Mnemo mnemo;
    // Surplus lines of the longer text are ignored. A bad id skips only its own pair, because both
    // texts advance by the same index.
    for (std::size_t i = 0; i < std::min(names.size(), ids.size()); ++i) {
        auto id = parse_hex_u64(utils::trim_unicode_whitespace(ids[i]));
        if (!id) continue;
        // If an id occurs twice, the later name replaces the earlier one.
        mnemo.insert_or_assign(*id, std::string(utils::trim_unicode_whitespace(names[i])));
    }
    logging::debug(LOG_TARGET, "Parsed {} signature names from mnemo", mnemo.size());
    return mnemo;
}

// Returns each embedded id with the number of its capture group, found by counting opening
// parentheses from the left. In "(a)(?:b)(?<X0000001f>c)" the first group is 1, the second takes
// no number, and the third is 2, so the result is the single pair (2, 31).
std::vector<std::pair<std::size_t, std::uint64_t>> SignatureDatabase::extract_all_sig_ids(std::string_view body) {
    constexpr std::size_t ID_NAME_START = 4;  // after "(?<X"
    constexpr std::size_t ID_DIGITS = 8;
    std::vector<std::pair<std::size_t, std::uint64_t>> ids;
    // Number 0 stands for the whole match, so groups start at 1.
    std::size_t group = 1;
    bool in_class = false;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        // Skips the escaped character, so "\(" opens no group and "\[" no class.
        if (c == '\\' && i + 1 < body.size()) {
            ++i;
            continue;
        }
        if (c == '[') {
            in_class = true;
            continue;
        }
        if (c == ']') {
            in_class = false;
            continue;
        }
        // Inside a character class a parenthesis is a literal. The last test drops a '(' that ends
        // the body.
        if (in_class || c != '(' || i + 1 == body.size()) continue;
        const std::string_view at = body.substr(i);
        if (opens_uncounted_group(at)) continue;
        if (at.starts_with("(?<X")) {
            const std::size_t close = at.find('>', ID_NAME_START);
            // The '>' must sit at index 12, right after eight digits. A name of another length, or
            // a missing '>', gives no id.
            if (close == ID_NAME_START + ID_DIGITS) {
                const std::string_view digits = at.substr(ID_NAME_START, ID_DIGITS);
                if (std::all_of(digits.begin(), digits.end(), is_ascii_hex_digit)) {
                    // Dereferencing is sound because eight checked hex digits always parse and fit
                    // in 64 bits.
                    ids.emplace_back(group, *parse_hex_u64(digits));
                }
            }
        }
        // Reached for every capturing group, with an id or not, since named groups take numbers
        // too; skipping one would shift all later pairs.
        ++group;
    }
    return ids;
}

std::expected<SignatureDatabase, Error> SignatureDatabase::load_from_file(const std::filesystem::path& path,
                                                                        DecodedDatabase* decoded_out) {
    auto decoded = begin_load_from_file(path);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    auto db = load_decoded(path, *decoded);
    // Written only on success, and moved only after load_decoded has finished reading it; a failed
    // load leaves the caller's object untouched.
    if (db && decoded_out != nullptr) *decoded_out = std::move(*decoded);
    return db;
}

// The first half of load_from_file. Its result belongs with the same path in load_decoded, which
// derives the cache's path from it.
std::expected<DecodedDatabase, Error> SignatureDatabase::begin_load_from_file(const std::filesystem::path& path) {
    logging::info(LOG_TARGET, "Loading signature database from {}", quoted_path(path));
    return decode_file(path);
}

std::expected<SignatureDatabase, Error> SignatureDatabase::load_decoded(const std::filesystem::path& path,
                                                                       const DecodedDatabase& decoded) {
    const auto cache_path = cache_path_for(path);
    std::string hash = cache::compute_cache_hash(decoded);
    logging::debug(LOG_TARGET, "Computed _Mnemo hash: {}", head(hash, HASH_LOG_CHARS));

    std::error_code ec;
    // The error-code overload of status keeps a path that can't be examined from throwing. A
    // missing cache leads to regeneration without a warning.
    if (std::filesystem::exists(std::filesystem::status(cache_path, ec))) {
        auto cached = try_cache(cache_path, hash, decoded);
        if (cached) {
            logging::info(LOG_TARGET, "Loaded validated cache from {}", quoted_path(cache_path));
            // A cache is never written for such a database; one made by hand or by an
            // older loader is refused like the database itself.
            if (!has_usable_signature(*cached)) return std::unexpected(no_usable_signature("its cache holds none"));
            return cached;
        }
        logging::warn(LOG_TARGET, "Cache invalid or corrupted: {}, regenerating", cached.error().outermost());
        // Removal comes before regeneration, which can return early without writing a new cache; a
        // rejected file left in place would be met again on the next load.
        cache::delete_cache_silently(cache_path);
    }

    auto raw = parse_avdb_raw_patterns(decoded.text);
    if (!raw) return std::unexpected(std::move(raw.error()));
    warn_unread_list_lines(decoded);
    OptimizedPatterns optimized = optimize_all(*raw, decoded.mnemo);
    SignatureDatabase db = compile_optimized_patterns(optimized, decoded.mnemo);
    if (!has_usable_signature(db)) {
        std::size_t entries = 0;
        for (std::size_t line = 0; line < LIST_COUNT; ++line) {
            // Counts the parsed entries, not the compiled ones, so the message can tell entries
            // that all failed from lists that held none.
            if (line != EXCEPT_LINE) entries += raw->lists[line].size();
        }
        // No cache either: it would only hold the same nothing.
        std::string why = fmt::format("none of its {} entries can be used (each is named in a warning)", entries);
        if (entries == 0) {
            why = raw->lists[EXCEPT_LINE].empty() ? "every family is empty"
                                                  : "only _ExceptFlex holds entries, and exceptions detect nothing";
        }
        return std::unexpected(no_usable_signature(std::move(why)));
    }
    // compile_optimized_patterns sets none of these fields; the cache route fills in the same
    // ones.
    db.mnemo = decoded.mnemo;
    db.version = decoded.version;
    db.build_date = decoded.build_date;
    db.raw_counts = raw->raw_counts;
    // Comes last because it consumes `optimized` and `hash`. The database is complete by now, so a
    // failed write does not affect the result.
    generate_cache_consuming(cache_path, std::move(optimized), decoded, std::move(hash));
    return db;
}

// Compiles entries of the form ~body~flags and leaves out, with a warning, each one that is
// malformed or does not compile. One bad entry therefore never fails the list, and the result may
// be shorter than the input.
SignatureList SignatureDatabase::compile_cached_patterns(const std::vector<std::string>& entries,
                                                         std::uint8_t category, const Mnemo& mnemo,
                                                         std::string_view list_name) {
    SignatureList out;
    out.reserve(entries.size());
    // Names each signature a cached entry carries, or the entry itself when it carries
    // none.
    const auto warn_entry = [&](std::size_t index, std::string_view body, std::string_view reason) {
        const auto ids = extract_all_sig_ids(body);
        if (ids.empty()) {
            logging::warn(LOG_TARGET, "Cached pattern {} of {} dropped: {}", index, list_name, reason);
            return;
        }
        for (const auto& [group, id] : ids) warn_dropped(mnemo, id, {}, list_name, reason);
    };
    // The index counts input entries, dropped ones included, so a signature called "cached_5" need
    // not be at position 5 of the result.
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const std::string& entry = entries[index];
        // rfind giving 0 means that the opening '~' is the only one.
        if (entry.size() < 3 || entry.front() != '~' || entry.rfind('~') == 0) {
            warn_entry(index, entry, "it is not in the ~body~flags form");
            continue;
        }
        // The last '~' closes the body, which may contain others: "~a~b~is" has its last at index
        // 4, so the body is "a~b" and the flags are "is".
        const std::size_t last = entry.rfind('~');
        const std::string_view body = std::string_view(entry).substr(1, last - 1);
        const std::string_view flags = std::string_view(entry).substr(last + 1);
        // Only i, m and s have an effect; other flag letters are ignored.
        const bool caseless = flags.find('i') != std::string_view::npos;
        const bool multiline = flags.find('m') != std::string_view::npos;
        const bool dotall = flags.find('s') != std::string_view::npos;
        auto code = pcre2_utils::Pcre2Code::create(body, caseless, multiline, dotall,
                                                   pcre2_utils::JitCompile::OnFirstMatch);
        if (!code) {
            logging::trace(LOG_TARGET, "Failed to compile cached pattern {}: {}", index, code.error());
            warn_entry(index, body, fmt::format("it does not compile: {}", code.error()));
            continue;
        }
        CompiledSignature sig;
        sig.group_ids = extract_all_sig_ids(body);
        // A merged pattern carries several ids and takes the first as its own; group_ids keeps
        // them all with their groups. Without ids, the position stands in.
        sig.id = sig.group_ids.empty() ? index : sig.group_ids.front().second;
        sig.name = signature_name(mnemo, sig.id, index);
        sig.pattern = entry;
        // Copies of a signature share this one compiled pattern, which is const for that reason.
        sig.code = std::make_shared<const pcre2_utils::Pcre2Code>(std::move(*code));
        sig.category = category;
        out.push_back(std::move(sig));
    }
    return out;
}

std::vector<std::string> SignatureDatabase::optimize_patterns_for_cache(
    const std::vector<std::string>& list, std::vector<pattern_merger::DroppedEntry>* dropped) {
    return pattern_merger::optimize_list(list, dropped);
}

std::expected<std::vector<std::string>, Error> SignatureDatabase::extract_php_array(std::string_view text,
                                                                                    std::string_view key) {
    return cache::extract_php_array(text, key);
}

// Does not touch the cache. A database without a version gives an empty string, not an error.
std::expected<std::string, Error> SignatureDatabase::read_version(const std::filesystem::path& path) {
    auto bytes = utils::read_file(path);
    if (!bytes) return std::unexpected(read_error(Error::Kind::ReadDatabase, path, bytes.error()));
    auto meta = parse_metadata_only(*bytes);
    if (!meta) return std::unexpected(std::move(meta.error()));
    return std::move(meta->version);
}

std::expected<std::vector<std::pair<std::uint64_t, std::string>>, Error>
SignatureDatabase::read_signature_names(const std::filesystem::path& path) {
    auto bytes = utils::read_file(path);
    if (!bytes) return std::unexpected(read_error(Error::Kind::ReadDatabase, path, bytes.error()));
    auto meta = parse_metadata_only(*bytes);
    if (!meta) return std::unexpected(std::move(meta.error()));
    // The pairs follow the map's own iteration order. The name strings are moved out of `meta`,
    // which ends here.
    return std::vector<std::pair<std::uint64_t, std::string>>(std::make_move_iterator(meta->mnemo.begin()),
                                                              std::make_move_iterator(meta->mnemo.end()));
}

}  // namespace signatures::loader
