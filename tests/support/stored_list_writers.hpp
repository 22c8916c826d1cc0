#pragma once
// Writers for the operator's stored lists and the agent's merged configuration, the
// files the scanner only reads: the whitelist database, the ignore-hash list, the
// ignore-path list and the merged configuration file. Header-only and free of
// GoogleTest, so that the fuzz harnesses (which check that what these write reads
// back the same) and the seed writer share them with the tests.
//
//   const std::string db = support::whitelist_db_of({std::string(20, '\x01')});
//   const std::string text = support::merged_config_of({{"MALWARE_SCANNING", {{"k", "v"}}}});
//
// Each writer states what it can represent; `*_writable` says whether an item is
// such, and a writer given anything else leaves it out. Pure functions.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/base64.hpp"
#include "utils/text.hpp"

namespace support {

// The whitelist database holding the given raw 20-byte digests (other sizes are left
// out, duplicates kept once), bucketed by first byte and sorted, then `trailing`.
inline std::string whitelist_db_of(std::vector<std::string> digests, std::string_view trailing = {}) {
    std::erase_if(digests, [](const std::string& d) { return d.size() != 20; });
    // std::string compares as unsigned bytes, the file's order.
    std::sort(digests.begin(), digests.end());
    digests.erase(std::unique(digests.begin(), digests.end()), digests.end());
    std::array<std::uint32_t, 256> lengths{};
    std::array<std::string, 256> buckets;
    for (const std::string& d : digests) {
        const auto first = static_cast<unsigned char>(d[0]);
        buckets[first] += d;
        lengths[first] += 20;
    }
    std::string out;
    for (const std::uint32_t len : lengths) {
        for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((len >> shift) & 0xFF));
    }
    for (const std::string& b : buckets) out += b;
    out.append(trailing);
    return out;
}

// An ignore-hash entry the list can carry: UTF-8 on one line, not blank, not a
// comment, without white space around it.
inline bool ignore_hash_writable(std::string_view entry) {
    return !entry.empty() && entry.front() != '#' && entry.find('\n') == std::string_view::npos &&
           utils::is_valid_utf8(entry) && utils::trim_unicode_whitespace(entry) == entry;
}

// The ignore-hash list: a comment, then each writable entry on its own line, with a
// blank line and a CR LF line end among them as the agent's files have.
inline std::string ignore_hash_list_of(const std::vector<std::string>& entries) {
    std::string out = "# ignored digests\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!ignore_hash_writable(entries[i])) continue;
        out += entries[i];
        out += i % 3 == 1 ? "\r\n" : "\n";
        if (i % 4 == 2) out += "\n";
    }
    return out;
}

// An ignore-path entry the list can carry: any non-empty bytes without a NUL (no
// file name holds one).
inline bool ignore_path_writable(std::string_view path) {
    return !path.empty() && path.find('\0') == std::string_view::npos;
}

// The ignore-path list: each writable path base64-encoded on its own line.
inline std::string ignore_path_list_of(const std::vector<std::string>& paths) {
    std::string out;
    for (const std::string& path : paths) {
        if (!ignore_path_writable(path)) continue;
        out += utils::base64::encode(path);
        out += '\n';
    }
    return out;
}

struct ConfigSection {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;  // key, value
};

// A section name the file can carry: UTF-8 on one line, without blanks or white
// space around it, not a comment.
inline bool config_section_writable(std::string_view name) {
    return !name.empty() && name.front() != '#' && name.find_first_of(" \n") == std::string_view::npos &&
           utils::is_valid_utf8(name) && utils::trim_unicode_whitespace(name) == name;
}

// A key: UTF-8 on one line, without a colon or white space around it, not a comment.
inline bool config_key_writable(std::string_view key) {
    return !key.empty() && key.front() != '#' && key.find_first_of(":\n") == std::string_view::npos &&
           utils::is_valid_utf8(key) && utils::trim_unicode_whitespace(key) == key;
}

// A value: UTF-8 on one line that neither starts nor ends with a quote (the reader
// takes quotes off both ends). It is written quoted, so white space and colons in it
// are kept, and so is an empty value.
inline bool config_value_writable(std::string_view value) {
    const auto is_quote = [](char c) { return c == '\'' || c == '"'; };
    return value.find('\n') == std::string_view::npos && utils::is_valid_utf8(value) &&
           (value.empty() || (!is_quote(value.front()) && !is_quote(value.back())));
}

// The merged configuration: "NAME:" lines, each followed by its indented
// "key: \"value\"" lines; a comment opens the file. Sections, keys and values that are
// not writable are left out.
inline std::string merged_config_of(const std::vector<ConfigSection>& sections) {
    std::string out = "# merged by the agent\n";
    for (const ConfigSection& section : sections) {
        if (!config_section_writable(section.name)) continue;
        out += section.name + ":\n";
        for (const auto& [key, value] : section.entries) {
            if (!config_key_writable(key) || !config_value_writable(value)) continue;
            out += "  " + key + ": \"" + value + "\"\n";
        }
    }
    return out;
}

}  // namespace support
