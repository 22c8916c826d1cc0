#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "scanner/pipeline/obfuscation_heuristics.hpp"
#include "scanner/scanner.hpp"

using scanner::Scanner;
namespace obfuscation_pass = scanner::obfuscation_pass;
using namespace std::string_literals;

// The obfuscation test written plainly, one substring search per needle, to check the
// scanner's one-pass form against.
namespace heuristics_reference {

using namespace std::string_view_literals;

bool has(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

template <std::size_t N>
bool has_any(std::string_view hay, const std::array<std::string_view, N>& needles) {
    return std::ranges::any_of(needles, [hay](std::string_view n) { return has(hay, n); });
}

std::size_t count(std::string_view hay, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
    return n;
}

bool eval_case_variant(std::string_view c) {
    const auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch; };
    for (std::size_t p = 0; p + 5 <= c.size(); ++p) {
        const auto word = c.substr(p, 4);
        const bool spelt =
            lower(word[0]) == 'e' && lower(word[1]) == 'v' && lower(word[2]) == 'a' && lower(word[3]) == 'l';
        if (spelt && word != "eval" && (c[p + 4] == ' ' || c[p + 4] == '(' || c[p + 4] == '/')) return true;
    }
    return false;
}

bool looks_like_obfuscated_php(std::string_view c) {
    constexpr std::size_t large = 102400;
    const bool dynamic = has_any(c, std::array{"eval("sv, "eval ("sv, "eval/*"sv}) || eval_case_variant(c) ||
                         has_any(c, std::array{"assert("sv, "assert_options("sv, "create_function"sv});
    if (!dynamic) {
        const bool idiom = scanner::has_case_insensitive_create_function(c) || scanner::has_preg_replace_e(c) ||
                           scanner::has_sourcecop_pattern(c) || scanner::has_dropper_pattern(c) ||
                           scanner::has_string_built_eval(c) || scanner::has_concat_function_call(c);
        if (!idiom) return c.size() < large && (count(c, "chr(") >= 50 || count(c, "\\x") >= 50);
    }
    if (c.size() < large && count(c, "function ") < 31) return true;
    const bool decoders =
        has_any(c, std::array{"base64_decode"sv, "gzinflate"sv, "gzuncompress"sv, "str_rot13"sv, "str_replace"sv,
                              "create_function"sv}) ||
        has_any(c, std::array{"chr("sv, "pack("sv, "preg_replace"sv, "strrev("sv, "convert_uudecode"sv, "\\x"sv,
                              "\\1"sv, "call_user_func"sv, "${"sv, "$$"sv, "array_map"sv, "rawurldecode"sv,
                              "urldecode("sv, "array_filter"sv, "hex2bin"sv, "implode"sv, "substr("sv});
    if (!decoders) return false;
    if (scanner::has_sourcecop_pattern(c) || scanner::has_dropper_pattern(c) || scanner::has_string_built_eval(c)) {
        return true;
    }
    if (std::ranges::count(c, '\n') > 5000) return false;
    const std::size_t functions = count(c, "function ");
    if (functions <= 30) return true;
    if (functions <= 100) {
        const auto score = std::array{"base64_decode"sv, "gzinflate"sv,  "gzuncompress"sv,     "str_rot13"sv,
                                      "str_replace"sv,   "chr("sv,       "pack("sv,            "strrev("sv,
                                      "convert_uudecode"sv, "\\x"sv,   "call_user_func"sv,   "${"sv,
                                      "$$"sv,            "urldecode("sv, "hex2bin"sv,          "rawurldecode"sv};
        if (std::ranges::count_if(score, [c](std::string_view n) { return has(c, n); }) >= 5) return true;
    }
    const std::size_t tail_len = std::max<std::size_t>(32768, c.size() / 4);
    const auto tail = c.size() <= tail_len ? c : c.substr(c.size() - tail_len);
    return (has(tail, "eval(") || has(tail, "eval (")) &&
           has_any(tail, std::array{"base64_decode"sv, "gzinflate"sv, "gzuncompress"sv, "str_rot13"sv});
}

}  // namespace heuristics_reference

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

// Contents stitched together from the needles, their other spellings and fragments,
// the bytes around them and runs that reach the count and size limits: the scanner
// must answer each as the plain form does.
TEST(LooksLikeObfuscatedPhp, AgreesWithThePlainFormOnGeneratedContents) {
    const std::vector<std::string> pieces = {
        "eval(", "eval (", "eval/*", "EVAL(", "Eval ", "eVal/", "EvaL", "evaL", "eval", "Evaluate", "assert(",
        "assert_options(", "create_function", "CREATE_FUNCTION", "Create_function", "create_Function", "creat",
        "base64_decode", "gzinflate", "gzuncompress", "str_rot13", "str_replace", "chr(", "pack(", "preg_replace",
        "preg_replace('/x/e'", "/ise", "strrev(", "convert_uudecode", "\\x", "\\1", "call_user_func", "${", "$$",
        "array_map", "rawurldecode", "urldecode(", "urldecode", "array_filter", "hex2bin", "implode", "substr(",
        "function ", "function", "$GLOBALS['_", "$GLOBALS[\"_", "Array(base64_decode", "array(base64_decode",
        "Array( base64_decode", "file_put_contents", "fwrite", ".= 'se'", ".= \"rt\"", ".= 'al'", "\"as\"", "\"rt\"",
        "'cr'.'ea'", "'cr'.'eat'", "\"cr\".\"ea\"", "ction", "'e'.'v'", "\"e\".\"v\"", "'al'", "\"al\"",
        "'ev'.'al'", "\"ev\".\"al\"", " ", "\n", "(", "/", "'", "\"", ".", "$", "\\", "x", "e", "E", "v", "{", "}",
        "<?php ", "abc", "ev", "cr",
    };
    std::mt19937 rng(20261215);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    for (int round = 0; round < 2000; ++round) {
        std::string content;
        const std::size_t parts = pick(2) == 0 ? pick(4) : pick(40);
        for (std::size_t i = 0; i < parts; ++i) content += pieces[pick(pieces.size())];
        switch (pick(12)) {
            case 0: content = repeat("function ", 28 + pick(6)) + content; break;
            case 1: content += repeat("function f() {}\n", 98 + pick(6)); break;
            case 2: content = repeat("chr(1).", 48 + pick(4)) + content; break;
            case 3: content += repeat("\\x41", 48 + pick(4)); break;
            case 4: content = padded(content, LARGE - 2 + pick(4)); break;
            case 5: content = padded(content + repeat("\n", 5001), LARGE + pick(2)); break;
            // A library with dynamic code: the decoder needles decide.
            case 6: content = repeat("function f() {}\n", 31 + pick(3)) + "eval(" + content; break;
            // Too large to count functions, so a decoder needle at its very end decides.
            case 7: content = padded("<?php eval(" + content, LARGE) + pieces[pick(pieces.size())]; break;
            default: break;
        }
        if (pick(4) == 0) content += pieces[pick(pieces.size())];  // a needle ending the content
        SCOPED_TRACE(content.size() > 400 ? content.substr(0, 400) + "..." : content);
        ASSERT_EQ(Scanner::looks_like_obfuscated_php(content),
                  heuristics_reference::looks_like_obfuscated_php(content));
        ASSERT_EQ(obfuscation_pass::looks_like_obfuscated_php(content, obfuscation_pass::Form::Portable),
                  heuristics_reference::looks_like_obfuscated_php(content));
    }
}

// Both forms of the pass against the plain form, the content shown on a mismatch.
void expect_forms_agree(const std::string& content) {
    const bool expected = heuristics_reference::looks_like_obfuscated_php(content);
    for (const auto form : {obfuscation_pass::Form::Best, obfuscation_pass::Form::Portable}) {
        if (obfuscation_pass::looks_like_obfuscated_php(content, form) != expected) {
            ADD_FAILURE() << (form == obfuscation_pass::Form::Best ? "best" : "portable")
                          << " form differs, expected " << expected << " for " << testing::PrintToString(content);
        }
    }
}

// The vector form reads 32 positions at a time on their first three bytes, then the
// last few one by one: each needle, its other spellings and its cut-off starts, at
// the places around the block edges, in a context where that needle decides the
// answer (the 50th chr call, the 31st function, the fifth score needle, the other
// half of an idiom), between fillers of plain, NUL and high, and near-miss bytes.
TEST(LooksLikeObfuscatedPhp, BothFormsAgreeAroundBlockEdges) {
    struct EdgeGroup {
        std::string context;
        std::vector<std::string> needles;
    };
    const std::string functions = repeat("function ", 30);
    const std::vector<EdgeGroup> groups = {
        {"",
         {"eval(", "eval (", "eval/*", "EVAL(", "eVal ", "evaL/", "Eval", "assert(", "assert_options(",
          "create_function", "cREATE_FUNCTION", "Create_function", "preg_replace('/a/e'", "'ev'.'al'",
          "\"ev\".\"al\"", "\\1", "array_map", "array_filter", "implode", "substr("}},
        {repeat("chr(", 49), {"chr("}},
        {repeat("\\x", 49), {"\\x"}},
        {"assert(" + functions, {"function "}},
        {"assert(" + functions + "function str_replace chr( pack( strrev(",
         {"base64_decode", "gzinflate", "gzuncompress", "str_rot13", "convert_uudecode", "\\x", "call_user_func",
          "${", "$$", "urldecode(", "hex2bin", "rawurldecode"}},
        {"fwrite", {"base64_decode", "gzinflate", "str_rot13"}},
        {"base64_decode", {"file_put_contents", "fwrite", ".= 'se'", ".= \"al\"", ".= 'rt'"}},
        {"\"as\" base64_decode", {"\"rt\""}},
        {"$GLOBALS['_", {"Array(base64_decode", "array(base64_decode", "Array( base64_decode"}},
        {"Array(base64_decode", {"$GLOBALS['_", "$GLOBALS[\"_"}},
        {"ction", {"'cr'.'ea'", "\"cr\".\"eat\""}},
        {"'cr'.'eat'", {"ction"}},
        {"'e'.'v'", {"'al'", "\"al\""}},
        {"'al'", {"'e'.'v'", "\"e\".\"v\""}},
    };
    const std::vector<std::string> fillers = {"a", std::string("\0\xff\x80", 3), "ev$t'erarrstr.=\"e\\ fu"};
    // Places in the 70-byte window: its start, both sides of the edge at 32 and the
    // last positions, which come after the last whole block.
    std::vector<std::size_t> places = {0, 1, 2};
    for (std::size_t at = 28; at <= 35; ++at) places.push_back(at);
    for (std::size_t at = 60; at <= 70; ++at) places.push_back(at);
    for (const auto& [context, needles] : groups) {
        // The window starts at a block edge whatever the context.
        std::string head = context;
        head.resize((context.size() + 63) / 64 * 64, ' ');
        for (const auto& filler : fillers) {
            for (const auto& needle : needles) {
                for (const std::size_t at : places) {
                    std::string window = repeat(filler, 80 / filler.size() + 1).substr(0, 70);
                    window.replace(at, needle.size(), needle);
                    // Ending the content, cut off mid-needle past byte 70, then followed by more.
                    expect_forms_agree(head + window.substr(0, 70));
                    expect_forms_agree(head + window + context);
                    if (HasFailure()) return;
                }
            }
        }
    }
}

// Two needles side by side, each cut anywhere, so that a needle starts in one block
// and ends in the next, or two start in the same block.
TEST(LooksLikeObfuscatedPhp, BothFormsAgreeOnNeedlesAcrossBlocks) {
    const std::vector<std::string> pieces = {"eval(", "Eval ", "create_functioN", "chr(", "\\x", "function ",
                                             "$GLOBALS['_", "Array(base64_decode", "'cr'.'eat'", "ction",
                                             "fwrite", "base64_decode", ".= 'se'", "'ev'.'al'"};
    for (const auto& first : pieces) {
        for (const auto& second : pieces) {
            for (std::size_t at = 26; at <= 34; ++at) {
                std::string content(at, ' ');
                content += first + second;
                expect_forms_agree(content);
                for (std::size_t cut = 1; cut < content.size(); cut += 3) expect_forms_agree(content.substr(0, cut));
            }
        }
    }
}

// Opt-in: MALVEX_OBFUSCATION_CORPUS names a directory (the whole-scan benchmark's
// tree); every file of it up to 1 MiB must get the plain form's answer from both
// forms. Without it the test is skipped.
TEST(LooksLikeObfuscatedPhp, BothFormsAgreeOnACorpus) {
    const char* dir = std::getenv("MALVEX_OBFUSCATION_CORPUS");
    if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "MALVEX_OBFUSCATION_CORPUS is not set";
    namespace fs = std::filesystem;
    std::size_t files = 0;
    std::size_t flagged = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->file_size(ec) > (1U << 20)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        const std::string content(std::istreambuf_iterator<char>(in), {});
        SCOPED_TRACE(it->path().string());
        const bool expected = heuristics_reference::looks_like_obfuscated_php(content);
        ASSERT_EQ(obfuscation_pass::looks_like_obfuscated_php(content, obfuscation_pass::Form::Best), expected);
        ASSERT_EQ(obfuscation_pass::looks_like_obfuscated_php(content, obfuscation_pass::Form::Portable), expected);
        ++files;
        if (expected) ++flagged;
    }
    ASSERT_FALSE(ec) << ec.message();
    std::printf("%zu files, %zu flagged\n", files, flagged);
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
