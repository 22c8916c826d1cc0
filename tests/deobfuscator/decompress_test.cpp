/*
 * Checks that decompression of four formats stops at a size limit, a string limit or a deadline,
 * and that damaged input gives no result instead of partial output. The fixtures are compressed
 * here and read back either as Latin-1 text through the PHP-named functions or as raw bytes
 * through decompress_bytes and execute_bytes. The limits and the deadline are state outside the
 * tests, so a test that changes them must undo this before it ends.
 */
#include <bzlib.h>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "deobfuscator/helpers/decode_ops.hpp"
#include "deobfuscator/helpers/safe_exec.hpp"
#include "php_vm/builtins/registry.hpp"
#include "support/deflate.hpp"
#include "support/log_capture.hpp"

namespace safe_exec = deobfuscator::helpers::safe_exec;
using safe_exec::Compression;

namespace decompress_test {
namespace {

// The buffer allows for data that does not shrink: bzip2 may need one percent plus 600 bytes more
// than the input, so even empty data gets 600.
std::string bzip2_bytes(std::string_view data) {
    std::vector<char> out(data.size() + data.size() / 100 + 600);
    auto out_len = static_cast<unsigned>(out.size());
    // out_len goes in as the capacity and comes back as the compressed length. The cast is needed
    // because the C interface takes a non-const source pointer.
    const int rc = BZ2_bzBuffToBuffCompress(out.data(), &out_len, const_cast<char*>(data.data()),
                                            static_cast<unsigned>(data.size()), 9, 0, 0);
    EXPECT_EQ(rc, BZ_OK);
    return std::string(out.data(), out_len);
}

std::string compress(Compression format, std::string_view data) {
    // window_bits chooses the wrapper around the same DEFLATE data: negative for none, 15 for the
    // zlib header and Adler-32, and 15 plus 16 for the gzip header and CRC-32.
    switch (format) {
        case Compression::RawDeflate:
            return support::deflate_bytes(data, {.window_bits = -15});
        case Compression::Zlib:
            return support::deflate_bytes(data, {.window_bits = 15});
        case Compression::Gzip:
            return support::deflate_bytes(data, {.window_bits = 31});
        case Compression::Bzip2:
            return bzip2_bytes(data);
    }
    return {};
}

struct FormatCase {
    Compression format;
    std::string_view php_name;
};
// php_name must also match the prefix that the decompressor logs, as the limit test builds the
// expected message from it.
constexpr std::array<FormatCase, 4> FORMATS{{
    {Compression::RawDeflate, "gzinflate"},
    {Compression::Zlib, "gzuncompress"},
    {Compression::Gzip, "gzdecode"},
    {Compression::Bzip2, "bzdecompress"},
}};

// The text-convention decompressor of each format under the thread's limit.
std::optional<std::string> text_decompress(Compression format, std::string_view compressed) {
    switch (format) {
        case Compression::RawDeflate:
            return safe_exec::gzinflate(compressed);
        case Compression::Zlib:
            return safe_exec::gzuncompress(compressed);
        case Compression::Gzip:
            // This function takes its limit as an argument, so the thread's current value is
            // passed on to make all four formats follow a LimitsScope.
            return safe_exec::gzdecode_bounded(compressed, safe_exec::max_decompress_size());
        case Compression::Bzip2:
            return safe_exec::bzdecompress(compressed);
    }
    return std::nullopt;
}

TEST(BoundedDecompress, BombsAreRefusedAboveTheLimitOnly) {
    constexpr std::uint64_t LIMIT = 1 << 20;
    for (const auto& f : FORMATS) {
        SCOPED_TRACE(f.php_name);
        const safe_exec::LimitsScope scope(LIMIT, safe_exec::DEFAULT_MAX_STRING_BYTES);
        const std::string at_limit = compress(f.format, std::string(LIMIT, 'A'));
        const std::string below = compress(f.format, std::string(LIMIT - 1, 'A'));
        const std::string above = compress(f.format, std::string(LIMIT + 1, 'A'));
        // A bomb: a few kilobytes that expand a thousandfold.
        EXPECT_LT(at_limit.size(), LIMIT / 100);

        EXPECT_EQ(text_decompress(f.format, below)->size(), LIMIT - 1);
        EXPECT_EQ(text_decompress(f.format, at_limit)->size(), LIMIT);

        // The capture starts after the two accepted calls, so the warning it holds comes from the
        // refused one.
        support::LogCapture log("deobfuscator::safe_exec=warn");
        EXPECT_EQ(text_decompress(f.format, above), std::nullopt);
        const std::string event = fmt::format("{}: Decompression limit exceeded (", f.php_name);
        EXPECT_TRUE(log.contains(event)) << log.lines();
        EXPECT_TRUE(log.contains(fmt::format(" > {} bytes), aborting", LIMIT))) << log.lines();
        // The reported total is counted after the chunk that crossed the line, so it is at least
        // 1,048,577 and not the limit itself.
        EXPECT_FALSE(log.contains(fmt::format("({} > ", LIMIT))) << "the total includes the crossing chunk";
    }
}

TEST(BoundedDecompress, TheDefaultLimitIsOneHundredMebibytes) {
    EXPECT_EQ(safe_exec::max_decompress_size(), 104'857'600U);
    // 100 times 1,048,576 bytes pass under an explicit limit. One byte more is refused below by
    // gzinflate, which takes no limit argument and so uses the thread's default.
    const std::string exact = compress(Compression::RawDeflate, std::string(104'857'600, '\0'));
    EXPECT_EQ(safe_exec::decompress_bytes(Compression::RawDeflate, exact, 104'857'600)->size(), 104'857'600U);
    const std::string over = compress(Compression::RawDeflate, std::string(104'857'601, '\0'));
    EXPECT_EQ(safe_exec::gzinflate(over), std::nullopt);
}

TEST(BoundedDecompress, ALimitScopeRestoresThePreviousLimits) {
    const std::uint64_t before = safe_exec::max_decompress_size();
    const std::uint64_t before_strings = safe_exec::max_string_bytes();
    {
        const safe_exec::LimitsScope outer(1000, 2000);
        {
            // The text has eleven bytes, so the inner limit of 10 refuses it, and the outer 1000,
            // in force again once this block closes, lets it through.
            const safe_exec::LimitsScope inner(10, 20);
            EXPECT_EQ(safe_exec::max_decompress_size(), 10U);
            EXPECT_EQ(safe_exec::max_string_bytes(), 20U);
            EXPECT_EQ(safe_exec::gzinflate(compress(Compression::RawDeflate, "eleven byte")), std::nullopt);
        }
        EXPECT_EQ(safe_exec::max_decompress_size(), 1000U);
        EXPECT_EQ(safe_exec::max_string_bytes(), 2000U);
        EXPECT_EQ(safe_exec::gzinflate(compress(Compression::RawDeflate, "eleven byte")), "eleven byte");
    }
    EXPECT_EQ(safe_exec::max_decompress_size(), before);
    EXPECT_EQ(safe_exec::max_string_bytes(), before_strings);
}

TEST(BoundedDecompress, TruncatedAndCorruptStreamsAnswerNone) {
    const std::string payload = "<?php eval($_POST['x']); ?> and some more text to compress";
    for (const auto& f : FORMATS) {
        SCOPED_TRACE(f.php_name);
        const std::string good = compress(f.format, payload);
        // One mebibyte is far above the payload, so the refusals below come from the data and not
        // from its size.
        EXPECT_EQ(safe_exec::decompress_bytes(f.format, good, 1 << 20), payload);
        EXPECT_EQ(safe_exec::decompress_bytes(f.format, good.substr(0, good.size() / 2), 1 << 20), std::nullopt);
        EXPECT_EQ(safe_exec::decompress_bytes(f.format, "", 1 << 20), std::nullopt);
        EXPECT_EQ(safe_exec::decompress_bytes(f.format, "plain text, not compressed at all", 1 << 20), std::nullopt);
    }
    // Checksums and magic bytes.
    std::string zlib = compress(Compression::Zlib, payload);
    zlib.back() = static_cast<char>(zlib.back() ^ 0x01);  // Adler-32 trailer
    EXPECT_EQ(safe_exec::gzuncompress(zlib), std::nullopt);
    std::string gzip = compress(Compression::Gzip, payload);
    gzip[0] = 0x00;  // not 1F 8B
    EXPECT_EQ(safe_exec::gzdecode_bounded(gzip, 1 << 20), std::nullopt);
    std::string gzip_crc = compress(Compression::Gzip, payload);
    // A gzip stream ends with four bytes of CRC-32 and four of length, so the eighth byte from the
    // end is the first of the checksum.
    gzip_crc[gzip_crc.size() - 8] = static_cast<char>(gzip_crc[gzip_crc.size() - 8] ^ 0x01);
    EXPECT_EQ(safe_exec::gzdecode_bounded(gzip_crc, 1 << 20), std::nullopt);
    const std::string bz = compress(Compression::Bzip2, payload);
    // Cutting four bytes reaches into the checksum that closes the stream. The text before it is
    // complete, yet nothing is returned.
    EXPECT_EQ(safe_exec::bzdecompress(bz.substr(0, bz.size() - 4)), std::nullopt);
}

TEST(BoundedDecompress, APassedRunDeadlineEndsEveryFormat) {
    const std::string payload(100'000, 'p');
    // The same payload is accepted further down with an hour to spare, which shows that the
    // deadline alone caused the refusal.
    php_vm::builtins::set_vm_deadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
    for (const auto& f : FORMATS) {
        SCOPED_TRACE(f.php_name);
        EXPECT_EQ(safe_exec::decompress_bytes(f.format, compress(f.format, payload), 1 << 20), std::nullopt);
    }
    php_vm::builtins::set_vm_deadline(std::chrono::steady_clock::now() + std::chrono::hours(1));
    for (const auto& f : FORMATS) {
        SCOPED_TRACE(f.php_name);
        EXPECT_EQ(safe_exec::decompress_bytes(f.format, compress(f.format, payload), 1 << 20), payload);
    }
    // EXPECT_EQ does not leave the test on a mismatch, so this line is still reached and later
    // tests start without a deadline.
    php_vm::builtins::set_vm_deadline(std::nullopt);
}

TEST(BoundedDecompress, Bzip2DecodesTheFirstStreamOnly) {
    const std::string two = compress(Compression::Bzip2, "first") + compress(Compression::Bzip2, "second");
    EXPECT_EQ(safe_exec::bzdecompress(two), "first");
}

// A raw DEFLATE stream of exactly `stream_bytes` bytes (one stored block), followed by
// junk up to `total` bytes.
std::string stored_stream_in(std::size_t stream_bytes, std::size_t total) {
    // A stored block costs five bytes, one for its header and four for the length and its
    // complement, so 20 stream bytes hold 15 letters. stream_bytes must be at least 5 and total at
    // least stream_bytes, since both subtractions are unsigned.
    std::string data(stream_bytes - 5, 'x');
    std::string out = support::deflate_bytes(data, {.window_bits = -15, .level = 0});
    EXPECT_EQ(out.size(), stream_bytes);
    out.append(total - out.size(), '\x01');
    return out;
}

TEST(BoundedDecompress, GzinflateRefusesInputItBarelyConsumed) {
    support::LogCapture log("deobfuscator::safe_exec=debug");
    // 20 of 200 bytes is exactly a tenth: accepted.
    EXPECT_EQ(safe_exec::gzinflate(stored_stream_in(20, 200)), std::string(15, 'x'));
    EXPECT_FALSE(log.contains("Low input consumption"));
    // 19 of 200 is below: refused, with the numbers.
    EXPECT_EQ(safe_exec::gzinflate(stored_stream_in(19, 200)), std::nullopt);
    EXPECT_TRUE(log.has_message("gzinflate: Low input consumption (19/200 = 9.5%), likely not valid DEFLATE data"))
        << log.lines();
    // Inputs of 100 bytes or less skip the test.
    EXPECT_EQ(safe_exec::gzinflate(stored_stream_in(6, 100)), "x");
    // An empty final block: 2 bytes of 100.
    EXPECT_EQ(safe_exec::gzinflate(std::string("\x03\x00", 2) + std::string(98, '\x01')), "");
    // 101 bytes is the first size the test applies to, and 2 of 101 is below a tenth.
    EXPECT_EQ(safe_exec::gzinflate(std::string("\x03\x00", 2) + std::string(99, '\x01')), std::nullopt);
    // The other formats have no such test.
    std::string zlib = compress(Compression::Zlib, "y");
    zlib.append(500, '\x01');
    EXPECT_EQ(safe_exec::gzuncompress(zlib), "y");
}

TEST(BoundedDecompress, HighBytesComeBackAsLatin1Characters) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    all += "\xC3\xA9";  // valid UTF-8, still two characters
    const auto text = safe_exec::gzinflate(compress(Compression::RawDeflate, all));
    ASSERT_TRUE(text.has_value());
    // The 258 bytes become 388 in UTF-8: 128 single bytes and 130 pairs.
    EXPECT_EQ(*text, deobfuscator::helpers::decode_ops::latin1_text(all));
    // The byte path keeps the bytes themselves.
    EXPECT_EQ(safe_exec::decompress_bytes(Compression::RawDeflate, compress(Compression::RawDeflate, all), 1024), all);
}

TEST(BoundedDecompress, TheExecutorAlsoKeepsToTheStringLimit) {
    // The decompression limit stays at its default, so only the string limit can separate 1001
    // bytes from 1000.
    const safe_exec::LimitsScope scope(safe_exec::DEFAULT_MAX_DECOMPRESS_SIZE, 1000);
    const std::string big = compress(Compression::Zlib, std::string(1001, 'z'));
    const std::string fits = compress(Compression::Zlib, std::string(1000, 'z'));
    const std::array<std::string_view, 1> big_arg{big};
    const std::array<std::string_view, 1> fits_arg{fits};
    EXPECT_EQ(safe_exec::execute_bytes("gzuncompress", big_arg), std::nullopt);
    EXPECT_EQ(safe_exec::execute_bytes("gzuncompress", fits_arg), std::string(1000, 'z'));
}

}  // namespace
}  // namespace decompress_test
