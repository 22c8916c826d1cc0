// The scanner program over signature databases a user writes: signatures in the
// delimited form find their files with and without the Hyperscan folder, and a
// database that can never match ends the scan with status 3 instead of passing every
// file as clean.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/hyperscan_db_builder.hpp"
#include "support/json.hpp"
#include "support/signature_db_writer.hpp"
#include "support/temp_dir.hpp"
#include "utils/digest.hpp"
#include "utils/text.hpp"

namespace {

namespace fs = std::filesystem;

// What one scanner run left behind. The status stays -1 when the run times out or ends without an
// exit status, which equals none of the statuses expected here (0, 2 and 3).
struct Scan {
    int status = -1;
    std::string out;
    std::string err;
};

// Gives each test a scratch directory for its databases, trees and outputs. A test builds a tree,
// writes a database if it needs one, and calls run() with both paths.
class SignatureDatabaseScan : public ::testing::Test {
protected:
    void SetUp() override {
        if (!support::malvex_binary()) GTEST_SKIP() << "no malvex binary (MALVEX_TEST_BIN_DIR)";
        fs::create_directories(no_hs());
    }

    // An existing but empty folder: passed as --hs, it gives the scanner no Hyperscan databases to
    // load.
    fs::path no_hs() const { return dir_.path() / "no-hs"; }

    // Writes the files directly under a new root and returns that root for --path. The name keeps
    // the trees of one test apart.
    fs::path tree(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) const {
        const fs::path root = dir_.path() / "trees" / name;
        fs::create_directories(root);
        for (const auto& [file, content] : files) support::write_file(root / file, content);
        return root;
    }

    // Waits up to two minutes and collects the result without judging it, so callers must check
    // the status. The name picks the output folder and has to be unique within a test.
    Scan run(std::vector<std::string> args, const std::string& name) const {
        args.insert(args.begin(), support::malvex_binary()->string());
        const fs::path out_dir = dir_.path() / ("out-" + name);
        fs::create_directories(out_dir);
        auto child = support::ChildProcess::start(args, support::scanner_environment(dir_.path()), out_dir);
        const auto end = child.wait(std::chrono::minutes(2));
        Scan s;
        if (end && end->exit_status) s.status = *end->exit_status;
        s.out = child.out();
        s.err = child.err();
        return s;
    }

    static bool has(const std::string& text, std::string_view needle) {
        return text.find(needle) != std::string::npos;
    }

    static std::size_t count(const std::string& text, std::string_view needle) {
        std::size_t n = 0;
        // Moves on by one character, so overlapping hits count too: "aa" occurs twice in "aaa".
        for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }

    support::TempDir dir_;
};

// The signature name the report gives each file.
std::map<std::string, std::string> names_by_file(const support::Json& report) {
    // Each report key but "summary" is taken as a list of findings, with the path in "fn" and the
    // signature in "sn". Keys are bare file names, so a tree needs distinct ones: a later finding
    // for the same name replaces the earlier. Which list a finding came from is lost.
    std::map<std::string, std::string> out;
    for (const auto& key : report.keys()) {
        if (key == "summary") continue;
        for (const auto& entry : report[key].elements()) {
            out[fs::path(entry["fn"].str()).filename().string()] = entry["sn"].str();
        }
    }
    return out;
}

TEST_F(SignatureDatabaseScan, DelimitedSignaturesFindTheirFilesWithAndWithoutHyperscan) {
    struct Signature {
        unsigned id;
        std::string entry;          // as the user writes it
        std::string hs_expression;  // the same, for Hyperscan
        std::string file;
        std::string content;        // holds it in another letter case
    };
    // The entries cover both ~ and / as delimiters, each with a trailing i flag. The contents
    // differ from the patterns in letter case, so a loader that dropped the flag would miss them.
    // The Hyperscan form has no delimiters and gets its flag separately, as HS_CASELESS.
    const std::vector<Signature> signatures = {
        {101, R"(~eval\(\$_post~i)", R"(eval\(\$_post)", "a.php", "<?php EVAL($_POST['x']); ?>"},
        {102, R"(~system\s*\(\s*\$_get~i)", R"(system\s*\(\s*\$_get)", "b.php", "<?php SYSTEM( $_GET['c']); ?>"},
        {103, R"(/assert\s*\(\s*\$_request/i)", R"(assert\s*\(\s*\$_request)", "c.php",
         "<?php Assert ($_REQUEST['c']); ?>"},
    };
    support::DatabaseSpec spec;
    support::HsFolderSpec folder;
    // Matches no signature and is not in the expected map, so a finding on it makes the comparison
    // fail.
    std::vector<std::pair<std::string, std::string>> files = {{"clean.php", "<?php echo 'hello'; ?>"}};
    for (const auto& sig : signatures) {
        // Fills the database and the Hyperscan folder in one step, so both describe the same
        // signature under the same id.
        support::add_linked_signature(spec, folder,
                                      {.id = sig.id, .entry = sig.entry, .hs_expression = sig.hs_expression,
                                       .hs_flags = support::HS_CASELESS});
        files.emplace_back(sig.file, sig.content);
    }
    support::write_database_file(dir_.path() / "sigs.db", spec);
    support::write_hs_folder(dir_.path() / "hs", folder);
    const fs::path root = tree("shells", files);

    // Both runs use the same database and tree; only the --hs folder changes, so a difference in
    // findings comes from the matching path.
    for (const bool hyperscan : {false, true}) {
        SCOPED_TRACE(hyperscan ? "with the Hyperscan folder" : "PCRE2 only");
        const Scan s = run({"--avdb", (dir_.path() / "sigs.db").string(), "--hs",
                            (hyperscan ? dir_.path() / "hs" : no_hs()).string(), "--path", root.string(),
                            "--json-stdout"},
                           hyperscan ? "hs" : "pcre");
        // Status 2 means that malware was found.
        EXPECT_EQ(s.status, 2) << s.err;
        // Checked in both directions: the line must appear with the folder and must be absent
        // without it. Its count of 3 is the number of signatures above.
        EXPECT_EQ(has(s.err, "Inline verify lookup: 3 unmerged signatures"), hyperscan) << s.err;
        const auto report = support::Json::parse(s.out);
        ASSERT_TRUE(report.valid()) << s.out << s.err;
        // Built from the ids and not from the run, so both ways of matching must report identical
        // names.
        std::map<std::string, std::string> expected;
        for (const auto& sig : signatures) expected[sig.file] = support::hs_signature_name(sig.id);
        EXPECT_EQ(names_by_file(report), expected) << s.out;
        EXPECT_FALSE(has(s.err, " dropped: ")) << s.err;
    }
}

// A database in which nothing can ever match is refused, with status 3 and the reason;
// one with only some families filled still scans.
TEST_F(SignatureDatabaseScan, ADatabaseThatCanNeverMatchIsRefused) {
    // The line is an index into the lists of DatabaseSpec and selects the family that gets the
    // entries.
    struct Case {
        std::string name;
        std::size_t line;
        std::vector<std::string> entries;
        int status;
        std::string reason;  // after the database's quoted path; empty when it loads
    };
    // The three broken entries fail for different reasons: an unclosed group, an unclosed
    // character class inside delimiters, and a repeat whose minimum 2 exceeds its maximum 1. The
    // last case is the counterpart that loads: its one pattern is valid but occurs nowhere in the
    // tree, so the scan ends with 0.
    const std::vector<Case> cases = {
        {"every entry broken", 2, {"(eval", "~[a~i", "x{2,1}"}, 3,
         "the database holds no usable signature: none of its 3 entries can be used (each is named in a warning)"},
        {"every family empty", 2, {}, 3, "the database holds no usable signature: every family is empty"},
        {"only exceptions", 5, {"echo"}, 3,
         "the database holds no usable signature: only _ExceptFlex holds entries, and exceptions detect nothing"},
        {"only the suspicious family", 10, {"never_in_this_tree"}, 0, ""},
    };
    // Holds code that a working eval signature would report, so a refused database cannot be
    // mistaken for a scan with nothing to find.
    const fs::path root = tree("shells", {{"a.php", "<?php eval($_POST['x']); ?>"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case names contain spaces, so the database paths do too.
        const fs::path db = dir_.path() / (c.name + ".db");
        support::DatabaseSpec spec;
        spec.lists[c.line] = c.entries;
        // Names and ids are parallel lists. The id is the CRC-32 of the entry exactly as written,
        // delimiters included, in eight hex digits; this ties "Sig-(eval" to the entry "(eval".
        for (const auto& entry : c.entries) {
            spec.names.push_back("Sig-" + entry);
            spec.ids.push_back(fmt::format("{:08x}", utils::crc32(entry)));
        }
        support::write_database_file(db, spec);
        const Scan s = run({"--avdb", db.string(), "--hs", no_hs().string(), "--path", root.string()}, c.name);
        EXPECT_EQ(s.status, c.status) << s.out << s.err;
        if (c.reason.empty()) {
            // The line breaks at both ends pin the whole line, so no other count or longer label
            // can match.
            EXPECT_TRUE(has(s.out, "\n  PHP Malware: 0\n")) << s.out;
            continue;
        }
        EXPECT_TRUE(has(s.err, fmt::format("Failed to load signature database from {}: {}",
                                           utils::quoted(db.string()), c.reason)))
            << s.err;
        // No clean verdict: the scan stops before any file, as one failed.
        EXPECT_TRUE(has(s.out, "\nErrors: 1\n")) << s.out;
        // The tree has one file, yet not even the total counts it.
        EXPECT_TRUE(has(s.out, "Files scanned: 0/0")) << s.out;
        // A refused database must leave no cache file next to it that a later scan could pick up.
        EXPECT_FALSE(fs::exists(dir_.path() / (c.name + ".cache.db")));
        // One warning for each entry, naming it.
        if (c.line != 2) continue;
        // Only entries of list 2 are broken; the exception entry compiles and earns no warning.
        // For the empty family this loop runs zero times.
        for (const auto& entry : c.entries) {
            const std::string warning =
                fmt::format("Signature {} (id {:08x}) in _FlexDBShe dropped: it does not compile: ",
                            utils::quoted("Sig-" + entry), utils::crc32(entry));
            // Exactly one, so a warning repeated for the same entry fails as well.
            EXPECT_EQ(count(s.err, warning), 1u) << s.err;
        }
    }
}

// The built-in set loads without a single warning about its signatures.
TEST_F(SignatureDatabaseScan, TheBuiltInSetDropsNothing) {
    const fs::path root = tree("clean", {{"index.php", "<?php echo 'hello'; ?>"}});
    // Without --avdb the scanner falls back to its own signatures, which the message checked below
    // confirms.
    const Scan s = run({"--hs", no_hs().string(), "--path", root.string()}, "builtin");
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_TRUE(has(s.err, "Using built-in signatures")) << s.err;
    // Looks for the bare word, which is wider than the " dropped: " used above and catches other
    // wordings too.
    EXPECT_FALSE(has(s.err, "dropped")) << s.err;
}

}  // namespace
