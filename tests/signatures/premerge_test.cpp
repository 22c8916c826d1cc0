/*
 * Runs the signature loader, the compiler and the built-in signature set through their public
 * calls and checks the resulting lists, log lines and match verdicts. The pre-merge tests compile
 * small patterns whose names equal their text, let premerge_by_mode change a database in place,
 * then read the order back from the names. The built-in tests take a new database from builtin(),
 * check its sizes and metadata, and match selected entries by index against PHP, HTML and
 * JavaScript snippets. Those indexes tie the tests to the order of the built-in lists. The last
 * test covers batch compilation when one pattern is invalid.
 */
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "prefilter/literal_extractor.hpp"
#include "signatures/compiler.hpp"
#include "signatures/loader.hpp"
#include "support/log_capture.hpp"
#include "support/signature_match.hpp"
#include "utils/digest.hpp"

namespace {

using signatures::compiler::compile_patterns_with_ids;
using signatures::compiler::compile_signature_with_id;
using signatures::compiler::CompiledSignature;
using signatures::loader::SignatureDatabase;
using signatures::loader::SignatureList;

// A signature named after its pattern text, so list order can be read off the names.
CompiledSignature sig(std::string_view pattern, std::uint8_t category = 0) {
    // The pattern is passed twice, first as the text to compile and then as the name, and its
    // CRC-32 becomes the id. Later checks can therefore recompute the id from the pattern alone.
    auto compiled = compile_signature_with_id(pattern, utils::crc32(pattern), pattern, category);
    EXPECT_TRUE(compiled.has_value()) << pattern;
    // A failed compile is already recorded by the expectation above. Returning a default signature
    // lets the test run on and keeps the list at its intended length, where calling value() would
    // throw.
    return compiled.value_or(CompiledSignature{});
}

// Keeps the input order, duplicates included, because the sorting tests depend on knowing the
// order before the merge.
SignatureList sigs(const std::vector<std::string_view>& patterns) {
    SignatureList out;
    for (auto p : patterns) out.push_back(sig(p));
    return out;
}

// Reduces a list to plain strings so that one comparison covers content, length and order, and a
// failure prints readable names.
std::vector<std::string> names(const SignatureList& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.name);
    return out;
}

// Every list out of key order, so both the folding and the sorting show.
SignatureDatabase sample_database() {
    // The flex and js lists use different letters, so a name in a merged list shows where it came
    // from: "~b~" can only be from x_flex_db_she and "~w~" only from x_js_vir_sig. The other lists
    // share "~z~", "~a~" because they are not expected to mix. Adding a letter here means updating
    // the expected lists in the test below.
    SignatureDatabase db;
    db.db_she = sigs({"~z~", "~a~"});
    db.x_db_she = sigs({"~z~", "~a~"});
    db.flex_db_she = sigs({"~m~", "~a~"});
    db.x_flex_db_she = sigs({"~n~", "~b~"});
    db.xx_flex_db_she = sigs({"~o~", "~c~", "~p~"});
    db.except_flex = sigs({"~z~", "~a~"});
    db.adware_sig = sigs({"~z~", "~a~"});
    db.phishing_sig = sigs({"~z~", "~a~"});
    db.js_vir_sig = sigs({"~z~", "~y~"});
    db.x_js_vir_sig = sigs({"~x~", "~w~"});
    db.sus_db = sigs({"~z~", "~a~"});
    db.cron_db = sigs({"~z~", "~a~"});
    return db;
}

using Names = std::vector<std::string>;

// Mode 0 folds nothing, mode 1 folds x_flex_db_she and x_js_vir_sig into their base lists and
// empties xx_flex_db_she without using it, and mode 2 also folds in xx_flex_db_she. The six sorted
// lists are flex_db_she, js_vir_sig and the four checked together in the loop. In mode 0 the
// extended lists keep both their entries and their unsorted order.
TEST(PremergeByMode, FoldsExtendedListsByModeAndSortsSixLists) {
    struct Case {
        std::uint8_t mode;
        bool from_cache;
        Names flex, x_flex, xx_flex, js, x_js;
    };
    // All three flex lists folded and sorted: 2 + 2 + 3 = 7 names. Modes 2 and 7 both expect it,
    // which pins that a mode above 2 behaves like 2.
    const Names all_flex = {"~a~", "~b~", "~c~", "~m~", "~n~", "~o~", "~p~"};
    const std::vector<Case> cases = {
        {0, false, {"~a~", "~m~"}, {"~n~", "~b~"}, {"~o~", "~c~", "~p~"}, {"~y~", "~z~"}, {"~x~", "~w~"}},
        {1, false, {"~a~", "~b~", "~m~", "~n~"}, {}, {}, {"~w~", "~x~", "~y~", "~z~"}, {}},
        {2, false, all_flex, {}, {}, {"~w~", "~x~", "~y~", "~z~"}, {}},
        {7, false, all_flex, {}, {}, {"~w~", "~x~", "~y~", "~z~"}, {}},
        // A cache-built database ends in the same order as a regenerated one.
        {0, true, {"~a~", "~m~"}, {"~n~", "~b~"}, {"~o~", "~c~", "~p~"}, {"~y~", "~z~"}, {"~x~", "~w~"}},
        {1, true, {"~a~", "~b~", "~m~", "~n~"}, {}, {}, {"~w~", "~x~", "~y~", "~z~"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("mode {} from_cache {}", c.mode, c.from_cache));
        // The merge changes the database in place and can empty the extended lists, so a database
        // reused from the previous case would start already folded and sorted.
        SignatureDatabase db = sample_database();
        db.from_cache = c.from_cache;
        // The capture has to exist before the merge runs, or the summary line checked at the end
        // of this case would be missed.
        support::LogCapture log;
        SignatureDatabase::premerge_by_mode(db, c.mode);

        EXPECT_EQ(names(db.flex_db_she), c.flex);
        EXPECT_EQ(names(db.x_flex_db_she), c.x_flex);
        EXPECT_EQ(names(db.xx_flex_db_she), c.xx_flex);
        EXPECT_EQ(names(db.js_vir_sig), c.js);
        EXPECT_EQ(names(db.x_js_vir_sig), c.x_js);
        // These four start as "~z~", "~a~" and must come out reversed in all the cases, since the
        // mode affects folding but not whether they are sorted.
        for (const SignatureList* sorted : {&db.adware_sig, &db.phishing_sig, &db.sus_db, &db.cron_db}) {
            // The parentheses around Names{...} are needed: the preprocessor does not treat braces
            // as grouping, so the comma between the two names would otherwise split the macro
            // argument.
            EXPECT_EQ(names(*sorted), (Names{"~a~", "~z~"}));
        }
        // These lists must keep their load order. They hold the same two names as the sorted ones,
        // so an accidental sort would show up at once.
        for (const SignatureList* untouched : {&db.db_she, &db.x_db_she, &db.except_flex}) {
            EXPECT_EQ(names(*untouched), (Names{"~z~", "~a~"}));
        }
        EXPECT_EQ(db.from_cache, c.from_cache);
        // The logged counts are the sizes after folding. For mode 1 the line reports 4 flex_db_she
        // and 4 js_vir_sig, although each list started with 2.
        EXPECT_NE(log.lines().find(fmt::format(
                      "INFO signatures::loader: Pre-merged patterns for mode {}: {} flex_db_she, {} js_vir_sig "
                      "(from_cache: {})\n",
                      c.mode, c.flex.size(), c.js.size(), c.from_cache)),
                  std::string::npos)
            << log.lines();
    }
}

// Checks the ordering rule on a single list. Entries whose keys are equal must keep their input
// order, so the sort has to be stable: "~b~", "~ABC~", "~abc~", "~Abc~" becomes the three abc
// variants in their original sequence, followed by "~b~".
TEST(PremergeByMode, SortsBySortKeyAndKeepsEqualKeysInOrder) {
    struct Case {
        std::string_view what;
        std::vector<std::string_view> patterns;
        Names expected;
    };
    // The 0x7f case separates unsigned from signed comparison: byte 0xC3 is 195 unsigned and sorts
    // after 'z' at 122, but as a signed char it would be -61 and sort first.
    const std::vector<Case> cases = {
        // Raw bytes would put "ABC" first; the keys ignore case, so the order stays.
        {"case-only difference", {"~abc~", "~ABC~"}, {"~abc~", "~ABC~"}},
        {"equal keys after a larger one",
         {"~b~", "~ABC~", "~abc~", "~Abc~"},
         {"~ABC~", "~abc~", "~Abc~", "~b~"}},
        // Keys compare as unsigned bytes: UTF-8 lead bytes sort after ASCII.
        {"bytes above 0x7f", {"~\xC3\xA9~", "~z~"}, {"~z~", "~\xC3\xA9~"}},
        {"prefix sorts first", {"~abc~i", "~abc~"}, {"~abc~", "~abc~i"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both flag values must give the same order, so a database marked as cached gets no
        // different treatment for equal keys.
        for (bool from_cache : {false, true}) {
            SignatureDatabase db;
            db.flex_db_she = sigs(c.patterns);
            db.from_cache = from_cache;
            // Mode 0 leaves the extended lists out, so the result depends on sorting alone.
            SignatureDatabase::premerge_by_mode(db, 0);
            EXPECT_EQ(names(db.flex_db_she), c.expected) << "from_cache " << from_cache;
        }
    }
}

// Sorting must move a signature as a whole. If the name or pattern moved without its compiled
// code, an entry would report one pattern while matching another.
TEST(PremergeByMode, SortingKeepsSignatureFields) {
    SignatureDatabase db;
    db.sus_db.push_back(sig("~zz~", 4));
    db.sus_db.push_back(sig("~aa~", 4));
    // Before the merge "~aa~" sits at index 1, afterwards at index 0. Saving its code here allows
    // the comparison across that move.
    const auto code = db.sus_db[1].code;
    SignatureDatabase::premerge_by_mode(db, 2);
    // An assertion rather than an expectation, because the lines below index into the list and
    // must not run if an entry was lost.
    ASSERT_EQ(db.sus_db.size(), 2u);
    EXPECT_EQ(db.sus_db[0].pattern, "~aa~");
    EXPECT_EQ(db.sus_db[0].id, utils::crc32("~aa~"));
    EXPECT_EQ(db.sus_db[0].category, 4);
    EXPECT_EQ(db.sus_db[0].code, code);
}

// Formats in UTC, so the result does not depend on the time zone of the machine. gmtime_r writes
// into the local tm instead of a shared static buffer.
std::string utc_date(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{:%Y-%m-%d}", tm);
}

TEST(Builtin, BuildsTheFixedSet) {
    // The clock is read on both sides of the build because UTC midnight may fall between them. The
    // build date then equals one of the two dates, and accepting either keeps the test from
    // failing at the day change.
    const std::time_t before = std::time(nullptr);
    support::LogCapture log;
    const SignatureDatabase db = SignatureDatabase::builtin();
    const std::time_t after = std::time(nullptr);

    EXPECT_EQ(db.flex_db_she.size(), 11u);
    EXPECT_EQ(db.js_vir_sig.size(), 4u);
    EXPECT_EQ(db.phishing_sig.size(), 2u);
    for (std::size_t line = 0; line < signatures::loader::LIST_COUNT; ++line) {
        // The three skipped indexes belong to the lists whose sizes were checked above. The
        // remaining lists must be empty, so a built-in added to another list fails here.
        if (line == 2 || line == 7 || line == 8) continue;
        EXPECT_TRUE(db.list(line).empty()) << line;
    }

    struct Family {
        const SignatureList* list;
        std::uint8_t category;
    };
    // Ties each populated list to its category number: 0 for flex_db_she, 1 for js_vir_sig, 2 for
    // phishing_sig.
    for (const auto& [list, category] : {Family{&db.flex_db_she, 0}, Family{&db.js_vir_sig, 1},
                                        Family{&db.phishing_sig, 2}}) {
        for (const auto& s : *list) {
            SCOPED_TRACE(s.pattern);
            EXPECT_EQ(s.name, "unknown");
            EXPECT_EQ(s.id, utils::crc32(s.pattern));
            EXPECT_EQ(s.category, category);
            EXPECT_TRUE(s.group_ids.empty());
            // The stored pattern is the full delimited text, with the tildes and the trailing i
            // flag, and the id is computed over that whole text.
            EXPECT_TRUE(s.pattern.starts_with('~') && s.pattern.ends_with("~i"));
        }
    }
    EXPECT_EQ(db.flex_db_she[0].pattern, R"x(~\beval\s*\(\s*\$_(POST|GET|REQUEST|COOKIE)~i)x");
    EXPECT_EQ(db.js_vir_sig[2].pattern, R"x(~coin-hive\.com~i)x");
    EXPECT_EQ(db.phishing_sig[1].pattern, R"x(~(?:paypal|bank|secure).*<input[^>]+type\s*=\s*['"]password~i)x");

    EXPECT_EQ(db.version, "builtin");
    // Passes if the date matches either clock reading, and prints the stored date if neither fits.
    EXPECT_TRUE(db.build_date == utc_date(before) || db.build_date == utc_date(after)) << db.build_date;
    EXPECT_TRUE(db.mnemo.empty());
    EXPECT_FALSE(db.from_cache);
    // Slots start at zero and only two are filled, so the comparison also requires the others to
    // be zero. The 2 phishing signatures have no count here.
    std::array<std::size_t, signatures::loader::RAW_COUNT_SLOTS> counts{};
    counts[signatures::loader::RAW_FLEX_DB_SHE] = 11;
    counts[signatures::loader::RAW_JS_VIR_SIG] = 4;
    EXPECT_EQ(db.raw_counts, counts);
    // 15 is 11 flex plus 4 js. The lists hold 17 signatures in total, but the 2 phishing ones are
    // not part of the logged number.
    EXPECT_NE(log.lines().find("INFO signatures::loader: Loaded 15 built-in signatures\n"), std::string::npos)
        << log.lines();
}

using support::matches;

// Spot checks by list and index. The negative subjects differ from a hit in one detail:
// "medieval($_POST)" contains "eval(" but has no word boundary before it, and "coin-hiveXcom"
// fails because the dot in the pattern is escaped.
TEST(Builtin, PatternsMatchWhatTheyName) {
    const SignatureDatabase db = SignatureDatabase::builtin();
    struct Case {
        const SignatureList* list;
        std::size_t index;
        std::string_view subject;
        bool expected;
    };
    // The cases hold pointers into db, so db has to outlive them and its lists must not be
    // replaced while the loop runs.
    const std::vector<Case> cases = {
        {&db.flex_db_she, 0, "<?php eval($_POST['x']);", true},
        {&db.flex_db_she, 0, "<?php EVAL ( $_cookie['x']);", true},
        {&db.flex_db_she, 0, "medieval($_POST)", false},
        {&db.flex_db_she, 1, "eval(base64_decode('aGk='))", true},
        {&db.flex_db_she, 5, R"x(preg_replace("/.*/e", $_GET['c'], '');)x", true},
        {&db.flex_db_she, 6, "shell_exec($cmd)", true},
        {&db.flex_db_she, 6, "shell_exec('ls')", false},
        {&db.flex_db_she, 7, "eval(\"$code\")", true},
        {&db.flex_db_she, 8, "file_put_contents('x.php', $_REQUEST['d'])", true},
        {&db.flex_db_she, 10, "create_function('', $_GET['f'])", true},
        {&db.js_vir_sig, 0, "var miner = new CoinHive.Anonymous('k');", true},
        {&db.js_vir_sig, 0, "coinhiveminer", false},
        {&db.js_vir_sig, 2, "<script src=\"https://coin-hive.com/lib/coinhive.min.js\">", true},
        {&db.js_vir_sig, 2, "coin-hiveXcom", false},
        {&db.js_vir_sig, 3, "document.location = 'http://ads.example/click?id=1'", true},
        {&db.phishing_sig, 0, "<form method=post action=\"/secure/login.php\">", true},
        {&db.phishing_sig, 1, "PayPal <input name=p type='password'>", true},
        // The built-ins carry only the i flag: no dot-all across lines.
        {&db.phishing_sig, 1, "PayPal\n<input name=p type='password'>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        // Stops the test before an out-of-range access if a built-in list becomes shorter than an
        // index used above.
        ASSERT_LT(c.index, c.list->size());
        EXPECT_EQ(matches((*c.list)[c.index], c.subject), c.expected);
    }
}

// The preg_replace signature is about the e modifier, which evaluates the replacement
// as PHP code; a pattern that merely contains the letter e is stock code.
TEST(Builtin, PregReplaceFiresOnTheEModifierOnly) {
    const SignatureDatabase db = SignatureDatabase::builtin();
    ASSERT_GE(db.flex_db_she.size(), 6u);
    const CompiledSignature& preg = db.flex_db_she[5];
    // Confirms that index 5 is still the preg_replace signature. Without this, reordering the
    // built-ins would make the cases below test some other pattern.
    ASSERT_TRUE(preg.pattern.starts_with(R"(~\bpreg_replace)"));
    struct Case {
        std::string_view subject;
        bool fires;
    };
    // The e counts only after the closing delimiter of a pattern in the first argument. In
    // '/a\/e/' the escaped slash does not close the pattern, so e is still pattern text, and in
    // '/x/', '/y/e' the e sits in the replacement. Bracket delimiters close with their partner, as
    // in '{x{2}}e'. The function name ignores case but the modifier does not, so /E is no hit. In
    // an array, one element with the modifier is enough.
    const std::vector<Case> cases = {
        // The e modifier, alone or among others, in any delimiter style.
        {R"x(preg_replace("/.*/e", $_GET['c'], '');)x", true},
        {R"x(preg_replace('/(.*)/ie', '\\1', $x);)x", true},
        {R"x(preg_replace('#(\d+)#e', '$1', $x);)x", true},
        {R"x(preg_replace('~x~sei', $_POST['a'], 'x');)x", true},
        {R"x(PREG_REPLACE ( '{x{2}}e' , $c, 'x');)x", true},
        {R"x(preg_replace('(x)e', $c, 'x');)x", true},
        {R"x(preg_replace('[x]e', $c, 'x');)x", true},
        {R"x(preg_replace('<x>e', $c, 'x');)x", true},
        {R"x(preg_replace('"x"e', $c, 'x');)x", true},
        {R"x(preg_replace('\'x\'e', $c, 'x');)x", true},
        {R"x(preg_replace(' /x/ e ', $c, 'x');)x", true},
        {R"x(preg_replace("/$p/e", $c, 'x');)x", true},
        {R"x(preg_replace('/a\/b/e', $c, 'x');)x", true},
        {R"x(preg_replace("/(<\/?)(\w+)([^>]*>)/e", "'\\1'.strtoupper('\\2').'\\3'", $html);)x", true},
        {R"x(preg_replace(array('/a/', '/b/e'), array('x', $c), $s);)x", true},
        {R"x(preg_replace(['k' => "/b/e"], $c, $s);)x", true},
        {"preg_replace(\n  '/x/e',\n  $c,\n  'x'\n);", true},
        // No e modifier, whatever the pattern holds.
        {R"x(preg_replace('/e/', 'e', $s);)x", false},
        {R"x(preg_replace('/(\d+)e(\d+)/i', '$1E$2', $n);)x", false},
        {R"x(preg_replace('/x/E', $c, 'x');)x", false},
        {R"x(preg_replace('/a\/e/', '', $s);)x", false},
        {R"x(preg_replace('/x/', '/y/e', $s);)x", false},
        {R"x(preg_replace($pattern, 'e', $s);)x", false},
        {R"x(preg_replace('/(\w+)/', '<b>$1</b> here', $s);)x", false},
        {R"x(preg_replace_callback('/x/e', $f, $s);)x", false},
        // Stock code of the usual PHP applications.
        {R"x($key = preg_replace( '/[^a-z0-9_\-]/', '', strtolower( $key ) );)x", false},
        {R"x($text = preg_replace( '@<(script|style)[^>]*?>.*?</\\1>@si', '', $text );)x", false},
        {R"x($s = preg_replace('#<iframe.*?>.*?</iframe>#is', '', $s);)x", false},
        {R"x($title = preg_replace( '/[\r\n\t ]+/', ' ', $title );)x", false},
        {R"x($name = preg_replace( "/[^a-zA-Z0-9\-_\.]/", "", $name );)x", false},
        {R"x($query = preg_replace('@\s+@', ' ', $query);)x", false},
        {R"x($str = preg_replace(array('/\s*[\r\n]+\s*/', '/\s{2,}/'), ' ', $str);)x", false},
        {R"x(return preg_replace( '/^(.*?)(e+)$/', '$1', $s );)x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        EXPECT_EQ(matches(preg, c.subject), c.fires);
    }
    // Long runs that a careless pattern would backtrack over quadratically: each must
    // end in a verdict, not in a matching limit.
    const std::string unclosed_modifiers = "preg_replace('/x/" + std::string(200000, 'e');
    // The 200,000 letters could all be modifiers, but the quote that would end the string never
    // comes, so the verdict is no match.
    EXPECT_FALSE(matches(preg, unclosed_modifiers));
    const std::string many_delimiters = "preg_replace('/" + std::string(200000, '/') + "e";
    EXPECT_FALSE(matches(preg, many_delimiters));
    // Same long run, now with its closing quote and the remaining arguments. The positive result
    // shows that the negative one above comes from the missing quote and not from the length.
    EXPECT_TRUE(matches(preg, many_delimiters + "', $c, 'x');"));
    std::string many_escapes = "preg_replace('/";
    // Adds a backslash and a dot per round, 100,000 characters in all, so the closing slash is
    // reached only after 50,000 escaped pairs.
    for (int i = 0; i < 50000; ++i) many_escapes += "\\.";
    EXPECT_TRUE(matches(preg, many_escapes + "/e', $c, 'x');"));
    // Identical to the input above except for i in place of e, so the modifier alone decides the
    // verdict.
    EXPECT_FALSE(matches(preg, many_escapes + "/i', $c, 'x');"));
    std::string many_elements = "preg_replace(array(";
    // Puts 10,000 harmless elements, about 80,000 characters, before the one carrying the e
    // modifier. The match has to walk through the whole array to find it.
    for (int i = 0; i < 10000; ++i) many_elements += "'/a/i', ";
    EXPECT_TRUE(matches(preg, many_elements + "'/b/e'), $c, $s);"));
    // Still pre-selected by its literal, like the signature it replaces.
    EXPECT_EQ(prefilter::literal_extractor::extract_literals(preg.pattern), std::vector<std::string>{"preg_replace"});
}

// The shell-function signature is about calls of PHP's own functions; a method of a
// database or regular-expression object that shares the name is stock code.
TEST(Builtin, ShellFunctionsFireOnFunctionCallsNotOnMethods) {
    const SignatureDatabase db = SignatureDatabase::builtin();
    ASSERT_GE(db.flex_db_she.size(), 7u);
    const CompiledSignature& shell = db.flex_db_she[6];
    // Index 6 must be the shell-function signature. The search includes both bars, so shell_exec
    // has to stand between two other alternatives in the pattern.
    ASSERT_TRUE(shell.pattern.find("|shell_exec|") != std::string::npos) << shell.pattern;
    EXPECT_EQ(shell.id, utils::crc32(shell.pattern));
    struct Case {
        std::string_view subject;
        bool fires;
    };
    // Near twins show where the line runs. A single colon, as in "?1:exec($c)", is a ternary and
    // fires, while "::" is a static call. "=>" is an array entry, "->" a method. A dot after a
    // quote or beside a space following $prefix is PHP concatenation, but "regex.exec($x)" is a
    // JavaScript member call. The argument must begin with a variable, so exec('ls') stays silent.
    const std::vector<Case> cases = {
        // The functions themselves, after whatever may stand before a call.
        {"system($x);", true},
        {"  passthru($_GET['c']);", true},
        {"<?php system($_GET['c']);", true},
        {"<?php\nexec($c);", true},
        {"$a = 1;\n\tproc_open($cmd, $spec, $pipes);", true},
        {"@exec($c);", true},
        {"\\exec($c);", true},
        {"EXEC ($x);", true},
        {"Shell_Exec( $x );", true},
        {"$a=1;system($x);", true},
        {"if (x) { popen($c, 'r'); }", true},
        {"print(shell_exec($c));", true},
        {"echo shell_exec($c);", true},
        {"return system($c);", true},
        {"$out = `ls` . shell_exec($c);", true},
        {"echo '<pre>'.shell_exec($c);", true},
        {"echo $prefix . exec($c);", true},
        {"echo $prefix. exec($c);", true},
        {"echo $prefix .exec($c);", true},
        {"$r = $ok ? 1 : exec($c);", true},
        {"$r = $ok?1:exec($c);", true},
        {"$r = $c ?: exec($c);", true},
        {"$map = array('run' => system($c));", true},
        {"$map = ['run'=>system($c)];", true},
        {"$ok = !system($c);", true},
        {"/* x */exec($c);", true},
        {"\"exec($c)\"", true},
        // Methods of the same names, however the call is spaced.
        {"$pdo->exec($sql);", false},
        {"$pdo -> exec ($sql);", false},
        {"$this->db\n    ->exec($sql);", false},
        {"$db::exec($q);", false},
        {"Db :: exec($q);", false},
        {"parent::system($x);", false},
        {"$o?->exec($x);", false},
        {"$this->popen($x);", false},
        {"$runner->shell_exec($x);", false},
        // JavaScript's member calls.
        {"var m = regex.exec($x);", false},
        {"while ((m = re.exec( $text )) !== null) {}", false},
        {"var m = /(\\d+)/.exec($value);", false},
        {"var m = new RegExp(p).exec($s);", false},
        {"var m = list[0].exec($s);", false},
        {"var m = re?.exec($s);", false},
        // Longer names, variable functions and other arguments.
        {"myexec($x);", false},
        {"exec_all($x);", false},
        {"$exec($c);", false},
        {"$system ($c);", false},
        {"exec('ls');", false},
        {"system(\"ls\");", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        EXPECT_EQ(matches(shell, c.subject), c.fires);
    }
    // Long runs of what comes before a name: each ends in a verdict, not in a
    // matching limit.
    EXPECT_TRUE(matches(shell, std::string(200000, ' ') + "exec($c);"));
    // The arrow is 200,000 spaces away from the name and must still mark the call as a method. The
    // same run of spaces without an arrow fires in the line above.
    EXPECT_FALSE(matches(shell, "$o->" + std::string(200000, ' ') + "exec($c);"));
    std::string many_words;
    for (int i = 0; i < 50000; ++i) many_words += "a ";
    // After 50,000 short words the arrow directly before exec decides, so this is a method call.
    // The next line drops the arrow and must fire, which shows that the words themselves do not
    // block a match.
    EXPECT_FALSE(matches(shell, many_words + "->exec($c);"));
    EXPECT_TRUE(matches(shell, many_words + "exec($c);"));
    // Still pre-selected by the names, like the signature it replaces.
    EXPECT_EQ(prefilter::literal_extractor::extract_literals(shell.pattern),
              (std::vector<std::string>{"shell_exec", "proc_open", "passthru", "system", "popen", "exec"}));
}

// The middle pattern has an unclosed group and cannot compile. It is dropped without a
// placeholder, so "~b~" moves from input position 2 to result position 1 and callers cannot pair
// results with inputs by index.
TEST(CompilePatternsWithIds, LeavesOutFailuresAndKeepsOrder) {
    support::LogCapture log;
    const auto compiled = compile_patterns_with_ids({"~a~i", "~(unclosed~i", "~b~"}, 3);
    ASSERT_EQ(compiled.size(), 2u);
    EXPECT_EQ(compiled[0].pattern, "~a~i");
    EXPECT_EQ(compiled[1].pattern, "~b~");
    for (const auto& s : compiled) {
        EXPECT_EQ(s.id, utils::crc32(s.pattern));
        EXPECT_EQ(s.name, "unknown");
        EXPECT_EQ(s.category, 3);
    }
    // A failure is reported at debug level with the id as eight zero-padded hex digits. The
    // expected text stops at "at offset", which leaves the offset and the wording of the PCRE2
    // message open.
    EXPECT_NE(log.lines().find(fmt::format("DEBUG signatures::compiler: Failed to compile pattern (id {:08x}): "
                                         "Failed to compile pattern: PCRE2 compile error at offset",
                                         utils::crc32("~(unclosed~i"))),
              std::string::npos)
        << log.lines();
    // An empty input gives an empty result and is not an error.
    EXPECT_TRUE(compile_patterns_with_ids({}, 0).empty());
}

}  // namespace
