/*
 * Runs resolve_inline_source on short PHP texts and compares the complete result, where nullopt
 * means that nothing was replaced. The first pass puts decoded bytes in place of base64_decode
 * calls on literals, and the second puts table elements in place of $GLOBALS lookups. A changed
 * text is also rejoined line by line, which drops the lines that define tables. Each case goes
 * through resolved(), which builds a new VM, so no table or limit carries over from one case to
 * the next.
 */
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "deobfuscator/inline_tables.hpp"
#include "php_vm/php_vm.hpp"

namespace inline_tables_test {

using Tables = std::map<std::string, std::vector<std::string>>;

// With the default empty tables no lookup can match, so only the base64 pass can change the text.
// The limit is a parameter so that a test can use up the budget with a few bytes.
std::optional<std::string> resolved(std::string_view source, const Tables& tables = {},
                                    std::size_t max_string_bytes = php_vm::PhpVm::DEFAULT_STRING_SIZE_LIMIT) {
    php_vm::PhpVm vm;
    vm.globals_tables = tables;
    vm.max_string_bytes = max_string_bytes;
    return deobfuscator::inline_tables::resolve_inline_source(vm, source);
}

TEST(InlineTablesTest, LiteralDecodesAndTableLookupsAreReplaced) {
    const Tables tables = {{"_t_", {"strrev", "eval"}}, {"_u_", {"base64_decode"}}};
    struct Case {
        std::string_view name;
        std::string_view source;
        std::optional<std::string_view> result;
    };
    // The strict decoding shows in single characters: in 'aGVsbG8=' the last sextet is 60 (111100)
    // and its two unused bits are zero, while the "9" of 'aGVsbG9=' is 61 (111101), so that call
    // stays. '/w==' is valid base64 but gives the lone byte 0xFF, which is no UTF-8. The index
    // 99999999999999999999 exceeds the largest 64-bit value and must not wrap round to a valid
    // element.
    const Case cases[] = {
        {"neither marker", "<?php $_t_[0]('x'); echo 'aGk=';", std::nullopt},
        {"one literal", "<?php echo base64_decode('aGVsbG8=');", "<?php echo hello;"},
        {"joined literals", "<?php f(base64_decode( 'aGVs' . 'bG8=' ));", "<?php f(hello);"},
        {"white space in the call", "base64_decode \t( 'aGk=' )", "hi"},
        // A line break stays in the joined text and fails the decoding.
        {"literals across lines", "<?php f(base64_decode('aGVs'\n. 'bG8='));", std::nullopt},
        {"spaces inside a literal", "base64_decode('aG Vs bG8=')", "hello"},
        {"not base64", "<?php base64_decode('a!b');", std::nullopt},
        {"missing padding", "<?php base64_decode('aGk');", std::nullopt},
        {"non-zero trailing bits", "<?php base64_decode('aGVsbG9=');", std::nullopt},
        {"not UTF-8 once decoded", "<?php base64_decode('/w==');", std::nullopt},
        {"the empty literal", "x(base64_decode(''));", "x();"},
        {"a variable argument", "<?php base64_decode($x);", std::nullopt},
        {"first element", "<?php $GLOBALS['_t_'][0]('x');", "<?php strrev('x');"},
        {"spaces in the brackets", "$GLOBALS[ '_t_' ][ 1 ]($c);", "eval($c);"},
        // The pattern allows white space before the first bracket, the quick test does not.
        {"a space before the bracket alone", "$GLOBALS ['_t_'][1]($c);", std::nullopt},
        {"a space before the bracket beside a marker", "$GLOBALS ['_t_'][1]($GLOBALS['_t_'][0]);", "eval(strrev);"},
        {"index at the element count", "<?php $GLOBALS['_t_'][2]('x');", std::nullopt},
        {"index beyond 64 bits", "<?php $GLOBALS['_t_'][99999999999999999999]('x');", std::nullopt},
        {"leading zeros", "$GLOBALS['_t_'][001]();", "eval();"},
        {"unknown table", "<?php $GLOBALS['_v_'][0]('x');", std::nullopt},
        {"names match exactly", "<?php $GLOBALS['_T_'][0]('x');", std::nullopt},
        {"double quotes", "<?php $GLOBALS[\"_t_\"][0]('x');", std::nullopt},
        {"both passes", "$GLOBALS['_u_'][0]('x'); base64_decode('aGk=');", "base64_decode('x'); hi;"},
        // A decoded lookup is resolved by the second pass.
        {"a lookup inside a literal", "base64_decode('JEdMT0JBTFNbJ190XyddWzFd')", "eval"},
        {"several matches", "a(base64_decode('YQ==')).b(base64_decode('Yg=='))", "a(a).b(b)"},
    };
    for (const auto& c : cases) {
        const auto got = resolved(c.source, tables);
        // A result is inserted bare, without quotes. The empty literal therefore leaves "x();",
        // which still counts as a change and not as nullopt.
        if (c.result) {
            EXPECT_EQ(got, std::optional<std::string>(*c.result)) << c.name;
        } else {
            // Comparing with nullopt itself makes a case fail if the unchanged source is handed
            // back as a result.
            EXPECT_EQ(got, std::nullopt) << c.name;
        }
    }
}

TEST(InlineTablesTest, LinesAreRejoinedWithoutTheTableDefinitions) {
    const Tables tables = {{"_t_", {"strrev"}}};
    struct Case {
        std::string_view name;
        std::string_view source;
        std::string_view result;
    };
    // Lines are split at line feeds and joined with "\n", so the last line feed is lost:
    // "\n\nhi\n\n" has the lines "", "", "hi" and "", which join to "\n\nhi\n". A definition line
    // goes even when its table is not among the known ones, as _x_ shows.
    const Case cases[] = {
        {"line ends become line feeds", "a\r\nbase64_decode('aGk=')\r\nb\n", "a\nhi\nb"},
        {"a final carriage return without a line feed stays", "base64_decode('aGk=')\r", "hi\r"},
        {"a lone carriage return inside a line stays", "a\rb base64_decode('aGk=')", "a\rb hi"},
        {"empty lines stay", "\n\nbase64_decode('aGk=')\n\n", "\n\nhi\n"},
        {"a definition line is dropped",
         "<?php\n$GLOBALS['_t_']=Array(base64_decode('c3RycmV2'));\n$GLOBALS['_t_'][0]('x');\n",
         "<?php\nstrrev('x');"},
        {"leading white space before a definition",
         "<?php\n \t$GLOBALS['_t_']=Array('c3RycmV2');\n$GLOBALS['_t_'][0]('x');", "<?php\nstrrev('x');"},
        {"a definition with spaces around = stays",
         "<?php\n$GLOBALS['_t_'] = Array('c3RycmV2');\n$GLOBALS['_t_'][0]('x');",
         "<?php\n$GLOBALS['_t_'] = Array('c3RycmV2');\nstrrev('x');"},
        {"only the first pass changed something", "$GLOBALS['_x_']=Array('a');\r\nbase64_decode('aGk=');\r\n",
         "hi;"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolved(c.source, tables), std::optional<std::string>(c.result)) << c.name;
    }
}

TEST(InlineTablesTest, InvalidUtf8IsReplacedInTheText) {
    // 0xFF can't occur in UTF-8 and 0xC3 lacks its continuation byte; each becomes U+FFFD, the
    // three bytes EF BF BD.
    EXPECT_EQ(resolved("\xff base64_decode('aGk=') \xc3"), std::optional<std::string>("\xEF\xBF\xBD hi \xEF\xBF\xBD"));
}

// However often a file repeats a lookup of a long element, the text grows by no more
// than the run's string limit; the lookups beyond it stay as they are.
TEST(InlineTablesTest, LookupsGrowTheTextWithinTheStringLimit) {
    const Tables tables = {{"_t_", {std::string(6, 'e')}}};
    // The limit counts inserted bytes, not the net change: each element is shorter than its
    // lookup, yet after two of them 6 + 6 = 12 is reached and the third lookup stays.
    EXPECT_EQ(resolved("$GLOBALS['_t_'][0];$GLOBALS['_t_'][0];$GLOBALS['_t_'][0];", tables, 12),
              std::optional<std::string>("eeeeee;eeeeee;$GLOBALS['_t_'][0];"));
    std::string many;
    for (int i = 0; i < 10'000; ++i) many += "$GLOBALS['_t_'][0];";
    // Replacing all 10,000 lookups would give about 1 GB; the limit has room for ten elements of
    // 100,000 bytes.
    const Tables large = {{"_t_", {std::string(100'000, 'e')}}};
    const auto result = resolved(many, large, 1'000'000);
    ASSERT_TRUE(result.has_value());
    // The bound is loose, since it doesn't subtract the lookups that were replaced.
    EXPECT_LE(result->size(), many.size() + 1'000'000);
    EXPECT_EQ(result->substr(0, 100'001), std::string(100'000, 'e') + ";");
}

}  // namespace inline_tables_test
