/*
 * Checks the safe executor at three levels: how a raw function name is reduced to an allowed one,
 * what the emulated calls answer, and when a call is passed on to a library instead. Most tests
 * walk a table of cases and trace the current one, so a failure names its row. An empty optional
 * means the executor gives no answer, which the tables keep apart from an empty string. The last
 * two tests cover the hex conversion in the other direction and the round trip over all 256 byte
 * values.
 */
#include "deobfuscator/helpers/safe_exec.hpp"

#include <array>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace safe_exec = deobfuscator::helpers::safe_exec;

namespace {

// The size is written out, so it has to change together with the names. One name too many does not
// compile. One too few leaves an empty view at the end, which fails the loop below because an
// empty name maps to none.
constexpr std::array<std::string_view, 57> ALLOW_LIST{
    "base64_decode", "base64_encode", "urldecode", "rawurldecode", "htmlspecialchars_decode",
    "html_entity_decode", "convert_uudecode", "utf8_encode", "utf8_decode", "gzinflate",
    "gzdecode", "gzuncompress", "bzdecompress", "strrev", "str_rot13", "stripslashes",
    "stripcslashes", "str_replace", "str_repeat", "strtr", "substr", "str_pad", "chunk_split",
    "implode", "join", "preg_replace", "strtolower", "strtoupper", "ucfirst", "lcfirst", "strlen",
    "ord", "chr", "sprintf", "trim", "ltrim", "rtrim", "hex2bin", "bin2hex", "hexdec", "octdec",
    "dechex", "decoct", "base_convert", "intval", "pack", "unpack", "md5", "sha1", "crc32",
    "explode", "array_reverse", "array_map", "strstr", "stristr", "str_ireplace", "strcmp",
};

// Shifts only a to z, independent of the locale, so digits and underscores stay: "base64_decode"
// becomes "BASE64_DECODE". The round-trip test also uses it to raise the hex digits a to f.
std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Both fields are views that own nothing, so rows have to be built from string literals or other
// text that outlives the table.
struct LookupCase {
    std::string_view name;
    std::optional<std::string_view> expected;
};

// The steps are trim, strip the leading at signs, lower-case, then look up the whole name. "
// @@BASE64_Decode " passes through "@@BASE64_Decode" and "BASE64_Decode" to "base64_decode". For
// "@ base64_decode" the trim finds nothing at the ends, and stripping the sign leaves a leading
// blank that no listed name has.
TEST(ConvertToSafeFunc, NormalisesCaseWhiteSpaceAndAtSigns) {
    const std::vector<LookupCase> cases = {
        {" @@BASE64_Decode ", "base64_decode"},
        {"HEX2BIN", "hex2bin"},
        {"@@@pack", "pack"},
        {"@pack\t\n", "pack"},
        // No-break space and em space are Unicode white space.
        {"\u00A0hex2bin\u2003", "hex2bin"},
        // White space is trimmed before the at signs are stripped, not after.
        {"@ base64_decode", std::nullopt},
        {"system", std::nullopt},
        {"hex 2bin", std::nullopt},
        {"\\hex2bin", std::nullopt},
        {"hex2bin()", std::nullopt},
        {"", std::nullopt},
        {"@@", std::nullopt},
        // Full lower-casing maps the dotted capital I to "i" plus a combining dot.
        {"HEX2B\u0130N", std::nullopt},
        // A fullwidth letter lower-cases to a fullwidth letter, never to ASCII.
        {"\uFF28EX2BIN", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(safe_exec::convert_to_safe_func(c.name), c.expected);
    }
}

TEST(ConvertToSafeFunc, EveryAllowedNameMapsToItself) {
    for (const std::string_view name : ALLOW_LIST) {
        SCOPED_TRACE(name);
        EXPECT_EQ(safe_exec::convert_to_safe_func(name), name);
        EXPECT_EQ(safe_exec::convert_to_safe_func(ascii_upper(name)), name);
        // One extra letter has to break the match, so "ordx" is refused: the lookup compares whole
        // names and not prefixes.
        EXPECT_EQ(safe_exec::convert_to_safe_func(std::string(name) + "x"), std::nullopt);
    }
}

struct CallCase {
    std::string_view label;
    std::string_view name;
    std::vector<std::string_view> args;
    std::optional<std::string> expected;
};

// hex2bin drops whatever is not a hex digit and then needs an even count. "4a 4B" becomes 4a4B and
// gives "JK". "0x41" loses its x, leaves the three digits 041 and gives none. "zz" leaves zero
// digits, which is even, so the answer is an empty string.
TEST(ExecuteWrapperCore, Hex2binAndPack) {
    // The literal "\xC3\xA9" "41" is split because a hex escape takes in every hex digit that
    // follows it. The NUL row builds its string with a count, since a plain literal would end at
    // the NUL and compare as empty.
    const std::vector<CallCase> cases = {
        {"blank dropped", "hex2bin", {"4a 4B"}, "JK"},
        {"0x prefix leaves an odd count", "hex2bin", {"0x41"}, std::nullopt},
        {"no digits", "hex2bin", {"zz"}, ""},
        {"empty", "hex2bin", {""}, ""},
        {"high byte is Latin-1", "hex2bin", {"e9"}, "\xC3\xA9"},
        {"NUL byte", "hex2bin", {"00"}, std::string(1, '\0')},
        {"non-ASCII dropped", "hex2bin", {"\xC3\xA9" "41"}, "A"},
        {"extra arguments ignored", "hex2bin", {"41", "zz"}, "A"},
        {"no argument", "hex2bin", {}, std::nullopt},
        {"name normalised", " @HEX2BIN", {"4142"}, "AB"},
        {"pack H*", "pack", {"H*", "4142"}, "AB"},
        {"pack H", "pack", {"H", "41"}, "A"},
        {"pack odd data", "pack", {"H*", "414"}, std::nullopt},
        {"pack other format", "pack", {"N", "41"}, std::nullopt},
        {"pack lower-case format", "pack", {"h*", "41"}, std::nullopt},
        {"pack format with blank", "pack", {"H* ", "41"}, std::nullopt},
        {"pack one argument", "pack", {"H*"}, std::nullopt},
        {"not allowed", "system", {"id"}, std::nullopt},
        {"allowed, never emulated", "preg_replace", {"/a/", "b", "a"}, std::nullopt},
        {"unpack never emulated", "unpack", {"H*", "41"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(safe_exec::execute_wrapper_core(c.name, c.args), c.expected);
    }
}

// An allowed name is settled by the executor even when its answer is none. The library is asked
// only when the name itself is not on the list, so "pack" with one argument stays none and does
// not turn into "from library".
TEST(ExecuteWrapper, OnlyNamesOffTheListReachTheLibrary) {
    struct Case {
        std::string_view label;
        std::string_view name;
        std::vector<std::string_view> args;
        std::optional<std::string> expected;
        // Tells whether the callback must have been called. The expected value alone would not
        // show a call whose answer was thrown away.
        bool delegated;
    };
    const std::vector<Case> cases = {
        {"unknown name", "system", {"id"}, "from library", true},
        {"blank after the at sign", "@ base64_decode", {"YQ=="}, "from library", true},
        {"emulated", "hex2bin", {"41"}, "A", false},
        {"emulation answers none", "hex2bin", {"414"}, std::nullopt, false},
        {"too few arguments", "pack", {"H*"}, std::nullopt, false},
        {"another emulation", "base64_decode", {"YQ=="}, "a", false},
        {"emulation refuses its input", "base64_decode", {"Y"}, std::nullopt, false},
        {"preg_replace", "preg_replace", {"/a/", "b", "a"}, std::nullopt, false},
        {"unpack", "unpack", {}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> seen;
        // Records the name and then the arguments in a list that is new for each case, and returns
        // a marker text that no emulation in the table produces.
        const safe_exec::LibraryCall library = [&](std::string_view name,
                                                   std::span<const std::string_view> args) {
            seen.emplace_back(name);
            for (const auto arg : args) seen.emplace_back(arg);
            return std::optional<std::string>("from library");
        };
        EXPECT_EQ(safe_exec::execute_wrapper_with_library(c.name, c.args, library), c.expected);
        if (c.delegated) {
            // The library must receive the name as the caller wrote it, not normalised: the second
            // row expects "@ base64_decode" followed by "YQ==".
            std::vector<std::string> want{std::string(c.name)};
            want.insert(want.end(), c.args.begin(), c.args.end());
            EXPECT_EQ(seen, want);
        } else {
            EXPECT_TRUE(seen.empty());
        }
    }
}

// Uses the built-in library in place of a recording callback. An unknown name gives none while
// "system" gives an empty string, so the two outcomes must not be merged.
TEST(ExecuteWrapper, RealLibraryAnswersNoneForUnknownNames) {
    const std::array<std::string_view, 1> args{"id"};
    EXPECT_EQ(safe_exec::execute_wrapper("no_such_function", args), std::nullopt);
    // The fake host answers a command with null, whose text is empty: nothing runs.
    EXPECT_EQ(safe_exec::execute_wrapper("system", args), "");
    const std::array<std::string_view, 1> hex{"4a4b"};
    EXPECT_EQ(safe_exec::execute_wrapper("hex2bin", hex), "JK");
}

// Text is read as characters, not bytes: U+0141 keeps only its low byte 41, and U+00E9 gives the
// single pair e9 although UTF-8 stores it in two bytes. The NUL row passes its length explicitly,
// as the view would otherwise end before the first byte.
TEST(BinToHex, UsesTheLowByteOfEachCharacter) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"\u0141", "41"},
        {"", ""},
        {"AB", "4142"},
        {"\u00E9", "e9"},
        {std::string_view("\0\x7F", 2), "007f"},
        // An invalid sequence counts as U+FFFD.
        {"\xFF", "fd"},
    };
    for (const auto& [text, hex] : cases) {
        SCOPED_TRACE(hex);
        EXPECT_EQ(safe_exec::bin_to_hex(text), hex);
    }
}

// Bytes from 80 up have to come back from hex_to_bin as encoded characters. Left as raw bytes they
// would be invalid sequences, and bin_to_hex would turn them into fd.
TEST(BinToHex, InvertsHexToBinForEveryByte) {
    static constexpr std::string_view DIGITS = "0123456789abcdef";
    std::string hex;
    for (int b = 0; b < 256; ++b) {
        // The high half goes first, so b = 0x4A adds '4' and then 'a'. After the loop the string
        // holds 512 digits.
        hex.push_back(DIGITS[b >> 4]);
        hex.push_back(DIGITS[b & 0x0F]);
    }
    const auto text = safe_exec::hex_to_bin(hex);
    // Has to be an ASSERT, which leaves the test here, because the next line dereferences the
    // optional.
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(safe_exec::bin_to_hex(*text), hex);
    const auto upper = safe_exec::hex_to_bin(ascii_upper(hex));
    EXPECT_EQ(upper, text);
}

}  // namespace
