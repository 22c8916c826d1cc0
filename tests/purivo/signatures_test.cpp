/*
 * Checks how the cleanup signature database is decoded, parsed and matched. Database text, built
 * by support helpers or written out as tab-separated lines (id, file mask, type number, pattern,
 * optional replacement), goes through the file loader, the inline base64 loader or the line
 * parser. The resulting set is then probed by its fields and by running its compiled patterns and
 * file masks on sample text. Dropped lines do not fail a load while something usable remains, so
 * several tests read the captured log to see why a line was dropped. The bool passed to the
 * loaders turns on the standard-only filter.
 */
#include "purivo/signatures.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/clean_db_writer.hpp"
#include "support/deflate.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "utils/base64.hpp"
#include "utils/digest.hpp"

namespace purivo_signatures_test {

namespace fs = std::filesystem;
namespace sigs = purivo::signatures;
using support::CleanDbLine;

// An empty result from the matcher counts as no match, so the result is tested before it is
// dereferenced.
bool pattern_matches(const sigs::CleanSignature& sig, std::string_view subject) {
    auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    const auto m = sig.pattern->is_match(ctx, subject);
    return m && *m;
}

TEST(CleanSignatures, FileAndInlineFormsLoadTheSameSet) {
    // The rows cover a named mask, an empty mask and a custom regex mask with blanks around it.
    // The metadata line adds the version but no signature, which is why the log below counts 3.
    const std::string text = support::clean_db_text({
        {.id = "PHP-BKDR-1-eval", .mask = "MENDRA_PHP", .type = "0", .pattern = R"(eval\(@<v>@\);)"},
        // An empty last field is lost with the line's trailing blanks.
        {.id = "JS-INJ-2-js.inj", .mask = "", .type = "+4", .pattern = "<script>x</script>", .replacement = ""},
        {.id = "CUSTOM-3", .mask = R"( wp-content/.*\.php$ )", .type = "1", .pattern = "@<qq>@a@<q>@@<d>@@<id>@"},
    }) + "\n" + support::clean_db_metadata_line(R"({"version":"2026.12.15"})");
    const support::TempDir dir;
    const fs::path db = dir.path() / "clean.db";
    support::write_clean_database_file(db, text);

    // Opened before both loads, so the messages of either one are found in the same capture.
    support::LogCapture log("purivo::signatures=debug");
    auto from_file = sigs::load_signatures(db, false);
    ASSERT_TRUE(from_file.has_value()) << from_file.error().to_string();
    // The blanks and the newline around the base64 text must not disturb decoding.
    auto from_inline = sigs::load_from_base64("  " + support::clean_db_inline(text) + "\n", false);
    ASSERT_TRUE(from_inline.has_value()) << from_inline.error().to_string();
    EXPECT_TRUE(log.has_message("Loading cleanup signatures from \"" + db.string() + "\"")) << log.lines();
    EXPECT_TRUE(log.has_message("Loading signatures from base64-encoded string")) << log.lines();
    EXPECT_TRUE(log.has_message("Loaded 3 cleanup signatures (0 failed, 0 advanced skipped)")) << log.lines();

    for (const sigs::SignatureSet* set : {&*from_file, &*from_inline}) {
        // The size is asserted first because the checks below index the first three elements.
        ASSERT_EQ(set->signatures.size(), 3u);
        EXPECT_EQ(set->version, "2026.12.15");
        const auto& s = set->signatures;
        EXPECT_EQ(s[0].id, "PHP-BKDR-1-eval");
        EXPECT_EQ(s[0].file_mask.kind, sigs::FileMask::Kind::Php);
        EXPECT_EQ(s[0].sig_type, sigs::SigType::Edit);
        EXPECT_FALSE(s[0].replacement);
        // The pattern is written in lower case, so this match shows that case is ignored. The
        // placeholder expands to a dollar sign and a name, so the next subject, which lacks the
        // dollar, must fail.
        EXPECT_TRUE(pattern_matches(s[0], "EVAL($_POST);"));
        EXPECT_FALSE(pattern_matches(s[0], "eval(_POST);"));
        EXPECT_EQ(s[1].file_mask.kind, sigs::FileMask::Kind::Any);
        // The type was written as "+4": a leading plus sign is accepted and the number read as 4.
        EXPECT_EQ(s[1].sig_type, sigs::SigType::Edit4);
        EXPECT_FALSE(s[1].replacement);
        EXPECT_EQ(s[2].file_mask.kind, sigs::FileMask::Kind::Custom);
        // The pattern expands to ['"]a['"]{0,1}\d+[a-zA-Z0-9_]+. Here the double quote, a, the
        // optional single quote, 42 and abc fill its parts in turn; in the next subject the
        // optional quote is absent, 7 is the number and the underscore is the name.
        EXPECT_TRUE(pattern_matches(s[2], "\"a'42abc"));
        EXPECT_TRUE(pattern_matches(s[2], "'a7_"));
        auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
        // The blanks around the mask were dropped, or the path would need a space before
        // wp-content. The mask is searched for anywhere in the path and ignores case, while its
        // own $ rejects the .bak name.
        EXPECT_TRUE(s[2].file_mask.matches("/var/www/WP-CONTENT/x.PHP", ctx));
        EXPECT_FALSE(s[2].file_mask.matches("/var/www/wp-content/x.php.bak", ctx));
    }
}

TEST(CleanSignatures, Placeholders) {
    // Text between placeholders, the parentheses included, is copied unescaped, so it keeps its
    // regex meaning. The two quote forms differ: @<qq>@ needs one quote, @<q>@ allows none.
    EXPECT_EQ(sigs::expand_placeholders("@<v>@=@<id>@(@<d>@)@<qq>@@<q>@"),
              R"(\$[a-zA-Z0-9_]+=[a-zA-Z0-9_]+(\d+)['"]['"]{0,1})");
    // A repeated placeholder is expanded at both places, and an unknown one stays in the text as
    // written.
    EXPECT_EQ(sigs::expand_placeholders("@<v>@@<v>@ @<x>@"), R"(\$[a-zA-Z0-9_]+\$[a-zA-Z0-9_]+ @<x>@)");
}

TEST(CleanSignatures, BadLinesAreSkippedWithTheirLineNumbers) {
    const std::string text =
        "\n\nshort\tline\n"                              // line 3
        "BAD-TYPE\t\t2\tx\n"                              // 4: unknown
        "BAD-TYPE\t\t256\tx\n"                            // 5: invalid
        "BAD-TYPE\t\t-1\tx\n"                             // 6
        "BAD-TYPE\t\t\tx\n"                               // 7
        "BAD-TYPE\t\tz\tx\n"                              // 8
        "BAD-MASK\t([\t0\tx\n"                            // 9
        "BAD-PATTERN\t\t0\t(unclosed\n"                   // 10
        "OK-TAB\tMENDRA_JS\t3\tdocument\\.write\t\n"      // 11: the trailing tab goes with the trim
        "OK-SIX\tMENDRA_HTML\t5\tiframe\t\tsixth\r\n"     // 12: empty replacement
        "System-Data\t\t0\tnot json\n";
    support::LogCapture log("purivo::signatures=debug");
    auto set = sigs::parse_tsv_signatures(text, false);
    ASSERT_TRUE(set.has_value()) << set.error().to_string();
    ASSERT_EQ(set->signatures.size(), 2u);
    // The metadata line does not hold JSON, so no version is read from it. The load still succeeds
    // and the line does not become a signature.
    EXPECT_EQ(set->version, "n/a");
    EXPECT_EQ(set->signatures[0].id, "OK-TAB");
    EXPECT_FALSE(set->signatures[0].replacement);
    // An empty replacement differs from none at all: the sixth field keeps the empty fifth one
    // from being trimmed off the end of the line, as happened to OK-TAB.
    EXPECT_EQ(set->signatures[1].replacement, "");
    for (const char* message : {"Skipping line 3 with 2 fields (need >=4)", "Skipping line 4: unknown sig_type 2",
                                "Skipping line 5: invalid sig_type '256'", "Skipping line 6: invalid sig_type '-1'",
                                "Skipping line 7: invalid sig_type ''", "Skipping line 8: invalid sig_type 'z'"}) {
        EXPECT_TRUE(log.has_message(message)) << message << "\n" << log.lines();
    }
    // Searched as part of a line, since the reason after the colon is worded by the regex
    // compiler.
    EXPECT_TRUE(log.contains("WARN purivo::signatures: Skipping signature: custom file mask '([' failed to compile: "))
        << log.lines();
    EXPECT_TRUE(log.contains("Failed to compile signature BAD-PATTERN (line 10): ")) << log.lines();
    EXPECT_TRUE(log.has_message("Loaded 2 cleanup signatures (1 failed, 0 advanced skipped)")) << log.lines();
}

// The database's numbers name the types; every other number names none.
TEST(CleanSignatures, TypeNumbersAreTheDatabases) {
    struct Row {
        std::uint8_t number;
        sigs::SigType type;
        bool detects;
    };
    // The numbers have a gap at 2, so a type cannot be derived from its position in this list.
    const std::vector<Row> rows = {{0, sigs::SigType::Edit, false},
                                   {1, sigs::SigType::DetectRaw, true},
                                   {3, sigs::SigType::DetectNormalized, true},
                                   {4, sigs::SigType::Edit4, false},
                                   {5, sigs::SigType::Edit5, false}};
    // The counter is an int because a std::uint8_t would wrap from 255 back to 0 and the loop
    // would not end. Of the 256 values, 5 are in the table and the other 251 must give no type.
    for (int n = 0; n <= 255; ++n) {
        const auto number = static_cast<std::uint8_t>(n);
        const auto row = std::ranges::find(rows, number, &Row::number);
        const auto type = sigs::sig_type_from_number(number);
        if (row == rows.end()) {
            EXPECT_FALSE(type) << n;
            continue;
        }
        ASSERT_TRUE(type) << n;
        EXPECT_EQ(*type, row->type) << n;
        // Converting back must give the number the type came from, so the two functions stay in
        // step.
        EXPECT_EQ(sigs::sig_type_number(*type), number);
        EXPECT_EQ(sigs::is_detect(*type), row->detects) << n;
    }
}

TEST(CleanSignatures, EverySignatureLineBadIsAnError) {
    // Each text fails by another route: too few fields, an unknown type together with a broken
    // pattern, and a broken file mask. None leaves a signature behind, which turns the dropped
    // lines into an error for the whole load.
    const std::vector<std::string> all_bad = {
        "a\tb\n",
        "X\t\t9\tpattern\nY\t\t0\t(unclosed\n",
        "Z\t([\t0\tx\n",
    };
    for (const std::string& text : all_bad) {
        const auto set = sigs::parse_tsv_signatures(text, false);
        ASSERT_FALSE(set.has_value()) << text;
        EXPECT_TRUE(set.error().to_string().starts_with("No usable cleaning signature")) << set.error().to_string();
    }
    // Only metadata, or nothing at all, is not a broken set.
    const auto meta_only = sigs::parse_tsv_signatures(support::clean_db_metadata_line(R"({"version":"7"})"), false);
    // An empty set is a success when the text held no signature lines. The error is kept for text
    // that had some and yielded none.
    ASSERT_TRUE(meta_only.has_value());
    EXPECT_TRUE(meta_only->signatures.empty());
    EXPECT_EQ(meta_only->version, "7");
    EXPECT_TRUE(sigs::parse_tsv_signatures("", false).has_value());
    // Everything left out by the standard-only filter is not broken either.
    const auto advanced = sigs::parse_tsv_signatures("ABC-XYZ-123-js.inj\t\t0\tx\nbad\n", true);
    // The first line is set aside by the filter and the second has a single field. Although no
    // signature is loaded, the one set aside keeps this from being an error.
    ASSERT_TRUE(advanced.has_value());
    EXPECT_EQ(advanced->skipped_advanced.size(), 1u);

    const support::TempDir dir;
    support::write_clean_database_file(dir.path() / "bad.db", "a\tb\n");
    // The file loader passes the parser's error on instead of returning an empty set.
    EXPECT_FALSE(sigs::load_signatures(dir.path() / "bad.db", false).has_value());
}

TEST(CleanSignatures, StandardOnlySkipsAdvancedSignatures) {
    struct Case {
        std::string_view id;
        bool advanced;
    };
    // The rows pin the form of an advanced id: two non-empty parts, a part made of digits, then a
    // suffix. "12a" and the empty part in "ABC--123-js" fail, as does an id that ends after the
    // number. Case is ignored, and a closing number is accepted in "html-77" but not after the
    // extra part in "js-x-5".
    const Case cases[] = {
        {"ABC-XYZ-123-js.inj", true},     {"ABC-XYZ-123-html-77", true},   {"abc-xyz-1-IFRAME", true},
        {"ABC-XYZ-123-js.php.inj", false}, {"ABC-XYZ-12a-js.inj", false},  {"ABC-XYZ-123", false},
        {"ABC--123-js", false},            {"ABC-XYZ-123-js.phish", false}, {"ABC-XYZ-123-inj-js", false},
        {"ABC-XYZ-123-x.js-5", true},      {"ABC-XYZ-123-js-x-5", false},      {"ABC-XYZ-123-", false},
    };
    for (const Case& c : cases) EXPECT_EQ(sigs::is_advanced_signature(c.id), c.advanced) << c.id;

    // The doubled backslash is C++ escaping: the pattern in the database text is inj\d.
    const std::string text = "ABC-XYZ-123-js.inj\t\t0\tinj\\d\nPHP-BKDR-1-x\t\t0\tkeep\n";
    const auto set = sigs::parse_tsv_signatures(text, true);
    ASSERT_TRUE(set.has_value());
    ASSERT_EQ(set->signatures.size(), 1u);
    EXPECT_EQ(set->signatures[0].id, "PHP-BKDR-1-x");
    // The expected key is computed here independently of pattern_key: the CRC-32 of the pattern
    // text as eight lower-case hex digits, padded with zeros. A skipped signature is remembered by
    // this key and not by its id.
    const std::string key = fmt::format("{:08x}", utils::crc32("inj\\d"));
    EXPECT_EQ(set->skipped_advanced, std::set<std::string>{key});
    EXPECT_EQ(sigs::pattern_key("inj\\d"), key);
    // With the filter off the same text yields both signatures.
    EXPECT_EQ(sigs::parse_tsv_signatures(text, false)->signatures.size(), 2u);
}

TEST(CleanSignatures, FileMasks) {
    struct Case {
        std::string_view mask;
        std::string_view path;
        bool applies;
    };
    // Named masks compare the end of the file name without regard to case, so .phpx and .php.bak
    // are not PHP. The mask names themselves are case-sensitive: "mendra_php" is taken as a custom
    // regex, which matches a path containing that text and not b.php.
    const Case cases[] = {
        {"MENDRA_PHP", "/a/B.PHP", true},      {"MENDRA_PHP", "/a/b.php7", true},   {"MENDRA_PHP", "/a/b.suspected", true},
        {"MENDRA_PHP", "/a/b.txt", true},      {"MENDRA_PHP", "/a/b.php", true},    {"MENDRA_PHP", "/a/b.phpx", false},
        {"MENDRA_PHP", "/a/b.php.bak", false}, {"MENDRA_PHP", "/a/b.Phtml", true},  {"MENDRA_HTML", "/a/b.TPL", true},
        {"MENDRA_HTML", "/a/b.inc", true},     {"MENDRA_HTML", "/a/b.php", false},  {"MENDRA_JS", "/a/b.JS", true},
        {"MENDRA_JS", "/a/b.json", false},     {"MENDRA_SS", "/anything", true},    {"", "/anything", true},
        {" MENDRA_ANY ", "/x", true},          {"mendra_php", "/a/mendra_php", true}, {"mendra_php", "/a/b.php", false},
    };
    // One match context serves the whole table.
    auto ctx = pcre2_utils::Pcre2MatchContext::for_scanning();
    for (const Case& c : cases) {
        const auto mask = sigs::parse_file_mask(c.mask);
        ASSERT_TRUE(mask.has_value()) << c.mask;
        EXPECT_EQ(mask->matches(c.path, ctx), c.applies) << c.mask << " " << c.path;
    }
    // Text that is no mask name must compile as a regex; if it does not, the caller gets an error
    // and not a mask that matches nothing.
    EXPECT_FALSE(sigs::parse_file_mask("(").has_value());
}

TEST(CleanSignatures, RescanPatterns) {
    const std::string text = "A\t\t0\teval\\(\nB\t\t9\tunknown-type-still-used\nC\t\t0\t-\nD\t\t0\t(bad\nshort\n";
    // Rescan patterns are read more loosely than signatures: type 9 does not stop line B. The lone
    // dash, the unclosed group and the short line give no entry, which leaves A and B in file
    // order.
    const auto patterns = sigs::parse_rescan_patterns_from_tsv(text);
    ASSERT_EQ(patterns.size(), 2u);
    EXPECT_EQ(patterns[0].key, sigs::pattern_key("eval\\("));
    EXPECT_EQ(patterns[1].key, sigs::pattern_key("unknown-type-still-used"));

    const support::TempDir dir;
    support::write_clean_database_file(dir.path() / "c.db", text);
    const auto from_file = sigs::load_rescan_patterns(dir.path() / "c.db");
    ASSERT_TRUE(from_file.has_value());
    EXPECT_EQ(from_file->size(), 2u);
    const auto from_inline = sigs::load_rescan_patterns_from_base64(support::clean_db_inline(text));
    ASSERT_TRUE(from_inline.has_value());
    EXPECT_EQ(from_inline->size(), 2u);
}

TEST(CleanSignatures, DecodeFailures) {
    const support::TempDir dir;
    struct Case {
        std::string name;
        std::string file_bytes;
        std::string message_start;
    };
    std::string not_deflate = utils::base64::encode("plain bytes, not deflate");
    std::string layered = not_deflate;
    // Rotates letters by 13 places, for example a to n and n to a, and leaves digits and signs
    // alone. Together with the reversal below this gives the text the layers of a database file,
    // so decoding gets past base64 and fails at the inflate step.
    for (char& c : layered) {
        if ((c >= 'a' && c <= 'm') || (c >= 'A' && c <= 'M')) c = static_cast<char>(c + 13);
        else if ((c >= 'n' && c <= 'z') || (c >= 'N' && c <= 'Z')) c = static_cast<char>(c - 13);
    }
    std::reverse(layered.begin(), layered.end());
    const std::string full = support::clean_db_file_bytes("A\t\t0\tx\n");
    // The byte 0xff cannot occur in UTF-8. In the file form this is reported under the same
    // message start as a failed inflate.
    const std::string not_utf8 = support::clean_db_file_bytes("A\t\t0\t\xff\n");
    const std::vector<Case> cases = {
        {"broken base64", "!!!not base64", "Base64 decode failed"},
        {"not deflate", layered, "Deflate inflate failed"},
        {"cut short", full.substr(full.size() / 2), "Base64 decode failed"},
        {"not utf-8", not_utf8, "Deflate inflate failed"},
    };
    for (const Case& c : cases) {
        const auto decoded = sigs::decode_database(c.file_bytes);
        ASSERT_FALSE(decoded.has_value()) << c.name;
        // Only the start of the message is compared, so the detail after it may vary.
        EXPECT_TRUE(decoded.error().to_string().starts_with(c.message_start)) << c.name << ": "
                                                                              << decoded.error().to_string();
    }
    // Whitespace around the file's text is ignored. The fallback "?" turns a decode failure into a
    // plain mismatch.
    EXPECT_EQ(sigs::decode_database("  \n" + full + "\n").value_or("?"), "A\t\t0\tx\n");

    const auto missing = sigs::load_signatures(dir.path() / "none.db", false);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().outermost(), "Failed to read database file: \"" + (dir.path() / "none.db").string() + "\"");

    EXPECT_EQ(sigs::load_from_base64("@@@", false).error().to_string(), "Failed to decode base64 signature");
    // The inline form is base64 over the plain text with no compression, so the bad byte comes
    // through decoding and is caught by the UTF-8 check, which has its own message here.
    EXPECT_EQ(sigs::load_from_base64(utils::base64::encode("A\t\t0\t\xff"), false).error().to_string(),
              "Decoded signature is not valid UTF-8");
}

TEST(CleanSignatures, InternalDatabaseLocation) {
    const support::TempDir dir;
    const fs::path first = dir.path() / "first";
    const fs::path second = dir.path() / "second";
    fs::create_directories(first);
    fs::create_directories(second);
    support::write_file(second / "mendra2.db", "x");
    // The first directory exists but lacks the file, so the search must go on to the second.
    EXPECT_EQ(sigs::resolve_internal_db_path_among({first, second}).value_or(""), second / "mendra2.db");
    const auto none = sigs::resolve_internal_db_path_among({first, dir.path() / "nope"});
    ASSERT_FALSE(none.has_value());
    // The message lists the paths tried in search order, including the one in a directory that
    // does not exist.
    EXPECT_EQ(none.error().to_string(), "No internal signature DB found. Tried: \"" + (first / "mendra2.db").string() +
                                            "\", \"" + (dir.path() / "nope" / "mendra2.db").string() + "\"");
}

// The build directory given comes after the fixed one and before the executable's.
TEST(CleanSignatures, InternalDatabaseInTheBuildDirectory) {
    // The fixed location is searched first, so a database there would hide the one this test
    // writes.
    if (fs::exists(fs::path(sigs::INTERNAL_DB_DIR) / sigs::INTERNAL_DB_NAME)) {
        GTEST_SKIP() << "this machine has a built-in database";
    }
    const support::TempDir dir;
    support::write_file(dir.path() / "mendra2.db", "x");
    EXPECT_EQ(sigs::resolve_internal_db_path(dir.path().string()).value_or(""), dir.path() / "mendra2.db");
}

}  // namespace purivo_signatures_test
