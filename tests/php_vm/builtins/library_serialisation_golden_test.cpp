// The library's serialisation, JSON and dumping family against PHP's own answers.
// golden/serialisation_cases.txt lists the calls; golden/gen_serialisation.php, run with php-cli (PHP 8),
// wrote golden/serialisation.txt. The sandbox plays PHP 7.4 with rules of its own, so every
// call where it answers otherwise on purpose is a row of the deviations table below,
// with our answer and the reason. Any other difference is a bug.
#include <gtest/gtest.h>

#include <string>

#include "php_vm/builtins/families.hpp"
#include "support/php_library_golden.hpp"

namespace serialisation_golden {

constexpr support::LibraryDeviation DEVIATIONS[] = {
    // unserialize: the reader is lenient where PHP's is strict, and refuses what would
    // need classes or references
    {"unserialize('i:9223372036854775808;')", "F", "an integer beyond 64 bits is malformed"},
    {"unserialize('d:-inf;')", "d-INF", "the words inf, infinity and nan are read in any case, with a sign"},
    {R"(unserialize('C:8:"stdClass":0:{}'))", "F", "custom-serialised objects are refused"},
    {R"(unserialize('s:3:"ab";'))", R"(s"ab\x22")", "the closing quote is optional: a length one too long takes it in"},
    {R"(unserialize('s:2:"ab"'))", R"(s"ab")", "the final ';' is optional"},
    {R"(unserialize('s:2:"ab'))", R"(s"ab")", "the closing quote and the final ';' are optional"},
    {R"(unserialize('s:+2:"ab";'))", R"(s"ab")", "a length may carry a '+'"},
    {R"(unserialize('S:3:"\41";'))", R"(s"A")", "the escaped string form resolves backslash and two hexadecimal digits"},
    {R"(unserialize('S:3:"\4G";'))", R"(s"\x5c4G")", "a backslash without two hexadecimal digits stays as it is"},
    {R"(unserialize('S:4:"a\5a";'))", R"(s"aZ")", "the escaped string form resolves backslash and two hexadecimal digits"},
    {"unserialize('a:3:{i:0;i:1;')", "a1 i0 i1", "an array cut short by the end of the input keeps what was read"},
    {"unserialize('a:1:{i:0;i:1;')", "a1 i0 i1", "the closing brace is optional"},
    {"unserialize('a:1000000000:{')", "a0",
     "an array cut short by the end of the input keeps what was read; nothing is reserved from the count"},
    {"unserialize('a:1:{N;i:7;}')", R"(a1 s"" i7)", "any value may be a key: null is keyed by its string form"},
    {"unserialize('a:1:{b:1;i:7;}')", R"(a1 s"1" i7)", "any value may be a key: true is keyed by its string form"},
    {"unserialize('a:1:{d:1.5;i:7;}')", R"(a1 s"1.5" i7)", "any value may be a key: a float is keyed by its string form"},
    {R"(unserialize('a:1:{s:1:"5";i:7;}'))", R"(a1 s"5" i7)", "a string key stays a string key, numeric or not"},
    {"unserialize('a:2:{i:0;i:5;i:1;R:2;}')", "a2 i0 i5 i1 N", "references are read as null"},
    {"unserialize('a:2:{i:0;i:1;i:1;r:2;}')", "a2 i0 i1 i1 N", "references are read as null"},
    {"unserialize('R:1;')", "N", "references are read as null"},
    {"unserialize('r:2;')", "N", "references are read as null"},
    // json_encode: five escapes only, floats in plain notation, never false
    {"json_encode(2.5e-7)", R"(s"0.00000025")", "floats are written without an exponent"},
    {"json_encode(1e21)", R"(s"1000000000000000000000")", "floats are written without an exponent"},
    {"json_encode(1.5e30)", R"(s"1500000000000000000000000000000")", "floats are written without an exponent"},
    {"json_encode(INF)", R"(s"inf")", "an infinity is written, never false"},
    {"json_encode(NAN)", R"(s"NaN")", "NaN is written, never false"},
    {"json_encode('a/b')", R"(s"\x22a/b\x22")", "the slash is not escaped"},
    {R"(json_encode("\x01"))", R"(s"\x22\x01\x22")", "control bytes other than tab, line feed and carriage return are copied"},
    {R"(json_encode("caf\xc3\xa9"))", R"(s"\x22caf\xc3\xa9\x22")", "bytes of 0x80 and above are copied, not escaped"},
    {R"(json_encode("\xff"))", R"(s"\x22\xff\x22")", "invalid UTF-8 is copied, never false"},
    {"json_encode()", "U", "PHP 8 throws; no argument is not handled"},
    // serialize and the dumping functions are neutral stand-ins
    {"serialize(5)", "i5", "serialize answers its argument unchanged"},
    {"serialize('a')", R"(s"a")", "serialize answers its argument unchanged"},
    {"serialize([1])", "a1 i0 i1", "serialize answers its argument unchanged"},
    {"serialize(null)", "N", "serialize answers its argument unchanged"},
    {"print_r([1, 2])", R"(s"Array")", "print_r answers the string form"},
};

TEST(LibrarySerialisationGolden, AgreesWithPhpWhereTheRulesDoNotDiffer) {
    const auto cases = support::read_library_cases(std::string(MALVEX_PHP_VM_GOLDEN_DIR) + "/serialisation_cases.txt",
                                                   std::string(MALVEX_PHP_VM_GOLDEN_DIR) + "/serialisation.txt");
    ASSERT_FALSE(cases.empty());
    support::check_library_cases(cases, DEVIATIONS, [](const std::string& name, php_vm::builtins::Args args) {
        return php_vm::builtins::call_in<php_vm::builtins::SERIALISATION_FUNCTIONS>(name, args);
    });
}

}  // namespace serialisation_golden
