/*
 * Checks a literal automaton against brute-force search, and a signature prefilter against PCRE2
 * itself. The automaton tests give the same literals and text to find_all and naive_matches and
 * compare (literal number, end offset) pairs. The engine tests compile patterns, build an engine
 * over four signature families and check which positions find_candidates sets: a position may be
 * selected without matching, but must not be left out when its signature matches. PatternGenerator
 * supplies random patterns and texts for the test of that rule. Info logging stays off except
 * while a LogCapture lives.
 */
#include "prefilter/super_prefilter.hpp"

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/logging.hpp"
#include "signatures/compiler.hpp"
#include "signatures/loader.hpp"
#include "utils/text.hpp"

namespace {

using prefilter::super_prefilter::Family;
using prefilter::super_prefilter::LiteralAutomaton;
using prefilter::super_prefilter::SuperPrefilterEngine;
using prefilter::super_prefilter::SuperPrefilterResult;
using signatures::compiler::CompiledSignature;

using Match = std::pair<std::uint32_t, std::size_t>;  // literal number, end offset

// Literals given here must all be non-empty, because build returns an error for an empty one;
// RefusesAnEmptyLiteral therefore calls build directly.
LiteralAutomaton automaton_of(const std::vector<std::string>& literals) {
    auto a = LiteralAutomaton::build(literals);
    EXPECT_TRUE(a.has_value());
    return std::move(*a);
}

// Orders by end offset first and literal number second, so {1,4}, {2,6}, {0,4} becomes {0,4},
// {1,4}, {2,6}. Duplicates are kept, so a match reported twice still makes a comparison fail.
std::vector<Match> sorted(std::vector<Match> v) {
    std::sort(v.begin(), v.end(), [](const Match& x, const Match& y) {
        return x.second != y.second ? x.second < y.second : x.first < y.first;
    });
    return v;
}

// Folds A-Z only. Bytes from 0x80 up pass through whether char is signed or not: they compare
// below 'A' as negative values and above 'Z' as positive ones.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Every occurrence of every literal, found by trying each at each offset.
std::vector<Match> naive_matches(const std::vector<std::string>& literals, std::string_view text) {
    // The loops run by end offset and then by literal number, so the result already has the order
    // that sorted() produces.
    std::vector<Match> out;
    for (std::size_t end = 1; end <= text.size(); ++end) {
        for (std::uint32_t n = 0; n < literals.size(); ++n) {
            const std::string& lit = literals[n];
            // A literal longer than the text before end cannot finish there, and without this test
            // the unsigned end - lit.size() below would wrap round.
            if (lit.size() > end) continue;
            bool same = true;
            for (std::size_t k = 0; k < lit.size() && same; ++k) {
                // The end offset is exclusive, so the candidate starts at end - lit.size(). For
                // "she" ending at 4 in "ushers" that is offset 1, and k covers bytes 1 to 3. Both
                // sides are folded, so the case of the literal does not matter.
                same = fold(lit[k]) == fold(text[end - lit.size() + k]);
            }
            if (same) out.emplace_back(n, end);
        }
    }
    return out;
}

TEST(LiteralAutomaton, ReportsEveryOccurrence) {
    struct Case {
        std::string name;
        std::vector<std::string> literals;
        std::string text;
        std::vector<Match> expected;
    };
    // Expected pairs are written by hand. In "ushers", "he" covers bytes 2 and 3 and "hers" bytes
    // 2 to 5, which gives the ends 4 and 6. In the non-ASCII case the first five bytes differ from
    // the literal in their accented letters and a space follows, so only the second word matches,
    // at end 6 + 5 = 11.
    const std::vector<Case> cases = {
        {"overlapping", {"abcd", "bcde"}, "abcde", {{0, 4}, {1, 5}}},
        {"suffix of another", {"he", "she", "hers", "his"}, "ushers", {{0, 4}, {1, 4}, {2, 6}}},
        {"inside a longer match", {"abcdef", "cd"}, "xabcdefx", {{1, 5}, {0, 7}}},
        {"repeated", {"aa"}, "aaaa", {{0, 2}, {0, 3}, {0, 4}}},
        {"ASCII case folded both ways", {"EvAl"}, "eval EVAL", {{0, 4}, {0, 9}}},
        {"non-ASCII not folded", {"\xc3\xa9t\xc3\xa9"}, "\xc3\x89T\xc3\x89 \xc3\xa9T\xc3\xa9", {{0, 11}}},
        {"duplicates report each number", {"abc", "ABC"}, "abc", {{0, 3}, {1, 3}}},
        {"empty text", {"abc"}, "", {}},
        {"one byte, match", {"a"}, "A", {{0, 1}}},
        {"one byte, no match", {"ab"}, "a", {}},
        {"bytes no literal holds", {"abc"}, std::string("\0\xff\x80z", 4), {}},
        {"no literals", {}, "anything", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = automaton_of(c.literals);
        EXPECT_EQ(sorted(a.find_all(c.text)), sorted(c.expected));
        // The naive search is held to the same hand-written result, which is what allows the later
        // tests to use it as their only reference.
        EXPECT_EQ(sorted(a.find_all(c.text)), sorted(naive_matches(c.literals, c.text)));
    }
}

TEST(LiteralAutomaton, AgreesWithNaiveSearchOverAllByteValues) {
    // Every byte as a one-byte literal, over a text holding every byte.
    std::vector<std::string> singles;
    std::string all_bytes;
    // The counter is an int because an unsigned char could never reach 256 and the loop would not
    // end.
    for (int b = 0; b < 256; ++b) {
        singles.emplace_back(1, static_cast<char>(b));
        all_bytes.push_back(static_cast<char>(b));
    }
    const auto a = automaton_of(singles);
    // Each ASCII letter in the text matches two literals, its own and the one in the other case.
    // That makes 204 + 52 * 2 = 308 matches rather than 256.
    EXPECT_EQ(sorted(a.find_all(all_bytes)), sorted(naive_matches(singles, all_bytes)));

    // Random literal sets over a small alphabet (so that literals share prefixes and
    // suffixes and overlap) plus a few high bytes, against random texts.
    std::mt19937 rng(7);
    // The explicit length of 7 keeps the final NUL byte, which construction from a plain C string
    // would drop.
    const std::string alphabet = std::string("abAB\x80\xff\0", 7);
    auto random_text = [&](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
        return s;
    };
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::string> literals;
        const std::size_t count = 1 + rng() % 12;
        // Lengths run from 1 to 5, never 0, since build refuses an empty literal. With so few
        // letters the same literal can come up twice, and each copy must then be reported under
        // its own number.
        for (std::size_t i = 0; i < count; ++i) literals.push_back(random_text(1 + rng() % 5));
        const auto automaton = automaton_of(literals);
        const std::string text = random_text(rng() % 200);
        EXPECT_EQ(sorted(automaton.find_all(text)), sorted(naive_matches(literals, text)));
    }
}

// Long texts are searched in segments side by side; matches that straddle a segment
// boundary, or lie in the remainder after the last one, must still be found once.
TEST(LiteralAutomaton, LongTextsAcrossSegmentBoundaries) {
    std::mt19937 rng(11);
    const std::string alphabet = "abcAB\n";
    // The last size is not a multiple of eight: 40007 / 8 is 5000, which leaves a remainder of 7
    // bytes after the eighth segment.
    for (std::size_t size : {std::size_t{9000}, std::size_t{40000}, std::size_t{40007}}) {
        SCOPED_TRACE(size);
        std::string text;
        for (std::size_t i = 0; i < size; ++i) text.push_back(alphabet[rng() % alphabet.size()]);
        std::vector<std::string> literals = {"abc", "cab", "aaaa", "b"};
        // Long literals around every eighth of the text, the segment boundaries: one
        // across it, one ending on its first byte (the longest reach back the next
        // segment needs), one ending just before it (the earlier segment's).
        for (std::size_t k = 1; k < 8; ++k) {
            // For size 9000 the first boundary is at 1125. Going back 250 covers 875 to 1175,
            // across it; 299 ends at 1126, one byte into the next segment; 300 ends at 1125
            // exactly. The smallest boundary is larger than 300, so the subtraction does not wrap.
            for (std::size_t back : {250, 299, 300}) literals.push_back(text.substr(k * (size / 8) - back, 300));
        }
        // The final 40 bytes include the whole 7-byte remainder of the 40007 case and start before
        // it, so this literal also crosses into the remainder.
        literals.push_back(text.substr(size - 40));
        const auto automaton = automaton_of(literals);
        const auto expected = naive_matches(literals, text);
        // Here the result of find_all is deliberately compared unsorted, so matches from separate
        // segments must come back in order of end offset, then literal number.
        EXPECT_EQ(automaton.find_all(text), sorted(expected));

        // The set reduces the matches to distinct literal numbers in ascending order. Since
        // visited is sorted but not deduplicated, a literal that for_each_literal visits twice
        // fails the comparison.
        std::set<std::uint32_t> present;
        for (const auto& [n, end] : expected) present.insert(n);
        std::vector<std::uint32_t> visited;
        automaton.for_each_literal(text, [&visited](std::uint32_t n) { visited.push_back(n); });
        std::sort(visited.begin(), visited.end());
        EXPECT_EQ(visited, std::vector<std::uint32_t>(present.begin(), present.end()));
    }
}

TEST(LiteralAutomaton, RefusesAnEmptyLiteral) {
    // One empty literal among usable ones is enough to make the whole build fail.
    const std::vector<std::string> literals = {"abc", ""};
    auto a = LiteralAutomaton::build(literals);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error(), LiteralAutomaton::BuildError::EmptyLiteral);
}

// The engine logs a line per build; only the tests that read it want it.
class QuietLogs : public ::testing::Environment {
public:
    void SetUp() override { logging::set_filter("warn"); }
};
// GoogleTest takes ownership of the environment, so nothing here deletes it. Initialising a
// namespace-scope variable registers it before the tests run.
const auto* const quiet_logs = ::testing::AddGlobalTestEnvironment(new QuietLogs);

// Collects log lines for as long as it lives. The constructor hands out the address of lines, so
// an object must stay where it was constructed, and it must be declared before the build whose
// output it should catch.
struct LogCapture {
    std::string lines;
    LogCapture() {
        logging::set_filter("prefilter=info");
        logging::capture_for_tests(&lines);
    }
    // The capture is detached before lines is destroyed, so no later log call can write to a dead
    // string. The filter then returns to the level QuietLogs has set for the other tests.
    ~LogCapture() {
        logging::capture_for_tests(nullptr);
        logging::set_filter("warn");
    }
};

// A pattern that does not compile fails the test with its text in the message, and a default
// CompiledSignature is returned in its place.
CompiledSignature signature(std::string_view pattern, std::uint64_t id = 1) {
    auto sig = signatures::compiler::compile_signature_with_id(pattern, id, std::nullopt, 0);
    EXPECT_TRUE(sig.has_value()) << pattern;
    return sig.value_or(CompiledSignature{});
}

using Indexed = std::vector<SuperPrefilterEngine::IndexedSignature>;

// Pairs each signature with its index in the list. The result holds pointers into list, so the
// list must be a named object that outlives it and must not grow afterwards; a temporary would
// leave the pointers dangling.
Indexed indexed(const std::vector<CompiledSignature>& list) {
    Indexed out;
    for (std::size_t i = 0; i < list.size(); ++i) out.emplace_back(i, &list[i]);
    return out;
}

TEST(SuperPrefilterEngine, EmptyEngineLogsZerosAndSelectsNothing) {
    LogCapture log;
    const auto engine = SuperPrefilterEngine::build({}, {}, {}, {});
    EXPECT_EQ(log.lines,
              "INFO prefilter::super_prefilter: SuperPrefilterEngine built: 0 unique literals. PHP 0/0 always "
              "check, JS 0/0 always check, SUS 0/0 always check, CRON 0/0 always check\n");
    for (std::string_view text : {"", "eval(base64_decode($x))"}) {
        const auto r = engine.find_candidates(text);
        EXPECT_EQ(r.php.size() + r.js.size() + r.sus.size() + r.cron.size(), 0u);
    }
}

TEST(SuperPrefilterEngine, SelectsByLiteralAcrossFamilies) {
    // "~[a-z]+\\d~msi" has no fixed text to search for, so PHP position 1 is always checked, as is
    // the SUS pattern of digits only. The other patterns contribute "eval", "abcd", "bcde" and
    // "crontab".
    const std::vector<CompiledSignature> php = {signature(R"(~\beval\s*\(~msi)"), signature("~[a-z]+\\d~msi"),
                                                signature("~abcd~msi")};
    const std::vector<CompiledSignature> js = {signature("~bcde~msi"), signature("~EVAL\\(~msi")};
    const std::vector<CompiledSignature> sus = {signature("~\\d+~msi")};
    const std::vector<CompiledSignature> cron = {signature("~crontab~msi")};
    LogCapture log;
    const auto engine = SuperPrefilterEngine::build(indexed(php), indexed(js), indexed(sus), indexed(cron));
    // "eval" is one literal for both families.
    EXPECT_EQ(engine.literal_count(), 4u);
    EXPECT_NE(log.lines.find("SuperPrefilterEngine built: 4 unique literals. PHP 1/3 always check, JS 0/2 "
                             "always check, SUS 1/1 always check, CRON 0/1 always check\n"),
              std::string::npos)
        << log.lines;

    struct Case {
        std::string text;
        std::vector<std::size_t> php, js, sus, cron;
    };
    // PHP position 1 and SUS position 0 appear in every row, even for empty text. The last row
    // shows that selection is only a candidate list: PHP position 0 is chosen because "eval"
    // occurs, although its pattern also needs a "(" that the text lacks.
    const std::vector<Case> cases = {
        {"", {1}, {}, {0}, {}},
        {"x = EVAL($y);", {0, 1}, {1}, {0}, {}},
        {"abcde", {1, 2}, {0}, {0}, {}},
        {"@reboot /etc/CRONTAB eval", {0, 1}, {1}, {0}, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = engine.find_candidates(c.text);
        EXPECT_EQ(r.php.ones(), c.php);
        EXPECT_EQ(r.js.ones(), c.js);
        EXPECT_EQ(r.sus.ones(), c.sus);
        EXPECT_EQ(r.cron.ones(), c.cron);
        // The set is as large as the family, however few positions are selected.
        EXPECT_EQ(r.php.size(), 3u);
        EXPECT_EQ(r.js.size(), 2u);
    }
}

TEST(SuperPrefilterEngine, PositionsNeedNotBeContiguous) {
    const CompiledSignature lit = signature("~evalx~msi");
    const CompiledSignature none = signature("~\\w+~msi");
    // Position 5 is listed before 2, and nothing stands at 0, 1, 3 or 4. The count is the highest
    // position plus one, 5 + 1 = 6, and the gaps are never selected.
    const Indexed php = {{5, &lit}, {2, &none}};
    const auto engine = SuperPrefilterEngine::build(php, {}, {}, {});
    EXPECT_EQ(engine.signature_count(Family::Php), 6u);
    EXPECT_EQ(engine.always_check(Family::Php).ones(), std::vector<std::size_t>{2});
    const auto r = engine.find_candidates("EVALX");
    EXPECT_EQ(r.php.size(), 6u);
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    EXPECT_EQ(r.php.ones(), (std::vector<std::size_t>{2, 5}));
}

TEST(SuperPrefilterEngine, FromDatabaseUsesTheFourFamilies) {
    signatures::loader::SignatureDatabase db;
    db.flex_db_she.push_back(signature("~phpmark~msi"));
    db.js_vir_sig.push_back(signature("~jsmark~msi"));
    db.sus_db.push_back(signature("~susmark~msi"));
    db.cron_db.push_back(signature("~cronmark~msi"));
    // The same pattern as the PHP entry, placed in a list that from_database must ignore. Were it
    // added to the PHP family, position 1 would be selected below as well.
    db.adware_sig.push_back(signature("~phpmark~msi"));
    const auto engine = SuperPrefilterEngine::from_database(db);
    const auto r = engine.find_candidates("phpmark jsmark susmark cronmark");
    EXPECT_EQ(r.php.ones(), std::vector<std::size_t>{0});
    EXPECT_EQ(r.js.ones(), std::vector<std::size_t>{0});
    EXPECT_EQ(r.sus.ones(), std::vector<std::size_t>{0});
    EXPECT_EQ(r.cron.ones(), std::vector<std::size_t>{0});
    EXPECT_EQ(engine.find_candidates("phpmark").js.ones(), std::vector<std::size_t>{});
}

// Nothing when the match hits a PCRE2 limit (a scan would not detect it either).
std::optional<bool> try_match(const CompiledSignature& sig, std::string_view text) {
    // The context is made on a thread's first call and reused for its later matches, which matters
    // in the last test with its many thousands of calls.
    static thread_local auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    auto m = sig.code->is_match(ctx, text);
    // An empty m means the match ended in an error, while *m is the yes or no answer. Keeping them
    // apart lets each caller decide what a limit means.
    if (!m) return std::nullopt;
    return *m;
}

// For tests whose match has to finish: an error fails the test instead of passing for "no match".
bool pcre2_matches(const CompiledSignature& sig, std::string_view text) {
    const auto m = try_match(sig, text);
    EXPECT_TRUE(m.has_value()) << sig.pattern;
    return m.value_or(false);
}

// Patterns whose naive literal a matching text lacks: each must still be selected.
TEST(SuperPrefilterEngine, SelectsPatternsUsingConstructsWithoutSoundLiterals) {
    // Builds an alternation of sixty literals, lit00 to lit59. Its text holds only the last one,
    // so an engine that kept just the first alternatives would miss it.
    std::string many = "~(?:";
    for (int i = 0; i < 60; ++i) many += fmt::format("{}lit{:02}", i == 0 ? "" : "|", i);
    many += ")~msi";
    struct Case {
        std::string pattern;
        std::string text;
    };
    // In each row, taking the letters of the pattern at face value can mislead. "abcde{00}fg"
    // repeats the "e" zero times and matches "abcdfg"; \x41 and \101 both mean "A"; in
    // "[]abcd]efgh" the first "]" belongs to the class, so "aefgh" matches. The text "\x1b" "abcd"
    // is written as two strings because the hex escape would otherwise swallow the letters after
    // it.
    const std::vector<Case> cases = {
        {"abcd|efghij", "abcd"},
        {"(?!abcdef)ghij", "ghij"},
        {"(?<!abcdef)ghij", "ghij"},
        {R"(\x41bcd)", "Abcd"},
        {R"(\101bcde)", "Abcde"},
        {"(?#abcdefgh)ijk", "ijk"},
        {"(?P<name>ab)(?P=name)", "abab"},
        {"(?<name>ab)(?&name)cdefg", "ababcdefg"},
        {R"(\eabcd)", "\x1b" "abcd"},
        {R"(\fabcd)", "\fabcd"},
        {R"(\aabcd)", "\aabcd"},
        {R"(abcd\Kefgh)", "abcdefgh"},
        {R"(\Gabcd)", "abcd"},
        {R"(\Qabcd\E)", "abcd"},
        {R"(\Nabcd)", "xabcd"},
        {R"(\Rabcd)", "\nabcd"},
        {R"(\Xabcd)", "xabcd"},
        {R"(\Cabcd)", "zabcd"},
        {R"(\cJabcd)", "\nabcd"},
        {R"((?<n>ab)\k<n>cdef)", "ababcdef"},
        {R"((ab)\g1cdef)", "ababcdef"},
        {R"(\pLabcd)", "xabcd"},
        {"[]abcd]efgh", "aefgh"},
        {"[[:alpha:]]efgh", "qefgh"},
        {"ab(*ACCEPT)cdefgh", "ab"},
        {"(?x) e v a l x", "evalx"},
        {"(a)?(?(1)bcdefg)hij", "hij"},
        {"(?i:abcdef)", "ABCDEF"},
        {"(?>abcdef)", "abcdef"},
        {"(abcd|efgh)?ij", "ij"},
        {R"(\A(?:abcd|efgh)?ij)", "ij"},
        {"abcde{00}fg", "abcdfg"},
        {"#abcde#i", "ABCDE"},
        {"~abcd~|efgh", "efgh"},
        {"~\xc3\x89VALX~i", "\xc3\x89VALX"},
        {many, "lit59"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        const std::vector<CompiledSignature> sigs = {signature(c.pattern)};
        // Establishes first that the text really matches. Otherwise the check of the selection
        // below would say nothing about a dropped match.
        ASSERT_TRUE(pcre2_matches(sigs[0], c.text));
        const auto engine = SuperPrefilterEngine::build(indexed(sigs), {}, {}, {});
        EXPECT_TRUE(engine.find_candidates(c.text).php.test(0));
    }
}

// A pattern fragment and a text it matches.
struct Piece {
    std::string pattern;
    std::string sample;
};

// Builds random patterns by recursion: sequence joins atoms, and an atom may be a group of further
// sequences. Each pattern carries a sample that is likely to match but need not, for example when
// recase changed a word in a case-sensitive pattern. Users must therefore ask PCRE2 whether a text
// matches.
class PatternGenerator {
public:
    explicit PatternGenerator(unsigned seed) : rng_(seed) {}

    // Returns 0 to n - 1; n must not be zero.
    std::size_t pick(std::size_t n) { return rng_() % n; }

    std::string word() {
        static const std::vector<std::string> words = {
            "eval", "base64_decode", "gzinflate", "str_rot13", "assert", "system", "exec", "preg_replace",
            "document", "write", "unescape", "fromCharCode", "cron", "wget", "curl", "abc", "xyz", "$_POST",
            "\xc3\x89t\xc3\xa9", "shell"};
        return words[pick(words.size())];
    }

    std::string recase(std::string s) {
        for (char& c : s) {
            // pick comes first in the condition, so each character uses up one random number,
            // whether or not it is a lowercase letter.
            if (pick(3) == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        }
        return s;
    }

    // '$' is the only pattern metacharacter in the word list, so it is the only one escaped. A new
    // word with a "." or "(" would need more here.
    static std::string escape(std::string_view w) {
        std::string out;
        for (char c : w) {
            if (c == '$') out += '\\';
            out += c;
        }
        return out;
    }

    Piece atom(int depth) {
        const std::string w = word();
        const std::string e = escape(w);
        if (pick(16) == 0) return exotic(w, e);
        // From depth 2 on, pick(13) yields only 0 to 12 and cannot reach the recursive default,
        // which ends the recursion: groups nest at most two deep.
        switch (pick(depth > 1 ? 13 : 16)) {
            case 0:
            case 1:
            case 2:
            case 3:
                return {e, recase(w)};
            case 4:
                return {R"(\s*)", pick(2) ? " " : ""};
            case 5:
                return {"[a-z]+", "q"};
            case 6:
                return {R"(\d{0,3})", pick(2) ? "7" : ""};
            case 7:
                // The "?" applies to the last character only: "eval?" matches "eval" and "eva", so
                // a literal taken from it must not include the final letter.
                return {e + "?", pick(2) ? w : w.substr(0, w.size() - 1)};
            case 8:
                // Zero repetitions are allowed, and the sample always uses them: "eval{0,2}" with
                // "eva".
                return {e + "{0,2}", w.substr(0, w.size() - 1)};
            case 9:
                return {"(?=" + e + ")" + e, w};
            case 10:
                return {R"(\n)", "\n"};
            case 11:
                return {"(?i)", ""};
            case 12:
                return {"(?>" + e + ")", w};
            default: {
                Piece a = sequence(depth + 1);
                Piece b = sequence(depth + 1);
                const bool first = pick(2) == 0;
                switch (pick(4)) {
                    case 0:
                        return {"(" + a.pattern + "|" + b.pattern + ")", first ? a.sample : b.sample};
                    case 1:
                        return {"(?:" + a.pattern + "|" + b.pattern + ")", first ? a.sample : b.sample};
                    case 2:
                        return {"(?:" + a.pattern + ")?", first ? a.sample : ""};
                    default:
                        // The star lets the group run once for each alternative, so the sample can
                        // hold both in turn.
                        return {"(" + a.pattern + "|" + b.pattern + ")*", a.sample + b.sample};
                }
            }
        }
    }

    // Constructs that leave a pattern without a literal.
    Piece exotic(const std::string& w, const std::string& e) {
        switch (pick(8)) {
            case 0:
                // No word in the list starts with "q", so the negative lookahead lets the sample
                // through.
                return {"(?!" + e + ")[a-z]", "q"};
            case 1:
                // The cast gives the byte its value from 0 to 255, so 0xc3 is not taken as a
                // negative number. "eval" becomes \x65val here and \145val in the octal case.
                return {fmt::format("\\x{:02x}", static_cast<unsigned char>(w[0])) + escape(w.substr(1)), w};
            case 2:
                return {fmt::format("\\{:03o}", static_cast<unsigned char>(w[0])) + escape(w.substr(1)), w};
            case 3:
                return {"(?#" + w + ")", ""};
            case 4:
                return {"[[:alpha:]]", "z"};
            case 5:
                // Uses the raw word, since between \Q and \E a backslash before "$" would itself
                // be literal text.
                return {R"(\Q)" + w + R"(\E)", w};
            case 6:
                return {"(" + e + ")\\1", w + w};
            default:
                return {e + R"(\K)", w};
        }
    }

    Piece sequence(int depth) {
        Piece out;
        const std::size_t n = 1 + pick(4);
        for (std::size_t i = 0; i < n; ++i) {
            Piece p = atom(depth);
            out.pattern += p.pattern;
            out.sample += p.sample;
        }
        return out;
    }

    Piece signature_pattern() {
        Piece body = sequence(0);
        // One pattern in ten gets an alternation at the top level, outside any group, where no
        // literal from one side alone is sufficient.
        if (pick(10) == 0) {
            Piece other = sequence(0);
            body = {body.pattern + "|" + other.pattern, pick(2) ? body.sample : other.sample};
        }
        switch (pick(6)) {
            case 0:
                return {"~" + body.pattern + "~msi", body.sample};
            case 1:
                return {"~" + body.pattern + "~", body.sample};
            case 2:
                return {"/" + body.pattern + "/i", body.sample};
            case 3:
                if (pick(3) == 0) return {"#" + body.pattern + "#i", body.sample};
                return {"~" + body.pattern + "~i", body.sample};
            case 4:
                return {"~" + body.pattern + "~ms", body.sample};
            default:
                return {body.pattern, body.sample};
        }
    }

    std::string noise() {
        // The NUL entry is built by length, because "\0" converted to a string would be empty.
        static const std::vector<std::string> bits = {" ", "\n", "(", ");", "$x = ", "'", "\"", "<?php ", "//",
                                                      "function f() {", "}", "\xff", std::string(1, '\0')};
        std::string out;
        const std::size_t n = pick(6);
        for (std::size_t i = 0; i < n; ++i) out += pick(3) ? bits[pick(bits.size())] : recase(word());
        return out;
    }

private:
    std::mt19937 rng_;
};

// The key property: every signature that matches a text is among those the
// prefilter selects, checked against trying every signature.
TEST(SuperPrefilterEngine, NeverDropsASignatureThatMatches) {
    PatternGenerator gen(20240601);
    std::array<std::vector<CompiledSignature>, 4> families;
    std::vector<std::string> samples;
    while (samples.size() < 400) {
        Piece p = gen.signature_pattern();
        auto sig = signatures::compiler::compile_signature_with_id(p.pattern, samples.size(), std::nullopt, 0);
        // Patterns that do not compile are dropped before their sample is stored, so the loop ends
        // with exactly 400 signatures and 400 samples.
        if (!sig) continue;
        families[gen.pick(4)].push_back(std::move(*sig));
        samples.push_back(std::move(p.sample));
    }
    // Taken only once the families are complete, since a further push_back could move the
    // signatures that these entries point to.
    const std::array<Indexed, 4> idx = {indexed(families[0]), indexed(families[1]), indexed(families[2]),
                                         indexed(families[3])};
    const auto engine = SuperPrefilterEngine::build(idx[0], idx[1], idx[2], idx[3]);

    std::size_t matches = 0;
    std::size_t skipped = 0;
    for (int t = 0; t < 306; ++t) {
        // The last few are long enough to be searched in segments.
        const std::size_t pieces = t < 300 ? gen.pick(5) : 600;
        std::string text = gen.noise();
        for (std::size_t k = 0; k < pieces; ++k) text += samples[gen.pick(samples.size())] + gen.noise();
        const SuperPrefilterResult r = engine.find_candidates(text);
        for (std::size_t f = 0; f < 4; ++f) {
            // Relies on the Family values 0 to 3 following the argument order of build.
            const auto& selected = r.of(static_cast<Family>(f));
            ASSERT_EQ(selected.size(), families[f].size());
            for (std::size_t i = 0; i < families[f].size(); ++i) {
                // A match that hits a PCRE2 limit counts as no hit, so it cannot fail the check
                // below.
                const bool hit = try_match(families[f][i], text).value_or(false);
                matches += hit;
                skipped += !selected.test(i);
                // Fails only for a hit that was not selected; selecting a signature that does not
                // match is allowed.
                EXPECT_TRUE(!hit || selected.test(i))
                    << families[f][i].pattern << " matches " << utils::quoted(text);
            }
        }
    }
    // The run means something only if signatures matched and others were ruled out.
    EXPECT_GT(matches, 300u);
    // The run tries 306 * 400 = 122400 pairs of text and signature. This bound stops an engine
    // that simply selects everything from passing.
    EXPECT_GT(skipped, 10000u);
}

}  // namespace
