// The files an operator's agent or an earlier scan leaves for the scanner to read: the
// merged configuration, the whitelist database, the ignore-hash and ignore-path
// lists and the re-scan cache's records. Each harness reads the bytes as the file,
// then writes what it can carry with the writer of tests/support (the product's own
// serialiser for the cache records) and checks that it reads back the same.

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/harness.hpp"
#include "malvex/cli.hpp"
#include "quickmarkscan/record.hpp"
#include "support/stored_list_writers.hpp"
#include "utils/hex.hpp"
#include "utils/text.hpp"
#include "whitelist/ignore_lists.hpp"
#include "whitelist/whitelist_db.hpp"

namespace fuzz {

namespace {

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    for (std::size_t start = 0; start <= text.size();) {
        const auto end = std::min(text.find(separator, start), text.size());
        pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

}  // namespace

// The input is the file; its NUL-separated pieces, taken three at a time, are also
// (section, key, value) entries that the writer's file must give back, the first
// entry of a key winning as the reader promises.
int merged_config(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = as_text(data, size);
    const auto& path = scratch_file("list", text);
    const auto pieces = split(text, '\0');
    std::vector<std::pair<std::string, std::string>> queries = {
        {"MALWARE_SCANNING", "resident_cloudscan_timeout"}, {"MALWARE_SCAN_INTENSITY", "io_pacing"}};
    if (pieces.size() >= 2) queries.emplace_back(pieces[0], pieces[1]);
    for (const auto& [section, key] : queries) {
        const auto value = cli::read_vdxp_config_from(path, section, key);
        if (!value) continue;
        require(value->find('\n') == std::string::npos, "a configuration value stays on its line");
        require(utils::is_valid_utf8(*value), "a configuration value is UTF-8");
    }

    std::vector<support::ConfigSection> sections;
    std::map<std::pair<std::string, std::string>, std::string> expected;
    for (std::size_t i = 0; i + 2 < pieces.size() && sections.size() < 64; i += 3) {
        const std::string& name = pieces[i];
        const std::string& key = pieces[i + 1];
        const std::string& value = pieces[i + 2];
        if (!support::config_section_writable(name) || !support::config_key_writable(key) ||
            !support::config_value_writable(value)) {
            continue;
        }
        if (sections.empty() || sections.back().name != name) sections.push_back({name, {}});
        sections.back().entries.emplace_back(key, value);
        expected.emplace(std::pair{name, key}, value);
    }
    if (expected.empty()) return 0;
    const auto& written = scratch_file("list", support::merged_config_of(sections));
    for (const auto& [where, value] : expected) {
        const auto read = cli::read_vdxp_config_from(written, where.first, where.second);
        require(read == value, "a written configuration value reads back");
    }
    return 0;
}

// The input is the database file; its 20-byte pieces are also digests that a database
// written by the writer must hold, and nothing else.
int whitelist_db(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = as_text(data, size);
    const auto loaded = whitelist::WhitelistDb::load(scratch_file("list", bytes));
    const std::size_t body = size > whitelist::WHITELIST_HEADER_BYTES ? size - whitelist::WHITELIST_HEADER_BYTES : 0;
    std::uint64_t promised = 0;
    for (std::size_t i = 0; i < whitelist::WHITELIST_BUCKETS && (i + 1) * 4 <= size; ++i) {
        for (std::size_t b = 0; b < 4; ++b) {
            promised += static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i * 4 + b])) << (8 * b);
        }
    }
    // A file fails exactly when it is shorter than its header or than the buckets it
    // promises; the memory a load keeps is never more than the file.
    require(loaded.has_value() == (size >= whitelist::WHITELIST_HEADER_BYTES && promised <= body),
            "a whitelist loads exactly when the file holds its header and buckets");
    if (loaded) {
        std::size_t held = 0;
        for (std::size_t i = 0; i < whitelist::WHITELIST_BUCKETS; ++i) {
            const std::string_view bucket = loaded->buckets[i];
            held += bucket.size();
            const std::size_t records = bucket.size() / whitelist::WHITELIST_RECORD_BYTES;
            const auto record_at = [&](std::size_t r) {
                return bucket.substr(r * whitelist::WHITELIST_RECORD_BYTES, whitelist::WHITELIST_RECORD_BYTES);
            };
            bool sorted = true;
            for (std::size_t r = 1; r < records; ++r) sorted = sorted && !(record_at(r) < record_at(r - 1));
            // Only a record in its own, sorted bucket is promised to be found.
            for (std::size_t r = 0; sorted && r < records; ++r) {
                if (static_cast<unsigned char>(record_at(r)[0]) != i) continue;
                require(loaded->contains(utils::hex::encode_bytes(record_at(r))), "a stored record is found");
            }
        }
        require(held == promised, "the buckets hold what the header promised");
        require(loaded->count == body / whitelist::WHITELIST_RECORD_BYTES, "the record count follows the size");
        (void)loaded->contains(bytes.substr(0, 40));
    }

    std::vector<std::string> digests;
    for (std::size_t at = 0; at + whitelist::WHITELIST_RECORD_BYTES <= size && digests.size() < 512;
         at += whitelist::WHITELIST_RECORD_BYTES) {
        digests.emplace_back(bytes.substr(at, whitelist::WHITELIST_RECORD_BYTES));
    }
    const std::set<std::string> distinct(digests.begin(), digests.end());
    const auto written = whitelist::WhitelistDb::load(scratch_file("list", support::whitelist_db_of(digests, bytes.substr(0, 7))));
    require(written.has_value(), "a written whitelist loads");
    for (const std::string& digest : distinct) {
        require(written->contains(utils::hex::encode_bytes(digest)), "a written digest is found");
        std::string upper = utils::hex::encode_bytes(digest);
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        require(written->contains(upper), "a written digest is found in upper case");
        std::string other = digest;
        other[19] = static_cast<char>(other[19] ^ 1);
        if (!distinct.contains(other)) {
            require(!written->contains(utils::hex::encode_bytes(other)), "an unwritten digest is not found");
        }
    }
    return 0;
}

// The input is the list; its lines that the writer can carry must read back from the
// writer's list, and the list must hold nothing more.
int ignore_hashes(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = as_text(data, size);
    const auto lines = split(text, '\n');
    const auto loaded = whitelist::IgnoreHashList::load(scratch_file("list", text));
    bool all_utf8 = true;
    for (const std::string& line : lines) all_utf8 = all_utf8 && utils::is_valid_utf8(line);
    require(loaded.has_value() == all_utf8, "a list fails exactly when a line is not UTF-8");
    if (loaded) {
        for (const std::string& entry : loaded->hashes) {
            require(support::ignore_hash_writable(entry), "a loaded entry is a trimmed, uncommented line");
        }
    }

    std::set<std::string> expected;
    for (const std::string& line : lines) {
        if (support::ignore_hash_writable(line)) expected.insert(line);
    }
    const auto written = whitelist::IgnoreHashList::load(scratch_file("list", support::ignore_hash_list_of(lines)));
    require(written.has_value(), "a written ignore-hash list loads");
    require(written->size() == expected.size(), "a written ignore-hash list holds its entries only");
    for (const std::string& entry : expected) require(written->contains(entry), "a written ignore hash is found");
    return 0;
}

// The input is the list, read whole and cut at half its size; its lines, as paths,
// must be ignored (with everything under them) once the writer's list is read.
int ignore_paths(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = as_text(data, size);
    const auto& path = scratch_file("list", text);
    for (const std::size_t cap : {whitelist::IGNORE_PATHS_READ_CAP, size / 2}) {
        const auto loaded = whitelist::IgnorePathList::load_capped(path, cap);
        require(loaded.has_value(), "a readable ignore-path list loads");
        for (const std::string& entry : loaded->paths) {
            require(entry.find('\0') == std::string::npos, "no ignored path holds a NUL");
            require(loaded->contains(entry), "an ignored path is kept in its component form");
        }
    }

    std::vector<std::string> paths;
    for (std::string& line : split(text, '\n')) {
        if (paths.size() >= 64) break;
        // Destinations are absolute.
        if (support::ignore_path_writable(line) && line.front() == '/') paths.push_back(std::move(line));
    }
    if (paths.empty()) return 0;
    const auto written = whitelist::IgnorePathList::load(scratch_file("list", support::ignore_path_list_of(paths)));
    require(written.has_value(), "a written ignore-path list loads");
    for (const std::string& entry : paths) {
        require(written->contains(entry), "a written ignore path is held");
        require(written->is_ignored(entry), "a written ignore path is ignored");
        require(written->is_ignored(std::filesystem::path(entry) / "upload.php"), "a file under an ignored path is ignored");
    }
    return 0;
}

// The input is a stored value: it decodes to a whole record that serialises to the same
// bytes, or fails; a record with any identity round-trips through its bytes.
int rescan_record(const std::uint8_t* data, std::size_t size) {
    namespace record = quickmarkscan::record;
    const std::string_view bytes = as_text(data, size);
    const auto decoded = record::QuickmarkScanRecord::deserialize(bytes);
    if (!decoded) {
        require(size < record::HEADER_LEN ||
                    !quickmarkscan::verdict::verdict_from_byte(static_cast<std::uint8_t>(bytes[8])),
                "a record fails only when short or of an unknown verdict");
        return 0;
    }
    require(decoded->serialize() == bytes, "a decoded record serialises to its bytes");
    require(decoded->snippet.size() + record::HEADER_LEN + (decoded->identity ? record::IDENTITY_TRAILER_LEN : 0) ==
                size,
            "a record's snippet is the rest of its value");
    (void)decoded->signature_str();
    (void)decoded->snippet_str();

    record::QuickmarkScanRecord with_identity = *decoded;
    with_identity.identity = record::RecordIdentity{size * 0x9E3779B97F4A7C15ULL, bytes.empty() ? 0 : std::uint64_t{static_cast<unsigned char>(bytes[0])}};
    const auto again = record::QuickmarkScanRecord::deserialize(with_identity.serialize());
    require(again.has_value() && *again == with_identity, "a record with an identity reads back the same");
    std::string appended = "prefix";
    with_identity.serialize_into(appended, decoded->identity);
    require(std::string_view(appended).substr(6) == bytes, "serialize_into appends the record's bytes");
    return 0;
}

}  // namespace fuzz
