// The library's pack and unpack against PHP's own answers. golden/packing_cases.txt
// lists the calls; golden/gen_packing.php, run with php-cli (PHP 8), wrote
// golden/packing.txt. The sandbox packs only the codes scripts use to spell payloads
// and reads unpack's keys by rules of its own; every call where it answers otherwise
// on purpose is a row of the deviations table below, with our answer and the reason.
// Any other difference is a bug.
#include <gtest/gtest.h>

#include <string>

#include "php_vm/builtins/families.hpp"
#include "support/php_library_golden.hpp"

namespace packing_golden {

using php_vm::builtins::Args;
using php_vm::builtins::BuiltinResult;

constexpr support::LibraryDeviation DEVIATIONS[] = {
    // pack: too few values, as PHP 7 warned about, fall through to the safe decoders
    {R"(pack('C3', 1, 2))", "U", "PHP 8 throws; an item without its values is not handled"},
    {R"(pack('a'))", "U", "PHP 8 throws; an item without its value is not handled"},
    {R"(pack('H*'))", "U", "PHP 8 throws; an item without its value is not handled"},
    {R"(pack())", R"(s"")", "PHP 8 throws; no argument gives the empty string"},
    // pack: codes outside a, A, c, C, n, v, N, V, H, h pass over their values and write nothing
    {R"(pack('x5N', 1))", "U", "x is a placeholder that skips five values, leaving none for N"},
    {R"(pack('Z5', 'ab'))", R"(s"")", "Z is a placeholder: it skips its value and writes nothing"},
    {R"(pack('i', 1))", R"(s"")", "i is a placeholder: it skips its value and writes nothing"},
    {R"(pack('CxC', 1, 2))", "U", "x is a placeholder that skips a value, leaving none for the second C"},
    {R"(pack('N99999999999999999999', 1))", "U", "a count beyond 64 bits is not handled"},
    // unpack: one counter names every unnamed value of a call
    {R"(unpack('C2/C2', 'abcd'))", "a4 i1 i97 i2 i98 i3 i99 i4 i100",
     "unnamed values share one counter, so later items do not overwrite earlier ones"},
    {R"(unpack('C/X/C', 'ab'))", "a2 i1 i97 i2 i97", "unnamed values share one counter"},
    {R"(unpack('C/X5/C', 'ab'))", "a2 i1 i97 i2 i97", "unnamed values share one counter"},
    {R"(unpack('C*b', 'a'))", R"(a1 s"b" i97)", "a named item whose count comes to 1 keeps the bare name"},
    // unpack: short data stops an item instead of failing the call
    {R"(unpack('n2', 'abc'))", "a1 i1 i24930", "values that fit are kept; the item stops quietly"},
    {R"(unpack('C', ''))", "a0", "values that fit are kept; the item stops quietly"},
    {R"(unpack('a9', 'abcd'))", R"(a1 i1 s"abcd")", "a and A take what the data holds"},
    {R"(unpack('a2', 'abcd', 10))", R"(a1 i1 s"")", "PHP 8 throws; an offset past the data reads nothing"},
    {R"(unpack('C', 'abc', -1))", "a0", "PHP 8 throws; a negative offset wraps past the data and reads nothing"},
    {R"(unpack('x*/C', 'ab'))", "a0", "x* moves to the end of the data, where C reads nothing"},
    {R"(unpack('A*', "ab \x00\t \x00"))", R"(a1 i1 s"ab\x20\x00\x09")",
     "A strips trailing NUL bytes and spaces only, as PHP before 5.5"},
    // unpack: other codes end the parse
    {R"(unpack('Z*', 'abc'))", "a0", "Z is not read: unpacking stops with what it has"},
    {R"(unpack('C/Z/C', 'abc'))", "a1 i1 i97", "Z is not read: unpacking stops with what it has"},
    {R"(unpack("C\xff", 'a'))", "U", "a name that is not UTF-8 is not handled"},
    {R"(unpack('C99999999999999999999', 'a'))", "U", "a count beyond 64 bits is not handled"},
    {R"(unpack('C'))", "a0", "PHP 8 throws; fewer than two arguments give the empty array"},
};

TEST(LibraryPackingGolden, AgreesWithPhpWhereTheRulesDoNotDiffer) {
    const auto cases = support::read_library_cases(std::string(MALVEX_PHP_VM_GOLDEN_DIR) + "/packing_cases.txt",
                                                   std::string(MALVEX_PHP_VM_GOLDEN_DIR) + "/packing.txt");
    ASSERT_FALSE(cases.empty());
    support::check_library_cases(cases, DEVIATIONS, [](const std::string& name, Args args) -> BuiltinResult {
        return php_vm::builtins::call_in<php_vm::builtins::PACKING_FUNCTIONS>(name, args);
    });
}

}  // namespace packing_golden
