/*
 * Checks the ZIP reader against archives whose content is known beforehand: built in memory by the
 * zip writer, coded bit by bit, or kept as fixtures and compared by digest. A typical test builds
 * the archive bytes, hands them to open_memory, reads a member by index through read_ok and
 * compares the bytes and the flag for content left beyond the limit. Tests of failures call open
 * or read directly and compare the error kind. Generated text and bytes come from fixed seeds, so
 * a failure repeats from run to run.
 */
#include "archive/zip_reader.hpp"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <zlib.h>

#include "support/deflate.hpp"
#include "support/zip_writer.hpp"
#include "utils/digest.hpp"
#include "utils/hex.hpp"
#include "utils/unique_fd.hpp"

namespace {

using archive::zip::ErrorKind;
using archive::zip::Source;
using archive::zip::ZipReader;
using support::ZipMember;

// Strings words together in a pseudo-random order from a fixed seed, which gives text that
// compresses well; the same size gives the same text in each test.
std::string php_text(std::size_t size) {
    static const char* words[] = {"<?php", "echo", "$value", "function", "return", "array(",
                                  ");\n", "if", "foreach", "$_GET['q']", "base64_decode", "=>"};
    std::mt19937 rng(7);
    std::string out;
    while (out.size() < size) {
        out += words[rng() % std::size(words)];
        out += ' ';
    }
    // The last word may run past the wanted size, so the text is cut back to exactly size bytes.
    out.resize(size);
    return out;
}

// Bytes that hardly compress, the counterpart of php_text. The seed is fixed, so a shorter result
// is the beginning of a longer one.
std::string random_bytes(std::size_t size) {
    std::mt19937 rng(3);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

// The reader borrows its bytes; the source made here keeps them alive itself.
ZipReader open_memory(std::string zip) {
    // The string goes to the heap before the source is made from it, so its bytes stay at one
    // address however often the callback below is copied or moved.
    auto owned = std::make_shared<const std::string>(std::move(zip));
    Source source = Source::from_memory(*owned);
    // The capture copies the old read_at before the assignment replaces it; capturing the source
    // by reference would make the callback call itself. Capturing owned ties the life of the bytes
    // to the callback.
    source.read_at = [owned, borrowed = source.read_at](std::uint64_t offset, std::span<char> out) {
        return borrowed(offset, out);
    };
    auto reader = ZipReader::open(std::move(source));
    // The ASSERT macros return without a value and so cannot stand in a function that returns a
    // reader; EXPECT records the failure instead.
    EXPECT_TRUE(reader) << reader.error().to_string();
    return std::move(*reader);
}

// What one successful read gave: the bytes, and whether the member held more than the limit let
// through.
struct Read {
    std::string bytes;
    bool more = false;
};

// Reads up to limit bytes of one member and marks the test as failed if the read reports an error.
// In that case more stays false, and bytes holds whatever the reader had put there.
Read read_ok(const ZipReader& reader, std::size_t index, std::uint64_t limit) {
    Read r;
    auto got = reader.read(index, limit, r.bytes);
    EXPECT_TRUE(got) << got.error().to_string();
    if (got) r.more = got->more;
    return r;
}

// The directory is taken from the path the compiler recorded for this source file, so the fixtures
// must still lie beside it when the test runs.
std::filesystem::path fixture(const char* name) {
    return std::filesystem::path(__FILE__).parent_path() / "fixtures" / name;
}

// Binary mode keeps the archive bytes as they are. A file that cannot be opened gives an empty
// string, not an error, so the failure shows up later in the test that uses it.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ZipReader, EveryWrittenMethodReadsBackByteExact) {
    // 204800 bytes that compress well followed by 5000 that hardly do, so one member takes the
    // decoders through both kinds of data.
    const std::string text = php_text(200 * 1024) + random_bytes(5000);
    for (std::uint16_t method : {support::ZIP_STORED, support::ZIP_DEFLATE, support::ZIP_BZIP2,
                                 support::ZIP_LZMA, support::ZIP_ZSTD, support::ZIP_XZ}) {
        SCOPED_TRACE(method);
        const std::string zip = support::build_zip(
            {{.name = "empty.txt", .content = "", .method = method},
             {.name = "app/index.php", .content = text, .method = method}});
        ZipReader reader = open_memory(zip);
        ASSERT_EQ(reader.size(), 2u);
        EXPECT_EQ(read_ok(reader, 0, 100).bytes, "");
        // The limit equals the size exactly, and more must still be false: a member that just fits
        // does not count as cut.
        const Read r = read_ok(reader, 1, text.size());
        EXPECT_FALSE(r.more);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 200 KiB.
        EXPECT_TRUE(r.bytes == text);
        // Stopped one byte short: the flag says so and no CRC is checked.
        const Read cut = read_ok(reader, 1, text.size() - 1);
        EXPECT_TRUE(cut.more);
        EXPECT_EQ(cut.bytes, text.substr(0, text.size() - 1));
    }
}

TEST(ZipReader, LzmaWithoutTheEndMarkerFlagUsesTheDeclaredSize) {
    // The stream is compressed here and passed as raw_data, with the member's flags left at their
    // default. ZIP uses general purpose bit 1 to announce an end marker in LZMA data; without it
    // the reader has to take the end of the content from the declared size.
    const std::string text = php_text(40000);
    ZipReader reader = open_memory(support::build_zip(
        {{.name = "m", .content = text, .method = support::ZIP_LZMA,
          .raw_data = support::compress_for_zip(support::ZIP_LZMA, text)}}));
    EXPECT_TRUE(read_ok(reader, 0, 1 << 20).bytes == text);
}

// Deflate is Deflate64 as long as no match is 258 bytes long (length code 285
// differs) and distances stay within 32 KiB: zlib's stored and fixed-code blocks
// reach paths the 7-Zip samples may not.
TEST(ZipReader, Deflate64ReadsStoredAndFixedBlocks) {
    // A stored block holds at most 65535 bytes, so level 0 needs at least three blocks for this
    // text. A match of 258 bytes is practically ruled out among randomly chosen words, which keeps
    // zlib's output valid as Deflate64.
    const std::string text = php_text(150000);
    struct Case {
        const char* what;
        int level, strategy;
    };
    for (const Case& c : std::vector<Case>{{"stored blocks", 0, Z_DEFAULT_STRATEGY},
                                           {"fixed codes", 6, Z_FIXED},
                                           {"dynamic codes", 6, Z_DEFAULT_STRATEGY}}) {
        SCOPED_TRACE(c.what);
        ZipReader reader = open_memory(support::build_zip(
            {{.name = "m", .content = text, .method = support::ZIP_DEFLATE64,
              .raw_data = support::deflate_bytes(text, {.level = c.level, .strategy = c.strategy})}}));
        const Read r = read_ok(reader, 0, 1 << 20);
        EXPECT_TRUE(r.bytes == text);
    }
}

// Deflate64 bit streams written by hand, for the two codes 7-Zip's encoder may not
// emit: length code 285 with its 16 extra bits, and distance code 30.
struct BitWriter {
    std::string out;
    std::uint32_t acc = 0;
    unsigned n = 0;
    void bits(std::uint32_t value, unsigned count) {  // extra bits and header fields
        for (unsigned i = 0; i < count; ++i) bit((value >> i) & 1u);
    }
    void code(std::uint32_t value, unsigned count) {  // Huffman codes, most significant first
        // The test comes before the decrement, so i runs from count - 1 down to 0 without
        // wrapping. code(30, 5) sends 1, 1, 1, 1, 0.
        for (unsigned i = count; i-- > 0;) bit((value >> i) & 1u);
    }
    void bit(std::uint32_t b) {
        acc |= b << n;
        // The eighth bit completes the byte, and align both stores it and resets the state for the
        // next one.
        if (++n == 8) align();
    }
    // Ends the current byte, with its unused high bits left at zero. On a byte boundary it adds
    // nothing, so it may be called twice.
    void align() {
        if (n == 0) return;
        out.push_back(static_cast<char>(acc));
        acc = 0;
        n = 0;
    }
};

TEST(ZipReader, Deflate64LongLengthsAndFarDistances) {
    const std::string block = random_bytes(40000);
    BitWriter w;
    // A stored block of 40000 random bytes, not final.
    w.bits(0, 1);
    w.bits(0, 2);
    // A stored block keeps its length at a byte boundary, so the five bits after the three header
    // bits are padding.
    w.align();
    w.bits(40000, 16);
    // The length is followed by its one's complement as a check: 40000 is 0x9c40, the complement
    // 0x63bf.
    w.bits(40000 ^ 0xffff, 16);
    // Appending to out directly keeps the order right only because the 32 bits just written ended
    // on a byte boundary and nothing waits in acc.
    w.out += block;
    // A final fixed-code block: length code 285 (3 + 16 extra bits) with distance
    // code 30 (32769 + 14 extra bits) reaching back to the very first byte, then
    // 'a' repeated by a 50000-byte match at distance 1, then end of block.
    w.bits(1, 1);
    w.bits(1, 2);
    // In the fixed code the symbols 280 to 287 have 8-bit codes starting at 0xc0, so 285 is 0xc5.
    w.code(0xc0 + 5, 8);  // 285
    // The extra bits hold the length less its base of 3, here 997 for a match of 1000 bytes.
    w.bits(1000 - 3, 16);
    w.code(30, 5);
    // 40000 - 32769 is 7231, which fits in 14 bits. Just 40000 bytes have been output at this
    // point, so the distance 40000 points at byte 0.
    w.bits(40000 - 32769, 14);
    // Literals from 0 to 143 have 8-bit codes starting at 0x30; 'a' is 0x61 and becomes 0x91.
    w.code(0x30 + 'a', 8);
    w.code(0xc0 + 5, 8);
    w.bits(50000 - 3, 16);
    // The match is far longer than its distance, so it reads bytes it has itself just written; a
    // decoder that copied the range as one block would get this wrong.
    w.code(0, 5);  // distance 1
    w.code(0, 7);  // 256
    // Without this the last few bits would stay in acc and the stream would lack its final byte.
    w.align();
    // 40000 + 1000 + 50001 = 91001 bytes, where 50001 is the literal plus its 50000 copies. The
    // last match runs across the 65536-byte mark, the size of the Deflate64 window.
    const std::string expected = block + block.substr(0, 1000) + std::string(50001, 'a');
    ZipReader reader = open_memory(support::build_zip(
        {{.name = "m", .content = expected, .method = support::ZIP_DEFLATE64, .raw_data = w.out}}));
    EXPECT_TRUE(read_ok(reader, 0, 1 << 20).bytes == expected);
}

// Damaged streams must end in a result, never a crash or a read out of bounds (the
// sanitizer build makes this test bite).
TEST(ZipReader, RandomDamageEndsInAResult) {
    const std::string d64 = slurp(fixture("deflate64_mixed.zip"));
    const std::string text = php_text(60000);
    std::vector<std::string> samples = {d64};
    for (std::uint16_t method : {support::ZIP_DEFLATE, support::ZIP_BZIP2, support::ZIP_LZMA,
                                 support::ZIP_ZSTD, support::ZIP_XZ})
        samples.push_back(support::build_zip({{.name = "m", .content = text, .method = method}}));
    // One generator serves all samples and rounds, so changing the sample list or the number of
    // rounds changes the damage in everything after it.
    std::mt19937 rng(99);
    for (std::size_t s = 0; s < samples.size(); ++s) {
        SCOPED_TRACE(s);
        for (int round = 0; round < 40; ++round) {
            // Each round starts from a fresh copy, so damage does not pile up from one round to
            // the next.
            std::string zip = samples[s];
            // Damage the member data only, so the directory still leads to it.
            const std::size_t span = zip.size() / 2;
            // Up to eight bytes change, at positions from 60 to 60 + span - 1; a 1000-byte archive
            // is hit within 60 to 559. The sample must have at least 120 bytes for this to stay
            // inside the string.
            for (int k = 0; k < 8; ++k) zip[60 + rng() % span] = static_cast<char>(rng());
            // The source borrows zip, which is declared before the reader and therefore outlives
            // it.
            auto reader = ZipReader::open(Source::from_memory(zip));
            // Being refused at opening is a valid result too, so the round simply ends.
            if (!reader) continue;
            std::string out;
            (void)reader->read(0, 1 << 20, out);
            // The limit has to hold for whatever was put out, also when the read ended in an
            // error.
            EXPECT_LE(out.size(), 1u << 20);
        }
    }
}

TEST(ZipReader, Deflate64SamplesMadeBy7ZipReadBackByteExact) {
    // The contents are known here by size and SHA-256, so the uncompressed files need not be kept
    // beside the archives.
    struct Case {
        const char* file;
        const char* member;
        const char* sha256;
        std::uint64_t size;
    };
    const std::vector<Case> cases = {
        {"deflate64_repeat.zip", "repeat40k.bin",
         "caee42816494d45df30a26127558b5c394aeecae138a6ec33a2d51a5328a2d07", 122880},
        {"deflate64_mixed.zip", "mixed.txt",
         "36d11e82f9e0de50d60ef45770b56b0f9af6d367c7329a85787702c7ce87fba9", 183386},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // The descriptor is declared before the source and the reader, so it is closed after both
        // are gone.
        utils::UniqueFd fd(::open(fixture(c.file).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        auto source = Source::from_fd(fd.get());
        ASSERT_TRUE(source);
        auto reader = ZipReader::open(*source);
        ASSERT_TRUE(reader) << reader.error().to_string();
        ASSERT_EQ(reader->size(), 1u);
        auto entry = reader->entry(0);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->get().name, c.member);
        EXPECT_EQ(entry->get().method, support::ZIP_DEFLATE64);
        const Read r = read_ok(*reader, 0, 1 << 20);
        EXPECT_FALSE(r.more);
        EXPECT_EQ(r.bytes.size(), c.size);
        EXPECT_EQ(utils::hex::encode(utils::sha256(r.bytes)), c.sha256);
        // 70000 lies past the 64 KiB window and below both sizes, 122880 and 183386, so the cut
        // falls after the window has filled once.
        const Read cut = read_ok(*reader, 0, 70000);
        EXPECT_TRUE(cut.more);
        EXPECT_EQ(cut.bytes, r.bytes.substr(0, 70000));
    }
}

// The compressed bytes of member 0 of a fixture, to rebuild it in broken forms.
std::string fixture_member_data(const std::string& zip) {
    ZipReader reader = open_memory(zip);
    const auto& e = reader.entry(0)->get();
    const std::size_t at = e.local_header_offset;
    // A local header has 30 fixed bytes, with the name length at byte 26 and the extra field
    // length at byte 28, both little-endian. A 9-byte name without extra field puts the data 39
    // bytes after the header's start. The casts keep bytes of 0x80 and above from turning
    // negative.
    const std::size_t start = at + 30 + static_cast<unsigned char>(zip[at + 26]) +
                              (static_cast<unsigned char>(zip[at + 27]) << 8) +
                              static_cast<unsigned char>(zip[at + 28]) +
                              (static_cast<unsigned char>(zip[at + 29]) << 8);
    return zip.substr(start, e.compressed_size);
}

TEST(ZipReader, BrokenDeflate64StreamsAreErrors) {
    const std::string zip = slurp(fixture("deflate64_mixed.zip"));
    const std::string data = fixture_member_data(zip);
    ZipReader reader = open_memory(zip);
    // The intact content goes into each rebuilt archive beside the broken stream, so the raw bytes
    // are what is wrong and not the description of the content.
    const std::string content = read_ok(reader, 0, 1 << 20).bytes;
    std::string flipped = data;
    // Inverts the 40 bytes from 100 to 139, well inside the compressed data.
    for (std::size_t i = 100; i < 140; ++i) flipped[i] = static_cast<char>(~flipped[i]);
    struct Case {
        const char* what;
        std::string raw;
        std::vector<ErrorKind> kinds;  // the damage may show as bad data or a bad CRC
    };
    // In the last case 0x07 is binary 111: the final-block bit followed by block type 3, which
    // deflate reserves. The length 2 is given because the literal contains a zero byte.
    const std::vector<Case> cases = {
        {"cut in half", data.substr(0, data.size() / 2), {ErrorKind::Truncated}},
        {"bytes flipped", flipped, {ErrorKind::InvalidData, ErrorKind::CrcMismatch, ErrorKind::Truncated}},
        {"block type 3", std::string("\x07\x00", 2), {ErrorKind::InvalidData}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string broken = support::build_zip(
            {{.name = "m", .content = content, .method = support::ZIP_DEFLATE64, .raw_data = c.raw}});
        ZipReader r = open_memory(broken);
        std::string out;
        auto got = r.read(0, 1 << 20, out);
        ASSERT_FALSE(got);
        EXPECT_NE(std::find(c.kinds.begin(), c.kinds.end(), got.error().kind), c.kinds.end())
            << got.error().to_string();
    }
}

TEST(ZipReader, Zip64AndDataDescriptorFormsRead) {
    const std::string text = php_text(30000);
    struct Case {
        const char* what;
        bool zip64_member, zip64_end, descriptor;
    };
    const std::vector<Case> cases = {
        {"zip64 member", true, false, false},
        {"zip64 end record", false, true, false},
        {"zip64 everything", true, true, false},
        {"data descriptor", false, false, true},
        {"zip64 with data descriptor", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string zip = support::build_zip(
            {{.name = "a.php", .content = "first", .method = support::ZIP_STORED,
              .data_descriptor = c.descriptor, .zip64 = c.zip64_member},
             {.name = "b.php", .content = text, .method = support::ZIP_DEFLATE,
              .data_descriptor = c.descriptor, .zip64 = c.zip64_member}},
            {.zip64_end = c.zip64_end});
        ZipReader reader = open_memory(zip);
        ASSERT_EQ(reader.size(), 2u);
        // The size comes from the directory here, before any data is read; in a zip64 member the
        // real value belongs in an extra field and not in the 32-bit field.
        EXPECT_EQ(reader.entry(1)->get().uncompressed_size, text.size());
        EXPECT_EQ(read_ok(reader, 0, 100).bytes, "first");
        EXPECT_TRUE(read_ok(reader, 1, 1 << 20).bytes == text);
    }
}

TEST(ZipReader, DeclaredSizesNeverBoundTheRead) {
    const std::string text = php_text(50000);
    // Three members with the same 50000 bytes, differing in the size they claim. 4ull << 30 is
    // 4294967296, one more than a 32-bit field can hold.
    const std::string zip = support::build_zip(
        {{.name = "zero", .content = text, .method = support::ZIP_DEFLATE, .declared_size = 0},
         {.name = "small", .content = text, .method = support::ZIP_DEFLATE, .declared_size = 100},
         {.name = "huge", .content = text, .method = support::ZIP_DEFLATE,
          .declared_size = 4ull << 30}});
    ZipReader reader = open_memory(zip);
    EXPECT_EQ(reader.entry(0)->get().uncompressed_size, 0u);
    // Declared empty, still read in full (and the CRC still holds).
    EXPECT_TRUE(read_ok(reader, 0, 1 << 20).bytes == text);
    // Declared 100 bytes: a caller asking for limit + 1 sees the understatement.
    const Read small = read_ok(reader, 1, 1001);
    EXPECT_TRUE(small.more);
    // The output runs past the declared 100 bytes and stops at the caller's limit.
    EXPECT_EQ(small.bytes.size(), 1001u);
    // Declared 4 GiB: nothing is sized from it.
    const Read huge = read_ok(reader, 2, 1 << 20);
    EXPECT_FALSE(huge.more);
    // The buffer must also stay below the 1 MiB limit itself, so its capacity has to follow the
    // data actually produced.
    EXPECT_LT(huge.bytes.capacity(), 1u << 20);
}

TEST(ZipReader, ZipBombIsReadOnlyUpToTheLimit) {
    const std::string zeros(1 << 20, '\0');
    const std::uint64_t times = 16;  // 16 times the read limit, never held in memory
    // No content is given, so the size (16 << 20 = 16777216) and the CRC of the whole stream are
    // declared by hand.
    const std::string zip = support::build_zip(
        {{.name = "bomb.php", .method = support::ZIP_DEFLATE,
          .raw_data = support::deflate_repeated(zeros, times), .declared_size = times << 20,
          .declared_crc = support::crc32_repeated(zeros, times)}});
    ZipReader reader = open_memory(zip);
    const Read r = read_ok(reader, 0, (1 << 20) + 1);
    EXPECT_TRUE(r.more);
    EXPECT_EQ(r.bytes.size(), (1u << 20) + 1);
    // 4 MiB leaves room for a buffer that grows by doubling past 1 MiB, yet stays far below the 16
    // MiB of the full content.
    EXPECT_LT(r.bytes.capacity(), 4u << 20);
}

TEST(ZipReader, MemberErrorsHaveTheirKind) {
    const std::string text = php_text(20000);
    const std::string deflated = support::compress_for_zip(support::ZIP_DEFLATE, text);
    // Each case places one faulty member in an otherwise good archive and fixes both the error
    // kind and its full text.
    struct Case {
        const char* what;
        ZipMember member;
        ErrorKind kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"bad crc", {.name = "m", .content = text, .method = support::ZIP_DEFLATE, .declared_crc = 1234},
         ErrorKind::CrcMismatch, "CRC mismatch"},
        {"truncated deflate",
         {.name = "m", .content = text, .method = support::ZIP_DEFLATE,
          .raw_data = deflated.substr(0, deflated.size() / 2)},
         ErrorKind::Truncated, "truncated member data"},
        {"garbage deflate",
         {.name = "m", .content = text, .method = support::ZIP_DEFLATE, .raw_data = std::string(64, '\xff')},
         ErrorKind::InvalidData, "invalid deflate data"},
        {"garbage zstd",
         {.name = "m", .content = text, .method = support::ZIP_ZSTD, .raw_data = std::string(64, 'z')},
         ErrorKind::InvalidData, "invalid zstd data"},
        {"garbage bzip2",
         {.name = "m", .content = text, .method = support::ZIP_BZIP2, .raw_data = std::string(64, 'b')},
         ErrorKind::InvalidData, "invalid bzip2 data"},
        {"garbage xz",
         {.name = "m", .content = text, .method = support::ZIP_XZ, .raw_data = std::string(64, 'x')},
         ErrorKind::InvalidData, "invalid xz data"},
        {"encrypted flag",
         {.name = "m", .content = text, .method = support::ZIP_DEFLATE, .flags = 1},
         ErrorKind::Encrypted, "entry is encrypted"},
        {"aes method",
         {.name = "m", .content = text, .method = support::ZIP_AES, .raw_data = "x"},
         ErrorKind::Encrypted, "entry is encrypted"},
        {"implode", {.name = "m", .content = text, .method = 6, .raw_data = "x"},
         ErrorKind::UnsupportedMethod, "unsupported compression method 6"},
        {"compressed size past the end",
         {.name = "m", .content = text, .method = support::ZIP_DEFLATE,
          .declared_compressed_size = 1ull << 40},
         ErrorKind::Truncated, "truncated member data"},
        {"member on another disk",
         {.name = "m", .content = text, .method = support::ZIP_DEFLATE, .disk = 2},
         ErrorKind::MultiDisk, "member lies on another disk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The faulty member is at index 0 and the good one behind it at index 1, so reaching the
        // second means getting past the first.
        ZipReader reader = open_memory(support::build_zip({c.member, {.name = "ok", .content = "fine"}}));
        ASSERT_EQ(reader.size(), 2u);
        std::string out;
        auto got = reader.read(0, 1 << 20, out);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, c.kind);
        EXPECT_EQ(got.error().to_string(), c.message);
        // One bad member spoils nothing else.
        EXPECT_EQ(read_ok(reader, 1, 100).bytes, "fine");
    }
    ZipReader reader = open_memory(support::build_zip({{.name = "a", .content = "x"}}));
    // Valid indices end at size() - 1; with one member, index 1 is the first one out of range.
    EXPECT_EQ(reader.entry(1).error().kind, ErrorKind::IndexOutOfRange);
}

TEST(ZipReader, BrokenArchivesAreRejected) {
    const std::string good = support::build_zip(
        {{.name = "a.php", .content = php_text(3000), .method = support::ZIP_DEFLATE}});
    // Without a comment the end record is the last 22 bytes, so size() - 14 is its byte 8 and
    // size() - 12 its byte 10, the low bytes of the two entry counts.
    std::string lying_count = good;
    // 9 records claimed (this disk and total) in a 1-record directory
    lying_count[lying_count.size() - 14] = lying_count[lying_count.size() - 12] = 9;
    // size() - 4 is byte 18 of the end record, the third byte of the directory offset. Setting it
    // to 0x7f makes the offset at least 8323072, while the archive has a few thousand bytes at
    // most.
    std::string bad_offset = good;
    bad_offset[bad_offset.size() - 4] = '\x7f';  // central directory offset far past the end
    std::string comment_inside = support::build_zip({{.name = "a", .content = "x"}},
                                                    {.comment = "PK\x05\x06 not a record"});
    struct Case {
        const char* what;
        std::string bytes;
        ErrorKind kind;
    };
    const std::vector<Case> cases = {
        {"empty", "", ErrorKind::NotZip},
        {"text", "<?php echo 'hello';", ErrorKind::NotZip},
        {"random", random_bytes(100000), ErrorKind::NotZip},
        {"end record cut off", good.substr(0, good.size() - 10), ErrorKind::NotZip},
        {"lying entry count", lying_count, ErrorKind::Truncated},
        {"directory past the end", bad_offset, ErrorKind::Truncated},
        {"multi-disk", support::build_zip({{.name = "a", .content = "x"}}, {.end_disk = 1}),
         ErrorKind::MultiDisk},
        {"zip64 multi-disk",
         support::build_zip({{.name = "a", .content = "x"}}, {.zip64_end = true, .end_disk = 3}),
         ErrorKind::MultiDisk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto reader = ZipReader::open(Source::from_memory(c.bytes));
        ASSERT_FALSE(reader);
        EXPECT_EQ(reader.error().kind, c.kind) << reader.error().to_string();
    }
    // A comment that happens to hold the end signature does not confuse the search.
    ZipReader reader = open_memory(comment_inside);
    EXPECT_EQ(read_ok(reader, 0, 10).bytes, "x");
    // The local header is gone: the member, not the archive, fails.
    std::string no_local = good;
    // The first local header starts at byte 0, so this destroys its signature and leaves the
    // directory untouched.
    no_local[0] = 'X';
    ZipReader r2 = open_memory(no_local);
    std::string out;
    EXPECT_EQ(r2.read(0, 100, out).error().kind, ErrorKind::Corrupt);
}

TEST(ZipReader, NamesAreListedAsStored) {
    const std::vector<std::string> names = {"../../etc/passwd", "/var/www/abs.php", "a\\..\\b.php",
                                            "bad\xff\xfeutf8.php", "dir/", "dir/sub/", "dir/x.php"};
    std::vector<ZipMember> members;
    for (const auto& n : names) members.push_back({.name = n, .content = n.ends_with('/') ? "" : "x"});
    // Bit 11 of the flags marks a name as UTF-8; member 1 alone gets it, which the loop below
    // checks with i == 1.
    members[1].flags = 1u << 11;
    ZipReader reader = open_memory(support::build_zip(members));
    ASSERT_EQ(reader.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& e = reader.entry(i)->get();
        // Parent steps, absolute paths, backslashes and invalid UTF-8 come back unchanged, so
        // whoever uses a name as a path has to deal with them.
        EXPECT_EQ(e.name, names[i]);
        EXPECT_EQ(e.is_folder, names[i].ends_with('/'));
        EXPECT_EQ(e.utf8_name, i == 1);
    }
}

TEST(ZipReader, ListsManyMembersAndFolders) {
    std::vector<ZipMember> members;
    for (int i = 0; i < 3000; ++i)
        members.push_back(i % 5 == 0 ? ZipMember{.name = "d" + std::to_string(i) + "/"}
                                     : ZipMember{.name = "f" + std::to_string(i) + ".php",
                                                 .content = std::to_string(i)});
    ZipReader reader = open_memory(support::build_zip(members));
    ASSERT_EQ(reader.size(), 3000u);
    std::size_t folders = 0;
    for (std::size_t i = 0; i < reader.size(); ++i) folders += reader.entry(i)->get().is_folder;
    // Each fifth member is a folder: 3000 / 5 = 600. Index 2999 is not a multiple of 5 and so is a
    // file holding its own number.
    EXPECT_EQ(folders, 600u);
    EXPECT_EQ(read_ok(reader, 2999, 10).bytes, "2999");
}

TEST(ZipReader, NestedArchiveOpensFromAMembersBytes) {
    const std::string inner = support::build_zip(
        {{.name = "shell.php", .content = "<?php eval($_POST['x']);", .method = support::ZIP_XZ}});
    // When stored, the inner archive's directory and end record appear in plain bytes inside the
    // outer archive, and opening the outer one must still find its own.
    for (std::uint16_t method : {support::ZIP_STORED, support::ZIP_DEFLATE}) {
        SCOPED_TRACE(method);
        ZipReader outer = open_memory(support::build_zip(
            {{.name = "readme.txt", .content = "hi"},
             {.name = "inner.zip", .content = inner, .method = method}}));
        const std::string bytes = read_ok(outer, 1, 1 << 20).bytes;
        EXPECT_TRUE(archive::zip::has_zip_signature(bytes));
        EXPECT_FALSE(archive::zip::has_zip_signature("PK\x03"));
        ZipReader nested = open_memory(bytes);
        ASSERT_EQ(nested.size(), 1u);
        EXPECT_EQ(read_ok(nested, 0, 100).bytes, "<?php eval($_POST['x']);");
    }
}

}  // namespace
