/*
 * Converts bytes to base64 text and back, 24 bits at a time: three bytes on one side, four
 * characters on the other. Both public decoders share one routine, which scans the whole text for
 * the length of its data, then checks length and padding, and only then builds output. The mode
 * affects just two checks, the padding count and the spare bits.
 */
#include "utils/base64.hpp"

#include <array>
#include <cstdint>
#include <utility>

namespace utils::base64 {

namespace {

constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char PAD = '=';
constexpr std::int8_t NOT_IN_ALPHABET = -1;

// The inverse of ALPHABET, built at compile time and indexed by byte value: 'A' gives 0, '/' gives
// 63, and '=' stays NOT_IN_ALPHABET.
constexpr std::array<std::int8_t, 256> DECODE_TABLE = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(NOT_IN_ALPHABET);
    for (std::size_t i = 0; i < ALPHABET.size(); ++i) {
        table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}();

// Goes through unsigned char because plain char may be signed; a byte such as 0xFF would then
// sign-extend and overwrite the other bytes of its group.
std::uint32_t octet(char c) {
    return static_cast<unsigned char>(c);
}

// Only for characters already checked to be in the alphabet.
std::uint32_t sextet(char c) {
    return static_cast<std::uint32_t>(DECODE_TABLE[static_cast<unsigned char>(c)]);
}

enum class Mode { Strict, Lenient };

std::string invalid_symbol(unsigned char symbol, std::size_t offset) {
    return "Invalid symbol " + std::to_string(symbol) + ", offset " + std::to_string(offset) + ".";
}

std::expected<std::string, std::string> decode(std::string_view text, Mode mode) {
    // Find where the data ends; '=' may only follow it, never precede more data.
    std::size_t data_len = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Tested before the table lookup, which would reject '='. While data_len equals
        // text.size(), no padding has been seen.
        if (c == PAD) {
            if (data_len == text.size()) {
                data_len = i;
            }
            continue;
        }
        if (DECODE_TABLE[c] == NOT_IN_ALPHABET) {
            return std::unexpected(invalid_symbol(c, i));
        }
        if (data_len != text.size()) {
            // Data after padding: the first '=' is the misplaced symbol.
            return std::unexpected(invalid_symbol(static_cast<unsigned char>(PAD), data_len));
        }
    }
    const std::size_t rest = data_len % 4;
    if (rest == 1) {
        // Six bits cannot make a byte.
        return std::unexpected(std::string("Invalid input length."));
    }
    const std::size_t pad_len = text.size() - data_len;
    // The outer % 4 turns 4 into 0 for whole groups; a rest of 2 needs two '=' and a rest of 3
    // needs one. Empty text passes with no padding and decodes to an empty string.
    const std::size_t canonical_pad = (4 - rest) % 4;
    if (pad_len > canonical_pad || (mode == Mode::Strict && pad_len != canonical_pad)) {
        return std::unexpected(std::string("Invalid padding."));
    }

    std::string out;
    out.reserve(data_len / 4 * 3 + 2);
    std::size_t i = 0;
    for (; i + 4 <= data_len; i += 4) {
        // For example, "TWFu" has the values 19, 22, 5 and 46, which pack to 0x4D616E, the bytes
        // of "Man".
        const std::uint32_t group = sextet(text[i]) << 18 | sextet(text[i + 1]) << 12 |
                                    sextet(text[i + 2]) << 6 | sextet(text[i + 3]);
        out += static_cast<char>(group >> 16);
        out += static_cast<char>((group >> 8) & 0xFF);
        out += static_cast<char>(group & 0xFF);
    }
    if (rest != 0) {
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < rest; ++k) {
            group |= sextet(text[i + k]) << (18 - 6 * k);
        }
        // Two characters carry one byte and four spare bits, three carry two bytes
        // and two spare bits; a canonical encoder leaves the spare bits zero.
        const std::uint32_t spare_mask = rest == 2 ? 0xFFFF : 0xFF;
        // "TR==" carries 'M' plus the spare bits 0001: strict mode refuses it, lenient mode
        // returns "M", the same as for "TQ==".
        if (mode == Mode::Strict && (group & spare_mask) != 0) {
            return std::unexpected(std::string("Invalid last symbol."));
        }
        out += static_cast<char>(group >> 16);
        if (rest == 3) {
            out += static_cast<char>((group >> 8) & 0xFF);
        }
    }
    return out;
}

}  // namespace

std::string encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = octet(bytes[i]) << 16 | octet(bytes[i + 1]) << 8 | octet(bytes[i + 2]);
        // Needs no mask: the group holds 24 bits, so this shift leaves just six.
        out += ALPHABET[group >> 18];
        out += ALPHABET[(group >> 12) & 0x3F];
        out += ALPHABET[(group >> 6) & 0x3F];
        out += ALPHABET[group & 0x3F];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest != 0) {
        // Absent bytes stay zero, so the spare bits are clear and decode_strict accepts the
        // result; the single byte 'M' becomes "TQ==".
        std::uint32_t group = octet(bytes[i]) << 16;
        if (rest == 2) {
            group |= octet(bytes[i + 1]) << 8;
        }
        out += ALPHABET[group >> 18];
        out += ALPHABET[(group >> 12) & 0x3F];
        out += rest == 2 ? ALPHABET[(group >> 6) & 0x3F] : PAD;
        out += PAD;
    }
    return out;
}

std::optional<std::string> decode_strict(std::string_view text) {
    auto decoded = decode(text, Mode::Strict);
    if (!decoded) {
        return std::nullopt;
    }
    return std::move(*decoded);
}

std::expected<std::string, std::string> decode_lenient(std::string_view text) {
    return decode(text, Mode::Lenient);
}

}  // namespace utils::base64
