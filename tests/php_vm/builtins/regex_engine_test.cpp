// The general regular-expression engine: options, match iteration with spans,
// split, dollar replacement, the memory cap and the per-thread cache.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "php_vm/builtins/regex_engine.hpp"
#include "php_vm/php_vm.hpp"
#include "php_vm/run_work.hpp"
#include "support/hex_bytes.hpp"

namespace builtins_regex_engine_test {

using php_vm::builtins::cached_regex;
using php_vm::builtins::GeneralRegex;
using php_vm::builtins::RegexMatch;
using php_vm::builtins::RegexOptions;
using php_vm::builtins::RegexStop;

// Every match as "start-end" with its groups in brackets ("-" for a group that took
// no part).
std::string matches_of(std::string_view pattern, std::string_view subject, RegexOptions options = {}) {
    // A rejected pattern becomes the text "no pattern", so the tables can expect a failed compile
    // in the same column as ordinary matches.
    const auto re = GeneralRegex::compile(pattern, options);
    if (!re) return "no pattern";
    std::string out;
    (void)re->for_each_match(subject, std::nullopt, [&](const RegexMatch& match) {
        if (!out.empty()) out += " ";
        out += std::to_string(match.whole().start) + "-" + std::to_string(match.whole().end);
        // Slot 0 holds the whole match, so the group list starts at 1 and a pattern without groups
        // prints no brackets. A group that matched the empty text prints as nothing, while one
        // that took no part prints as a dash.
        if (match.groups.size() > 1) {
            out += "[";
            for (std::size_t g = 1; g < match.groups.size(); ++g) {
                if (g > 1) out += ",";
                out += match.groups[g] ? std::string(subject.substr(match.groups[g]->start,
                                                                    match.groups[g]->end - match.groups[g]->start))
                                       : "-";
            }
            out += "]";
        }
        return true;
    });
    return out;
}

TEST(GeneralRegex, MatchesFollowPhpIteration) {
    struct Row {
        std::string pattern;
        std::string subject;
        RegexOptions options;
        std::string expected;
    };
    // An empty expected text means no match at all. Searching x* over abxd finds empty matches at
    // 0 and 1, the run 2-3, then empty ones at 3 and at 4, the end of the subject. Without the
    // bytes option the empty pattern steps over a whole UTF-8 character, so a two-byte letter
    // gives 0-0 and 2-2; with it, 1-1 comes in between.
    const std::vector<Row> rows = {
        {"a(b+)", "xabbab", {}, "1-4[bb] 4-6[b]"},
        {"A", "aA", {}, "1-2"},
        {"A", "aA", {.caseless = true}, "0-1 1-2"},
        {"a.b", "a\nb", {}, ""},
        {"a.b", "a\nb", {.dot_all = true}, "0-3"},
        {"x*", "abxd", {}, "0-0 1-1 2-3 3-3 4-4"},
        {"a*", "baaa", {}, "0-0 1-4 4-4"},
        {"", "", {}, "0-0"},
        {"(a)|(b)", "ab", {}, "0-1[a,-] 1-2[-,b]"},
        {"^a", "aa", {}, "0-1"},
        {"\\bw", "w w", {}, "0-1 2-3"},
        {"", "\xC3\xA9", {}, "0-0 2-2"},
        {"", "\xC3\xA9", {.bytes = true}, "0-0 1-1 2-2"},
        {".", "\xC3\xA9", {}, "0-2"},
        {".", "\xC3\xA9", {.bytes = true}, "0-1 1-2"},
        {"\xE9", "\xE9", {.bytes = true}, "0-1"},
        {"(", "x", {}, "no pattern"},
        {"a{2,1}", "x", {}, "no pattern"},
    };
    for (const auto& row : rows) EXPECT_EQ(matches_of(row.pattern, row.subject, row.options), row.expected) << row.pattern;
}

TEST(GeneralRegex, FindAtKeepsTheTextBeforeTheStart) {
    // The pattern wants a b at a word boundary. Searching "ab b" from offset 1 must skip the b
    // there, because an a stands before it; a search over the text cut off at 1 would match at
    // once. The answer is 3, counted from the start of the full subject.
    const auto re = GeneralRegex::compile("\\bb", {});
    ASSERT_TRUE(re);
    ASSERT_TRUE(re->find_at("ab b", 1).has_value());
    EXPECT_EQ(re->find_at("ab b", 1)->whole().start, 3U);
    EXPECT_FALSE(re->find_at("ab", 3).has_value());
}

TEST(GeneralRegex, SplitKeepsEveryPiece) {
    struct Row {
        std::string pattern;
        std::string subject;
        std::vector<std::string_view> expected;
    };
    // Empty pieces are kept, so N matches give N + 1 pieces. The empty pattern matches abc at 0,
    // 1, 2 and 3, which makes five pieces, the first and last of them empty.
    const std::vector<Row> rows = {
        {",", "a,b,,c", {"a", "b", "", "c"}},
        {",", "", {""}},
        {",", ",", {"", ""}},
        {"", "abc", {"", "a", "b", "c", ""}},
        {"\\s+", "a  b\tc", {"a", "b", "c"}},
    };
    for (const auto& row : rows) {
        const auto re = GeneralRegex::compile(row.pattern, {});
        ASSERT_TRUE(re) << row.pattern;
        EXPECT_EQ(re->split(row.subject, 100, std::nullopt), row.expected) << row.pattern << " over " << row.subject;
        // The second argument caps the number of pieces. A list of exactly that size is accepted,
        // while one piece too many gives no result at all, not a shortened list.
        EXPECT_EQ(re->split(row.subject, row.expected.size(), std::nullopt), row.expected) << row.pattern;
        EXPECT_EQ(re->split(row.subject, row.expected.size() - 1, std::nullopt), std::nullopt) << row.pattern;
    }
}

TEST(GeneralRegex, ReplacementReferencesGroupsByDollar) {
    struct Row {
        std::string pattern;
        std::string subject;
        std::string replacement;
        std::optional<std::string> expected;
        std::size_t max_len = 100;
    };
    // Braces end the group name, so ${1}1 is group 1 followed by the digit 1. Unknown groups and
    // groups that took no part insert nothing, $$ is one dollar sign, and an unclosed brace or a
    // name such as x-y stays as written. The limit applies to the whole result: three times bb is
    // 6 bytes and fails at 5, and abcdef fails at 5 even though nothing in it is replaced.
    const std::vector<Row> rows = {
        {"(a)(b)", "xaby", "[$2$1]", "x[ba]y"},
        {"(a)(b)", "ab", "${1}1", "a1"},
        {"(?P<first>a)", "a", "<${first}>", "<a>"},
        {"(a)", "a", "$9|${9}|${nope}", "||"},
        {"(a)|(b)", "b", "[$1]", "[]"},
        {"(a)", "a", "$$1 costs $", "$a costs $"},
        {"a", "a", "${", "${"},
        {"a", "a", "${x-y}", "${x-y}"},
        {"a", "a", "$0$0", "aa"},
        {"x*", "ab", "-", "-a-b-"},
        {"a", "aaa", "bb", std::nullopt, 5},
        {"a", "aa", "bb", "bbbb", 4},
        {"z", "abcdef", "", std::nullopt, 5},
        {"z", "abcde", "", "abcde", 5},
    };
    for (const auto& row : rows) {
        const auto re = GeneralRegex::compile(row.pattern, {});
        ASSERT_TRUE(re) << row.pattern;
        EXPECT_EQ(re->replace_all(row.subject, row.replacement, row.max_len, std::nullopt), row.expected)
            << row.pattern << " -> " << row.replacement;
    }
}

TEST(GeneralRegex, APassedDeadlineStopsIteration) {
    const auto re = GeneralRegex::compile("a", {});
    ASSERT_TRUE(re);
    const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    int calls = 0;
    // The callback would go on after every match, so Deadline can only come from the clock; the
    // zero count shows that the deadline is read before the first match is handed over.
    EXPECT_EQ(re->for_each_match("aaaa", past, [&](const RegexMatch&) { return ++calls > 0; }), RegexStop::Deadline);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(re->split("a,a", 100, past), std::nullopt);
    EXPECT_EQ(re->replace_all("aaa", "b", 100, past), std::nullopt);
    // The counter is still 0 here: the first match raises it to 1 and goes on, the second raises
    // it to 2 and returns false, which reports Stopped instead of Deadline.
    EXPECT_EQ(re->for_each_match("aaaa", std::nullopt, [&](const RegexMatch&) { return ++calls < 2; }),
              RegexStop::Stopped);
    EXPECT_EQ(calls, 2);
}

// A run that has stopped on its work (here on its deadline, read by the meter) ends an
// iteration as a passed deadline does, and compiles nothing more.
TEST(GeneralRegex, AStoppedRunStopsIterationAndCompiling) {
    // Compiled before the meter exists, since a stopped run refuses to compile, as the last check
    // shows.
    const auto re = GeneralRegex::compile("a", {});
    ASSERT_TRUE(re);
    php_vm::PhpVm vm;
    vm.set_deadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
    const php_vm::run_work::Meter meter(vm);
    int calls = 0;
    // A long subject without a match: the first search alone charges enough work for
    // the meter to read the clock.
    const std::string subject(std::size_t{1} << 17, 'b');
    EXPECT_EQ(re->for_each_match(subject + "a", std::nullopt, [&](const RegexMatch&) { return ++calls > 0; }),
              RegexStop::Deadline);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(re->replace_all("aaa", "b", 100, std::nullopt), std::nullopt);
    // The pattern is valid, so the null result comes from the stopped run and not from its syntax.
    EXPECT_EQ(GeneralRegex::compile("a+b", {}), nullptr);
}

TEST(GeneralRegex, AHugePatternFailsToCompileInsteadOfUsingMemory) {
    // A thousand copies of a Unicode letter class: a few kilobytes of text, a program
    // far beyond the cap.
    EXPECT_EQ(GeneralRegex::compile("\\pL{1000}\\pL{1000}\\pL{1000}", {}), nullptr);
    EXPECT_NE(GeneralRegex::compile("\\pL{10}", {}), nullptr);
}

TEST(GeneralRegex, TheCacheIsPerThreadAndBounded) {
    const auto first = cached_regex("a+", {});
    ASSERT_TRUE(first);
    // Comparing pointers tells a cache hit from a second compile of the same pattern.
    EXPECT_EQ(cached_regex("a+", {}), first);
    // The options are part of the key, and no pattern's bytes can stand for them.
    EXPECT_NE(cached_regex("a+", {.caseless = true}), first);
    EXPECT_NE(cached_regex(std::string("\x01", 1) + "a+", {}), cached_regex("a+", {.caseless = true}));
    EXPECT_EQ(cached_regex("(", {}), nullptr);
    // Taken after this pattern has already failed once: asking again must return null again and
    // add no entry.
    const auto before = php_vm::builtins::regex_cache_size();
    EXPECT_EQ(cached_regex("(", {}), nullptr);
    EXPECT_EQ(php_vm::builtins::regex_cache_size(), before);

    std::shared_ptr<const GeneralRegex> other_thread;
    // The join comes before the result is read, so the two threads do not touch other_thread at
    // the same time. The first object is still held, so its address cannot be reused and a
    // different pointer means a separate object.
    std::thread([&] { other_thread = cached_regex("a+", {}); }).join();
    ASSERT_TRUE(other_thread);
    EXPECT_NE(other_thread, first);

    for (int n = 0; n < 100; ++n) {
        ASSERT_TRUE(cached_regex("x" + std::to_string(n), {}));
        EXPECT_LE(php_vm::builtins::regex_cache_size(), php_vm::builtins::REGEX_CACHE_ENTRIES);
    }
    // A pattern dropped with the emptied cache still works for whoever holds it.
    EXPECT_EQ(first->find_at("baa", 0)->whole(), (php_vm::builtins::RegexSpan{1, 3}));
}

// Where the engine answers otherwise than PHP's PCRE on purpose, and why.
struct RegexDeviation {
    std::string row;  // the golden line up to " => "
    std::string ours;
    std::string reason;
};

// Each key has the fields of a golden row: kind, flags, then pattern, subject and any replacement
// in hex. The list is static because the golden test keeps pointers into it.
const std::vector<RegexDeviation>& regex_deviations() {
    static const std::vector<RegexDeviation> rows = {
        {"match - 6124 610a", "",
         "without multi-line mode $ matches only at the very end, not before a final line feed"},
        {"match - 287c6129 61", "0-0[] 1-1[]",
         "after an empty match the search moves on one character: a longer match at the same place is not tried"},
        {"replace - 286129 61 5c31", "5c31", "groups are named by $ only; a backslash and a digit are themselves"},
    };
    return rows;
}

std::string hex_of(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        // The cast matters where char is signed: the byte E9 would otherwise shift to a negative
        // index. Here it gives index 14, then 9, and so the text e9.
        out.push_back(DIGITS[static_cast<unsigned char>(c) >> 4]);
        out.push_back(DIGITS[static_cast<unsigned char>(c) & 0x0F]);
    }
    return out;
}

// Our answer to one golden row, in the golden file's form.
std::string answer_row(const std::vector<std::string>& fields) {
    const std::string& kind = fields[0];
    const std::string& flags = fields[1];
    const std::string pattern = support::bytes_from_hex(fields[2]);
    const std::string subject = support::bytes_from_hex(fields[3]);
    // Flags are looked up by letter, so their order is free, and a dash for no flags sets none of
    // them.
    const RegexOptions options{.caseless = flags.find('i') != std::string::npos,
                               .dot_all = flags.find('s') != std::string::npos,
                               .bytes = flags.find('b') != std::string::npos};
    if (kind == "match") return matches_of(pattern, subject, options);
    const auto re = GeneralRegex::compile(pattern, options);
    if (!re) return "no pattern";
    if (kind == "split") {
        const auto pieces = re->split(subject, 1000, std::nullopt);
        if (!pieces) return "none";
        std::string out;
        for (std::size_t n = 0; n < pieces->size(); ++n) out += (n ? "," : "") + hex_of((*pieces)[n]);
        return out;
    }
    // Whatever is neither match nor split is handled as a replacement, and at() throws if the row
    // lacks the fifth field.
    const auto replaced = re->replace_all(subject, support::bytes_from_hex(fields.at(4)), 1000, std::nullopt);
    return replaced ? hex_of(*replaced) : "none";
}

TEST(GeneralRegex, AgreesWithPhpOrTheDifferenceIsListed) {
    std::ifstream in(std::string(MALVEX_PHP_VM_GOLDEN_DIR) + "/regex_engine.txt");
    std::map<std::string, const RegexDeviation*, std::less<>> listed;
    for (const auto& d : regex_deviations()) EXPECT_TRUE(listed.emplace(d.row, &d).second) << d.row;
    std::size_t rows = 0;
    std::size_t deviations_seen = 0;
    for (std::string line; std::getline(in, line);) {
        const auto arrow = line.find(" =>");
        ASSERT_NE(arrow, std::string::npos) << line;
        const std::string row = line.substr(0, arrow);
        // An empty answer may have lost the space after the arrow; then arrow + 4 lies past the
        // end of the line, where substr would throw.
        const std::string php = arrow + 4 <= line.size() ? line.substr(arrow + 4) : std::string();
        std::vector<std::string> fields;
        for (std::size_t at = 0;;) {
            const auto space = row.find(' ', at);
            fields.push_back(row.substr(at, space == std::string::npos ? space : space - at));
            if (space == std::string::npos) break;
            at = space + 1;
        }
        // answer_row reads fields 0 to 3 without a check of its own.
        ASSERT_GE(fields.size(), 4U) << line;
        ++rows;
        const std::string ours = answer_row(fields);
        if (const auto d = listed.find(row); d != listed.end()) {
            ++deviations_seen;
            EXPECT_EQ(ours, d->second->ours) << row << " (" << d->second->reason << ")";
            // A listed row must still differ from PHP, so an entry that has become needless fails
            // too.
            EXPECT_NE(ours, php) << row << ": listed as a deviation but PHP agrees";
        } else {
            EXPECT_EQ(ours, php) << row;
        }
    }
    // A file that cannot be opened leaves the loop without a single row, which this reports under
    // its own message.
    EXPECT_GT(rows, 0U) << "no golden file";
    EXPECT_EQ(deviations_seen, regex_deviations().size()) << "a listed deviation is not in the golden file";
}

}  // namespace builtins_regex_engine_test
