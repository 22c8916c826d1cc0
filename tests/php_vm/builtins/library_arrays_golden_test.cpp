// The library's array family against PHP's own answers. golden/arrays_cases.txt lists
// the calls; golden/gen_arrays.php, run with php-cli (PHP 8), wrote golden/arrays.txt.
// The sandbox plays PHP 7.4 with rules of its own, so every call where it answers
// otherwise on purpose is a row of the deviations table below, with our answer and the
// reason. Any other difference is a bug.
#include <gtest/gtest.h>

#include <string>

#include "php_vm/builtins/families.hpp"
#include "support/php_library_golden.hpp"

namespace arrays_golden {

using php_vm::builtins::Args;
using php_vm::builtins::BuiltinResult;

// Runs a recorded list of PHP array calls through the library and holds the answers against those
// PHP gave. The case reader pairs the two golden files, and the checker then gets the cases, the
// deviations table and this function, which is the one way into the library here. A row of the
// table takes the place of PHP's recorded answer for its call, so both the agreements and the
// intended differences are pinned down.
BuiltinResult call_array_family(const std::string& name, Args args) {
    // The family is fixed at compile time by the template argument, while the function name is
    // only known from the text of a case. The arguments are passed on untouched, and the result
    // goes back as it is, so a call the library does not handle reaches the checker as such and
    // can be matched by a row that expects U.
    return php_vm::builtins::call_in<php_vm::builtins::ARRAY_FUNCTIONS>(name, args);
}

// PHP 8 throws (TypeError, ValueError, ArgumentCountError) where PHP 7.4 warned and
// returned a value; the rows that say "PHP 8 throws" keep the library's own answer.
constexpr support::LibraryDeviation ARRAY_DEVIATIONS[] = {
    // Counting
    {"count(null)", "i0", "PHP 8 throws; null counts 0"},
    {"count('abc')", "i1", "PHP 8 throws; a value that is no array counts 1"},
    {"count([1, [2, 3]], 1)", "i2", "the mode argument is not read: only the top level is counted"},
    // Ranges
    {"range(5, 1)", "a0", "the direction comes from the sign of the step alone"},
    {"range(1, 5, -1)", "a0", "the direction comes from the sign of the step alone"},
    {"range(1, 2, 0)", "U", "PHP 8 throws; a zero step is not handled"},
    {"range(1, 2, null)", "U", "PHP 8 throws; a null step is not handled"},
    {"range(0, 1, 0.5)", "U", "the step is read as an integer: 0.5 is 0, which is not handled"},
    {"range('a', 'e', 256)", "a0", "PHP 8 throws; a character step counts by its low 8 bits: 256 steps nowhere"},
    {"range('1', '3')", R"(a3 i0 s"1" i1 s"2" i2 s"3")", "two one-byte strings give the character form, digits too"},
    {"range(1.5, 3.7)", "a3 i0 i1 i1 i2 i2 i3", "the bounds are read as integers: floats are truncated"},
    {"range(9223372036854775806, 9223372036854775807, 5)", "a1 i0 i9223372036854775806",
     "PHP 8 throws; the list ends where the next step would leave the 64-bit range"},
    // Searching
    {"in_array('10abc', [10])", "T", "PHP 7 loose equality: a string against a number compares its leading integer"},
    {"in_array('abc', [0])", "T", "PHP 7 loose equality: a string against a number compares its leading integer"},
    {"in_array('abc', [0], true)", "T", "the strict flag is not read: the comparison stays loose"},
    {"in_array('x', 'abc')", "F", "PHP 8 throws; a haystack that is no array gives false"},
    {"array_search('x', 'abc')", "F", "PHP 8 throws; a haystack that is no array gives false"},
    {"array_key_exists('1', [1 => 'a'])", "F", "keys are not converted: the string '1' is no integer key"},
    {"array_key_exists('k', 'abc')", "F", "PHP 8 throws; a second argument that is no array gives false"},
    {"array_key_exists([1], [1])", "F", "PHP 8 throws; an array as the key gives false"},
    // Padding, popping and pushing
    {"array_pad([0 => 'a', 2 => 'b'], 3, 'x')", R"(a2 i0 s"a" i2 s"x")",
     "padding writes the integer keys n to m - 1, over an entry that already has one"},
    {"array_pad(['k' => 'a', 'b'], -3, 'x')", R"(a3 i0 s"x" i1 s"a" i2 s"b")",
     "padding on the left renumbers every key, string keys too"},
    {"array_pad(5, 3)", "a0", "PHP 8 throws; a first argument that is no array gives the empty array"},
    {"array_pad([1, 2], 3)", "a3 i0 i1 i1 i2 i2 N", "PHP 8 throws; the pad value defaults to null"},
    {"array_pop('x')", "N", "PHP 8 throws; a value that is no array gives null"},
    // Sums
    {"array_sum([1, '2.5', 3.5])", "d6.5", "a value other than a float adds its integer conversion"},
    {"array_sum('abc')", "i0", "PHP 8 throws; a value that is no array sums to 0"},
    {"array_sum([PHP_INT_MAX, 1])", "i-9223372036854775808", "integer sums wrap"},
    {"array_product([1.5, 2])", "i3", "a whole-number product within the 64-bit range is an integer"},
    {"array_product([-9223372036854775808.0])", "i-9223372036854775808",
     "a whole-number product within the 64-bit range is an integer"},
    // Counting values, filling keys
    {"array_count_values([1, '1', 2])", R"(a2 s"1" i2 s"2" i1)", "the counts are under string keys"},
    {"array_fill_keys([1, 'a'], 0)", R"(a2 s"1" i0 s"a" i0)", "every key is the string conversion, a string key"},
    {"array_fill_keys('x', 1)", "a0", "PHP 8 throws; keys that are no array give the empty array"},
    {"array_fill_keys(['k'])", R"(a1 s"k" N)", "PHP 8 throws; the value defaults to null"},
    // Keys, values, flipping, reversing
    {"array_flip(['10', 'x'])", R"(a2 s"10" i0 s"x" i1)", "a string value becomes the string key of its bytes"},
    {"array_reverse(['a' => 1, 'b' => 2, 3])", "a3 i0 i3 i1 i2 i2 i1", "string keys are not kept"},
    // Shifting, slicing, splicing
    {"array_shift('x')", "N", "PHP 8 throws; a value that is no array gives null"},
    {"array_slice(['a' => 1, 'b' => 2, 5 => 3], 1)", "a2 i0 i2 i1 i3", "the slice is renumbered, string keys too"},
    {"array_slice([1, 2, 3], 1, null)", "a0", "a null length counts as 0"},
    {"array_splice([1, 2, 3], 1, -1)", "a2 i0 i2 i1 i3", "a negative length takes every value to the end"},
    {"array_splice([1, 2, 3], -1, 1)", "a0", "a negative offset cuts nothing"},
    {"array_splice(['a' => 1, 'b' => 2], 0, 1)", "a1 i0 i1", "the cut-out values are renumbered"},
    // Merging and replacing
    {"array_merge(5, [3 => 'a', 'k' => 'b'], null, [7 => 'c'])", R"(a3 i0 s"a" s"k" s"b" i1 s"c")",
     "PHP 8 throws; arguments that are no arrays are skipped"},
    {"array_merge_recursive(['a' => [5 => 'x']], ['a' => 'y'])", R"(a1 s"a" a2 i5 s"x" i1 s"y")",
     "a value merged into an array goes under the array's entry count"},
    {"array_merge_recursive(['a' => 'x'], ['a' => ['k' => 'y', 'z']])", R"(a1 s"a" a3 i0 s"x" i1 s"y" i2 s"z")",
     "an array merged into a value that is no array comes in without its own keys"},
    {"array_merge_recursive('s', [9 => 1])", R"(a2 i0 s"s" i1 i1)",
     "PHP 8 throws; an argument that is no array is appended itself"},
    {"array_replace([1, 2], [1 => 'b'], 'skip', ['k' => 'c'])", R"(a3 i0 i1 i1 s"b" s"k" s"c")",
     "PHP 8 throws; later arguments that are no arrays are skipped"},
    {"array_replace('x', [1])", "a0", "PHP 8 throws; a first argument that is no array gives the empty array"},
    // Combining, filling, chunking, columns
    {"array_combine(['a', 'b', 'c'], [1, 2])", R"(a2 s"a" i1 s"b" i2)",
     "PHP 8 throws; the pairs stop at the shorter array"},
    {"array_combine('x', [1])", "U", "PHP 8 throws; arguments that are no arrays are not handled"},
    {"array_fill(0, -1, 'x')", "U", "PHP 8 throws; a negative count is not handled"},
    {"array_fill(9223372036854775806, 3, 'x')", R"(a2 i9223372036854775806 s"x" i9223372036854775807 s"x")",
     "PHP 8 throws; the keys saturate at the largest integer"},
    {"array_chunk([1, 2, 3], 0)", "a3 i0 a1 i0 i1 i1 a1 i0 i2 i2 a1 i0 i3", "PHP 8 throws; a size below 1 counts as 1"},
    {"array_chunk([1, 2, 3], 2, true)", "a2 i0 a2 i0 i1 i1 i2 i1 a1 i0 i3", "the preserve-keys argument is not read"},
    {"array_column('x', 'id')", "a0", "PHP 8 throws; rows that are no array give the empty array"},
    {"array_column([[1]])", "U", "PHP 8 throws; without a column key the call is not handled"},
    // Set operations
    {"array_diff(['a' => 'x', 'b' => 'y'], ['y'], ['x'])", R"(a1 s"a" s"x")", "only the first two arrays are compared"},
    {"array_intersect_key(['a' => 1], 'x')", "U", "PHP 8 throws; an argument that is no array is not handled"},
    {"array_diff('x', [1])", "U", "PHP 8 throws; an argument that is no array is not handled"},
    // Callbacks the library cannot run
    {"array_map(null, [1, 2], ['a', 'b'])", "a2 i0 i1 i1 i2",
     "with a null callback the second argument comes back as it is; later arrays are not read"},
    {"array_map('strtoupper', ['a'])", "U", "callbacks are the evaluator's: the library answers a null callback only"},
};

// Answers are written as a type letter and a value: i for an integer, d for a float, s for a
// quoted string, T, F and N for true, false and null, and U for a call that is not handled. An
// array is a, its count, then a key and a value for each entry in order. So a3 i0 i1 i1 i2 i2 i3
// reads 0 => 1, 1 => 2, 2 => 3. A nested array stands where the value would: a1 s"a" a2 i5 s"x" i1
// s"y" is one entry, 'a', holding two.
TEST(LibraryArraysGolden, AgreesWithPhpWhereTheRulesDoNotDiffer) {
    // The calls come first and PHP's answers second. Both arguments have the same type, so the
    // compiler would not notice them swapped. The directory macro comes from the build, not from
    // this code. After a change to the list of calls the generator has to be run again, or the
    // answers no longer belong to the calls.
    const auto cases = support::read_library_cases(std::string(MALVEX_PHP_VM_GOLDEN_DIR) + "/arrays_cases.txt",
                                                   std::string(MALVEX_PHP_VM_GOLDEN_DIR) + "/arrays.txt");
    // With no cases there would be nothing to compare and the test would pass without checking
    // anything, so an empty list is a fatal failure.
    ASSERT_FALSE(cases.empty());
    // Two rows traced by their stated rules. array_sum([1, '2.5', 3.5]) adds 1, then 2 for the
    // string's integer conversion, then the float 3.5, giving d6.5 where PHP has 7.0. array_pad([0
    // => 'a', 2 => 'b'], 3, 'x') has n = 2 entries and a target of m = 3, so it writes the single
    // key 2, and 'x' replaces 'b' there instead of becoming a third entry. A change to such a rule
    // in the library has to change its row too, both the answer and the reason.
    support::check_library_cases(cases, ARRAY_DEVIATIONS, call_array_family);
}

}  // namespace arrays_golden
