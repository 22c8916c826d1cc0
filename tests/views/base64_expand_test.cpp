/*
 * Checks the expansion of PHP eval wrappers around base64 text, either plain or compressed for
 * gzinflate or gzuncompress. The helpers compress and encode a payload into wrapper text, the
 * expander is run on it, and the result is compared with the payload or with the untouched input.
 * A wrapper that cannot be opened has to stay in place byte for byte. Later tests cover nesting,
 * where each pass opens one more level, and the limits on a single payload and on the total
 * output.
 */
#include "views/base64_expand.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/deflate.hpp"
#include "utils/base64.hpp"

namespace expand = views::base64_expand;
using namespace std::string_literals;

namespace {

// window_bits: 15 zlib, -15 raw DEFLATE, 31 gzip.
std::string deflate_with(std::string_view data, int window_bits) {
    return support::deflate_bytes(data, {.window_bits = window_bits, .level = 9, .mem_level = 9});
}

// The three formats differ only in their framing: zlib adds a short header and an Adler-32
// checksum, gzip has its own header and trailer, and raw DEFLATE has neither.
std::string zlib_stream(std::string_view data) { return deflate_with(data, 15); }
std::string raw_deflate(std::string_view data) { return deflate_with(data, -15); }
std::string gzip_stream(std::string_view data) { return deflate_with(data, 31); }

// The base64 alphabet contains no quote, so the payload needs no escaping. The closing semicolon
// belongs to the wrapper and disappears with it when the wrapper is opened.
std::string plain_wrapper(std::string_view code) {
    return "eval(base64_decode('" + utils::base64::encode(code) + "'));";
}
std::string gzinflate_wrapper(std::string_view stream) {
    return "eval(gzinflate(base64_decode('" + utils::base64::encode(stream) + "')));";
}
std::string gzuncompress_wrapper(std::string_view stream) {
    return "eval(gzuncompress(base64_decode('" + utils::base64::encode(stream) + "')));";
}

struct ExpandCase {
    std::string label;
    std::string input;
    std::optional<std::string> expected;  // none: the input comes back unchanged
};

void expect_cases(const std::vector<ExpandCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // With no expected text, the output is compared with the input itself, so even a partly
        // changed wrapper fails.
        EXPECT_EQ(expand::expand_inline_base64_evals(c.input), c.expected.value_or(c.input));
    }
}

TEST(ExpandInlineBase64Evals, PlainWrapperShapes) {
    const std::optional<std::string> unchanged;
    // Eleven characters without padding are opened, while ten are left alone although they would
    // also decode. Only one semicolon is consumed, so ";;" after a wrapper leaves one behind the
    // decoded code. In the row where the search resumes, the first quoted text runs up to the
    // quote of the second wrapper and is not base64; the search must go on just behind the failed
    // start, or it would miss the wrapper inside. Rows with NUL bytes use the s suffix, which
    // keeps the full length.
    const std::vector<ExpandCase> cases = {
        {"opened with its semicolon", "<?php eval(base64_decode('ZWNobyAxOw==')); ?>", "<?php echo 1; ?>"},
        {"double quotes", "<?php eval(base64_decode(\"ZWNobyAxOw==\")); ?>", "<?php echo 1; ?>"},
        {"padding missing, eleven characters", "eval(base64_decode('ZWNobyAxMjs'));", "echo 12;"},
        {"at the very end without semicolon", "x eval(base64_decode('ZWNobyAxOw=='))", "x echo 1;"},
        {"only one semicolon taken", "eval(base64_decode('ZWNobyAxOw=='));;\n", "echo 1;;\n"},
        {"two wrappers in one pass",
         "eval(base64_decode('ZWNobyAxOw=='));eval(base64_decode(\"ZWNobyAxMjs\"))",
         "echo 1;echo 12;"},
        {"ten characters left alone", "eval(base64_decode('ZWNobyAxMg'));", unchanged},
        {"space after the first parenthesis", "eval( base64_decode('ZWNobyAxOw=='))", unchanged},
        {"upper-case EVAL", "EVAL(base64_decode('ZWNobyAxOw=='));", unchanged},
        {"variable argument", "eval(base64_decode($x));", unchanged},
        {"space before the closing parentheses", "eval(base64_decode('ZWNobyAxOw==') );", unchanged},
        {"one closing parenthesis short", "eval(base64_decode('ZWNobyAxOw==');", unchanged},
        {"mixed quotes", "eval(base64_decode('ZWNobyAxOw==\"));", unchanged},
        {"unclosed quote", "eval(base64_decode('ZWNobyAxOw==", unchanged},
        {"prefix at the very end", "eval(base64_decode(", unchanged},
        {"character outside the alphabet", "eval(base64_decode('ZWNob-yAxOw=='));", unchanged},
        {"not valid base64", "eval(base64_decode('ZWNobyAxOw==ZWNo'));", unchanged},
        {"base64_decode without eval(", "$a = base64_decode('ZWNobyAxOw==');", unchanged},
        {"no base64_decode at all", "<?php eval($_POST['x']); ?>", unchanged},
        {"empty", "", unchanged},
        {"failed wrapper, later one still opened",
         "eval(base64_decode($x)); eval(base64_decode('ZWNobyAxOw=='));", "eval(base64_decode($x)); echo 1;"},
        {"search resumes behind a failed eval(",
         "eval(base64_decode('ab eval(base64_decode('ZWNobyAxOw=='));", "eval(base64_decode('ab echo 1;"},
        {"binary around a wrapper", "\x00\xff\xfe"s + "eval(base64_decode('ZWNobyAxOw=='));" + "\x80\x00"s,
         "\x00\xff\xfe"s + "echo 1;" + "\x80\x00"s},
        {"decoded bytes inserted raw", plain_wrapper("\xff\x00\xe9 echo;"s), "\xff\x00\xe9 echo;"s},
    };
    expect_cases(cases);
}

TEST(ExpandInlineBase64Evals, CompressedWrapperShapes) {
    const std::string code = "<?php system($_GET['c']); ?>";
    std::string zlib = zlib_stream(code);
    std::string bad_checksum = zlib;
    // The last byte belongs to the Adler-32 checksum, so the data still inflates but no longer
    // matches it.
    bad_checksum.back() = static_cast<char>(bad_checksum.back() ^ 0x55);
    // Cuts off exactly the four checksum bytes: the compressed data is complete, but the stream
    // never reaches its proper end.
    const std::string truncated = zlib.substr(0, zlib.size() - 4);

    // The two functions are not interchangeable: gzuncompress takes only a zlib stream and
    // gzinflate only a raw one. A payload that inflates to nothing also leaves its wrapper in
    // place. The letters A and B show that the text on both sides survives.
    const std::vector<ExpandCase> cases = {
        {"gzuncompress of a zlib stream", "A" + gzuncompress_wrapper(zlib) + "B", "A" + code + "B"},
        {"gzinflate of a raw stream", "A" + gzinflate_wrapper(raw_deflate(code)) + "B", "A" + code + "B"},
        {"gzuncompress refuses a raw stream", gzuncompress_wrapper(raw_deflate(code)), std::nullopt},
        {"gzuncompress refuses a gzip stream", gzuncompress_wrapper(gzip_stream(code)), std::nullopt},
        {"gzinflate refuses a zlib stream", gzinflate_wrapper(zlib), std::nullopt},
        {"gzinflate refuses garbage", gzinflate_wrapper("not a deflate stream at all"), std::nullopt},
        {"bad checksum", gzuncompress_wrapper(bad_checksum), std::nullopt},
        {"stream cut before its end", gzuncompress_wrapper(truncated), std::nullopt},
        {"empty inflated result", gzuncompress_wrapper(zlib_stream("")), std::nullopt},
        {"str_rot13 is not a wrapper shape", "eval(gzinflate(str_rot13(base64_decode('" +
                                                 utils::base64::encode(raw_deflate(code)) + "'))));",
         std::nullopt},
    };
    expect_cases(cases);
}

// The wrappers of one call share one inflate stream and buffer: every attempt must
// start clean, whatever the previous one left (a failure part-way, the other stream
// kind, a larger output still in the buffer).
TEST(ExpandInlineBase64Evals, EachOfManyWrappersIsOpenedOnItsOwn) {
    const std::string large(100'000, 'L');
    const std::string zlib = zlib_stream("echo 'z';");
    const std::string large_stream = raw_deflate(large);
    // Half of the stream still yields output before the data runs out, so this attempt fails after
    // it has already written to the buffer.
    const std::string truncated = large_stream.substr(0, large_stream.size() / 2);
    std::string input = gzinflate_wrapper(large_stream);
    std::string expected = large;
    for (int i = 0; i < 3000; ++i) {
        const std::string code = "echo " + std::to_string(i) + ";";
        // Each wrapper that opens comes right after one that fails: the cut stream precedes a raw
        // one, and raw data handed to gzuncompress precedes a real zlib stream.
        input += gzinflate_wrapper(truncated) + gzinflate_wrapper(raw_deflate(code)) +
                 gzuncompress_wrapper(raw_deflate(code)) + gzuncompress_wrapper(zlib) + "\n";
        // The failed wrappers are expected back in full, and the opened ones appear as their
        // payload without the wrapper's semicolon.
        expected += gzinflate_wrapper(truncated) + code + gzuncompress_wrapper(raw_deflate(code)) + "echo 'z';\n";
    }
    EXPECT_EQ(expand::expand_inline_base64_evals(input), expected);
}

TEST(ExpandInlineBase64Evals, OpensNestedPayloadsOfMixedForms) {
    const std::string inner = "echo 'deep';";
    // str_rot13 inside a payload is inserted as code, not opened.
    const std::string rot13 = "eval(str_rot13('rpub 1;'));";
    const std::string level1 = gzuncompress_wrapper(zlib_stream(inner));
    const std::string level2 = plain_wrapper("/*2*/" + level1 + rot13);
    const std::string level3 = gzinflate_wrapper(raw_deflate("/*3*/" + level2));
    const std::string level4 = plain_wrapper(level3 + "\n?>");

    EXPECT_EQ(expand::expand_inline_base64_evals("<?php " + level4),
              "<?php /*3*//*2*/" + inner + rot13 + "\n?>");
}

TEST(ExpandInlineBase64Evals, NestingDepthIsLimited) {
    // Wraps the code depth times. Passes work from the outside in, so with MAX_PASSES + 3 levels
    // the three innermost wrappers are left, which is the same text as chain(3).
    const auto chain = [](int depth) {
        std::string text = "echo 1;";
        for (int i = 0; i < depth; ++i) text = plain_wrapper(text);
        return text;
    };
    const std::vector<ExpandCase> cases = {
        {"exactly the limit", chain(expand::MAX_PASSES), "echo 1;"},
        {"one level deeper keeps the innermost", chain(expand::MAX_PASSES + 1), chain(1)},
        {"three levels deeper", chain(expand::MAX_PASSES + 3), chain(3)},
    };
    expect_cases(cases);
}

TEST(ExpandInlineBase64Evals, BinaryContentWithoutWrappersIsCopied) {
    std::string bytes;
    // 131 is odd, so any 256 steps in a row produce each byte value once.
    for (int i = 0; i < 4096; ++i) bytes.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
    // Both parts of a wrapper occur here but never side by side, so finding one of them must not
    // be taken for a match.
    const std::string with_fragments = bytes + "eval(" + bytes + "base64_decode(\x00'"s + bytes;
    EXPECT_EQ(expand::expand_inline_base64_evals(bytes), bytes);
    EXPECT_EQ(expand::expand_inline_base64_evals(with_fragments), with_fragments);
}

TEST(ExpandInlineBase64Evals, OnePayloadIsCappedAtTheInflateLimit) {
    // The limit is inclusive. One byte more keeps the whole wrapper instead of inserting a
    // shortened payload.
    const std::string at_limit(expand::MAX_INFLATED_SIZE, 'A');
    const std::string past_limit(expand::MAX_INFLATED_SIZE + 1, 'A');
    // Zero bytes compress extremely well, so a small wrapper stands for 16 MiB of output.
    const std::string huge(std::size_t{16} << 20, '\0');

    const std::vector<ExpandCase> cases = {
        {"exactly at the limit", gzinflate_wrapper(raw_deflate(at_limit)), at_limit},
        {"one byte past the limit", gzinflate_wrapper(raw_deflate(past_limit)), std::nullopt},
        {"zlib one byte past the limit", gzuncompress_wrapper(zlib_stream(past_limit)), std::nullopt},
        {"sixteen MiB bomb", "x" + gzinflate_wrapper(raw_deflate(huge)) + "y", std::nullopt},
    };
    expect_cases(cases);
}

TEST(ExpandInlineBase64Evals, ManySmallPayloadsStopAtTheTotalCap) {
    const std::string code(expand::MAX_INFLATED_SIZE, 'A');
    // The newline marks where one payload ends, which lets the counting loop below tell opened
    // wrappers apart.
    const std::string wrapper = gzinflate_wrapper(raw_deflate(code)) + "\n";
    constexpr std::size_t count = 40;
    std::string input;
    for (std::size_t i = 0; i < count; ++i) input += wrapper;
    const std::size_t bound = expand::max_expanded_size(input.size());
    // If all the payloads together fitted within the bound, the cap would never apply and the test
    // would prove nothing.
    ASSERT_LT(bound, count * code.size());

    const std::string out = expand::expand_inline_base64_evals(input);
    EXPECT_LE(out.size(), bound);

    // The first k wrappers are opened and everything from the next one on is kept
    // unchanged, with k as large as the bound allows.
    std::size_t opened = 0;
    // An opened wrapper takes up code.size() + 1 bytes, newline included. The count stops at the
    // first slice that differs, and the size test keeps substr within the output.
    while ((opened + 1) * (code.size() + 1) <= out.size() &&
           std::string_view(out).substr(opened * (code.size() + 1), code.size() + 1) == code + "\n") {
        ++opened;
    }
    ASSERT_GE(opened, 1u);
    ASSERT_LT(opened, count);
    const std::size_t kept = count - opened;
    // The tail has to match the input from the first unopened wrapper on, which rules out skipping
    // one wrapper and opening a later one.
    EXPECT_EQ(std::string_view(out).substr(opened * (code.size() + 1)),
              std::string_view(input).substr(opened * wrapper.size()));
    EXPECT_EQ(out.size(), opened * (code.size() + 1) + kept * wrapper.size());
    // Opening one more wrapper would add code.size() + 1 bytes and remove wrapper.size(). That sum
    // has to exceed the bound, otherwise expansion stopped too early.
    EXPECT_GT(out.size() + code.size() + 1 - wrapper.size(), bound) << "stopped before the bound required it";
}

TEST(ExpandInlineBase64Evals, NestedBombIsBoundedByTheOriginalInput) {
    // One small wrapper whose payload is ~700 wrappers of ~1 MB each: pass two alone
    // would otherwise reach hundreds of megabytes.
    const std::string bomb = gzinflate_wrapper(raw_deflate(std::string(expand::MAX_INFLATED_SIZE, 'A')));
    // The inner wrappers together must stay within the limit for one payload. Otherwise the outer
    // wrapper would remain closed and the second pass would never see them.
    std::string many;
    while (many.size() + bomb.size() <= expand::MAX_INFLATED_SIZE) many += bomb;
    const std::string input = "<?php " + gzinflate_wrapper(raw_deflate(many));

    const std::string out = expand::expand_inline_base64_evals(input);
    // The bound is taken from the original input, not from the text the first pass produced;
    // otherwise each level of nesting would raise the allowance for the next.
    EXPECT_LE(out.size(), expand::max_expanded_size(input.size()));
    EXPECT_GT(out.size(), many.size()) << "the outer wrapper and some inner ones are opened";
    EXPECT_NE(out.find(bomb), std::string::npos) << "the rest stays wrapped";
}

TEST(MaxExpandedSize, GrowsWithTheInputUpToTheCeiling) {
    constexpr std::size_t MiB = std::size_t{1} << 20;
    struct SizeCase {
        std::size_t input;
        std::size_t bound;
    };
    // A small input gets room to grow: 1 MiB may become 5 MiB, and 2 MiB may become 8 MiB. At 20
    // MiB the fixed ceiling applies. At 100 MiB the bound is the input size itself, so text that
    // comes back unchanged still fits.
    const std::vector<SizeCase> cases = {
        {0, 4 * MiB},
        {1 * MiB, 5 * MiB},
        {2 * MiB, 8 * MiB},
        {20 * MiB, expand::MAX_OUTPUT_CEILING},
        {100 * MiB, 100 * MiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(expand::max_expanded_size(c.input), c.bound);
    }
}

}  // namespace
