/*
 * Takes the signature loader from the scrambled bytes of a database file through its text, names
 * and patterns to compiled lists and the cache file kept beside the database. The parsing tests
 * pass hand-written text straight to single steps. The loading tests write a database from a spec
 * and load it, often twice, because the first load compiles the lists and writes the cache that
 * the second one reads. A cache is accepted by a hash of the decoded database, so a hand-made
 * cache can be built only after its database is on disk. Log checks need their capture in place
 * before the load.
 */
#include "signatures/loader.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "signatures/cache.hpp"
#include "support/files.hpp"
#include "support/forked.hpp"
#include "support/log_capture.hpp"
#include "support/signature_db_writer.hpp"
#include "support/signature_match.hpp"
#include "utils/base64.hpp"
#include "utils/digest.hpp"
#include "utils/text.hpp"

namespace {

namespace fs = std::filesystem;
using signatures::loader::DecodedDatabase;
using signatures::loader::Mnemo;
using signatures::loader::SignatureDatabase;
using signatures::loader::SignatureList;
namespace loader = signatures::loader;

// The loader's own events and the cache messages it passes through.
constexpr std::string_view LOADER_LOGS = "signatures::loader=trace,signatures::cache=debug";

using support::read_file;
using support::write_file;

// Turns 'a' into 'n' and 'n' back into 'a', so applying it twice restores the text and one
// function serves both directions. Digits and signs stay as they are, which keeps the result
// within the base64 alphabet.
char rot13(char c) {
    if ((c >= 'a' && c <= 'm') || (c >= 'A' && c <= 'M')) return static_cast<char>(c + 13);
    if ((c >= 'n' && c <= 'z') || (c >= 'N' && c <= 'Z')) return static_cast<char>(c - 13);
    return c;
}

// The file layers over arbitrary bytes, DEFLATE left out, for malformed streams.
std::string scramble_bytes(std::string_view bytes) {
    // Encoding has to come first, because the other two steps work on its text. Those two can swap
    // places freely: one changes characters without moving them, the other moves them without
    // changing them.
    std::string text = utils::base64::encode(bytes);
    std::transform(text.begin(), text.end(), text.begin(), rot13);
    std::reverse(text.begin(), text.end());
    return text;
}

// The raw DEFLATE bytes under a scrambled file.
std::string unscramble_to_deflate(std::string file) {
    // The parameter is a copy, so the reversal in place leaves the caller's file text intact.
    std::reverse(file.begin(), file.end());
    std::transform(file.begin(), file.end(), file.begin(), rot13);
    // A failed decode turns into an empty string, so a caller has to check for that before it cuts
    // pieces out of the result.
    return utils::base64::decode_strict(file).value_or("");
}

// Padded to eight digits, which is how the loader's warnings print an id. The same text serves in
// the ids list of a spec, where it is read as a hexadecimal number.
std::string hex_id(std::string_view entry) { return fmt::format("{:08x}", utils::crc32(entry)); }

using support::matches;

// Every observable part of a database, so two loads can be compared as wholes.
void expect_same_database(const SignatureDatabase& a, const SignatureDatabase& b) {
    // from_cache is left out on purpose, as a compiled and a cached load are meant to differ
    // there.
    for (std::size_t line = 0; line < loader::LIST_COUNT; ++line) {
        SCOPED_TRACE(loader::LIST_NAMES[line]);
        // Has to stop on a mismatch, since the loop indexes both lists up to the size of the
        // first. An ASSERT in a helper returns from the helper alone, so the calling test carries
        // on after it.
        ASSERT_EQ(a.list(line).size(), b.list(line).size());
        for (std::size_t i = 0; i < a.list(line).size(); ++i) {
            const auto& x = a.list(line)[i];
            const auto& y = b.list(line)[i];
            EXPECT_EQ(x.pattern, y.pattern);
            EXPECT_EQ(x.name, y.name);
            EXPECT_EQ(x.id, y.id);
            EXPECT_EQ(x.group_ids, y.group_ids);
            EXPECT_EQ(x.category, y.category);
        }
    }
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.build_date, b.build_date);
    EXPECT_EQ(a.mnemo, b.mnemo);
    EXPECT_EQ(a.raw_counts, b.raw_counts);
}

// One distinct entry per list (no shared prefixes, so nothing merges), named by id.
support::DatabaseSpec one_entry_per_list() {
    support::DatabaseSpec spec;
    for (std::size_t line = 0; line < loader::LIST_COUNT; ++line) {
        const std::string entry = fmt::format("{}sig{}", static_cast<char>('a' + line), line);
        spec.lists[line] = {entry};
        spec.names.push_back(fmt::format("Name.{}", line));
        // Pushed in step with the name, since names and ids are paired by position.
        spec.ids.push_back(hex_id(entry));
    }
    // Has one member more than the two the tests read, so an unfamiliar member must not disturb
    // the others.
    spec.metadata_json = R"({"version":"2024.1","build_date":"2024-05-01","other":1})";
    return spec;
}

// A database text whose line 2 (_FlexDBShe) is the base64 of `flex_text`.
std::string twelve_lines_with_flex(std::string_view flex_line) {
    std::vector<std::string> lines(loader::LIST_COUNT);
    // The argument goes in as it is and is not encoded here, which lets a test pass blank or
    // malformed lines as well as proper base64.
    lines[2] = flex_line;
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// Peels the file layers one at a time. Each malformed input has to be reported by the layer that
// refuses it, with the reason from beneath kept as the cause.
TEST(LoaderFileFormat, LayersAndTheirFailures) {
    support::DatabaseSpec spec = one_entry_per_list();
    const std::string file = support::make_database_file(spec);
    const std::string deflated = unscramble_to_deflate(file);
    // An empty result would turn the case that cuts the stream in half into a second empty-file
    // case.
    ASSERT_FALSE(deflated.empty());
    struct Case {
        std::string name;
        std::string bytes;
        std::string error;  // outermost message; empty: decodes to the expected text
    };
    // White space is dropped around the text, Unicode spaces included, but not within it, where a
    // single line break already breaks the base64. The empty file gets one layer further than one
    // might expect: no characters are valid base64 for no bytes, so it is DEFLATE that refuses it.
    const std::vector<Case> cases = {
        {"plain", file, ""},
        {"white space around, ASCII and not", " \t\n\xE3\x80\x80" + file + "\r\n\xC2\xA0 ", ""},
        {"line break inside", file.substr(0, 10) + "\n" + file.substr(10), "Base64 decode failed"},
        {"space inside", file.substr(0, 10) + " " + file.substr(10), "Base64 decode failed"},
        {"invalid UTF-8 inside", file.substr(0, 10) + "\xFF" + file.substr(10), "Base64 decode failed"},
        {"not DEFLATE", scramble_bytes("\x07garbage"), "Deflate decompression failed"},
        {"DEFLATE cut short", scramble_bytes(deflated.substr(0, deflated.size() / 2)),
         "Deflate decompression failed"},
        {"empty file", "", "Deflate decompression failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = SignatureDatabase::parse_database_raw(c.bytes);
        if (c.error.empty()) {
            ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
            EXPECT_EQ(decoded->text, support::database_text(spec));
            EXPECT_EQ(decoded->version, "2024.1");
            EXPECT_EQ(decoded->build_date, "2024-05-01");
            EXPECT_EQ(decoded->mnemo.size(), loader::LIST_COUNT);
        } else {
            ASSERT_FALSE(decoded.has_value());
            EXPECT_EQ(decoded.error().outermost(), c.error);
            // The codec's own reason stays beneath.
            const auto beneath = decoded.error().cause();
            // The cause is dereferenced in the next line, so the test has to stop here when there
            // is none.
            ASSERT_TRUE(beneath.has_value());
            EXPECT_NE(*beneath, c.error);
        }
    }
}

// Names, ids and metadata are optional parts: whatever is wrong with them, the database still
// decodes and the affected fields come back empty.
TEST(LoaderFileFormat, LinesNamesAndMetadata) {
    const std::string names_b64 = support::encode_text_line("First\nSecond");
    const std::string ids_b64 = support::encode_text_line("1f\n2a");
    // The character '@' is outside the base64 alphabet, so this line cannot be decoded.
    const std::string bad_b64 = "@@@@";
    struct Case {
        std::string name;
        std::vector<std::string> lines;  // from line 14 on; earlier lines empty
        std::string line_end;            // "\n" or "\r\n"
        Mnemo mnemo;
        std::string names_text;
        std::string version;
        std::string build_date;
    };
    const Mnemo two = {{0x1f, "First"}, {0x2a, "Second"}};
    const auto meta = [](std::string_view json) { return support::encode_text_line(json); };
    // Names and ids stand or fall together: with either one missing or undecodable, the map and
    // names_text are both empty. Metadata members are judged one by one, so a numeric version is
    // dropped while the build date beside it is still read. Metadata that is not a JSON object, or
    // not valid UTF-8, gives neither.
    const std::vector<Case> cases = {
        {"names and ids, no metadata line", {names_b64, ids_b64}, "\n", two, "First\nSecond", "", ""},
        {"CR LF line ends", {names_b64, ids_b64, meta(R"({"version":"v"})")}, "\r\n", two, "First\nSecond", "v", ""},
        {"names line only", {names_b64}, "\n", {}, "", "", ""},
        {"undecodable names line", {bad_b64, ids_b64}, "\n", {}, "", "", ""},
        {"both members", {names_b64, ids_b64, meta(R"({"version":"9","build_date":"d"})")}, "\n", two,
         "First\nSecond", "9", "d"},
        {"member not a string", {"", "", meta(R"({"version":9,"build_date":"d"})")}, "\n", {}, "", "", "d"},
        {"not an object", {"", "", meta(R"(["version"])")}, "\n", {}, "", "", ""},
        {"not JSON", {"", "", meta(R"({"version":"9")")}, "\n", {}, "", "", ""},
        {"metadata not strict UTF-8", {"", "", meta("{\"version\":\"\xFF\"}")}, "\n", {}, "", "", ""},
        {"metadata not base64", {"", "", bad_b64}, "\n", {}, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fills the places before the names line with empty strings, so that the first line of the
        // case lands exactly at index NAMES_LINE.
        std::vector<std::string> lines(loader::NAMES_LINE);
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        std::string text;
        for (const auto& line : lines) text += line + c.line_end;
        auto decoded = SignatureDatabase::parse_database_raw(support::scramble_database_text(text));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->mnemo, c.mnemo);
        EXPECT_EQ(decoded->names_text, c.names_text);
        EXPECT_EQ(decoded->version, c.version);
        EXPECT_EQ(decoded->build_date, c.build_date);

        // The shorter route that reads just the metadata has to agree with the full decode on
        // these three fields.
        auto meta_only = SignatureDatabase::parse_metadata_only(support::scramble_database_text(text));
        ASSERT_TRUE(meta_only.has_value());
        EXPECT_EQ(meta_only->mnemo, c.mnemo);
        EXPECT_EQ(meta_only->version, c.version);
        EXPECT_EQ(meta_only->build_date, c.build_date);
    }
}

// Shows how one list line becomes entries, and why the raw count and the number of entries can
// differ.
TEST(LoaderRawPatterns, ListLines) {
    struct Case {
        std::string name;
        std::string line;  // line 2 as written
        std::vector<std::string> entries;
        std::size_t count;
    };
    const auto b64 = [](std::string_view text) { return utils::base64::encode(text); };
    // The count is the number of pieces between line feeds, before blank ones are dropped. "a\n\n
    // \nb\n" splits into "a", "", "  ", "b" and a last empty piece: 5 counted, 2 kept. Text
    // without any line feed is not read as a list at all and counts 0, not 1. Pieces are not
    // trimmed, so a space or a CR stays in the entry, but a leading \s* is removed from the
    // pattern.
    const std::vector<Case> cases = {
        {"single entry without LF", b64("abc"), {}, 0},
        {"single entry with LF", b64("abc\n"), {"abc"}, 2},
        {"blank pieces dropped, all counted", b64("a\n\n  \nb\n"), {"a", "b"}, 5},
        {"CR kept at the end of an entry", b64("a\r\nb\n"), {"a\r", "b"}, 3},
        {"entries kept untrimmed", b64(" a \n"), {" a "}, 2},
        {"entries preprocessed", b64("\\s*evil\n"), {"evil"}, 2},
        {"blank line", "   ", {}, 0},
        {"white space inside the base64", b64("abc\n") + " ", {}, 0},
        {"padding missing", "YQo", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A list line that cannot be read does not fail the parse; it leaves that list empty and
        // its count at 0.
        auto raw = SignatureDatabase::parse_avdb_raw_patterns(twelve_lines_with_flex(c.line));
        ASSERT_TRUE(raw.has_value());
        EXPECT_EQ(raw->lists[2], c.entries);
        EXPECT_EQ(raw->raw_counts[loader::RAW_FLEX_DB_SHE], c.count);
    }
}

// Gives each line a different number of entries, so a count stored in the wrong slot cannot go
// unnoticed.
TEST(LoaderRawPatterns, CountsInTheirSlotsAndTooFewLines) {
    support::DatabaseSpec spec;
    for (std::size_t line = 0; line < loader::LIST_COUNT; ++line) {
        for (std::size_t k = 0; k <= line; ++k) spec.lists[line].push_back(fmt::format("e{}_{}", line, k));
    }
    auto raw = SignatureDatabase::parse_avdb_raw_patterns(support::database_text(spec));
    ASSERT_TRUE(raw.has_value());
    // Line k holds k+1 entries and a final LF: k+2 pieces. Slots follow RAW_COUNT_LINES.
    const std::array<std::size_t, loader::RAW_COUNT_SLOTS> expected = {2, 3, 4, 5, 6, 10, 11, 13, 12};
    EXPECT_EQ(raw->raw_counts, expected);
    for (std::size_t line = 0; line < loader::LIST_COUNT; ++line) EXPECT_EQ(raw->lists[line], spec.lists[line]);

    // Eleven lines leave out the last list, and the whole text is refused instead of being read
    // with one list missing.
    spec.line_count = 11;
    auto short_text = SignatureDatabase::parse_avdb_raw_patterns(support::database_text(spec));
    ASSERT_FALSE(short_text.has_value());
    EXPECT_EQ(short_text.error().to_string(), "Invalid database format: expected at least 12 parts, got 11");
}

// Names and ids are paired line by line, and a pair with an unusable id is skipped without moving
// the pairs after it.
TEST(LoaderMnemo, PairsNamesWithHexIds) {
    struct Case {
        std::string name;
        std::string names;
        std::string ids;
        Mnemo expected;
    };
    // One leading plus sign is accepted, so "+1f" and "1F" are both 31 and the later name replaces
    // the earlier. In the second case just the fifth pair survives, with both sides trimmed. The
    // limit is on the value and not on the digits: 17 digits fit when the first is 0 and overflow
    // when it is 1. With three names and two ids the third name has no partner and is dropped.
    const std::vector<Case> cases = {
        {"plus sign and upper case, later name wins", "a\nb", "+1f\n1F", {{31, "b"}}},
        {"minus, letter beyond f, lone plus, empty skipped", "x\ny\nz\nw\n v ", "-1\ng\n+\n\n  2a  ",
         {{0x2a, "v"}}},
        {"seventeen digits with a leading zero fit", "n\nm", "01234567890abcdef\n11234567890abcdef",
         {{0x1234567890abcdefULL, "n"}}},
        {"sixteen f digits fit", "max", "ffffffffffffffff", {{UINT64_MAX, "max"}}},
        {"common prefix of different lengths", "a\nb\nc", "1\n2", {{1, "a"}, {2, "b"}}},
        {"empty name kept, CR LF cut", " \r\nq\r\n", "5\r\n6\r\n", {{5, ""}, {6, "q"}}},
        {"two plus signs", "a", "++1", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SignatureDatabase::parse_mnemo_parts(utils::base64::encode(c.names), utils::base64::encode(c.ids)),
                  c.expected);
    }
    const std::string ok = utils::base64::encode("1");
    // Either side failing to decode is enough to empty the map, even when the other side is fine.
    EXPECT_TRUE(SignatureDatabase::parse_mnemo_parts("@@", ok).empty());
    EXPECT_TRUE(SignatureDatabase::parse_mnemo_parts(ok, "MQ").empty());  // padding missing
}

// Checks the scan that walks a pattern once, numbers its groups and reports those whose name
// carries a signature id. The number it gives is later used to tell which signature of a merged
// pattern matched.
TEST(LoaderSigIds, OnePassOverTheBody) {
    using Pairs = std::vector<std::pair<std::size_t, std::uint64_t>>;
    struct Case {
        std::string body;
        Pairs expected;
    };
    // An id is a name of X and exactly eight hexadecimal digits. Other names still take a number:
    // in "(a)(?<X0000000a>)(?i)(?<n>x)(?<X0000000B>)" the option setting is skipped, "n" is group
    // 3 and the last id lands on 4. Parentheses that are escaped or inside a character class are
    // not counted. In the line that ends with X00000004 the four openings before it each count,
    // including the one of "(1)", which gives 5. The last three bodies break off early, and the
    // scan has to stop at the end.
    const std::vector<Case> cases = {
        {"(?<X0000001F>a)(b)", {{1, 31}}},
        {"(?:a)(?<X0000001F>b)", {{1, 31}}},
        {"(a)(?<X1234567>b)", {}},
        {"(a)(?<X123456789>b)", {}},
        {"\\((?<X0000001F>b)", {{1, 31}}},
        {"[(](?<X0000001F>b)", {{1, 31}}},
        {"[\\](](?<X00000001>)", {{1, 1}}},
        {"[[]](?<X00000001>)", {{1, 1}}},
        {"(a)(?<X0000000a>)(?i)(?<n>x)(?<X0000000B>)", {{2, 10}, {4, 11}}},
        {"(?=x)(?!y)(?<=z)(?<!w)(?-i)(?s)(?m)(?x:q)(?<X00000003>)", {{1, 3}}},
        {"(?P<n>a)(?P=n)(?(1)a)(?<X00000004>)", {{5, 4}}},
        {"(?<X0000001G>)(?<X+0000001>)(?<X00000002>)", {{3, 2}}},
        {"(?<X00000001>(?<X00000002>))", {{1, 1}, {2, 2}}},
        {"a(", {}},
        {"(?", {}},
        {"\\", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(SignatureDatabase::extract_all_sig_ids(c.body), c.expected);
    }
}

// Runs entries in the cached form through the compiler. Here an entry without flags gets no
// options, so "~q~" must not match "Q", unlike a delimited entry of a database list, which gets
// all three by default.
TEST(LoaderCompileCached, DelimitedEntries) {
    support::LogCapture logs(LOADER_LOGS);
    // Four of the eight are dropped: "~ab" has no closing tilde, "x~ab~i" does not begin with one,
    // "~~" has neither body nor flags, and "~(~" does not compile. "~~i" stays, with an empty body
    // that matches anything. The last tilde is the one that closes, so "~a~b~ms" has the body
    // "a~b".
    const std::vector<std::string> entries = {
        "~ab", "x~ab~i", "~~", "~~i", "~a~b~ms", "~(~", "~a(?<X0000001F>)b~i", "~q~",
    };
    // Key 7 matches the position of "~q~" in the list, and 31 is the id inside the named group of
    // "~a(?<X0000001F>)b~i".
    const Mnemo mnemo = {{7, "seven"}, {31, "thirty-one"}};
    const SignatureList sigs = SignatureDatabase::compile_cached_patterns(entries, 3, mnemo);
    struct Expected {
        std::string pattern;
        std::uint64_t id;
        std::string name;
        std::string matching;
        std::string not_matching;
    };
    // A signature without an embedded id takes its position in the input, dropped entries
    // included, so "~~i" is cached_3 although it comes first in the result. An embedded id takes
    // precedence over the position.
    const std::vector<Expected> expected = {
        {"~~i", 3, "cached_3", "anything", ""},
        {"~a~b~ms", 4, "cached_4", "a~b", "A~B"},
        {"~a(?<X0000001F>)b~i", 31, "thirty-one", "AB", "a b"},
        {"~q~", 7, "seven", "q", "Q"},
    };
    ASSERT_EQ(sigs.size(), expected.size());
    for (std::size_t i = 0; i < sigs.size(); ++i) {
        SCOPED_TRACE(expected[i].pattern);
        EXPECT_EQ(sigs[i].pattern, expected[i].pattern);
        EXPECT_EQ(sigs[i].id, expected[i].id);
        EXPECT_EQ(sigs[i].name, expected[i].name);
        EXPECT_EQ(sigs[i].category, 3);
        EXPECT_TRUE(matches(sigs[i], expected[i].matching));
        // An empty text means there is nothing to check: the empty body of "~~i" has no subject it
        // would fail on.
        if (!expected[i].not_matching.empty()) {
            EXPECT_FALSE(matches(sigs[i], expected[i].not_matching));
        }
    }
    EXPECT_EQ(sigs[2].group_ids, (std::vector<std::pair<std::size_t, std::uint64_t>>{{1, 31}}));
    // The number in the message is again the position in the input: entry 5 is "~(~".
    EXPECT_TRUE(logs.contains("TRACE signatures::loader: Failed to compile cached pattern 5: "));

    // An empty map never names an index.
    const SignatureList unnamed = SignatureDatabase::compile_cached_patterns({"~q~"}, 0, {});
    ASSERT_EQ(unnamed.size(), 1u);
    EXPECT_EQ(unnamed[0].name, "cached_0");
}

// Ties the access by line number to the named members, and fixes which lists count as malware.
TEST(LoaderDatabase, ListAccessorsAndCounts) {
    SignatureDatabase db;
    for (std::size_t line = 0; line < loader::LIST_COUNT; ++line) {
        // Line n gets n + 1 signatures, so no two lists have the same size and a sum shows exactly
        // which lists went into it.
        db.list(line) = SignatureDatabase::compile_cached_patterns(std::vector<std::string>(line + 1, "~x~"), 0, {});
    }
    // Comparing addresses proves that list() hands out the member itself; a copy with equal
    // contents would not pass.
    EXPECT_EQ(&db.list(0), &db.db_she);
    EXPECT_EQ(&db.list(5), &db.except_flex);
    EXPECT_EQ(&std::as_const(db).list(11), &db.cron_db);
    EXPECT_EQ(db.sus_db.size(), 11u);
    // Lines 0-4, 8, 9 and 11 hold 1+2+3+4+5+9+10+12 signatures.
    EXPECT_EQ(db.malware_compiled_count(), 46u);
    db.raw_counts = {1, 2, 3, 4, 5, 6, 7, 8, 100};
    EXPECT_EQ(db.malware_raw_count(), 36u);
}

// Just the last extension is exchanged, so "a.b.db" keeps its ".b", and a path without an
// extension gets the new one appended.
TEST(LoaderCachePath, ReplacesTheLastExtension) {
    const std::vector<std::pair<fs::path, fs::path>> cases = {
        {"/x/y/sigs.db", "/x/y/sigs.cache.db"},
        {"/x/sigs", "/x/sigs.cache.db"},
        {"a.b.db", "a.b.cache.db"},
    };
    for (const auto& [db, cache] : cases) EXPECT_EQ(loader::cache_path_for(db), cache) << db;
}

// The optional lines come in steps: 12 lines are lists alone, 16 add names and ids, and 17 add the
// metadata with the version.
TEST(LoaderLoad, LineCountsDecideNamesAndVersion) {
    struct Case {
        std::size_t line_count;
        bool named;
        std::string version;
    };
    const std::vector<Case> cases = {{12, false, ""}, {16, true, ""}, {17, true, "2024.1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line_count);
        support::TempDir dir;
        support::DatabaseSpec spec = one_entry_per_list();
        spec.line_count = c.line_count;
        support::write_database_file(dir.path() / "sigs.db", spec);
        // The first pass compiles the lists and writes the cache, and the second reads it back.
        // The names and version have to be the same both times, although they are not taken from
        // the compiled patterns.
        for (bool from_cache : {false, true}) {
            SCOPED_TRACE(from_cache);
            auto db = SignatureDatabase::load_from_file(dir.path() / "sigs.db");
            ASSERT_TRUE(db.has_value()) << db.error().to_string();
            EXPECT_EQ(db->from_cache, from_cache);
            EXPECT_EQ(db->version, c.version);
            EXPECT_EQ(db->mnemo.size(), c.named ? loader::LIST_COUNT : 0u);
            for (std::size_t line = 0; line < loader::LIST_COUNT; ++line) {
                ASSERT_EQ(db->list(line).size(), 1u);
                // Without a names map the signature is called after its position, which is 0 in
                // each list as each one holds a single entry.
                EXPECT_EQ(db->list(line)[0].name, c.named ? fmt::format("Name.{}", line) : "cached_0");
                EXPECT_EQ(db->list(line)[0].category, loader::LIST_CATEGORIES[line]);
            }
        }
    }
}

// Loads the same database by compiling it, from its cache and from an already decoded text, and
// demands the same result from all three.
TEST(LoaderLoad, RoundTripThroughTheCache) {
    support::LogCapture logs(LOADER_LOGS);
    support::TempDir dir;
    const fs::path db_path = dir.path() / "sigs.db";
    const fs::path cache_path = dir.path() / "sigs.cache.db";
    support::DatabaseSpec spec = one_entry_per_list();
    // Entries with shared prefixes, so the merged form goes through the cache too.
    for (std::string entry : {"eval\\(\\$_POST\\[", "eval\\(\\$_GET\\[", "eval\\(base64_decode\\(", "zz_top"}) {
        // The names and ids are extended together with the list, so each added entry can be traced
        // back to its own name.
        spec.lists[2].push_back(entry);
        spec.names.push_back("Flex." + entry);
        spec.ids.push_back(hex_id(entry));
    }
    // The two blank entries are dropped when compiling but still counted, which makes the raw
    // count differ from the number of usable entries. None of these entries has a name.
    spec.lists[8] = {"document\\.write\\(unescape", "document\\.write\\(atob", "", "  "};
    support::write_database_file(db_path, spec);

    auto regenerated = SignatureDatabase::load_from_file(db_path);
    ASSERT_TRUE(regenerated.has_value()) << regenerated.error().to_string();
    EXPECT_FALSE(regenerated->from_cache);
    EXPECT_TRUE(fs::is_regular_file(cache_path));
    // This is mode 0644: other users may read the cache, and the owner alone may write it.
    EXPECT_EQ(fs::status(cache_path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    EXPECT_TRUE(logs.contains(fmt::format("INFO signatures::loader: Loading signature database from {}",
                                          utils::quoted(db_path.string()))));
    EXPECT_TRUE(logs.contains("INFO signatures::loader: Generated cache: "));
    // One entry from the helper, four added ones and the empty piece after the final line feed
    // make 6. The JavaScript list has four entries, blank ones included, and its last piece: 5.
    EXPECT_EQ(regenerated->raw_counts[loader::RAW_FLEX_DB_SHE], 6u);
    EXPECT_EQ(regenerated->raw_counts[loader::RAW_JS_VIR_SIG], 5u);
    // Makes sure that merging took place, because otherwise the comparison further down would say
    // nothing about merged patterns passing through the cache.
    EXPECT_TRUE(std::any_of(regenerated->flex_db_she.begin(), regenerated->flex_db_she.end(),
                            [](const auto& sig) { return sig.group_ids.size() > 1; }));

    auto cached = SignatureDatabase::load_from_file(db_path);
    ASSERT_TRUE(cached.has_value()) << cached.error().to_string();
    EXPECT_TRUE(cached->from_cache);
    EXPECT_TRUE(logs.contains(fmt::format("INFO signatures::loader: Loaded validated cache from {}",
                                          utils::quoted(cache_path.string()))));
    expect_same_database(*regenerated, *cached);
    // Two empty lists would compare as equal too, so these checks show that the lists really hold
    // something.
    EXPECT_FALSE(cached->db_she.empty());
    EXPECT_FALSE(cached->adware_sig.empty());
    EXPECT_FALSE(cached->phishing_sig.empty());

    // The decode-once path gives the same database.
    auto decoded = SignatureDatabase::decode_file(db_path);
    ASSERT_TRUE(decoded.has_value());
    // The path is still needed beside the decoded text, because the place of the cache is derived
    // from it.
    auto again = SignatureDatabase::load_decoded(db_path, *decoded);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->from_cache);
    expect_same_database(*regenerated, *again);
}

// A cache text holding the given arrays and the hash of the database at `db_path`.
std::string hand_made_cache(const fs::path& db_path, const std::vector<std::pair<std::string, std::vector<std::string>>>& arrays) {
    auto decoded = SignatureDatabase::decode_file(db_path);
    // An EXPECT, since the ASSERT macros return without a value and cannot be used in a function
    // that returns a string.
    EXPECT_TRUE(decoded.has_value());
    // PHP's serialization format states the number of members up front. The hash is a member as
    // well, so two arrays give "a:3:{".
    std::string text = fmt::format("a:{}:{{", arrays.size() + 1);
    for (const auto& [key, items] : arrays) text += signatures::cache::serialize_string_array(key, items);
    // The hash is computed from the database on disk at this moment, so writing the database again
    // afterwards makes the cache outdated.
    text += fmt::format(R"(s:4:"hash";s:64:"{}";}})", signatures::cache::compute_cache_hash(*decoded));
    return support::make_cache_file(text);
}

// A cache with the right hash is used even if it holds few arrays; the lists it does not mention
// stay empty and are not compiled from the database. That goes for a database of nine lines too,
// which would be refused if it had to be compiled.
TEST(LoaderLoad, CacheWithSomeArraysMissing) {
    struct Case {
        std::string name;
        std::size_t line_count;
    };
    for (const Case& c : std::vector<Case>{{"full database", 17}, {"database of nine lines", 9}}) {
        SCOPED_TRACE(c.name);
        support::TempDir dir;
        const fs::path db_path = dir.path() / "sigs.db";
        support::DatabaseSpec spec = one_entry_per_list();
        spec.line_count = c.line_count;
        support::write_database_file(db_path, spec);
        // These patterns do not occur in the database, so finding them in the result proves where
        // the lists came from.
        write_file(dir.path() / "sigs.cache.db",
                   hand_made_cache(db_path, {{"_FlexDBShe", {"~cached_one~i", "~cached_two~i"}},
                                             {"_PhishingSig", {"~phish~"}}}));

        auto db = SignatureDatabase::load_from_file(db_path);
        ASSERT_TRUE(db.has_value()) << db.error().to_string();
        EXPECT_TRUE(db->from_cache);
        // Two cached entries, where the database has one for this list.
        ASSERT_EQ(db->flex_db_she.size(), 2u);
        EXPECT_EQ(db->flex_db_she[1].pattern, "~cached_two~i");
        ASSERT_EQ(db->phishing_sig.size(), 1u);
        EXPECT_EQ(db->phishing_sig[0].category, 2);
        // Every line except 2 and 7, the two lists the cache provides.
        for (std::size_t line : {0, 1, 3, 4, 5, 6, 8, 9, 10, 11}) EXPECT_TRUE(db->list(line).empty()) << line;
        // Counts come from the database text: one entry and its LF per present line.
        const std::size_t per_line = c.line_count >= loader::LIST_COUNT ? 2 : 0;
        EXPECT_EQ(db->raw_counts[loader::RAW_DB_SHE], 2u);
        EXPECT_EQ(db->raw_counts[loader::RAW_X_JS_VIR_SIG], per_line);
        EXPECT_EQ(db->raw_counts[loader::RAW_CRON_DB], per_line);
    }
}

// Whatever is wrong with a cache, the load must succeed by compiling the database again, log the
// reason and leave a valid cache behind.
TEST(LoaderLoad, InvalidCachesAreRebuilt) {
    struct Case {
        std::string name;
        // Spoils the valid cache (or the database) in dir; returns nothing.
        std::function<void(const fs::path& dir)> spoil;
        std::string reason;  // prefix of the logged reason
    };
    // The lambdas below hold this by reference, so it has to stay in scope for as long as the
    // cases are run.
    const auto cache_of = [](const fs::path& dir) { return dir / "sigs.cache.db"; };
    // The cases get further into the validation one after another: base64, zlib, a missing hash, a
    // wrong hash, a missing array. The last one leaves the cache alone and changes the database
    // instead.
    const std::vector<Case> cases = {
        {"line feed appended", [&](const fs::path& dir) { write_file(cache_of(dir), read_file(cache_of(dir)) + "\n"); },
         "Cache base64 decode failed"},
        {"not zlib", [&](const fs::path& dir) { write_file(cache_of(dir), utils::base64::encode("not zlib")); },
         "Cache zlib decompress failed"},
        {"no hash", [&](const fs::path& dir) { write_file(cache_of(dir), support::make_cache_file("a:0:{}")); },
         "Cache hash not found"},
        {"upper-case hash",
         [&](const fs::path& dir) {
             write_file(cache_of(dir), support::make_cache_file(fmt::format(R"(s:4:"hash";s:64:"{}";)",
                                                                            std::string(64, 'A'))));
         },
         "Cache hash mismatch: expected "},
        {"no _FlexDBShe array",
         [&](const fs::path& dir) {
             // The hash in this cache is correct, so it is refused for the missing array alone.
             // _FlexDBShe is required, while other lists may be absent.
             write_file(cache_of(dir), hand_made_cache(dir / "sigs.db", {{"_JSVirSig", {"~js~"}}}));
         },
         "Array _FlexDBShe not found"},
        {"pattern line changed, names and ids kept",
         [&](const fs::path& dir) {
             // Names and ids stay the same, so the mismatch shows that the hash covers the pattern
             // lines as well.
             support::DatabaseSpec spec = one_entry_per_list();
             spec.lists[2].push_back("fresh_pattern");
             support::write_database_file(dir / "sigs.db", spec);
         },
         "Cache hash mismatch: expected "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir dir;
        const fs::path db_path = dir.path() / "sigs.db";
        support::write_database_file(db_path, one_entry_per_list());
        // This load writes the valid cache that the next step spoils.
        ASSERT_TRUE(SignatureDatabase::load_from_file(db_path).has_value());
        c.spoil(dir.path());

        // Started after the first load, so the "Generated cache" message found below can come only
        // from the rebuild.
        support::LogCapture logs(LOADER_LOGS);
        auto db = SignatureDatabase::load_from_file(db_path);
        ASSERT_TRUE(db.has_value()) << db.error().to_string();
        EXPECT_FALSE(db->from_cache);
        EXPECT_TRUE(logs.contains("WARN signatures::loader: Cache invalid or corrupted: " + c.reason)) << logs.lines();
        EXPECT_TRUE(logs.contains("INFO signatures::loader: Generated cache: "));

        // The rebuilt cache serves the next load and gives the same database.
        auto next = SignatureDatabase::load_from_file(db_path);
        ASSERT_TRUE(next.has_value());
        // Proves that the rebuilt file replaced the spoiled one on disk, and not just that the
        // load recovered in memory.
        EXPECT_TRUE(next->from_cache);
        expect_same_database(*db, *next);
    }
}

// Edits an entry after the cache was written and checks through matching, not through the log,
// that the new pattern is in use.
TEST(LoaderLoad, ChangedPatternIsLoadedNotTheOldCache) {
    support::TempDir dir;
    const fs::path db_path = dir.path() / "sigs.db";
    support::DatabaseSpec spec = one_entry_per_list();
    support::write_database_file(db_path, spec);
    ASSERT_TRUE(SignatureDatabase::load_from_file(db_path).has_value());
    spec.lists[2] = {"csig2_changed"};
    support::write_database_file(db_path, spec);
    auto db = SignatureDatabase::load_from_file(db_path);
    ASSERT_TRUE(db.has_value());
    ASSERT_EQ(db->flex_db_she.size(), 1u);
    EXPECT_TRUE(matches(db->flex_db_she[0], "csig2_changed"));
    // This is the check that decides: the old pattern "csig2" would also be found inside
    // "csig2_changed", but the new one cannot match the short text.
    EXPECT_FALSE(matches(db->flex_db_she[0], "csig2"));
}

// With a directory in its place the cache can be neither read nor written. Both are warnings and
// the load still succeeds.
TEST(LoaderLoad, DirectoryAtTheCachePath) {
    support::LogCapture logs(LOADER_LOGS);
    support::TempDir dir;
    const fs::path db_path = dir.path() / "sigs.db";
    const fs::path cache_path = dir.path() / "sigs.cache.db";
    support::write_database_file(db_path, one_entry_per_list());
    fs::create_directory(cache_path);
    // The second round shows that the failed attempt left nothing behind that a later load would
    // take for a cache.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto db = SignatureDatabase::load_from_file(db_path);
        ASSERT_TRUE(db.has_value()) << db.error().to_string();
        EXPECT_FALSE(db->from_cache);
        EXPECT_EQ(db->flex_db_she.size(), 1u);
    }
    // A cache that exists but cannot be read is treated like a corrupt one, so the loader goes on
    // to regenerate it.
    EXPECT_TRUE(logs.contains(fmt::format("WARN signatures::loader: Cache invalid or corrupted: Failed to read cache {}, "
                                          "regenerating",
                                          utils::quoted(cache_path.string()))))
        << logs.lines();
    EXPECT_TRUE(logs.contains(fmt::format("WARN signatures::loader: Failed to generate cache: Failed to write cache "
                                          "file {}: {}\n",
                                          utils::quoted(cache_path.string()),
                                          std::make_error_code(std::errc::is_a_directory).message())))
        << logs.lines();
    // The failed write must not remove or replace what stands at that path.
    EXPECT_TRUE(fs::is_directory(cache_path));
}

// A scanning user who may read the database but not write its directory still gets the
// database, and the warning says which file could not be written and why.
TEST(LoaderLoad, UnwritableDirectoryNamesTheCacheAndTheReason) {
    // The child process changes its user and groups, which takes root rights, so the test is
    // skipped for other users.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    support::TempDir dir;
    const fs::path site = dir.path() / "sigs";
    fs::create_directory(site);
    // Other users may pass through this directory but not list it, which is enough to reach the
    // database by its full path.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // Readable and searchable for everyone but writable for the owner alone, so the child can open
    // the database and cannot create the cache next to it.
    fs::permissions(site, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    const fs::path db_path = site / "sigs.db";
    support::write_database_file(db_path, one_entry_per_list());
    // Set explicitly, so that the child's right to read the file does not depend on the umask of
    // the test run.
    fs::permissions(db_path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read);

    // Root writes any directory, so the load runs as an unprivileged user.
    const auto child = support::text_of_child([&] {
        // The order matters: after setuid gives up root, the process may no longer change its
        // groups. _exit ends the child at once, without running the exit handlers inherited from
        // the test program, and status 3 makes the parent's check fail.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        // Created in the child, because the messages are logged in that process and would not
        // reach a capture held by the parent.
        support::LogCapture logs(LOADER_LOGS);
        auto db = SignatureDatabase::load_from_file(db_path);
        // The returned text is the child's way to report. A failed expectation inside the child
        // would not be recorded in the parent's test result.
        if (!db) return "load failed: " + db.error().to_string();
        return fmt::format("signatures {}\n{}", db->flex_db_she.size(), logs.lines());
    });
    ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
    EXPECT_TRUE(child.text.starts_with("signatures 1\n")) << child.text;
    EXPECT_NE(child.text.find(fmt::format("WARN signatures::loader: Failed to generate cache: Failed to write cache "
                                          "file {}: {}\n",
                                          utils::quoted((site / "sigs.cache.db").string()),
                                          std::make_error_code(std::errc::permission_denied).message())),
              std::string::npos)
        << child.text;
    // Not even an empty or partial file may be left where the cache would have been.
    EXPECT_FALSE(fs::exists(site / "sigs.cache.db"));
}

// Reading the file, the version or the names has to fail with the same message for the same
// missing path.
TEST(LoaderLoad, ErrorsOfTheDatabaseFile) {
    support::TempDir dir;
    // The quotes and the space in the file name check that the path is quoted in the message and
    // not pasted in raw.
    const fs::path missing = dir.path() / "missing \"db\"";
    const std::string read_failure = fmt::format("Failed to read {}", utils::quoted(missing.string()));
    auto load = SignatureDatabase::load_from_file(missing);
    ASSERT_FALSE(load.has_value());
    EXPECT_EQ(load.error().outermost(), read_failure);
    EXPECT_EQ(load.error().cause(), std::make_error_code(std::errc::no_such_file_or_directory).message());
    auto version = SignatureDatabase::read_version(missing);
    ASSERT_FALSE(version.has_value());
    EXPECT_EQ(version.error().outermost(), read_failure);
    auto names = SignatureDatabase::read_signature_names(missing);
    ASSERT_FALSE(names.has_value());
    EXPECT_EQ(names.error().outermost(), read_failure);

    // Too few lines and no cache to fall back on.
    support::DatabaseSpec spec = one_entry_per_list();
    // The count in the message is the number of lines found. A cache could have stood in for the
    // missing lists, but none has been written for this database.
    spec.line_count = 5;
    support::write_database_file(dir.path() / "short.db", spec);
    auto short_db = SignatureDatabase::load_from_file(dir.path() / "short.db");
    ASSERT_FALSE(short_db.has_value());
    EXPECT_EQ(short_db.error().to_string(), "Invalid database format: expected at least 12 parts, got 5");

    // Reading just the version still goes through all the file layers, so a malformed file is
    // reported here as well.
    write_file(dir.path() / "garbage.db", "!!!");
    auto garbage = SignatureDatabase::read_version(dir.path() / "garbage.db");
    ASSERT_FALSE(garbage.has_value());
    EXPECT_EQ(garbage.error().outermost(), "Base64 decode failed");
}

TEST(LoaderLoad, VersionAndSignatureNames) {
    support::TempDir dir;
    // Every list is empty, so a full load would refuse this database. Asking for its version or
    // names does not depend on usable signatures.
    support::DatabaseSpec spec;
    spec.names = {"One", "Two"};
    spec.ids = {"1", "2"};
    spec.metadata_json = R"({"version":"7.1"})";
    support::write_database_file(dir.path() / "sigs.db", spec);
    auto version = SignatureDatabase::read_version(dir.path() / "sigs.db");
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(*version, "7.1");
    auto names = SignatureDatabase::read_signature_names(dir.path() / "sigs.db");
    ASSERT_TRUE(names.has_value());
    // Sorted first, so the comparison does not depend on the order in which the names are
    // returned.
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::pair<std::uint64_t, std::string>>{{1, "One"}, {2, "Two"}}));
}


// What each kind of database gives: the signatures it loads and what they match, or
// its refusal; each entry that cannot be used named in one warning of its own.
TEST(LoaderLoad, WhatEachKindOfDatabaseGives) {
    // A subject and whether at least one signature of the loaded list should match it.
    struct Probe {
        std::string subject;
        bool detected;
    };
    // One list is filled for each case, and the probes and the warnings both refer to that list.
    struct Case {
        std::string name;
        std::size_t line;
        std::vector<std::string> entries;
        std::vector<Probe> probes;                  // over the loaded list (none when refused)
        std::vector<std::string> dropped;           // entries named in a warning each
        std::optional<std::string> refusal;         // the error text, when the load must fail
    };
    // A text counts as delimited only if the closing delimiter is there and valid flag letters
    // follow. "~abc~q" and "/x" fail that and are searched for literally, tilde and slash
    // included. Broken entries are dropped one at a time, and a database is refused only when
    // nothing that detects is left. The three refusals keep the causes apart: all entries broken,
    // no entries at all, or nothing but exceptions.
    const std::vector<Case> cases = {
        {"delimited, flags after the closing delimiter honoured", 2,
         {R"(~eval\(\$_post~i)", "~a.b~i", "/c.d/", "!^xy!m", "%^zw%i", "#a/b#", "~q~x", R"(~\Qu.v~i)",
          "~(?x)k l # a comment~i"},
         {{"<?php EVAL($_POST['x']);", true},  // i: caseless
          {"A-B", true},
          {"a\nb", false},  // i alone: no dot-all
          {"C\nD", true},   // no flags: caseless, multi-line and dot-all
          {"-\nxy", true},  // m: ^ after a line feed
          {"-\nzw", false}, // i alone: no multi-line
          {"A/B", true},
          {"Q", false},     // x: none of the three options
          {"q", true},
          {"U.V", true},    // quoted to the end of the body
          {"u-v", false},
          {"KL", true},     // an extended-mode comment to the end of the body
          {"~eval", false}},
         {}, std::nullopt},
        {"plain bodies: caseless, multi-line, dot-all", 2,
         {R"(eval\(\$_post)", "a.b", "^xy"},
         {{"EVAL($_POST", true}, {"A\nB", true}, {"-\nXY", true}, {"clean", false}},
         {}, std::nullopt},
        {"a text only half in the delimited form is a plain body", 2,
         {"~abc~q", "/x"},
         {{"~abc~q", true}, {"abc", false}, {"/x", true}},
         {}, std::nullopt},
        {"a broken entry among good ones is dropped", 2,
         {"(eval", "~[a~i", "good_sig"},
         {{"good_sig", true}, {"(eval", false}},
         {"(eval", "~[a~i"}, std::nullopt},
        {"only the suspicious family filled", 10,
         {"shell_exec"},
         {{"shell_exec($x)", true}},
         {}, std::nullopt},
        {"every entry broken", 2,
         {"(eval", "~[a~i"},
         {},
         {"(eval", "~[a~i"},
         "the database holds no usable signature: none of its 2 entries can be used (each is named in a warning)"},
        {"every family empty", 2,
         {},
         {},
         {},
         "the database holds no usable signature: every family is empty"},
        {"only exceptions", 5,
         {"harmless"},
         {},
         {},
         "the database holds no usable signature: only _ExceptFlex holds entries, and exceptions detect nothing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir dir;
        const fs::path db_path = dir.path() / "sigs.db";
        support::DatabaseSpec spec;
        spec.lists[c.line] = c.entries;
        for (const auto& entry : c.entries) {
            // Built from the entry itself, so an expected warning can be put together from the
            // entry alone.
            spec.names.push_back("Sig." + entry);
            spec.ids.push_back(hex_id(entry));
        }
        support::write_database_file(db_path, spec);

        support::LogCapture logs(LOADER_LOGS);
        auto db = SignatureDatabase::load_from_file(db_path);
        // Checked before the refusal, because a refused database must name its broken entries too.
        for (const auto& entry : c.dropped) {
            const std::string warning = fmt::format("WARN signatures::loader: Signature {} (id {}) in {} dropped: ",
                                                    utils::quoted("Sig." + entry), hex_id(entry),
                                                    loader::LIST_NAMES[c.line]);
            EXPECT_EQ(logs.count(warning), 1u) << logs.lines();
        }
        // Together with the loop above this rules out warnings about entries that are fine.
        EXPECT_EQ(logs.count("dropped: "), c.dropped.size()) << logs.lines();
        if (c.refusal) {
            ASSERT_FALSE(db.has_value());
            EXPECT_EQ(db.error().kind, signatures::Error::Kind::NoUsableSignature);
            EXPECT_EQ(db.error().to_string(), *c.refusal);
            // A refused database leaves no cache, so a later load cannot pick up an empty one.
            EXPECT_FALSE(fs::exists(dir.path() / "sigs.cache.db"));
            // There are no lists to probe and no second load to compare after a refusal.
            continue;
        }
        ASSERT_TRUE(db.has_value()) << db.error().to_string();
        const SignatureList& list = db->list(c.line);
        for (const Probe& probe : c.probes) {
            // The whole list is searched, because entries may have been merged and no longer
            // correspond one to one to signatures.
            const bool detected =
                std::any_of(list.begin(), list.end(), [&](const auto& sig) { return matches(sig, probe.subject); });
            EXPECT_EQ(detected, probe.detected) << utils::quoted(probe.subject);
        }
        // Each signature keeps the name the database gives its entry.
        for (const auto& sig : list) {
            // A merged pattern has several ids, and each of them must still lead to a name.
            for (const auto& [group, id] : sig.group_ids) {
                EXPECT_TRUE(db->mnemo.contains(id)) << sig.pattern;
            }
        }
        // The cache gives the same signatures, without warning again.
        logs.clear();
        auto cached = SignatureDatabase::load_from_file(db_path);
        ASSERT_TRUE(cached.has_value());
        EXPECT_TRUE(cached->from_cache);
        expect_same_database(*db, *cached);
        EXPECT_FALSE(logs.contains("dropped")) << logs.lines();
    }
}

// List lines that the format reads as no list at all are named, so that a list
// written without its final line feed does not vanish unseen.
TEST(LoaderLoad, ListLinesReadAsNoListAreNamed) {
    support::TempDir dir;
    const fs::path db_path = dir.path() / "sigs.db";
    support::DatabaseSpec spec;
    // This list is valid, so the database as a whole stays usable and the load succeeds despite
    // the two unreadable lines.
    spec.lists[10] = {"ok_sig"};
    spec.names = {"Lone.One"};
    // The entry is named although its list is never read as one, so the warning can state the name
    // of the signature that is lost.
    spec.ids = {hex_id("lone_entry")};
    std::vector<std::string> lines;
    const std::string text = support::database_text(spec);
    // Splits the text so that the piece after a final line feed counts too. For "a\n" the first
    // round takes "a" and moves to 2, which equals the size, so one more round adds the empty
    // piece. The min turns "not found" into the end of the text.
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t lf = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, lf - at));
        at = lf + 1;
    }
    lines[2] = utils::base64::encode("lone_entry");  // no line feed after it
    // Not valid base64, which gives a warning about the list as a whole, as there is no entry text
    // from which to find a name.
    lines[8] = "!!!";
    std::string joined;
    for (const auto& line : lines) joined += line + "\n";
    write_file(db_path, support::scramble_database_text(joined));

    support::LogCapture logs(LOADER_LOGS);
    auto db = SignatureDatabase::load_from_file(db_path);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    // The single entry is lost, not accepted with the line feed assumed; the warning is what makes
    // that visible.
    EXPECT_TRUE(db->flex_db_she.empty());
    EXPECT_EQ(db->sus_db.size(), 1u);
    EXPECT_EQ(logs.count(fmt::format("WARN signatures::loader: Signature \"Lone.One\" (id {}) in _FlexDBShe dropped: "
                                     "its list holds no line feed (every entry must end with one)\n",
                                     hex_id("lone_entry"))),
              1u)
        << logs.lines();
    EXPECT_EQ(logs.count("WARN signatures::loader: List _JSVirSig (line 8) is not valid base64: its entries are "
                         "ignored\n"),
              1u)
        << logs.lines();
}

// The cache cannot let a database that the loader refuses through: a cache that
// belongs to the database but holds no signature is refused too.
TEST(LoaderLoad, ACacheWithoutSignaturesIsRefused) {
    support::TempDir dir;
    const fs::path db_path = dir.path() / "sigs.db";
    support::DatabaseSpec spec;
    // This entry would compile, so the refusal below can come only from what the cache holds.
    spec.lists[2] = {"~eval~i"};
    support::write_database_file(db_path, spec);
    // The hash fits the database, so the cache counts as valid and is not rebuilt. Its one pattern
    // is an exception, and exceptions do not make a database usable.
    write_file(dir.path() / "sigs.cache.db", hand_made_cache(db_path, {{"_FlexDBShe", {}}, {"_ExceptFlex", {"~x~"}}}));
    auto db = SignatureDatabase::load_from_file(db_path);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().to_string(), "the database holds no usable signature: its cache holds none");
}

// A cached entry that cannot be used is named by the signatures it carries.
TEST(LoaderCompileCached, EntriesThatCannotBeUsedAreNamed) {
    // Covers the two ways a cached entry is lost: it does not compile, or it is not in the
    // delimited form.
    support::LogCapture logs(LOADER_LOGS);
    const Mnemo mnemo = {{0x1f, "Thirty.One"}};
    // The first entry leaves two groups open and cannot compile, but its ids can still be read
    // from the text. 0000001f has a name and is reported with it, while 00000020 has none and is
    // reported by its id alone.
    const SignatureList sigs = SignatureDatabase::compile_cached_patterns(
        {"~(?:a(?<X0000001f>)|(b(?<X00000020>)~msi", "x~ab~i", "~ok~"}, 0, mnemo, "_FlexDBShe");
    EXPECT_EQ(sigs.size(), 1u);
    EXPECT_EQ(logs.count("WARN signatures::loader: Signature \"Thirty.One\" (id 0000001f) in _FlexDBShe dropped: it "
                         "does not compile: "),
              1u)
        << logs.lines();
    EXPECT_EQ(logs.count("WARN signatures::loader: Signature 00000020 in _FlexDBShe dropped: it does not compile: "),
              1u);
    // No id can be read from an entry in the wrong form, so its position in the list identifies
    // it: "x~ab~i" is number 1.
    EXPECT_TRUE(logs.has_message(
        "WARN signatures::loader: Cached pattern 1 of _FlexDBShe dropped: it is not in the ~body~flags form"))
        << logs.lines();
}

}  // namespace
