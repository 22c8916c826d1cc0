/*
 * Builds zip archives field by field in memory, with members compressed by the real libraries.
 * build_zip goes over the members once, appending local header, data and optional descriptor to
 * the output while it gathers the central directory in a second string; that string and the end
 * records follow once the offsets are known. The repeated helpers make the data and checksum of
 * content too large to hold, which a test can pass in as raw data and declared values. A
 * compressor's failure is a GoogleTest failure, and the code carries on.
 */
#include "support/zip_writer.hpp"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include "support/deflate.hpp"

namespace support {
namespace {

// Writes the low 16 bits, low byte first, and drops the rest: 65537 comes out as 01 00. The wider
// writers are built on this one.
void put16(std::string& out, std::uint64_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
}
// Low half first, so the constant 0x04034b50 lands in the archive as 50 4b 03 04, the letters PK
// and two small bytes.
void put32(std::string& out, std::uint64_t v) {
    put16(out, v & 0xffff);
    put16(out, (v >> 16) & 0xffff);
}
void put64(std::string& out, std::uint64_t v) {
    put32(out, v & 0xffffffff);
    put32(out, v >> 32);
}

std::string bzip2(std::string_view content) {
    // bzip2 asks for room of the input plus 1% plus 600 bytes, so that incompressible content fits
    // too. The variable is the buffer's capacity going in and the compressed size coming out.
    unsigned len = static_cast<unsigned>(content.size() + content.size() / 100 + 600);
    std::string out(len, '\0');
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(content.data()),
                                       static_cast<unsigned>(content.size()), 9, 0, 0),
              BZ_OK);
    out.resize(len);
    return out;
}

// Runs an encoder that the caller has set up, in a single call, and frees it. The whole input is
// handed over and the buffer exceeds it by half plus 1024 bytes, so LZMA_FINISH is expected to
// reach the stream's end at once; no loop refills the buffer.
std::string run_lzma(lzma_stream& ls, std::string_view content) {
    std::string out(content.size() + content.size() / 2 + 1024, '\0');
    ls.next_in = reinterpret_cast<const uint8_t*>(content.data());
    ls.avail_in = content.size();
    ls.next_out = reinterpret_cast<uint8_t*>(out.data());
    ls.avail_out = out.size();
    EXPECT_EQ(lzma_code(&ls, LZMA_FINISH), LZMA_STREAM_END);
    out.resize(ls.total_out);
    lzma_end(&ls);
    return out;
}

// Zip's LZMA form: version, properties size and properties, then the raw stream.
// The .lzma ("alone") header is 5 property bytes and an 8-byte size, which we drop.
std::string lzma(std::string_view content) {
    lzma_options_lzma opts{};
    lzma_lzma_preset(&opts, 6);
    // Must come after the preset, which fills in the dictionary size along with the other options.
    opts.dict_size = 1u << 20;
    lzma_stream ls = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_alone_encoder(&ls, &opts), LZMA_OK);
    const std::string alone = run_lzma(ls, content);
    std::string out;
    out.push_back(9);
    out.push_back(20);
    put16(out, 5);
    out.append(alone, 0, 5);
    // Byte 13 is where the compressed stream starts: 5 property bytes plus 8 size bytes.
    out.append(alone, 13);
    return out;
}

// Unlike the LZMA form, the complete .xz container is the member's data, with nothing cut off or
// put in front.
std::string xz(std::string_view content) {
    lzma_stream ls = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_easy_encoder(&ls, 6, LZMA_CHECK_CRC64), LZMA_OK);
    return run_lzma(ls, content);
}

std::string zstd(std::string_view content) {
    std::string out(ZSTD_compressBound(content.size()), '\0');
    const std::size_t n = ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 3);
    EXPECT_FALSE(ZSTD_isError(n));
    // On failure n is an error code that reads as a huge size, so it must not reach resize.
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
}

}  // namespace

// A method without a case fails the test but still returns an empty string, so build_zip goes on
// and writes a member with no data.
std::string compress_for_zip(std::uint16_t method, std::string_view content) {
    switch (method) {
        case ZIP_STORED: return std::string(content);
        case ZIP_DEFLATE: return deflate_bytes(content);
        case ZIP_BZIP2: return bzip2(content);
        case ZIP_LZMA: return lzma(content);
        case ZIP_ZSTD: return zstd(content);
        case ZIP_XZ: return xz(content);
        default: ADD_FAILURE() << "the zip writer cannot compress method " << method; return {};
    }
}

std::string build_zip(const std::vector<ZipMember>& members, const ZipOptions& options) {
    std::string out;
    std::string central;
    for (const ZipMember& m : members) {
        // Raw data counts as given even when it is an empty string. The method is then just a
        // header value, so methods that cannot be compressed here work as well.
        const std::string data = m.raw_data ? *m.raw_data : compress_for_zip(m.method, m.content);
        // The defaults for size and CRC come from the content, never from raw data. A member with
        // raw data needs matching content, or declared values, to have a truthful header.
        const std::uint64_t usize = m.declared_size.value_or(m.content.size());
        const std::uint64_t csize = m.declared_compressed_size.value_or(data.size());
        const std::uint32_t crc = m.declared_crc.value_or(static_cast<std::uint32_t>(
            ::crc32(0, reinterpret_cast<const Bytef*>(m.content.data()),
                    static_cast<uInt>(m.content.size()))));
        std::uint16_t flags = m.flags;
        if (m.data_descriptor) flags |= 1u << 3;
        // Our LZMA streams end with a marker; raw data says so through `flags` itself.
        if (m.method == ZIP_LZMA && !m.raw_data) flags |= 1u << 1;
        // Taken before the local header is appended, because the central directory points at that
        // header and not at the data.
        const std::uint64_t offset = out.size();
        // Version needed to extract, times ten: 4.5 is the first with ZIP64, 2.0 covers deflate.
        const std::uint16_t version = m.zip64 ? 45 : 20;

        std::string local_extra;
        if (m.zip64) {
            // Extra field 1 is ZIP64; its 16 bytes are two 8-byte sizes, uncompressed first. The
            // header's own 32-bit fields have them the other way round.
            put16(local_extra, 1);
            put16(local_extra, 16);
            put64(local_extra, m.data_descriptor ? 0 : usize);
            put64(local_extra, m.data_descriptor ? 0 : csize);
        }
        put32(out, 0x04034b50);
        put16(out, version);
        put16(out, flags);
        put16(out, m.method);
        put32(out, 0);  // time, date
        put32(out, m.data_descriptor ? 0 : crc);
        // The ZIP64 escape wins over the descriptor's zero: with both set, ffffffff stands here
        // and the zeros are in the extra field.
        put32(out, m.zip64 ? 0xffffffff : (m.data_descriptor ? 0 : csize));
        put32(out, m.zip64 ? 0xffffffff : (m.data_descriptor ? 0 : usize));
        put16(out, m.name.size());
        put16(out, local_extra.size());
        out += m.name;
        out += local_extra;
        out += data;
        if (m.data_descriptor) {
            put32(out, 0x08074b50);
            put32(out, crc);
            if (m.zip64) {
                // Sizes in the descriptor are 8 bytes wide for ZIP64 members and 4 otherwise,
                // compressed size first.
                put64(out, csize);
                put64(out, usize);
            } else {
                put32(out, csize);
                put32(out, usize);
            }
        }

        std::string extra;
        if (m.zip64) {
            put16(extra, 1);
            // Three 8-byte values and the 4-byte disk number: 8 + 8 + 8 + 4 = 28.
            put16(extra, 28);
            put64(extra, usize);
            put64(extra, csize);
            put64(extra, offset);
            put32(extra, m.disk);
        }
        // The central entry carries the CRC and sizes even when a descriptor left them zero in the
        // local header.
        put32(central, 0x02014b50);
        // Written twice: version made by, then version needed.
        put16(central, version);
        put16(central, version);
        put16(central, flags);
        put16(central, m.method);
        put32(central, 0);
        put32(central, crc);
        put32(central, m.zip64 ? 0xffffffff : csize);
        put32(central, m.zip64 ? 0xffffffff : usize);
        put16(central, m.name.size());
        put16(central, extra.size());
        put16(central, 0);  // comment
        put16(central, m.zip64 ? 0xffff : m.disk);
        put16(central, 0);  // internal attributes
        put32(central, 0);  // external attributes
        put32(central, m.zip64 ? 0xffffffff : offset);
        central += m.name;
        central += extra;
    }
    // Has to be read before the directory is appended, as the end records give its start.
    const std::uint64_t cd_offset = out.size();
    out += central;
    const std::uint64_t count = members.size();
    if (options.zip64_end) {
        const std::uint64_t rec_offset = out.size();
        put32(out, 0x06064b50);
        // Size of the rest of this record, without the signature and this field: 2 + 2 + 4 + 4 + 4
        // * 8 = 44.
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, options.end_disk);
        put32(out, 0);
        put64(out, count);
        put64(out, count);
        put64(out, central.size());
        put64(out, cd_offset);
        // The locator has a fixed size and sits right before the classic end record, which is how
        // a reader finds the ZIP64 record: its offset is given here.
        put32(out, 0x07064b50);
        put32(out, 0);
        put64(out, rec_offset);
        put32(out, 1);
    }
    put32(out, 0x06054b50);
    put16(out, options.zip64_end ? 0xffff : options.end_disk);
    put16(out, options.zip64_end ? 0xffff : 0);
    put16(out, options.zip64_end ? 0xffff : count);
    put16(out, options.zip64_end ? 0xffff : count);
    put32(out, options.zip64_end ? 0xffffffff : central.size());
    put32(out, options.zip64_end ? 0xffffffff : cd_offset);
    put16(out, options.comment.size());
    out += options.comment;
    return out;
}

std::string deflate_repeated(std::string_view block, std::uint64_t times) {
    z_stream zs{};
    // Negative window bits make zlib write bare deflate data, without header or checksum, as zip
    // members need.
    EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out;
    char buf[64 * 1024];
    // One round more than there are blocks: the last feeds nothing and finishes the stream. With
    // times = 0 the result is still a valid stream, of empty content.
    for (std::uint64_t i = 0; i <= times; ++i) {
        const bool last = i == times;
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
        zs.avail_in = last ? 0 : static_cast<uInt>(block.size());
        // A full buffer means deflate may hold more output, so it is called again until some room
        // is left over.
        do {
            zs.next_out = reinterpret_cast<Bytef*>(buf);
            zs.avail_out = sizeof buf;
            deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
            out.append(buf, sizeof buf - zs.avail_out);
        } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
    return out;
}

// Carries the checksum from block to block, so "ab" three times gives the CRC of "ababab". Zero
// times gives 0.
std::uint32_t crc32_repeated(std::string_view block, std::uint64_t times) {
    uLong crc = ::crc32(0, Z_NULL, 0);
    for (std::uint64_t i = 0; i < times; ++i)
        crc = ::crc32_z(crc, reinterpret_cast<const Bytef*>(block.data()), block.size());
    return static_cast<std::uint32_t>(crc);
}

}  // namespace support
