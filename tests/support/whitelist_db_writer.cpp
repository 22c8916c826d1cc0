/*
 * Turns SHA-1 texts into the bytes of a whitelist database and puts such bytes in a file. Digests
 * become 20-byte records, are sorted and freed of duplicates, then grouped by first byte; the
 * length table goes first, the groups follow in order, then the trailing bytes. Building and
 * writing are separate steps, so a test can damage the bytes in between.
 */
#include "support/whitelist_db_writer.hpp"

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "utils/hex.hpp"

namespace support {

std::string whitelist_header(const std::array<std::uint32_t, 256>& lengths) {
    std::string out;
    out.reserve(1024);
    for (const std::uint32_t len : lengths) {
        // Lowest byte first on every host: a length of 40 becomes 28 00 00 00.
        for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((len >> shift) & 0xFF));
    }
    return out;
}

std::string make_whitelist_db(const std::vector<std::string>& sha1_hex, std::string_view trailing) {
    std::vector<std::string> records;
    for (const std::string& hex : sha1_hex) {
        auto bytes = utils::hex::decode(hex);
        if (!bytes || bytes->size() != 20) {
            ADD_FAILURE() << "not a SHA-1 hex digest: " << hex;
            continue;
        }
        records.emplace_back(bytes->begin(), bytes->end());
    }
    // std::string compares as unsigned bytes (char_traits<char>::lt), the file's order.
    std::sort(records.begin(), records.end());
    // unique drops only neighbours that are equal, so it relies on the sort above.
    records.erase(std::unique(records.begin(), records.end()), records.end());

    std::array<std::uint32_t, 256> lengths{};
    std::array<std::string, 256> buckets;
    for (const std::string& r : records) {
        // Without the unsigned cast a first byte of ff could become a negative index instead of
        // 255.
        const auto first = static_cast<unsigned char>(r[0]);
        buckets[first] += r;
        // Lengths count bytes, not records: two digests in a bucket give 40.
        lengths[first] += 20;
    }
    std::string out = whitelist_header(lengths);
    for (const std::string& b : buckets) out += b;
    out.append(trailing);
    return out;
}

void write_whitelist_db(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Checked after close, so that a failed flush of buffered bytes is noticed too.
    if (!out) ADD_FAILURE() << "could not write " << path;
}

}  // namespace support
