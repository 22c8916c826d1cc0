#pragma once
// Writers for the cleaner's signature database, so tests can make the file and the
// inline form the cleaner reads (the programs never write either).
//
//   const std::string text = support::clean_db_text({
//       {.id = "PHP-BKDR-1-eval", .mask = "MENDRA_PHP", .type = "0", .pattern = R"(eval\(@<v>@\))"},
//   });
//   support::write_clean_database_file(dir / "clean.db", text);
//   const std::string inline_set = support::clean_db_inline(text);

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

struct CleanDbLine {
    std::string id;
    std::string mask;
    std::string type = "0";
    std::string pattern;
    std::optional<std::string> replacement;
};

// The TSV text: one line per entry, fields joined by tabs, lines by "\n".
std::string clean_db_text(const std::vector<CleanDbLine>& lines);
// The metadata line carrying `json` as its fourth field.
std::string clean_db_metadata_line(std::string_view json);

// The file layers over a signature text: raw DEFLATE, strict base64, ROT13 of ASCII
// letters, byte reversal.
std::string clean_db_file_bytes(std::string_view text);
void write_clean_database_file(const std::filesystem::path& path, std::string_view text);
// The inline form: strict base64 of the text.
std::string clean_db_inline(std::string_view text);

}  // namespace support
