// The library's string, formatting and encoding families against PHP's own answers.
// golden/strings_cases.txt lists the calls; golden/gen_strings.php, run with php-cli
// (PHP 8), wrote golden/strings.txt. The sandbox plays PHP 7.4 with rules of its own,
// so every call where it answers otherwise on purpose is a row of the deviations table
// below, with our answer and the reason. Any other difference is a bug.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "php_vm/builtins/families.hpp"
#include "support/php_library_golden.hpp"

namespace strings_golden {

using php_vm::builtins::Args;
using php_vm::builtins::BuiltinResult;

namespace b = php_vm::builtins;

// Runs the handlers of four function tables on one recorded list of calls and compares their
// answers with PHP's, allowing for a table of accepted differences. A call goes from load_cases to
// the shared checker, which is given call_by_family to run it; that function looks the name up in
// the tables listed here and runs the handler it finds. A family missing from this list cannot be
// reached by the test, so a case naming one of its functions fails. The spans only refer to the
// tables and copy no rows.
constexpr std::span<const b::BuiltinFunction> STRING_FAMILIES[] = {
    b::STRING_CASE_FUNCTIONS, b::STRING_SEARCH_FUNCTIONS, b::STRING_FORMAT_FUNCTIONS, b::ENCODING_FUNCTIONS};

// The handler of the string or encoding family that owns the name.
BuiltinResult call_by_family(const std::string& name, Args args) {
    // The regex and serialisation tests name a single family as the template argument of call_in;
    // here a case may belong to one of four, so the tables are searched in turn. The first row
    // with the name wins, in the order of STRING_FAMILIES. The comparison is exact, so a case must
    // spell the name as the table does, capitals included. The handler's result is returned as it
    // is: if a handler declines a call, the search ends there and does not go on to a later
    // family.
    for (const auto family : STRING_FAMILIES)
        for (const auto& row : family)
            if (row.name == name) return row.handler(args);
    // Reached only when no table has the name, for example after a spelling mistake in the case
    // list or when a function has moved to a family not listed above. ADD_FAILURE records the
    // failure and lets execution go on, so one unknown name does not hide the results of the cases
    // after it. FAIL would not compile here, because it returns without a value and this function
    // has to return a result.
    ADD_FAILURE() << "no family owns " << name;
    // An empty result by itself could be taken for a handler that declined the call, and a case
    // expecting just that might then pass. The failure recorded above keeps an unknown name apart
    // from a known function that leaves its arguments unhandled.
    return std::nullopt;
}

// PHP 8 throws (ValueError, ArgumentCountError, TypeError) where PHP 7.4 warned and
// returned a value; the rows that say "PHP 8 throws" keep the 7.4 family's answer.
constexpr support::LibraryDeviation DEVIATIONS[] = {
    // Case, trimming, padding and slicing
    {"trim('..bcd..', 'a..z')", R"(s"bcd")", "a character list is a plain byte set: two dots are no range"},
    {"trim('abc', 'a..c')", R"(s"b")", "a character list is a plain byte set: two dots are no range"},
    {"str_repeat('ab', -1)", R"(s"")", "PHP 8 throws; a count below 1 gives the empty string"},
    {"ucwords(\"a\\x0cb\")", R"(s"A\x0cb")", "form feed is not a word delimiter"},
    {"nl2br(\"a\\r\\nb\")", R"(s"a\x0d<br\x20/>\x0ab")", "only line feeds get a break; carriage returns stay"},
    {"nl2br(\"a\\rb\")", R"(s"a\x0db")", "only line feeds get a break; carriage returns stay"},
    {"substr('abcdef', 1, null)", R"(s"")", "a null length counts as 0, as in PHP 7"},
    {"str_pad('ab', 7, 'xy', 7)", R"(s"abxyxyx")", "PHP 8 throws; an unknown pad type pads on the right"},
    {"ord([1])", "i65", "PHP 8 throws; an array's string conversion is Array"},
    {"chunk_split('', 3, '|')", R"(s"")", "an empty body gives the empty string, without a line end"},
    {"chunk_split('abcd', -1, '|')", R"(s"abcd|")", "PHP 8 throws; a negative length is read unsigned: one chunk"},
    {"chunk_split('abcd', 0, '|')", "F", "PHP 8 throws; a zero length gives false as in PHP 7"},
    // Search, comparison and replacement
    {"strpos('abcabc', 'c', -1)", "F", "a negative offset gives false"},
    {"strrpos('abcabc', 'bc', -3)", "i4", "strrpos ignores its offset"},
    {"strrchr('a/b/c', 47)", R"(s"/c")", "an integer needle is a byte, as in PHP 7"},
    {"strtok(' a', ' ')", R"(s"")", "strtok keeps no state and skips no leading token byte"},
    {"strcmp('a', 'A')", "i1", "comparisons answer -1, 0 or 1"},
    {"strcmp(\"\\xff\", 'a')", "i1", "comparisons answer -1, 0 or 1"},
    {"strncmp('abcd', 'abef', 3)", "i-1", "comparisons answer -1, 0 or 1"},
    {"strncasecmp('ABcd', 'abEF', 3)", "i-1", "comparisons answer -1, 0 or 1"},
    {"strncmp('ab', 'abc')", "i0", "PHP 8 throws; without a length the first string's length is used"},
    {"strncmp('abc', 'abd', -1)", "i-1", "PHP 8 throws; a negative length compares the whole strings"},
    {"strspn('42 apples', '0123456789', -3)", "i2", "a negative start counts from the first byte"},
    {"strcspn('abcd', 'cd', 10)", "i2", "a start beyond the end counts from the first byte"},
    {"version_compare('1.10', '1.9')", "i-1", "version_compare is a bytewise comparison"},
    {"strtr('abc', 'aa', 'xy')", R"(s"xbc")", "the first occurrence of a byte in the from list wins"},
    {"strip_tags('a<1>b')", R"(s"a<1>b")", "only a letter, / or ? after < opens a tag"},
    {"str_replace('a', 'x', ['a', 1, null, true, 1.5, ['a']])",
     R"(a6 i0 s"x" i1 s"1" i2 s"" i3 s"1" i4 s"1.5" i5 a1 i0 s"a")", "PHP 7 keeps an array inside the subject as it is"},
    {"str_replace('a', ['x'], 'abc')", R"(s"Arraybc")", "PHP 8 throws; PHP 7 reads the replacement array as Array"},
    // Splitting, joining and formatting
    {"explode(',', 'a,b,,c', 0)", R"(a4 i0 s"a" i1 s"b" i2 s"" i3 s"c")", "a limit of 0 keeps every piece"},
    {"explode(',', 'a,b', null)", R"(a2 i0 s"a" i1 s"b")", "a null limit counts as 0, which keeps every piece"},
    {"str_split('abc', null)", "U", "PHP 8 throws; a null length is not handled"},
    {"implode('abc')", "U", "PHP 8 throws; one argument must be an array"},
    {"explode('', 'abc')", "U", "PHP 8 throws; an empty separator is not handled"},
    {"implode('x', 'y')", "U", "PHP 8 throws; no array in the expected place is not handled"},
    {"str_split('abcde', 0)", "U", "PHP 8 throws; a zero length is not handled"},
    {"str_split('abcde', -1)", R"(a1 i0 s"abcde")", "PHP 8 throws; a negative length is read unsigned: one chunk"},
    {"str_split('')", R"(a1 i0 s"")", "PHP 8.2 gives no chunk; 7.4 gives one empty chunk"},
    {"str_word_count('hello 123 world')", "i3", "a word is any run of bytes that are not ASCII white space"},
    {"sprintf('%05d', -42)", R"(s"00-42")", "padding ignores the sign"},
    {"sprintf('%08.3f', -1.5)", R"(s"00-1.500")", "padding ignores the sign"},
    {"sprintf('%d', '0x1A')", R"(s"26")", "the integer conversion of the value model reads 0x as hexadecimal"},
    {"sprintf('%s', 0.30000000000000004)", R"(s"0.30000000000000004")",
     "%s takes the string conversion, the shortest form that reads back; PHP's sprintf uses 14 digits"},
    {"implode(',', [1e25])", R"(s"10000000000000000000000000")", "the string conversion of a float has no exponent"},
    {"implode(',', [0.1, 2.5, -0.0])", R"(s"0.1,2.5,0")", "the string conversion of the float -0 is 0"},
    {"sprintf('%+d', 5)", R"(s"5")", "the + flag is accepted and has no effect"},
    {"sprintf('%-05d', 42)", R"(s"42000")", "the zero flag makes 0 the pad byte on either side"},
    {"sprintf('%e %s', 'x')", R"(s"%e\x20x")", "unknown conversions are copied and take no argument"},
    {"sprintf('%1$e %s', 'x')", R"(s"%e\x20x")", "unknown conversions are copied and take no argument"},
    {"sprintf('%s %s', 'a')", R"(s"a\x20")", "PHP 8 throws; a missing argument is null"},
    {"sprintf('abc%')", R"(s"abc")", "PHP 8 throws; a final % is dropped"},
    {"sprintf('%5')", R"(s"")", "PHP 8 throws; an incomplete specification ends the output"},
    {"sprintf('%.60f', 1)",
     R"(s"1.000000000000000000000000000000000000000000000000000000000000")",
     "precisions up to 65,535 are exact; PHP cuts them to 53"},
    {"sprintf('%f', INF)", R"(s"inf")", "infinities print as inf and -inf"},
    {"sprintf('%f', -INF)", R"(s"-inf")", "infinities print as inf and -inf"},
    {"number_format(0.5)", R"(s"0")", "fixed-point rounding of the exact value, ties to even"},
    {"number_format(-1234.5)", R"(s"-1,234")", "fixed-point rounding of the exact value, ties to even"},
    {"number_format(0.125, 2)", R"(s"0.12")", "fixed-point rounding of the exact value, ties to even"},
    {"number_format(2.5)", R"(s"2")", "fixed-point rounding of the exact value, ties to even"},
    {"number_format(1.005, 2)", R"(s"1.00")", "the exact value of 1.005 lies below the tie; PHP pre-rounds"},
    {"number_format(-0.4)", R"(s"-0")", "the minus is kept in front, as in PHP 7.4; PHP 8 drops it on zero"},
    // Encoding and escaping
    {"addcslashes(\"zoo['.']\", 'z..A')", R"(s"\x5cz\x5co\x5co\x5c['.'\x5c]")",
     "a reversed range covers the same bytes as the forward one"},
    {"addcslashes('zap', 'z..a')", R"(s"\x5cz\x5ca\x5cp")", "a reversed range covers the same bytes as the forward one"},
    {"addcslashes(\"\\x7f\\x80\\xff\", \"\\x7f..\\xff\")", R"(s"\x5c177\x5c\x80\x5c\xff")",
     "bytes above 0x7F are escaped as themselves, not in octal"},
    {"addcslashes(\"\\xe9\", \"\\xe9\")", R"(s"\x5c\xe9")", "bytes above 0x7F are escaped as themselves, not in octal"},
    {"urlencode('a b')", R"(s"a%20b")", "urlencode and rawurlencode are one algorithm: a space is %20"},
    {"urlencode('-_.~')", R"(s"-_.~")", "urlencode and rawurlencode are one algorithm: ~ is kept"},
    {"htmlspecialchars(\"'\\\"\", 0)", R"(s"&#039;&quot;")", "flags are ignored: both quotes are escaped"},
    {"htmlspecialchars_decode('&#39;')", R"(s"&#39;")", "only the five entities are decoded"},
    {"html_entity_decode('&amp;lt;')", R"(s"<")", "the five passes run in turn, so &amp; decodes twice"},
    {"html_entity_decode('&amp;quot;')", R"(s"\x22")", "the five passes run in turn, so &amp; decodes twice"},
    {"ip2long('1.2.3.+4')", "i16909060", "a part may start with +"},
    {"ip2long('010.0.0.1')", "i167772161", "leading zeros are allowed"},
    {"filter_var(5)", "i5", "without a known filter the value comes back unchanged"},
    {"filter_var('01.2.3.4', 275)", R"(s"01.2.3.4")", "any dotted quad of numbers below 256 validates"},
    {"filter_var('+1.2.3.4', 275)", R"(s"+1.2.3.4")", "an address part may start with +"},
    {"filter_var('1.+2.3.4', 275)", R"(s"1.+2.3.4")", "an address part may start with +"},
    {"filter_var('1.2.3.999', 'FILTER_VALIDATE_IP')", "F",
     "PHP 8 throws; any filter is tested through its string form, which may name the filter"},
    {"parse_str('a[]=1&a[]=2')", R"(a1 s"a[]" s"2")", "brackets have no meaning in the library's parse_str"},
    {"parse_str('1=x')", R"(a1 s"1" s"x")", "keys stay byte strings"},
    {"parse_url('http://host:8080/p?q=1#f')", R"(a3 s"scheme" s"http" s"host" s"host:8080" s"path" s"/p?q=1#f")",
     "only scheme, host and path; port, query and fragment stay inside them"},
    {"parse_url('noscheme')", "a0", "without :// the result is empty"},
    {"parse_url('//host/path')", "a0", "without :// the result is empty"},
    {"parse_url('http://')", R"(a2 s"scheme" s"http" s"host" s"")", "an empty host is kept"},
    {"base_convert('ff', 16, 37)", "F", "PHP 8 throws; a base outside 2 to 36 gives false"},
    {"base_convert('ff', 1, 10)", "F", "PHP 8 throws; a base outside 2 to 36 gives false"},
    {"base_convert('ff', 4294967312, 10)", R"(s"255")", "PHP 8 throws; a base is the low 32 bits of the integer"},
    {"base_convert('-ff', 16, 10)", R"(s"-255")", "a decimal target keeps the sign of a whole signed number"},
    {"base_convert('-8000000000000000', 16, 10)", R"(s"-9223372036854775808")",
     "a decimal target keeps the sign of a whole signed number"},
    {"base_convert('1z1', 10, 10)", R"(s"1")",
     "a text that is not a whole number is read up to its first invalid digit, not with the invalid digits skipped"},
    {"base_convert('8000000000000000', 16, 10)", R"(s"0")", "a value too large for a signed 64-bit integer is 0"},
    {"base_convert('ffffffffffffffffff', 16, 16)", R"(s"0")", "a value too large for a signed 64-bit integer is 0"},
    {"http_build_query(['a b' => 'c d'])", R"(s"a\x20b=c\x20d")", "nothing is percent-encoded"},
    {"quoted_printable_encode(\"a\\tb\")", "s\"a\\x09b\"", "a tab is copied"},
    {"convert_uuencode('abc')", R"(s"#86)C\x0a\x20\x0a")", "the end line is a single space"},
    {"convert_uuencode('')", R"(s"\x20\x0a")", "the end line is a single space"},
};

// Returns the cases by value, so the test owns its list and no state is kept between runs.
std::vector<support::LibraryCase> load_cases() {
    // The list of calls comes first and the recorded answers second; both paths are strings, so
    // the compiler would not notice if they were swapped. Wrapping the directory in std::string
    // makes + a string concatenation, which two plain literals would not allow.
    return support::read_library_cases(std::string(MALVEX_PHP_VM_GOLDEN_DIR) + "/strings_cases.txt",
                                       std::string(MALVEX_PHP_VM_GOLDEN_DIR) + "/strings.txt");
}

// Some numeric rows of the table can be worked out by hand. In base_convert('ff', 4294967312, 10)
// the base is 2^32 + 16, whose low 32 bits are 16, and ff in base 16 is 255. 0.125 lies exactly
// between 0.12 and 0.13, so ties to even gives 0.12, while the double written 1.005 is slightly
// below the tie and gives 1.00. For '%05d', -42 takes three bytes, so two zeros go in front of the
// sign: 00-42.
TEST(LibraryStringsGolden, AgreesWithPhpWhereTheRulesDoNotDiffer) {
    const auto cases = load_cases();
    // ASSERT ends the test at once, where EXPECT would go on to check an empty list. Without this
    // line, a reader that came back with no cases would look like full agreement with PHP.
    ASSERT_FALSE(cases.empty());
    // Expected answers use a short notation: i for an integer, s for a byte string, F for false, U
    // for a call that is not handled, and a with a count for an array, followed by its keys and
    // values. Arrays nest, so i5 a1 i0 s"a" at the end of the str_replace row is key 5 holding an
    // array of one entry. Inside strings a space is written \x20 and a backslash \x5c, so a new
    // row has to use these forms too.
    support::check_library_cases(cases, DEVIATIONS, call_by_family);
}

}  // namespace strings_golden
