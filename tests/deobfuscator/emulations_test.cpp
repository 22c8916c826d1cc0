/*
 * Checks C++ emulations of PHP string, number and decoding functions, called by name, along with
 * their limits on output size and run time. Most tables go through expect_all in the text
 * convention, where a character up to U+00FF can stand for a byte, while execute_bytes takes and
 * returns PHP strings as raw bytes. Lists travel as one string with a NUL between elements, and no
 * result stands for a refused call. A MeteredRun lives only for the block its deadline applies to,
 * so calls after that block run freely.
 */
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
#include "php_vm/php_vm.hpp"
#include "php_vm/run_work.hpp"
#include "support/deflate.hpp"
#include "support/log_capture.hpp"
#include "support/metered_run.hpp"
#include "utils/base64.hpp"

namespace safe_exec = deobfuscator::helpers::safe_exec;
using namespace std::string_literals;

namespace emulations_test {
namespace {

// The strings are owned because many rows build them at run time. A literal with a NUL needs the s
// suffix, or the string would end there.
struct EmuCase {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> expected;
};

std::optional<std::string> call_text(const EmuCase& c) {
    std::vector<std::string_view> views(c.args.begin(), c.args.end());
    return safe_exec::execute_wrapper_core(c.name, views);
}

std::string label_of(const EmuCase& c) {
    std::string label = c.name + "(";
    for (const auto& a : c.args) label += "'" + a + "' ";
    return label + ")";
}

std::string repeated(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// EXPECT_EQ lets the loop go on after a mismatch, so one run reports all wrong rows, each with its
// call.
void expect_all(const std::vector<EmuCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(label_of(c));
        EXPECT_EQ(call_text(c), c.expected);
    }
}

std::optional<std::string> call_bytes(std::string_view name, const std::vector<std::string>& args) {
    std::vector<std::string_view> views(args.begin(), args.end());
    return safe_exec::execute_bytes(name, views);
}

using support::MeteredRun;

std::chrono::steady_clock::time_point passed() { return std::chrono::steady_clock::now() - std::chrono::seconds(1); }

// Pseudo-random bytes, the same on every run.
std::string noise(std::size_t n) {
    std::string out(n, '\0');
    // The xorshift state must not start at zero, which would map to itself for ever. The low byte
    // of each state is the output.
    std::uint32_t x = 2463534242U;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

// Whether a character counts as one byte or as its UTF-8 form depends on the function. For é,
// base64_encode works on C3 A9 and gives w6k=, and md5 hashes the same two bytes, while bin2hex
// sees the single byte E9.
TEST(SafeExecEmulations, DecodersAndEncoders) {
    // base64_decode is more lenient than decode_base64_bytes: YR== gives a, and *** gives an empty
    // string instead of no result. crc32 is printed as a signed 32-bit number: for a, 3904355907
    // less 4294967296 is -390611389.
    expect_all({
        {"base64_decode", {"YQ"}, "a"},
        {"base64_decode", {"Y-Q_"}, "a"},
        {"base64_decode", {"Y"}, std::nullopt},
        {"base64_decode", {"***"}, ""},
        {"base64_decode", {"6Q=="}, "\u00E9"},
        {"base64_decode", {"YR=="}, "a"},  // lenient: unused bits ignored
        {"base64_encode", {"\u00E9"}, "w6k="},
        {"urldecode", {"a+b%20c"}, "a b c"},
        {"rawurldecode", {"a+b"}, "a b"},
        {"urldecode", {"%C3%A9"}, "\u00C3\u00A9"},
        {"htmlspecialchars_decode", {"&amp;lt;"}, "<"},
        {"htmlspecialchars_decode", {"&apos;"}, "&apos;"},
        {"html_entity_decode", {"&#x141;"}, "\u0141"},
        {"utf8_encode", {"\u00E9"}, "\u00E9"},
        {"strrev", {"abc"}, "cba"},
        {"strrev", {"\u00E9a"}, "a\u00E9"},
        {"str_rot13", {"Hello"}, "Uryyb"},
        {"stripslashes", {"a\\'b"}, "a'b"},
        {"stripcslashes", {"\\x41\\101\\n"}, "AA\n"},
        {"hex2bin", {"4a4b"}, "JK"},
        {"bin2hex", {"\u00E9"}, "e9"},
        {"md5", {"\u00E9"}, "66ddcd97cfdeabb2f6fb8a999b4bc76f"},  // of C3 A9
        {"sha1", {"abc"}, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"crc32", {"The quick brown fox jumped over the lazy dog."}, "-2103228862"},
        {"crc32", {"a"}, "-390611389"},
        {"crc32", {""}, "0"},
    });
}

// str_repeat accepts +3 as a count but refuses a trailing blank, a letter, a negative number and
// 100001. chr wraps modulo 256, so 321 and -191 both give 65, which is A. strtr stops at the
// shorter list and keeps the first mapping of a repeated character.
TEST(SafeExecEmulations, StringFunctions) {
    // array_map fails as a whole if one element fails, as the single digit 4 does for hex2bin.
    // That literal is split after the NUL because \04 would be read as one octal escape.
    expect_all({
        {"str_repeat", {"ab", "3"}, "ababab"},
        {"str_repeat", {"ab", "+3"}, "ababab"},
        {"str_repeat", {"ab", "100001"}, std::nullopt},
        {"str_repeat", {"ab", "-1"}, std::nullopt},
        {"str_repeat", {"ab", "3 "}, std::nullopt},
        {"str_repeat", {"ab", "x"}, std::nullopt},
        {"strtr", {"abc", "ab", "x"}, "xbc"},
        {"strtr", {"aa", "aa", "xy"}, "xx"},
        {"strtr", {"abc", "ab"}, std::nullopt},
        {"implode", {"-", "a\0b"s}, "a-b"},
        {"join", {"a\0b"s}, "ab"},
        {"explode", {",", "a,b"}, "a\0b"s},
        {"explode", {"", "a"}, std::nullopt},
        {"array_reverse", {"a\0b"s}, "b\0a"s},
        {"array_map", {"strrev", "ab\0cd"s}, "ba\0dc"s},
        {"array_map", {"system", "x"}, std::nullopt},
        {"array_map", {"hex2bin", "41\0" "4"s}, std::nullopt},
        {"strtolower", {"AbC\u00C9"}, "abc\u00C9"},
        {"strtoupper", {"abc"}, "ABC"},
        {"ucfirst", {""}, ""},
        {"ucfirst", {"abc"}, "Abc"},
        {"lcfirst", {"ABC"}, "aBC"},
        {"strlen", {"\u00E9"}, "1"},
        {"ord", {""}, std::nullopt},
        {"ord", {"A"}, "65"},
        {"chr", {"321"}, "A"},
        {"chr", {"-191"}, "A"},
        {"chr", {"x"}, "\0"s},
        {"chr", {"233"}, "\u00E9"},
        {"trim", {" \u00A0ab \n"}, "ab"},
        {"ltrim", {"  ab "}, "ab "},
        {"rtrim", {"  ab "}, "  ab"},
        {"strcmp", {"a", "ab"}, "-1"},
        {"strcmp", {"b", "a"}, "1"},
        {"strcmp", {"a", "a"}, "0"},
        {"strstr", {"abc", ""}, std::nullopt},
        {"strstr", {"abcb", "b"}, "bcb"},
        {"strstr", {"abc", "x"}, std::nullopt},
        {"stristr", {"xABc", "bC"}, "Bc"},
        {"pack", {"H*", "4142"}, "AB"},
        {"preg_replace", {"/a/", "b", "a"}, std::nullopt},
        {"unpack", {"H*", "41"}, std::nullopt},
    });
}

// Negative numbers are shown in 64-bit two's complement, so -1 is sixteen f digits, and intval
// ends at the nearest 64-bit limit for 9e99 or INF. It reads the text as a whole, so 12abc gives 0
// and not 12.
TEST(SafeExecEmulations, Numbers) {
    // base_convert turns -ff into -255 for base 10 but drops the sign for base 2, and a target
    // base that is no number counts as 10. sprintf copies what it cannot fill, such as %05d or a
    // %s without an argument, and does not scan inserted text again.
    expect_all({
        {"hexdec", {"0x0x1A"}, "26"},
        {"hexdec", {"0X0x1A"}, std::nullopt},
        {"hexdec", {" ff "}, "255"},
        {"octdec", {"777"}, "511"},
        {"dechex", {" 10"}, std::nullopt},
        {"dechex", {"255"}, "ff"},
        {"dechex", {"-1"}, "ffffffffffffffff"},
        {"decoct", {"-1"}, "1777777777777777777777"},
        {"decoct", {"8"}, "10"},
        {"base_convert", {"-ff", "16", "2"}, "11111111"},
        {"base_convert", {"-ff", "16", "10"}, "-255"},
        {"base_convert", {"ff", "37", "2"}, std::nullopt},
        {"base_convert", {"ff", "16", "abc"}, "255"},
        {"base_convert", {"zz", "10", "2"}, std::nullopt},
        {"base_convert", {"0", "10", "2"}, "0"},
        {"intval", {"0x1A", "16"}, "26"},
        {"intval", {"012", "8"}, "10"},
        {"intval", {"12abc"}, "0"},
        {"intval", {"1e3"}, "1000"},
        {"intval", {"9e99"}, "9223372036854775807"},
        {"intval", {"-9e99"}, "-9223372036854775808"},
        {"intval", {"101", "2"}, "101"},
        {"intval", {" -3.9 "}, "-3"},
        {"intval", {"nan"}, "0"},
        {"intval", {"INF"}, "9223372036854775807"},
        {"intval", {"1e-999"}, "0"},
        {"intval", {"", "8"}, "0"},
        {"sprintf", {"%s-%d-%x", "a", "12", "255"}, "a-12-ff"},
        {"sprintf", {"%d", "abc"}, "0"},
        {"sprintf", {"%x", "-1"}, "ffffffffffffffff"},
        {"sprintf", {"100%%"}, "100%"},
        {"sprintf", {"%s!", "50%"}, "50%!"},
        {"sprintf", {"%05d", "7"}, "%05d"},
        {"sprintf", {"%s"}, "%s"},
        {"sprintf", {"a%"}, "a%"},
    });
}

// The fourth argument of str_pad is 0 for left and 1 or absent for right; with 2 the text comes
// back unpadded. The padding is cut to fit, so xy over three places gives xyx.
TEST(SafeExecEmulations, SlicesPaddingAndReplacement) {
    // substr must clamp its numbers: start 1 plus length 9223372036854775807 would overflow a
    // signed 64-bit sum, and the smallest such number cannot be negated. The answers are bc and an
    // empty string.
    expect_all({
        {"str_pad", {"5", "3", "0", "0"}, "005"},
        {"str_pad", {"5", "3", "0", "1"}, "500"},
        {"str_pad", {"5", "3", "0"}, "500"},
        {"str_pad", {"5", "3", "0", "2"}, "5"},
        {"str_pad", {"abc", "2"}, "abc"},
        {"str_pad", {"a", "4", "xy"}, "axyx"},
        {"str_pad", {"a", "4", ""}, "a"},
        {"str_pad", {"a", "-4"}, std::nullopt},
        {"chunk_split", {"abcd", "2"}, "ab\r\ncd\r\n"},
        {"chunk_split", {"abcde", "2", "|"}, "ab|cd|e|"},
        {"chunk_split", {"abcd", "0"}, std::nullopt},
        {"chunk_split", {"ab", "x"}, "ab\r\n"},
        {"chunk_split", {""}, ""},
        {"substr", {"abcdef", "-2"}, "ef"},
        {"substr", {"abcdef", "1", "-1"}, "bcde"},
        {"substr", {"abc", "5"}, ""},
        {"substr", {"abc", "x"}, "abc"},
        {"substr", {"abc", "1", "9223372036854775807"}, "bc"},
        {"substr", {"abc", "-9223372036854775808", "-9223372036854775808"}, ""},
        {"substr", {"abc", "0", "-5"}, ""},
        {"str_replace", {"a", "bb", "banana"}, "bbbnbbnbb"},
        {"str_replace", {"", "x", "abc"}, "abc"},
        {"str_ireplace", {"AB", "x", "aBcab"}, "xcx"},
        {"str_ireplace", {"", "x", "Abc"}, "Abc"},
        // Full lowering would change the length of the dotted capital I: ASCII folding.
        {"str_ireplace", {"i", "x", "\u0130I"}, "\u0130x"},
    });
}

TEST(SafeExecEmulations, BuiltStringsStayWithinTheStringLimit) {
    const std::uint64_t before = safe_exec::max_string_bytes();
    // The rows lie on both sides of 100 bytes. A glue of 98 between two letters gives exactly 100
    // and one of 99 gives 101; 40 letters split singly reach 120 with two bytes of line break
    // after each; 76 bytes make 26 base64 groups, 104 characters. The largest unsigned 64-bit
    // padding length must be refused without wrapping round.
    safe_exec::set_max_string_bytes(100);
    expect_all({
        {"str_repeat", {"abcd", "25"}, repeated("abcd", 25)},
        {"str_repeat", {"abcd", "26"}, std::nullopt},
        {"str_pad", {"a", "100", "b"}, "a" + std::string(99, 'b')},
        {"str_pad", {"a", "101", "b"}, std::nullopt},
        {"str_pad", {"a", "18446744073709551615", "b"}, std::nullopt},
        {"chunk_split", {std::string(40, 'a'), "1"}, std::nullopt},
        {"str_replace", {"a", "0123456789", std::string(10, 'a')}, repeated("0123456789", 10)},
        {"str_replace", {"a", "0123456789", std::string(11, 'a')}, std::nullopt},
        {"str_replace", {"a", "a", std::string(101, 'a')}, std::nullopt},
        {"str_ireplace", {"a", "0123456789", std::string(11, 'A')}, std::nullopt},
        {"implode", {std::string(98, 'g'), "a\0b"s}, "a" + std::string(98, 'g') + "b"},
        {"implode", {std::string(99, 'g'), "a\0b"s}, std::nullopt},
        {"sprintf", {"%s%s", std::string(60, 'a'), std::string(60, 'b')}, std::nullopt},
        {"bin2hex", {std::string(51, 'a')}, std::nullopt},
        {"base64_encode", {std::string(76, 'a')}, std::nullopt},
    });
    safe_exec::set_max_string_bytes(before);
}

// Unlike the functions in the next test, str_replace answers a passed deadline with its subject
// unchanged, which looks the same as a search without a match.
TEST(SafeExecEmulations, StrReplaceStopsAtThePassedDeadline) {
    std::optional<std::string> partial;
    const std::string big(10'000, 'a');
    {
        MeteredRun run(passed());
        run.read_the_clock();
        expect_all({{"str_replace", {"a", "b", "aaaa"}, "aaaa"}});
        std::vector<std::string_view> args{"a", "b", big};
        partial = safe_exec::execute_wrapper_core("str_replace", args);
    }
    // The run has ended here, and the four letters that came back unchanged inside it are now
    // replaced, so the deadline went with it.
    EXPECT_EQ(partial, big);
    expect_all({{"str_replace", {"a", "b", "aaaa"}, "bbbb"}});
}

// Every emulation whose work grows with its input charges the sandbox run as it goes:
// past the deadline a long input answers none, and with time to spare it counts at
// least a step for every 2 KiB of input.
TEST(SafeExecEmulations, LongInputsAreChargedToTheRun) {
    constexpr std::size_t SIZE = 1 << 20;
    const std::string letters(SIZE, 'a');
    const std::string blanks(SIZE, ' ');
    const std::string percent = repeated("%41", SIZE / 3);
    const std::string list = repeated(std::string("ab\0", 3), SIZE / 3);
    // expected stays empty, as the loop reads only the name and the arguments. Some inputs are
    // short and the work lies in the result: str_pad and str_repeat build it from a number, and
    // gzinflate expands it.
    const std::vector<EmuCase> cases = {
        {"base64_decode", {letters}, {}},
        {"base64_encode", {letters}, {}},
        {"utf8_decode", {letters}, {}},
        {"stripslashes", {repeated("\\\\", SIZE / 2)}, {}},
        {"stripcslashes", {repeated("\\n", SIZE / 2)}, {}},
        {"urldecode", {percent}, {}},
        {"html_entity_decode", {repeated("&#65;", SIZE / 5)}, {}},
        {"htmlspecialchars_decode", {repeated("&amp;", SIZE / 5)}, {}},
        {"convert_uudecode", {repeated("#86)C\n", SIZE / 6)}, {}},
        {"strrev", {letters}, {}},
        {"str_rot13", {letters}, {}},
        {"strtoupper", {letters}, {}},
        {"strtr", {letters, "a", "b"}, {}},
        {"hex2bin", {letters}, {}},
        {"bin2hex", {letters}, {}},
        {"md5", {letters}, {}},
        {"sha1", {letters}, {}},
        {"crc32", {letters}, {}},
        {"trim", {blanks}, {}},
        {"substr", {letters, "1"}, {}},
        {"str_pad", {"a", std::to_string(SIZE), "b"}, {}},
        {"chunk_split", {letters, "1"}, {}},
        {"str_repeat", {"a", "100000"}, {}},
        {"implode", {",", list}, {}},
        {"array_reverse", {list}, {}},
        {"explode", {"a", letters}, {}},
        {"str_ireplace", {"A", "b", letters}, {}},
        {"strstr", {letters, "a"}, {}},
        {"strcmp", {letters, letters}, {}},
        {"intval", {blanks}, {}},
        // "%%" moves the rest of the text each time: the square of its length.
        {"sprintf", {repeated("%%", 2048)}, {}},
        {"gzinflate", {support::deflate_bytes(letters, {.window_bits = -15})}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The inner block ends this run before the next begins, so the passed deadline cannot
            // affect the step count.
            const MeteredRun run(passed());
            EXPECT_EQ(call_bytes(c.name, c.args), std::nullopt);
        }
        const MeteredRun run(std::nullopt);
        (void)call_bytes(c.name, c.args);
        // SIZE / 2048 is 512 steps. The sprintf text has only 4096 bytes, but shortening it by two
        // bytes 2048 times moves about 4 million, so it has its own threshold.
        EXPECT_GE(run.steps(), c.name == "sprintf" ? 1000U : SIZE / 2048);
    }
}

// Base64 is decoded and encoded a window of whole groups at a time: every length
// gives the text and the bytes of one pass, and '=' anywhere before the end of a long
// text fails it, as it fails a short one.
TEST(SafeExecEmulations, LongBase64IsTheWholeTextsBase64) {
    // 12288 is a multiple of 3 and needs no padding; one byte less ends in one equals sign and one
    // byte more in two. The larger sizes leave remainders of 1 and 2.
    for (const std::size_t size : {12287U, 12288U, 12289U, 40000U, 100001U}) {
        SCOPED_TRACE(size);
        const std::string bytes = noise(size);
        const std::string text = utils::base64::encode(bytes);
        EXPECT_EQ(call_bytes("base64_encode", {bytes}), text);
        EXPECT_EQ(call_bytes("base64_decode", {text}), bytes);
        std::string unpadded = text;
        while (unpadded.ends_with('=')) unpadded.pop_back();
        EXPECT_EQ(call_bytes("base64_decode", {unpadded + "\n"}), bytes);
        // The signs go in after the first group, in the middle and before the last eight
        // characters, so letters follow them each time.
        for (const std::size_t at : {std::size_t{4}, text.size() / 2, text.size() - 8}) {
            std::string broken = text;
            broken.insert(at, "==");
            EXPECT_EQ(call_bytes("base64_decode", {broken}), std::nullopt) << at;
        }
    }
}

// The lone Y is padded to a full group of four before it is decoded, so the trace gives both
// lengths, 1 and 4.
TEST(SafeExecEmulations, Base64FailureIsTraced) {
    support::LogCapture log("deobfuscator::safe_exec=trace");
    expect_all({{"base64_decode", {"Y"}, std::nullopt}});
    EXPECT_TRUE(log.contains("base64_decode failed: ")) << log.lines();
    EXPECT_TRUE(log.contains(", input len=1, normalized len=4")) << log.lines();
}

// The byte path: PHP strings in, PHP strings out, every byte kept.
TEST(SafeExecBytes, KeepsEveryByte) {
    struct BytesCase {
        std::string name;
        std::vector<std::string> args;
        std::optional<std::string> expected;
    };
    // Some calls answer differently from the text tables: strlen of é is 2 here and 1 there, and
    // chr of 233 is the bare byte E9. Entities still produce UTF-8, so &#233; becomes C3 A9 beside
    // a raw E9 that is kept. Case folding covers ASCII only, so É does not match é.
    const std::vector<BytesCase> cases = {
        // Valid UTF-8 is not read as characters: "é" reversed is A9 C3, as in PHP.
        {"strrev", {"\xC3\xA9"}, "\xA9\xC3"},
        {"utf8_encode", {"\xC3\xA9"}, "\xC3\xA9"},
        {"strrev", {"h\xE9"}, "\xE9h"},
        {"md5", {"h\xE9"}, "2612d5c4ab195adf70f23d5f01c66423"},
        {"base64_encode", {"\xFF\x00\xE9"s}, "/wDp"},
        {"base64_decode", {"/wDp"}, "\xFF\x00\xE9"s},
        {"hex2bin", {"ff00"}, "\xFF\x00"s},
        {"bin2hex", {"\xFF\x00"s}, "ff00"},
        {"strlen", {"\xC3\xA9"}, "2"},
        {"chr", {"233"}, "\xE9"},
        {"urldecode", {"%E9+%00"}, "\xE9 \x00"s},
        {"stripcslashes", {"\\xE9"}, "\xE9"},
        {"html_entity_decode", {"&#x141;&#233;\xE9"}, "\xC5\x81\xC3\xA9\xE9"},
        {"str_ireplace", {"\xC3\x89", "x", "\xC3\xA9"}, "\xC3\xA9"},
        {"str_ireplace", {"A", "x", "a\xC3\xA9"}, "x\xC3\xA9"},
        {"crc32", {"\xE9"}, "198489425"},
        {"substr", {"\xC3\xA9\xC3\xA8", "1", "2"}, "\xA9\xC3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string_view> views(c.args.begin(), c.args.end());
        EXPECT_EQ(safe_exec::execute_bytes(c.name, views), c.expected);
    }
}

}  // namespace
}  // namespace emulations_test
