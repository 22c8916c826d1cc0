/*
 * Writes small Hyperscan databases into a temporary folder, loads them through
 * HyperscanEngine::load or HsDb::load_from_file, and checks both the result and the log text. A
 * load result has two layers: the outer one fails when a file cannot be opened or read, the inner
 * one is empty when there is simply nothing usable. The tests therefore check the outer layer
 * before the inner one, and start the log capture before the call whose messages they compare.
 * Later tests scan with hand-made handles, with files changed after loading and from many threads,
 * to pin down error reporting and the scratch pool.
 */
#include "hyperscan/engine.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <expected>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/hyperscan_db_builder.hpp"
#include "support/log_capture.hpp"
#include "support/signature_db_writer.hpp"

namespace {

using hyperscan::engine::DbKind;
using hyperscan::engine::HsDb;
using hyperscan::engine::HyperscanEngine;
using hyperscan::engine::ScanEnd;
using hyperscan::engine::ScanError;
using support::HsLayout;
using support::HsPattern;
using ::testing::HasSubstr;
using ::testing::Not;

using support::write_file;

// One id per database, so a scan tells which file answered.
const std::vector<std::pair<DbKind, HsPattern>> FAMILY_PATTERNS = {
    {DbKind::Php, {101, "eval\\s*\\(\\s*\\$_POST"}},
    {DbKind::Js, {201, "document\\.write\\s*\\(\\s*unescape"}},
    {DbKind::Sus, {301, "shell_exec"}},
    {DbKind::Cron, {401, "wget\\s+http"}},
    {DbKind::Combined, {501, "eval\\s*\\(\\s*\\$_POST"}},
    {DbKind::Susext, {601, "passthru"}},
    {DbKind::EarlyFilter, {701, "<\\?php"}},
};

// One text per database that its own pattern must match. The uppercase EVAL and the extra spaces
// also require caseless matching and working \s* parts. The PHP text begins with an opening tag
// and so hits the early filter too, while the Combined text has none and does not.
const std::vector<std::pair<DbKind, std::string_view>> FAMILY_HITS = {
    {DbKind::Php, "<?php EVAL ( $_POST['x']);"},    {DbKind::Js, "document.write( unescape('%3c'))"},
    {DbKind::Sus, "x shell_exec y"},                 {DbKind::Cron, "* * * * * wget  http://e/x"},
    {DbKind::Combined, "eval($_POST[1])"},           {DbKind::Susext, "passthru($c)"},
    {DbKind::EarlyFilter, "<?php echo 1;"},
};

// Gives each database exactly one pattern, so an id returned by a scan identifies the file it came
// from. The version is left for the caller to set.
support::HsFolderSpec full_folder(HsLayout layout) {
    support::HsFolderSpec spec;
    spec.layout = layout;
    for (const auto& [kind, pattern] : FAMILY_PATTERNS) spec.databases[kind].push_back(pattern);
    return spec;
}

// GoogleTest builds a new fixture object for each test, so tests do not share a folder. Cases
// inside one test do share it and need file or folder names of their own.
class HsEngineTest : public ::testing::Test {
protected:
    support::TempDir dir_;
};

// The file layout alone decides the load path: serialised files are deserialised, in-memory ones
// are mapped. Both must give the same scan answers, and only is_mapped() and the log line may
// differ.
TEST_F(HsEngineTest, LoadsEveryDatabaseByBothPaths) {
    struct Case {
        HsLayout layout;
        bool mapped;
        std::string_view loaded_line;
    };
    const std::vector<Case> cases = {
        {HsLayout::Serialized, false, "Loaded Hyperscan database (deserialized): "},
        {HsLayout::InMemory, true, "Loaded Hyperscan database (direct mmap): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mapped ? "mapped" : "deserialised");
        const auto folder = dir_.path() / (c.mapped ? "mapped" : "deserialised");
        auto spec = full_folder(c.layout);
        // The padding and the line break must be gone from engine.version and from the final log
        // line, which both expect the bare "2024.05.1".
        spec.version = "  2024.05.1\n";
        support::write_hs_folder(folder, spec);

        support::LogCapture log;
        auto loaded = HyperscanEngine::load(folder);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
        // The first check rules out a load error, this one an empty result. Both are fatal because
        // the next line dereferences both layers.
        ASSERT_TRUE(loaded->has_value());
        const HyperscanEngine& engine = **loaded;
        EXPECT_EQ(engine.version, "2024.05.1");

        for (const auto& [kind, pattern] : FAMILY_PATTERNS) {
            SCOPED_TRACE(std::string(hyperscan::engine::db_file_name(kind)));
            const auto& db = engine.database(kind);
            ASSERT_NE(db, nullptr);
            EXPECT_EQ(db->is_mapped(), c.mapped);
            // Loading allocates no pooled scratch space; the first scan does. After the seven
            // scans below the count must be 1, which shows that each scan returned its space and
            // the next one reused it.
            EXPECT_EQ(db->pooled_scratch_count(), 0u);
            EXPECT_THAT(log.lines(), HasSubstr(fmt::format("INFO hyperscan::engine: {}{}", c.loaded_line,
                                                         (folder / hyperscan::engine::db_file_name(kind)).string())));
            for (const auto& [hit_kind, text] : FAMILY_HITS) {
                // Lists the expected cross-hits. Php and Combined hold the same expression, so
                // each matches the other's text, and the early filter matches the PHP text through
                // its opening tag. For example, the early filter with the PHP text must give 701,
                // but with the Combined text nothing.
                const bool same = (hit_kind == kind) ||
                                  (kind == DbKind::Php && hit_kind == DbKind::Combined) ||
                                  (kind == DbKind::Combined && hit_kind == DbKind::Php) ||
                                  (kind == DbKind::EarlyFilter && hit_kind == DbKind::Php);
                EXPECT_EQ(db->scan(text), same ? std::optional<std::uint32_t>(pattern.id) : std::nullopt) << text;
            }
            EXPECT_EQ(db->pooled_scratch_count(), 1u);
        }

        const std::string version_line = fmt::format("INFO hyperscan::engine: Hyperscan library version: {} (variant: core2)",
                                                     hyperscan::engine::hs_library_version());
        EXPECT_THAT(log.lines(), HasSubstr(version_line));
        // The "\n" at the end of an expected text pins the end of the log line, so extra words
        // after it would fail the check.
        EXPECT_THAT(log.lines(), HasSubstr("INFO hyperscan::engine: Early filter database loaded\n"));
        EXPECT_THAT(log.lines(), HasSubstr("INFO hyperscan::engine: PHP database info: Version: "));
        EXPECT_THAT(log.lines(), HasSubstr("INFO hyperscan::engine: Combined (PHP+JS+SUS) database loaded - single-scan "
                                         "mode enabled\n"));
        EXPECT_THAT(log.lines(), HasSubstr("INFO hyperscan::engine: Hyperscan engine initialized: PHP=true, JS=true, "
                                         "SUS=true, CRON=true, COMBINED=true, SUSEXT=true, EARLY_FILTER=true, "
                                         "version=2024.05.1\n"));
    }
}

// An engine needs at least one signature family, as the cases with Cron alone and with Js plus Sus
// show. Combined, Susext and EarlyFilter do not suffice, not even all three together.
TEST_F(HsEngineTest, WhichDatabasesMakeAnEngine) {
    struct Case {
        std::string name;
        std::vector<DbKind> present;
        bool engine;
    };
    const std::vector<Case> cases = {
        {"combined only", {DbKind::Combined}, false},
        {"susext only", {DbKind::Susext}, false},
        {"early filter only", {DbKind::EarlyFilter}, false},
        {"all three non-family", {DbKind::Combined, DbKind::Susext, DbKind::EarlyFilter}, false},
        {"cron only", {DbKind::Cron}, true},
        {"js and sus", {DbKind::Js, DbKind::Sus}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::HsFolderSpec spec;
        for (const auto& [kind, pattern] : FAMILY_PATTERNS) {
            // Kinds left out of the spec get no file, which is what the "not found" messages below
            // rely on.
            if (std::ranges::find(c.present, kind) != c.present.end()) spec.databases[kind].push_back(pattern);
        }
        const auto folder = dir_.path() / c.name;
        support::write_hs_folder(folder, spec);

        support::LogCapture log;
        auto loaded = HyperscanEngine::load(folder);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
        EXPECT_EQ(loaded->has_value(), c.engine);
        const std::string warning = "WARN hyperscan::engine: No Hyperscan databases could be loaded\n";
        // Without an engine the inner optional is empty, so the loop must go on to the next case
        // before anything dereferences it.
        if (!c.engine) {
            EXPECT_THAT(log.lines(), HasSubstr(warning));
            continue;
        }
        EXPECT_THAT(log.lines(), Not(HasSubstr(warning)));
        // Walks the kinds by number, which requires the DbKind values to run from 0 to
        // DB_KIND_COUNT - 1 without gaps.
        for (std::size_t i = 0; i < hyperscan::engine::DB_KIND_COUNT; ++i) {
            const auto kind = static_cast<DbKind>(i);
            const bool expected = std::ranges::find(c.present, kind) != c.present.end();
            EXPECT_EQ((*loaded)->database(kind) != nullptr, expected) << hyperscan::engine::db_file_name(kind);
            if (!expected) {
                EXPECT_THAT(log.lines(), HasSubstr(fmt::format("DEBUG hyperscan::engine: Hyperscan database not found: {}\n",
                                                             (folder / hyperscan::engine::db_file_name(kind)).string())));
            }
            // A signature family that Hyperscan cannot rule out is worth a warning.
            const bool family =
                kind == DbKind::Php || kind == DbKind::Js || kind == DbKind::Sus || kind == DbKind::Cron;
            // Stops after the colon, before the family's name, so one text serves all four
            // families, and its absence can be checked for the other kinds as well.
            const std::string no_family = fmt::format("WARN hyperscan::engine: No usable Hyperscan database {}: ",
                                                      (folder / hyperscan::engine::db_file_name(kind)).string());
            if (family && !expected) {
                EXPECT_THAT(log.lines(), HasSubstr(no_family));
            } else {
                EXPECT_THAT(log.lines(), Not(HasSubstr(no_family)));
            }
        }
        // Checks the rest of the warning, which names the family and what matches its signatures
        // instead. Php and Cron are the two families absent from this case.
        if (c.name == "js and sus") {
            EXPECT_THAT(log.lines(), HasSubstr("hs_php.db: PHP signatures are matched by PCRE2 without it\n"));
            EXPECT_THAT(log.lines(), HasSubstr("hs_cron.db: CRON signatures are matched by PCRE2 without it\n"));
        }
    }
}

// A folder that does not exist is no error: the outer layer holds a value and the inner one is
// empty. The whole log is compared, so the one warning must be the only message.
TEST_F(HsEngineTest, MissingFolderGivesNoEngine) {
    support::LogCapture log;
    const auto folder = dir_.path() / "nowhere";
    auto loaded = HyperscanEngine::load(folder);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_FALSE(loaded->has_value());
    EXPECT_EQ(log.lines(), fmt::format("WARN hyperscan::engine: Hyperscan database folder not found: {}\n", folder.string()));
}

// Surrounding white space is trimmed, and text that is not UTF-8 is dropped as a whole:
// "v\xff\xfe" gives an empty version, not "v". Only an absent file brings the warning; a blank one
// gives the same empty version silently.
TEST_F(HsEngineTest, VersionText) {
    struct Case {
        std::string name;
        std::optional<std::string> content;
        std::string version;
        bool warned;
    };
    const std::vector<Case> cases = {
        {"absent", std::nullopt, "", true},
        {"line break", "v7.1\n", "v7.1", false},
        {"surrounding space", " \t 2025-01 \r\n", "2025-01", false},
        {"blank", " \n", "", false},
        {"not utf-8", "v\xff\xfe", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::HsFolderSpec spec;
        // One Cron database is enough to get an engine, without which there would be no version
        // field to look at.
        spec.databases[DbKind::Cron].push_back({1, "crontab"});
        spec.version = c.content;
        const auto folder = dir_.path() / c.name;
        support::write_hs_folder(folder, spec);
        support::LogCapture log;
        auto loaded = HyperscanEngine::load(folder);
        ASSERT_TRUE(loaded.has_value() && loaded->has_value());
        EXPECT_EQ((*loaded)->version, c.version);
        // Kept as a bool so that one comparison covers both directions: the warning must appear
        // when expected and be missing otherwise.
        const bool warned = log.lines().find("WARN hyperscan::engine: No version.txt found in Hyperscan folder\n") !=
                            std::string::npos;
        EXPECT_EQ(warned, c.warned);
        // The line break directly after the version matters for the empty cases: they require
        // "version=\n", with nothing in between.
        EXPECT_THAT(log.lines(), HasSubstr(fmt::format("version={}\n", c.version)));
    }
}

// Sets bits in a 64-bit field and keeps those already there, working on its own copy of the bytes.
// It uses memcpy because the offset need not be a multiple of eight, as with offset 12 below. The
// caller must make sure that offset + 8 lies within the string.
std::string patched_u64(std::string bytes, std::size_t offset, std::uint64_t set_bits) {
    std::uint64_t v = 0;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    v |= set_bits;
    std::memcpy(bytes.data() + offset, &v, sizeof v);
    return bytes;
}

// Replaces a whole 32-bit field in a copy of the bytes, in the byte order of the host. The caller
// must make sure that offset + 4 lies within the string.
std::string patched_u32(std::string bytes, std::size_t offset, std::uint32_t value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
    return bytes;
}

// Files that hold no usable database: each must leave the field absent after its
// messages, whatever the bytes claim, and never read outside the file.
TEST_F(HsEngineTest, UnusableFilesAreSkipped) {
    // Both layouts are built from the same patterns, so the cases differ in form and damage, not
    // in content.
    const std::vector<HsPattern> patterns = {{1, "eval\\s*\\("}, {2, "base64_decode\\s*\\(\\s*\\$_"}, {3, "gzinflate"}};
    const std::string serialized = support::build_hs_database(patterns, HsLayout::Serialized);
    const std::string in_memory = support::build_hs_database(patterns, HsLayout::InMemory);
    ASSERT_GT(serialized.size(), 1000u);
    ASSERT_EQ(in_memory.size(), serialized.size());
    // A platform bit that no build of the library accepts; the in-memory header keeps
    // the platform at offset 16, the serialised one at offset 12.
    constexpr std::uint64_t ALIEN_PLATFORM = std::uint64_t{1} << 62;
    // Reads the bytecode's length (offset 8) and its start (offset 36) from the in-memory header.
    // Their sum is where the bytecode ends: with a start of 128 and a length of 5000, the "one
    // byte short" case keeps 5127 bytes.
    std::uint32_t length = 0;
    std::uint32_t bytecode = 0;
    std::memcpy(&length, in_memory.data() + 8, sizeof length);
    std::memcpy(&bytecode, in_memory.data() + 36, sizeof bytecode);
    // Makes sure that cutting at the bytecode's end minus one really shortens the file. Widening
    // to size_t first keeps the sum from wrapping at 32 bits.
    ASSERT_LE(std::size_t{bytecode} + length, in_memory.size());
    // XOR with a value other than zero changes the byte whatever it was, so this copy is certain
    // to differ from the good one.
    std::string flipped = serialized;
    flipped[serialized.size() / 2] = static_cast<char>(flipped[serialized.size() / 2] ^ 0x5a);

    struct Case {
        std::string name;
        std::string bytes;
        std::vector<std::string> lines;  // each with "{}" for the path
    };
    // Both prefixes stop before the error number. A case adds the number, such as "-1)", where it
    // is part of what is tested, and leaves it open otherwise.
    const std::string all_failed = "WARN hyperscan::engine: Failed to load hyperscan database {}: all methods failed "
                                   "(deserialize error ";
    const std::string mmap_failed = "DEBUG hyperscan::engine: Mmap failed (error ";
    // The sizes 23 and 24 mark the border: below 24 bytes mapping is not tried, from 24 on it is
    // tried first and deserialising second. An empty file gets neither. The bytecode offset
    // 0xfffffff0 is chosen near the 32-bit limit: adding a length of 0x1000 in 32 bits would wrap
    // to 0xff0 and look as if it lay inside the file.
    const std::vector<Case> cases = {
        {"empty", "", {"WARN hyperscan::engine: Hyperscan database is empty, skipping load: {}\n"}},
        {"ten bytes",
         serialized.substr(0, 10),
         {"WARN hyperscan::engine: Hyperscan database too small for mmap header (10 bytes), trying deserialize only: "
          "{}\n",
          "WARN hyperscan::engine: Failed to load hyperscan database {}: file too small and deserialize failed (error "
          "-1)\n"}},
        {"twenty-three bytes",
         in_memory.substr(0, 23),
         {"too small for mmap header (23 bytes), trying deserialize only: {}\n", "file too small and deserialize failed"}},
        {"twenty-four bytes", in_memory.substr(0, 24), {mmap_failed + "-1), trying deserialization for {}\n", all_failed}},
        {"serialized cut in half", serialized.substr(0, serialized.size() / 2), {mmap_failed, all_failed + "-1)\n"}},
        {"in-memory cut in half",
         in_memory.substr(0, in_memory.size() / 2),
         {mmap_failed + "-1), trying deserialization for {}\n", all_failed}},
        {"in-memory bytecode one byte short", in_memory.substr(0, std::size_t{bytecode} + length - 1), {mmap_failed + "-1)", all_failed}},
        {"in-memory length beyond the file", patched_u32(in_memory, 8, 0x7fffffff), {mmap_failed + "-1)", all_failed}},
        {"in-memory bytecode beyond the file", patched_u32(in_memory, 36, 0xfffffff0), {mmap_failed + "-1)", all_failed}},
        {"in-memory alien platform", patched_u64(in_memory, 16, ALIEN_PLATFORM), {mmap_failed + "-6)", all_failed}},
        {"serialized alien platform", patched_u64(serialized, 12, ALIEN_PLATFORM), {mmap_failed, all_failed + "-6)\n"}},
        {"serialized bytecode corrupted", flipped, {mmap_failed, all_failed}},
        {"text", std::string(4096, 'x'), {mmap_failed + "-1)", all_failed + "-1)\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir_.path() / (c.name + ".db");
        write_file(path, c.bytes);
        support::LogCapture log;
        auto loaded = HsDb::load_from_file(path);
        // Bad content is not a load error: the outer layer must succeed and only the inner one be
        // empty. This differs from a file that cannot be opened, which fails the load.
        ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
        EXPECT_FALSE(loaded->has_value());
        for (const auto& line : c.lines) {
            // The expected texts are chosen at run time, hence fmt::runtime. Those without "{}"
            // ignore the path argument.
            EXPECT_THAT(log.lines(), HasSubstr(fmt::format(fmt::runtime(line), path.string())));
        }
        EXPECT_THAT(log.lines(), Not(HasSubstr("Loaded Hyperscan database")));
    }

    // In a folder, such a file only leaves its own field empty.
    support::HsFolderSpec spec;
    spec.databases[DbKind::Cron].push_back({9, "crontab"});
    const auto folder = dir_.path() / "folder";
    support::write_hs_folder(folder, spec);
    // The spec above has no Php entry, so this half file is the only hs_php.db in the folder.
    write_file(folder / "hs_php.db", in_memory.substr(0, in_memory.size() / 2));
    support::LogCapture log;
    auto loaded = HyperscanEngine::load(folder);
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_EQ((*loaded)->php, nullptr);
    EXPECT_THAT(log.lines(), HasSubstr(fmt::format("WARN hyperscan::engine: No usable Hyperscan database {}: PHP "
                                                   "signatures are matched by PCRE2 without it\n",
                                                   (folder / "hs_php.db").string())));
    ASSERT_NE((*loaded)->cron, nullptr);
    // The intact neighbour must not only be loaded but also answer with its own id.
    EXPECT_EQ((*loaded)->cron->scan("x crontab y"), 9u);
}

// Hyperscan decodes a database of any mode and only refuses it at each scan; one that
// cannot serve block-mode scans is refused at load, by name and with the reason, so
// that its family is matched by PCRE2 exactly as when the file is missing.
TEST_F(HsEngineTest, DatabasesThatCannotBlockScanAreRefused) {
    using support::HsMode;
    // The expressions themselves are fine, so the mode is the only reason for a refusal.
    const std::vector<HsPattern> patterns = {{1, "eval\\s*\\("}, {2, "gzinflate"}};
    struct Case {
        std::string name;
        HsMode mode;
        HsLayout layout;
        std::string mode_text;
    };
    // Each mode comes in both layouts, because the refusal must hold on the deserialising path and
    // on the mapping path alike.
    const std::vector<Case> cases = {
        {"stream, serialised", HsMode::Stream, HsLayout::Serialized, "Mode: STREAM"},
        {"stream, in memory", HsMode::Stream, HsLayout::InMemory, "Mode: STREAM"},
        {"vectored, serialised", HsMode::Vectored, HsLayout::Serialized, "Mode: VECTORED"},
        {"vectored, in memory", HsMode::Vectored, HsLayout::InMemory, "Mode: VECTORED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir_.path() / (c.name + ".db");
        support::write_hs_database_file(path, patterns, c.layout, c.mode);
        support::LogCapture log;
        auto loaded = HsDb::load_from_file(path);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
        EXPECT_FALSE(loaded->has_value());
        EXPECT_THAT(log.lines(), HasSubstr(fmt::format("WARN hyperscan::engine: Hyperscan database \"{}\" cannot be "
                                                       "used for block-mode scanning, skipping load: it was not "
                                                       "compiled for block mode ({}); compile it with HS_MODE_BLOCK\n",
                                                       path.string(), c.mode_text)));
        EXPECT_THAT(log.lines(), Not(HasSubstr("Loaded Hyperscan database")));
        // If the refusal were treated as a failed load method, the general message would follow
        // and hide the real cause.
        EXPECT_THAT(log.lines(), Not(HasSubstr("all methods failed"))) << "the reason is the mode, not the bytes";
    }

    // In a folder, the refused file leaves its family as a missing one would.
    support::HsFolderSpec spec;
    spec.databases[DbKind::Php].push_back({1, "eval"});
    spec.databases[DbKind::Cron].push_back({9, "crontab"});
    const auto folder = dir_.path() / "folder";
    support::write_hs_folder(folder, spec);
    // Must come after write_hs_folder, which puts a database built from the spec under the same
    // name; in the reverse order the stream database would be overwritten.
    support::write_hs_database_file(folder / "hs_php.db", {{1, "eval"}}, HsLayout::Serialized, HsMode::Stream);
    support::LogCapture log;
    auto loaded = HyperscanEngine::load(folder);
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_EQ((*loaded)->php, nullptr);
    ASSERT_NE((*loaded)->cron, nullptr);
    EXPECT_THAT(log.lines(), HasSubstr(fmt::format("WARN hyperscan::engine: No usable Hyperscan database {}: PHP "
                                                   "signatures are matched by PCRE2 without it\n",
                                                   (folder / "hs_php.db").string())));
    // The info line belongs to a PHP database that was accepted, so it must not appear for a
    // refused one.
    EXPECT_THAT(log.lines(), Not(HasSubstr("PHP database info")));
}

// A database that could not block-scan (here one that bypassed the load's checks)
// makes every scan fail: HsDb::scan finds nothing but says why, and scan_raw tells the
// failure from a miss.
TEST_F(HsEngineTest, AScanThatCannotRunIsNotSilent) {
    // Goes around load_from_file, which would refuse stream mode, to reach the error handling of
    // the scan itself.
    const HsDb stream = support::unchecked_hs_db(
        support::build_hs_database({{1, "eval"}}, HsLayout::Serialized, support::HsMode::Stream));
    ASSERT_NE(stream.db, nullptr);
    support::LogCapture log;
    // The return value is the same as for a text without a match, although "eval" is in it; the
    // warning is what tells the two apart. The number -7 is Hyperscan's HS_DB_MODE_ERROR.
    EXPECT_EQ(stream.scan("eval(1)"), std::nullopt);
    EXPECT_THAT(log.lines(), HasSubstr("WARN hyperscan::engine: hs_scan with \"unchecked.db\" did not run: error -7\n"));
    // Here the caller gets the reason as a value: the kind says that Hyperscan refused the scan,
    // and the code carries its number.
    auto raw = stream.scan_with("eval(1)", [](unsigned, unsigned long long, unsigned long long) { return true; });
    ASSERT_FALSE(raw.has_value());
    EXPECT_EQ(raw.error().kind, ScanError::Kind::Hyperscan);
    EXPECT_EQ(raw.error().code, -7);
}

// A file that exists but cannot be opened or read stops the load with an error, even though two
// good families lie beside it. Skipping is kept for files whose content is unusable.
TEST_F(HsEngineTest, FileThatCannotBeReadFailsTheWholeLoad) {
    support::HsFolderSpec spec;
    spec.databases[DbKind::Php].push_back({1, "eval"});
    spec.databases[DbKind::Cron].push_back({2, "crontab"});
    const auto folder = dir_.path() / "hs";
    support::write_hs_folder(folder, spec);

    // A socket can be looked at but never opened, even by root.
    const auto socket_path = folder / "hs_js.db";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must be shorter than sun_path, not equal to it, because strcpy below also writes
    // the terminating zero.
    ASSERT_LT(socket_path.string().size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, socket_path.c_str());
    // Binding is what creates the socket's entry in the folder. It stays there after the
    // descriptor is closed, so it has to be removed before the second half of the test.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

    // The result is kept and the descriptor closed before the checks, since a failing ASSERT
    // leaves the function at once and would leak it.
    auto loaded = HyperscanEngine::load(folder);
    ::close(fd);
    ASSERT_FALSE(loaded.has_value());
    // The outermost message names the step and the path. The full text must be longer, because it
    // adds the cause.
    EXPECT_EQ(loaded.error().outermost(), fmt::format("Failed to open {}", socket_path.string()));
    EXPECT_GT(loaded.error().to_string().size(), loaded.error().outermost().size());  // the system error follows

    // A directory opens but is no file to map or read.
    std::filesystem::remove(socket_path);
    std::filesystem::create_directory(folder / "hs_sus.db");
    auto again = HyperscanEngine::load(folder);
    ASSERT_FALSE(again.has_value());
    // Accepts either message, as the directory may be turned down at the mapping step or at the
    // reading step.
    EXPECT_THAT(again.error().outermost(),
                ::testing::AnyOf(fmt::format("Failed to mmap {}", (folder / "hs_sus.db").string()),
                                 fmt::format("Failed to read {}", (folder / "hs_sus.db").string())));
}

TEST_F(HsEngineTest, ScanForms) {
    const auto path = dir_.path() / "two.db";
    support::write_hs_database_file(path, {{1, "foo"}, {2, "bar"}});
    auto loaded = HsDb::load_from_file(path);
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    const HsDb& db = **loaded;

    // "bar" ends at offset 6 and "foo" at 10, so id 2 is reported first although pattern 1 comes
    // first in the list.
    EXPECT_EQ(db.scan("xx bar foo"), 2u);  // the first report wins
    EXPECT_EQ(db.scan("nothing here"), std::nullopt);
    // A default string_view has a null data pointer and length zero. It must count as a text
    // without matches, not as a failed scan.
    EXPECT_EQ(db.scan(std::string_view{}), std::nullopt);

    std::vector<std::pair<unsigned, unsigned long long>> seen;
    // Returning false asks for the scan to go on. The value kept is the offset just past the
    // match, so "foo" at the start of the text gives 3.
    auto collect = [&](unsigned id, unsigned long long, unsigned long long to) {
        seen.emplace_back(id, to);
        return false;
    };
    auto all = db.scan_with("foo bar FOO", collect);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(*all, ScanEnd::Completed);
    // The matches end at 3, 7 and 11. The third is the uppercase FOO, found because matching
    // ignores case.
    EXPECT_EQ(seen, (std::vector<std::pair<unsigned, unsigned long long>>{{1, 3}, {2, 7}, {1, 11}}));

    seen.clear();
    // Records through the same collector but returns true, which must end the scan after one
    // report and give Stopped instead of Completed.
    auto first = db.scan_with("foo bar FOO", [&](unsigned id, unsigned long long a, unsigned long long b) {
        collect(id, a, b);
        return true;
    });
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, ScanEnd::Stopped);
    EXPECT_EQ(seen.size(), 1u);

    auto empty = db.scan_with(std::string_view{}, collect);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, ScanEnd::Completed);

    ASSERT_TRUE(HsDb::info(db.db).has_value());
    EXPECT_THAT(*HsDb::info(db.db), HasSubstr("Version: "));
    EXPECT_EQ(HsDb::info(nullptr), std::nullopt);
}

// An updater may cut or rewrite a database file while a scan is using it; the
// loaded database must neither crash the scan nor change under it.
TEST_F(HsEngineTest, FileChangedAfterLoadingLeavesTheDatabaseAsLoaded) {
    const std::vector<HsPattern> patterns = {{21, "eval\\s*\\("}, {22, "base64_decode"}};
    const std::size_t size = support::build_hs_database(patterns, HsLayout::InMemory).size();
    // The cut to 4096 bytes must remove part of the database. Reading a file mapping in pages
    // beyond the new end of the file raises SIGBUS, and a shorter database would never reach that.
    ASSERT_GT(size, 4096u) << "a database longer than the page that the file is cut to";
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> change;
    };
    // Shrinking the file tests for a crash, while overwriting it with zeros at the same length
    // tests for changed content, which a live view of the file would pass on to the scan.
    const std::vector<Case> cases = {
        {"truncated to nothing", [](const auto& path) { std::filesystem::resize_file(path, 0); }},
        {"truncated to one page", [](const auto& path) { std::filesystem::resize_file(path, 4096); }},
        {"overwritten in place", [size](const auto& path) {
             support::write_file(path, std::string(size, '\0'));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir_.path() / (c.name + ".db");
        support::write_hs_database_file(path, patterns, HsLayout::InMemory);
        auto loaded = HsDb::load_from_file(path);
        ASSERT_TRUE(loaded.has_value() && loaded->has_value());
        // Scanning through a const object that was moved out of the load result also shows that
        // the handle still works after a move.
        const auto db = std::make_shared<const HsDb>(std::move(**loaded));
        ASSERT_TRUE(db->is_mapped());

        // The change comes before the first scan, so no earlier scan in this test can have brought
        // the database's pages into memory.
        c.change(path);
        EXPECT_EQ(db->scan("x = base64_decode($y);"), 22u);
        EXPECT_EQ(db->scan("@eval ($x);"), 21u);
        EXPECT_EQ(db->scan("nothing"), std::nullopt);
        ASSERT_TRUE(HsDb::info(db->db).has_value());
    }
}

// Without scratch space a scan cannot start. scan() then returns nothing and logs, scan_with()
// returns NoScratch, and the failed attempt must leave no entry in the pool.
TEST_F(HsEngineTest, ScratchFailureFindsNothing) {
    // Not a database: Hyperscan refuses to make a scratch space for it.
    alignas(64) static const std::array<unsigned char, 256> not_a_database{};
    HsDb bogus;
    bogus.db = reinterpret_cast<const hs_database*>(not_a_database.data());

    support::LogCapture log;
    EXPECT_EQ(bogus.scan("anything"), std::nullopt);
    auto raw = bogus.scan_with("anything", [](unsigned, unsigned long long, unsigned long long) { return true; });
    ASSERT_FALSE(raw.has_value());
    EXPECT_EQ(raw.error().kind, ScanError::Kind::NoScratch);
    EXPECT_EQ(bogus.pooled_scratch_count(), 0u);
    const std::string warning =
        "WARN hyperscan::engine: Failed to allocate hyperscan scratch: error -1 (HS_INVALID=-1, HS_NOMEM=-2, "
        "HS_DB_PLATFORM=-6)\n";
    // The exact sequence shows who reports what: scan() logs the allocation failure and then its
    // own line, while scan_with() logs only the failure and leaves the rest to its caller. The
    // repeated warning shows that the second call tried the allocation again.
    EXPECT_EQ(log.lines(), warning + "WARN hyperscan::engine: hs_scan with \"\" did not run: no scratch space\n" +
                               warning);
}

TEST_F(HsEngineTest, ScratchPoolUnderConcurrentScans) {
    for (const auto layout : {HsLayout::Serialized, HsLayout::InMemory}) {
        SCOPED_TRACE(layout == HsLayout::InMemory ? "mapped" : "deserialised");
        // Both rounds use the same file name. The database of the first round is gone by then, as
        // it lives only inside the loop body.
        const auto path = dir_.path() / "php.db";
        support::write_hs_database_file(path, {{11, "eval\\s*\\("}, {12, "base64_decode"}, {13, "gzinflate"}}, layout);
        auto loaded = HsDb::load_from_file(path);
        ASSERT_TRUE(loaded.has_value() && loaded->has_value());
        const auto db = std::make_shared<const HsDb>(std::move(**loaded));
        ASSERT_EQ(db->is_mapped(), layout == HsLayout::InMemory);

        // Every scan holds its scratch space until all have started: each needs its
        // own, and the pool keeps all of them afterwards.
        constexpr int HELD = 6;
        std::atomic<int> arrived{0};
        std::atomic<bool> all_arrived{true};
        std::vector<std::thread> threads;
        // Every slot starts as an error, so a thread that never stored its result cannot pass for
        // a success. The vector has its full size before the threads start, and each thread writes
        // only its own slot, so no lock is needed.
        std::vector<std::expected<ScanEnd, ScanError>> ends(HELD, std::unexpected(ScanError{ScanError::Kind::NoScratch}));
        for (int t = 0; t < HELD; ++t) {
            // The index is copied because the loop goes on changing it. The rest is captured by
            // reference, which is valid because the threads are joined before those objects go
            // away.
            threads.emplace_back([&, t] {
                ends[static_cast<std::size_t>(t)] =
                    db->scan_with("x eval( y", [&](unsigned, unsigned long long, unsigned long long) {
                        arrived.fetch_add(1);
                        // Only a guard against a hang if scratch spaces were shared.
                        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                        // Waits inside the match callback, while the scan still holds its scratch
                        // space. No callback returns before all six have arrived, so six scans are
                        // certain to overlap.
                        while (arrived.load() < HELD) {
                            if (std::chrono::steady_clock::now() > give_up) {
                                // Recorded in a flag and checked after the join, so that a missing
                                // thread fails the test instead of blocking it.
                                all_arrived = false;
                                break;
                            }
                            std::this_thread::yield();
                        }
                        return true;
                    });
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_TRUE(all_arrived.load());
        for (const auto& end : ends) {
            ASSERT_TRUE(end.has_value());
            EXPECT_EQ(*end, ScanEnd::Stopped);
        }
        // Six overlapping scans need six spaces, and all of them must have come back. The twenty
        // scans that follow run one at a time, so they must reuse these and leave the count at
        // six.
        EXPECT_EQ(db->pooled_scratch_count(), static_cast<std::size_t>(HELD));
        for (int i = 0; i < 20; ++i) EXPECT_EQ(db->scan("gzinflate"), 13u);
        EXPECT_EQ(db->pooled_scratch_count(), static_cast<std::size_t>(HELD));

        // Many short scans at once: every answer right, the pool no larger than the
        // number of scans that could overlap.
        constexpr int THREADS = 8;
        const std::array<std::pair<std::string_view, std::optional<std::uint32_t>>, 4> inputs = {{
            {"<?php eval ($x);", 11u},
            {"echo base64_decode('x');", 12u},
            {"gzinflate", 13u},
            {"harmless text", std::nullopt},
        }};
        std::atomic<int> wrong{0};
        threads.clear();
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 400; ++i) {
                    // The sum shifts the start of each thread so that different texts are scanned
                    // at the same time. With i = 3 and t = 2 the index is 5 % 4 = 1, the
                    // base64_decode text, which must give 12. An answer that leaked from another
                    // thread's scan would differ.
                    const auto& [text, id] = inputs[static_cast<std::size_t>(i + t) % inputs.size()];
                    if (db->scan(text) != id) wrong.fetch_add(1);
                }
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_EQ(wrong.load(), 0);
        // The pool keeps the six spaces from the first part and may add two more, since at most
        // eight scans can run at once here.
        EXPECT_GE(db->pooled_scratch_count(), static_cast<std::size_t>(HELD));
        EXPECT_LE(db->pooled_scratch_count(), static_cast<std::size_t>(THREADS));
    }
}

}  // namespace
