/*
 * Checks the reading of a list of scan paths, one per line and optionally in base64, and the
 * bounded set that tells whether a path was met before. The fixture builds a small directory of
 * real files and links. Its tests pass a listing to read_listing and compare the paths handed to
 * the callback, the counters and the log lines with what that directory holds. The tests of the
 * set touch no disk, because they compare path spellings only.
 */
#include "scanner/discovery/listing.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "utils/base64.hpp"

namespace {

namespace fs = std::filesystem;
using scanner::listing::ListingStats;
using scanner::listing::read_listing;

struct Read {
    std::vector<std::string> paths;
    ListingStats stats;
};

// A failed read is recorded as a test failure but does not end the test: the caller still gets the
// paths collected so far, with default counters.
Read read(const fs::path& listing, bool b64) {
    Read out;
    auto stats = read_listing(listing.string(), b64, [&](std::string p) { out.paths.push_back(std::move(p)); });
    EXPECT_TRUE(stats.has_value()) << (stats ? "" : stats.error().to_string());
    if (stats) out.stats = *stats;
    return out;
}

class ListingTest : public ::testing::Test {
protected:
    void SetUp() override {
        plain_ = (dir_.path() / "plain.php").string();
        odd_ = (dir_.path() / "caf\xe9 \xff.php").string();  // Latin-1, not UTF-8
        support::write_file(plain_, "x");
        support::write_file(odd_, "y");
        // The first link resolves to a real file and must be collected under its own name. The
        // second points to a name that is never created, so it must count as missing.
        fs::create_symlink(plain_, dir_.path() / "link");
        fs::create_symlink(dir_.path() / "gone", dir_.path() / "dangling");
        listing_ = dir_.path() / "listing.txt";
    }

    std::string in_dir(const std::string& name) const { return (dir_.path() / name).string(); }

    support::TempDir dir_;
    std::string plain_;
    std::string odd_;
    fs::path listing_;
};

TEST_F(ListingTest, PlainLines) {
    const std::string long_pad(10000, ' ');  // the line spans several reads
    // Eleven lines: four blank (1, 2, 3 and 10), five naming something that exists, and two that
    // are missing, the absent name and the dangling link. The last line has no newline and must
    // still be read. Both files are listed twice and expected twice, so reading does not drop
    // repeats.
    support::write_file(listing_, "\n   \n\t \r\n" + plain_ + "\r\n  " + odd_ + "  \n" + in_dir("missing") +
                                      "\n" + in_dir("link") + "\n" + in_dir("dangling") + "\n" + long_pad +
                                      plain_ + long_pad + "\n\n" + odd_);
    support::LogCapture log("scanner::listing=debug");
    const Read r = read(listing_, false);
    EXPECT_EQ(r.paths, (std::vector<std::string>{plain_, odd_, in_dir("link"), plain_, odd_}));
    EXPECT_EQ(r.stats.lines, 11u);
    EXPECT_EQ(r.stats.collected, 5u);
    EXPECT_EQ(r.stats.missing, 2u);
    EXPECT_EQ(log.count("DEBUG"), 2u) << log.lines();
    EXPECT_TRUE(log.has_message("DEBUG scanner::listing: Listing file: path does not exist, skipping: " +
                                in_dir("missing")))
        << log.lines();
    EXPECT_EQ(log.count("WARN"), 0u);
    EXPECT_TRUE(log.has_message("INFO scanner::listing: Reading file listing from " + listing_.string()));
}

TEST_F(ListingTest, Base64Lines) {
    struct Line {
        std::string text;
        std::string warning;  // empty: none
    };
    // Symbol 64 is the character code of '@'. "YWI" lacks its fourth character. In "YWJ=" the J
    // stands for 9, binary 001001, and its low two bits belong to no decoded byte, so they would
    // have to be zero.
    const std::vector<Line> lines = {
        {utils::base64::encode(plain_), ""},
        {"", ""},
        {"  " + utils::base64::encode(odd_) + "  ", ""},
        {"@@@@", "Skipping invalid base64 on line 4: Invalid symbol 64, offset 0."},
        {"YWI", "Skipping invalid base64 on line 5: Invalid padding."},
        {"YWJ=", "Skipping invalid base64 on line 6: Invalid last symbol."},
        {utils::base64::encode(in_dir("missing")), ""},
        {utils::base64::encode(plain_ + std::string("\0x", 2)), ""},  // NUL: no such file
        {plain_, ""},  // not base64 at all
    };
    std::string text;
    for (const Line& l : lines) text += l.text + "\n";
    support::write_file(listing_, text);
    support::LogCapture log("scanner::listing=debug");
    const Read r = read(listing_, true);
    // The Latin-1 name comes back with its own bytes, not a lossy text form.
    EXPECT_EQ(r.paths, (std::vector<std::string>{plain_, odd_}));
    EXPECT_EQ(r.stats.invalid_base64, 4u);
    EXPECT_EQ(r.stats.missing, 2u);
    for (const Line& l : lines) {
        if (!l.warning.empty()) {
            EXPECT_TRUE(log.has_message("WARN scanner::listing: " + l.warning)) << log.lines();
        }
    }
    // Three warnings were matched by text above. The fourth belongs to the unencoded path on the
    // ninth line, whose wording is not checked.
    EXPECT_EQ(log.count("WARN"), 4u) << log.lines();
}

TEST_F(ListingTest, Errors) {
    int calls = 0;
    const auto count = [&](std::string) { ++calls; };
    const std::string missing = in_dir("no-listing.txt");
    auto opened = read_listing(missing, false, count);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().to_string(),
              "Cannot open listing file: " + missing + ": No such file or directory (os error 2)");

    // A directory opens but cannot be read.
    auto unread = read_listing(dir_.path().string(), false, count);
    ASSERT_FALSE(unread.has_value());
    EXPECT_EQ(unread.error().to_string(), "Error reading listing file at line 1: Is a directory (os error 21)");
    // Both failed calls share this counter, so zero shows that neither handed over a path.
    EXPECT_EQ(calls, 0);

    support::write_file(listing_, "");
    // An empty listing is a success with no lines, not an error.
    const Read empty = read(listing_, false);
    EXPECT_TRUE(empty.paths.empty());
    EXPECT_EQ(empty.stats.lines, 0u);
}

TEST(ListingSeenPaths, TheSameNameSpelledAnotherWayIsSeen) {
    struct Case {
        std::string first;
        std::string again;
        bool same;
    };
    // Doubled slashes and "." components do not make a new name. A ".." does, since c may be a
    // symbolic link and the two paths may then lead to different files. The last pair is equal up
    // to and including its NUL byte, so it fails if comparison stops there.
    const std::vector<Case> cases = {
        {"/a/b.php", "/a/b.php", true},
        {"/a/b.php", "/a//b.php", true},
        {"/a/b.php", "//a/./b.php", true},
        {"b.php", "./b.php", true},
        {"/a/b.php", "a/b.php", false},
        {"/a/b.php", "/a/c/../b.php", false},
        {"/a/b.php", "/a/B.php", false},
        {"/a/b.php", "/a/b.php ", false},
        {std::string("/a/\xff\0b", 6), std::string("/a/\xff\0c", 6), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first + " / " + c.again);
        scanner::listing::SeenPaths seen(16);
        EXPECT_TRUE(seen.first_time(c.first));
        EXPECT_EQ(seen.first_time(c.again), !c.same);
        // Asked again after the second spelling, to show that adding it did not push out the
        // first.
        EXPECT_FALSE(seen.first_time(c.first));
    }
}

// A set that is full starts afresh: its memory stays within its capacity, and no
// name it has not seen is ever taken for one it has.
TEST(ListingSeenPaths, AFullSetStartsAfresh) {
    scanner::listing::SeenPaths seen(2);
    EXPECT_TRUE(seen.first_time("/a"));
    EXPECT_TRUE(seen.first_time("/b"));
    EXPECT_FALSE(seen.first_time("/a"));
    // The set holds /a and /b, its limit of two, so /c empties it and is then stored alone. That
    // is why /c is known next while /a counts as new again: a repeat may slip through, but an
    // unseen path is not dropped.
    EXPECT_TRUE(seen.first_time("/c"));
    EXPECT_EQ(seen.restarts(), 1u);
    EXPECT_FALSE(seen.first_time("/c"));
    EXPECT_TRUE(seen.first_time("/a"));
}

}  // namespace
