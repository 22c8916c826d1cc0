/*
 * Converts between raw bytes and UTF-8 text that carries one byte per character, and decodes
 * base64 in up to three attempts, each run only when the one before it failed.
 */
#include "deobfuscator/helpers/decode_ops.hpp"

#include <cstddef>

#include "utils/base64.hpp"
#include "utils/text.hpp"

namespace deobfuscator::helpers::decode_ops {

namespace {

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

}  // namespace

std::string byte_view(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    // The loop ends because next_code_point moves pos past the character it read.
    while (pos < text.size()) {
        const char32_t cp = utils::next_code_point(text, pos);
        out.push_back(static_cast<char>(static_cast<unsigned char>(cp & 0xFF)));
    }
    return out;
}

std::string latin1_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        // Where char is signed, bytes from 80 up are negative and would pass the ASCII test below
        // without this cast.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out.push_back(c);
        } else {
            // Two-byte UTF-8: E9 gives C3 (top two bits), then A9 (low six bits).
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

std::string bytes_to_latin1(std::string_view bytes) {
    // One invalid byte switches the whole input: C3 A9 FF becomes three characters, not U+00E9
    // plus one.
    if (utils::is_valid_utf8(bytes)) return std::string(bytes);
    return latin1_text(bytes);
}

std::optional<std::string> decode_base64_bytes(std::string_view text) {
    if (auto decoded = utils::base64::decode_strict(text)) return decoded;

    std::string kept;
    kept.reserve(text.size());
    for (const char c : text) {
        if (is_base64_char(c)) kept.push_back(c);
    }
    if (kept.empty()) return std::nullopt;
    if (auto decoded = utils::base64::decode_strict(kept)) return decoded;

    // Payloads are often cut or copied without their padding.
    while (!kept.empty() && kept.back() == '=') kept.pop_back();
    if (kept.size() % 4 == 0) return std::nullopt;
    // Fills the last group of four: 6 characters get two '=', 7 get one. A remainder of zero has
    // already returned, since it would add four.
    kept.append(4 - kept.size() % 4, '=');
    return utils::base64::decode_strict(kept);
}

}  // namespace deobfuscator::helpers::decode_ops
