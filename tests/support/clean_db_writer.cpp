/*
 * Writes the cleaner's signature database as tab-separated text, then wraps it either in the
 * scanner database's layers for a file or in plain base64 for inline use.
 */
#include "support/clean_db_writer.hpp"

#include "support/files.hpp"
#include "support/signature_db_writer.hpp"
#include "utils/base64.hpp"

namespace support {

std::string clean_db_text(const std::vector<CleanDbLine>& lines) {
    std::string out;
    for (const CleanDbLine& l : lines) {
        // Every entry holds tabs, so out is empty only before the first one, and no line feed ends
        // the text.
        if (!out.empty()) out += '\n';
        out += l.id + "\t" + l.mask + "\t" + l.type + "\t" + l.pattern;
        // An absent replacement leaves four fields, an empty one makes five.
        if (l.replacement) out += "\t" + *l.replacement;
    }
    return out;
}

std::string clean_db_metadata_line(std::string_view json) {
    return "System-Data\t\t0\t" + std::string(json);
}

std::string clean_db_file_bytes(std::string_view text) {
    // The scanner's database wraps its text in the same layers.
    return scramble_database_text(text);
}

void write_clean_database_file(const std::filesystem::path& path, std::string_view text) {
    write_file(path, clean_db_file_bytes(text));
}

std::string clean_db_inline(std::string_view text) { return utils::base64::encode(text); }

}  // namespace support
