/*
 * Builds signature database and cache files from plain specs. A DatabaseSpec becomes numbered
 * base64 lines in database_text(), scramble_database_text() wraps that text in the outer layers,
 * and write_database_file() stores the result. Cache files take a separate, shorter path through
 * make_cache_file().
 */
#include "support/signature_db_writer.hpp"

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "support/deflate.hpp"
#include "utils/base64.hpp"

namespace support {

namespace {

std::string join_lines(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += '\n';
        out += items[i];
    }
    return out;
}

char rot13(char c) {
    if ((c >= 'a' && c <= 'm') || (c >= 'A' && c <= 'M')) return static_cast<char>(c + 13);
    if ((c >= 'n' && c <= 'z') || (c >= 'N' && c <= 'Z')) return static_cast<char>(c - 13);
    return c;
}

}  // namespace

// The trailing line feed makes {"a"} encode "a\n", which splits at line feeds into two pieces, the
// second empty.
std::string encode_list_line(const std::vector<std::string>& entries) {
    if (entries.empty()) return {};
    return utils::base64::encode(join_lines(entries) + "\n");
}

std::string encode_text_line(std::string_view text) {
    return utils::base64::encode(text);
}

// A line's number is its position here, so the order of the pushes is the format: lists 0 to 11,
// filler 12 and 13, then names, ids and metadata.
std::string database_text(const DatabaseSpec& spec) {
    std::vector<std::string> lines;
    for (const auto& list : spec.lists) lines.push_back(encode_list_line(list));
    lines.push_back(encode_text_line(""));
    lines.push_back(encode_text_line(""));
    lines.push_back(encode_text_line(join_lines(spec.names)));
    lines.push_back(encode_text_line(join_lines(spec.ids)));
    lines.push_back(spec.metadata_json ? encode_text_line(*spec.metadata_json) : std::string());
    lines.resize(spec.line_count);

    std::string text = join_lines(lines);
    if (!lines.empty() && lines.back().empty()) text += '\n';
    return text;
}

std::string scramble_database_text(std::string_view text) {
    std::string layered = utils::base64::encode(support::deflate_bytes(text, {.window_bits = -15}));
    // Digits, "+", "/" and "=" pass through unchanged; the reversal then moves any padding to the
    // front.
    std::transform(layered.begin(), layered.end(), layered.begin(), rot13);
    // Base64 is ASCII, so reversing bytes reverses the scalar values.
    std::reverse(layered.begin(), layered.end());
    return layered;
}

std::string make_database_file(const DatabaseSpec& spec) {
    return scramble_database_text(database_text(spec));
}

void write_database_file(const std::filesystem::path& path, const DatabaseSpec& spec) {
    const std::string bytes = make_database_file(spec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing first flushes the buffer, so the check below also catches a failed final write.
    out.close();
    if (!out) ADD_FAILURE() << "could not write database file " << path;
}

std::string make_cache_file(std::string_view serialized_text) {
    return utils::base64::encode(support::deflate_bytes(serialized_text, {.window_bits = 15}));
}

}  // namespace support
