/*
 * Turns a set of merged pattern lists into the text of a cache file and reads single lists back
 * out of such text. Writing runs in one direction: serialise, compress, encode, then replace the
 * file as the last step. Reading undoes the layers in decode_cache_bytes, and extract_php_array
 * then finds one list by its key with regular expressions instead of parsing the whole array. The
 * hash functions build their input with the same string and integer helpers as the serialiser, so
 * a change to those helpers alters both the file format and the hashes.
 */
#include "signatures/cache.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "pcre2_utils/pcre2_utils.hpp"
#include "pcre2_utils/quick.hpp"
#include "utils/base64.hpp"
#include "utils/digest.hpp"
#include "utils/inflate.hpp"
#include "utils/text.hpp"
#include "utils/utils.hpp"

namespace signatures::cache {

namespace {

constexpr std::string_view TARGET = "signatures::cache";
constexpr int ZLIB_LEVEL = 6;
constexpr std::size_t ZLIB_CHUNK = 64 * 1024;
// zlib counts input in uInt; larger texts are fed in pieces of this size.
constexpr std::size_t ZLIB_MAX_FEED = std::size_t{1} << 30;
// Marks a cache key without a database line; it must be tested before the value is used as an
// index.
constexpr std::size_t NO_LINE = SIZE_MAX;

// The database line each cache key is taken from; _DeMapper has none.
constexpr std::array<std::size_t, CACHE_LIST_COUNT> CACHE_KEY_LINES = [] {
    std::array<std::size_t, CACHE_LIST_COUNT> lines{};
    for (std::size_t k = 0; k < CACHE_LIST_COUNT; ++k) {
        lines[k] = NO_LINE;
        for (std::size_t line = 0; line < loader::LIST_COUNT; ++line) {
            if (loader::LIST_NAMES[line] == CACHE_LIST_KEYS[k]) lines[k] = line;
        }
    }
    return lines;
}();
// A key spelled differently from its database name would stay at NO_LINE, raise this count to two
// and stop the build.
static_assert(std::count(CACHE_KEY_LINES.begin(), CACHE_KEY_LINES.end(), NO_LINE) == 1,
              "every database list has a cache key");

// The length counts bytes, not characters, and the content is written raw without escaping. A
// reader must therefore go by the length, since the text may itself hold quotes or semicolons.
void append_string(std::string& out, std::string_view s) {
    out += fmt::format("s:{}:\"", s.size());
    out += s;
    out += "\";";
}

void append_int(std::string& out, std::uint64_t v) { out += fmt::format("i:{};", v); }

// Gives at least one piece, and a final line feed opens an empty last one: "a\n" yields "a" and
// "". The pieces are views into the argument and must not outlive it.
std::vector<std::string_view> split_lf(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) break;
        pieces.push_back(text.substr(start, lf - start));
        start = lf + 1;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

// The database text's own line cut: CR LF ends a line too, and a final line feed
// does not open an empty line.
std::vector<std::string_view> database_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        const std::size_t next = (lf == std::string_view::npos) ? text.size() : lf + 1;
        std::size_t end = (lf == std::string_view::npos) ? text.size() : lf;
        // The end > start test keeps the look-back inside the current line. A carriage return at
        // the very end of the text, with no line feed after it, stays part of the line.
        if (lf != std::string_view::npos && end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = next;
    }
    return lines;
}

// Pairs the two texts by line position and ignores the surplus lines of the longer one. Names
// "5\n7" with ids "x\n" give a:1:{i:5;s:1:"x";}, because the second id is empty and its pair is
// skipped. The body is built first since the count in front is known only after the skipping.
std::string mnemo_hash_input(std::string_view names_text, std::string_view ids_text) {
    const auto names = split_lf(names_text);
    const auto ids = split_lf(ids_text);
    std::string body;
    std::size_t added = 0;
    for (std::size_t i = 0; i < std::min(names.size(), ids.size()); ++i) {
        const auto name = utils::trim_unicode_whitespace(names[i]);
        const auto id = utils::trim_unicode_whitespace(ids[i]);
        if (name.empty() || id.empty()) continue;
        body += "i:";
        body += name;
        body += ';';
        append_string(body, id);
        ++added;
    }
    return fmt::format("a:{}:{{{}}}", added, body);
}

// zlib leaves msg null for some failures; the generic text for the return code then stands in.
std::string zlib_message(const z_stream& zs, int rc) {
    return zs.msg != nullptr ? std::string(zs.msg) : std::string(zError(rc));
}

// Releases the deflate state on every return path, so it is created only once deflateInit has
// succeeded.
struct DeflateEnd {
    z_stream* zs;
    ~DeflateEnd() { deflateEnd(zs); }
};

std::expected<std::string, Error> zlib_compress(std::string_view text) {
    z_stream zs{};
    if (int rc = deflateInit(&zs, ZLIB_LEVEL); rc != Z_OK) {
        return std::unexpected(Error{.kind = Error::Kind::Compress, .detail = zlib_message(zs, rc)});
    }
    DeflateEnd end{&zs};
    std::string out;
    char buf[ZLIB_CHUNK];
    // Runs deflate until it leaves room in the buffer, because a completely filled buffer may mean
    // that more output is waiting. If the output ended exactly at the buffer's edge, the extra
    // call adds nothing and reports Z_BUF_ERROR, which is harmless while feeding; that is why the
    // feed loop checks for Z_STREAM_ERROR alone.
    auto drain = [&](int flush) {
        int rc = Z_OK;
        do {
            zs.next_out = reinterpret_cast<Bytef*>(buf);
            zs.avail_out = sizeof buf;
            rc = deflate(&zs, flush);
            if (rc == Z_STREAM_ERROR) return rc;
            out.append(buf, sizeof buf - zs.avail_out);
        } while (zs.avail_out == 0 && rc != Z_STREAM_END);
        return rc;
    };

    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t feed = std::min(text.size() - pos, ZLIB_MAX_FEED);
        // The cast only satisfies zlib's non-const pointer type; deflate does not write to its
        // input.
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + pos));
        zs.avail_in = static_cast<uInt>(feed);
        if (int rc = drain(Z_NO_FLUSH); rc == Z_STREAM_ERROR) {
            return std::unexpected(Error{.kind = Error::Kind::Compress, .detail = zlib_message(zs, rc)});
        }
        // The whole piece can be counted as used, since drain returns without error only when
        // deflate had output space left, which means it took all its input.
        pos += feed;
    }
    // Only Z_STREAM_END shows that the final block and checksum were written. An empty text skips
    // the loop above and still gets a valid stream here.
    if (int rc = drain(Z_FINISH); rc != Z_STREAM_END) {
        return std::unexpected(Error{.kind = Error::Kind::FinishCompress, .detail = zlib_message(zs, rc)});
    }
    return out;
}

// The whole zlib stream, or none when the bytes are not one (bad header or data,
// truncated). Bytes after the stream's end are ignored.
std::optional<std::string> zlib_decompress(std::string_view bytes) {
    std::string out;
    const auto r = utils::inflate::inflate_into(out, bytes, {.format = utils::inflate::Format::Zlib, .step = ZLIB_CHUNK});
    if (r.status != utils::inflate::Status::Done) return std::nullopt;
    return out;
}

// Accepts nothing but a complete decimal number: an empty text, a sign, trailing characters as in
// "12a" or a value above 64 bits gives none.
std::optional<std::uint64_t> parse_decimal(std::string_view digits) {
    std::uint64_t v = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return v;
}

// A UTF-8 continuation byte has the top bits 10, so a cut in front of one would split a character.
// For "é" (C3 A9) offset 1 is refused, while offsets 0 and 2 pass, the end of the text counting as
// a boundary.
bool is_char_boundary(std::string_view s, std::size_t at) {
    return at >= s.size() || (static_cast<unsigned char>(s[at]) & 0xC0) != 0x80;
}

// Group 1 is the item's index and group 2 its declared byte length. The match ends just behind the
// opening quote, so its end is where the item's content starts.
constexpr std::string_view IDX_PATTERN = R"(i:(\d+);s:(\d+):")";

// Compiled once per process, without options or JIT; shared read-only afterwards.
const std::expected<pcre2_utils::Pcre2Code, pcre2_utils::CompileError>& idx_regex() {
    static const auto IDX_REGEX = pcre2_utils::Pcre2Code::create(IDX_PATTERN, false, false, false, false);
    return IDX_REGEX;
}

}  // namespace

CacheData CacheData::from_optimized(const loader::OptimizedPatterns& optimized) {
    CacheData data;
    for (std::size_t k = 0; k < CACHE_LIST_COUNT; ++k) {
        // Without the test, the key that has no line would index far beyond the lists; its own
        // list simply stays empty.
        if (CACHE_KEY_LINES[k] != NO_LINE) data.lists[k] = optimized.lists[CACHE_KEY_LINES[k]];
    }
    return data;
}

// One list holding "~ab" under _SusDB becomes s:6:"_SusDB";a:1:{i:0;s:3:"~ab";}. This is a key and
// value for the outer array, not a complete document by itself.
std::string serialize_string_array(std::string_view key, const std::vector<std::string>& items) {
    std::string out;
    append_string(out, key);
    out += fmt::format("a:{}:{{", items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        append_int(out, i);
        append_string(out, items[i]);
    }
    out += '}';
    return out;
}

std::string serialize_cache_data(const CacheData& data) {
    // The five extra entries are _Mnemo, sig_db_meta_info, count, count_susp and hash, 18 in all.
    // Adding or removing an entry below means changing this number too.
    constexpr std::size_t ENTRY_COUNT = CACHE_LIST_COUNT + 5;
    std::string out = fmt::format("a:{}:{{", ENTRY_COUNT);
    for (std::size_t k = 0; k < CACHE_LIST_COUNT; ++k) {
        out += serialize_string_array(CACHE_LIST_KEYS[k], data.lists[k]);
    }

    // Sorting by id makes the output independent of the order in which mnemo is iterated, and
    // taking the count from the sorted map keeps it equal to the entries written.
    const std::map<std::uint64_t, std::string_view> ordered(data.mnemo.begin(), data.mnemo.end());
    append_string(out, "_Mnemo");
    out += fmt::format("a:{}:{{", ordered.size());
    for (const auto& [id, name] : ordered) {
        append_int(out, id);
        append_string(out, name);
    }
    out += '}';

    append_string(out, "sig_db_meta_info");
    out += "a:2:{";
    append_string(out, "version");
    append_string(out, data.meta.version);
    append_string(out, "build_date");
    append_string(out, data.meta.build_date);
    out += '}';

    append_string(out, "count");
    append_int(out, data.count);
    append_string(out, "count_susp");
    append_int(out, data.count_susp);
    // The reader looks for exactly this length, whatever the hash field holds.
    append_string(out, "hash");
    out += "s:64:\"";
    // A SHA-256 in hex, as compute_cache_hash returns it, fills the 64 bytes exactly; any other
    // length would contradict the fixed prefix.
    out += data.hash;
    out += "\";";
    out += '}';
    return out;
}

// The file is touched only after compression has succeeded, so a compression error leaves an
// existing cache as it was.
std::expected<void, Error> write_cache_file(const std::filesystem::path& path, const CacheData& data) {
    const std::string text = serialize_cache_data(data);
    // Index 2 is _FlexDBShe, so the logged figure is the size of that list alone.
    logging::debug(TARGET, "Serialized cache data: {} bytes, {} patterns", text.size(), data.lists[2].size());

    auto compressed = zlib_compress(text);
    if (!compressed) return std::unexpected(std::move(compressed.error()));
    logging::debug(TARGET, "Compressed cache: {} bytes", compressed->size());

    const std::string encoded = utils::base64::encode(*compressed);
    // The temporary file gets the final mode before the rename, so the permission
    // step cannot fail apart from the write.
    if (auto written = utils::atomic_write(path, encoded, 0644); !written) {
        return std::unexpected(Error{.kind = Error::Kind::WriteCache, .path = path, .os = written.error()});
    }
    logging::info(TARGET, "Cache written to {}: {} bytes", utils::quoted(path.string()), encoded.size());
    return {};
}

void delete_cache_silently(const std::filesystem::path& path) {
    // unlink, not remove(): a directory at the cache path is never taken away.
    if (::unlink(path.c_str()) != 0) {
        // errno is captured first, because the quoting and logging that follow may overwrite it.
        const std::error_code ec(errno, std::system_category());
        logging::debug(TARGET, "Failed to delete cache file {}: {}", utils::quoted(path.string()), ec.message());
    }
}

// Whitespace around a name or id and pairs with an empty side do not affect the result, as
// mnemo_hash_input drops them.
std::string compute_mnemo_hash_from_raw(std::string_view names_text, std::string_view ids_text) {
    return utils::sha256_hex(mnemo_hash_input(names_text, ids_text));
}

// SHA-256 (hex) of the names/ids text of compute_mnemo_hash_from_raw followed by the
// pattern lines 0..11 present in the database text, as they stand (still base64),
// serialised like a cache list: `a:N:{i:0;s:len:"line";...}`. The lengths make the
// concatenation unambiguous and N tells a missing line from an empty one.
std::string compute_cache_hash(const loader::DecodedDatabase& decoded) {
    // Names how the loader reads list entries into cached patterns, so that a cache
    // written under an earlier reading (delimited entries taken as bare bodies) no
    // longer matches and is regenerated once. Change it whenever that reading changes.
    constexpr std::string_view ENTRY_READING = "entries:delimited-form;";
    std::string input(ENTRY_READING);
    input += mnemo_hash_input(decoded.names_text, decoded.ids_text);
    auto lines = database_lines(decoded.text);
    // The minimum keeps resize from padding a short text with empty lines: five lines give a:5,
    // not a:12 with seven empty strings.
    lines.resize(std::min(lines.size(), loader::LIST_COUNT));
    input += fmt::format("a:{}:{{", lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        append_int(input, i);
        append_string(input, lines[i]);
    }
    input += '}';
    return utils::sha256_hex(input);
}

std::expected<std::string, Error> decode_cache_bytes(std::string_view file_bytes) {
    auto compressed = utils::base64::decode_strict(file_bytes);
    if (!compressed) return std::unexpected(Error{.kind = Error::Kind::CacheBase64});
    auto text = zlib_decompress(*compressed);
    // Bad zlib data and text that is not UTF-8 share one error kind, so a caller cannot tell them
    // apart by it.
    if (!text || !utils::is_valid_utf8(*text)) {
        return std::unexpected(Error{.kind = Error::Kind::CacheInflate});
    }
    return std::move(*text);
}

std::expected<std::vector<std::string>, Error> extract_php_array(std::string_view text, std::string_view key) {
    // The key is escaped so that it matches literally. Group 1 captures the item count, and the
    // match ends just behind the opening brace.
    const std::string header = "s:\\d+:\"" + pcre2_utils::quick::escape(key) + "\";a:(\\d+):\\{";
    auto found = pcre2_utils::quick::captures_with_offsets(header, text);
    if (!found || found->offsets.size() < 2 || !found->offsets[0] || !found->offsets[1]) {
        return std::unexpected(Error{.kind = Error::Kind::ArrayNotFound, .detail = std::string(key)});
    }
    const auto [count_start, count_end] = *found->offsets[1];
    const auto expected = parse_decimal(text.substr(count_start, count_end - count_start));
    if (!expected || *expected == 0) return std::vector<std::string>{};

    const auto& idx = idx_regex();
    if (!idx) return std::unexpected(Error{.kind = Error::Kind::IdxPattern, .detail = idx.error().to_string()});
    // Each thread reuses its own match context between calls, while the compiled pattern is shared
    // by all threads.
    thread_local pcre2_utils::Pcre2MatchContext ctx = pcre2_utils::Pcre2MatchContext::for_deobfuscation();

    // All offsets from here on are relative to this view, which starts at the first item.
    const std::string_view rest = text.substr(found->offsets[0]->second);
    std::vector<std::string> items;
    std::size_t offset = 0;
    // The declared count is only an upper limit and reserves no memory; the loop also stops when
    // the text runs out.
    while (items.size() < *expected && offset < rest.size()) {
        auto m = idx->captures_with_offsets_at(ctx, rest, offset);
        // An unanchored search that fails from here fails from every later offset
        // too, so stepping one byte on would only rescan the rest again and again.
        if (!m || !*m) break;
        const auto& offsets = (*m)->offsets;
        const std::size_t item_start = offsets[0]->second;
        std::size_t declared = 0;
        if (offsets.size() > 2 && offsets[2]) {
            const auto [len_start, len_end] = *offsets[2];
            declared = parse_decimal(rest.substr(len_start, len_end - len_start)).value_or(0);
        }
        // Subtracting from the remaining size avoids item_start + declared, which could wrap for a
        // huge declared length. For i:0;s:3:"~ab";} the content starts at 9 of 15 bytes, so 3 fits
        // into 6 and leaves 3 for the closing quote and semicolon; item_end is 12.
        const bool fits = declared <= rest.size() - item_start && rest.size() - item_start - declared >= 2;
        const std::size_t item_end = fits ? item_start + declared : 0;
        // fits must be tested first, since it is what keeps the two index reads inside the text.
        if (fits && is_char_boundary(rest, item_start) && is_char_boundary(rest, item_end) &&
            rest[item_end] == '"' && rest[item_end + 1] == ';') {
            if (declared > 2 && rest[item_start] == '~') {
                items.emplace_back(rest.substr(item_start, declared));
            }
            // Jumping over the whole item, kept or not, stops content that looks like an item
            // header from being read as one.
            offset = item_end + 2;
        } else {
            // When the length does not lead to a closing quote and semicolon, the search resumes
            // inside the content, just behind the opening quote. The offset grows in either case,
            // which guarantees that the loop ends.
            offset = item_start > offset ? item_start : offset + 1;
        }
    }
    logging::debug(TARGET, "Extracted {} patterns from array {} (expected {})", items.size(), key, *expected);
    return items;
}

}  // namespace signatures::cache

namespace signatures::loader {

// Works on the path's text without looking at the disk, and keeps the cache in the database's own
// directory.
std::filesystem::path cache_path_for(const std::filesystem::path& database_path) {
    std::filesystem::path path = database_path;
    // "dir/" names the file "dir", as the path "dir" would.
    if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    // Only the last extension is replaced: "sig.db" becomes "sig.cache.db" and "a.b.db" becomes
    // "a.b.cache.db". A dot at position 0 starts a hidden name, not an extension, so ".sig"
    // becomes ".sig.cache.db".
    if (dot != std::string::npos && dot > 0) {
        name.resize(dot + 1);
        name += "cache.db";
    } else {
        name += ".cache.db";
    }
    path.replace_filename(name);
    return path;
}

}  // namespace signatures::loader
