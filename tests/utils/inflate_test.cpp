/*
 * Tests decompression of raw, zlib and gzip data, mostly made on the spot by
 * support::deflate_bytes. inflate_into takes a whole input and appends to a string under an output
 * bound, working in steps that a hook can watch or stop; inflate_stream pulls input in pieces and
 * pushes output in chunks to a sink. The cases cover intact, cut, damaged and oversized streams.
 * Step, piece and chunk sizes vary from one byte to more than the whole text, as the outcome must
 * not depend on them.
 */
#include "utils/inflate.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/deflate.hpp"

namespace {

using utils::inflate::Format;
using utils::inflate::Status;

// zlib's convention: 15 is the largest window, a negative value means no wrapper, and adding 16
// asks for gzip, hence 31.
int window_bits_of(Format format) {
    switch (format) {
        case Format::Raw: return -15;
        case Format::Zlib: return 15;
        case Format::Gzip: return 31;
    }
    // Reached only by a value outside the enum; it gives the function a result on each path.
    return -15;
}

std::string compressed(Format format, std::string_view plain) {
    return support::deflate_bytes(plain, {.window_bits = window_bits_of(format)});
}

// 2000 numbered lines, 46890 bytes in all. That is several steps of 8192 but less than one of 1 <<
// 20, so the tests see both many-step and one-step runs.
std::string sample_text() {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of the sample\n";
    return text;
}

struct EdgeCase {
    const char* name;
    Format format;
    std::string input;
    // Most bytes the call may add to the output; reaching it exactly is still Done.
    std::uint64_t max_output;
    Status status;
    std::string output;  // what `out` holds afterwards, for Done
};

// The first group repeats the same seven cases for each format; those after the loop depend on one
// wrapper's layout.
std::vector<EdgeCase> edge_cases() {
    const std::string text = sample_text();
    const std::uint64_t size = text.size();
    std::vector<EdgeCase> cases;
    for (const Format format : {Format::Raw, Format::Zlib, Format::Gzip}) {
        const std::string whole = compressed(format, text);
        cases.push_back({"empty input", format, "", size, Status::Truncated, ""});
        cases.push_back({"cut before the end mark", format, whole.substr(0, whole.size() / 2), size,
                         Status::Truncated, ""});
        // For zlib and gzip the missing byte belongs to the trailer, after the last compressed
        // block. Full output is thus not enough for Done: the trailer must have been read as well.
        cases.push_back({"cut one byte short", format, whole.substr(0, whole.size() - 1), size,
                         Status::Truncated, ""});
        cases.push_back({"exactly at the bound", format, whole, size, Status::Done, text});
        cases.push_back({"over the bound by one byte", format, whole, size - 1, Status::OverLimit, ""});
        cases.push_back({"garbage after the end mark", format, whole + "\x01garbage", size, Status::Done, text});
        // A bound of 0 does not rule out a stream that produces nothing.
        cases.push_back({"empty stream", format, compressed(format, ""), 0, Status::Done, ""});
    }
    // A second gzip member is not read.
    cases.push_back({"two gzip members", Format::Gzip, compressed(Format::Gzip, "first") + compressed(Format::Gzip, "second"),
                     100, Status::Done, "first"});
    // Each wrapper read as another one.
    cases.push_back({"zlib header read as gzip", Format::Gzip, compressed(Format::Zlib, text), size, Status::Invalid, ""});
    // gzip starts with the byte 1f, whose low four bits are 15 where a zlib header has 8 for
    // deflate.
    cases.push_back({"gzip header read as zlib", Format::Zlib, compressed(Format::Gzip, text), size, Status::Invalid, ""});
    cases.push_back({"raw data read as zlib", Format::Zlib, compressed(Format::Raw, text), size, Status::Invalid, ""});
    std::string bad_checksum = compressed(Format::Zlib, text);
    // The last byte belongs to the Adler-32 checksum, so the compressed data itself stays intact
    // and the checksum alone can give the error away.
    bad_checksum.back() = static_cast<char>(bad_checksum.back() ^ 1);
    cases.push_back({"zlib checksum wrong", Format::Zlib, bad_checksum, size, Status::Invalid, ""});
    std::string bad_crc = compressed(Format::Gzip, text);
    // The gzip trailer is four bytes of CRC-32 and then four of length, so the eighth byte from
    // the end is the first of the CRC.
    bad_crc[bad_crc.size() - 8] = static_cast<char>(bad_crc[bad_crc.size() - 8] ^ 1);
    cases.push_back({"gzip crc wrong", Format::Gzip, bad_crc, size, Status::Invalid, ""});
    // Block type 3 does not exist.
    cases.push_back({"reserved block type", Format::Raw, "\x07\x00", size, Status::Invalid, ""});
    return cases;
}

TEST(Inflate, EdgeCasesOfEveryFormat) {
    for (const EdgeCase& c : edge_cases()) {
        SCOPED_TRACE(testing::Message() << c.name << " (format " << static_cast<int>(c.format) << ")");
        // The same status must come out whether the output grows byte by byte or arrives in one
        // step.
        for (const std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{8192}, std::size_t{1} << 20}) {
            SCOPED_TRACE(testing::Message() << "step " << step);
            std::string out;
            const auto r = utils::inflate::inflate_into(out, c.input,
                                                        {.format = c.format, .max_output = c.max_output, .step = step});
            EXPECT_EQ(r.status, c.status);
            // For other outcomes the text kept depends on the step size, so it is compared for
            // Done alone.
            if (c.status == Status::Done) {
                EXPECT_EQ(out, c.output);
            }
            // Damaged input has to come with an explanation.
            if (c.status == Status::Invalid) {
                EXPECT_FALSE(r.detail.empty());
            }
            // Holds for each status: the step that goes over the bound is not left in the string.
            EXPECT_LE(out.size(), c.max_output);
        }
    }
}

TEST(Inflate, ReportsWhatItTookAndWhatCrossedTheBound) {
    const std::string text = sample_text();
    const std::string whole = compressed(Format::Zlib, text);
    std::string out;
    auto r = utils::inflate::inflate_into(out, whole + "tail", {.format = Format::Zlib});
    ASSERT_EQ(r.status, Status::Done);
    // The four bytes of "tail" are not counted, so a caller can tell where the stream ended.
    EXPECT_EQ(r.consumed, whole.size());
    EXPECT_EQ(r.produced, text.size());

    // The step that crossed the bound counts in `produced`, and is not kept.
    out.clear();
    r = utils::inflate::inflate_into(out, whole, {.format = Format::Zlib, .max_output = 1000, .step = 600});
    EXPECT_EQ(r.status, Status::OverLimit);
    // Two steps of 600 make 1200, over the bound of 1000; the second is dropped, which leaves 600
    // bytes in the string.
    EXPECT_EQ(r.produced, 1200u);
    EXPECT_EQ(out, text.substr(0, 600));
}

// A bomb costs no more memory than the bound and one step.
TEST(Inflate, MemoryStaysWithinTheBoundAndOneStep) {
    // 8 MiB of zeros, far beyond the bound of 100,000 used below.
    const std::string bomb = compressed(Format::Raw, std::string(8 << 20, '\0'));
    for (const std::size_t step : {std::size_t{100}, std::size_t{4096}, std::size_t{64} * 1024}) {
        std::string out;
        const auto r = utils::inflate::inflate_into(out, bomb, {.max_output = 100'000, .step = step});
        EXPECT_EQ(r.status, Status::OverLimit);
        // Capacity, not size, is what the memory costs: a string left to grow by doubling could
        // pass this limit while its size stayed within it.
        EXPECT_LE(out.capacity(), 100'000 + step) << "step " << step;
    }
}

TEST(Inflate, AppendsToWhatTheStringHeld) {
    std::string out = "kept:";
    // The bound counts new bytes only. The string already holds 5, yet a bound of 3 is enough for
    // "abc".
    const auto r = utils::inflate::inflate_into(out, compressed(Format::Raw, "abc"), {.max_output = 3});
    EXPECT_EQ(r.status, Status::Done);
    EXPECT_EQ(out, "kept:abc");
}

TEST(Inflate, TheStepHookSeesEveryStepAndCanStop) {
    const std::string text = sample_text();
    const std::string whole = compressed(Format::Raw, text);
    std::uint64_t produced = 0;
    std::uint64_t consumed = 0;
    std::string out;
    // The hook receives the bytes produced and consumed by one step, not running totals, so the
    // sums must match the whole text and the whole input.
    auto r = utils::inflate::inflate_into(out, whole,
                                          {.step = 1000, .on_step = [&](std::size_t p, std::size_t c) {
                                               produced += p;
                                               consumed += c;
                                               return true;
                                           }});
    ASSERT_EQ(r.status, Status::Done);
    EXPECT_EQ(produced, text.size());
    EXPECT_EQ(consumed, whole.size());

    int calls = 0;
    out.clear();
    r = utils::inflate::inflate_into(out, whole, {.step = 1000, .on_step = [&](std::size_t, std::size_t) {
                                                      // False at the third call: the first two steps of
                                                      // 1000 are kept and the third is dropped, hence the
                                                      // 2000 below.
                                                      return ++calls < 3;
                                                  }});
    EXPECT_EQ(r.status, Status::Stopped);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(out, text.substr(0, 2000));  // the stopped step is not kept
}

// A deadline that passes while the last step runs finds nothing left to stop: the
// stream is complete and comes back as such. One step sooner, the rest is still to do.
TEST(Inflate, AStopAskedAtTheLastStepKeepsTheFinishedStream) {
    const std::string text = sample_text();
    for (const Format format : {Format::Raw, Format::Zlib, Format::Gzip}) {
        for (const std::size_t step : {std::size_t{1000}, std::size_t{1} << 20}) {
            SCOPED_TRACE(testing::Message() << "format " << static_cast<int>(format) << ", step " << step);
            const std::string whole = compressed(format, text);
            // A first run that never stops counts the steps, so that the runs below can aim at the
            // last one and the one before it.
            int steps = 0;
            std::string out;
            ASSERT_EQ(utils::inflate::inflate_into(out, whole, {.format = format, .step = step,
                                                               .on_step = [&](std::size_t, std::size_t) {
                                                                   ++steps;
                                                                   return true;
                                                               }})
                          .status,
                      Status::Done);

            struct Stop {
                int at;
                Status status;
            };
            // The hook returns false on call number stop.at. At the last step the result must
            // still be Done, one step earlier Stopped.
            for (const Stop stop : {Stop{steps, Status::Done}, Stop{steps - 1, Status::Stopped}}) {
                if (stop.at == 0) continue;  // a one-step stream has no step before its last
                int calls = 0;
                out.clear();
                const auto r = utils::inflate::inflate_into(out, whole, {.format = format, .step = step,
                                                                         .on_step = [&](std::size_t, std::size_t) {
                                                                             return ++calls < stop.at;
                                                                         }});
                // After the hook has said stop it must not be called again.
                EXPECT_EQ(calls, stop.at);
                EXPECT_EQ(r.status, stop.status);
                if (stop.status == Status::Done) {
                    EXPECT_EQ(r.produced, text.size());
                    // Compared inside EXPECT_TRUE so that a failure prints a length and not two
                    // texts of 46890 bytes.
                    EXPECT_TRUE(out == text) << out.size() << " bytes kept";
                }
            }
        }
    }
}

// Reuses one object for inputs of changing format, after complete, over-long and failed ones. What
// is left of one input, be it format, unread bytes or an error, must not affect the next.
TEST(Inflate, OneInflaterServesManyInputsOfEveryFormat) {
    utils::inflate::Inflater inflater;
    for (int round = 0; round < 3; ++round) {
        for (const Format format : {Format::Zlib, Format::Raw, Format::Gzip}) {
            const std::string plain = "round " + std::to_string(round);
            std::string out;
            EXPECT_EQ(inflater.inflate_into(out, compressed(format, plain) + "XYZ", {.format = format}).status,
                      Status::Done);
            EXPECT_EQ(out, plain);
            // The bytes left after the end of that stream are not fed to the next input.
            out.clear();
            EXPECT_EQ(inflater.inflate_into(out, compressed(format, plain), {.format = format}).status, Status::Done);
            EXPECT_EQ(out, plain);
            // A failed input leaves the next one unharmed.
            out.clear();
            using namespace std::string_view_literals;
            // 07 is binary 111: the final-block bit and block type 3. The sv suffix keeps the zero
            // byte, at which a plain literal would end. The next format in the loop then meets an
            // inflater that has just failed.
            EXPECT_EQ(inflater.inflate_into(out, "\x07\x00"sv, {.format = Format::Raw}).status, Status::Invalid);
        }
    }
}

// Serves `bytes` in pieces of `piece` bytes, then `last` (the end of the input, or a
// failure).
struct PieceSource {
    std::string bytes;
    std::size_t piece;
    // What pull gives once the bytes are used up: an empty span is the end of the input, nullopt a
    // failure to read it.
    std::optional<std::span<const char>> last = std::span<const char>{};
    std::size_t pos = 0;

    // The callable refers to this object and hands out views into its bytes, so the object must
    // outlive the inflate call and not be moved.
    utils::inflate::Pull pull() {
        return [this]() -> std::optional<std::span<const char>> {
            // Asked again after the end, it repeats the same answer.
            if (pos == bytes.size()) return last;
            const std::size_t n = std::min(piece, bytes.size() - pos);
            const std::span<const char> out(bytes.data() + pos, n);
            pos += n;
            return out;
        };
    }
};

TEST(InflateStream, PullsPiecesAndPushesChunks) {
    const std::string text = sample_text();
    for (const std::size_t piece : {std::size_t{1}, std::size_t{100}, std::size_t{1} << 20}) {
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{333}, std::size_t{64} * 1024}) {
            SCOPED_TRACE(testing::Message() << "piece " << piece << ", chunk " << chunk);
            // The stream ends before "tail", so Done must come from the end mark and not from
            // running out of input. With pieces of one byte, that mark can be spread over several
            // pulls.
            PieceSource source{compressed(Format::Raw, text) + "tail", piece};
            std::string out;
            std::size_t largest = 0;
            const auto r = utils::inflate::inflate_stream(
                Format::Raw, source.pull(),
                [&](std::string_view b) {
                    // The sink is never called with nothing to take.
                    EXPECT_FALSE(b.empty());
                    largest = std::max(largest, b.size());
                    out.append(b);
                    return true;
                },
                chunk);
            EXPECT_EQ(r.status, Status::Done);
            EXPECT_EQ(out, text);
            EXPECT_LE(largest, chunk);
        }
    }
}

TEST(InflateStream, EndsOnTheSinkTheSourceOrTheData) {
    const std::string text = sample_text();
    const std::string whole = compressed(Format::Raw, text);
    const auto keep_all = [](std::string_view) { return true; };

    // The input ends one byte early with a normal end, which is Truncated; the next source breaks
    // off with a failure instead, which is InputError. A caller can so tell a short file from an
    // unreadable one.
    PieceSource cut{whole.substr(0, whole.size() - 1), 500};
    EXPECT_EQ(utils::inflate::inflate_stream(Format::Raw, cut.pull(), keep_all).status, Status::Truncated);

    PieceSource failing{whole.substr(0, 1000), 500, std::nullopt};
    EXPECT_EQ(utils::inflate::inflate_stream(Format::Raw, failing.pull(), keep_all).status, Status::InputError);

    // Raw data read as zlib fails in the data itself, although the source and the sink are both
    // willing.
    PieceSource wrong{whole, 500};
    EXPECT_EQ(utils::inflate::inflate_stream(Format::Zlib, wrong.pull(), keep_all).status, Status::Invalid);

    PieceSource whole_source{whole, 500};
    std::string out;
    // The sink wants 1500 bytes. Given full chunks of 1000, it keeps the first, takes 500 of the
    // second and returns false. The subtraction cannot go below zero as long as no chunk follows
    // that refusal.
    const auto r = utils::inflate::inflate_stream(
        Format::Raw, whole_source.pull(),
        [&](std::string_view b) {
            out.append(b.substr(0, std::min<std::size_t>(b.size(), 1500 - out.size())));
            return out.size() < 1500;
        },
        1000);
    EXPECT_EQ(r.status, Status::Stopped);
    EXPECT_EQ(out, text.substr(0, 1500));
}

}  // namespace
