/*
 * Checks the writer of test signature databases against literal texts and against a small reader
 * kept here. A DatabaseSpec becomes a text of base64 lines, that text becomes a scrambled file,
 * and unscramble() goes back through the layers to compare the result with the text. Cache files
 * are undone in a similar way, and the temporary directories are checked on disk.
 */
#include "support/signature_db_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/base64.hpp"

namespace {

// windowBits -15 reads raw DEFLATE, 15 a zlib stream.
std::optional<std::string> inflate_all(std::string_view bytes, int window_bits) {
    z_stream zs{};
    if (inflateInit2(&zs, window_bits) != Z_OK) return std::nullopt;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    std::string out;
    char buf[4096];
    int rc = Z_OK;
    // Each round hands over up to 4096 bytes, so 10000 bytes come out as 4096, 4096 and 1808.
    // Input that stops early gives Z_BUF_ERROR once no progress is possible, which ends the loop
    // and returns none instead of a partial text.
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
    }
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

// The loader's reading order, by hand: reverse, ROT13, base64, raw inflate.
std::optional<std::string> unscramble(std::string file) {
    std::reverse(file.begin(), file.end());
    // ROT13 undoes itself, so the same step serves both directions: l is letter 11, 11 + 13 = 24
    // gives y. Digits and the base64 signs pass unchanged.
    for (char& c : file) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            const char base = (c >= 'a') ? 'a' : 'A';
            c = static_cast<char>(base + (c - base + 13) % 26);
        }
    }
    auto raw = utils::base64::decode_strict(file);
    if (!raw) return std::nullopt;
    return inflate_all(*raw, -15);
}

TEST(SignatureDbWriter, DatabaseTextHasTheLineLayout) {
    support::DatabaseSpec spec;
    spec.lists[2] = {"eval"};
    spec.lists[11] = {"a", "b"};
    spec.names = {"N"};
    spec.ids = {"1f"};
    spec.metadata_json = R"({"version":"1"})";
    EXPECT_EQ(support::database_text(spec),
              "\n\nZXZhbAo=\n\n\n\n\n\n\n\n\nYQpiCg==\n\n\nTg==\nMWY=\neyJ2ZXJzaW9uIjoiMSJ9");
}

TEST(SignatureDbWriter, LineCountIsKeptWhenTheLastLineIsEmpty) {
    struct Case {
        std::size_t line_count;
        std::string expected;
    };
    const std::string eleven(11, '\n');
    // Seventeen lines need sixteen separators; the empty last one adds a seventeenth line feed,
    // hence eleven plus six.
    const std::vector<Case> cases = {
        // No metadata: line 16 is empty, so a final line feed keeps it a line.
        {17, eleven + "\n\n\n\n\n\n"},
        {12, eleven + "\n"},
        {16, eleven + "\n\n\n\n\n"},
        {0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line_count);
        support::DatabaseSpec spec;
        spec.line_count = c.line_count;
        EXPECT_EQ(support::database_text(spec), c.expected);
    }
    support::DatabaseSpec spec;
    spec.metadata_json = "{}";
    spec.line_count = 17;
    // The metadata {} encodes to e30=, so a text that ends in = has nothing added after it.
    EXPECT_EQ(support::database_text(spec).back(), '=') << "no line feed after a non-empty last line";
}

TEST(SignatureDbWriter, ListLineEncoding) {
    EXPECT_EQ(support::encode_list_line({"eval"}), "ZXZhbAo=");
    EXPECT_EQ(support::encode_list_line({"a", "b"}), "YQpiCg==");
    // An empty list gives an empty line, not the encoding of a lone line feed.
    EXPECT_EQ(support::encode_list_line({}), "");
    EXPECT_EQ(support::encode_text_line("1f"), "MWY=");
}

TEST(SignatureDbWriter, ScrambleIsUndoneByTheReadingLayers) {
    // Read backwards this is l8tRNN==, after ROT13 y8gEAA==, and from base64 the four bytes CB C8
    // 04 00, which are raw DEFLATE for hi.
    EXPECT_EQ(support::scramble_database_text("hi"), "==NNRt8l");

    support::DatabaseSpec spec;
    spec.lists[0] = {"x{2,}", "caf\xC3\xA9"};
    spec.names = {"One", "Two"};
    spec.ids = {"1", "2"};
    spec.metadata_json = R"({"version":"2024","build_date":"today"})";
    const std::string text = support::database_text(spec);
    EXPECT_EQ(unscramble(support::make_database_file(spec)), text);

    const std::filesystem::path dir = support::make_temp_dir();
    // With an empty path the file below would land in the working directory, so the test stops
    // here.
    ASSERT_FALSE(dir.empty());
    support::write_database_file(dir / "sigs.db", spec);
    std::ifstream in(dir / "sigs.db", std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(unscramble(file), text);
    std::filesystem::remove_all(dir);
}

TEST(SignatureDbWriter, CacheFileIsBase64OfAZlibStream) {
    const std::string serialized = R"(a:1:{s:4:"hash";s:2:"ab";})";
    const std::string file = support::make_cache_file(serialized);
    EXPECT_NE(file.back(), '\n');
    auto compressed = utils::base64::decode_strict(file);
    ASSERT_TRUE(compressed.has_value());
    ASSERT_GE(compressed->size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>((*compressed)[0]), 0x78) << "zlib header";
    // A failed inflate gives none, which differs from every string, so it fails here without a
    // check of its own.
    EXPECT_EQ(inflate_all(*compressed, 15), serialized);
}

// Both directories exist at the same time, so the second call cannot pass by reusing the first
// name. make_temp_dir() leaves removal to its caller.
TEST(SignatureDbWriter, TempDirsAreFreshDirectories) {
    const auto a = support::make_temp_dir();
    const auto b = support::make_temp_dir();
    EXPECT_TRUE(std::filesystem::is_directory(a));
    EXPECT_TRUE(std::filesystem::is_directory(b));
    EXPECT_NE(a, b);
    std::filesystem::remove_all(a);
    std::filesystem::remove_all(b);
}

TEST(SignatureDbWriter, TempDirRemovesItsTreeOnDestruction) {
    std::filesystem::path kept;
    {
        const support::TempDir dir;
        kept = dir.path();
        // Without this check a directory that was never made would satisfy the last expectation.
        // The nested file then makes the removal a recursive one.
        ASSERT_TRUE(std::filesystem::is_directory(kept));
        std::filesystem::create_directories(kept / "a" / "b");
        support::write_database_file(kept / "a" / "b" / "sigs.db", {});
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
