/*
 * Drives a progress writer with hand-moved clocks and reads back the JSON it leaves on disk, then
 * checks the text and ranking of the run statistics. The writer takes two clocks: the steady one
 * decides whether an update is due, the wall one only fills the timestamp. Tests therefore move
 * the fake clocks and call update again instead of sleeping. The statistics tests need no files:
 * they set counters, record matches and compare the results.
 */
#include "purivo/progress.hpp"

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "purivo/stats.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace purivo_progress_test {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The two times move independently, so a test can bring the wall clock to the next second while
// the steady clock is still short of one.
struct FakeClocks {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    std::int64_t wall = 1'700'000'000;
};

// Both lambdas hold the clocks by reference, so the FakeClocks object must outlive the returned
// writer.
purivo::progress::ProgressWriter writer_for(const fs::path& path, std::uint64_t total, FakeClocks& clocks) {
    return purivo::progress::ProgressWriter(
        path.string(), total, [&clocks] { return clocks.now; }, [&clocks] { return clocks.wall; });
}

TEST(ProgressWriter, WritesAtMostOncePerSecondAndCleansUp) {
    const support::TempDir dir;
    const fs::path path = dir.path() / "progress.json";
    FakeClocks clocks;
    auto writer = writer_for(path, 5, clocks);

    writer.update("/var/www/a.php", 1, 0, 0, 0);
    EXPECT_EQ(support::read_file(path),
              R"({"timestamp":1700000000,"file":"/var/www/a.php","current":1,"total":5,"cleaned":0,"skipped":0,)"
              R"("skipped_system_owner":0,"stage":1})");

    // At 999 ms the wall clock already shows a new second, yet the file must still name a.php: the
    // interval is measured on the steady clock.
    clocks.now += milliseconds(999);
    clocks.wall += 1;
    writer.update("/var/www/b.php", 2, 1, 0, 0);
    EXPECT_NE(support::read_file(path).find("a.php"), std::string::npos) << "rewritten within the second";

    // Exactly 1000 ms after the first write is enough. The update for b.php was dropped, not
    // queued, so current goes from 1 straight to 3.
    clocks.now += milliseconds(1);
    writer.update("/var/www/c.php", 3, 1, 1, 0);
    EXPECT_EQ(support::read_file(path),
              R"({"timestamp":1700000001,"file":"/var/www/c.php","current":3,"total":5,"cleaned":1,"skipped":1,)"
              R"("skipped_system_owner":0,"stage":1})");

    writer.cleanup();
    EXPECT_FALSE(fs::exists(path));
    writer.cleanup();  // nothing left to remove: ignored
}

TEST(ProgressWriter, PlantedLinkIsReplacedNotFollowed) {
    const support::TempDir dir;
    const fs::path victim = dir.path() / "victim";
    support::write_file(victim, "keep");
    const fs::path path = dir.path() / "progress.json";
    fs::create_symlink(victim, path);
    FakeClocks clocks;
    auto writer = writer_for(path, 1, clocks);
    writer.update("/a", 1, 0, 0, 0);
    EXPECT_EQ(support::read_file(victim), "keep");
    EXPECT_FALSE(fs::is_symlink(path));
    writer.cleanup();
    EXPECT_TRUE(fs::exists(victim));
}

// A failed attempt uses up the interval like a successful one. The first update fails for want of
// the directory, the one at 500 ms is held back although the directory now exists, and the one at
// 1000 ms writes.
TEST(ProgressWriter, FailedWriteStillWaitsASecond) {
    const support::TempDir dir;
    const fs::path path = dir.path() / "missing-dir" / "progress.json";
    FakeClocks clocks;
    auto writer = writer_for(path, 2, clocks);
    writer.update("/a", 1, 0, 0, 0);
    EXPECT_FALSE(fs::exists(path));
    fs::create_directories(path.parent_path());
    clocks.now += milliseconds(500);
    writer.update("/b", 2, 0, 0, 0);
    EXPECT_FALSE(fs::exists(path));
    clocks.now += milliseconds(500);
    writer.update("/b", 2, 0, 0, 0);
    EXPECT_TRUE(fs::exists(path));
}

TEST(PurivoStats, SummaryBlock) {
    purivo::stats::PurivoStats stats;
    stats.processed = 6;
    stats.cleaned = 2;
    stats.deleted = 1;
    stats.skipped = 3;
    EXPECT_EQ(stats.summary(),
              "\n=== Cleanup Summary ===\nFiles processed: 6\nFiles cleaned:   2\nFiles deleted:   1\n"
              "Files skipped:   3\nFiles errored:   0\n");

    stats.skipped_system_owned = 3;
    for (int i = 0; i < 12; ++i) stats.record_match("SIG-A");
    stats.record_match("SIG-B");
    EXPECT_EQ(stats.summary(),
              "\n=== Cleanup Summary ===\nFiles processed: 6\nFiles cleaned:   2\nFiles deleted:   1\n"
              "Files skipped:   3\n  refused, system-owned: 3 (manual cleanup required)\nFiles errored:   0\n"
              "\nTop signatures:\n     12x  SIG-A\n      1x  SIG-B\n");
}

TEST(PurivoStats, TopSignaturesKeepsTheMostFrequent) {
    purivo::stats::PurivoStats stats;
    // sig-i is recorded i + 1 times, so there are no ties: the twenty kept run from sig-24 with 25
    // down to sig-5 with 6, and sig-4 with 5 is the first left out.
    for (int i = 0; i < 25; ++i) {
        for (int n = 0; n <= i; ++n) stats.record_match("sig-" + std::to_string(i));
    }
    const auto top = stats.top_signatures(purivo::stats::SUMMARY_TOP_SIGNATURES);
    ASSERT_EQ(top.size(), 20u);
    EXPECT_EQ(top.front(), (std::pair<std::string, std::uint64_t>{"sig-24", 25}));
    EXPECT_EQ(top.back(), (std::pair<std::string, std::uint64_t>{"sig-5", 6}));
    const std::string summary = stats.summary();
    EXPECT_EQ(summary.find("sig-4\n"), std::string::npos);
}

}  // namespace purivo_progress_test
