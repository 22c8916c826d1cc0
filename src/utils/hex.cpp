/*
 * Turns bytes into lower-case hex and hex of either case back into bytes. The encoders share one
 * loop, and decoding gives either the whole result or none.
 */
#include "utils/hex.hpp"

namespace utils::hex {

namespace {

constexpr std::string_view DIGITS = "0123456789abcdef";

std::string encode_raw(const std::uint8_t* data, std::size_t size) {
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // The high four bits come first: 0xAF becomes 'a', then 'f'.
        out += DIGITS[data[i] >> 4];
        out += DIGITS[data[i] & 0x0F];
    }
    return out;
}

// Returns 0 to 15, so -1 can mark a character that is not hex.
int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string encode(const std::array<std::uint8_t, 32>& bytes) {
    return encode_raw(bytes.data(), bytes.size());
}

std::string encode(const std::array<std::uint8_t, 20>& bytes) {
    return encode_raw(bytes.data(), bytes.size());
}

std::string encode_bytes(std::string_view bytes) {
    return encode_raw(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
    // An even length keeps text[i + 1] in range below. Empty text passes and decodes to an empty
    // vector, not to nullopt.
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]);
        const int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
    }
    return out;
}

}  // namespace utils::hex
