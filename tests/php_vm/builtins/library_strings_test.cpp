// The string and encoding families beyond what php-cli can tell us: the run's size
// limits on every builder, the run's work and deadline, the byte helpers other arms
// share, calls without their arguments, and the mb_ names (php-cli here has no
// mbstring).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "php_vm/builtins/builtins_test_support.hpp"
#include "php_vm/builtins/families.hpp"
#include "php_vm/builtins/strings.hpp"
#include "php_vm/php_vm.hpp"
#include "php_vm/run_work.hpp"
#include "support/metered_run.hpp"

namespace strings_library {

namespace b = php_vm::builtins;
using b::BuiltinResult;
using php_vm::value::ArrayMap;
using php_vm::value::PhpArray;
using php_vm::value::PhpString;
using php_vm::value::PhpValue;

// A plain literal is read up to its first NUL here, so a subject with a NUL inside must come as a
// std::string or as a string_view with its length given.
PhpValue str(std::string_view s) { return PhpValue::from_bytes(s); }
PhpValue num(std::int64_t i) { return PhpValue::from_int(i); }
// The elements get the keys 0, 1, 2 and so on, in the order given. The vector is taken by value so
// that its elements can be moved into the map.
PhpValue list(std::vector<PhpValue> items) {
    ArrayMap map;
    for (auto& v : items) map.push(std::move(v));
    return PhpValue(PhpArray(std::move(map)));
}
// The entries keep the order given. The strtr tests and the rendered str_replace results depend on
// that order, which a std::map of pairs would lose.
PhpValue pairs(std::vector<std::pair<std::string, std::string>> items) {
    ArrayMap map;
    for (auto& [k, v] : items) map.insert(php_vm::value::PhpArrayKey::from_bytes(k), str(v));
    return PhpValue(PhpArray(std::move(map)));
}

using Family = BuiltinResult (*)(std::string_view, b::Args);

// Calls through the family's name lookup, as opposed to a row's handler. The result tests false
// when the family does not handle the call. That is not PHP's false, which is a handled result
// holding a bool, so tests that expect a bool check is_bool() as well.
BuiltinResult run(Family family, std::string_view name, std::vector<PhpValue> args) {
    return family(name, args);
}

// The bytes of a string result; fails the test for any other result.
std::string bytes_of(const BuiltinResult& r) {
    // The function returns a value, so it cannot use an ASSERT macro, which returns void. It
    // records the failure and hands back a placeholder, which keeps the caller from reading a
    // string that is not there.
    EXPECT_TRUE(r && r->is_string());
    return r && r->is_string() ? std::string(r->string().bytes()) : std::string("<not a string>");
}

// Small limits keep the limit tests quick; the defaults are tested once by themselves.
constexpr std::uint64_t LIMIT = 6000;
constexpr std::uint64_t ENTRIES = 300;

// Sets small limits for the scope and puts the old ones back however the test leaves.
class SmallLimits {
public:
    // The old limits are read in the initializer, before the body overwrites them. Both limits are
    // set together, so a test about string length also runs under the small entry limit.
    SmallLimits() : saved_(b::vm_builtin_limits()) { b::set_vm_builtin_limits({LIMIT, ENTRIES}); }
    ~SmallLimits() { b::set_vm_builtin_limits(saved_); }
    // A copy would restore the limits when it was destroyed, while the original was still in scope
    // and its test still counted on the small ones.
    SmallLimits(const SmallLimits&) = delete;
    SmallLimits& operator=(const SmallLimits&) = delete;

private:
    b::BuiltinLimits saved_;
};

using support::ClockRead;
using support::MeteredRun;

// One second back, so that even the first reading of the clock finds the deadline behind it.
std::chrono::steady_clock::time_point passed() { return std::chrono::steady_clock::now() - std::chrono::seconds(1); }
// Far enough ahead that no test reaches it: the run is metered but does not stop.
std::chrono::steady_clock::time_point far_ahead() { return std::chrono::steady_clock::now() + std::chrono::hours(1); }

// Calls the handlers straight from the family tables with no arguments at all, so a new row in a
// table is covered without a change here. A name that does answer without arguments must be added
// to the set below.
TEST(LibraryStrings, EveryNameWithoutArgumentsIsNotHandledButTheFixedAnswers) {
    // The names with an answer of their own without arguments, checked below.
    const std::set<std::string_view> answering = {"mb_internal_encoding", "mb_detect_encoding", "str_replace"};
    // Naming the span type drops the array length from it, which lets tables of different lengths
    // stand in one list.
    for (const std::span<const b::BuiltinFunction> family :
         {std::span<const b::BuiltinFunction>(b::STRING_CASE_FUNCTIONS),
          std::span<const b::BuiltinFunction>(b::STRING_SEARCH_FUNCTIONS),
          std::span<const b::BuiltinFunction>(b::STRING_FORMAT_FUNCTIONS),
          std::span<const b::BuiltinFunction>(b::ENCODING_FUNCTIONS)})
        for (const auto& row : family) {
            if (!answering.contains(row.name)) {
                EXPECT_FALSE(row.handler({})) << row.name;
            }
        }
    EXPECT_EQ(bytes_of(run(b::call_in<b::STRING_CASE_FUNCTIONS>, "mb_internal_encoding", {})), "UTF-8");
    EXPECT_EQ(bytes_of(run(b::call_in<b::STRING_CASE_FUNCTIONS>, "mb_detect_encoding", {})), "UTF-8");
    // str_replace answers false, not the marker.
    const auto replaced = run(b::call_in<b::STRING_SEARCH_FUNCTIONS>, "str_replace", {str("a"), str("b")});
    // Two arguments still leave the subject out. The first half of the check shows that the call
    // was handled, the second that the answer is a bool; only then is its value read.
    ASSERT_TRUE(replaced && replaced->is_bool());
    EXPECT_FALSE(replaced->bool_value());
}

// Three strings are passed so that no refusal here can be put down to missing arguments: the name
// alone decides. The names in the first three checks belong to another family than the one asked.
TEST(LibraryStrings, AFamilyAnswersOnlyItsOwnNames) {
    const std::vector<PhpValue> args = {str("abc"), str("b"), str("c")};
    EXPECT_FALSE(b::call_in<b::STRING_CASE_FUNCTIONS>("strpos", args));
    EXPECT_FALSE(b::call_in<b::STRING_SEARCH_FUNCTIONS>("strlen", args));
    EXPECT_FALSE(b::call_in<b::STRING_FORMAT_FUNCTIONS>("urlencode", args));
    // The safe decoders answer these: the library has no arm for them.
    EXPECT_FALSE(b::call_in<b::ENCODING_FUNCTIONS>("base64_decode", args));
    EXPECT_FALSE(b::call_in<b::ENCODING_FUNCTIONS>("utf8_encode", args));
}

TEST(LibraryStrings, ArgumentsTheArmsNeed) {
    EXPECT_FALSE(run(b::call_in<b::STRING_CASE_FUNCTIONS>, "substr", {str("abc")}));
    EXPECT_FALSE(run(b::call_in<b::STRING_CASE_FUNCTIONS>, "str_pad", {str("abc")}));
    EXPECT_FALSE(run(b::call_in<b::STRING_CASE_FUNCTIONS>, "str_repeat", {str("abc")}));
    EXPECT_FALSE(run(b::call_in<b::STRING_SEARCH_FUNCTIONS>, "strtr", {str("abc"), str("ab")}));
    // An empty needle has no meaningful count, so the call is declined although both arguments are
    // there.
    EXPECT_FALSE(run(b::call_in<b::STRING_SEARCH_FUNCTIONS>, "substr_count", {str("abc"), str("")}));
    // With the subject missing this one is not handled, whereas str_replace with the same two
    // arguments answers false.
    EXPECT_FALSE(run(b::call_in<b::STRING_SEARCH_FUNCTIONS>, "str_ireplace", {str("a"), str("b")}));
    EXPECT_FALSE(run(b::call_in<b::STRING_FORMAT_FUNCTIONS>, "explode", {str(",")}));
    // strtok keeps no state: a second call with the token list alone tokenizes it.
    EXPECT_EQ(bytes_of(run(b::call_in<b::STRING_SEARCH_FUNCTIONS>, "strtok", {str("a b c"), str(" ")})), "a");
    EXPECT_EQ(bytes_of(run(b::call_in<b::STRING_SEARCH_FUNCTIONS>, "strtok", {str(" ")})), "");
    // An object counts as a chunk length of 1.
    const PhpValue object(php_vm::value::PhpObject{"stdClass", {}});
    const auto chunks = run(b::call_in<b::STRING_FORMAT_FUNCTIONS>, "str_split", {str("ab"), object});
    ASSERT_TRUE(chunks && chunks->is_array());
    // Cut into pieces of one byte, "ab" gives two entries.
    EXPECT_EQ(chunks->array().size(), 2U);
}

// The euro sign is one character but three bytes in UTF-8. The expected values below count bytes
// and change the case of ASCII letters only.
TEST(LibraryStrings, TheMbNamesAreByteOperations) {
    const std::string euro = "\xe2\x82\xac";
    EXPECT_EQ(run(b::call_in<b::STRING_CASE_FUNCTIONS>, "mb_strlen", {str(euro)})->int_value(), 3);
    // Starting at byte 1 cuts the character apart and leaves its last two bytes, which are not
    // valid UTF-8 by themselves.
    EXPECT_EQ(bytes_of(run(b::call_in<b::STRING_CASE_FUNCTIONS>, "mb_substr", {str(euro), num(1)})), "\x82\xac");
    // The literals are split after the escape because a hex escape takes in all hex digits that
    // follow: "\x9fe" would be read as a single, too large escape. The two bytes of the sharp s
    // stay as they are.
    EXPECT_EQ(bytes_of(run(b::call_in<b::STRING_CASE_FUNCTIONS>, "mb_strtoupper", {str("stra\xc3\x9f" "e")})), "STRA\xc3\x9f" "E");
    EXPECT_EQ(bytes_of(run(b::call_in<b::STRING_CASE_FUNCTIONS>, "mb_strtolower", {str("\xc3\x84" "BC")})), "\xc3\x84" "bc");
    EXPECT_EQ(run(b::call_in<b::STRING_SEARCH_FUNCTIONS>, "mb_strpos", {str(euro + "a"), str("a")})->int_value(), 3);
    // Given an argument, the function acts as a setter and answers true instead of a name.
    const auto set = run(b::call_in<b::STRING_CASE_FUNCTIONS>, "mb_internal_encoding", {str("ISO-8859-1")});
    ASSERT_TRUE(set && set->is_bool());
    EXPECT_TRUE(set->bool_value());
    // The byte 0xFF cannot occur in UTF-8, and another encoding was set just above, yet the answer
    // stays the same: it depends on neither.
    EXPECT_EQ(bytes_of(run(b::call_in<b::STRING_CASE_FUNCTIONS>, "mb_detect_encoding", {str("\xff")})), "UTF-8");
}

// The same input gives the same order on each call, so scripts run repeatably. Comparing the
// sorted bytes shows that none was lost, added or changed.
TEST(LibraryStrings, StrShuffleIsAFixedPermutationOfItsInput) {
    const std::string input = "the quick brown fox";
    const std::string once = bytes_of(run(b::call_in<b::STRING_CASE_FUNCTIONS>, "str_shuffle", {str(input)}));
    EXPECT_EQ(bytes_of(run(b::call_in<b::STRING_CASE_FUNCTIONS>, "str_shuffle", {str(input)})), once);
    // This can be asserted only because the order is fixed; a random shuffle could now and then
    // return its input.
    EXPECT_NE(once, input);
    std::string sorted_in = input, sorted_out = once;
    std::sort(sorted_in.begin(), sorted_in.end());
    std::sort(sorted_out.begin(), sorted_out.end());
    EXPECT_EQ(sorted_in, sorted_out);
    // With one byte or none there is nothing to swap, and the input must come back as it is.
    EXPECT_EQ(bytes_of(run(b::call_in<b::STRING_CASE_FUNCTIONS>, "str_shuffle", {str("a")})), "a");
    EXPECT_EQ(bytes_of(run(b::call_in<b::STRING_CASE_FUNCTIONS>, "str_shuffle", {str("")})), "");
}

// Runs without SmallLimits, so it would also notice small limits left behind on this thread by an
// earlier test.
TEST(LibraryStrings, TheDefaultLimitsAreThoseOfANewThread) {
    EXPECT_EQ(b::vm_builtin_limits().max_string_len, 10'485'760U);
    EXPECT_EQ(b::vm_builtin_limits().max_array_entries, 100'000U);
    // One byte over the limit: str_pad gives its input back instead of a padded string.
    EXPECT_EQ(bytes_of(run(b::call_in<b::STRING_CASE_FUNCTIONS>, "str_pad", {str("a"), num(10'485'761)})), "a");
    // Two bytes repeated 5,242,881 times make 10,485,762, two over the limit, so the result is
    // empty.
    EXPECT_EQ(bytes_of(run(b::call_in<b::STRING_CASE_FUNCTIONS>, "str_repeat", {str("ab"), num(5'242'881)})), "");
    EXPECT_EQ(bytes_of(run(b::call_in<b::STRING_FORMAT_FUNCTIONS>, "sprintf", {str("%099999999999d"), num(1)})).size(), 10'485'760U);
    // The digit 1, the point and 65,535 decimals make 65,537 bytes. One more decimal is declined,
    // although the string would be far below the string limit.
    EXPECT_EQ(bytes_of(run(b::call_in<b::STRING_FORMAT_FUNCTIONS>, "sprintf", {str("%.65535f"), num(1)})).size(), 65'537U);
    EXPECT_FALSE(run(b::call_in<b::STRING_FORMAT_FUNCTIONS>, "sprintf", {str("%.65536f"), num(1)}));
}

// Each builder gets one call whose result just fits and one that would go over. The second must be
// declined as a whole, not cut short.
TEST(LibraryStrings, StringBuildersStopAtTheStringLimit) {
    const SmallLimits limits;
    const std::string half(LIMIT / 2, 'a');
    const std::string half_plus(LIMIT / 2 + 1, 'a');
    const std::string full(LIMIT, 'a');
    struct Row {
        const char* what;
        Family family;
        std::string_view name;
        std::vector<PhpValue> at_limit;  // gives exactly LIMIT bytes
        std::vector<PhpValue> over;      // would give more: not handled
    };
    // The inputs follow from how much each byte grows. With a limit of 6000, replacing "a" by "bb"
    // doubles 3000 bytes to exactly 6000, and 3001 would give 6002. A line break becomes seven
    // bytes in nl2br: 857 of them give 5999 and one plain byte fills up, while 858 would give
    // 6006. An ampersand becomes five bytes, so 1200 fit. A new row needs the same sum for its own
    // growth.
    const std::vector<Row> rows = {
        {"str_replace", b::call_in<b::STRING_SEARCH_FUNCTIONS>, "str_replace", {str("a"), str("bb"), str(half)},
         {str("a"), str("bb"), str(half_plus)}},
        {"str_replace with arrays", b::call_in<b::STRING_SEARCH_FUNCTIONS>, "str_replace",
         {list({str("x"), str("a")}), list({str(""), str("bb")}), str(half)},
         {list({str("x"), str("a")}), list({str(""), str("bb")}), str(half_plus)}},
        {"str_ireplace", b::call_in<b::STRING_SEARCH_FUNCTIONS>, "str_ireplace", {str("A"), str("bb"), str(half)},
         {str("A"), str("bb"), str(half_plus)}},
        {"strtr", b::call_in<b::STRING_SEARCH_FUNCTIONS>, "strtr", {str(half), pairs({{"a", "bb"}})},
         {str(half_plus), pairs({{"a", "bb"}})}},
        {"substr_replace", b::call_in<b::STRING_SEARCH_FUNCTIONS>, "substr_replace",
         {str(std::string(LIMIT - 1, 'a')), str("x"), num(0), num(0)}, {str(full), str("x"), num(0), num(0)}},
        {"addslashes", b::call_in<b::STRING_SEARCH_FUNCTIONS>, "addslashes", {str(std::string(LIMIT / 2, '\''))},
         {str(std::string(LIMIT / 2 + 1, '\''))}},
        {"addcslashes", b::call_in<b::STRING_SEARCH_FUNCTIONS>, "addcslashes", {str(half), str("a")}, {str(half_plus), str("a")}},
        {"nl2br", b::call_in<b::STRING_CASE_FUNCTIONS>, "nl2br", {str(std::string(LIMIT / 7, '\n') + std::string(LIMIT % 7, 'a'))},
         {str(std::string(LIMIT / 7 + 1, '\n'))}},
        {"chunk_split", b::call_in<b::STRING_CASE_FUNCTIONS>, "chunk_split", {str(half), num(1), str("x")},
         {str(half_plus), num(1), str("x")}},
        {"implode", b::call_in<b::STRING_FORMAT_FUNCTIONS>, "implode", {str(""), list({str(half), str(half)})},
         {str(""), list({str(half), str(half_plus)})}},
        {"sprintf as a whole", b::call_in<b::STRING_FORMAT_FUNCTIONS>, "sprintf", {str("%s%s"), str(half), str(half)},
         {str("%s%s"), str(half), str(half_plus)}},
        {"sprintf of literal text", b::call_in<b::STRING_FORMAT_FUNCTIONS>, "sprintf", {str(full)}, {str(full + "%%")}},
        {"urlencode", b::call_in<b::ENCODING_FUNCTIONS>, "urlencode",
         {str(std::string(LIMIT / 3, ' ') + std::string(LIMIT % 3, 'a'))}, {str(std::string(LIMIT / 3 + 1, ' '))}},
        {"htmlspecialchars", b::call_in<b::ENCODING_FUNCTIONS>, "htmlspecialchars", {str(std::string(LIMIT / 5, '&'))},
         {str(std::string(LIMIT / 5 + 1, '&'))}},
        {"bin2hex", b::call_in<b::ENCODING_FUNCTIONS>, "bin2hex", {str(half)}, {str(half_plus)}},
    };
    for (const Row& row : rows) {
        // The family is called directly because the row already holds the arguments as a vector;
        // the run helper would only copy them.
        const auto ok = row.family(row.name, row.at_limit);
        ASSERT_TRUE(ok && ok->is_string()) << row.what;
        EXPECT_LE(ok->string().size(), LIMIT) << row.what;
        // The lower bound shows that the result really came close to the limit. Without it a row
        // whose output stayed small would pass and prove nothing.
        EXPECT_GE(ok->string().size(), LIMIT - 6) << row.what;
        EXPECT_FALSE(row.family(row.name, row.over)) << row.what;
    }
}

// Each "a" triples, so 2000 of them give exactly 6000 bytes and 2001 would give 6003.
TEST(LibraryStrings, AReplacementNearTheLimitNeverHoldsMoreThanTheLimit) {
    const SmallLimits limits;
    // Many growing steps: the buffer doubles, but not past the limit.
    const auto grown = b::bytes_replace(std::string(LIMIT / 3, 'a'), "a", "bbb");
    ASSERT_TRUE(grown.has_value());
    EXPECT_EQ(grown->size(), LIMIT);
    // Capacity is what the buffer really occupies. Plain doubling could reserve well past the
    // limit even though the finished string fits.
    EXPECT_LE(grown->capacity(), LIMIT);
    EXPECT_FALSE(b::bytes_replace(std::string(LIMIT / 3 + 1, 'a'), "a", "bbb").has_value());
}

TEST(LibraryStrings, EncodersThatGrowTheirInputStopAtTheStringLimit) {
    const SmallLimits limits;
    const std::string half(LIMIT / 2 + 1, 'a');
    // Uuencoding writes four characters for three bytes, plus a length mark and a line end for
    // each line. 6000 bytes would need more than 8000; the 3000 in the next check need a little
    // over 4000.
    EXPECT_FALSE(run(b::call_in<b::ENCODING_FUNCTIONS>, "convert_uuencode", {str(std::string(LIMIT, 'a'))}));
    EXPECT_TRUE(run(b::call_in<b::ENCODING_FUNCTIONS>, "convert_uuencode", {str(std::string(LIMIT / 2, 'a'))}));
    // Each 0xFF is written as "=FF", so 2001 of them need 6003 bytes even before any line break.
    EXPECT_FALSE(run(b::call_in<b::ENCODING_FUNCTIONS>, "quoted_printable_encode", {str(std::string(LIMIT / 3 + 1, '\xff'))}));
    // A plain letter is copied as one byte, so the text alone would just fit. The line breaks put
    // in to keep lines short are what take it over, so they must be counted too.
    EXPECT_FALSE(run(b::call_in<b::ENCODING_FUNCTIONS>, "quoted_printable_encode", {str(std::string(LIMIT, 'a'))}));  // soft breaks
    EXPECT_TRUE(run(b::call_in<b::ENCODING_FUNCTIONS>, "quoted_printable_encode", {str(std::string(LIMIT / 2, 'a'))}));
    // Two values of 3001 bytes with "a=", "&" and "b=" come to 6007 bytes. One value alone comes
    // to 3003 and fits.
    EXPECT_FALSE(run(b::call_in<b::ENCODING_FUNCTIONS>, "http_build_query", {pairs({{"a", half}, {"b", half}})}));
    EXPECT_TRUE(run(b::call_in<b::ENCODING_FUNCTIONS>, "http_build_query", {pairs({{"a", half}})}));
}

TEST(LibraryStrings, RepetitionAndPaddingFollowTheirOwnLimitRules) {
    const SmallLimits limits;
    // str_repeat gives the empty string, str_pad its input, when the result is too long.
    EXPECT_EQ(bytes_of(run(b::call_in<b::STRING_CASE_FUNCTIONS>, "str_repeat", {str("a"), num(static_cast<std::int64_t>(LIMIT))})).size(),
              LIMIT);
    // One byte too long is still a handled call with a string result, unlike the builders that
    // decline.
    EXPECT_EQ(bytes_of(run(b::call_in<b::STRING_CASE_FUNCTIONS>, "str_repeat", {str("a"), num(static_cast<std::int64_t>(LIMIT) + 1)})), "");
    // Length times count does not fit in a signed 64-bit integer here, so the size check has to
    // find the result too long without relying on that product.
    EXPECT_EQ(bytes_of(run(b::call_in<b::STRING_CASE_FUNCTIONS>, "str_repeat", {str("ab"), num(INT64_MAX)})), "");
    EXPECT_EQ(bytes_of(run(b::call_in<b::STRING_CASE_FUNCTIONS>, "str_pad", {str("a"), num(static_cast<std::int64_t>(LIMIT))})).size(),
              LIMIT);
    EXPECT_EQ(bytes_of(run(b::call_in<b::STRING_CASE_FUNCTIONS>, "str_pad", {str("a"), num(static_cast<std::int64_t>(LIMIT) + 1)})), "a");
    // The largest possible length must take the same path as a length one over the limit.
    EXPECT_EQ(bytes_of(run(b::call_in<b::STRING_CASE_FUNCTIONS>, "str_pad", {str("a"), num(INT64_MAX)})), "a");
    // sprintf cuts a width to the limit; a width that alone fills it leaves no room for more.
    EXPECT_EQ(bytes_of(run(b::call_in<b::STRING_FORMAT_FUNCTIONS>, "sprintf", {str("%099999999999d"), num(1)})).size(), LIMIT);
    // The cut width already fills all 6000 bytes, so the single byte of the second argument has no
    // room and the whole call is declined.
    EXPECT_FALSE(run(b::call_in<b::STRING_FORMAT_FUNCTIONS>, "sprintf", {str("%099999999999d%s"), num(1), str("x")}));
    // A precision that is too large is declined, where a width that is too large is cut.
    EXPECT_FALSE(run(b::call_in<b::STRING_FORMAT_FUNCTIONS>, "sprintf", {str("%.70000f"), num(1)}));
    // The digit, the point and 6001 decimals would make 6003 bytes.
    EXPECT_FALSE(run(b::call_in<b::STRING_FORMAT_FUNCTIONS>, "number_format", {num(1), num(static_cast<std::int64_t>(LIMIT) + 1)}));
}

// The same pattern as for strings, with entries counted: the last size that fits is handled in
// full, and one entry more declines the call instead of giving a shorter array.
TEST(LibraryStrings, ArrayBuildersStopAtTheEntryLimit) {
    const SmallLimits limits;
    // A text of n separators has n + 1 pieces, so 299 commas make 300 pieces and 300 commas make
    // 301.
    const std::string commas_ok(ENTRIES - 1, ',');  // ENTRIES pieces
    const std::string commas_over(ENTRIES, ',');
    struct Row {
        const char* what;
        Family family;
        std::string_view name;
        std::vector<PhpValue> at_limit;  // gives exactly ENTRIES entries
        std::vector<PhpValue> over;
    };
    std::string query_ok, query_over;
    // The names differ because a repeated name would overwrite its entry and not add one. The "&"
    // at the end is followed by nothing and adds no entry, until "last" is appended for the row
    // that goes over.
    for (std::uint64_t i = 0; i < ENTRIES; ++i) query_ok += "k" + std::to_string(i) + "&";
    query_over = query_ok + "last";
    // An explode limit changes how many pieces count. 300 commas make 301 pieces, and a limit of
    // 300 leaves the rest in the last one, so the call fits. A limit of -3 drops the last three:
    // 302 commas make 303 pieces, of which 300 remain, and one comma more leaves 301.
    const std::vector<Row> rows = {
        {"explode", b::call_in<b::STRING_FORMAT_FUNCTIONS>, "explode", {str(","), str(commas_ok)}, {str(","), str(commas_over)}},
        {"explode with a limit", b::call_in<b::STRING_FORMAT_FUNCTIONS>, "explode",
         {str(","), str(commas_ok + ","), num(static_cast<std::int64_t>(ENTRIES))},
         {str(","), str(commas_over + ","), num(static_cast<std::int64_t>(ENTRIES) + 1)}},
        {"explode with a negative limit", b::call_in<b::STRING_FORMAT_FUNCTIONS>, "explode",
         {str(","), str(commas_ok + ",,,"), num(-3)}, {str(","), str(commas_over + ",,,"), num(-3)}},
        {"str_split", b::call_in<b::STRING_FORMAT_FUNCTIONS>, "str_split", {str(std::string(ENTRIES, 'a'))},
         {str(std::string(ENTRIES + 1, 'a'))}},
        {"str_getcsv", b::call_in<b::STRING_FORMAT_FUNCTIONS>, "str_getcsv", {str(commas_ok)}, {str(commas_over)}},
        {"parse_str", b::call_in<b::ENCODING_FUNCTIONS>, "parse_str", {str(query_ok)}, {str(query_over)}},
    };
    for (const Row& row : rows) {
        const auto ok = row.family(row.name, row.at_limit);
        ASSERT_TRUE(ok && ok->is_array()) << row.what;
        EXPECT_EQ(ok->array().size(), ENTRIES) << row.what;
        EXPECT_FALSE(row.family(row.name, row.over)) << row.what;
    }
    // A small positive limit needs no more than that many pieces, however many
    // separators follow.
    const auto three = run(b::call_in<b::STRING_FORMAT_FUNCTIONS>, "explode", {str(","), str(commas_over + commas_over), num(3)});
    ASSERT_TRUE(three && three->is_array());
    // The 600 commas would make 601 pieces, twice the entry limit, but the third piece keeps the
    // whole rest.
    EXPECT_EQ(three->array().size(), 3U);
}

TEST(LibraryStrings, APassedDeadlineStopsTheReplacementsAndTagStripping) {
    // The object has a name so that it lives to the end of the test; an unnamed one would be
    // destroyed before the first call below.
    const MeteredRun stopped(passed(), ClockRead::Now);
    // bytes_replace copies the rest unreplaced, str_replace answers what it has; the
    // others decline the call.
    EXPECT_EQ(b::bytes_replace("aaa", "a", "b"), "aaa");
    EXPECT_EQ(bytes_of(run(b::call_in<b::STRING_SEARCH_FUNCTIONS>, "str_replace", {str("a"), str("b"), str("aaa")})), "aaa");
    EXPECT_FALSE(run(b::call_in<b::STRING_SEARCH_FUNCTIONS>, "str_ireplace", {str("a"), str("b"), str("aaa")}));
    EXPECT_FALSE(run(b::call_in<b::ENCODING_FUNCTIONS>, "html_entity_decode", {str("&lt;")}));
    EXPECT_FALSE(run(b::call_in<b::STRING_SEARCH_FUNCTIONS>, "strip_tags", {str("<b>x</b>")}));
    EXPECT_FALSE(run(b::call_in<b::STRING_SEARCH_FUNCTIONS>, "strtr", {str("aaa"), pairs({{"a", "b"}})}));
}

// The counterpart of the test above: under a metered run with time left the calls give their full
// results, so the refusals there come from the deadline and not from metering as such.
TEST(LibraryStrings, AFutureDeadlineChangesNothing) {
    const MeteredRun later(far_ahead(), ClockRead::Now);
    EXPECT_EQ(b::bytes_replace("aaa", "a", "b"), "bbb");
    EXPECT_EQ(bytes_of(run(b::call_in<b::STRING_SEARCH_FUNCTIONS>, "str_ireplace", {str("A"), str("b"), str("aaa")})), "bbb");
    EXPECT_EQ(bytes_of(run(b::call_in<b::STRING_SEARCH_FUNCTIONS>, "strip_tags", {str("<b>x</b>")})), "x");
}

// Each arm whose work grows with its input charges that work as it walks: a call over
// a long input counts some steps of the run per kilobyte, and a run that has stopped
// makes it decline.
TEST(LibraryStrings, WorkOnALongInputCountsAsStepsAndEndsWithTheRun) {
    // 262,144 bytes: long enough that the work charged for it shows clearly as steps.
    constexpr std::size_t LONG = std::size_t{1} << 18;
    const std::string a(LONG, 'a');
    std::string escapes, tags, lines, words, many_bytes;
    // Each turn adds four bytes to each string, so the four strings end up exactly LONG bytes
    // long.
    for (std::size_t i = 0; i < LONG / 4; ++i) {
        escapes += "\\n\\t";
        tags += "<b>x";
        lines += "a\nb ";
        words += "ab c";
    }
    std::vector<PhpValue> many;
    // 1024 pieces of 256 bytes, so implode also has about LONG bytes to join.
    for (int i = 0; i < 1024; ++i) many.push_back(str(std::string(LONG / 1024, 'a')));
    struct Row {
        const char* what;
        Family family;
        std::string_view name;
        std::vector<PhpValue> args;
    };
    // The arguments make an arm go through its whole input. Searched needles such as "ab" in a run
    // of "a" do not occur, and compared strings are equal, since a match or a difference near the
    // start would end the walk before much was charged. For str_pad, str_repeat and number_format
    // the input is tiny and the output is what is long.
    const std::vector<Row> rows = {
        {"strpos", b::call_in<b::STRING_SEARCH_FUNCTIONS>, "strpos", {str(a), str("ab")}},
        {"stripos", b::call_in<b::STRING_SEARCH_FUNCTIONS>, "stripos", {str(a), str("AB")}},
        {"strrpos", b::call_in<b::STRING_SEARCH_FUNCTIONS>, "strrpos", {str(a), str("ba")}},
        {"strripos", b::call_in<b::STRING_SEARCH_FUNCTIONS>, "strripos", {str(a), str("BA")}},
        {"strstr", b::call_in<b::STRING_SEARCH_FUNCTIONS>, "strstr", {str(a), str("ab")}},
        {"stristr", b::call_in<b::STRING_SEARCH_FUNCTIONS>, "stristr", {str(a), str("AB")}},
        {"strrchr", b::call_in<b::STRING_SEARCH_FUNCTIONS>, "strrchr", {str(a), str("b")}},
        {"str_contains", b::call_in<b::STRING_SEARCH_FUNCTIONS>, "str_contains", {str(a), str("ab")}},
        {"substr_count", b::call_in<b::STRING_SEARCH_FUNCTIONS>, "substr_count", {str(a), str("aa")}},
        {"strspn", b::call_in<b::STRING_SEARCH_FUNCTIONS>, "strspn", {str(a), str("a")}},
        {"strcspn", b::call_in<b::STRING_SEARCH_FUNCTIONS>, "strcspn", {str(a), str("b")}},
        {"strcmp", b::call_in<b::STRING_SEARCH_FUNCTIONS>, "strcmp", {str(a), str(a)}},
        {"strcasecmp", b::call_in<b::STRING_SEARCH_FUNCTIONS>, "strcasecmp", {str(a), str(std::string(LONG, 'A'))}},
        {"version_compare", b::call_in<b::STRING_SEARCH_FUNCTIONS>, "version_compare", {str(a), str(a)}},
        {"strtok", b::call_in<b::STRING_SEARCH_FUNCTIONS>, "strtok", {str(a), str("b")}},
        {"addslashes", b::call_in<b::STRING_SEARCH_FUNCTIONS>, "addslashes", {str(std::string(LONG, '\''))}},
        {"addcslashes", b::call_in<b::STRING_SEARCH_FUNCTIONS>, "addcslashes", {str(a), str("a")}},
        {"stripcslashes", b::call_in<b::STRING_SEARCH_FUNCTIONS>, "stripcslashes", {str(escapes)}},
        {"strtr with two strings", b::call_in<b::STRING_SEARCH_FUNCTIONS>, "strtr", {str(a), str("a"), str("b")}},
        {"strtr with pairs", b::call_in<b::STRING_SEARCH_FUNCTIONS>, "strtr", {str(a), pairs({{"aa", "b"}})}},
        {"str_ireplace", b::call_in<b::STRING_SEARCH_FUNCTIONS>, "str_ireplace", {str("A"), str("b"), str(a)}},
        {"strip_tags", b::call_in<b::STRING_SEARCH_FUNCTIONS>, "strip_tags", {str(tags)}},
        {"substr_replace", b::call_in<b::STRING_SEARCH_FUNCTIONS>, "substr_replace", {str(a), str("x"), num(1), num(1)}},
        {"strtolower", b::call_in<b::STRING_CASE_FUNCTIONS>, "strtolower", {str(a)}},
        {"strtoupper", b::call_in<b::STRING_CASE_FUNCTIONS>, "strtoupper", {str(a)}},
        {"ucfirst", b::call_in<b::STRING_CASE_FUNCTIONS>, "ucfirst", {str(a)}},
        {"ucwords", b::call_in<b::STRING_CASE_FUNCTIONS>, "ucwords", {str(words)}},
        {"trim", b::call_in<b::STRING_CASE_FUNCTIONS>, "trim", {str(std::string(LONG, ' ') + "x")}},
        {"strrev", b::call_in<b::STRING_CASE_FUNCTIONS>, "strrev", {str(a)}},
        {"nl2br", b::call_in<b::STRING_CASE_FUNCTIONS>, "nl2br", {str(lines)}},
        {"chunk_split", b::call_in<b::STRING_CASE_FUNCTIONS>, "chunk_split", {str(a), num(1), str("")}},
        {"str_pad", b::call_in<b::STRING_CASE_FUNCTIONS>, "str_pad", {str(""), num(static_cast<std::int64_t>(LONG)), str("ab")}},
        {"str_repeat", b::call_in<b::STRING_CASE_FUNCTIONS>, "str_repeat", {str("a"), num(static_cast<std::int64_t>(LONG))}},
        {"str_shuffle", b::call_in<b::STRING_CASE_FUNCTIONS>, "str_shuffle", {str(a)}},
        {"substr", b::call_in<b::STRING_CASE_FUNCTIONS>, "substr", {str(a), num(1)}},
        {"explode", b::call_in<b::STRING_FORMAT_FUNCTIONS>, "explode", {str(","), str(a)}},
        {"implode", b::call_in<b::STRING_FORMAT_FUNCTIONS>, "implode", {str(","), list(many)}},
        {"str_split", b::call_in<b::STRING_FORMAT_FUNCTIONS>, "str_split", {str(a), num(64)}},
        {"str_word_count", b::call_in<b::STRING_FORMAT_FUNCTIONS>, "str_word_count", {str(words)}},
        {"str_getcsv", b::call_in<b::STRING_FORMAT_FUNCTIONS>, "str_getcsv", {str("\"" + a + "\"")}},
        {"sprintf", b::call_in<b::STRING_FORMAT_FUNCTIONS>, "sprintf", {str("%s"), str(a)}},
        {"number_format", b::call_in<b::STRING_FORMAT_FUNCTIONS>, "number_format", {num(1), num(static_cast<std::int64_t>(LONG))}},
    };
    for (const Row& row : rows) {
        {
            // The surrounding braces end this run before the stopped one below begins. Inside them
            // the name hides the run helper, so the family is called directly.
            const MeteredRun run(far_ahead(), ClockRead::Now);
            const std::uint64_t before = run.steps();
            // Only shows that the call was handled: a search that finds nothing answers PHP's
            // false, which counts as handled.
            EXPECT_TRUE(row.family(row.name, row.args)) << row.what;
            // The bound is half of what one unit of work per input byte would come to, which
            // leaves the arms some freedom in how they charge. Taking the difference from the
            // earlier reading counts this call alone.
            EXPECT_GE(run.steps() - before, LONG / php_vm::run_work::UNITS_PER_STEP / 2) << row.what;
        }
        const MeteredRun stopped(passed(), ClockRead::Now);
        // The same arguments that were handled a moment ago are now declined, so the passed
        // deadline is the only possible reason.
        EXPECT_FALSE(row.family(row.name, row.args)) << row.what;
    }
}

// The search the arms share answers as a plain search of the (lowered) bytes, whatever
// window a match falls in: across a window's end, at the very end, needles longer
// than a window, every occurrence in turn of a dense run.
TEST(LibraryStrings, ChargedSearchAnswersAsAPlainSearchAcrossWindows) {
    // Lowers ASCII letters only and is written out here so that the expected positions do not come
    // from the code under test.
    const auto lowered = [](std::string s) {
        for (char& c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
        return s;
    };
    // Two bytes short of a window, so a four-byte match placed after it has two bytes on each side
    // of the window's end.
    const std::string pad(b::WORK_WINDOW - 2, 'x');
    // The needle differs from a plain run of "N" only in its last byte, so a candidate can fail as
    // late as possible, more than a window after its start.
    const std::string long_needle = std::string(b::WORK_WINDOW + 900, 'N') + "!";
    struct Row {
        std::string haystack, needle;
    };
    // The row with the long needle has one extra "n" before its second, lower-case copy. Ignoring
    // case, an attempt that starts on that byte fails at the very end and the real match begins
    // one byte later. The row of three windows of "a" matches at nearly every position when case
    // is ignored and nowhere when it counts.
    const std::vector<Row> rows = {
        {pad + "aBcD" + pad, "AbCd"},
        {pad + "AB" + pad + "ab" + pad + "Ab", "ab"},
        {std::string(3 * b::WORK_WINDOW, 'a'), "aAa"},
        {"x" + long_needle + "n" + lowered(long_needle) + "y", long_needle},
        {pad + pad + "Z", "z"},
        {"abc", "abcd"},
        {std::string(2 * b::WORK_WINDOW + 7, 'b'), "a"},
    };
    for (const Row& row : rows) {
        for (const bool caseless : {false, true}) {
            const std::string h = caseless ? lowered(row.haystack) : row.haystack;
            const std::string n = caseless ? lowered(row.needle) : row.needle;
            // The search gets the strings as they are and does its own folding. One object serves
            // all the calls below, so anything it keeps between calls is tested as well.
            b::ChargedSearch search(row.haystack, row.needle, caseless);
            for (std::size_t from = 0;;) {
                const std::size_t expected = h.find(n, from);
                ASSERT_EQ(search.find(from), expected) << row.needle.size() << " from " << from << " " << caseless;
                // The assertion above has shown that the search found nothing either, so this is
                // the only normal way out of the loop.
                if (expected == std::string::npos) break;
                // Moves on by one byte and not by the needle's length, so overlapping matches are
                // checked too. No needle is empty, so the new start is at most the length of the
                // haystack.
                from = expected + 1;
            }
            // Asked after all the forward searches on the same object, so these must not disturb
            // the backward one.
            EXPECT_EQ(search.rfind(), h.rfind(n)) << row.needle.size() << " " << caseless;
        }
    }
}

TEST(LibraryStrings, ChargedCompareOrdersBytesAsUnsigned) {
    // Exactly one window long, so the bytes that differ come only after the first window has
    // compared equal.
    const std::string pad(b::WORK_WINDOW, 'q');
    struct Row {
        std::string a, b;
        bool caseless;
        int expected;
    };
    // As a signed char 0xFF would be -1 and sort before "a"; as a byte it is 255 and sorts after
    // it. When one string is the start of the other, the shorter comes first. The results are
    // exactly -1, 0 or 1, not just a sign.
    const std::vector<Row> rows = {
        {pad + "a", pad + "a", false, 0},
        {pad + "a", pad + "b", false, -1},
        {pad + "\xff", pad + "a", false, 1},
        {pad, pad + "a", false, -1},
        {"", "", false, 0},
        {pad + "ABC", pad + "abc", true, 0},
        {pad + "ABC", pad + "abc", false, -1},
        {pad + "[", pad + "A", true, -1},  // '[' sorts after 'A' but before 'a'
        {pad + "abd", pad + "ABC", true, 1},
    };
    for (const Row& row : rows)
        EXPECT_EQ(b::charged_compare(row.a, row.b, row.caseless), row.expected) << row.a.substr(pad.size());
}

TEST(LibraryStrings, BytesReplaceFindsMatchesAcrossItsClockWindows) {
    struct Row {
        std::string haystack, needle, replacement, expected;
    };
    // "abcd" placed after these 4094 bytes takes up positions 4094 to 4097, two on each side of
    // the boundary at 4096.
    const std::string pad4094(4094, 'x');
    const std::string long_needle = std::string(5000, 'n') + "!";
    // Matches are taken from the left without overlap: in "aaa" the first two bytes become "b" and
    // the last "a" stays. An empty needle leaves the subject alone. The two long needles stand
    // back to back, so the second match must be looked for right where the first one ended.
    const std::vector<Row> rows = {
        {"aaa", "aa", "b", "ba"},
        {"aaa", "", "b", "aaa"},
        {"ab", "abc", "x", "ab"},
        {"abcabc", "abc", "", ""},
        // A match that starts before a 4096-byte boundary and ends after it.
        {pad4094 + "abcd" + pad4094, "abcd", "-", pad4094 + "-" + pad4094},
        // Matches at the very end, and longer than one window.
        {pad4094 + pad4094 + "ab", "ab", "Z", pad4094 + pad4094 + "Z"},
        {"x" + long_needle + long_needle + "y", long_needle, "N", "xNNy"},
    };
    for (const Row& row : rows) {
        const auto got = b::bytes_replace(row.haystack, row.needle, row.replacement);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, row.expected) << row.needle.size();
    }
    // The case-insensitive replacement shares the walk.
    const auto folded = run(b::call_in<b::STRING_SEARCH_FUNCTIONS>, "str_ireplace", {str("ABCD"), str("-"), str(pad4094 + "abcd")});
    EXPECT_EQ(bytes_of(folded), pad4094 + "-");
}

TEST(LibraryStrings, SearchHelpersAreExactOnOverlapsAndEdges) {
    EXPECT_EQ(b::rfind_bytes("abcabc", "bc"), 4U);
    // The last match may overlap earlier ones: in "aaaa" it starts at 2.
    EXPECT_EQ(b::rfind_bytes("aaaa", "aa"), 2U);
    EXPECT_EQ(b::rfind_bytes("abc", "abc"), 0U);
    EXPECT_EQ(b::rfind_bytes("abc", "abcd"), std::string_view::npos);
    EXPECT_EQ(b::find_bytes("abcabc", "bc", 2), 4U);
    // An empty needle matches at the end of the text, but a start beyond the end, as in the next
    // check, finds nothing.
    EXPECT_EQ(b::find_bytes("abc", "", 3), 3U);
    EXPECT_EQ(b::find_bytes("abc", "a", 4), std::string_view::npos);
    // Long runs of near-matches stay correct (and linear).
    const std::string hay = std::string(200000, 'a') + "b" + std::string(200000, 'a');
    const std::string needle = std::string(1000, 'a') + "b";
    EXPECT_EQ(b::find_bytes(hay, needle), 199000U);
    EXPECT_EQ(b::rfind_bytes(hay, needle), 199000U);
    // Counted without overlap: each run of 200,000 bytes holds 100,000 pairs, and none can reach
    // across the "b".
    EXPECT_EQ(run(b::call_in<b::STRING_SEARCH_FUNCTIONS>, "substr_count", {str(hay), str("aa")})->int_value(), 200000);
}

// Octal escapes start at any octal digit and take up to three, cut to a byte; only a
// lower-case x opens a hex escape; every other escaped byte is itself.
TEST(LibraryStrings, StripcslashesReadsEscapesAsPhpDoes) {
    // "\101" is octal for 65, "A", and "\123" is 83, "S", after which the 4 is plain text. "\400"
    // is 256 and becomes 0 when cut to a byte. In "\08" the 8 is no octal digit and stays. An "x"
    // without a hex digit after it is just "x", and one digit is enough. A backslash at the very
    // end is kept. Expected texts with a NUL carry their length, or they would end there.
    const struct {
        std::string_view text;
        std::string_view expected;
    } cases[] = {
        {"\\101\\1234", "AS4"},       {"\\400", std::string_view("\0", 1)},
        {"\\08", std::string_view("\0" "8", 2)}, {"\\X41", "X41"},
        {"\\xz\\x4", "xz\x04"},        {"\\a\\b\\e\\8", "\x07\x08" "e8"},
        {"\\\\\\'\\", "\\'\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(bytes_of(run(b::call_in<b::STRING_SEARCH_FUNCTIONS>, "stripcslashes", {str(c.text)})), c.expected);
    }
}

TEST(LibraryStrings, StrtrPrefersLongerKeysThenArrayOrder) {
    ArrayMap map;
    // An integer key matches by its decimal text, so this entry and the next both stand for "1".
    // The one put in first supplies the replacement.
    map.insert(std::int64_t{1}, str("int"));
    map.insert(php_vm::value::PhpArrayKey::from_bytes("1"), str("string"));
    map.insert(php_vm::value::PhpArrayKey::from_bytes("12"), str("twelve"));
    map.insert(std::int64_t{-5}, str("minus"));
    const PhpValue table(PhpArray(std::move(map)));
    // At "12" the longer key wins although "1" comes earlier in the array. "-5" is found through
    // the integer key, and the lone "5" has no key and stays.
    EXPECT_EQ(bytes_of(run(b::call_in<b::STRING_SEARCH_FUNCTIONS>, "strtr", {str("1 12 -5 5"), table})), "int twelve minus 5");
    // Keys far longer than the subject, and a long key among short ones.
    const std::string long_key(10000, 'k');
    // The long key takes 10,000 of the 10,001 letters. One "k" is left, too short for "kk", so the
    // shortest key replaces it.
    EXPECT_EQ(bytes_of(run(b::call_in<b::STRING_SEARCH_FUNCTIONS>, "strtr",
                           {str("x" + long_key + "k"), pairs({{long_key, "L"}, {"k", "s"}, {"kk", "d"}})})),
              "xLs");
    EXPECT_EQ(bytes_of(run(b::call_in<b::STRING_SEARCH_FUNCTIONS>, "strtr", {str("abc"), pairs({{long_key, "L"}})})), "abc");
}

TEST(LibraryStrings, SplitAndTrimHelpers) {
    const auto pieces = b::bytes_split("a,b,,c", ",");
    ASSERT_TRUE(pieces.has_value());
    EXPECT_EQ(*pieces, (std::vector<std::string_view>{"a", "b", "", "c"}));
    // A separator at either end leaves an empty piece there, so a text made of the separator alone
    // gives two.
    EXPECT_EQ(*b::bytes_split(",", ","), (std::vector<std::string_view>{"", ""}));
    EXPECT_EQ(*b::bytes_split("abc", "abc"), (std::vector<std::string_view>{"", ""}));
    // The last argument is the most pieces allowed. Going over it gives no result at all, not a
    // shortened list.
    EXPECT_FALSE(b::bytes_split("a,b,c", ",", 2).has_value());
    EXPECT_TRUE(b::bytes_split("a,b,c", ",", 3).has_value());
    EXPECT_EQ(b::trim_ascii(" \t\n\f\rx y\r "), "x y");
    // The literal ends after the "x" because that letter is no hex digit.
    EXPECT_EQ(b::trim_ascii("\x0bx"), "\x0bx");  // vertical tab is not white space here
    EXPECT_EQ(b::trim_ascii(" \t "), "");
    EXPECT_EQ(b::trim_ascii(""), "");
}

TEST(LibraryStrings, FixedPointFormattingIsExactWithTiesToEven) {
    struct Row {
        double x;
        int decimals;
        std::string_view expected;
    };
    // 0.25 is exactly halfway and goes to the even digit, 0.2. The double written as 0.35 lies
    // slightly below 0.35, so it is no tie and gives 0.3. Twenty decimals of 0.1 show the value
    // the double really holds. The smallest positive double prints as zero, and infinities and NaN
    // have fixed spellings whatever the number of decimals.
    const Row rows[] = {
        {0.5, 0, "0"},          {1.5, 0, "2"},       {2.5, 0, "2"},
        {0.25, 1, "0.2"},       {0.35, 1, "0.3"},    {1e20, 6, "100000000000000000000.000000"},
        {-1.5, 3, "-1.500"},    {0.1, 20, "0.10000000000000000555"},
        {5e-324, 2, "0.00"},    {-INFINITY, 2, "-inf"}, {INFINITY, 0, "inf"}, {NAN, 2, "NaN"},
    };
    for (const Row& row : rows) EXPECT_EQ(b::format_fixed(row.x, row.decimals), row.expected) << row.x;
    // A negative number of decimals counts as none.
    EXPECT_EQ(b::format_fixed(1.0, -3), "1");
}

TEST(LibraryStrings, ResultsShareTheArgumentWhenNothingChanges) {
    const PhpValue s = str("unchanged");
    for (const auto& [family, name] : std::vector<std::pair<Family, std::string_view>>{
             {b::call_in<b::STRING_CASE_FUNCTIONS>, "trim"}, {b::call_in<b::STRING_CASE_FUNCTIONS>, "substr"}, {b::call_in<b::STRING_SEARCH_FUNCTIONS>, "strtok"},
             {b::call_in<b::STRING_CASE_FUNCTIONS>, "lcfirst"}, {b::call_in<b::ENCODING_FUNCTIONS>, "htmlspecialchars"}}) {
        // The 0 is the offset for substr and leaves the string whole. For strtok it is the token
        // list "0", a character the text does not contain, so the first token is the whole text.
        const std::vector<PhpValue> args = {s, num(0)};
        // The other three names get the string alone, because a second argument would mean
        // something else to them, such as the characters to trim.
        const auto r = family(name, name == "trim" || name == "lcfirst" || name == "htmlspecialchars"
                                         ? b::Args(args).first(1)
                                         : b::Args(args));
        ASSERT_TRUE(r && r->is_string()) << name;
        // Equal bytes would not be enough: sharing the storage is what shows that no copy was
        // made.
        EXPECT_TRUE(r->string().shares_storage_with(s.string())) << name;
    }
}

// str_replace and str_ireplace over arrays of searches and subjects, as PHP 7.4: the
// count covers every search in every subject.
TEST(LibraryStrings, StrReplaceOverArraysCountsEveryReplacement) {
    struct Row {
        PhpValue search;
        PhpValue replace;
        PhpValue subject;
        bool caseless;
        std::string expected;  // render() of the result
        std::int64_t count;
    };
    const auto n = [](std::int64_t i) { return PhpValue::from_int(i); };
    // Searches run in order, each over the result of the one before. "ab" becomes "bb" with one
    // replacement and "cc" with two more, and "b" becomes "c" with one, which makes 4. A single
    // replacement string serves all searches. The number 7 in a subject array comes back as a
    // string, and an array inside it is passed on untouched.
    const Row rows[] = {
        {str("a"), str("b"), list({str("aa"), str("xa")}), false, R"([0=>"bb", 1=>"xb"])", 3},
        {list({str("a"), str("b")}), list({str("b"), str("c")}), pairs({{"k", "ab"}, {"j", "b"}}), false,
         R"(["k"=>"cc", "j"=>"c"])", 4},
        {list({str("A"), str("B")}), str("-"), list({str("abAB"), n(7)}), true, R"([0=>"----", 1=>"7"])", 4},
        {str("1"), str("x"), list({n(11), list({str("1")})}), false, R"([0=>"xx", 1=>[0=>"1"]])", 2},
        {list({}), str("x"), str("abc"), false, R"("abc")", 0},
        {str("a"), str("x"), list({}), false, "[]", 0},
        {str("zz"), str("x"), str("abc"), true, R"("abc")", 0},
    };
    for (const Row& row : rows) {
        // Starts at a value no count can have, so the rows that expect 0 also show that the count
        // was written.
        std::int64_t count = -1;
        const auto r = b::str_replace_values(row.search, row.replace, row.subject, row.caseless, &count);
        ASSERT_TRUE(r);
        EXPECT_EQ(builtins_test_support::render(*r), row.expected) << row.expected;
        EXPECT_EQ(count, row.count) << row.expected;
    }
    // Every string of an array result stays within the limit.
    const SmallLimits small;
    const std::string half(LIMIT / 2, 'a');
    // Each of the two strings grows to exactly 6000 bytes. Together they are twice the limit,
    // which is allowed, as the limit holds for one string at a time.
    EXPECT_TRUE(b::str_replace_values(str("a"), str("bb"), list({str(half), str(half)}), false));
    // One string that would reach 6002 bytes makes the whole call fail, even though the other one
    // fits.
    EXPECT_FALSE(b::str_replace_values(str("a"), str("bb"), list({str(half), str(half + "a")}), false));
}

TEST(LibraryStrings, BinaryBytesPassThroughUnchanged) {
    std::string all;
    // All 256 byte values, NUL included. The counter is an int because an unsigned char would wrap
    // to 0 and never reach 256.
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    const auto hex = run(b::call_in<b::ENCODING_FUNCTIONS>, "bin2hex", {str(all)});
    // The encoder's result goes to the decoder as it is, so each pair is checked as a round trip
    // and no encoded form is fixed here.
    EXPECT_EQ(bytes_of(run(b::call_in<b::ENCODING_FUNCTIONS>, "hex2bin", {*hex})), all);
    const auto encoded = run(b::call_in<b::ENCODING_FUNCTIONS>, "urlencode", {str(all)});
    EXPECT_EQ(bytes_of(run(b::call_in<b::ENCODING_FUNCTIONS>, "urldecode", {*encoded})), all);
    const auto uu = run(b::call_in<b::ENCODING_FUNCTIONS>, "convert_uuencode", {str(all)});
    EXPECT_EQ(bytes_of(run(b::call_in<b::ENCODING_FUNCTIONS>, "convert_uudecode", {*uu})), all);
    const auto qp = run(b::call_in<b::ENCODING_FUNCTIONS>, "quoted_printable_encode", {str(all)});
    EXPECT_EQ(bytes_of(run(b::call_in<b::ENCODING_FUNCTIONS>, "quoted_printable_decode", {*qp})), all);
    EXPECT_EQ(bytes_of(run(b::call_in<b::STRING_CASE_FUNCTIONS>, "strrev", {str(all)})), std::string(all.rbegin(), all.rend()));
}

TEST(LibraryStrings, QuotedPrintableLinesStayShort) {
    // Each byte is written as three characters, so without breaks this would be one line of 900.
    const auto qp = bytes_of(run(b::call_in<b::ENCODING_FUNCTIONS>, "quoted_printable_encode", {str(std::string(300, '\xff'))}));
    std::size_t line = 0;
    for (std::size_t i = 0; i < qp.size(); ++i) {
        if (qp[i] == '\r' || qp[i] == '\n') {
            line = 0;
            continue;
        }
        ++line;
        // Quoted-printable allows at most 76 characters in a line. The "=" that marks a soft break
        // is counted too, since only the line-end bytes reset the count.
        EXPECT_LE(line, 76U) << i;
    }
}

TEST(LibraryStrings, BaseConvertBeyondSixtyFourBits) {
    // Too large for a signed 64-bit integer: the value counts as 0, whatever the base.
    EXPECT_EQ(bytes_of(run(b::call_in<b::ENCODING_FUNCTIONS>, "base_convert", {str("ffffffffffffffffff"), num(16), num(16)})), "0");
    // Sixteen f digits are 2^64 - 1, which would fit an unsigned 64-bit integer. The signed range
    // is what counts, so this is 0 as well.
    EXPECT_EQ(bytes_of(run(b::call_in<b::ENCODING_FUNCTIONS>, "base_convert", {str("ffffffffffffffff"), num(16), num(10)})), "0");
    EXPECT_EQ(bytes_of(run(b::call_in<b::ENCODING_FUNCTIONS>, "base_convert", {str("-ff"), num(16), num(10)})), "-255");
    // No digits at all count as 0 and are not declined.
    EXPECT_EQ(bytes_of(run(b::call_in<b::ENCODING_FUNCTIONS>, "base_convert", {str(""), num(16), num(10)})), "0");
    // A run of digits far beyond 64 bits counts as 0 too.
    EXPECT_EQ(bytes_of(run(b::call_in<b::ENCODING_FUNCTIONS>, "base_convert", {str(std::string(1 << 20, '1')), num(2), num(10)})),
              "0");
}

}  // namespace strings_library
