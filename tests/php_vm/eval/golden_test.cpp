// The evaluator against PHP's own answers. The golden file is made by
// golden/gen_eval_operators.php with php-cli (PHP 8). Every row where the sandbox
// answers otherwise on purpose, its own rules or PHP 7.4's where PHP 8 differs, is
// listed in the deviations table below with its reason; any other difference is a bug.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "support/php_run.hpp"

namespace eval_golden_test {

using php_vm::value::PhpValue;

// The generator's token of a value (see gen_eval_operators.php).
std::string golden_token(const PhpValue& v) {
    // The token is compared as plain text with what the golden file holds, so a change to a
    // prefix, an escape or the spacing here must be matched by the generator and by the strings in
    // the deviations table.
    switch (v.kind()) {
    case PhpValue::Kind::Null: return "N";
    case PhpValue::Kind::Bool: return v.bool_value() ? "T" : "F";
    case PhpValue::Kind::Int: return "i" + std::to_string(v.int_value());
    // The bit pattern is written rather than a decimal form, so the comparison is exact: 1.0 gives
    // d3ff0000000000000, and -0.0 differs from 0.0 by its sign bit. Padding to 16 digits keeps
    // leading zeros.
    case PhpValue::Kind::Float: return fmt::format("d{:016x}", std::bit_cast<std::uint64_t>(v.float_value()));
    case PhpValue::Kind::String: {
        std::string out = "s\"";
        for (const char c : v.string().bytes()) {
            // Where char is signed, a byte such as 0xe9 would be negative, pass the test for being
            // below 0x21 and be formatted with a minus sign.
            const auto u = static_cast<unsigned char>(c);
            // The range starts above the space, so '5 ' becomes s"5\x20". Tabs and line breaks are
            // escaped too, which keeps a token on one line and leaves a bare space to mean only
            // the gap between the tokens of an array.
            if (u < 0x21 || u > 0x7e || c == '"' || c == '\\')
                out += fmt::format("\\x{:02x}", u);
            else
                out += c;
        }
        return out + "\"";
    }
    case PhpValue::Kind::Array: {
        // The entry count comes first, so nested arrays need no closing mark: [1, [1]] gives a2 i0
        // i1 i1 a1 i0 i1. Entries follow in the map's iteration order, so two arrays with the same
        // entries in another order get different tokens, which the sorting rows depend on.
        std::string out = "a" + std::to_string(v.array().size());
        for (const auto& [key, element] : v.array().map()) {
            out += ' ';
            // A key is written by the same rules as a value, so an integer key and a string key
            // stay distinct, as i7 and s"a" do.
            out += key.is_int() ? golden_token(PhpValue::from_int(key.as_int())) : golden_token(PhpValue(key.as_str()));
            out += ' ' + golden_token(element);
        }
        return out;
    }
    // The remaining kinds share one token, so the comparison cannot tell them apart.
    default: return "?";
    }
}

// The first field is in the form golden_token returns and is compared exactly; the second is only
// printed when a row fails.
struct Deviation {
    const char* ours;
    const char* reason;
};

// Snippet -> what the sandbox gives instead of PHP's answer, and why.
const std::map<std::string_view, Deviation>& deviations() {
    // Built once, on the first call. The views and pointers refer to string literals, which
    // outlive the table. A key must equal the golden file's snippet byte for byte, spacing
    // included, or the lookup misses it.
    static const std::map<std::string_view, Deviation> table = {
        {"$r = PHP_INT_MAX + 1;", {"i-9223372036854775808", "integer overflow wraps instead of turning into a float"}},
        {"$r = PHP_INT_MIN - 1;", {"i9223372036854775807", "integer overflow wraps"}},
        {"$r = PHP_INT_MAX * 2;", {"i-2", "integer overflow wraps"}},
        {"$a = PHP_INT_MAX; $a++; $r = $a;", {"i-9223372036854775808", "integer overflow wraps"}},
        {"$r = -PHP_INT_MIN;", {"i-9223372036854775808", "negating the most negative integer wraps to itself"}},
        {"$r = -0.0 . '';", {"s\"0\"", "an integral float prints as its integer digits"}},
        {"$r = (string) -0.0;", {"s\"0\"", "an integral float prints as its integer digits"}},
        {"$r = 100 == '1e2';", {"F", "an integer is compared with the string's leading integer"}},
        {"$r = 0.1 + 0.7 . '';", {"s\"0.7999999999999999\"", "floats print in their shortest round-trip form"}},
        {"$r = 1e15 . '';", {"s\"1000000000000000\"", "floats print without an exponent"}},
        {"$r = 1e14 . '';", {"s\"100000000000000\"", "floats print without an exponent"}},
        {"$r = 123456789012345.678 . '';",
         {"s\"123456789012345.67\"", "floats print in their shortest round-trip form, without an exponent"}},
        {"$r = [1, 2] === [1, 2];", {"F", "=== holds for no array"}},
        {"$r = 1 << 64;", {"i1", "a shift count is taken modulo 64"}},
        {"$r = 'a' && 'b';", {"s\"b\"", "&& and || give the deciding operand, not a bool"}},
        {"$r = 0 || 'x';", {"s\"x\"", "&& and || give the deciding operand, not a bool"}},
        {"$r = (false or 5);", {"i5", "and and or give the deciding operand, not a bool"}},
        {"$r = (1 and 0);", {"i0", "and and or give the deciding operand, not a bool"}},
        {"$r = -'1.5';", {"i-1", "unary minus of a string goes through the integer conversion"}},
        {"$r = +'1.5';", {"i1", "unary plus of a string goes through the integer conversion"}},
        {"$r = (array) null;", {"a1 i0 N", "null cast to an array gives the one-element array"}},
        {"$r = (int) '0x1A';", {"i26", "the integer conversion reads hexadecimal strings"}},
        {"$a = 'abc'; $a[5] = 'x'; $r = $a;", {"s\"abc\"", "a string offset write never extends the string"}},
        {"$r = [' 7' => 1, '7 ' => 2];", {"a1 i7 i2", "white space around an integer key is trimmed"}},
        {"$i = 0; $a[$i++] = $i; $r = $a;", {"a1 i0 i0", "the right-hand side runs before the element's index"}},
        {"$i = 0; $a = [10, 20, 30]; $a[$i++] += 5; $r = [$a, $i];",
         {"a2 i0 a3 i0 i10 i1 i15 i2 i30 i1 i2", "a compound assignment evaluates its target twice"}},
        {"$r = ''; for ($i = 0; $i < 3; $i++) { switch ($i) { case 1: continue; } $r .= $i; }",
         {"s\"02\"", "continue inside a switch goes on with the loop (PHP warns it acts as break)"}},
        {"for ($i = 0; $i < 3; $i++) { static $n = 0; $n++; } $r = $n;",
         {"i1", "running a static statement again resets the variable to its first value"}},
        {"$a = [1, 2]; unset($a[0]); $r = $a;", {"a2 i0 i1 i1 i2", "unset of an array element changes nothing"}},
        // The fake host is PHP 7.4, where PHP 8 differs.
        {"$a = ['b' => 1, 'a' => 2, 10 => 3, 9 => 4]; ksort($a); $r = $a;",
         {"a4 s\"a\" i2 s\"b\" i1 i9 i4 i10 i3", "PHP 7 compares an integer with a non-numeric string as numbers"}},
        {"$a = ['b' => 1, 'a' => 2, 10 => 3, 9 => 4]; krsort($a); $r = $a;",
         {"a4 i10 i3 i9 i4 s\"b\" i1 s\"a\" i2", "PHP 7 compares an integer with a non-numeric string as numbers"}},
        {"$a = [1, 'a', 0]; sort($a); $r = $a;",
         {"a3 i0 i0 i1 s\"a\" i2 i1", "PHP 7 compares an integer with a non-numeric string as numbers"}},
        {"$a = ['x' => 2, 'y' => 1, 'z' => 1]; asort($a); $r = $a;",
         {"a3 s\"z\" i1 s\"y\" i1 s\"x\" i2", "PHP 7.4's sort is not stable: equal entries may change places"}},
        {"$r = str_replace('1', 'x', [11, [1]]);",
         {"a2 i0 s\"xx\" i1 a1 i0 i1", "PHP 7 keeps an array inside the subject as it is"}},
        {"$a = '5 '; $a++; $r = $a;", {"s\"5\\x20\"", "in PHP 7 trailing white space makes a string non-numeric"}},
        {"$r = PHP_VERSION;", {"s\"7.4.0\"", "the fake host runs PHP 7.4.0"}},
        {"$r = [PHP_MAJOR_VERSION, PHP_MINOR_VERSION, PHP_RELEASE_VERSION, PHP_EXTRA_VERSION];",
         {"a4 i0 i7 i1 i4 i2 i0 i3 s\"\"", "the fake host runs PHP 7.4.0"}},
    };
    return table;
}

// A row that cannot be split or whose run ends in an error stops the test at once, while a wrong
// answer is recorded and the loop goes on, so one run shows all the differing rows up to such a
// stop.
TEST(EvalGolden, EveryRowMatchesPhpOrItsListedDeviation) {
    const std::string path = std::string(MALVEX_PHP_VM_GOLDEN_DIR) + "/eval_operators.txt";
    std::ifstream in(path);
    ASSERT_TRUE(in) << "cannot open " << path;
    std::size_t rows = 0;
    // Counts rows, not distinct snippets: a listed snippet that stood twice in the golden file
    // would count twice in the comparison with the table's size.
    std::size_t deviating = 0;
    std::string line;
    while (std::getline(in, line)) {
        // The separator is a tab, an arrow and a space, four characters in all, hence the 4 added
        // below. An arrow inside a snippet, as in [' 7' => 1], has no tab before it and does not
        // split the row. A blank line fails here.
        const auto tab = line.find("\t=> ");
        ASSERT_NE(tab, std::string::npos) << line;
        const std::string code = line.substr(0, tab);
        const std::string golden = line.substr(tab + 4);
        const auto run = support::run_php(code);
        ASSERT_TRUE(run.result.has_value()) << code << ": " << run.error_text();
        // Each snippet has to leave its answer in $r, since that global is all that is compared.
        const std::string ours = golden_token(run.global("r"));
        ++rows;
        if (const auto it = deviations().find(code); it != deviations().end()) {
            ++deviating;
            EXPECT_EQ(ours, it->second.ours) << code << " (" << it->second.reason << ")";
            // Keeps the table from going stale: for 1 << 64 our answer must be i1 and the golden
            // row must hold something else.
            EXPECT_NE(golden, it->second.ours) << code << ": PHP now agrees; drop the deviation";
        } else {
            EXPECT_EQ(ours, golden) << code;
        }
    }
    // An empty file opens without error and skips the loop, so this check names that cause
    // directly.
    EXPECT_GT(rows, 0u);
    // Every deviation names a row of the golden file.
    EXPECT_EQ(deviating, deviations().size());
}

}  // namespace eval_golden_test
