/*
 * Packs a judgement into the byte value kept in the store and unpacks it again. Integers are built
 * byte by byte, so the host's byte order does not matter. deserialize checks the length and the
 * verdict byte before it fills a record, then lets has_identity_trailer decide whether the tail is
 * snippet alone or snippet plus trailer. serialize_into writes the fields in the order of those
 * offsets, so a change on one side needs the same change on the other.
 */
#include "quickmarkscan/record.hpp"

#include <fmt/format.h>

#include "utils/text.hpp"

namespace quickmarkscan::record {

namespace {

std::uint64_t load_u64(std::string_view b, std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        // The step through unsigned char prevents sign extension: where char is signed, a byte
        // 0xFF would otherwise set all the higher bits of v as well.
        v |= static_cast<std::uint64_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
    }
    return v;
}

std::uint32_t load_u32(std::string_view b, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
    }
    return v;
}

void store_u64(std::string& out, std::uint64_t v) {
    for (std::size_t i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void store_u32(std::string& out, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Whether `bytes` end with an identity trailer whose snippet length fits the value
// exactly.
bool has_identity_trailer(std::string_view bytes) {
    // Tested first because the subtractions below would wrap on a shorter value. The smallest
    // value that passes has 79 bytes, 51 + 28, and an empty snippet.
    if (bytes.size() < HEADER_LEN + IDENTITY_TRAILER_LEN) return false;
    if (bytes.substr(bytes.size() - IDENTITY_MAGIC.size()) != IDENTITY_MAGIC) return false;
    const std::size_t snippet_len = bytes.size() - HEADER_LEN - IDENTITY_TRAILER_LEN;
    // For a value of 84 bytes the snippet length must be 84 - 51 - 28 = 5, and it is read at
    // offset 84 - 8 - 4 = 72.
    return load_u32(bytes, bytes.size() - IDENTITY_MAGIC.size() - 4) == snippet_len;
}

}  // namespace

std::expected<QuickmarkScanRecord, Error> QuickmarkScanRecord::deserialize(std::string_view bytes) {
    // This one test covers every fixed offset read below; the last of them is byte 50, the end of
    // the signature.
    if (bytes.size() < HEADER_LEN) {
        return std::unexpected(Error::make(
            ErrorKind::InvalidData, fmt::format("Record too short: {} bytes, minimum 51", bytes.size())));
    }
    const auto verdict_byte = static_cast<std::uint8_t>(bytes[8]);
    const auto v = verdict::verdict_from_byte(verdict_byte);
    if (!v) {
        return std::unexpected(
            Error::make(ErrorKind::InvalidData, fmt::format("Invalid verdict byte: {}", verdict_byte)));
    }
    QuickmarkScanRecord r;
    r.timestamp = load_u64(bytes, 0);
    r.verdict = *v;
    for (std::size_t i = 0; i < r.sha256.size(); ++i) r.sha256[i] = static_cast<std::uint8_t>(bytes[9 + i]);
    for (std::size_t i = 0; i < SIGNATURE_LEN; ++i) r.signature[i] = static_cast<std::uint8_t>(bytes[41 + i]);
    if (has_identity_trailer(bytes)) {
        const std::size_t snippet_len = bytes.size() - HEADER_LEN - IDENTITY_TRAILER_LEN;
        r.snippet.assign(bytes.substr(HEADER_LEN, snippet_len));
        // With a snippet of 5 bytes the trailer starts at 56, so the path hash is read at 56 and
        // the inode at 64.
        const std::size_t at = HEADER_LEN + snippet_len;
        r.identity = RecordIdentity{load_u64(bytes, at), load_u64(bytes, at + 8)};
    } else {
        r.snippet.assign(bytes.substr(HEADER_LEN));
    }
    return r;
}

std::string QuickmarkScanRecord::serialize() const {
    std::string out;
    serialize_into(out, identity);
    return out;
}

void QuickmarkScanRecord::serialize_into(std::string& out, const std::optional<RecordIdentity>& id) const {
    // out may already hold bytes, so its size is part of the reservation.
    out.reserve(out.size() + HEADER_LEN + snippet.size() + (id ? IDENTITY_TRAILER_LEN : 0));
    store_u64(out, timestamp);
    out.push_back(static_cast<char>(verdict));
    for (const auto b : sha256) out.push_back(static_cast<char>(b));
    for (const auto b : signature) out.push_back(static_cast<char>(b));
    out.append(snippet);
    // A snippet too long for the 32-bit length is kept in the plain form.
    if (id && snippet.size() <= UINT32_MAX) {
        store_u64(out, id->path_hash);
        store_u64(out, id->inode);
        store_u32(out, static_cast<std::uint32_t>(snippet.size()));
        out.append(IDENTITY_MAGIC);
    }
}

std::array<std::uint8_t, SIGNATURE_LEN> QuickmarkScanRecord::signature_field(std::string_view text) {
    std::array<std::uint8_t, SIGNATURE_LEN> field{};
    for (std::size_t i = 0; i < field.size() && i < text.size(); ++i) field[i] = static_cast<std::uint8_t>(text[i]);
    return field;
}

std::string QuickmarkScanRecord::signature_str() const {
    std::string text;
    for (const auto b : signature) {
        // A signature that fills all 10 bytes has no zero, and the loop then ends with the field.
        if (b == 0) break;
        text.push_back(static_cast<char>(b));
    }
    // The cut to 10 bytes can split a multi-byte character; the whole text is then given up, not
    // just its last character.
    if (!utils::is_valid_utf8(text)) return {};
    return text;
}

std::string QuickmarkScanRecord::snippet_str() const { return utils::decode_utf8_lossy(snippet); }

}  // namespace quickmarkscan::record
