// The string, number and transfer-encoding functions the deobfuscation driver and the
// safe decoders reach by name, at the edges their rules fix: where an answer differs
// from PHP's on purpose it is the sandbox's own, checked here case by case.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "php_vm/builtins/registry.hpp"
#include "php_vm/builtins/builtins_test_support.hpp"

namespace builtins_string_rules_test {

using namespace builtins_test_support;
using php_vm::builtins::RunStateGuard;

// One call and its answer. The argument list may be empty, which checks a call without arguments.
struct StringRule {
    const char* name;
    std::vector<PhpValue> args;
    // Holds what render writes, not the raw value. A string carries its own quotes, so "0" in
    // quotes is text, a bare 5 is an integer and a bare false is the boolean. The words not
    // handled stand for an empty result.
    std::string expected;
};

void check_rules(const std::vector<StringRule>& rules) {
    // Checks are not fatal, so one wrong rule does not hide those after it in the table.
    for (const auto& rule : rules) {
        std::string call = std::string(rule.name) + "(";
        // Builds a readable form of the call, such as str_repeat("ab", 3), because the rules share
        // one source line for the check and a failure could not be placed without it.
        for (std::size_t k = 0; k < rule.args.size(); ++k) call += (k ? ", " : "") + render(rule.args[k]);
        // The function is called directly by name with the arguments as values, and the answer is
        // compared in rendered form, which tells apart kinds as well as contents.
        EXPECT_EQ(render(php_vm::builtins::call_direct(rule.name, rule.args)), rule.expected) << call << ")";
    }
}

// Array searches in str_replace run one after another over the changed text: with a to b and then
// b to c, "ab" becomes "bb" and then "cc". A search without a partner is replaced by nothing. In
// substr_replace an omitted length reaches to the end, but a null length counts as 0 and only
// inserts. A start too far left is moved to 0, and one too far right to the end.
TEST(LibraryStringRules, StringAndNumberFunctions) {
    {
        // The limits are 10 bytes for a string and 100 entries for an array. The guard has its own
        // block so that the large table below does not run under them.
        RunStateGuard guard(std::nullopt, {10, 100});
        // Five times "ab" is exactly 10 bytes and fits. Four times "abc" would be 12, and
        // str_repeat then answers an empty string, not a call that is not handled.
        check_rules({
            {"str_repeat", {s("ab"), i(5)}, R"("ababababab")"},
            {"str_repeat", {s("abc"), i(4)}, R"("")"},
        });
    }
    // In number_format ties go to the even digit: 2.5 gives 2 and 3.5 gives 4, while 1.005 is
    // stored slightly below its written value and gives 1.00. In base_convert reading stops at the
    // first character that is no digit of the base, so "12zz" counts as 12. The sign shows only in
    // base 10: "-ff" gives -255 there but 11111111 in base 2. The base 4294967312 is 2^32 + 16 and
    // acts as 16; 2^32 itself acts as 0 and is refused.
    check_rules({
        {"str_replace", {list({s("a"), s("b")}), list({s("b"), s("c")}), s("ab")}, R"("cc")"},
        {"str_replace", {list({s("a"), s("b")}), list({s("x")}), s("abc")}, R"("xc")"},
        {"str_replace", {s(""), s("x"), s("abc")}, R"("abc")"},
        {"str_replace", {s("a"), s("b")}, "false"},
        {"str_ireplace", {s("AB"), s("x"), s("aBcAb")}, R"("xcx")"},
        {"str_ireplace", {s(""), s("x"), s("abc")}, R"("abc")"},
        // Searches and subjects may be arrays, for str_ireplace too.
        {"str_ireplace", {list({s("a")}), s("x"), s("anArray")}, R"("xnxrrxy")"},
        {"str_ireplace", {list({s("A"), s("b")}), list({s("1")}), list({s("ab"), s("BA")})}, R"([0=>"1", 1=>"1"])"},
        {"str_replace", {s("a"), s("x"), list({s("ab"), i(5), list({s("a")})})}, R"([0=>"xb", 1=>"5", 2=>[0=>"a"]])"},
        {"str_replace", {s("a"), list({s("x")}), s("ab")}, R"("Arrayb")"},
        // Only ASCII letters fold: lower-casing never changes a byte's length or position.
        {"str_ireplace", {s("\xc3\x89"), s("x"), s("\xc3\xa9\xc3\x89")}, R"("\xC3\xA9x")"},
        {"str_ireplace", {s("i"), s("x"), s("\xc4\xb0I")}, R"("\xC4\xB0x")"},
        {"str_ireplace", {s("k"), s("x"), s("\xe2\x84\xaaK")}, R"("\xE2\x84\xAAx")"},
        {"substr_count", {s("aaaa"), s("aa")}, "2"},
        {"substr_count", {s("abc"), s("")}, "not handled"},
        {"substr_replace", {s("Hello"), s("J"), i(0), i(1)}, R"("Jello")"},
        {"substr_replace", {s("Hello"), s("X"), i(-2)}, R"("HelX")"},
        {"substr_replace", {s("Hello"), s("X"), i(1), i(-1)}, R"("HXo")"},
        {"substr_replace", {s("Hello"), s("X"), i(2), null()}, R"("HeXllo")"},
        {"substr_replace", {s("Hi"), s("X"), i(10)}, R"("HiX")"},
        {"substr_replace", {s("Hello"), s("X"), i(-10)}, R"("X")"},
        {"substr_replace", {s("Hello"), s("X"), i(1), i(-10)}, R"("HXello")"},
        {"substr_replace", {s("Hello"), s("X"), i(3), i(10)}, R"("HelX")"},
        {"str_repeat", {s("ab"), i(3)}, R"("ababab")"},
        {"str_repeat", {s("ab"), i(-1)}, R"("")"},
        {"str_word_count", {s(" a  b\tc ")}, "3"},
        {"str_word_count", {s("a\x0b" "b")}, "1"},
        {"str_word_count", {s("")}, "0"},
        {"str_getcsv", {s("a,\"b,c\",d")}, R"([0=>"a", 1=>"b,c", 2=>"d"])"},
        {"str_getcsv", {s("x\"y\"z")}, R"([0=>"xyz"])"},
        {"str_getcsv", {s("\"a\"\"b\"")}, R"([0=>"a\"b"])"},
        {"str_getcsv", {s("")}, R"([0=>""])"},
        {"str_getcsv", {s("a;b"), s(";")}, R"([0=>"a", 1=>"b"])"},
        {"str_getcsv", {s("a,b"), s("")}, R"([0=>"a", 1=>"b"])"},
        {"strip_tags", {s("<b>x</b><!-- y -->< z")}, R"("x<!-- y -->< z")"},
        {"strip_tags", {s("a<b")}, R"("a")"},
        {"strip_tags", {s("1 < 2")}, R"("1 < 2")"},
        {"addcslashes", {s("foo[bar]"), s("A..Z")}, R"("foo[bar]")"},
        {"addcslashes", {s("\x01"), s("\x01")}, R"("\\001")"},
        {"addcslashes", {s("\n"), s("\n")}, R"("\\n")"},
        {"addcslashes", {s("\x7f"), s("\x7f")}, R"("\\177")"},
        // A reversed range covers the same bytes as the forward one.
        {"addcslashes", {s("zap"), s("z..a")}, R"("\\z\\a\\p")"},
        {"addcslashes", {s("zoo['.']"), s("z..A")}, R"("\\z\\o\\o\\['.'\\]")"},
        {"addcslashes", {s("a.b"), s("...")}, R"("a\\.b")"},
        // Bytes above 0x7F are escaped as themselves, not in octal.
        {"addcslashes", {s("\x80\xff"), s("\x7f..\xff")}, R"("\\\x80\\\xFF")"},
        {"number_format", {f(1234567.891)}, R"("1,234,568")"},
        {"number_format", {f(1234567.891), i(2)}, R"("1,234,567.89")"},
        {"number_format", {f(1234.5), i(2), s(","), s(".")}, R"("1.234,50")"},
        {"number_format", {f(1234.5), i(1), s("."), s("")}, R"("1234.5")"},
        {"number_format", {f(-1234.567), i(2), s(""), s(" ")}, R"("-1 23457")"},
        {"number_format", {f(0.5)}, R"("0")"},
        {"number_format", {f(2.5)}, R"("2")"},
        {"number_format", {f(3.5)}, R"("4")"},
        {"number_format", {f(0.125), i(2)}, R"("0.12")"},
        {"number_format", {f(1.005), i(2)}, R"("1.00")"},
        {"number_format", {f(-0.001), i(2)}, R"("-0.00")"},
        {"base_convert", {s("ff"), i(16), i(2)}, R"("11111111")"},
        {"base_convert", {s(" 1A "), i(16), i(10)}, R"("26")"},
        {"base_convert", {s("-ff"), i(16), i(2)}, R"("11111111")"},
        {"base_convert", {s("12zz"), i(10), i(16)}, R"("c")"},
        {"base_convert", {s("zz"), i(10), i(2)}, R"("0")"},
        {"base_convert", {s("10"), i(1), i(10)}, "false"},
        {"base_convert", {s("10"), i(37), i(10)}, "false"},
        {"base_convert", {s("255")}, R"("255")"},
        {"base_convert", {s("-ff"), i(16), i(10)}, R"("-255")"},
        {"base_convert", {s("+ff"), i(16), i(10)}, R"("255")"},
        {"base_convert", {s("-zz"), i(10), i(10)}, R"("0")"},
        {"base_convert", {s("1z1"), i(10), i(10)}, R"("1")"},
        {"base_convert", {s(""), i(16), i(10)}, R"("0")"},
        {"base_convert", {s("-"), i(16), i(10)}, R"("0")"},
        // Unicode white space (no-break space, ideographic space) is trimmed; other
        // non-ASCII bytes are not digits.
        {"base_convert", {s("\xc2\xa0" "1A\xe3\x80\x80"), i(16), i(10)}, R"("26")"},
        {"base_convert", {s("1A\xff"), i(16), i(10)}, R"("26")"},
        {"base_convert", {s("7fffffffffffffff"), i(16), i(10)}, R"("9223372036854775807")"},
        {"base_convert", {s("-8000000000000000"), i(16), i(10)}, R"("-9223372036854775808")"},
        {"base_convert", {s("-8000000000000000"), i(16), i(16)}, R"("8000000000000000")"},
        // Too large for a signed 64-bit integer: the value counts as 0.
        {"base_convert", {s("8000000000000000"), i(16), i(10)}, R"("0")"},
        {"base_convert", {s("ffffffffffffffffff"), i(16), i(16)}, R"("0")"},
        {"base_convert", {s("-8000000000000001"), i(16), i(10)}, R"("0")"},
        // Bases are read from the low 32 bits of the integer.
        {"base_convert", {s("ff"), i(4294967312LL), i(10)}, R"("255")"},
        {"base_convert", {s("ff"), i(16), i(4294967298LL)}, R"("11111111")"},
        {"base_convert", {s("ff"), i(4294967296LL), i(10)}, "false"},
        {"base_convert", {s("ff"), i(-4294967280LL), i(10)}, R"("255")"},
    });
}

// A filter given as 275 or as text containing VALIDATE_IP selects the IPv4 test; with the others
// shown, such as " 275", true or the lower-case name, the value comes back unchanged. The test
// wants four numbers up to 255 and allows leading zeros and a plus sign, but not a minus sign, a
// space or an empty part.
TEST(LibraryStringRules, TransferEncodingsAndFilterVar) {
    // The first character of a uuencoded line is its byte count plus 32: # stands for 3 and M for
    // 45, the longest line written. Spaces stand for zero bits. In the decoding case that starts
    // with &, the count is 6 but one group gives just Cat; the next group is the line break and
    // 0V%. The line break counts as 42 after subtracting 32 and keeping six bits, which yields the
    // bytes A9, 0D and 85.
    check_rules({
        {"convert_uuencode", {s("")}, R"(" \x0A")"},
        {"convert_uuencode", {s("Cat")}, R"("#0V%T\x0A \x0A")"},
        {"convert_uuencode", {s(std::string(1, '\0'))}, R"("!    \x0A \x0A")"},
        {"convert_uuencode", {s(std::string(46, '\0'))}, "\"M" + std::string(60, ' ') + "\\x0A!    \\x0A \\x0A\""},
        {"convert_uudecode", {s("#0V%T\n \n")}, R"("Cat")"},
        {"convert_uudecode", {s("`0V%T\n")}, R"("")"},
        // A declared count beyond the line reads on into the next line's characters.
        {"convert_uudecode", {s("&0V%T\n0V%T")}, R"("Cat\xA9\x0D\x85")"},
        {"quoted_printable_decode", {s("=41=3d")}, R"("A=")"},
        {"quoted_printable_decode", {s("a=\nb=\r\nc")}, R"("abc")"},
        {"quoted_printable_decode", {s("x=4")}, R"("x=4")"},
        {"quoted_printable_decode", {s("=ZZ")}, R"("=ZZ")"},
        {"quoted_printable_decode", {s("a=\rb")}, R"("a=\x0Db")"},
        {"quoted_printable_encode", {s(std::string(80, 'a'))},
         "\"" + std::string(75, 'a') + "=\\x0D\\x0Aaaaaa\""},
        {"quoted_printable_encode", {s(std::string(30, '\0'))}, [] {
             std::string groups = "\"";
             // A zero byte is written as the three characters =00, and 25 of them fill the 75
             // characters a line may hold before its closing equals sign. The 30 bytes therefore
             // split into 25 and 5, and no group is cut in two.
             for (int k = 0; k < 25; ++k) groups += "=00";
             // The line break is spelled with backslashes because the expected text is render's
             // output, not the raw bytes.
             groups += "=\\x0D\\x0A";
             for (int k = 0; k < 5; ++k) groups += "=00";
             // Render's closing quote; the opening one is already at the start of groups.
             return groups + "\"";
         }()},
        {"quoted_printable_encode", {s("\xc3\xa9")}, R"("=C3=A9")"},
        {"quoted_printable_encode", {s("=")}, R"("=3D")"},
        {"quoted_printable_encode", {s("\t")}, R"("\x09")"},
        {"quoted_printable_encode", {s("a \r\nb")}, R"("a \x0D\x0Ab")"},
        {"http_build_query", {map({{PhpArrayKey::from_bytes("a"), i(1)}, {5, s("x y")}})}, R"("a=1&5=x y")"},
        {"http_build_query", {map({{0, null()}, {1, b(false)}, {2, b(true)}, {3, list({i(1)})}})},
         R"("0=&1=&2=1&3=Array")"},
        {"http_build_query", {s("a=b")}, R"("")"},
        {"filter_var", {s("192.168.1.1"), i(275)}, R"("192.168.1.1")"},
        {"filter_var", {s("192.168.1.1"), s("FILTER_VALIDATE_IP")}, R"("192.168.1.1")"},
        {"filter_var", {s("256.1.1.1"), i(275)}, "false"},
        {"filter_var", {s("1.2.3"), i(275)}, "false"},
        {"filter_var", {s("1.2.3.4.5"), i(275)}, "false"},
        {"filter_var", {s("-1.2.3.4"), i(275)}, "false"},
        {"filter_var", {s("1.2.3.4 "), i(275)}, "false"},
        {"filter_var", {s("1..3.4"), i(275)}, "false"},
        {"filter_var", {s("::1"), i(275)}, "false"},
        {"filter_var", {s("1.+.3.4"), i(275)}, "false"},
        {"filter_var", {s("001.02.3.255"), i(275)}, R"("001.02.3.255")"},
        {"filter_var", {s("+1.2.3.4"), i(275)}, R"("+1.2.3.4")"},
        {"filter_var", {s("1.+2.+3.+255"), i(275)}, R"("1.+2.+3.+255")"},
        {"filter_var", {s("1.2.3.+256"), i(275)}, "false"},
        {"filter_var", {s("1.2.3.-4"), i(275)}, "false"},
        // Any kind of filter is tested through its string form.
        {"filter_var", {s("1.2.3.4"), f(275.0)}, R"("1.2.3.4")"},
        {"filter_var", {s("1.2.3.999"), f(275.0)}, "false"},
        {"filter_var", {s("1.2.3.999"), s("275")}, "false"},
        {"filter_var", {s("1.2.3.999"), s("X_VALIDATE_IPV4")}, "false"},
        {"filter_var", {s("1.2.3.999"), s(" 275")}, R"("1.2.3.999")"},
        {"filter_var", {s("1.2.3.999"), b(true)}, R"("1.2.3.999")"},
        // The answer is the value itself, not its string form.
        {"filter_var", {i(7), i(275)}, "false"},
        {"filter_var", {list({s("1.2.3.4")}), i(257)}, R"([0=>"1.2.3.4"])"},
        {"filter_var", {s("x"), s("validate_ip")}, R"("x")"},
        {"filter_var", {i(5), i(257)}, "5"},
        {"filter_var", {s("abc")}, R"("abc")"},
        {"filter_var", {}, "not handled"},
    });
    const auto garbage = php_vm::builtins::call_direct("convert_uudecode", std::vector<PhpValue>{s("not uuencoded")});
    // Only the kind is checked: text that was never uuencoded still decodes to some string, and
    // which bytes come out is not fixed here.
    EXPECT_TRUE(garbage && garbage->is_string()) << render(garbage);
    // Lines that each declare 63 bytes but hold none decode no more than the input holds.
    std::string claims;
    // The underscore is character 95, and 95 - 32 = 63 bytes declared by a line that holds nothing
    // else. All 100,000 lines together claim 6,300,000 bytes from an input of 200,000.
    for (int k = 0; k < 100000; ++k) claims += "_\n";
    const auto decoded = php_vm::builtins::call_direct("convert_uudecode", std::vector<PhpValue>{s(claims)});
    // Fatal, because the size check that follows reads the string inside the result.
    ASSERT_TRUE(decoded && decoded->is_string());
    // The bound is the input's own length, so the output cannot follow the declared counts.
    // Believing them would let a small input ask for over thirty times its size.
    EXPECT_LE(decoded->string().size(), claims.size());
}

}  // namespace builtins_string_rules_test
