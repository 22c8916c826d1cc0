/*
 * Guesses a file's encoding from its leading bytes, turns its content into UTF-8, and turns UTF-8
 * back into that encoding. The usual path is detect_encoding, then to_utf8 with its result, then
 * from_utf8 with the same encoding and the bytes as first read, because the text in between has
 * lost its byte-order mark. The UTF-16 and UTF-32 code handles both byte orders through a
 * big_endian flag. bytes_to_string_byte_preserving stands apart from that path and needs no
 * encoding. No state is kept between calls.
 */
#include "purivo/encoding.hpp"

#include "utils/text.hpp"

namespace purivo::encoding {

namespace {

constexpr std::string_view BOM_UTF8 = "\xEF\xBB\xBF";
constexpr std::string_view BOM_UTF16LE = "\xFF\xFE";
constexpr std::string_view BOM_UTF16BE = "\xFE\xFF";
// The explicit length keeps the two zero bytes; built from the bare literal, the view would end at
// the first zero.
constexpr std::string_view BOM_UTF32LE{"\xFF\xFE\x00\x00", 4};
constexpr std::string_view BOM_UTF32BE{"\x00\x00\xFE\xFF", 4};

std::string_view bom_of(TextEncoding encoding) {
    switch (encoding) {
        case TextEncoding::Utf8: return BOM_UTF8;
        case TextEncoding::Utf16Le: return BOM_UTF16LE;
        case TextEncoding::Utf16Be: return BOM_UTF16BE;
        case TextEncoding::Utf32Le: return BOM_UTF32LE;
        case TextEncoding::Utf32Be: return BOM_UTF32BE;
    }
    // Reached only by a value outside the enum; from_utf8 then adds no mark, since every string
    // starts with the empty one.
    return {};
}

// The cast matters where char is signed: 0xE9 would otherwise be negative and fail the range
// comparisons. The index must be below the size.
std::uint8_t byte_at(std::string_view bytes, std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); }

// The length of the valid UTF-8 sequence at `i`, or 0 when there is none.
std::size_t valid_sequence_length(std::string_view bytes, std::size_t i) {
    const std::uint8_t lead = byte_at(bytes, i);
    if (lead < 0x80) return 1;
    std::size_t len = 0;
    char32_t cp = 0;
    if (lead >= 0xC0 && lead <= 0xDF) {
        len = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
        len = 4;
        cp = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the input counts as invalid. With i inside the input, the
    // subtraction cannot wrap.
    if (bytes.size() - i < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const std::uint8_t c = byte_at(bytes, i + k);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest code point allowed per length, indexed by len, which rejects overlong forms: C0 80
    // decodes to 0, below 0x80. ED A0 80 passes this table but is the surrogate U+D800, so the
    // range test refuses it.
    static constexpr char32_t MIN_FOR_LENGTH[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < MIN_FOR_LENGTH[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

void put_unit16(std::string& out, std::uint16_t unit, bool big_endian) {
    const char hi = static_cast<char>(unit >> 8);
    const char lo = static_cast<char>(unit & 0xFF);
    out += big_endian ? hi : lo;
    out += big_endian ? lo : hi;
}

void put_unit32(std::string& out, std::uint32_t unit, bool big_endian) {
    for (int k = 0; k < 4; ++k) {
        // Byte k of the output: big-endian shifts by 24, 16, 8, 0 and little-endian by 0, 8, 16,
        // 24.
        const int shift = big_endian ? 24 - 8 * k : 8 * k;
        out += static_cast<char>((unit >> shift) & 0xFF);
    }
}

std::optional<std::string> utf16_to_utf8(std::string_view bytes, bool big_endian) {
    const std::string_view bom = big_endian ? BOM_UTF16BE : BOM_UTF16LE;
    if (bytes.starts_with(bom)) bytes.remove_prefix(2);
    if (bytes.size() % 2 != 0) return std::nullopt;
    const auto unit_at = [&](std::size_t i) -> std::uint16_t {
        const std::uint16_t a = byte_at(bytes, i), b = byte_at(bytes, i + 1);
        return big_endian ? static_cast<std::uint16_t>(a << 8 | b) : static_cast<std::uint16_t>(b << 8 | a);
    };
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        const std::uint16_t unit = unit_at(i);
        // A low surrogate is valid only after a high one, and the branch below consumes those, so
        // one met here is unpaired.
        if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 2 >= bytes.size()) return std::nullopt;
            const std::uint16_t low = unit_at(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            // Each half carries 10 bits: D83D DE00 gives 0x3D << 10 | 0x200 = 0xF600, plus 0x10000
            // is U+1F600.
            utils::append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit - 0xD800) << 10) | (low - 0xDC00)));
            // Skips the low half; the loop's own step skips the high one.
            i += 2;
            continue;
        }
        utils::append_utf8(out, unit);
    }
    return out;
}

std::optional<std::string> utf32_to_utf8(std::string_view bytes, bool big_endian) {
    const std::string_view bom = big_endian ? BOM_UTF32BE : BOM_UTF32LE;
    if (bytes.starts_with(bom)) bytes.remove_prefix(4);
    if (bytes.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        std::uint32_t unit = 0;
        for (int k = 0; k < 4; ++k) {
            const std::uint32_t b = byte_at(bytes, i + static_cast<std::size_t>(k));
            unit |= big_endian ? b << (24 - 8 * k) : b << (8 * k);
        }
        // Surrogates and values past U+10FFFF come out as U+FFFD.
        utils::append_utf8(out, static_cast<char32_t>(unit));
    }
    return out;
}

}  // namespace

TextEncoding detect_encoding(std::string_view bytes) {
    const std::size_t n = bytes.size();
    if (n >= 3 && bytes.starts_with(BOM_UTF8)) return TextEncoding::Utf8;
    // UTF-32LE must be tested before UTF-16LE, whose mark FF FE is also the start of FF FE 00 00.
    if (n >= 4 && bytes.starts_with(BOM_UTF32LE)) return TextEncoding::Utf32Le;
    if (n >= 4 && bytes.starts_with(BOM_UTF32BE)) return TextEncoding::Utf32Be;
    if (n >= 2 && bytes.starts_with(BOM_UTF16LE)) return TextEncoding::Utf16Le;
    if (n >= 2 && bytes.starts_with(BOM_UTF16BE)) return TextEncoding::Utf16Be;
    if (n < 4) return TextEncoding::Utf8;
    const auto z = [&](std::size_t i) { return byte_at(bytes, i) == 0; };
    // Without a mark, ASCII-like text shows its width by its zero bytes: "AB" is 00 41 00 42 in
    // UTF-16BE and 41 00 42 00 in UTF-16LE.
    const bool utf16be = z(0) && !z(1) && z(2) && !z(3);
    const bool utf16le = !z(0) && z(1) && !z(2) && z(3);
    // UTF-32 is accepted only on two whole units, so a lone 41 00 00 00 ends up as Utf8.
    if (n >= 8) {
        if (z(0) && z(1) && z(2) && !z(3) && z(4) && z(5) && z(6) && !z(7)) return TextEncoding::Utf32Be;
        if (!z(0) && z(1) && z(2) && z(3) && !z(4) && z(5) && z(6) && z(7)) return TextEncoding::Utf32Le;
    }
    if (utf16be) return TextEncoding::Utf16Be;
    if (utf16le) return TextEncoding::Utf16Le;
    return TextEncoding::Utf8;
}

std::optional<std::string> to_utf8(std::string_view bytes, TextEncoding encoding) {
    switch (encoding) {
        case TextEncoding::Utf16Le: return utf16_to_utf8(bytes, false);
        case TextEncoding::Utf16Be: return utf16_to_utf8(bytes, true);
        case TextEncoding::Utf32Le: return utf32_to_utf8(bytes, false);
        case TextEncoding::Utf32Be: return utf32_to_utf8(bytes, true);
        case TextEncoding::Utf8:
            if (bytes.starts_with(BOM_UTF8)) bytes.remove_prefix(3);
            return std::string(bytes);
    }
    return std::nullopt;
}

std::string from_utf8(std::string_view text, TextEncoding encoding, std::string_view original) {
    std::string out;
    const std::string_view bom = bom_of(encoding);
    if (original.starts_with(bom)) out += bom;
    if (encoding == TextEncoding::Utf8) {
        out += text;
        return out;
    }
    const std::string valid = utils::decode_utf8_lossy(text);
    const bool big_endian = encoding == TextEncoding::Utf16Be || encoding == TextEncoding::Utf32Be;
    const bool wide = encoding == TextEncoding::Utf32Le || encoding == TextEncoding::Utf32Be;
    // An upper bound, as a code point takes at least one byte of UTF-8, and those needing a
    // surrogate pair take four.
    out.reserve(out.size() + valid.size() * (wide ? 4 : 2));
    for (std::size_t pos = 0; pos < valid.size();) {
        const char32_t cp = utils::next_code_point(valid, pos);
        if (wide) {
            put_unit32(out, cp, big_endian);
        } else if (cp >= 0x10000) {
            // The reverse of the pairing in utf16_to_utf8: U+1F600 leaves 0xF600, split into
            // 0xD800 + 0x3D and 0xDC00 + 0x200.
            const char32_t v = cp - 0x10000;
            put_unit16(out, static_cast<std::uint16_t>(0xD800 + (v >> 10)), big_endian);
            put_unit16(out, static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)), big_endian);
        } else {
            put_unit16(out, static_cast<std::uint16_t>(cp), big_endian);
        }
    }
    return out;
}

std::string bytes_to_string_byte_preserving(std::string_view bytes) {
    if (utils::is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t len = valid_sequence_length(bytes, i);
        if (len != 0) {
            out.append(bytes.substr(i, len));
            i += len;
            continue;
        }
        // Here b is at least 0x80, since ASCII counts as a valid sequence, so two bytes of UTF-8
        // hold it: E9 becomes C3 A9. Only one byte is consumed, so a cut-off E2 82 yields two
        // characters.
        const std::uint8_t b = byte_at(bytes, i);
        out += static_cast<char>(0xC0 | (b >> 6));
        out += static_cast<char>(b & 0xBF);
        ++i;
    }
    return out;
}

}  // namespace purivo::encoding
