/*
 * Exercises the zstd dictionary from file to finished frame. A helper builds real dictionaries
 * with a chosen id, the tests write them to a temporary directory, load_dict prepares them, and
 * the result is used for compression. The id is then read back from the compressed frame, which
 * shows that the prepared dictionary was really applied. Failures are checked by their kind and
 * exact text, and the last test pins the names and one number of the protocol's enums.
 */
#include <zdict.h>
#include <zstd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/cloudonly/client.hpp"
#include "cloud/cloudonly/cloudonly.hpp"
#include "cloud/cloudonly/protocol.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

// A dictionary with the zstd header, built from made-up samples, carrying `id`.
std::string headed_dictionary(unsigned id) {
    // ZDICT takes the samples as one joined buffer plus a list of lengths, so both must grow
    // together and in the same order.
    std::string samples;
    std::vector<size_t> sizes;
    for (int i = 0; i < 400; ++i) {
        auto sample = fmt::format("<?php echo 'row {}'; $value_{} = strlen(\"{}\"); ?>\n", i, i % 17, i * 31);
        samples += sample;
        sizes.push_back(sample.size());
    }
    const std::string content = "<?php echo strlen($value); ?> function row() { return $value; }";
    // 4096 bytes is just the capacity. The finished dictionary is shorter, and the returned size
    // says where to cut.
    std::string dict(4096, '\0');
    ZDICT_params_t params{};
    params.compressionLevel = 6;
    // A fixed id lets the tests look for it in the frame; with 0 zstd would choose an id itself.
    params.dictID = id;
    const size_t size = ZDICT_finalizeDictionary(dict.data(), dict.size(), content.data(), content.size(),
                                                 samples.data(), sizes.data(), static_cast<unsigned>(sizes.size()),
                                                 params);
    EXPECT_FALSE(ZDICT_isError(size)) << ZDICT_getErrorName(size);
    // On failure the return value is an error code that reads as a huge size, so resizing to it
    // would throw. The helper returns an empty string instead, with the failure already recorded.
    dict.resize(ZDICT_isError(size) ? 0 : size);
    return dict;
}

TEST(LoadDictTest, LoadsRawAndHeadedDictionaries) {
    support::TempDir dir;
    struct Case {
        std::string name;
        std::string bytes;
        std::uint32_t id;
    };
    // Bytes without the zstd dictionary header are accepted as raw content and get id 0, even a
    // single byte. The headed row must report the id it was built with.
    const std::vector<Case> cases = {
        {"raw content", "<?php eval(base64_decode($_POST['x'])); ?>", 0},
        {"single byte", "x", 0},
        {"zstd header", headed_dictionary(4711), 4711},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.path() / "dict.dump";
        support::write_file(path, c.bytes);
        auto loaded = cloudonly::load_dict(path);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
        EXPECT_EQ(loaded->path, path);
        EXPECT_EQ(loaded->id, c.id);
        ASSERT_NE(loaded->prepared, nullptr);
        // The prepared dictionary really compresses, and the frame names its id.
        const std::string data = "<?php eval(base64_decode($_POST['x'])); echo 'row 7'; ?>";
        std::string out(ZSTD_compressBound(data.size()), '\0');
        ZSTD_CCtx* cctx = ZSTD_createCCtx();
        const size_t written = ZSTD_compress_usingCDict(cctx, out.data(), out.size(), data.data(), data.size(),
                                                        loaded->prepared.get());
        // Freed before the assertion below, because a failing ASSERT returns from the test and
        // would leak the context.
        ZSTD_freeCCtx(cctx);
        ASSERT_FALSE(ZSTD_isError(written)) << ZSTD_getErrorName(written);
        // zstd reports 0 for a frame that names no dictionary, which matches the id expected for
        // raw content.
        EXPECT_EQ(ZSTD_getDictID_fromFrame(out.data(), written), c.id);
    }
}

TEST(LoadDictTest, FailuresCarryTheirTexts) {
    support::TempDir dir;
    const auto missing = dir.path() / "missing.dump";
    auto read = cloudonly::load_dict(missing);
    ASSERT_FALSE(read.has_value());
    ASSERT_TRUE(std::holds_alternative<cloudonly::DictError::Read>(read.error().kind));
    EXPECT_EQ(read.error().to_string(), fmt::format("cannot read zstd dictionary {}: No such file or directory (os "
                                                    "error 2)",
                                                    missing.string()));

    const auto empty = dir.path() / "empty.dump";
    // The file can be read, so an empty dictionary must be told apart from a read error by its own
    // kind.
    support::write_file(empty, "");
    auto none = cloudonly::load_dict(empty);
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(std::holds_alternative<cloudonly::DictError::Empty>(none.error().kind));
    EXPECT_EQ(none.error().to_string(), fmt::format("zstd dictionary {} is empty", empty.string()));

    // A zstd header with nothing usable behind it is refused instead of being used.
    const auto damaged = dir.path() / "damaged.dump";
    // The length 15 is given because the text holds zero bytes and would otherwise end after five.
    // It covers eight header bytes and the seven letters of "garbage". Without the header at the
    // front the same letters would load as raw content.
    support::write_file(damaged, std::string("\x37\xA4\x30\xEC\x01\x00\x00\x00garbage", 15));
    auto refused = cloudonly::load_dict(damaged);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(),
              fmt::format("cannot read zstd dictionary {}: zstd cannot prepare it as a dictionary", damaged.string()));
}

TEST(CompressWithDictTest, MakesOneFrameNamingTheDictionary) {
    support::TempDir dir;
    // The bytes are kept because the check decompresses with the plain dictionary, independently
    // of the prepared one under test.
    const std::string dict_bytes = headed_dictionary(4242);
    support::write_file(dir.path() / "dict.dump", dict_bytes);
    auto dict = cloudonly::load_dict(dir.path() / "dict.dump");
    ASSERT_TRUE(dict.has_value());
    for (const std::string& text : {std::string(), std::string("<?php echo strlen($value); ?>"), std::string(200000, 'q')}) {
        const std::vector<std::uint8_t> data(text.begin(), text.end());
        auto packed = cloudonly::compress_with_dict(dict->prepared.get(), data);
        ASSERT_TRUE(packed.has_value()) << packed.error();
        EXPECT_EQ(ZSTD_getDictID_fromFrame(packed->data(), packed->size()), 4242u);
        // The first frame is as long as the whole buffer, so nothing follows it.
        EXPECT_EQ(ZSTD_findFrameCompressedSize(packed->data(), packed->size()), packed->size());
        // The spare byte gives empty input a real buffer and lets output that is one byte too long
        // show up in the comparison.
        std::vector<std::uint8_t> back(data.size() + 1);
        std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
        const std::size_t got = ZSTD_decompress_usingDict(dctx.get(), back.data(), back.size(), packed->data(),
                                                          packed->size(), dict_bytes.data(), dict_bytes.size());
        ASSERT_FALSE(ZSTD_isError(got)) << ZSTD_getErrorName(got);
        back.resize(got);
        EXPECT_EQ(back, data);
    }
}

TEST(CloudOnlyNamesTest, VerdictsAndEnds) {
    using cloudonly::protocol::Verdict;
    // Verdicts travel as plain numbers in poll answers, so the enum's values must not shift when a
    // name is added.
    EXPECT_EQ(static_cast<int>(Verdict::ExtendedSuspicious), 6);
    EXPECT_EQ(cloudonly::protocol::to_string(Verdict::CleanHash), "CleanHash");
    EXPECT_EQ(cloudonly::protocol::to_string(Verdict::ExtendedSuspicious), "ExtendedSuspicious");
    EXPECT_EQ(cloudonly::client::to_string(cloudonly::client::JobEnd::VersionMismatch), "VersionMismatch");
    EXPECT_EQ(cloudonly::client::to_string(cloudonly::client::JobEnd::Unauthorized), "Unauthorized");
}

}  // namespace
