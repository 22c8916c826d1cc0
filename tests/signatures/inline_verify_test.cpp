/*
 * Builds small signature databases in a temporary directory and checks the lookup that maps the
 * number inside a signature's name to its own unmerged, compiled pattern. The fixture gathers
 * entries in a spec, writes the spec to disk and passes the path to the lookup builder; the tests
 * then look at the returned map, what the patterns match and the captured log. Entries have to be
 * added before build(), because it writes the spec as it stands at that moment. A LogCapture has
 * to exist before the call whose messages are counted.
 */
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "signatures/loader.hpp"
#include "support/log_capture.hpp"
#include "support/signature_db_writer.hpp"
#include "support/signature_match.hpp"
#include "utils/digest.hpp"
#include "utils/text.hpp"

namespace {

using signatures::loader::SignatureDatabase;
using signatures::loader::UnmergedLookup;

// GoogleTest constructs a new fixture for each TEST_F, so dir_ and spec_ do not carry over between
// tests. Within one test they do, so a test that loops over cases has to reset spec_ itself.
class InlineVerifyTest : public ::testing::Test {
protected:
    // An entry of list `line`; with a name, the names map gets it under the entry's
    // CRC-32.
    void add(std::size_t line, const std::string& entry, std::optional<std::string> name) {
        // The entry goes in even when it has no name; that is how a test gets an entry the names
        // map cannot resolve. Names and ids are parallel lists, so both are pushed together or
        // neither is: position i in one belongs to position i in the other.
        spec_.lists[line].push_back(entry);
        if (name) {
            spec_.names.push_back(*name);
            spec_.ids.push_back(fmt::format("{:x}", utils::crc32(entry)));
        }
    }

    // The file name is fixed, so a later call in the same test puts the current spec where the
    // earlier database was.
    std::filesystem::path write() {
        auto path = dir_.path() / "sigs.db";
        support::write_database_file(path, spec_);
        return path;
    }

    // Writes the spec afresh before each lookup, so changes made to spec_ between two calls take
    // effect.
    std::expected<UnmergedLookup, signatures::Error> build(std::uint8_t mode) {
        return SignatureDatabase::build_unmerged_signature_lookup(write(), mode);
    }

    // Mirrors the whole log line, line feed included, so a count of 1 pins all five numbers. The
    // total is the size of the finished map, not the sum of the outcomes: two entries that share a
    // number give 2 compiled but a total of 1.
    static std::string summary(int compiled, int failed, int no_name, int no_id, std::size_t total) {
        return fmt::format(
            "INFO signatures::loader: Inline verify lookup: {} compiled, {} failed, {} no name, {} no numeric "
            "ID (total {} entries)\n",
            compiled, failed, no_name, no_id, total);
    }

    support::TempDir dir_;
    support::DatabaseSpec spec_;
};

using support::matches;

// The modes build on each other: each higher one keeps the lists of the one below and adds more.
// The log must also report each signature as compiled.
TEST_F(InlineVerifyTest, ModeSelectsLists) {
    // One entry per list, numbered after its line; categories by list.
    for (std::size_t line = 0; line < signatures::loader::LIST_COUNT; ++line) {
        // The number in the name becomes the key in the lookup, so list 8 gives the entry
        // "list8entry" named "php-list-8-x" and is found under 8. The keys found therefore tell
        // directly which lists were read.
        add(line, fmt::format("list{}entry", line), fmt::format("php-list-{}-x", line));
    }
    // Lists 2, 8, 10 and 11 are read in mode 0. The values are the categories expected for those
    // lists, so list 10 must come back as category 4.
    const std::map<std::uint64_t, std::uint8_t> basic = {{2, 0}, {8, 1}, {10, 4}, {11, 0}};
    auto expert = basic;
    expert.insert({{3, 0}, {9, 1}});
    auto paranoid = expert;
    paranoid.insert({4, 0});

    struct Case {
        std::uint8_t mode;
        std::map<std::uint64_t, std::uint8_t> expected;  // id -> category
    };
    // Mode 9 stands for a value above the highest one listed: it must behave like mode 2 and not
    // fail or give an empty lookup.
    const std::vector<Case> cases = {{0, basic}, {1, expert}, {2, paranoid}, {9, paranoid}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("mode {}", c.mode));
        // A new capture for each case keeps the count of the summary line from including earlier
        // modes.
        support::LogCapture log;
        auto lookup = build(c.mode);
        ASSERT_TRUE(lookup.has_value()) << lookup.error().to_string();
        std::map<std::uint64_t, std::uint8_t> got;
        for (const auto& [id, s] : *lookup) {
            got[id] = s->category;
            const std::string entry = fmt::format("list{}entry", id);
            EXPECT_EQ(s->name, fmt::format("php-list-{}-x", id));
            EXPECT_EQ(s->pattern, "~" + entry + "~msi");
            EXPECT_EQ(s->id, utils::crc32(entry));
            EXPECT_TRUE(s->group_ids.empty());
            // The subject is in upper case with text before it, so this holds only if the pattern
            // ignores case and is not tied to the start.
            EXPECT_TRUE(matches(*s, "xx LIST" + std::to_string(id) + "ENTRY"));
        }
        EXPECT_EQ(got, c.expected);
        const int n = static_cast<int>(c.expected.size());
        EXPECT_EQ(log.count(summary(n, 0, 0, 0, c.expected.size())), 1u) << log.lines();
    }
}

// Runs small sets of entries through the lookup and checks which entry wins each number, how each
// outcome is counted and what is logged.
TEST_F(InlineVerifyTest, PerEntryOutcomes) {
    struct Entry {
        std::string text;
        std::optional<std::string> name;
    };
    struct Case {
        std::string_view what;
        std::vector<Entry> entries;
        std::map<std::uint64_t, std::string> expected;  // id -> entry text of the winner
        std::vector<int> counters;                      // compiled, failed, no name, no numeric id
        std::vector<std::string> log_lines;             // each must appear exactly once
        std::vector<std::string> absent_lines;
    };
    // Used as the start of an expected warning in one case and as a text that must be absent in
    // another, so the silent replacement is checked against the same wording.
    const std::string warn = "WARN signatures::loader: Hyperscan pattern ID collision: ";
    // A number counts when two hyphen-joined words stand before it and a hyphen follows. "php-7"
    // has one word too few and "a-b-7" lacks the closing hyphen, while "x-y-z-99-" passes with
    // nothing after the hyphen. The number has to fit 64 bits: 18446744073709551615 is kept, and
    // one more counts as having no numeric ID. In the collision cases both entries count as
    // compiled although one of them remains in the map.
    const std::vector<Case> cases = {
        {"same number, different names: the later wins with a warning",
         {{"first", "php-a-7-x"}, {"second", "php-b-7-y"}},
         {{7, "second"}},
         {2, 0, 0, 0},
         {warn + "php-b-7-y overwrites php-a-7-x (id=7)\n"},
         {}},
        {"same number and name: replaced silently",
         {{"first", "php-a-7-x"}, {"second", "php-a-7-x"}},
         {{7, "second"}},
         {2, 0, 0, 0},
         {},
         {warn}},
        {"names without the numbered run",
         {{"two", "php-7"}, {"plain", "Backdoor"}, {"trailing", "a-b-7"}},
         {},
         {0, 0, 0, 3},
         {"DEBUG signatures::loader: Cannot extract numeric ID from name: php-7\n"},
         {}},
        {"the first numbered run counts",
         {{"one", "a-b-12-c-d-34-e"}, {"two", "x-y-z-99-"}},
         {{12, "one"}, {99, "two"}},
         {2, 0, 0, 0},
         {},
         {}},
        {"Unicode word characters, ASCII numbers only",
         {{"uni", "b\xC3\xA4" "ck-d\xC3\xB6r-42-x"},
          {"arabic", "a-b-\xD9\xA3\xD9\xA4-x"},
          {"max", "a-b-18446744073709551615-x"},
          {"over", "a-b-18446744073709551616-x"}},
         {{42, "uni"}, {18446744073709551615ull, "max"}},
         {2, 0, 0, 2},
         {},
         {}},
        {"an entry that does not compile",
         {{"(unclosed", "php-a-1-x"}, {"fine", "php-a-2-x"}},
         {{2, "fine"}},
         {1, 1, 0, 0},
         {"DEBUG signatures::loader: Failed to compile pattern php-a-1-x: Failed to compile pattern: PCRE2 "
          "compile error at offset"},
         {}},
        {"an entry without a name",
         {{"anon", std::nullopt}, {"named", "php-a-3-x"}},
         {{3, "named"}},
         {1, 0, 1, 0},
         {fmt::format("DEBUG signatures::loader: No mnemo entry for crc32b={:08x}\n", utils::crc32("anon"))},
         {}},
        {"tildes inside and at the start of an entry",
         {{"a~b", "php-t-1-x"}, {"~lead", "php-t-2-x"}},
         {{1, "a~b"}, {2, "~lead"}},
         {2, 0, 0, 0},
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The loop shares one fixture, so without this reset the entries of earlier cases would be
        // in the next database too.
        spec_ = {};
        // List 2 is read in mode 0 and above, so the mode plays no part in these outcomes.
        for (const auto& e : c.entries) add(2, e.text, e.name);
        support::LogCapture log;
        auto lookup = build(2);
        ASSERT_TRUE(lookup.has_value()) << lookup.error().to_string();

        std::map<std::uint64_t, std::string> got;
        for (const auto& [id, s] : *lookup) {
            // An ASSERT, because the substr below relies on this shape. It strips one leading
            // tilde and the four characters "~msi": "~first~msi" has 10 characters, and 10 - 5
            // leaves the 5 of "first".
            ASSERT_TRUE(s->pattern.starts_with('~') && s->pattern.ends_with("~msi")) << s->pattern;
            got[id] = s->pattern.substr(1, s->pattern.size() - 5);
            // Two different numbers are at work: the map key comes from the name, while the
            // signature's own id is the CRC-32 of the entry text.
            EXPECT_EQ(s->id, utils::crc32(got[id]));
        }
        EXPECT_EQ(got, c.expected);
        // Guards the four fixed indices used in the next check.
        ASSERT_EQ(c.counters.size(), 4u);
        EXPECT_EQ(log.count(summary(c.counters[0], c.counters[1], c.counters[2], c.counters[3],
                                    c.expected.size())),
                  1u)
            << log.lines();
        // An expected text may be just the start of a log line; the compile failure stops at
        // "offset", leaving the position and the reason open.
        for (const auto& line : c.log_lines) EXPECT_EQ(log.count(line), 1u) << line << "\n" << log.lines();
        for (const auto& line : c.absent_lines) EXPECT_EQ(log.count(line), 0u) << line;
    }
}

// One subject for each option: a dot that crosses a line feed, a caret that matches after one, and
// upper-case subjects throughout. "Whole" means that tildes inside an entry are part of what must
// match.
TEST_F(InlineVerifyTest, CompiledPatternsAreCaselessMultilineDotallAndWhole) {
    add(2, "a.b", "php-f-1-x");
    add(2, "^start", "php-f-2-x");
    add(2, "a~b", "php-f-3-x");
    add(2, "~lead", "php-f-4-x");
    auto lookup = build(0);
    ASSERT_TRUE(lookup.has_value()) << lookup.error().to_string();
    // Checked first, since the loop below fetches each signature by its number.
    ASSERT_EQ(lookup->size(), 4u);
    struct Case {
        std::uint64_t id;
        std::string_view subject;
        bool expected;
    };
    // For signature 4 the subject "lead" must fail: the leading tilde belongs to the pattern and
    // is not taken for a delimiter. In the same way "ab" must not satisfy "a~b".
    const std::vector<Case> cases = {
        {1, "A\nB", true},          {2, "first\nSTART", true}, {3, "x A~B y", true},
        {3, "ab", false},           {4, "x ~LEAD", true},      {4, "lead", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        EXPECT_EQ(matches(*lookup->at(c.id), c.subject), c.expected);
    }
    // The pattern text keeps the tilde form even where another delimiter was needed.
    EXPECT_EQ(lookup->at(4)->pattern, "~~lead~msi");
}

// An entry in the delimited form confirms as the merged lists match it: its body under
// its own flags, named by the CRC-32 of the entry as written.
TEST_F(InlineVerifyTest, DelimitedEntriesKeepTheirFlags) {
    // Flags that are written replace the defaults instead of adding to them. "~a.b~i" loses
    // dot-all, so its dot must not match a line feed, and "/^xy/m" is case-sensitive. "#c.d#" has
    // no flags at all and gets caseless, multi-line and dot-all.
    add(2, "~a.b~i", "php-d-1-x");
    add(2, "/^xy/m", "php-d-2-x");
    add(2, "#c.d#", "php-d-3-x");
    auto lookup = build(0);
    ASSERT_TRUE(lookup.has_value()) << lookup.error().to_string();
    ASSERT_EQ(lookup->size(), 3u);
    struct Case {
        std::uint64_t id;
        std::string_view subject;
        bool expected;
    };
    // The subject "~a-b~i" matches because "a-b" occurs inside it; the delimiters themselves are
    // not part of the search.
    const std::vector<Case> cases = {
        {1, "A-B", true}, {1, "a\nb", false}, {1, "~a-b~i", true},
        {2, "-\nxy", true}, {2, "-\nXY", false},
        {3, "C\nD", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        EXPECT_EQ(matches(*lookup->at(c.id), c.subject), c.expected);
    }
    // A delimited entry is kept as written, without a second pair of tildes or "msi" added, and
    // its id is taken over the delimiters and flags too.
    EXPECT_EQ(lookup->at(1)->pattern, "~a.b~i");
    EXPECT_EQ(lookup->at(1)->id, utils::crc32("~a.b~i"));
}

TEST_F(InlineVerifyTest, ShortDatabaseHasNoNames) {
    add(2, "one", "php-a-1-x");
    add(8, "two", "php-a-2-x");
    add(10, "three", "php-a-3-x");
    spec_.line_count = 15;
    support::LogCapture log;
    auto lookup = build(2);
    ASSERT_TRUE(lookup.has_value()) << lookup.error().to_string();
    EXPECT_TRUE(lookup->empty());
    // All three entries count as "no name" and none as "no numeric ID", since without a name there
    // is no text to take a number from.
    EXPECT_EQ(log.count(summary(0, 0, 3, 0, 0)), 1u) << log.lines();
}

// Compares the lookup built from an already decoded database with the one built from the path.
// Both must announce the loading exactly once.
TEST_F(InlineVerifyTest, DecodedFormMatchesPathFormAndLogsOnce) {
    add(2, "one", "php-a-1-x");
    // List 9 is not read in mode 0, so both lookups below use mode 1 to get two signatures.
    add(9, "two", "php-a-2-x");
    // Written directly and not through build(), so that both forms work on the same file.
    const auto path = write();
    const std::string loading =
        fmt::format("INFO signatures::loader: Loading patterns for inline verify from {}...\n",
                    utils::quoted(path.native()));

    support::LogCapture log;
    auto decoded = SignatureDatabase::decode_file(path);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    auto from_decoded = SignatureDatabase::build_unmerged_signature_lookup_decoded(path, *decoded, 1);
    ASSERT_TRUE(from_decoded.has_value()) << from_decoded.error().to_string();
    EXPECT_EQ(log.count(loading), 1u) << log.lines();

    // Without this the line logged by the decoded form would be counted again for the path form.
    log.clear();
    auto from_path = SignatureDatabase::build_unmerged_signature_lookup(path, 1);
    ASSERT_TRUE(from_path.has_value()) << from_path.error().to_string();
    EXPECT_EQ(log.count(loading), 1u) << log.lines();

    // With both sizes equal, finding each number of one map in the other proves that the two hold
    // the same numbers.
    ASSERT_EQ(from_decoded->size(), 2u);
    ASSERT_EQ(from_path->size(), 2u);
    for (const auto& [id, s] : *from_decoded) {
        ASSERT_TRUE(from_path->contains(id));
        EXPECT_EQ(from_path->at(id)->pattern, s->pattern);
        EXPECT_EQ(from_path->at(id)->name, s->name);
    }
}

// Follows a failure at three depths: reading the file, decoding it, and splitting the decoded
// text. The outermost message names the step that failed.
TEST_F(InlineVerifyTest, FileErrors) {
    const auto missing = dir_.path() / "missing.db";
    auto unreadable = SignatureDatabase::build_unmerged_signature_lookup(missing, 0);
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().outermost(), "Failed to read " + utils::quoted(missing.native()));
    EXPECT_TRUE(unreadable.error().cause().has_value());

    // One line fewer than the twelve lists, so decoding works and the refusal comes from the check
    // on the number of parts.
    spec_.line_count = 11;
    auto short_text = build(0);
    ASSERT_FALSE(short_text.has_value());
    EXPECT_EQ(short_text.error().outermost(), "Invalid database format: expected at least 12 parts, got 11");

    const auto garbage = dir_.path() / "garbage.db";
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before the lookup reads it.
    std::ofstream(garbage) << "not base64 !";
    auto undecodable = SignatureDatabase::build_unmerged_signature_lookup(garbage, 0);
    ASSERT_FALSE(undecodable.has_value());
    EXPECT_EQ(undecodable.error().outermost(), "Base64 decode failed");
}

}  // namespace
