/*
 * Checks the general helpers: size parsing, atomic file replacement, BOM and UTF-16 conversion,
 * line endings, hex and numbers from environment values. Most tests walk a table of inputs and
 * expected results, with SCOPED_TRACE naming the row that failed. The file tests work in a
 * temporary directory and list it afterwards, so a leftover temporary file shows up as an extra
 * name. The text conversions are also checked for ownership: a result is either borrowed from the
 * input or newly built.
 */
#include "utils/utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <random>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "utils/hex.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Entry names in `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    // Directory iteration has no defined order, so the names must be sorted before they can be
    // compared with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

using support::read_file;
using support::write_file;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    // lstat looks at a symlink itself and not at its target. The 0 returned on failure cannot be
    // mistaken for the 0600 the tests expect.
    if (::lstat(p.c_str(), &st) != 0) return 0;
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
    return st.st_mode & 07777;
}

std::string pattern_bytes(std::size_t n) {
    std::string s(n, '\0');
    // The i / 251 term keeps the pattern from repeating every 256 bytes: index 0 gives 0, while
    // index 256 gives (7936 + 1) & 0xFF = 1. A block written at the wrong offset therefore changes
    // the content.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 251) & 0xFF);
    return s;
}

TEST(ParseSize, AcceptsAndRejectsTheDocumentedForms) {
    using utils::SizeParseError;
    struct Case {
        std::string text;
        std::expected<std::uint64_t, SizeParseError> want;
    };
    const auto bad = [](SizeParseError e) { return std::unexpected(e); };
    // Surrounding whitespace, Unicode spaces included, is dropped, and one unit of K, M or G with
    // an optional B may follow the digits. The two range errors differ: digits that do not fit 64
    // bits are InvalidNumber, while a number that fits but is too large once scaled is Overflow.
    // 17179869184 is 2^34, so with G it reaches 2^64 and overflows; one less gives 2^64 - 2^30 and
    // fits.
    const std::vector<Case> cases = {
        {"", bad(SizeParseError::Empty)},
        {" \t\n ", bad(SizeParseError::Empty)},
        {"\u3000\u00a0", bad(SizeParseError::Empty)},
        {"B", bad(SizeParseError::InvalidNumber)},
        {"b", bad(SizeParseError::InvalidNumber)},
        {"KB", bad(SizeParseError::InvalidNumber)},
        {"K", bad(SizeParseError::InvalidNumber)},
        {"+", bad(SizeParseError::InvalidNumber)},
        {"-", bad(SizeParseError::InvalidNumber)},
        {"-5", bad(SizeParseError::InvalidNumber)},
        {"++5", bad(SizeParseError::InvalidNumber)},
        {"1.5G", bad(SizeParseError::InvalidNumber)},
        {"5 MB", bad(SizeParseError::InvalidNumber)},
        {"1_000", bad(SizeParseError::InvalidNumber)},
        {"10MiB", bad(SizeParseError::InvalidNumber)},
        {"10BB", bad(SizeParseError::InvalidNumber)},
        {"3T", bad(SizeParseError::InvalidNumber)},
        {"10\u00e9", bad(SizeParseError::InvalidNumber)},
        {"10", 10},
        {"0", 0},
        {"10b", 10},
        {"10B", 10},
        {"10k", 10240},
        {"10K", 10240},
        {"10KB", 10240},
        {"10kb", 10240},
        {"10Kb", 10240},
        {"10kB", 10240},
        {"650K", 650 * 1024},
        {"  2M  ", 2097152},
        {"\u00a0\t2m\u3000", 2097152},
        {"3mb", 3 * 1048576},
        {"+1G", 1073741824},
        {"1g", 1073741824},
        {"007", 7},
        {"18446744073709551615", U64_MAX},
        {"18446744073709551615B", U64_MAX},
        {"18446744073709551616", bad(SizeParseError::InvalidNumber)},
        {"17179869184G", bad(SizeParseError::Overflow)},
        {"17179869183G", 17179869183ull << 30},
        {"18014398509481984K", bad(SizeParseError::Overflow)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(utils::parse_size(c.text), c.want);
    }
}

TEST(ParseSize, ErrorTexts) {
    using utils::SizeParseError;
    EXPECT_EQ(utils::to_string(SizeParseError::Empty), "Empty size string");
    EXPECT_EQ(utils::to_string(SizeParseError::InvalidNumber), "Invalid number in size string");
    EXPECT_EQ(utils::to_string(SizeParseError::Overflow), "Size value overflow");
    // Formatting through fmt must give the same sentence as to_string, whereas debug_name gives
    // the bare enumerator name.
    EXPECT_EQ(fmt::format("{}", SizeParseError::Overflow), "Size value overflow");
    EXPECT_EQ(utils::debug_name(SizeParseError::Empty), "Empty");
    EXPECT_EQ(utils::debug_name(SizeParseError::InvalidNumber), "InvalidNumber");
    EXPECT_EQ(utils::debug_name(SizeParseError::Overflow), "Overflow");
}

TEST(AtomicWrite, MissingDirectoryFailsAndCreatesNothing) {
    support::TempDir dir;
    const auto target = dir.path() / "missing" / "out.json";
    const auto r = utils::atomic_write(target, "data");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
    // An empty listing also shows that the missing parent directory was not created along the way.
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(AtomicWrite, NewFileGetsContentAndMode0600WhateverTheUmask) {
    support::TempDir dir;
    const auto target = dir.path() / "out.json";
    // Under this umask a file opened with mode 0600 would end up as 0400, so the expected mode is
    // reached only if it does not depend on the umask. The umask belongs to the whole process and
    // is put back before the first ASSERT, which could leave the test early.
    const mode_t old_umask = ::umask(0277);
    const auto r = utils::atomic_write(target, "{\"a\":1}\n");
    ::umask(old_umask);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(read_file(target), "{\"a\":1}\n");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.json"});
}

TEST(AtomicWrite, ReplacesAnExistingFile) {
    support::TempDir dir;
    const auto target = dir.path() / "out";
    write_file(target, "an older and longer content");
    ::chmod(target.c_str(), 0644);
    // The old file is 0644 and shorter than the new content, so the checks below show that neither
    // its mode nor its length carries over. The empty write that follows must leave an empty file,
    // not the earlier 300000 bytes.
    const std::string big = pattern_bytes(300000);
    ASSERT_TRUE(utils::atomic_write(target, big).has_value());
    EXPECT_EQ(read_file(target), big);
    EXPECT_EQ(mode_of(target), 0600u);
    ASSERT_TRUE(utils::atomic_write(target, "").has_value());
    EXPECT_EQ(read_file(target), "");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out"});
}

TEST(AtomicWrite, ReplacesASymlinkItselfNotTheFileItPointsTo) {
    support::TempDir dir;
    const auto victim = dir.path() / "victim";
    const auto link = dir.path() / "report";
    write_file(victim, "precious");
    fs::create_symlink(victim, link);
    // Writing through the link would change victim. Replacing the directory entry turns report
    // into a regular file and leaves victim as it was.
    ASSERT_TRUE(utils::atomic_write(link, "new").has_value());
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(read_file(link), "new");
    EXPECT_EQ(read_file(victim), "precious");
    // The extra parentheses keep the macro from splitting the braced list at its comma.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"report", "victim"}));
}

TEST(AtomicWrite, FailedRenameLeavesTargetAndNoTemporaryFile) {
    support::TempDir dir;
    const auto target = dir.path() / "busy";
    fs::create_directory(target);
    // A directory cannot be replaced by renaming a regular file over it, so the write fails at its
    // last step, when the new content has already been prepared.
    write_file(target / "inside", "keep");
    const auto r = utils::atomic_write(target, "data");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(read_file(target / "inside"), "keep");
    // A single name here means that the temporary file was removed after the failure.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"busy"});
}

TEST(AtomicWrite, PathsWithoutAFileNameAreRefused) {
    EXPECT_EQ(utils::atomic_write("", "x").error(), std::errc::invalid_argument);
    EXPECT_EQ(utils::atomic_write("/", "x").error(), std::errc::is_a_directory);
    support::TempDir dir;
    // A trailing slash leaves no file name to write, and the existing directory must stay empty.
    EXPECT_EQ(utils::atomic_write(dir.path().string() + "/", "x").error(),
              std::errc::is_a_directory);
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(AtomicWrite, BareFileNameMeansTheCurrentDirectory) {
    support::TempDir dir;
    const fs::path old_cwd = fs::current_path();
    // The working directory is shared by the whole process, so it is restored before any assertion
    // can end the test.
    fs::current_path(dir.path());
    const auto r = utils::atomic_write("here.txt", "cwd");
    fs::current_path(old_cwd);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(read_file(dir.path() / "here.txt"), "cwd");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"here.txt"});
}

TEST(StripBomAndConvert, MarksAndUtf16) {
    struct Case {
        std::string input;
        std::string want;
        // True when the result must point into the input, false when it must own converted bytes.
        bool borrowed;
    };
    // Inputs with NUL bytes are given an explicit length, as a plain literal would end at the
    // first NUL. FF FE 3D D8 00 DE holds the little-endian units D83D and DE00, a surrogate pair
    // for U+1F600, which is F0 9F 98 80 in UTF-8. An unpaired surrogate, an odd byte count or a
    // UTF-16 mark with nothing after it returns the input unchanged, mark included.
    const std::vector<Case> cases = {
        {"\xEF\xBB\xBF", "", true},
        {"\xEF\xBB\xBF<?php", "<?php", true},
        {"\xEF\xBB", "\xEF\xBB", true},
        {"\xFF\xFE", "\xFF\xFE", true},
        {"\xFF\xFE\x41", "\xFF\xFE\x41", true},
        {std::string("\xFF\xFE\x41\x00", 4), "A", false},
        {std::string("\xFE\xFF\x00\x41", 4), "A", false},
        {std::string("\xFF\xFE\xE9\x00\xAC\x20", 6), "\xC3\xA9\xE2\x82\xAC", false},
        {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80", false},
        {std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6), "\xF0\x9F\x98\x80", false},
        {std::string("\xFF\xFE\x00\xD8", 4), std::string("\xFF\xFE\x00\xD8", 4), true},
        {std::string("\xFF\xFE\x00\xDC\x41\x00", 6), std::string("\xFF\xFE\x00\xDC\x41\x00", 6),
         true},
        {std::string("\xFF\xFE\x3D\xD8\x41\x00", 6), std::string("\xFF\xFE\x3D\xD8\x41\x00", 6),
         true},
        {std::string("\xFE\xFF\xD8\x3D", 4), std::string("\xFE\xFF\xD8\x3D", 4), true},
        {std::string("\xFE\xFF\x00\x41\x00", 5), std::string("\xFE\xFF\x00\x41\x00", 5), true},
        {"plain", "plain", true},
    };
    for (const Case& c : cases) {
        // The inputs are binary, so the trace shows them as hex.
        SCOPED_TRACE(utils::hex::encode_bytes(c.input));
        const utils::CowBytes out = utils::strip_bom_and_convert(c.input);
        EXPECT_EQ(out.view(), c.want);
        EXPECT_EQ(out.is_borrowed(), c.borrowed);
        if (c.borrowed) {
            // Borrowed output is a tail of the caller's bytes, never a copy.
            EXPECT_EQ(out.view().data() + out.view().size(), c.input.data() + c.input.size());
        }
    }
}

TEST(NormalizeLineEndings, CrAndCrLfBecomeLf) {
    struct Case {
        std::string input;
        std::string want;
    };
    // CR LF counts as one break, but LF CR as two: in "c\n\rd" the LF stays and the lone CR
    // becomes a second LF. Likewise "\r\r\n" is a lone CR followed by a pair, which gives two LFs.
    const std::vector<Case> cases = {
        {"\r\n", "\n"},
        {"\r", "\n"},
        {"\r\r\n", "\n\n"},
        {"a\r", "a\n"},
        {"a\rb\r\nc\n\rd", "a\nb\nc\n\nd"},
        {"\n\r", "\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const utils::CowBytes out = utils::normalize_line_endings(c.input);
        EXPECT_FALSE(out.is_borrowed());
        EXPECT_EQ(out.view(), c.want);
    }
    // Without a CR there is nothing to change, so the result must be the caller's own bytes. The
    // loop variable is a std::string that lives through the iteration, which keeps the borrowed
    // view valid.
    for (const std::string input : {"", "a\nb\n", "no breaks"}) {
        SCOPED_TRACE(input);
        const utils::CowBytes out = utils::normalize_line_endings(input);
        EXPECT_TRUE(out.is_borrowed());
        EXPECT_EQ(out.view().data(), input.data());
        EXPECT_EQ(out.view().size(), input.size());
    }
}

// The byte-by-byte form that the line-at-a-time copy replaced.
std::string reference_line_endings(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r') {
            out += '\n';
            // Skips the LF of a CR LF pair, which the LF just added already stands for. The bounds
            // check covers a CR as the last byte.
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        } else {
            out += bytes[i];
        }
    }
    return out;
}

TEST(NormalizeLineEndings, AgreesWithTheByteLoop) {
    // The fixed seed repeats the same inputs on each run, so a reported round can be reproduced.
    std::mt19937_64 rng(20261216);
    // The pieces are mostly line breaks, so pairs also form across a seam, as when "\r" is
    // followed by "\n". The NUL piece needs its explicit length, or it would be an empty view.
    const std::string_view alphabet[] = {"\r", "\n", "\r\n", "\n\r", "\r\r", "a", "line of text ", std::string_view("\0", 1), "\xFF"};
    std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1);
    for (int round = 0; round < 3000; ++round) {
        std::string input;
        // Uses 0 to 39 pieces, so every fortieth round tests the empty string.
        for (int k = round % 40; k > 0; --k) input += alphabet[pick(rng)];
        const std::string want = reference_line_endings(input);
        const utils::CowBytes out = utils::normalize_line_endings(input);
        ASSERT_EQ(out.view(), want) << round;
        ASSERT_EQ(out.is_borrowed(), input.find('\r') == std::string::npos) << round;
    }
}

TEST(Hex, EncodeAndDecode) {
    std::array<std::uint8_t, 20> d20{};
    d20[0] = 0x00;
    d20[1] = 0xAB;
    d20[19] = 0xF0;
    // Bytes 2 to 18 are zero, which makes 17 bytes or 34 digits between the two ends.
    EXPECT_EQ(utils::hex::encode(d20), "00ab" + std::string(34, '0') + "f0");
    std::array<std::uint8_t, 32> d32{};
    d32.fill(0x5C);
    std::string want32;
    for (int i = 0; i < 32; ++i) want32 += "5c";
    EXPECT_EQ(utils::hex::encode(d32), want32);
    EXPECT_EQ(utils::hex::encode_bytes(std::string("\x00\xff\x10", 3)), "00ff10");

    using Bytes = std::vector<std::uint8_t>;
    struct Case {
        std::string text;
        std::optional<Bytes> want;
    };
    // Empty text decodes to an empty vector, which is not the same as a refusal. "00 1" has an
    // even length, so it is the space that gets it refused, while "0g" and "g0" put the bad digit
    // in either half of a byte.
    const std::vector<Case> cases = {
        {"", Bytes{}},
        {"abc", std::nullopt},
        {"0g", std::nullopt},
        {"g0", std::nullopt},
        {"00 1", std::nullopt},
        {"AbCd", Bytes{0xAB, 0xCD}},
        {"00ff7F", Bytes{0x00, 0xFF, 0x7F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(utils::hex::decode(c.text), c.want);
    }
}

// The names serve only as trace labels: the values go straight to parse_env_u64 and the process
// environment is never touched.
TEST(ReadEnvU64, TellsUnsetBlankZeroInvalidAndPositiveApart) {
    using Kind = utils::EnvU64::Kind;
    struct Case {
        const char* name;
        std::optional<std::string> value;
        Kind kind;
        // Stays 0 for each kind except Positive, so callers have to look at kind to tell a real
        // zero from a rejected value.
        std::uint64_t value_read;
        std::string_view trimmed;
    };
    const std::vector<Case> cases = {
        {"MALVEX_TEST_ENV_U64_A", std::nullopt, Kind::Unset, 0, ""},
        {"MALVEX_TEST_ENV_U64_B", "\xFF" "1", Kind::Unset, 0, ""},  // not UTF-8: nobody means a number
        {"MALVEX_TEST_ENV_U64_C", " \u00A0", Kind::Blank, 0, ""},
        {"MALVEX_TEST_ENV_U64_D", "+0", Kind::Zero, 0, "+0"},
        {"MALVEX_TEST_ENV_U64_E", " 1e3 ", Kind::Invalid, 0, "1e3"},
        {"MALVEX_TEST_ENV_U64_F", "18446744073709551616", Kind::Invalid, 0, "18446744073709551616"},
        {"MALVEX_TEST_ENV_U64_G", "\t+42\n", Kind::Positive, 42, "+42"},
        {"MALVEX_TEST_ENV_U64_H", "18446744073709551615", Kind::Positive, U64_MAX, "18446744073709551615"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = utils::parse_env_u64(c.value ? c.value->c_str() : nullptr);
        EXPECT_EQ(read.kind, c.kind);
        EXPECT_EQ(read.value, c.value_read);
        EXPECT_EQ(read.trimmed, c.trimmed);
        // Unset covers both a null pointer and a value that is not UTF-8. The guard also keeps the
        // empty optional of the first row from being dereferenced.
        if (c.kind != Kind::Unset) {
            EXPECT_EQ(read.raw, *c.value);
        }
    }
}

}  // namespace
