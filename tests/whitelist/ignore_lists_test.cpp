/*
 * Checks the ignore lists against real files in a temporary directory: which lines become entries,
 * which queries match them, and when a changed file is read again. A typical test writes a list
 * file, loads it or asks a caching wrapper for it, and then asserts on lookups and on the captured
 * log text. The fixture owns the directory and the log string, and it sets the log filter and
 * capture through free functions, so it has to undo both after each test. Where reloading is
 * tested, content is written first and the modification time set afterwards, because the write
 * itself moves the time.
 */
#include "whitelist/ignore_lists.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/environment.hpp"
#include "base/logging.hpp"
#include "support/signature_db_writer.hpp"
#include "utils/base64.hpp"

namespace {

namespace fs = std::filesystem;
using whitelist::CachedIgnorePathList;
using whitelist::IgnoreHashList;
using whitelist::IgnorePathList;
using whitelist::ReloadableIgnoreHashList;

// Lower case matters here: lookups compare the text as written, without folding case.
const std::string SHA_A = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string SHA_B = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string SHA_C = "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc";

// Replaces the whole content; binary mode keeps "\r\n", NUL and invalid UTF-8 exactly as given.
// Truncating an existing file moves its modification time, so tests that depend on the time call
// set_mtime afterwards. ASSERT_TRUE needs a void function and leaves only this helper, not the
// calling test.
void write_text(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << p;
}

// Sets the modification time explicitly, so change detection needs no sleeping.
void set_mtime(const fs::path& p, std::int64_t sec, long nsec = 0) {
    // utimensat takes the access time first and the modification time second; both get the same
    // value.
    const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// Each path becomes one base64 line ending in a line feed, and an empty vector gives empty
// content. "/srv/a" has 6 bytes and encodes to 8 characters, a length one of the cache tests
// relies on.
std::string b64_lines(const std::vector<std::string>& paths) {
    std::string out;
    for (const std::string& p : paths) out += utils::base64::encode(p) + "\n";
    return out;
}

class IgnoreListsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory is made canonical because the lists add entries for resolved paths. If the
        // temporary directory itself lay behind a symbolic link, entries would gain extra forms,
        // and the expected counts and matches would be off.
        dir_ = fs::canonical(support::make_temp_dir());
        // Several tests look for DEBUG lines, which need this filter level.
        logging::set_filter("debug");
        logging::capture_for_tests(&log_);
    }
    // Capture is switched off first because the logger holds a pointer to log_, which dies with
    // the fixture; a later log line would write into a destroyed string.
    void TearDown() override {
        logging::capture_for_tests(nullptr);
        logging::set_filter("info");
        fs::remove_all(dir_);
    }
    // A substring search over everything captured since the test began or log_ was last cleared,
    // so a message from an earlier step also satisfies it.
    bool logged(std::string_view line) const { return log_.find(line) != std::string::npos; }
    // Puts the path between double quotes, the form it takes in the expected messages. Nothing
    // inside the path is escaped.
    std::string q(const fs::path& p) const { return "\"" + p.string() + "\""; }

    fs::path dir_;
    std::string log_;
};

TEST_F(IgnoreListsTest, HashListKeepsTrimmedEntriesAsWritten) {
    const fs::path p = dir_ / "hashes.txt";
    // Four distinct entries remain: SHA_A, present twice but counted once, SHA_B, the row of D and
    // "not-a-hash". The comment, the blank line and the indented "# " line are dropped. The first
    // SHA_A also shows that a tab and a carriage return at the end of a line are trimmed.
    write_text(p, "# comment\n\n  " + SHA_A + "\t\r\n" + SHA_A + "\n\xC2\xA0" + SHA_B + "\xE2\x80\x83\n" +
                      "DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD\n  # " + SHA_C + "\nnot-a-hash");
    auto list = IgnoreHashList::load(p);
    ASSERT_TRUE(list.has_value()) << list.error().to_string();
    EXPECT_EQ(list->size(), 4u);
    EXPECT_TRUE(list->contains(SHA_A));
    EXPECT_TRUE(list->contains(SHA_B));      // Unicode spaces trimmed
    EXPECT_FALSE(list->contains(SHA_C));     // commented out after trimming
    EXPECT_TRUE(list->contains("not-a-hash"));  // nothing is validated
    // An upper-case entry never matches the lower-case digests callers look up.
    EXPECT_FALSE(list->contains(std::string(64, 'd')));
    EXPECT_TRUE(logged("INFO whitelist: Loaded 4 ignore hashes from " + q(p))) << log_;
}

TEST_F(IgnoreListsTest, HashListFailuresGiveAnEmptySet) {
    const fs::path bad = dir_ / "bad.txt";
    // The line between the two good hashes is not valid UTF-8. It fails the whole load, so even
    // SHA_A, which stands before it, must not take effect.
    write_text(bad, SHA_A + "\n\xff\xfe\n" + SHA_B + "\n");
    auto list = IgnoreHashList::load(bad);
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().outermost(), "Failed to read line from " + q(bad));

    // The file is there but not in force: a warning names it.
    auto reloadable = ReloadableIgnoreHashList::load_from(bad);
    EXPECT_EQ(reloadable.hashes()->size(), 0u);
    EXPECT_FALSE(reloadable.contains(SHA_A));
    EXPECT_TRUE(logged("WARN whitelist: Could not load ignore-hashes from " + q(bad) +
                       ": Failed to read line from " + q(bad)))
        << log_;
    // The same unchanged file is not read again.
    log_.clear();
    reloadable.maybe_reload();
    EXPECT_EQ(log_, "");

    const fs::path missing = dir_ / "missing.txt";
    // A missing file is an error for load, but the reloadable list takes it as a normal state,
    // logged at DEBUG and not at WARN as for a file that is there and cannot be read.
    EXPECT_EQ(IgnoreHashList::load(missing).error().outermost(), "Failed to open ignore-hashes file: " + q(missing));
    EXPECT_EQ(ReloadableIgnoreHashList::load_from(missing).hashes()->size(), 0u);
    EXPECT_TRUE(logged("DEBUG whitelist: Ignore-hashes file not found at " + q(missing) + ", using empty list"))
        << log_;

    // A directory opens but cannot be read.
    EXPECT_EQ(IgnoreHashList::load(dir_).error().outermost(), "Failed to read line from " + q(dir_));
}

TEST_F(IgnoreListsTest, DefaultHashPathComesFromTheEnvironment) {
    using environment::Var;
    // An unset variable and one that is not valid UTF-8 both give the built-in path, while a
    // readable value, even an empty one, is taken as it stands.
    environment::Snapshot env;
    EXPECT_EQ(whitelist::default_ignore_hashes_path(env), "/etc/vardexpro/malware-ignore-hashes.txt");

    const fs::path p = dir_ / "env.txt";
    write_text(p, SHA_A + "\n");
    env.set(Var::PathIgnSus, p.string());
    // Only the file named by the variable holds SHA_A here, so finding it shows that load_default
    // followed the variable.
    EXPECT_TRUE(ReloadableIgnoreHashList::load_default(env).contains(SHA_A));

    // Empty is used as it is: no file, an empty list.
    env.set(Var::PathIgnSus, "");
    EXPECT_EQ(whitelist::default_ignore_hashes_path(env), "");
    EXPECT_EQ(ReloadableIgnoreHashList::load_default(env).hashes()->size(), 0u);
    EXPECT_TRUE(logged("Ignore-hashes file not found at \"\", using empty list")) << log_;

    // Not UTF-8: the default location.
    env.set(Var::PathIgnSus, "/tmp/\xff");
    EXPECT_EQ(whitelist::default_ignore_hashes_path(env), "/etc/vardexpro/malware-ignore-hashes.txt");
}

TEST_F(IgnoreListsTest, HashListReloadsWhenTheTimeChanges) {
    const fs::path p = dir_ / "hashes.txt";
    write_text(p, SHA_A + "\n");
    set_mtime(p, 1'700'000'000, 100);
    auto list = ReloadableIgnoreHashList::load_from(p);
    // Held across the reloads below to show that a reload puts a new set in place and does not
    // alter the one already handed out.
    const auto before = list.hashes();
    EXPECT_TRUE(before->contains(SHA_A));

    // New content under the same time is not noticed.
    write_text(p, SHA_B + "\n");
    // Writing moved the time, so it is put back. SHA_A and SHA_B give files of equal size too, so
    // nothing in size or time shows the change, and the old set stays in force.
    set_mtime(p, 1'700'000'000, 100);
    list.maybe_reload();
    EXPECT_TRUE(list.contains(SHA_A));
    EXPECT_FALSE(list.contains(SHA_B));

    // A change of nanoseconds alone is a change; a reference taken before keeps the
    // old set whole.
    set_mtime(p, 1'700'000'000, 200);
    list.maybe_reload();
    EXPECT_TRUE(list.contains(SHA_B));
    EXPECT_FALSE(list.contains(SHA_A));
    EXPECT_TRUE(before->contains(SHA_A));
    EXPECT_TRUE(logged("INFO whitelist: Reloaded ignore-hash list from " + q(p) + ": 1 SHA256 hashes")) << log_;

    // A file that disappears counts as a change: the list becomes empty and does not keep its last
    // known entries.
    fs::remove(p);
    list.maybe_reload();
    EXPECT_EQ(list.hashes()->size(), 0u);
    EXPECT_TRUE(logged("Reloaded ignore-hash list from " + q(p) + ": 0 SHA256 hashes")) << log_;

    // The list must also recover from the missing state, with both entries of the new file.
    write_text(p, SHA_A + "\n" + SHA_C + "\n");
    set_mtime(p, 1'700'000'100);
    list.maybe_reload();
    EXPECT_TRUE(list.contains(SHA_A));
    EXPECT_TRUE(list.contains(SHA_C));
}

TEST(LexicalNormalize, ResolvesDotsWithoutTheFileSystem) {
    // A ".." removes the component before it, even when that is itself a "..", and is kept when
    // there is none. In "a/../../b" the first ".." removes "a" and the second stays, giving
    // "../b"; in "../.." the second removes the first, leaving an empty path. The root is not
    // removed, so "/.." stays "/..", where std::filesystem's lexically_normal would give "/".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a/../../b", "../b"}, {"/x/./y/..", "/x"}, {"/a//b/", "/a/b"}, {"./a", "a"},
        {"/..", "/.."},        {"../..", ""},       {"/", "/"},         {"a/b/../../..", ".."},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        // Compares the stored string, since comparing two paths goes component by component and
        // would treat "/a//b" and "/a/b" as equal.
        EXPECT_EQ(whitelist::lexical_normalize(in).native(), out);
    }
}

TEST_F(IgnoreListsTest, PathsMatchThemselvesAndTheirDescendantsByComponent) {
    struct Case {
        std::vector<std::string> entries;
        std::string query;
        bool ignored;
    };
    // Entries and queries are both normalised, so a trailing slash, doubled slashes, "." and ".."
    // do not matter on either side. Matching takes whole components: "public_html" does not cover
    // "public_html2", and an entry does not cover its own parent. The entry "/" covers every
    // absolute path, and an empty file loads without error and covers nothing.
    const std::vector<Case> cases = {
        {{"/home/u/public_html"}, "/home/u/public_html/a/b.php", true},
        {{"/home/u/public_html/"}, "/home/u/public_html/a/b.php", true},
        {{"/home/u//public_html/."}, "/home/u/public_html", true},
        {{"/home/u/public_html"}, "/home/u/public_html2/a.php", false},
        {{"/home/u/public_html"}, "/home/u/public", false},
        {{"/home/u/public_html"}, "/home/u", false},
        {{"/home/u/public_html/a.php"}, "/home/u/public_html/a.php", true},
        {{"/home/u/public_html/a.php"}, "/home/u/public_html/b.php", false},
        {{"/home/u/public_html"}, "/home/u/x/../public_html/c.php", true},
        {{"/home/u/public_html"}, "/home//u/./public_html//c.php", true},
        {{"/"}, "/var/www/anything.php", true},
        {{}, "/anything", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const fs::path p = dir_ / "paths.txt";
        write_text(p, b64_lines(c.entries));
        // load reads the file afresh each time, so reusing one file name for all cases needs no
        // change of time.
        auto list = IgnorePathList::load(p);
        ASSERT_TRUE(list.has_value()) << list.error().to_string();
        EXPECT_EQ(list->is_ignored(c.query), c.ignored);
    }
}

TEST_F(IgnoreListsTest, SymlinkedParentsMatchThroughTheirCanonicalPaths) {
    fs::create_directories(dir_ / "data/u/x");
    fs::create_directories(dir_ / "data/v/x");
    fs::create_directories(dir_ / "home");
    // The real folders are under data, and home/u and home/v are links to them, so each file can
    // be reached by two paths.
    fs::create_directory_symlink(dir_ / "data/u", dir_ / "home/u");
    fs::create_directory_symlink(dir_ / "data/v", dir_ / "home/v");

    const fs::path p = dir_ / "paths.txt";
    // Through the link, and directly while the link is named in the query; the
    // entry that does not exist yet is kept as written and under its parent's
    // canonical path, where is_ignored looks for it.
    write_text(p, b64_lines({(dir_ / "home/u/x").string(), (dir_ / "data/v/x").string(),
                             (dir_ / "home/u/later").string()}));
    auto list = IgnorePathList::load(p);
    ASSERT_TRUE(list.has_value());
    EXPECT_TRUE(list->contains((dir_ / "data/u/x").string()));
    EXPECT_TRUE(list->contains((dir_ / "data/u/later").string()));
    // Three lines give five entries. home/u/x and home/u/later each add the path as written and
    // the resolved one under data/u, while data/v/x is already canonical and adds one: 2 + 2 + 1.
    EXPECT_EQ(list->size(), 5u);
    EXPECT_TRUE(logged("INFO whitelist: Loaded 5 ignore paths from " + q(p))) << log_;

    EXPECT_TRUE(list->is_ignored(dir_ / "data/u/x/y.php"));
    EXPECT_TRUE(list->is_ignored(dir_ / "home/u/x/y.php"));
    EXPECT_TRUE(list->is_ignored(dir_ / "home/v/x/y.php"));  // parent canonicalised
    EXPECT_TRUE(list->is_ignored(dir_ / "home/v/x"));
    // Into a folder the upload is yet to create: the part that exists is resolved.
    EXPECT_TRUE(list->is_ignored(dir_ / "home/v/x/new/y.php"));
    // data/u is the parent of listed folders but is not listed itself, so a file directly inside
    // it is not covered.
    EXPECT_FALSE(list->is_ignored(dir_ / "data/u/y.php"));

    // An upload's destination usually does not exist yet: it matches through the link
    // before and after it is created.
    EXPECT_TRUE(list->is_ignored(dir_ / "home/u/later"));
    // Created on the real side; the link shows it as home/u/later, and both names must still
    // match.
    fs::create_directories(dir_ / "data/u/later");
    EXPECT_TRUE(list->is_ignored(dir_ / "data/u/later/a.php"));
    EXPECT_TRUE(list->is_ignored(dir_ / "home/u/later/a.php"));
    // "late" is only the beginning of the entry "later", and a partial component does not match.
    EXPECT_FALSE(list->is_ignored(dir_ / "home/u/late"));
}

TEST_F(IgnoreListsTest, PathFileLinesAreFilteredAndDecodedStrictly) {
    const fs::path p = dir_ / "paths.txt";
    std::string data = "# comment\n\n";
    data += "  " + utils::base64::encode("/ok/one") + " \r\n";
    // "/a" encodes to "L2E=". The line "L2E" lacks the "=", and in "L2F=" the third symbol sets a
    // bit that no byte uses. A lenient decoder would read both as "/a", which is why "/a" is
    // checked below as not ignored.
    data += "L2E\n";                   // missing padding
    data += "L2F=\n";                  // non-zero unused bits
    data += "L2!h\n";                  // outside the alphabet
    data += "\xff" + utils::base64::encode("/bad/utf8") + "\n";  // not UTF-8: silent
    // UTF-8 is required of the line in the file, not of the path it decodes to: this path holds
    // the byte 0xFF and is still kept.
    data += utils::base64::encode(std::string("/raw/\xff\x01", 7)) + "\n";
    // Names no file; read up to its NUL it would be "/", every path there is.
    data += utils::base64::encode(std::string("/\0/ok/one", 9)) + "\n";
    data += utils::base64::encode("/ok/last");  // no final line feed
    write_text(p, data);

    auto list = IgnorePathList::load(p);
    ASSERT_TRUE(list.has_value());
    // Kept are /ok/one, the raw-byte path and /ok/last. Of the five rejected lines, three are
    // logged as undecodable, the one with a NUL has its own message, and the one that is not UTF-8
    // is dropped without a message.
    EXPECT_EQ(list->size(), 3u);
    EXPECT_TRUE(list->is_ignored("/ok/one/x"));
    EXPECT_TRUE(list->is_ignored("/ok/last"));
    EXPECT_TRUE(list->is_ignored(std::string("/raw/\xff\x01/f", 9)));
    EXPECT_FALSE(list->is_ignored("/bad/utf8"));
    EXPECT_FALSE(list->is_ignored("/a"));
    const std::string skipped = "DEBUG whitelist: Skipping undecodable ignore-path line in " + q(p) + ": ";
    std::size_t count = 0;
    for (std::size_t at = log_.find(skipped); at != std::string::npos; at = log_.find(skipped, at + 1)) ++count;
    EXPECT_EQ(count, 3u) << log_;
    EXPECT_TRUE(logged("Invalid padding.")) << log_;
    // Symbols are reported by byte value and counted from 0: 70 is the 'F' in "L2F=", and 33 below
    // is the '!' in "L2!h", both at offset 2.
    EXPECT_TRUE(logged("Invalid last symbol 70, offset 2.")) << log_;
    EXPECT_TRUE(logged("Invalid symbol 33, offset 2.")) << log_;
    EXPECT_EQ(log_.find("bad/utf8"), std::string::npos);
    EXPECT_TRUE(logged("DEBUG whitelist: Skipping ignore-path line with a NUL in " + q(p))) << log_;

    const fs::path missing = dir_ / "missing.txt";
    // Opening and reading fail with different messages; a directory can be opened, so it gets the
    // second one.
    EXPECT_EQ(IgnorePathList::load(missing).error().outermost(), "Failed to open ignore-paths file: " + q(missing));
    EXPECT_EQ(IgnorePathList::load(dir_).error().outermost(), "Failed to read " + q(dir_));
}

TEST_F(IgnoreListsTest, PathFileIsReadUpToTheCap) {
    constexpr std::size_t CAP = whitelist::IGNORE_PATHS_READ_CAP;
    const std::string first = utils::base64::encode("/first") + "\n";
    const std::string last = utils::base64::encode("/last");  // 8 characters
    // Comment filler of the length that puts the end of `last` at `end`.
    auto file_ending_at = [&](std::size_t end, std::string_view tail) {
        std::string data = first;
        // The 2 stands for the "#" and the line feed around the filler. The parts then add up to
        // end: first, "#", the filler, the line feed and last.
        data += "#" + std::string(end - first.size() - last.size() - 2, 'x') + "\n";
        data += last;
        data += tail;
        return data;
    };
    struct Case {
        const char* name;
        std::string data;
        bool last_kept;
    };
    // What counts is whether the last line is known to be complete. A read that stops at the cap
    // without a line feed may have cut a line, so that line is dropped, even when the file happens
    // to end right there. With a line feed as the last byte read, or a file shorter than the cap,
    // the line is whole and kept.
    const std::vector<Case> cases = {
        {"exactly the cap, no final line feed", file_ending_at(CAP, ""), false},
        {"the cap ends on a line feed", file_ending_at(CAP - 1, "\n"), true},
        {"one byte past the cap, cut line", file_ending_at(CAP + 1, ""), false},
        {"one byte past the cap after a line feed", file_ending_at(CAP - 1, "\nZ"), true},
        {"under the cap, no final line feed", file_ending_at(CAP - 1, ""), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir_ / "paths.txt";
        write_text(p, c.data);
        auto list = IgnorePathList::load(p);
        ASSERT_TRUE(list.has_value());
        EXPECT_TRUE(list->is_ignored("/first"));
        EXPECT_EQ(list->is_ignored("/last"), c.last_kept);
    }

    // A small cap works the same way.
    const fs::path p = dir_ / "small.txt";
    write_text(p, first + last + "\n");
    // The cap leaves "L2xh", the first four characters of the second line. That is valid base64
    // for "/la", so decoding alone would not reject it; unless the cut line is dropped, a path the
    // file does not name would be ignored.
    auto small = IgnorePathList::load_capped(p, first.size() + 4);
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ(small->size(), 1u);
}

TEST_F(IgnoreListsTest, CachedListFollowsTheFileBySizeInodeAndTime) {
    const fs::path p = dir_ / "paths.txt";
    // with_path only stores the path. Nothing is read until the first get, so valid is still
    // false.
    auto cached = CachedIgnorePathList::with_path(p);
    EXPECT_FALSE(cached.valid());

    // Missing: empty but settled.
    EXPECT_TRUE(cached.get().empty());
    EXPECT_TRUE(cached.valid());

    write_text(p, b64_lines({"/srv/a"}));
    // Gives the file a known time that can be restored exactly after the edit below.
    set_mtime(p, 1'700'000'000);
    EXPECT_TRUE(cached.get().is_ignored("/srv/a/f.php"));

    // Same size, inode and time: not noticed.
    {
        // Opened without truncation, so the 8 characters for "/srv/a" are overwritten in place by
        // the 8 for "/srv/b"; inode, size and the final line feed stay as they were. The inner
        // block closes the stream before set_mtime runs, because a later flush would move the time
        // again.
        std::fstream in_place(p, std::ios::binary | std::ios::in | std::ios::out);
        in_place.write(utils::base64::encode("/srv/b").data(), 8);
    }
    set_mtime(p, 1'700'000'000);
    EXPECT_TRUE(cached.get().is_ignored("/srv/a/f.php"));

    // A new time: re-read.
    set_mtime(p, 1'700'000'001);
    // The new bytes were already on disk; moving the time by one second is what makes get read
    // them.
    EXPECT_TRUE(cached.get().is_ignored("/srv/b/f.php"));
    EXPECT_FALSE(cached.get().is_ignored("/srv/a/f.php"));

    fs::remove(p);
    // Entries that were loaded before must not outlive their file, and its absence again counts as
    // a settled state.
    EXPECT_TRUE(cached.get().empty());
    EXPECT_TRUE(cached.valid());

    // Unreadable: empty, and tried again on the next get.
    fs::create_directory(p);
    // A directory under the same name makes the read fail. The result is empty, as for a missing
    // file, but valid stays false, and that is what tells the two cases apart.
    EXPECT_TRUE(cached.get().empty());
    EXPECT_FALSE(cached.valid());
    EXPECT_TRUE(logged("DEBUG whitelist: Could not load ignore-paths from " + q(p) + ": Failed to read " + q(p)))
        << log_;
    fs::remove(p);
    write_text(p, b64_lines({"/srv/c"}));
    // No time is set here: the failed read was not recorded as settled, so this get reads the new
    // file and the cache is valid again.
    EXPECT_TRUE(cached.get().is_ignored("/srv/c"));
    EXPECT_TRUE(cached.valid());

    // Checks only which path create chooses; get is not called, so nothing is expected of the
    // machine's own file.
    EXPECT_EQ(CachedIgnorePathList::create().path(), "/etc/vardexpro/malware-ignore-paths.txt");
}

}  // namespace
