/*
 * Checks the scanner's heuristics for suspicious PHP in two ways. Tables of labelled contents with
 * fixed answers pin each detector and its limits, and comparison tests run fixed, stitched or
 * generated contents through the scanner and through a plain model built on substring searches.
 * The model calls the scanner's own idiom and callback detectors, so a wrong answer from one of
 * those shows up in its own table and not in a comparison. Generated contents come from fixed
 * seeds, while the corpus comparison runs only when an environment variable names a directory.
 */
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
#include "scanner/pipeline/scanner_views.hpp"

using scanner::Scanner;
namespace obfuscation_pass = scanner::obfuscation_pass;
using namespace std::string_literals;

// The obfuscation test written plainly, one substring search per needle, to check the
// scanner's one-pass form against.
namespace heuristics_reference {

using namespace std::string_view_literals;

bool has(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The needles are tried in array order and the search stops at the first one found. An empty array
// gives false.
template <std::size_t N>
bool has_any(std::string_view hay, const std::array<std::string_view, N>& needles) {
    return std::ranges::any_of(needles, [hay](std::string_view n) { return has(hay, n); });
}

// Matches do not overlap, since each search resumes behind the last match: "$$$" holds "$$" once.
// The needle must not be empty, because the position would then stay where it is and the loop
// would not end.
std::size_t count(std::string_view hay, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
    return n;
}

// Finds "eval" in any spelling other than plain lower case, followed at once by a blank, an
// opening parenthesis or a slash. "Evaluate(" fails on its fifth byte 'u', and the plain spelling
// is left to the substring needles of the caller.
bool eval_case_variant(std::string_view c) {
    // Only the ASCII letters are folded, so the result does not depend on the locale: 'E' is 69
    // and becomes 101, which is 'e'.
    const auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch; };
    // Five bytes must remain, four for the word and one for what follows it, so c[p + 4] stays in
    // range. An "Eval" that ends the content is therefore not counted, and contents under five
    // bytes skip the loop.
    for (std::size_t p = 0; p + 5 <= c.size(); ++p) {
        const auto word = c.substr(p, 4);
        const bool spelt =
            lower(word[0]) == 'e' && lower(word[1]) == 'v' && lower(word[2]) == 'a' && lower(word[3]) == 'l';
        if (spelt && word != "eval" && (c[p + 4] == ' ' || c[p + 4] == '(' || c[p + 4] == '/')) return true;
    }
    return false;
}

// `c` is the content, `f` (maybe empty) the text whose needles count as well; sizes
// and counts are the content's.
bool judged_with(std::string_view c, std::string_view f) {
    // Sizes are compared with a strict "less than", so 102399 bytes is small and 102400 is already
    // large.
    constexpr std::size_t large = 102400;
    // An empty `f` is skipped, so content judged alone is tested once and gets nothing from the
    // second text.
    const auto in_either = [&](auto test) { return test(c) || (!f.empty() && test(f)); };
    // Folds over its arguments with "or": one needle in one of the two texts is enough, and the
    // search ends with the first hit.
    const auto has_in = [&](auto... needles) { return ((has(c, needles) || (!f.empty() && has(f, needles))) || ...); };
    // Evidence that code is run from data, taken from either text. The needles with a parenthesis
    // are exact lower-case spellings, whereas create_function counts without one, so a bare
    // mention of the name is enough.
    const bool dynamic = has_in("eval("sv, "eval ("sv, "eval/*"sv) || in_either(eval_case_variant) ||
                         has_in("assert("sv, "assert_options("sv, "create_function"sv) ||
                         in_either(scanner::has_callback_sink);
    // The idioms over the needles of both texts: each needs a needle of one group and
    // one of another, which may come from either text.
    const std::string joined = f.empty() ? std::string() : std::string(c) + "\x01" + std::string(f);
    // `both` only views `joined`, which is declared first and so outlives it. The \x01 byte
    // between the texts keeps a needle from forming across the seam, such as "ev" ending one text
    // and "al(" starting the other.
    const std::string_view both = f.empty() ? c : std::string_view(joined);
    if (!dynamic) {
        // Without direct evidence an idiom can still carry the content to the later stages. The
        // replace idiom needs its name in one of the texts and the modifier found in one of them;
        // the last four detectors see both texts joined, so their halves may be spread over the
        // two.
        const bool idiom = in_either(scanner::has_case_insensitive_create_function) ||
                           (has_in("preg_replace"sv) && in_either(scanner::has_preg_replace_e)) ||
                           scanner::has_sourcecop_pattern(both) || scanner::has_dropper_pattern(both) ||
                           scanner::has_string_built_eval(both) || scanner::has_concat_function_call(both);
        // The last chance for content with neither dynamic code nor an idiom: 50 chr calls or 50
        // hex escapes, counted separately, so 49 of one and 49 of the other are not enough. Large
        // content does not qualify however many it has.
        if (!idiom) return c.size() < large && (count(c, "chr(") >= 50 || count(c, "\\x") >= 50);
    }
    // Small content with at most 30 functions is flagged here without needing a decoder. From the
    // 31st function on it is treated like large content and has to pass the stages below.
    if (c.size() < large && count(c, "function ") < 31) return true;
    // Either list gives a hit with a single needle. Several of them are common in ordinary code,
    // so this only lets the content through to the weighing below and does not flag it.
    const bool decoders =
        has_in("base64_decode"sv, "gzinflate"sv, "gzuncompress"sv, "str_rot13"sv, "str_replace"sv,
               "create_function"sv) ||
        has_in("chr("sv, "pack("sv, "preg_replace"sv, "strrev("sv, "convert_uudecode"sv, "\\x"sv, "\\1"sv,
               "call_user_func"sv, "${"sv, "$$"sv, "array_map"sv, "rawurldecode"sv, "urldecode("sv,
               "array_filter"sv, "hex2bin"sv, "implode"sv, "substr("sv);
    if (!decoders) return false;
    // These three idioms decide at once, so they must stand before the line-feed and function
    // limits: a large file with a dropper is flagged even with 6000 lines. The concatenated-call
    // idiom is not among them and goes on to the limits.
    if (scanner::has_sourcecop_pattern(both) || scanner::has_dropper_pattern(both) ||
        scanner::has_string_built_eval(both)) {
        return true;
    }
    // Counted in the content itself, not in the folded text, which may have lost its comment
    // lines. Exactly 5000 line feeds still pass.
    if (std::ranges::count(c, '\n') > 5000) return false;
    const std::size_t functions = count(c, "function ");
    // Only large content can stop here, as small content with this few functions has already
    // returned above.
    if (functions <= 30) return true;
    if (functions <= 100) {
        // Sixteen needles, each worth one point however often it occurs, and five points flag the
        // content. Needles may overlap: one "rawurldecode(" earns two points, as it also contains
        // "urldecode(". Beyond 100 functions the score is not consulted.
        const auto score = std::array{"base64_decode"sv, "gzinflate"sv,  "gzuncompress"sv,     "str_rot13"sv,
                                      "str_replace"sv,   "chr("sv,       "pack("sv,            "strrev("sv,
                                      "convert_uudecode"sv, "\\x"sv,   "call_user_func"sv,   "${"sv,
                                      "$$"sv,            "urldecode("sv, "hex2bin"sv,          "rawurldecode"sv};
        if (std::ranges::count_if(score, [&](std::string_view n) { return has_in(n); }) >= 5) return true;
    }
    // What remains is content with over 100 functions or with too low a score. Each text is cut to
    // its own tail, and the eval and the decoder must both lie in the tail of the same text.
    return in_either([](std::string_view t) {
        // The quarter takes over once a text exceeds 131072 bytes. 50000 bytes give a tail of
        // 32768, since a quarter would be 12500, and 200000 bytes give 50000.
        const std::size_t tail_len = std::max<std::size_t>(32768, t.size() / 4);
        const auto tail = t.size() <= tail_len ? t : t.substr(t.size() - tail_len);
        // Narrower than the test for dynamic code: other letter cases, an eval followed by a
        // comment, and assert do not count here.
        return (has(tail, "eval(") || has(tail, "eval (")) &&
               has_any(tail, std::array{"base64_decode"sv, "gzinflate"sv, "gzuncompress"sv, "str_rot13"sv});
    });
}

// With the second text empty, `both` is the content itself and no joined copy is built.
bool looks_like_obfuscated_php(std::string_view c) { return judged_with(c, {}); }
// The content on its own first: a folded text's needles can only send it on to the
// weighing of the later stages.
bool looks_like_obfuscated_php(std::string_view c, std::string_view folded) {
    return judged_with(c, {}) || judged_with(c, folded);
}

}  // namespace heuristics_reference

namespace {

using Predicate = bool (*)(std::string_view);

// One row of a table. The content is an owning string because some rows hold NUL bytes, which a C
// string would cut short.
struct PredicateCase {
    std::string label;
    std::string content;
    bool expected;
};

// Uses non-fatal checks, so one run reports each wrong row, with the label in the trace to name
// it. The Predicate type also selects the one-argument overload where a function has several.
void expect_cases(Predicate predicate, const std::vector<PredicateCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(predicate(c.content), c.expected);
    }
}

// Zero copies give an empty string.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out.append(piece);
    return out;
}

// `content` padded with 'a' (no needle contains it alone) to exactly `size` bytes.
std::string padded_to(std::string content, std::size_t size) {
    // resize also cuts, so the content passed in must not be longer than `size`, or needles at its
    // end would be lost.
    content.resize(size, 'a');
    return content;
}

// Has to equal the model's `large`: the rows at LARGE - 1 and LARGE are meant to fall on the two
// sides of that limit.
constexpr std::size_t LARGE = 102400;

// Guards the length arithmetic of the detectors: with no bytes at all, a bound computed by
// subtracting a needle's length from the size would wrap around.
TEST(Heuristics, EmptyContentIsNeverFlagged) {
    const std::vector<std::pair<std::string, Predicate>> all = {
        {"looks_like_obfuscated_php", &scanner::looks_like_obfuscated_php},
        {"is_ioncube_or_binary", &scanner::is_ioncube_or_binary},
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

// With so few functions and bytes, one sign of dynamic code is enough for a flag, so these rows
// test the recognition of that sign. The negative ones are near misses: "Evaluate(" goes on with a
// letter, 'Eval' is followed by a quote, and the last "Eval" has no byte after it.
TEST(LooksLikeObfuscatedPhp, SmallContents) {
    expect_cases(&scanner::looks_like_obfuscated_php,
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

// None of the chr and escape rows holds dynamic code, so the count alone decides: 50 flags and 49
// does not. At 102400 bytes the 60 chr calls stop counting, while the dropper in the last row is
// still found, because idioms have no size limit.
TEST(LooksLikeObfuscatedPhp, EscapeCountsWithoutDynamicCode) {
    expect_cases(&scanner::looks_like_obfuscated_php,
                 {
                     {"50 chr calls", "<?php " + repeat("chr(65).", 50), true},
                     {"49 chr calls", "<?php " + repeat("chr(65).", 49), false},
                     {"50 hex escapes", "<?php \"" + repeat("\\x41", 50) + "\";", true},
                     {"49 hex escapes", "<?php \"" + repeat("\\x41", 49) + "\";", false},
                     {"chr calls just under the size limit", padded_to("<?php " + repeat("chr(1)", 60), LARGE - 1),
                      true},
                     {"chr calls at the size limit", padded_to("<?php " + repeat("chr(1)", 60), LARGE), false},
                     {"large with a detector", padded_to("<?php file_put_contents($f, base64_decode($d));", LARGE),
                      true},
                 });
}

TEST(LooksLikeObfuscatedPhp, LibrariesAndLineFeeds) {
    // Each generated line holds "function " once, so `functions` is exactly the number the scanner
    // counts, and the line contains no decoder needle that could change the result.
    const auto library = [](std::size_t functions, std::string_view tail) {
        return "<?php\n" + repeat("function f() { return 1; }\n", functions) + std::string(tail);
    };
    // Supplies both an eval and a decoder, so the padded rows reach the line-feed limit and that
    // limit alone decides. The padding adds no functions, hence 5000 line feeds end in a flag.
    const std::string decoders = "eval($a); base64_decode($b);";
    expect_cases(&scanner::looks_like_obfuscated_php,
                 {
                     {"30 functions with eval", library(30, "eval($code);\n"), true},
                     {"31 functions with eval, no decoder", library(31, "eval($code);\n"), false},
                     {"large, decoders, 5001 line feeds", padded_to("<?php " + decoders + repeat("\n", 5001), LARGE),
                      false},
                     {"large, decoders, 5000 line feeds", padded_to("<?php " + decoders + repeat("\n", 5000), LARGE),
                      true},
                 });
}

TEST(LooksLikeObfuscatedPhp, ScoreAndTail) {
    // assert( gives dynamic code without feeding the tail test, which needs eval.
    const auto with_functions = [](std::size_t n, std::string_view extra) {
        // The functions take the content past the 30 that would flag it at once, and `extra` then
        // has to earn the flag by score or by tail.
        return "<?php assert($x);\n" + repeat("function f() {}\n", n) + std::string(extra);
    };
    // Four needles of the score, one point each, which hex2bin below raises to five. With 101
    // functions the same five fail, since the score applies up to 100 and the text has no eval for
    // the tail test.
    const std::string four = "str_replace chr( pack( strrev(";
    const std::string five = four + " hex2bin";
    expect_cases(&scanner::looks_like_obfuscated_php,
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
    // 31 functions keep even the 50000-byte contents from being flagged early. The payload scores
    // one point of the five needed, so its position is the only thing left to decide.
    const std::string head = "<?php\n" + repeat("function f() {}\n", 31);
    const std::string payload = "eval(base64_decode($x));";
    // The payload starts `from_end` bytes before the end of a `total`-byte content.
    const auto place = [&](std::size_t total, std::size_t from_end) {
        // Padding first up to the start of the payload and then up to the total puts it exactly
        // `from_end` bytes before the end. The head is about 500 bytes and the smallest start is
        // 10000, so the first resize does not cut it.
        std::string s = head;
        s.resize(total - from_end, 'a');
        s += payload;
        s.resize(total, 'a');
        return s;
    };
    // For 50000 bytes the tail is 32768, which takes in 30000 and leaves out 40000. For 200000
    // bytes it is 50000, so 40000 is inside although it lies beyond the fixed size, and 60000 is
    // outside.
    expect_cases(&scanner::looks_like_obfuscated_php,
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
    // Whole needles stand beside fragments, so joining can complete a needle that neither piece
    // held: "evaL" followed by "(" becomes a call in another spelling, and "function" followed by
    // a blank becomes one more counted function.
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
        // Sinks named to the functions that call them back.
        "call_user_func(", "array_filter($a, ", "usort(", "'assert'", "\"Assert\"", "'\\eval'", "'create_function'",
        "'asser", "\"CR", ",", ")", "*/", "/*",
    };
    // Fixed seed, and a plain modulo below in place of a standard distribution, whose results
    // differ between libraries. A failing round can thus be repeated elsewhere.
    std::mt19937 rng(20261215);
    // Gives 0 to n - 1, and n must not be zero. The slight bias of the modulo does not matter for
    // choosing test pieces.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    for (int round = 0; round < 2000; ++round) {
        std::string content;
        // Half of the rounds stay at no more than three pieces, where a single needle decides; the
        // others take up to 39, where needles interact. Zero pieces, and so empty content, can
        // occur too.
        const std::size_t parts = pick(2) == 0 ? pick(4) : pick(40);
        for (std::size_t i = 0; i < parts; ++i) content += pieces[pick(pieces.size())];
        // Eight of the twelve values push the content to a limit and the other four leave it as it
        // is.
        switch (pick(12)) {
            // 28 to 33 functions, on both sides of the step from 30 to 31.
            case 0: content = repeat("function ", 28 + pick(6)) + content; break;
            // 98 to 103 functions, around the point above 100 where the score no longer applies.
            case 1: content += repeat("function f() {}\n", 98 + pick(6)); break;
            // 48 to 51 chr calls, and the same for hex escapes in the next case, on both sides of
            // 50. Pieces drawn earlier may add a few more.
            case 2: content = repeat("chr(1).", 48 + pick(4)) + content; break;
            case 3: content += repeat("\\x41", 48 + pick(4)); break;
            // Sizes from two bytes below the limit to one above it, so that small and large both
            // occur.
            case 4: content = padded_to(content, LARGE - 2 + pick(4)); break;
            // At least 5001 line feeds in content that is already large, which rules out a flag
            // unless one of the three strong idioms is present.
            case 5: content = padded_to(content + repeat("\n", 5001), LARGE + pick(2)); break;
            // A library with dynamic code: the decoder needles decide.
            case 6: content = repeat("function f() {}\n", 31 + pick(3)) + "eval(" + content; break;
            // Too large to count functions, so a decoder needle at its very end decides.
            case 7: content = padded_to("<?php eval(" + content, LARGE) + pieces[pick(pieces.size())]; break;
            default: break;
        }
        if (pick(4) == 0) content += pieces[pick(pieces.size())];  // a needle ending the content
        SCOPED_TRACE(content.size() > 400 ? content.substr(0, 400) + "..." : content);
        // Fatal checks, so the test stops at the first content that differs and does not fill the
        // log with rounds failing for the same reason.
        ASSERT_EQ(scanner::looks_like_obfuscated_php(content),
                  heuristics_reference::looks_like_obfuscated_php(content));
        // The portable form is asked for by name, so it runs whatever form the public call uses.
        ASSERT_EQ(obfuscation_pass::looks_like_obfuscated_php(content, obfuscation_pass::Form::Portable),
                  heuristics_reference::looks_like_obfuscated_php(content));
    }
}

// Both forms of the pass against the plain form, the content shown on a mismatch.
void expect_forms_agree(const std::string& content) {
    // The plain answer is computed once per content and serves both forms, which is the larger
    // part of the work on long inputs.
    const bool expected = heuristics_reference::looks_like_obfuscated_php(content);
    for (const auto form : {obfuscation_pass::Form::Best, obfuscation_pass::Form::Portable}) {
        if (obfuscation_pass::looks_like_obfuscated_php(content, form) != expected) {
            // Non-fatal, so a content that breaks both forms reports both. PrintToString escapes
            // NUL and high bytes, which would otherwise be lost or unreadable in the log.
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
    // The context holds all but the deciding needle, so a pass that misses or miscounts that one
    // needle gives a different answer.
    struct EdgeGroup {
        std::string context;
        std::vector<std::string> needles;
    };
    // One more "function " makes 31. After "assert(" this turns the answer from flagged to not
    // flagged, because 30 functions pass at once and 31 need a decoder. In the next group the
    // context already has 31 functions and four points, and the needle adds the fifth.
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
        {"<?php call_user_func(", {"'assert')", "\"ASSERT\",", "'\\\\eval',", "\"Create_Function\")"}},
    };
    // The second filler needs its explicit length, as a string built from the bare literal would
    // end at the leading NUL. The third is made of starts of needles, so a test of the first bytes
    // alone meets many false candidates.
    const std::vector<std::string> fillers = {"a", std::string("\0\xff\x80", 3), "ev$t'erarrstr.=\"e\\ fu"};
    // Places in the 70-byte window: its start, both sides of the edge at 32 and the
    // last positions, which come after the last whole block.
    std::vector<std::size_t> places = {0, 1, 2};
    // From four bytes before the edge at 32 to three after it, so short needles lie before, across
    // and behind the edge.
    for (std::size_t at = 28; at <= 35; ++at) places.push_back(at);
    // Starts close to the end of the window. At 70 the needle begins right behind the last byte,
    // so the shortened content lacks it and the longer one has it.
    for (std::size_t at = 60; at <= 70; ++at) places.push_back(at);
    for (const auto& [context, needles] : groups) {
        // The window starts at a block edge whatever the context.
        std::string head = context;
        // Rounds up to a multiple of 64, and so of 32: 49 chr calls are 196 bytes and become 256,
        // while an empty context stays empty. The padding is blanks.
        head.resize((context.size() + 63) / 64 * 64, ' ');
        for (const auto& filler : fillers) {
            for (const auto& needle : needles) {
                for (const std::size_t at : places) {
                    // The number of copies yields more than 80 bytes for each filler, before the
                    // cut to 70: the three-byte filler gives 27 copies, or 81 bytes.
                    std::string window = repeat(filler, 80 / filler.size() + 1).substr(0, 70);
                    // Overwrites as many bytes as the needle has, so the window stays at 70 bytes
                    // unless the needle runs past its end and lengthens it. 70 is the highest
                    // start allowed, because replace throws for a position beyond the size.
                    window.replace(at, needle.size(), needle);
                    // Ending the content, cut off mid-needle past byte 70, then followed by more.
                    expect_forms_agree(head + window.substr(0, 70));
                    // Now the needle is followed by more bytes, and the context stands on both
                    // sides of it, so the halves of an idiom are met in either order.
                    expect_forms_agree(head + window + context);
                    // One mismatch tends to repeat over many places and fillers, so the test ends
                    // after the first content that fails.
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
            // Blanks shift the pair over the edge at 32: "eval(" placed at 30 occupies bytes 30 to
            // 34, two in the first block and three in the next.
            for (std::size_t at = 26; at <= 34; ++at) {
                std::string content(at, ' ');
                content += first + second;
                expect_forms_agree(content);
                // Prefixes of every third length, which end the content inside a needle as well as
                // between the two. They must not be read as if the missing bytes were there.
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
    // GTEST_SKIP returns from the test, so the null pointer is not used further down. A variable
    // that is set but empty counts as not set.
    if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "MALVEX_OBFUSCATION_CORPUS is not set";
    namespace fs = std::filesystem;
    std::size_t files = 0;
    std::size_t flagged = 0;
    std::error_code ec;
    // The error_code overloads keep an unreadable directory from throwing. The error ends the loop
    // instead and is reported after it.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // When the size cannot be read, file_size returns the largest value of its type, so such a
        // file is skipped as too big. The next increment sets `ec` anew, and a failure on one
        // entry does not end the walk.
        if (!it->is_regular_file(ec) || it->file_size(ec) > (1U << 20)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        // Stream-buffer iterators copy the raw bytes, white space included, and binary mode
        // prevents line-end translation, so counts and positions are those on disk.
        const std::string content(std::istreambuf_iterator<char>(in), {});
        SCOPED_TRACE(it->path().string());
        const bool expected = heuristics_reference::looks_like_obfuscated_php(content);
        ASSERT_EQ(obfuscation_pass::looks_like_obfuscated_php(content, obfuscation_pass::Form::Best), expected);
        ASSERT_EQ(obfuscation_pass::looks_like_obfuscated_php(content, obfuscation_pass::Form::Portable), expected);
        ++files;
        if (expected) ++flagged;
    }
    // A walk cut short by an error has to fail, as otherwise agreement on part of the tree would
    // pass for agreement on all of it.
    ASSERT_FALSE(ec) << ec.message();
    // The totals show whether the run meant anything: no files, or none flagged, would agree
    // trivially.
    std::printf("%zu files, %zu flagged\n", files, flagged);
}

// The marker names count in exact spellings, hence the "ionCube" row. The other rows fix the share
// of control bytes: it is taken over the first 2048 bytes, tab, line feed and carriage return do
// not count, and it must exceed ten percent. After 1800 letters 248 control bytes fall in the
// sample, about 12 percent. An open tag "<?php" or "<? " overrules the share even behind the
// sample, but "<?=" does not.
TEST(IsIoncubeOrBinary, EncoderMarkersAndControlBytes) {
    const std::string ctl(100, '\x01');
    expect_cases(&scanner::is_ioncube_or_binary,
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

// The all lower-case name belongs to the ordinary needle search and must not match here, nor may
// it stop the search: in the fourth row the mixed spelling comes after it. A name that ends
// exactly with the content still counts, while one byte less does not.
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
    // The two rows built on this length measure the window of 200 bytes from the start of the
    // name. With 185 blanks the slash is at offset 198 and the 'e' at 199, just inside; one more
    // blank puts the 'e' at 200, outside. The last row shows that a later call gets a window of
    // its own.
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

// Both halves are required, in either order and without any link between them. gzuncompress is not
// a decoder for this idiom, though it is one for the string-built names tested below.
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

// The quote and the underscore after $GLOBALS are part of the needle. A blank inside the
// parenthesis is accepted only after the capitalised Array, so the fourth row must stay false.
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

// A name piece and a decoder are both needed. The appended pieces match with exactly one blank
// before the quote, and the literals "as" and "rt" count only as a pair.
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

// The pieces must touch the dot. 'ev'.'al' is enough by itself, whereas the shorter beginnings
// need their ending elsewhere in the text: "ction" for the cr pieces and a quoted al for 'e'.'v'.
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

// A code sink named in a string counts as a call of it where a function that calls
// back its argument by name receives it in its callback's place.
TEST(HasCallbackSink, SinkNamesInTheCallbackPlace) {
    // An argument of more than 9000 bytes before the sink, so that looking back from the sink does
    // not reach the name of the function. The row expects a flag all the same.
    const std::string long_argument = "array('" + std::string(9000, 'x') + "')";
    // 65 quoted sinks, none in a callback's place, are flagged for their number. The row with 64
    // removes the last 13 bytes, a ten-byte entry and the closing "0);", and puts the closing
    // back. Changing the text of an entry means changing that 13.
    const std::string sinks_in_a_list = [] {
        std::string list = "$names = array(";
        for (int i = 0; i < 65; ++i) list += "'assert', ";
        return list + "0);";
    }();
    // 65 decoded values, none of them called, and again the number decides. A line has 24 bytes,
    // so the row that removes 25 drops the last line and the line feed before it, leaving 64
    // calls.
    const std::string decoded_values = [] {
        std::string code;
        for (int i = 0; i < 65; ++i) code += "$v = base64_decode($x);\n";
        return code;
    }();
    // The place matters as much as the name: call_user_func takes its callback first, usort and
    // array_filter second. The sink must be the whole argument, so 'assert' . $y does not count. A
    // sink or decoded value assigned to a variable counts once that same variable is called, which
    // is why $fn after $f, or a method call on $s, stays false.
    expect_cases(&scanner::has_callback_sink,
                 {
                     {"call_user_func", "call_user_func('assert', base64_decode($x));", true},
                     {"call_user_func_array", "call_user_func_array(\"assert\", array($x));", true},
                     {"array_map", "array_map('assert', array($x));", true},
                     {"array_filter", "array_filter(array($x), 'assert');", true},
                     {"usort", "usort($a, 'create_function');", true},
                     {"uasort", "uasort($a, 'assert');", true},
                     {"array_walk", "array_walk($a, 'assert');", true},
                     {"preg_replace_callback", "preg_replace_callback('/.+/', 'assert', $x);", true},
                     {"register_shutdown_function", "register_shutdown_function('assert', $x);", true},
                     {"set_error_handler", "set_error_handler('eval');", true},
                     {"ob_start", "ob_start('assert');", true},
                     {"any letter case", "CALL_USER_FUNC('AsSeRt', $x);", true},
                     {"global namespace", "call_user_func('\\assert', $x);", true},
                     {"escaped global namespace", "call_user_func(\"\\\\assert\", $x);", true},
                     {"blanks and comments", "call_user_func ( /* a */ 'assert' /* b */ , $x);", true},
                     {"earlier argument with calls and strings",
                      "array_filter(array(base64_decode('YQ=='), \"b)\", 'c\\'d'), 'assert');", true},
                     {"earlier argument past the look-back", "array_filter(" + long_argument + ", 'assert');", true},
                     {"many quoted sinks", sinks_in_a_list, true},
                     {"a harmless callback", "array_map('strtolower', $a);", false},
                     {"the sink in another place", "array_filter('assert', $a);", false},
                     {"a third argument", "usort($a, $b, 'assert');", false},
                     {"not a callback-taking function", "function_exists('assert');", false},
                     {"a plain string", "$x = 'assert';", false},
                     {"another name", "call_user_func('assertion', $x);", false},
                     {"part of an argument", "call_user_func('assert' . $y, $x);", false},
                     {"unclosed quote", "call_user_func('assert, $x);", false},
                     {"mismatched quotes", "call_user_func('assert\", $x);", false},
                     {"a variable named like the function", "$call_user_func('assert', $x);", false},
                     {"an array literal", "call_user_func(['assert', 'x']);", false},
                     {"64 quoted sinks", sinks_in_a_list.substr(0, sinks_in_a_list.size() - 13) + "0);", false},
                     // Commands are called through strings as code is.
                     {"a command as a callback", "call_user_func('system', $_GET['c']);", true},
                     {"array_reduce", "array_reduce($a, 'passthru');", true},
                     {"filter_var's callback", "filter_var($c, FILTER_CALLBACK, ['options' => 'system']);", true},
                     {"filter_var's callback, double quotes", "filter_var($c, 1024, array(\"options\"=>\"Exec\"));",
                      true},
                     {"a harmless filter callback", "filter_var($c, FILTER_CALLBACK, ['options' => 'trim']);", false},
                     {"another key", "$o = ['choices' => 'system'];", false},
                     {"called as a string", "'system'($_GET['c']);", true},
                     {"called in parentheses", "$x = ('shell_exec')($_GET['c']);", true},
                     {"called in parentheses after the open tag", "<?php ('system')($_GET['c']);", true},
                     {"an argument, then a call", "f('system')($x);", false},
                     {"a test of the name", "if (function_exists('exec')) { exec_it($x); }", false},
                     {"a list of names", "in_array('popen', $disabled);", false},
                     {"assigned, then called", "$f = 'system'; $f($_GET['c']);", true},
                     {"assigned, then called after blanks", "$run = \"proc_open\";\n$x = $run ($c, $d, $p);", true},
                     {"appended, then called", "$f = 'sys'; $f .= 'system'; $f($c);", true},
                     {"assigned, never called", "$f = 'system'; echo $f;", false},
                     {"assigned, another variable called", "$f = 'system'; $fn($c);", false},
                     {"compared, then called", "if ($f == 'system') { $f($c); }", false},
                     {"a decoded name, then called", "$s = base64_decode('c3lzdGVt'); $s($_GET['c']);", true},
                     {"a rotated name, then called", "$s=str_rot13('flfgrz');\n$s($c);", true},
                     {"a decoded value, never called", "$s = base64_decode($x); echo strlen($s);", false},
                     {"a decoded value, called another way", "$s = base64_decode($x); $s->run($c);", false},
                     {"many decoder calls", decoded_values, true},
                     {"64 decoder calls", decoded_values.substr(0, decoded_values.size() - 25), false},
                 });
    // As dynamic code to the obfuscation test.
    for (const std::string_view content :
         {"<?php call_user_func('assert', base64_decode('ZWNobyAxOw=='));",
          "<?php usort($a = array(base64_decode('ZWNobyAxOw=='), '1'), 'assert');"}) {
        // In both contents the name is followed by a quote and not by a parenthesis, so the
        // "assert(" needle does not match and only the callback detector can supply the dynamic
        // code.
        SCOPED_TRACE(content);
        EXPECT_TRUE(scanner::looks_like_obfuscated_php(content));
        for (const auto form : {obfuscation_pass::Form::Best, obfuscation_pass::Form::Portable}) {
            EXPECT_TRUE(obfuscation_pass::looks_like_obfuscated_php(content, form));
        }
    }
}

// The needles of the normalised view (string concatenations joined, comments out)
// count beside the content's own; the content's size, line feeds and counts decide
// the rest.
TEST(LooksLikeObfuscatedPhp, FoldedViewLendsItsNeedles) {
    // Fills with whole lines to at least 4096 bytes over the limit and puts the code last, so the
    // result is large and the code also lies in the tail.
    const auto large = [](std::string code, std::string_view line) {
        std::string s = "<?php\n";
        while (s.size() < LARGE + 4096) s += line;
        return s + code;
    };
    // 38 bytes, so about 2800 lines fill the content and stay below the 5000 line feeds. The
    // three-byte "//" line used in the fourth row needs over 35000 for the same size and exceeds
    // them.
    const std::string comment_line = "// one line of an ordinary, long file\n";
    // Has a plain eval but no complete decoder name. Alone, the large content stops at the decoder
    // stage; with the concatenations joined, base64_decode and gzinflate appear and carry it
    // further.
    const std::string pieces = "$a='ba'.'se'.'64_d'.'ecode'; $b='gz'.'inf'.'late'; eval('?>'.$b($a('s7EvyChQ')));\n";
    struct Case {
        std::string label;
        std::string content;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"decoder names in pieces", large(pieces, comment_line), true},
        {"a sink name in pieces", "<?php call_user_func('ass'.'ert', $_POST['x']);", true},
        {"eval behind a comment", "<?php eval /* x */ ($_POST['x']);", true},
        // Folded away, the comment lines still count as the content's line feeds.
        {"decoder names in pieces, too many lines", large(pieces, "//\n"), false},
        {"nothing built", "<?php $a = 'base' . $b; echo $a;", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The same arguments as in the generated test below, so both tests judge the same kind of
        // view.
        const std::string folded = scanner::normalize_content_with_hints(c.content, false, true, false);
        EXPECT_EQ(scanner::looks_like_obfuscated_php(c.content, folded), c.expected) << folded.substr(0, 300);
        EXPECT_EQ(heuristics_reference::looks_like_obfuscated_php(c.content, folded), c.expected);
        for (const auto form : {obfuscation_pass::Form::Best, obfuscation_pass::Form::Portable}) {
            EXPECT_EQ(obfuscation_pass::looks_like_obfuscated_php(c.content, folded, form), c.expected);
        }
        // The content alone does not tell.
        if (c.expected) {
            // Shows that the flag really comes from the folded text. A row whose content were
            // flagged by itself would pass above without testing the second argument.
            EXPECT_FALSE(scanner::looks_like_obfuscated_php(c.content));
        }
        // No folded text, or one that is the content: the content's own answer.
        EXPECT_EQ(scanner::looks_like_obfuscated_php(c.content, ""), scanner::looks_like_obfuscated_php(c.content));
        // The same text given twice must not count twice, for instance in the 50 chr calls or the
        // 31 functions.
        EXPECT_EQ(scanner::looks_like_obfuscated_php(c.content, c.content),
                  scanner::looks_like_obfuscated_php(c.content));
    }
}

// Generated contents and their normalised views: both forms as the plain form.
TEST(LooksLikeObfuscatedPhp, FoldedFormsAgreeWithThePlainForm) {
    // Mostly names split by concatenation, with a comment and a lone quote. The quote can open a
    // string that swallows the following pieces, so the normalised view and the content may differ
    // in more than the joined names.
    const std::vector<std::string> pieces = {
        "eval", "(", "'ev'.'al'", "'ba'.'se'.'64_decode'", "'gz' . 'inflate'", "base64_decode", "/* c */", "\n",
        "'ass'.'ert'", "call_user_func(", ", ", ")", "function ", "'fw'.'rite'", "file_put_contents", "$x", ";",
        "\"\\x41\"", "chr(65).", "'pre'.'g_replace'", "('/a/'.'e', ", "str_rot13", " . ", "'",
    };
    std::mt19937 rng(20261216);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    for (int round = 0; round < 800; ++round) {
        std::string content = "<?php ";
        const std::size_t parts = 1 + pick(30);
        for (std::size_t i = 0; i < parts; ++i) content += pieces[pick(pieces.size())];
        // Two of the six values add a limit: 31 to 33 functions, where small content is no longer
        // flagged at once, or a large size with about 10 or over 5000 line feeds, on either side
        // of that limit.
        switch (pick(6)) {
            case 0: content = repeat("function f() {}\n", 31 + pick(3)) + content; break;
            case 1: content = padded_to(content + repeat("\n", pick(2) == 0 ? 10 : 5001), LARGE + pick(2)); break;
            default: break;
        }
        // Made after the padding and the added functions, so the view belongs to the final
        // content. An earlier one would lack them.
        const std::string folded = scanner::normalize_content_with_hints(content, false, true, false);
        SCOPED_TRACE(content.size() > 400 ? content.substr(0, 400) + "..." : content);
        const bool expected = heuristics_reference::looks_like_obfuscated_php(content, folded);
        // The public call and the portable form are held to one precomputed answer, and the first
        // difference ends the test.
        ASSERT_EQ(scanner::looks_like_obfuscated_php(content, folded), expected) << folded.substr(0, 400);
        ASSERT_EQ(obfuscation_pass::looks_like_obfuscated_php(content, folded, obfuscation_pass::Form::Portable),
                  expected);
    }
}

}  // namespace
