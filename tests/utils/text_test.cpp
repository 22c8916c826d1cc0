/*
 * Checks the text helpers, mostly with tables of input and expected output, whose bytes are
 * written as escapes so that ill-formed UTF-8 can be given exactly. The UTF-8 scan is also
 * compared with a simple decoder kept here: edge cases, byte combinations, random bytes and
 * optional corpus files all go through one comparison function, which reports a difference and
 * makes its caller stop. The tables after that cover code points, white space, lower case,
 * quoting, replacement, ASCII classes and shortening.
 */
#include "utils/text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.hpp"
#include "utils/utf8_scan.hpp"

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// U+FFFD in UTF-8, as a std::string so that it can be joined to literals with +. It is valid text
// itself, so decoding a second time changes nothing.
const std::string FFFD = "\xEF\xBF\xBD";

// One replacement stands for the longest run of bytes that could still have begun a character. E2
// 82 before 'a' is such a run and gives one. In E0 80 80 the second byte is already outside E0's
// range A0 to BF, so E0 and both continuation bytes are replaced one by one, giving three.
TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSubpart) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"ascii", "abc", "abc"},
        {"valid multi-byte", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"truncated 3-byte is one unit", "\xE2\x82" "a", FFFD + "a"},
        {"truncated 4-byte is one unit", "\xF0\x9F\x98", FFFD},
        {"cut 2-byte at the end", "a\xC3", "a" + FFFD},
        {"lead followed by a new lead", "\xC3\xC3\xA4", FFFD + "\xC3\xA4"},
        {"overlong 2-byte", "\xC0\x80", FFFD + FFFD},
        {"overlong 3-byte cut at second byte", "\xE0\x80\x80", FFFD + FFFD + FFFD},
        {"surrogate encoding", "\xED\xA0\x80", FFFD + FFFD + FFFD},
        {"above U+10FFFF", "\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},
        {"never-valid bytes", "\xF5\xFF", FFFD + FFFD},
        {"stray continuation bytes", "a\x80\xBF" "b", "a" + FFFD + FFFD + "b"},
        {"nul is valid", "a\0b"s, "a\0b"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utils::decode_utf8_lossy(c.input), c.expected);
        // Lossy output is valid UTF-8, so an input equal to its own output must be valid, and an
        // invalid one must differ. The table therefore needs no separate validity column.
        EXPECT_EQ(utils::is_valid_utf8(c.input), c.input == c.expected);
    }
}

// The cut falls between C3 and A4. Each half is decoded without knowing the other, so text decoded
// in pieces must be cut at character boundaries to keep its characters.
TEST(Utf8, SplittingATwoByteCharacterGivesReplacementForEachHalf) {
    const std::string text = "x\xC3\xA4y";
    EXPECT_EQ(utils::decode_utf8_lossy(text.substr(0, 2)), "x" + FFFD);
    EXPECT_EQ(utils::decode_utf8_lossy(text.substr(2)), FFFD + "y");
}

// The unit-by-unit decoder that the block scan replaced, kept as the reference it
// must agree with byte for byte.
namespace utf8_reference {

// For an invalid unit, len is the number of bytes that one replacement covers. It is at least 1
// either way, which is what makes the loops over units end.
struct RefUnit {
    std::size_t len;
    bool valid;
};

// Reads one unit at pos, which must be less than s.size(), since the lead byte is read without a
// check. The lead fixes how many bytes follow and the range allowed for the second byte; the loop
// then checks them in turn.
RefUnit decode_unit(std::string_view s, std::size_t pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) return {1, true};
    std::size_t trailing = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // Two-byte leads start at C2: C0 and C1 could only encode values below 0x80, which have a
    // one-byte form.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        trailing = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        trailing = 2;
        // After E0, a second byte below A0 would encode a value under 0x800, which fits two bytes.
        // After ED, one above 9F would encode a surrogate: ED A0 80 is U+D800.
        if (b0 == 0xE0) {
            lo = 0xA0;
        } else if (b0 == 0xED) {
            hi = 0x9F;
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        trailing = 3;
        // The same limits for four bytes: F0 with a second byte below 90 stays under 0x10000, and
        // F4 with one above 8F goes past U+10FFFF.
        if (b0 == 0xF0) {
            lo = 0x90;
        } else if (b0 == 0xF4) {
            hi = 0x8F;
        }
    } else {
        return {1, false};
    }
    std::size_t len = 1;
    for (std::size_t i = 0; i < trailing; ++i) {
        if (pos + len >= s.size()) return {len, false};
        const auto b = static_cast<unsigned char>(s[pos + len]);
        // The offending byte is not counted, so the next unit starts with it. For C3 C3 A4 this
        // returns length 1 at the first C3, and the second C3 is then read as the lead of a valid
        // character.
        if (b < lo || b > hi) return {len, false};
        ++len;
        // Only the second byte has a narrowed range; the bytes after it take the full 80 to BF.
        lo = 0x80;
        hi = 0xBF;
    }
    return {len, true};
}

// Stops at the start of the first invalid unit, not at the byte that broke it: for "a" followed by
// E2 82 the result is 1. It equals the input's size exactly when the whole input is valid, empty
// input included.
std::size_t valid_prefix(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const RefUnit unit = decode_unit(bytes, pos);
        if (!unit.valid) break;
        pos += unit.len;
    }
    return pos;
}

std::string decode_lossy(std::string_view bytes) {
    std::string out;
    for (std::size_t pos = 0; pos < bytes.size();) {
        const RefUnit unit = decode_unit(bytes, pos);
        out += unit.valid ? std::string(bytes.substr(pos, unit.len)) : FFFD;
        pos += unit.len;
    }
    return out;
}

}  // namespace utf8_reference

// Shows at most the first 300 bytes, so that a failure on a large corpus file stays readable.
std::string utf8_hex(std::string_view bytes) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : bytes.substr(0, 300)) {
        // Where char is signed, bytes from 80 up are negative, and shifting them directly would
        // index before the start of HEX.
        const auto b = static_cast<unsigned char>(c);
        out += HEX[b >> 4];
        out += HEX[b & 0xF];
        out += ' ';
    }
    if (bytes.size() > 300) out += "...";
    return out;
}

// Every entry point over one input, against the reference; false (after reporting)
// at the first difference, so a failing table names one input once.
bool utf8_agrees(std::string_view input) {
    const std::string want = utf8_reference::decode_lossy(input);
    const std::size_t want_prefix = utf8_reference::valid_prefix(input);
    const bool valid = want_prefix == input.size();
    // A scan thread's buffer: it still holds the last input's text.
    static std::string reused = "left over from an earlier input";
    // Kept to prove that valid input leaves the caller's buffer alone. For invalid input the call
    // must return true and replace the old contents completely. As the buffer is static, leftovers
    // of an earlier, longer result would show up here.
    const std::string before = reused;
    const bool changed = utils::decode_utf8_lossy_into(input, reused);
    const std::string fast = utils::decode_utf8_lossy(input);
    const bool ok = fast == want && utils::is_valid_utf8(input) == valid &&
                    utils::valid_utf8_prefix(input) == want_prefix &&
                    utils::valid_utf8_prefix_portable(input) == want_prefix && changed == !valid &&
                    reused == (valid ? before : want);
    if (!ok) {
        ADD_FAILURE() << "UTF-8 scan differs on [" << utf8_hex(input) << "] (" << input.size() << " bytes)"
                      << "\n  prefix: fast " << utils::valid_utf8_prefix(input) << ", portable "
                      << utils::valid_utf8_prefix_portable(input) << ", reference " << want_prefix
                      << "\n  fast: [" << utf8_hex(fast) << "]\n  ref:  [" << utf8_hex(want) << "]";
    }
    return ok;
}

// Well-formed characters at every length boundary, and every classic way of being
// ill-formed: overlongs, surrogates, values above U+10FFFF, bytes that never occur,
// stray continuation bytes, and characters cut short.
std::vector<std::string> utf8_edge_pieces() {
    // The s suffix on the first piece matters: a plain "\0" converted to a string would stop at
    // the NUL and be empty.
    std::vector<std::string> pieces = {
        "\0"s, "\x7F", "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEE\x80\x80", "\xEF\xBF\xBD",
        "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF3\xBF\xBF\xBF", "\xF4\x8F\xBF\xBF",
        "\xF4\x90\x80\x80", "\xF7\xBF\xBF\xBF", "\xC0\x80", "\xC0\xAF", "\xC1\xBF", "\xE0\x80\x80", "\xE0\x9F\xBF",
        "\xF0\x80\x80\x80", "\xF0\x8F\xBF\xBF", "\xED\xA0\x80", "\xED\xAF\xBF", "\xED\xB0\x80", "\xED\xBF\xBF",
        "\xED\xA0\x80\xED\xB0\x80", "\xF5\x80\x80\x80", "\xF8\x88\x80\x80\x80", "\xFC\x84\x80\x80\x80\x80",
        "\xFE\xFE\xFF\xFF", "\xC3\xC3\xA4", "\xE2\x28\xA1", "\xE2\x82\x28", "\xF0\x28\x8C\xBC",
        "\xF0\x90\x28\xBC", "\xF0\x9F\x98\x28", "\xDF\xC0", "\xBF\x80\xBF",
    };
    for (int b = 0x80; b <= 0xFF; ++b) pieces.emplace_back(1, static_cast<char>(b));
    // Every proper prefix of a character of each length.
    for (const std::string_view whole : {"\xC3\xA9"sv, "\xE2\x82\xAC"sv, "\xED\x9F\xBF"sv, "\xF0\x9F\x98\x80"sv,
                                         "\xF4\x8F\xBF\xBF"sv}) {
        // Starts at 1 and stays below the full size, so neither an empty piece nor the whole
        // character is added. The euro sign gives E2 and E2 82.
        for (std::size_t cut = 1; cut < whole.size(); ++cut) pieces.emplace_back(whole.substr(0, cut));
    }
    return pieces;
}

TEST(Utf8Scan, AgreesWithTheReferenceOnEdgeCases) {
    for (const std::string& piece : utf8_edge_pieces()) {
        // A piece behaves differently by what touches it: the end of the input, an ASCII byte, an
        // ASCII byte before it, a copy of itself, or a valid character. A cut piece, for instance,
        // must end both at the end of the input and at a new lead byte.
        for (const std::string& input : {piece, piece + "x", "x" + piece, piece + piece, piece + "\xC3\xA9"}) {
            if (!utf8_agrees(input)) return;
        }
    }
}

TEST(Utf8Scan, AgreesWithTheReferenceOnShortByteStrings) {
    // Every string of one and two bytes, then three and four bytes with the bytes
    // after a lead taken from the values where the ranges change.
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            if (!utf8_agrees(std::string{static_cast<char>(a), static_cast<char>(b)})) return;
        }
    }
    // Neighbours on both sides of each limit: 7F and 80 start the continuation range, BF and C0
    // end it, 8F and 90 matter after F4 and F0, and 9F and A0 after ED and E0.
    const int edges[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xF0, 0xFF};
    for (int lead = 0xC0; lead <= 0xFF; ++lead) {
        for (const int b : edges) {
            for (const int c : edges) {
                const std::string three = {static_cast<char>(lead), static_cast<char>(b), static_cast<char>(c)};
                if (!utf8_agrees(three)) return;
                // Four-byte strings multiply the work by twelve, so they are kept to eleven leads:
                // E0, ED, EF and F0 to F7. That makes 11 * 12 * 12 * 12 = 19,008 strings, besides
                // the 64 * 12 * 12 = 9,216 of three bytes.
                if (lead < 0xF0 && lead != 0xE0 && lead != 0xED && lead != 0xEF) continue;
                if (lead > 0xF7) continue;
                for (const int d : edges) {
                    if (!utf8_agrees(three + static_cast<char>(d))) return;
                }
            }
        }
    }
}

TEST(Utf8Scan, AgreesWithTheReferenceAroundBlockEdges) {
    // The scan skips 64, 16 or 8 bytes of ASCII at a time: each piece at every offset
    // over those edges, with nothing, ASCII, other characters or more bad bytes after.
    const std::string tails[] = {"", std::string(70, 'b'), "\xC3\xA9" + std::string(20, 'c'),
                                 std::string(40, 'd') + "\xFF" + std::string(30, 'e')};
    for (const std::string& piece : utf8_edge_pieces()) {
        // Of the lone bytes, those at the edges of the classes are enough here.
        if (piece.size() == 1 && !utils::contains("\x80\xBF\xC0\xC1\xC2\xDF\xE0\xED\xF0\xF4\xF5\xFF", piece)) continue;
        // Going up to 70 carries each piece across the 64-byte edge. At offset 63, a three-byte
        // piece has one byte in the first block and two after it.
        for (std::size_t at = 0; at <= 70; ++at) {
            for (const std::string& tail : tails) {
                if (!utf8_agrees(std::string(at, 'a') + piece + tail)) return;
            }
            // Here there is no ASCII lead-in: the piece is repeated and cut to exactly 'at' bytes,
            // so the text often ends inside a piece. An offset of 0 gives the empty input.
            std::string repeated;
            while (repeated.size() < at + 2 * piece.size()) repeated += piece;
            if (!utf8_agrees(repeated.substr(0, at))) return;
        }
    }
}

TEST(Utf8Scan, AgreesWithTheReferenceOnRandomBytes) {
    // The seed is fixed, so that a failing round comes back on the next run with the same standard
    // library. The engine's output is set by the C++ standard, but that of the distributions is
    // not.
    std::mt19937_64 rng(20261216);
    const std::vector<std::string> pieces = utf8_edge_pieces();
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> kind(0, 5);
    std::uniform_int_distribution<std::size_t> run(0, 90);
    for (int round = 0; round < 1500; ++round) {
        std::string input;
        // Every fiftieth round builds a long input; the others run through lengths 0 to 299. The
        // target is a minimum, since the last append may go past it.
        const std::size_t target = round % 50 == 0 ? 5000 : static_cast<std::size_t>(round % 300);
        while (input.size() < target) {
            // Kinds 3, 4 and 5 share the default, so about half of the draws are ASCII runs, which
            // give the block skip something to skip. A run may have length 0; the loop then simply
            // draws again.
            switch (kind(rng)) {
                case 0: input += static_cast<char>(byte(rng)); break;
                case 1: input += pieces[pick(rng)]; break;
                case 2: input += "\xE2\x82\xAC\xC3\xA9\xF0\x9F\x98\x80"; break;
                default: input.append(run(rng), static_cast<char>('a' + round % 26)); break;
            }
        }
        if (!utf8_agrees(input)) return;
        // Plain random bytes, mostly invalid.
        std::string noise(static_cast<std::size_t>(round % 200), '\0');
        for (char& c : noise) c = static_cast<char>(byte(rng));
        if (!utf8_agrees(noise)) return;
    }
}

TEST(Utf8Scan, AgreesWithTheReferenceOnCorpusFiles) {
    const char* dir = std::getenv("MALVEX_VIEWS_CORPUS");
    // The corpus is optional: an unset or empty variable skips the test instead of failing it.
    if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "MALVEX_VIEWS_CORPUS is not set";
    std::size_t invalid = 0;
    const std::size_t files = support::for_each_corpus_file(dir, [&](const auto& path, const std::string& content) {
        SCOPED_TRACE(path.string());
        if (!utf8_agrees(content)) return false;
        if (!utils::is_valid_utf8(content)) ++invalid;
        return true;
    });
    std::cout << "compared the UTF-8 scan on " << files << " files (" << invalid << " not valid UTF-8)\n";
}

// The position moves by whole units: 1 for 'a', 3 for the euro sign, 2 for the cut E2 82 and 1 for
// 'b'. At the end the result is U+FFFD again and the position stays at 7, so a caller must compare
// the position with the size; the returned value alone can't tell the end from bad bytes.
TEST(Utf8, NextCodePointAdvancesByUnit) {
    const std::string text = "a\xE2\x82\xAC\xE2\x82" "b";
    std::size_t pos = 0;
    EXPECT_EQ(utils::next_code_point(text, pos), U'a');
    EXPECT_EQ(pos, 1u);
    EXPECT_EQ(utils::next_code_point(text, pos), U'\u20AC');
    EXPECT_EQ(pos, 4u);
    EXPECT_EQ(utils::next_code_point(text, pos), U'\uFFFD');
    EXPECT_EQ(pos, 6u);
    EXPECT_EQ(utils::next_code_point(text, pos), U'b');
    EXPECT_EQ(pos, 7u);
    EXPECT_EQ(utils::next_code_point(text, pos), U'\uFFFD');
    EXPECT_EQ(pos, 7u);
}

TEST(Utf8, AppendUtf8EncodesScalarValuesAndReplacesOthers) {
    struct Case {
        char32_t cp;
        std::string expected;
    };
    // Both sides of each change in length: 0x7FF is the last value in two bytes and 0x800 the
    // first in three. The last three are not scalar values, being surrogates or beyond U+10FFFF.
    const std::vector<Case> cases = {
        {0x0, "\0"s},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0xD800, FFFD},
        {0xDFFF, FFFD},
        {0x110000, FFFD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.cp));
        // The text already present shows that the call appends and does not overwrite.
        std::string out = "<";
        utils::append_utf8(out, c.cp);
        EXPECT_EQ(out, "<" + c.expected);
    }
}

TEST(Whitespace, MatchesTheWhiteSpaceProperty) {
    // Lone characters such as 0x85 have their neighbours 0x84 and 0x86 in the other list. The run
    // 0x2000 to 0x200A is sampled at its ends and middle, with 0x1FFF and 0x200B just outside.
    const std::vector<char32_t> white = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                                         0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F,
                                         0x3000};
    // Information separators, zero-width space, Mongolian vowel separator and the
    // BOM are not White_Space even though some libraries call them space.
    const std::vector<char32_t> not_white = {0x00, 0x08, 0x0E, 0x1C, 0x1F, 'a', 0x84, 0x86, 0x9F,
                                             0x180E, 0x1FFF, 0x200B, 0x2027, 0x2030, 0x205E, 0x3001,
                                             0xFEFF};
    for (char32_t cp : white) {
        EXPECT_TRUE(utils::is_unicode_whitespace(cp)) << std::hex << static_cast<unsigned>(cp);
    }
    for (char32_t cp : not_white) {
        EXPECT_FALSE(utils::is_unicode_whitespace(cp)) << std::hex << static_cast<unsigned>(cp);
    }
}

// Trimming at the end has to recognise whole characters backwards. "x" with C2 85 loses both
// bytes, as they are NEL, while "x" with a lone 85 loses nothing, because that byte is invalid and
// not a white space character.
TEST(Whitespace, TrimsByUnicodeWhiteSpaceAndStopsAtInvalidBytes) {
    struct Case {
        const char* name;
        std::string input;
        std::string both;
        std::string start;
        std::string end;
    };
    const std::vector<Case> cases = {
        {"empty", "", "", "", ""},
        {"only white space", " \t\r\n\xE3\x80\x80", "", "", ""},
        {"ascii", "  a b \n", "a b", "a b \n", "  a b"},
        {"ideographic space and NEL", "\xE3\x80\x80x\xC2\x85", "x", "x\xC2\x85", "\xE3\x80\x80x"},
        {"no-break spaces", "\xC2\xA0x\xE2\x80\xAF", "x", "x\xE2\x80\xAF", "\xC2\xA0x"},
        {"invalid byte stops the trim", " \xFF ", "\xFF", "\xFF ", " \xFF"},
        {"lone continuation byte is not NBSP", "\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0"},
        {"lone NEL tail is not NEL", "x\x85", "x\x85", "x\x85", "x\x85"},
        {"truncated ideographic space", "\xE3\x80x\xE3\x80", "\xE3\x80x\xE3\x80", "\xE3\x80x\xE3\x80",
         "\xE3\x80x\xE3\x80"},
        {"zero-width space is kept", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utils::trim_unicode_whitespace(c.input), c.both);
        EXPECT_EQ(utils::trim_start_unicode_whitespace(c.input), c.start);
        EXPECT_EQ(utils::trim_end_unicode_whitespace(c.input), c.end);
    }
}

TEST(Whitespace, TrimResultViewsTheInput) {
    const std::string text = " \xE3\x80\x80" "abc\t";
    const std::string_view trimmed = utils::trim_unicode_whitespace(text);
    // The space takes one byte and the ideographic space three, so the result starts at offset 4.
    // It points into text and is usable only as long as text lives.
    EXPECT_EQ(trimmed.data(), text.data() + 4);
    EXPECT_EQ(trimmed.size(), 3u);
}

TEST(LowerCase, FullUnicodeMapping) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"ascii", "HeLLo, World 123", "hello, world 123"},
        {"latin-1", "\xC3\x84\xC3\x96\xC3\x9C", "\xC3\xA4\xC3\xB6\xC3\xBC"},
        {"alternating block", "\xC4\x80\xC4\x81\xC4\xAE", "\xC4\x81\xC4\x81\xC4\xAF"},
        {"Y with diaeresis leaves latin-1's block", "\xC5\xB8", "\xC3\xBF"},
        {"dotted capital I becomes i + combining dot", "\xC4\xB0X", "i\xCC\x87x"},
        {"titlecase digraph", "\xC7\x85", "\xC7\x86"},
        {"capital sharp s", "\xE1\xBA\x9E", "\xC3\x9F"},
        {"Kelvin and Ohm signs", "\xE2\x84\xAA\xE2\x84\xA6", "k\xCF\x89"},
        {"cyrillic", "\xD0\x94\xD0\x9E\xD0\x9C", "\xD0\xB4\xD0\xBE\xD0\xBC"},
        {"greek with tonos", "\xCE\x8C", "\xCF\x8C"},
        {"deseret (4-byte)", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},
        {"already lower and uncased kept", "\xC3\xA4\xE6\x97\xA5\xF0\x9F\x98\x80", "\xC3\xA4\xE6\x97\xA5\xF0\x9F\x98\x80"},
        {"invalid bytes kept", "A\xFF" "B\xE2\x82" "C\xC0\x80", "a\xFF" "b\xE2\x82" "c\xC0\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utils::to_lowercase_unicode(c.input), c.expected);
    }
}

// A capital sigma becomes the final form when a cased letter comes before it and none follows,
// with case-ignorable characters such as the apostrophe or a combining mark skipped in both
// directions. In "A" and two sigmas, the first is followed by a cased letter, the second, and so
// stays ordinary; only the second is final. An invalid byte ends the search, so a "B" behind it
// doesn't count.
TEST(LowerCase, FinalSigma) {
    const std::string S = "\xCE\xA3";      // capital sigma
    const std::string s = "\xCF\x83";      // sigma
    const std::string fs = "\xCF\x82";     // final sigma
    const std::string ALPHA = "\xCE\x91";  // capital alpha
    const std::string alpha = "\xCE\xB1";
    const std::string acute = "\xCC\x81";  // combining, case-ignorable
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"word", S + ALPHA + S, s + alpha + fs},
        {"alone", S, s},
        {"word start", S + "A", s + "a"},
        {"inside a word", "A" + S + "B", "a" + s + "b"},
        {"before a space", "A" + S + " B", "a" + fs + " b"},
        {"apostrophe before is skipped", "A'" + S, "a'" + fs},
        {"combining mark after, then end", "A" + S + acute, "a" + fs + acute},
        {"combining mark after, then cased", "A" + S + acute + "B", "a" + s + acute + "b"},
        {"only case-ignorable before", "'" + S, "'" + s},
        {"digit before is not cased", "1" + S, "1" + s},
        {"invalid byte before", "\xFF" + S, "\xFF" + s},
        {"invalid byte after", "A" + S + "\xFF" "B", "a" + fs + "\xFF" "b"},
        {"two in a row", "A" + S + S, "a" + s + fs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utils::to_lowercase_unicode(c.input), c.expected);
    }
}

TEST(LowerCase, AsciiOnlyMapping) {
    // '@' and '[' are the neighbours of 'A' and 'Z' and must stay. C3 84 is a capital letter in
    // UTF-8, but its bytes are outside ASCII and are kept.
    EXPECT_EQ(utils::to_ascii_lowercase("AbZ@[\xC3\x84\xFF"), "abz@[\xC3\x84\xFF");
}

TEST(Quoted, RustDebugForm) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"plain", "/var/www/index.php", R"("/var/www/index.php")"},
        {"empty", "", R"("")"},
        {"double quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
        {"single quote kept", "it's", R"("it's")"},
        {"named escapes", "a\nb\tc\rd\0e"s, R"("a\nb\tc\rd\0e")"},
        {"other C0 control", "\x1B[0m", R"("\u{1b}[0m")"},
        {"DEL", "\x7F", R"("\u{7f}")"},
        {"C1 control", "\xC2\x85", R"("\u{85}")"},
        {"invalid byte", "a\xFF" "b", R"("a\xFFb")"},
        {"invalid subpart shows every byte", "\xE2\x82", R"("\xE2\x82")"},
        {"non-ascii printable kept", "\xC3\xA4\xE6\x97\xA5\xF0\x9F\x98\x80", "\"\xC3\xA4\xE6\x97\xA5\xF0\x9F\x98\x80\""},
        {"combining mark escaped", "e\xCC\x81", R"("e\u{301}")"},
        {"no-break space escaped", "a\xC2\xA0" "b", R"("a\u{a0}b")"},
        {"zero-width space escaped", "\xE2\x80\x8B", R"("\u{200b}")"},
        {"private use escaped", "\xEE\x80\x80", R"("\u{e000}")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utils::quoted(c.input), c.expected);
    }
}

TEST(ReplaceLiteral, LeftToRightWithoutOverlapOrRescan) {
    struct Case {
        std::string_view text, from, to, expected;
    };
    // In "aaa" the match at 0 uses up two bytes, and the single 'a' left is no match. In "ab" the
    // replacement contains the needle, so searching it again would never finish.
    const std::vector<Case> cases = {
        {"a-b-c", "-", "--", "a--b--c"},
        {"aaa", "aa", "b", "ba"},              // no overlap: the second match starts after the first
        {"ab", "a", "aa", "aab"},              // replaced text is not searched again
        {"<?php<?php", "<?php", "<?php ", "<?php <?php "},
        {"none here", "x", "y", "none here"},
        {"keep", "", "z", "keep"},             // an empty needle replaces nothing
        {"", "a", "b", ""},
        {"a\0b"sv, "\0"sv, "\xFF", "a\xFF" "b"},  // bytes, not text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + std::string(c.from));
        EXPECT_EQ(utils::replace_literal(c.text, c.from, c.to), c.expected);
        // The in-place form gets its own copy, as the table holds views of literals, and must give
        // the same result as the copying form.
        std::string in_place(c.text);
        utils::replace_literal_in_place(in_place, c.from, c.to);
        EXPECT_EQ(in_place, c.expected);
    }
}

TEST(AsciiClasses, OnlyTheAsciiRangeIsClassifiedOrMapped) {
    // Covers every byte value. The expected classes are computed from the int, because c is
    // negative from 128 up where char is signed.
    for (int i = 0; i < 256; ++i) {
        const char c = static_cast<char>(i);
        const bool upper = i >= 'A' && i <= 'Z';
        const bool lower = i >= 'a' && i <= 'z';
        const bool digit = i >= '0' && i <= '9';
        SCOPED_TRACE(i);
        EXPECT_EQ(utils::ascii_lower(c), upper ? static_cast<char>(i + 32) : c);
        EXPECT_EQ(utils::ascii_lower(static_cast<unsigned char>(i)), upper ? i + 32 : i);
        EXPECT_EQ(utils::is_ascii_alpha(c), upper || lower);
        EXPECT_EQ(utils::is_ascii_digit(c), digit);
        EXPECT_EQ(utils::is_ascii_hex_digit(c), digit || (i >= 'a' && i <= 'f') || (i >= 'A' && i <= 'F'));
        EXPECT_EQ(utils::is_ascii_alnum(c), upper || lower || digit);
    }
}

TEST(AsciiClasses, StartsWithIgnoringAsciiCaseOnly) {
    // Only the text is folded, while the prefix is compared as it stands. That is why an
    // upper-case prefix fails even against identical text, and callers must pass it in lower case.
    EXPECT_TRUE(utils::starts_with_ascii_ci("<TiTlE>x", "<title"));
    EXPECT_TRUE(utils::starts_with_ascii_ci("php", "php"));
    EXPECT_TRUE(utils::starts_with_ascii_ci("anything", ""));
    EXPECT_FALSE(utils::starts_with_ascii_ci("PH", "php"));       // shorter than the prefix
    EXPECT_FALSE(utils::starts_with_ascii_ci("\xC3\x84", "\xC3\xA4"));  // no mapping beyond ASCII
    EXPECT_FALSE(utils::starts_with_ascii_ci("PHP", "PHP"));      // the prefix must be lower case
}

TEST(Shortened, CutsBeforeACharacterNeverInsideIt) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string want;
    };
    // The limit counts bytes of kept text and leaves out the dots, so "abcd" with limit 3 becomes
    // six bytes long. With two euro signs and limit 5, the second would end at byte 6, so the cut
    // goes back to 3. If not even the first character fits, only the dots remain.
    const std::vector<Case> cases = {
        {"abc", 3, "abc"},
        {"abcd", 3, "abc..."},
        {"", 0, ""},
        {"ab\xC3\xA9", 3, "ab..."},           // the limit falls inside the two-byte character
        {"ab\xC3\xA9", 4, "ab\xC3\xA9"},
        {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC..."},
        {"\xE2\x82\xAC", 1, "..."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utils::shortened(c.text, c.limit), c.want) << c.text << " / " << c.limit;
    }
}

}  // namespace
