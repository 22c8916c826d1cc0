#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "scanner/pipeline/obfuscation_heuristics.hpp"
#include "scanner/scanner.hpp"

using scanner::Scanner;
using namespace std::string_literals;

namespace {

using Predicate = bool (*)(std::string_view);

struct PredicateCase {
    std::string label;
    std::string content;
    bool expected;
};

void expect_cases(Predicate predicate, const std::vector<PredicateCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(predicate(c.content), c.expected);
    }
}

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out.append(piece);
    return out;
}

// `content` padded with 'a' (no needle contains it alone) to exactly `size` bytes.
std::string padded(std::string content, std::size_t size) {
    content.resize(size, 'a');
    return content;
}

constexpr std::size_t LARGE = 102400;

TEST(Heuristics, EmptyContentIsNeverFlagged) {
    const std::vector<std::pair<std::string, Predicate>> all = {
        {"looks_like_obfuscated_php", &Scanner::looks_like_obfuscated_php},
        {"is_ioncube_or_binary", &Scanner::is_ioncube_or_binary},
        {"has_case_insensitive_create_function", &scanner::has_case_insensitive_create_function},
        {"has_preg_replace_e", &scanner::has_preg_replace_e},
        {"has_sourcecop_pattern", &scanner::has_sourcecop_pattern},
        {"has_dropper_pattern", &scanner::has_dropper_pattern},
        {"has_string_built_eval", &scanner::has_string_built_eval},
        {"has_concat_function_call", &scanner::has_concat_function_call},
    };
    for (const auto& [name, predicate] : all) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(predicate(""));
    }
}

TEST(LooksLikeObfuscatedPhp, SmallContents) {
    expect_cases(&Scanner::looks_like_obfuscated_php,
                 {
                     {"plain php", "<?php echo 'hello';", false},
                     {"eval call", "<?php eval($x);", true},
                     {"eval with space", "<?php eval ($x);", true},
                     {"eval with comment", "<?php eval/*x*/($x);", true},
                     {"upper-case eval", "<?php EVAL($x);", true},
                     {"mixed-case eval then space", "<?php eVaL ($x);", true},
                     {"mixed-case eval then slash", "<?php Eval/**/($x);", true},
                     {"word starting with Eval", "<?php Evaluate($x);", false},
                     {"Eval then quote", "<?php $a = 'Eval';", false},
                     {"Eval at the very end", "<?php $a = Eval", false},
                     {"assert", "<?php assert($_GET['c']);", true},
                     {"assert_options", "<?php assert_options(1);", true},
                     {"create_function", "<?php $f = create_function", true},
                     // No dynamic code, but an idiom detector sends it on to the decoder stage.
                     {"concat-built create_function", "<?php $f = 'cr'.'eat'.'e_fun'.'ction';", true},
                     {"dropper", "<?php fwrite($h, base64_decode($d));", true},
                 });
}

TEST(LooksLikeObfuscatedPhp, EscapeCountsWithoutDynamicCode) {
    expect_cases(&Scanner::looks_like_obfuscated_php,
                 {
                     {"50 chr calls", "<?php " + repeat("chr(65).", 50), true},
                     {"49 chr calls", "<?php " + repeat("chr(65).", 49), false},
                     {"50 hex escapes", "<?php \"" + repeat("\\x41", 50) + "\";", true},
                     {"49 hex escapes", "<?php \"" + repeat("\\x41", 49) + "\";", false},
                     {"chr calls just under the size limit", padded("<?php " + repeat("chr(1)", 60), LARGE - 1),
                      true},
                     {"chr calls at the size limit", padded("<?php " + repeat("chr(1)", 60), LARGE), false},
                     {"large with a detector", padded("<?php file_put_contents($f, base64_decode($d));", LARGE),
                      true},
                 });
}

TEST(LooksLikeObfuscatedPhp, LibrariesAndLineFeeds) {
    const auto library = [](std::size_t functions, std::string_view tail) {
        return "<?php\n" + repeat("function f() { return 1; }\n", functions) + std::string(tail);
    };
    const std::string decoders = "eval($a); base64_decode($b);";
    expect_cases(&Scanner::looks_like_obfuscated_php,
                 {
                     {"30 functions with eval", library(30, "eval($code);\n"), true},
                     {"31 functions with eval, no decoder", library(31, "eval($code);\n"), false},
                     {"large, decoders, 5001 line feeds", padded("<?php " + decoders + repeat("\n", 5001), LARGE),
                      false},
                     {"large, decoders, 5000 line feeds", padded("<?php " + decoders + repeat("\n", 5000), LARGE),
                      true},
                 });
}

TEST(LooksLikeObfuscatedPhp, ScoreAndTail) {
    // assert( gives dynamic code without feeding the tail test, which needs eval.
    const auto with_functions = [](std::size_t n, std::string_view extra) {
        return "<?php assert($x);\n" + repeat("function f() {}\n", n) + std::string(extra);
    };
    const std::string four = "str_replace chr( pack( strrev(";
    const std::string five = four + " hex2bin";
    expect_cases(&Scanner::looks_like_obfuscated_php,
                 {
                     {"31 functions, four score needles", with_functions(31, four), false},
                     {"31 functions, five score needles", with_functions(31, five), true},
                     {"100 functions, five score needles", with_functions(100, five), true},
                     {"101 functions, five score needles", with_functions(101, five), false},
                     {"tail with eval and a decoder", with_functions(31, "eval($p); base64_decode($q);"), true},
                     {"tail with eval only", with_functions(31, "eval($p); chr(1);"), false},
                     {"tail with eval space and gzinflate", with_functions(101, "eval ($p); gzinflate($q);"), true},
                 });
}

TEST(LooksLikeObfuscatedPhp, TailIsTheLargerOfAFixedSizeAndAQuarter) {
    const std::string head = "<?php\n" + repeat("function f() {}\n", 31);
    const std::string payload = "eval(base64_decode($x));";
    // The payload starts `from_end` bytes before the end of a `total`-byte content.
    const auto place = [&](std::size_t total, std::size_t from_end) {
        std::string s = head;
        s.resize(total - from_end, 'a');
        s += payload;
        s.resize(total, 'a');
        return s;
    };
    expect_cases(&Scanner::looks_like_obfuscated_php,
                 {
                     {"small content, payload in the last 32 KiB", place(50000, 30000), true},
                     {"small content, payload before the last 32 KiB", place(50000, 40000), false},
                     {"large content, payload in the last quarter", place(200000, 40000), true},
                     {"large content, payload before the last quarter", place(200000, 60000), false},
                 });
}

TEST(IsIoncubeOrBinary, EncoderMarkersAndControlBytes) {
    const std::string ctl(100, '\x01');
    expect_cases(&Scanner::is_ioncube_or_binary,
                 {
                     {"IonCube", "<?php // IonCube Loader", true},
                     {"ioncube", "<?php ioncube_loader_version();", true},
                     {"SourceGuardian", "<?php // SourceGuardian", true},
                     {"sg_load", "<?php sg_load('x');", true},
                     {"Zend Guard", "Zend Guard", true},
                     {"phpSHIELD", "phpSHIELD", true},
                     {"other spelling", "<?php // ionCube", false},
                     {"plain text", "<?php echo 1;\n", false},
                     {"control bytes", ctl, true},
                     {"nul bytes", std::string(100, '\0'), true},
                     {"unit separator", std::string(100, '\x1f'), true},
                     {"control bytes with <?php after the sample", std::string(3000, '\x01') + "<?php", false},
                     {"control bytes with short tag", ctl + "<? ", false},
                     {"control bytes with echo tag", ctl + "<?=", true},
                     {"exactly ten percent", repeat("a", 90) + std::string(10, '\x01'), false},
                     {"just over ten percent", repeat("a", 89) + std::string(11, '\x01'), true},
                     {"tab, line feed, carriage return", repeat("\t\n\r", 100), false},
                     {"high bytes", std::string(100, '\xff'), false},
                     {"delete byte", std::string(100, '\x7f'), false},
                     {"control bytes past the sample", repeat("a", 2048) + std::string(3000, '\x01'), false},
                     {"control bytes reaching into the sample", repeat("a", 1800) + std::string(3000, '\x01'), true},
                 });
}

TEST(HasCaseInsensitiveCreateFunction, NeedsAnUpperCaseLetter) {
    expect_cases(&scanner::has_case_insensitive_create_function,
                 {
                     {"mixed case", "$f = Create_Function('', $c);", true},
                     {"upper case at the end", "CREATE_FUNCTION", true},
                     {"lower case", "$f = create_function('', $c);", false},
                     {"lower then mixed", "create_function x cReate_function", true},
                     {"too short", "CREATE_FUNCTIO", false},
                     {"dash for underscore", "CREATE-FUNCTION", false},
                 });
}

TEST(HasPregReplaceE, LowerCaseEAfterASlashInTheWindow) {
    const std::string call = "preg_replace(";  // 13 bytes
    expect_cases(&scanner::has_preg_replace_e,
                 {
                     {"ise modifiers", "preg_replace('/x/ise', $r, $s);", true},
                     {"upper-case E only", "preg_replace('/x/isE', $r, $s);", false},
                     {"upper-case letters continue the run", "preg_replace('/x/IsXe', $r, $s);", true},
                     {"digit ends the run", "preg_replace('/x/i1e', $r, $s);", false},
                     {"e outside the pattern", "preg_replace('/x/i', 'e', $s);", false},
                     {"other delimiter", "preg_replace('#x#e', $r, $s);", false},
                     {"no preg_replace", "$p = '/x/e';", false},
                     {"slash before the window's last byte", call + repeat(" ", 185) + "/e", true},
                     {"slash as the window's last byte", call + repeat(" ", 186) + "/e", false},
                     {"second occurrence", "preg_replace('#a#', $b, $c);" + repeat(" ", 300) +
                                               "preg_replace('/a/e', $b, $c);",
                      true},
                 });
}

TEST(HasDropperPattern, WriterAndDecoder) {
    expect_cases(&scanner::has_dropper_pattern,
                 {
                     {"file_put_contents + base64_decode", "file_put_contents($f, base64_decode($d));", true},
                     {"fwrite + gzinflate", "fwrite($h, gzinflate($d));", true},
                     {"fwrite + str_rot13", "fwrite($h, str_rot13($d));", true},
                     {"writer only", "fwrite($h, $d);", false},
                     {"decoder only", "echo base64_decode($d);", false},
                     {"reader + decoder", "base64_decode(file_get_contents($f));", false},
                     {"gzuncompress is not enough", "fwrite($h, gzuncompress($d));", false},
                 });
}

TEST(HasSourcecopPattern, GlobalsTableAndArrayOfDecodes) {
    expect_cases(&scanner::has_sourcecop_pattern,
                 {
                     {"single quote, Array(", "$GLOBALS['_x'] = Array(base64_decode('a'));", true},
                     {"double quote, array(", "$GLOBALS[\"_x\"] = array(base64_decode('a'));", true},
                     {"Array( with space", "$GLOBALS['_x'] = Array( base64_decode('a'));", true},
                     {"array( with space", "$GLOBALS['_x'] = array( base64_decode('a'));", false},
                     {"no underscore", "$GLOBALS['x'] = Array(base64_decode('a'));", false},
                     {"globals only", "$GLOBALS['_x'] = 1;", false},
                 });
}

TEST(HasStringBuiltEval, NamePiecesAndDecoder) {
    expect_cases(&scanner::has_string_built_eval,
                 {
                     {"single-quoted piece", "$f .= 'se'; base64_decode($x);", true},
                     {"double-quoted piece", "$f .= \"al\"; gzuncompress($x);", true},
                     {"rt piece", "$f .= 'rt'; str_rot13($x);", true},
                     {"as and rt literals", "$f = \"as\" . \"rt\"; gzinflate($x);", true},
                     {"as literal alone", "$f = \"as\"; gzinflate($x);", false},
                     {"no space before the quote", "$f .='se'; base64_decode($x);", false},
                     {"piece without decoder", "$f .= 'se';", false},
                 });
}

TEST(HasConcatFunctionCall, SplitNames) {
    expect_cases(&scanner::has_concat_function_call,
                 {
                     {"cr.eat + ction", "$f = 'cr'.'eat'.'e_fun'.'ction';", true},
                     {"double-quoted cr.ea + ction", "$f = \"cr\".\"ea\".\"te_fun\".\"ction\";", true},
                     {"cr.ea without ction", "$f = 'cr'.'ea'.'te';", false},
                     {"e.v + al", "$f = 'e'.'v'.'al';", true},
                     {"e.v without al", "$f = 'e'.'v';", false},
                     {"ev.al", "$f = 'ev'.'al';", true},
                     {"double-quoted ev.al", "$f = \"ev\".\"al\";", true},
                     {"spaces around the dot", "$f = 'ev' . 'al';", false},
                 });
}

}  // namespace
