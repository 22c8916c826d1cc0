#pragma once
// Writers of the cleaner's input lists in their three forms, header-only so that the
// fuzz harnesses (which link no test framework) write the same lists as the tests:
//
//   const std::string csv = support::cleaner_csv_list({{"/var/www/a.php", 0}});
//
// Every form lists the entries as given; the cleaner reads a path once, so the
// entries should be distinct.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "purivo/input.hpp"
#include "utils/base64.hpp"

namespace support {

// One path a line, in base64 when asked (then any bytes survive the trim of a line).
inline std::string cleaner_plain_list(const std::vector<purivo::input::InputEntry>& entries, bool base64) {
    std::string out;
    for (const auto& entry : entries) out += (base64 ? utils::base64::encode(entry.path) : entry.path) + "\n";
    return out;
}

// A field of the scanner's CSV report: quoted, inner quotes doubled, only when it
// holds a comma, a quote, a CR or a LF.
inline std::string cleaner_csv_field(std::string_view field) {
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(field);
    std::string out = "\"";
    for (const char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// The scanner's CSV report rows: kind, path, an empty field, ctime, mtime, size,
// report time, signature id, hash, signature name, sha256.
inline std::string cleaner_csv_list(const std::vector<purivo::input::InputEntry>& entries) {
    std::string out;
    for (const auto& entry : entries) {
        out += std::string(purivo::input::KIND_SHORT_NAMES[entry.kind % purivo::input::KIND_COUNT]) + "," +
               cleaner_csv_field(entry.path) + ",,1700000000,-1,42,1700000100,7,0123456789abcdef,SMW-TST-7-x," +
               std::string(64, 'a') + "\n";
    }
    return out;
}

// A JSON string of UTF-8 text.
inline std::string cleaner_json_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The scanner's JSON report: an object of kind lists (long names), each kind once,
// in kind order; the entries of one kind keep their order.
inline std::string cleaner_json_list(const std::vector<purivo::input::InputEntry>& entries) {
    std::string out = "{";
    bool first_kind = true;
    for (std::uint8_t kind = 0; kind < purivo::input::KIND_COUNT; ++kind) {
        std::string items;
        for (const auto& entry : entries) {
            if (entry.kind != kind) continue;
            if (!items.empty()) items += ",";
            items += cleaner_json_string(entry.path);
        }
        if (items.empty()) continue;
        if (!first_kind) out += ",";
        first_kind = false;
        out += "\"" + std::string(purivo::input::KIND_NAMES[kind]) + "\":[" + items + "]";
    }
    return out + "}";
}

}  // namespace support
