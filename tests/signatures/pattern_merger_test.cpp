/*
 * Pins down how the pattern merger turns a list of regular expressions into fewer ones, from the
 * small steps (cutting atoms, counting groups, renumbering references, joining suffixes) up to
 * whole lists and size limits. Most tests compare exact output text from tables of cases. Where
 * text alone proves too little, helpers compile the result with PCRE2 and run it on subjects:
 * delimited output loses its delimiters and flags, is compiled, and is then matched as a set in
 * which one hit is enough. The property test ties these together by requiring the merged set and
 * the original set to agree on each listed subject. The tests share no state, so they can run in
 * any order.
 */
#include "signatures/pattern_merger.hpp"

#include <pcre2.h>

#include <algorithm>
#include <optional>
#include <ranges>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pcre2_utils/pcre2_utils.hpp"
#include "utils/digest.hpp"

namespace {

namespace pm = signatures::pattern_merger;

// Builds an empty named group: X and eight hex digits of the entry's CRC-32. It consumes no text,
// so appending it leaves the matched text alone, but it does capture and so takes a group number.
std::string id_group(std::string_view entry) { return fmt::format("(?<X{:08x}>)", utils::crc32(entry)); }

// Compiled the way the scanner compiles signature bodies.
std::optional<pcre2_utils::Pcre2Code> compile(std::string_view body) {
    // A compile error becomes nullopt and its message is lost, so callers can test whether a body
    // compiles but not why it failed.
    auto code = pcre2_utils::Pcre2Code::create(body, true, true, true, false);
    if (!code) return std::nullopt;
    return std::move(*code);
}

// Bodies that do not compile are skipped, so the result can be shorter than the input and its
// positions need not line up with it. An empty result is valid and matches nothing in any_matches.
std::vector<pcre2_utils::Pcre2Code> compile_all(const std::vector<std::string>& bodies) {
    std::vector<pcre2_utils::Pcre2Code> codes;
    for (const auto& body : bodies) {
        if (auto code = compile(body)) codes.push_back(std::move(*code));
    }
    return codes;
}

// Stops at the first code that matches, so later codes are not run. A match error is recorded as a
// test failure and then counts as no match, which keeps it from passing silently as an ordinary
// miss.
bool any_matches(const std::vector<pcre2_utils::Pcre2Code>& codes, std::string_view subject) {
    auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    return std::any_of(codes.begin(), codes.end(), [&](const pcre2_utils::Pcre2Code& code) {
        auto result = code.is_match(ctx, subject);
        EXPECT_TRUE(result.has_value());
        return result.value_or(false);
    });
}

// Removes the leading tilde and the four bytes of "~msi", five in total: "~ab~msi" has 7 bytes, so
// substr(1, 2) gives "ab". The flags are dropped because compile sets its own options.
std::string body_of(const std::string& delimited) {
    EXPECT_TRUE(delimited.starts_with("~") && delimited.ends_with("~msi")) << delimited;
    return delimited.substr(1, delimited.size() - 5);
}

// Takes the list by value because opt_merge_prefixes edits it in place. The property test depends
// on this: it goes on using the original patterns after calling merged.
std::vector<std::string> merged(std::vector<std::string> list) {
    pm::opt_merge_prefixes(list);
    return list;
}

TEST(PatternMergerAtoms, CutsPatternsIntoAtoms) {
    struct Case {
        std::string_view pattern;
        std::size_t atoms;
        std::string_view prefix;
    };
    // A quantifier belongs to the atom before it, with its lazy or possessive sign, so one atom of
    // "a+?bc" is "a+?". Asking for more atoms than exist gives the whole pattern, as 9 atoms of
    // "abc" do. An unclosed group or class runs to the end, and a "]" that comes first in a class
    // is a literal member. Multi-byte UTF-8 characters are not split.
    const std::vector<Case> cases = {
        {"abc", 2, "ab"},
        {"abc", 9, "abc"},
        {"a+?bc", 1, "a+?"},
        {"a{2,3}+b", 1, "a{2,3}+"},
        {"(a(b)c)+d", 1, "(a(b)c)+"},
        {"(x[)]y)z", 1, "(x[)]y)"},
        {"(a\\)b)c", 1, "(a\\)b)"},
        {"(abc", 1, "(abc"},
        {"[]a]x", 1, "[]a]"},
        {"[^]a]*x", 1, "[^]a]*"},
        {"[a\\]b]x", 1, "[a\\]b]"},
        {"[abc", 1, "[abc"},
        {"\\d*x", 1, "\\d*"},
        {"\\123x", 1, "\\123"},
        // An octal digit joins only when a character follows it.
        {"\\12", 1, "\\1"},
        {"\\\\", 1, "\\\\"},
        {"a\\", 2, "a\\"},
        {"\xc3\xa9" "a", 1, "\xc3\xa9"},
        // An unclosed brace quantifier: no proper prefix from that atom on.
        {"ab{3", 2, "ab{3"},
        {"ab{3", 1, "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} / {}", c.pattern, c.atoms));
        EXPECT_EQ(pm::atom_prefix(c.pattern, c.atoms), c.prefix);
    }
}

// The position passed in is the offset just after an atom. Finding no quantifier and finding an
// unclosed brace both give empty text, so unclosed_brace is what tells "ab" from "a{3".
TEST(PatternMergerAtoms, ExtractsQuantifiers) {
    struct Case {
        std::string_view pattern;
        std::size_t pos;
        std::string_view text;
        bool unclosed;
    };
    // What stands between the braces is not checked: "a{x}" yields "{x}" although PCRE2 reads it
    // as literal text.
    const std::vector<Case> cases = {
        {"a*?b", 1, "*?", false}, {"a++", 1, "++", false},   {"a?", 1, "?", false},
        {"a{3}+", 1, "{3}+", false}, {"a{x}", 1, "{x}", false}, {"a{3", 1, "", true},
        {"ab", 1, "", false},     {"a", 1, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} @ {}", c.pattern, c.pos));
        const auto q = pm::extract_quantifier(c.pattern, c.pos);
        EXPECT_EQ(q.text, c.text);
        EXPECT_EQ(q.length, c.text.size());
        EXPECT_EQ(q.unclosed_brace, c.unclosed);
    }
}

// Every case that PCRE2 compiles is also checked against PCRE2's own count.
TEST(PatternMergerCountGroups, CountsWhatPcre2Counts) {
    struct Case {
        std::string_view text;
        std::size_t groups;
    };
    // Alternatives of a branch reset share numbers, so the widest one counts. In
    // "(?|(a)(?|(b)|(c)(d))|(e))(f)" the inner reset adds max(1, 2) = 2, the first outer
    // alternative has 1 + 2 = 3, the second has 1, and (f) makes 4. Under (?n) plain parentheses
    // stop capturing while named groups still count, and conditions, calls, verbs, comments and
    // quoted text add nothing.
    const std::vector<Case> cases = {
        {"", 0},
        {"(a)(b(c))", 3},
        {"(?:a)(b)", 1},
        {"(?<n>a)(?'m'b)(?P<o>c)", 3},
        {"(?<=a)(?<!b)(?=c)(?!d)(?>e)(?#(x)", 0},
        {"(?i)(?-s:a)(?^:b)(?J)", 0},
        {"[(]\\(\\\\(a)", 1},
        {"[]()]", 0},
        {"[[:alpha:](]", 0},
        {"[\\Q]\\E(]", 0},
        {"\\Q(\\E(a)", 1},
        {"(?|(a)|(b)(c))(d)", 3},
        {"(?|(a)(?|(b)|(c)(d))|(e))(f)", 4},
        {"(?(1)a|b)(x)", 1},
        {"(?(?=a)(b)|c)", 1},
        {"(?<n>x)(?R)?(?1)?(?&n)?(?P=n)(?P>n)?\\g<1>?", 1},
        {"(*pla:(a))(*MARK:x)(*COMMIT)", 1},
        {"(?C1)(?C\"a)b\")(a)", 1},
        {"(?n)(a)(?<b>c)", 1},
        {"(?n:(a))(b)", 1},
        {"(?<X0a1b2c3d>)", 1},
        {"(?<=a)", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pm::count_groups(c.text), c.groups);
        // A row that does not compile with these options is checked against the table alone.
        if (auto code = compile(c.text)) {
            uint32_t count = 0;
            // PCRE2 writes this value through an untyped pointer as a uint32_t, so the variable
            // must have exactly that type. The value is the highest group number, which is why
            // groups sharing a number in a branch reset count once.
            pcre2_pattern_info(code->raw(), PCRE2_INFO_CAPTURECOUNT, &count);
            EXPECT_EQ(pm::count_groups(c.text), count);
        }
    }
}

TEST(PatternMergerBackrefs, RenumbersReferencesToTheSuffixGroups) {
    struct Case {
        std::string_view suffix;
        // Groups in the shared prefix, groups standing before this suffix in the merged pattern
        // (prefix and earlier alternatives), and groups in the suffix itself.
        std::size_t prefix_groups, offset, groups;
        // When set, the suffix comes back unchanged, octal escapes included, even if the offset
        // differs from the prefix count.
        bool keep;
        std::string_view expected;
    };
    // A reference above prefix_groups moves by offset - prefix_groups. For "(d)\2" with 1 and 2
    // that is 2 - 1 + 2 = 3. Relative references are first resolved in the original numbering: in
    // "(a)\g{-1}" with one prefix group, (a) is group 2, and with offset 3 it becomes 2 - 1 + 3 =
    // 4. Named references are left alone.
    const std::vector<Case> cases = {
        {"(d)\\2", 1, 2, 1, false, "(d)\\3"},
        {"(d)\\2", 1, 2, 1, true, "(d)\\2"},
        {"\\12y", 0, 0, 0, true, "\\12y"},
        // References into the prefix keep their numbers.
        {"\\1(x)", 1, 5, 1, false, "\\1(x)"},
        // Octal escapes are written so that more groups cannot turn them into references.
        {"\\12y", 0, 12, 0, false, "\\o{12}y"},
        {"\\1234", 0, 3, 0, false, "\\o{123}4"},
        {"\\0123", 0, 3, 0, false, "\\0123"},
        // Inside a class \1 is octal in PCRE2: no renumbering there.
        {"[\\1\\2](a)\\2", 1, 4, 1, false, "[\\1\\2](a)\\5"},
        {"\\Q\\2\\E(a)\\2", 1, 4, 1, false, "\\Q\\2\\E(a)\\5"},
        {"(a)\\g2\\g{2}\\g{-1}", 1, 3, 1, false, "(a)\\g{4}\\g{4}\\g{4}"},
        {"\\g{+1}(a)", 1, 3, 1, false, "\\g{4}(a)"},
        // Counted from here, a relative reference would also count earlier alternatives.
        {"\\g{-1}x\\g-1", 1, 3, 0, false, "\\g{1}x\\g{1}"},
        {"\\g{1}\\k<n>\\g{n}", 1, 3, 0, false, "\\g{1}\\k<n>\\g{n}"},
        // A forward reference that would read as octal in plain form.
        {"(?:\\2|(a)(b))+", 0, 9, 2, false, "(?:\\g{11}|(a)(b))+"},
        {"(a)(b)\\2", 0, 9, 2, false, "(a)(b)\\11"},
        {"(?|(a)|(b))\\2", 1, 3, 1, false, "(?|(a)|(b))\\4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suffix);
        EXPECT_EQ(pm::recalculate_backrefs(c.suffix, c.prefix_groups, c.offset, c.groups, c.keep), c.expected);
    }
}

TEST(PatternMergerBuild, JoinsSuffixesIntoOneGroup) {
    // No suffixes gives no pattern rather than the bare prefix, which would match far more. One
    // suffix is appended without a group; from two on, a non-capturing group holds them, so the
    // join itself shifts no capture numbers.
    EXPECT_EQ(pm::build_merged_pattern("p", {}), std::nullopt);
    EXPECT_EQ(pm::build_merged_pattern("p", {"a"}), "pa");
    EXPECT_EQ(pm::build_merged_pattern("p", {"a", "b", "c"}), "p(?:a|b|c)");
    // A top-level option setting must not reach into the later alternatives.
    EXPECT_EQ(pm::build_merged_pattern("p", {"(?-i)a", "b(?i:c)"}), "p(?:(?:(?-i)a)|b(?i:c))");
    // As the last alternative, "(?-i)a" has nothing after it to affect, so it needs no wrapper of
    // its own.
    EXPECT_EQ(pm::build_merged_pattern("p", {"b", "(?-i)a"}), "p(?:b|(?-i)a)");
}

TEST(PatternMergerOptimizeList, AppendsIdGroupsDeduplicatesAndDelimits) {
    EXPECT_TRUE(pm::optimize_list({}).empty());
    EXPECT_EQ(pm::optimize_list({"eval\\("}), std::vector<std::string>{"~eval\\(" + id_group("eval\\(") + "~msi"});
    // Blank entries are dropped, including one holding just a UTF-8 no-break space, and a repeated
    // entry is kept once. An empty pattern would match every subject, and a repeat would bring the
    // same group name in twice.
    EXPECT_EQ(pm::optimize_list({"abc", "", "  \t", "\xc2\xa0", "abc"}),
              std::vector<std::string>{"~abc" + id_group("abc") + "~msi"});
    // Each alternative ends with the id group of its own entry.
    EXPECT_EQ(pm::optimize_list({"FOO3", "foo2", "foo1"}),
              std::vector<std::string>{"~foo(?:1" + id_group("foo1") + "|2" + id_group("foo2") + "|3" +
                                       id_group("FOO3") + ")~msi"});
}

// Appended as plain text, the id group would be read in whatever state its entry
// leaves PCRE2: quoted after \Q (a signature that never matches), a comment's end
// after (?# (the empty pattern, which matches every file).
TEST(PatternMergerOptimizeList, IdGroupStaysAGroupAfterEveryEntry) {
    struct Case {
        std::string name;
        std::string entry;
        // Empty when the entry must be dropped; the subject is then unused.
        std::vector<std::string> expected;
        std::string subject;  // must match when a pattern is kept
    };
    // Text is added before the id group just where the entry's ending calls for it: \E for a quote
    // left open, a newline for a # comment in extended mode. A \Q already closed, even inside a
    // class, gets nothing extra.
    const std::vector<Case> cases = {
        {"unterminated \\Q", "\\Qeval(", {"~\\Qeval(\\E" + id_group("\\Qeval(") + "~msi"}, "x eval( y"},
        {"terminated \\Q", "\\Qeval(\\E", {"~\\Qeval(\\E" + id_group("\\Qeval(\\E") + "~msi"}, "eval("},
        {"\\Q in a class", "[\\Q]\\E]x", {"~[\\Q]\\E]x" + id_group("[\\Q]\\E]x") + "~msi"}, "]x"},
        {"unclosed comment", "(?#x", {}, ""},
        {"comment in extended mode", "(?x)eval #x", {"~(?x)eval #x\n" + id_group("(?x)eval #x") + "~msi"}, "eval"},
        {"trailing backslash", "eval\\", {}, ""},
        {"unclosed group", "(eval", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto optimised = pm::optimize_list({c.entry});
        EXPECT_EQ(optimised, c.expected);
        for (const auto& delimited : optimised) {
            const auto code = compile(body_of(delimited));
            // Must be fatal: the lines below dereference the optional.
            ASSERT_TRUE(code.has_value());
            // Skips "(?<" and takes the nine bytes of the name, X and eight hex digits.
            const std::string name = id_group(c.entry).substr(3, 9);
            // PCRE2 returns a positive group number for a known name and a negative error
            // otherwise. This proves the appended text was parsed as a group and not swallowed as
            // literal text or a comment.
            EXPECT_GT(pcre2_substring_number_from_name(code->raw(), reinterpret_cast<PCRE2_SPTR>(name.c_str())), 0);
            auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
            EXPECT_TRUE(code->is_match(ctx, c.subject).value_or(false));
            // The fallback is true here and false in the check above, so a match error fails both.
            EXPECT_FALSE(code->is_match(ctx, "nothing here").value_or(true));
        }
    }
}

// Dropped before merging, an entry that does not compile no longer keeps the
// entries sharing its prefix apart.
TEST(PatternMergerOptimizeList, EntryThatDoesNotCompileIsDroppedBeforeMerging) {
    // "ab)(c" is unbalanced alone, yet its parentheses would close and reopen a merge group, so
    // splicing it in could yield a pattern that compiles with another meaning.
    EXPECT_EQ(pm::optimize_list({"abd", "ab)(c", "abe"}),
              std::vector<std::string>{"~ab(?:d" + id_group("abd") + "|e" + id_group("abe") + ")~msi"});
}

// A delimited entry stands for its body under its own flags: the options they leave
// off are turned off for the body alone, and the id is the CRC-32 of the entry as
// written. What cannot be used comes back with its id and reason.
TEST(PatternMergerOptimizeList, DelimitedEntriesAndDroppedOnes) {
    // The flags give i but not m or s, hence (?-ms:...). The scope ends before the id group, so
    // the entry's options cannot reach beyond its own body.
    EXPECT_EQ(pm::optimize_list({"~eval~i"}), std::vector<std::string>{"~(?-ms:eval)" + id_group("~eval~i") + "~msi"});
    EXPECT_EQ(pm::optimize_list({"/eval/msi"}), std::vector<std::string>{"~eval" + id_group("/eval/msi") + "~msi"});
    // Start-of-pattern items stay at the start.
    EXPECT_EQ(pm::optimize_list({"#(*NO_START_OPT)a#x"}),
              std::vector<std::string>{"~(*NO_START_OPT)(?-ims:a)" + id_group("#(*NO_START_OPT)a#x") + "~msi"});
    // Not in the form: compiled whole, tildes included.
    EXPECT_EQ(pm::optimize_list({"~a~q"}), std::vector<std::string>{"~~a~q" + id_group("~a~q") + "~msi"});

    std::vector<pm::DroppedEntry> dropped;
    EXPECT_EQ(pm::optimize_list({"(eval", "ok", "~[a~i"}, &dropped),
              std::vector<std::string>{"~ok" + id_group("ok") + "~msi"});
    // Fatal because the checks below index both elements.
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[0].id, utils::crc32("(eval"));
    EXPECT_EQ(dropped[0].entry, "(eval");
    // Compares just the start of the reason, so the offset and PCRE2's own wording stay free to
    // vary.
    EXPECT_TRUE(dropped[0].reason.starts_with("it does not compile: PCRE2 compile error at offset "))
        << dropped[0].reason;
    // Dropped entries keep the order of the input and are reported as written, delimiters and
    // flags included.
    EXPECT_EQ(dropped[1].entry, "~[a~i");
}

TEST(PatternMergerOptMerge, MergesRunsOfSharedPrefixes) {
    struct Case {
        std::string name;
        std::vector<std::string> input;
        std::vector<std::string> expected;
    };
    // Lists are compared in order, and merging sorts without regard to case: FOO3, foo2, foo1 come
    // out as 1, 2, 3 under the prefix spelling of foo1. In the back-reference row the prefix holds
    // group 1, (c) is group 2 and (d) becomes group 3, so the second \2 turns into \3. "abcd" and
    // "abce" join on "abc" first, and a shorter prefix then takes in "abf".
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"single", {"abc"}, {"abc"}},
        {"prefix text of the first member", {"FOO3", "foo2", "foo1"}, {"foo(?:1|2|3)"}},
        // abc{2}y has a brace right after abc, so it joins only on the prefix ab.
        {"quantifier after the prefix", {"abc{2}y", "abcx"}, {"ab(?:cx|c{2}y)"}},
        {"back-reference renumbered", {"a(b)(d)\\2", "a(b)(c)\\2"}, {"a(b)(?:(c)\\2|(d)\\3)"}},
        // Only the one-atom pass can group it.
        {"unclosed brace", {"ac", "ab{3"}, {"a(?:b{3|c)"}},
        {"later passes merge merged patterns", {"abcd", "abce", "abf"}, {"ab(?:c(?:d|e)|f)"}},
        {"escapes keep their case", {"\\D+b", "\\d+a"}, {"\\d+a", "\\D+b"}},
        {"escape not cut", {"\\x65\\x76a", "\\x65\\x77b"}, {"\\x65(?:\\x76a|\\x77b)"}},
        {"top-level alternation stays whole", {"evil|foo", "evix"}, {"evil|foo", "evix"}},
        {"class ranges keep their case", {"[A-z]x", "[a-z]y"}, {"[A-z]x", "[a-z]y"}},
        {"calls stay unmerged", {"p(a)(?1)x", "p(b)y"}, {"p(a)(?1)x", "p(b)y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(merged(c.input), c.expected);
    }
}

// The property the merger must keep: a merged list matches exactly the subjects that
// some of its original patterns match.
TEST(PatternMergerProperty, MergedPatternsMatchWhatTheOriginalsMatch) {
    std::string twelve_groups;
    // Gives (a) to (l), three bytes each, so the first 33 bytes are eleven groups. The pair
    // straddles the point where PCRE2 changes its reading of \12: a newline in octal while fewer
    // than twelve groups exist, a reference to group 12 once there are that many.
    for (char c = 'a'; c < 'a' + 12; ++c) twelve_groups += fmt::format("({})", c);
    std::string eleven_groups = twelve_groups.substr(0, 33);

    struct Case {
        std::string name;
        std::vector<std::string> patterns;
        std::vector<std::string> subjects;
        // Whether opt_merge_prefixes must return fewer patterns than it was given.
        bool merges;
        // When set: a merge on this many leading bytes of the first pattern without the
        // safeguards gives other matches, so the case shows the fault it guards.
        std::size_t naive_prefix = 0;
    };
    // Subjects include near misses that a wrong merge would accept. Cutting "\d+a" and "\D+b"
    // after three bytes gives "\d+(?:a|b)", which takes "5b" although neither original does.
    // Joining "ab\c" and "abd" after "ab" lets \c swallow the bar, and since \c| is the character
    // "<", the result matches "ab<d".
    const std::vector<Case> cases = {
        {"plain prefixes",
         {"eval\\(\\$_POST", "eval\\(\\$_GET", "EVAL\\(base64"},
         {"eval($_POST", "Eval($_get", "eval(BASE64", "eval(x", "val($_POST"},
         true},
        {"\\d and \\D", {"\\d+a", "\\D+b"}, {"5a", "xb", "5b", "xa"}, false, 3},
        {"\\s and \\S", {"\\s+k", "\\S+j"}, {" k", "xj", " j", "xk"}, false, 3},
        {"\\w and \\W", {"\\wq", "\\Wr"}, {"aq", "-r", "ar", "-q"}, false, 2},
        {"\\b and \\B", {"a\\b.c", "a\\B.d"}, {"a c", "abd", "abc", "a d"}, true, 3},
        {"\\x and \\X", {"\\x41y", "\\X41z"}, {"Ay", "q41z", "A41z", "qy"}, false, 4},
        {"hex escape not cut",
         {"\\x65\\x76a", "\\x65\\x77b"},
         {"eva", "ewb", "e\x07" "6a", "e\x07" "7b"},
         true,
         7},
        {"octal after added groups",
         {"p" + twelve_groups + "z", "p\\12y"},
         {"p\ny", "pabcdefghijklz", "plly", "pabcdefghijkl\\12y"},
         true,
         1},
        {"octal in the kept first member",
         {"p" + eleven_groups + "\\12x", "pz"},
         {"pabcdefghijk\nx", "pz", "pabcdefghijkkx"},
         true},
        {"three-digit octal", {"p(a)(b)z", "p\\101y"}, {"pAy", "pay", "pabz"}, true},
        {"\\g{2} reference", {"pre(a)z", "pre(b)(c)\\g{2}x"}, {"prebccx", "prebcbx", "preaz"}, true, 3},
        {"\\g2 reference", {"pre(a)z", "pre(b)(c)\\g2x"}, {"prebccx", "prebcbx", "preaz"}, true, 3},
        {"\\g{-1} into the prefix", {"p(r)e(a)z", "p(r)e\\g{-1}x"}, {"prerx", "preax", "preaz"}, true, 4},
        {"\\g{-1} within the suffix", {"pre(a)z", "pre(b)\\g{-1}x"}, {"prebbx", "preabx", "preaz"}, true},
        {"back-reference in the second alternative",
         {"a(b)(c)\\2", "a(b)(d)\\2"},
         {"abcc", "abdd", "abdc", "abcd"},
         true,
         4},
        {"class containing \\1", {"pre(a)z", "pre(b)[\\1]x"}, {"preb\x01x", "prebbx", "preaz"}, true},
        {"branch reset",
         {"pre(?|(a)|(b))(c)\\2", "pre(?|(d)|(e))(f)\\2"},
         {"preacc", "prebcc", "predff", "preeff", "predfd", "preaca"},
         true},
        {"digit run not cut", {"\\18a", "\\19b"}, {"\x01" "8a", "\x01" "9b", "\x01" "8b"}, false},
        {"top-level alternation", {"evil|foo", "evix"}, {"foo", "xfoo", "evix", "evil", "evifoo"}, false, 3},
        {"option setting in an earlier alternative",
         {"pre(?-i)aB", "preC"},
         {"prec", "preC", "preaB", "preab"},
         true,
         3},
        {"(?-i) in the prefix", {"(?-i)xAb", "(?-i)xac"}, {"xAb", "xac", "xab", "xAc"}, true, 7},
        {"class ranges", {"[A-z]x", "[a-z]y"}, {"_x", "_y", "ay", "Qx"}, false, 5},
        {"member that does not compile alone", {"ab)(c", "abd"}, {"abc", "abd", "ab"}, false, 2},
        {"reference to a group of another member", {"ab\\2?c", "ab(x)(y)d"}, {"abc", "abxyd", "abyc"}, false, 2},
        {"reference to a name of another member", {"ab\\k<n>?c", "ab(?<n>x)d"}, {"abc", "abxd", "abxc"}, false, 2},
        {"\\c at the end", {"ab\\c", "abd"}, {"abd", "ab<d", "ab"}, false, 2},
        // PCRE2 misses "b" with (?=b)(?:ab|b), though (?=b)b alone finds it.
        {"lookahead first", {"(?=b)ab", "(?=b)b"}, {"b", "xb", "ab"}, false, 5},
        {"lookahead after a zero-width prefix", {"\\b(?=b)ab", "\\b(?=b)b"}, {"b", "xb", "ab"}, false, 2},
        {"lookahead after an anchor", {"^(?=b)ab", "^(?=b)b"}, {"b", "x\nb", "ab"}, true},
        {"quoted text", {"\\Qa(b\\E1", "\\Qa(b\\E2"}, {"a(b1", "a(b2", "b2", "a(b"}, false, 3},
        {"quantifier after the prefix", {"abcx", "abc{2}y"}, {"abcx", "abccy", "abc{2}y", "abcy"}, true},
        {"calls", {"p(a)(?1)x", "p(b)(?1)y"}, {"paax", "pbby", "pbay", "pabx"}, false, 1},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Patterns that do not compile are left out here, so they add no expected matches, and a
        // merge that brings one back to life shows up as a difference.
        const auto originals = compile_all(c.patterns);

        const auto by_prefixes = merged(c.patterns);
        std::vector<std::string> optimised;
        // optimize_list starts again from the original patterns, not from the merged list, so the
        // two routes are checked independently.
        for (const auto& delimited : pm::optimize_list(c.patterns)) optimised.push_back(body_of(delimited));
        const auto merged_codes = compile_all(by_prefixes);
        const auto optimised_codes = compile_all(optimised);
        // Checks the prefix merger alone. The size of optimize_list's result would not show
        // merging, since that function also drops entries.
        EXPECT_EQ(by_prefixes.size() < c.patterns.size(), c.merges) << fmt::format("{}", fmt::join(by_prefixes, "  "));

        for (const auto& subject : c.subjects) {
            SCOPED_TRACE(subject);
            const bool expected = any_matches(originals, subject);
            EXPECT_EQ(any_matches(merged_codes, subject), expected) << fmt::format("{}", fmt::join(by_prefixes, "  "));
            EXPECT_EQ(any_matches(optimised_codes, subject), expected) << fmt::format("{}", fmt::join(optimised, "  "));
        }

        // Checks the test data itself: splices the patterns at a fixed byte, taking the prefix
        // text from the first one, and requires at least one subject to tell the result from the
        // originals. A splice that does not compile matches nothing, which counts as a difference
        // when an original matches.
        if (c.naive_prefix != 0) {
            const std::string_view prefix = std::string_view(c.patterns[0]).substr(0, c.naive_prefix);
            std::vector<std::string> suffixes;
            for (const auto& p : c.patterns) suffixes.push_back(p.substr(c.naive_prefix));
            const auto naive = compile_all({fmt::format("{}(?:{})", prefix, fmt::join(suffixes, "|"))});
            EXPECT_TRUE(std::any_of(c.subjects.begin(), c.subjects.end(), [&](const std::string& subject) {
                return any_matches(naive, subject) != any_matches(originals, subject);
            })) << "the subjects do not tell a naive merge apart";
        }
    }
}

// Lists the indices 0 to size - 1, so that a call on a group takes in the whole list.
std::vector<std::size_t> all_positions(const std::vector<std::string>& list) {
    std::vector<std::size_t> group(list.size());
    for (std::size_t i = 0; i < group.size(); ++i) group[i] = i;
    return group;
}

TEST(PatternMergerLimits, SplitsLargeGroupsIntoBatchesUnderTheLimit) {
    std::vector<std::string> list;
    // Each entry is 3 + 3 + 297 = 303 bytes, so one merged pattern would need 3 + 40 * 300 = 12003
    // bytes before separators. The three-digit numbers make the entries distinct and show their
    // order.
    for (int i = 0; i < 40; ++i) list.push_back(fmt::format("pre{:03d}{}", i, std::string(297, 'y')));
    const auto out = pm::merge_group_with_limit(list, all_positions(list), "pre", 3, pm::MERGE_SIZE_LIMIT);

    ASSERT_GT(out.size(), 1u);
    std::vector<std::string> alternatives;
    for (const auto& m : out) {
        ASSERT_TRUE(m.starts_with("pre(?:") && m.ends_with(")")) << m.substr(0, 20);
        // Drops the six bytes of "pre(?:" and the closing parenthesis, seven in total.
        const std::string inner = m.substr(6, m.size() - 7);
        // The suffixes hold just digits and "y", so each bar is a separator; the split below
        // relies on this too.
        const auto bars = static_cast<std::size_t>(std::count(inner.begin(), inner.end(), '|'));
        // The estimate leaves out the "(?:", '|' and ")" the merge adds.
        EXPECT_LE(m.size() - 3 - bars - 1, pm::MERGE_SIZE_LIMIT);
        for (const auto part : std::views::split(inner, '|')) alternatives.emplace_back(part.begin(), part.end());
    }
    ASSERT_EQ(alternatives.size(), list.size());
    // With the sizes equal, this shows that no member was lost, repeated or moved across batches.
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ("pre" + alternatives[i], list[i]);
}

TEST(PatternMergerLimits, MemberOverTheLimitComesFirstUnmerged) {
    // The middle member has 3 + 8100 = 8103 bytes. It is passed through whole and moves ahead of
    // the merged pattern, so the output order differs from the input order.
    const std::vector<std::string> list = {"prea", "pre" + std::string(8100, 'z'), "preb"};
    const auto out = pm::merge_group_with_limit(list, all_positions(list), "pre", 3, pm::MERGE_SIZE_LIMIT);
    EXPECT_EQ(out, (std::vector<std::string>{list[1], "pre(?:a|b)"}));
}

TEST(PatternMergerLimits, NonCompilingShortMemberLeavesTheGroupUnmerged) {
    // At four bytes, "pre(" is too short to be set aside for its size, so lowering the limit does
    // not separate it from the others. The list comes back as given, order included, and the two
    // good members stay unmerged as well.
    const std::vector<std::string> list = {"pre1", "pre(", "pre2"};
    EXPECT_EQ(pm::merge_group_with_limit(list, all_positions(list), "pre", 3, pm::MERGE_SIZE_LIMIT), list);
}

TEST(PatternMergerLimits, RetriesWithSmallerLimits) {
    // Longer than 2000 bytes: at that limit it passes through and the others merge.
    const std::string broken = "pre(" + std::string(2996, 'q');
    // The broken member has 4 + 2996 = 3000 bytes. Once it is set aside it comes first in the
    // result, still uncompilable, while its neighbours merge.
    const std::vector<std::string> with_broken = {"prea", broken, "preb"};
    EXPECT_EQ(pm::merge_group_with_limit(with_broken, all_positions(with_broken), "pre", 3, pm::MERGE_SIZE_LIMIT),
              (std::vector<std::string>{broken, "pre(?:a|b)"}));

    // Each compiles alone, but not together (one group name twice); at 4000 bytes
    // they fall into different batches.
    const std::string first = "pre(?<dup>a)" + std::string(2990, 'y');
    const std::string second = "pre(?<dup>b)" + std::string(2990, 'y');
    // Each long suffix has 9 + 2990 = 2999 bytes. Both with the prefix need 3 + 2 * 2999 = 6001,
    // over 4000, so the first is left alone in its batch and comes back without a group. The
    // second and "c" need 3 + 2999 + 1 = 3003 and share the next one.
    const std::vector<std::string> clashing = {first, second, "prec"};
    EXPECT_EQ(pm::merge_group_with_limit(clashing, all_positions(clashing), "pre", 3, pm::MERGE_SIZE_LIMIT),
              (std::vector<std::string>{first, "pre(?:" + second.substr(3) + "|c)"}));
}

}  // namespace
