#pragma once
// Writers for the signature database file and its cache file, so tests can make
// the inputs the loader reads (the programs themselves never write a database).
//
//   support::DatabaseSpec spec;
//   spec.lists[2] = {"eval\\(", "base64_decode"};
//   spec.names = {"Backdoor.A"};
//   spec.ids = {"1f"};
//   support::write_database_file(dir / "sigs.db", spec);
//
// All functions are pure apart from the file and directory writers; failures of
// those are reported as GoogleTest failures (the caller's test fails).

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace support {

// Base64 (strict, padded) of the entries joined by "\n" with a trailing "\n": one
// entry gives a one-entry list whose line counts 2. No entries give an empty line
// (an empty list counting 0).
std::string encode_list_line(const std::vector<std::string>& entries);

// Base64 of arbitrary text (names, ids and metadata lines).
std::string encode_text_line(std::string_view text);

// The database lines of the signature lists fixtures fill most.
namespace db_line {
inline constexpr std::size_t FLEX = 2;  // _FlexDBShe: PHP malware
inline constexpr std::size_t EXCEPT = 5;  // _ExceptFlex: exception signatures
inline constexpr std::size_t ADWARE = 6;
inline constexpr std::size_t PHISHING = 7;
inline constexpr std::size_t JS = 8;  // _JSVirSig
inline constexpr std::size_t SUS = 10;  // _SusDB: suspicious
}  // namespace db_line

// Contents that the usual fixture patterns match: eval\(\$_POST on FLEX,
// shell_exec\( on SUS, adserver\.example on ADWARE, document\.write\(unescape on JS.
namespace samples {
inline constexpr std::string_view CLEAN_PHP = "<?php echo 'hello'; ?>";  // matched by none of them
inline constexpr std::string_view PHP_MALWARE = "<?php @eval($_POST['cmd']); ?>";
inline constexpr std::string_view PHP_SUSPICIOUS = "<?php $f = 'x'; shell_exec($f); ?>";
inline constexpr std::string_view HTML_ADWARE = "<html><script src=\"http://adserver.example/a.js\"></script></html>";
inline constexpr std::string_view JS_MALWARE = "var a = 1; document.write(unescape('%3Cscript%3E'));";
}  // namespace samples

struct DatabaseSpec {
    // Pattern list bodies in database line order (0.._CronDB at 11).
    std::array<std::vector<std::string>, 12> lists;
    std::vector<std::string> names;  // line 14, joined by "\n"
    std::vector<std::string> ids;    // line 15, joined by "\n"
    std::optional<std::string> metadata_json;  // line 16; absent: an empty line
    // Only the first line_count lines are emitted; lines past 16 are empty.
    std::size_t line_count = 17;
};

// The plain database text: lines joined by "\n". Lines 12 and 13 are filler
// (encode_text_line("")). When the last emitted line is empty a final "\n" is added,
// since a trailing line feed does not open a line: the text keeps exactly
// line_count lines.
std::string database_text(const DatabaseSpec& spec);

// The file layers over a database text, inverse to the loader's reading: raw
// DEFLATE (no header), strict base64, ROT13 of ASCII letters, reversal.
std::string scramble_database_text(std::string_view text);

std::string make_database_file(const DatabaseSpec& spec);
void write_database_file(const std::filesystem::path& path, const DatabaseSpec& spec);

// zlib stream (level 6) then base64, the cache file's layers, for crafting valid and
// malformed caches by hand. No trailing line feed.
std::string make_cache_file(std::string_view serialized_text);

}  // namespace support
